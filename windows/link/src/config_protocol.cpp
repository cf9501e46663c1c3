// The configuration transactions: UDP broadcast over the adapter sockets, or the TCP connection of slot 10
// with its per-connection bookkeeping of owed replies.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/config_protocol.h"
#include "link/discovery_receive.h"
#include "link/network.h"
#include "link/server_records.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;
using protocol::ConfigReply;
using protocol::ConfigReplyCheck;
using protocol::ConfigRequest;
using protocol::ConstBytes;

constexpr std::size_t kClosableSlots = 30;  // 30 and 31 hold sk_max and CurrentSocketIndex, never a socket

sockaddr* AsSockaddr(sockaddr_in& a) {
    return reinterpret_cast<sockaddr*>(&a);
}

std::int64_t LeftUntil(std::uint64_t deadline) {
    const std::uint64_t now = runtime::NowMs();
    return deadline > now ? static_cast<std::int64_t>(deadline - now) : 0;
}

// 1 readable, 0 nothing within `ms`, -1 the wait failed.
int WaitReadable(win::SOCKET s, std::int64_t ms) {
    win::fd_set readable;
    win::FdZero(readable);
    win::FdSet(s, readable);
    const win::timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    const int n = win::select(0, &readable, nullptr, nullptr, &limit);
    if (n == win::SOCKET_ERROR) {
        return -1;
    }
    return n > 0 && win::FdIsSet(s, readable) ? 1 : 0;
}

std::string ErrorText() {
    const int err = win::WSAGetLastError();
    return std::to_string(err) + " " + std::string(WsaErrorName(err));
}

int AdapterCount() {
    return std::clamp<int>(AdapterTable.macn.load(), 0, kMaxAdapters);
}

// The address the transactions talk to: the server the caller chose, else where the server of this
// identity was last heard; none when neither is known.
std::optional<in_addr_t> TargetOf(const protocol::ServerIdentify& id) {
    if (const in_addr_t chosen = ConfigServerAddress.load(); chosen != 0) {
        return chosen;
    }
    return LastHeardAddressOf(id);
}

std::string Dotted(in_addr_t address) {
    in_addr a{};
    a.s_addr = address;
    return inet_ntoa(a);
}

// UDP
// ---------------------------------------------------------------------------------------------------------

// A datagram carries nothing that tells which sending of a request it answers, and a server may answer a
// sending long after the attempt that sent it stopped waiting. So each adapter keeps the sendings still owed
// an answer (the answer comes back to the socket it was sent from), and an answer is booked against the
// oldest one of its server, opcode and mode: only an answer booked against a sending of the running
// transaction is its answer. An answer that never comes would hold its entry and make a later transaction
// pass over its own first answer, which costs it an attempt; so entries lapse after kConfigAnswerLifeMs, and
// a transaction that no answer reached owes nothing.
struct OwedDatagram {
    protocol::ServerIdentify serverId{};
    ConfigOpcode opcode{};
    ConfigMode mode{};
    std::uint64_t sentMs = 0;
    std::uint64_t transaction = 0;
};

constexpr std::size_t kMaxOwedDatagramsPerAdapter = 256;

std::mutex g_owedDatagramsMutex;
std::array<std::deque<OwedDatagram>, kMaxAdapters> g_owedDatagrams;
std::uint64_t g_lastDatagramTransaction = 0;

std::uint64_t NextDatagramTransaction() {
    std::lock_guard lock(g_owedDatagramsMutex);
    return ++g_lastDatagramTransaction;
}

void OweDatagram(std::size_t k, const ConfigRequest& request, std::uint64_t transaction) {
    std::lock_guard lock(g_owedDatagramsMutex);
    auto& owed = g_owedDatagrams[k];
    if (owed.size() >= kMaxOwedDatagramsPerAdapter) {
        owed.pop_front();
    }
    owed.push_back(
        OwedDatagram{request.serverId, request.opcode, request.mode, runtime::NowMs(), transaction});
}

// A transaction that no answer reached has sendings that the server is not answering (it is silent, or does
// not know the request): owing them would make the next transactions pass over their own answers.
void ForgetSendings(std::uint64_t transaction) {
    std::lock_guard lock(g_owedDatagramsMutex);
    for (auto& owed : g_owedDatagrams) {
        std::erase_if(owed, [transaction](const OwedDatagram& o) { return o.transaction == transaction; });
    }
}

