/*
 * Implements the Winsock calls on top of POSIX descriptors that are always non-blocking. Each
 * socket's Windows-only state lives in a registry keyed by the handle, which is the descriptor
 * number. Every call on a socket starts with Enter, which checks that WSAStartup was called and
 * holds a use of the socket until the call returns. Because of that hold, a closesocket on another
 * thread only shuts down reading and leaves the real close to the last use. Blocking calls retry
 * the non-blocking operation around runtime::WaitFds, then fail with WSAEINTR if the socket was
 * closed meanwhile. Failures set a per-thread last error that WSAGetLastError reads.
 */
#include "win/sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal.h"
#include "runtime/clock.h"
#include "runtime/net_guard.h"
#include "runtime/notice.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace win {

namespace {

// Counts WSAStartup calls that WSACleanup has not yet matched; every call needs it above zero.
std::atomic<int> g_starts{0};
// Only Fail writes it, so a successful call leaves the previous error in place.
thread_local int t_lastError = 0;

// What the Windows socket has that the POSIX descriptor does not know: the descriptor itself is always
// non-blocking, so that every wait goes through runtime::WaitFds.
struct SocketState {
    int type = 0;
    // Set by ioctlsocket FIONBIO; it only decides whether a call waits or returns WSAEWOULDBLOCK.
    bool nonblocking = false;
    // Mirrors SO_BROADCAST so that SendCore can apply the broadcast check without asking the
    // kernel.
    bool broadcast = false;
    DWORD receiveTimeoutMs = 0;  // 0: none
    // Set while a non-blocking connect is pending; select settles it by reading SO_ERROR once poll
    // reports the socket.
    bool connecting = false;
    int pendingError = 0;                    // a failed connect's error, seen by select, kept for SO_ERROR
    std::optional<in_addr> reportedAddress;  // the adapter address of a socket bound to the adapter itself
};

int Fd(SOCKET s) {
    return static_cast<int>(s);
}

// The sockets the library made. A call on a socket holds a use of it for as long as it touches the
// descriptor, and closesocket closes the descriptor only when the last use has ended: another thread waiting
// on it is woken, and its number cannot be given to a new descriptor under a wait that still polls it.
class SocketRegistry {
  public:
    // Replaces any entry under this handle with a fresh one that has no users and is not closing.
    void Add(SOCKET s, const SocketState& state) {
        std::lock_guard lock(mu_);
        sockets_[s] = Entry{state};
    }
    // nullopt: not a socket, or one being closed.
    std::optional<SocketState> Get(SOCKET s) const {
        std::lock_guard lock(mu_);
        const auto it = sockets_.find(s);
        if (it == sockets_.end() || it->second.closing) {
            return std::nullopt;
        }
        return it->second.state;
    }
    template <typename F>
    void Update(SOCKET s, F change) {
        std::lock_guard lock(mu_);
        const auto it = sockets_.find(s);
        if (it != sockets_.end()) {
            change(it->second.state);
        }
    }
    // The state handed back is a copy from this moment, so later Update calls are not seen through
    // it; code that needs the current state, such as ClosedMeanwhile and select's connecting
    // check, reads the registry again.
    std::optional<SocketState> Acquire(SOCKET s) {
        std::lock_guard lock(mu_);
        const auto it = sockets_.find(s);
        if (it == sockets_.end() || it->second.closing) {
            return std::nullopt;
        }
        ++it->second.users;
        return it->second.state;
    }
    void Release(SOCKET s) {
        std::lock_guard lock(mu_);
        const auto it = sockets_.find(s);
        // The last use of a socket that Close marked closes the descriptor and only then drops the
        // entry, so the number cannot be handed to a new socket while a use still exists.
        if (it != sockets_.end() && --it->second.users == 0 && it->second.closing) {
            ::close(Fd(s));
            sockets_.erase(it);
        }
    }
    // False for an unknown handle and for a second close of one already closing, which closesocket
    // reports as WSAENOTSOCK.
    bool Close(SOCKET s) {
        std::lock_guard lock(mu_);
        const auto it = sockets_.find(s);
        if (it == sockets_.end() || it->second.closing) {
            return false;
        }
        if (it->second.users > 0) {
            it->second.closing = true;
            ::shutdown(Fd(s), SHUT_RD);  // wakes whoever polls it; nothing is sent
        } else {
            ::close(Fd(s));
            sockets_.erase(it);
        }
        return true;
    }

