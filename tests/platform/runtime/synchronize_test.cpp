// Synchronize: a worker's call runs on the UI thread, served by the loop, by a nested loop, and by a UI
// thread that waits for that worker (WaitFor, Pause), so neither side deadlocks.

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "runtime/thread.h"
#include "test_support/wait.h"

namespace {

using runtime::MessageLoop;

// Runs `body` as its Execute.
class Worker : public runtime::Thread {
  public:
    explicit Worker(std::function<void(Worker&)> body) : body_(std::move(body)) {}
    ~Worker() override {
        Terminate();
        WaitFor();
    }
    using Thread::PausePoint;
    using Thread::Synchronize;

  protected:
    void Execute() override { body_(*this); }

  private:
    std::function<void(Worker&)> body_;
};

TEST(SynchronizeWithLoop, OnTheUiThreadRunsAtOnce) {
    MessageLoop loop;
    bool ran = false;
    runtime::Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SynchronizeWithLoop, ServedByANestedRun) {
    MessageLoop loop;
    const std::thread::id ui = std::this_thread::get_id();
    std::thread::id ran_on;
    std::vector<int> depths;
    std::thread worker;
    loop.Post([&] {
        worker = std::thread([&] {
            runtime::Synchronize([&] {
                ran_on = std::this_thread::get_id();
                depths.push_back(loop.Depth());
                loop.Quit();  // ends the nested level
            });
        });
        loop.Run();
        depths.push_back(loop.Depth());
        loop.Quit();  // ends the outer level
    });
    loop.Run();
    worker.join();
    EXPECT_EQ(ran_on, ui);
    EXPECT_EQ(depths, (std::vector<int>{2, 1}));
}

TEST(SynchronizeWithLoop, ServedByProcessMessages) {
    MessageLoop loop;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        runtime::Synchronize([] {});
        done = true;
    });
    EXPECT_TRUE(test_support::WaitUntil([&] {
        runtime::ProcessMessages();
        return done.load();
    })) << "the worker's call was never served";
    worker.join();
}

TEST(SynchronizeWithLoop, ServedWhileTheUiThreadWaitsForTheWorker) {
    MessageLoop loop;
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on;
    Worker worker([&](Worker& self) {
        for (int i = 0; i < 3; ++i) {
            self.Synchronize([&] { ran_on.push_back(std::this_thread::get_id()); });
        }
    });
    worker.Start();
    worker.WaitFor();  // the worker needs this thread three times before it can end
    EXPECT_EQ(ran_on, (std::vector<std::thread::id>{ui, ui, ui}));
    EXPECT_TRUE(worker.Finished());
}

TEST(SynchronizeWithLoop, ServedWhileTheUiThreadWaitsForAPause) {
    MessageLoop loop;
    std::atomic<int> served{0};
    std::atomic<bool> in_loop{false};
    Worker worker([&](Worker& self) {
        do {
            in_loop = true;
            self.Synchronize([&] { ++served; });
        } while (self.PausePoint());
    });
    worker.Start();
    ASSERT_TRUE(test_support::WaitUntil([&] { return in_loop.load(); }));
    worker.Pause();  // the worker is (or soon is) inside Synchronize: Pause must serve it to let it park
    EXPECT_TRUE(worker.Paused());
    const int parked_after = served;
    EXPECT_GE(parked_after, 1);
    worker.Terminate();
    worker.WaitFor();
    EXPECT_EQ(served, parked_after);  // a terminated thread does not come back from its pause point
}

TEST(SynchronizeWithLoop, AnExceptionOfTheCallReachesTheCaller) {
    MessageLoop loop;
    std::string caught;
    Worker worker([&](Worker& self) {
        try {
            self.Synchronize([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    worker.Start();
    worker.WaitFor();
    EXPECT_EQ(caught, "refused");
}

TEST(SynchronizeWithLoop, CallsQueuedWhenTheLoopEndsStillRun) {
    auto loop = std::make_unique<MessageLoop>();
    std::atomic<bool> queued{false};
    bool ran = false;
    std::thread worker([&] {
        queued = true;
        runtime::Synchronize([&] { ran = true; });
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return queued.load(); }));
    // Either the call is queued and the loop's end runs it, or it comes after and runs on the worker.
    loop.reset();
    worker.join();
    EXPECT_TRUE(ran);
}

TEST(SynchronizeWithoutLoop, RunsOnTheCallerOneAtATime) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 1000;
    int inside = 0;
    int most_inside = 0;
    int total = 0;  // guarded by Synchronize itself
    std::vector<std::thread> threads;
    std::atomic<bool> all_on_caller{true};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            const std::thread::id me = std::this_thread::get_id();
            for (int n = 0; n < kCalls; ++n) {
                runtime::Synchronize([&] {
                    most_inside = std::max(most_inside, ++inside);
                    ++total;
                    if (std::this_thread::get_id() != me) {
                        all_on_caller = false;
                    }
                    --inside;
                });
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(total, kThreads * kCalls);
    EXPECT_EQ(most_inside, 1);
    EXPECT_TRUE(all_on_caller);
}

TEST(SynchronizeWithoutLoop, MayNest) {
    int depth = 0;
    runtime::Synchronize([&] {
        ++depth;
        runtime::Synchronize([&] { ++depth; });
    });
    EXPECT_EQ(depth, 2);
}

}  // namespace
