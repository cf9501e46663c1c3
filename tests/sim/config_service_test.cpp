// The simulated servers' side of the configuration protocol, seen from plain sockets on the hosts' side:
// who answers a UDP request, what a TCP connection to port 7305 is answered with, the login and its session,
// the blocks a set writes, the fault switches, and what the journal keeps of it all.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clocked_sim_fixture.h"
#include "host_socket.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "sim/commands.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using protocol::ConfigMode;
using protocol::ConfigOpcode;
using sim::EntryKind;
using sim::SettingsBlock;
using sim_test::HostSocket;
using sim_test::HostTcp;

// alpha and beta share the 10.77 link, which adapter 0 reaches, and gamma sits alone on 10.78,
// which adapter 1 reaches. Only alpha and gamma have a login; beta has none.
constexpr const char* kConfig = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
server_id = A77010
login_name = sim-admin
login_password = Pw-Alpha-731
wireless_key = wpa-Secret-8812

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11
server_id = B77011

[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
server_id = C78010
login_name = sim-admin
login_password = Pw-Gamma-5
)";

// Two sender MACs, so the login tests can tell the host that holds a session from another host.
constexpr protocol::MacAddress kHostMac = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
constexpr protocol::MacAddress kOtherHostMac = {0x02, 0x00, 0x00, 0x99, 0x00, 0x07};

// Reads exactly id.size() characters with no terminator; every caller here passes six characters.
protocol::ServerIdentify Id(const char* text) {
    protocol::ServerIdentify id{};
    std::copy_n(text, id.size(), id.begin());
    return id;
}

// The block is appended after the request, as a set carries it; gets pass none.
std::vector<std::uint8_t> Request(const char* id, ConfigOpcode opcode, ConfigMode mode = ConfigMode::Get,
                                  std::span<const std::uint8_t> block = {},
                                  const protocol::MacAddress& sender = kHostMac) {
    protocol::ConfigRequest r;
    r.serverId = Id(id);
    r.opcode = opcode;
    r.mode = mode;
    r.senderMac = sender;
    return protocol::EncodeConfigRequest(r, block);
}

// Fills the user and password fields, encodes the request without a block, and copies the bytes
// into a vector.
std::vector<std::uint8_t> Login(const char* id, const char* user, const char* password,
                                const protocol::MacAddress& sender = kHostMac) {
    protocol::ConfigRequest r;
    r.serverId = Id(id);
    r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    r.senderMac = sender;
    protocol::SetText(r.userName, user);
    protocol::SetText(r.password, password);
    const auto bytes = protocol::EncodeConfigRequest(r);
    return {bytes.begin(), bytes.end()};
}

class SimConfigService : public sim_test::ClockedSimFixture {
  protected:
    const char* ServersConfig() const override { return kConfig; }

    // On failure, the first line of the command's output becomes the assertion message.
    void Command(const std::string& line) {
        const auto outcome = sim::RunCommand(Sim(), line);
        ASSERT_TRUE(outcome.ok) << outcome.lines.front();
    }

    // Sends to the discovery port, then waits on Settle's barrier so that an empty answer means
    // the simulator handled the request and sent nothing. More than one answer fails the test, but
    // the first is still returned.
    std::optional<sim_test::Datagram> Ask(int i, const std::string& to,
                                          std::span<const std::uint8_t> request) {
        EXPECT_TRUE(host_[i]->SendTo(to, protocol::kDiscoveryPort, request));
        auto got = Settle(i);
        if (got.empty()) {
            return std::nullopt;
        }
        EXPECT_EQ(got.size(), 1u) << "one answer to one request";
        return got.front();
    }
};