  private:
    struct Entry {
        SocketState state;
        int users = 0;
        bool closing = false;
    };
    mutable std::mutex mu_;
    std::unordered_map<SOCKET, Entry> sockets_;
};

SocketRegistry& Registry() {
    static SocketRegistry r;
    return r;
}

// One use of a socket, with its state as the use began; false when there was no socket to use.
class SocketUse {
  public:
    SocketUse() = default;
    SocketUse(SOCKET s, const SocketState& state) : s_(s), state_(state), active_(true) {}
    ~SocketUse() {
        if (active_) {
            Registry().Release(s_);
        }
    }
    // Moving hands over the release, so only the moved-to object releases; this is what lets
    // select keep its uses in a vector.
    SocketUse(SocketUse&& other) noexcept
        : s_(other.s_), state_(other.state_), active_(std::exchange(other.active_, false)) {}
    SocketUse& operator=(SocketUse&&) = delete;
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    // False for a default-made use, which is what Enter returns after a failure.
    explicit operator bool() const { return active_; }
    const SocketState* operator->() const { return &state_; }

  private:
    SOCKET s_ = 0;
    SocketState state_;
    bool active_ = false;
};

// Returns SOCKET_ERROR so that callers can return its result directly.
int Fail(int wsaError) {
    t_lastError = wsaError;
    return SOCKET_ERROR;
}

int FailErrno(int err) {
    return Fail(detail::WsaErrorFromErrno(err));
}

bool Started() {
    return g_starts.load() > 0;
}

// The common start of every call on a socket: the library is started and the handle is one of ours.
SocketUse Enter(SOCKET s) {
    // Both failures set the last error and return an inactive use; callers then return
    // SOCKET_ERROR or INVALID_SOCKET without setting it again.
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return {};
    }
    const auto state = Registry().Acquire(s);
    if (!state) {
        Fail(WSAENOTSOCK);
        return {};
    }
    return SocketUse(s, *state);
}

// A blocking call that a closesocket in another thread cut short fails as cancelled.
bool ClosedMeanwhile(SOCKET s) {
    // Unlike Acquire it takes no use; it is true once Close has marked the socket or its entry is
    // gone.
    return !Registry().Get(s);
}

// Handle 0 marks an empty slot in the product's tables, so a socket never keeps descriptor 0.
int AvoidZero(int fd) {
    if (fd != 0) {
        return fd;
    }
    // With a minimum of 1, the duplicate gets the lowest free number from 1 up. Descriptor 0 is
    // closed either way, and a failed duplicate returns -1 with errno set for the caller to
    // report.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    return moved;
}

runtime::WaitResult WaitOn(int fd, short events, std::int64_t timeout_ms) {
    pollfd p{fd, events, 0};
    return runtime::WaitFds(std::span<pollfd>(&p, 1), timeout_ms);
}

// The rest of a time-out that started at `start` (negative: none).
std::int64_t Remaining(std::int64_t timeout_ms, std::uint64_t start) {
    // A negative time-out means no limit and stays -1 for WaitFds.
    if (timeout_ms < 0) {
        return -1;
    }
    // Example: a 500 ms time-out started at 1000 has 180 left at 1320, and 0 from 1500 on, which
    // ReceiveCore treats as expired.
    const std::uint64_t elapsed = runtime::NowMs() - start;
    return elapsed >= static_cast<std::uint64_t>(timeout_ms)
               ? 0
               : timeout_ms - static_cast<std::int64_t>(elapsed);
}

// Maps a wait that did not become ready: timed out to WSAETIMEDOUT, woken to WSAEINTR, anything
// else through the current errno.
int WaitFailure(runtime::WaitResult r) {
    switch (r) {
        case runtime::WaitResult::TimedOut:
            return Fail(WSAETIMEDOUT);
        case runtime::WaitResult::Woken:
            return Fail(WSAEINTR);
        default:
            return FailErrno(errno);
    }
}

int SocketErrorOf(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears the kernel's pending error; if getsockopt itself fails, its own
    // errno is returned instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return errno;
    }
    return err;
}

// A flag option's value: an int, or a single byte as some callers pass it.
std::optional<int> FlagValue(const char* optval, int optlen) {
    // Four or more bytes are read as an int from the first sizeof(int) bytes; one to three bytes
    // use only the first byte as a flag; a length of zero is a fault.
    if (optlen >= static_cast<int>(sizeof(int))) {
        int v = 0;
        std::memcpy(&v, optval, sizeof v);
        return v;
    }
    if (optlen >= 1) {
        return optval[0] != 0 ? 1 : 0;
    }
    return std::nullopt;
}

