#include "iokit/user_client_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "iokit/IOKitLib.h"
#include "iokit/audio.h"
#include "iokit/media.h"
#include "iokit/printer_port.h"
#include "iokit/settings.h"
#include "protocol/user_client_transport.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace iokit {

namespace {

using protocol::UserClientOp;
using protocol::UserClientReply;
using protocol::UserClientRequest;

constexpr mode_t kOwnerFolderMode = 0700;
constexpr mode_t kOwnerSocketMode = 0600;
constexpr mode_t kGroupFolderMode = 0710;
constexpr mode_t kGroupSocketMode = 0660;
constexpr int kListenBacklog = 64;
// Connections taken from the backlog in one round, so that a flood of them does not hold up the rest.
constexpr int kAcceptsPerRound = 64;

UserClientOp ReplyOp(UserClientOp op) {
    return static_cast<UserClientOp>(static_cast<std::uint8_t>(op) | 0x80);
}

std::vector<std::uint8_t> ReplyBytes(UserClientOp op, std::uint32_t id, IOReturn result) {
    UserClientReply reply;
    reply.op = op;
    reply.id = id;
    reply.result = result;
    return protocol::EncodeUserClientReply(reply);
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The folder must be ours and closed to others, or made here; a folder someone else could have prepared
// (another owner, a link, open to others, writable by the group) is never used.
bool PrepareFolder(const std::string& folder, mode_t folderMode, std::string& problem) {
    if (folder.empty()) {
        problem = "the socket path names no folder";
        return false;
    }
    if (::mkdir(folder.c_str(), folderMode) != 0 && errno != EEXIST) {
        problem = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        problem = "cannot look at " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        problem = folder + " is not a folder of this user";
        return false;
    }
    if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
        problem = folder + " is open to other users";
        return false;
    }
    if ((st.st_mode & 07777) != folderMode && ::chmod(folder.c_str(), folderMode) != 0) {
        problem = "cannot close " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

class PendingCall;

// One accepted connection. Its socket is read and written only by the serving thread; everything else is
// guarded by the server's lock, except `parked` (the server's park lock).
struct Connection {
    enum class Stage {
        Waiting,  // no request yet: closed when none comes in time
        Serving,
        Ending,  // its end runs on a call thread; the socket is no longer served
        Done,    // ended: the serving thread closes the socket
    };

    int fd = -1;
    IOUserClientPeer peer{};
    Stage stage = Stage::Waiting;
    std::uint64_t firstRequestBy = 0;  // runtime clock
    std::uint64_t lastActive = 0;      // runtime clock: its last request or answer
    bool counted = false;              // counts against the connection bound
    bool readStopped = false;          // the request it sent is its only one
    bool endAfterReplies = false;      // ends once its replies are sent
    std::deque<std::vector<std::uint8_t>> outbox;
    int jobs = 0;  // requests of it queued or running on the call threads
    std::unordered_map<const PendingCall*, std::shared_ptr<PendingCall>> calls;  // under way

    OSRef<IOUserClient> client;
    OSRef<IOService> provider;
    bool opening = false;
    bool closed = false;
    bool died = false;
    bool idleClosed = false;  // closed by the host to make room: its user client sees a close
    std::string usedDisk;     // the disk this connection has a file open on
    // A print stream: a connection whose first request is a print carries print requests only. They are
    // written in order by one job at a time, on the printer it holds open for the whole stream.
    bool printing = false;
    std::deque<UserClientRequest> prints;
    bool printJob = false;  // a job is queued or writing them
    std::unique_ptr<PrinterOutput> printer;

    int parked = 0;  // under the park lock
};

}  // namespace

struct UserClientServer::Impl {
    UserClientServerOptions options;
    std::string path;
    int listenFd = -1;
    int wakeFd = -1;  // an eventfd: a reply to send, a connection that has ended, the stop
    std::thread serving;

    std::mutex mu;                   // guards what follows and the connections' fields
    std::condition_variable workCv;  // a job for the call threads, or their end
    std::condition_variable jobEnded;
    std::list<std::shared_ptr<Connection>> connections;
    int countedConnections = 0;
    std::deque<std::pair<std::shared_ptr<Connection>, std::function<void()>>> jobs;
    std::vector<std::thread> workers;
    int idleWorkers = 0;
    bool stopping = false;
    bool stopWorkers = false;
    std::uint64_t acceptAgainAt = 0;  // runtime clock; the serving thread only

    std::mutex parkMu;  // taken last, never while waiting for another lock
    int parked = 0;

    std::atomic<int> openClients{0};
    std::atomic<int> refused{0};
    std::atomic<int> busy{0};
    std::atomic<int> failedAccepts{0};

    void Wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    // The serving thread and what it does, all with `mu` held.
    void Serve();
    void AcceptLocked(std::vector<std::uint8_t>& buffer);
    void RefuseAtOnce(int fd, IOReturn why);
    void ReadLocked(const std::shared_ptr<Connection>& c, std::vector<std::uint8_t>& buffer);
    void FlushLocked(Connection& c);
    void DispatchLocked(const std::shared_ptr<Connection>& c, UserClientRequest& request);
    void PeerGoneLocked(const std::shared_ptr<Connection>& c);
    void EndLocked(const std::shared_ptr<Connection>& c);
    // The opened connection that has sat idle longest, once it has for kIdleClientMs; none when none has.
    // Closing it makes room for a connection that has sent its request.
    std::shared_ptr<Connection> IdleClientLocked() const;
    bool CloseIdleClientLocked();
    void CloseSocketLocked(Connection& c);
    bool WantsToRead(const Connection& c) const;

    // The call threads.
    enum class JobKind { Call, Request };
    // kIOReturnSuccess when queued. When every thread is taken, a call of a connection that has another
    // running is refused (busy) rather than queued behind calls that may take long; any other request is
    // queued. kIOReturnNoResources when no thread can be had at all.
    IOReturn SubmitLocked(const std::shared_ptr<Connection>& c, JobKind kind, std::function<void()> job);
    bool SpawnWorkerLocked();
    void Work();
    void PostLocked(Connection& c, std::vector<std::uint8_t> bytes, bool endAfter);

    class JobHold;
    void RunCall(const std::shared_ptr<Connection>& c, const std::shared_ptr<PendingCall>& call,
                 const UserClientRequest& q);
    void RunOpen(const std::shared_ptr<Connection>& c, const UserClientRequest& q);
    void RunClose(const std::shared_ptr<Connection>& c, const UserClientRequest& q);
    void RunOneShot(const std::shared_ptr<Connection>& c, const UserClientRequest& q);
    void RunPrints(const std::shared_ptr<Connection>& c);
    void RunEnd(const std::shared_ptr<Connection>& c);

    // Parked calls: a connection's first is always taken, others while the host holds fewer than its bound.
    bool TakeParkSlot(Connection& c);
    void GiveParkSlot(Connection& c);
    // A call's answer: sent unless the connection has ended.
    void Answer(Connection& c, const PendingCall* call, std::vector<std::uint8_t> bytes);
};

namespace {

// A call under way: it runs on a call thread, and its method may park it (then whoever completes it sends
// the answer). Answered exactly once: by its method's return, by Complete, or never once dropped.
class PendingCall final : public IOPendingCall {
  public:
    PendingCall(UserClientServer::Impl& server, std::shared_ptr<Connection> connection, std::uint32_t id,
                std::uint32_t structureOutputSize)
        : server_(server), connection_(std::move(connection)), id_(id), output_(structureOutputSize) {}

    bool Park() override {
        std::lock_guard lock(mu_);
        if (state_ != State::Running || !server_.TakeParkSlot(*connection_)) {
            return false;
        }
        state_ = State::Parked;
        return true;
    }

    std::span<std::uint8_t> structureOutput() override { return output_; }

    bool Complete(IOReturn result, std::uint32_t structureOutputSize) override {
        std::lock_guard lock(mu_);
        if (state_ != State::Parked) {
            return false;
        }
        state_ = State::Answered;
        server_.GiveParkSlot(*connection_);
        server_.Answer(*connection_, this, Reply(result, {}, structureOutputSize));
        return true;
    }

    bool Waiting() const override {
        std::lock_guard lock(mu_);
        return state_ == State::Parked;
    }

    // Its method returned: the return value answers the call unless the method parked it.
    void Returned(IOReturn result, std::vector<std::uint64_t> scalars, std::uint32_t structureOutputSize) {
        std::lock_guard lock(mu_);
        if (state_ != State::Running) {
            return;
        }
        state_ = State::Answered;
        server_.Answer(*connection_, this, Reply(result, std::move(scalars), structureOutputSize));
    }

    // Its connection has ended: it will not be answered, and whoever holds it learns so (Waiting).
    void Drop() {
        std::lock_guard lock(mu_);
        if (state_ == State::Parked) {
            server_.GiveParkSlot(*connection_);
        }
        state_ = State::Dropped;
    }

  private:
    enum class State { Running, Parked, Answered, Dropped };

    std::vector<std::uint8_t> Reply(IOReturn result, std::vector<std::uint64_t> scalars,
                                    std::uint32_t structureOutputSize) const {
        UserClientReply reply;
        reply.op = UserClientOp::CallReply;
        reply.id = id_;
        reply.result = result;
        reply.scalarOutput = std::move(scalars);
        reply.structureOutput.assign(output_.begin(),
                                     output_.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                           structureOutputSize, output_.size())));
        return protocol::EncodeUserClientReply(reply);
    }

    UserClientServer::Impl& server_;
    const std::shared_ptr<Connection> connection_;
    const std::uint32_t id_;
    std::vector<std::uint8_t> output_;
    mutable std::mutex mu_;  // taken before the server's locks
    State state_ = State::Running;
};

}  // namespace

