// The probe batch as the servers' side of the sandbox receives it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "link/discovery_send.h"
#include "link/network.h"
#include "link_state.h"
#include "peer_udp.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using link_test::Datagram;
using link_test::LinkSandboxTest;
using link_test::PlainUdpSocket;
using test_support::kSandboxAdapters;

// Checks what one FindMorvaneSend batch puts on the wire, as seen by a capture socket bound on the
// peer side at port 7443. Each test brackets the link's traffic with markers. SendMarkers sends
// one plain datagram per adapter after the batch, and ReadUntilMarkers collects, grouped by source
// address, everything that came before both markers. A batch must give three identical 53-byte
// probes per adapter, nothing at all while the sockets are missing, closed or only partly open,
// and, when sendto fails, one trace line per attempted send while the batch goes on.
constexpr const char* kMarker = "marker";

// Sends a marker from each adapter's address to the capture: a datagram that arrives after everything the
// link sent before it on that link.
void SendMarkers() {
    for (const auto& adapter : kSandboxAdapters) {
        // Port 0 lets the system pick the source port; only the source address matters, because
        // the capture groups datagrams by it.
        const PlainUdpSocket marker(PlainUdpSocket::Side::Host, adapter.hostIp, 0);
        ASSERT_TRUE(marker.bound());
        ASSERT_TRUE(marker.SendTo(adapter.peerIp, 7443, kMarker));
    }
}

// Everything the capture receives until both markers came, by sender.
std::map<std::string, std::vector<Datagram>> ReadUntilMarkers(const PlainUdpSocket& capture) {
    std::map<std::string, std::vector<Datagram>> bySender;
    int markers = 0;
    // Two markers, one per sandbox adapter. A marker that never comes ends the loop through the
    // failure below instead of waiting forever.
    while (markers < 2) {
        const auto d = capture.Receive();
        if (!d) {
            ADD_FAILURE() << "a marker did not arrive";
            break;
        }
        if (link_test::Text(*d) == kMarker) {
            ++markers;
        } else {
            // Markers are not stored, so each list holds only the link's own datagrams from that
            // address.
            bySender[d->source].push_back(*d);
        }
    }
    return bySender;
}

using ProbeSendTest = LinkSandboxTest;

TEST_F(ProbeSendTest, OneBatchSendsThreeProbesOnEachAdapterWithItsMac) {
    // The virtual clock fixes the local time that each probe's time block carries, so the expected
    // bytes are known in advance.
    runtime::VirtualClock clock(runtime::LocalDateTime{2024, 3, 5, 14, 7, 9});
    const PlainUdpSocket capture(PlainUdpSocket::Side::Peer, "0.0.0.0", 7443);
    ASSERT_TRUE(capture.bound());
    ASSERT_TRUE(OpenBroadcastSockets());

    FindMorvaneSend();
    SendMarkers();
    const auto bySender = ReadUntilMarkers(capture);

    // 2024, 3, 5, 14, 7, 9 in the low halves of their slots, then the sum 2062.
    const std::string timeBlock =
        "e8 07 00 00 03 00 00 00 05 00 00 00 0e 00 00 00 07 00 00 00 09 00 00 00 0e 08 00 00";
    ASSERT_EQ(bySender.size(), 2u);
    for (const auto& adapter : kSandboxAdapters) {
        SCOPED_TRACE(adapter.name);
        const auto it = bySender.find(adapter.hostIp);
        ASSERT_NE(it, bySender.end());
        ASSERT_EQ(it->second.size(), 3u);
        for (const Datagram& d : it->second) {
            std::vector<std::uint8_t> expected = test_support::FromHex(
                "57 48 45 52 45 20 41 52 45 20 59 4f 55 20 4d 56 34 31 37");  // "WHERE ARE YOU MV417"
            expected.insert(expected.end(), std::begin(adapter.hostMac), std::end(adapter.hostMac));
            const auto block = test_support::FromHex(timeBlock);
            expected.insert(expected.end(), block.begin(), block.end());
            // 19 bytes of text, then the adapter's MAC, then seven 4-byte slots: 19 + 6 + 28 = 53.
            ASSERT_EQ(expected.size(), 53u);
            // Comparing hex strings gives a readable byte-by-byte difference when a probe is
            // wrong.
            EXPECT_EQ(test_support::Hex(d.bytes), test_support::Hex(expected));
        }
    }
}

TEST_F(ProbeSendTest, NothingIsSentWhileTheNetworkIsNotReady) {
    const PlainUdpSocket capture(PlainUdpSocket::Side::Peer, "0.0.0.0", 7443);
    ASSERT_TRUE(capture.bound());

    NetInit();
    FindMorvaneSend();  // adapters known, no socket opened yet

    ASSERT_TRUE(OpenSocket(false));
    CloseAllSockets();
    FindMorvaneSend();  // sockets closed

    // A partial opening: h0's socket is open but the network is not ready.
    win::WSADATA data;
    ASSERT_EQ(win::WSAStartup(win::MAKEWORD(2, 2), &data), 0);
    // Taking h1's address at port 7443 first is what makes OpenSocket fail on the second adapter
    // after the first one opened, which leaves the partial state checked below.
    const win::SOCKET other = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in h1 = link_test::Endpoint(kSandboxAdapters[1].hostIp, 7443);
    ASSERT_EQ(win::bind(other, reinterpret_cast<const sockaddr*>(&h1), sizeof h1), 0);
    NetInit();
    ASSERT_FALSE(OpenSocket(false));
    ASSERT_NE(SocketTable[0], 0u);
    FindMorvaneSend();

    SendMarkers();
    // An empty result means no datagram from the link came before the markers in any of the three
    // states above.
    EXPECT_TRUE(ReadUntilMarkers(capture).empty());
    win::closesocket(other);
    // Balances the test's own WSAStartup.
    win::WSACleanup();
}

TEST_F(ProbeSendTest, AFailedSendIsTracedAndTheBatchGoesOn) {
    ASSERT_TRUE(OpenBroadcastSockets());
    const runtime::TraceCapture trace;
    {
        // The failure lasts only for this scope, so it covers just the one batch.
        const win::testing::ScopedSendFailure failure(win::WSAENETDOWN);
        FindMorvaneSend();
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string line = "FindMorvaneSend(" + std::to_string(SocketTable[i]) +
                                 ") : sendto : call failed ! 10050 WSAENETDOWN";
        int count = 0;
        for (const std::string& l : trace.Lines()) {
            count += l.find(line) != std::string::npos ? 1 : 0;
        }
        // Three lines per socket show that every send of the batch was tried despite the error.
        EXPECT_EQ(count, 3) << line;
    }
}

}  // namespace
