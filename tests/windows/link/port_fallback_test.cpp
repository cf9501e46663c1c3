// Port 7443 held by another program: the port check, and the opening order that falls back to ephemeral ports
// without leaving a socket of ours on 7443.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
using link_test::UdpEndpointsOnPort;
using test_support::kSandboxAdapters;

sockaddr_in BoundAddress(win::SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(win::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

void ExpectEphemeralSocketsOnBothAdapters() {
    ASSERT_TRUE(bNetReady);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(SocketTable[i], 0u);
        const sockaddr_in bound = BoundAddress(SocketTable[i]);
        EXPECT_STREQ(inet_ntoa(bound.sin_addr), kSandboxAdapters[i].hostIp);
        EXPECT_NE(ntohs(bound.sin_port), 7443);
        EXPECT_NE(ntohs(bound.sin_port), 0);
        EXPECT_EQ(BindAddrTable[i].sin_port, 0);
        EXPECT_EQ(ntohl(BroadcastAddrTable[i].sin_addr.s_addr), INADDR_BROADCAST);
        EXPECT_EQ(ntohs(BroadcastAddrTable[i].sin_port), 7443) << "datagrams still go to port 7443";
    }
}

using PortFallbackTest = LinkSandboxTest;

TEST_F(PortFallbackTest, APortHeldOnEveryAddressFailsTheFirstAdapter) {
    const PlainUdpSocket other(PlainUdpSocket::Side::Host, "0.0.0.0", 7443);
    ASSERT_TRUE(other.bound());
    NetInit();
    EXPECT_FALSE(OpenSocket(false));
    EXPECT_EQ(SocketTable[0], 0u);
    EXPECT_EQ(sk_max, 0u);
    EXPECT_TRUE(CheckUDPPort(7443));
    EXPECT_FALSE(CheckUDPPort(7444));
}

TEST_F(PortFallbackTest, CheckUDPPortSeesAPortBoundToLoopbackOnly) {
    EXPECT_FALSE(CheckUDPPort(7443));
    const PlainUdpSocket other(PlainUdpSocket::Side::Host, "127.0.0.1", 7443);
    ASSERT_TRUE(other.bound());
    EXPECT_TRUE(CheckUDPPort(7443));
}

TEST_F(PortFallbackTest, OpenBroadcastSocketsFallsBackToEphemeralPorts) {
    const PlainUdpSocket other(PlainUdpSocket::Side::Host, "0.0.0.0", 7443);
    ASSERT_TRUE(other.bound());
    const runtime::TraceCapture trace;
    ASSERT_TRUE(OpenBroadcastSockets());
    ExpectEphemeralSocketsOnBothAdapters();
    EXPECT_EQ(UdpEndpointsOnPort(7443), 1) << "only the other program's socket";
    const auto lines = trace.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Port : 7443 be used by others. sk_max : 0"),
              lines.end());
}

// The second adapter fails on 7443; the first one's socket on 7443 must not stay behind the ephemeral retry.
TEST_F(PortFallbackTest, ARetriedPartialOpeningClosesWhatItOpened) {
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    const win::SOCKET other = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in h1 = link_test::Endpoint(kSandboxAdapters[1].hostIp, 7443);
    ASSERT_EQ(win::bind(other, reinterpret_cast<const sockaddr*>(&h1), sizeof h1), 0);

    ASSERT_TRUE(OpenBroadcastSockets());
    ExpectEphemeralSocketsOnBothAdapters();
    EXPECT_EQ(UdpEndpointsOnPort(7443), 1) << "only the other program's socket";

    win::closesocket(other);
    win::WSACleanup();
}

TEST_F(PortFallbackTest, AFailureWithPort7443FreeLeavesNoSocket) {
    // The second adapter's address is not on this computer: its bind fails while nobody holds port 7443.
    const win::testing::ScopedAdapters fixture({
        {"h0", "h0", win::MIB_IF_TYPE_ETHERNET, {0x02, 0, 0, 0x77, 0, 1}, {"10.77.0.1"}},
        {"gone", "gone", win::MIB_IF_TYPE_ETHERNET, {0x02, 0, 0, 0x99, 0, 1}, {"10.99.0.1"}},
    });
    EXPECT_FALSE(OpenBroadcastSockets());
    EXPECT_EQ(SocketTable[0], 0u);
    EXPECT_EQ(SocketTable[1], 0u);
    EXPECT_EQ(sk_max, 0u);
    EXPECT_FALSE(bNetReady);
    EXPECT_EQ(UdpEndpointsOnPort(7443), 0);
}

// Another program held port 7443 at our bind and has let it go by the time we look who holds it (a second
// portavo of this network namespace between its self-tests and its own opening): the port is free, so it is
// ours. Held at every bind while nobody shows in the table, the opening gives up without spinning.
struct PortTakenAtBindCase {
    const char* name;
    int refusals;
    bool opens;
};

class PortTakenAtBindTest : public LinkSandboxTest,
                            public testing::WithParamInterface<PortTakenAtBindCase> {};

TEST_P(PortTakenAtBindTest, OpensOnThePortOnceItIsFree) {
    const PortTakenAtBindCase& c = GetParam();
    const win::testing::ScopedPortTakenAtBind taken(7443, c.refusals);
    ASSERT_EQ(OpenBroadcastSockets(), c.opens);
    EXPECT_EQ(bNetReady.load(), c.opens);
    if (!c.opens) {
        EXPECT_EQ(SocketTable[0], 0u);
        EXPECT_EQ(sk_max, 0u);
        EXPECT_EQ(UdpEndpointsOnPort(7443), 0);
        return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(SocketTable[i], 0u);
        const sockaddr_in bound = BoundAddress(SocketTable[i]);
        EXPECT_STREQ(inet_ntoa(bound.sin_addr), kSandboxAdapters[i].hostIp);
        EXPECT_EQ(ntohs(bound.sin_port), 7443) << "announcements and boot-up notices reach it";
    }
    EXPECT_EQ(UdpEndpointsOnPort(7443), 2);
}

INSTANTIATE_TEST_SUITE_P(Binds, PortTakenAtBindTest,
                         testing::Values(PortTakenAtBindCase{"TakenOnce", 1, true},
                                         PortTakenAtBindCase{"TakenAtEveryBind", 1000, false}),
                         [](const testing::TestParamInfo<PortTakenAtBindCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(PortFallbackTest, ReopeningClosesTheSocketsTheTableHolds) {
    ASSERT_TRUE(OpenBroadcastSockets());
    const win::SOCKET before = SocketTable[0];
    // As after a change of the IP configuration: the same adapters, the same port.
    ASSERT_TRUE(OpenBroadcastSockets());
    EXPECT_EQ(ntohs(BoundAddress(SocketTable[0]).sin_port), 7443);
    EXPECT_EQ(UdpEndpointsOnPort(7443), 2);
    if (SocketTable[0] != before && SocketTable[1] != before) {
        EXPECT_EQ(win::closesocket(before), win::SOCKET_ERROR) << "the old socket was closed";
    }
}

}  // namespace