// A job's hold on its connection. However the job ends (a driver's method, a match or an allocation may
// throw), the connection's count of jobs comes down, whoever waits for it learns so, and a request the job
// took and did not answer is answered kIOReturnError: neither the client nor the connection's end (nor the
// host's stop) waits for an answer that will never come.
class UserClientServer::Impl::JobHold {
  public:
    JobHold(Impl& server, std::shared_ptr<Connection> connection)
        : server_(server), connection_(std::move(connection)) {}
    JobHold(const JobHold&) = delete;
    JobHold& operator=(const JobHold&) = delete;

    // The request the job has to answer: the reply's op and id, and whether its connection ends with the
    // error answer.
    void Owe(UserClientOp replyOp, std::uint32_t id, bool endWithError) {
        owed_ = Owed{replyOp, id, endWithError};
    }
    // A call answers through its pending call (a parked one is left to whoever completes it).
    void OweCall(std::shared_ptr<PendingCall> call) { call_ = std::move(call); }
    // The job has answered (or handed the answer on).
    void Paid() {
        owed_.reset();
        call_.reset();
    }
    // Paid, and the count brought down, in the lock section of the job's answer.
    void DoneLocked() {
        Paid();
        done_ = true;
        --connection_->jobs;
    }

    ~JobHold();

  private:
    struct Owed {
        UserClientOp op;
        std::uint32_t id;
        bool endWithError;
    };
    Impl& server_;
    const std::shared_ptr<Connection> connection_;
    std::optional<Owed> owed_;
    std::shared_ptr<PendingCall> call_;
    bool done_ = false;
};

