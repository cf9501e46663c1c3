#pragma once
// Kernel threads, sleeps, memory, the system clock, atomic counters and the system log, in the shapes the
// driver calls them.
//
// - A kernel thread is a real thread (a runtime::Thread). Every thread started here is recorded until it has
//   ended and its handle has been given back (thread_deallocate), so that whoever stops the driver can wait
//   for them and see that none is left running (iokit::JoinAllKernelThreads, iokit::RunningKernelThreads).
//   A thread ends when its function returns; thread_terminate(current_thread()) only marks it, so the
//   function must return right after.
// - IOSleep, the system clock and every timed wait of this library run on the runtime clock: under a
//   runtime::VirtualClock they follow Advance(). A kernel thread that the host asks to stop
//   (iokit::TerminateAllKernelThreads) is woken out of IOSleep, semaphore waits and socket waits.
// - The system clock counts from an arbitrary origin (like the time since the system started) with
//   millisecond resolution.

#include <cstdint>
#include <string>
#include <vector>

#include "iokit/types.h"

struct iokit_thread;
using thread_t = iokit_thread*;
using wait_result_t = int;
inline constexpr wait_result_t THREAD_AWAKENED = 0;
using thread_continue_t = void (*)(void* parameter, wait_result_t wresult);

// Starts `continuation(parameter, THREAD_AWAKENED)` on a new kernel thread. *new_thread receives a handle
// that holds one reference; give it back with thread_deallocate (the thread runs on regardless).
// KERN_RESOURCE_SHORTAGE, and no thread, when none can be had or the process is out of the descriptors a
// thread's waits need.
kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* new_thread);
void thread_deallocate(thread_t thread);
// The calling kernel thread, or nullptr on a thread that kernel_thread_start did not start.
thread_t current_thread();
// On the calling thread: marks it as ending (its function must return next). On another thread: asks it to
// end, which wakes it out of its sleeps and waits.
kern_return_t thread_terminate(thread_t thread);

// Sleeps on the runtime clock.
void IOSleep(unsigned milliseconds);
// A short real-time pause.
void IODelay(unsigned microseconds);

void* IOMalloc(vm_size_t size);
void IOFree(void* address, vm_size_t size);

// The system log: one trace line (DebugLog).
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

using clock_sec_t = unsigned long;
using clock_usec_t = unsigned int;
using clock_nsec_t = unsigned int;
void clock_get_system_microtime(clock_sec_t* secs, clock_usec_t* microsecs);
void clock_get_system_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs);
// Absolute time units are nanoseconds here.
void clock_get_uptime(std::uint64_t* result);
void absolutetime_to_nanoseconds(std::uint64_t abstime, std::uint64_t* result);
void nanoseconds_to_absolutetime(std::uint64_t nanoseconds, std::uint64_t* result);

// Atomic counters; each answers the value before the change.
SInt32 OSIncrementAtomic(volatile SInt32* address);
SInt32 OSDecrementAtomic(volatile SInt32* address);
SInt32 OSAddAtomic(SInt32 amount, volatile SInt32* address);

namespace iokit {

// Names the calling kernel thread in reports (for instance the function's name).
void SetKernelThreadName(const char* name);

// Waits on the runtime clock until `thread` has ended (negative: no time-out) and joins it; true when it
// ended. The handle stays valid; thread_deallocate still gives it back.
//
// Under a virtual clock, these joins move the clock themselves when called on the thread that moves it: in
// steps of 10 ms, each taken once every kernel thread waited for is blocked, so that polling threads see
// their stop flag at their next period.
bool JoinKernelThread(thread_t thread, std::int64_t timeout_ms = -1);

// Waits on the runtime clock, for at most `timeout_ms` in all, until every kernel thread has ended, and joins
// them. Answers the names of those still running (empty: none left behind).
std::vector<std::string> JoinAllKernelThreads(std::int64_t timeout_ms);

// The names of the kernel threads that are running now.
std::vector<std::string> RunningKernelThreads();

// Asks every running kernel thread to end (wakes it out of runtime waits). The last resort after a failed
// JoinAllKernelThreads.
void TerminateAllKernelThreads();

}  // namespace iokit