TEST_F(SimConfigService, UdpGetsAreAnsweredWithTheBlocksTheMacClientReads) {
    struct Case {
        ConfigOpcode opcode;
        std::size_t length;
        std::optional<SettingsBlock> block;
    };
    // The extended and plain service requests both get the services block.
    const Case cases[] = {
        {ConfigOpcode::REQUEST_ID_GENERAL, 114, SettingsBlock::General},
        {ConfigOpcode::REQUEST_ID_TCPIP, 54, SettingsBlock::TcpIp},
        {ConfigOpcode::REQUEST_ID_SERVICE_EXT, 222, SettingsBlock::Services},
        {ConfigOpcode::REQUEST_ID_SERVICE, 222, SettingsBlock::Services},
        {ConfigOpcode::REQUEST_ID_WIRELESS, 490, SettingsBlock::Wireless},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(protocol::ConfigOpcodeName(c.opcode));
        const auto request = Request("A77010", c.opcode);
        const auto reply = Ask(0, "255.255.255.255", request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(sim::FormatIpv4(reply->from.address), "10.77.0.10");
        EXPECT_EQ(reply->from.port, protocol::kDiscoveryPort);
        ASSERT_EQ(reply->bytes.size(), c.length);
        const auto header = *protocol::DecodeConfigReply(reply->bytes);
        // The reply header echoes the request with status 0.
        EXPECT_EQ(header, protocol::EchoOf(*protocol::DecodeConfigRequest(request), 0));
        const auto held = *Sim().ConfigSide().Block("alpha", *c.block);
        // After the 22-byte header, the reply is byte for byte the block the simulator holds.
        EXPECT_TRUE(std::equal(reply->bytes.begin() + 22, reply->bytes.end(), held.begin()));
    }
    // The Mac client's own lengths, to the byte.
    EXPECT_EQ(protocol::MacExpectedReplyLength(ConfigOpcode::REQUEST_ID_GENERAL, ConfigMode::Get), 114u);
    EXPECT_EQ(protocol::MacExpectedReplyLength(ConfigOpcode::REQUEST_ID_TCPIP, ConfigMode::Get), 54u);
}

TEST_F(SimConfigService, OnlyTheNamedServerOnItsOwnLinkAnswers) {
    struct Case {
        int adapter;
        const char* to;
        const char* id;
        const char* answeredFrom;  // nullptr: nobody answers
    };
    const Case cases[] = {
        {0, "255.255.255.255", "B77011", "10.77.0.11"},
        {0, "10.77.0.255", "A77010", "10.77.0.10"},  // the subnet's broadcast
        {0, "10.77.0.10", "A77010", "10.77.0.10"},   // to the server itself
        {0, "10.77.0.11", "A77010", nullptr},        // to beta, naming alpha
        {0, "255.255.255.255", "C78010", nullptr},   // gamma lives on the other link
        {1, "255.255.255.255", "C78010", "10.78.0.10"},
        {1, "255.255.255.255", "A77010", nullptr},
        {0, "255.255.255.255", "ZZZZZZ", nullptr},
        {0, "255.255.255.255", "a77010", nullptr},  // all six bytes count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to) + " " + c.id);
        const auto from = Journal().NextSeq();
        const auto reply = Ask(c.adapter, c.to, Request(c.id, ConfigOpcode::REQUEST_ID_GENERAL));
        if (c.answeredFrom == nullptr) {
            EXPECT_FALSE(reply);
            // Every unanswered case must leave a ConfigIgnored entry, so silence is proven to be a
            // choice and not a lost packet.
            EXPECT_FALSE(Journal().Matching(sim::OfKind(EntryKind::ConfigIgnored), from).empty());
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(sim::FormatIpv4(reply->from.address), c.answeredFrom);
        }
    }
    // A request from one of the servers' own addresses is an echo of our own, whatever it holds.
    test_support::RunInPeerNamespace([&] {
        struct Owned {
            int fd;
            // Closes the socket on every way out of the lambda, including a failed ASSERT that
            // returns early.
            ~Owned() { ::close(fd); }
        } const owned{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        const int s = owned.fd;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.11", &local.sin_addr);
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to = local;
        to.sin_port = htons(protocol::kDiscoveryPort);
        inet_pton(AF_INET, "10.77.0.10", &to.sin_addr);
        const auto request = Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL);
        const auto from = Journal().NextSeq();
        ASSERT_EQ(
            ::sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::OwnEcho), from));
        // The echo is recorded, and no reply is sent for it.
        EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::ConfigReplySent), from).empty());
    });
}

