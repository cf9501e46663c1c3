/*
 * Implements the test's host end of the sandbox network. HostSocket wraps a non-blocking UDP
 * socket tied to one adapter. Drain reads everything that is pending, and Receive hands datagrams
 * out one at a time, keeping the surplus in queued_ so both calls return them in arrival order.
 * HostTcp is a blocking TCP connection from adapter 0's host address, with a bounded Read.
 * PeerSimulator starts the simulator from a thread placed in the servers' namespace, and Barrier
 * uses the simulator's journal to learn that everything a socket sent earlier has been handled.
 */
#include "host_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/net_guard.h"
#include "test_support/sandbox.h"

namespace sim_test {

HostTcp::HostTcp(const std::string& server, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding to adapter 0's host address makes the connection come from that address.
    inet_pton(AF_INET, test_support::kSandboxAdapters[0].hostIp, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    const int on = 1;
    // Small messages go out at once instead of being held back for coalescing.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // Keeps the errno of whichever of bind or connect failed; a connected socket leaves error_
        // at 0.
        error_ = errno;
    }
}

HostTcp::~HostTcp() {
    ::close(fd_);
}

bool HostTcp::Send(std::span<const std::uint8_t> bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process; a partial send counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<std::uint8_t> HostTcp::Read(std::size_t n, std::chrono::milliseconds bound) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Each pass asks only for the bytes still missing, so it never reads past n: for n = 10 with 4
    // bytes in hand, the next chunk is 6 bytes.
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // The remaining time is recomputed from the steady clock on each pass; a timeout or a poll
        // error returns what was read so far.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        std::vector<std::uint8_t> chunk(n - out.size());
        const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
        // A return of 0 is the peer's orderly close, and an error is treated the same way.
        if (got <= 0) {
            closed_ = true;
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
}

std::unique_ptr<HostSocket> HostSocket::Open(const std::string& adapter, std::uint16_t port,
                                             std::string& error) {
    // Non-blocking, so the read loop in Drain ends as soon as nothing is pending.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Owned from here on, so every error return below closes fd through the destructor.
    std::unique_ptr<HostSocket> s(new HostSocket(fd, port));
    const int on = 1;
    // SO_BINDTODEVICE takes the interface name and its length, and ties the socket's traffic to
    // that adapter whatever address it is bound to.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.c_str(),
                   static_cast<socklen_t>(adapter.size())) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        error = "setsockopt on " + adapter + ": " + std::strerror(errno);
        return nullptr;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        error = "bind on " + adapter + ": " + std::strerror(errno);
        return nullptr;
    }
    socklen_t len = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
    // With port 0 the kernel picked an ephemeral port; getsockname reads it back so that Port()
    // reports the real one.
    s->port_ = ntohs(any.sin_port);
    return s;
}

HostSocket::~HostSocket() {
    close(fd_);
}

bool HostSocket::SendTo(const std::string& ip, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &dst.sin_addr) != 1) {
        return false;
    }
    if (dst.sin_addr.s_addr == htonl(INADDR_BROADCAST) && !runtime::BroadcastAllowed()) {
        return false;
    }
    const ssize_t n =
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> HostSocket::Receive(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto got = Drain();  // one at most is wanted, but Drain reads all; keep the rest for later calls
        if (!got.empty()) {
            // Datagrams after the first go back to queued_, which Drain has just emptied, so the
            // next Receive or Drain returns them first.
            for (std::size_t i = 1; i < got.size(); ++i) {
                queued_.push_back(std::move(got[i]));
            }
            return std::move(got.front());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        // The result of poll is not needed: the loop drains again and recomputes the remaining
        // time either way.
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

std::vector<Datagram> HostSocket::Drain() {
    // Queued datagrams come first, which keeps arrival order across calls to Receive and Drain.
    std::vector<Datagram> out(std::make_move_iterator(queued_.begin()),
                              std::make_move_iterator(queued_.end()));
    queued_.clear();
    // 65536 bytes holds any UDP datagram whole, so none is truncated.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Any read error, typically EAGAIN once nothing more is pending, ends the drain; a
        // zero-length datagram gives n = 0 and is kept as an empty Datagram.
        if (n < 0) {
            return out;
        }
        Datagram d;
        d.bytes.assign(buf.begin(), buf.begin() + n);
        // The address bytes are copied in network order, as they came off the wire.
        std::memcpy(d.from.address.data(), &from.sin_addr.s_addr, 4);
        d.from.port = ntohs(from.sin_port);
        out.push_back(std::move(d));
    }
}

std::vector<std::uint8_t> ProbeFrom(int index) {
    protocol::DiscoveryProbe probe;
    std::copy_n(test_support::kSandboxAdapters[index].hostMac, 6, probe.mac.begin());
    // A fixed time block keeps every probe byte-for-byte the same across runs.
    probe.time = protocol::ProbeTimeBlock::Make(2024, 3, 5, 14, 7, 9);
    const auto bytes = protocol::EncodeProbe(probe);
    return {bytes.begin(), bytes.end()};
}

bool PeerSimulator::Start(std::string& error) {
    bool ok = false;
    // Entering the namespace affects only the calling thread, so a separate thread does it.
    // Sockets the simulator opens there stay in that namespace after the thread ends, while the
    // test thread stays on the host side.
    std::thread t([&] {
        if (!test_support::EnterPeerNamespace()) {
            error = std::string("cannot enter the servers' side: ") + std::strerror(errno);
            return;
        }
        ok = simulator_.Start(error);
    });
    // The thread is joined before returning, so ok and error, which are captured by reference, are
    // final when they are read.
    t.join();
    return ok;
}

sim::SimConfig ParseOrDie(const std::string& text) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    if (!sim::ParseConfig(text, "test.conf", config, errors)) {
        // Only the first parse error is reported; the exception fails the test that called this.
        throw std::runtime_error("test configuration refused: " + errors.front());
    }
    return config;
}

std::optional<std::uint64_t> Barrier(sim::Simulator& simulator, HostSocket& socket,
                                     const std::string& peer_ip) {
    static const std::vector<std::uint8_t> kBarrier = {'b', 'a', 'r', 'r', 'i', 'e', 'r'};
    // Taken before sending, so an older entry with the same bytes cannot satisfy the wait.
    const std::uint64_t from = simulator.GetJournal().NextSeq();
    if (!socket.SendTo(peer_ip, protocol::kDiscoveryPort, kBarrier)) {
        return std::nullopt;
    }
    const auto entry = simulator.GetJournal().WaitFor(
        [&](const sim::JournalEntry& e) {
            // Matching the source port ties the entry to this socket's own barrier and not to
            // another socket's.
            return e.kind == sim::EntryKind::NotAProbe && e.bytes == kBarrier && e.peer.port == socket.Port();
        },
        from);
    if (!entry) {
        return std::nullopt;
    }
    return entry->seq;
}

}  // namespace sim_test
