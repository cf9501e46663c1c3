// The program kudsquillon-host: it loads the driver, runs until told to quit, and unloads it with no kernel
// thread and no socket left behind; a client that parks event reads by the hundred under a low descriptor
// limit leaves it running and answering others.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "iokit/IOKitLib.h"
#include "protocol/lanvio_user_client.h"
#include "protocol/user_client_transport.h"
#include "test_support/sandbox.h"

namespace driver_test {
namespace {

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

// The host as a child with at most `maxDescriptors` descriptors, its standard input and output on pipes.
class LimitedHost {
  public:
    explicit LimitedHost(rlim_t maxDescriptors) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const rlimit limit{maxDescriptors, maxDescriptors};
            ::setrlimit(RLIMIT_NOFILE, &limit);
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
    ~LimitedHost() {
        if (Alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ::close(in_);
        ::close(out_);
    }

    // Reads what it printed until `text` shows or it ends (within a bound that only catches a hang).
    bool Printed(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[512];
        while (printed_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(out_, buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            printed_.append(buf, static_cast<std::size_t>(n));
        }
        return printed_.find(text) != std::string::npos;
    }
    bool Alive() { return pid_ > 0 && !ended_ && ::waitpid(pid_, &status_, WNOHANG) == 0; }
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
    // Asks it to quit and answers its exit status (-1 when it did not end).
    int Quit() {
        static_cast<void>(::write(in_, "quit\n", 5));
        Printed("unloaded");
        for (int i = 0; i < 600 && ::waitpid(pid_, &status_, WNOHANG) == 0; ++i) {
            ::poll(nullptr, 0, 100);
        }
        ended_ = true;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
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

// A connection of a client made by hand, so that one thread can keep many calls under way on it.
int RawOpen(const std::string& path, IOReturn& result) {
    result = kIOReturnIPCError;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    const timeval bound{30, 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    protocol::UserClientRequest open;
    open.op = protocol::UserClientOp::Open;
    open.id = 1;
    open.className = "qn_uds_lanvio_controller";
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(open);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::vector<std::uint8_t> in(protocol::kMaxUserClientMessage);
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 0 && errno == ECONNRESET) {
        n = ::recv(fd, in.data(), in.size(), 0);  // a host that closed before reading our request
    }
    const auto reply = protocol::DecodeUserClientReply(
        protocol::ConstBytes(in.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
    if (reply) {
        result = reply->result;
    }
    return fd;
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
    LimitedHost host(256);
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
        const int fd = RawOpen(path, result);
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
            protocol::UserClientRequest call;
            call.op = protocol::UserClientOp::Call;
            call.id = id;
            call.selector = protocol::IoLanvioCmdGetEvent;
            call.structureOutputSize = protocol::kLanvioStructSize;
            const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(call);
            ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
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
    EXPECT_EQ(host.Quit(), 0) << host.printed();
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

}  // namespace
}  // namespace driver_test
