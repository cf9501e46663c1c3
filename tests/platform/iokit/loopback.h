#pragma once
// Sockets of the socket interface on the loopback address, for tests that need no adapters.

#include <arpa/inet.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "iokit/kpi_socket.h"

namespace iokit_test {

// Closes a socket at the end of its scope.
class Socket {
  public:
    Socket() = default;
    explicit Socket(socket_t so) : so_(so) {}
    ~Socket() { Close(); }
    // Moving leaves the source null, so only one Socket ever closes the handle.
    Socket(Socket&& other) noexcept : so_(other.so_) { other.so_ = nullptr; }
    Socket& operator=(Socket&& other) noexcept {
        // Self-assignment is skipped, because Close would otherwise close the very socket being
        // kept.
        if (this != &other) {
            Close();
            so_ = other.so_;
            other.so_ = nullptr;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    socket_t get() const { return so_; }
    // Where sock_socket or sock_accept store the new socket.
    socket_t* out() { return &so_; }
    void Close() {
        if (so_ != nullptr) {
            sock_close(so_);
            so_ = nullptr;
        }
    }

  private:
    socket_t so_ = nullptr;
};

inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address are stored in network byte order, and INADDR_LOOPBACK is 127.0.0.1.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline const sockaddr* AsAddress(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

inline std::uint16_t PortOf(socket_t so) {
    sockaddr_in address{};
    // Reads back the port the system gave a socket bound to port 0.
    EXPECT_EQ(sock_getsockname(so, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on a port the system picks; listening when `listen` is set (TCP only).
inline Socket Bound(int type, bool listen) {
    Socket so;
    EXPECT_EQ(sock_socket(PF_INET, type, 0, nullptr, nullptr, so.out()), 0);
    const sockaddr_in any_port = Loopback(0);
    EXPECT_EQ(sock_bind(so.get(), AsAddress(any_port)), 0);
    if (listen) {
        EXPECT_EQ(sock_listen(so.get(), 5), 0);
    }
    return so;
}

struct Pair {
    Socket listener;
    Socket client;
    Socket server;
};

// A connected TCP pair over loopback.
inline Pair Connected() {
    Pair pair;
    pair.listener = Bound(SOCK_STREAM, true);
    EXPECT_EQ(sock_socket(PF_INET, SOCK_STREAM, 0, nullptr, nullptr, pair.client.out()), 0);
    const sockaddr_in to = Loopback(PortOf(pair.listener.get()));
    EXPECT_EQ(sock_connect(pair.client.get(), AsAddress(to), 0), 0);
    // The accepted socket becomes the server end, and the listener stays open inside the Pair.
    EXPECT_EQ(sock_accept(pair.listener.get(), nullptr, 0, 0, nullptr, nullptr, pair.server.out()), 0);
    return pair;
}

// Wraps one buffer in a single iovec. When sent is null, the byte count goes into a local that is
// then dropped.
inline errno_t Send(socket_t so, const void* data, std::size_t size, std::size_t* sent = nullptr) {
    // iovec's base pointer is not const, hence the cast of the caller's data.
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::size_t ignored = 0;
    return sock_send(so, &msg, 0, sent != nullptr ? sent : &ignored);
}

inline errno_t Receive(socket_t so, void* data, std::size_t size, int flags, std::size_t* got) {
    iovec iov{data, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // flags are passed straight to sock_receive, and got receives the number of bytes read.
    return sock_receive(so, &msg, flags, got);
}

// Whole seconds only, with tv_usec left at 0.
inline timeval Seconds(long seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    return tv;
}

}  // namespace iokit_test
