#pragma once
// Worker threads: start, terminate, wait, and a cooperative pause (a thread is never suspended from outside;
// it parks itself at a pause point). Terminate and Pause wake the thread out of any runtime wait (Sleep,
// Event::Wait, WaitFds) so that it reaches its next check at once. Both requests last: once terminated, none
// of the thread's runtime waits blocks any more (it is on its way out); while a pause is asked for, its waits
// return at once until it parks in PausePoint(). A thread that never calls PausePoint() cannot be paused.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace runtime {

enum class WaitResult { Ready, TimedOut, Woken, Failed };

// Waits until one of `fds` is ready, `timeout_ms` passes on the installed clock (negative: no time-out), or
// the calling runtime thread is asked to pause or terminate (Woken). revents of `fds` are filled on Ready.
WaitResult WaitFds(std::span<pollfd> fds, std::int64_t timeout_ms);

// Whether the calling thread can wait: each thread needs a descriptor of its own for its waits, made on its
// first wait (a runtime thread's with the thread). When none could be made (the process is out of
// descriptors), its waits fail at once (WaitResult::Failed, Event::Wait false) instead of ending the
// program; a plain thread tries again here and on its next wait.
bool CanWait();

class Thread {
  public:
    Thread();
    // A derived class must stop its thread (Terminate + WaitFor) in its own destructor: Execute runs on the
    // derived object, whose members (and override) are gone by the time this destructor runs. As a last
    // resort this destructor still terminates and joins a thread left running, rather than letting
    // std::thread end the program; that is only safe when Execute touches nothing of the derived part on its
    // way out.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Once; later calls do nothing. False when it could not be started: no thread to be had, or no
    // descriptor for its waits (the process is out of them); it may be started again later.
    bool Start();
    void Terminate();  // asks the thread to end and wakes it
    bool Terminated() const;
    bool Started() const;
    bool Finished() const;
    // Joins the thread (at once when it was never started). On the UI thread it keeps serving Synchronize
    // calls while it waits. It does not terminate the thread: under a virtual clock a worker sleeping on it
    // only ends when the clock is advanced or the thread is terminated.
    void WaitFor();

    // Asks the thread to park at its next pause point and returns once it is parked (or has finished; a
    // terminated thread never parks). Before Start, or on the thread itself, it only records the request. On
    // the UI thread it keeps serving Synchronize calls while it waits.
    void Pause();
    void Resume();
    bool Paused() const;  // a pause is asked for and not yet resumed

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
