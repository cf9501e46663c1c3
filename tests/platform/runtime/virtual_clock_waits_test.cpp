// Waits under the virtual clock: workers are released by Advance; the UI thread, which nobody else advances,
// gives its descriptors a real grace period and then lets its time-out pass on the clock.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/sync.h"
#include "runtime/thread.h"
#include "test_support/thread_state.h"
#include "test_support/wait.h"

namespace {

using runtime::NowMs;
using runtime::WaitResult;

// A descriptor a test can make readable.
class Signal {
  public:
    Signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Signal() { ::close(fd_); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void Raise() const {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    pollfd Poll() const { return pollfd{fd_, POLLIN, 0}; }

  private:
    int fd_;
};

// A worker's wait with a virtual time-out of 500 ms, reporting whether it saw the deadline pass.
struct WorkerWait {
    const char* name;
    std::function<bool()> wait;  // true when it ended by its time-out
};

void PrintTo(const WorkerWait& c, std::ostream* os) {
    *os << c.name;
}

class WorkerWaits : public ::testing::TestWithParam<WorkerWait> {};

TEST_P(WorkerWaits, EndOnlyWhenAdvancePassesTheDeadline) {
    runtime::VirtualClock clock;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> timed_out{false};
    std::atomic<std::uint64_t> ended_at{0};
    std::thread worker([&] {
        tid = test_support::CurrentTid();
        timed_out = GetParam().wait();
        ended_at = NowMs();
    });
    EXPECT_TRUE(test_support::WaitUntilSleeping(tid));
    clock.Advance(499);
    // Still asleep one millisecond before its deadline.
    EXPECT_TRUE(test_support::WaitUntilSleeping(tid));
    EXPECT_EQ(ended_at, 0u);
    clock.Advance(1);
    worker.join();
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(ended_at, 500u);
}

Signal g_never;
runtime::Event g_never_set;

INSTANTIATE_TEST_SUITE_P(
    Kinds, WorkerWaits,
    ::testing::Values(WorkerWait{"Sleep",
                                 [] {
                                     runtime::Sleep(500);
                                     return true;
                                 }},
                      WorkerWait{"EventWait", [] { return !g_never_set.Wait(500); }},
                      WorkerWait{"WaitFds",
                                 [] {
                                     pollfd p = g_never.Poll();
                                     return runtime::WaitFds({&p, 1}, 500) == WaitResult::TimedOut;
                                 }},
                      WorkerWait{"WaitFdsUntil",
                                 [] {
                                     pollfd p = g_never.Poll();
                                     return runtime::WaitFdsUntil({&p, 1}, 500) == WaitResult::TimedOut;
                                 }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(VirtualWorkerWait, ReadyDescriptorEndsItBeforeTheDeadline) {
    runtime::VirtualClock clock;
    Signal s;
    std::atomic<pid_t> tid{0};
    WaitResult result = WaitResult::Failed;
    pollfd p = s.Poll();
    std::thread worker([&] {
        tid = test_support::CurrentTid();
        result = runtime::WaitFds({&p, 1}, 10'000);
    });
    EXPECT_TRUE(test_support::WaitUntilSleeping(tid));
    s.Raise();
    worker.join();
    EXPECT_EQ(result, WaitResult::Ready);
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(NowMs(), 0u);
}

// A loop works out when its next work is due, and the clock is moved past that time before its wait begins:
// the wait ends at once, at the time it was due, instead of waiting as long again from the moved clock.
TEST(VirtualWorkerWait, AWaitUntilATimeTheClockPassedBeforeItBeganEndsAtOnce) {
    runtime::VirtualClock clock;
    std::atomic<bool> due_taken{false};
    std::atomic<bool> go{false};
    WaitResult result = WaitResult::Failed;
    std::atomic<std::uint64_t> ended_at{0};
    std::thread worker([&] {
        const std::uint64_t due = NowMs() + 500;
        due_taken = true;
        EXPECT_TRUE(test_support::WaitUntil([&] { return go.load(); }));
        pollfd p = g_never.Poll();
        result = runtime::WaitFdsUntil({&p, 1}, due);
        ended_at = NowMs();
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return due_taken.load(); }));
    clock.Advance(500);
    go = true;
    {
        const test_support::HangGuard guard("a wait until a time the clock had passed did not end");
        worker.join();
    }
    EXPECT_EQ(result, WaitResult::TimedOut);
    EXPECT_EQ(ended_at, 500u);
}

// A test that only waits for workers' sleeps can learn the next one's end, and move the clock there.
TEST(VirtualWorkerWait, TheFirstWaitEndAfterATimeIsTheEarliestLaterDeadline) {
    runtime::VirtualClock clock;
    EXPECT_FALSE(clock.FirstWaitEndAfter(0).has_value()) << "no thread waits";
    std::thread late([] { runtime::Sleep(300); });
    std::thread early([] { runtime::Sleep(100); });
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return clock.WaitsEndingAt(100) == 1 && clock.WaitsEndingAt(300) == 1; }));
    EXPECT_EQ(clock.FirstWaitEndAfter(0), 100u);
    EXPECT_EQ(clock.FirstWaitEndAfter(99), 100u);
    EXPECT_EQ(clock.FirstWaitEndAfter(100), 300u) << "a wait ending at the time itself is not after it";
    EXPECT_FALSE(clock.FirstWaitEndAfter(300).has_value());
    clock.Advance(100);
    {
        const test_support::HangGuard guard("the earlier sleep did not end");
        early.join();
    }
    EXPECT_EQ(clock.FirstWaitEndAfter(clock.Now()), 300u);
    clock.Advance(200);
    const test_support::HangGuard guard("the later sleep did not end");
    late.join();
}

TEST(VirtualWorkerWait, EndsWhenTheClockGoesAway) {
    auto clock = std::make_unique<runtime::VirtualClock>();
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        tid = test_support::CurrentTid();
        runtime::Sleep(1'000'000);
    });
    EXPECT_TRUE(test_support::WaitUntilSleeping(tid));
    clock.reset();
    const test_support::HangGuard guard("a worker's virtual sleep outlived its clock");
    worker.join();
}

class UiThreadWaits : public ::testing::Test {
  protected:
    runtime::MessageLoop loop;
    runtime::VirtualClock clock;
};

TEST_F(UiThreadWaits, DescriptorReadyWithinTheGraceIsReadyWithoutMovingTheClock) {
    clock.SetUiWaitGrace(600'000);  // generous: the test ends as soon as the peer writes
    Signal s;
    const pid_t ui = test_support::CurrentTid();
    std::thread peer([&] {
        EXPECT_TRUE(test_support::WaitUntilSleeping(ui));
        s.Raise();
    });
    pollfd p = s.Poll();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 3000), WaitResult::Ready);
    peer.join();
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(NowMs(), 0u);
}

