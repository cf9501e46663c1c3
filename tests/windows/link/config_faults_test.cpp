// What the link makes of a server that answers wrongly on the configuration protocol: each fault ends in the
// failure result, or in the right answer, never in a wrong one. Replies from strangers and for other servers
// are passed over, and a reply left in a TCP stream is never taken for a later request's answer.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config_server_fixture.h"
#include "peer_udp.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "runtime/trace.h"
#include "test_support/hex.h"

namespace {

using link_test::ConfigWithServers;
using link_test::Id;
using link_test::kAlpha;
using link_test::kBeta;
using link_test::Transport;
using protocol::ConfigOpcode;
using sim::SettingsBlock;

// Closes a descriptor of plain calls when the test leaves, however it leaves.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string NameOf(const protocol::GeneralSettings& g) {
    return protocol::TextOf(g.serverName);
}

class ConfigServerFaults : public ConfigWithServers {
  protected:
    // The general block the server holds, renamed.
    void Rename(const char* server, const char* name) {
        auto g = *protocol::DecodeGeneralSettings(Held(server, SettingsBlock::General));
        protocol::SetText(g.serverName, name);
        Hold(server, SettingsBlock::General, protocol::EncodeGeneralSettings(g));
    }
};

TEST_F(ConfigServerFaults, AnswersThatNameAnotherServerOrComeFromAnotherAddressAreNeverTaken) {
    Discover();  // the link now knows alpha at 10.77.0.10
    struct Case {
        const char* fault;
        Transport transport;
    };
    const Case cases[] = {
        {"wrong-id", Transport::Udp},
        {"wrong-id B77011", Transport::Udp},  // an answer for beta, from alpha's address
        {"wrong-id", Transport::Tcp},
        {"from 10.77.0.19", Transport::Udp},  // right identity, from an address that is not alpha's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + link_test::TransportName(c.transport));
        Use(c.transport, kAlpha);
        SetFault("alpha", "none");
        SetFault("alpha", c.fault);
        const auto from = Journal().NextSeq();
        protocol::GeneralSettings general;
        protocol::SetText(general.serverName, "LEFT-OVER");
        ExpectNoAnswer();
        EXPECT_EQ(QueryGeneral(Id(kAlpha.id), general), -1);
        ExpectAnswers();
        EXPECT_TRUE(general == protocol::GeneralSettings{}) << "a failed read leaves a zero block";
        EXPECT_FALSE(Journal().Matching(sim::OfKind(sim::EntryKind::ConfigReplySent, "alpha"), from).empty())
            << "the server did answer";
    }
    // Without the fault the same link reads the block at once.
    SetFault("alpha", "none");
    Use(Transport::Udp, kAlpha);
    protocol::GeneralSettings general;
    EXPECT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
}

TEST_F(ConfigServerFaults, ForgedRepliesAheadOfTheRealOneArePassedOver) {
    Discover();
    Rename("alpha", "REAL-ALPHA");
    // alpha answers a little late on the virtual clock; the forgeries are on the wire before the request.
    SetFault("alpha", "late 300");
    auto forged = [](const char* id, ConfigOpcode opcode, const char* name) {
        protocol::ConfigReply header;
        header.serverId = Id(id);
        header.opcode = opcode;
        protocol::GeneralSettings g;
        protocol::SetText(g.serverName, name);
        const auto block = protocol::EncodeGeneralSettings(g);
        const auto bytes =
            protocol::EncodeConfigReply(header, std::span(block).first(protocol::kMacGeneralReadSize));
        return std::string(bytes.begin(), bytes.end());
    };
    link_test::PlainUdpSocket stranger(link_test::PlainUdpSocket::Side::Peer, "10.77.0.19", 0);
    link_test::PlainUdpSocket alphaAddress(link_test::PlainUdpSocket::Side::Peer, kAlpha.address, 0);
    link_test::PlainUdpSocket betaAddress(link_test::PlainUdpSocket::Side::Peer, kBeta.address, 0);
    ASSERT_TRUE(stranger.bound() && alphaAddress.bound() && betaAddress.bound());
    ASSERT_TRUE(
        stranger.SendTo("10.77.0.1", 7443, forged(kAlpha.id, ConfigOpcode::REQUEST_ID_GENERAL, "STRANGER")));
    ASSERT_TRUE(betaAddress.SendTo("10.77.0.1", 7443,
                                   forged(kAlpha.id, ConfigOpcode::REQUEST_ID_GENERAL, "BETA-ADDR")));
    ASSERT_TRUE(alphaAddress.SendTo("10.77.0.1", 7443,
                                    forged(kBeta.id, ConfigOpcode::REQUEST_ID_GENERAL, "FOR-BETA")));
    ASSERT_TRUE(alphaAddress.SendTo("10.77.0.1", 7443,
                                    forged(kAlpha.id, ConfigOpcode::REQUEST_ID_TCPIP, "OTHER-OP")));
    ASSERT_TRUE(alphaAddress.SendTo("10.77.0.1", 7443,
                                    forged("\0\0\0\0\0\0", ConfigOpcode::REQUEST_ID_GENERAL, "NO-ID")));

    Use(Transport::Udp, kAlpha);
    protocol::GeneralSettings general;
    ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
    EXPECT_EQ(NameOf(general), "REAL-ALPHA");
}

