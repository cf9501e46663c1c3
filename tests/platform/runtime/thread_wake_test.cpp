// Threads: Pause and Terminate wake a thread out of whatever runtime wait it is blocked in; Pause returns
// once it is parked, Resume lets it go on, and a terminated thread never parks.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/thread.h"
#include "test_support/thread_state.h"

namespace {

using runtime::WaitResult;

// How a blocked wait ended, as one word for every kind of wait.
enum class Ended { Woken, Other };

// One kind of blocking wait that nothing will satisfy.
struct BlockingWait {
    const char* name;
    bool virtual_clock;  // under a virtual clock, worker waits follow Advance, which nobody calls here
    std::function<Ended()> wait;
};

int NeverReadyFd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC);
    return fd;
}

runtime::Event& NeverSetEvent() {
    static runtime::Event event;
    return event;
}

Ended WaitFdsForever(std::int64_t timeout_ms) {
    pollfd p{NeverReadyFd(), POLLIN, 0};
    return runtime::WaitFds({&p, 1}, timeout_ms) == WaitResult::Woken ? Ended::Woken : Ended::Other;
}

Ended EventWaitForever(std::int64_t timeout_ms) {
    return NeverSetEvent().Wait(timeout_ms) ? Ended::Other : Ended::Woken;
}

// Sleep has no result: returning at all (from an hour, or from a virtual hour nobody advances) is the wake.
Ended SleepAnHour() {
    runtime::Sleep(3'600'000);
    return Ended::Woken;
}

void PrintTo(const BlockingWait& w, std::ostream* os) {
    *os << w.name;
}

const BlockingWait kWaits[] = {
    {"WaitFdsNoTimeout", false, [] { return WaitFdsForever(-1); }},
    {"WaitFdsLongTimeout", false, [] { return WaitFdsForever(3'600'000); }},
    {"WaitFdsVirtualTimeout", true, [] { return WaitFdsForever(1000); }},
    {"EventWaitNoTimeout", false, [] { return EventWaitForever(-1); }},
    {"EventWaitVirtualTimeout", true, [] { return EventWaitForever(1000); }},
    {"SleepReal", false, SleepAnHour},
    {"SleepVirtual", true, SleepAnHour},
};

// Blocks in the wait under test, again after each pause, until terminated.
class Waiter : public runtime::Thread {
  public:
    explicit Waiter(std::function<Ended()> wait) : wait_(std::move(wait)) {}
    ~Waiter() override {
        Terminate();
        WaitFor();
    }

    std::atomic<pid_t> tid{0};
    std::atomic<int> waits_begun{0};
    std::atomic<int> woken{0};
    std::atomic<bool> pause_point_said_stop{false};
    std::atomic<bool> was_current{false};

    // Whether the thread sleeps in its wait number `n` (counting from 1) within the wait's bound.
    bool UntilBlockedIn(int n) {
        return test_support::WaitUntil([&] { return waits_begun >= n; }) &&
               test_support::WaitUntilSleeping(tid);
    }

  protected:
    void Execute() override {
        tid = test_support::CurrentTid();
        was_current = CurrentThread() == this;
        for (;;) {
            ++waits_begun;
            if (wait_() == Ended::Woken) {
                ++woken;
            }
            if (!PausePoint()) {
                pause_point_said_stop = true;
                return;
            }
        }
    }

  private:
    std::function<Ended()> wait_;
};

class WakeFromWait : public ::testing::TestWithParam<BlockingWait> {
  protected:
    void SetUp() override {
        if (GetParam().virtual_clock) {
            clock = std::make_unique<runtime::VirtualClock>();
        }
    }
    std::unique_ptr<runtime::VirtualClock> clock;
};

TEST_P(WakeFromWait, PauseWakesItParksItAndResumeLetsItWaitAgain) {
    Waiter w(GetParam().wait);
    w.Start();
    ASSERT_TRUE(w.UntilBlockedIn(1));

    w.Pause();  // returns only once parked
    EXPECT_TRUE(w.Paused());
    EXPECT_EQ(w.woken, 1);
    ASSERT_TRUE(test_support::WaitUntilSleeping(w.tid));  // asleep at its pause point, not in a new wait
    EXPECT_EQ(w.waits_begun, 1);

    w.Resume();
    EXPECT_FALSE(w.Paused());
    ASSERT_TRUE(w.UntilBlockedIn(2));  // back in a wait that blocks again: the pause request is gone

    w.Terminate();
    w.WaitFor();
    EXPECT_EQ(w.woken, 2);
    EXPECT_TRUE(w.pause_point_said_stop);
    EXPECT_TRUE(w.Finished());
}

