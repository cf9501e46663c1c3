#pragma once
// One portavo program run by a test inside its network sandbox, under a computer name of its own (a UTS
// namespace of its own), with its own settings and single-instance folder, worked through the lines its text
// input takes and watched through the windows it prints.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/wait.h"

extern char** environ;

namespace shell_test {

// One portavo, its standard input a pipe of the test, its standard output read into a buffer as it comes.
class RunningPortavo {
  public:
    // `env` adds to (and overrides) the test's own environment; standard error goes to `errorFile`, or
    // nowhere when it is empty.
    RunningPortavo(const std::string& computerName, const std::string& folder,
                   const std::vector<std::string>& env, const std::string& errorFile = "")
        : name_(computerName) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> envStore;
        // The settings below replace what the test's own environment says for them (the first entry of a
        // name is the one a program reads).
        const auto setHere = [&env](std::string_view entry) {
            for (const std::string_view name : {"PORTAVO_UI=", "PORTAVO_REGISTRY_DIR=", "XDG_RUNTIME_DIR="}) {
                if (entry.starts_with(name)) {
                    return true;
                }
            }
            for (const std::string& own : env) {
                const std::string_view name = std::string_view(own).substr(0, own.find('=') + 1);
                if (entry.starts_with(name)) {
                    return true;
                }
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!setHere(*e)) {
                envStore.emplace_back(*e);
            }
        }
        envStore.insert(envStore.end(), env.begin(), env.end());
        envStore.push_back("PORTAVO_UI=text");
        envStore.push_back("PORTAVO_REGISTRY_DIR=" + folder + "/registry");
        envStore.push_back("XDG_RUNTIME_DIR=" + folder);
        std::vector<char*> envp;
        for (auto& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = PORTAVO_BINARY;
        char* argv[] = {program.data(), nullptr};
        const int devNull = errorFile.empty()
                                ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test process runs threads.
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name_.data(), name_.size()) != 0 ||
                ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(devNull, 2) < 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~RunningPortavo() {
        if (input_ >= 0) {
            ::close(input_);
        }
        // A bound against a program that does not end; its orderly end is not what most tests check.
        End(std::chrono::seconds(30));
        if (output_ >= 0) {
            ::close(output_);
        }
    }

    // Sends SIGTERM and waits until the program has ended, at most `bound` (then it is killed): its exit
    // status as waitpid gives it, or -1 when it had to be killed or had ended before.
    int End(std::chrono::seconds bound) {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        pid_t done = 0;
        test_support::WaitUntil([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; }, bound);
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return done > 0 ? status : -1;
    }
    RunningPortavo(const RunningPortavo&) = delete;
    RunningPortavo& operator=(const RunningPortavo&) = delete;

    bool Started() const { return pid_ > 0 && input_ >= 0; }
    const std::string& Name() const { return name_; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << name_;
    }

    // The window `form` as the program prints it now ("" while it is hidden).
    std::string Show(const std::string& form) {
        const std::size_t mark = output_text_.size();
        Send("show " + form);
        Send("show end-of-show");
        const std::string sentinel = "input: show end-of-show: no such form\n";
        bool ended = false;
        test_support::WaitUntil(
            [&] {
                ended = !ReadSome(0);
                return ended || output_text_.find(sentinel, mark) != std::string::npos;
            },
            std::chrono::seconds(30));
        if (output_text_.find(sentinel, mark) == std::string::npos) {
            return "(no answer from " + name_ + ")";
        }
        const std::size_t header = output_text_.find("---- " + form + " ----\n", mark);
        if (header == std::string::npos) {
            return "";
        }
        // Up to the sentinel, less any print of the main window the backend made meanwhile.
        std::string block;
        std::size_t at = header;
        const std::size_t end = output_text_.find(sentinel, mark);
        bool skipping = false;
        while (at < end) {
            const std::size_t nl = output_text_.find('\n', at);
            const std::string line = output_text_.substr(at, nl - at + 1);
            if (line.rfind("==== ", 0) == 0) {
                skipping = true;
            } else if (line.rfind("---- ", 0) == 0) {
                skipping = false;
            }
            if (!skipping) {
                block += line;
            }
            at = nl + 1;
        }
        return block;
    }

    // Asks for the window until what it shows holds `done`; false once `bound` of real time has passed (a
    // bound against a hang, never a measurement).
    bool ShowsUntil(const std::string& form, const std::function<bool(const std::string&)>& done,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
        return test_support::WaitUntil(
            [&] {
                last_ = Show(form);
                return done(last_);
            },
            bound, std::chrono::milliseconds(100));
    }
    bool Shows(const std::string& form, const std::string& text) {
        return ShowsUntil(form, [&](const std::string& shown) { return Has(shown, text); });
    }
    static bool Has(const std::string& shown, const std::string& text) {
        return shown.find(text) != std::string::npos;
    }
    const std::string& Last() const { return last_; }

  private:
    // Reads what has come within `ms`; false when the output has ended.
    bool ReadSome(int ms) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            return true;
        }
        char buffer[8192];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string name_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
    std::string last_;
};

}  // namespace shell_test
