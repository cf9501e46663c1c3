#pragma once
// Sockets in the shapes the product code calls them (the Windows socket library), over POSIX sockets.
//
// - Handles are 32-bit values; 0 is never handed out, since the product's tables use 0 for an empty slot.
// - Errors are Windows socket error numbers, kept per thread (WSAGetLastError).
// - Every call fails with WSANOTINITIALISED until WSAStartup has run (the starts are counted).
// - Blocking receives, accepts and select wait through runtime::WaitFds: they follow the installed clock, and
// a
//   runtime thread that is asked to pause or terminate is woken out of them (the call fails with WSAEINTR).
// - A datagram socket bound to one of this computer's adapter addresses is bound to the adapter itself
//   (SO_BINDTODEVICE on the wildcard address), so that it receives the broadcasts arriving on that adapter;
//   getsockname still reports the adapter's address.
// - A datagram sent to a broadcast address asks runtime::BroadcastAllowed() first.
//
// Address structures, AF_/SOCK_/IPPROTO_/SO_ constants, FIONBIO and the byte-order and address-text helpers
// (htons, inet_addr, inet_ntoa ...) are the POSIX ones, which have the same shapes.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "win/types.h"

namespace win {

using SOCKET = std::uint32_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Socket error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
    return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
    WORD wVersion = 0;
    WORD wHighVersion = 0;
    std::array<char, 257> szDescription{};
    std::array<char, 129> szSystemStatus{};
};

// Returns 0 or a socket error number (the error is not stored for WSAGetLastError).
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);

// Options at SOL_SOCKET: SO_BROADCAST, SO_REUSEADDR (int), SO_LINGER (win::linger), SO_RCVTIMEO (DWORD, ms; 0
// = no time-out), SO_DEBUG (accepted and ignored). getsockopt also answers SO_ERROR (a socket error number,
// then cleared), SO_TYPE, SO_BROADCAST and SO_RCVTIMEO.
struct linger {
    u_short l_onoff = 0;
    u_short l_linger = 0;
};
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);

int bind(SOCKET s, const sockaddr* name, int namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int listen(SOCKET s, int backlog);
// The accepted socket takes over the listener's blocking mode and receive time-out.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// On a non-blocking socket an attempt in progress fails with WSAEWOULDBLOCK; select reports the socket
// writable once connected, and in the exception set (never writable) when the attempt failed.
int connect(SOCKET s, const sockaddr* name, int namelen);

int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
// A datagram longer than `len` fills the buffer and fails with WSAEMSGSIZE.
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);

// FIONBIO only: *argp non-zero makes the socket non-blocking.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

struct timeval {
    long tv_sec = 0;
    long tv_usec = 0;
};

inline constexpr u_int kFdSetSize = 64;
struct fd_set {
    u_int fd_count = 0;
    std::array<SOCKET, kFdSetSize> fd_array{};
};
void FdZero(fd_set& set);
void FdSet(SOCKET s, fd_set& set);  // ignored when the set is full
void FdClr(SOCKET s, fd_set& set);
bool FdIsSet(SOCKET s, const fd_set& set);

// `nfds` is ignored. Returns the number of set memberships that are ready (the sets keep only those), 0 on
// time-out (null `timeout`: no time-out), SOCKET_ERROR on failure.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

int gethostname(char* name, int namelen);
// IPv4 addresses of `name`, in storage of the calling thread that the next call reuses; nullptr when it does
// not resolve.
hostent* gethostbyname(const char* name);

}  // namespace win
