// The UI loop: posts from any thread, ProcessMessages, nested Run/Quit and real-clock timers inside Run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "test_support/wait.h"

namespace {

using runtime::MessageLoop;

// No loop exists before the block or after it, so Current() going from null to &loop and back to
// null checks that constructing the loop registers it and destroying it clears it.
TEST(MessageLoopBasics, IsTheCurrentLoopWhileItLives) {
    EXPECT_EQ(MessageLoop::Current(), nullptr);
    {
        MessageLoop loop;
        EXPECT_EQ(MessageLoop::Current(), &loop);
        EXPECT_TRUE(loop.IsLoopThread());
        bool other_is_loop_thread = true;
        // The thread is joined before the check, so the plain bool needs no atomic; IsLoopThread
        // is asked here from a thread other than the one that built the loop.
        std::thread([&] { other_is_loop_thread = loop.IsLoopThread(); }).join();
        EXPECT_FALSE(other_is_loop_thread);
        EXPECT_EQ(loop.Depth(), 0);
    }
    EXPECT_EQ(MessageLoop::Current(), nullptr);
    runtime::ProcessMessages();  // without a loop: nothing to do, and no crash
}

TEST(MessageLoopBasics, ProcessMessagesRunsWhatWasQueuedInOrderButNotWhatTheyQueue) {
    MessageLoop loop;
    std::vector<std::string> ran;
    // "a" queues "c" while ProcessMessages is draining, so the first call runs only what was
    // queued when it began ("a", "b") and "c" waits for the second call.
    loop.Post([&] {
        ran.push_back("a");
        loop.Post([&] { ran.push_back("c"); });
    });
    loop.Post([&] { ran.push_back("b"); });
    runtime::ProcessMessages();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    runtime::ProcessMessages();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MessageLoopBasics, PostsFromOtherThreadsRunOnTheLoopThread) {
    MessageLoop loop;
    constexpr int kThreads = 4;
    constexpr int kPosts = 100;
    int ran = 0;  // only touched on the loop thread
    bool all_on_loop_thread = true;
    std::vector<std::thread> posters;
    for (int i = 0; i < kThreads; ++i) {
        posters.emplace_back([&] {
            for (int n = 0; n < kPosts; ++n) {
                loop.Post([&] {
                    // A plain bool is enough because every write happens on the loop thread and
                    // the read comes after Run has returned.
                    all_on_loop_thread = all_on_loop_thread && loop.IsLoopThread();
                    // The 400th post (4 threads × 100 posts) calls Quit, which ends Run after that
                    // post; any count short of it would leave Run blocked.
                    if (++ran == kThreads * kPosts) {
                        loop.Quit();
                    }
                });
            }
        });
    }
    loop.Run();  // ends once every post has run
    // By now every post has run, so each poster has already made all of its Post calls and the
    // joins do not wait long.
    for (std::thread& t : posters) {
        t.join();
    }
    EXPECT_EQ(ran, kThreads * kPosts);
    EXPECT_TRUE(all_on_loop_thread);
}

// Outer Run is depth 1 and its post nests Run at depth 2; the inner post quits depth 2 and queues
// one more post, so the inner Run returns ("inner returned 1") and the outer level then runs that
// post at depth 1, whose Quit ends the outer Run.
TEST(MessageLoopNesting, QuitEndsOnlyTheInnermostRun) {
    MessageLoop loop;
    std::vector<std::string> log;
    loop.Post([&] {
        log.push_back("outer " + std::to_string(loop.Depth()));
        loop.Post([&] {
            log.push_back("inner " + std::to_string(loop.Depth()));
            loop.Quit();
            // Still queued when the inner level quits: the outer level runs it.
            loop.Post([&] {
                log.push_back("after inner " + std::to_string(loop.Depth()));
                loop.Quit();
            });
        });
        // This Run starts from inside a post and returns once the inner post calls Quit.
        loop.Run();
        log.push_back("inner returned " + std::to_string(loop.Depth()));
    });
    loop.Run();
    EXPECT_EQ(loop.Depth(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"outer 1", "inner 2", "inner returned 1", "after inner 1"}));
}

// The quitter waits until the first post has run, so its Quit reaches a Run that has already
// emptied its queue and blocked, not one that has not started (a Quit outside Run is ignored, as
// the next test shows).
TEST(MessageLoopNesting, QuitFromAnotherThreadEndsABlockedRun) {
    MessageLoop loop;
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread quitter([&] {
        EXPECT_TRUE(test_support::WaitUntil([&] { return running.load(); }));
        loop.Quit();
    });
    {
        // The guard is scoped to Run alone, so its message is tied only to the blocked wait.
        const test_support::HangGuard guard("a Quit from another thread did not end the blocked Run");
        loop.Run();
    }
    quitter.join();
    EXPECT_EQ(loop.Depth(), 0);
}

TEST(MessageLoopNesting, QuitOutsideRunIsIgnored) {
    MessageLoop loop;
    // This Quit comes with no Run active and must be dropped; if it were kept, Run could return
    // before the post ran and ran would stay false.
    loop.Quit();
    bool ran = false;
    loop.Post([&] {
        ran = true;
        loop.Quit();
    });
    loop.Run();
    EXPECT_TRUE(ran);
}

