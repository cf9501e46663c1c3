// The simulated servers' side of the bus handshake, seen by a host: versions 5 and 3, the capability word,
// the key, and the faults that spoil or silence each step.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bus_fixture.h"
#include "server_sections.h"

namespace {

using sim::EntryKind;
using sim_test::BusHost;
using sim_test::TestKey;

// Delta reads no key file.
const std::string kServers =
    sim_test::AlphaServer({"device_master = on"}) +
    sim_test::KeyedServer("beta", "10.77.0.11", "02:5a:00:77:00:11") +
    sim_test::KeyedServer("gamma", "10.77.0.12", "02:5a:00:77:00:12", {"bus_version = 3"}) +
    "\n[server delta]\naddress = 10.77.0.13\nmac = 02:5a:00:77:00:13\n";

// Each test starts the servers of kServers once the sandbox check has passed. A skipped test
// starts none.
class SimBusHandshake : public sim_test::BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (!IsSkipped()) {
            Serve(kServers);
        }
    }

    // Count gives the number of journal entries of kind for server from sequence from onward.
    std::size_t Count(EntryKind kind, const char* server, std::uint64_t from) {
        return Journal().Matching(sim::OfKind(kind, server), from).size();
    }
};

// alpha has device_master on and so reports kDeviceMaster, while beta reports no capability bits.
// gamma speaks version 3 only, so the host needs a second connection and gets no capability word.
TEST_F(SimBusHandshake, ConnectsAtTheServersHighestVersionWithItsCapabilities) {
    struct Case {
        const char* server;
        const char* ip;
        std::uint8_t version;
        int connections;
        std::optional<std::uint32_t> capabilities;
    };
    const Case cases[] = {
        {"alpha", "10.77.0.10", 5, 1, protocol::ServerCapabilities::kDeviceMaster},
        {"beta", "10.77.0.11", 5, 1, 0u},
        // A server of version 3 closes on the version-5 hello; the host comes back at 3, without
        // capabilities.
        {"gamma", "10.77.0.12", 3, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const std::uint64_t from = Journal().NextSeq();
        BusHost host("mac-one", TestKey(0));
        ASSERT_EQ(host.Build(c.ip), protocol::kBuildConnected)
            << protocol::HostHandshakeFailureName(host.Handshake().failure());
        EXPECT_EQ(host.Handshake().version(), c.version);
        EXPECT_EQ(host.Connections(), c.connections);
        ASSERT_EQ(host.Handshake().capabilities().has_value(), c.capabilities.has_value());
        if (c.capabilities) {
            EXPECT_EQ(host.Handshake().capabilities()->word, *c.capabilities);
        }
        const auto done = Journal().WaitFor(sim::OfKind(EntryKind::BusHandshake, c.server), from);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->host, "mac-one");
        // The entry's peer port must equal the host's local port, which ties the journal entry to
        // this host's connection.
        EXPECT_EQ(done->peer.port, host.LocalPort());
        if (c.version == 5) {
            EXPECT_EQ(done->detail, std::string("version 5, host word 4, capabilities ") +
                                        (*c.capabilities != 0 ? "0x4" : "0x0"));
        } else {
            const auto refused =
                Journal().Matching(sim::OfKind(EntryKind::BusHandshakeFailed, c.server), from);
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].detail, "unsupported version (hello version 5)");
        }
        // gamma's first connection was refused and closed, so only the version-3 connection is
        // listed, and it is open.
        const auto connections = Bus().Connections(c.server);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].hostName, "mac-one");
        EXPECT_EQ(connections[0].version, c.version);
        EXPECT_EQ(connections[0].state, sim::BusConnectionState::Open);
    }
}

// The server's answer does not match, so the host fails on its first connection without retrying
// at version 3. The server logs an accept and a close, but no completed handshake.
TEST_F(SimBusHandshake, AWrongAnswerFailsOnTheFirstConnection) {
    std::string error;
    sim::BusFaults f;
    ASSERT_TRUE(sim::ApplyBusFault("wrong-answer", f, error)) << error;
    ASSERT_TRUE(Bus().SetFaults("alpha", f, error)) << error;
    const std::uint64_t from = Journal().NextSeq();
    BusHost host("mac-one", TestKey(0));
    EXPECT_EQ(host.Build("10.77.0.10"), protocol::kBuildFailed);
    EXPECT_EQ(host.Handshake().failure(), protocol::HostHandshakeFailure::AnswerMismatch);
    EXPECT_EQ(host.Connections(), 1);
    ASSERT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::BusClosed, "alpha"), from));
    EXPECT_EQ(Count(EntryKind::BusAccepted, "alpha", from), 1u);
    EXPECT_EQ(Count(EntryKind::BusHandshake, "alpha", from), 0u);
}

