#pragma once
// A client of a kernel host's user-client socket made by hand, message by message, for tests that need what
// the client library never does: many calls under way from one thread, a connection that sends nothing.
// Header only; its users link the protocol library.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/user_client_transport.h"

namespace test_support {

// A connection that has sent nothing yet; -1 when it cannot be made. Its receives give up after 30 s, so
// that a host that never answers fails a test instead of hanging it.
inline int RawUserClientConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    const timeval bound{30, 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

inline bool RawUserClientSend(int fd, const protocol::UserClientRequest& request) {
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(request);
    return !bytes.empty() &&
           ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The next message the host sends (`flags` MSG_DONTWAIT: only one already there).
inline std::optional<protocol::UserClientReply> RawUserClientReceive(int fd, int flags = 0) {
    std::vector<std::uint8_t> in(protocol::kMaxUserClientMessage);
    ssize_t n = ::recv(fd, in.data(), in.size(), flags);
    if (n < 0 && errno == ECONNRESET) {
        n = ::recv(fd, in.data(), in.size(), flags);  // a host that closed before reading our request
    }
    return protocol::DecodeUserClientReply(
        protocol::ConstBytes(in.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
}

// A connection that opened a user client of `className`: the descriptor, and the host's answer in `result`
// (0 when it opened; the refusal or the error otherwise, 0xE00002BF when there was no answer).
inline int RawUserClientOpen(const std::string& path, const std::string& className, std::int32_t& result) {
    result = static_cast<std::int32_t>(0xE00002BFu);
    const int fd = RawUserClientConnect(path);
    if (fd < 0) {
        return -1;
    }
    protocol::UserClientRequest open;
    open.op = protocol::UserClientOp::Open;
    open.id = 1;
    open.className = className;
    RawUserClientSend(fd, open);  // a host that refuses at once may have closed already: its answer is read
    if (const auto reply = RawUserClientReceive(fd)) {
        result = reply->result;
    }
    return fd;
}

// A call without inputs that wants `structureOutputSize` bytes back.
inline bool RawUserClientCall(int fd, std::uint32_t id, std::uint32_t selector,
                              std::uint32_t structureOutputSize) {
    protocol::UserClientRequest call;
    call.op = protocol::UserClientOp::Call;
    call.id = id;
    call.selector = selector;
    call.structureOutputSize = structureOutputSize;
    return RawUserClientSend(fd, call);
}

}  // namespace test_support
