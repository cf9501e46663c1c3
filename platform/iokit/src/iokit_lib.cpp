// The client side of the user-client transport: handles, the connection to the kernel host and its calls.

#include "iokit/IOKitLib.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/user_client_transport.h"

struct IOMatchingDictionary {
    std::string className;
};

namespace {

using protocol::UserClientOp;
using protocol::UserClientReply;
using protocol::UserClientRequest;

// One local connection to the host. Replies are read by one reader thread and handed to the call that waits
// for their id; the end of the connection fails every call that waits.
class HostConnection {
  public:
    ~HostConnection() { Shut(); }

    // Connects and answers the reply to `first` (read before the reader starts); none when the host cannot be
    // reached (`failure` kIOReturnNotAttached) or cannot be trusted (kIOReturnNotPrivileged).
    static std::shared_ptr<HostConnection> Open(const UserClientRequest& first, UserClientReply& reply,
                                                IOReturn& failure) {
        failure = kIOReturnNotAttached;
        auto c = std::shared_ptr<HostConnection>(new HostConnection());
        c->fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const std::string path = iokit::UserClientSocketPath();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (c->fd_ < 0 || path.size() >= sizeof(address.sun_path)) {
            return nullptr;
        }
        const bool group = GroupAccess();
        if (!FolderTrusted(path, group)) {
            failure = kIOReturnNotPrivileged;
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(c->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return nullptr;
        }
        ucred host{};
        socklen_t length = sizeof(host);
        if (::getsockopt(c->fd_, SOL_SOCKET, SO_PEERCRED, &host, &length) != 0 || length != sizeof(host) ||
            !iokit::HostMayBeTrusted(host.uid, host.gid, ::geteuid(), ::getegid(), group)) {
            failure = kIOReturnNotPrivileged;
            return nullptr;
        }
        // A host that refuses the connection says so at once and closes it, maybe before the request is
        // sent: its refusal is still there to be read then.
        const bool sent = c->Send(first);
        std::optional<UserClientReply> r = c->Receive(sent ? 0 : MSG_DONTWAIT);
        if (r && r->op == UserClientOp::Refused) {
            failure = r->result != kIOReturnSuccess ? r->result : kIOReturnError;
            return nullptr;
        }
        if (!sent || !r || r->id != first.id) {
            return nullptr;
        }
        reply = std::move(*r);
        return c;
    }

    void StartReader() {
        reader_ = std::thread([this] { ReadReplies(); });
    }

    // Sends `request` and waits for its reply; none when the connection ends first.
    std::optional<UserClientReply> Call(UserClientRequest request) {
        std::optional<std::future<std::optional<UserClientReply>>> answer = Begin(std::move(request));
        return answer ? answer->get() : std::nullopt;
    }

    // Sends `request` and answers what its reply will come through (none when the connection ends first,
    // when the future says so as well): the caller may send more before it waits.
    std::optional<std::future<std::optional<UserClientReply>>> Begin(UserClientRequest request) {
        std::future<std::optional<UserClientReply>> answer;
        {
            std::lock_guard lock(mu_);
            if (ended_) {
                return std::nullopt;
            }
            request.id = nextId_++;
            answer = waiting_[request.id].get_future();
        }
        if (!Send(request)) {
            std::lock_guard lock(mu_);
            waiting_.erase(request.id);
            return std::nullopt;
        }
        return answer;
    }

    // Ends the connection the way a client that is done does: the host sees its end, lets go of what the
    // connection held (a printer it writes to) and closes its side, which is waited for here, at most
    // `bound`. Then as Shut.
    void Finish(std::chrono::milliseconds bound) {
        if (!reader_.joinable()) {
            StartReader();
        }
        ::shutdown(fd_, SHUT_WR);
        {
            std::unique_lock lock(mu_);
            endedCv_.wait_for(lock, bound, [this] { return ended_; });
        }
        Shut();
    }

    // Ends the connection: the reader stops and every call under way fails.
    void Shut() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        FailAll();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    HostConnection() = default;

    static bool GroupAccess() {
        const char* group = std::getenv(iokit::kUserClientGroupVariable);
        return group != nullptr && std::string_view(group) == "1";
    }

    // The folder that holds the socket: a real folder of ours (or root's, or with group access of our group)
    // that nobody else may put a socket of their own into.
    static bool FolderTrusted(const std::string& path, bool group) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
        const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0 || (group && st.st_gid == ::getegid());
        return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    bool Send(const UserClientRequest& request) {
        const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(request);
        if (bytes.empty()) {
            return false;
        }
        std::lock_guard lock(sendMu_);
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Only one thread receives at a time: Open before the reader starts, then the reader.
    std::optional<UserClientReply> Receive(int flags = 0) {
        replyBuffer_.resize(protocol::kMaxUserClientReply + 1);
        bool reset = false;
        for (;;) {
            const ssize_t n = ::recv(fd_, replyBuffer_.data(), replyBuffer_.size(), flags);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A host that closed the connection before reading our request (a refusal) has it reported
            // once as a reset, ahead of what it sent: that is read next.
            if (n < 0 && errno == ECONNRESET && !reset) {
                reset = true;
                continue;
            }
            // A datagram longer than any reply is not one.
            if (n <= 0 || static_cast<std::size_t>(n) > protocol::kMaxUserClientReply) {
                return std::nullopt;
            }
            return protocol::DecodeUserClientReply(
                protocol::ConstBytes(replyBuffer_.data(), static_cast<std::size_t>(n)));
        }
    }

    void ReadReplies() {
        for (;;) {
            std::optional<UserClientReply> reply = Receive();
            if (!reply) {
                break;
            }
            std::promise<std::optional<UserClientReply>> waiter;
            {
                std::lock_guard lock(mu_);
                const auto it = waiting_.find(reply->id);
                if (it == waiting_.end()) {
                    continue;  // nobody asked for it: a host that answers twice is ignored
                }
                waiter = std::move(it->second);
                waiting_.erase(it);
            }
            waiter.set_value(std::move(reply));
        }
        FailAll();
    }

    void FailAll() {
        std::map<std::uint32_t, std::promise<std::optional<UserClientReply>>> waiting;
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            waiting.swap(waiting_);
        }
        endedCv_.notify_all();
        for (auto& [id, waiter] : waiting) {
            waiter.set_value(std::nullopt);
        }
    }

    int fd_ = -1;
    std::vector<std::uint8_t> replyBuffer_;
    std::mutex sendMu_;
    std::mutex mu_;
    std::condition_variable endedCv_;
    bool ended_ = false;
    std::uint32_t nextId_ = 2;  // 1 is the open
    std::map<std::uint32_t, std::promise<std::optional<UserClientReply>>> waiting_;
    std::thread reader_;
};

struct ServiceHandle {
    std::string className;
};
struct ConnectHandle {
    std::shared_ptr<HostConnection> connection;
};
using Handle = std::variant<ServiceHandle, ConnectHandle>;

struct Handles {
    std::mutex mu;
    io_object_t next = 0x1003;
    std::map<io_object_t, Handle> objects;