// A peer that answers late gets a long grace; once the test knows it will send nothing, the grace ends there
// and the time-out passes on the clock, while a peer that does answer still ends the wait as Ready.
TEST_F(UiThreadWaits, ASettledPeerEndsTheGraceAndTheTimeoutPassesOnTheClock) {
    clock.SetUiWaitGrace(600'000);
    std::atomic<int> looks{0};
    std::atomic<bool> peerDone{false};
    clock.SetUiWaitSettled([&] {
        ++looks;
        return peerDone.load();
    });
    const test_support::HangGuard guard("a settled peer did not end the UI wait's grace");
    Signal s;
    const pid_t ui = test_support::CurrentTid();
    std::thread answers([&] {
        EXPECT_TRUE(test_support::WaitUntilSleeping(ui));
        s.Raise();
    });
    pollfd p = s.Poll();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 3000), WaitResult::Ready);
    answers.join();
    EXPECT_EQ(NowMs(), 0u);

    Signal silent;
    std::thread goesQuiet([&] {
        const int before = looks.load();
        EXPECT_TRUE(test_support::WaitUntil([&] { return looks.load() > before + 2; }));
        peerDone.store(true);
    });
    pollfd q = silent.Poll();
    EXPECT_EQ(runtime::WaitFds({&q, 1}, 3000), WaitResult::TimedOut);
    goesQuiet.join();
    EXPECT_EQ(q.revents, 0);
    EXPECT_EQ(NowMs(), 3000u);
}

TEST_F(UiThreadWaits, SilentDescriptorsAdvanceTheClockByTheTimeoutFiringTimers) {
    clock.SetUiWaitGrace(0);
    std::vector<std::uint64_t> fired;
    runtime::Timer t([&] { fired.push_back(NowMs()); }, 100, true);
    Signal s;
    pollfd p = s.Poll();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 350), WaitResult::TimedOut);
    EXPECT_EQ(p.revents, 0);
    EXPECT_EQ(NowMs(), 350u);
    EXPECT_EQ(fired, (std::vector<std::uint64_t>{100, 200, 300}));
}

TEST_F(UiThreadWaits, ATimerThatMakesTheDescriptorReadyEndsTheWaitAtItsInstant) {
    clock.SetUiWaitGrace(0);
    Signal s;
    runtime::Timer t([&] { s.Raise(); }, 1200, true);
    pollfd p = s.Poll();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 5000), WaitResult::Ready);
    EXPECT_EQ(NowMs(), 1200u);
}

TEST_F(UiThreadWaits, EventSetByATimerEndsTheWaitAtItsInstant) {
    clock.SetUiWaitGrace(0);
    runtime::Event auto_reset(false);
    runtime::Timer t([&] { auto_reset.Set(); }, 200, true);
    EXPECT_TRUE(auto_reset.Wait(1000));
    EXPECT_EQ(NowMs(), 200u);
    // Taken by that wait; the next one sees the timer set it again at 400.
    EXPECT_TRUE(auto_reset.Wait(1000));
    EXPECT_EQ(NowMs(), 400u);
    t.SetEnabled(false);
    EXPECT_FALSE(auto_reset.Wait(1000));
    EXPECT_EQ(NowMs(), 1400u);
}

TEST_F(UiThreadWaits, ZeroTimeoutOnlyLooks) {
    Signal s;
    pollfd p = s.Poll();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 0), WaitResult::TimedOut);
    s.Raise();
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 0), WaitResult::Ready);
    EXPECT_EQ(NowMs(), 0u);
}

TEST(WaitFdsErrors, BadDescriptorIsReadyWithPollNval) {
    // poll reports a closed descriptor through revents rather than failing the call.
    pollfd p{1 << 20, POLLIN, 0};
    EXPECT_EQ(runtime::WaitFds({&p, 1}, 0), WaitResult::Ready);
    EXPECT_TRUE(p.revents & POLLNVAL);
}

}  // namespace