enum class Booking { Ours, Earlier, Unasked };

// Books an answer that came to adapter k's socket; `transaction` 0 books it for no running transaction.
Booking BookDatagramReply(std::size_t k, const ConfigReply& reply, std::uint64_t transaction) {
    std::lock_guard lock(g_owedDatagramsMutex);
    auto& owed = g_owedDatagrams[k];
    const std::uint64_t now = runtime::NowMs();
    std::erase_if(owed, [now](const OwedDatagram& o) {
        return o.sentMs > now || now - o.sentMs > kConfigAnswerLifeMs;
    });
    const auto it = std::find_if(owed.begin(), owed.end(), [&reply](const OwedDatagram& o) {
        return o.serverId == reply.serverId && o.opcode == reply.opcode && o.mode == reply.mode;
    });
    if (it == owed.end()) {
        return Booking::Unasked;
    }
    const bool ours = transaction != 0 && it->transaction == transaction;
    owed.erase(it);
    return ours ? Booking::Ours : Booking::Earlier;
}

// Hands a discovery datagram that a transaction read on to what the search thread would have done with it.
void PassOnDiscovery(ConstBytes datagram, in_addr sender) {
    const DiscoveryDatagramResult result = HandleDiscoveryDatagram(datagram, sender);
    HandDiscoveryToDriver(sender, result);
}

// Before a transaction's first sending: whatever already waits on the adapter sockets cannot answer it.
// Configuration answers are booked and dropped; discovery traffic goes where the search thread would take it.
void DropWaitingAnswers(int adapters) {
    std::array<std::uint8_t, kConfigReceiveBuffer> buffer{};
    for (int k = 0; k < adapters; ++k) {
        const win::SOCKET s = SocketTable[static_cast<std::size_t>(k)];
        for (std::size_t n = 0; s != 0 && n < kMaxOwedDatagramsPerAdapter && WaitReadable(s, 0) == 1; ++n) {
            buffer.fill(0);
            sockaddr_in from{};
            int fromlen = sizeof from;
            const int got = win::recvfrom(s, reinterpret_cast<char*>(buffer.data()),
                                          static_cast<int>(buffer.size()), 0, AsSockaddr(from), &fromlen);
            if (got == win::SOCKET_ERROR) {
                break;
            }
            const ConstBytes datagram(buffer.data(), static_cast<std::size_t>(got));
            if (protocol::ClassifyDatagram(datagram) != protocol::DatagramKind::Other) {
                PassOnDiscovery(datagram, from.sin_addr);
                continue;
            }
            if (datagram.size() == protocol::kConfigRequestSize) {
                continue;  // a request on the port, our own among them
            }
            if (const auto reply = protocol::DecodeConfigReply(datagram)) {
                BookDatagramReply(static_cast<std::size_t>(k), *reply, 0);
                DebugLog("ConfigQuery() : dropped, it came before the request : " +
                         protocol::DescribeConfigReply(datagram) + " from " + Dotted(from.sin_addr.s_addr));
            }
        }
    }
}