// The adapter (not the loopback) that owns `address`, if any.
std::optional<detail::LocalLink> AdapterWithAddress(in_addr address) {
    // Reads the local links again on every call, and the first non-loopback link carrying the
    // address wins.
    for (detail::LocalLink& link : detail::ReadLocalLinks()) {
        if ((link.flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        for (const auto& v4 : link.ipv4) {
            if (v4.address.s_addr == address.s_addr) {
                return std::move(link);
            }
        }
    }
    return std::nullopt;
}

bool IsBroadcastDestination(in_addr address) {
    // Either the all-ones limited broadcast or the directed broadcast address of any link,
    // loopback links included.
    if (address.s_addr == htonl(INADDR_BROADCAST)) {
        return true;
    }
    for (const detail::LocalLink& link : detail::ReadLocalLinks()) {
        for (const auto& v4 : link.ipv4) {
            if (v4.broadcast && v4.broadcast->s_addr == address.s_addr) {
                return true;
            }
        }
    }
    return false;
}

std::string AddressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

int SendCore(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return Fail(WSAEFAULT);
    }
    // Only sendto passes a destination, so send on a connected socket skips the broadcast check.
    if (to != nullptr) {
        if (tolen < static_cast<int>(sizeof(sockaddr_in))) {
            return Fail(WSAEFAULT);
        }
        sockaddr_in dest{};
        std::memcpy(&dest, to, sizeof dest);
        // Refused only when SO_BROADCAST is on, the address is a broadcast one and
        // runtime::BroadcastAllowed says no. The debug line is written each time, the notice once
        // per process.
        if (dest.sin_family == AF_INET && state->broadcast && IsBroadcastDestination(dest.sin_addr) &&
            !runtime::BroadcastAllowed()) {
            DebugLog("sendto(" + std::to_string(s) + ") : broadcast to " + AddressText(dest) +
                     " refused: not inside a network sandbox");
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
                runtime::Notice(
                    "broadcasts refused: this build sends them only inside the network sandbox; "
                    "run it under tools/netsandbox");
            }
            return Fail(WSAEACCES);
        }
    }
    // A set send-failure value fails the call with that code before any byte goes out.
    if (const auto failure = detail::SendFailureSetting()) {
        return Fail(*failure);
    }
    const auto total = static_cast<std::size_t>(len);
    std::size_t sent = 0;
    for (;;) {
        const ssize_t n = to != nullptr
                              ? ::sendto(Fd(s), buf + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT, to,
                                         static_cast<socklen_t>(tolen))
                              : ::send(Fd(s), buf + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            // A datagram returns after one send; a stream loops until all of len is out, so if 6
            // of 10 bytes go first, the loop sends the other 4.
            if (state->type != SOCK_STREAM || sent == total) {
                return static_cast<int>(sent);
            }
            continue;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            // Once some bytes are out, a later error returns the partial count, and the last error
            // is left as it was.
            return sent > 0 ? static_cast<int>(sent) : FailErrno(err);
        }
        if (state->nonblocking) {
            return sent > 0 ? static_cast<int>(sent) : Fail(WSAEWOULDBLOCK);
        }
        // In blocking mode the wait for room has no limit; the receive time-out does not apply to
        // sends.
        const runtime::WaitResult r = WaitOn(Fd(s), POLLOUT, -1);
        if (r != runtime::WaitResult::Ready) {
            return sent > 0 ? static_cast<int>(sent) : WaitFailure(r);
        }
        if (ClosedMeanwhile(s)) {
            return sent > 0 ? static_cast<int>(sent) : Fail(WSAEINTR);
        }
    }
}