// --- the serving thread

bool UserClientServer::Impl::WantsToRead(const Connection& c) const {
    if (c.stage == Connection::Stage::Waiting) {
        return true;
    }
    // A client that does not read its answers is not read either, so that they do not pile up.
    return c.stage == Connection::Stage::Serving && !c.readStopped && !c.endAfterReplies &&
           c.outbox.size() < static_cast<std::size_t>(options.maxCallsPerConnection) &&
           c.prints.size() < static_cast<std::size_t>(options.maxCallsPerConnection);
}

void UserClientServer::Impl::Serve() {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> polled;
    std::vector<std::uint8_t> buffer(protocol::kMaxUserClientMessage + 1);
    std::unique_lock lock(mu);
    while (!stopping) {
        const std::uint64_t now = runtime::NowMs();
        const bool accepting = now >= acceptAgainAt;
        std::optional<std::uint64_t> deadline;
        const auto by = [&deadline](std::uint64_t t) { deadline = deadline ? std::min(*deadline, t) : t; };
        if (!accepting) {
            by(acceptAgainAt);
        }
        if (!jobs.empty() && workers.empty()) {
            by(now + kAcceptBackoffMs);  // no call thread could be made: try again then
        }
        fds.assign({pollfd{wakeFd, POLLIN, 0}, pollfd{accepting ? listenFd : -1, POLLIN, 0}});
        polled.clear();
        for (const std::shared_ptr<Connection>& c : connections) {
            if (c->stage != Connection::Stage::Waiting && c->stage != Connection::Stage::Serving) {
                continue;
            }
            short events = WantsToRead(*c) ? POLLIN : 0;
            if (!c->outbox.empty()) {
                events |= POLLOUT;
            }
            fds.push_back(pollfd{c->fd, events, 0});
            polled.push_back(c);
            if (c->stage == Connection::Stage::Waiting) {
                by(c->firstRequestBy);
            }
        }
        lock.unlock();
        const runtime::WaitResult waited = runtime::WaitFdsUntil(fds, deadline);
        lock.lock();
        if (stopping) {
            break;
        }
        if (waited == runtime::WaitResult::Failed) {
            // poll itself failed (out of memory): nothing can be served until it works again.
            DebugPrint("user client: cannot wait for the connections: %s", std::strerror(errno));
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
            lock.lock();
            continue;
        }
        if (fds[0].revents != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd, &value, sizeof value);
        }
        if (fds[1].revents != 0) {
            AcceptLocked(buffer);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const short revents = fds[i + 2].revents;
            const std::shared_ptr<Connection>& c = polled[i];
            if (revents == 0 || c->fd < 0) {
                continue;
            }
            if ((revents & POLLOUT) != 0) {
                FlushLocked(*c);
            }
            if ((revents & POLLIN) != 0 && WantsToRead(*c)) {
                ReadLocked(c, buffer);
            } else if ((revents & (POLLHUP | POLLERR)) != 0 &&
                       (c->stage == Connection::Stage::Waiting || c->stage == Connection::Stage::Serving)) {
                PeerGoneLocked(c);
            }
        }
        if (!jobs.empty() && workers.empty()) {
            SpawnWorkerLocked();
        }
        // What the call threads answered meanwhile, the connections that sent nothing in time, and the ends.
        const std::uint64_t later = runtime::NowMs();
        for (auto it = connections.begin(); it != connections.end();) {
            const std::shared_ptr<Connection> c = *it;
            if (c->stage == Connection::Stage::Serving && !c->outbox.empty()) {
                FlushLocked(*c);
            }
            if (c->stage == Connection::Stage::Waiting && c->firstRequestBy <= later) {
                ReadLocked(c, buffer);  // a request that came with the deadline is still taken
                if (c->stage == Connection::Stage::Waiting) {
                    DebugPrint("user client: a connection sent nothing in %d ms and is closed",
                               kFirstRequestWaitMs);
                    c->stage = Connection::Stage::Done;
                }
            }
            if (c->stage == Connection::Stage::Serving && c->endAfterReplies && c->outbox.empty()) {
                EndLocked(c);
            }
            if (c->stage == Connection::Stage::Done) {
                CloseSocketLocked(*c);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void UserClientServer::Impl::CloseSocketLocked(Connection& c) {
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    if (c.counted) {
        c.counted = false;
        --countedConnections;
    }
}

// Sent without waiting: the socket is new and its buffer empty.
void UserClientServer::Impl::RefuseAtOnce(int fd, IOReturn why) {
    const std::vector<std::uint8_t> bytes = ReplyBytes(UserClientOp::Refused, 0, why);
    [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void UserClientServer::Impl::AcceptLocked(std::vector<std::uint8_t>& buffer) {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            // Out of descriptors (or memory): the connection waits in the backlog, and trying again at once
            // would only spin. Try again a little later (on the runtime clock).
            failedAccepts.fetch_add(1);
            DebugPrint("user client: accept failed: %s", std::strerror(errno));
            acceptAgainAt = runtime::NowMs() + kAcceptBackoffMs;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        IOUserClientPeer peer{};
        bool allowed = false;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
            peer = IOUserClientPeer{cred.pid, cred.uid, cred.gid};
            allowed = PeerMayOpen(peer, options.ownerUid, options.ownerGid, options.groupAccess);
        }
        if (!allowed) {
            refused.fetch_add(1);
            DebugPrint("user client: refused a client of uid %u gid %u", static_cast<unsigned>(peer.uid),
                       static_cast<unsigned>(peer.gid));
            RefuseAtOnce(fd, kIOReturnNotPrivileged);
            continue;
        }
        // Room is made for it only once it asks for something, so that connections that send nothing cannot
        // take an idle client's place.
        if (countedConnections >= options.maxConnections && !IdleClientLocked()) {
            busy.fetch_add(1);
            DebugPrint("user client: %d connections open, one more answered busy", options.maxConnections);
            RefuseAtOnce(fd, kIOReturnBusy);
            continue;
        }
        // As many connections may wait for their first request as may be served; a new one takes the place
        // of the one that has waited longest, so that idle ones cannot keep a client out.
        const auto waiting = [](const std::shared_ptr<Connection>& c) {
            return c->stage == Connection::Stage::Waiting;
        };
        if (std::count_if(connections.begin(), connections.end(), waiting) >= options.maxConnections) {
            const auto oldest = std::find_if(connections.begin(), connections.end(), waiting);
            CloseSocketLocked(**oldest);
            connections.erase(oldest);
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        c->peer = peer;
        c->firstRequestBy = runtime::NowMs() + kFirstRequestWaitMs;
        connections.push_back(c);
        ReadLocked(c, buffer);  // a client sends its request with its connect: most are served at once
    }
}

void UserClientServer::Impl::ReadLocked(const std::shared_ptr<Connection>& c,
                                        std::vector<std::uint8_t>& buffer) {
    while (c->fd >= 0 && WantsToRead(*c)) {
        const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0 || static_cast<std::size_t>(n) > protocol::kMaxUserClientMessage) {
            PeerGoneLocked(c);
            return;
        }
        std::optional<UserClientRequest> request = protocol::DecodeUserClientRequest(
            protocol::ConstBytes(buffer.data(), static_cast<std::size_t>(n)));
        // A malformed request ends the connection as a client's death would: the client breaks the transport.
        if (!request) {
            PeerGoneLocked(c);
            return;
        }
        DispatchLocked(c, *request);
    }
}

void UserClientServer::Impl::FlushLocked(Connection& c) {
    while (!c.outbox.empty() && c.fd >= 0) {
        const std::vector<std::uint8_t>& bytes = c.outbox.front();
        const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;  // the client reads slowly: the rest goes when it has room
        }
        c.outbox.pop_front();
        if (n < 0) {
            c.outbox.clear();  // the client has gone; its end is seen on the read side
        }
    }
}

void UserClientServer::Impl::PeerGoneLocked(const std::shared_ptr<Connection>& c) {
    c->outbox.clear();
    if (c->stage == Connection::Stage::Waiting) {
        c->stage = Connection::Stage::Done;
        return;
    }
    EndLocked(c);
}

void UserClientServer::Impl::EndLocked(const std::shared_ptr<Connection>& c) {
    if (c->stage == Connection::Stage::Ending || c->stage == Connection::Stage::Done) {
        return;
    }
    c->stage = Connection::Stage::Ending;
    // No longer served: its place goes to the next client at once, while its end runs.
    if (c->counted) {
        c->counted = false;
        --countedConnections;
    }
    SubmitLocked(c, JobKind::Request, [this, c] { RunEnd(c); });
}

std::shared_ptr<Connection> UserClientServer::Impl::IdleClientLocked() const {
    const std::uint64_t now = runtime::NowMs();
    // Idle: a user client opened, no request of it queued or running, no call under way (parked or not), and
    // nothing asked or answered for the bound. A disk's use or a print stream is never idle in this sense.
    const auto idle = [now](const Connection& c) {
        return c.stage == Connection::Stage::Serving && c.counted && c.client && !c.closed && !c.opening &&
               c.jobs == 0 && c.calls.empty() && !c.printing && c.usedDisk.empty() &&
               now - c.lastActive >= static_cast<std::uint64_t>(kIdleClientMs);
    };
    std::shared_ptr<Connection> longest;
    for (const std::shared_ptr<Connection>& c : connections) {
        if (idle(*c) && (!longest || c->lastActive < longest->lastActive)) {
            longest = c;
        }
    }
    return longest;
}

bool UserClientServer::Impl::CloseIdleClientLocked() {
    const std::shared_ptr<Connection> longest = IdleClientLocked();
    if (!longest) {
        return false;
    }
    const std::uint64_t now = runtime::NowMs();
    DebugPrint("user client: the client of pid %d has sat idle for %llu ms and is closed to make room",
               static_cast<int>(longest->peer.pid),
               static_cast<unsigned long long>(now - longest->lastActive));
    longest->idleClosed = true;
    longest->outbox.clear();
    EndLocked(longest);
    return true;
}

void UserClientServer::Impl::DispatchLocked(const std::shared_ptr<Connection>& c,
                                            UserClientRequest& request) {
    const bool first = c->stage == Connection::Stage::Waiting;
    c->lastActive = runtime::NowMs();
    if (c->stage == Connection::Stage::Waiting) {
        if (countedConnections >= options.maxConnections && !CloseIdleClientLocked()) {
            busy.fetch_add(1);
            c->stage = Connection::Stage::Serving;
            c->readStopped = true;
            PostLocked(*c, ReplyBytes(ReplyOp(request.op), request.id, kIOReturnBusy), true);
            return;
        }
        c->stage = Connection::Stage::Serving;
        c->counted = true;
        ++countedConnections;
    }
    const bool print = request.op == UserClientOp::Print;
    if ((c->printing && !print) || (print && !c->printing && !first)) {
        // A print stream carries nothing else, and a print does not join a connection that serves others.
        PostLocked(*c, ReplyBytes(ReplyOp(request.op), request.id, kIOReturnBadArgument), false);
        return;
    }
    switch (request.op) {
        case UserClientOp::Print:
            c->printing = true;
            c->prints.push_back(std::move(request));
            if (!c->printJob) {
                c->printJob = true;
                SubmitLocked(c, JobKind::Request, [this, c] { RunPrints(c); });
            }
            return;
        case UserClientOp::Match:
        case UserClientOp::Media:
        case UserClientOp::Audio:
        case UserClientOp::Use:
            // The only request of its connection (a use holds the disk until the connection ends).
            c->readStopped = true;
            SubmitLocked(c, JobKind::Request, [this, c, q = std::move(request)] { RunOneShot(c, q); });
            return;
        case UserClientOp::Open:
            if (c->client || c->opening) {
                PostLocked(*c, ReplyBytes(UserClientOp::OpenReply, request.id, kIOReturnBadArgument), false);
                return;
            }
            c->opening = true;
            SubmitLocked(c, JobKind::Request, [this, c, q = std::move(request)] { RunOpen(c, q); });
            return;
        case UserClientOp::Call: {
            IOReturn refusal = kIOReturnSuccess;
            if (!c->client || c->closed) {
                refusal = kIOReturnNotOpen;
            } else if (c->calls.size() >= static_cast<std::size_t>(options.maxCallsPerConnection)) {
                refusal = kIOReturnBusy;
            } else {
                auto call = std::make_shared<PendingCall>(*this, c, request.id, request.structureOutputSize);
                refusal = SubmitLocked(c, JobKind::Call,
                                       [this, c, call, q = std::move(request)] { RunCall(c, call, q); });
                if (refusal == kIOReturnSuccess) {
                    c->calls.emplace(call.get(), call);
                    return;
                }
            }
            if (refusal == kIOReturnBusy) {
                busy.fetch_add(1);
            }
            PostLocked(*c, ReplyBytes(UserClientOp::CallReply, request.id, refusal), false);
            return;
        }
        case UserClientOp::Close:
            c->readStopped = true;
            SubmitLocked(c, JobKind::Request, [this, c, q = std::move(request)] { RunClose(c, q); });
            return;
        default:
            PeerGoneLocked(c);
            return;
    }
}

// --- the call threads

IOReturn UserClientServer::Impl::SubmitLocked(const std::shared_ptr<Connection>& c, JobKind kind,
                                              std::function<void()> job) {
    const bool threadFree = idleWorkers > static_cast<int>(jobs.size());
    if (!threadFree) {
        // A connection without a call running may always have one more thread, so that others' calls cannot
        // take every thread from it.
        const std::size_t cap =
            static_cast<std::size_t>(options.callThreads) +
            (kind == JobKind::Call && c->jobs > 0 ? 0 : static_cast<std::size_t>(options.maxConnections));
        const bool spawned = workers.size() < cap && SpawnWorkerLocked();
        if (kind == JobKind::Call && !spawned) {
            if (workers.empty()) {
                return kIOReturnNoResources;
            }
            // A call of a connection that has another running waits for none: it is answered busy. The
            // first of a connection waits for the next thread that comes free.
            if (c->jobs > 0) {
                return kIOReturnBusy;
            }
        }
        // Any other request waits for a thread (the serving thread makes one again if there is none).
    }
    jobs.emplace_back(c, std::move(job));
    if (c->stage != Connection::Stage::Ending) {
        ++c->jobs;
    }
    workCv.notify_one();
    return kIOReturnSuccess;
}

bool UserClientServer::Impl::SpawnWorkerLocked() {
    try {
        workers.emplace_back([this] { Work(); });
        return true;
    } catch (const std::system_error& e) {
        DebugPrint("user client: no thread for calls: %s", e.what());
        return false;
    }
}

void UserClientServer::Impl::Work() {
    std::unique_lock lock(mu);
    for (;;) {
        ++idleWorkers;
        workCv.wait(lock, [this] { return !jobs.empty() || stopWorkers; });
        --idleWorkers;
        if (jobs.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs.front().second);
        jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            DebugPrint("user client: a request ended by an exception: %s", e.what());
        } catch (...) {
            DebugLog("user client: a request ended by an exception");
        }
        lock.lock();
        jobEnded.notify_all();
    }
}

void UserClientServer::Impl::PostLocked(Connection& c, std::vector<std::uint8_t> bytes, bool endAfter) {
    if (c.stage == Connection::Stage::Waiting || c.stage == Connection::Stage::Serving) {
        c.lastActive = runtime::NowMs();
        if (!bytes.empty()) {
            c.outbox.push_back(std::move(bytes));
        }
        c.endAfterReplies = c.endAfterReplies || endAfter;
    }
}

void UserClientServer::Impl::Answer(Connection& c, const PendingCall* call, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mu);
        c.calls.erase(call);
        PostLocked(c, std::move(bytes), false);
    }
    Wake();
}

