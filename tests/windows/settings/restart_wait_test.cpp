// The restart wait: after its 100 s it asks the server by the discovery probe, from the adapter sockets, and
// reports whether that server (by its identity) answered.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host_socket.h"
#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "settings_fixture.h"

namespace {

using link_test::kAlpha;
using link_test::kBeta;
using settings_test::ClearEdit;
using settings_test::SettingsWithServers;
using settings_test::TypeInto;

// The restart wait played on the virtual clock in step with its thread.
class RestartWaitPlayer : public SettingsWithServers {
  protected:
    // Plays the open wait to its end: a round of its wait (200 ms) once it sleeps in it, and, when no answer
    // is expected, a receive's time-out (700 ms) once it waits in a receive. When the server is expected to
    // answer the clock never moves past a receive, so that the reply, which comes in real time, always finds
    // it still waiting.
    std::string PlayToEnd(bool answers) {
        test_support::WaitUntil(
            [&] {
                if (RestartingDlg->CloseBtn->Enabled()) {
                    return true;
                }
                vcl::Application->ProcessMessages();
                const std::uint64_t now = clock_->Now();
                if (clock_->WaitsEndingAt(now + kRestartWaitRoundMs) > 0) {
                    clock_->Advance(kRestartWaitRoundMs);
                } else if (!answers && clock_->WaitsEndingAt(now + kReceiveTimeoutMs) > 0) {
                    clock_->Advance(kReceiveTimeoutMs);
                }
                return false;
            },
            std::chrono::seconds(60), kPlayStep);
        return WaitOutRestart(*RestartingDlg);
    }

    static constexpr std::uint64_t kReceiveTimeoutMs = 700;  // the adapter sockets' receive time-out
};

class RestartWait : public RestartWaitPlayer {
  protected:
    void SetProbeFault(const char* server, const char* text) {
        sim::ReplyFaults f = *simulator_->Faults(server);
        std::string error;
        ASSERT_TRUE(sim::ApplyFault(text, f, error)) << error;
        ASSERT_TRUE(simulator_->SetFaults(server, f, error)) << error;
    }

    // Opens the wait for `server` as Apply does and plays it to its end.
    std::string Wait(const link_test::ServerUnderTest& server, bool answers) {
        RestartingDlg->ServerAddress = {};
        RestartingDlg->ServerAddress.SetIpText(server.address);
        RestartingDlg->ServerAddress.serverId = link_test::Id(server.id);
        std::string outcome;
        Ui().Modal("RestartingDlg", [&](vcl::TForm&) {
            EXPECT_FALSE(RestartingDlg->CloseBtn->Enabled());
            EXPECT_EQ(RestartingDlg->StaticText1->Caption(), "!!!  The Server is Restarting  !!!");
            outcome = PlayToEnd(answers);
        });
        RestartingDlg->ShowModal();
        EXPECT_TRUE(Ui().Done());
        return outcome;
    }

