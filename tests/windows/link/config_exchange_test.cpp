// The link's configuration exchanges with simulated servers, by UDP broadcast on both adapters and over TCP
// port 7305: login, the get of every settings block, sets read back, and the fallback from opcode 48 to 6.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "config_server_fixture.h"
#include "peer_udp.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "test_support/hex.h"

namespace {

using link_test::AsRead;
using link_test::ConfigWithServers;
using link_test::Id;
using link_test::kAlpha;
using link_test::kGamma;
using link_test::ServerUnderTest;
using link_test::Transport;
using protocol::ConfigOpcode;
using sim::SettingsBlock;

// One way of reaching one server. The tests loop over kRoutes so that each check runs on both
// transports and both adapters. server points at one of the shared kAlpha or kGamma descriptions.
struct Route {
    Transport transport;
    const ServerUnderTest* server;
};

// alpha is reached through adapter 0 and gamma through adapter 1; both over TCP as well.
const Route kRoutes[] = {
    {Transport::Udp, &kAlpha},
    {Transport::Udp, &kGamma},
    {Transport::Tcp, &kAlpha},
    {Transport::Tcp, &kGamma},
};

// Builds the SCOPED_TRACE label from the transport name and the server label, so a failure names
// its route.
std::string RouteName(const Route& r) {
    return std::string(link_test::TransportName(r.transport)) + " " + r.server->label;
}

// Copies an encoded block into a vector so it can be compared with == against what Held returns,
// without printing either side.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> b) {
    return {b.begin(), b.end()};
}

// Another host on the link of h0: a plain socket that logs in with its own MAC, to take the server's session.
int LoginAsAnotherHost(const ServerUnderTest& server) {
    // Port 0 lets the system pick the source port; the server answers to that socket, which is
    // what Receive waits on.
    link_test::PlainUdpSocket other(link_test::PlainUdpSocket::Side::Host, "10.77.0.1", 0);
    // Every local failure (bind, send, a missing reply or one of the wrong size) returns -2, which
    // makes the caller's ASSERT_EQ against success fail.
    if (!other.bound()) {
        return -2;
    }
    protocol::ConfigRequest request;
    request.serverId = Id(server.id);
    request.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    // The server ties the session to this sender MAC, so the link, logging in afterwards, finds
    // the session taken.
    request.senderMac = {0x02, 0x00, 0x00, 0x99, 0x00, 0x01};
    protocol::SetText(request.userName, server.user);
    protocol::SetText(request.password, server.password);
    const auto bytes = protocol::EncodeConfigRequest(request);
    if (!other.SendTo(server.address, protocol::kDiscoveryPort, std::string(bytes.begin(), bytes.end()))) {
        return -2;
    }
    const auto reply = other.Receive();
    if (!reply || reply->bytes.size() != protocol::kConfigReplySize) {
        return -2;
    }
    // Only a reply of exactly kConfigReplySize bytes reaches the decode, and its status is
    // returned as the login's result.
    return protocol::DecodeConfigReply(reply->bytes)->status;
}

TEST_F(ConfigWithServers, LoginAnswersRightWrongAndAlreadyLoggedIn) {
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(RouteName(r));
        std::string error;
        // Ending the session first keeps a login left over from an earlier route from answering
        // "already logged in".
        ASSERT_TRUE(Side().EndLoginSession(r.server->label, error)) << error;
        Use(r.transport, *r.server);
        const auto id = Id(r.server->id);
        // A wrong password and a wrong user name both give the same status, so the answer does not
        // reveal which part was wrong.
        EXPECT_EQ(ServerLogin(id, r.server->user, "not-the-password"),
                  protocol::kLoginStatusBadNameOrPassword);
        EXPECT_EQ(ServerLogin(id, "someone-else", r.server->password),
                  protocol::kLoginStatusBadNameOrPassword);
        EXPECT_EQ(ServerLogin(id, r.server->user, r.server->password), protocol::kConfigStatusSuccess);
        EXPECT_EQ(ServerLogin(id, r.server->user, r.server->password), protocol::kConfigStatusSuccess)
            << "the host that holds the session logs in again";
    }
    // Another host holds alpha's session: the link is told that someone is logged in already, until the
    // session ends.
    std::string error;
    // The session is freed so the other host can take it; the assert on its success keeps the
    // later checks from testing an empty premise.
    ASSERT_TRUE(Side().EndLoginSession("alpha", error));
    ASSERT_EQ(LoginAsAnotherHost(kAlpha), protocol::kConfigStatusSuccess);
    for (const Transport t : {Transport::Udp, Transport::Tcp}) {
        SCOPED_TRACE(link_test::TransportName(t));
        Use(t, kAlpha);
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password),
                  protocol::kLoginStatusAlreadyLoggedIn);
        // With the session held elsewhere, a wrong password still reads as bad name or password,
        // not as already logged in.
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, "wrong"), protocol::kLoginStatusBadNameOrPassword);
    }
    // Once the other host's session is ended, the link's own login succeeds again.
    ASSERT_TRUE(Side().EndLoginSession("alpha", error));
    EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), protocol::kConfigStatusSuccess);
}