bool UserClientServer::Impl::TakeParkSlot(Connection& c) {
    std::lock_guard lock(parkMu);
    if (c.parked > 0 && parked >= options.maxParkedCalls) {
        return false;
    }
    ++c.parked;
    ++parked;
    return true;
}

void UserClientServer::Impl::GiveParkSlot(Connection& c) {
    std::lock_guard lock(parkMu);
    --c.parked;
    --parked;
}

UserClientServer::Impl::JobHold::~JobHold() {
    if (done_) {
        return;
    }
    // Unwinding, or ended without its answer. A call is answered by its pending call (which does nothing when
    // it was answered, parked or dropped meanwhile), before the server's lock is taken, as always.
    bool endConnection = false;
    if (call_) {
        try {
            call_->Returned(kIOReturnError, {}, 0);
        } catch (...) {
            endConnection = true;  // no room for the answer: the connection's end tells the client instead
        }
    }
    {
        std::lock_guard lock(server_.mu);
        Connection& c = *connection_;
        if (owed_) {
            if (owed_->op == UserClientOp::OpenReply) {
                c.opening = false;
            }
            try {
                server_.PostLocked(c, ReplyBytes(owed_->op, owed_->id, kIOReturnError), owed_->endWithError);
            } catch (...) {
                endConnection = true;
            }
        }
        if (endConnection) {
            c.endAfterReplies = true;
        }
        --c.jobs;
    }
    server_.jobEnded.notify_all();
    server_.Wake();
}

