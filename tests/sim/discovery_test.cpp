// The simulated servers answer discovery probes and broadcast announcements and boot-up notices, seen from
// the host side of the network sandbox.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "host_socket.h"
#include "protocol/discovery.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"

namespace {

using sim::EntryKind;
using sim_test::Datagram;
using sim_test::HostSocket;

// What the sample configuration says of each server, written out here so that a wrong field on the wire
// shows.
struct Expected {
    // Fields follow the server record; kAlpha, kBeta and kGamma fill them by position, so their
    // values must keep this order.
    const char* label;
    const char* ip;
    protocol::MacAddress mac;
    const char* name;
    const char* model;
    const char* description;
    const char* firmware;
    const char* configdVersion;
    const char* serverId;
    // The five integers in record order: for kAlpha the trailing 0, 1, 1, 4, 1 are networkType 0,
    // softwareBus 1, configdType 1, usbPorts 4, storageMode 1.
    std::int32_t networkType, softwareBus, configdType, usbPorts, storageMode;
};
// alpha and beta share the 10.77.0.x link, p0; gamma alone is on 10.78.0.x, p1. The tests below
// count answers by that split.
const Expected kAlpha = {"alpha",
                         "10.77.0.10",
                         {0x02, 0x5a, 0x00, 0x77, 0x00, 0x10},
                         "SIM-ALPHA",
                         "SIM-USB4",
                         "Simulated server, first on p0",
                         "2.3.1",
                         "1.50",
                         "A77010",
                         0,
                         1,
                         1,
                         4,
                         1};
const Expected kBeta = {"beta",
                        "10.77.0.11",
                        {0x02, 0x5a, 0x00, 0x77, 0x00, 0x11},
                        "SIM-BETA",
                        "SIM-USB2W",
                        "Simulated server, second on p0",
                        "2.3.1",
                        "1.24",
                        "B77011",
                        1,
                        1,
                        1,
                        2,
                        0};
const Expected kGamma = {"gamma",
                         "10.78.0.10",
                         {0x02, 0x5a, 0x00, 0x78, 0x00, 0x10},
                         "SIM-GAMMA",
                         "SIM-USB4S",
                         "Simulated server on p1",
                         "3.0.0",
                         "1.50",
                         "C78010",
                         0,
                         1,
                         1,
                         4,
                         1};

// Endpoints hold the address as bytes; tests compare it as dotted text against the Expected
// values.
std::string IpOf(const sim::Endpoint& e) {
    return sim::FormatIpv4(e.address);
}

// Checks a 173-byte server record field by field against the configuration.
void ExpectRecord(const std::vector<std::uint8_t>& bytes, std::string_view tag, const Expected& want) {
    // The fixed-extent span is built with 173 elements, so the size asserted here must be 173
    // before the decode is reached.
    ASSERT_EQ(bytes.size(), protocol::kReplySize) << test_support::Hex(bytes);
    const auto r =
        protocol::DecodeReply(std::span<const std::uint8_t, protocol::kReplySize>(bytes.data(), 173));
    // SetText writes the tag into a zeroed 13-byte array, so the comparison also covers the
    // padding bytes after the tag text.
    protocol::FixedText<13> tag_field{};
    protocol::SetText(tag_field, tag);
    EXPECT_EQ(r.tag, tag_field) << "the tag is zero padded";
    EXPECT_EQ(r.mac, want.mac);
    EXPECT_EQ(protocol::TextOf(r.name), want.name);
    EXPECT_EQ(r.name[15], '\0') << "the name keeps its terminating zero";
    EXPECT_EQ(protocol::TextOf(r.model), want.model);
    EXPECT_EQ(protocol::TextOf(r.description), want.description);
    EXPECT_EQ(protocol::TextOf(r.firmware), want.firmware);
    // These two fields are compared over their whole arrays, not through TextOf, so every byte
    // counts: "B77011" must fill the six-byte id exactly.
    EXPECT_EQ(std::string(r.configdVersion.begin(), r.configdVersion.end()), want.configdVersion);
    EXPECT_EQ(std::string(r.serverId.begin(), r.serverId.end()), want.serverId);
    EXPECT_EQ(r.networkType, want.networkType);
    EXPECT_EQ(r.softwareBus, want.softwareBus);
    EXPECT_EQ(r.configdType, want.configdType);
    EXPECT_EQ(r.usbPorts, want.usbPorts);
    EXPECT_EQ(r.storageMode, want.storageMode);
    EXPECT_EQ(sim::FormatIpv4(r.senderIpv4), want.ip);
    // Every byte after the named fields must be zero.
    EXPECT_TRUE(std::all_of(r.rest.begin(), r.rest.end(), [](std::uint8_t b) { return b == 0; }));
}

class SimDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        // The simulator runs the same sample file the configuration test reads, so kAlpha, kBeta
        // and kGamma must agree with that file.
        sim_ = std::make_unique<sim_test::PeerSimulator>(
            sim_test::ParseOrDie(test_support::ReadText(SIM_EXAMPLES_DIR "/two-servers.conf")));
        std::string error;
        ASSERT_TRUE(sim_->Start(error)) << error;
        // One pair of sockets per sandbox adapter. probe_ is opened on port 0 and its port is read
        // back later through Port(); it sends probes and takes the answers. listen_ sits on the
        // discovery port to catch announcements and boot-up notices.
        for (int i = 0; i < 2; ++i) {
            const std::string adapter = test_support::kSandboxAdapters[i].name;
            probe_[i] = HostSocket::Open(adapter, 0, error);
            ASSERT_TRUE(probe_[i]) << error;
            listen_[i] = HostSocket::Open(adapter, protocol::kDiscoveryPort, error);
            ASSERT_TRUE(listen_[i]) << error;
        }
    }

    // sim_ is dereferenced twice: once through the unique_ptr and once through PeerSimulator, to
    // reach the Simulator inside it.
    sim::Simulator& Sim() { return **sim_; }
    sim::Journal& Journal() { return Sim().GetJournal(); }
    const char* PeerIp(int i) { return test_support::kSandboxAdapters[i].peerIp; }

    // Sends a probe from adapter `i` to `to` and returns every datagram the probe socket got once the
    // simulator has handled it, sorted by source address.
    std::vector<Datagram> ProbeAndCollect(int i, const std::string& to, std::size_t expected) {
        // Fills got in three steps: the expected number of answers read one by one, then whatever
        // is still queued after the barrier, then everything sorted by source address.
        std::vector<Datagram> got;
        // Journal sequence numbers from here on belong to this probe, so the failure report below
        // shows only what it caused.
        const std::uint64_t from = Journal().NextSeq();
        EXPECT_TRUE(probe_[i]->SendTo(to, protocol::kDiscoveryPort, sim_test::ProbeFrom(i)));
        for (std::size_t n = 0; n < expected; ++n) {
            auto d = probe_[i]->Receive();
            if (!d) {
                // What the simulator saw tells a probe lost on the way there from an answer lost on the way
                // back.
                std::string seen;
                for (const auto& e :
                     Journal().Matching([](const sim::JournalEntry&) { return true; }, from)) {
                    seen += "\n  " + e.ToString();
                }
                ADD_FAILURE() << "only " << n << " of " << expected
                              << " answers arrived; the simulator's journal:"
                              << (seen.empty() ? std::string(" nothing") : seen);
                break;
            }
            // On a shortfall the loop stops at the first missing answer, so n counts the answers
            // that did arrive.
            got.push_back(std::move(*d));
        }
        EXPECT_TRUE(sim_test::Barrier(Sim(), *probe_[i], PeerIp(i)));
        // The drain after the barrier picks up any answers beyond the expected count, so a surplus
        // makes the callers' size checks fail instead of going unseen.
        for (auto& d : probe_[i]->Drain()) {
            got.push_back(std::move(d));
        }
        std::sort(got.begin(), got.end(),
                  [](const Datagram& a, const Datagram& b) { return a.from.address < b.from.address; });
        return got;
    }

    std::unique_ptr<sim_test::PeerSimulator> sim_;
    std::unique_ptr<HostSocket> probe_[2];
    std::unique_ptr<HostSocket> listen_[2];
};

