#include "iokit/kernel.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace iokit::detail {

void Fatal(std::string_view what) {
    std::fprintf(stderr, "iokit: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

bool CallerAskedToEnd() {
    const runtime::Thread* self = runtime::Thread::CurrentThread();
    return self != nullptr && self->Terminated();
}

}  // namespace iokit::detail

namespace {

class KernelThread;

struct ThreadRecord {
    thread_t handle = nullptr;
    thread_continue_t continuation = nullptr;
    void* parameter = nullptr;
    std::mutex name_mu;
    std::string name;
    runtime::Event done{true, false};
    std::atomic<bool> finished{false};
    std::atomic<pid_t> tid{0};
    bool handle_released = false;  // under the registry's lock
    // Last, so that it is destroyed (joined) first, while the rest of the record still stands.
    std::unique_ptr<KernelThread> thread;

    std::string Name() {
        std::lock_guard lock(name_mu);
        return name;
    }
};

thread_local ThreadRecord* tls_record = nullptr;

class KernelThread final : public runtime::Thread {
  public:
    explicit KernelThread(ThreadRecord& record) : record_(record) {}
    // Records are destroyed only once their thread has finished, so this join does not wait.
    ~KernelThread() override { WaitFor(); }

  protected:
    void Execute() override {
        record_.tid = static_cast<pid_t>(::syscall(SYS_gettid));
        tls_record = &record_;
        record_.continuation(record_.parameter, THREAD_AWAKENED);
        tls_record = nullptr;
        record_.finished = true;
        record_.done.Set();
    }

  private:
    ThreadRecord& record_;
};

// Every kernel thread started and not yet reaped. A thread is reaped (joined and forgotten) once it has
// finished and its handle was given back. The registry is never destroyed: a thread still running at exit
// must not be joined by a static destructor.
struct Registry {
    std::mutex mu;
    std::list<std::shared_ptr<ThreadRecord>> records;
    iokit::detail::HandleTable<thread_t, ThreadRecord> handles;
};

Registry& Threads() {
    static Registry& registry = *new Registry;
    return registry;
}

// Forgets finished threads whose handles were given back. The joins happen outside the lock.
void Reap() {
    Registry& r = Threads();
    std::vector<std::shared_ptr<ThreadRecord>> done;
    {
        std::lock_guard lock(r.mu);
        for (auto it = r.records.begin(); it != r.records.end();) {
            if ((*it)->finished && (*it)->handle_released && (*it).get() != tls_record) {
                done.push_back(*it);
                it = r.records.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A record ends with its last reference (here, or in a join that still holds it), and its thread is
    // joined then: the thread is the record's last member, so it goes first, while the rest still stands.
    for (const auto& record : done) {
        r.handles.Remove(record->handle);
    }
}

std::string DefaultName(thread_continue_t continuation) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(continuation), &info) != 0 && info.dli_sname != nullptr) {
        return info.dli_sname;
    }
    char text[40];
    std::snprintf(text, sizeof text, "thread@%p", reinterpret_cast<void*>(continuation));
    return text;
}

std::vector<std::shared_ptr<ThreadRecord>> Snapshot() {
    Registry& r = Threads();
    std::lock_guard lock(r.mu);
    return {r.records.begin(), r.records.end()};
}

// True while the thread is running on a processor (it may still change what it waits for).
bool Runnable(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
}

// Under a virtual clock nothing ends by itself: the polling threads wait for time to pass. The clock is
// moved in small steps, each once every thread concerned is blocked (so each has registered its next
// deadline and none misses its turn); a thread that never blocks gets a short real moment per step.
constexpr std::uint32_t kVirtualStepMs = 10;
constexpr auto kSettleLimit = std::chrono::milliseconds(500);

// A thread that does not block within the limit is busy (it spins, or ignores being asked to end); it is
// not waited for again in the same join, so that one such thread costs one limit, not one per step.
void AwaitBlocked(const std::vector<std::shared_ptr<ThreadRecord>>& records,
                  std::vector<const ThreadRecord*>& busy) {
    const auto give_up = std::chrono::steady_clock::now() + kSettleLimit;
    for (const auto& record : records) {
        if (std::find(busy.begin(), busy.end(), record.get()) != busy.end()) {
            continue;
        }
        while (!record->finished && (record->tid == 0 || Runnable(record->tid))) {
            if (std::chrono::steady_clock::now() >= give_up) {
                busy.push_back(record.get());
                break;
            }
            std::this_thread::yield();
        }
    }
}

// Waits until every record has finished or `timeout_ms` (negative: none) has passed on the runtime clock;
// true when all finished.
bool WaitFinished(const std::vector<std::shared_ptr<ThreadRecord>>& records, std::int64_t timeout_ms) {
    const auto all_done = [&records] {
        return std::all_of(records.begin(), records.end(), [](const auto& r) { return r->finished.load(); });
    };
    const std::uint64_t start = runtime::NowMs();
    const auto left = [&]() -> std::int64_t {
        if (timeout_ms < 0) {
            return -1;
        }
        return std::max<std::int64_t>(0, timeout_ms - static_cast<std::int64_t>(runtime::NowMs() - start));
    };
    if (!runtime::IsVirtualClock()) {
        for (const auto& record : records) {
            if (!record->finished) {
                record->done.Wait(left());
            }
        }
        return all_done();
    }
    // A look without a time-out answers at once; otherwise every step, the last one too, is followed by a
    // settle, so that a thread woken by it can finish before it is counted as still running.
    if (all_done() || timeout_ms == 0) {
        return all_done();
    }
    std::vector<const ThreadRecord*> busy;
    AwaitBlocked(records, busy);
    for (;;) {
        if (all_done()) {
            return true;
        }
        const std::int64_t remaining = left();
        if (remaining == 0 || iokit::detail::CallerAskedToEnd()) {
            return false;
        }
        runtime::Sleep(remaining < 0
                           ? kVirtualStepMs
                           : static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kVirtualStepMs)));
        AwaitBlocked(records, busy);
    }
}

}  // namespace

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* new_thread) {
    if (continuation == nullptr || new_thread == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    Reap();
    Registry& r = Threads();
    auto record = std::make_shared<ThreadRecord>();
    record->continuation = continuation;
    record->parameter = parameter;
    record->name = DefaultName(continuation);
    record->thread = std::make_unique<KernelThread>(*record);
    // Out of descriptors a thread's waits could never be woken: the caller learns it instead.
    if (!record->done.Waitable()) {
        return KERN_RESOURCE_SHORTAGE;
    }
    record->handle = r.handles.Add(record);
    {
        std::lock_guard lock(r.mu);
        r.records.push_back(record);
    }
    *new_thread = record->handle;
    if (!record->thread->Start()) {
        {
            std::lock_guard lock(r.mu);
            r.records.remove(record);
        }
        r.handles.Remove(record->handle);
        *new_thread = nullptr;
        return KERN_RESOURCE_SHORTAGE;
    }
    return KERN_SUCCESS;
}

void thread_deallocate(thread_t thread) {
    const std::shared_ptr<ThreadRecord> record = Threads().handles.Find(thread);
    if (record == nullptr) {
        return;
    }
    {
        std::lock_guard lock(Threads().mu);
        record->handle_released = true;
    }
    Reap();
}

thread_t current_thread() {
    return tls_record != nullptr ? tls_record->handle : nullptr;
}

kern_return_t thread_terminate(thread_t thread) {
    const std::shared_ptr<ThreadRecord> record = Threads().handles.Find(thread);
    if (record == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    if (record.get() != tls_record) {
        record->thread->Terminate();
    }
    return KERN_SUCCESS;
}

void IOSleep(unsigned milliseconds) {
    runtime::Sleep(milliseconds);
}

void IODelay(unsigned microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void* IOMalloc(vm_size_t size) {
    return std::malloc(size);
}

void IOFree(void* address, vm_size_t /*size*/) {
    std::free(address);
}

void IOLog(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DebugLog(text);
}

void clock_get_system_microtime(clock_sec_t* secs, clock_usec_t* microsecs) {
    const std::uint64_t ms = runtime::NowMs();
    *secs = static_cast<clock_sec_t>(ms / 1000);
    *microsecs = static_cast<clock_usec_t>((ms % 1000) * 1000);
}

void clock_get_system_nanotime(clock_sec_t* secs, clock_nsec_t* nanosecs) {
    const std::uint64_t ms = runtime::NowMs();
    *secs = static_cast<clock_sec_t>(ms / 1000);
    *nanosecs = static_cast<clock_nsec_t>((ms % 1000) * 1'000'000);
}

void clock_get_uptime(std::uint64_t* result) {
    *result = runtime::NowMs() * 1'000'000;
}

void absolutetime_to_nanoseconds(std::uint64_t abstime, std::uint64_t* result) {
    *result = abstime;
}

void nanoseconds_to_absolutetime(std::uint64_t nanoseconds, std::uint64_t* result) {
    *result = nanoseconds;
}

SInt32 OSIncrementAtomic(volatile SInt32* address) {
    return __atomic_fetch_add(address, 1, __ATOMIC_SEQ_CST);
}

SInt32 OSDecrementAtomic(volatile SInt32* address) {
    return __atomic_fetch_sub(address, 1, __ATOMIC_SEQ_CST);
}

SInt32 OSAddAtomic(SInt32 amount, volatile SInt32* address) {
    return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}

namespace iokit {

void SetKernelThreadName(const char* name) {
    if (tls_record != nullptr && name != nullptr) {
        std::lock_guard lock(tls_record->name_mu);
        tls_record->name = name;
    }
}

bool JoinKernelThread(thread_t thread, std::int64_t timeout_ms) {
    const std::shared_ptr<ThreadRecord> record = Threads().handles.Find(thread);
    if (record == nullptr || record.get() == tls_record) {
        return false;
    }
    if (!WaitFinished({record}, timeout_ms)) {
        return false;
    }
    record->thread->WaitFor();
    return true;
}

std::vector<std::string> JoinAllKernelThreads(std::int64_t timeout_ms) {
    std::vector<std::shared_ptr<ThreadRecord>> others = Snapshot();
    std::erase_if(others, [](const auto& record) { return record.get() == tls_record; });
    WaitFinished(others, timeout_ms);
    std::vector<std::string> left;
    for (const auto& record : Snapshot()) {
        if (record.get() == tls_record) {
            continue;
        }
        if (record->finished) {
            record->thread->WaitFor();
        } else {
            left.push_back(record->Name());
        }
    }
    Reap();
    return left;
}

std::vector<std::string> RunningKernelThreads() {
    std::vector<std::string> running;
    for (const auto& record : Snapshot()) {
        if (!record->finished) {
            running.push_back(record->Name());
        }
    }
    return running;
}

void TerminateAllKernelThreads() {
    for (const auto& record : Snapshot()) {
        if (!record->finished && record.get() != tls_record) {
            record->thread->Terminate();
        }
    }
}

}  // namespace iokit