TEST_F(SimConfigService, TcpAnswersTheProbeAndWholeBlocksInTheOrderAsked) {
    HostTcp tcp("10.77.0.10");
    ASSERT_EQ(tcp.error(), 0);
    const auto probe = sim_test::ProbeFrom(0);
    ASSERT_TRUE(tcp.Send(probe));
    // The probe is answered with exactly one reply record, tagged and carrying alpha's MAC.
    const auto record = tcp.Read(protocol::kReplySize);
    ASSERT_EQ(record.size(), protocol::kReplySize);
    const auto r =
        protocol::DecodeReply(std::span<const std::uint8_t, protocol::kReplySize>(record.data(), 173));
    EXPECT_EQ(protocol::TextOf(r.tag), protocol::kReplyTag);
    EXPECT_EQ(sim::FormatMac(r.mac), "02:5a:00:77:00:10");

    // A request in two writes, then two in one: answered in order, each with its whole block.
    const auto general = Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL);
    // The general request is split after 30 bytes, with a pause so the two parts arrive in
    // separate reads.
    ASSERT_TRUE(tcp.Send(std::span(general).first(30)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tcp.Send(std::span(general).subspan(30)));
    auto both = Request("A77010", ConfigOpcode::REQUEST_ID_TCPIP);
    const auto login = Login("A77010", "sim-admin", "Pw-Alpha-731");
    // The login goes before the TCP/IP request in one write, so the answers must come general,
    // login, TCP/IP.
    both.insert(both.begin(), login.begin(), login.end());
    ASSERT_TRUE(tcp.Send(both));
    // The general answer is 242 bytes (a 22-byte header, then the block up to byte 242); the login
    // answer is a 22-byte header only; the TCP/IP answer is the remaining 118.
    const auto replies = tcp.Read(242 + 22 + 118);
    ASSERT_EQ(replies.size(), 242u + 22u + 118u);
    const std::span all(replies);
    EXPECT_EQ(protocol::DecodeConfigReply(all.first(22))->opcode, ConfigOpcode::REQUEST_ID_GENERAL);
    EXPECT_TRUE(*Sim().ConfigSide().Block("alpha", SettingsBlock::General) ==
                std::vector<std::uint8_t>(replies.begin() + 22, replies.begin() + 242));
    EXPECT_EQ(protocol::DecodeConfigReply(all.subspan(242, 22))->opcode,
              ConfigOpcode::REQUEST_ID_USER_PASSWORD);
    EXPECT_EQ(protocol::DecodeConfigReply(all.subspan(242, 22))->status, 0);
    EXPECT_EQ(protocol::DecodeConfigReply(all.subspan(264, 22))->opcode, ConfigOpcode::REQUEST_ID_TCPIP);

    // A request whose length no one can tell ends the connection.
    auto unknown = Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL);
    unknown[6] = 99;
    ASSERT_TRUE(tcp.Send(unknown));
    // The server answers the unreadable request by closing: a one-byte read gets nothing, and the
    // connection is seen as closed.
    EXPECT_TRUE(tcp.Read(1).empty());
    EXPECT_TRUE(tcp.closed());
    // With no start sequence, any ConfigIgnored entry for alpha so far counts.
    EXPECT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::ConfigIgnored, "alpha")));
}

