#include "runtime/thread.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"

namespace runtime {

struct Thread::Impl {
    Thread* owner = nullptr;
    std::mutex mu;  // with cv: parking, and Pause/WaitFor off the UI thread
    std::condition_variable cv;
    std::atomic<bool> started{false};
    std::atomic<bool> terminated{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> pause_requested{false};
    std::atomic<bool> parked{false};
    detail::WakeFd wake;
    std::mutex join_mu;
    std::thread thread;

    // Everybody who may wait for a change of this thread's state looks again: Pause/WaitFor on a plain thread
    // (cv) and on the UI thread (the loop).
    void Announce() {
        { std::lock_guard lock(mu); }
        cv.notify_all();
        detail::WakeLoop();
    }
};

namespace {

thread_local Thread::Impl* tls_thread = nullptr;

}  // namespace

namespace detail {

const WakeFd& CurrentWake() {
    if (tls_thread != nullptr) {
        return tls_thread->wake;
    }
    thread_local WakeFd own;
    own.Renew();
    return own;
}

bool WakeRequested() {
    // Both requests persist: a terminated thread is on its way out and none of its waits blocks any more, and
    // a thread asked to pause keeps returning from waits until it reaches its pause point.
    return tls_thread != nullptr && (tls_thread->terminated || tls_thread->pause_requested);
}

}  // namespace detail

Thread::Thread() : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
}

// Execute is pure virtual and runs on the derived object, whose members are gone by the time this destructor
// runs: only the derived destructor can stop the thread safely. Stopping it here anyway (rather than letting
// std::thread end the program) keeps a forgotten stop from crashing at shutdown.
Thread::~Thread() {
    if (impl_->started) {
        Terminate();
        WaitFor();
    }
}

bool Thread::Start() {
    if (impl_->started.exchange(true)) {
        return true;
    }
    // A thread whose waits could never be woken (Terminate, Pause) is not started at all.
    if (!impl_->wake.valid()) {
        impl_->started = false;
        return false;
    }
    std::lock_guard lock(impl_->join_mu);
    try {
        impl_->thread = std::thread([impl = impl_] {
            tls_thread = impl.get();
            try {
                impl->owner->Execute();
            } catch (const std::exception& e) {
                DebugPrint("thread ended by an exception: %s", e.what());
            } catch (...) {
                DebugLog("thread ended by an exception");
            }
            tls_thread = nullptr;
            impl->finished = true;
            impl->Announce();
        });
    } catch (const std::system_error& e) {
        DebugPrint("no thread: %s", e.what());
        impl_->started = false;
        return false;
    }
    return true;
}

void Thread::Terminate() {
    impl_->terminated = true;
    impl_->wake.Signal();
    impl_->Announce();
}

bool Thread::Terminated() const {
    return impl_->terminated;
}
bool Thread::Started() const {
    return impl_->started;
}
bool Thread::Finished() const {
    return impl_->finished;
}

void Thread::WaitFor() {
    if (!impl_->started || tls_thread == impl_.get()) {
        return;  // nothing to join, or a thread waiting for itself
    }
    Impl& impl = *impl_;
    if (!detail::WaitServingSync([&impl] { return impl.finished.load(); })) {
        std::unique_lock lock(impl.mu);
        impl.cv.wait(lock, [&impl] { return impl.finished.load(); });
    }
    std::lock_guard lock(impl.join_mu);
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
}

void Thread::Pause() {
    Impl& impl = *impl_;
    impl.pause_requested = true;
    impl.wake.Signal();
    if (!impl.started || tls_thread == impl_.get()) {
        return;  // it parks at its first (next) pause point
    }
    const auto settled = [&impl] { return impl.parked.load() || impl.finished.load(); };
    if (!detail::WaitServingSync(settled)) {
        std::unique_lock lock(impl.mu);
        impl.cv.wait(lock, settled);
    }
}

void Thread::Resume() {
    impl_->pause_requested = false;
    impl_->Announce();
}

bool Thread::Paused() const {
    return impl_->pause_requested;
}

Thread* Thread::CurrentThread() {
    return tls_thread != nullptr ? tls_thread->owner : nullptr;
}

bool Thread::PausePoint() {
    Impl& impl = *impl_;
    if (impl.terminated) {
        return false;
    }
    if (!impl.pause_requested) {
        return true;
    }
    {
        std::lock_guard lock(impl.mu);
        impl.parked = true;
    }
    impl.Announce();
    {
        std::unique_lock lock(impl.mu);
        impl.cv.wait(lock, [&impl] { return !impl.pause_requested || impl.terminated; });
        impl.parked = false;
    }
    return !impl.terminated;
}

void Thread::Synchronize(const std::function<void()>& call) {
    runtime::Synchronize(call);
}

}  // namespace runtime