TEST_F(ConfigServerFaults, AnAnswerSplitOverTwoWritesIsReadWhole) {
    Rename("alpha", "SPLIT-ALPHA");
    Use(Transport::Tcp, kAlpha);
    clock_->SetUiWaitGrace(2000);  // the second write comes 20 ms after the first, in real time
    for (const char* split : {"split 5", "split 22", "split 100", "split 4000"}) {
        SCOPED_TRACE(split);
        SetFault("alpha", split);
        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
        EXPECT_EQ(test_support::Hex(protocol::EncodeGeneralSettings(general)),
                  test_support::Hex(Held("alpha", SettingsBlock::General)));
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), 0);
    }
}

TEST_F(ConfigServerFaults, ALateAnswerWithinTheAttemptsIsTakenAndAfterThemTheReadFails) {
    Rename("alpha", "LATE-ALPHA");
    for (const Transport t : {Transport::Udp, Transport::Tcp}) {
        SCOPED_TRACE(link_test::TransportName(t));
        Use(t, kAlpha);
        // Later than one attempt's wait, well within all of them: the answer to an earlier sending of the
        // same request is the answer.
        SetFault("alpha", "late 1500");
        protocol::GeneralSettings general;
        ASSERT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
        EXPECT_EQ(NameOf(general), "LATE-ALPHA");
        // Later than all attempts together: the read fails.
        Use(t, kAlpha);
        SetFault("alpha", "late 60000");
        protocol::TcpIpSettings tcpip;
        EXPECT_EQ(QueryTcpIp(Id(kAlpha.id), tcpip), -1);
        EXPECT_TRUE(tcpip == protocol::TcpIpSettings{});
        SetFault("alpha", "none");
        clock_->Advance(60000);  // the late answers go out now, to a link that stopped waiting for them
    }
}

TEST_F(ConfigServerFaults, AnswersLeftInTheTcpStreamAreNeverTakenForALaterRequest) {
    Rename("alpha", "OLD-NAME");
    Use(Transport::Tcp, kAlpha);
    const auto id = Id(kAlpha.id);
    // Each answer comes 1.5 s after its request: the first read takes the answer to its first sending, and
    // the answers to its later sendings stay in the stream, behind which the set and the next get are
    // answered.
    SetFault("alpha", "late 1500");
    protocol::GeneralSettings general;
    ASSERT_EQ(QueryGeneral(id, general), 0);
    ASSERT_EQ(NameOf(general), "OLD-NAME");
    protocol::SetText(general.serverName, "NEW-NAME");
    ASSERT_EQ(SetGeneral(id, general), 0);
    protocol::GeneralSettings again;
    ASSERT_EQ(QueryGeneral(id, again), 0);
    EXPECT_EQ(NameOf(again), "NEW-NAME") << "an answer to the read before the set was taken";

    // A read that gave up entirely leaves every one of its answers to come; the next request, of another
    // block, passes over all of them.
    SetFault("alpha", "late 60000");
    protocol::TcpIpSettings tcpip;
    ASSERT_EQ(QueryTcpIp(id, tcpip), -1);
    SetFault("alpha", "none");
    clock_->Advance(60000);
    protocol::GeneralSettings third;
    ASSERT_EQ(QueryGeneral(id, third), 0);
    EXPECT_EQ(NameOf(third), "NEW-NAME");
    protocol::TcpIpSettings tcpipAgain;
    ASSERT_EQ(QueryTcpIp(id, tcpipAgain), 0);
    EXPECT_EQ(test_support::Hex(protocol::EncodeTcpIpSettings(tcpipAgain)),
              test_support::Hex(Held("alpha", SettingsBlock::TcpIp)));
}

