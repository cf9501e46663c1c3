#pragma once
// Counting semaphores. Waiters are served in the order they began to wait (a signal goes to the longest
// waiter, never to a later arrival). Timed waits run on the runtime clock.

#include <memory>

#include "iokit/types.h"

struct iokit_task;
struct iokit_semaphore;
using task_t = iokit_task*;
using semaphore_t = iokit_semaphore*;

inline constexpr int SYNC_POLICY_FIFO = 0;

struct mach_timespec_t {
    unsigned int tv_sec;
    int tv_nsec;
};

// The one task of the kernel host.
task_t current_task();

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value);
// Waiters still blocked on it end with KERN_TERMINATED. A destroyed handle answers KERN_INVALID_ARGUMENT.
kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
// Wakes the longest waiter, or raises the count when none waits.
kern_return_t semaphore_signal(semaphore_t semaphore);
// Wakes every waiter; the count does not change.
kern_return_t semaphore_signal_all(semaphore_t semaphore);
// KERN_SUCCESS when taken; KERN_ABORTED when the calling kernel thread is asked to end; KERN_TERMINATED when
// the semaphore is destroyed meanwhile; KERN_RESOURCE_SHORTAGE when it would have to wait and cannot (the
// process is out of descriptors).
kern_return_t semaphore_wait(semaphore_t semaphore);
// As semaphore_wait, and KERN_OPERATION_TIMED_OUT after `wait_time` on the runtime clock.
kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait_time);

namespace iokit {

struct SemaphoreDeleter {
    void operator()(iokit_semaphore* semaphore) const { semaphore_destroy(current_task(), semaphore); }
};
// Owns a semaphore.
using SemaphorePtr = std::unique_ptr<iokit_semaphore, SemaphoreDeleter>;

}  // namespace iokit