// One attempt's wait on the socket of adapter k for the reply to `request` of `transaction`.
bool AwaitDatagramReply(std::size_t k, const ConfigRequest& request, std::uint64_t transaction,
                        const std::optional<in_addr_t>& target, ConfigReply& header,
                        std::span<std::uint8_t> data) {
    const win::SOCKET s = SocketTable[k];
    const std::uint64_t end = runtime::NowMs() + kConfigFirstDatagramWaitMs + kConfigNextDatagramWaitMs;
    std::int64_t wait = kConfigFirstDatagramWaitMs;
    std::array<std::uint8_t, kConfigReceiveBuffer> buffer{};
    for (;;) {
        wait = std::min(wait, LeftUntil(end));
        if (wait <= 0) {
            return false;
        }
        const int ready = WaitReadable(s, wait);
        if (ready < 0) {
            DebugLog("ConfigQuery() : select : " + ErrorText());
            return false;
        }
        if (ready == 0) {
            return false;
        }
        wait = kConfigNextDatagramWaitMs;
        buffer.fill(0);
        sockaddr_in from{};
        int fromlen = sizeof from;
        const int n = win::recvfrom(s, reinterpret_cast<char*>(buffer.data()),
                                    static_cast<int>(buffer.size()), 0, AsSockaddr(from), &fromlen);
        if (n == win::SOCKET_ERROR) {
            const int err = win::WSAGetLastError();
            // Another reader took the datagram, or it was longer than any reply: keep listening.
            if (err == win::WSAETIMEDOUT || err == win::WSAEMSGSIZE) {
                continue;
            }
            DebugLog("ConfigQuery() : recvfrom : " + ErrorText());
            return false;
        }
        const ConstBytes reply(buffer.data(), static_cast<std::size_t>(n));
        if (reply.size() == protocol::kReplySize) {
            continue;  // discovery replies and announcements
        }
        const ConfigReplyCheck check = protocol::CheckConfigReply(request, reply);
        if (check == ConfigReplyCheck::LooksLikeRequest) {
            continue;  // a get request on the port, our own among them
        }
        if (check != ConfigReplyCheck::Accepted) {
            DebugLog("ConfigQuery() : skipped (" + std::string(protocol::ConfigReplyCheckName(check)) +
                     ") from " + Dotted(from.sin_addr.s_addr) + " : " + protocol::DescribeConfigReply(reply));
            continue;
        }
        if (target && from.sin_addr.s_addr != *target) {
            DebugLog("ConfigQuery() : skipped (not from the server's address) from " +
                     Dotted(from.sin_addr.s_addr) + " : " + protocol::DescribeConfigReply(reply));
            continue;
        }
        const Booking booking = BookDatagramReply(k, *protocol::DecodeConfigReply(reply), transaction);
        if (booking != Booking::Ours) {
            DebugLog(std::string("ConfigQuery() : dropped, it answers ") +
                     (booking == Booking::Earlier ? "an earlier request" : "no request of ours") + " : " +
                     protocol::DescribeConfigReply(reply));
            continue;
        }
        protocol::AcceptConfigReply(request, reply, header, data);
        DebugLog("ConfigQuery() : accepted from " + Dotted(from.sin_addr.s_addr) + " : " +
                 protocol::DescribeConfigReply(reply));
        return true;
    }
}

// Where a request goes from adapter `k`. One that carries secrets (the login with the password, the wireless
// settings with their keys) goes to the server's own address when that lies in the adapter's subnet: it then
// reaches the server over the link alone. Everything else, and a secret request for a server that is not on
// the adapter's subnet (which a unicast would send to the router), is broadcast. Only the server's present
// address will do: a server that moved is not at an address it was once heard at.
sockaddr_in Destination(const ConfigRequest& request, const std::optional<in_addr_t>& target, std::size_t k) {
    sockaddr_in to = BroadcastAddrTable[k];
    if (protocol::CarriesSecrets(request) && target && OnAdapterSubnet(static_cast<int>(k), *target)) {
        to.sin_addr.s_addr = *target;
    }
    return to;
}

int DatagramQuery(ConfigRequest request, int adapters, ConfigReply& header, std::span<std::uint8_t> data) {
    const std::optional<in_addr_t> target = TargetOf(request.serverId);
    const std::uint64_t transaction = NextDatagramTransaction();
    DropWaitingAnswers(adapters);
    for (int i = 0; i < kConfigAttemptsPerAdapter * adapters; ++i) {
        runtime::ProcessMessages();
        const auto k = static_cast<std::size_t>(i % adapters);
        request.senderMac = AdapterTable.mac[k];
        const auto bytes = protocol::EncodeConfigRequest(request);
        const win::SOCKET s = SocketTable[k];
        const sockaddr_in to = Destination(request, target, k);
        if (win::sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to) == win::SOCKET_ERROR) {
            DebugLog("ConfigQuery() : sendto [" + std::to_string(k) + "] : " + ErrorText());
            continue;
        }
        OweDatagram(k, request, transaction);
        if (AwaitDatagramReply(k, request, transaction, target, header, data)) {
            return 0;
        }
    }
    ForgetSendings(transaction);
    DebugLog("ConfigQuery() : no reply : " +
             protocol::DescribeConfigRequest(protocol::EncodeConfigRequest(request)));
    return -1;
}

