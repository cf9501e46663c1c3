// IOLock excludes other threads and refuses the misuses that would hang or corrupt; the atomic counters lose
// no update and answer the value before the change.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/kernel.h"
#include "iokit/locks.h"

namespace {

TEST(IOLockTest, ExcludesOtherThreadsUntilUnlocked) {
    const iokit::IOLockPtr lock(IOLockAlloc());
    ASSERT_NE(lock, nullptr);
    IOLockLock(lock.get());
    bool taken_while_held = true;
    // The attempt is made from a second thread, so the lock is held by someone other than the
    // caller.
    std::thread([&] { taken_while_held = IOLockTryLock(lock.get()); }).join();
    EXPECT_FALSE(taken_while_held);
    IOLockUnlock(lock.get());
    bool taken_after = false;
    std::thread([&] {
        taken_after = IOLockTryLock(lock.get());
        // Unlocked on the thread that took it, since unlocking from another thread stops the
        // program.
        if (taken_after) {
            IOLockUnlock(lock.get());
        }
    }).join();
    EXPECT_TRUE(taken_after);
}

TEST(IOLockDeathTest, TakingItTwiceOnOneThreadStopsTheProgram) {
    // The quoted text is what the message of the stopped program must contain.
    EXPECT_DEATH(
        {
            IOLock* lock = IOLockAlloc();
            IOLockLock(lock);
            IOLockLock(lock);
        },
        "already holds");
}

TEST(IOLockDeathTest, UnlockingFromAnotherThreadStopsTheProgram) {
    EXPECT_DEATH(
        {
            IOLock* lock = IOLockAlloc();
            IOLockLock(lock);
            std::thread([lock] { IOLockUnlock(lock); }).join();
        },
        "does not hold");
}

TEST(IOLockDeathTest, FreeingItWhileHeldStopsTheProgram) {
    EXPECT_DEATH(
        {
            IOLock* lock = IOLockAlloc();
            IOLockLock(lock);
            IOLockFree(lock);
        },
        "is held");
}

TEST(Atomics, AnswerTheValueBeforeTheChange) {
    // The count goes 1, 2, 1, 0, -5, and each call answers the value it found before its change.
    volatile SInt32 count = 1;
    EXPECT_EQ(OSIncrementAtomic(&count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(OSDecrementAtomic(&count), 2);
    EXPECT_EQ(OSDecrementAtomic(&count), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(OSAddAtomic(-5, &count), 0);
    EXPECT_EQ(count, -5);
}

TEST(Atomics, LoseNoUpdateUnderContention) {
    volatile SInt32 count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&count, t] {
            for (int i = 0; i < 20'000; ++i) {
                // Threads 0 and 2 add 1 and threads 1 and 3 add 2, 20000 times each.
                if (t % 2 == 0) {
                    OSIncrementAtomic(&count);
                } else {
                    OSAddAtomic(2, &count);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Two threads add 20000 and two add 40000, 120000 in all. Any shortfall means an update was
    // lost.
    EXPECT_EQ(count, 2 * 20'000 + 2 * 40'000);
}

}  // namespace
