/*
 * Connects a kernel TCP socket to one IPv4 peer and moves byte buffers over it for the driver.
 * newTcpClient stores the peer and runs connect. connect registers the client in a shared pending
 * table, so the socket's upcall can signal connectDone_ while a non-blocking connect waits with a
 * time-out. Reads and writes proceed only in TCP_CONNECT, hold a reference, and serialize on
 * separate read and write locks. End of stream, or a failed or short send, moves state_ to
 * TCP_CLOSED under stateLock_. The object is reference counted, and the last decRef deletes it and
 * closes the socket.
 */
#include "kudsquillon/tcp_client.h"

#include <sys/time.h>

#include <mutex>
#include <unordered_map>

#include "iokit/kernel.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"

using kudsquillon::Ref;

namespace {

// Connects in progress, by the number their socket's callback carries. The callback finds its client here
// under the lock, and a client leaves the table before it goes, so a callback that comes late (after a
// connect time-out) never reaches a client that is gone.
struct PendingConnects {
    std::mutex mu;
    // Ids are handed out in increasing order under mu, so a cookie is not reused by a later
    // connect.
    std::uintptr_t nextId = 1;
    // Holds raw pointers that own no reference; an entry lives only between the registration and
    // leave() in connect.
    std::unordered_map<std::uintptr_t, tcpClient*> clients;
};

// A function-local static: built on its first call and shared by every client.
PendingConnects& Pending() {
    static PendingConnects pending;
    return pending;
}

// Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives {1, 500000}.
timeval ToTimeval(std::uint32_t ms) {
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Holds one reference of a client while a read or write runs on it.
class Hold {
  public:
    // Callers declare this before their lock holder, so the lock is released before this
    // reference's decRef can delete the client.
    explicit Hold(tcpClient* client) : client_(client) { client_->incRef(); }
    ~Hold() { client_->decRef(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    tcpClient* client_;
};

}  // namespace

// The semaphore starts at 0, so a wait blocks until the upcall signals. When creation fails,
// connectDone_ stays empty and connect reports an error.
tcpClient::tcpClient() : readLock_(IOLockAlloc()), writeLock_(IOLockAlloc()), stateLock_(IOLockAlloc()) {
    semaphore_t sem = nullptr;
    if (semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS) {
        connectDone_.reset(sem);
    }
}

// Reached only through the last decRef; it closes the socket but does not shut it down first.
tcpClient::~tcpClient() {
    if (socket_ != nullptr) {
        sock_close(socket_);
    }
}

void tcpClient::incRef() {
    refCount_.fetch_add(1);
}

void tcpClient::decRef() {
    // fetch_sub returns the previous count, so 1 means this call dropped the last reference.
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

// Runs for any event on the socket, not only connect completion. The cookie is the table id rather
// than the client pointer, so a client that already left is never touched.
void tcpClient::socketCallback(socket_t /*so*/, void* cookie, int /*waitf*/) {
    PendingConnects& p = Pending();
    std::lock_guard lock(p.mu);
    const auto it = p.clients.find(reinterpret_cast<std::uintptr_t>(cookie));
    if (it != p.clients.end() && it->second->connectDone_) {
        semaphore_signal(it->second->connectDone_.get());
    }
}

void tcpClient::connect() {
    const kudsquillon::DriverSettings& settings = kudsquillon::Settings();
    PendingConnects& p = Pending();
    std::uintptr_t id = 0;
    {
        std::lock_guard lock(p.mu);
        // The id is reserved before the socket exists, because the upcall can fire as soon as
        // sock_socket creates it.
        id = p.nextId++;
        p.clients.emplace(id, this);
    }
    // Must run on every exit path after registration; otherwise the table would keep a pointer to
    // a client that may later be deleted.
    const auto leave = [&p, id] {
        std::lock_guard lock(p.mu);
        p.clients.erase(id);
    };

    errno_t err = sock_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &tcpClient::socketCallback,
                              reinterpret_cast<void*>(id), &socket_);
    // With err == 0 but no semaphore, the created socket is kept in socket_ so the destructor
    // closes it. lastError_ then records 0.
    if (err != 0 || !connectDone_) {
        socket_ = err != 0 ? nullptr : socket_;
        lastError_.store(err);
        printd("tcpClient:Creating Socket error......(Error Number: %d)", err);
        leave();
        return;
    }
    // Stays TCP_INIT until the connection is confirmed below, so reads and writes still refuse.
    state_.store(TCP_INIT);
    const timeval sendTimeout = ToTimeval(settings.sendTimeoutMs);
    // A failure to set the send time-out is ignored.
    sock_setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    const int on = 1;
    err = sock_setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (err != 0) {
        printd("tcpClient: TCP_NODELAY error %d.", err);
    }

    // Non-blocking: 0 means already connected; any error other than EINPROGRESS goes straight to
    // the error path below.
    err = sock_connect(socket_, reinterpret_cast<const sockaddr*>(&peer_), MSG_DONTWAIT);
    if (err == EINPROGRESS) {
        const std::uint32_t ms = settings.connectTimeoutMs;
        // Seconds and nanoseconds, e.g. 2500 ms gives {2, 500000000}.
        const mach_timespec_t wait{ms / 1000, static_cast<int>((ms % 1000) * 1000000)};
        const kern_return_t kr = semaphore_timedwait(connectDone_.get(), wait);
        // A time-out returns with state_ still TCP_INIT and lastError_ unchanged.
        if (kr == KERN_OPERATION_TIMED_OUT) {
            leave();
            printd("tcpClient: connect timeout.");
            return;
        }
        // Any other wait failure is reported as EINTR.
        err = kr == KERN_SUCCESS ? 0 : EINTR;
    }
    // Leaving only after the wait means a late upcall finds no entry.
    leave();
    // A connect that the peer refused or reset has ended as well; only a socket that is connected counts.
    if (err == 0 && sock_isconnected(socket_) == 0) {
        int soError = 0;
        int len = sizeof(soError);
        // If SO_ERROR cannot be read or holds no error, the connect is still treated as refused.
        if (sock_getsockopt(socket_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError == 0) {
            soError = ECONNREFUSED;
        }
        err = soError;
    }
    if (err != 0) {
        lastError_.store(err);
        printd("tcpClient: connect error %d.", err);
        return;
    }
    // The only place a client becomes usable for reads and writes.
    state_.store(TCP_CONNECT);
}

// The client is returned even when connect failed; its reads and writes then return -1. Address
// and port are stored exactly as passed, without byte-order conversion.
Ref<tcpClient> newTcpClient(std::uint32_t ipv4, std::uint16_t port) {
    Ref<tcpClient> client = Ref<tcpClient>::Adopt(new tcpClient());
    client->peer_.sin_family = AF_INET;
    client->peer_.sin_port = port;
    client->peer_.sin_addr.s_addr = ipv4;
    client->connect();
    return client;
}

void deleteTcpClient(Ref<tcpClient>& client) {
    if (client) {
        // Shuts the connection down first, so reads or writes still holding their own reference
        // stop, then drops the caller's reference.
        client->disconnect();
        client.reset();
    }
}

// Any setsockopt failure collapses to -1.
int tcpClient::setReceiveTimeout(std::uint32_t ms) {
    if (socket_ == nullptr) {
        return -1;
    }
    const timeval tv = ToTimeval(ms);
    return sock_setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

// The caller holds stateLock_. This runs from both disconnect and the read and write error paths.
void tcpClient::shutdownLocked() {
    if (socket_ != nullptr) {
        sock_shutdown(socket_, SHUT_RDWR);
    }
    state_.store(TCP_CLOSED);
}

// Only a connected client is shut down; always returns 0.
int tcpClient::disconnect() {
    iokit::IOLockHolder hold(stateLock_.get());
    if (state_.load() == TCP_CONNECT) {
        shutdownLocked();
    }
    return 0;
}

// Fills the whole buffer and returns 0, not a count. For example, 100 bytes arriving as 60 then 40
// take two passes. An empty buffer returns 0 without checking state.
int tcpClient::readSize(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    if (state_.load() != TCP_CONNECT) {
        return -1;
    }
    Hold self(this);
    iokit::IOLockHolder hold(readLock_.get());
    std::size_t got = 0;
    while (got < buffer.size()) {
        // MSG_WAITALL can still return short, e.g. on a receive time-out, so the loop continues
        // from where it stopped.
        const int n = receiveLocked(buffer.subspan(got), MSG_WAITALL);
        if (n < 0) {
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// One receive of up to buffer.size() bytes; returns the count actually read, or -1.
int tcpClient::readSome(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    if (state_.load() != TCP_CONNECT) {
        return -1;
    }
    Hold self(this);
    iokit::IOLockHolder hold(readLock_.get());
    return receiveLocked(buffer, 0);
}

// The caller holds readLock_. A socket error only records lastError_ and leaves state_ unchanged.
int tcpClient::receiveLocked(std::span<std::uint8_t> buffer, int flags) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::size_t n = 0;
    const errno_t err = sock_receive(socket_, &msg, flags, &n);
    if (err != 0) {
        lastError_.store(err);
        printd("tcpClient: readSize err %d len %zu", err, buffer.size());
        return -1;
    }
    // Zero bytes means the peer closed, so the connection is shut down and later reads and writes
    // refuse.
    if (n == 0) {
        printd("tcpClient: readSize 0 return error...");
        iokit::IOLockHolder state(stateLock_.get());
        shutdownLocked();
        return -1;
    }
    // A disconnect that happened during the receive discards the bytes just read.
    if (state_.load() != TCP_CONNECT) {
        printd("tcpClient: readSize status < TCP_CONNECT");
        return -1;
    }
    return static_cast<int>(n);
}

int tcpClient::writeSize(std::span<const std::uint8_t> buffer) {
    return writeSize(buffer, {});
}

// Head and tail go in one gather send. The tail's iovec is left out when empty.
int tcpClient::writeSize(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    if (state_.load() != TCP_CONNECT) {
        printd("tcpClient::writeSize not connected");
        return -1;
    }
    Hold self(this);
    iokit::IOLockHolder hold(writeLock_.get());
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = tail.empty() ? 1 : 2;
    std::size_t sent = 0;
    const errno_t err = sock_send(socket_, &msg, 0, &sent);
    // A short send counts as failure and closes the connection; lastError_ is then 0 if sock_send
    // itself succeeded.
    if (err != 0 || sent != head.size() + tail.size()) {
        lastError_.store(err);
        printd("tcpClient: writeSize err %d", err);
        iokit::IOLockHolder state(stateLock_.get());
        shutdownLocked();
        return -1;
    }
    return 0;
}