    io_object_t Add(Handle h) {
        std::lock_guard lock(mu);
        next += 4;
        objects.emplace(next, std::move(h));
        return next;
    }
    std::optional<Handle> Find(io_object_t id) {
        std::lock_guard lock(mu);
        const auto it = objects.find(id);
        return it == objects.end() ? std::nullopt : std::optional<Handle>(it->second);
    }
    std::optional<Handle> Remove(io_object_t id) {
        std::lock_guard lock(mu);
        const auto it = objects.find(id);
        if (it == objects.end()) {
            return std::nullopt;
        }
        Handle h = std::move(it->second);
        objects.erase(it);
        return h;
    }
};

Handles& TheHandles() {
    static Handles& handles = *new Handles;
    return handles;
}

std::shared_ptr<HostConnection> ConnectionOf(io_connect_t connect) {
    const std::optional<Handle> h = TheHandles().Find(connect);
    if (!h || !std::holds_alternative<ConnectHandle>(*h)) {
        return nullptr;
    }
    return std::get<ConnectHandle>(*h).connection;
}

}  // namespace

namespace iokit {

bool HostMayBeTrusted(uid_t hostUid, gid_t hostGid, uid_t ownUid, gid_t ownGid, bool groupAccess) {
    return hostUid == ownUid || hostUid == 0 || (groupAccess && hostGid == ownGid);
}

std::string UserClientSocketPath() {
    if (const char* path = std::getenv(kUserClientSocketVariable); path != nullptr && *path != '\0') {
        return path;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        return std::string(runtime) + "/iokit-host/user-client.sock";
    }
    return "/tmp/iokit-host-" + std::to_string(::geteuid()) + "/user-client.sock";
}

}  // namespace iokit

kern_return_t IOMasterPort(mach_port_t /*bootstrapPort*/, mach_port_t* masterPort) {
    if (masterPort == nullptr) {
        return KERN_INVALID_ARGUMENT;
    }
    *masterPort = kIOMasterPortDefault;
    return KERN_SUCCESS;
}

task_port_t mach_task_self() {
    return 1;
}

CFMutableDictionaryRef IOServiceMatching(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    return new IOMatchingDictionary{name};
}

io_service_t IOServiceGetMatchingService(mach_port_t /*masterPort*/, CFDictionaryRef matching) {
    const std::unique_ptr<const IOMatchingDictionary> owned(matching);
    if (!owned) {
        return 0;
    }
    UserClientRequest match;
    match.op = UserClientOp::Match;
    match.id = 1;
    match.className = owned->className;
    UserClientReply reply;
    IOReturn failure = kIOReturnSuccess;
    const std::shared_ptr<HostConnection> c = HostConnection::Open(match, reply, failure);
    const bool busy =
        c ? reply.op == UserClientOp::MatchReply && reply.result == kIOReturnBusy : failure == kIOReturnBusy;
    if (!busy && (!c || reply.op != UserClientOp::MatchReply || reply.result != kIOReturnSuccess)) {
        return 0;
    }
    return TheHandles().Add(ServiceHandle{owned->className});
}

namespace {

// The one request of a connection of its own and the host's answer to it: the reply's result, or why there is
// none. The connection comes back in `keep` when the caller wants it to live on.
IOReturn AskOnce(UserClientRequest request, UserClientReply& reply,
                 std::shared_ptr<HostConnection>* keep = nullptr) {
    const UserClientOp expected = static_cast<UserClientOp>(static_cast<std::uint8_t>(request.op) | 0x80);
    request.id = 1;
    IOReturn failure = kIOReturnSuccess;
    std::shared_ptr<HostConnection> c = HostConnection::Open(request, reply, failure);
    if (!c) {
        return failure;
    }
    if (reply.op != expected) {
        return kIOReturnError;
    }
    if (keep != nullptr && reply.result == kIOReturnSuccess) {
        *keep = std::move(c);
    }
    return reply.result;
}

}  // namespace

kern_return_t iokit::CopyMediaRecords(std::vector<protocol::MediaRecord>& media, const std::string& unmount) {
    media.clear();
    if (unmount.size() > protocol::kMaxBsdNameLength) {
        return kIOReturnBadArgument;
    }
    UserClientRequest request;
    request.op = UserClientOp::Media;
    request.unmount = unmount;
    UserClientReply reply;
    const IOReturn result = AskOnce(std::move(request), reply);
    if (result == kIOReturnSuccess) {
        media = std::move(reply.media);
    }
    return result;
}

iokit::DiskUse::DiskUse(const std::string& bsdName) {
    if (bsdName.empty() || bsdName.size() > protocol::kMaxBsdNameLength) {
        result_ = kIOReturnBadArgument;
        return;
    }
    UserClientRequest request;
    request.op = UserClientOp::Use;
    request.disk = bsdName;
    UserClientReply reply;
    std::shared_ptr<HostConnection> c;
    result_ = AskOnce(std::move(request), reply, &c);
    connection_ = std::move(c);  // the file stays open while the connection does
}

iokit::DiskUse::~DiskUse() = default;

kern_return_t iokit::CopyAudioOutputs(std::vector<protocol::AudioOutputRecord>& outputs) {
    outputs.clear();
    UserClientRequest request;
    request.op = UserClientOp::Audio;
    UserClientReply reply;
    const IOReturn result = AskOnce(std::move(request), reply);
    if (result == kIOReturnSuccess) {
        outputs = std::move(reply.audio);
    }
    return result;
}

namespace {

// One chunk of a print job, from `from` on.
UserClientRequest PrintChunk(std::uint16_t vendorId, std::uint16_t productId, const std::string& serial,
                             std::span<const std::uint8_t> data, std::size_t from) {
    UserClientRequest q;
    q.op = UserClientOp::Print;
    q.vendorId = vendorId;
    q.productId = productId;
    q.serial = serial;
    const std::size_t n = std::min(data.size() - from, protocol::kMaxPrintChunk);
    q.printData.assign(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(from + n));
    return q;
}

// What a print answer says of its chunk of `sent` bytes: nothing while the job goes on, else the job's end.
std::optional<IOReturn> TakePrintReply(const UserClientReply& r, std::size_t sent, std::size_t& taken) {
    if (r.op != UserClientOp::PrintReply || r.taken > sent) {
        return kIOReturnError;
    }
    taken += r.taken;
    if (r.result != kIOReturnSuccess) {
        return r.result;
    }
    if (r.taken < sent) {
        return kIOReturnUnderrun;  // the printer stopped taking
    }
    return std::nullopt;
}

// The chunks after the first, `next` on, sent as a stream before the answers to the ones before them come, so
// that the host always has the next chunk queued on the printer when the last is done; the job's result.
IOReturn StreamPrintChunks(HostConnection& c, std::uint16_t vendorId, std::uint16_t productId,
                           const std::string& serial, std::span<const std::uint8_t> data, std::size_t next,
                           std::size_t& taken) {
    constexpr std::size_t kChunksAhead = 16;
    c.StartReader();
    struct Sent {
        std::future<std::optional<UserClientReply>> answer;
        std::size_t size;
    };
    std::deque<Sent> inFlight;
    std::optional<IOReturn> end;
    while ((next < data.size() || !inFlight.empty()) && !end) {
        // Up to kChunksAhead chunks under way, so that the host has the next bytes for the printer at hand
        // whenever its last write ends.
        if (next < data.size() && inFlight.size() < kChunksAhead) {
            UserClientRequest q = PrintChunk(vendorId, productId, serial, data, next);
            const std::size_t size = q.printData.size();
            std::optional<std::future<std::optional<UserClientReply>>> answer = c.Begin(std::move(q));
            if (!answer) {
                end = kIOReturnNotAttached;
                break;
            }
            inFlight.push_back(Sent{std::move(*answer), size});
            next += size;
            continue;
        }
        const std::optional<UserClientReply> r = inFlight.front().answer.get();
        const std::size_t size = inFlight.front().size;
        inFlight.pop_front();
        end = r ? TakePrintReply(*r, size, taken) : std::optional<IOReturn>(kIOReturnNotAttached);
    }
    // A chunk sent after a failed one is not waited for: the host refuses chunks behind a refusal, and the
    // connection's end drops whatever it still had.
    return end.value_or(kIOReturnSuccess);
}

}  // namespace

kern_return_t iokit::WriteToUsbPrinter(std::uint16_t vendorId, std::uint16_t productId,
                                       const std::string& serial, std::span<const std::uint8_t> data,
                                       std::size_t& taken) {
    taken = 0;
    if (serial.size() > protocol::kMaxMediaSerialLength) {
        return kIOReturnBadArgument;
    }
    // One connection for the whole job: the first chunk opens it (and the printer), the others follow.
    UserClientRequest first = PrintChunk(vendorId, productId, serial, data, 0);
    first.id = 1;
    const std::size_t firstSize = first.printData.size();
    UserClientReply reply;
    IOReturn failure = kIOReturnSuccess;
    const std::shared_ptr<HostConnection> c = HostConnection::Open(first, reply, failure);
    if (!c) {
        return failure;
    }
    const std::optional<IOReturn> firstEnd = TakePrintReply(reply, firstSize, taken);
    const IOReturn result =
        firstEnd ? *firstEnd : StreamPrintChunks(*c, vendorId, productId, serial, data, firstSize, taken);
    // As a printer driver's close: the printer is free for the next job once this returns (the host lets go
    // of it when the connection has ended). A host slower than the bound, its printer hanging, is not waited
    // for; the next job then finds the printer busy.
    c->Finish(std::chrono::milliseconds(5000));
    return result;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t /*owningTask*/, std::uint32_t type,
                            io_connect_t* connect) {
    if (connect == nullptr) {
        return kIOReturnBadArgument;
    }
    *connect = 0;
    const std::optional<Handle> h = TheHandles().Find(service);
    if (!h || !std::holds_alternative<ServiceHandle>(*h)) {
        return kIOReturnBadArgument;
    }
    UserClientRequest open;
    open.op = UserClientOp::Open;
    open.id = 1;
    open.type = type;
    open.className = std::get<ServiceHandle>(*h).className;
    UserClientReply reply;
    IOReturn failure = kIOReturnSuccess;
    const std::shared_ptr<HostConnection> c = HostConnection::Open(open, reply, failure);
    if (!c) {
        return failure;
    }
    if (reply.op != UserClientOp::OpenReply) {
        return kIOReturnIPCError;
    }
    if (reply.result != kIOReturnSuccess) {
        return reply.result;
    }
    c->StartReader();
    *connect = TheHandles().Add(ConnectHandle{c});
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
    const std::optional<Handle> h = TheHandles().Remove(connect);
    if (!h || !std::holds_alternative<ConnectHandle>(*h)) {
        return kIOReturnBadArgument;
    }
    const std::shared_ptr<HostConnection>& c = std::get<ConnectHandle>(*h).connection;
    UserClientRequest close;
    close.op = UserClientOp::Close;
    const std::optional<UserClientReply> reply = c->Call(close);
    c->Shut();
    if (!reply) {
        return kIOReturnNotAttached;
    }
    return reply->result;
}

kern_return_t IOObjectRelease(io_object_t object) {
    const std::optional<Handle> h = TheHandles().Find(object);
    if (!h || !std::holds_alternative<ServiceHandle>(*h)) {
        return kIOReturnBadArgument;
    }
    TheHandles().Remove(object);
    return KERN_SUCCESS;
}

kern_return_t IOConnectCallMethod(io_connect_t connection, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt) {
    const std::uint32_t outputRoom = outputCnt != nullptr ? *outputCnt : 0;
    const std::size_t structureRoom = outputStructCnt != nullptr ? *outputStructCnt : 0;
    if ((inputCnt > 0 && input == nullptr) || (inputStructCnt > 0 && inputStruct == nullptr) ||
        (outputRoom > 0 && output == nullptr) || (structureRoom > 0 && outputStruct == nullptr) ||
        inputCnt > protocol::kMaxCallScalars || outputRoom > protocol::kMaxCallScalars ||
        inputStructCnt > protocol::kMaxCallStructure || structureRoom > protocol::kMaxCallStructure) {
        return kIOReturnBadArgument;
    }
    const std::shared_ptr<HostConnection> c = ConnectionOf(connection);
    if (!c) {
        return kIOReturnBadArgument;
    }
    UserClientRequest call;
    call.op = UserClientOp::Call;
    call.selector = selector;
    call.scalarInput.assign(input, input + inputCnt);
    const auto* in = static_cast<const std::uint8_t*>(inputStruct);
    call.structureInput.assign(in, in + inputStructCnt);
    call.scalarOutputCount = outputRoom;
    call.structureOutputSize = static_cast<std::uint32_t>(structureRoom);
    const std::optional<UserClientReply> reply = c->Call(std::move(call));
    if (!reply) {
        return kIOReturnNotAttached;
    }
    if (reply->op != UserClientOp::CallReply || reply->scalarOutput.size() > outputRoom ||
        reply->structureOutput.size() > structureRoom) {
        return kIOReturnIPCError;
    }
    std::copy(reply->scalarOutput.begin(), reply->scalarOutput.end(), output);
    if (outputCnt != nullptr) {
        *outputCnt = static_cast<std::uint32_t>(reply->scalarOutput.size());
    }
    if (!reply->structureOutput.empty()) {
        std::memcpy(outputStruct, reply->structureOutput.data(), reply->structureOutput.size());
    }
    if (outputStructCnt != nullptr) {
        *outputStructCnt = reply->structureOutput.size();
    }
    return reply->result;
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, std::uint32_t selector,
                                        const std::uint64_t* input, std::uint32_t inputCnt,
                                        std::uint64_t* output, std::uint32_t* outputCnt) {
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr,
                               nullptr);
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, std::uint32_t selector,
                                        const void* inputStruct, std::size_t inputStructCnt,
                                        void* outputStruct, std::size_t* outputStructCnt) {
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr,
                               nullptr, outputStruct, outputStructCnt);
}

