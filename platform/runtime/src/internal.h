#pragma once
// What the parts of the runtime share among themselves; not part of the public surface.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <poll.h>

#include "runtime/files.h"
#include "runtime/thread.h"

namespace runtime::detail {

// Misuse that would otherwise corrupt state (a second loop, a nested virtual clock) stops the program with a
// message instead of failing somewhere later.
[[noreturn]] void Fatal(std::string_view what);

using UniqueFd = runtime::UniqueFd;

// A non-blocking eventfd: readable from Signal() until Drain(). Out of descriptors it has none (valid() is
// false), and a wait that needs it fails instead of ending the program.
class WakeFd {
  public:
    WakeFd();
    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.get() >= 0; }
    // Tries again to make the descriptor when there is none; true when there is one. Only for a descriptor
    // nobody else can be signalling (a plain thread's own).
    bool Renew();
    void Signal() const;
    void Drain() const;

  private:
    UniqueFd fd_;
};

// The wake-up descriptor of the calling thread (a runtime thread's own, which Terminate and Pause signal; for
// any other thread one made on first use, and made again on a later use when descriptors ran out the first
// time). It may be without a descriptor: see WakeFd::valid.
const WakeFd& CurrentWake();
// True when the calling thread is a runtime thread that was asked to terminate or to pause.
bool WakeRequested();

// Poll-based wait behind WaitFds, Event::Wait and Sleep. `accept` (optional) is asked when one of `fds` is
// ready: false means "not for us after all" (an auto-reset event taken by another waiter) and the wait goes
// on.
WaitResult WaitCore(std::span<pollfd> fds, std::int64_t timeout_ms, const std::function<bool()>* accept);
// The same with the end given as a time of NowMs() (WaitFdsUntil).
WaitResult WaitCoreUntil(std::span<pollfd> fds, std::uint64_t until_ms);

// The thread that moves a virtual clock: the MessageLoop's thread, or without a loop the thread that
// installed the clock. False under the real clock.
bool IsClockDriverThread();
std::uint32_t UiWaitGraceMs();
// The test's word that a UI wait's peer has nothing more to send (VirtualClock::SetUiWaitSettled); may be
// empty.
std::function<bool()> UiWaitSettled();
// Moves the virtual clock forward by `ms` step by step, firing timers; stops early (returning true) as soon
// as `stop` says so after a step.
bool AdvanceVirtual(std::uint64_t ms, const std::function<bool()>* stop);

// A virtual-clock deadline of the calling thread, registered so that Advance signals its wake-up descriptor
// when time passes it.
class VirtualDeadline {
  public:
    VirtualDeadline(std::uint64_t timeout_ms, const WakeFd& wake);
    // A deadline at the clock's time `at_ms` rather than a span from now.
    struct At {
        std::uint64_t ms = 0;
    };
    VirtualDeadline(At at, const WakeFd& wake);
    ~VirtualDeadline();
    VirtualDeadline(const VirtualDeadline&) = delete;
    VirtualDeadline& operator=(const VirtualDeadline&) = delete;
    // Time has passed the deadline, or the virtual clock it was taken on is gone.
    bool Expired() const;

    std::uint64_t deadline = 0;
    std::uint64_t generation = 0;
    const WakeFd* wake = nullptr;
};

// Timers of the UI loop, kept by message_loop.cpp.
std::optional<std::uint64_t> NextTimerDeadline();
// Fires the earliest enabled timer due at `now` (virtual clock: its next period follows its own deadline).
bool FireOneDueTimer(std::uint64_t now);
// Restarts the period of every enabled timer on the clock now installed.
void RebaseTimers();

// Whether a MessageLoop exists and the caller is its thread, decided under the loop registry's lock (a loop
// pointer taken on another thread may be destroyed by the UI thread at any moment).
enum class LoopPlace { NoLoop, LoopThread, OtherThread };
LoopPlace WhereAmI();

// Makes everything waiting on the UI loop look again at what it waits for (Run, WaitFor/Pause on the UI
// thread).
void WakeLoop();
// On the UI thread with a loop: waits until `done` while running Synchronize calls, and returns true.
// Anywhere else returns false at once.
bool WaitServingSync(const std::function<bool()>& done);

}  // namespace runtime::detail
