// A simulated server that takes new settings restarts as a whole: its connections end, nothing of it listens
// while it restarts, and it comes back with its new name on the address its settings give it, where its
// configuration port, its bus, its web page and its discovery answers all are, and no longer on the old one.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;
using sim::EntryKind;
using sim_test::HostTcp;

constexpr const char* kOld = "10.77.0.10";
constexpr std::uint32_t kRestartMs = 30000;
constexpr std::uint16_t kBusPort = 20005;
constexpr std::uint16_t kWebPort = 80;

constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
server_id = A77010
name = SIM-ALPHA
restart_ms = 30000
bus_key_file = @KEY@
)";

std::vector<std::uint8_t> SetRequest(ConfigOpcode opcode, std::span<const std::uint8_t> block) {
    protocol::ConfigRequest r;
    r.serverId = {'A', '7', '7', '0', '1', '0'};
    r.opcode = opcode;
    r.mode = ConfigMode::Set;
    return protocol::EncodeConfigRequest(r, block);
}

std::vector<std::uint8_t> TcpIp(bool dhcp) {
    protocol::TcpIpSettings t;
    t.dhcp = dhcp ? 1 : 0;
    t.ipAddress = {10, 77, 0, 15};
    t.subnetMask = {255, 255, 255, 0};
    t.gateway = {10, 77, 0, 1};
    const auto b = protocol::EncodeTcpIpSettings(t);
    return SetRequest(ConfigOpcode::REQUEST_ID_TCPIP, b);
}

// General settings that no TCP/IP block follows: the name alone restarts the server.
std::vector<std::uint8_t> NameOnly(const char* name) {
    protocol::GeneralSettings g;
    protocol::SetText(g.serverName, name, g.serverName.size() - 1);
    g.extFlag = 0;
    const auto b = protocol::EncodeGeneralSettings(g);
    return SetRequest(ConfigOpcode::REQUEST_ID_GENERAL, b);
}

struct RestartCase {
    const char* name;
    std::vector<std::uint8_t> request;
    const char* backOn;  // the address it comes back on
    const char* backAs;  // the name it answers with then
};

class ServerRestart : public sim_test::BusFixture, public testing::WithParamInterface<RestartCase> {
  protected:
    void SetUp() override {
        sim_test::BusFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        clock_ = std::make_unique<runtime::VirtualClock>();
        Serve(kServers);
    }
    void TearDown() override {
        sim_test::BusFixture::TearDown();
        clock_.reset();
    }

    // The server's record as a probe over TCP to its configuration port gets it.
    std::optional<protocol::DiscoveryReply> ProbeOverTcp(const std::string& address) {
        HostTcp tcp(address);
        if (tcp.error() != 0 || !tcp.Send(sim_test::ProbeFrom(0))) {
            return std::nullopt;
        }
        const auto bytes = tcp.Read(protocol::kReplySize);
        if (bytes.size() != protocol::kReplySize) {
            return std::nullopt;
        }
        return protocol::DecodeReply(
            std::span<const std::uint8_t, protocol::kReplySize>(bytes.data(), bytes.size()));
    }

    // What a browser gets from the web port of `address` ("" when nothing answers).
    static std::string Page(const std::string& address) {
        HostTcp web(address, kWebPort);
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        if (web.error() != 0 ||
            !web.Send(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
            return "";
        }
        const auto answer = web.Read(4096);
        return std::string(answer.begin(), answer.end());
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
};

TEST_P(ServerRestart, TheWholeServerComesBackWhereItsSettingsSay) {
    const RestartCase& c = GetParam();
    auto host = Connect("THIS-PC", kOld);
    ASSERT_EQ(host->Handshake().failure(), protocol::HostHandshakeFailure::None);
    const auto from = Journal().NextSeq();

    // The set is answered, then the server ends the connection and every bus connection as it restarts.
    {
        HostTcp config(kOld);
        ASSERT_EQ(config.error(), 0);
        ASSERT_TRUE(config.Send(c.request));
        const auto reply = config.Read(protocol::kConfigReplySize);
        ASSERT_EQ(reply.size(), protocol::kConfigReplySize);
        EXPECT_EQ(protocol::DecodeConfigReply(reply)->status, protocol::kConfigStatusSuccess);
        EXPECT_TRUE(config.Read(1).empty());
        EXPECT_TRUE(config.closed()) << "the connection outlived the restart";
    }
    EXPECT_TRUE(host->WaitClosed()) << "the bus connection outlived the restart";
    ASSERT_TRUE(Journal().WaitFor(
        [](const sim::JournalEntry& e) {
            return e.kind == EntryKind::ConfigRequest && e.detail == "restarting for 30000 ms";
        },
        from));

    // While it restarts nothing of it listens, on either address.
    for (const char* address : {kOld, c.backOn}) {
        EXPECT_EQ(HostTcp(address).error(), ECONNREFUSED) << address << " configuration port";
        EXPECT_EQ(HostTcp(address, kBusPort).error(), ECONNREFUSED) << address << " bus port";
        EXPECT_EQ(HostTcp(address, kWebPort).error(), ECONNREFUSED) << address << " web port";
    }

    clock_->Advance(kRestartMs);
    const sim::Ipv4 back = *sim::ParseIpv4(c.backOn);
    // Each of its ports journals where it listens again.
    struct Port {
        const char* what;
        EntryKind kind;
        std::uint16_t port;
    };
    const Port ports[] = {{"configuration", EntryKind::ConfigConnection, protocol::kConfigTcpPort},
                          {"bus", EntryKind::BusListening, kBusPort},
                          {"web", EntryKind::WebListening, kWebPort}};
    for (const Port& p : ports) {
        const auto listening = Journal().WaitFor(
            [&](const sim::JournalEntry& e) {
                return e.kind == p.kind && e.detail.starts_with("listening again after the restart");
            },
            from);
        ASSERT_TRUE(listening) << "the " << p.what << " port never listened again";
        EXPECT_EQ(listening->peer, (sim::Endpoint{back, p.port})) << p.what;
    }

    // Back: configuration and bus on its address, and the record it gives there names it as it now is.
    const auto record = ProbeOverTcp(c.backOn);
    ASSERT_TRUE(record) << "no record from the configuration port of " << c.backOn;
    EXPECT_EQ(protocol::TextOf(record->name), c.backAs);
    EXPECT_EQ(record->senderIpv4, back);
    auto again = Connect("THIS-PC", c.backOn);
    EXPECT_EQ(again->Handshake().failure(), protocol::HostHandshakeFailure::None);
    const std::string page = Page(c.backOn);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << "no page on " << c.backOn << ": " << page;
    EXPECT_NE(page.find("<h1>" + std::string(c.backAs) + "</h1>"), std::string::npos) << page;
    if (std::string(c.backOn) != kOld) {
        EXPECT_EQ(HostTcp(kOld).error(), ECONNREFUSED) << "the configuration port stayed on the old address";
        EXPECT_EQ(HostTcp(kOld, kBusPort).error(), ECONNREFUSED) << "the bus stayed on the old address";
        EXPECT_EQ(HostTcp(kOld, kWebPort).error(), ECONNREFUSED) << "the web page stayed on the old address";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRestart,
    testing::Values(RestartCase{"StaticAddress", TcpIp(false), "10.77.0.15", "SIM-ALPHA"},
                    RestartCase{"DhcpKeepsItsAddress", TcpIp(true), kOld, "SIM-ALPHA"},
                    RestartCase{"NewName", NameOnly("RENAMED"), kOld, "RENAMED"}),
    [](const testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

}  // namespace
