// The program kudsquillon-host: it loads the driver, runs until told to quit, and unloads it with no kernel
// thread and no socket left behind; a client that parks event reads by the hundred under a low descriptor
// limit leaves it running and answering others; a port of its held by another program, and a bus key it
// cannot use, are said on standard error.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "iokit/IOKitLib.h"
#include "protocol/lanvio_user_client.h"
#include "protocol/user_client_transport.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/held_udp_port.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/started_program.h"
#include "test_support/user_client_raw.h"
#include "test_support/wait.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;

// The host as a child, its standard input and output on pipes; with `maxDescriptors`, at most that many
// descriptors.
class HostProcess {
  public:
    explicit HostProcess(rlim_t maxDescriptors = 0) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (maxDescriptors != 0) {
                const rlimit limit{maxDescriptors, maxDescriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(KUDSQUILLON_HOST_PATH, KUDSQUILLON_HOST_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~HostProcess() {
        if (Alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ::close(in_);
        ::close(out_);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Reads what it prints until `text` shows or it ends (within a bound that only catches a hang).
    bool Printed(const std::string& text) {
        char buf[512];
        test_support::WaitUntil(
            [&] {
                pollfd p{out_, POLLIN, 0};
                while (printed_.find(text) == std::string::npos && ::poll(&p, 1, 0) > 0) {
                    const ssize_t n = ::read(out_, buf, sizeof(buf));
                    if (n <= 0) {
                        return true;  // it ended
                    }
                    printed_.append(buf, static_cast<std::size_t>(n));
                }
                return printed_.find(text) != std::string::npos;
            },
            std::chrono::seconds(60));
        return printed_.find(text) != std::string::npos;
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        static_cast<void>(::write(in_, text.data(), text.size()));
    }
    void Signal(int signal) const { ::kill(pid_, signal); }
    bool Alive() { return pid_ > 0 && !ended_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }
    // Reads what it prints until it ends and answers its wait status (a bounded wait, then it is killed).
    int End() {
        Printed(std::string(1, '\0'));  // nothing it prints: read to its end
        test_support::WaitUntil([&] { return !Alive(); }, std::chrono::seconds(60));
        if (Alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ended_ = true;
        return status_;
    }
    // Its thread count, from the kernel's view of it.
    int Threads() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Threads:", 0) == 0) {
                return std::stoi(line.substr(8));
            }
        }
        return -1;
    }
    const std::string& printed() const { return printed_; }
    std::string status() const {
        return WIFSIGNALED(status_) ? "ended by signal " + std::to_string(WTERMSIG(status_))
                                    : "exit " + std::to_string(WEXITSTATUS(status_));
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string printed_;
};

struct HostRun {
    int status = -1;
    std::string out;
};

// Runs the host, waits for its "loaded" line, sends `command` (a line, or a signal when empty) and collects
// what it prints until it ends.
HostRun RunHost(const std::string& command, int signal = 0) {
    HostProcess host;
    if (host.Printed("loaded")) {
        if (signal != 0) {
            host.Signal(signal);
        } else {
            host.Send(command);
        }
    }
    HostRun run;
    run.status = host.End();
    run.out = host.printed();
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

// A client program parks far more event reads than the host takes, while the host may hold no more than 256
// descriptors: the host answers the excess busy, holds no thread for a parked read, stays up, and answers
// another client's calls.
TEST_F(HostProgramTest, AClientParkingEventReadsLeavesTheHostAnsweringOthers) {
    char tmpl[] = "/tmp/host-park-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    const std::string path = base + "/host/uc.sock";
    ::setenv(iokit::kUserClientSocketVariable, path.c_str(), 1);
    HostProcess host(256);
    ASSERT_TRUE(host.Printed("loaded ")) << host.printed();
    // The socket is served once the driver is loaded.
    io_service_t service = 0;
    ASSERT_TRUE(WaitUntil([&] {
        service =
            IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("qn_uds_lanvio_controller"));
        return service != 0;
    }));
    io_connect_t utility = 0;
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &utility), kIOReturnSuccess);
    IOObjectRelease(service);
    const int threadsBefore = host.Threads();

    // 40 connections with 20 event reads each: 800 reads, where the host takes 32 connections, 16 calls under
    // way on each and 64 parked calls past each connection's first.
    std::vector<int> hostile;
    int refusedConnections = 0;
    for (int i = 0; i < 40; ++i) {
        IOReturn result = kIOReturnError;
        const int fd = test_support::RawUserClientOpen(path, "qn_uds_lanvio_controller", result);
        ASSERT_GE(fd, 0);
        if (result == kIOReturnSuccess) {
            hostile.push_back(fd);
            continue;
        }
        EXPECT_EQ(result, kIOReturnBusy) << "connection " << i;
        ++refusedConnections;
        ::close(fd);
    }
    EXPECT_EQ(hostile.size(), 31u) << "the utility holds the 32nd place";
    EXPECT_EQ(refusedConnections, 9);
    for (const int fd : hostile) {
        for (std::uint32_t id = 2; id < 22; ++id) {
            ASSERT_TRUE(test_support::RawUserClientCall(fd, id, protocol::IoLanvioCmdGetEvent,
                                                        protocol::kLanvioStructSize));
        }
    }
    // The reads the host does not take are answered busy at once; those it parks are answered by its idle
    // tick, one a second. What stays unanswered is what it parks: no more than it takes.
    const int sent = static_cast<int>(hostile.size()) * 20;
    const int parkable = 64 + static_cast<int>(hostile.size());
    std::vector<int> answers(hostile.size(), 0);
    int busy = 0;
    std::vector<std::uint8_t> in(protocol::kMaxUserClientMessage);
    const auto unanswered = [&] {
        int n = sent;
        for (const int a : answers) {
            n -= a;
        }
        return n;
    };
    const bool settled = WaitUntil(
        [&] {
            for (std::size_t i = 0; i < hostile.size(); ++i) {
                for (ssize_t n = 0; (n = ::recv(hostile[i], in.data(), in.size(), MSG_DONTWAIT)) > 0;) {
                    const auto reply = protocol::DecodeUserClientReply(
                        protocol::ConstBytes(in.data(), static_cast<std::size_t>(n)));
                    ++answers[i];
                    busy += reply && reply->result == kIOReturnBusy ? 1 : 0;
                }
            }
            return !host.Alive() || unanswered() <= parkable;
        },
        60'000);
    ASSERT_TRUE(host.Alive()) << "the host ended (" << host.status() << "):\n" << host.printed();
    EXPECT_TRUE(settled) << unanswered() << " reads unanswered, more than the " << parkable
                         << " the host parks";
    EXPECT_GE(busy, sent - parkable - 60) << "too few reads answered busy";
    EXPECT_LE(host.Threads() - threadsBefore, 16 + 32) << "parked reads hold threads";

    // Another client's calls are answered.
    std::vector<std::uint8_t> out(protocol::kLanvioStructSize);
    IOByteCount size = out.size();
    EXPECT_EQ(
        IOConnectMethodScalarIStructureO(utility, protocol::IoLanvioCmdGetVersion, 0, &size, out.data()),
        kIOReturnSuccess);
    const auto version = protocol::DecodeLanvioVersion(std::span<const std::uint8_t>(out.data(), size));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 63u);
    size = out.size();
    EXPECT_EQ(
        IOConnectMethodScalarIStructureO(utility, protocol::IoLanvioCmdGetBusList, 0, &size, out.data()),
        kIOReturnSuccess);
    EXPECT_GE(size, 4u);

    for (const int fd : hostile) {
        ::close(fd);
    }
    EXPECT_EQ(IOServiceClose(utility), kIOReturnSuccess);
    host.Send("quit");
    const int status = host.End();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host.status() << "\n" << host.printed();
    EXPECT_NE(host.printed().find("unloaded clean"), std::string::npos) << host.printed();
    ::unsetenv(iokit::kUserClientSocketVariable);
    ::rmdir((base + "/host").c_str());
    ::rmdir(base.c_str());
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

// Without a bus key it can use the driver reaches no server's devices. Once servers announce themselves the
// host says why on standard error, once, whatever is wrong with the key file, and goes on serving.
TEST_F(HostProgramTest, ABusKeyItCannotUseIsSaidOnceWhenServersAnnounceThemselves) {
    const KeyFile serversKey;
    const std::string config =
        "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
        "bus_key_file = " +
        serversKey.path() +
        "\n[server beta]\naddress = 10.78.0.10\nmac = 02:5a:00:78:00:10\nname = SIM-BETA\n"
        "bus_key_file = " +
        serversKey.path() + "\n";
    sim::SimConfig parsed;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::ParseConfig(config, "key.conf", parsed, errors)) << errors.front();
    sim::Simulator servers(parsed);
    std::string error;
    bool started = false;
    std::thread([&] { started = test_support::EnterPeerNamespace() && servers.Start(error); }).join();
    ASSERT_TRUE(started) << error;

    struct Case {
        const char* what;
        mode_t mode;  // of the key file planted; 0: none there
        const char* said;
    };
    const Case cases[] = {
        {"no key file", 0, "cannot open: No such file or directory"},
        {"a key file others may read", 0644, "must be readable by its owner only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test_support::ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
        const std::string key = (scratch / "bus.key").string();
        if (c.mode != 0) {
            std::ifstream good(serversKey.path());
            std::ofstream(key) << good.rdbuf();
            ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        }
        const std::string socket = (scratch / "uc.sock").string();
        ::setenv(iokit::kUserClientSocketVariable, socket.c_str(), 1);
        test_support::StartedProgram host(
            KUDSQUILLON_HOST_PATH, {}, {"IOKIT_USER_CLIENT_SOCKET=" + socket, "KUDSQUILLON_KEY_FILE=" + key});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(WaitUntil([&] { return host.Out().find("loaded ") != std::string::npos; }, 60'000))
            << host.Err();
        // Both servers announce themselves, twice; the host lists them once it has taken every announcement.
        std::size_t listed = 0;
        const bool heard = test_support::WaitUntil(
            [&] {
                for (const char* server : {"alpha", "beta"}) {
                    std::string problem;
                    static_cast<void>(servers.Announce(server, 173, problem));
                }
                const io_service_t service = IOServiceGetMatchingService(
                    kIOMasterPortDefault, IOServiceMatching("qn_uds_lanvio_controller"));
                io_connect_t connect = 0;
                if (service == 0 ||
                    IOServiceOpen(service, mach_task_self(), 0, &connect) != kIOReturnSuccess) {
                    IOObjectRelease(service);
                    return false;
                }
                IOObjectRelease(service);
                std::vector<std::uint8_t> out(protocol::kLanvioStructSize);
                IOByteCount size = out.size();
                if (IOConnectMethodScalarIStructureO(connect, protocol::IoLanvioCmdGetBusList, 0, &size,
                                                     out.data()) == kIOReturnSuccess) {
                    listed = protocol::DecodeBusListInformation(
                                 std::span<const std::uint8_t>(out.data(),
                                                               std::min<std::size_t>(size, out.size())))
                                 .size();
                }
                IOServiceClose(connect);
                return listed == 2;
            },
            60s, 100ms);
        EXPECT_TRUE(heard) << listed << " servers listed";
        const std::string notice = "kudsquillon-host: bus key file " + key + ": " + c.said;
        EXPECT_TRUE(host.WaitForErr(notice, 60s)) << host.Err();
        host.Send("quit");
        EXPECT_EQ(host.Wait(), 0) << host.Err();
        const std::string err = host.Err();
        std::size_t times = 0;
        for (std::size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1)) {
            ++times;
        }
        EXPECT_EQ(times, 1u) << err;
        EXPECT_NE(err.find("no server's devices can be reached"), std::string::npos) << err;
        ::unsetenv(iokit::kUserClientSocketVariable);
    }
    servers.Stop();
}

}  // namespace
}  // namespace driver_test