int DatagramCommand(ConfigRequest request, int adapters, std::span<const std::uint8_t> data,
                    ConfigReply& header) {
    const std::optional<in_addr_t> target = TargetOf(request.serverId);
    int last = win::SOCKET_ERROR;
    for (int i = 0; i < kConfigAttemptsPerAdapter * adapters; ++i) {
        runtime::ProcessMessages();
        const auto k = static_cast<std::size_t>(i % adapters);
        request.senderMac = AdapterTable.mac[k];
        const auto bytes = protocol::EncodeConfigRequest(request, data);
        const sockaddr_in to = Destination(request, target, k);
        last =
            win::sendto(SocketTable[k], reinterpret_cast<const char*>(bytes.data()),
                        static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (last == win::SOCKET_ERROR) {
            DebugLog("ConfigCommand() : sendto [" + std::to_string(k) + "] : " + ErrorText());
        }
    }
    if (last == win::SOCKET_ERROR) {
        return -1;
    }
    header = ConfigReply{};
    return 0;
}

// TCP
// ---------------------------------------------------------------------------------------------------------

struct OwedReply {
    ConfigOpcode opcode{};
    ConfigMode mode{};
    std::uint64_t transaction = 0;
};

// What the transactions know of one connection's stream.
struct ConfigStream {
    sockaddr_in local{};                 // the connection this belongs to
    bool busy = false;                   // a transaction runs on it (guarded by g_streamsMutex)
    bool unframed = false;               // its framing is lost for good
    std::vector<std::uint8_t> received;  // bytes read and not yet cut into replies
    std::deque<OwedReply> owed;          // requests sent and not yet answered, oldest first
    std::uint64_t lastTransaction = 0;
    std::optional<protocol::ConfigReply> lastFrame;  // the header of the reply cut out last
};

std::mutex g_streamsMutex;
std::map<win::SOCKET, std::shared_ptr<ConfigStream>> g_streams;

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Holds a connection's stream state for one transaction; empty when the socket is not one, or a transaction
// already runs on it (a nested one from the message loop, which would interleave with it).
class StreamUse {
  public:
    explicit StreamUse(win::SOCKET s) {
        sockaddr_in local{};
        int length = sizeof local;
        if (win::getsockname(s, AsSockaddr(local), &length) == win::SOCKET_ERROR) {
            return;
        }
        std::lock_guard lock(g_streamsMutex);
        auto& slot = g_streams[s];
        if (!slot || !SameEndpoint(slot->local, local)) {
            // A handle the system gave to a new connection: nothing of the old stream applies.
            slot = std::make_shared<ConfigStream>();
            slot->local = local;
        }
        if (slot->busy) {
            return;
        }
        slot->busy = true;
        stream_ = slot;
    }
    ~StreamUse() {
        if (stream_) {
            std::lock_guard lock(g_streamsMutex);
            stream_->busy = false;
        }
    }
    StreamUse(const StreamUse&) = delete;
    StreamUse& operator=(const StreamUse&) = delete;

    ConfigStream* get() const { return stream_.get(); }

  private:
    std::shared_ptr<ConfigStream> stream_;
};

enum class SendResult { Sent, NotSent, Partly };

SendResult SendWhole(win::SOCKET s, ConstBytes bytes, const char* who) {
    const int n =
        win::send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    if (n == win::SOCKET_ERROR) {
        DebugLog(std::string(who) + " : send : " + ErrorText());
        return SendResult::NotSent;
    }
    if (static_cast<std::size_t>(n) != bytes.size()) {
        DebugLog(std::string(who) + " : send : only " + std::to_string(n) + " of " +
                 std::to_string(bytes.size()) + " bytes went out; the connection has lost its framing");
        return SendResult::Partly;
    }
    return SendResult::Sent;
}

bool Owe(ConfigStream& stream, const ConfigRequest& request, std::uint64_t transaction, const char* who) {
    if (stream.owed.size() >= kConfigMaxOwedReplies) {
        DebugLog(std::string(who) + " : " + std::to_string(stream.owed.size()) +
                 " requests without a reply; the connection is given up");
        stream.unframed = true;
        return false;
    }
    stream.owed.push_back(OwedReply{request.opcode, request.mode, transaction});
    return true;
}

enum class FrameResult { NeedMore, Frame, Unframed };

// True when the bytes at `at` begin the reply header of a request still owed, from the same server as the
// reply before them.
bool OwedReplyAt(const ConfigStream& stream, const protocol::ConfigReply& before, std::size_t at) {
    if (stream.received.size() < at + protocol::kConfigReplySize) {
        return false;
    }
    const auto next = protocol::DecodeConfigReply(ConstBytes(stream.received).subspan(at));
    return next && next->serverId == before.serverId &&
           std::any_of(stream.owed.begin(), stream.owed.end(),
                       [&](const OwedReply& o) { return o.opcode == next->opcode && o.mode == next->mode; });
}

// Cuts the next whole reply out of what was received. A reply ends after its opcode's whole block, or earlier
// where a server sent a short block: right before the next owed reply's header, or, once `pieceEnded` says
// that nothing more came for a while, at the end of what is in hand.
FrameResult NextFrame(ConfigStream& stream, std::vector<std::uint8_t>& frame, bool pieceEnded = false) {
    // Bytes behind a reply that begin no reply we are owed are that reply's own: what a server whose blocks
    // grew sends past the block we know. They go, up to where an owed reply of the same server begins; the
    // last few, which may yet be the start of one, wait for what follows.
    if (stream.lastFrame && stream.received.size() >= protocol::kConfigReplySize &&
        !OwedReplyAt(stream, *stream.lastFrame, 0)) {
        std::size_t behind = 1;
        while (behind + protocol::kConfigReplySize <= stream.received.size() &&
               !OwedReplyAt(stream, *stream.lastFrame, behind)) {
            ++behind;
        }
        DebugLog("ConfigQuery() : " + std::to_string(behind) + " bytes behind a reply passed over");
        stream.received.erase(stream.received.begin(),
                              stream.received.begin() + static_cast<std::ptrdiff_t>(behind));
    }
    if (stream.received.size() < protocol::kConfigReplySize) {
        return FrameResult::NeedMore;
    }
    const auto header = protocol::DecodeConfigReply(stream.received);
    auto length = protocol::ExpectedReplyLength(header->opcode, header->mode);
    if (!length) {
        DebugLog(
            "ConfigQuery() : a reply of unknown opcode or mode, whose length nobody can tell : " +
            protocol::DescribeConfigReply(ConstBytes(stream.received).first(protocol::kConfigReplySize)));
        return FrameResult::Unframed;
    }
    const auto shortLength = protocol::MacExpectedReplyLength(header->opcode, header->mode);
    if (shortLength && *shortLength < *length && OwedReplyAt(stream, *header, *shortLength)) {
        length = shortLength;
    }
    if (stream.received.size() < *length) {
        if (!pieceEnded) {
            return FrameResult::NeedMore;
        }
        length = stream.received.size();
    }
    const auto end = stream.received.begin() + static_cast<std::ptrdiff_t>(*length);
    frame.assign(stream.received.begin(), end);
    stream.received.erase(stream.received.begin(), end);
    stream.lastFrame = header;
    return FrameResult::Frame;
}

// Books one whole reply against the owed requests; true when it is the accepted answer of `transaction`.
bool TakeFrame(ConfigStream& stream, ConstBytes frame, const ConfigRequest& request,
               std::uint64_t transaction, ConfigReply& header, std::span<std::uint8_t> data) {
    const auto reply = protocol::DecodeConfigReply(frame);
    const auto it = std::find_if(stream.owed.begin(), stream.owed.end(), [&](const OwedReply& o) {
        return o.opcode == reply->opcode && o.mode == reply->mode;
    });
    if (it == stream.owed.end()) {
        DebugLog("ConfigQuery() : dropped, it answers no request of ours : " +
                 protocol::DescribeConfigReply(frame));
        return false;
    }
    const OwedReply matched = *it;
    const auto unanswered = it - stream.owed.begin();
    stream.owed.erase(stream.owed.begin(), it + 1);
    if (unanswered > 0) {
        DebugLog("ConfigQuery() : " + std::to_string(unanswered) + " earlier requests went unanswered");
    }
    if (matched.transaction != transaction) {
        DebugLog("ConfigQuery() : dropped, it answers an earlier request : " +
                 protocol::DescribeConfigReply(frame));
        return false;
    }
    const ConfigReplyCheck check = protocol::AcceptConfigReply(request, frame, header, data);
    if (check != ConfigReplyCheck::Accepted) {
        DebugLog("ConfigQuery() : skipped (" + std::string(protocol::ConfigReplyCheckName(check)) +
                 ") : " + protocol::DescribeConfigReply(frame));
        return false;
    }
    DebugLog("ConfigQuery() : accepted : " + protocol::DescribeConfigReply(frame));
    return true;
}

enum class AwaitResult { Answered, TimedOut, Unframed };

// The wait of an attempt has run out with less than a reply header in hand. Before the first reply of the
// connection the stream can no longer be cut: nobody can tell where the reply those bytes begin would end.
AwaitResult EndOfWait(ConfigStream& stream) {
    if (stream.received.empty()) {
        return AwaitResult::TimedOut;
    }
    if (stream.lastFrame && stream.received.size() < protocol::kConfigReplySize) {
        // Bytes behind the last reply, or the start of a reply whose rest is late: no answer either way, and
        // from here on the stream is read from the next owed reply's header.
        DebugLog("ConfigQuery() : " + std::to_string(stream.received.size()) +
                 " bytes behind a reply passed over");
        stream.received.clear();
        return AwaitResult::TimedOut;
    }
    DebugLog("ConfigQuery() : " + std::to_string(stream.received.size()) +
             " bytes of a reply came and the rest did not; the connection has lost its framing");
    stream.unframed = true;
    return AwaitResult::Unframed;
}

AwaitResult AwaitStreamReply(win::SOCKET s, ConfigStream& stream, const ConfigRequest& request,
                             std::uint64_t transaction, std::uint64_t deadline, ConfigReply& header,
                             std::span<std::uint8_t> data) {
    std::array<std::uint8_t, kConfigReceiveBuffer> chunk{};
    std::vector<std::uint8_t> frame;
    bool pieceEnded = false;
    for (;;) {
        for (;;) {
            const FrameResult r = NextFrame(stream, frame, pieceEnded);
            if (r == FrameResult::NeedMore) {
                break;
            }
            if (r == FrameResult::Unframed) {
                stream.unframed = true;
                return AwaitResult::Unframed;
            }
            pieceEnded = false;
            if (TakeFrame(stream, frame, request, transaction, header, data)) {
                return AwaitResult::Answered;
            }
        }
        // A reply header in hand without its whole block: the server's piece may have ended short, which
        // a short quiet spell tells.
        const bool partReply = stream.received.size() >= protocol::kConfigReplySize;
        const std::int64_t left = LeftUntil(deadline);
        if (left <= 0) {
            if (partReply) {
                pieceEnded = true;
                continue;
            }
            return EndOfWait(stream);
        }
        const int ready =
            WaitReadable(s, partReply ? std::min<std::int64_t>(left, kConfigTcpPieceGapMs) : left);
        if (ready < 0) {
            DebugLog("ConfigQuery() : select : " + ErrorText());
            stream.unframed = true;
            return AwaitResult::Unframed;
        }
        if (ready == 0) {
            if (partReply) {
                pieceEnded = true;
                continue;
            }
            return EndOfWait(stream);
        }
        const int n = win::recv(s, reinterpret_cast<char*>(chunk.data()), static_cast<int>(chunk.size()), 0);
        if (n == 0) {
            DebugLog("ConfigQuery() : the server closed the connection");
            stream.unframed = true;
            return AwaitResult::Unframed;
        }
        if (n == win::SOCKET_ERROR) {
            const int err = win::WSAGetLastError();
            if (err == win::WSAETIMEDOUT || err == win::WSAEINTR) {
                continue;  // nothing was read: the stream is as it was
            }
            DebugLog("ConfigQuery() : recv : " + ErrorText());
            stream.unframed = true;
            return AwaitResult::Unframed;
        }
        stream.received.insert(stream.received.end(), chunk.begin(), chunk.begin() + n);
    }
}

int StreamQuery(win::SOCKET s, int attempts, ConfigRequest request, ConfigReply& header,
                std::span<std::uint8_t> data) {
    const auto expected = protocol::ExpectedReplyLength(request.opcode, request.mode);
    if (!expected || *expected - protocol::kConfigReplySize > data.size()) {
        DebugLog("ConfigQuery() : no room for the reply : " +
                 protocol::DescribeConfigRequest(protocol::EncodeConfigRequest(request)));
        return -1;
    }
    StreamUse use(s);
    ConfigStream* stream = use.get();
    if (stream == nullptr) {
        DebugLog("ConfigQuery() : socket " + std::to_string(s) + " is not a connection free for a request");
        return -1;
    }
    if (stream->unframed) {
        DebugLog("ConfigQuery() : the connection has lost its framing; connect again");
        return -1;
    }
    const std::uint64_t transaction = ++stream->lastTransaction;
    const auto bytes = protocol::EncodeConfigRequest(request);
    for (int i = 0; i < attempts; ++i) {
        runtime::ProcessMessages();
        switch (SendWhole(s, bytes, "ConfigQuery()")) {
            case SendResult::Sent:
                break;
            case SendResult::NotSent:
                continue;
            case SendResult::Partly:
                stream->unframed = true;
                return -1;
        }
        if (!Owe(*stream, request, transaction, "ConfigQuery()")) {
            return -1;
        }
        switch (AwaitStreamReply(s, *stream, request, transaction, runtime::NowMs() + kConfigTcpReplyWaitMs,
                                 header, data)) {
            case AwaitResult::Answered:
                return 0;
            case AwaitResult::TimedOut:
                continue;
            case AwaitResult::Unframed:
                return -1;
        }
    }
    DebugLog("ConfigQuery() : no reply : " + protocol::DescribeConfigRequest(bytes));
    return -1;
}

int StreamCommand(win::SOCKET s, int attempts, const ConfigRequest& request,
                  std::span<const std::uint8_t> data, ConfigReply& header) {
    StreamUse use(s);
    ConfigStream* stream = use.get();
    if (stream == nullptr) {
        DebugLog("ConfigCommand() : socket " + std::to_string(s) + " is not a connection free for a request");
        return -1;
    }
    if (stream->unframed) {
        DebugLog("ConfigCommand() : the connection has lost its framing; connect again");
        return -1;
    }
    const std::uint64_t transaction = ++stream->lastTransaction;
    const auto bytes = protocol::EncodeConfigRequest(request, data);
    for (int i = 0; i < attempts; ++i) {
        runtime::ProcessMessages();
        switch (SendWhole(s, bytes, "ConfigCommand()")) {
            case SendResult::Sent:
                if (!Owe(*stream, request, transaction, "ConfigCommand()")) {
                    return -1;
                }
                header = ConfigReply{};
                return 0;
            case SendResult::NotSent:
                continue;
            case SendResult::Partly:
                stream->unframed = true;
                return -1;
        }
    }
    return -1;
}

// The TCP socket that an index of 10 or more selects; 0 when the slot holds none.
win::SOCKET StreamSocket(win::SOCKET index) {
    return index < kClosableSlots ? SocketTable[index].load() : 0;
}

}  // namespace

