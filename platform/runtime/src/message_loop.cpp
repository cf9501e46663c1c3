#include "runtime/message_loop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "runtime/clock.h"

namespace runtime {

namespace {

// A call handed over by Synchronize; the caller blocks until `done`.
struct SyncCall {
    const std::function<void()>* call = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void Run() {
        std::exception_ptr thrown;
        try {
            (*call)();
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard lock(mu);
            error = std::move(thrown);
            done = true;
        }
        cv.notify_all();
    }
};

// Lock order: g_loop_mu, then a loop's mu, then the timer registry's mu, then the clock's. Nothing calls out
// (callbacks, posted calls) while holding any of them.
std::mutex g_loop_mu;
MessageLoop* g_loop = nullptr;

}  // namespace

struct MessageLoop::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> posted;
    std::deque<std::shared_ptr<SyncCall>> sync;
    std::vector<bool> quit;  // one entry per active Run(), innermost last
    std::uint64_t signals = 0;
    std::thread::id thread = std::this_thread::get_id();
    LoopWaiter* waiter = nullptr;  // guarded by mu

    // With `mu` held, after whatever the UI thread has to see was queued.
    void WakeWaiter() {
        if (waiter != nullptr) {
            waiter->Wake();
        }
    }

    void RunSyncCalls() {
        for (;;) {
            std::shared_ptr<SyncCall> next;
            {
                std::lock_guard lock(mu);
                if (sync.empty()) {
                    return;
                }
                next = std::move(sync.front());
                sync.pop_front();
            }
            next->Run();
        }
    }
};

// ---- timers
// ---------------------------------------------------------------------------------------------------

struct Timer::State {
    std::uint64_t id = 0;
    std::function<void()> on_timer;
    std::uint32_t interval = 1000;
    bool enabled = false;
    std::uint64_t deadline = 0;

    // An interval of 0 means the timer never fires, as if disabled.
    bool Armed() const { return enabled && interval > 0; }
};

namespace {

struct TimerRegistry {
    std::mutex mu;
    std::vector<std::shared_ptr<Timer::State>> timers;
    std::uint64_t next_id = 1;
};

TimerRegistry& Timers() {
    static TimerRegistry r;
    return r;
}

// Earliest deadline first; timers due at the same instant fire in the order they were made.
bool Earlier(const Timer::State& a, const Timer::State& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
}

void FireTimerCallback(const std::function<void()>& on_timer) {
    if (on_timer) {
        on_timer();
    }
}

// Fires, once each, the timers due by the real clock now.
void FireDueTimersReal() {
    TimerRegistry& r = Timers();
    const std::uint64_t now = NowMs();
    std::vector<std::shared_ptr<Timer::State>> due;
    {
        std::lock_guard lock(r.mu);
        for (const auto& t : r.timers) {
            if (t->Armed() && t->deadline <= now) {
                due.push_back(t);
            }
        }
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return Earlier(*a, *b); });
    for (const auto& t : due) {
        std::function<void()> call;
        {
            std::lock_guard lock(r.mu);
            // An earlier callback may have stopped or rearmed it.
            if (!t->Armed() || t->deadline > now) {
                continue;
            }
            t->deadline = NowMs() + t->interval;
            call = t->on_timer;
        }
        FireTimerCallback(call);
    }
}

}  // namespace

