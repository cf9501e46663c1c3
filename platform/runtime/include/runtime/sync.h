#pragma once
// Locks and events with the shapes the product code needs. Waits with a time-out go through the installed
// clock.

#include <cstdint>
#include <memory>

namespace runtime {

// A mutex that the thread holding it may take again, with a zero-wait attempt (the shape of a system mutex
// waited on with a time-out of 0).
class RecursiveMutex {
  public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock();
    bool try_lock();  // never waits
    void unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Event {
  public:
    explicit Event(bool manual_reset = true, bool initially_set = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when set within `timeout_ms` on the installed clock (negative: no time-out). An auto-reset event
    // is reset by the wait that takes it. Returns false early when the calling runtime thread is asked to
    // wake.
    bool Wait(std::int64_t timeout_ms = -1);
    // False when the event got no descriptor to wait on (the process was out of descriptors when it was
    // made): a wait then answers at once whether the event is set, without waiting.
    bool Waitable() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace runtime
