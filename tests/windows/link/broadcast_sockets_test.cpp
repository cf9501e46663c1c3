// The sandbox's two adapters: enumeration, one broadcast socket per adapter on port 7443, what each socket
// receives, a partial opening, and closing.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "link/network.h"
#include "link_state.h"
#include "peer_udp.h"
#include "runtime/trace.h"
#include "test_support/sandbox.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using link_test::LinkSandboxTest;
using link_test::PlainUdpSocket;
using test_support::kSandboxAdapters;

// AdapterTable.mac keeps six bytes per adapter; this copies the sandbox host MAC into that form
// for comparison.
std::array<std::uint8_t, 6> MacOf(const test_support::SandboxAdapter& a) {
    std::array<std::uint8_t, 6> mac{};
    std::copy(std::begin(a.hostMac), std::end(a.hostMac), mac.begin());
    return mac;
}

// getsockname reports the address the system actually bound. On failure the EXPECT records it and
// a zeroed address is returned.
sockaddr_in BoundAddress(win::SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(win::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

// The next datagram on an adapter socket; its 700 ms receive time-out may pass a few times on a busy machine.
std::optional<std::string> ReadText(win::SOCKET s, std::string* source = nullptr) {
    // Only a time-out leads to another try, up to 20 in all. Any other error, or running out of
    // tries, gives nullopt. When a datagram arrives, its sender is written to source as dotted
    // text.
    for (int tries = 0; tries < 20; ++tries) {
        std::array<char, 256> buffer{};
        sockaddr_in from{};
        int fromlen = sizeof from;
        const int n =
            win::recvfrom(s, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n >= 0) {
            if (source != nullptr) {
                *source = inet_ntoa(from.sin_addr);
            }
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        if (win::WSAGetLastError() != win::WSAETIMEDOUT) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

using BroadcastSocketsTest = LinkSandboxTest;

// On both roads the two sandbox adapters are found in order h0, h1, each with its host address and
// MAC.
TEST_F(BroadcastSocketsTest, NetInitFindsBothAdaptersOnBothRoads) {
    for (const auto version :
         {win::testing::VersionAnswer::Of(6, 1), win::testing::VersionAnswer::Of(4, 0)}) {
        SCOPED_TRACE(version.major);
        const win::testing::ScopedVersionAnswer answer(version);
        NetInit();
        ASSERT_EQ(AdapterTable.macn, 2) << "h0 and h1; lo has no hardware address and is not Ethernet";
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_STREQ(AdapterTable.ipText[i].data(), kSandboxAdapters[i].hostIp);
            EXPECT_EQ(AdapterTable.mac[i], MacOf(kSandboxAdapters[i]));
        }
    }
}

TEST_F(BroadcastSocketsTest, EachAdapterGetsItsSocketOnPort7443) {
    NetInit();
    const runtime::TraceCapture trace;
    ASSERT_TRUE(OpenSocket(false));
    EXPECT_TRUE(bNetReady);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const win::SOCKET s = SocketTable[i];
        ASSERT_NE(s, 0u);
        const sockaddr_in bound = BoundAddress(s);
        EXPECT_STREQ(inet_ntoa(bound.sin_addr), kSandboxAdapters[i].hostIp);
        EXPECT_EQ(ntohs(bound.sin_port), 7443);
        EXPECT_STREQ(inet_ntoa(BindAddrTable[i].sin_addr), kSandboxAdapters[i].hostIp);
        EXPECT_EQ(ntohs(BindAddrTable[i].sin_port), 7443);
        EXPECT_EQ(ntohl(BroadcastAddrTable[i].sin_addr.s_addr), INADDR_BROADCAST);
        EXPECT_EQ(ntohs(BroadcastAddrTable[i].sin_port), 7443);
        // The expected line reads, for slot 0, "OpenSocket(<host ip>:7443) : sb[0] : <socket>
        // sk_max : ".
        EXPECT_TRUE(trace.Contains("OpenSocket(" + std::string(kSandboxAdapters[i].hostIp) + ":7443) : sb[" +
                                   std::to_string(i) + "] : " + std::to_string(s) + " sk_max : "));
    }
    // sk_max is the larger of the two adapter sockets.
    EXPECT_EQ(sk_max, std::max<win::SOCKET>(SocketTable[0], SocketTable[1]));
    EXPECT_EQ(SocketTable[2], 0u);
}

// The two peers send broadcasts in turn: p0, p1, p0, p1. Each adapter socket must read exactly its
// own link's two, in order, the first one from its own peer's address.
TEST_F(BroadcastSocketsTest, APeerBroadcastArrivesOnlyOnItsOwnAdapter) {
    NetInit();
    ASSERT_TRUE(OpenSocket(false));
    // A socket bound to a peer address sends its broadcasts out of that address's link only.
    const PlainUdpSocket p0(PlainUdpSocket::Side::Peer, kSandboxAdapters[0].peerIp, 40000);
    const PlainUdpSocket p1(PlainUdpSocket::Side::Peer, kSandboxAdapters[1].peerIp, 40000);
    ASSERT_TRUE(p0.bound() && p1.bound());
    ASSERT_TRUE(p0.SendTo("255.255.255.255", 7443, "from p0, first"));
    ASSERT_TRUE(p1.SendTo("255.255.255.255", 7443, "from p1, first"));
    ASSERT_TRUE(p0.SendTo("255.255.255.255", 7443, "from p0, second"));
    ASSERT_TRUE(p1.SendTo("255.255.255.255", 7443, "from p1, second"));

    // Had the other adapter's broadcast reached a socket, it would sit between its own two.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string link = i == 0 ? "p0" : "p1";
        std::string source;
        EXPECT_EQ(ReadText(SocketTable[i], &source), "from " + link + ", first");
        EXPECT_EQ(source, kSandboxAdapters[i].peerIp);
        EXPECT_EQ(ReadText(SocketTable[i]), "from " + link + ", second");
    }
}

// The holder takes 7443 on h1's address before NetInit. OpenSocket then opens slot 0, fails to
// bind slot 1 and returns false. Slot 0 stays open on 7443, and sk_max is its socket alone.
TEST_F(BroadcastSocketsTest, APartialOpeningKeepsTheSocketsBeforeTheFailure) {
    // Another program holds port 7443 on h1's address only.
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    const win::SOCKET holder = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in h1 = link_test::Endpoint(kSandboxAdapters[1].hostIp, 7443);
    ASSERT_EQ(win::bind(holder, reinterpret_cast<const sockaddr*>(&h1), sizeof h1), 0);

    NetInit();
    const runtime::TraceCapture trace;
    EXPECT_FALSE(OpenSocket(false));
    EXPECT_NE(SocketTable[0], 0u);
    EXPECT_EQ(ntohs(BoundAddress(SocketTable[0]).sin_port), 7443);
    EXPECT_EQ(SocketTable[1], 0u);
    EXPECT_EQ(sk_max, SocketTable[0]);
    EXPECT_FALSE(bNetReady);
    EXPECT_TRUE(trace.Contains("OpenSocket(7443) : bind call failed! [broadcast] !"));

    // The holder's socket and its own WSAStartup are undone here, after the checks.
    win::closesocket(holder);
    win::WSACleanup();
}

// Once closed, neither a configuration connection nor a TCP listener can be made. Port 7443 is
// released on both adapters, so the sockets open again.
TEST_F(BroadcastSocketsTest, ClosedSocketsLeaveNothingReady) {
    NetInit();
    ASSERT_TRUE(OpenSocket(false));
    CloseAllSockets();
    EXPECT_EQ(SocketTable[0], 0u);
    EXPECT_EQ(SocketTable[1], 0u);
    EXPECT_FALSE(bNetReady);
    EXPECT_EQ(sk_max, 0u);
    EXPECT_EQ(ConnectConfigPort(kSandboxAdapters[0].peerIp, 1), -1);
    EXPECT_EQ(OpenTcpListener(), -1);
    // Port 7443 is free again on both adapters.
    EXPECT_EQ(link_test::UdpEndpointsOnPort(7443), 0);
    EXPECT_TRUE(OpenSocket(false));
}

}  // namespace