namespace detail {

std::optional<std::uint64_t> NextTimerDeadline() {
    TimerRegistry& r = Timers();
    std::lock_guard lock(r.mu);
    std::optional<std::uint64_t> next;
    for (const auto& t : r.timers) {
        if (t->Armed() && (!next || t->deadline < *next)) {
            next = t->deadline;
        }
    }
    return next;
}

bool FireOneDueTimer(std::uint64_t now) {
    TimerRegistry& r = Timers();
    std::function<void()> call;
    {
        std::lock_guard lock(r.mu);
        std::shared_ptr<Timer::State> first;
        for (const auto& t : r.timers) {
            if (t->Armed() && t->deadline <= now && (!first || Earlier(*t, *first))) {
                first = t;
            }
        }
        if (!first) {
            return false;
        }
        // The next period counts from this firing's own instant; set before the call so that a callback that
        // rearms or stops the timer has the last word. The callback is a copy: the timer may be destroyed or
        // given another callback while it runs.
        first->deadline += first->interval;
        call = first->on_timer;
    }
    FireTimerCallback(call);
    return true;
}

void RebaseTimers() {
    const std::uint64_t now = NowMs();
    TimerRegistry& r = Timers();
    {
        std::lock_guard lock(r.mu);
        for (const auto& t : r.timers) {
            t->deadline = now + t->interval;
        }
    }
    WakeLoop();
}

LoopPlace WhereAmI() {
    std::lock_guard global(g_loop_mu);
    if (g_loop == nullptr) {
        return LoopPlace::NoLoop;
    }
    return g_loop->impl().thread == std::this_thread::get_id() ? LoopPlace::LoopThread
                                                               : LoopPlace::OtherThread;
}

void WakeLoop() {
    std::lock_guard global(g_loop_mu);
    if (g_loop != nullptr) {
        MessageLoop::Impl& impl = g_loop->impl();
        {
            std::lock_guard lock(impl.mu);
            ++impl.signals;
            impl.WakeWaiter();
        }
        impl.cv.notify_all();
    }
}

bool WaitServingSync(const std::function<bool()>& done) {
    if (WhereAmI() != LoopPlace::LoopThread) {
        return false;
    }
    // Only this thread destroys the loop, so it stays valid while we are in here.
    MessageLoop::Impl& impl = MessageLoop::Current()->impl();
    for (;;) {
        impl.RunSyncCalls();
        std::unique_lock lock(impl.mu);
        impl.cv.wait(lock, [&] { return !impl.sync.empty() || done(); });
        if (impl.sync.empty()) {
            return true;
        }
    }
}

}  // namespace detail

Timer::Timer(std::function<void()> on_timer, std::uint32_t interval_ms, bool enabled)
    : state_(std::make_shared<State>()) {
    state_->on_timer = std::move(on_timer);
    state_->interval = interval_ms;
    {
        TimerRegistry& r = Timers();
        std::lock_guard lock(r.mu);
        state_->id = r.next_id++;
        r.timers.push_back(state_);
    }
    SetEnabled(enabled);
}

Timer::~Timer() {
    TimerRegistry& r = Timers();
    std::lock_guard lock(r.mu);
    state_->enabled = false;
    r.timers.erase(std::remove(r.timers.begin(), r.timers.end(), state_), r.timers.end());
}

void Timer::SetInterval(std::uint32_t ms) {
    const std::uint64_t now = NowMs();
    {
        TimerRegistry& r = Timers();
        std::lock_guard lock(r.mu);
        if (state_->interval == ms) {
            return;
        }
        state_->interval = ms;
        state_->deadline = now + ms;
    }
    detail::WakeLoop();
}

std::uint32_t Timer::Interval() const {
    std::lock_guard lock(Timers().mu);
    return state_->interval;
}

void Timer::SetEnabled(bool enabled) {
    const std::uint64_t now = NowMs();
    {
        TimerRegistry& r = Timers();
        std::lock_guard lock(r.mu);
        if (state_->enabled == enabled) {
            return;
        }
        state_->enabled = enabled;
        state_->deadline = now + state_->interval;
    }
    detail::WakeLoop();
}

bool Timer::Enabled() const {
    std::lock_guard lock(Timers().mu);
    return state_->enabled;
}

void Timer::SetOnTimer(std::function<void()> on_timer) {
    std::function<void()> old;
    {
        std::lock_guard lock(Timers().mu);
        old = std::exchange(state_->on_timer, std::move(on_timer));
    }
    // `old` is destroyed here, outside the lock: its captures may own timers.
}

// ---- the loop
// -------------------------------------------------------------------------------------------------

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(g_loop_mu);
    if (g_loop != nullptr) {
        detail::Fatal("a second MessageLoop; a program has one UI thread");
    }
    g_loop = this;
}

MessageLoop::~MessageLoop() {
    {
        std::lock_guard lock(g_loop_mu);
        g_loop = nullptr;
    }
    // Callers blocked in Synchronize were promised a run on this thread; from now on new ones run on their
    // own.
    impl_->RunSyncCalls();
}

MessageLoop* MessageLoop::Current() {
    std::lock_guard lock(g_loop_mu);
    return g_loop;
}

bool MessageLoop::IsLoopThread() const {
    return impl_->thread == std::this_thread::get_id();
}

void MessageLoop::Post(std::function<void()> call) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->posted.push_back(std::move(call));
        impl_->WakeWaiter();
    }
    impl_->cv.notify_all();
}

