#pragma once
// Worker threads: start, terminate, wait, and a cooperative pause (a thread is never suspended from outside;
// it parks itself at a pause point). Terminate and Pause wake the thread out of any runtime wait (Sleep,
// Event::Wait, WaitFds) so that it reaches its next check at once.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace runtime {

enum class WaitResult { Ready, TimedOut, Woken, Failed };

// Waits until one of `fds` is ready, `timeout_ms` passes on the installed clock (negative: no time-out), or the
// calling runtime thread is asked to pause or terminate (Woken). revents of `fds` are filled on Ready.
WaitResult WaitFds(std::span<pollfd> fds, std::int64_t timeout_ms);

class Thread {
public:
    Thread();
    virtual ~Thread();  // a derived class must stop its thread (Terminate + WaitFor) in its own destructor
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Start();
    void Terminate();                 // asks the thread to end and wakes it
    bool Terminated() const;
    bool Started() const;
    bool Finished() const;
    // Joins the thread. On the UI thread it keeps serving Synchronize calls while it waits.
    void WaitFor();

    // Asks the thread to park at its next pause point and returns once it is parked (or has finished). On the UI
    // thread it keeps serving Synchronize calls while it waits.
    void Pause();
    void Resume();
    bool Paused() const;

    // The thread this object runs, or nullptr when the caller is not a runtime thread.
    static Thread* CurrentThread();

protected:
    virtual void Execute() = 0;
    // Called by Execute at safe points: parks while paused; returns false once terminated.
    bool PausePoint();
    void Synchronize(const std::function<void()>& call);

public:
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace runtime