TEST(MessageLoopTimers, RealClockTimersFireInsideRun) {
    MessageLoop loop;
    int fired = 0;
    // The timer is built enabled (the disabled timer in the next test is switched on later), so it
    // fires again and again inside Run; the exact count of 3 means no firing reaches the callback
    // once the third one has called Quit.
    runtime::Timer t(
        [&] {
            if (++fired == 3) {
                loop.Quit();
            }
        },
        1, true);
    loop.Run();
    EXPECT_EQ(fired, 3);
}

TEST(MessageLoopTimers, ATimerEnabledFromAnotherThreadWakesABlockedRun) {
    MessageLoop loop;
    // Built disabled, so after the single post Run has nothing queued and no timer due until the
    // other thread enables the timer; its first firing ends Run.
    runtime::Timer t([&] { loop.Quit(); }, 1, false);
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread enabler([&] {
        EXPECT_TRUE(test_support::WaitUntil([&] { return running.load(); }));
        // Called from a thread other than the loop thread, so this only ends Run if enabling also
        // wakes the loop's wait.
        t.SetEnabled(true);
    });
    {
        const test_support::HangGuard guard(
            "a timer enabled from another thread did not wake the blocked Run");
        loop.Run();
    }
    enabler.join();
}

TEST(MessageLoopDeathTest, OnlyOnePerProcess) {
    // The threadsafe style runs the death statement in a new run of the test binary, which matters
    // because earlier tests in the same process start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MessageLoop loop;
    // The first loop is still alive, so building a second one must end the process with output
    // matching "second MessageLoop".
    EXPECT_DEATH({ MessageLoop second; }, "second MessageLoop");
}

}  // namespace

// A second event queue served by the loop: its Wait blocks on its own until woken, as a window system's does,
// so the loop moves on only through the wakes it gives.
class QueueWaiter : public runtime::LoopWaiter {
  public:
    void Pump() override { ++pumps; }
    // The deadline argument is ignored: Wait returns only on a Wake, or after 20 seconds with
    // unwoken counted.
    void Wait(std::optional<std::uint64_t>) override {
        std::unique_lock lock(mu_);
        ++waits;
        // Bounded against a hang of the test; a missing wake fails the test through `unwoken`.
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return woken_; })) {
            ++unwoken;
        }
        // Reset after each wait, so one Wake releases one Wait; a Wake that arrives before Wait is
        // kept and lets the next Wait return at once.
        woken_ = false;
    }
    void Wake() override {
        {
            std::lock_guard lock(mu_);
            // Set under the mutex so a Wait that is between its predicate check and its sleep
            // cannot miss the wake.
            woken_ = true;
        }
        cv_.notify_all();
    }
    // These counters are atomic because the worker thread reads waits while the loop thread writes
    // it.
    std::atomic<int> pumps{0};
    std::atomic<int> waits{0};
    std::atomic<int> unwoken{0};

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// Each case ends Run only from the worker while the loop is blocked in QueueWaiter::Wait, which
// returns early only on Wake; unwoken staying 0 therefore shows that each of post, synchronize and
// quit called Wake.
TEST(MessageLoopWaiter, EveryWayIntoTheLoopWakesTheOtherQueue) {
    struct Case {
        const char* name;
        std::function<void(MessageLoop&)> fromWorker;  // ends the Run through the loop
    };
    const Case cases[] = {
        {"post", [](MessageLoop& loop) { loop.Post([&loop] { loop.Quit(); }); }},
        {"synchronize", [](MessageLoop& loop) { runtime::Synchronize([&loop] { loop.Quit(); }); }},
        {"quit", [](MessageLoop& loop) { loop.Quit(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLoop loop;
        QueueWaiter waiter;
        // SetWaiter returns the waiter it replaces: null on a fresh loop, and &waiter when it is
        // taken out at the end of the case.
        EXPECT_EQ(loop.SetWaiter(&waiter), nullptr);
        std::atomic<bool> entered{false};
        loop.Post([&] { entered = true; });
        std::thread worker([&] {
            // Into the loop only once it waits in the other queue.
            EXPECT_TRUE(test_support::WaitUntil([&] { return waiter.waits.load() > 0; }));
            c.fromWorker(loop);
        });
        loop.Run();
        worker.join();
        EXPECT_TRUE(entered);
        EXPECT_EQ(waiter.unwoken.load(), 0);
        EXPECT_GE(waiter.pumps.load(), 1) << "each turn of the loop serves the other queue too";
        // The waiter is taken out while both objects are still alive; it is declared after the
        // loop, so it is destroyed first.
        EXPECT_EQ(loop.SetWaiter(nullptr), &waiter);
    }
}

TEST(MessageLoopWaiter, ProcessMessagesServesTheOtherQueueWithoutWaitingInIt) {
    MessageLoop loop;
    QueueWaiter waiter;
    loop.SetWaiter(&waiter);
    bool ran = false;
    loop.Post([&] { ran = true; });
    // This turn calls Pump once and never Wait, so ProcessMessages does not block in the other
    // queue even though nothing calls Wake.
    loop.ProcessMessages();
    EXPECT_TRUE(ran);
    EXPECT_EQ(waiter.pumps.load(), 1);
    EXPECT_EQ(waiter.waits.load(), 0);
    loop.SetWaiter(nullptr);
}
