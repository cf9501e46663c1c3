/*
 * Implements counting semaphores behind handles: semaphore_create stores a Semaphore in a
 * process-wide handle table, and every other call looks it up by handle and works under that
 * semaphore's own mutex. A wait first takes a unit from the count; otherwise it queues a Waiter
 * and blocks on its event. A signal hands its unit straight to the front waiter rather than
 * raising the count, so units go out in arrival order. Destroying a semaphore removes its handle
 * and wakes every queued waiter with KERN_TERMINATED, while signal_all grants every queued waiter
 * without touching the count.
 */
#include "iokit/semaphore.h"

#include <deque>
#include <memory>
#include <mutex>

#include "internal.h"
#include "iokit/testing.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/thread.h"

// task_t values point at the single instance current_task returns; semaphore_create only checks
// that the task is non-null.
struct iokit_task {};

namespace {

// One blocked wait. A signal hands its unit straight to the longest waiter, so a thread that starts waiting
// later can never take it first.
struct Waiter {
    runtime::Event wake{true, false};
    bool granted = false;
    bool terminated = false;
};

// count holds unclaimed units and only grows while the waiter queue is empty, since a signal with
// waiters hands its unit over instead.
struct Semaphore {
    std::mutex mu;
    int count = 0;
    bool destroyed = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

// Allocated and never freed, so the table outlives every static destructor that might still signal
// or wait.
iokit::detail::HandleTable<semaphore_t, Semaphore>& Semaphores() {
    static auto& table = *new iokit::detail::HandleTable<semaphore_t, Semaphore>;
    return table;
}

// A negative timeout_ms waits without limit, zero only tries the count, and a positive value
// bounds the wait. The shared_ptr held here keeps the semaphore alive if it is destroyed
// meanwhile.
kern_return_t Wait(semaphore_t handle, std::int64_t timeout_ms) {
    const std::shared_ptr<Semaphore> sem = Semaphores().Find(handle);
    if (sem == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    auto me = std::make_shared<Waiter>();
    // The time-out counts from before the wait is queued, so a clock advanced right after a signaller sees
    // the waiter cannot give it a later deadline.
    const std::uint64_t start = runtime::NowMs();
    {
        std::lock_guard lock(sem->mu);
        if (sem->count > 0) {
            --sem->count;
            return KERN_SUCCESS;
        }
        if (timeout_ms == 0) {
            return KERN_OPERATION_TIMED_OUT;
        }
        // Out of descriptors the wait could never be woken: the caller learns it rather than blocking for
        // good or ending the host.
        if (!me->wake.Waitable() || !runtime::CanWait()) {
            return KERN_RESOURCE_SHORTAGE;
        }
        sem->waiters.push_back(me);
    }
    for (;;) {
        std::int64_t left = -1;
        if (timeout_ms > 0) {
            left = timeout_ms - static_cast<std::int64_t>(runtime::NowMs() - start);
        }
        if (timeout_ms < 0 || left > 0) {
            me->wake.Wait(left);
        }
        std::lock_guard lock(sem->mu);
        // Checked before the time-out, so a unit granted just as the deadline passes is still
        // taken rather than lost: the signaller has already removed this waiter from the queue.
        if (me->granted) {
            return KERN_SUCCESS;
        }
        if (me->terminated) {
            return KERN_TERMINATED;
        }
        const bool timed_out =
            timeout_ms >= 0 && runtime::NowMs() - start >= static_cast<std::uint64_t>(timeout_ms);
        const bool aborted = iokit::detail::CallerAskedToEnd();
        if (timed_out || aborted) {
            // Removed under the lock, so no later signal can grant a unit to a waiter that has
            // left.
            std::erase(sem->waiters, me);
            return aborted ? KERN_ABORTED : KERN_OPERATION_TIMED_OUT;
        }
        // Woken for something else (a pause request of a runtime thread): wait on.
    }
}

}  // namespace

task_t current_task() {
    static iokit_task task;
    return &task;
}

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value) {
    if (task == nullptr || semaphore == nullptr || policy != SYNC_POLICY_FIFO || value < 0) {
        return KERN_INVALID_ARGUMENT;
    }
    auto sem = std::make_shared<Semaphore>();
    sem->count = value;
    *semaphore = Semaphores().Add(std::move(sem));
    return KERN_SUCCESS;
}

kern_return_t semaphore_destroy(task_t /*task*/, semaphore_t semaphore) {
    const std::shared_ptr<Semaphore> sem = Semaphores().Remove(semaphore);
    if (sem == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard lock(sem->mu);
    sem->destroyed = true;
    for (const auto& waiter : sem->waiters) {
        waiter->terminated = true;
        waiter->wake.Set();
    }
    sem->waiters.clear();
    return KERN_SUCCESS;
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
    const std::shared_ptr<Semaphore> sem = Semaphores().Find(semaphore);
    if (sem == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard lock(sem->mu);
    if (sem->waiters.empty()) {
        ++sem->count;
        return KERN_SUCCESS;
    }
    const std::shared_ptr<Waiter> first = sem->waiters.front();
    sem->waiters.pop_front();
    first->granted = true;
    first->wake.Set();
    return KERN_SUCCESS;
}

kern_return_t semaphore_signal_all(semaphore_t semaphore) {
    const std::shared_ptr<Semaphore> sem = Semaphores().Find(semaphore);
    if (sem == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    std::lock_guard lock(sem->mu);
    // Granted waiters return success without taking from count, which stays as it was.
    for (const auto& waiter : sem->waiters) {
        waiter->granted = true;
        waiter->wake.Set();
    }
    sem->waiters.clear();
    return KERN_SUCCESS;
}

namespace iokit::testing {

int SemaphoreWaiters(semaphore_t semaphore) {
    const std::shared_ptr<Semaphore> sem = Semaphores().Find(semaphore);
    if (sem == nullptr) {
        return -1;
    }
    std::lock_guard lock(sem->mu);
    return static_cast<int>(sem->waiters.size());
}

}  // namespace iokit::testing

kern_return_t semaphore_wait(semaphore_t semaphore) {
    return Wait(semaphore, -1);
}

kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait_time) {
    if (wait_time.tv_nsec < 0 || wait_time.tv_nsec >= 1'000'000'000) {
        return KERN_INVALID_ARGUMENT;
    }
    // Nanoseconds round up to whole milliseconds: 1 s and 1 ns gives 1000 + 1000000 / 1000000 =
    // 1001 ms, while zero seconds and zero nanoseconds becomes a try that never blocks.
    const std::int64_t ms =
        static_cast<std::int64_t>(wait_time.tv_sec) * 1000 + (wait_time.tv_nsec + 999'999) / 1'000'000;
    return Wait(semaphore, ms);
}