void UserClientServer::Impl::RunCall(const std::shared_ptr<Connection>& c,
                                     const std::shared_ptr<PendingCall>& call, const UserClientRequest& q) {
    JobHold hold(*this, c);
    hold.OweCall(call);
    IOUserClient* target = nullptr;
    {
        std::lock_guard lock(mu);
        target = c->client.get();  // held until the connection's jobs have returned
    }
    std::vector<std::uint64_t> scalarOut(q.scalarOutputCount);
    const std::span<std::uint8_t> structureOut = call->structureOutput();
    IOExternalMethodArguments a;
    a.version = 2;
    a.selector = q.selector;
    a.scalarInput = q.scalarInput.empty() ? nullptr : q.scalarInput.data();
    a.scalarInputCount = static_cast<std::uint32_t>(q.scalarInput.size());
    a.structureInput = q.structureInput.empty() ? nullptr : q.structureInput.data();
    a.structureInputSize = static_cast<std::uint32_t>(q.structureInput.size());
    a.scalarOutput = scalarOut.empty() ? nullptr : scalarOut.data();
    a.scalarOutputCount = q.scalarOutputCount;
    a.structureOutput = structureOut.empty() ? nullptr : structureOut.data();
    a.structureOutputSize = static_cast<std::uint32_t>(structureOut.size());
    a.pending = call;
    IOReturn result = kIOReturnError;
    try {
        result = target->externalMethod(q.selector, &a);
    } catch (const std::exception& e) {
        DebugPrint("user client: selector %u ended by an exception: %s", q.selector, e.what());
    } catch (...) {
        DebugPrint("user client: selector %u ended by an exception", q.selector);
    }
    a.pending.reset();
    scalarOut.resize(std::min<std::size_t>(a.scalarOutputCount, scalarOut.size()));
    call->Returned(result, std::move(scalarOut), a.structureOutputSize);
    hold.Paid();
    std::lock_guard lock(mu);
    hold.DoneLocked();
}

