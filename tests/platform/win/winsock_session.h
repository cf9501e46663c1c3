/*
 * RAII helpers for the socket tests. WinsockSession calls WSAStartup at version 2.2 when
 * constructed and WSACleanup when destroyed, so one session holds one count of the library's start
 * for its lifetime. OwnedSocket closes its handle on destruction unless the handle is
 * INVALID_SOCKET. The free functions build IPv4 addresses, cast them to sockaddr, read back the
 * address a socket is bound to, and set SOL_SOCKET options. The fixtures declare their session
 * before their sockets. Members are destroyed in reverse order, so the library is started before
 * any socket is made and cleaned up only after each socket is closed.
 */
#pragma once
// The socket library started for the length of a test.

#include <gtest/gtest.h>

#include "win/sockets.h"

namespace win_test {

class WinsockSession {
  public:
    // A failed start is only recorded by EXPECT; the object is still constructed.
    WinsockSession() { EXPECT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data_), 0); }
    ~WinsockSession() { win::WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

  private:
    win::WSADATA data_;
};

// A socket closed when the test leaves it.
class OwnedSocket {
  public:
    // Takes over a handle that already exists, such as accept's result, which may be
    // INVALID_SOCKET.
    explicit OwnedSocket(win::SOCKET s) : s_(s) {}
    // If socket fails, s_ holds INVALID_SOCKET and the destructor skips the close.
    OwnedSocket(int af, int type, int protocol = 0) : s_(win::socket(af, type, protocol)) {}
    ~OwnedSocket() {
        if (s_ != win::INVALID_SOCKET) {
            win::closesocket(s_);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    win::SOCKET get() const { return s_; }

  private:
    win::SOCKET s_;
};

// port is taken in host order and stored in network order by htons. Every field not set here stays
// zero from a{}.
inline sockaddr_in Ipv4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    return a;
}

inline const sockaddr* Addr(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}
inline sockaddr* Addr(sockaddr_in& a) {
    return reinterpret_cast<sockaddr*>(&a);
}

// Used after a port-0 bind to learn the chosen port. sin_port stays in network order, so callers
// compare it with other sin_port fields directly.
inline sockaddr_in BoundAddress(win::SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(win::getsockname(s, Addr(a), &len), 0);
    return a;
}

// The option length is sizeof value, so the argument's type decides it. A DWORD and an int each
// give 4 bytes.
template <typename T>
int SetOption(win::SOCKET s, int name, const T& value) {
    return win::setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace win_test
