/*
 * Starts named kernel threads for the driver and keeps their handles in one process-wide registry,
 * guarded by its mutex, so that they can be terminated, joined against a deadline or listed by
 * name. StartDriverThread hands a heap record holding the name and the body to the new thread. The
 * thread's entry takes ownership of that record, names the thread and runs the body. Every call
 * that lists or joins first prunes the registry: handles of threads that have already ended are
 * joined without waiting and deallocated. TerminateDriverThreads only asks the threads to end;
 * JoinDriverThreads waits for them and returns the names still running at its deadline.
 */
#include "kudsquillon/driver_threads.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "iokit/kernel.h"
#include "runtime/clock.h"

namespace kudsquillon {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

struct Recorded {
    thread_t thread = nullptr;
    std::string name;
};

struct Registry {
    std::mutex mu;
    std::vector<Recorded> threads;
};

Registry& Threads() {
    static Registry registry;
    return registry;
}

void Continuation(void* parameter, wait_result_t /*result*/) {
    // Ownership of the record passes to this thread here, so it is freed when the body returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
    iokit::SetKernelThreadName(start->name.c_str());
    start->body();
}

// Gives back the handles of threads that have ended. Caller holds the registry's lock.
void PruneLocked(Registry& r) {
    std::erase_if(r.threads, [](const Recorded& t) {
        if (!iokit::JoinKernelThread(t.thread, 0)) {
            return false;
        }
        thread_deallocate(t.thread);
        return true;
    });
}

}  // namespace

bool StartDriverThread(const char* name, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    Registry& r = Threads();
    std::lock_guard lock(r.mu);
    PruneLocked(r);
    thread_t thread = nullptr;
    // On failure the unique_ptr still owns the record and frees it, and nothing is added to the
    // registry.
    if (kernel_thread_start(&Continuation, start.get(), &thread) != KERN_SUCCESS) {
        return false;
    }
    start.release();  // the thread owns it now
    r.threads.push_back({thread, name});
    return true;
}

void TerminateDriverThreads() {
    Registry& r = Threads();
    std::lock_guard lock(r.mu);
    for (const Recorded& t : r.threads) {
        thread_terminate(t.thread);
    }
}

std::vector<std::string> JoinDriverThreads(std::int64_t timeout_ms) {
    const std::uint64_t deadline =
        runtime::NowMs() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout_ms));
    Registry& r = Threads();
    for (;;) {
        Recorded next;
        {
            std::lock_guard lock(r.mu);
            PruneLocked(r);
            if (r.threads.empty()) {
                return {};
            }
            // Taken out of the registry while it is joined, so no prune gives its handle back meanwhile.
            next = r.threads.front();
            r.threads.erase(r.threads.begin());
        }
        const std::uint64_t now = runtime::NowMs();
        // Example: deadline 5000 and now 5200 give 0, so the join only checks whether the thread
        // has already ended.
        const std::int64_t left = now >= deadline ? 0 : static_cast<std::int64_t>(deadline - now);
        if (iokit::JoinKernelThread(next.thread, left)) {
            thread_deallocate(next.thread);
            continue;
        }
        {
            std::lock_guard lock(r.mu);
            // A thread that is still running goes to the back, so the other threads are tried
            // before it is tried again.
            r.threads.push_back(next);
        }
        if (runtime::NowMs() >= deadline) {
            return RunningDriverThreads();
        }
    }
}

std::vector<std::string> RunningDriverThreads() {
    Registry& r = Threads();
    std::lock_guard lock(r.mu);
    PruneLocked(r);
    std::vector<std::string> names;
    for (const Recorded& t : r.threads) {
        names.push_back(t.name);
    }
    return names;
}

}  // namespace kudsquillon
