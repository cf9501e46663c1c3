// The program kudsquillon-host: it loads the driver, runs until told to quit, and unloads it with no kernel
// thread and no socket left behind.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "driver_fixture.h"
#include "test_support/held_udp_port.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/started_program.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;

struct HostRun {
    int status = -1;
    std::string out;
};

// Runs the host, waits for its "loaded" line, sends `command` (a line, or a signal when empty) and collects
// what it prints until it ends.
HostRun RunHost(const std::string& command, int signal = 0) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(KUDSQUILLON_HOST_PATH, KUDSQUILLON_HOST_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    HostRun run;
    bool sent = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        if (!sent && run.out.find("loaded") != std::string::npos) {
            sent = true;
            if (signal != 0) {
                ::kill(pid, signal);
            } else {
                const std::string line = command + "\n";
                static_cast<void>(::write(in[1], line.data(), line.size()));
            }
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

class HostProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_NETWORK_SANDBOX(); }
};

TEST_F(HostProgramTest, QuitUnloadsTheDriverCleanly) {
    const HostRun run = RunHost("quit");
    EXPECT_NE(run.out.find("loaded qn_uds_lanvio_controller"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("unloaded clean"), std::string::npos) << run.out;
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST_F(HostProgramTest, SigtermUnloadsTheDriverCleanly) {
    const HostRun run = RunHost("", SIGTERM);
    EXPECT_NE(run.out.find("unloaded clean"), std::string::npos) << run.out;
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

// Another program holding the servers' port (portavo, in the same network namespace) keeps the driver deaf:
// the host says so on standard error, whichever way the port is held, and still unloads cleanly.
TEST_F(HostProgramTest, APortHeldByAnotherProgramIsSaidOnStandardError) {
    struct Case {
        const char* how;
        const char* adapter;
    };
    const Case cases[] = {{"on every address", ""}, {"on one adapter, as portavo holds it", "h0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const test_support::HeldUdpPort other(7443, false, c.adapter);
        ASSERT_TRUE(other.held());
        const test_support::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
        test_support::StartedProgram host(KUDSQUILLON_HOST_PATH, {},
                                          {"IOKIT_USER_CLIENT_SOCKET=" + (scratch / "uc.sock").string()});
        ASSERT_TRUE(host.Started());
        EXPECT_TRUE(host.WaitForErr("kudsquillon-host: UDP port 7443 is held by another program", 60s))
            << host.Err();
        host.Send("quit");
        EXPECT_EQ(host.Wait(), 0) << host.Err();
        EXPECT_NE(host.Out().find("unloaded clean"), std::string::npos) << host.Out();
    }
}

}  // namespace
}  // namespace driver_test
