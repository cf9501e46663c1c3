// The link finds simulated device servers on both adapters of the sandbox: probes out, replies, announcements
// and boot-up notices in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"
#include "test_support/servers_in_sandbox.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using protocol::DatagramKind;

// Four servers, two per subnet. alpha, beta and gamma have configd_type 1; older has type 2, whose
// replies the link reads but does not keep as a record.
constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = SIM-ALPHA
model = SIM-USB4
server_id = A77010
configd_type = 1

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11
name = SIM-BETA
server_id = B77011
configd_type = 1

[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
name = SIM-GAMMA
server_id = C78010
configd_type = 1

[server older]
address = 10.78.0.11
mac = 02:5a:00:78:00:11
name = SIM-OLDER
server_id = D78011
configd_type = 2
)";

// One datagram as the receive callback reported it: the adapter index it arrived on, the sender in
// dotted text, and how it was handled.
struct Seen {
    int adapter;
    std::string from;
    DiscoveryDatagramResult result;
};

// The buffer is zero-filled, so a failed conversion yields an empty string.
std::string Text(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Text that does not parse leaves the zero address, which matches no server.
in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string StoredName(const char* ip) {
    const auto record = FindServerRecord(Address(ip));
    return record ? protocol::TextOf(protocol::DecodeReply(*record).name) : std::string("<none>");
}

class DiscoveryWithServers : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        // The servers start in the peer namespace before any test opens the link, so they are
        // listening when the first probe leaves.
        ASSERT_NO_FATAL_FAILURE(test_support::StartServersInPeer(kServers, simulator_));
    }

    void TearDown() override {
        simulator_.reset();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
    }

    // Kept out of SetUp so that a test can occupy port 7443 before the link binds its sockets.
    void OpenLink() {
        NetInit();
        ASSERT_EQ(AdapterTable.macn.load(), 2);
        ASSERT_TRUE(OpenBroadcastSockets());
    }

    // Handles datagrams until `done` holds for what was seen; bounded, so a missing answer fails the test
    // instead of hanging it.
    std::vector<Seen> ReceiveUntil(const std::function<bool(const std::vector<Seen>&)>& done) {
        // Sightings gather across rounds. done is checked before each receive, so a condition
        // already met returns at once, and again after it, so the wait ends as soon as the last
        // needed datagram arrives.
        std::vector<Seen> seen;
        test_support::WaitUntil(
            [&] {
                if (done(seen)) {
                    return true;
                }
                ReceiveDiscoveryDatagrams(100,
                                          [&](int adapter, in_addr from, const DiscoveryDatagramResult& r) {
                                              seen.push_back({adapter, Text(from), r});
                                          });
                return done(seen);
            },
            10s);
        return seen;
    }

    // Counts the datagrams of one kind from one sender.
    static std::size_t Count(const std::vector<Seen>& seen, DatagramKind kind, const std::string& from) {
        std::size_t n = 0;
        for (const auto& s : seen) {
            n += (s.result.kind == kind && s.from == from) ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<sim::Simulator> simulator_;
};

// Six probes, three on each of the two adapters. The journal position is read before sending, so
// only this batch is counted.
TEST_F(DiscoveryWithServers, ProbesLeaveThreeTimesOnEachAdapterWithItsMac) {
    OpenLink();
    const auto from = simulator_->GetJournal().NextSeq();
    FindMorvaneSend();
    const auto probes = simulator_->GetJournal().WaitForCount(sim::OfKind(sim::EntryKind::Probe), 6, from);
    ASSERT_EQ(probes.size(), 6u);
    std::map<std::string, int> perInterface;
    for (const auto& p : probes) {
        ASSERT_EQ(p.length, 53u);
        // The six bytes from offset 19 must hold the MAC of the adapter the probe left by; that
        // adapter is told apart by the interface name p0 or p1.
        const std::string expectedMac = p.interface == "p0" ? "02 00 00 77 00 01" : "02 00 00 78 00 01";
        EXPECT_EQ(test_support::Hex(std::span(p.bytes).subspan(19, 6)), expectedMac) << p.interface;
        EXPECT_EQ(test_support::Hex(std::span(p.bytes).subspan(25)),
                  test_support::Hex(std::span(probes.front().bytes).subspan(25)))
            << "one time block for the whole batch";
        ++perInterface[p.interface];
    }
    EXPECT_EQ(perInterface["p0"], 3);
    EXPECT_EQ(perInterface["p1"], 3);
}

// Each probe draws a reply from every server, so the wait is for at least three replies from each
// of the four.
TEST_F(DiscoveryWithServers, RepliesFromServersOnBothAdaptersAreKeptByAddress) {
    OpenLink();
    FindMorvaneSend();
    const auto seen = ReceiveUntil([](const std::vector<Seen>& s) {
        return Count(s, DatagramKind::Reply, "10.77.0.10") >= 3 &&
               Count(s, DatagramKind::Reply, "10.77.0.11") >= 3 &&
               Count(s, DatagramKind::Reply, "10.78.0.10") >= 3 &&
               Count(s, DatagramKind::Reply, "10.78.0.11") >= 3;
    });
    for (const auto& s : seen) {
        if (s.result.kind != DatagramKind::Reply) {
            continue;  // our own probes come back to us too
        }
        // Servers on 10.77 are reached through adapter 0, those on 10.78 through adapter 1.
        const int expectedAdapter = s.from.rfind("10.77.", 0) == 0 ? 0 : 1;
        EXPECT_EQ(s.adapter, expectedAdapter) << s.from;
        // Only the type-2 server, older, has its replies read but not stored.
        EXPECT_EQ(s.result.stored, s.from != "10.78.0.11") << s.from;
    }
    ASSERT_EQ(ServerRecordCount, 3) << "three replies to each probe, one record per server, none of type 2";
    EXPECT_EQ(StoredName("10.77.0.10"), "SIM-ALPHA");
    EXPECT_EQ(StoredName("10.77.0.11"), "SIM-BETA");
    EXPECT_EQ(StoredName("10.78.0.10"), "SIM-GAMMA");
    EXPECT_EQ(StoredName("10.78.0.11"), "<none>");
    const auto alpha = FindServerRecord(Address("10.77.0.10"));
    ASSERT_TRUE(alpha.has_value());
    // The stored record holds alpha's configured MAC at offset 13.
    EXPECT_EQ(test_support::Hex(std::span(*alpha).subspan(13, 6)), "02 5a 00 77 00 10");
    EXPECT_EQ(test_support::Hex(std::span(*alpha).subspan(125, 4)), "0a 4d 00 0a");
}

// Announcements from alpha and gamma alone fill the table to two records, with no probe batch sent
// before them.
TEST_F(DiscoveryWithServers, AnnouncementsAndBootUpNoticesAreRecognised) {
    OpenLink();
    std::string error;
    ASSERT_TRUE(simulator_->Announce("alpha", 173, error)) << error;
    ASSERT_TRUE(simulator_->Announce("gamma", 200, error)) << error;
    auto seen = ReceiveUntil([](const std::vector<Seen>& s) {
        return Count(s, DatagramKind::Announcement, "10.77.0.10") == 1 &&
               Count(s, DatagramKind::Announcement, "10.78.0.10") == 1;
    });
    EXPECT_EQ(ServerRecordCount, 2);
    EXPECT_EQ(StoredName("10.78.0.10"), "SIM-GAMMA");
    for (const auto& s : seen) {
        EXPECT_TRUE(s.result.stored);
        EXPECT_FALSE(s.result.probeStarted) << "a full announcement is a record, not a notice";
    }

    // A known server's boot-up notice is only handed on; an unknown one's short announcement brings a probe
    // batch, whose replies then fill the table.
    const auto probesBefore = simulator_->GetJournal().NextSeq();
    ASSERT_TRUE(simulator_->BootUp("alpha", error)) << error;
    ASSERT_TRUE(simulator_->Announce("beta", 60, error)) << error;
    seen = ReceiveUntil([](const std::vector<Seen>& s) {
        return Count(s, DatagramKind::BootUp, "10.77.0.10") == 1 &&
               Count(s, DatagramKind::Announcement, "10.77.0.11") == 1 &&
               Count(s, DatagramKind::Reply, "10.77.0.11") >= 1;
    });
    for (const auto& s : seen) {
        if (s.result.kind == DatagramKind::BootUp) {
            EXPECT_FALSE(s.result.probeStarted);
            EXPECT_EQ(s.result.handOverLength, 7u);
        } else if (s.result.kind == DatagramKind::Announcement) {
            EXPECT_TRUE(s.result.probeStarted);
            EXPECT_FALSE(s.result.stored);
            EXPECT_EQ(s.result.handOverLength, 173u);
        }
    }
    EXPECT_EQ(StoredName("10.77.0.11"), "SIM-BETA");
    // The probe batch started by beta's announcement is again six probes, counted from the journal
    // position taken before the notices.
    EXPECT_EQ(
        simulator_->GetJournal().WaitForCount(sim::OfKind(sim::EntryKind::Probe), 6, probesBefore).size(),
        6u);
}

// This socket holds 7443 in the link's own namespace, so the link's sockets must take other ports.
TEST_F(DiscoveryWithServers, TakenPort7443FallsBackToEphemeralPortsAndStillFindsTheServers) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(7443);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

    OpenLink();
    // For both adapters the local port differs from 7443, while the broadcast destination in
    // BroadcastAddrTable is still 7443, so the probes still reach the servers.
    for (int i = 0; i < 2; ++i) {
        sockaddr_in bound{};
        int length = sizeof bound;
        ASSERT_EQ(win::getsockname(SocketTable[static_cast<std::size_t>(i)],
                                   reinterpret_cast<sockaddr*>(&bound), &length),
                  0);
        EXPECT_NE(ntohs(bound.sin_port), 7443);
        EXPECT_EQ(ntohs(BroadcastAddrTable[static_cast<std::size_t>(i)].sin_port), 7443);
    }
    FindMorvaneSend();
    ReceiveUntil([](const std::vector<Seen>&) { return ServerRecordCount == 3; });
    EXPECT_EQ(ServerRecordCount, 3);
    // The holder stays bound to the end, so the port is taken for the whole test.
    close(holder);
}

