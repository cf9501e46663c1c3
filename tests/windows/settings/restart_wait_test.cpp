// The restart wait: after its 100 s it asks the server by the discovery probe, from the adapter sockets, and
// reports whether that server (by its identity) answered.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "settings_fixture.h"

namespace {

using link_test::kAlpha;
using settings_test::SettingsWithServers;

class RestartWait : public SettingsWithServers {
  protected:
    void SetProbeFault(const char* server, const char* text) {
        sim::ReplyFaults f = *simulator_->Faults(server);
        std::string error;
        ASSERT_TRUE(sim::ApplyFault(text, f, error)) << error;
        ASSERT_TRUE(simulator_->SetFaults(server, f, error)) << error;
    }

    // Opens the wait for `server` as Apply does and plays it to its end, moving the clock in step with the
    // thread: a round of its wait (200 ms) once it sleeps in it, and, when no answer is expected, a receive's
    // time-out (700 ms) once it waits in a receive. When the server is expected to answer the clock never
    // moves past a receive, so that the reply, which comes in real time, always finds it still waiting.
    std::string Wait(const link_test::ServerUnderTest& server, bool answers) {
        RestartingDlg->ServerAddress = {};
        RestartingDlg->ServerAddress.SetIpText(server.address);
        RestartingDlg->ServerAddress.serverId = link_test::Id(server.id);
        std::string outcome;
        Ui().Modal("RestartingDlg", [&](vcl::TForm&) {
            EXPECT_FALSE(RestartingDlg->CloseBtn->Enabled());
            EXPECT_EQ(RestartingDlg->StaticText1->Caption(), "!!!  The Server is Restarting  !!!");
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!RestartingDlg->CloseBtn->Enabled() && std::chrono::steady_clock::now() < bound) {
                vcl::Application->ProcessMessages();
                const std::uint64_t now = clock_->Now();
                if (clock_->WaitsEndingAt(now + kRestartWaitRoundMs) > 0) {
                    clock_->Advance(kRestartWaitRoundMs);
                } else if (!answers && clock_->WaitsEndingAt(now + kReceiveTimeoutMs) > 0) {
                    clock_->Advance(kReceiveTimeoutMs);
                } else {
                    std::this_thread::yield();
                }
            }
            outcome = WaitOutRestart(*RestartingDlg);
        });
        RestartingDlg->ShowModal();
        EXPECT_TRUE(Ui().Done());
        return outcome;
    }

    static constexpr std::uint64_t kReceiveTimeoutMs = 700;  // the adapter sockets' receive time-out

    std::size_t ProbesHeard(std::uint64_t from, std::size_t count) {
        return Journal()
            .WaitForCount([](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::Probe; }, count,
                          from)
            .size();
    }
};

TEST_F(RestartWait, ServerThatAnswersIsBack) {
    const auto before = Journal().NextSeq();
    EXPECT_EQ(Wait(kAlpha, true), "The server restarted successfully !");
    EXPECT_EQ(ProbesHeard(before, 1), 1u);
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

}  // namespace