TEST_F(SimDiscovery, BroadcastProbeOnH0IsAnsweredByBothServersOfThatLink) {
    // Taken before the probe, so the journal queries below see only what this probe caused.
    const std::uint64_t from = Journal().NextSeq();
    const auto got = ProbeAndCollect(0, "255.255.255.255", 2);
    ASSERT_EQ(got.size(), 2u);
    const Expected* want[] = {&kAlpha, &kBeta};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i]->label);
        EXPECT_EQ(IpOf(got[i].from), want[i]->ip) << "sent from the server's own address";
        EXPECT_EQ(got[i].from.port, protocol::kDiscoveryPort);
        ExpectRecord(got[i].bytes, protocol::kReplyTag, *want[i]);
        EXPECT_EQ(protocol::ClassifyDatagram(got[i].bytes), protocol::DatagramKind::Reply);
    }

    const auto probes = Journal().Matching(sim::OfKind(EntryKind::Probe), from);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(IpOf(probes[0].peer), "10.77.0.1");
    EXPECT_EQ(probes[0].peer.port, probe_[0]->Port());
    EXPECT_EQ(probes[0].interface, "p0");
    // The journal keeps the probe's bytes exactly as they were sent.
    EXPECT_EQ(probes[0].bytes, sim_test::ProbeFrom(0));
    const auto replies = Journal().Matching(sim::OfKind(EntryKind::ReplySent), from);
    // The simulator's own count of replies confirms what arrived: two, none from gamma.
    ASSERT_EQ(replies.size(), 2u) << "gamma, on the other link, stays silent";
    for (const auto& r : replies) {
        EXPECT_EQ(r.peer.port, probe_[0]->Port()) << "answered to the prober's port";
    }
}

