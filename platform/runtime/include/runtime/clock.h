#pragma once
// The one clock under every program. Programs run on the real clock; a test installs a VirtualClock for its
// lifetime, and then every time-out, sleep and timer of the product code follows Advance() instead of the wall.

#include <cstdint>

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
// advances the clock (so due timers fire); on any other thread it returns once the clock has been advanced past
// the deadline, or early when the calling runtime thread is asked to pause or terminate.
void Sleep(std::uint32_t ms);

bool IsVirtualClock();

// Installs itself as the clock for its lifetime; at most one at a time.
class VirtualClock {
public:
    explicit VirtualClock(LocalDateTime start = {});
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // Moves time forward. Due timers of the UI loop fire in deadline order (each at its own instant), and every
    // waiter whose deadline has passed is released. Call it on the UI thread.
    void Advance(std::uint64_t ms);
    void SetLocalTime(LocalDateTime t);
    std::uint64_t Now() const;
};

}  // namespace runtime
