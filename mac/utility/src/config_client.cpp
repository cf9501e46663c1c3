/*
 * Carries the server configuration dialogue over UDP. ConfigDialogue opens a broadcast-capable
 * socket bound to any address, encodes myReq plus a data block, and sends copies out of every
 * interface that baseParser reports. It then waits for a datagram from targetIP at the discovery
 * port that has the expected length and passes CheckConfigReply. Open or RefreshInterfaces must
 * run before any send. End closes the socket, drops the interface list and clears the credentials
 * in myReq. TimeoutsForModel supplies per-model limits in seconds, and ReadWaitMs turns a deadline
 * into the wait before each read.
 */
#include "portavo_mac/config_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "protocol/discovery.h"
#include "protocol/server_models.h"
#include "runtime/clock.h"
#include "runtime/net_guard.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;

// Each read takes at most this many bytes into the receive buffer.
constexpr std::size_t kReplyBuffer = 2048;

// The address must already be in network order; the port is given in host order and converted
// here.
sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

// One copy of a request. The system chooses the way out, unless `pinned` names an interface it knows by name:
// then the copy leaves on that interface alone, from its address, so that a broadcast reaches that
// interface's link whatever the routes say and a copy to the server never takes a route through another.
bool SendOne(int s, std::span<const std::uint8_t> packet, const sockaddr_in& to, const ipmac* pinned) {
    if (s < 0) {
        return false;
    }
    // The index stays 0 when there is no pinned interface, its name is empty, or the system does
    // not know the name. Any of these falls back to a plain sendto.
    const unsigned index =
        pinned == nullptr || pinned->name().empty() ? 0 : ::if_nametoindex(pinned->name().c_str());
    in_addr source{};
    // A pinned interface whose ip() is not dotted IPv4 also falls back to a routed sendto.
    if (index == 0 || ::inet_pton(AF_INET, pinned->ip().c_str(), &source) != 1) {
        const ssize_t n =
            ::sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return n == static_cast<ssize_t>(packet.size());
    }
    iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    // The control buffer is sized and aligned for one IP_PKTINFO header. That header carries the
    // interface index and the source address for this one send.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    const ssize_t n = ::sendmsg(s, &message, 0);
    // A send counts only when the whole packet left in one datagram.
    return n == static_cast<ssize_t>(packet.size());
}

}  // namespace

// Values are seconds, since callers multiply them by 1000. Models in kSlowConfigModels get {10,
// 90}. kSecondFirmwareSlowModel gets {10, 50} only when its firmware text starts with '2': "2.1"
// does, while "1.9" and an empty string get the default {5, 30}.
ModelTimeouts TimeoutsForModel(const std::string& model, const std::string& firmware) {
    for (const std::string_view slow : protocol::kSlowConfigModels) {
        if (model == slow) {
            return {10, 90};
        }
    }
    if (model == protocol::kSecondFirmwareSlowModel && !firmware.empty() && firmware[0] == '2') {
        return {10, 50};
    }
    return {5, 30};
}

// A reply counts only when it comes from targetIP at kDiscoveryPort, has exactly the expected
// length, and CheckConfigReply accepts it against the request. If targetIP is not dotted IPv4,
// nothing counts.
bool ReplyCounts(const protocol::ConfigRequest& request, const sockaddr_in& from, const std::string& targetIP,
                 std::span<const std::uint8_t> datagram, std::size_t expected) {
    in_addr target{};
    if (::inet_pton(AF_INET, targetIP.c_str(), &target) != 1) {
        return false;
    }
    if (from.sin_addr.s_addr != target.s_addr || ntohs(from.sin_port) != protocol::kDiscoveryPort) {
        return false;
    }
    if (datagram.size() != expected) {
        return false;
    }
    return protocol::CheckConfigReply(request, datagram) == protocol::ConfigReplyCheck::Accepted;
}