// The same probe on the second adapter reaches only the p1 link, where gamma is the one server.
TEST_F(SimDiscovery, BroadcastProbeOnH1IsAnsweredByTheP1ServerOnly) {
    const std::uint64_t from = Journal().NextSeq();
    const auto got = ProbeAndCollect(1, "255.255.255.255", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(IpOf(got[0].from), kGamma.ip);
    EXPECT_EQ(got[0].from.port, protocol::kDiscoveryPort);
    ExpectRecord(got[0].bytes, protocol::kReplyTag, kGamma);
    const auto replies = Journal().Matching(sim::OfKind(EntryKind::ReplySent), from);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].server, "gamma");
    EXPECT_EQ(replies[0].interface, "p1");
}

TEST_F(SimDiscovery, SubnetBroadcastAndUnicastProbesReachTheirServers) {
    struct Case {
        const char* to;
        std::vector<const char*> answerers;
    };
    // Subnet broadcast reaches both p0 servers, a unicast reaches only its own address, and the
    // link's own address gets no answer; with zero expected, only the drain after the barrier
    // could find a stray reply.
    const Case cases[] = {
        {"10.77.0.255", {kAlpha.ip, kBeta.ip}},
        {kBeta.ip, {kBeta.ip}},
        {kAlpha.ip, {kAlpha.ip}},
        {"10.77.0.2", {}},  // the link's own address: no server lives there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const auto got = ProbeAndCollect(0, c.to, c.answerers.size());
        ASSERT_EQ(got.size(), c.answerers.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(IpOf(got[i].from), c.answerers[i]);
        }
    }
}

