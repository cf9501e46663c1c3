#pragma once
// The user-interface thread's message loop. The thread that creates the MessageLoop is the UI thread of the
// program (one per process: a second one while the first lives stops the program). Posted calls and timers
// run on it, inside Run() or ProcessMessages(), which may be nested (a modal window or a wait that keeps the
// program responsive runs a nested loop).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace runtime {

// Another queue of events that the UI thread serves together with the loop: a window system's. While one is
// installed the loop waits in it instead of on its own, and every post, Synchronize call and Quit wakes it.
class LoopWaiter {
  public:
    virtual ~LoopWaiter() = default;
    // On the UI thread: handles what the other queue holds now, without waiting.
    virtual void Pump() = 0;
    // On the UI thread: waits until the other queue has something, Wake() is called, or the real-clock
    // instant `deadlineMs` (NowMs) passes; returns at once when Wake() came since the last Wait.
    virtual void Wait(std::optional<std::uint64_t> deadlineMs) = 0;
    // Any thread.
    virtual void Wake() = 0;
};

class MessageLoop {
  public:
    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // The program's loop, or nullptr when none exists.
    static MessageLoop* Current();
    bool IsLoopThread() const;

    // Queues a call for the UI thread; callable from any thread.
    void Post(std::function<void()> call);
    // Runs the Synchronize calls and posted calls queued on entry (not those they queue) and the timers due
    // at this moment, then returns. Does nothing off the UI thread.
    void ProcessMessages();
    // Runs until Quit() ends this (innermost) level. Blocks in between waiting for posts and timers. Quit()
    // outside Run() is ignored.
    void Run();
    void Quit();
    int Depth() const;  // 0 outside Run()

    // Serves `waiter` from now on (nullptr: none); returns the one it replaces. On the UI thread. The waiter
    // must live until it is replaced.
    LoopWaiter* SetWaiter(LoopWaiter* waiter);

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// MessageLoop::Current()->ProcessMessages() when a loop exists on the calling thread; otherwise nothing.
void ProcessMessages();

// Runs `call` on the UI thread and returns when it has run. On the UI thread itself it runs at once. A UI
// thread that waits for a worker (Thread::WaitFor, Thread::Pause) keeps serving these calls, so neither side
// deadlocks; other waits of the UI thread (Event::Wait, WaitFds, Sleep) do not. An exception thrown by `call`
// is rethrown to the caller. Without a MessageLoop the call runs on the caller, one at a time across the
// process.
void Synchronize(const std::function<void()>& call);

// A repeating timer of the UI loop; its callback runs on the UI thread, on the installed clock: under the
// real clock from ProcessMessages/Run when due, under a virtual clock only as the clock advances, each period
// at its own instant. An interval of 0 never fires. Disabling or destroying a timer inside a callback is
// safe.
class Timer {
  public:
    explicit Timer(std::function<void()> on_timer, std::uint32_t interval_ms = 1000, bool enabled = false);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetInterval(std::uint32_t ms);  // a changed interval restarts the period from now
    std::uint32_t Interval() const;
    void SetEnabled(bool enabled);  // enabling a disabled timer starts a fresh period from now
    bool Enabled() const;
    void SetOnTimer(std::function<void()> on_timer);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace runtime
