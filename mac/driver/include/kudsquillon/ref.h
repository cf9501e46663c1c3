#pragma once
// A counted reference to one of the driver's reference-counted objects (`tcpClient`, `TcpBus`, `USBDevice`):
// the reference is given back on every path out of the holder's scope, so no lookup can leak one.

#include <utility>

namespace kudsquillon {

template <class T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller already holds (a new object's first one).
    static Ref Adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    // Takes one more reference on `object`.
    static Ref Retain(T* object) {
        if (object != nullptr) {
            object->incRef();
        }
        return Adopt(object);
    }

    ~Ref() { reset(); }
    Ref(const Ref& other) : object_(other.object_) {
        if (object_ != nullptr) {
            object_->incRef();
        }
    }
    Ref& operator=(const Ref& other) {
        if (this != &other) {
            Ref copy(other);
            std::swap(object_, copy.object_);
        }
        return *this;
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }

    // Hands the reference over to an owner that is not a Ref (the bus list holds its buses this way).
    T* release() { return std::exchange(object_, nullptr); }

    void reset() {
        if (T* object = std::exchange(object_, nullptr)) {
            object->decRef();
        }
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

}  // namespace kudsquillon