// A login carries the password: it goes to the server's own address once discovery has heard the server, and
// is broadcast only while the server is not known. Other requests stay broadcasts.
TEST_F(ConfigWithServers, ALoginGoesOnlyToTheAddressDiscoveryKnows) {
    // This runs before Discover, so the first login has no known address and must be broadcast.
    Use(Transport::Udp, kAlpha);
    const auto logins = [this](const ServerUnderTest& server, std::uint64_t from) {
        return Requests(server.label, ConfigOpcode::REQUEST_ID_USER_PASSWORD, from);
    };
    // NextSeq marks where this step's journal entries begin, so requests from earlier steps are
    // not counted.
    std::uint64_t from = Journal().NextSeq();
    ASSERT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), protocol::kConfigStatusSuccess);
    auto seen = logins(kAlpha, from);
    ASSERT_FALSE(seen.empty());
    // front() is the first sending of this login, made while the server was still unheard.
    EXPECT_TRUE(seen.front().broadcast) << "not heard yet: broadcast";

    // After Discover both servers are known. Every login sending, resends included, must then be
    // unicast, which is why the loop checks each entry.
    Discover();
    for (const ServerUnderTest* server : {&kAlpha, &kGamma}) {
        SCOPED_TRACE(server->label);
        from = Journal().NextSeq();
        ASSERT_EQ(ServerLogin(Id(server->id), server->user, server->password),
                  protocol::kConfigStatusSuccess);
        seen = logins(*server, from);
        ASSERT_FALSE(seen.empty());
        for (const auto& e : seen) {
            EXPECT_FALSE(e.broadcast) << e.ToString();
        }
    }
    from = Journal().NextSeq();
    protocol::GeneralSettings general;
    ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
    // The filter takes any config request to alpha since from. The first, a get carrying no
    // password, stays a broadcast even though the server is now known.
    const auto gets = Journal().Matching(
        [](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::ConfigRequest && e.server == "alpha";
        },
        from);
    ASSERT_FALSE(gets.empty());
    EXPECT_TRUE(gets.front().broadcast);
}

TEST_F(ConfigWithServers, EveryBlockReadsAsTheServerHoldsIt) {
    // Bytes past what a UDP answer carries are set at the server, so that the zero fill shows.
    for (const ServerUnderTest* s : {&kAlpha, &kGamma}) {
        // The held blocks are rewritten with extFlag 1 and a fill in unused, so the bytes a UDP
        // answer cannot carry differ from zero.
        auto general = *protocol::DecodeGeneralSettings(Held(s->label, SettingsBlock::General));
        general.extFlag = 1;
        general.unused.fill(0xA5);
        Hold(s->label, SettingsBlock::General, protocol::EncodeGeneralSettings(general));
        auto tcpip = *protocol::DecodeTcpIpSettings(Held(s->label, SettingsBlock::TcpIp));
        tcpip.extFlag = 1;
        tcpip.unused.fill(0x5A);
        Hold(s->label, SettingsBlock::TcpIp, protocol::EncodeTcpIpSettings(tcpip));
    }
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(RouteName(r));
        Use(r.transport, *r.server);
        const auto id = Id(r.server->id);
        // Over UDP the expected block is AsRead of the held one, cut to the size a UDP answer
        // carries. Over TCP the whole held block must come back.
        const bool udp = r.transport == Transport::Udp;

        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(id, general), 0);
        const auto heldGeneral = Held(r.server->label, SettingsBlock::General);
        EXPECT_EQ(test_support::Hex(protocol::EncodeGeneralSettings(general)),
                  test_support::Hex(udp ? AsRead(heldGeneral, protocol::kMacGeneralReadSize) : heldGeneral));

        protocol::TcpIpSettings tcpip;
        ASSERT_EQ(QueryTcpIp(id, tcpip), 0);
        const auto heldTcpIp = Held(r.server->label, SettingsBlock::TcpIp);
        EXPECT_EQ(test_support::Hex(protocol::EncodeTcpIpSettings(tcpip)),
                  test_support::Hex(udp ? AsRead(heldTcpIp, protocol::kMacTcpIpSize) : heldTcpIp));

        protocol::ProtocolSettings services;
        ASSERT_EQ(QueryServices(id, services), 0);
        // The services block is compared whole on every route.
        EXPECT_EQ(test_support::Hex(protocol::EncodeProtocolSettings(services)),
                  test_support::Hex(Held(r.server->label, SettingsBlock::Services)));

        // The wireless block holds a key: compared without printing it.
        protocol::WirelessSettings wireless;
        ASSERT_EQ(QueryWireless(id, wireless), 0);
        EXPECT_TRUE(Bytes(protocol::EncodeWirelessSettings(wireless)) ==
                    Held(r.server->label, SettingsBlock::Wireless));
    }
}

