#include "iokit/user_client_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "iokit/IOKitLib.h"
#include "iokit/audio.h"
#include "iokit/media.h"
#include "iokit/printer_port.h"
#include "iokit/semaphore.h"
#include "iokit/settings.h"
#include "protocol/user_client_transport.h"
#include "runtime/sync.h"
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
// How long an over-the-bound connection is given to send the request that is answered busy.
constexpr int kBusyRequestWaitMs = 1000;

UserClientOp ReplyOp(UserClientOp op) {
    return static_cast<UserClientOp>(static_cast<std::uint8_t>(op) | 0x80);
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

struct Connection;

}  // namespace

struct UserClientServer::Impl {
    UserClientServerOptions options;
    std::string path;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptThread;
    std::mutex mu;
    std::list<std::shared_ptr<Connection>> connections;
    std::atomic<bool> stopping{false};
    std::atomic<int> openClients{0};
    std::atomic<int> refused{0};
    std::atomic<int> busy{0};
    std::atomic<int> failedAccepts{0};
    runtime::Event stopped{true, false};  // wakes the back-off after a failed accept

    void Accept();
    void Prune();
    void AnswerBusy(int fd);
};

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
    UserClientServer::Impl* server = nullptr;
    int fd = -1;
    IOUserClientPeer peer{};
    bool allowed = false;
    std::thread thread;
    std::atomic<bool> finished{false};

    std::mutex sendMu;
    std::mutex mu;  // guards what follows
    std::condition_variable callEnded;
    OSRef<IOUserClient> client;
    OSRef<IOService> provider;
    bool closed = false;
    bool died = false;
    int running = 0;
    std::uint64_t nextCall = 0;
    std::map<std::uint64_t, std::thread> calls;
    std::vector<std::uint64_t> returned;  // calls whose threads are ending
    std::string usedDisk;                 // the disk this connection has a file open on
    // The printer of this connection's print requests.
    std::unique_ptr<iokit::PrinterOutput> printer;

    void Run();
    // False when the connection ends after this request.
    bool Handle(UserClientRequest& request);
    void Reply(const UserClientReply& reply) {
        const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
        std::lock_guard lock(sendMu);
        if (!bytes.empty()) {
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }
    void Call(std::uint64_t call, UserClientRequest request);
    void End();
};

void Connection::Run() {
    std::vector<std::uint8_t> buffer(protocol::kMaxUserClientMessage + 1);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || static_cast<std::size_t>(n) > protocol::kMaxUserClientMessage) {
            break;
        }
        std::optional<UserClientRequest> request = protocol::DecodeUserClientRequest(
            protocol::ConstBytes(buffer.data(), static_cast<std::size_t>(n)));
        // A malformed request ends the connection as a client's death would: the client breaks the transport.
        if (!request || !Handle(*request)) {
            break;
        }
    }
    End();
}

