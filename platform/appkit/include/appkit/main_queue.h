#pragma once
// The main thread's queue: calls that worker threads hand to the main thread, either posted (the caller goes
// on) or posted and waited for. Once the application has begun to shut down, a wait for the main thread fails
// at once. A main thread that joins a worker (runtime::Thread::WaitFor) keeps serving the worker's waits, so
// a worker already waiting when shutdown begins is served, not left hanging.
//
// The main thread is the thread of the runtime's message loop; without a loop, calls run on the caller, one
// at a time across the process.

#include <functional>

namespace appkit {

// Queues `call` for the main thread; on the main thread itself it is queued as well (it runs on a later
// turn).
void PostToMain(std::function<void()> call);

// Runs `call` on the main thread and returns true once it has run; on the main thread it runs at once. False,
// without running it, when called off the main thread once shutdown has begun.
bool PerformOnMainAndWait(const std::function<void()>& call);

// From now on waits for the main thread fail fast.
void BeginShutdown();
bool ShutdownBegan();
// A new application life (tests that build several applications in one process).
void ResetShutdown();

bool IsMainThread();

}  // namespace appkit