void UserClientServer::Impl::RunOpen(const std::shared_ptr<Connection>& c, const UserClientRequest& q) {
    JobHold hold(*this, c);
    hold.Owe(UserClientOp::OpenReply, q.id, false);
    IOReturn result = kIOReturnSuccess;
    OSRef<IOService> service = options.match(q.className);
    if (!service) {
        result = kIOReturnNotFound;
    }
    IOUserClient* handler = nullptr;
    if (result == kIOReturnSuccess) {
        result = service->newUserClient(current_task(), &c->peer, q.type, &handler);
        if (result == kIOReturnSuccess && handler == nullptr) {
            result = kIOReturnError;
        }
    }
    {
        std::lock_guard lock(mu);
        if (result == kIOReturnSuccess) {
            c->client = OSRef<IOUserClient>(handler);
            c->provider = std::move(service);
            openClients.fetch_add(1);
        }
        c->opening = false;
        PostLocked(*c, ReplyBytes(UserClientOp::OpenReply, q.id, result), false);
        hold.DoneLocked();
    }
    Wake();
}

void UserClientServer::Impl::RunClose(const std::shared_ptr<Connection>& c, const UserClientRequest& q) {
    JobHold hold(*this, c);
    hold.Owe(UserClientOp::CloseReply, q.id, true);
    IOUserClient* open = nullptr;
    {
        std::lock_guard lock(mu);
        if (c->client && !c->closed) {
            c->closed = true;
            open = c->client.get();
        }
    }
    const IOReturn result = open != nullptr ? open->clientClose() : kIOReturnNotOpen;
    {
        std::lock_guard lock(mu);
        PostLocked(*c, ReplyBytes(UserClientOp::CloseReply, q.id, result), true);
        hold.DoneLocked();
    }
    Wake();
}

void UserClientServer::Impl::RunOneShot(const std::shared_ptr<Connection>& c, const UserClientRequest& q) {
    JobHold hold(*this, c);
    hold.Owe(ReplyOp(q.op), q.id, true);
    UserClientReply reply;
    reply.op = ReplyOp(q.op);
    reply.id = q.id;
    bool keep = false;
    switch (q.op) {
        case UserClientOp::Match:
            reply.result = options.match(q.className) ? kIOReturnSuccess : kIOReturnNotFound;
            break;
        case UserClientOp::Media:
            if (!q.unmount.empty()) {
                reply.result = iokit::UnmountDisk(q.unmount);
            }
            if (reply.result == kIOReturnSuccess) {
                reply.media = iokit::CollectMedia();
                if (reply.media.size() > protocol::kMaxMediaRecords) {
                    reply.media.resize(protocol::kMaxMediaRecords);
                }
            }
            break;
        case UserClientOp::Audio:
            reply.audio = iokit::CollectAudioOutputs();
            if (reply.audio.size() > protocol::kMaxAudioOutputs) {
                reply.audio.resize(protocol::kMaxAudioOutputs);
            }
            break;
        case UserClientOp::Use:
            // The connection holds the file open until it ends; it carries nothing else.
            reply.result = iokit::BeginDiskUse(q.disk);
            keep = reply.result == kIOReturnSuccess;
            break;
        default:
            reply.result = kIOReturnBadArgument;
            break;
    }
    {
        std::lock_guard lock(mu);
        if (keep) {
            c->usedDisk = q.disk;
        }
        PostLocked(*c, protocol::EncodeUserClientReply(reply), !keep);
        hold.DoneLocked();
    }
    Wake();
}

