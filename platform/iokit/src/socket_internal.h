#pragma once
// The socket object behind a socket_t, shared by the socket calls and the kernel-event source.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"
#include "iokit/kpi_socket.h"

namespace iokit::detail {

// A descriptor owned by this object.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    void reset(int fd);

  private:
    int fd_ = -1;
};

// An eventfd that stays readable once signalled (until drained). Made when the process is out of
// descriptors, it has none and error() says why: the socket that needs it is not made.
class Signal {
  public:
    Signal();
    int fd() const { return fd_.get(); }
    errno_t error() const { return error_; }
    void Raise() const;
    void Drain() const;

  private:
    OwnedFd fd_;
    errno_t error_ = 0;
};

enum class SocketKind { Stream, Datagram, KernelEvent };

struct SocketObject {
    ~SocketObject();
    // Why one of the signals below has no descriptor; 0 when all have theirs.
    errno_t SignalsError() const;

    SocketKind kind = SocketKind::Stream;
    socket_t handle = nullptr;
    OwnedFd fd;
    // Raised for good when the read side (shutdown for reading, close) or the write side ends, so that a
    // wait on that side ends and stays ended.
    Signal read_end;
    Signal write_end;

    std::mutex mu;  // guards the fields below
    bool read_shut = false;
    bool write_shut = false;
    bool closed = false;
    bool nonblocking = false;
    bool connected = false;
    bool connecting = false;
    int connect_error = 0;  // how a connect watched in the background failed; SO_ERROR answers it once
    std::int64_t receive_timeout_ms = -1;
    std::int64_t send_timeout_ms = -1;
    sock_upcall upcall = nullptr;
    void* cookie = nullptr;
    std::thread connect_watcher;
    // The last receive took less than it asked for: the socket was empty then, and the next receive waits for
    // data before it tries, rather than trying first and waiting after (one call less when a peer answers a
    // message at a time).
    std::atomic<bool> drained{false};

    // Kernel-event sockets.
    Signal events_ready;
    bool filter_set = false;
    kev_request filter{};
    std::deque<kern_event_msg> events;
};

HandleTable<socket_t, SocketObject>& Sockets();

// Kernel-event sockets: the rtnetlink source behind them, and their receive.
errno_t OpenKernelEventSource(SocketObject& so);
errno_t ReceiveKernelEvent(SocketObject& so, msghdr* msg, int flags, std::size_t* recvdlen);

}  // namespace iokit::detail
