#include "runtime/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal.h"

namespace runtime {

// The inner mutex is held only for a few instructions, never while the owner holds the RecursiveMutex, so
// try_lock does not wait for another owner.
struct RecursiveMutex::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id owner;
    unsigned count = 0;
};

RecursiveMutex::RecursiveMutex() : impl_(std::make_unique<Impl>()) {}
RecursiveMutex::~RecursiveMutex() = default;

void RecursiveMutex::lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock lock(impl_->mu);
    if (impl_->count > 0 && impl_->owner == me) {
        ++impl_->count;
        return;
    }
    impl_->cv.wait(lock, [&] { return impl_->count == 0; });
    impl_->owner = me;
    impl_->count = 1;
}

bool RecursiveMutex::try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(impl_->mu);
    if (impl_->count == 0) {
        impl_->owner = me;
        impl_->count = 1;
        return true;
    }
    if (impl_->owner == me) {
        ++impl_->count;
        return true;
    }
    return false;
}

void RecursiveMutex::unlock() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->count == 0 || impl_->owner != std::this_thread::get_id()) {
            detail::Fatal("RecursiveMutex unlocked by a thread that does not hold it");
        }
        if (--impl_->count > 0) {
            return;
        }
        impl_->owner = {};
    }
    impl_->cv.notify_one();
}

// The event is an eventfd that is readable while the event is set, so a wait on it is a poll like any other
// and wakes up for Terminate, Pause and the virtual clock the same way. Made when the process was out of
// descriptors, it has none: Set and Reset still work, and a wait only takes an event already set.
struct Event::Impl {
    std::mutex mu;
    bool manual_reset = true;
    bool set = false;
    detail::WakeFd fd;
};

Event::Event(bool manual_reset, bool initially_set) : impl_(std::make_shared<Impl>()) {
    impl_->manual_reset = manual_reset;
    if (initially_set) {
        Set();
    }
}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->set) {
        impl_->set = true;
        impl_->fd.Signal();
    }
}

void Event::Reset() {
    std::lock_guard lock(impl_->mu);
    if (impl_->set) {
        impl_->set = false;
        impl_->fd.Drain();
    }
}

bool Event::Wait(std::int64_t timeout_ms) {
    // Readiness of the descriptor only says the event was set at that moment: the flag decides, and an
    // auto-reset event is taken under the lock so that exactly one waiter gets each Set.
    const std::shared_ptr<Impl> keep = impl_;
    Impl& impl = *keep;
    const std::function<bool()> take = [&impl] {
        std::lock_guard lock(impl.mu);
        if (!impl.set) {
            return false;
        }
        if (!impl.manual_reset) {
            impl.set = false;
            impl.fd.Drain();
        }
        return true;
    };
    if (!impl.fd.valid()) {
        return take();  // nothing to wait on: only an event already set is had
    }
    pollfd p{impl.fd.fd(), POLLIN, 0};
    return detail::WaitCore(std::span<pollfd>(&p, 1), timeout_ms, &take) == WaitResult::Ready;
}

bool Event::Waitable() const {
    return impl_->fd.valid();
}

}  // namespace runtime
