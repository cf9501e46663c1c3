/*
 * Implements the socket calls over host sockets that are always opened non-blocking, with
 * blocking, time-outs, MSG_WAITALL and pending connects handled here. Each call looks up the
 * shared SocketObject by handle and reads its flags under mu. It then works the descriptor with
 * MSG_DONTWAIT and, when it must wait, polls the descriptor together with the eventfd of the side
 * in use, so shutdown and close wake any waiter at once. A non-blocking connect is finished on a
 * watcher thread that records the outcome and calls the owner's upcall. Kernel-event sockets share
 * the handle table but hand their receive to the rtnetlink source.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "iokit/kpi_socket.h"
#include "runtime/thread.h"
#include "socket_internal.h"

namespace iokit::detail {

// Going through reset(-1) closes the descriptor once and leaves -1 behind.
OwnedFd::~OwnedFd() {
    reset(-1);
}

// Takes ownership of fd, closing the descriptor held before if there was one; reset(-1) only
// closes.
void OwnedFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// fd_ is declared before error_, so it is built first and error_ can see whether eventfd failed.
// The counter starts at 0 on a non-blocking descriptor, so Drain on a signal never raised returns
// at once.
Signal::Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), error_(fd_.get() < 0 ? errno : 0) {}

// Checks the three signals in a fixed order and returns the first error found, so a caller gets
// one reason even when several failed.
errno_t SocketObject::SignalsError() const {
    for (const Signal* s : {&read_end, &write_end, &events_ready}) {
        if (s->error() != 0) {
            return s->error();
        }
    }
    return 0;
}

// Adds 1 to the eventfd counter; any nonzero count keeps it readable for every poller, which is
// what lets one raise end all current and later waits on it. The result of write is dropped.
void Signal::Raise() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

// A read of a plain eventfd returns the whole count and resets it to 0, so one Drain undoes any
// number of Raise calls; on a counter already at 0 the non-blocking read fails, and that is
// ignored.
void Signal::Drain() const {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

// The descriptor is closed only here, when no call uses the object any more, so that a call still running on
// another thread never polls a number that was meanwhile handed to a new descriptor.
SocketObject::~SocketObject() {
    // The watcher thread holds its own shared_ptr, so the last reference may drop on that thread;
    // a thread cannot join itself, hence the detach there. The descriptor members are closed after
    // this body.
    if (connect_watcher.joinable()) {
        if (connect_watcher.get_id() == std::this_thread::get_id()) {
            connect_watcher.detach();
        } else {
            connect_watcher.join();
        }
    }
}

HandleTable<socket_t, SocketObject>& Sockets() {
    // Made with new and never deleted, so no static destructor at exit tears the table down under
    // a call still running.
    static auto& table = *new HandleTable<socket_t, SocketObject>;
    return table;
}

}  // namespace iokit::detail

namespace {

using iokit::detail::SocketKind;
using iokit::detail::SocketObject;

// Ended means the side's signal was raised; Interrupted means the runtime woke the thread.
enum class Outcome { Ready, TimedOut, Ended, Interrupted, Failed };

// Waits until the socket is ready for `events`, its side has ended (shutdown or close), the time-out passes
// on the runtime clock, or the calling runtime thread is asked to end.
Outcome WaitOn(const SocketObject& so, short events, bool read_side, std::int64_t timeout_ms) {
    // Slot 0 is the socket itself, slot 1 the eventfd of the side the caller uses, read or write.
    std::array<pollfd, 2> fds{
        {{so.fd.get(), events, 0}, {read_side ? so.read_end.fd() : so.write_end.fd(), POLLIN, 0}}};
    switch (runtime::WaitFds(fds, timeout_ms)) {
        case runtime::WaitResult::Ready:
            // A raised signal wins over a ready socket, so the call stops waiting even when data
            // is there too.
            return fds[1].revents != 0 ? Outcome::Ended : Outcome::Ready;
        case runtime::WaitResult::TimedOut:
            return Outcome::TimedOut;
        case runtime::WaitResult::Woken:
            return Outcome::Interrupted;
        case runtime::WaitResult::Failed:
            break;
    }
    return Outcome::Failed;
}

// How a wait of a send or receive ends the call: not at all (it tries again; a side that has ended is
// answered by the look at the socket's state), or with this error.
std::optional<errno_t> EndOfWait(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ready:
        case Outcome::Ended:
            return std::nullopt;
        // A time-out answers like a non-blocking call that found nothing to move.
        case Outcome::TimedOut:
            return EWOULDBLOCK;
        case Outcome::Interrupted:
            return EINTR;
        case Outcome::Failed:
            break;
    }
    return EIO;
}

// A send or receive that moved nothing and failed with `err`: nothing when the call goes on (interrupted, or
// after its wait for the socket), else the error that ends it.
std::optional<errno_t> AfterNothingMoved(const SocketObject& so, int err, bool dont_wait, short events,
                                         bool read_side, std::int64_t timeout_ms) {
    // A system call cut short by a signal is tried again at once, without waiting.
    if (err == EINTR) {
        return std::nullopt;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) {
        return err;
    }
    if (dont_wait) {
        return EWOULDBLOCK;
    }
    return EndOfWait(WaitOn(so, events, read_side, timeout_ms));
}

// The length handed to connect, bind and sendmsg, taken from the family since callers pass none;
// other families get the size of a plain sockaddr.
socklen_t AddressLength(const sockaddr* address) {
    switch (address->sa_family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return sizeof(sockaddr);
    }
}

std::int64_t TimevalMs(const timeval& tv) {
    // Zero in both fields means no time-out, stored as -1, which the waits take as no limit.
    if (tv.tv_sec <= 0 && tv.tv_usec <= 0) {
        return -1;
    }
    // Microseconds round up, so a small non-zero time-out never becomes 0: {0, 1} gives 1 ms, {2,
    // 1500} gives 2000 + 2 = 2002 ms.
    return static_cast<std::int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
}

timeval MsTimeval(std::int64_t ms) {
    timeval tv{};
    // -1 (no time-out) comes back as {0, 0}, which TimevalMs maps back to -1; 2002 gives {2,
    // 2000}.
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    return tv;
}

// The part of `iov` that lies after the first `skip` bytes. A few pieces, the common case, take no memory.
class Rest {
  public:
    // Pieces wholly inside the skip, and zero-length pieces, are dropped; the piece the skip ends
    // in starts at its first byte not yet moved. Example: lengths {10, 20, 5} with skip 15 give
    // {second piece + 5, 15} and {third piece, 5}; skipping the whole total leaves no pieces.
    Rest(std::span<const iovec> iov, std::size_t skip) {
        for (const iovec& v : iov) {
            if (skip >= v.iov_len) {
                skip -= v.iov_len;
                continue;
            }
            Add(iovec{static_cast<char*>(v.iov_base) + skip, v.iov_len - skip});
            skip = 0;
        }
    }
    // small_ is used until a fifth piece is added; from then large_ holds every piece.
    iovec* data() { return large_.empty() ? small_.data() : large_.data(); }
    std::size_t size() const { return count_; }

  private:
    void Add(const iovec& v) {
        if (count_ < small_.size()) {
            small_[count_++] = v;
            return;
        }
        // The first spill copies the four pieces already in small_, so large_ stays one array in
        // order.
        if (large_.empty()) {
            large_.assign(small_.begin(), small_.end());
        }
        large_.push_back(v);
        ++count_;
    }

    std::array<iovec, 4> small_{};
    std::vector<iovec> large_;
    std::size_t count_ = 0;
};

std::size_t Total(std::span<const iovec> iov) {
    std::size_t total = 0;
    for (const iovec& v : iov) {
        total += v.iov_len;
    }
    return total;
}

std::span<const iovec> IovOf(const msghdr* msg) {
    // A null iov gives no pieces whatever msg_iovlen says, so the call moves zero bytes.
    if (msg->msg_iov == nullptr) {
        return {};
    }
    return {msg->msg_iov, msg->msg_iovlen};
}

errno_t NewSocket(SocketKind kind, int fd, sock_upcall callback, void* cookie, bool connected,
                  socket_t* new_so) {
    auto so = std::make_shared<SocketObject>();
    // The descriptor is handed over before anything can fail, so an early return closes it with
    // the object.
    so->fd.reset(fd);
    if (const errno_t error = so->SignalsError(); error != 0) {
        return error;  // the object closes the descriptor
    }
    so->kind = kind;
    so->upcall = callback;
    so->cookie = cookie;
    so->connected = connected;
    // Taken before the move, since so is empty afterward; the table's reference keeps the object
    // alive until close removes it.
    SocketObject& ref = *so;
    ref.handle = iokit::detail::Sockets().Add(std::move(so));
    *new_so = ref.handle;
    return 0;
}

// Runs a non-blocking connect to its end on a thread of its own, then tells the socket's owner through the
// callback.
void WatchConnect(const std::shared_ptr<SocketObject>& so) {
    // The write side's signal is polled too, so shutting the write side or closing the socket ends
    // this thread.
    std::array<pollfd, 2> fds{{{so->fd.get(), POLLOUT, 0}, {so->write_end.fd(), POLLIN, 0}}};
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failing poll or a raised write_end stops the watch with no upcall; only connecting is
        // cleared, connected and connect_error stay as they were.
        if (n < 0 || fds[1].revents != 0) {
            std::lock_guard lock(so->mu);
            so->connecting = false;
            return;
        }
        // Any event on the socket, writable, error or hang-up, means the connect has finished one
        // way or the other.
        if (fds[0].revents != 0) {
            break;
        }
    }
    // SO_ERROR holds the connect's outcome and the kernel clears it on read, so it is kept in
    // connect_error for sock_getsockopt to answer once.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(so->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    sock_upcall upcall = nullptr;
    {
        std::lock_guard lock(so->mu);
        so->connecting = false;
        so->connected = error == 0;
        so->connect_error = error;
        // A socket closed meanwhile gets no upcall.
        if (!so->closed) {
            upcall = so->upcall;
        }
    }
    // Called after mu is released, since the callback may call back into these functions, which
    // lock the same non-recursive mutex (sock_close among them).
    if (upcall != nullptr) {
        upcall(so->handle, so->cookie, 0);
    }
}

// Sets the socket's receive low-water mark for one wait, so that poll reports it readable only once that
// many bytes are there (the kernel caps the mark at what the socket can hold, and still reports the end of
// the stream and errors at once); back to 1 after, for every other reader of the socket.
class LowWater {
  public:
    // A mark of 0 or 1 changes nothing, so no call is made and the destructor does nothing either.
    LowWater(int fd, std::size_t bytes) : fd_(bytes > 1 ? fd : -1) {
        if (fd_ >= 0) {
            // The option is an int, so requests over 1 << 30 bytes are capped there.
            const int mark = static_cast<int>(std::min<std::size_t>(bytes, 1 << 30));
            // On failure fd_ is cleared, so the destructor sets nothing back.
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) {
                fd_ = -1;
            }
        }
    }
    ~LowWater() {
        if (fd_ >= 0) {
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        }
    }
    LowWater(const LowWater&) = delete;
    LowWater& operator=(const LowWater&) = delete;

  private:
    int fd_;
};

// Receives into msg's buffers from a stream or datagram socket, alternating tries and waits until
// data, end of stream, an error, a time-out or an ended read side settles it. Bytes add up in got,
// and each try fills only what is left of the buffers.
errno_t ReceiveData(SocketObject& so, msghdr* msg, int flags, std::size_t* recvdlen) {
    const std::span<const iovec> iov = IovOf(msg);
    const std::size_t total = Total(iov);
    std::size_t got = 0;
    // Bytes already received make the call succeed whatever stopped it, except a close:
    // MSG_WAITALL asking 100 bytes that times out after 40 returns 0 with *recvdlen set to 40.
    const auto finish = [&](errno_t result) {
        if (recvdlen != nullptr) {
            *recvdlen = got;
        }
        return got > 0 && result != EBADF ? 0 : result;
    };
    // A read that waits for all it asks wakes once, when all of it (or as much as the socket can hold) has
    // come, rather than once for every segment.
    const bool wait_all = (flags & MSG_WAITALL) != 0 && so.kind == SocketKind::Stream;
    // Only the call's first round may wait before trying; every later round tries first.
    bool first = true;
    for (;;) {
        bool dont_wait = (flags & MSG_DONTWAIT) != 0;
        std::int64_t timeout = -1;
        {
            std::lock_guard lock(so.mu);
            // The flags are read afresh each round, so a close or shutdown from another thread
            // during a wait is seen here when the wait ends.
            if (so.closed) {
                return finish(EBADF);
            }
            // A shut read side reads as the end of the stream, with whatever was got so far.
            if (so.read_shut) {
                return finish(0);
            }
            dont_wait = dont_wait || so.nonblocking;
            timeout = so.receive_timeout_ms;
        }
        // drained comes from an earlier call; with dont_wait set the call never waits first,
        // whatever it says.
        const bool wait_first =
            std::exchange(first, false) && !dont_wait && so.drained.load(std::memory_order_relaxed);
        if (!wait_first) {
            Rest rest(iov, got);
            msghdr m = *msg;
            m.msg_iov = rest.data();
            m.msg_iovlen = rest.size();
            // No ancillary data is received; the caller's control buffer is left as it was.
            m.msg_control = nullptr;
            m.msg_controllen = 0;
            // Always non-blocking at the kernel, and of the caller's flags only MSG_PEEK is
            // passed; MSG_WAITALL is carried out by this loop.
            const ssize_t n = ::recvmsg(so.fd.get(), &m, MSG_DONTWAIT | (flags & MSG_PEEK));
            if (n >= 0) {
                // Set when this try got some but not all that was left: 40 of 100 bytes sets it,
                // while a full read or a zero-length read clears it.
                so.drained.store(n > 0 && static_cast<std::size_t>(n) < total - got,
                                 std::memory_order_relaxed);
                got += static_cast<std::size_t>(n);
                msg->msg_namelen = m.msg_namelen;
                msg->msg_flags = m.msg_flags;
                // Zero bytes means the end of the stream (or an empty datagram) and ends the call;
                // without MSG_WAITALL any data ends it too.
                if (n == 0 || !wait_all || got >= total) {
                    return finish(0);
                }
                continue;
            }
            const int err = errno;
            const bool waits = !dont_wait && (err == EAGAIN || err == EWOULDBLOCK);
            // The mark is raised only when this round will wait with MSG_WAITALL on: 1000 bytes
            // asked and 300 got make poll wake once 700 are there. It holds through the wait and
            // resets when the round ends.
            const LowWater lowWater(so.fd.get(), waits && wait_all ? total - got : 1);
            if (const std::optional<errno_t> end =
                    AfterNothingMoved(so, err, dont_wait, POLLIN, true, timeout)) {
                return finish(*end);
            }
            continue;
        }
        // Ready and Ended both go on to the next round, which tries the read; an ended side is
        // answered there by the state check.
        const LowWater lowWater(so.fd.get(), wait_all ? total - got : 1);
        if (const std::optional<errno_t> end = EndOfWait(WaitOn(so, POLLIN, true, timeout))) {
            return finish(*end);
        }
    }
}

}  // namespace

errno_t sock_socket(int domain, int type, int protocol, sock_upcall callback, void* cookie,
                    socket_t* new_so) {
    if (new_so == nullptr) {
        return EINVAL;
    }
    *new_so = nullptr;
    if (domain == PF_SYSTEM) {
        if (type != SOCK_RAW || protocol != SYSPROTO_EVENT) {
            return EPROTONOSUPPORT;
        }
        auto so = std::make_shared<SocketObject>();
        // The signals are checked before the event source is opened, so a socket that could not be
        // woken is never made.
        if (const errno_t error = so->SignalsError(); error != 0) {
            return error;
        }
        so->kind = SocketKind::KernelEvent;
        so->upcall = callback;
        so->cookie = cookie;
        if (const errno_t error = iokit::detail::OpenKernelEventSource(*so); error != 0) {
            return error;
        }
        SocketObject& ref = *so;
        ref.handle = iokit::detail::Sockets().Add(std::move(so));
        *new_so = ref.handle;
        return 0;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        return EPROTOTYPE;
    }
    // The host socket is always non-blocking and close-on-exec; blocking comes from the waits in
    // this file.
    const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return errno;
    }
    return NewSocket(type == SOCK_STREAM ? SocketKind::Stream : SocketKind::Datagram, fd, callback, cookie,
                     false, new_so);
}

// Connects at once when the kernel can; otherwise it either leaves the connect to a watcher thread
// and answers EINPROGRESS, or waits here with no time-out for it to finish.
errno_t sock_connect(socket_t handle, const sockaddr* to, int flags) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (to == nullptr || so->kind == SocketKind::KernelEvent) {
        return EINVAL;
    }
    bool dont_wait = (flags & MSG_DONTWAIT) != 0;
    {
        std::lock_guard lock(so->mu);
        // A connect already being watched is not started again.
        if (so->connecting) {
            return EALREADY;
        }
        if (so->write_shut) {
            return EINVAL;
        }
        dont_wait = dont_wait || so->nonblocking;
    }
    if (::connect(so->fd.get(), to, AddressLength(to)) == 0) {
        std::lock_guard lock(so->mu);
        so->connected = true;
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    if (dont_wait) {
        std::thread previous;
        {
            std::lock_guard lock(so->mu);
            so->connecting = true;
            // The earlier watcher is joined outside mu, since a watcher locks mu before it ends;
            // it has already cleared connecting, so the join waits at most for its upcall.
            previous = std::move(so->connect_watcher);
        }
        if (previous.joinable()) {
            previous.join();
        }
        // The thread gets its own copy of the shared_ptr, which keeps the object alive until it
        // ends.
        std::thread watcher(WatchConnect, so);
        std::lock_guard lock(so->mu);
        so->connect_watcher = std::move(watcher);
        return EINPROGRESS;
    }
    switch (WaitOn(*so, POLLOUT, false, -1)) {
        case Outcome::Ready:
            break;
        case Outcome::Ended:
            // The write side ended during the wait: a close answers EBADF, a shutdown
            // ECONNABORTED.
            return so->closed ? EBADF : ECONNABORTED;
        case Outcome::Interrupted:
            return EINTR;
        // The wait has no time-out, so TimedOut is answered like a failed wait.
        case Outcome::TimedOut:
        case Outcome::Failed:
            return EIO;
    }
    // SO_ERROR holds the connect's result; 0 means connected.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(so->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    std::lock_guard lock(so->mu);
    so->connected = error == 0;
    return error;
}

errno_t sock_bind(socket_t handle, const sockaddr* to) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (to == nullptr || so->kind == SocketKind::KernelEvent) {
        return EINVAL;
    }
    return ::bind(so->fd.get(), to, AddressLength(to)) == 0 ? 0 : errno;
}

// Listening is only for stream sockets.
errno_t sock_listen(socket_t handle, int backlog) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (so->kind != SocketKind::Stream) {
        return EOPNOTSUPP;
    }
    return ::listen(so->fd.get(), backlog) == 0 ? 0 : errno;
}

// Accepts one connection, waiting under the receive time-out unless non-blocking; the new socket
// takes the callback and cookie given here and is marked connected.
errno_t sock_accept(socket_t handle, sockaddr* from, int fromlen, int flags, sock_upcall callback,
                    void* cookie, socket_t* new_so) {
    if (new_so == nullptr) {
        return EINVAL;
    }
    *new_so = nullptr;
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (so->kind != SocketKind::Stream) {
        return EOPNOTSUPP;
    }
    for (;;) {
        bool dont_wait = (flags & MSG_DONTWAIT) != 0;
        std::int64_t timeout = -1;
        {
            std::lock_guard lock(so->mu);
            if (so->closed) {
                return EBADF;
            }
            // Shutting the read side of a listener makes accept answer ECONNABORTED.
            if (so->read_shut) {
                return ECONNABORTED;
            }
            dont_wait = dont_wait || so->nonblocking;
            timeout = so->receive_timeout_ms;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(so->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // The address is cut to fromlen bytes; the caller is not told its real length.
            if (from != nullptr && fromlen > 0) {
                std::memcpy(from, &peer, std::min<std::size_t>(static_cast<std::size_t>(fromlen), length));
            }
            return NewSocket(SocketKind::Stream, fd, callback, cookie, true, new_so);
        }
        // A signal, or a pending connection aborted before it was taken, is tried again at once.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        if (dont_wait) {
            return EWOULDBLOCK;
        }
        // Ready and Ended both loop back, where the state check answers a close or shutdown.
        switch (WaitOn(*so, POLLIN, true, timeout)) {
            case Outcome::Ready:
            case Outcome::Ended:
                break;
            case Outcome::TimedOut:
                return EWOULDBLOCK;
            case Outcome::Interrupted:
                return EINTR;
            case Outcome::Failed:
                return EIO;
        }
    }
}

// Sends all of msg's bytes on a stream socket, or one datagram, alternating tries and waits under
// the send time-out; *sentlen counts what went out.
errno_t sock_send(socket_t handle, const msghdr* msg, int flags, std::size_t* sentlen) {
    if (sentlen != nullptr) {
        *sentlen = 0;
    }
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (msg == nullptr || so->kind == SocketKind::KernelEvent) {
        return EINVAL;
    }
    const std::span<const iovec> iov = IovOf(msg);
    const std::size_t total = Total(iov);
    std::size_t sent = 0;
    const auto finish = [&](errno_t result) {
        if (sentlen != nullptr) {
            *sentlen = sent;
        }
        // Bytes already sent turn a time-out or an interruption into success; other errors, such
        // as EPIPE or EBADF, are returned with the count still set.
        return sent > 0 && (result == EWOULDBLOCK || result == EINTR) ? 0 : result;
    };
    for (;;) {
        bool dont_wait = (flags & MSG_DONTWAIT) != 0;
        std::int64_t timeout = -1;
        {
            std::lock_guard lock(so->mu);
            if (so->closed) {
                return finish(EBADF);
            }
            if (so->write_shut) {
                return finish(EPIPE);
            }
            dont_wait = dont_wait || so->nonblocking;
            timeout = so->send_timeout_ms;
        }
        // Example: 1000 bytes asked and 600 taken by the kernel, so this round sends from byte 600
        // on.
        Rest rest(iov, sent);
        msghdr m{};
        m.msg_name = msg->msg_name;
        m.msg_namelen = msg->msg_namelen;
        // A name given without a length gets the length of its family.
        if (m.msg_name != nullptr && m.msg_namelen == 0) {
            m.msg_namelen = AddressLength(static_cast<const sockaddr*>(m.msg_name));
        }
        m.msg_iov = rest.data();
        m.msg_iovlen = rest.size();
        // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE rather than raise
        // SIGPIPE; of the caller's flags only MSG_OOB is passed.
        const ssize_t n = ::sendmsg(so->fd.get(), &m, MSG_DONTWAIT | MSG_NOSIGNAL | (flags & MSG_OOB));
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            // A datagram goes out whole or not at all, so one successful send ends the call.
            if (sent >= total || so->kind == SocketKind::Datagram) {
                return finish(0);
            }
            continue;
        }
        if (const std::optional<errno_t> end =
                AfterNothingMoved(*so, errno, dont_wait, POLLOUT, false, timeout)) {
            return finish(*end);
        }
    }
}

errno_t sock_receive(socket_t handle, msghdr* msg, int flags, std::size_t* recvdlen) {
    if (recvdlen != nullptr) {
        *recvdlen = 0;
    }
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (msg == nullptr) {
        return EINVAL;
    }
    // Kernel-event sockets read from their event queue, not from a descriptor.
    if (so->kind == SocketKind::KernelEvent) {
        return iokit::detail::ReceiveKernelEvent(*so, msg, flags, recvdlen);
    }
    return ReceiveData(*so, msg, flags, recvdlen);
}

errno_t sock_setsockopt(socket_t handle, int level, int optname, const void* optval, int optlen) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (optval == nullptr || optlen < 0) {
        return EINVAL;
    }
    // The time-outs are kept in the object for the waits here, not set on the host socket, which
    // never blocks.
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        if (static_cast<std::size_t>(optlen) < sizeof(timeval)) {
            return EINVAL;
        }
        timeval tv{};
        std::memcpy(&tv, optval, sizeof tv);
        // Negative values and microseconds of a whole second or more are rejected.
        if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1'000'000) {
            return EDOM;
        }
        // {0, 0} clears the time-out, stored as -1.
        std::lock_guard lock(so->mu);
        (optname == SO_RCVTIMEO ? so->receive_timeout_ms : so->send_timeout_ms) = TimevalMs(tv);
        return 0;
    }
    // Other options on a kernel-event socket are accepted and ignored.
    if (so->kind == SocketKind::KernelEvent) {
        return 0;
    }
    return ::setsockopt(so->fd.get(), level, optname, optval, static_cast<socklen_t>(optlen)) == 0 ? 0
                                                                                                   : errno;
}

errno_t sock_getsockopt(socket_t handle, int level, int optname, void* optval, int* optlen) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (optval == nullptr || optlen == nullptr || *optlen < 0) {
        return EINVAL;
    }
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        if (static_cast<std::size_t>(*optlen) < sizeof(timeval)) {
            return EINVAL;
        }
        std::lock_guard lock(so->mu);
        // No time-out reads back as {0, 0}.
        const timeval tv = MsTimeval(optname == SO_RCVTIMEO ? so->receive_timeout_ms : so->send_timeout_ms);
        std::memcpy(optval, &tv, sizeof tv);
        *optlen = sizeof tv;
        return 0;
    }
    if (so->kind == SocketKind::KernelEvent) {
        return ENOPROTOOPT;
    }
    // The result of a connect the watcher finished is answered once from connect_error and then
    // cleared; otherwise SO_ERROR comes from the kernel.
    if (level == SOL_SOCKET && optname == SO_ERROR && static_cast<std::size_t>(*optlen) >= sizeof(int)) {
        std::lock_guard lock(so->mu);
        if (so->connect_error != 0) {
            std::memcpy(optval, &so->connect_error, sizeof(int));
            *optlen = sizeof(int);
            so->connect_error = 0;
            return 0;
        }
    }
    // *optlen goes both ways: the buffer's size going in, the option's length coming back.
    socklen_t length = static_cast<socklen_t>(*optlen);
    if (::getsockopt(so->fd.get(), level, optname, optval, &length) != 0) {
        return errno;
    }
    *optlen = static_cast<int>(length);
    return 0;
}

errno_t sock_ioctl(socket_t handle, unsigned long request, void* argp) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (argp == nullptr) {
        return EINVAL;
    }
    // Sets a kernel-event socket's filter from the kev_request at argp; other kinds answer ENOTTY.
    if (request == SIOCSKEVFILT) {
        if (so->kind != SocketKind::KernelEvent) {
            return ENOTTY;
        }
        std::lock_guard lock(so->mu);
        std::memcpy(&so->filter, argp, sizeof so->filter);
        so->filter_set = true;
        return 0;
    }
    // Only the flag changes: the host socket stays non-blocking, and the flag keeps the calls here
    // from waiting.
    if (request == FIONBIO) {
        int on = 0;
        std::memcpy(&on, argp, sizeof on);
        std::lock_guard lock(so->mu);
        so->nonblocking = on != 0;
        return 0;
    }
    // FIONREAD passes through to the host socket for stream and datagram sockets.
    if (request == FIONREAD && so->kind != SocketKind::KernelEvent) {
        return ::ioctl(so->fd.get(), FIONREAD, argp) == 0 ? 0 : errno;
    }
    return ENOTTY;
}

errno_t sock_shutdown(socket_t handle, int how) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR) {
        return EINVAL;
    }
    {
        std::lock_guard lock(so->mu);
        // The flags only ever turn on: SHUT_WR after SHUT_RD leaves both sides shut. Any shutdown
        // clears connected.
        so->read_shut = so->read_shut || how != SHUT_WR;
        so->write_shut = so->write_shut || how != SHUT_RD;
        so->connected = false;
    }
    if (so->kind != SocketKind::KernelEvent) {
        // Tells a connected peer (end of stream); an unconnected socket answers ENOTCONN, which changes
        // nothing here.
        ::shutdown(so->fd.get(), how);
    }
    // Raised after mu is released, so waiters wake and see the flags set above on their next
    // round; raising write_end also ends a connect watcher without an upcall.
    if (how != SHUT_WR) {
        so->read_end.Raise();
    }
    if (how != SHUT_RD) {
        so->write_end.Raise();
    }
    return 0;
}

// Removes the handle, so later calls with it answer EBADF, then wakes every wait and ends the
// watcher; the object lives on while a running call still holds it.
void sock_close(socket_t handle) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Remove(handle);
    if (so == nullptr) {
        return;
    }
    std::thread watcher;
    {
        std::lock_guard lock(so->mu);
        so->closed = true;
        so->connected = false;
        // The watcher is taken out under mu and joined after release, since the watcher locks mu
        // before it ends.
        watcher = std::move(so->connect_watcher);
    }
    so->read_end.Raise();
    so->write_end.Raise();
    if (watcher.joinable()) {
        if (watcher.get_id() == std::this_thread::get_id()) {
            watcher.detach();  // closed from its own callback; it ends right after
        } else {
            watcher.join();
        }
    }
}

// Only a stream socket recorded as connected is asked.
boolean_t sock_isconnected(socket_t handle) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr || so->kind != SocketKind::Stream) {
        return 0;
    }
    {
        std::lock_guard lock(so->mu);
        if (!so->connected) {
            return 0;
        }
    }
    // A connection the peer reset is no longer connected, whatever was recorded when it was made.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(so->fd.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? 1 : 0;
}

errno_t sock_getpeername(socket_t handle, sockaddr* peername, int peernamelen) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (peername == nullptr || peernamelen <= 0 || so->kind == SocketKind::KernelEvent) {
        return EINVAL;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(so->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno;
    }
    // Cut to the caller's length; the real length is not given back.
    std::memcpy(peername, &address, std::min<std::size_t>(static_cast<std::size_t>(peernamelen), length));
    return 0;
}

errno_t sock_getsockname(socket_t handle, sockaddr* sockname, int socknamelen) {
    const std::shared_ptr<SocketObject> so = iokit::detail::Sockets().Find(handle);
    if (so == nullptr) {
        return EBADF;
    }
    if (sockname == nullptr || socknamelen <= 0 || so->kind == SocketKind::KernelEvent) {
        return EINVAL;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(so->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return errno;
    }
    std::memcpy(sockname, &address, std::min<std::size_t>(static_cast<std::size_t>(socknamelen), length));
    return 0;
}

namespace iokit {

// Counts handles still in the table; a closed socket no longer counts even while a running call
// still holds its object.
int OpenSocketCount() {
    return static_cast<int>(detail::Sockets().Size());
}

}  // namespace iokit
