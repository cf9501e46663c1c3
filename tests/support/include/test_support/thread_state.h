#pragma once
// Lets a test act on a thread only once it really sleeps in the kernel (its wait has begun), without guessing
// with real-time delays.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>

#include "test_support/wait.h"

namespace test_support {

inline pid_t CurrentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The scheduler state letter of a thread of this process ('R', 'S', ...), or '?' once it is gone.
inline char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Whether thread `tid` sleeps (or has ended) by `bound`. Call it after the thread said it is about to enter
// the wait under test.
[[nodiscard]] inline bool WaitUntilSleeping(pid_t tid, std::chrono::milliseconds bound = kWaitBound) {
    return WaitUntil(
        [tid] {
            const char s = ThreadState(tid);
            return s == 'S' || s == '?';
        },
        bound);
}

// The same for a thread that puts its id into `tid` once it runs: first the id, then the sleep.
[[nodiscard]] inline bool WaitUntilSleeping(const std::atomic<pid_t>& tid,
                                            std::chrono::milliseconds bound = kWaitBound) {
    return WaitUntil([&tid] { return tid.load() != 0; }, bound) && WaitUntilSleeping(tid.load(), bound);
}

// The number of the system call thread `tid` is in, or -1 while it runs outside one (or is gone).
inline long ThreadSyscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) {
        return -1;
    }
    return nr;
}

// Waits until thread `tid` sleeps inside one of `calls` (a blocking receive, a poll), at most `bound`; false
// when the bound passed first. The bound only ends a wait that would hang.
inline bool WaitUntilSleepingIn(pid_t tid, std::initializer_list<long> calls,
                                std::chrono::milliseconds bound = kWaitBound) {
    return WaitUntil(
        [tid, calls] {
            if (ThreadState(tid) != 'S') {
                return false;
            }
            const long nr = ThreadSyscall(tid);
            for (const long call : calls) {
                if (nr == call) {
                    return true;
                }
            }
            return false;
        },
        bound);
}

}  // namespace test_support
