/*
 * Keeps the program's clock, which is either the real steady clock or a virtual one installed by
 * VirtualClock that moves only when its driver thread advances it. All clock state sits in one
 * process-wide ClockState behind one mutex. Each VirtualDeadline registers itself there as a
 * waiter, so that moving time forward, or taking the virtual clock away, signals the waiter's wake
 * descriptor. AdvanceVirtual steps from deadline to deadline up to its target and fires each due
 * timer between steps without holding the clock lock. LocalNow turns virtual milliseconds into a
 * date by adding them to the base set at install or by SetLocalTime.
 */
#include "runtime/clock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"

namespace runtime {

namespace {

// owner is the thread that installed the virtual clock. base and base_ms pair a local date with
// the virtual instant it belongs to. grace_ms and settled are only stored here and handed back to
// callers of UiWaitGraceMs and UiWaitSettled.
struct ClockState {
    std::mutex mu;
    bool is_virtual = false;
    std::thread::id owner;
    std::uint64_t now = 0;
    LocalDateTime base;
    std::uint64_t base_ms = 0;
    std::uint32_t grace_ms = 1000;
    std::function<bool()> settled;
    // Bumped whenever a virtual clock goes away, so waits taken on it end instead of waiting for time that
    // will never pass.
    std::uint64_t generation = 0;
    // Raw pointers, added by the VirtualDeadline constructors and erased by its destructor under
    // this lock, so every pointer in the list is alive while the lock is held.
    std::vector<detail::VirtualDeadline*> waiters;
};

// A function-local static, made on first use, so the clock works before and after any other static
// initialisation.
ClockState& State() {
    static ClockState state;
    return state;
}

// Steady time, so real readings never go backwards when the wall clock is set.
std::uint64_t SteadyMs() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Caller holds the clock's lock.
void SetVirtualNowLocked(ClockState& c, std::uint64_t t) {
    // The max keeps virtual time monotonic: a target below now leaves it unchanged. Every waiter
    // already due is signalled again on each step, not only those that just became due.
    c.now = std::max(c.now, t);
    for (const detail::VirtualDeadline* w : c.waiters) {
        if (w->deadline <= c.now) {
            w->wake->Signal();
        }
    }
}

// Whole seconds only; the remainder is dropped. The base is treated as a plain calendar time with
// no time zone. For example, 23:59:30 plus 45500 ms gives 00:00:15 on the next day, and the 500 ms
// are lost. Month and year rollover come from the sys_days arithmetic.
LocalDateTime AddMs(const LocalDateTime& base, std::uint64_t ms) {
    using namespace std::chrono;
    const year_month_day ymd{year{base.year}, month{static_cast<unsigned>(base.month)},
                             day{static_cast<unsigned>(base.day)}};
    const sys_seconds start = sys_days{ymd} + hours{base.hour} + minutes{base.minute} + seconds{base.second};
    const sys_seconds t = start + seconds{static_cast<std::int64_t>(ms / 1000)};
    const sys_days d = floor<days>(t);
    const year_month_day out{d};
    const hh_mm_ss<seconds> hms{t - d};
    return LocalDateTime{static_cast<int>(out.year()),
                         static_cast<int>(unsigned{out.month()}),
                         static_cast<int>(unsigned{out.day()}),
                         static_cast<int>(hms.hours().count()),
                         static_cast<int>(hms.minutes().count()),
                         static_cast<int>(hms.seconds().count())};
}

}  // namespace

std::uint64_t NowMs() {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    // Virtual time starts at 0 when the clock is installed; real time counts from the steady
    // clock's epoch, so the two kinds of reading cannot be compared.
    return c.is_virtual ? c.now : SteadyMs();
}

LocalDateTime LocalNow() {
    ClockState& c = State();
    {
        std::lock_guard lock(c.mu);
        if (c.is_virtual) {
            // Elapsed virtual ms since the last SetLocalTime, or since install, added to that
            // base.
            return AddMs(c.base, c.now - c.base_ms);
        }
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void Sleep(std::uint32_t ms) {
    // On the driver thread a sleep moves the virtual clock itself, since nothing else would; any
    // other thread blocks in WaitCore until its deadline passes or it is woken.
    if (detail::IsClockDriverThread()) {
        detail::AdvanceVirtual(ms, nullptr);
        return;
    }
    detail::WaitCore({}, ms, nullptr);
}

bool IsVirtualClock() {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    return c.is_virtual;
}

VirtualClock::VirtualClock(LocalDateTime start) {
    ClockState& c = State();
    {
        std::lock_guard lock(c.mu);
        if (c.is_virtual) {
            detail::Fatal("a VirtualClock is already installed; they do not nest");
        }
        c.is_virtual = true;
        c.owner = std::this_thread::get_id();
        // Each installed clock starts at virtual 0 with grace and settled reset, whatever an
        // earlier clock left behind.
        c.now = 0;
        c.base = start;
        c.base_ms = 0;
        c.grace_ms = 1000;
        c.settled = nullptr;
    }
    // Called only after the clock lock is released, keeping the timer lock and the clock lock
    // apart as AdvanceVirtual does.
    detail::RebaseTimers();
}

VirtualClock::~VirtualClock() {
    ClockState& c = State();
    {
        std::lock_guard lock(c.mu);
        c.is_virtual = false;
        c.settled = nullptr;
        // Waiters compare this against the generation they recorded, so a wait begun on this clock
        // counts as expired even if another VirtualClock is installed before it checks.
        ++c.generation;
        for (const detail::VirtualDeadline* w : c.waiters) {
            w->wake->Signal();
        }
    }
    detail::RebaseTimers();
}

void VirtualClock::Advance(std::uint64_t ms) {
    if (!detail::IsClockDriverThread()) {
        detail::Fatal("VirtualClock::Advance called off the UI thread");
    }
    detail::AdvanceVirtual(ms, nullptr);
}

void VirtualClock::SetLocalTime(LocalDateTime t) {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    c.base = t;
    c.base_ms = c.now;
}

std::uint64_t VirtualClock::Now() const {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    return c.now;
}

// Counts only deadlines exactly equal to t; a waiter already signalled but not yet destroyed still
// counts.
std::size_t VirtualClock::WaitsEndingAt(std::uint64_t t) const {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    return static_cast<std::size_t>(
        std::count_if(c.waiters.begin(), c.waiters.end(),
                      [t](const detail::VirtualDeadline* w) { return w->deadline == t; }));
}

// The earliest deadline strictly after t, or nothing when no waiter is due later.
std::optional<std::uint64_t> VirtualClock::FirstWaitEndAfter(std::uint64_t t) const {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    std::optional<std::uint64_t> first;
    for (const detail::VirtualDeadline* w : c.waiters) {
        if (w->deadline > t && (!first || w->deadline < *first)) {
            first = w->deadline;
        }
    }
    return first;
}

void VirtualClock::SetUiWaitGrace(std::uint32_t real_ms) {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    c.grace_ms = real_ms;
}

void VirtualClock::SetUiWaitSettled(std::function<bool()> settled) {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    c.settled = std::move(settled);
}

namespace detail {

// False whenever the clock is real. With an event loop, only its thread drives the clock; with no
// loop, only the thread that installed the clock does.
bool IsClockDriverThread() {
    std::thread::id owner;
    {
        ClockState& c = State();
        std::lock_guard lock(c.mu);
        if (!c.is_virtual) {
            return false;
        }
        owner = c.owner;
    }
    switch (detail::WhereAmI()) {
        case LoopPlace::LoopThread:
            return true;
        case LoopPlace::OtherThread:
            return false;
        case LoopPlace::NoLoop:
            break;
    }
    return owner == std::this_thread::get_id();
}

std::uint32_t UiWaitGraceMs() {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    return c.grace_ms;
}

std::function<bool()> UiWaitSettled() {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    return c.settled;
}

// The target is fixed from now at call time. The function returns true only when `stop` answered
// true after some step, and false when the target was reached or the clock stopped being virtual.
bool AdvanceVirtual(std::uint64_t ms, const std::function<bool()>* stop) {
    ClockState& c = State();
    std::uint64_t target = 0;
    {
        std::lock_guard lock(c.mu);
        if (!c.is_virtual) {
            return false;
        }
        target = c.now + ms;
    }
    // One step per timer deadline and per waiter deadline up to the target, so that each timer fires at its
    // own instant and a callback that rearms timers is seen by the next step. The timer lock is never held
    // here together with the clock lock.
    for (;;) {
        const std::optional<std::uint64_t> timer = NextTimerDeadline();
        std::uint64_t now = 0;
        {
            std::lock_guard lock(c.mu);
            if (!c.is_virtual) {
                return false;
            }
            // Waiters already due are skipped so they cannot pin the step at now. For example,
            // with now 100, ms 50, a timer at 120 and a waiter at 130, the steps go to 120 and
            // fire the timer, then to 130 and signal the waiter, then set now to 150 and stop.
            std::uint64_t next = timer.value_or(std::numeric_limits<std::uint64_t>::max());
            for (const VirtualDeadline* w : c.waiters) {
                if (w->deadline > c.now) {
                    next = std::min(next, w->deadline);
                }
            }
            if (next > target) {
                SetVirtualNowLocked(c, target);
                break;
            }
            SetVirtualNowLocked(c, next);
            now = c.now;
        }
        if (timer && *timer <= now) {
            // One timer per step; other timers due at the same instant give next == now on the
            // following turn and fire there.
            FireOneDueTimer(now);
        }
        if (stop != nullptr && (*stop)()) {
            return true;
        }
    }
    return false;
}

VirtualDeadline::VirtualDeadline(std::uint64_t timeout_ms, const WakeFd& wake_fd) : wake(&wake_fd) {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    // Relative to virtual now even when no virtual clock is installed; Expired then answers true
    // at once.
    deadline = c.now + timeout_ms;
    generation = c.generation;
    c.waiters.push_back(this);
}

VirtualDeadline::VirtualDeadline(At at, const WakeFd& wake_fd) : wake(&wake_fd) {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    deadline = at.ms;
    generation = c.generation;
    c.waiters.push_back(this);
}

VirtualDeadline::~VirtualDeadline() {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    // Erased under the lock, so no step can signal the wake descriptor of a waiter that is gone.
    c.waiters.erase(std::remove(c.waiters.begin(), c.waiters.end(), this), c.waiters.end());
}

bool VirtualDeadline::Expired() const {
    ClockState& c = State();
    std::lock_guard lock(c.mu);
    // Expired once the clock was replaced or removed, is no longer virtual, or has reached the
    // deadline.
    return c.generation != generation || !c.is_virtual || c.now >= deadline;
}

}  // namespace detail

}  // namespace runtime
