/*
 * Implements the shared driver-test helpers. TestBusServer binds a loopback listener in its
 * constructor and runs Serve on its own thread; Serve accepts one connection at a time and runs
 * Handshake on it inline, and an accepted connection replaces the open one under mu_. The test
 * thread reads and writes that open connection through Read, Send and the wait helpers, which take
 * the descriptor under the lock. The destructor wakes Serve through a pipe, joins it and closes
 * every descriptor, while DriverTest reloads settings around each test and ends every bus and
 * driver thread in its tear-down.
 */
#include "driver_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "test_support/stream_io.h"
#include "test_support/wait.h"

namespace driver_test {

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    return test_support::WaitUntil(done, std::chrono::milliseconds(timeout_ms));
}

bool AdvanceTo(runtime::VirtualClock& clock, std::uint64_t target, const std::function<bool()>& seen,
               std::uint32_t nudge, int maxNudges) {
    // The clock only moves forward; one already past target is left as it is.
    if (clock.Now() < target) {
        clock.Advance(target - clock.Now());
    }
    // With maxNudges 18 this waits 200 ms up to 19 times and nudges 18 times: a wait comes before
    // each nudge and once more after the last.
    for (int i = 0;; ++i) {
        if (WaitUntil(seen, 200)) {
            return true;
        }
        if (i == maxNudges) {
            return false;
        }
        clock.Advance(nudge);
    }
}

KeyFile::KeyFile() {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kudsquillon-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return;
    }
    // dir_ and path_ stay empty when the folder could not be made, and then the destructor and
    // Remove do nothing.
    dir_ = dir;
    path_ = dir_ + "/bus.key";
    protocol::SystemRandom(material_.keyEncryptionKey.bytes());
    protocol::SystemRandom(material_.wrappedKey.bytes());
    std::string text;
    // Each block is written as lowercase two-digit hex per byte, one line per block, the
    // key-encryption key first.
    for (const protocol::SecretBlock* b : {&material_.keyEncryptionKey, &material_.wrappedKey}) {
        char hex[3];
        for (std::uint8_t v : b->bytes()) {
            std::snprintf(hex, sizeof(hex), "%02x", v);
            text += hex;
        }
        text += '\n';
    }
    // O_EXCL makes only a new file, readable by its owner alone; a short write counts as a failure
    // just like an error.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "cannot write " << path_;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    ::setenv(kudsquillon::kKeyFileVariable, path_.c_str(), 1);
}

// The file is removed before the folder, since rmdir only removes an empty folder.
KeyFile::~KeyFile() {
    ::unsetenv(kudsquillon::kKeyFileVariable);
    Remove();
    if (!dir_.empty()) {
        ::rmdir(dir_.c_str());
    }
}

void KeyFile::Remove() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

// Binding to port 0 lets the system pick a free port, read back with getsockname; the socket is
// then closed, so another process may take the port before the caller binds it. Gives 0 when bind
// or getsockname fails.
std::uint16_t FreeLocalPort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Gives the address in network byte order; text that does not parse leaves it 0.
std::uint32_t Ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

namespace {

// A timeout or an error gives false; a peer that closed also counts as readable, and the recv that
// follows sees 0.
bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

using test_support::ReadAll;
using test_support::WriteAll;

}  // namespace

TestBusServer::TestBusServer(const protocol::BusKeyMaterial& material, ServerBehaviour behaviour,
                             const char* address)
    : behaviour_(std::move(behaviour)), material_(material) {
    // The zero port in the address below lets the system choose; getsockname then gives port_ and
    // ipv4_.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ipv4(address);
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "test bus server cannot listen on " << address;
        return;
    }
    port_ = ntohs(a.sin_port);
    ipv4_ = a.sin_addr.s_addr;
    // The pipe only wakes Serve from its poll; when any step before it fails no thread starts,
    // which the destructor checks through joinable.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    thread_ = std::thread([this] { Serve(); });
}