int ReceiveCore(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return Fail(WSAEFAULT);
    }
    if (from != nullptr && (fromlen == nullptr || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) {
        return Fail(WSAEFAULT);
    }
    // A stored receive time-out of 0 means no limit, passed on as -1.
    const std::int64_t timeout =
        state->receiveTimeoutMs != 0 ? static_cast<std::int64_t>(state->receiveTimeoutMs) : -1;
    const std::uint64_t start = runtime::NowMs();
    for (;;) {
        sockaddr_storage source{};
        iovec iov{buf, static_cast<std::size_t>(len)};
        msghdr msg{};
        msg.msg_name = &source;
        msg.msg_namelen = sizeof source;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Of the caller's flags only MSG_PEEK is passed on; MSG_DONTWAIT keeps recvmsg from
        // blocking so that every wait goes through WaitFds.
        const ssize_t n = ::recvmsg(Fd(s), &msg, (flags & MSG_PEEK) | MSG_DONTWAIT);
        if (n >= 0) {
            if (from != nullptr) {
                // Copies no more of the source address than the caller's buffer holds, but reports
                // the full length the kernel gave.
                const auto copy = std::min<std::size_t>(static_cast<std::size_t>(*fromlen), msg.msg_namelen);
                std::memcpy(from, &source, copy);
                *fromlen = static_cast<int>(msg.msg_namelen);
            }
            // A datagram longer than len is cut to len and reported as WSAEMSGSIZE, with the cut
            // bytes already in buf.
            if (state->type == SOCK_DGRAM && (msg.msg_flags & MSG_TRUNC) != 0) {
                return Fail(WSAEMSGSIZE);
            }
            return static_cast<int>(n);
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            return FailErrno(err);
        }
        if (state->nonblocking) {
            return Fail(WSAEWOULDBLOCK);
        }
        // The time-out counts from the start of the call, so a wake-up with nothing to read does
        // not extend it.
        const std::int64_t left = Remaining(timeout, start);
        if (left == 0) {
            return Fail(WSAETIMEDOUT);
        }
        const runtime::WaitResult r = WaitOn(Fd(s), POLLIN, left);
        if (r != runtime::WaitResult::Ready) {
            return WaitFailure(r);
        }
        if (ClosedMeanwhile(s)) {
            return Fail(WSAEINTR);
        }
    }
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (data == nullptr) {
        return WSAEFAULT;
    }
    // The low byte is the major version and the high byte the minor one: MAKEWORD(2, 2) is 0x0202.
    const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    // Versions below 1.1 are refused; 2.2 and above are answered as 2.2, and anything between is
    // echoed back.
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    *data = WSADATA{};
    data->wHighVersion = MAKEWORD(2, 2);
    data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : versionRequested;
    const std::string_view description = "sockets over POSIX";
    std::copy(description.begin(), description.end(), data->szDescription.begin());
    const std::string_view status = "Running";
    std::copy(status.begin(), status.end(), data->szSystemStatus.begin());
    // Each successful start adds one, and calls fail with WSANOTINITIALISED only after WSACleanup
    // has matched every start.
    ++g_starts;
    return 0;
}

int WSACleanup() {
    // A compare-and-swap loop, so two threads cleaning up at once never take the count below zero;
    // a failed compare_exchange_weak reloads current and tries again.
    int current = g_starts.load();
    while (current > 0) {
        if (g_starts.compare_exchange_weak(current, current - 1)) {
            return 0;
        }
    }
    return Fail(WSANOTINITIALISED);
}

int WSAGetLastError() {
    return t_lastError;
}
void WSASetLastError(int code) {
    t_lastError = code;
}

