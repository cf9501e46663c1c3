// Timed waits, sleeps and the system clock run on the runtime clock: under a virtual clock a time-out ends
// exactly when Advance passes it, and not a moment before.

#include <atomic>

#include <gtest/gtest.h>

#include "iokit/kernel.h"
#include "iokit/semaphore.h"
#include "kernel_worker.h"
#include "runtime/clock.h"

namespace {

using iokit_test::KernelWorker;

// clock_ is a VirtualClock, so runtime::NowMs stays at 0 until Advance moves it. result_ starts at
// -1 so that a wait that never returned is not taken for success. Both atomics are written on the
// worker thread.
class TimedWait : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(semaphore_create(current_task(), &sem_, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    }
    void TearDown() override { semaphore_destroy(current_task(), sem_); }

    runtime::VirtualClock clock_;
    semaphore_t sem_ = nullptr;
    std::atomic<kern_return_t> result_{-1};
    std::atomic<std::uint64_t> ended_at_{0};
};

TEST_F(TimedWait, EndsWhenTheClockPassesItsTimeOut) {
    KernelWorker waiter([this] {
        // {5, 0} is 5 seconds, so the time-out falls at 5000 ms on the virtual clock.
        result_ = semaphore_timedwait(sem_, {5, 0});
        ended_at_ = runtime::NowMs();
    });
    waiter.WaitUntilBlocked();
    clock_.Advance(4999);
    // Waiting for the thread to block again after 4999 ms makes the Done check below a real test
    // rather than a race.
    waiter.WaitUntilBlocked();
    EXPECT_FALSE(waiter.Done());
    clock_.Advance(1);
    waiter.Join();
    EXPECT_EQ(result_, KERN_OPERATION_TIMED_OUT);
    // The wait ends at exactly 5000 ms, not later.
    EXPECT_EQ(ended_at_, 5000u);
}

TEST_F(TimedWait, ASignalBeforeTheTimeOutIsTaken) {
    KernelWorker waiter([this] {
        result_ = semaphore_timedwait(sem_, {5, 0});
        ended_at_ = runtime::NowMs();
    });
    waiter.WaitUntilBlocked();
    // At 2000 ms the signal arrives before the 5000 ms time-out, so the wait returns success at
    // 2000.
    clock_.Advance(2000);
    ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
    waiter.Join();
    EXPECT_EQ(result_, KERN_SUCCESS);
    EXPECT_EQ(ended_at_, 2000u);
    // The unit went to the waiter; none is left over.
    EXPECT_EQ(semaphore_timedwait(sem_, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

TEST_F(TimedWait, NanosecondsRoundUpToTheNextMillisecond) {
    KernelWorker waiter([this] {
        // 1,500,000 ns is 1.5 ms, which rounds up to 2 ms: the wait is still blocked after 1 ms
        // and ends at 2.
        result_ = semaphore_timedwait(sem_, {0, 1'500'000});
        ended_at_ = runtime::NowMs();
    });
    waiter.WaitUntilBlocked();
    clock_.Advance(1);
    waiter.WaitUntilBlocked();
    EXPECT_FALSE(waiter.Done());
    clock_.Advance(1);
    waiter.Join();
    EXPECT_EQ(result_, KERN_OPERATION_TIMED_OUT);
    EXPECT_EQ(ended_at_, 2u);
}

TEST_F(TimedWait, AThreadAskedToEndLeavesItsWaitAborted) {
    KernelWorker waiter([this] { result_ = semaphore_wait(sem_); });
    waiter.WaitUntilBlocked();
    // thread_terminate on a thread blocked in semaphore_wait makes the wait return KERN_ABORTED.
    ASSERT_EQ(thread_terminate(waiter.thread()), KERN_SUCCESS);
    waiter.Join();
    EXPECT_EQ(result_, KERN_ABORTED);
    // The clock was never advanced: ending the wait took no virtual time.
    EXPECT_EQ(runtime::NowMs(), 0u);
}

TEST_F(TimedWait, IOSleepEndsWhenTheClockPassesIt) {
    KernelWorker sleeper([this] {
        // IOSleep(500) ends only once the clock reaches 500 ms.
        IOSleep(500);
        ended_at_ = runtime::NowMs();
    });
    sleeper.WaitUntilBlocked();
    clock_.Advance(499);
    sleeper.WaitUntilBlocked();
    EXPECT_FALSE(sleeper.Done());
    clock_.Advance(1);
    sleeper.Join();
    EXPECT_EQ(ended_at_, 500u);
}

TEST_F(TimedWait, TheSystemClockFollowsTheRuntimeClock) {
    // 12,345 ms splits into 12 seconds and 345 ms, which is 345,000 µs or 345,000,000 ns in the
    // checks below.
    clock_.Advance(12'345);
    clock_sec_t secs = 0;
    clock_usec_t micro = 0;
    clock_get_system_microtime(&secs, &micro);
    EXPECT_EQ(secs, 12u);
    EXPECT_EQ(micro, 345'000u);
    clock_nsec_t nano = 0;
    clock_get_system_nanotime(&secs, &nano);
    EXPECT_EQ(secs, 12u);
    EXPECT_EQ(nano, 345'000'000u);
    std::uint64_t uptime = 0;
    std::uint64_t ns = 0;
    clock_get_uptime(&uptime);
    // The raw uptime is in absolute-time units, so only its nanosecond conversion is checked:
    // 12,345,000,000 ns.
    absolutetime_to_nanoseconds(uptime, &ns);
    EXPECT_EQ(ns, 12'345'000'000u);
}

}  // namespace