void UserClientServer::Impl::RunPrints(const std::shared_ptr<Connection>& c) {
    // A print that cannot be handed to the printer ends the stream: nothing may reach the paper after a gap.
    JobHold hold(*this, c);
    // Answers come on whichever thread ends a transfer; a connection that has ended by then takes none.
    const std::weak_ptr<Connection> weak = c;
    for (;;) {
        UserClientRequest q;
        PrinterOutput* printer = nullptr;
        {
            std::lock_guard lock(mu);
            if (c->prints.empty() || c->stage != Connection::Stage::Serving) {
                c->prints.clear();
                c->printJob = false;
                hold.DoneLocked();
            } else {
                q = std::move(c->prints.front());
                c->prints.pop_front();
                hold.Owe(UserClientOp::PrintReply, q.id, true);
                if (!c->printer) {
                    c->printer = std::make_unique<PrinterOutput>();
                }
                // Only this job writes to it, and the connection's end waits for this job before it lets go.
                printer = c->printer.get();
            }
        }
        Wake();  // room for the next request, or this job's end
        if (printer == nullptr) {
            return;
        }
        const std::uint32_t id = q.id;
        printer->Write(q.vendorId, q.productId, q.serial, std::move(q.printData),
                       [this, weak, id](IOReturn result, UInt32 taken) {
                           UserClientReply reply;
                           reply.op = UserClientOp::PrintReply;
                           reply.id = id;
                           reply.result = result;
                           reply.taken = taken;
                           const std::shared_ptr<Connection> to = weak.lock();
                           if (!to) {
                               return;
                           }
                           {
                               std::lock_guard lock(mu);
                               PostLocked(*to, protocol::EncodeUserClientReply(reply), false);
                           }
                           Wake();
                       });
        hold.Paid();  // the printer answers it
    }
}

namespace {

// A driver's method on the way out of a connection: what it throws is traced, and the end goes on.
template <typename F>
void Unthrowing(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        DebugPrint("user client: %s ended by an exception: %s", what, e.what());
    } catch (...) {
        DebugPrint("user client: %s ended by an exception", what);
    }
}

}  // namespace

void UserClientServer::Impl::RunEnd(const std::shared_ptr<Connection>& c) {
    // However this ends, the connection is done, so that the serving thread closes it and Stop returns.
    struct Finished {
        Impl& s;
        const std::shared_ptr<Connection>& c;
        ~Finished() {
            {
                std::lock_guard lock(s.mu);
                c->stage = Connection::Stage::Done;
            }
            s.jobEnded.notify_all();
            s.Wake();
        }
    } finished{*this, c};
    std::unordered_map<const PendingCall*, std::shared_ptr<PendingCall>> calls;
    std::string disk;
    IOUserClient* dying = nullptr;
    IOUserClient* closing = nullptr;
    {
        std::lock_guard lock(mu);
        calls.swap(c->calls);
        disk.swap(c->usedDisk);
        if (c->client && !c->closed && !c->died) {
            // A client closed for sitting idle is still there: its user client sees a close, not a death
            // (which would end what every client of the driver waits for).
            if (c->idleClosed) {
                c->closed = true;
                closing = c->client.get();
            } else {
                c->died = true;
                dying = c->client.get();
            }
        }
    }
    // Parked calls are not answered any more: their holders learn it and pass them over.
    for (const auto& [key, call] : calls) {
        call->Drop();
    }
    if (!disk.empty()) {
        Unthrowing("the end of a disk's use", [&] { iokit::EndDiskUse(disk); });
    }
    if (dying != nullptr) {
        DebugPrint("user client: the client of pid %d ended without closing", static_cast<int>(c->peer.pid));
        Unthrowing("clientDied", [&] { dying->clientDied(); });
    }
    if (closing != nullptr) {
        Unthrowing("clientClose", [&] { closing->clientClose(); });
    }
    {
        std::unique_lock lock(mu);
        jobEnded.wait(lock, [&] { return c->jobs == 0 || stopping; });
        // A client that closed while one of its calls still blocks is held only until the host stops; then
        // the user client learns that nobody is left to wait for.
        if (c->jobs != 0 && !c->died && c->client) {
            c->died = true;
            IOUserClient* open = c->client.get();
            lock.unlock();
            Unthrowing("clientDied", [&] { open->clientDied(); });
            lock.lock();
        }
        jobEnded.wait(lock, [&] { return c->jobs == 0; });
    }
    OSRef<IOUserClient> gone;
    OSRef<IOService> from;
    std::unique_ptr<PrinterOutput> printer;
    {
        std::lock_guard lock(mu);
        gone = std::move(c->client);
        from = std::move(c->provider);
        printer = std::move(c->printer);
    }
    printer.reset();  // the printer is free for others as soon as its stream ends
    if (gone) {
        Unthrowing("the detach of a user client", [&] { gone->detach(from.get()); });
        gone.reset();
        openClients.fetch_sub(1);
    }
}

// --- the server

UserClientServerOptions::UserClientServerOptions()
    : ownerUid(::geteuid()),
      ownerGid(::getegid()),
      groupAccess(SettingFlag("UserClientGroupAccess", false)),
      maxConnections(static_cast<int>(SettingNumber("UserClientMaxConnections", 32, 1, 1024))),
      maxCallsPerConnection(static_cast<int>(SettingNumber("UserClientMaxCalls", 16, 1, 1024))),
      maxParkedCalls(static_cast<int>(SettingNumber("UserClientMaxParkedCalls", 64, 0, 4096))),
      callThreads(static_cast<int>(SettingNumber("UserClientCallThreads", 16, 1, 256))) {}