// One byte in the pipe ends Serve's poll; the join still waits for a handshake that Serve is in
// the middle of.
TestBusServer::~TestBusServer() {
    if (wake_[1] >= 0) {
        const char c = 0;
        static_cast<void>(::write(wake_[1], &c, 1));
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mu_);
    for (int fd : held_) {
        ::close(fd);
    }
    if (open_ >= 0) {
        ::close(open_);
    }
    for (int fd : {listen_, wake_[0], wake_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void TestBusServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An error of poll or a byte in the wake pipe ends the loop; a failed accept just waits
        // again.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        connections_.fetch_add(1);
        // The handshake runs on this thread, so a second connection is not accepted before the
        // first one's handshake ends.
        Handshake(fd);
    }
}

void TestBusServer::Handshake(int fd) {
    protocol::ServerHandshakeSettings settings;
    settings.speaksVersion5 = behaviour_.speaksVersion5;
    settings.capabilities.word = behaviour_.capabilities;
    protocol::ServerHandshake handshake(material_, settings);
    // sends counts messages already written: Silence::Answer holds the connection before the
    // first, Silence::Capabilities before the third.
    int sends = 0;
    std::array<std::uint8_t, 64> in{};
    bool versionSeen = false;
    for (;;) {
        switch (handshake.Step()) {
            case protocol::HandshakeStep::Send: {
                std::vector<std::uint8_t> out(handshake.Outgoing().begin(), handshake.Outgoing().end());
                const bool silent = (behaviour_.silentAt == Silence::Answer && sends == 0) ||
                                    (behaviour_.silentAt == Silence::Capabilities && sends == 2);
                if (silent) {
                    std::lock_guard lock(mu_);
                    // A held connection stays open and silent until the destructor closes it, so
                    // the host waits instead of seeing a close.
                    held_.push_back(fd);
                    return;
                }
                if (behaviour_.wrongAnswer && sends == 0) {
                    out[0] ^= 0x5A;
                }
                ++sends;
                handshake.Sent(WriteAll(fd, out.data(), out.size()));
                break;
            }
            case protocol::HandshakeStep::Receive: {
                // A step never reads more than the 64-byte buffer; a read that does not complete
                // within 5000 ms is reported to the handshake as failed.
                const std::size_t n = std::min(handshake.Wanted(), in.size());
                if (ReadAll(fd, in.data(), n, 5000)) {
                    handshake.Receive(std::span<const std::uint8_t>(in.data(), n));
                } else {
                    handshake.ReceiveFailed();
                }
                // Only the first nonzero version of each connection is recorded, so HelloVersions
                // has at most one entry per connection.
                if (!versionSeen && handshake.version() != 0) {
                    versionSeen = true;
                    std::lock_guard lock(mu_);
                    versions_.push_back(handshake.version());
                }
                break;
            }
            case protocol::HandshakeStep::Reconnect:
            case protocol::HandshakeStep::Done:
                // Reconnect and Done end alike: a connection that was not accepted is closed and
                // never becomes the open one.
                if (handshake.outcome() != protocol::ServerHandshakeOutcome::Accepted) {
                    ::close(fd);
                    return;
                }
                // The greeting is written before the connection becomes open, so it arrives ahead
                // of anything the test sends.
                if (!behaviour_.greeting.empty()) {
                    WriteAll(fd, behaviour_.greeting.data(), behaviour_.greeting.size());
                }
                {
                    std::lock_guard lock(mu_);
                    if (open_ >= 0) {
                        ::close(open_);
                    }
                    open_ = fd;
                    hostName_ = handshake.hostName();
                    hostWord_ = handshake.hostWord();
                    version_ = handshake.version();
                }
                return;
        }
    }
}

std::vector<std::uint8_t> TestBusServer::HelloVersions() const {
    std::lock_guard lock(mu_);
    return versions_;
}

bool TestBusServer::WaitOpen(int timeout_ms) {
    return WaitUntil(
        [this] {
            std::lock_guard lock(mu_);
            return open_ >= 0;
        },
        timeout_ms);
}

std::string TestBusServer::HostName() const {
    std::lock_guard lock(mu_);
    return hostName_;
}

std::uint32_t TestBusServer::HostWord() const {
    std::lock_guard lock(mu_);
    return hostWord_;
}

std::uint8_t TestBusServer::Version() const {
    std::lock_guard lock(mu_);
    return version_;
}

// The descriptor is taken under the lock and read without it. The timeout applies to each wait:
// Read(2, 50) gives nothing after 50 ms when no byte comes, but bytes trickling in can make the
// whole read take longer.
std::vector<std::uint8_t> TestBusServer::Read(std::size_t n, int timeout_ms) {
    int fd = -1;
    {
        std::lock_guard lock(mu_);
        fd = open_;
    }
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> buf{};
    while (fd >= 0 && out.size() < n && WaitReadable(fd, timeout_ms)) {
        // recv asks for at most the bytes still missing, so nothing past n is taken from the
        // stream.
        const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
        if (r <= 0) {
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
}

bool TestBusServer::QuietFor(int ms) {
    int fd = -1;
    {
        std::lock_guard lock(mu_);
        fd = open_;
    }
    return fd < 0 || !WaitReadable(fd, ms);
}

bool TestBusServer::Send(const std::vector<std::uint8_t>& bytes) {
    // The lock is held through the write, so CloseOpen cannot close the descriptor in the middle
    // of it.
    std::lock_guard lock(mu_);
    return open_ >= 0 && WriteAll(open_, bytes.data(), bytes.size());
}

bool TestBusServer::WaitClosedByHost(int timeout_ms) {
    int fd = -1;
    {
        std::lock_guard lock(mu_);
        fd = open_;
    }
    if (fd < 0) {
        return false;
    }
    std::array<std::uint8_t, 4096> buf{};
    // What the host still sends is read away; its end shows as a read of nothing.
    return test_support::WaitUntil(
        [&] { return WaitReadable(fd, 0) && ::recv(fd, buf.data(), buf.size(), 0) <= 0; },
        std::chrono::milliseconds(timeout_ms));
}

void TestBusServer::CloseOpen() {
    std::lock_guard lock(mu_);
    if (open_ >= 0) {
        ::close(open_);
        // With open_ at -1, later Read, Send and QuietFor see no connection.
        open_ = -1;
    }
}

void DriverTest::SetUp() {
    // The flag is cleared so that driver threads the test starts keep running, and settings are
    // read again from those set now.
    gModuleTerminate.store(false);
    kudsquillon::ReloadDriverSettings();
    kudsquillon::ResetUiQueues();
}

void DriverTest::TearDown() {
    StopDriverThreads();
    kudsquillon::ResetUiQueues();
}

void DriverTest::ConnectToTestServer(const ServerBehaviour& behaviour, std::unique_ptr<TestBusServer>& server,
                                     kudsquillon::Ref<TcpBus>& bus) {
    server = std::make_unique<TestBusServer>(keys_->material(), behaviour);
    BusDetails details;
    details.location = kBusAddedByAddress;
    // htons turns the server's host-order port into network order, as newBus takes it next to the
    // network-order address.
    bus = newBus(server->ipv4(), htons(server->port()), "Server", {}, nullptr, 1, 0, details);
    // A failed ASSERT here returns from this helper only; the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_EQ(bus->buildConnection(), 0);
    ASSERT_TRUE(server->WaitOpen());
}

void DriverTest::Set(const std::string& name, const std::string& value) {
    // Each ScopedSetting stays alive in settings_ until the fixture ends, so the value holds for
    // the rest of the test.
    settings_.push_back(std::make_unique<iokit::testing::ScopedSetting>(name, value));
    kudsquillon::ReloadDriverSettings();
}

void DriverTest::StopDriverThreads() {
    // Buses are deleted before the terminate flag is set and the threads are told to end; the join
    // waits up to 10000 ms and names the threads still running.
    deleteAllBuses();
    gModuleTerminate.store(true);
    kudsquillon::TerminateDriverThreads();
    const std::vector<std::string> left = kudsquillon::JoinDriverThreads(10000);
    // The message after << is only evaluated when the check fails, so left.front() is read only
    // when left is not empty.
    EXPECT_TRUE(left.empty()) << left.size() << " driver threads left, the first " << left.front();
    EXPECT_EQ(kudsquillon::BusCount(), 0u) << "a bus outlived its threads";
    gModuleTerminate.store(false);
}

}  // namespace driver_test
