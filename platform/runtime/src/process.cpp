/*
 * Starts a program with posix_spawn and tracks the child through a ChildProcess that holds its pid
 * and a pidfd. Start builds the argument vector, spawns with the inherited environment and opens
 * the pidfd at once. Wait and TryWait reap with waitpid and cache the status, so later calls
 * return it without asking the kernel. Moves hand over pid, descriptor and status and leave the
 * source at -1, so the source's destructor closes nothing. ExitCodeOf folds a wait status into a
 * shell-style exit code.
 */
#include "runtime/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace runtime {

namespace {

int OpenPidFd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    Close();
}

// Only the descriptor is closed here; the child is not reaped, and a cached status_ is kept.
void ChildProcess::Close() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
    pidfd_ = -1;
    pid_ = -1;
}

ChildProcess ChildProcess::Start(const std::string& program, const std::vector<std::string>& argv,
                                 std::error_code& error, const std::string& working_directory) {
    error.clear();
    // With an empty argv, the program path doubles as argv[0]. The char* vector points into
    // `args`, which must outlive the posix_spawn call.
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
    std::vector<char*> raw;
    raw.reserve(args.size() + 1);
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so `program` must be a path to the executable.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::error_code(rc, std::generic_category());
        return {};
    }
    ChildProcess child;
    child.pid_ = pid;
    // Not reaped yet, so the pid cannot have been reused: the descriptor names this child.
    child.pidfd_ = OpenPidFd(pid);
    // FD_CLOEXEC keeps the pidfd out of programs spawned later.
    if (child.pidfd_ >= 0) {
        ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    }
    return child;
}

int ChildProcess::Wait() {
    if (status_) {
        return *status_;
    }
    if (pid_ <= 0) {
        return -1;
    }
    int status = 0;
    pid_t r = 0;
    do {
        // EINTR restarts the wait. Any other outcome that is not this pid gives -1 and caches
        // nothing.
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return -1;
    }
    status_ = status;
    return status;
}

std::optional<int> ChildProcess::TryWait() {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, which leaves status_ empty.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
    }
    return status_;
}

int ExitCodeOf(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        // A death by signal maps to 128 plus the signal number: SIGTERM (15) gives 143. Stopped or
        // continued statuses give -1.
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

}  // namespace runtime