TEST_F(SimConfigService, LoginStatusesAndTheSession) {
    struct Step {
        const char* id;
        const char* user;
        const char* password;
        protocol::MacAddress sender;
        std::int32_t status;
    };
    // Order matters, because the session carries over from step to step. A wrongly cased password
    // or a trailing space in the user name fails. The first good login gives the session to
    // kHostMac, and the same holder succeeds again. Another host then gets 80, and a wrong
    // password still gets 1 while the session is held.
    const Step steps[] = {
        {"B77011", "", "", kHostMac, 1},  // beta has no login configured: nothing logs in
        {"A77010", "sim-admin", "pw-alpha-731", kHostMac, 1},
        {"A77010", "sim-admin ", "Pw-Alpha-731", kHostMac, 1},
        {"A77010", "sim-admin", "Pw-Alpha-731", kHostMac, 0},
        {"A77010", "sim-admin", "Pw-Alpha-731", kHostMac, 0},        // the holder again
        {"A77010", "sim-admin", "Pw-Alpha-731", kOtherHostMac, 80},  // another host while it is held
        {"A77010", "sim-admin", "wrong", kOtherHostMac, 1},          // the password is judged first
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.id) + " " + s.user + " " + std::to_string(s.status));
        const auto reply = Ask(0, "255.255.255.255", Login(s.id, s.user, s.password, s.sender));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->bytes.size(), protocol::kConfigReplySize);
        EXPECT_EQ(protocol::DecodeConfigReply(reply->bytes)->status, s.status);
    }
    // The holder is the first sender that logged in.
    EXPECT_EQ(Sim().ConfigSide().LoginHolder("alpha"), kHostMac);
    const auto state = sim::RunCommand(Sim(), "configstate alpha");
    EXPECT_EQ(state.lines.front(), "configstate alpha faults none login held by 02:00:00:77:00:01");
    // Ending the session lets the other host log in with status 0.
    Command("logout alpha");
    const auto reply = Ask(0, "255.255.255.255", Login("A77010", "sim-admin", "Pw-Alpha-731", kOtherHostMac));
    ASSERT_TRUE(reply);
    EXPECT_EQ(protocol::DecodeConfigReply(reply->bytes)->status, 0) << "the session ended";
}

TEST_F(SimConfigService, SetsAreKeptAsWritten) {
    // The Mac client writes 96 bytes of the general block over UDP: the rest stays as it was.
    auto held = *Sim().ConfigSide().Block("alpha", SettingsBlock::General);
    // A write of kMacGeneralWriteSize bytes, all 0x4D, covers only the start of the general block.
    std::vector<std::uint8_t> part(protocol::kMacGeneralWriteSize, 0x4D);
    auto reply =
        Ask(0, "255.255.255.255", Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL, ConfigMode::Set, part));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), protocol::kConfigReplySize);
    EXPECT_EQ(protocol::DecodeConfigReply(reply->bytes)->mode, ConfigMode::Set);
    // The expected block is the old one with its first bytes overwritten and the rest unchanged.
    std::copy(part.begin(), part.end(), held.begin());
    EXPECT_EQ(test_support::Hex(*Sim().ConfigSide().Block("alpha", SettingsBlock::General)),
              test_support::Hex(held));

    // A whole TCP/IP block over TCP, then read back whole.
    protocol::TcpIpSettings t;
    t.ipAddress = {10, 77, 0, 10};
    t.dhcp = 1;
    const auto block = protocol::EncodeTcpIpSettings(t);
    HostTcp tcp("10.77.0.10");
    // A set of the whole TCP/IP block, then a get, over one connection.
    ASSERT_TRUE(tcp.Send(Request("A77010", ConfigOpcode::REQUEST_ID_TCPIP_EXT, ConfigMode::Set, block)));
    ASSERT_TRUE(tcp.Send(Request("A77010", ConfigOpcode::REQUEST_ID_TCPIP)));
    // The set is answered with a 22-byte header only; the get is answered with a header and the
    // 96-byte block, so the block starts at byte 44.
    const auto replies = tcp.Read(22 + 22 + 96);
    ASSERT_EQ(replies.size(), 140u);
    EXPECT_EQ(test_support::Hex(std::span(replies).subspan(44)), test_support::Hex(block));

    // A set of a length that no client writes is not taken.
    const auto from = Journal().NextSeq();
    // 50 bytes is no length any client writes, so the set gets no answer and leaves an ignored
    // entry.
    std::vector<std::uint8_t> odd(50, 1);
    EXPECT_FALSE(
        Ask(0, "255.255.255.255", Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL, ConfigMode::Set, odd)));
    EXPECT_FALSE(Journal().Matching(sim::OfKind(EntryKind::ConfigIgnored, "alpha"), from).empty());
}