TEST_F(ConfigServerFaults, ShortBlocksOverTcpReadWithZerosAndTheConnectionServesOn) {
    // Bytes past what the short answers carry are set at the server, so that the zero fill shows.
    auto held = *protocol::DecodeGeneralSettings(Held("alpha", SettingsBlock::General));
    held.unused.fill(0xA5);
    Hold("alpha", SettingsBlock::General, protocol::EncodeGeneralSettings(held));
    auto heldTcpIp = *protocol::DecodeTcpIpSettings(Held("alpha", SettingsBlock::TcpIp));
    heldTcpIp.unused.fill(0x5A);
    Hold("alpha", SettingsBlock::TcpIp, protocol::EncodeTcpIpSettings(heldTcpIp));
    const auto general =
        link_test::AsRead(Held("alpha", SettingsBlock::General), protocol::kMacGeneralReadSize);
    const auto tcpip = link_test::AsRead(Held("alpha", SettingsBlock::TcpIp), protocol::kMacTcpIpSize);
    const auto id = Id(kAlpha.id);
    // At once, and 1.5 s after each request: then the answers to the later sendings of a read stay in the
    // stream, short too, and none of them may be taken for a later request's answer.
    for (const char* timing : {"late 0", "late 1500"}) {
        SCOPED_TRACE(timing);
        SetFault("alpha", "none");
        SetFault("alpha", "short-blocks");
        SetFault("alpha", timing);
        Use(Transport::Tcp, kAlpha);
        ASSERT_EQ(ServerLogin(id, kAlpha.user, kAlpha.password), 0);
        for (int round = 0; round < 2; ++round) {
            protocol::GeneralSettings readGeneral;
            ASSERT_EQ(QueryGeneral(id, readGeneral), 0);
            EXPECT_EQ(test_support::Hex(protocol::EncodeGeneralSettings(readGeneral)),
                      test_support::Hex(general));
            protocol::TcpIpSettings readTcpIp;
            ASSERT_EQ(QueryTcpIp(id, readTcpIp), 0);
            EXPECT_EQ(test_support::Hex(protocol::EncodeTcpIpSettings(readTcpIp)), test_support::Hex(tcpip));
        }
        // A whole block after the short ones still reads whole.
        protocol::ProtocolSettings services;
        ASSERT_EQ(QueryServices(id, services), 0);
        EXPECT_EQ(test_support::Hex(protocol::EncodeProtocolSettings(services)),
                  test_support::Hex(Held("alpha", SettingsBlock::Services)));
        SetFault("alpha", "none");
        clock_->Advance(60000);  // answers still held back go out now
    }
}

TEST_F(ConfigServerFaults, AnswersLongerThanTheirBlocksAreReadAsFarAsTheBlocksGo) {
    // A server whose blocks grew puts bytes behind each block, its login's and its sets' answers too. The
    // link reads the blocks it knows, over either transport, and a TCP connection serves on: the bytes behind
    // an answer are not taken for the next one.
    const auto id = Id(kAlpha.id);
    struct Case {
        Transport transport;
        const char* longAnswers;
        const char* split;  // nullptr: each answer in one write
    };
    const Case cases[] = {
        {Transport::Udp, "long-answers 40", nullptr},
        {Transport::Tcp, "long-answers 5", nullptr},       // less than a reply header behind each answer
        {Transport::Tcp, "long-answers 300", nullptr},     // more than a whole block of some opcodes
        {Transport::Tcp, "long-answers 40", "split 242"},  // what lies behind comes in a write of its own
    };
    clock_->SetUiWaitGrace(2000);  // a split answer's second write comes 20 ms later, in real time
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(link_test::TransportName(c.transport)) + " " + c.longAnswers + " " +
                     (c.split != nullptr ? c.split : ""));
        Rename("alpha", "GROWN-ALPHA");
        SetFault("alpha", "none");
        SetFault("alpha", c.longAnswers);
        if (c.split != nullptr) {
            SetFault("alpha", c.split);
        }
        Use(c.transport, kAlpha);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(ServerLogin(id, kAlpha.user, kAlpha.password), 0);
            protocol::ProtocolSettings services;
            ASSERT_EQ(QueryServices(id, services), 0);
            EXPECT_EQ(test_support::Hex(protocol::EncodeProtocolSettings(services)),
                      test_support::Hex(Held("alpha", SettingsBlock::Services)));
            protocol::WirelessSettings wireless;
            ASSERT_EQ(QueryWireless(id, wireless), 0);
            EXPECT_EQ(test_support::Hex(protocol::EncodeWirelessSettings(wireless)),
                      test_support::Hex(Held("alpha", SettingsBlock::Wireless)));
        }
        if (c.transport == Transport::Tcp) {
            // Over TCP the general block comes whole; a set's answer has bytes behind it too.
            protocol::GeneralSettings general;
            ASSERT_EQ(QueryGeneral(id, general), 0);
            EXPECT_EQ(test_support::Hex(protocol::EncodeGeneralSettings(general)),
                      test_support::Hex(Held("alpha", SettingsBlock::General)));
            protocol::SetText(general.serverName, "NEWER-ALPHA");
            ASSERT_EQ(SetGeneral(id, general), 0);
            protocol::GeneralSettings again;
            ASSERT_EQ(QueryGeneral(id, again), 0);
            EXPECT_EQ(NameOf(again), "NEWER-ALPHA");
        }
    }
}