bool Connection::Handle(UserClientRequest& request) {
    UserClientReply reply;
    reply.op = ReplyOp(request.op);
    reply.id = request.id;
    if (!allowed) {
        reply.result = kIOReturnNotPrivileged;
        Reply(reply);
        return false;
    }
    switch (request.op) {
        case UserClientOp::Match: {
            const OSRef<IOService> service = server->options.match(request.className);
            reply.result = service ? kIOReturnSuccess : kIOReturnNotFound;
            Reply(reply);
            return true;
        }
        case UserClientOp::Media: {
            if (!request.unmount.empty()) {
                reply.result = iokit::UnmountDisk(request.unmount);
            }
            if (reply.result == kIOReturnSuccess) {
                reply.media = iokit::CollectMedia();
                if (reply.media.size() > protocol::kMaxMediaRecords) {
                    reply.media.resize(protocol::kMaxMediaRecords);
                }
            }
            Reply(reply);
            return true;
        }
        case UserClientOp::Print: {
            // The printer stays open for the job's next chunks on this connection; each is answered once the
            // printer has taken it, while the next is read and queued behind it.
            if (!printer) {
                printer = std::make_unique<iokit::PrinterOutput>();
            }
            printer->Write(request.vendorId, request.productId, request.serial, std::move(request.printData),
                           [this, reply](IOReturn result, UInt32 taken) mutable {
                               reply.result = result;
                               reply.taken = taken;
                               Reply(reply);
                           });
            return true;
        }
        case UserClientOp::Use: {
            // The connection holds the file open until it ends; it carries nothing else.
            reply.result = usedDisk.empty() ? iokit::BeginDiskUse(request.disk) : kIOReturnBadArgument;
            if (reply.result == kIOReturnSuccess) {
                usedDisk = request.disk;
            }
            Reply(reply);
            return reply.result == kIOReturnSuccess;
        }
        case UserClientOp::Audio: {
            reply.audio = iokit::CollectAudioOutputs();
            if (reply.audio.size() > protocol::kMaxAudioOutputs) {
                reply.audio.resize(protocol::kMaxAudioOutputs);
            }
            Reply(reply);
            return true;
        }
        case UserClientOp::Open: {
            {
                std::lock_guard lock(mu);
                if (client) {
                    reply.result = kIOReturnBadArgument;
                }
            }
            OSRef<IOService> service;
            if (reply.result == kIOReturnSuccess) {
                service = server->options.match(request.className);
                reply.result = service ? kIOReturnSuccess : kIOReturnNotFound;
            }
            if (reply.result == kIOReturnSuccess) {
                IOUserClient* handler = nullptr;
                reply.result = service->newUserClient(current_task(), &peer, request.type, &handler);
                if (reply.result == kIOReturnSuccess && handler == nullptr) {
                    reply.result = kIOReturnError;
                }
                if (reply.result == kIOReturnSuccess) {
                    std::lock_guard lock(mu);
                    client = OSRef<IOUserClient>(handler);
                    provider = std::move(service);
                    server->openClients.fetch_add(1);
                }
            }
            Reply(reply);
            return true;
        }
        case UserClientOp::Call: {
            std::unique_lock lock(mu);
            if (!client || closed) {
                lock.unlock();
                reply.result = kIOReturnNotOpen;
                Reply(reply);
                return true;
            }
            // Calls that have returned are joined here, so a long connection keeps no trail of threads.
            for (std::uint64_t done : returned) {
                calls[done].join();
                calls.erase(done);
            }
            returned.clear();
            if (running >= server->options.maxCallsPerConnection) {
                lock.unlock();
                server->busy.fetch_add(1);
                reply.result = kIOReturnBusy;
                Reply(reply);
                return true;
            }
            ++running;
            const std::uint64_t call = nextCall++;
            calls.emplace(call,
                          std::thread([self = shared_from_this(), call, q = std::move(request)]() mutable {
                              self->Call(call, std::move(q));
                          }));
            return true;
        }
        case UserClientOp::Close: {
            IOUserClient* open = nullptr;
            {
                std::lock_guard lock(mu);
                if (client && !closed) {
                    closed = true;
                    open = client.get();
                }
            }
            reply.result = open != nullptr ? open->clientClose() : kIOReturnNotOpen;
            Reply(reply);
            return false;
        }
        default:
            return false;
    }
}

void Connection::Call(std::uint64_t call, UserClientRequest q) {
    std::vector<std::uint64_t> scalarOut(q.scalarOutputCount);
    std::vector<std::uint8_t> structureOut(q.structureOutputSize);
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
    a.structureOutputSize = q.structureOutputSize;
    IOUserClient* target = nullptr;
    {
        std::lock_guard lock(mu);
        target = client.get();  // held until every call has returned
    }
    UserClientReply reply;
    reply.op = UserClientOp::CallReply;
    reply.id = q.id;
    reply.result = target->externalMethod(q.selector, &a);
    scalarOut.resize(std::min<std::size_t>(a.scalarOutputCount, scalarOut.size()));
    structureOut.resize(std::min<std::size_t>(a.structureOutputSize, structureOut.size()));
    reply.scalarOutput = std::move(scalarOut);
    reply.structureOutput = std::move(structureOut);
    Reply(reply);
    std::lock_guard lock(mu);
    --running;
    returned.push_back(call);
    callEnded.notify_all();
}

void Connection::End() {
    printer.reset();  // the printer is free for others as soon as its job's connection ends
    if (!usedDisk.empty()) {
        iokit::EndDiskUse(usedDisk);
        usedDisk.clear();
    }
    IOUserClient* open = nullptr;
    {
        std::lock_guard lock(mu);
        if (client && !closed && !died) {
            died = true;
            open = client.get();
        }
    }
    if (open != nullptr) {
        DebugPrint("user client: the client of pid %d ended without closing", static_cast<int>(peer.pid));
        open->clientDied();
    }
    {
        std::unique_lock lock(mu);
        callEnded.wait(lock, [this] { return running == 0 || server->stopping.load(); });
        // A client that closed while one of its calls still blocks is held only until the host stops; then
        // the user client learns that nobody is left to wait for.
        if (running != 0 && !died && client) {
            died = true;
            open = client.get();
            lock.unlock();
            open->clientDied();
            lock.lock();
        }
        callEnded.wait(lock, [this] { return running == 0; });
    }
    for (auto& [call, t] : calls) {
        t.join();
    }
    calls.clear();
    returned.clear();
    OSRef<IOUserClient> gone;
    OSRef<IOService> from;
    {
        std::lock_guard lock(mu);
        gone = std::move(client);
        from = std::move(provider);
    }
    if (gone) {
        gone->detach(from.get());
        gone.reset();
        server->openClients.fetch_sub(1);
    }
    ::shutdown(fd, SHUT_RDWR);
    finished.store(true);
}

}  // namespace