TEST_F(SimDiscovery, DatagramsThatAreNoProbeGetNoAnswerAndAreJournaled) {
    auto probe = sim_test::ProbeFrom(0);
    // A probe cut to 52 bytes, and one copied into a 54-byte buffer whose spare bytes stay zero.
    const std::vector<std::uint8_t> cut(probe.begin(), probe.begin() + 52);
    std::vector<std::uint8_t> longer(54, 0);
    std::copy(probe.begin(), probe.end(), longer.begin());
    auto wrong_tag = probe;
    // Changes one byte inside the tag text, so the length is still right but the content does not
    // match.
    wrong_tag[17] = '8';  // "WHERE ARE YOU MV418"
    // Starts like an announcement but is only 8 bytes long and comes from the host side.
    const std::vector<std::uint8_t> announcement_like = {'Q', 'A', 'N', 'N', 'O', 'U', 0, 0};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"probe of 52 bytes", cut},
        {"probe of 54 bytes", longer},
        {"wrong tag", wrong_tag},
        {"empty datagram", {}},
        {"announcement from the host", announcement_like},
    };
    // Taken once before all cases, so the reply check after the loop covers every bad datagram
    // together.
    const std::uint64_t from = Journal().NextSeq();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken per case, so WaitFor matches only this case's entry; filtering on the probe
        // socket's port ignores datagrams from other senders.
        const std::uint64_t before = Journal().NextSeq();
        ASSERT_TRUE(probe_[0]->SendTo("255.255.255.255", protocol::kDiscoveryPort, c.bytes));
        const auto seen = Journal().WaitFor(
            [&](const sim::JournalEntry& e) {
                return e.kind == EntryKind::NotAProbe && e.peer.port == probe_[0]->Port();
            },
            before);
        ASSERT_TRUE(seen);
        // An empty datagram is journaled too, with length 0 and no bytes.
        EXPECT_EQ(seen->length, c.bytes.size());
        EXPECT_EQ(seen->bytes, c.bytes) << test_support::Hex(seen->bytes);
        EXPECT_EQ(seen->interface, "p0");
    }
    ASSERT_TRUE(sim_test::Barrier(Sim(), *probe_[0], PeerIp(0)));
    // No reply for any of the five, and nothing queued at the probe socket once the barrier is
    // through.
    EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::ReplySent), from).empty());
    EXPECT_TRUE(probe_[0]->Drain().empty());

    // and a real probe afterwards is answered as before
    EXPECT_EQ(ProbeAndCollect(0, "255.255.255.255", 2).size(), 2u);
}

// Announce sends a record of the given length: 173 is the full record, shorter lengths cut it and
// longer ones pad it with zeros. Each one must arrive on its server's own link, from the server's
// address and the discovery port.
TEST_F(SimDiscovery, AnnouncementsLeaveByTheServersLinkFromItsAddress) {
    struct Case {
        const Expected* server;
        int adapter;
        std::size_t length;
    };
    const Case cases[] = {
        {&kAlpha, 0, 173}, {&kBeta, 0, 60}, {&kAlpha, 0, 200},
        {&kGamma, 1, 173}, {&kGamma, 1, 6}, {&kGamma, 1, 174},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server->label) + " " + std::to_string(c.length));
        std::string error;
        ASSERT_TRUE(Sim().Announce(c.server->label, c.length, error)) << error;
        const auto got = listen_[c.adapter]->Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(IpOf(got->from), c.server->ip);
        EXPECT_EQ(got->from.port, protocol::kDiscoveryPort);
        ASSERT_EQ(got->bytes.size(), c.length);
        // The full record, then cut short or padded with zero bytes.
        std::vector<std::uint8_t> full(got->bytes.begin(),
                                       got->bytes.begin() + std::min<std::size_t>(c.length, 173));
        // Padded or full-length: the first 173 bytes are the record and the rest must be zero.
        if (c.length >= 173) {
            ExpectRecord(full, protocol::kAnnounceTag, *c.server);
            EXPECT_TRUE(std::all_of(got->bytes.begin() + 173, got->bytes.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        } else {
            std::vector<std::uint8_t> reference;
            // Cut short: a full announcement of the same server is fetched and the cut one must
            // match its first bytes.
            ASSERT_TRUE(Sim().Announce(c.server->label, 173, error)) << error;
            const auto whole = listen_[c.adapter]->Receive();
            ASSERT_TRUE(whole);
            EXPECT_TRUE(std::equal(full.begin(), full.end(), whole->bytes.begin()))
                << test_support::Hex(full) << "\n"
                << test_support::Hex(whole->bytes);
        }
        // Even a 6-byte cut is still classed as an announcement.
        EXPECT_EQ(protocol::ClassifyMacDatagram(got->bytes), protocol::MacDatagramKind::Announcement);
    }
    // Nothing crossed to the other link: each listener has nothing left over.
    EXPECT_TRUE(listen_[0]->Drain().empty());
    EXPECT_TRUE(listen_[1]->Drain().empty());
}