bool PeerMayOpen(const IOUserClientPeer& peer, uid_t ownerUid, gid_t ownerGid, bool groupAccess) {
    return peer.uid == ownerUid || (groupAccess && peer.gid == ownerGid);
}

UserClientServer::UserClientServer(UserClientServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->path = impl_->options.socketPath.empty() ? UserClientSocketPath() : impl_->options.socketPath;
    if (!impl_->options.match) {
        impl_->options.match = [](const std::string& className) {
            const OSRef<OSDictionary> matching(IOService::serviceMatching(className.c_str()));
            const OSRef<OSIterator> found(IOService::getMatchingServices(matching.get()));
            OSObject* first = found ? found->getNextObject() : nullptr;
            if (first == nullptr || !first->getMetaClass()->isKindOf(&IOService::gMetaClass)) {
                return OSRef<IOService>();
            }
            first->retain();
            return OSRef<IOService>(static_cast<IOService*>(first));
        };
    }
}

UserClientServer::~UserClientServer() {
    Stop();
}

const std::string& UserClientServer::path() const {
    return impl_->path;
}

int UserClientServer::OpenClients() const {
    return impl_->openClients.load();
}

int UserClientServer::RefusedPeers() const {
    return impl_->refused.load();
}

int UserClientServer::BusyAnswers() const {
    return impl_->busy.load();
}

int UserClientServer::FailedAccepts() const {
    return impl_->failedAccepts.load();
}

int UserClientServer::ParkedCalls() const {
    std::lock_guard lock(impl_->parkMu);
    return impl_->parked;
}

bool UserClientServer::Start(std::string& problem) {
    Impl& s = *impl_;
    if (s.listenFd >= 0) {
        problem = "already started";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (s.path.empty() || s.path.size() >= sizeof(address.sun_path)) {
        problem = "the socket path is empty or too long";
        return false;
    }
    const bool group = s.options.groupAccess;
    if (!PrepareFolder(FolderOf(s.path), group ? kGroupFolderMode : kOwnerFolderMode, problem)) {
        return false;
    }
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) == 0) {
        // A socket left by a host that ended without cleaning up; anything else there is not ours to remove,
        // and a socket another host still serves is not taken from it.
        if (!S_ISSOCK(st.st_mode)) {
            problem = s.path + " exists and is not a socket";
            return false;
        }
        std::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool served =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (served) {
            problem = "another host serves " + s.path;
            return false;
        }
        ::unlink(s.path.c_str());
    }
    std::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(s.path.c_str(), group ? kGroupSocketMode : kOwnerSocketMode) != 0 ||
        ::listen(fd, kListenBacklog) != 0 || (s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        problem = s.path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(s.path.c_str());
        return false;
    }
    s.listenFd = fd;
    s.stopping = false;
    s.stopWorkers = false;
    s.acceptAgainAt = 0;
    // The serving thread's waits need a descriptor of their own: it is made before Start returns, so that a
    // caller that then uses every descriptor cannot leave the thread unable to wait.
    std::promise<bool> ready;
    std::future<bool> readyFuture = ready.get_future();
    s.serving = std::thread([&s, ready = std::move(ready)]() mutable {
        const bool canWait = runtime::CanWait();
        ready.set_value(canWait);
        if (canWait) {
            s.Serve();
        }
    });
    if (!readyFuture.get()) {
        problem = "no descriptor for the serving thread's waits";
        Stop();
        return false;
    }
    return true;
}

void UserClientServer::Stop() {
    Impl& s = *impl_;
    if (s.listenFd < 0) {
        return;
    }
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    s.Wake();
    if (s.serving.joinable()) {
        s.serving.join();
    }
    // Every connection ends as its client's death would, once the calls under way have returned.
    std::unique_lock lock(s.mu);
    for (const std::shared_ptr<Connection>& c : s.connections) {
        if (c->stage == Connection::Stage::Waiting) {
            c->stage = Connection::Stage::Done;
        } else if (c->stage == Connection::Stage::Serving) {
            c->outbox.clear();
            s.EndLocked(c);
        }
        if (c->fd >= 0) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    s.jobEnded.notify_all();
    const auto allDone = [&s] {
        return std::all_of(
            s.connections.begin(), s.connections.end(),
            [](const std::shared_ptr<Connection>& c) { return c->stage == Connection::Stage::Done; });
    };
    while (!allDone()) {
        if (s.workers.empty() && !s.jobs.empty() && !s.SpawnWorkerLocked()) {
            // No thread to be had at all: the ends run here, one after the other.
            std::function<void()> job = std::move(s.jobs.front().second);
            s.jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                DebugLog("user client: a connection's end ended by an exception");
            }
            lock.lock();
            continue;
        }
        s.jobEnded.wait(lock);
    }
    s.stopWorkers = true;
    s.workCv.notify_all();
    std::vector<std::thread> workers;
    workers.swap(s.workers);
    lock.unlock();
    for (std::thread& t : workers) {
        t.join();
    }
    lock.lock();
    for (const std::shared_ptr<Connection>& c : s.connections) {
        s.CloseSocketLocked(*c);
    }
    s.connections.clear();
    s.jobs.clear();
    lock.unlock();
    ::close(s.listenFd);
    s.listenFd = -1;
    ::close(s.wakeFd);
    s.wakeFd = -1;
    ::unlink(s.path.c_str());
}

}  // namespace iokit