void MessageLoop::ProcessMessages() {
    if (!IsLoopThread()) {
        return;
    }
    LoopWaiter* waiter = nullptr;
    {
        std::lock_guard lock(impl_->mu);
        waiter = impl_->waiter;
    }
    if (waiter != nullptr) {
        waiter->Pump();
    }
    impl_->RunSyncCalls();
    // Only what was queued on entry: a call that posts again runs next time, so this always returns.
    std::size_t n = 0;
    {
        std::lock_guard lock(impl_->mu);
        n = impl_->posted.size();
    }
    for (; n > 0; --n) {
        std::function<void()> call;
        {
            std::lock_guard lock(impl_->mu);
            if (impl_->posted.empty()) {
                break;
            }
            call = std::move(impl_->posted.front());
            impl_->posted.pop_front();
        }
        call();
    }
    // Under a virtual clock timers follow Advance only, never the wall.
    if (!IsVirtualClock()) {
        FireDueTimersReal();
    }
}

void MessageLoop::Run() {
    if (!IsLoopThread()) {
        detail::Fatal("MessageLoop::Run called off the UI thread");
    }
    {
        std::lock_guard lock(impl_->mu);
        impl_->quit.push_back(false);
    }
    struct PopLevel {
        Impl& impl;
        ~PopLevel() {
            std::lock_guard lock(impl.mu);
            impl.quit.pop_back();
        }
    } pop{*impl_};
    for (;;) {
        ProcessMessages();
        std::unique_lock lock(impl_->mu);
        if (impl_->quit.back()) {
            return;
        }
        const std::uint64_t seen = impl_->signals;
        const auto wake = [&] {
            return !impl_->posted.empty() || !impl_->sync.empty() || impl_->quit.back() ||
                   impl_->signals != seen;
        };
        const std::optional<std::uint64_t> next =
            IsVirtualClock() ? std::nullopt : detail::NextTimerDeadline();
        if (LoopWaiter* waiter = impl_->waiter; waiter != nullptr) {
            if (wake()) {
                continue;
            }
            // A post that comes after this look wakes the waiter, which then returns at once.
            lock.unlock();
            waiter->Wait(next);
            continue;
        }
        if (next) {
            // Real-clock deadlines are steady_clock milliseconds.
            const std::chrono::steady_clock::time_point at{std::chrono::milliseconds(*next)};
            impl_->cv.wait_until(lock, at, wake);
        } else {
            impl_->cv.wait(lock, wake);
        }
    }
}

void MessageLoop::Quit() {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->quit.empty()) {
            impl_->quit.back() = true;
        }
        impl_->WakeWaiter();
    }
    impl_->cv.notify_all();
}

LoopWaiter* MessageLoop::SetWaiter(LoopWaiter* waiter) {
    std::lock_guard lock(impl_->mu);
    return std::exchange(impl_->waiter, waiter);
}

int MessageLoop::Depth() const {
    std::lock_guard lock(impl_->mu);
    return static_cast<int>(impl_->quit.size());
}

void ProcessMessages() {
    if (detail::WhereAmI() == detail::LoopPlace::LoopThread) {
        MessageLoop::Current()->ProcessMessages();
    }
}

void Synchronize(const std::function<void()>& call) {
    enum class Where { NoLoop, Here, Queued } where = Where::NoLoop;
    std::shared_ptr<SyncCall> pending;
    {
        std::lock_guard global(g_loop_mu);
        if (g_loop != nullptr) {
            MessageLoop::Impl& impl = g_loop->impl();
            if (impl.thread == std::this_thread::get_id()) {
                where = Where::Here;
            } else {
                where = Where::Queued;
                pending = std::make_shared<SyncCall>();
                pending->call = &call;
                {
                    std::lock_guard lock(impl.mu);
                    impl.sync.push_back(pending);
                    impl.WakeWaiter();
                }
                impl.cv.notify_all();
            }
        }
    }
    switch (where) {
        case Where::Here:
            call();
            return;
        case Where::NoLoop: {
            // No UI thread: calls from all threads take turns, each on its own thread.
            static std::recursive_mutex no_loop_mu;
            std::lock_guard turn(no_loop_mu);
            call();
            return;
        }
        case Where::Queued:
            break;
    }
    std::exception_ptr error;
    {
        std::unique_lock lock(pending->mu);
        pending->cv.wait(lock, [&] { return pending->done; });
        // Taken out, so that the exception lives and dies on this thread whoever drops the record last.
        error = std::move(pending->error);
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace runtime