// Returns the milliseconds to wait: the smaller of the time left before startMs plus limitSec, and
// one receive timeout. Negative inputs count as 0. For example, start 1000, limit 5 s, now 3000
// and receive timeout 10 s give a deadline of 6000 and a wait of min(3000, 10000) = 3000. Once now
// reaches the deadline the result is 0.
std::int64_t ReadWaitMs(std::uint64_t startMs, int limitSec, std::uint64_t nowMs, int recvTimeoutSec) {
    const std::uint64_t deadline = startMs + static_cast<std::uint64_t>(std::max(limitSec, 0)) * 1000;
    if (nowMs >= deadline) {
        return 0;
    }
    return std::min<std::int64_t>(static_cast<std::int64_t>(deadline - nowMs),
                                  static_cast<std::int64_t>(std::max(recvTimeoutSec, 0)) * 1000);
}

ConfigDialogue::~ConfigDialogue() {
    End();
}

// Returns 1 on success and 0 on failure. Any old socket is closed first, so a failure here leaves
// mySocket at -1.
int ConfigDialogue::openSocket() {
    closeSocket();
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return 0;
    }
    const int one = 1;
    // The receive timeout is fixed when the socket opens, so a later change to RecvTimeout reaches
    // the socket only on reopen. waitForReply limits its waits with poll instead.
    const timeval rcv{RecvTimeout, 0};
    const sockaddr_in any = Endpoint(htonl(INADDR_ANY), 0);
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0) {
        ::close(s);
        return 0;
    }
    mySocket = s;
    return 1;
}

void ConfigDialogue::closeSocket() {
    if (mySocket >= 0) {
        ::close(mySocket);
        mySocket = -1;
    }
}

