#pragma once
// Plain sockets on the servers' side of the sandbox, to see exactly what the link puts on the wire and to
// send it datagrams from outside, and a few looks at the host side's UDP ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support/sandbox.h"
#include "win/ip_helper.h"

namespace link_test {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string source;  // dotted address of the sender
};

inline sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A UDP socket of plain POSIX calls, made in the servers' namespace (peer) or in the test's own (host).
class PlainUdpSocket {
  public:
    enum class Side { Host, Peer };

    PlainUdpSocket(Side side, const std::string& address, std::uint16_t port) {
        auto make = [&] {
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            const sockaddr_in local = Endpoint(address, port);
            bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        };
        if (side == Side::Peer) {
            test_support::RunInPeerNamespace(make);
        } else {
            make();
        }
    }
    ~PlainUdpSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    PlainUdpSocket(const PlainUdpSocket&) = delete;
    PlainUdpSocket& operator=(const PlainUdpSocket&) = delete;

    bool bound() const { return bound_; }

    bool SendTo(const std::string& address, std::uint16_t port, const std::string& text) const {
        const sockaddr_in to = Endpoint(address, port);
        return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(text.size());
    }

    // The next datagram; nullopt when none comes within `limitMs` (a bound for a test that fails, not a
    // timing).
    std::optional<Datagram> Receive(int limitMs = 10000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1) {
            return std::nullopt;
        }
        Datagram d;
        d.bytes.resize(2048);
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            return std::nullopt;
        }
        d.bytes.resize(static_cast<std::size_t>(n));
        d.source = ::inet_ntoa(from.sin_addr);
        return d;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

inline std::string Text(const Datagram& d) {
    return std::string(d.bytes.begin(), d.bytes.end());
}

// How many local UDP endpoints of the calling thread's namespace use `port`.
inline int UdpEndpointsOnPort(std::uint16_t port) {
    win::ULONG size = 0;
    win::DWORD count = 0;
    win::GetUdpTable(nullptr, &size, &count, 0);
    std::vector<win::MIB_UDPROW> rows(size / sizeof(win::MIB_UDPROW) + 8);
    size = static_cast<win::ULONG>(rows.size() * sizeof(win::MIB_UDPROW));
    if (win::GetUdpTable(rows.data(), &size, &count, 0) != win::NO_ERROR) {
        return -1;
    }
    int n = 0;
    for (win::DWORD i = 0; i < count; ++i) {
        n += ntohs(static_cast<std::uint16_t>(rows[i].dwLocalPort)) == port ? 1 : 0;
    }
    return n;
}

}  // namespace link_test
