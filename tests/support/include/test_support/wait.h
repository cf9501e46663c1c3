#pragma once
// The one bounded wait of the tests for something another thread, a process or a peer brings about. Header
// only and free of the test framework, so that a benchmark can use it too.
//
// A wait looks, and sleeps between looks: it never spins (on a machine of two cores a spinning test takes the
// core the thread it waits for needs) and never waits without a bound. The bound is real time and only ends a
// wait that would otherwise hang: no test may read anything into how long a wait took. Where a look has work
// of its own to do (serve the message loop, move a virtual clock), the look does it and then says whether the
// wait is over.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// Long enough for anything a loaded machine of two cores brings about; a wait that passes it is a hang.
inline constexpr std::chrono::milliseconds kWaitBound{30'000};
inline constexpr std::chrono::microseconds kWaitStep{2'000};

// Looks at `done` every `step` until it holds; false once `bound` has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound,
                      std::chrono::microseconds step = kWaitStep) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// For a wait that cannot be given a bound of its own, because the call that waits is what is under test (a
// message loop's blocked run that only a wake from another thread can end, the join of a thread that waits
// for it): for as long as the guard lives, it watches. Should `bound` pass first, it says on standard error
// what hung and ends the program, which would otherwise hang with no word of what went wrong.
class HangGuard {
  public:
    explicit HangGuard(std::string what, std::chrono::milliseconds bound = kWaitBound)
        : what_(std::move(what)), watcher_([this, bound] { Watch(bound); }) {}
    ~HangGuard() {
        {
            std::lock_guard lock(mu_);
            over_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

  private:
    void Watch(std::chrono::milliseconds bound) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, bound, [this] { return over_; })) {
            std::fprintf(stderr, "hung for %lld ms: %s\n", static_cast<long long>(bound.count()),
                         what_.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    std::string what_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool over_ = false;
    std::thread watcher_;  // last: it starts once everything it reads is in place
};

}  // namespace test_support