// Returns the port the socket was bound to, or 0 when there is no socket or the query fails.
std::uint16_t ConfigDialogue::LocalPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (mySocket < 0 || ::getsockname(mySocket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

// The packet is written to because each interface's copy carries that interface's MAC as sender.
// The result is true when at least one attempted copy went out, and false when there are no
// interfaces. With two interfaces and an ordinary request, each sends one broadcast and two
// unicasts, giving six attempts.
bool ConfigDialogue::sendToServer(std::span<std::uint8_t> packet) {
    const int entries = mybase ? mybase->myCount() : 0;
    in_addr target{};
    const bool targetKnown = ::inet_pton(AF_INET, targetIP.c_str(), &target) == 1;
    const auto request = protocol::DecodeConfigRequest(packet);
    const bool secret = request && protocol::CarriesSecrets(*request);
    int attempted = 0;
    int failed = 0;
    const auto sendCopy = [&](const sockaddr_in& to, const ipmac* pinned, bool allowed) {
        ++attempted;
        failed += allowed && SendOne(mySocket, packet, to, pinned) ? 0 : 1;
    };
    // The login and the wireless keys are never broadcast where the server's own link is known: when the
    // subnet of some interface holds the server, they go to its address over such interfaces alone (a copy
    // elsewhere would go to a router and off the link, and a broadcast would hand them to every computer of
    // an unrelated link). Only when no interface's subnet holds it are they broadcast, on every link.
    bool someDirect = false;
    // When targetIP is not dotted IPv4 this loop is skipped, so someDirect stays false and secret
    // requests are broadcast on every interface.
    for (int i = 0; i < entries && targetKnown; ++i) {
        someDirect = someDirect || mybase->getBase(i)->OnSubnet(target.s_addr);
    }
    for (int i = 0; i < entries; ++i) {
        ipmac& entry = *mybase->getBase(i);
        const bool direct = targetKnown && entry.OnSubnet(target.s_addr);
        if (secret && someDirect && !direct) {
            continue;
        }
        const std::array<std::uint8_t, 6> mac = entry.getMACchar();
        // The sender MAC is written only when the packet reaches the offset; a shorter packet
        // keeps whatever bytes it has there.
        if (packet.size() >= protocol::config_request_offset::kSenderMac + mac.size()) {
            std::copy(mac.begin(), mac.end(), packet.begin() + protocol::config_request_offset::kSenderMac);
        }
        // Other requests go both ways on every interface.
        if (!secret || !direct) {
            // The copy of an interface leaves on that interface's link, where a server of another subnet
            // hears it. A test build refuses broadcasts outside its sandbox: that send counts as failed.
            sendCopy(Endpoint(htonl(INADDR_BROADCAST), protocol::kDiscoveryPort), &entry,
                     runtime::BroadcastAllowed());
        }
        if (!secret || direct) {
            // Each interface sends the server two copies. Secret copies are pinned to that
            // interface, while others follow the system's routes. When the target is unknown,
            // these copies count as failed without being sent.
            for (int copy = 0; copy < 2; ++copy) {
                sendCopy(Endpoint(target.s_addr, protocol::kDiscoveryPort), secret ? &entry : nullptr,
                         targetKnown);
            }
        }
    }
    if (packet.size() >= protocol::config_request_offset::kSenderMac + 6) {
        // The request header keeps the sender of the last copy, as the reply check expects it.
        std::copy_n(packet.begin() + protocol::config_request_offset::kSenderMac, 6, myReq.senderMac.begin());
    }
    return failed < attempted;
}

// Reads until a reply passes ReplyCounts or the deadline passes. Datagrams that do not count are
// dropped and the loop waits again. Would-block and interrupted reads retry, and any other error
// or poll result ends the wait with nothing.
std::optional<std::vector<std::uint8_t>> ConfigDialogue::waitForReply(std::size_t length,
                                                                      std::uint64_t startMs, int limitSec) {
    if (mySocket < 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(kReplyBuffer);
    for (;;) {
        const std::int64_t wait = ReadWaitMs(startMs, limitSec, runtime::NowMs(), RecvTimeout);
        if (wait <= 0) {
            return std::nullopt;
        }
        pollfd p{mySocket, POLLIN, 0};
        if (runtime::WaitFds(std::span<pollfd>(&p, 1), wait) != runtime::WaitResult::Ready) {
            return std::nullopt;
        }
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        const ssize_t n = ::recvfrom(mySocket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (ReplyCounts(myReq, from, targetIP, datagram, length)) {
            return std::vector<std::uint8_t>(datagram.begin(), datagram.end());
        }
    }
}

// Queries the interfaces, remembers the first one's MAC and opens the socket. The result tells
// only whether any interface was found; a socket that fails to open is not reflected in it.
bool ConfigDialogue::Open() {
    mybase = std::make_unique<baseParser>();
    mybase->myQuery();
    const bool any = mybase->myParse().myCount() > 0;
    preMac = any ? mybase->getBase(0)->mac() : std::string();
    openSocket();
    return any;
}

// The socket is reopened only when the first interface's MAC differs from the one last seen.
// Otherwise the bound port, and with it any reply on its way, is kept. With no interfaces it
// returns false and leaves the socket as it was.
bool ConfigDialogue::RefreshInterfaces() {
    if (!mybase) {
        mybase = std::make_unique<baseParser>();
    }
    mybase->myQuery();
    if (mybase->myParse().myCount() == 0) {
        return false;
    }
    if (mybase->getBase(0)->mac() != preMac) {
        preMac = mybase->getBase(0)->mac();
        closeSocket();
        openSocket();
    }
    return true;
}

void ConfigDialogue::End() {
    closeSocket();
    mybase.reset();
    WipeCredentials();
}

void ConfigDialogue::WipeCredentials() {
    protocol::ClearCredentials(myReq);
}

// Stamps the opcode and mode onto myReq, encodes and sends it, then clears the credential bytes in
// the encoded copy. myReq keeps its own credentials until WipeCredentials runs.
bool ConfigDialogue::SendRequest(ConfigOpcode opcode, ConfigMode mode, std::span<const std::uint8_t> block) {
    myReq.opcode = opcode;
    myReq.mode = mode;
    std::vector<std::uint8_t> packet = protocol::EncodeConfigRequest(myReq, block);
    const bool sent = sendToServer(packet);
    protocol::ClearCredentials(std::span<std::uint8_t>(packet));
    return sent;
}

std::optional<std::vector<std::uint8_t>> ConfigDialogue::Exchange(ConfigOpcode opcode, ConfigMode mode,
                                                                  std::span<const std::uint8_t> block,
                                                                  std::size_t replyLength, int limitSec,
                                                                  std::uint64_t startMs) {
    if (!SendRequest(opcode, mode, block)) {
        return std::nullopt;
    }
    // A startMs of 0 means now. Passing an earlier start instead makes several exchanges share one
    // deadline, as the login's reads do.
    return waitForReply(replyLength, startMs != 0 ? startMs : runtime::NowMs(), limitSec);
}
