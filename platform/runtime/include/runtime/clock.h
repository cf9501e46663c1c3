#pragma once
// The one clock under every program. Programs run on the real clock; a test installs a VirtualClock for its
// lifetime, and then every time-out, sleep and timer of the product code follows Advance() instead of the
// wall.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace runtime {

struct LocalDateTime {
    int year = 2024;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Milliseconds since an arbitrary origin, on the installed clock. Monotonic.
std::uint64_t NowMs();

// The local calendar date and time, on the installed clock.
LocalDateTime LocalNow();

// Blocks the calling thread for `ms` on the installed clock. Under a virtual clock a sleep on the UI thread
// advances the clock (so due timers fire); on any other thread it returns once the clock has been advanced
// past the deadline, or early when the calling runtime thread is asked to pause or terminate.
void Sleep(std::uint32_t ms);

bool IsVirtualClock();

// Installs itself as the clock for its lifetime; at most one at a time. Virtual time starts at 0. The thread
// that moves it (Advance, and sleeps that advance) is the UI thread, or without a MessageLoop the thread that
// made it.
class VirtualClock {
  public:
    explicit VirtualClock(LocalDateTime start = {});
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Moves time forward. Due timers of the UI loop fire in deadline order (each at its own instant, a
    // callback's changes to timers taking effect at once), and every waiter whose deadline has passed is
    // released (released workers run on by themselves; Advance does not wait for them). Call it on the UI
    // thread: elsewhere it stops the program.
    void Advance(std::uint64_t ms);
    void SetLocalTime(LocalDateTime t);
    std::uint64_t Now() const;
    // How many timed waits of any thread end at virtual time `t`: a test learns that a worker has fixed its
    // deadline before it moves the clock past it.
    std::size_t WaitsEndingAt(std::uint64_t t) const;
    // The earliest end of a timed wait of any thread that lies after virtual time `t`, if any: a test that
    // only waits for workers' sleeps to pass can move the clock from one to the next.
    std::optional<std::uint64_t> FirstWaitEndAfter(std::uint64_t t) const;

    // A wait with a time-out on the UI thread (WaitFds, Event::Wait) first waits this long in real time for
    // its descriptors or event, since only the UI thread itself moves the clock; then it advances the clock
    // by the time-out. Default 1000 ms.
    void SetUiWaitGrace(std::uint32_t real_ms);
    // For a peer in this process that answers late on a loaded machine: a long grace, and `settled`, asked on
    // the waiting thread every few milliseconds of it, says when the peer has dealt with what it was sent and
    // nothing more will come; the grace ends there and the time-out passes on the clock. Empty (the default):
    // the whole grace is waited.
    void SetUiWaitSettled(std::function<bool()> settled);
};

}  // namespace runtime
