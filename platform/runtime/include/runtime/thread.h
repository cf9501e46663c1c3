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
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace runtime {

enum class WaitResult { Ready, TimedOut, Woken, Failed };

// Waits until one of `fds` is ready, `timeout_ms` passes on the installed clock (negative: no time-out), or
// the calling runtime thread is asked to pause or terminate (Woken). revents of `fds` are filled on Ready.
WaitResult WaitFds(std::span<pollfd> fds, std::int64_t timeout_ms);
// The same until the installed clock reads `until_ms` (a time of runtime::NowMs(); none: no time-out). A loop
// that works out when its next work is due waits with this: a virtual clock moved on between its reading of
// the time and its wait cannot carry the end of the wait past the time it was due.
WaitResult WaitFdsUntil(std::span<pollfd> fds, std::optional<std::uint64_t> until_ms);

// Whether the calling thread can wait: each thread needs a descriptor of its own for its waits, made on its
// first wait (a runtime thread's with the thread). When none could be made (the process is out of
// descriptors), its waits fail at once (WaitResult::Failed, Event::Wait false) instead of ending the
// program; a plain thread tries again here and on its next wait.
bool CanWait();

template <class T>
class Stopping;

// A thread object. Execute runs on the derived object, whose members (and override) are gone by the time
// this base destructor runs, so the thread must be stopped before the derived part goes. Classes derived from
// Thread therefore stay abstract: they are made with MakeThread, whose final layer terminates and joins the
// thread first, and none of them has to remember to do it in its own destructor.
class Thread {
  public:
    Thread();
    // Terminates and joins a thread still running, rather than letting std::thread end the program. Objects
    // made by MakeThread are stopped before they get here.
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
    // Only Stopping can make one: a class derived from Thread cannot implement MadeByMakeThread and stays
    // abstract until Stopping completes it.
    class Seal {
        Seal() = default;
        template <class T>
        friend class Stopping;
    };
    virtual void MadeByMakeThread(Seal) = 0;
    template <class T>
    friend class Stopping;

    std::shared_ptr<Impl> impl_;
};

// The final layer of every thread object: stops the thread while all of T is still there.
template <class T>
class Stopping final : public T {
  public:
    template <class... Args>
    explicit Stopping(Args&&... args) : T(std::forward<Args>(args)...) {}
    ~Stopping() override {
        Thread::Terminate();
        Thread::WaitFor();
    }
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;

  private:
    void MadeByMakeThread(Thread::Seal) override {}
};

// Makes a thread object of class T (not started).
template <class T, class... Args>
std::unique_ptr<T> MakeThread(Args&&... args) {
    static_assert(std::is_base_of_v<Thread, T>, "MakeThread makes runtime threads");
    return std::make_unique<Stopping<T>>(std::forward<Args>(args)...);
}

}  // namespace runtime
