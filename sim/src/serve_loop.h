#pragma once
// The thread behind each of the simulator's socket loops: it serves one round after another until the round
// says to stop or the thread is terminated.

#include <functional>
#include <utility>

#include "runtime/thread.h"

namespace sim {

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

}  // namespace sim
