#pragma once
// The kernel socket interface over POSIX sockets.
//
// - Results are errno numbers (0 success): EWOULDBLOCK for a receive, send or accept time-out, ECONNREFUSED
//   for a refused connect, EINTR when the calling kernel thread is asked to end, EBADF for a closed handle.
// - Waits run through runtime::WaitFds on the runtime clock. SO_RCVTIMEO bounds each wait of sock_receive and
//   sock_accept, SO_SNDTIMEO each wait of sock_send (struct timeval; zero means no time-out).
// - sock_shutdown from any thread wakes a blocked sock_receive, sock_accept, sock_send or connect on that
//   socket: a stream or datagram receive then answers 0 with *recvdlen 0 (the end of the stream), a
//   kernel-event receive answers ESHUTDOWN, an accept ECONNABORTED, a send EPIPE.
// - sock_connect with MSG_DONTWAIT answers EINPROGRESS while the connection is being made and calls the
//   socket's callback once, from a thread of this library, when it is made or has failed; sock_isconnected
//   then tells which (a refused connect is never "connected"), and SO_ERROR answers the connect's error
//   once. Without MSG_DONTWAIT it waits for the outcome and answers it. The callback is not called for data.
// - sock_close gives the handle back; a call still running on it on another thread ends with EBADF.
// - Socket addresses are the POSIX ones (no length field); their length follows from the family.
// - The kernel-event socket (PF_SYSTEM, SOCK_RAW, SYSPROTO_EVENT) delivers a kern_event_msg of 28 bytes for
//   each IPv4 address added (KEV_INET_NEW_ADDR) or removed (KEV_INET_ADDR_DELETED) on this computer, taken
//   from rtnetlink, and the events that tests inject (iokit::testing::InjectNetworkEvent). SIOCSKEVFILT sets
//   which vendor, class and subclass it passes (until then: all).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "iokit/types.h"

struct iokit_socket;
using socket_t = iokit_socket*;
using sock_upcall = void (*)(socket_t so, void* cookie, int waitf);

inline constexpr int PF_SYSTEM = 32;
inline constexpr int AF_SYSTEM = PF_SYSTEM;
inline constexpr int SYSPROTO_EVENT = 1;

inline constexpr std::uint32_t KEV_ANY_VENDOR = 0;
inline constexpr std::uint32_t KEV_ANY_CLASS = 0;
inline constexpr std::uint32_t KEV_ANY_SUBCLASS = 0;
inline constexpr std::uint32_t KEV_VENDOR_APPLE = 1;
inline constexpr std::uint32_t KEV_NETWORK_CLASS = 1;
inline constexpr std::uint32_t KEV_INET_SUBCLASS = 1;
inline constexpr std::uint32_t KEV_INET_NEW_ADDR = 1;
inline constexpr std::uint32_t KEV_INET_CHANGED_ADDR = 2;
inline constexpr std::uint32_t KEV_INET_ADDR_DELETED = 3;

// The filter of a kernel-event socket.
struct kev_request {
    std::uint32_t vendor_code;
    std::uint32_t kev_class;
    std::uint32_t kev_subclass;
};

// One kernel event as a receive delivers it (host byte order). event_data[0] is the IPv4 address concerned,
// in network byte order.
struct kern_event_msg {
    std::uint32_t total_size;
    std::uint32_t vendor_code;
    std::uint32_t kev_class;
    std::uint32_t kev_subclass;
    std::uint32_t id;
    std::uint32_t event_code;
    std::uint32_t event_data[1];
};
static_assert(sizeof(kern_event_msg) == 28);

inline constexpr unsigned long SIOCSKEVFILT = _IOW('e', 2, kev_request);

errno_t sock_socket(int domain, int type, int protocol, sock_upcall callback, void* cookie, socket_t* new_so);
errno_t sock_connect(socket_t so, const sockaddr* to, int flags);
errno_t sock_bind(socket_t so, const sockaddr* to);
errno_t sock_listen(socket_t so, int backlog);
errno_t sock_accept(socket_t so, sockaddr* from, int fromlen, int flags, sock_upcall callback, void* cookie,
                    socket_t* new_so);
// Sends the whole message (a stream socket waits until all of it is queued); a time-out after part of it
// answers 0 with *sentlen short, before any of it EWOULDBLOCK. msg_name addresses a datagram.
errno_t sock_send(socket_t so, const msghdr* msg, int flags, std::size_t* sentlen);
// MSG_WAITALL waits until the buffers are full, the stream ends or a wait times out (then 0 with the bytes so
// far, or EWOULDBLOCK when none came). MSG_DONTWAIT never waits. msg_name receives a datagram's source.
errno_t sock_receive(socket_t so, msghdr* msg, int flags, std::size_t* recvdlen);
errno_t sock_setsockopt(socket_t so, int level, int optname, const void* optval, int optlen);
errno_t sock_getsockopt(socket_t so, int level, int optname, void* optval, int* optlen);
// SIOCSKEVFILT (kernel-event sockets), FIONBIO (int*: waits become MSG_DONTWAIT), FIONREAD.
errno_t sock_ioctl(socket_t so, unsigned long request, void* argp);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR.
errno_t sock_shutdown(socket_t so, int how);
void sock_close(socket_t so);
boolean_t sock_isconnected(socket_t so);
errno_t sock_getpeername(socket_t so, sockaddr* peername, int peernamelen);
errno_t sock_getsockname(socket_t so, sockaddr* sockname, int socknamelen);

namespace iokit {

// How many sockets are open now (made and not yet closed).
int OpenSocketCount();

}  // namespace iokit