std::atomic<in_addr_t> ConfigServerAddress{0};

int ConfigQuery(ConfigRequest request, ConfigReply& replyHeader, std::span<std::uint8_t> data) {
    const int adapters = AdapterCount();
    if (adapters == 0) {
        DebugLog("ConfigQuery() : no network adapter");
        return -1;
    }
    const win::SOCKET index = CurrentSocketIndex;
    if (index < kConfigSocketSlot) {
        return DatagramQuery(request, adapters, replyHeader, data);
    }
    const win::SOCKET s = StreamSocket(index);
    if (s == 0) {
        DebugLog("ConfigQuery() : no socket in slot " + std::to_string(index));
        return -1;
    }
    request.senderMac = AdapterTable.mac[0];
    return StreamQuery(s, kConfigAttemptsPerAdapter * adapters, request, replyHeader, data);
}

int ConfigCommand(ConfigRequest request, std::span<const std::uint8_t> data, ConfigReply& replyHeader) {
    const int adapters = AdapterCount();
    if (adapters == 0) {
        DebugLog("ConfigCommand() : no network adapter");
        return -1;
    }
    const win::SOCKET index = CurrentSocketIndex;
    if (index < kConfigSocketSlot) {
        return DatagramCommand(request, adapters, data, replyHeader);
    }
    const win::SOCKET s = StreamSocket(index);
    if (s == 0) {
        DebugLog("ConfigCommand() : no socket in slot " + std::to_string(index));
        return -1;
    }
    request.senderMac = AdapterTable.mac[0];
    return StreamCommand(s, kConfigAttemptsPerAdapter * adapters, request, data, replyHeader);
}

void CloseConfigPort(win::SOCKET socket) {
    {
        std::lock_guard lock(g_streamsMutex);
        g_streams.erase(socket);
    }
    if (socket != 0) {
        win::closesocket(socket);
    }
}
