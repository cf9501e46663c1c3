#pragma once
// A listening TCP socket of one of the servers: non-blocking, on the server's own address and a port of it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/config.h"
#include "unique_fd.h"

namespace sim {

// The socket; empty, with the reason in `why`, when it cannot be made or bound.
inline Fd ListenTcp(const Ipv4& address, std::uint16_t port, int backlog, std::string& why) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::memcpy(&addr.sin_addr.s_addr, address.data(), 4);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), backlog) != 0) {
        why = std::strerror(errno);
        return Fd();
    }
    return fd;
}

}  // namespace sim
