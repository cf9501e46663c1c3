// Login names, passwords and wireless blocks never reach a trace line of the link, nor the simulator's
// journal, whatever the exchange and however it ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_server_fixture.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "runtime/trace.h"

namespace {

using link_test::ConfigWithServers;
using link_test::Id;
using link_test::kAlpha;
using link_test::Transport;

const std::vector<std::string> kSecrets = {
    kAlpha.user, kAlpha.password, "wrong-Pw-44", "alpha-ssid-x1", "wpa-Key-Zq81x-alpha", "WEP-key-0c1d",
};

std::string Leak(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        for (const auto& secret : kSecrets) {
            if (line.find(secret) != std::string::npos) {
                return "line holds '" + secret + "': " + line;
            }
        }
    }
    return {};
}

using ConfigSecrets = ConfigWithServers;

TEST_F(ConfigSecrets, NeverReachATraceOrTheJournal) {
    runtime::TraceCapture trace;
    for (const Transport t : {Transport::Udp, Transport::Tcp}) {
        Use(t, kAlpha);
        const auto id = Id(kAlpha.id);
        EXPECT_EQ(ServerLogin(id, kAlpha.user, "wrong-Pw-44"), protocol::kLoginStatusBadNameOrPassword);
        EXPECT_EQ(ServerLogin(id, kAlpha.user, kAlpha.password), protocol::kConfigStatusSuccess);
        protocol::WirelessSettings wireless;
        ASSERT_EQ(QueryWireless(id, wireless), 0);
        ASSERT_EQ(protocol::TextOf(wireless.wpaKey), "wpa-Key-Zq81x-alpha") << "the key did travel";
        // Replies that are refused are traced too: a wireless answer for another server.
        SetFault("alpha", "wrong-id");
        ExpectNoAnswer();
        EXPECT_EQ(QueryWireless(id, wireless), -1);
        EXPECT_EQ(ServerLogin(id, kAlpha.user, kAlpha.password), -1);
        ExpectAnswers();
        SetFault("alpha", "none");
    }
    // A wireless block written over UDP (the Mac utility's set), as the server journals it.
    protocol::WirelessSettings written;
    protocol::SetText(written.wepKeys[0], "WEP-key-0c1d");
    protocol::SetText(written.ssid, "alpha-ssid-x1");
    protocol::ConfigRequest request;
    request.serverId = Id(kAlpha.id);
    request.opcode = protocol::ConfigOpcode::REQUEST_ID_WIRELESS;
    request.mode = protocol::ConfigMode::Set;
    protocol::ConfigReply header;
    Use(Transport::Udp, kAlpha);
    const auto from = Journal().NextSeq();
    ASSERT_EQ(ConfigCommand(request, protocol::EncodeWirelessSettings(written), header), 0);
    ASSERT_TRUE(Journal().WaitFor(sim::OfKind(sim::EntryKind::ConfigReplySent, "alpha"), from));

    ASSERT_TRUE(trace.Contains("ServerLogin() : status 1")) << "tracing ran";
    EXPECT_EQ(Leak(trace.Lines()), "");
    std::vector<std::string> journal;
    for (const auto& e : Journal().Entries()) {
        journal.push_back(e.ToString());
        journal.emplace_back(e.bytes.begin(), e.bytes.end());
    }
    EXPECT_EQ(Leak(journal), "");
}

}  // namespace
