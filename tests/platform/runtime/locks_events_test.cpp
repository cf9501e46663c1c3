// RecursiveMutex (re-entry by its owner, a zero-wait attempt from others) and Event (manual and auto reset,
// and what is left of it out of descriptors).

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/sync.h"
#include "runtime/thread.h"
#include "test_support/descriptors.h"
#include "test_support/thread_state.h"

namespace {

// Tries from a fresh thread, which never owns the mutex, and unlocks at once on success so the
// caller's holds are unchanged; the join comes before got is read.
bool TryLockFromAnotherThread(runtime::RecursiveMutex& m) {
    bool got = false;
    std::thread([&] {
        got = m.try_lock();
        if (got) {
            m.unlock();
        }
    }).join();
    return got;
}

// Held three times here (lock, try_lock, lock), so after two unlocks it is still held once.
TEST(RecursiveMutex, TheOwnerTakesItAgainAndOthersFailAtOnceUntilFullyReleased) {
    runtime::RecursiveMutex m;
    m.lock();
    EXPECT_TRUE(m.try_lock());  // re-entry
    m.lock();                   // re-entry
    EXPECT_FALSE(TryLockFromAnotherThread(m));
    m.unlock();
    m.unlock();
    EXPECT_FALSE(TryLockFromAnotherThread(m));  // still held once
    m.unlock();
    EXPECT_TRUE(TryLockFromAnotherThread(m));
}

TEST(RecursiveMutex, LockWaitsForTheOwnerToLetGo) {
    runtime::RecursiveMutex m;
    m.lock();
    // The thread's id is published so that the test can see it asleep, blocked in the lock, not
    // merely not yet started.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> got{false};
    std::thread other([&] {
        tid = test_support::CurrentTid();
        std::lock_guard lock(m);
        got = true;
    });
    EXPECT_TRUE(test_support::WaitUntilSleeping(tid));
    EXPECT_FALSE(got);
    m.unlock();
    other.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Each iteration takes the mutex twice; four threads of 10,000 increments give 40,000 only if no
// two ever overlap.
TEST(RecursiveMutex, ExcludesAcrossThreads) {
    runtime::RecursiveMutex m;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 10'000; ++n) {
                std::lock_guard outer(m);
                std::lock_guard inner(m);
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40'000);
}

TEST(Event, ManualResetStaysSetForEveryWaitUntilReset) {
    // Manual reset, not set at first; Wait(0) only polls.
    runtime::Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    bool other = false;
    std::thread([&] { other = e.Wait(0); }).join();
    EXPECT_TRUE(other);
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetIsTakenByTheOneWaitThatSeesIt) {
    // Auto reset, set at first: the first poll takes it.
    runtime::Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();  // not counted: still one wait's worth
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    // Reset clears a Set that no wait has taken yet.
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    runtime::Event e(false, false);
    constexpr int kWaiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    // Sized up front because atomics cannot be moved; each thread writes only its own slot.
    std::vector<std::atomic<pid_t>> tids(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            tids[i] = test_support::CurrentTid();
            // -1 waits with no time limit.
            ASSERT_TRUE(e.Wait(-1));
            ++released;
        });
    }
    for (int i = 0; i < kWaiters; ++i) {
        EXPECT_TRUE(test_support::WaitUntilSleeping(tids[i]));
    }
    // After the n-th Set, exactly n waiters have returned, checked once the others are back
    // asleep.
    for (int n = 1; n <= kWaiters; ++n) {
        e.Set();
        EXPECT_TRUE(test_support::WaitUntil([&] { return released >= n; })) << "Set released nobody";
        // Exactly one per Set: everybody else is back asleep with the event taken.
        for (int i = 0; i < kWaiters; ++i) {
            EXPECT_TRUE(test_support::WaitUntilSleeping(tids[i]));
        }
        EXPECT_EQ(released, n);
    }
    for (std::thread& t : waiters) {
        t.join();
    }
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    runtime::Event e(true, false);
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (e.Wait(-1)) {
                ++released;
            }
        });
    }
    // There is no wait for the threads to sleep: a manual event stays set, so a wait that starts
    // after Set also returns true.
    e.Set();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released, 4);
}

// Out of descriptors an event has none and a thread none for its waits: waits answer at once instead of
// ending the program (an event already set is still taken), and once descriptors are free again the thread
// waits as before.
TEST(Event, OutOfDescriptorsAWaitAnswersAtOnceAndTheProgramGoesOn) {
    if (test_support::DescriptorFamine::kSanitized) {
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
    }

    std::promise<void> starved;
    std::promise<void> tried;
    std::promise<void> fed;
    std::future<void> starvedNow = starved.get_future();
    std::future<void> triedNow = tried.get_future();
    std::future<void> fedNow = fed.get_future();
    // Each default is the opposite of what the test expects, so a step that never ran shows as a
    // failure.
    struct Seen {
        bool eventWaitable = true;
        bool unsetWait = true;
        bool setWait = false;
        bool canWait = true;
        runtime::WaitResult fdsWait = runtime::WaitResult::Ready;
        bool canWaitAgain = false;
        bool waitableAgain = false;
        bool waitAgain = false;
    } seen;
    // A thread that has never waited: its descriptor for waits is made on its first wait, out of descriptors.
    std::thread t([&] {
        // The thread does nothing until every descriptor is taken.
        starvedNow.wait();
        runtime::Event event;
        seen.eventWaitable = event.Waitable();
        seen.unsetWait = event.Wait(-1);
        event.Set();
        seen.setWait = event.Wait(-1);
        seen.canWait = runtime::CanWait();
        // An empty set with no time limit answers Failed instead of blocking.
        seen.fdsWait = runtime::WaitFds({}, -1);
        // tried lets the main thread end the famine; fed tells this thread that descriptors are
        // free again.
        tried.set_value();
        fedNow.wait();
        seen.canWaitAgain = runtime::CanWait();
        runtime::Event again(true, true);
        seen.waitableAgain = again.Waitable();
        seen.waitAgain = again.Wait(-1);
    });
    {
        // Descriptors are given back when famine leaves this scope, before fed is set.
        const test_support::DescriptorFamine famine;
        EXPECT_TRUE(famine.Holds());
        starved.set_value();
        triedNow.wait();
    }
    fed.set_value();
    t.join();
    // seen is read only after the join, so every write to it is finished.
    EXPECT_FALSE(seen.eventWaitable);
    EXPECT_FALSE(seen.unsetWait) << "a wait without a descriptor claimed the event";
    EXPECT_TRUE(seen.setWait) << "an event set before the wait was not taken";
    EXPECT_FALSE(seen.canWait);
    EXPECT_EQ(seen.fdsWait, runtime::WaitResult::Failed);
    EXPECT_TRUE(seen.canWaitAgain);
    EXPECT_TRUE(seen.waitableAgain);
    EXPECT_TRUE(seen.waitAgain);
}

}  // namespace
