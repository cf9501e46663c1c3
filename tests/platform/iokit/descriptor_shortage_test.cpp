// Out of descriptors the kernel host's primitives fail the call that needs one, never the host: a semaphore
// wait answers KERN_RESOURCE_SHORTAGE at once, a kernel thread that could not wait is not started, and a
// socket that cannot have the descriptors it needs is not made (EMFILE), leaving none of them open.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "iokit/kernel.h"
#include "iokit/kpi_socket.h"
#include "iokit/semaphore.h"
#include "test_support/descriptors.h"

namespace {

int OpenDescriptors() {
    return test_support::EntriesIn("/proc/self/fd");
}

TEST(DescriptorShortage, ASemaphoreWaitAnswersAtOnce) {
    if (test_support::DescriptorFamine::kSanitized) {
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
    }

    semaphore_t sem = nullptr;
    ASSERT_EQ(semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    const iokit::SemaphorePtr owned(sem);
    std::promise<void> starved;
    std::future<void> starvedNow = starved.get_future();
    kern_return_t timed = KERN_SUCCESS;
    kern_return_t untimed = KERN_SUCCESS;
    kern_return_t counted = KERN_FAILURE;
    // Started while descriptors are to be had, as the host's threads are.
    std::thread t([&] {
        starvedNow.wait();
        timed = semaphore_timedwait(sem, mach_timespec_t{3600, 0});
        untimed = semaphore_wait(sem);
        semaphore_signal(sem);
        counted = semaphore_wait(sem);  // a count already there needs no wait
    });
    {
        const test_support::DescriptorFamine famine;
        EXPECT_TRUE(famine.Holds());
        starved.set_value();
        t.join();
    }
    EXPECT_EQ(timed, KERN_RESOURCE_SHORTAGE);
    EXPECT_EQ(untimed, KERN_RESOURCE_SHORTAGE);
    EXPECT_EQ(counted, KERN_SUCCESS);
    EXPECT_EQ(semaphore_timedwait(sem, mach_timespec_t{0, 1'000'000}), KERN_OPERATION_TIMED_OUT)
        << "descriptors are free again";
}

void CountRun(void* parameter, wait_result_t) {
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
}

// A kernel thread needs a descriptor to be told it has ended and one for its own waits.
TEST(DescriptorShortage, AKernelThreadThatCouldNotWaitIsNotStarted) {
    if (test_support::DescriptorFamine::kSanitized) {
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
    }

    std::atomic<int> ran{0};
    thread_t thread = nullptr;
    for (const int spare : {0, 1}) {
        SCOPED_TRACE(spare);
        kern_return_t starved = KERN_SUCCESS;
        {
            const test_support::DescriptorFamine famine(spare);
            EXPECT_TRUE(famine.Holds());
            starved = kernel_thread_start(&CountRun, &ran, &thread);
        }
        EXPECT_EQ(starved, KERN_RESOURCE_SHORTAGE);
        EXPECT_EQ(thread, nullptr);
    }
    ASSERT_EQ(kernel_thread_start(&CountRun, &ran, &thread), KERN_SUCCESS) << "descriptors are free again";
    EXPECT_TRUE(iokit::JoinKernelThread(thread, 10'000));
    thread_deallocate(thread);
    EXPECT_EQ(ran.load(), 1) << "the thread refused ran all the same";
}

// A socket takes its own descriptor and three more to signal its ends: with any of them missing it is
// refused.
TEST(DescriptorShortage, ASocketWithoutItsDescriptorsIsNotMade) {
    if (test_support::DescriptorFamine::kSanitized) {
        GTEST_SKIP() << "takes every descriptor, which the sanitizers' runtime needs";
    }

    for (const int spare : {0, 1, 2, 3}) {
        SCOPED_TRACE(spare);
        const int before = OpenDescriptors();
        errno_t error = 0;
        socket_t so = nullptr;
        {
            const test_support::DescriptorFamine famine(spare);
            EXPECT_TRUE(famine.Holds());
            error = sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, &so);
        }
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(so, nullptr);
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor of the refused socket stayed open";
        if (so != nullptr) {
            sock_close(so);
        }
    }
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, &so), 0) << "descriptors are free again";
    sock_close(so);
}

}  // namespace