// A probe batch first fills the records. Five malformed datagrams then arrive from an address that
// is no server, and afterwards the record table must compare equal to the copy taken before.
TEST_F(DiscoveryWithServers, MalformedDatagramsChangeNothing) {
    OpenLink();
    FindMorvaneSend();
    ReceiveUntil([](const std::vector<Seen>&) { return ServerRecordCount == 3; });
    ASSERT_EQ(ServerRecordCount, 3);
    // A copy of the whole table, compared once the junk has been handled.
    const auto before = ServerRecordTable;

    std::vector<std::vector<std::uint8_t>> junk;
    junk.push_back(std::vector<std::uint8_t>(172, 0));
    std::copy_n("THIS IS MV417", 13, junk.back().begin());
    junk.push_back(std::vector<std::uint8_t>(1024, 'x'));  // a whole receive buffer without a zero byte
    junk.push_back(std::vector<std::uint8_t>(1400, 'x'));  // longer than the buffer: refused by the receive
    junk.push_back({'Q', 'A', 'N', 'N'});
    junk.push_back({});
    test_support::RunInPeerNamespace([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = Address("10.77.0.19");
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7443);
        to.sin_addr = Address("10.77.0.1");
        for (const auto& d : junk) {
            ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(d.size()));
        }
        close(s);
    });
    // Replies to the probe batch may still be queued; only the junk's sender counts here.
    auto fromJunkSender = [](const std::vector<Seen>& seen) {
        std::vector<Seen> out;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(out),
                     [](const Seen& s) { return s.from == "10.77.0.19"; });
        return out;
    };
    // Five datagrams are sent, but the 1400-byte one is never delivered, so the wait is for four.
    const auto seen = fromJunkSender(ReceiveUntil(
        [&](const std::vector<Seen>& s) { return fromJunkSender(s).size() >= junk.size() - 1; }));
    ASSERT_EQ(seen.size(), junk.size() - 1) << "every datagram but the oversized one is read and handled";
    for (const auto& s : seen) {
        // Each delivered datagram is handled as Other and hands nothing on.
        EXPECT_EQ(s.result.kind, DatagramKind::Other);
        EXPECT_EQ(s.result.handOverLength, 0u);
    }
    EXPECT_EQ(ServerRecordCount, 3);
    EXPECT_TRUE(ServerRecordTable == before);
}

}  // namespace
