/*
 * Routes work to the thread running the current runtime::MessageLoop, or runs it on the calling
 * thread when there is no loop, serializing such direct calls with one mutex. BeginShutdown sets a
 * flag that makes PerformOnMainAndWait refuse to run calls that would need waiting, or calls made
 * without a loop. ResetShutdown clears the flag.
 */
#include "appkit/main_queue.h"

#include <mutex>

#include "runtime/message_loop.h"

namespace appkit {
namespace {

struct Waits {
    std::mutex mu;
    bool shutdown = false;
};

Waits& State() {
    static Waits& waits = *new Waits;
    return waits;
}

std::mutex& NoLoopMutex() {
    static std::mutex& mu = *new std::mutex;
    return mu;
}

}  // namespace

bool IsMainThread() {
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    return loop != nullptr && loop->IsLoopThread();
}

void PostToMain(std::function<void()> call) {
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (loop == nullptr) {
        std::lock_guard<std::mutex> lock(NoLoopMutex());
        // With no loop the call runs immediately, under a mutex so such calls never overlap;
        // shutdown is not checked here.
        call();
        return;
    }
    loop->Post(std::move(call));
}

bool PerformOnMainAndWait(const std::function<void()>& call) {
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (loop == nullptr) {
        if (ShutdownBegan()) {
            return false;
        }
        std::lock_guard<std::mutex> lock(NoLoopMutex());
        call();
        return true;
    }
    // On the loop thread the call runs directly, since waiting for the loop would mean waiting on
    // this very thread.
    if (loop->IsLoopThread()) {
        call();
        return true;
    }
    // Once shutdown has begun, false tells the caller the call was not run.
    if (ShutdownBegan()) {
        return false;
    }
    // The runtime's hand-over: a main thread that joins a worker keeps serving it, so neither side waits for
    // the other for ever.
    runtime::Synchronize(call);
    return true;
}

void BeginShutdown() {
    Waits& w = State();
    std::lock_guard<std::mutex> lock(w.mu);
    w.shutdown = true;
}

bool ShutdownBegan() {
    Waits& w = State();
    std::lock_guard<std::mutex> lock(w.mu);
    return w.shutdown;
}

void ResetShutdown() {
    Waits& w = State();
    std::lock_guard<std::mutex> lock(w.mu);
    w.shutdown = false;
}

}  // namespace appkit
