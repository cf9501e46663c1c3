// Counting semaphores hand each signal to the longest waiter: never to a later arrival, never lost.

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/semaphore.h"
#include "iokit/testing.h"
#include "kernel_worker.h"
#include "test_support/wait.h"

namespace {

using iokit::testing::SemaphoreWaiters;
using iokit_test::KernelWorker;

// Each test gets a fresh FIFO semaphore with a count of 0, so every wait blocks until a signal
// arrives. In DestroyEndsTheWaitersAndTheHandle, TearDown's destroy meets a handle that is already
// destroyed, and its result is ignored.
class Semaphore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(semaphore_create(current_task(), &sem_, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    }
    void TearDown() override { semaphore_destroy(current_task(), sem_); }

    // Returns once `count` threads wait on the semaphore (a failure of the test after the wait's bound).
    void AwaitWaiters(int count) const {
        // SemaphoreWaiters counts the threads blocked on sem_. Waiting for an exact count is what
        // makes the order of arrivals known to the tests.
        EXPECT_TRUE(test_support::WaitUntil([&] { return SemaphoreWaiters(sem_) == count; }))
            << "never " << count << " waiters";
    }

    // Stays null until SetUp creates the semaphore.
    semaphore_t sem_ = nullptr;
};

TEST_F(Semaphore, SignalsWakeWaitersInTheOrderTheyBeganToWait) {
    std::mutex mu;
    std::vector<int> woken;
    std::vector<std::unique_ptr<KernelWorker>> workers;
    for (int i = 0; i < 4; ++i) {
        // Worker i blocks on the semaphore, then records i under mu once it is woken.
        workers.push_back(std::make_unique<KernelWorker>([this, i, &mu, &woken] {
            EXPECT_EQ(semaphore_wait(sem_), KERN_SUCCESS);
            std::lock_guard lock(mu);
            woken.push_back(i);
        }));
        // Each worker starts only after the previous one is waiting, so the waiting order is
        // exactly 0, 1, 2, 3.
        AwaitWaiters(i + 1);
    }
    const auto woken_count = [&] {
        std::lock_guard lock(mu);
        return woken.size();
    };
    // One signal per step, and the next is sent only after one more wake-up has been recorded, so
    // each signal's recipient is recorded in turn. FIFO order then gives 0, 1, 2, 3.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
        ASSERT_TRUE(
            test_support::WaitUntil([&] { return woken_count() == static_cast<std::size_t>(i + 1); }));
    }
    // Ending the workers' lifetimes before woken is read without the lock means no worker can
    // still be writing to it.
    workers.clear();
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Semaphore, ASignalGoesToTheWaiterNotToALaterArrival) {
    KernelWorker first([this] { EXPECT_EQ(semaphore_wait(sem_), KERN_SUCCESS); });
    AwaitWaiters(1);
    // With one waiter present, the signal's unit goes to that waiter.
    ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
    // Whether or not the first waiter has run yet, the unit is already its own: a newcomer must wait.
    EXPECT_EQ(semaphore_timedwait(sem_, {0, 0}), KERN_OPERATION_TIMED_OUT);
    // The first waiter is joined only after the newcomer has been refused.
    first.Join();
}

TEST_F(Semaphore, ASignalWithoutWaiterIsKeptForTheNextWait) {
    // Two signals with no waiter are kept as a count of 2. A zero-time wait takes one and a
    // blocking wait takes the other without blocking.
    ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
    ASSERT_EQ(semaphore_signal(sem_), KERN_SUCCESS);
    EXPECT_EQ(semaphore_timedwait(sem_, {0, 0}), KERN_SUCCESS);
    EXPECT_EQ(semaphore_wait(sem_), KERN_SUCCESS);
    // With the count back at 0, a zero-time wait fails at once.
    EXPECT_EQ(semaphore_timedwait(sem_, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

TEST_F(Semaphore, SignalAllWakesEveryWaiterAndKeepsNothing) {
    std::vector<std::unique_ptr<KernelWorker>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(
            std::make_unique<KernelWorker>([this] { EXPECT_EQ(semaphore_wait(sem_), KERN_SUCCESS); }));
    }
    AwaitWaiters(3);
    // signal_all wakes all 3 waiters but stores no unit, so the zero-time wait below times out.
    ASSERT_EQ(semaphore_signal_all(sem_), KERN_SUCCESS);
    workers.clear();
    EXPECT_EQ(semaphore_timedwait(sem_, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

TEST_F(Semaphore, DestroyEndsTheWaitersAndTheHandle) {
    // A waiter blocked when the semaphore is destroyed is woken with KERN_TERMINATED, not success.
    KernelWorker waiter([this] { EXPECT_EQ(semaphore_wait(sem_), KERN_TERMINATED); });
    AwaitWaiters(1);
    ASSERT_EQ(semaphore_destroy(current_task(), sem_), KERN_SUCCESS);
    waiter.Join();
    // After destroy the handle is invalid: signal, wait and a second destroy are all refused.
    EXPECT_EQ(semaphore_signal(sem_), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(semaphore_wait(sem_), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(semaphore_destroy(current_task(), sem_), KERN_INVALID_ARGUMENT);
}

TEST(SemaphoreCreate, RefusesWhatItCannotKeep) {
    semaphore_t sem = nullptr;
    // A negative initial count is refused, and so is a null pointer for the result.
    EXPECT_EQ(semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, -1), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(semaphore_create(current_task(), nullptr, SYNC_POLICY_FIFO, 0), KERN_INVALID_ARGUMENT);
    ASSERT_EQ(semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 2), KERN_SUCCESS);
    const iokit::SemaphorePtr owned(sem);
    // An initial value of 2 lets exactly two zero-time waits succeed before the third times out.
    EXPECT_EQ(semaphore_timedwait(sem, {0, 0}), KERN_SUCCESS);
    EXPECT_EQ(semaphore_timedwait(sem, {0, 0}), KERN_SUCCESS);
    EXPECT_EQ(semaphore_timedwait(sem, {0, 0}), KERN_OPERATION_TIMED_OUT);
}

}  // namespace
