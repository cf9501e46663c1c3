#pragma once
// The thread behind each of the simulator's socket loops, and the life cycle the services share around it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/thread.h"

namespace sim {

// Serves one round after another until the round says to stop or the thread is terminated.
class ServeLoop : public runtime::Thread {
  public:
    explicit ServeLoop(std::function<bool()> serve_once) : serve_once_(std::move(serve_once)) {}

  protected:
    void Execute() override {
        while (PausePoint() && serve_once_()) {
        }
    }

  private:
    std::function<bool()> serve_once_;
};

// A service's start and stop: Start readies its sockets and runs its rounds on a serve loop; Stop joins the
// loop before the service takes the sockets down. A service's Start and Stop never overlap. `mu` is the
// service's lock, which its rounds take: the loop is never joined while it is held.
class ServeLife {
  public:
    explicit ServeLife(std::mutex& mu) : mu_(mu) {}
    ServeLife(const ServeLife&) = delete;
    ServeLife& operator=(const ServeLife&) = delete;

    // Runs `open` under `mu` and, when it succeeds, starts the loop. False when `open` failed (it says why in
    // its caller's error) or the loop runs already (`error` = `already`).
    bool Start(std::string& error, std::string_view already, const std::function<bool()>& open,
               std::function<bool()> serve_once) {
        std::lock_guard life(lifecycle_);
        std::unique_lock lock(mu_);
        if (thread_) {
            error = already;
            return false;
        }
        if (!open()) {
            return false;
        }
        thread_ = runtime::MakeThread<ServeLoop>(std::move(serve_once));
        lock.unlock();
        thread_->Start();
        return true;
    }

    // Takes the loop away under `mu` (`taken` runs there too), joins it, then runs `close`, which takes `mu`
    // itself where it needs it.
    void Stop(const std::function<void()>& close, const std::function<void()>& taken = {}) {
        std::lock_guard life(lifecycle_);
        std::unique_ptr<ServeLoop> thread;
        {
            std::lock_guard lock(mu_);
            thread = std::move(thread_);
            if (taken) {
                taken();
            }
        }
        thread.reset();  // terminates and joins
        close();
    }

    // Both with `mu` held: whether the loop was started and not stopped, and whether it still serves.
    bool Started() const { return thread_ != nullptr; }
    bool Serving() const { return thread_ != nullptr && !thread_->Finished(); }

  private:
    std::mutex lifecycle_;
    std::mutex& mu_;
    std::unique_ptr<ServeLoop> thread_;
};

}  // namespace sim