// The printer list is read, never written: a server without printers answers two empty names.
TEST_F(SimConfigService, ThePrinterListIsOnlyRead) {
    const auto reply = Ask(0, "255.255.255.255", Request("B77011", ConfigOpcode::REQUEST_ID_PRINTER_INFO));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->bytes.size(), protocol::kConfigReplySize + protocol::kPortPrinterListSize);
    const auto list = *protocol::DecodePortPrinterList(std::span(reply->bytes).subspan(22));
    EXPECT_EQ(protocol::TextOf(list.usbPort1Printer), "");
    EXPECT_EQ(protocol::TextOf(list.usbPort2Printer), "");

    const auto from = Journal().NextSeq();
    // Even a list of the exact size is refused, with an ignored entry for beta.
    std::vector<std::uint8_t> names(protocol::kPortPrinterListSize, 'N');
    EXPECT_FALSE(Ask(0, "255.255.255.255",
                     Request("B77011", ConfigOpcode::REQUEST_ID_PRINTER_INFO, ConfigMode::Set, names)));
    EXPECT_FALSE(Journal().Matching(sim::OfKind(EntryKind::ConfigIgnored, "beta"), from).empty());
}

TEST_F(SimConfigService, FaultSwitchesChangeTheAnswers) {
    const auto general = Request("A77010", ConfigOpcode::REQUEST_ID_GENERAL);

    // Under this fault the general request is withheld, and the journal says so. The TCP/IP
    // request right after it is still answered.
    Command("configfault alpha no-answer 2");
    auto from = Journal().NextSeq();
    EXPECT_FALSE(Ask(0, "255.255.255.255", general));
    EXPECT_FALSE(Journal().Matching(sim::OfKind(EntryKind::ConfigReplyWithheld, "alpha"), from).empty());
    EXPECT_TRUE(Ask(0, "255.255.255.255", Request("A77010", ConfigOpcode::REQUEST_ID_TCPIP)));

    // Each fault is cleared with "none" before the next is set, so one fault at a time is in
    // effect.
    Command("configfault alpha none");
    Command("configfault alpha from 10.77.0.19");
    auto reply = Ask(0, "255.255.255.255", general);
    ASSERT_TRUE(reply);
    EXPECT_EQ(sim::FormatIpv4(reply->from.address), "10.77.0.19");

    Command("configfault alpha none");
    // Under wrong-id, the first six bytes of the reply hold A77011 instead of the id that was
    // asked for.
    Command("configfault alpha wrong-id");
    reply = Ask(0, "255.255.255.255", general);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test_support::Hex(std::span(reply->bytes).first(6)), test_support::Hex(Id("A77011")));

    // Late: nothing until the virtual clock has passed the delay.
    Command("configfault alpha none");
    Command("configfault alpha late 500");
    from = Journal().NextSeq();
    EXPECT_FALSE(Ask(0, "255.255.255.255", general));
    EXPECT_FALSE(Journal().Matching(sim::OfKind(EntryKind::ConfigReplyDelayed, "alpha"), from).empty());
    // The clock is virtual: at 499 of the 500 ms nothing is sent, and one more millisecond
    // releases the reply with no real waiting.
    clock_->Advance(499);
    EXPECT_TRUE(Settle(0).empty());
    clock_->Advance(1);
    ASSERT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::ConfigReplySent, "alpha"), from));
    // The reply arrived after Settle's drain, so it is read straight from the socket.
    reply = host_[0]->Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), 114u);

    // Split: one TCP answer in two writes, whole all the same.
    Command("configfault alpha none");
    // The 242-byte general answer comes as a 10-byte write and then 232 more.
    Command("configfault alpha split 10");
    {
        HostTcp tcp("10.77.0.10");
        ASSERT_TRUE(tcp.Send(general));
        const auto first = tcp.Read(10);
        EXPECT_EQ(first.size(), 10u);
        const auto rest = tcp.Read(232);
        EXPECT_EQ(rest.size(), 232u);
    }

    // Refused, and closed at once.
    Command("configfault alpha none");
    // Under refuse, the connect fails at once with ECONNREFUSED.
    Command("configfault alpha refuse");
    {
        HostTcp tcp("10.77.0.10");
        EXPECT_EQ(tcp.error(), ECONNREFUSED);
    }
    Command("configfault alpha none");
    // Under close, the connect succeeds, and the server then closes without answering.
    Command("configfault alpha close");
    {
        HostTcp tcp("10.77.0.10");
        ASSERT_EQ(tcp.error(), 0);
        EXPECT_TRUE(tcp.Read(1).empty());
        EXPECT_TRUE(tcp.closed());
    }
    Command("configfault alpha none");
    {
        HostTcp tcp("10.77.0.10");
        ASSERT_EQ(tcp.error(), 0) << "listening again";
        ASSERT_TRUE(tcp.Send(general));
        EXPECT_EQ(tcp.Read(242).size(), 242u);
    }
    // An unknown fault name and an unknown server both make the command fail.
    EXPECT_FALSE(sim::RunCommand(Sim(), "configfault alpha explode").ok);
    EXPECT_FALSE(sim::RunCommand(Sim(), "configfault nobody none").ok);
}

