// fsync for the test programs that link it: the C library's, unless a rule of sync_faults.h says otherwise.
#include "test_support/sync_faults.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

namespace test_support {
namespace {

// State shared under mu by the guards and the fsync below. There is one hold rule and one fail
// rule at a time, and a newer guard's rule replaces the older one. holding marks an fsync that is
// parked; released lets it go on.
struct Rules {
    std::mutex mu;
    std::condition_variable cv;
    SyncMatch hold;
    bool holding = false;
    bool released = false;
    SyncMatch fail;
    int error = 0;
    int failed = 0;
};

// Made once and never freed, so fsync can still reach it while the process exits.
Rules& TheRules() {
    static Rules& rules = *new Rules;
    return rules;
}

std::string PathOf(int fd) {
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the string takes its length from n. An unreadable descriptor
    // gives an empty path, which the rules then see.
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

HeldSync::HeldSync(SyncMatch match) {
    Rules& r = TheRules();
    std::lock_guard lock(r.mu);
    r.hold = std::move(match);
    r.holding = false;
    r.released = false;
}

// Releasing first lets a parked fsync go on before its rule is dropped.
HeldSync::~HeldSync() {
    Release();
    Rules& r = TheRules();
    std::lock_guard lock(r.mu);
    r.hold = nullptr;
}

bool HeldSync::WaitHeld(std::chrono::milliseconds bound) {
    Rules& r = TheRules();
    std::unique_lock lock(r.mu);
    return r.cv.wait_for(lock, bound, [&r] { return r.holding; });
}

void HeldSync::Release() {
    Rules& r = TheRules();
    {
        std::lock_guard lock(r.mu);
        r.released = true;
    }
    r.cv.notify_all();
}

FailedSync::FailedSync(SyncMatch match, int error) {
    Rules& r = TheRules();
    std::lock_guard lock(r.mu);
    r.fail = std::move(match);
    r.error = error;
    r.failed = 0;
}

FailedSync::~FailedSync() {
    Rules& r = TheRules();
    std::lock_guard lock(r.mu);
    r.fail = nullptr;
}

int FailedSync::Failed() const {
    Rules& r = TheRules();
    std::lock_guard lock(r.mu);
    return r.failed;
}

}  // namespace test_support

extern "C" int fsync(int fd) {
    using test_support::TheRules;
    auto& r = TheRules();
    {
        std::unique_lock lock(r.mu);
        // The path is looked up only when some rule could apply. The fail rule is tried before the
        // hold rule, so a path that matches both fails without parking. Only the first matching
        // fsync parks, and wait gives up mu meanwhile so that WaitHeld and Release can run.
        if (r.fail || (r.hold && !r.holding)) {
            const std::string path = test_support::PathOf(fd);
            if (r.fail && r.fail(path)) {
                ++r.failed;
                errno = r.error;
                return -1;
            }
            if (r.hold && !r.holding && r.hold(path)) {
                r.holding = true;
                r.cv.notify_all();
                r.cv.wait(lock, [&r] { return r.released; });
            }
        }
    }
    // Makes the system call directly, because this definition takes the place of the library's
    // fsync; calling fsync here would reach itself.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