TEST_F(ConfigWithServers, ASetIsReadBackAsWritten) {
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(RouteName(r));
        Use(r.transport, *r.server);
        const auto id = Id(r.server->id);
        const bool udp = r.transport == Transport::Udp;
        const std::string name = std::string("SET-") + link_test::TransportName(r.transport);

        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(id, general), 0);
        protocol::SetText(general.serverName, name);
        protocol::SetText(general.workgroup, "OFFICE-7");
        general.codePage = 4;
        ASSERT_EQ(SetGeneral(id, general), 0);
        // No set is waited for: its answer, left behind, must not be taken for the next request's.
        protocol::GeneralSettings again;
        ASSERT_EQ(QueryGeneral(id, again), 0);
        // The read that follows the set must return the written block byte for byte, which also
        // shows that the set's late answer was not taken for it.
        EXPECT_EQ(test_support::Hex(protocol::EncodeGeneralSettings(again)),
                  test_support::Hex(protocol::EncodeGeneralSettings(general)));
        // Over UDP only the first kMacGeneralReadSize bytes held at the server are compared with
        // the written block. Over TCP the whole block is compared.
        const auto written = protocol::EncodeGeneralSettings(general);
        const auto held = Held(r.server->label, SettingsBlock::General);
        EXPECT_EQ(
            test_support::Hex(std::span(held).first(udp ? protocol::kMacGeneralReadSize : held.size())),
            test_support::Hex(std::span(written).first(udp ? protocol::kMacGeneralReadSize : held.size())));

        protocol::TcpIpSettings tcpip;
        ASSERT_EQ(QueryTcpIp(id, tcpip), 0);
        // A new gateway, DHCP on and a 24-hour lease must all survive the round trip.
        tcpip.gateway = {10, 0, 0, 254};
        tcpip.dhcp = 1;
        tcpip.leaseTime = 86400;
        ASSERT_EQ(SetTcpIp(id, tcpip), 0);
        protocol::TcpIpSettings tcpipAgain;
        ASSERT_EQ(QueryTcpIp(id, tcpipAgain), 0);
        EXPECT_EQ(test_support::Hex(protocol::EncodeTcpIpSettings(tcpipAgain)),
                  test_support::Hex(protocol::EncodeTcpIpSettings(tcpip)));
    }
}

// Only extFlag 1 picks the _EXT write opcodes; 0 and 2 both pick the plain ones.
TEST_F(ConfigWithServers, TheExtendedFlagChoosesTheWriteOpcode) {
    struct Case {
        std::int32_t extFlag;
        ConfigOpcode general;
        ConfigOpcode tcpip;
    };
    const Case cases[] = {
        {0, ConfigOpcode::REQUEST_ID_GENERAL, ConfigOpcode::REQUEST_ID_TCPIP},
        {1, ConfigOpcode::REQUEST_ID_GENERAL_EXT, ConfigOpcode::REQUEST_ID_TCPIP_EXT},
        {2, ConfigOpcode::REQUEST_ID_GENERAL, ConfigOpcode::REQUEST_ID_TCPIP},
    };
    // TCP only, so the journal shows each set exactly once.
    Use(Transport::Tcp, kAlpha);
    const auto id = Id(kAlpha.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extFlag);
        const auto from = Journal().NextSeq();
        protocol::GeneralSettings general;
        general.extFlag = c.extFlag;
        protocol::SetText(general.serverName, "EXT-" + std::to_string(c.extFlag));
        ASSERT_EQ(SetGeneral(id, general), 0);
        protocol::TcpIpSettings tcpip;
        tcpip.extFlag = c.extFlag;
        tcpip.ipAddress = {10, 77, 0, 10};
        ASSERT_EQ(SetTcpIp(id, tcpip), 0);
        // A get behind the sets: once it is answered, the server has taken both sets in.
        protocol::ProtocolSettings services;
        ASSERT_EQ(QueryServices(id, services), 0);
        // Exactly one request of each expected opcode, and none of the other, since the cases
        // check the counts against from.
        EXPECT_EQ(Requests("alpha", c.general, from).size(), 1u);
        EXPECT_EQ(Requests("alpha", c.tcpip, from).size(), 1u);
        // The server holds exactly the encoded blocks, extFlag included.
        EXPECT_TRUE(Held("alpha", SettingsBlock::General) == Bytes(protocol::EncodeGeneralSettings(general)));
        EXPECT_TRUE(Held("alpha", SettingsBlock::TcpIp) == Bytes(protocol::EncodeTcpIpSettings(tcpip)));
    }
}

