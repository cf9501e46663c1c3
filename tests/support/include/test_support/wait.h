#pragma once
// A bounded wait for something another thread brings about. Header only and free of the test framework, so
// that a benchmark can use it too.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` every `step` until it holds; false once `bound` has passed. The bound is real time and only
// ends a wait that would otherwise hang: no test may read anything into how long a wait took.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace test_support
