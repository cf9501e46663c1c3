#pragma once
// Worker threads in the library's shape, built on runtime::Thread: made suspended or running, resumed,
// terminated, waited for, with Synchronize to the UI thread. A thread is never suspended from outside; Resume
// after a cooperative pause continues it. Thread objects are made with NewThread (or runtime::MakeThread),
// which stops the thread before any part of the object goes.

#include <memory>
#include <utility>

#include "runtime/thread.h"

namespace vcl {

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread : public runtime::Thread {
  public:
    TThread() = default;
    // Priorities are kept for the record; every thread runs at the system's normal priority.
    TThreadPriority Priority = TThreadPriority::tpNormal;
    // Starts a thread made suspended; continues a paused one.
    void Resume();
    int ReturnValue = 0;
};

// Makes a thread object and starts it unless `CreateSuspended` (the library starts a thread once its object
// is complete, which a base-class constructor cannot do).
template <class T, class... Args>
std::unique_ptr<T> NewThread(bool CreateSuspended, Args&&... args) {
    auto made = runtime::MakeThread<T>(std::forward<Args>(args)...);
    if (!CreateSuspended) {
        made->Resume();
    }
    return made;
}

}  // namespace vcl