// TestKey(1) differs from the servers' key, so the host rejects alpha's answer. The server only
// sees the connection lost.
TEST_F(SimBusHandshake, AHostWithOtherKeyValuesIsNotLetIn) {
    const std::uint64_t from = Journal().NextSeq();
    BusHost host("stranger", TestKey(1));
    EXPECT_EQ(host.Build("10.77.0.10"), protocol::kBuildFailed);
    EXPECT_EQ(host.Handshake().failure(), protocol::HostHandshakeFailure::AnswerMismatch);
    const auto failed = Journal().WaitFor(sim::OfKind(EntryKind::BusHandshakeFailed, "alpha"), from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->detail, "connection lost (hello version 5)");
    EXPECT_EQ(Count(EntryKind::BusHandshake, "alpha", from), 0u);
}

TEST_F(SimBusHandshake, SilenceAtEachStepEndsAsTheHostsTimeOutDecides) {
    struct Case {
        const char* step;
        int result;
        protocol::HostHandshakeFailure failure;
        int connections;
    };
    const Case cases[] = {
        // No answer at version 5, then none at version 3 either.
        {"answer", protocol::kBuildNoAnswer, protocol::HostHandshakeFailure::Answer, 2},
        {"challenge", protocol::kBuildFailed, protocol::HostHandshakeFailure::ServerChallenge, 1},
        // No capabilities: the host starts over at version 3, which has none to wait for.
        {"capabilities", protocol::kBuildConnected, protocol::HostHandshakeFailure::None, 2},
        {"attach", protocol::kBuildConnected, protocol::HostHandshakeFailure::None, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::string error;
        sim::BusFaults f;
        ASSERT_TRUE(sim::ApplyBusFault(std::string("silent ") + c.step, f, error)) << error;
        ASSERT_TRUE(Bus().SetFaults("alpha", f, error)) << error;
        const std::uint64_t from = Journal().NextSeq();
        BusHost host("mac-one", TestKey(0));
        // The callback gets the connection number and returns true once that many BusSilent
        // entries are journaled. The host's time-out waits on this condition instead of a timer.
        const int result = host.Build("10.77.0.10", 20005, [&](int connection) {
            return Count(EntryKind::BusSilent, "alpha", from) >= static_cast<std::size_t>(connection);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(host.Handshake().failure(), c.failure);
        EXPECT_EQ(host.Connections(), c.connections);
        const auto silent = Journal().Matching(sim::OfKind(EntryKind::BusSilent, "alpha"), from);
        ASSERT_FALSE(silent.empty());
        EXPECT_EQ(silent[0].detail, std::string("fault silent ") + c.step + ": nothing more is sent or read");
        // Only silence at attach leaves a single connected host. No message ever comes, so the
        // test drops the connection itself and expects the host to see the close.
        if (result == protocol::kBuildConnected && c.connections == 1) {
            // Silent after the handshake: not one message comes before the server lets the host go.
            ASSERT_TRUE(Bus().DropConnections("alpha", error)) << error;
            EXPECT_TRUE(host.WaitClosed());
        }
        // Closing the host and restoring empty BusFaults lets the next case start on a clean
        // server.
        host.Close();
        ASSERT_TRUE(Bus().SetFaults("alpha", sim::BusFaults{}, error));
    }
}

// delta has no bus_key_file, so it closes each connection at once. The host tries version 5 and
// then 3 and hears no answer either time, leaving two BusNoKey entries.
TEST_F(SimBusHandshake, AServerWithoutAKeyRefusesEveryHandshakeAndSaysWhy) {
    const std::uint64_t from = Journal().NextSeq();
    BusHost host("mac-one", TestKey(0));
    // Closed at once, at version 5 and again at 3: the host never hears an answer.
    EXPECT_EQ(host.Build("10.77.0.13"), protocol::kBuildNoAnswer);
    EXPECT_EQ(host.Connections(), 2);
    const auto refused = Journal().WaitForCount(sim::OfKind(EntryKind::BusNoKey, "delta"), 2, from);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].detail,
              "server delta has no bus key (bus_key_file is not set): every handshake is refused");
}

// The key file is accepted while parsing and then made 0644 before Start. Start checks it again
// and refuses with the parse-time reason, prefixed by the server's name.
TEST(SimBusKeyFile, AKeyFileMadeUnsafeAfterLoadingStopsTheStart) {
    REQUIRE_NETWORK_SANDBOX();
    sim_test::KeyDir dir;
    const std::string path = dir.WriteKey("late.key", TestKey(0));
    const sim::SimConfig config = sim_test::ParseOrDie(
        "[server omega]\naddress = 10.77.0.14\nmac = 02:5a:00:77:00:14\nbus_key_file = " + path + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    sim_test::PeerSimulator late(config);
    std::string error;
    EXPECT_FALSE(late.Start(error));
    EXPECT_EQ(error, "server 'omega': bus key file " + path +
                         ": must be readable by its owner only (mode 0600 or 0400), found 0644");
}

}  // namespace