SOCKET socket(int af, int type, int protocol) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (af != AF_INET) {
        Fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_DGRAM && type != SOCK_STREAM) {
        Fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Always opened non-blocking, whatever mode the caller wants; blocking behaviour comes from
    // the registry flag.
    const int fd = AvoidZero(::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (fd < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    SocketState state;
    state.type = type;
    Registry().Add(static_cast<SOCKET>(fd), state);
    return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET s) {
    if (!Started()) {
        return Fail(WSANOTINITIALISED);
    }
    // The real close waits while another thread's call still holds the socket.
    return Registry().Close(s) ? 0 : Fail(WSAENOTSOCK);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET) {
        return Fail(WSAENOPROTOOPT);
    }
    if (optval == nullptr) {
        return Fail(WSAEFAULT);
    }
    switch (optname) {
        case SO_DEBUG:
            // Kernel debugging of a socket needs privileges and traces nothing useful here.
            return FlagValue(optval, optlen) ? 0 : Fail(WSAEFAULT);
        case SO_BROADCAST:
        case SO_REUSEADDR: {
            const auto flag = FlagValue(optval, optlen);
            if (!flag) {
                return Fail(WSAEFAULT);
            }
            // Reduced to 0 or 1; the registry copy of SO_BROADCAST changes only after the kernel
            // has accepted the value.
            const int v = *flag != 0 ? 1 : 0;
            if (::setsockopt(Fd(s), SOL_SOCKET, optname, &v, sizeof v) != 0) {
                return FailErrno(errno);
            }
            if (optname == SO_BROADCAST) {
                Registry().Update(s, [&](SocketState& st) { st.broadcast = v != 0; });
            }
            return 0;
        }
        case SO_LINGER: {
            if (optlen < static_cast<int>(sizeof(linger))) {
                return Fail(WSAEFAULT);
            }
            linger in;
            std::memcpy(&in, optval, sizeof in);
            // Rebuilt field by field as the POSIX ::linger, with l_onoff reduced to 0 or 1, so
            // that the two layouts need not match.
            const ::linger out{in.l_onoff != 0 ? 1 : 0, in.l_linger};
            if (::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &out, sizeof out) != 0) {
                return FailErrno(errno);
            }
            return 0;
        }
        case SO_RCVTIMEO: {
            if (optlen < static_cast<int>(sizeof(DWORD))) {
                return Fail(WSAEFAULT);
            }
            DWORD ms = 0;
            std::memcpy(&ms, optval, sizeof ms);
            // Kept only in the registry and applied by ReceiveCore's own waits; the kernel's
            // time-out option is not set.
            Registry().Update(s, [&](SocketState& st) { st.receiveTimeoutMs = ms; });
            return 0;
        }
        default:
            return Fail(WSAENOPROTOOPT);
    }
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET) {
        return Fail(WSAENOPROTOOPT);
    }
    if (optval == nullptr || optlen == nullptr) {
        return Fail(WSAEFAULT);
    }
    auto answer = [&](const auto& value) {
        if (*optlen < static_cast<int>(sizeof value)) {
            return Fail(WSAEFAULT);
        }
        std::memcpy(optval, &value, sizeof value);
        *optlen = static_cast<int>(sizeof value);
        return 0;
    };
    switch (optname) {
        case SO_ERROR: {
            int error = 0;
            // A connect error that select stored is handed out once and cleared; otherwise the
            // kernel's pending error is read, which clears it as well.
            Registry().Update(s, [&](SocketState& st) { error = std::exchange(st.pendingError, 0); });
            if (error == 0) {
                const int err = SocketErrorOf(Fd(s));
                error = err == 0 ? 0 : detail::WsaErrorFromErrno(err);
            }
            return answer(error);
        }
        case SO_TYPE:
            // Answered from the state copied when the call began.
            return answer(state->type);
        case SO_BROADCAST:
            return answer(state->broadcast ? 1 : 0);
        case SO_RCVTIMEO:
            return answer(state->receiveTimeoutMs);
        default:
            return Fail(WSAENOPROTOOPT);
    }
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    sockaddr_in want{};
    std::memcpy(&want, name, sizeof want);
    if (want.sin_family != AF_INET) {
        return Fail(WSAEAFNOSUPPORT);
    }
    // When detail::TakePortTakenAtBind returns true for this port, the bind fails with
    // WSAEADDRINUSE before the descriptor is touched.
    if (detail::TakePortTakenAtBind(ntohs(want.sin_port))) {
        return Fail(WSAEADDRINUSE);
    }
    if (state->type == SOCK_DGRAM && want.sin_addr.s_addr != htonl(INADDR_ANY)) {
        if (const auto adapter = AdapterWithAddress(want.sin_addr)) {
            // On Linux a datagram socket bound to its adapter's own address never sees the broadcasts that
            // arrive there; bound to the adapter itself on the wildcard address it sees them, and sockets of
            // different adapters can still share a port.
            if (::setsockopt(Fd(s), SOL_SOCKET, SO_BINDTODEVICE, adapter->name.c_str(),
                             static_cast<socklen_t>(adapter->name.size())) == 0) {
                sockaddr_in any = want;
                any.sin_addr.s_addr = htonl(INADDR_ANY);
                // If the wildcard bind fails, the device binding is undone before the error is
                // reported.
                if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
                    const int err = errno;
                    ::setsockopt(Fd(s), SOL_SOCKET, SO_BINDTODEVICE, "", 0);
                    return FailErrno(err);
                }
                // getsockname then reports the address the caller asked for instead of the
                // wildcard.
                Registry().Update(s, [&](SocketState& st) { st.reportedAddress = want.sin_addr; });
                return 0;
            }
            // SO_BINDTODEVICE failed, so the code falls through to a plain bind to the address.
            DebugLog("bind(" + std::to_string(s) + ") : cannot bind to adapter " + adapter->name + " (" +
                     std::strerror(errno) + "); bound to its address, broadcasts will not arrive");
        }
    }
    if (::bind(Fd(s), reinterpret_cast<const sockaddr*>(&want), sizeof want) != 0) {
        return FailErrno(errno);
    }
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return FailErrno(errno);
    }
    if (state->reportedAddress) {
        bound.sin_addr = *state->reportedAddress;
    }
    std::memcpy(name, &bound, sizeof bound);
    *namelen = static_cast<int>(sizeof bound);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!Enter(s)) {
        return SOCKET_ERROR;
    }
    if (::listen(Fd(s), backlog) != 0) {
        return FailErrno(errno);
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    const auto state = Enter(s);
    if (!state) {
        return INVALID_SOCKET;
    }
    if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<int>(sizeof(sockaddr_in)))) {
        Fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    for (;;) {
        sockaddr_storage peer{};
        socklen_t peerlen = sizeof peer;
        // The new descriptor is non-blocking like every other. It takes on the listener's blocking
        // mode and receive time-out, but not its broadcast flag.
        const int fd =
            ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&peer), &peerlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            const int kept = AvoidZero(fd);
            if (kept < 0) {
                FailErrno(errno);
                return INVALID_SOCKET;
            }
            SocketState accepted;
            accepted.type = SOCK_STREAM;
            accepted.nonblocking = state->nonblocking;
            accepted.receiveTimeoutMs = state->receiveTimeoutMs;
            Registry().Add(static_cast<SOCKET>(kept), accepted);
            if (addr != nullptr) {
                const auto copy = std::min<std::size_t>(static_cast<std::size_t>(*addrlen), peerlen);
                std::memcpy(addr, &peer, copy);
                *addrlen = static_cast<int>(peerlen);
            }
            return static_cast<SOCKET>(kept);
        }
        const int err = errno;
        // A connection aborted before it was taken is skipped, and the next one is tried.
        if (err == EINTR || err == ECONNABORTED) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            FailErrno(err);
            return INVALID_SOCKET;
        }
        if (state->nonblocking) {
            Fail(WSAEWOULDBLOCK);
            return INVALID_SOCKET;
        }
        const runtime::WaitResult r = WaitOn(Fd(s), POLLIN, -1);
        if (r != runtime::WaitResult::Ready) {
            WaitFailure(r);
            return INVALID_SOCKET;
        }
        if (ClosedMeanwhile(s)) {
            Fail(WSAEINTR);
            return INVALID_SOCKET;
        }
    }
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    const auto state = Enter(s);
    if (!state) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    // A new connect clears any earlier pending state, so an old error is never reported for this
    // attempt.
    Registry().Update(s, [](SocketState& st) {
        st.connecting = false;
        st.pendingError = 0;
    });
    if (::connect(Fd(s), name, static_cast<socklen_t>(namelen)) == 0) {
        return 0;
    }
    const int err = errno;
    // EINPROGRESS is the usual non-blocking case, and after EINTR the connect goes on in the
    // background, so both lead to the wait below.
    if (err != EINPROGRESS && err != EINTR) {
        return FailErrno(err);
    }
    if (state->nonblocking) {
        // select later reads SO_ERROR for this socket to tell a completed connect from a failed
        // one.
        Registry().Update(s, [](SocketState& st) { st.connecting = true; });
        return Fail(WSAEWOULDBLOCK);
    }
    const runtime::WaitResult r = WaitOn(Fd(s), POLLOUT, -1);
    if (r != runtime::WaitResult::Ready) {
        return WaitFailure(r);
    }
    if (ClosedMeanwhile(s)) {
        return Fail(WSAEINTR);
    }
    // POLLOUT also arrives for a refused connect, so SO_ERROR decides the result.
    const int result = SocketErrorOf(Fd(s));
    return result == 0 ? 0 : FailErrno(result);
}

