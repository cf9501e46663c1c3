#pragma once
// Lets a test act on a thread only once it really sleeps in the kernel (its wait has begun), without guessing
// with real-time delays.

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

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

// Returns once thread `tid` sleeps (or has ended). Call it after the thread said it is about to enter the
// wait under test.
inline void WaitUntilSleeping(pid_t tid) {
    for (char s = ThreadState(tid); s != 'S' && s != '?'; s = ThreadState(tid)) {
        std::this_thread::yield();
    }
}

}  // namespace test_support