// A boot-up notice is a 40-byte buffer: "QBOOTUP" at offset 0, the server name from offset 19, and
// zeros everywhere else.
TEST_F(SimDiscovery, BootUpNoticeCarriesTheServerName) {
    const Expected* servers[] = {&kBeta, &kGamma};
    const int adapters[] = {0, 1};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(servers[i]->label);
        std::string error;
        ASSERT_TRUE(Sim().BootUp(servers[i]->label, error)) << error;
        const auto got = listen_[adapters[i]]->Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(IpOf(got->from), servers[i]->ip);
        EXPECT_EQ(got->from.port, protocol::kDiscoveryPort);
        // Since the bytes are also compared with a 40-byte buffer below, this pins kBootUpLength
        // to 40.
        EXPECT_EQ(got->bytes.size(), sim::kBootUpLength);
        EXPECT_EQ(protocol::ClassifyDatagram(got->bytes), protocol::DatagramKind::BootUp);
        EXPECT_EQ(protocol::ClassifyMacDatagram(got->bytes), protocol::MacDatagramKind::BootUp);
        EXPECT_EQ(protocol::BootUpText(got->bytes), servers[i]->name);
        std::vector<std::uint8_t> want(40, 0);
        const std::string tag = "QBOOTUP";
        const std::string name = servers[i]->name;
        std::copy(tag.begin(), tag.end(), want.begin());
        std::copy(name.begin(), name.end(), want.begin() + 19);
        EXPECT_EQ(got->bytes, want) << test_support::Hex(got->bytes);
    }
}

// A server's broadcast comes back to the simulator's own side; it must be journaled as an own echo
// and neither answered nor counted as a probe.
TEST_F(SimDiscovery, OwnDatagramsComingBackAreNotAnswered) {
    const std::uint64_t from = Journal().NextSeq();
    std::string error;
    ASSERT_TRUE(Sim().Announce("alpha", 173, error)) << error;
    const auto echo = Journal().WaitFor(sim::OfKind(EntryKind::OwnEcho), from);
    ASSERT_TRUE(echo) << "the kernel loops a broadcast back to the sender's side";
    EXPECT_EQ(IpOf(echo->peer), kAlpha.ip);
    EXPECT_EQ(echo->length, 173u);

    // A probe sent from a server's own address, as a looped-back probe would be, is not answered either.
    const std::uint64_t before_probe = Journal().NextSeq();
    // Runs on the simulator's side of the sandbox, where a socket can be bound to a server's
    // address.
    test_support::RunInPeerNamespace([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // The length 2 is the length of "p0" without its terminating zero.
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "p0", 2);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, kBeta.ip, &self.sin_addr);
        // Binding to beta's address, with no port given, makes beta's address the source of the
        // probe.
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self), 0);
        sockaddr_in all{};
        all.sin_family = AF_INET;
        all.sin_port = htons(protocol::kDiscoveryPort);
        all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        const auto probe = sim_test::ProbeFrom(0);
        EXPECT_EQ(
            sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&all), sizeof all),
            static_cast<ssize_t>(probe.size()));
        close(fd);
    });
    const auto probe_echo = Journal().WaitFor(sim::OfKind(EntryKind::OwnEcho), before_probe);
    ASSERT_TRUE(probe_echo);
    EXPECT_EQ(IpOf(probe_echo->peer), kBeta.ip);
    // The echo carries a whole probe, yet it is logged only as an own echo.
    EXPECT_EQ(probe_echo->length, protocol::kProbeSize);
    ASSERT_TRUE(sim_test::Barrier(Sim(), *probe_[0], PeerIp(0)));
    // From the first announcement on, no probe was recorded and no reply was sent.
    EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::ReplySent), from).empty());
    EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::Probe), from).empty());
}

// Commands naming a server outside the configuration fail, and the error names it; for a known
// server, lengths of 0 and of kMaxDatagram + 1 are refused.
TEST_F(SimDiscovery, CommandsForUnknownServersAreRefused) {
    std::string error;
    EXPECT_FALSE(Sim().Announce("delta", 173, error));
    EXPECT_NE(error.find("delta"), std::string::npos);
    EXPECT_FALSE(Sim().BootUp("delta", error));
    EXPECT_FALSE(Sim().SetFaults("delta", sim::ReplyFaults{true, 0, {}}, error));
    EXPECT_FALSE(Sim().Announce("alpha", 0, error)) << "an empty announcement";
    EXPECT_FALSE(Sim().Announce("alpha", sim::kMaxDatagram + 1, error));
}

}  // namespace
