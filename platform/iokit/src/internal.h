#pragma once
// What the parts of the kernel stand-ins share among themselves; not part of the public surface.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace iokit::detail {

// Misuse that would otherwise hang or corrupt state stops the program with a message.
[[noreturn]] void Fatal(std::string_view what);

// Maps the opaque handles given to the driver to their objects. Handles are numbers that are never used
// twice, so a handle kept after its object was given back finds nothing instead of another object.
template <class Handle, class Object>
class HandleTable {
  public:
    Handle Add(std::shared_ptr<Object> object) {
        std::lock_guard lock(mu_);
        next_ += 16;
        const Handle handle = reinterpret_cast<Handle>(next_);
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<Object> Find(Handle handle) const {
        std::lock_guard lock(mu_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Object> Remove(Handle handle) {
        std::lock_guard lock(mu_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<Object> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }
    std::vector<std::pair<Handle, std::shared_ptr<Object>>> All() const {
        std::lock_guard lock(mu_);
        return {objects_.begin(), objects_.end()};
    }
    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return objects_.size();
    }

  private:
    mutable std::mutex mu_;
    std::uintptr_t next_ = 0x10000;
    std::map<Handle, std::shared_ptr<Object>> objects_;
};

// True when the calling thread is a runtime thread (a kernel thread among them) that was asked to end.
bool CallerAskedToEnd();

}  // namespace iokit::detail