int send(SOCKET s, const char* buf, int len, int /*flags*/) {
    return SendCore(s, buf, len, nullptr, 0);
}

int sendto(SOCKET s, const char* buf, int len, int /*flags*/, const sockaddr* to, int tolen) {
    if (to == nullptr) {
        return SendCore(s, buf, len, nullptr, 0);
    }
    return SendCore(s, buf, len, to, tolen);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return ReceiveCore(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return ReceiveCore(s, buf, len, flags, from, fromlen);
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    if (!Enter(s)) {
        return SOCKET_ERROR;
    }
    // Only FIONBIO is supported, and it changes only the registry flag; the descriptor stays
    // non-blocking.
    if (cmd != static_cast<long>(FIONBIO)) {
        return Fail(WSAEINVAL);
    }
    if (argp == nullptr) {
        return Fail(WSAEFAULT);
    }
    const bool nonblocking = *argp != 0;
    Registry().Update(s, [&](SocketState& st) { st.nonblocking = nonblocking; });
    return 0;
}

void FdZero(fd_set& set) {
    set.fd_count = 0;
}

void FdSet(SOCKET s, fd_set& set) {
    const auto end = set.fd_array.begin() + set.fd_count;
    // A duplicate is ignored, and a full set keeps its members without reporting anything.
    if (std::find(set.fd_array.begin(), end, s) == end && set.fd_count < kFdSetSize) {
        set.fd_array[set.fd_count++] = s;
    }
}

void FdClr(SOCKET s, fd_set& set) {
    const auto end = set.fd_array.begin() + set.fd_count;
    const auto it = std::find(set.fd_array.begin(), end, s);
    if (it != end) {
        // Shifts the later entries down, keeping the array dense and in order.
        std::copy(it + 1, end, it);
        --set.fd_count;
    }
}

bool FdIsSet(SOCKET s, const fd_set& set) {
    // The min guards against a caller-filled count above the array's capacity.
    const auto end = set.fd_array.begin() + std::min(set.fd_count, kFdSetSize);
    return std::find(set.fd_array.begin(), end, s) != end;
}

int select(int /*nfds*/, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    if (!Started()) {
        return Fail(WSANOTINITIALISED);
    }
    struct Watch {
        SOCKET s = 0;
        bool read = false;
        bool write = false;
        bool except = false;
    };
    std::vector<Watch> watching;
    std::vector<SocketUse> uses;  // the descriptors stay ours until the wait is over
    // Merges the three sets into one Watch per socket. A handle that is not a live socket fails
    // the whole select with WSAENOTSOCK, and the uses already taken are released when the vector
    // goes.
    auto collect = [&](const fd_set* set, bool Watch::*member) {
        if (set == nullptr) {
            return true;
        }
        for (u_int i = 0; i < std::min(set->fd_count, kFdSetSize); ++i) {
            const SOCKET s = set->fd_array[i];
            auto it =
                std::find_if(watching.begin(), watching.end(), [&](const Watch& w) { return w.s == s; });
            if (it == watching.end()) {
                SocketUse use = Enter(s);
                if (!use) {
                    return false;
                }
                uses.push_back(std::move(use));
                watching.push_back(Watch{s});
                it = watching.end() - 1;
            }
            (*it).*member = true;
        }
        return true;
    };
    if (!collect(readfds, &Watch::read) || !collect(writefds, &Watch::write) ||
        !collect(exceptfds, &Watch::except)) {
        return Fail(WSAENOTSOCK);
    }
    // With no sockets at all the call fails rather than just sleeping.
    if (watching.empty()) {
        return Fail(WSAEINVAL);
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return Fail(WSAEINVAL);
    }
    // Microseconds round up to whole milliseconds, so {1 s, 1500 us} waits 1000 + 2 = 1002 ms.
    const std::int64_t total = timeout == nullptr ? -1
                                                  : static_cast<std::int64_t>(timeout->tv_sec) * 1000 +
                                                        (timeout->tv_usec + 999) / 1000;
    const std::uint64_t start = runtime::NowMs();

    fd_set readyRead;
    fd_set readyWrite;
    fd_set readyExcept;
    for (;;) {
        std::vector<pollfd> polls;
        for (const Watch& w : watching) {
            const short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0) |
                                                    (w.except ? POLLPRI : 0));
            polls.push_back(pollfd{Fd(w.s), events, 0});
        }
        // Each round polls only the sockets still watched, for whatever remains of the total time.
        const runtime::WaitResult r = runtime::WaitFds(polls, Remaining(total, start));
        if (r == runtime::WaitResult::TimedOut) {
            // On time-out each set the caller passed is emptied, and the call returns 0.
            for (fd_set* set : {readfds, writefds, exceptfds}) {
                if (set != nullptr) {
                    FdZero(*set);
                }
            }
            return 0;
        }
        if (r != runtime::WaitResult::Ready) {
            return WaitFailure(r);
        }
        int count = 0;
        std::vector<Watch> still;
        for (std::size_t i = 0; i < watching.size(); ++i) {
            const Watch& w = watching[i];
            const short revents = polls[i].revents;
            // Sockets that poll did not report are watched again in the next round.
            if (revents == 0) {
                still.push_back(w);
                continue;
            }
            const auto state = Registry().Get(w.s);
            if (!state) {
                return Fail(WSAENOTSOCK);  // closed by another thread while we waited
            }
            // Hang-up and error count as readable, so a following recv returns the end of the
            // stream or the error.
            const bool readable = w.read && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            bool writable = false;
            bool failed = false;
            // The connecting flag comes from the registry as it is now, not from the copy taken
            // when the use began.
            if (state->connecting) {
                // A refused or unreachable connect also wakes poll for writing: only SO_ERROR tells.
                const int err = SocketErrorOf(Fd(w.s));
                writable = err == 0 && (revents & POLLOUT) != 0;
                failed = !writable;
                Registry().Update(w.s, [&](SocketState& st) {
                    st.connecting = false;
                    st.pendingError = err == 0 ? 0 : detail::WsaErrorFromErrno(err);
                });
            } else if (state->pendingError != 0) {
                failed = true;
            } else {
                writable = (revents & POLLOUT) != 0;
            }
            const bool doWrite = w.write && writable;
            const bool doExcept = w.except && (failed || (revents & POLLPRI) != 0);
            if (readable) {
                FdSet(w.s, readyRead);
                ++count;
            }
            if (doWrite) {
                FdSet(w.s, readyWrite);
                ++count;
            }
            if (doExcept) {
                FdSet(w.s, readyExcept);
                ++count;
            }
            // A socket that poll keeps calling ready but that has nothing to report in the asked sets (a
            // failed connect asked only for writing) is left out of the rest of the wait.
        }
        // Only the sets the caller passed are overwritten, each with just its ready sockets; the
        // count adds up every readiness, so a socket ready in two sets counts twice.
        if (count > 0) {
            if (readfds != nullptr) {
                *readfds = readyRead;
            }
            if (writefds != nullptr) {
                *writefds = readyWrite;
            }
            if (exceptfds != nullptr) {
                *exceptfds = readyExcept;
            }
            return count;
        }
        watching = std::move(still);
    }
}