TEST_F(ConfigServerFaults, ARefusedOrAtOnceClosedConnectionEndsInFailure) {
    SetFault("alpha", "refuse");
    const int refused = ConnectConfigPort(kAlpha.address, 5);
    EXPECT_TRUE(refused == -7 || refused == -8) << refused;

    SetFault("alpha", "none");
    SetFault("alpha", "close");
    const int s = ConnectConfigPort(kAlpha.address, 5);
    ASSERT_GT(s, 0) << "the connection is accepted before it is closed";
    SocketTable[kConfigSocketSlot] = static_cast<win::SOCKET>(s);
    CurrentSocketIndex = kConfigSocketSlot;
    protocol::GeneralSettings general;
    EXPECT_EQ(QueryGeneral(Id(kAlpha.id), general), -1);
    EXPECT_TRUE(general == protocol::GeneralSettings{});
    // The stream is gone: every later transaction on it fails at once, a set included.
    runtime::TraceCapture trace;
    EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), -1);
    EXPECT_EQ(SetGeneral(Id(kAlpha.id), general), -1);
    EXPECT_TRUE(trace.Contains("connect again"));

    // A new connection serves again.
    SetFault("alpha", "none");
    Use(Transport::Tcp, kAlpha);
    EXPECT_EQ(QueryGeneral(Id(kAlpha.id), general), 0);
}

TEST_F(ConfigServerFaults, AnAnswerThatCannotBeCutEndsTheConnectionsUse) {
    // A scripted peer on another address of the servers' side answers the first request with bytes whose end
    // no reader can tell: a header of an opcode without a known length, or a header cut short. Every later
    // request gets a whole, well-formed answer; none may be taken, since the stream can no longer be cut.
    protocol::ConfigReply unknown;
    unknown.serverId = Id(kAlpha.id);
    unknown.opcode = static_cast<ConfigOpcode>(77);
    const auto unknownBytes = protocol::EncodeConfigReply(unknown);
    protocol::ConfigReply general;
    general.serverId = Id(kAlpha.id);
    general.opcode = ConfigOpcode::REQUEST_ID_GENERAL;
    const std::vector<std::uint8_t> wholeBlock(protocol::kGeneralSettingsSize, 0x47);
    const auto wholeBytes = protocol::EncodeConfigReply(general, wholeBlock);

    struct Case {
        const char* what;
        std::span<const std::uint8_t> first;
    };
    const Case cases[] = {{"unknown opcode", unknownBytes},
                          {"a cut header", std::span<const std::uint8_t>(wholeBytes).first(10)}};
    const std::string address = "10.77.0.18";
    // The first answer is read within the first attempt's wait (the peer sends it at once), so that the
    // second answer cannot complete it.
    clock_->SetUiWaitGrace(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnedFd listener;
        test_support::RunInPeerNamespace([&] {
            listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            const sockaddr_in local = link_test::Endpoint(address, protocol::kConfigTcpPort);
            ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
            ASSERT_EQ(::listen(listener.fd, 1), 0);
        });
        const int s = ConnectConfigPort(address, 5);
        ASSERT_GT(s, 0);
        SocketTable[kConfigSocketSlot] = static_cast<win::SOCKET>(s);
        CurrentSocketIndex = kConfigSocketSlot;
        const OwnedFd peer{::accept(listener.fd, nullptr, nullptr)};
        ASSERT_GE(peer.fd, 0);
        // Answers each 52-byte request as it comes, until the link closes the connection.
        int requests = 0;
        std::thread responder([&] {
            std::array<std::uint8_t, protocol::kConfigRequestSize> request{};
            for (;;) {
                std::size_t got = 0;
                while (got < request.size()) {
                    const ssize_t n = ::recv(peer.fd, request.data() + got, request.size() - got, 0);
                    if (n <= 0) {
                        return;
                    }
                    got += static_cast<std::size_t>(n);
                }
                const auto answer = requests++ == 0 ? c.first : std::span<const std::uint8_t>(wholeBytes);
                ::send(peer.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        });
        protocol::GeneralSettings read;
        EXPECT_EQ(QueryGeneral(Id(kAlpha.id), read), -1);
        EXPECT_TRUE(read == protocol::GeneralSettings{});
        EXPECT_EQ(QueryGeneral(Id(kAlpha.id), read), -1);
        EXPECT_EQ(ServerLogin(Id(kAlpha.id), kAlpha.user, kAlpha.password), -1);
        CloseConfigPort(SocketTable[kConfigSocketSlot].exchange(0));
        responder.join();
        EXPECT_EQ(requests, 1) << "nothing is sent on a stream that lost its framing";
    }
}

}  // namespace
