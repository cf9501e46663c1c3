// The UI loop: posts from any thread, ProcessMessages, nested Run/Quit and real-clock timers inside Run.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"

namespace {

using runtime::MessageLoop;

TEST(MessageLoopBasics, IsTheCurrentLoopWhileItLives) {
    EXPECT_EQ(MessageLoop::Current(), nullptr);
    {
        MessageLoop loop;
        EXPECT_EQ(MessageLoop::Current(), &loop);
        EXPECT_TRUE(loop.IsLoopThread());
        bool other_is_loop_thread = true;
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
                    all_on_loop_thread = all_on_loop_thread && loop.IsLoopThread();
                    if (++ran == kThreads * kPosts) {
                        loop.Quit();
                    }
                });
            }
        });
    }
    loop.Run();  // ends once every post has run
    for (std::thread& t : posters) {
        t.join();
    }
    EXPECT_EQ(ran, kThreads * kPosts);
    EXPECT_TRUE(all_on_loop_thread);
}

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
        loop.Run();
        log.push_back("inner returned " + std::to_string(loop.Depth()));
    });
    loop.Run();
    EXPECT_EQ(loop.Depth(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"outer 1", "inner 2", "inner returned 1", "after inner 1"}));
}

TEST(MessageLoopNesting, QuitFromAnotherThreadEndsABlockedRun) {
    MessageLoop loop;
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread quitter([&] {
        while (!running) {
            std::this_thread::yield();
        }
        loop.Quit();
    });
    loop.Run();  // a hang here is the failure
    quitter.join();
    EXPECT_EQ(loop.Depth(), 0);
}

TEST(MessageLoopNesting, QuitOutsideRunIsIgnored) {
    MessageLoop loop;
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
    runtime::Timer t([&] { loop.Quit(); }, 1, false);
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread enabler([&] {
        while (!running) {
            std::this_thread::yield();
        }
        t.SetEnabled(true);
    });
    loop.Run();
    enabler.join();
}

TEST(MessageLoopDeathTest, OnlyOnePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MessageLoop loop;
    EXPECT_DEATH({ MessageLoop second; }, "second MessageLoop");
}

}  // namespace