TEST_F(ConfigWithServers, ServicesFallBackToOpcode6WhenOpcode48GetsNoAnswer) {
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(RouteName(r));
        Use(r.transport, *r.server);
        const auto id = Id(r.server->id);

        // A server that answers 48 is asked nothing else.
        SetFault(r.server->label, "none");
        auto from = Journal().NextSeq();
        protocol::ProtocolSettings services;
        ASSERT_EQ(QueryServices(id, services), 0);
        // REQUEST_ID_SERVICE is opcode 6. When 48 is answered, no request with 6 may appear.
        EXPECT_EQ(Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE, from).size(), 0u);

        // An older server leaves 48 unanswered and is asked with 6, whose answer is taken.
        auto held = *protocol::DecodeProtocolSettings(Held(r.server->label, SettingsBlock::Services));
        // sanePort 7777 marks the held block, so the answer to 6 can be told apart from a zero
        // block.
        held.sanePort = 7777;
        Hold(r.server->label, SettingsBlock::Services, protocol::EncodeProtocolSettings(held));
        SetFault(r.server->label, "no-answer 48");
        from = Journal().NextSeq();
        services = {};
        ASSERT_EQ(QueryServices(id, services), 0);
        EXPECT_EQ(services.sanePort, 7777u);
        EXPECT_EQ(test_support::Hex(protocol::EncodeProtocolSettings(services)),
                  test_support::Hex(Held(r.server->label, SettingsBlock::Services)));
        EXPECT_FALSE(Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE_EXT, from).empty());
        EXPECT_FALSE(Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE, from).empty());
        const auto withheld =
            Journal().Matching(sim::OfKind(sim::EntryKind::ConfigReplyWithheld, r.server->label), from);
        // Each 48 sending, resends included, has one withheld entry, so none of them was answered.
        EXPECT_EQ(withheld.size(),
                  Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE_EXT, from).size());

        // A server that answers 48 with a failure is not asked with 6: the status comes back as it came, with
        // a zero block.
        SetFault(r.server->label, "none");
        // Each fault change starts with "none", so the status fault replaces the no-answer one
        // rather than adding to it.
        SetFault(r.server->label, "status 48 -1");
        from = Journal().NextSeq();
        // ftpPort 99 is planted so the zero-block check proves the failed read cleared the
        // caller's struct.
        services.ftpPort = 99;
        EXPECT_EQ(QueryServices(id, services), -1);
        EXPECT_TRUE(services == protocol::ProtocolSettings{});
        // Exactly one 48 request and no 6: a failure status ends the read without a fallback.
        EXPECT_EQ(Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE_EXT, from).size(), 1u);
        EXPECT_TRUE(Requests(r.server->label, ConfigOpcode::REQUEST_ID_SERVICE, from).empty());
        SetFault(r.server->label, "status 48 7");
        // The status comes back as it came, here 7, not mapped to -1.
        EXPECT_EQ(QueryServices(id, services), 7);
        EXPECT_TRUE(services == protocol::ProtocolSettings{});
        SetFault(r.server->label, "none");
        // 48 goes unanswered again, so that together with "no-answer 6" neither opcode is
        // answered.
        SetFault(r.server->label, "no-answer 48");

        // Neither answered: the whole read fails and leaves a zero block.
        SetFault(r.server->label, "no-answer 6");
        // ExpectNoAnswer and ExpectAnswers bracket the one read that is meant to go unanswered.
        ExpectNoAnswer();
        services.ftpPort = 99;
        EXPECT_EQ(QueryServices(id, services), -1);
        EXPECT_TRUE(services == protocol::ProtocolSettings{});
        ExpectAnswers();
        // The faults are cleared so the next route starts from a server that answers everything.
        SetFault(r.server->label, "none");
    }
}

}  // namespace