TEST_F(SimConfigService, TheJournalKeepsNoSecret) {
    ASSERT_TRUE(Ask(0, "255.255.255.255", Login("A77010", "sim-admin", "Pw-Alpha-731")));
    ASSERT_TRUE(Ask(0, "255.255.255.255", Request("A77010", ConfigOpcode::REQUEST_ID_WIRELESS)));
    protocol::WirelessSettings w;
    protocol::SetText(w.wpaKey, "wpa-Written-4455");
    const auto written = protocol::EncodeWirelessSettings(w);
    ASSERT_TRUE(Ask(0, "255.255.255.255",
                    Request("A77010", ConfigOpcode::REQUEST_ID_WIRELESS, ConfigMode::Set,
                            std::span(written).first(protocol::kMacWirelessWriteSize))));
    HostTcp tcp("10.77.0.10");
    ASSERT_TRUE(tcp.Send(Login("A77010", "sim-admin", "Pw-Alpha-731")));
    ASSERT_EQ(tcp.Read(22).size(), 22u);

    const auto entries = Journal().Entries();
    // Both logins, the UDP one and the TCP one, are journaled as requests of the full request
    // size.
    const auto logins = std::count_if(entries.begin(), entries.end(), [](const sim::JournalEntry& e) {
        return e.kind == EntryKind::ConfigRequest && e.length == protocol::kConfigRequestSize &&
               protocol::DecodeConfigRequest(e.bytes)->opcode == ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    });
    EXPECT_EQ(logins, 2);
    // No entry's text or raw bytes may contain the login name, a password, or a wireless key,
    // whether configured or written.
    for (const auto& e : entries) {
        const std::string line = e.ToString();
        const std::string bytes(e.bytes.begin(), e.bytes.end());
        for (const char* secret : {"sim-admin", "Pw-Alpha-731", "wpa-Secret-8812", "wpa-Written-4455"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            EXPECT_EQ(bytes.find(secret), std::string::npos) << e.ToString();
        }
    }
}

}  // namespace
