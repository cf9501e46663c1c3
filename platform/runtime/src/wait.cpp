#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal.h"
#include "runtime/clock.h"
#include "runtime/thread.h"

namespace runtime {

namespace detail {

void Fatal(std::string_view what) {
    std::fprintf(stderr, "runtime: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

bool WakeFd::Renew() {
    if (!valid()) {
        fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    return valid();
}

void WakeFd::Signal() const {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which is still "readable": nothing is lost.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::Drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

namespace {

// How a wait measures its time-out: real time, or a deadline on the virtual clock.
class Deadline {
  public:
    // A deadline at the installed clock's time `at_ms`. On the virtual clock it stays at that time however
    // far the clock moves before the wait begins.
    Deadline(VirtualDeadline::At at, const WakeFd& wake) {
        if (IsVirtualClock()) {
            virtual_.emplace(at, wake);
            return;
        }
        const std::uint64_t now = NowMs();
        real_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(at.ms > now ? at.ms - now : 0);
    }
    Deadline(std::int64_t timeout_ms, bool on_virtual_clock, const WakeFd& wake) {
        if (timeout_ms < 0) {
            return;
        }
        if (on_virtual_clock) {
            virtual_.emplace(static_cast<std::uint64_t>(timeout_ms), wake);
        } else {
            real_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        }
    }
    bool Expired() const {
        if (virtual_) {
            return virtual_->Expired();
        }
        return real_ && std::chrono::steady_clock::now() >= *real_;
    }
    // The poll time-out until the next look: the rest of a real time-out, or none (Advance wakes us).
    int PollTimeout() const {
        if (!real_) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*real_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> real_;
    std::optional<VirtualDeadline> virtual_;
};

enum class PollOutcome { Ready, Idle, Failed };

// One poll over the caller's descriptors plus the wake-up descriptor; EINTR counts as an idle round.
PollOutcome PollOnce(std::span<pollfd> all, std::span<pollfd> fds, int timeout_ms) {
    const int n = ::poll(all.data(), all.size(), timeout_ms);
    if (n < 0) {
        return errno == EINTR ? PollOutcome::Idle : PollOutcome::Failed;
    }
    bool ready = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i].revents = all[i].revents;
        ready = ready || all[i].revents != 0;
    }
    return ready ? PollOutcome::Ready : PollOutcome::Idle;
}

// Waits on the given deadline. Wake-ups (Terminate, Pause, Advance) all arrive on the one descriptor, the
// last entry of `all`. A signal is sent after the state it announces has changed, and the descriptor stays
// readable until drained, so a signal sent between the look at the conditions and the poll ends the poll; it
// is drained only when the poll saw it, before the next look, which spares a wait that only its descriptors
// end a read of the wake-up descriptor (a signal left from an earlier wait costs one more round).
WaitResult WaitUntilOnce(std::span<pollfd> all, std::span<pollfd> fds, const Deadline& deadline,
                         const WakeFd& wake, const std::function<bool()>* accept) {
    for (;;) {
        if (all.back().revents != 0) {
            wake.Drain();
        }
        if (WakeRequested()) {
            return WaitResult::Woken;
        }
        const bool expired = deadline.Expired();
        switch (PollOnce(all, fds, expired ? 0 : deadline.PollTimeout())) {
            case PollOutcome::Failed:
                return WaitResult::Failed;
            case PollOutcome::Ready:
                if (accept == nullptr || (*accept)()) {
                    return WaitResult::Ready;
                }
                break;
            case PollOutcome::Idle:
                break;
        }
        if (expired) {
            return WaitResult::TimedOut;
        }
    }
}

// Every end but Ready leaves the caller's descriptors without events, whatever the last poll saw.
WaitResult WaitUntil(std::span<pollfd> all, std::span<pollfd> fds, const Deadline& deadline,
                     const WakeFd& wake, const std::function<bool()>* accept) {
    const WaitResult result = WaitUntilOnce(all, fds, deadline, wake, accept);
    if (result != WaitResult::Ready) {
        for (pollfd& p : fds) {
            p.revents = 0;
        }
    }
    return result;
}

// A wait's descriptors with the thread's wake-up descriptor last. Waits on a few descriptors, the common
// case, take no memory.
class PollSet {
  public:
    PollSet(std::span<pollfd> fds, const WakeFd& wake) {
        if (fds.size() < small_.size()) {
            std::copy(fds.begin(), fds.end(), small_.begin());
            all_ = std::span<pollfd>(small_.data(), fds.size() + 1);
        } else {
            large_.assign(fds.begin(), fds.end());
            large_.push_back(pollfd{});
            all_ = large_;
        }
        all_.back() = pollfd{wake.fd(), POLLIN, 0};
        for (pollfd& p : all_) {
            p.revents = 0;
        }
        for (pollfd& p : fds) {
            p.revents = 0;
        }
    }
    PollSet(const PollSet&) = delete;
    PollSet& operator=(const PollSet&) = delete;

    std::span<pollfd> all() const { return all_; }

  private:
    std::array<pollfd, 8> small_{};
    std::vector<pollfd> large_;
    std::span<pollfd> all_;
};

// The real moment the clock's own thread gives its descriptors before it lets the time-out pass on the clock.
// Where the test can tell that the peer has dealt with everything and will send nothing more, the grace ends
// then rather than at its length.
WaitResult GraceWait(std::span<pollfd> all, std::span<pollfd> fds, const WakeFd& wake,
                     const std::function<bool()>* accept) {
    const Deadline grace(UiWaitGraceMs(), false, wake);
    const std::function<bool()> settled = UiWaitSettled();
    if (!settled) {
        return WaitUntil(all, fds, grace, wake, accept);
    }
    constexpr std::int64_t kLookMs = 5;
    for (;;) {
        const WaitResult r = WaitUntil(all, fds, Deadline(kLookMs, false, wake), wake, accept);
        if (r != WaitResult::TimedOut || grace.Expired() || settled()) {
            return r;
        }
    }
}

}  // namespace

WaitResult WaitCore(std::span<pollfd> fds, std::int64_t timeout_ms, const std::function<bool()>* accept) {
    const WakeFd& wake = CurrentWake();
    // Without its wake-up descriptor a wait could not be ended by Terminate, Pause or the virtual clock.
    if (!wake.valid()) {
        return WaitResult::Failed;
    }
    PollSet set(fds, wake);
    const std::span<pollfd> all = set.all();

    if (timeout_ms > 0 && IsClockDriverThread()) {
        // Nobody else moves the clock: give the descriptors a real moment (a peer on loopback answering),
        // then let the time-out pass on the clock, firing the timers on the way and stopping if one of them
        // makes the descriptors ready.
        const WaitResult first = GraceWait(all, fds, wake, accept);
        if (first != WaitResult::TimedOut) {
            return first;
        }
        bool failed = false;
        const std::function<bool()> stop = [&] {
            if (WakeRequested()) {
                return true;
            }
            const PollOutcome o = PollOnce(all, fds, 0);
            failed = o == PollOutcome::Failed;
            return failed || (o == PollOutcome::Ready && (accept == nullptr || (*accept)()));
        };
        if (!AdvanceVirtual(static_cast<std::uint64_t>(timeout_ms), &stop)) {
            for (pollfd& p : fds) {
                p.revents = 0;
            }
            return WaitResult::TimedOut;
        }
        if (failed) {
            return WaitResult::Failed;
        }
        return WakeRequested() ? WaitResult::Woken : WaitResult::Ready;
    }

    const Deadline deadline(timeout_ms, timeout_ms >= 0 && IsVirtualClock(), wake);
    return WaitUntil(all, fds, deadline, wake, accept);
}

WaitResult WaitCoreUntil(std::span<pollfd> fds, std::uint64_t until_ms) {
    // The thread that moves the clock is the only one that can: its wait lets the time pass itself.
    if (IsClockDriverThread()) {
        const std::uint64_t now = NowMs();
        return WaitCore(fds, static_cast<std::int64_t>(until_ms > now ? until_ms - now : 0), nullptr);
    }
    const WakeFd& wake = CurrentWake();
    if (!wake.valid()) {
        return WaitResult::Failed;
    }
    PollSet set(fds, wake);
    const Deadline deadline(VirtualDeadline::At{until_ms}, wake);
    return WaitUntil(set.all(), fds, deadline, wake, nullptr);
}

}  // namespace detail

WaitResult WaitFds(std::span<pollfd> fds, std::int64_t timeout_ms) {
    return detail::WaitCore(fds, timeout_ms, nullptr);
}

WaitResult WaitFdsUntil(std::span<pollfd> fds, std::optional<std::uint64_t> until_ms) {
    return until_ms ? detail::WaitCoreUntil(fds, *until_ms) : detail::WaitCore(fds, -1, nullptr);
}

bool CanWait() {
    return detail::CurrentWake().valid();
}

}  // namespace runtime
