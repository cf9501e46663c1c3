// The devserver-sim program: it serves the servers of its configuration on the servers' side of the sandbox,
// takes commands on standard input, prints what it does, and stops by each of its ways.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host_socket.h"
#include "protocol/discovery.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"

// Handed to posix_spawn, so the child inherits the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The program as a child process with its standard streams on pipes. The destructor kills what still runs.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int in[2], out[2], err[2];
        // If a pipe cannot be made, the constructor returns with pid_ at -1, so Started() is
        // false.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 onto 0, 1 and 2 gives the child copies without O_CLOEXEC, so only the standard
        // streams survive into the program; the original pipe ends close on exec.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // argv[0] is the program's own path, as a program expects.
        args.insert(args.begin(), DEVSERVER_SIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, DEVSERVER_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends, so closing stdin_ gives the program end of input,
        // and stdout reaches end of file once the program exits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }

    ~Program() {
        // Closes stdin first; a program that is still running is then killed and reaped, so no
        // zombie outlives the test.
        CloseStdin();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stdout_);
        close(stderr_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void Write(const std::string& line) {
        const std::string text = line + "\n";
        // An ASSERT here fails the test but returns only from Write.
        ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseStdin() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }

    // Reads output lines until one contains `fragment`; returns it. `bound` is wall-clock time against a
    // hang.
    std::optional<std::string> WaitForLine(const std::string& fragment,
                                           std::chrono::milliseconds bound = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // Each line taken off is appended to seen_ and dropped even when it does not match, so
            // a later call never sees lines that an earlier call passed over.
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.erase(lines_.begin());
                seen_ += line + "\n";
                if (line.find(fragment) != std::string::npos) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Also gives up at end of file, because ReadSome then returns false.
            if (left.count() <= 0 || !ReadSome(stdout_, partial_, static_cast<int>(left.count()))) {
                return std::nullopt;
            }
            std::size_t nl;
            // Splits complete lines off partial_: "ab\ncd" yields the line "ab" and leaves "cd"
            // waiting for its newline.
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }

    // Waits for the exit status (-1 when it did not end within `bound` or ended by a signal).
    int WaitExit(std::chrono::milliseconds bound = 20s) {
        int code = -1;
        test_support::WaitUntil(
            [&] {
                int status = 0;
                // WNOHANG makes waitpid return at once; only a return equal to pid_ means the
                // child ended and was reaped.
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    // A child ended by a signal reports -1, the same as a timeout.
                    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                    return true;
                }
                // Draining the output keeps the child from blocking on a full pipe.
                while (ReadSome(stdout_, partial_, 0)) {
                }
                return false;
            },
            bound);
        return code;
    }

    std::string Stderr() {
        std::string text;
        // Reads until 2 s pass with no data or until end of file, which gathers the stderr of a
        // program that has finished or stalled.
        while (ReadSome(stderr_, text, 2000)) {
        }
        return text;
    }
    const std::string& Seen() const { return seen_; }

  private:
    static bool ReadSome(int fd, std::string& into, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both mean there is no data now.
        if (poll(&p, 1, wait_ms) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        // A return of 0 from read is end of file: the writing end is closed.
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::string seen_;
};

std::vector<std::string> ServeSample(std::vector<std::string> more = {}) {
    // The sample configuration, with the program told to serve in the namespace named by
    // PORTAVO_PEER_NETNS; any extra flags follow.
    std::vector<std::string> args = {"--config", SIM_EXAMPLES_DIR "/two-servers.conf", "--netns",
                                     std::getenv("PORTAVO_PEER_NETNS")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(SimProgram, StopsByEachOfItsWays) {
    REQUIRE_NETWORK_SANDBOX();
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::function<void(Program&)> stop;
        const char* said;
    };
    // The duration case takes no action: with --duration 1 the program must stop on its own, and
    // --no-commands keeps it from reading standard input.
    const Case cases[] = {
        {"quit line", {}, [](Program& p) { p.Write("quit"); }, "stopped: quit"},
        {"end of input", {}, [](Program& p) { p.CloseStdin(); }, "stopped: end of input"},
        {"SIGTERM", {}, [](Program& p) { kill(p.Pid(), SIGTERM); }, "stopped: signal SIGTERM"},
        {"SIGINT", {}, [](Program& p) { kill(p.Pid(), SIGINT); }, "stopped: signal SIGINT"},
        {"duration", {"--duration", "1", "--no-commands"}, [](Program&) {}, "stopped: duration passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh program for each case, destroyed at the end of the iteration, so a case that
        // fails to stop is killed there.
        Program program(ServeSample(c.extra));
        ASSERT_TRUE(program.Started());
        // If start-up fails, the output seen so far is shown together with stderr.
        ASSERT_TRUE(program.WaitForLine("ready 3 servers")) << program.Seen() << program.Stderr();
        c.stop(program);
        EXPECT_TRUE(program.WaitForLine(c.said)) << program.Seen();
        // Every way of stopping must end with exit status 0.
        EXPECT_EQ(program.WaitExit(), 0);
    }
}

TEST(SimProgram, AnswersProbesAndTakesCommands) {
    REQUIRE_NETWORK_SANDBOX();
    std::string error;
    // With port 0 the prober gets an ephemeral port, so replies come back to it alone.
    auto prober = sim_test::HostSocket::Open("h0", 0, error);
    ASSERT_TRUE(prober) << error;
    // Bound to the discovery port on adapter h1 to catch what the program broadcasts in response
    // to the commands below.
    auto listener = sim_test::HostSocket::Open("h1", protocol::kDiscoveryPort, error);
    ASSERT_TRUE(listener) << error;

    Program program(ServeSample());
    ASSERT_TRUE(program.WaitForLine("ready 3 servers")) << program.Stderr();
    EXPECT_NE(program.Seen().find("server beta 10.77.0.11 on p0 mac 02:5a:00:77:00:11"), std::string::npos)
        << program.Seen();

    ASSERT_TRUE(prober->SendTo("255.255.255.255", protocol::kDiscoveryPort, sim_test::ProbeFrom(0)));
    // One probe from h0 is expected to draw two answers.
    for (int n = 0; n < 2; ++n) {
        const auto reply = prober->Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes.size(), protocol::kReplySize);
    }
    EXPECT_TRUE(program.WaitForLine("event [")) << "each event is printed";

    program.Write("bootup gamma");
    const auto notice = listener->Receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(protocol::BootUpText(notice->bytes), "SIM-GAMMA");
    EXPECT_TRUE(program.WaitForLine("ok bootup gamma"));

    program.Write("announce gamma short 60");
    const auto announcement = listener->Receive();
    ASSERT_TRUE(announcement);
    EXPECT_EQ(announcement->bytes.size(), 60u);

    program.Write("fault alpha late 250");
    EXPECT_TRUE(program.WaitForLine("ok fault alpha late 250"));
    // Bad commands print an error line and the program keeps running, as the later commands show.
    program.Write("announce nobody");
    EXPECT_TRUE(program.WaitForLine("error: no server 'nobody'"));
    program.Write("announce alpha short 173");
    EXPECT_TRUE(program.WaitForLine("error: a short announcement is 1 to 172 bytes"));
    program.Write("dance");
    EXPECT_TRUE(program.WaitForLine("error: unknown command 'dance'"));
    program.Write("journal");
    // Journal entries are printed as indented lines that begin with "[", and the first one must be
    // the probe from h0's address.
    const auto probe_line = program.WaitForLine("  [");
    ASSERT_TRUE(probe_line);
    EXPECT_NE(probe_line->find("probe from 10.77.0.1:"), std::string::npos) << *probe_line;
    // quit still ends the program with status 0, so the bad commands before it did not stop it.
    program.Write("quit");
    EXPECT_EQ(program.WaitExit(), 0);
}

TEST(SimProgram, RefusesABadConfigurationWithFileAndLine) {
    char path[] = "/tmp/sim-bad-XXXXXX";
    // mkstemp replaces the six X's with a unique name and opens the file, so parallel runs do not
    // share it.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[server a]\naddress = 10.77.0.10\nmac = nope\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // No --netns and no sandbox requirement: the program must refuse the file on its own, with
    // exit status 2.
    Program program({"--config", path});
    EXPECT_EQ(program.WaitExit(), 2);
    EXPECT_NE(program.Stderr().find(std::string(path) + ":3: mac:"), std::string::npos);
    unlink(path);
}

}  // namespace
