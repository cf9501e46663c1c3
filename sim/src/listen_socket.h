#pragma once
// A server's listening TCP socket on one of its addresses, and its end.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/config.h"
#include "unique_fd.h"

namespace sim {

// Listens on address:port (non-blocking, close-on-exec, the address reusable at once after a restart); an
// empty Fd with `error` set ("ADDRESS:PORT: why") when it cannot.
inline Fd ListenOn(const Ipv4& address, std::uint16_t port, int backlog, std::string& error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    std::memcpy(&local.sin_addr.s_addr, address.data(), address.size());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd.get(), backlog) != 0) {
        error = FormatIpv4(address) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
}

// Ends a listener at once: shut down first, since a listener that is only closed lives on while a poll holds
// it and keeps completing handshakes.
inline void StopListening(Fd& listener) {
    if (listener) {
        shutdown(listener.get(), SHUT_RDWR);
        listener.reset();
    }
}

}  // namespace sim
