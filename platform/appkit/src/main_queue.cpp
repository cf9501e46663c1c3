#include "appkit/main_queue.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/message_loop.h"

namespace appkit {
namespace {

struct Waits {
    std::mutex mu;
    std::condition_variable cv;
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
    if (loop->IsLoopThread()) {
        call();
        return true;
    }
    struct Pending {
        bool started = false;
        bool done = false;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    Waits& w = State();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        if (w.shutdown) {
            return false;
        }
    }
    // The caller's stack holds `call`; once the caller has given up, the posted step must not touch it.
    loop->Post([pending, &call, &w] {
        {
            std::lock_guard<std::mutex> lock(w.mu);
            if (pending->abandoned) {
                return;
            }
            pending->started = true;
        }
        call();
        std::lock_guard<std::mutex> lock(w.mu);
        pending->done = true;
        w.cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(w.mu);
    // A call that has started on the main thread is waited for to its end even during shutdown: it uses the
    // caller's objects.
    w.cv.wait(lock, [&] { return pending->done || (w.shutdown && !pending->started); });
    if (!pending->done) {
        pending->abandoned = true;
        return false;
    }
    return true;
}

void BeginShutdown() {
    Waits& w = State();
    std::lock_guard<std::mutex> lock(w.mu);
    w.shutdown = true;
    w.cv.notify_all();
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
