#pragma once
// Programs started with an argument vector: never through a shell, never looked up on PATH. What a caller
// passes as an argument reaches the program as that one argument, whatever characters it holds.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace runtime {

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Leaves a child that still runs running: the program it belongs to may end before it (an installer
    // outlives its front end). Only the descriptor is closed.
    ~ChildProcess();

    // Starts `program` (a path) with `argv` (argv[0] first; empty: the program's path alone). Failure (no
    // such program, not executable) gives an empty object and sets `error`. `working_directory` empty: the
    // caller's.
    static ChildProcess Start(const std::string& program, const std::vector<std::string>& argv,
                              std::error_code& error, const std::string& working_directory = {});

    bool Valid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // A descriptor that turns readable once the child has ended (for poll and runtime::WaitFds); -1 for an
    // empty object.
    int EndDescriptor() const { return pidfd_; }

    // Blocks until the child ends and returns its wait status (as waitpid gives it). Later calls return the
    // same status. -1 for an empty object.
    int Wait();
    // The wait status when the child has ended, without blocking.
    std::optional<int> TryWait();

  private:
    void Close();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// The exit code of a wait status; 128 + the signal number for a child ended by a signal.
int ExitCodeOf(int wait_status);

}  // namespace runtime
