// Every kernel thread is accounted for: whoever stops the driver can wait for them and learns by name which
// one is still running.

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "iokit/kernel.h"
#include "kernel_worker.h"
#include "runtime/clock.h"
#include "test_support/wait.h"

namespace {

// Set by TearDown, and by a test, to end PollingThread.
std::atomic<bool> g_stop{false};
// Counts PollingThread's rounds, showing how many 500 ms sleeps have passed.
std::atomic<int> g_rounds{0};

// The shape of the driver's polling threads: sleep, look at the stop flag, again.
void PollingThread(void* /*parameter*/, wait_result_t /*result*/) {
    iokit::SetKernelThreadName("pollingThread");
    while (!g_stop) {
        IOSleep(500);
        ++g_rounds;
    }
}

// Writes 42 only when started with THREAD_AWAKENED, so the test also checks the wait result the
// thread is given.
void ParameterThread(void* parameter, wait_result_t result) {
    *static_cast<int*>(parameter) = result == THREAD_AWAKENED ? 42 : -1;
}

void CountingThread(void* parameter, wait_result_t /*result*/) {
    ++*static_cast<std::atomic<int>*>(parameter);
}

class KernelThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        g_stop = false;
        g_rounds = 0;
        // Each test starts with no kernel thread left over from another.
        ASSERT_TRUE(iokit::RunningKernelThreads().empty());
    }
    void TearDown() override {
        g_stop = true;
        EXPECT_TRUE(iokit::JoinAllKernelThreads(60'000).empty());
    }
};

TEST_F(KernelThreads, RunTheirFunctionWithItsParameter) {
    int value = 0;
    thread_t thread = nullptr;
    ASSERT_EQ(kernel_thread_start(&ParameterThread, &value, &thread), KERN_SUCCESS);
    EXPECT_TRUE(iokit::JoinKernelThread(thread));
    thread_deallocate(thread);
    EXPECT_EQ(value, 42);
}

TEST_F(KernelThreads, AThreadStillRunningIsReportedByName) {
    runtime::VirtualClock clock;
    thread_t thread = nullptr;
    ASSERT_EQ(kernel_thread_start(&PollingThread, nullptr, &thread), KERN_SUCCESS);
    thread_deallocate(thread);
    // Its name is set by the thread itself, once it runs.
    ASSERT_TRUE(test_support::WaitUntil(
        [] { return iokit::RunningKernelThreads() == std::vector<std::string>{"pollingThread"}; }));
    // On the VirtualClock the 2000 ms join gives up at exactly 2000 and names the thread still
    // running. At 500 ms a sleep, the thread has done at least three rounds by then.
    EXPECT_EQ(iokit::JoinAllKernelThreads(2000), std::vector<std::string>{"pollingThread"});
    EXPECT_EQ(runtime::NowMs(), 2000u);
    EXPECT_GE(g_rounds, 3);

    g_stop = true;
    // Once told to stop, the thread ends within one more 500 ms sleep.
    EXPECT_TRUE(iokit::JoinAllKernelThreads(500).empty());
    EXPECT_TRUE(iokit::RunningKernelThreads().empty());
}

TEST_F(KernelThreads, TerminateWakesAThreadOutOfItsSleep) {
    runtime::VirtualClock clock;
    // Starts at 1 so that a wake at time 0 can be told apart from no write at all.
    std::atomic<std::uint64_t> woke_at{1};
    iokit_test::KernelWorker sleeper([&] {
        IOSleep(60'000);
        woke_at = runtime::NowMs();
    });
    // Terminating before the sleep has begun would not test waking a thread out of it.
    sleeper.WaitUntilBlocked();
    iokit::TerminateAllKernelThreads();
    sleeper.Join();
    // Woke at 0 on the virtual clock, so the 60 s sleep was cut short rather than waited out.
    EXPECT_EQ(woke_at, 0u);
}

TEST_F(KernelThreads, AJoinWithATimeOutGivesUpOnARunningThread) {
    runtime::VirtualClock clock;
    thread_t thread = nullptr;
    ASSERT_EQ(kernel_thread_start(&PollingThread, nullptr, &thread), KERN_SUCCESS);
    // Gives up after 1000 ms while the thread still polls. The same handle can then be joined
    // again once the thread is stopped.
    EXPECT_FALSE(iokit::JoinKernelThread(thread, 1000));
    g_stop = true;
    EXPECT_TRUE(iokit::JoinKernelThread(thread, 1000));
    thread_deallocate(thread);
}

TEST_F(KernelThreads, ManyShortThreadsLeaveNoRecordBehind) {
    std::atomic<int> ran{0};
    for (int i = 0; i < 200; ++i) {
        thread_t thread = nullptr;
        ASSERT_EQ(kernel_thread_start(&CountingThread, &ran, &thread), KERN_SUCCESS);
        thread_deallocate(thread);  // not joined: the stand-in reaps it once it has finished
    }
    EXPECT_TRUE(iokit::JoinAllKernelThreads(60'000).empty());
    EXPECT_TRUE(iokit::RunningKernelThreads().empty());
    // Every one of the 200 unjoined threads ran once before JoinAllKernelThreads found none left.
    EXPECT_EQ(ran, 200);
}

TEST_F(KernelThreads, CurrentThreadIsTheHandleOnlyOnAKernelThread) {
    // The test's own thread is not a kernel thread, so current_thread is null here.
    EXPECT_EQ(current_thread(), nullptr);
    std::atomic<thread_t> seen{nullptr};
    iokit_test::KernelWorker worker([&] { seen = current_thread(); });
    worker.Join();
    // Inside the kernel thread, current_thread is the same handle kernel_thread_start gave back.
    EXPECT_EQ(seen.load(), worker.thread());
}

}  // namespace