TEST_P(WakeFromWait, TerminateWakesItAndItNeverParks) {
    Waiter w(GetParam().wait);
    w.Start();
    ASSERT_TRUE(w.UntilBlockedIn(1));
    w.Terminate();
    EXPECT_TRUE(w.Terminated());
    w.Pause();  // a terminated thread does not park: this returns when it has finished
    EXPECT_TRUE(w.Finished());
    w.WaitFor();
    EXPECT_EQ(w.woken, 1);
    EXPECT_EQ(w.waits_begun, 1);
    EXPECT_TRUE(w.pause_point_said_stop);
}

INSTANTIATE_TEST_SUITE_P(Waits, WakeFromWait, ::testing::ValuesIn(kWaits),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Counts pause points passed until terminated.
class Counter : public runtime::Thread {
  public:
    ~Counter() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> passes{0};
    std::atomic<pid_t> tid{0};

  protected:
    void Execute() override {
        tid = test_support::CurrentTid();
        while (PausePoint()) {
            ++passes;
        }
    }
};

TEST(ThreadPause, APausedThreadPassesNoPausePoint) {
    Counter c;
    c.Start();
    c.Pause();
    const int at_pause = c.passes;
    ASSERT_TRUE(test_support::WaitUntilSleeping(c.tid));  // parked
    EXPECT_EQ(c.passes, at_pause);
    c.Resume();
    EXPECT_TRUE(test_support::WaitUntil([&] { return c.passes >= at_pause + 10; })) << "not resumed";
}

TEST(ThreadPause, PauseBeforeStartParksAtTheFirstPausePoint) {
    Counter c;
    c.Pause();
    c.Start();
    c.Pause();  // now waits for the park
    EXPECT_EQ(c.passes, 0);
    c.Resume();
    EXPECT_TRUE(test_support::WaitUntil([&] { return c.passes >= 1; })) << "not resumed";
}

TEST(ThreadLifetime, CurrentThreadAndStates) {
    EXPECT_EQ(runtime::Thread::CurrentThread(), nullptr);
    Waiter w(SleepAnHour);
    EXPECT_FALSE(w.Started());
    w.WaitFor();  // not started: returns at once
    w.Start();
    w.Start();  // a second start is ignored
    EXPECT_TRUE(w.Started());
    ASSERT_TRUE(w.UntilBlockedIn(1));
    EXPECT_FALSE(w.Finished());
    w.Terminate();
    w.WaitFor();
    EXPECT_TRUE(w.was_current);
    EXPECT_TRUE(w.Finished());
    w.WaitFor();  // a second join is harmless
}

TEST(ThreadLifetime, ATerminatedThreadsWaitsNoLongerBlock) {
    std::atomic<int> rounds{0};
    class Spinner : public runtime::Thread {
      public:
        explicit Spinner(std::atomic<int>& n) : n_(n) {}
        ~Spinner() override { WaitFor(); }

      protected:
        void Execute() override {
            // Ignores Terminated() on purpose: its cleanup waits must still end.
            for (int i = 0; i < 3; ++i) {
                runtime::Sleep(3'600'000);
                ++n_;
            }
        }

      private:
        std::atomic<int>& n_;
    };
    Spinner s(rounds);
    s.Start();
    s.Terminate();
    s.WaitFor();
    EXPECT_EQ(rounds, 3);
}

// The base destructor stops a thread its derived class forgot to stop, rather than ending the program. The
// derived part here owns nothing, so Execute keeps running on valid state until it sees the request.
class Forgetful : public runtime::Thread {
  public:
    std::atomic<pid_t> tid{0};

  protected:
    void Execute() override {
        tid = test_support::CurrentTid();
        while (!Terminated()) {
            runtime::Sleep(3'600'000);
        }
    }
};

TEST(ThreadLifetime, BaseDestructorStopsAForgottenThread) {
    auto f = std::make_unique<Forgetful>();
    f->Start();
    // Only once Execute runs: before that the call to it would find the derived part gone, which is why
    // derived classes stop their thread themselves.
    ASSERT_TRUE(test_support::WaitUntilSleeping(f->tid));
    f.reset();  // a hang or an abort here is the failure
}

}  // namespace
