#pragma once
// Runs a program to its end with its standard output and error caught, for tests of what a program prints
// and answers. Header only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProgramRun {
    int exitCode = -1;  // -1: it did not start, was killed at the bound or died by a signal
    bool killedAtBound = false;
    std::string out;
    std::string err;
};

// What ends a run: the end of the output (the program and whatever it started that holds its standard output
// or error), or the program's own end, after which only what it wrote is read: a helper it leaves behind may
// live on for reasons of its own.
enum class RunUntil { OutputEnds, ProgramEnds };

// `program` with `args` (without argv[0]), standard input empty, `env` ("NAME=value") added to this process's
// environment. The bound is wall-clock time against a hang, not a measure of speed.
inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             std::chrono::seconds bound = std::chrono::seconds(60),
                             RunUntil until = RunUntil::OutputEnds) {
    ProgramRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The program's end is a descriptor that becomes readable when it ends.
    const int ended =
        until == RunUntil::ProgramEnds ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    std::array<pollfd, 3> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ended, POLLIN, 0}}};
    const std::array<std::string*, 2> sinks{&run.out, &run.err};
    bool timedOut = false;
    bool programEnded = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // Once the program has ended, what it wrote is all in the pipes: they are read until they are empty.
        if (::poll(fds.data(), fds.size(), programEnded ? 0 : static_cast<int>(left.count())) < 0) {
            continue;
        }
        if (fds[2].revents != 0) {
            programEnded = true;
            ::close(fds[2].fd);
            fds[2].fd = -1;
            continue;
        }
        if (programEnded && fds[0].revents == 0 && fds[1].revents == 0) {
            break;
        }
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.killedAtBound = timedOut;
    run.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace test_support
