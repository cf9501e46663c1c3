#pragma once
// A program a test starts and looks at while it runs: its standard input is a pipe the test writes lines to,
// its standard output and error go to files of a scratch folder, read whenever the test asks. It is stopped
// (SIGTERM, then SIGKILL after a bound) when the object goes, if the test has not stopped it. Header only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/scratch.h"
#include "test_support/wait.h"

extern char** environ;

namespace test_support {

class StartedProgram {
  public:
    // `program` with `args` (without argv[0]); `env` entries ("NAME=value") replace or add to this process's
    // environment.
    StartedProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}) {
        int in[2];
        if (folder_.path().empty() || ::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, OutFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& mine : env) {
                replaced = replaced || mine.rfind(name, 0) == 0;
            }
            if (!replaced) {
                envStore.push_back(entry);
            }
        }
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        input_ = in[1];
    }
    ~StartedProgram() {
        if (pid_ > 0) {
            Stop();
        }
        if (input_ >= 0) {
            ::close(input_);
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool Started() const { return pid_ > 0; }
    // Its process id while it runs (-1 once it has been waited for).
    pid_t Pid() const { return pid_; }
    // The signal that ended it, once Wait saw it end by one (0 otherwise).
    int EndSignal() const { return signal_; }
    std::string Out() const { return ReadText(OutFile()); }
    std::string Err() const { return ReadText(ErrFile()); }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ >= 0) {
            static_cast<void>(::write(input_, text.data(), text.size()));
        }
    }

    // Whether its standard error comes to hold `text` within `bound`.
    bool WaitForErr(const std::string& text, std::chrono::milliseconds bound) const {
        return WaitUntil([&] { return Err().find(text) != std::string::npos; }, bound,
                         std::chrono::milliseconds(20));
    }

    // Sends `signal` and waits for the end (see Wait).
    int Stop(int signal = SIGTERM, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
        return Wait(bound);
    }

    // Waits for the end: the exit code, or -1 when it died by a signal or had to be killed after `bound`.
    int Wait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound,
                                     std::chrono::milliseconds(20));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        signal_ = ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::filesystem::path OutFile() const { return folder_.path() / "out"; }
    std::filesystem::path ErrFile() const { return folder_.path() / "err"; }

    ScratchFolder folder_;
    pid_t pid_ = -1;
    int input_ = -1;
    int signal_ = 0;
};

}  // namespace test_support