kern_return_t IOConnectMethodScalarIScalarO(io_connect_t connect, std::uint32_t index,
                                            IOItemCount scalarInputCount, IOItemCount scalarOutputCount,
                                            ...) {
    if (scalarInputCount > protocol::kMaxCallScalars || scalarOutputCount > protocol::kMaxCallScalars) {
        return kIOReturnBadArgument;
    }
    std::vector<std::uint64_t> input(scalarInputCount);
    std::vector<int*> outputs(scalarOutputCount);
    va_list args;
    va_start(args, scalarOutputCount);
    for (std::uint64_t& v : input) {
        v = static_cast<std::uint32_t>(va_arg(args, int));
    }
    for (int*& p : outputs) {
        p = va_arg(args, int*);
    }
    va_end(args);
    std::vector<std::uint64_t> output(scalarOutputCount);
    std::uint32_t outputCount = scalarOutputCount;
    const kern_return_t kr = IOConnectCallScalarMethod(connect, index, input.data(), scalarInputCount,
                                                       output.data(), &outputCount);
    for (std::uint32_t i = 0; i < outputCount && i < outputs.size(); ++i) {
        if (outputs[i] != nullptr) {
            *outputs[i] = static_cast<int>(output[i]);
        }
    }
    return kr;
}

kern_return_t IOConnectMethodScalarIStructureO(io_connect_t connect, std::uint32_t index,
                                               IOItemCount scalarInputCount, IOByteCount* structureSize,
                                               ...) {
    if (scalarInputCount > protocol::kMaxCallScalars) {
        return kIOReturnBadArgument;
    }
    std::vector<std::uint64_t> input(scalarInputCount);
    va_list args;
    va_start(args, structureSize);
    for (std::uint64_t& v : input) {
        v = static_cast<std::uint32_t>(va_arg(args, int));
    }
    void* structure = va_arg(args, void*);
    va_end(args);
    std::size_t size = structureSize != nullptr ? *structureSize : 0;
    const kern_return_t kr = IOConnectCallMethod(connect, index, input.data(), scalarInputCount, nullptr, 0,
                                                 nullptr, nullptr, structure, &size);
    if (structureSize != nullptr) {
        *structureSize = size;
    }
    return kr;
}

kern_return_t IOConnectMethodStructureIStructureO(io_connect_t connect, std::uint32_t index,
                                                  IOItemCount structureInputSize,
                                                  IOByteCount* structureOutputSize, void* inputStructure,
                                                  void* outputStructure) {
    std::size_t size = structureOutputSize != nullptr ? *structureOutputSize : 0;
    const kern_return_t kr =
        IOConnectCallStructMethod(connect, index, inputStructure, structureInputSize, outputStructure, &size);
    if (structureOutputSize != nullptr) {
        *structureOutputSize = size;
    }
    return kr;
}
