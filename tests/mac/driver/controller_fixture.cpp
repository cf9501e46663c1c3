/*
 * Provides the socket helpers and the controller fixture that the controller tests drive.
 * ProbePort opens a non-blocking listener and counts connections as it drains them. SilentPort
 * fills a zero-backlog listener's queue with one connection, so later connects get no answer.
 * ControllerTest::SetUp picks free ports, writes them to the settings and installs fixture
 * loopback addresses before Load starts the controller in a kernel host. Unload checks for
 * leftover threads and sockets. Announce and BootUp encode discovery payloads, which SendDatagram
 * sends from a chosen source address to the listener's port.
 */
#include "controller_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kudsquillon/controller.h"
#include "kudsquillon/discovery_listener.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/settings.h"
#include "protocol/discovery.h"

namespace driver_test {

ProbePort::ProbePort(const char* address, std::uint16_t port) {
    // SOCK_NONBLOCK makes accept return -1 at once when nothing is queued, and Accepted relies on
    // that to end its drain loop instead of blocking.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ipv4(address);
    // If either bind or listen fails, the descriptor is closed and fd_ becomes -1, so listening()
    // reports false and Accepted returns the count without touching a socket.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ProbePort::~ProbePort() {
    Close();
}

// Drains every queued connection, closing each one at once and counting it, and returns the
// running total when accept fails. For example, two connections pending at the first call and one
// more later give 2, then 3.
int ProbePort::Accepted() {
    for (;;) {
        // After Close, fd_ is -1, so the loop skips accept and returns the count so far.
        const int c = fd_ >= 0 ? ::accept(fd_, nullptr, nullptr) : -1;
        if (c < 0) {
            return accepted_;
        }
        ::close(c);
        ++accepted_;
    }
}

void ProbePort::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting fd_ makes Close idempotent, so the destructor after an explicit Close closes
        // nothing twice.
        fd_ = -1;
    }
}

int ConnectRefusals(const runtime::TraceCapture& trace) {
    // The exact trace text embeds the numeric ECONNREFUSED value; each line adds at most one,
    // however often the text appears in it.
    const std::string refused = "tcpClient: connect error " + std::to_string(ECONNREFUSED) + ".";
    int n = 0;
    for (const std::string& line : trace.Lines()) {
        n += line.find(refused) != std::string::npos ? 1 : 0;
    }
    return n;
}

SilentPort::SilentPort(const char* address, std::uint16_t port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ipv4(address);
    // With a backlog of 0, the queue holds only the filler's connection.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 0) != 0) {
        ::close(listen_);
        listen_ = -1;
        return;
    }
    // The one connection the queue takes; the next connect finds it full.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This is a blocking connect that the kernel completes from the backlog with no accept; on
    // failure filler_ is -1 and silent() reports false.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(filler_);
        filler_ = -1;
    }
}

SilentPort::~SilentPort() {
    for (int fd : {filler_, listen_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void ControllerTest::SetUp() {
    DriverTest::SetUp();
    probePort_ = FreeLocalPort(SOCK_STREAM);
    Set("debug_log_port", std::to_string(FreeLocalPort(SOCK_STREAM)));
    Set("discovery_port", std::to_string(FreeLocalPort(SOCK_DGRAM)));
    // probePort_ keeps the chosen number so that tests can open a ProbePort or SilentPort on the
    // same port the driver probes.
    Set("probe_port", std::to_string(probePort_));
    interfaces_ =
        std::make_unique<iokit::testing::ScopedInterfaces>(std::vector<iokit::testing::FixtureInterface>{
            {"lo", {{"127.0.0.1", "255.0.0.0"}, {"127.0.0.2", "255.255.255.0"}}}});
}

void ControllerTest::TearDown() {
    Unload();
    DriverTest::TearDown();
    // The virtual clock is dropped only after the controller is unloaded and the base teardown has
    // run, so it stays installed while they run.
    clock_.reset();
}

void ControllerTest::Load() {
    iokit::HostOptions options;
    options.create = []() -> IOService* { return OSTypeAlloc(qn_uds_lanvio_controller); };
    host_ = std::make_unique<iokit::KernelHost>(std::move(options));
    ASSERT_TRUE(host_->Load());
    // Loaded means listening: an announcement sent from here on is heard.
    ASSERT_NE(kudsquillon::DiscoveryListeningPort(), 0);
}

void ControllerTest::Unload() {
    if (!host_) {
        return;
    }
    const iokit::UnloadReport report = host_->Unload();
    EXPECT_TRUE(report.threads_left.empty()) << report.threads_left.size() << " kernel threads left";
    EXPECT_EQ(report.sockets_left, 0);
    EXPECT_TRUE(kudsquillon::RunningDriverThreads().empty());
    host_.reset();
}

void ControllerTest::SendDatagram(const char* from, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = Ipv4(from);
    // Binding to `from` with port 0 lets the system pick the source port while the datagram
    // carries `from` as its source address.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kudsquillon::DiscoveryListeningPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void ControllerTest::Announce(const char* from, const Announcement& a) {
    protocol::DiscoveryReply r;
    protocol::SetText(r.tag, protocol::kAnnounceTag);
    r.mac = {0x02, 0x5A, 0x00, 0x7F, 0x00, 0x0A};
    protocol::SetText(r.name, a.name);
    protocol::SetText(r.model, a.model);
    protocol::SetText(r.firmware, a.firmware);
    r.networkType = a.networkType;
    r.storageMode = a.storageMode;
    r.configdType = 1;
    const std::array<std::uint8_t, protocol::kReplySize> bytes = protocol::EncodeReply(r);
    std::vector<std::uint8_t> datagram(bytes.begin(), bytes.end());
    // Pads with zeros or cuts the encoded reply to a.length, so a test can send a datagram shorter
    // or longer than the encoded form.
    datagram.resize(a.length, 0);
    SendDatagram(from, datagram);
}

void ControllerTest::BootUp(const char* from, const std::string& text) {
    SendDatagram(from, protocol::EncodeBootUpNotice(text, 40));
}

}  // namespace driver_test