int gethostname(char* name, int namelen) {
    if (!Started()) {
        return Fail(WSANOTINITIALISED);
    }
    if (name == nullptr || namelen <= 0) {
        return Fail(WSAEFAULT);
    }
    std::string host;
    // A set computer name wins over the system's; a setting that holds no name fails with
    // WSAENETDOWN.
    if (const auto setting = detail::ComputerNameSetting()) {
        if (!*setting) {
            return Fail(WSAENETDOWN);
        }
        host = **setting;
    } else {
        std::array<char, 256> buffer{};
        // One byte is held back so the result stays zero-terminated even if the name is cut short.
        if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
            return FailErrno(errno);
        }
        host = buffer.data();
    }
    // The buffer must hold the name and its zero byte, so a 5-character name needs a namelen of 6.
    if (host.size() + 1 > static_cast<std::size_t>(namelen)) {
        return Fail(WSAEFAULT);
    }
    std::memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}

hostent* gethostbyname(const char* name) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return nullptr;
    }
    if (name == nullptr) {
        Fail(WSAEFAULT);
        return nullptr;
    }
    struct Answer {
        hostent entry{};
        std::string name;
        std::vector<in_addr> addresses;
        std::vector<char*> addressList;
        std::vector<char*> aliases;
    };
    // Per thread: the returned pointer stays valid until the same thread's next successful lookup
    // overwrites it.
    thread_local Answer answer;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &raw);
    if (rc != 0) {
        // EAI_AGAIN maps to WSATRY_AGAIN, EAI_NONAME to WSAHOST_NOT_FOUND, and every other error
        // to WSANO_RECOVERY.
        Fail(rc == EAI_AGAIN ? WSATRY_AGAIN : rc == EAI_NONAME ? WSAHOST_NOT_FOUND : WSANO_RECOVERY);
        return nullptr;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
    // Reset only after a successful lookup, so a failed call leaves the previous answer in place.
    answer = Answer{};
    answer.name = name;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) {
            continue;
        }
        sockaddr_in sin{};
        std::memcpy(&sin, ai->ai_addr, sizeof sin);
        // Duplicate addresses are dropped, keeping the order getaddrinfo gives.
        const bool seen = std::any_of(answer.addresses.begin(), answer.addresses.end(),
                                      [&](const in_addr& a) { return a.s_addr == sin.sin_addr.s_addr; });
        if (!seen) {
            answer.addresses.push_back(sin.sin_addr);
        }
    }
    if (answer.addresses.empty()) {
        Fail(WSANO_DATA);
        return nullptr;
    }
    // The pointer list is built only after all addresses are in, since growing that vector could
    // move them and leave the pointers dangling.
    for (in_addr& a : answer.addresses) {
        answer.addressList.push_back(reinterpret_cast<char*>(&a));
    }
    // Both lists end with a null pointer, and the alias list holds only that terminator.
    answer.addressList.push_back(nullptr);
    answer.aliases.push_back(nullptr);
    answer.entry.h_name = answer.name.data();
    answer.entry.h_aliases = answer.aliases.data();
    answer.entry.h_addrtype = AF_INET;
    answer.entry.h_length = sizeof(in_addr);
    answer.entry.h_addr_list = answer.addressList.data();
    return &answer.entry;
}

}  // namespace win
