// The main thread's queue: posted calls run on the main thread on a later turn, in the order they came; a
// worker's wait for the main thread is served by it and fails fast once shutdown began; without a loop every
// call runs on its caller.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "appkit/main_queue.h"
#include "runtime/message_loop.h"
#include "test_support/wait.h"

namespace {

TEST(MainQueueTest, PostedCallsRunOnTheMainThreadOnALaterTurnInTheirOrder) {
    runtime::MessageLoop loop;
    appkit::ResetShutdown();
    ASSERT_TRUE(appkit::IsMainThread());
    std::vector<std::string> ran;
    bool onMain = true;
    const auto note = [&](std::string what) {
        onMain = onMain && appkit::IsMainThread();
        ran.push_back(std::move(what));
    };
    appkit::PostToMain([&] { note("first"); });
    std::thread worker([&] {
        EXPECT_FALSE(appkit::IsMainThread());
        appkit::PostToMain([&] { note("from the worker"); });
    });
    worker.join();  // the worker's post returned without a turn of the main thread
    appkit::PostToMain([&] { note("third"); });
    EXPECT_TRUE(ran.empty()) << "a post from the main thread itself waits for a later turn";
    runtime::ProcessMessages();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "from the worker", "third"}));
    EXPECT_TRUE(onMain);
}

TEST(MainQueueTest, WaitsForTheMainThreadFailFastOnceShutdownBegan) {
    runtime::MessageLoop loop;
    appkit::ResetShutdown();
    bool ran = false;
    std::atomic<int> result{-1};
    std::thread worker([&] { result = appkit::PerformOnMainAndWait([&] { ran = true; }) ? 1 : 0; });
    // The main thread serves the worker's wait on one of its turns.
    EXPECT_TRUE(test_support::WaitUntil([&] {
        runtime::ProcessMessages();
        return result != -1;
    })) << "the worker's call never ran";
    {
        const test_support::HangGuard guard("the join of a worker whose call the main thread ran");
        worker.join();
    }
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(ran);
    appkit::BeginShutdown();
    ran = false;
    std::thread late([&] { result = appkit::PerformOnMainAndWait([&] { ran = true; }) ? 1 : 0; });
    {
        // No main-thread turn is needed to learn the answer.
        const test_support::HangGuard guard("a wait for the main thread after shutdown began");
        late.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(ran);
    // The main thread itself still runs its own steps (the questions it asks while it quits).
    EXPECT_TRUE(appkit::PerformOnMainAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
    appkit::ResetShutdown();
}

TEST(MainQueueTest, WithoutALoopEveryCallRunsOnItsCaller) {
    ASSERT_EQ(runtime::MessageLoop::Current(), nullptr);
    appkit::ResetShutdown();
    EXPECT_FALSE(appkit::IsMainThread());
    std::thread::id ranOn;
    appkit::PostToMain([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "a post runs at once";
    std::atomic<int> runs{0};
    std::thread worker([&] {
        EXPECT_TRUE(appkit::PerformOnMainAndWait([&] { ++runs; }));
        appkit::PostToMain([&] { ++runs; });
    });
    {
        const test_support::HangGuard guard("a worker's call without a loop");
        worker.join();
    }
    EXPECT_EQ(runs, 2);
    appkit::BeginShutdown();
    EXPECT_FALSE(appkit::PerformOnMainAndWait([&] { ++runs; })) << "once shutdown began a wait fails";
    EXPECT_EQ(runs, 2);
    appkit::ResetShutdown();
}

}  // namespace
