#pragma once
// Runs a test's body on a kernel thread, and lets the test act only once that thread really sleeps in the
// system (its wait has begun), without guessing with real-time delays.

#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "iokit/kernel.h"
#include "test_support/thread_state.h"
#include "test_support/wait.h"

namespace iokit_test {

using test_support::CurrentTid;
using test_support::ThreadState;
using test_support::WaitUntilSleeping;

// `body` on a kernel thread for the life of the object; joined and given back at the end.
class KernelWorker {
  public:
    explicit KernelWorker(std::function<void()> body) : body_(std::move(body)) {
        EXPECT_EQ(kernel_thread_start(&KernelWorker::Run, this, &thread_), KERN_SUCCESS);
        EXPECT_TRUE(test_support::WaitUntil([this] { return tid_.load() != 0; }))
            << "the kernel thread never ran";
    }
    ~KernelWorker() {
        Join();
        thread_deallocate(thread_);
    }
    KernelWorker(const KernelWorker&) = delete;
    KernelWorker& operator=(const KernelWorker&) = delete;

    void Join() { EXPECT_TRUE(iokit::JoinKernelThread(thread_)); }
    // Returns once the body is blocked in a wait (a failure of the test after the wait's bound).
    void WaitUntilBlocked() const {
        EXPECT_TRUE(WaitUntilSleeping(tid_)) << "the kernel thread never blocked";
    }
    bool Done() const { return done_; }
    thread_t thread() const { return thread_; }

  private:
    static void Run(void* self, wait_result_t /*result*/) {
        auto* worker = static_cast<KernelWorker*>(self);
        worker->tid_ = CurrentTid();
        worker->body_();
        worker->done_ = true;
    }

    std::function<void()> body_;
    thread_t thread_ = nullptr;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
};

}  // namespace iokit_test