    std::size_t ProbesHeard(std::uint64_t from, std::size_t count) {
        return Journal()
            .WaitForCount([](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::Probe; }, count,
                          from)
            .size();
    }
};

TEST_F(RestartWait, ServerThatAnswersIsBack) {
    // alpha and beta share a link and both answer every probe, alpha first: beta's answer comes after the
    // probe's own echo and alpha's reply have used up the receives of an attempt, and is read in the next.
    struct Case {
        const link_test::ServerUnderTest& server;
        bool answersTheFirstProbe;
    };
    for (const Case& c : {Case{kAlpha, true}, Case{kBeta, false}}) {
        SCOPED_TRACE(c.server.label);
        const auto before = Journal().NextSeq();
        EXPECT_EQ(Wait(c.server, true), "The server restarted successfully !");
        const std::size_t probes = ProbesHeard(before, 1);
        if (c.answersTheFirstProbe) {
            EXPECT_EQ(probes, 1u);
        }
    }
}

TEST_F(RestartWait, SilentServerOrAnotherServersReplyIsAFailure) {
    // alpha keeps silent; beta, on the same link, answers every probe with its own identity.
    SetProbeFault("alpha", "silent");
    ExpectNoAnswer();
    const auto before = Journal().NextSeq();
    EXPECT_EQ(Wait(kAlpha, false), "The server restarted unsuccessfully !");
    EXPECT_EQ(ProbesHeard(before, kRestartProbeAttempts), std::size_t{kRestartProbeAttempts});
    EXPECT_EQ(
        Journal()
            .Matching([](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::Probe; }, before)
            .size(),
        std::size_t{kRestartProbeAttempts})
        << "five probes, no more";
    EXPECT_FALSE(Journal()
                     .WaitFor(
                         [&](const sim::JournalEntry& e) {
                             return e.kind == sim::EntryKind::ReplySent && e.server == "beta";
                         },
                         before)
                     ->server.empty())
        << "beta answered the probes";
}

TEST_F(RestartWait, AnAnswerQueuedBeforeTheWaitIsNotTakenForTheServerBeingBack) {
    // alpha answers a probe sent from the adapter's socket before the wait opens; its answer lies unread in
    // the socket when alpha goes silent.
    const win::SOCKET s = SocketTable[0];
    protocol::DiscoveryProbe probe;
    probe.mac = AdapterTable.mac[0];
    const auto datagram = protocol::EncodeProbe(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(protocol::kDiscoveryPort);
    ASSERT_EQ(::inet_pton(AF_INET, kAlpha.address, &to.sin_addr), 1);
    ASSERT_NE(
        win::sendto(s, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to),
        win::SOCKET_ERROR);
    ASSERT_TRUE(test_support::WaitUntil([s] {
        win::fd_set readable;
        win::FdZero(readable);
        win::FdSet(s, readable);
        const win::timeval now{0, 0};
        return win::select(0, &readable, nullptr, nullptr, &now) > 0 && win::FdIsSet(s, readable);
    })) << "alpha's answer never came";
    SetProbeFault("alpha", "silent");
    ExpectNoAnswer();
    EXPECT_EQ(Wait(kAlpha, false), "The server restarted unsuccessfully !");
}

TEST_F(RestartWait, NoProbeWantedReportsSuccessWithoutSending) {
    PortavoForm->NoProbe = true;
    const auto before = Journal().NextSeq();
    EXPECT_EQ(Wait(kAlpha, false), "The server restarted successfully !");
    PortavoForm->NoProbe = false;
    EXPECT_TRUE(
        Journal()
            .Matching([](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::Probe; }, before)
            .empty());
}

TEST_F(RestartWait, ServerReachedOverTcpIsProbedFromTheAdapterSockets) {
    Use(link_test::Transport::Tcp, kAlpha);  // CurrentSocketIndex 10, the TCP slot, is no adapter
    EXPECT_EQ(Wait(kAlpha, true), "The server restarted successfully !");
}

// New settings written through the settings window make the simulated server really restart: it goes silent
// for its restart time and comes back with the name and the static address it was given. The wait succeeds
// when the server is back by the time it probes, and fails when the server is still restarting.
struct RestartCase {
    const char* name;
    std::uint32_t restartMs;
    bool back;
};

class RealRestart : public RestartWaitPlayer, public testing::WithParamInterface<RestartCase> {
  protected:
    std::string ServersText() const override {
        std::string text = link_test::kConfigServers;
        const std::string after = "server_id = A77010\n";
        text.insert(text.find(after) + after.size(),
                    "restart_ms = " + std::to_string(GetParam().restartMs) + "\n");
        return text;
    }

    // Once the server has taken the TCP/IP block and begun its restart (the window does not wait for the
    // server's answer to the set, and the virtual clock must not run ahead of a restart that has not begun),
    // the wait is played to its end.
    std::string PlayWait(bool answers) {
        test_support::WaitUntil([&] { return Side().Restarting("alpha"); }, std::chrono::seconds(60));
        EXPECT_TRUE(Side().Restarting("alpha")) << "the server never began its restart";
        return PlayToEnd(answers);
    }
};

TEST_P(RealRestart, WaitFollowsTheServer) {
    const RestartCase& c = GetParam();
    protocol::TcpIpSettings held;
    held.ipAddress = {10, 77, 0, 10};
    held.subnetMask = {255, 255, 255, 0};
    const auto heldBytes = protocol::EncodeTcpIpSettings(held);
    Hold("alpha", sim::SettingsBlock::TcpIp, heldBytes);
    const auto before = Journal().NextSeq();
    std::string outcome;
    OpenSettings(kAlpha, 0, [&](TPortavoForm& f) {
        ClearEdit(*f.ServerNameEdit);
        TypeInto(*f.ServerNameEdit, "RENAMED");
        f.StaticIPPanel->SetIPStr("10.77.0.15");
        Ui().MessageBox("Save the General Configuration ?", vcl::IDYES);
        Ui().Modal("RestartingDlg", [&](vcl::TForm&) { outcome = PlayWait(c.back); });
        vcl::input::Click(*f.ApplyBtn);
    });
    ASSERT_TRUE(Ui().Done());

    const auto withheldSoFar = [&] {
        return Journal().Matching(
            [](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::ReplyWithheld && e.server == "alpha" &&
                       e.detail == "restarting";
            },
            before);
    };
    // The wait gives up on its last probe once the virtual clock passes its time-out, which can be before the
    // server has even read that probe: its journal entry is waited for (bounded), never assumed.
    auto withheld = withheldSoFar();
    test_support::WaitUntil(
        [&] {
            withheld = withheldSoFar();
            return c.back || withheld.size() >= std::size_t{kRestartProbeAttempts};
        },
        std::chrono::seconds(10));
    const auto repliesSoFar = [&] {
        return Journal().Matching(
            [](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::ReplySent && e.server == "alpha" &&
                       e.bytes.size() == protocol::kReplySize;
            },
            before);
    };
    // The server records a reply after it has sent it, so the wait can have read it first: waited for,
    // bounded.
    auto replies = repliesSoFar();
    test_support::WaitUntil(
        [&] {
            replies = repliesSoFar();
            return !c.back || !replies.empty();
        },
        std::chrono::seconds(10));
    if (!c.back) {
        EXPECT_EQ(outcome, "The server restarted unsuccessfully !");
        EXPECT_EQ(withheld.size(), std::size_t{kRestartProbeAttempts}) << "every probe met the restart";
        EXPECT_TRUE(replies.empty());
        return;
    }
    EXPECT_EQ(outcome, "The server restarted successfully !");
    ASSERT_FALSE(replies.empty());
    const protocol::DiscoveryReply reply =
        protocol::DecodeReply(std::span<const std::uint8_t, protocol::kReplySize>(
            replies.front().bytes.data(), protocol::kReplySize));
    EXPECT_EQ(protocol::TextOf(reply.name), "RENAMED");
    EXPECT_EQ(reply.senderIpv4, (std::array<std::uint8_t, 4>{10, 77, 0, 15}));

    // The server is on its new address: a probe sent there alone is answered from there.
    std::string error;
    const auto host = sim_test::HostSocket::Open("h0", 0, error);
    ASSERT_NE(host, nullptr) << error;
    ASSERT_TRUE(host->SendTo("10.77.0.15", protocol::kDiscoveryPort, sim_test::ProbeFrom(0)));
    const auto answer = host->Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->from.address, (sim::Ipv4{10, 77, 0, 15}));
}

const RestartCase kRestartCases[] = {
    {"BackWithinTheWait", 60000, true},
    {"StillRestartingWhenProbed", 600000, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, RealRestart, testing::ValuesIn(kRestartCases),
                         [](const testing::TestParamInfo<RestartCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