void UserClientServer::Impl::Prune() {
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard lock(mu);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished.load()) {
                done.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<Connection>& c : done) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
        ::close(c->fd);
        c->fd = -1;
    }
}

void UserClientServer::Impl::Accept() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0 || stopping.load()) {
            return;
        }
        Prune();
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors (or memory): the connection waits in the backlog, and trying again at once
            // would only spin. Wait a little (or until the host stops) and try again.
            failedAccepts.fetch_add(1);
            DebugPrint("user client: accept failed: %s", std::strerror(errno));
            stopped.Wait(kAcceptBackoffMs);
            continue;
        }
        std::size_t open = 0;
        {
            std::lock_guard lock(mu);
            open = connections.size();
        }
        if (open >= static_cast<std::size_t>(options.maxConnections)) {
            AnswerBusy(fd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->server = this;
        c->fd = fd;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
            c->peer = IOUserClientPeer{cred.pid, cred.uid, cred.gid};
            c->allowed = PeerMayOpen(c->peer, options.ownerUid, options.ownerGid, options.groupAccess);
        }
        if (!c->allowed) {
            refused.fetch_add(1);
            DebugPrint("user client: refused a client of uid %u gid %u", static_cast<unsigned>(c->peer.uid),
                       static_cast<unsigned>(c->peer.gid));
        }
        std::lock_guard lock(mu);
        connections.push_back(c);
        c->thread = std::thread([c] { c->Run(); });
    }
}

// A connection beyond the bound: its first request is answered busy and it is closed, without a thread of its
// own. A client that sends nothing in time is closed unanswered.
void UserClientServer::Impl::AnswerBusy(int fd) {
    busy.fetch_add(1);
    pollfd p{fd, POLLIN, 0};
    std::vector<std::uint8_t> buffer(protocol::kMaxUserClientMessage + 1);
    if (::poll(&p, 1, kBusyRequestWaitMs) == 1) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        const auto request = n > 0 && static_cast<std::size_t>(n) <= protocol::kMaxUserClientMessage
                                 ? protocol::DecodeUserClientRequest(
                                       protocol::ConstBytes(buffer.data(), static_cast<std::size_t>(n)))
                                 : std::nullopt;
        if (request) {
            UserClientReply reply;
            reply.op = ReplyOp(request->op);
            reply.id = request->id;
            reply.result = kIOReturnBusy;
            const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
            if (!bytes.empty()) {
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }
    DebugPrint("user client: %d connections open, one more answered busy", options.maxConnections);
    ::close(fd);
}

UserClientServerOptions::UserClientServerOptions()
    : ownerUid(::geteuid()),
      ownerGid(::getegid()),
      groupAccess(SettingFlag("UserClientGroupAccess", false)),
      maxConnections(static_cast<int>(SettingNumber("UserClientMaxConnections", 32, 1, 1024))),
      maxCallsPerConnection(static_cast<int>(SettingNumber("UserClientMaxCalls", 16, 1, 1024))) {}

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
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        problem = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(s.path.c_str(), group ? kGroupSocketMode : kOwnerSocketMode) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(s.wake, O_CLOEXEC) != 0) {
        problem = s.path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(s.path.c_str());
        return false;
    }
    s.listenFd = fd;
    s.stopping.store(false);
    s.stopped.Reset();
    // A first wait gives the accept thread what its waits need while descriptors are to be had: its back-off
    // runs when they are not. Start returns only once it has it, so a caller that uses every descriptor after
    // a successful start cannot leave the thread unable to wait.
    std::promise<void> ready;
    std::future<void> readyFuture = ready.get_future();
    s.acceptThread = std::thread([&s, ready = std::move(ready)]() mutable {
        s.stopped.Wait(0);
        ready.set_value();
        s.Accept();
    });
    readyFuture.wait();
    return true;
}

void UserClientServer::Stop() {
    Impl& s = *impl_;
    if (s.listenFd < 0) {
        return;
    }
    s.stopping.store(true);
    s.stopped.Set();
    const char c = 0;
    static_cast<void>(::write(s.wake[1], &c, 1));
    if (s.acceptThread.joinable()) {
        s.acceptThread.join();
    }
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(s.mu);
        connections.swap(s.connections);
    }
    for (const std::shared_ptr<Connection>& conn : connections) {
        ::shutdown(conn->fd, SHUT_RDWR);
        std::lock_guard lock(conn->mu);
        conn->callEnded.notify_all();
    }
    for (const std::shared_ptr<Connection>& conn : connections) {
        if (conn->thread.joinable()) {
            conn->thread.join();
        }
        ::close(conn->fd);
        conn->fd = -1;
    }
    ::close(s.listenFd);
    s.listenFd = -1;
    for (int& fd : s.wake) {
        ::close(fd);
        fd = -1;
    }
    ::unlink(s.path.c_str());
}

}  // namespace iokit
