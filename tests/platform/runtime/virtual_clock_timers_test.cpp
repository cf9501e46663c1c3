// Timers of the UI loop under the virtual clock: each firing at its own instant, in deadline order, and
// callbacks that change timers while Advance runs.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/message_loop.h"

namespace {

using runtime::NowMs;
using runtime::Timer;

using Firing = std::pair<std::string, std::uint64_t>;  // which timer, at what virtual time

// The loop is declared before the clock, so it is built first and destroyed last. Timers made in a
// test body are locals, so they go before either member.
class VirtualTimers : public ::testing::Test {
  protected:
    // A callback that logs its timer's name and the virtual time it runs at.
    std::function<void()> Log(std::string name) {
        // NowMs is read when the callback runs, not when it is made, so each entry records the
        // virtual instant of that firing.
        return [this, name = std::move(name)] { fired.emplace_back(name, NowMs()); };
    }

    runtime::MessageLoop loop;
    runtime::VirtualClock clock;
    std::vector<Firing> fired;
};

// Advance(350) from 0 crosses the deadlines 100, 200 and 300, and each one is logged at its own
// time rather than at 350. The next deadline is then 400, so Advance(50) ends exactly on it, and a
// deadline equal to an advance's end fires.
TEST_F(VirtualTimers, FireOncePerPeriodEachAtItsOwnInstant) {
    Timer t(Log("t"), 100, true);
    clock.Advance(350);
    EXPECT_EQ(fired, (std::vector<Firing>{{"t", 100}, {"t", 200}, {"t", 300}}));
    EXPECT_EQ(clock.Now(), 350u);
    clock.Advance(50);
    EXPECT_EQ(fired.back(), (Firing{"t", 400}));
}

// The deadlines for a are 100, 200, 300 and 400, and for b they are 150, 300 and 450. Merging them
// by time gives the expected list, and b's 450 fires because it equals the end of the advance.
TEST_F(VirtualTimers, DifferentIntervalsInterleaveByDeadline) {
    Timer a(Log("a"), 100, true);
    Timer b(Log("b"), 150, true);
    clock.Advance(450);
    // Both are due at 300: the timer made first goes first.
    EXPECT_EQ(fired,
              (std::vector<Firing>{
                  {"a", 100}, {"b", 150}, {"a", 200}, {"a", 300}, {"b", 300}, {"a", 400}, {"b", 450}}));
}

// Ten steps of 21 reach 63, 84, …, 210. The deadline 70 falls inside the 63→84 step and 140 inside
// 126→147, yet each is logged at 70 or 140, not at the step's end. 210 coincides with the last
// step's end.
TEST_F(VirtualTimers, SeveralSmallAdvancesMatchOneLargeOne) {
    Timer a(Log("a"), 70, true);
    for (int i = 0; i < 10; ++i) {
        clock.Advance(21);
    }
    EXPECT_EQ(fired, (std::vector<Firing>{{"a", 70}, {"a", 140}, {"a", 210}}));
}

// One timer is built with enabled false, and the other is enabled but has a 0 ms interval. Neither
// fires over a full second.
TEST_F(VirtualTimers, DisabledOrZeroIntervalTimersNeverFire) {
    Timer off(Log("off"), 100, false);
    Timer zero(Log("zero"), 0, true);
    clock.Advance(1000);
    EXPECT_TRUE(fired.empty());
}

TEST_F(VirtualTimers, DisablingItselfInsideItsCallbackStopsIt) {
    std::unique_ptr<Timer> t;
    // The lambda captures t by reference and only dereferences it when it fires during Advance. By
    // then the assignment on this line has completed.
    t = std::make_unique<Timer>(
        [&] {
            fired.emplace_back("t", NowMs());
            t->SetEnabled(false);
        },
        100, true);
    clock.Advance(1000);
    EXPECT_EQ(fired, (std::vector<Firing>{{"t", 100}}));
    EXPECT_FALSE(t->Enabled());
}

TEST_F(VirtualTimers, DestroyingTimersInsideACallbackIsSafe) {
    std::unique_ptr<Timer> self;
    std::unique_ptr<Timer> other = std::make_unique<Timer>(Log("other"), 100, true);
    // `self` fires first (at 50) and destroys itself and `other` before `other` was ever due.
    self = std::make_unique<Timer>(
        [&] {
            fired.emplace_back("self", NowMs());
            // other's first deadline, 100, lies later in this same Advance. Resetting it here
            // removes a timer the running Advance would otherwise still reach.
            other.reset();
            // The running timer destroys itself as the callback's last statement, and nothing in
            // the callback reads its captures after this.
            self.reset();
        },
        50, true);
    clock.Advance(500);
    EXPECT_EQ(fired, (std::vector<Firing>{{"self", 50}}));
    EXPECT_EQ(self, nullptr);
}

TEST_F(VirtualTimers, RearmingInsideACallbackStartsAFreshPeriodAtThatInstant) {
    Timer b(Log("b"), 100, false);
    // The timer starts with an empty callback and gets one through SetOnTimer. The mutable first
    // flag makes only the first firing rearm anything.
    Timer a({}, 130, true);
    a.SetOnTimer([&, first = true]() mutable {
        fired.emplace_back("a", NowMs());
        if (first) {
            b.SetEnabled(true);   // from 130: due at 230, 330
            a.SetInterval(1000);  // from 130: due at 1130
            first = false;
        }
    });
    clock.Advance(400);
    EXPECT_EQ(fired, (std::vector<Firing>{{"a", 130}, {"b", 230}, {"b", 330}}));
    // b keeps firing at 430, 530, … up to 1130, where a is due too. b was made first, so it runs
    // first at 1130 and a is the last entry.
    clock.Advance(800);
    EXPECT_EQ(fired.back(), (Firing{"a", 1130}));
}

TEST_F(VirtualTimers, EnablingLaterCountsFromTheClockNotFromCreation) {
    // Enabling at 250 starts counting from the clock's time then, so the deadlines are 350 and
    // 450, not 100 and 200.
    Timer t(Log("t"), 100, false);
    clock.Advance(250);
    t.SetEnabled(true);
    clock.Advance(250);
    EXPECT_EQ(fired, (std::vector<Firing>{{"t", 350}, {"t", 450}}));
}

TEST_F(VirtualTimers, ProcessMessagesNeverFiresThemByWallTime) {
    // Even a 1 ms interval never fires through ProcessMessages, however much real time the hundred
    // calls take. Only the virtual clock moves it.
    Timer t(Log("t"), 1, true);
    for (int i = 0; i < 100; ++i) {
        runtime::ProcessMessages();
    }
    EXPECT_TRUE(fired.empty());
}

TEST_F(VirtualTimers, SleepOnTheUiThreadAdvancesTheClock) {
    Timer t(Log("t"), 100, true);
    // Called on the thread that owns the loop, Sleep advances the virtual clock by 250 and fires
    // the timer at 100 and 200 on the way.
    runtime::Sleep(250);
    EXPECT_EQ(NowMs(), 250u);
    EXPECT_EQ(fired, (std::vector<Firing>{{"t", 100}, {"t", 200}}));
}

TEST_F(VirtualTimers, ASleepInsideACallbackKeepsTimeMonotonic) {
    std::vector<std::uint64_t> times;
    Timer t(
        [&] {
            times.push_back(NowMs());
            if (times.size() == 1) {
                runtime::Sleep(250);  // a nested advance to 350, firing the timer on the way
            }
        },
        100, true);
    // The nested Sleep inside the first callback fires 200 and 300 itself. When the outer
    // Advance(300) resumes, its end is already behind the clock, so it fires nothing more and
    // leaves the clock at 350 rather than moving it back.
    clock.Advance(300);
    EXPECT_EQ(times, (std::vector<std::uint64_t>{100, 200, 300}));
    EXPECT_EQ(NowMs(), 350u);
}

TEST(VirtualClockCalendar, LocalTimeFollowsVirtualTime) {
    // From 23:59:30 on 28 February 2024, 31 s lands on 00:00:01 on the 29th, because 2024 is a
    // leap year. Below, 1.5 s from 23:59:59 on 31 December gives 00:00:00.5, which reads as second
    // 0 of the new year.
    runtime::VirtualClock clock({2024, 2, 28, 23, 59, 30});
    clock.Advance(31'000);
    const runtime::LocalDateTime t = runtime::LocalNow();
    EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
              (std::vector<int>{2024, 2, 29, 0, 0, 1}));
    clock.SetLocalTime({2025, 12, 31, 23, 59, 59});
    clock.Advance(1500);
    const runtime::LocalDateTime u = runtime::LocalNow();
    EXPECT_EQ((std::vector<int>{u.year, u.month, u.day, u.hour, u.minute, u.second}),
              (std::vector<int>{2026, 1, 1, 0, 0, 0}));
}

// Constructing a VirtualClock installs it for NowMs, and leaving its scope uninstalls it.
TEST(VirtualClockInstall, InstallsForItsLifetimeOnly) {
    EXPECT_FALSE(runtime::IsVirtualClock());
    {
        runtime::VirtualClock clock;
        EXPECT_TRUE(runtime::IsVirtualClock());
        clock.Advance(5);
        EXPECT_EQ(NowMs(), 5u);
    }
    EXPECT_FALSE(runtime::IsVirtualClock());
}

TEST(VirtualClockInstallDeathTest, DoesNotNest) {
    // The threadsafe style runs the death statement in a freshly started child process instead of
    // a forked copy of this one. A second VirtualClock made while the first is alive must abort
    // with a message containing "do not nest".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            runtime::VirtualClock outer;
            runtime::VirtualClock inner;
        },
        "do not nest");
}

}  // namespace
