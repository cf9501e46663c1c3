// portavo-mac configuring simulated servers in the sandbox: the login with each of its outcomes and time
// limits, replies that must not count, the settings written byte for byte and the restart wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "config_sim_fixture.h"
#include "host_socket.h"
#include "protocol/config_blocks.h"
#include "protocol/discovery.h"
#include "test_support/wait.h"

namespace config_test {
namespace {

using protocol::ConfigOpcode;

// Alpha on this Mac's first link, beta on the second; beta restarts for 20 s after new settings.
constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = ALPHA-SIM
login_name = admin-7
login_password = Pw-alpha-9

[server beta]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
name = BETA-SIM
login_name = beta-admin
login_password = Pw-beta-3
restart_ms = 20000
)";

constexpr std::array<std::uint8_t, 6> kAlphaMac{0x02, 0x5a, 0x00, 0x77, 0x00, 0x10};
constexpr std::array<std::uint8_t, 6> kBetaMac{0x02, 0x5a, 0x00, 0x78, 0x00, 0x10};

class MacConfigDialogue : public ConfigWithSimulator {
  protected:
    std::string ServersText() const override { return kServers; }

    // Another computer logs in to alpha first and keeps its session.
    void LoginFromAnotherComputer() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        protocol::ConfigRequest r;
        r.serverId = protocol::MakeServerIdentify(kAlphaMac);
        r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
        r.senderMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
        protocol::SetText(r.userName, "admin-7");
        protocol::SetText(r.password, "Pw-alpha-9");
        const auto bytes = protocol::EncodeConfigRequest(r);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(protocol::kDiscoveryPort);
        ::inet_pton(AF_INET, "10.77.0.10", &to.sin_addr);
        ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(s);
        test_support::WaitUntil([&] { return simulator_->ConfigSide().LoginHolder("alpha").has_value(); });
        ASSERT_TRUE(simulator_->ConfigSide().LoginHolder("alpha").has_value());
    }
};

TEST_F(MacConfigDialogue, ALoginEndsAsTheServerAnswersWithinTheModelsLimit) {
    struct Case {
        const char* label;
        const char* model;
        const char* password;
        const char* fault;        // configuration fault of alpha, or nullptr
        bool otherSessionFirst;   // another computer holds alpha's session
        const char* alertKey;     // nullptr: the settings sheet opens
        std::uint64_t elapsedMs;  // virtual time the login took (checked for failures without an answer)
    };
    const Case cases[] = {
        {"success", "SIM-USB4", "Pw-alpha-9", nullptr, false, nullptr, 0},
        {"wrong password", "SIM-USB4", "Pw-alpha-8", nullptr, false, "AlertStr4", 0},
        {"already logged in", "SIM-USB4", "Pw-alpha-9", nullptr, true, "LoginErr3", 0},
        {"other login status", "SIM-USB4", "Pw-alpha-9", "status 1 7", false, "LoginErr2", 0},
        {"general read refused", "SIM-USB4", "Pw-alpha-9", "status 2 3", false, "ConfigErr1", 0},
        {"tcp/ip read refused", "SIM-USB4", "Pw-alpha-9", "status 4 3", false, "AlertStr3", 0},
        {"no answer", "SIM-USB4", "Pw-alpha-9", "no-answer 1", false, "AlertStr2", 5000},
        {"no answer, slow model", "SIM-SLOW4", "Pw-alpha-9", "no-answer 1", false, "AlertStr2", 10000},
        {"no tcp/ip answer", "SIM-USB4", "Pw-alpha-9", "no-answer 4", false, "AlertStr2", 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        if (HasFatalFailure()) {
            return;
        }
        const Record alpha = AddServer("10.77.0.10", kAlphaMac, 2, c.model);
        if (c.fault != nullptr) {
            SetFault("alpha", c.fault);
        }
        if (c.otherSessionFirst) {
            LoginFromAnotherComputer();
        }
        appkit_testing::AlertScript alerts;
        if (c.alertKey != nullptr) {
            alerts.Expect(c.alertKey == std::string("AlertStr2")
                              ? appkit::FormatObjects(L("AlertStr2"), {"10.77.0.10"})
                              : L(c.alertKey));
        }
        const std::uint64_t before = clock_->Now();
        Login(alpha, "admin-7", c.password);
        const std::uint64_t took = clock_->Now() - before;
        EXPECT_EQ(alerts.Pending(), 0u);
        EXPECT_FALSE(Sheets().MvLoginWindow->isVisible());
        EXPECT_EQ(Sheets().MvConfigUDSWindow->isVisible(), c.alertKey == nullptr);
        if (c.elapsedMs != 0) {
            EXPECT_EQ(took, c.elapsedMs);
        }
        // The login texts went out in the login only: the request kept for the writes holds none.
        EXPECT_EQ(protocol::TextOf(Sheets().dialogue.myReq.userName), "");
        EXPECT_EQ(protocol::TextOf(Sheets().dialogue.myReq.password), "");
        EXPECT_EQ(Sheets().PwdTextField->stringValue(), "");
        if (c.alertKey == nullptr) {
            EXPECT_EQ(Sheets().UDS_ServerNameTextField->stringValue(), "ALPHA-SIM");
            EXPECT_EQ(Sheets().UDS_IPTextField->stringValue(), "10.77.0.10");
            EXPECT_EQ(Sheets().UDS_MaskTextField->stringValue(), "255.255.255.0");
            EXPECT_EQ(Sheets().UDS_GatewayTextField2->stringValue(), "10.77.0.1");
            EXPECT_EQ(Sheets().UDS_IPMatrix->selectedTag(), 1);
            EXPECT_EQ(Sheets().UDS_CurrentIPTextField->stringValue(),
                      appkit::FormatObjects(L("CurIPStr"), {"10.77.0.10"}));
            EXPECT_EQ(stopThread.load(), 1);
        } else {
            // Every failure ends the dialogue.
            EXPECT_EQ(Sheets().dialogue.mySocket, -1);
            EXPECT_EQ(stopThread.load(), 0);
        }
    }
}

TEST_F(MacConfigDialogue, AnswersFromAnotherAddressOrWithOtherEchoBytesDoNotCount) {
    for (const char* fault : {"from 10.77.0.19", "wrong-id", "wrong-id 770011"}) {
        SCOPED_TRACE(fault);
        Fresh();
        if (HasFatalFailure()) {
            return;
        }
        const Record alpha = AddServer("10.77.0.10", kAlphaMac, 2);
        SetFault("alpha", fault);
        spoiled_ = true;
        appkit_testing::AlertScript alerts;
        alerts.Expect(appkit::FormatObjects(L("AlertStr2"), {"10.77.0.10"}));
        const std::uint64_t before = clock_->Now();
        Login(alpha, "admin-7", "Pw-alpha-9");
        EXPECT_EQ(alerts.Pending(), 0u);
        EXPECT_EQ(clock_->Now() - before, 5000u);
        // The server did answer the login: the answers were seen and left aside.
        EXPECT_GE(Count(sim::EntryKind::ConfigReplySent, "alpha", ConfigOpcode::REQUEST_ID_USER_PASSWORD),
                  1u);
        EXPECT_FALSE(Sheets().MvConfigUDSWindow->isVisible());
    }
}

// A request without secrets (the general read after the login) goes out for each interface, with its MAC,
// once by broadcast and twice to the server's address.
TEST_F(MacConfigDialogue, EachInterfaceSendsOneBroadcastAndTwoCopiesToTheServer) {
    const Record alpha = AddServer("10.77.0.10", kAlphaMac, 2);
    SetFault("alpha", "no-answer 2");
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::FormatObjects(L("AlertStr2"), {"10.77.0.10"}));
    Login(alpha, "admin-7", "Pw-alpha-9");
    // Two copies to alpha's address for each of the Mac's two interfaces, each with its interface's MAC;
    // a broadcast reaches alpha only from the interface on its link. The dialogue gave up once the first
    // copy went unanswered: the others may still be on their way to alpha.
    std::map<std::string, int> bySender;
    test_support::WaitUntil([&] {
        bySender.clear();
        for (const auto& e : Requests("alpha", ConfigOpcode::REQUEST_ID_GENERAL)) {
            const auto r = protocol::DecodeConfigRequest(e.bytes);
            char mac[20];
            std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", r->senderMac[0], r->senderMac[1],
                          r->senderMac[2], r->senderMac[3], r->senderMac[4], r->senderMac[5]);
            ++bySender[mac];
        }
        return bySender.size() == 2u && std::all_of(bySender.begin(), bySender.end(),
                                                    [](const auto& sender) { return sender.second >= 2; });
    });
    ASSERT_EQ(bySender.size(), 2u);
    int total = 0;
    for (const auto& [mac, n] : bySender) {
        EXPECT_GE(n, 2) << mac;
        EXPECT_LE(n, 3) << mac;
        total += n;
    }
    EXPECT_GE(total, 4);
}

// The blocks a dialogue writes, as the server holds them afterwards.
TEST_F(MacConfigDialogue, TheSettingsAreWrittenByteForByteAndTheRestartWaitRunsOnTheClock) {
    struct Case {
        const char* label;
        bool dhcp;
        const char* name;
        const char* ip;
        const char* mask;
        const char* gateway;
        bool nameOnly;      // only the name edited: no TCP/IP block
        const char* tcpip;  // the 32 bytes held afterwards, hex; nullptr: unchanged
    };
    const Case cases[] = {
        {"static with gateway", false, "NEW-NAME_1", "10.78.0.20", "255.255.0.0", "10.78.0.254", false,
         "0a4e0014"
         "ffff0000"
         "0a4e00fe"
         "000000000000000000000000"
         "0000000000000000"},
        {"static without gateway", false, "NEW-NAME_1", "10.78.0.20", "255.255.255.0", "", false,
         "0a4e0014"
         "ffffff00"
         "00000000"
         "000000000000000000000000"
         "0000000000000000"},
        {"dhcp keeps the addresses read at login", true, "NEW-NAME_1", nullptr, nullptr, nullptr, false,
         "0a4e000a"
         "ffffff00"
         "0a4e0001"
         "000000000000000000000000"
         "0100000000000000"},
        {"name only", false, "ONLY-NAME", nullptr, nullptr, nullptr, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fresh();
        if (HasFatalFailure()) {
            return;
        }
        const auto generalBefore = *simulator_->ConfigSide().Block("beta", sim::SettingsBlock::General);
        const auto tcpipBefore = *simulator_->ConfigSide().Block("beta", sim::SettingsBlock::TcpIp);
        const Record beta = AddServer("10.78.0.10", kBetaMac, 2);
        Login(beta, "beta-admin", "Pw-beta-3");
        ASSERT_TRUE(Sheets().MvConfigUDSWindow->isVisible());
        if (c.dhcp) {
            Sheets().UDS_ServerNameTextField->typeText(c.name);
            Sheets().UDS_IPMatrix->clickCellWithTag(0);
        } else if (c.nameOnly) {
            Sheets().UDS_IPTextField->typeText("10.78.0.99");  // an earlier edit the name edit follows
            Sheets().UDS_ServerNameTextField->typeText(c.name);
        } else {
            Sheets().UDS_ServerNameTextField->typeText(c.name);
            Sheets().UDS_IPTextField->typeText(c.ip);
            Sheets().UDS_MaskTextField->typeText(c.mask);
            Sheets().UDS_GatewayTextField2->typeText(c.gateway);
        }
        Sheets().UDS_ConfigApplyBtn->performClick();
        ASSERT_TRUE(Sheets().MvRestartWindow->isVisible());
        Sheets().RestartYesBtn->performClick();
        ASSERT_TRUE(Sheets().MvWaitWindow->isVisible());

        // The general block: what was read, the new name, and whether a TCP/IP block follows.
        auto expectedGeneral = generalBefore;
        std::fill(expectedGeneral.begin() + 52, expectedGeneral.begin() + 68, 0);
        std::copy_n(c.name, std::strlen(c.name), expectedGeneral.begin() + 52);
        const std::uint8_t follows = c.nameOnly ? 0 : 1;
        expectedGeneral[92] = follows;
        std::fill(expectedGeneral.begin() + 93, expectedGeneral.begin() + 96, 0);
        EXPECT_EQ(*simulator_->ConfigSide().Block("beta", sim::SettingsBlock::General), expectedGeneral);

        const auto tcpipAfter = *simulator_->ConfigSide().Block("beta", sim::SettingsBlock::TcpIp);
        if (c.tcpip == nullptr) {
            EXPECT_EQ(tcpipAfter, tcpipBefore);
            EXPECT_EQ(Sets("beta", ConfigOpcode::REQUEST_ID_TCPIP), 0u);
        } else {
            auto expected = tcpipBefore;
            for (std::size_t i = 0; i < protocol::kMacTcpIpSize; ++i) {
                expected[i] =
                    static_cast<std::uint8_t>(std::stoi(std::string(c.tcpip + 2 * i, 2), nullptr, 16));
            }
            EXPECT_EQ(tcpipAfter, expected);
        }
        // The dialogue ended before the wait; the wait sheet opens its Close button after beta's model's 30
        // s.
        EXPECT_EQ(Sheets().dialogue.mySocket, -1);
        EXPECT_EQ(stopThread.load(), 0);
        EXPECT_FALSE(Sheets().WaitCloseBtn->isEnabled());
        clock_->Advance(29999);
        EXPECT_FALSE(Sheets().WaitCloseBtn->isEnabled());
        clock_->Advance(1);
        EXPECT_TRUE(Sheets().WaitCloseBtn->isEnabled());
        EXPECT_EQ(Sheets().WaitTextField->stringValue(), L("AlertStr7"));
        Sheets().WaitCloseBtn->performClick();
        EXPECT_FALSE(Sheets().MvWaitWindow->isVisible());
        EXPECT_FALSE(Sheets().MvConfigUDSWindow->isVisible());
        EXPECT_EQ(Sheets().WaitTextField->stringValue(), L("AlertStr8"));
    }
}

TEST_F(MacConfigDialogue, AFailedTcpIpWriteLeavesTheNameWrittenAndClosesBothSheets) {
    const Record beta = AddServer("10.78.0.10", kBetaMac, 2);
    Login(beta, "beta-admin", "Pw-beta-3");
    ASSERT_TRUE(Sheets().MvConfigUDSWindow->isVisible());
    SetFault("beta", "no-answer 4");
    Sheets().UDS_ServerNameTextField->typeText("RENAMED");
    Sheets().UDS_MaskTextField->typeText("255.255.0.0");
    Sheets().UDS_ConfigApplyBtn->performClick();
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::FormatObjects(L("AlertStr2"), {"10.78.0.10"}));
    const std::uint64_t before = clock_->Now();
    Sheets().RestartYesBtn->performClick();
    EXPECT_EQ(alerts.Pending(), 0u);
    // Each read gives up after the receive time-out, within the write's longer limit.
    EXPECT_EQ(clock_->Now() - before, 5000u);
    EXPECT_FALSE(Sheets().MvRestartWindow->isVisible());
    EXPECT_FALSE(Sheets().MvConfigUDSWindow->isVisible());
    EXPECT_FALSE(Sheets().MvWaitWindow->isVisible());
    const auto general = *simulator_->ConfigSide().Block("beta", sim::SettingsBlock::General);
    EXPECT_EQ(std::string(general.begin() + 52, general.begin() + 59), "RENAMED");
}

TEST_F(MacConfigDialogue, TheHomePageCommandOpensTheWebPageOfAServerOnThisSubnetAndSendsNothing) {
    std::vector<std::string> opened;
    SetWebOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    const Record alpha = AddServer("10.77.0.10", kAlphaMac, 1, "SIM-SLOW4");
    controller_->MvServerView->doubleClickRow(RowOf(alpha));
    EXPECT_EQ(opened, std::vector<std::string>{"http://10.77.0.10"});
    EXPECT_FALSE(Sheets().MvLoginWindow->isVisible());
    // The double click still set the model's time-outs, which the home-page command then keeps.
    EXPECT_EQ(Sheets().dialogue.RecvTimeout, 10);
    EXPECT_EQ(Sheets().dialogue.RestartTimeout, 90);
    const Record beta = AddServer("10.78.0.10", kBetaMac, 2);
    controller_->MvServerView->clickRow(RowOf(beta));
    EXPECT_TRUE(controller_->MvWindow->toolbar()->clickItem(controller_->Text("Tooltip3")));
    EXPECT_TRUE(Sheets().MvLoginWindow->isVisible());
    EXPECT_EQ(Sheets().dialogue.RecvTimeout, 10);
    Sheets().LoginCancelBtn->performClick();
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(
        simulator_->GetJournal()
            .Matching([](const sim::JournalEntry& e) { return e.kind == sim::EntryKind::ConfigRequest; })
            .empty());
}

// What a probe from this Mac's second link gets from beta: its name, or nothing while it is silent.
std::optional<std::string> ProbeBeta(sim::Simulator& simulator) {
    std::string error;
    const auto socket = sim_test::HostSocket::Open("h1", 0, error);
    if (!socket) {
        ADD_FAILURE() << error;
        return std::nullopt;
    }
    const std::size_t withheld = simulator.GetJournal()
                                     .Matching([](const sim::JournalEntry& e) {
                                         return e.kind == sim::EntryKind::ReplyWithheld && e.server == "beta";
                                     })
                                     .size();
    if (!socket->SendTo("10.78.0.10", protocol::kDiscoveryPort, sim_test::ProbeFrom(1))) {
        ADD_FAILURE() << "probe not sent";
        return std::nullopt;
    }
    // The server either answers or journals the answer it kept back; the bound only ends a wait that hangs.
    std::optional<std::string> name;
    bool kept = false;
    const bool heard = test_support::WaitUntil([&] {
        for (const sim_test::Datagram& d : socket->Drain()) {
            if (d.bytes.size() == protocol::kReplySize) {
                const auto reply = protocol::DecodeReply(std::span<const std::uint8_t, protocol::kReplySize>(
                    d.bytes.data(), protocol::kReplySize));
                name = protocol::TextOf(reply.name);
                return true;
            }
        }
        kept = simulator.GetJournal()
                   .Matching([](const sim::JournalEntry& e) {
                       return e.kind == sim::EntryKind::ReplyWithheld && e.server == "beta" &&
                              e.detail == "restarting";
                   })
                   .size() > withheld;
        return kept;
    });
    if (!heard) {
        ADD_FAILURE() << "no answer and nothing withheld";
    }
    return name;
}

TEST_F(MacConfigDialogue, TheServerRestartsAfterTheWriteAndAnswersWithItsNewNameBeforeTheWaitEnds) {
    struct Case {
        const char* label;
        bool nameOnly;
    };
    for (const Case& c : {Case{"name only", true}, Case{"name and TCP/IP", false}}) {
        SCOPED_TRACE(c.label);
        Fresh();
        if (HasFatalFailure()) {
            return;
        }
        const Record beta = AddServer("10.78.0.10", kBetaMac, 2);
        EXPECT_EQ(ProbeBeta(*simulator_), std::optional<std::string>("BETA-SIM"));
        Login(beta, "beta-admin", "Pw-beta-3");
        ASSERT_TRUE(Sheets().MvConfigUDSWindow->isVisible());
        Sheets().UDS_ServerNameTextField->typeText("BETA-NEW");
        if (!c.nameOnly) {
            Sheets().UDS_MaskTextField->typeText("255.255.0.0");
        }
        Sheets().UDS_ConfigApplyBtn->performClick();
        Sheets().RestartYesBtn->performClick();
        ASSERT_TRUE(Sheets().MvWaitWindow->isVisible());
        const std::uint64_t start = clock_->Now();
        // The server took the settings and restarts for its 20 s: the journal says so, and it is silent.
        const auto restarts = simulator_->GetJournal().Matching([](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::ConfigRequest && e.server == "beta" && e.bytes.empty() &&
                   e.detail == "restarting for 20000 ms";
        });
        EXPECT_FALSE(restarts.empty());  // one for each copy of the request that reached it
        EXPECT_TRUE(simulator_->ConfigSide().Restarting("beta"));
        EXPECT_EQ(ProbeBeta(*simulator_), std::nullopt);
        clock_->Advance(start + 19999 - clock_->Now());
        EXPECT_EQ(ProbeBeta(*simulator_), std::nullopt);
        // Back after 20 s with the name written, while the utility's wait (30 s for its model) still runs.
        clock_->Advance(1);
        EXPECT_FALSE(simulator_->ConfigSide().Restarting("beta"));
        EXPECT_EQ(ProbeBeta(*simulator_), std::optional<std::string>("BETA-NEW"));
        EXPECT_FALSE(Sheets().WaitCloseBtn->isEnabled());
        clock_->Advance(start + 30000 - clock_->Now());
        EXPECT_TRUE(Sheets().WaitCloseBtn->isEnabled());
        Sheets().WaitCloseBtn->performClick();
    }
}

TEST_F(MacConfigDialogue, TheConfigureCommandOpensTheLoginSheetForTheSelectedServerWhateverItsMark) {
    std::vector<std::string> opened;
    SetWebOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // Nothing selected: nothing opens.
    Sheets().MvConfigServer();
    EXPECT_FALSE(Sheets().MvLoginWindow->isVisible());
    EXPECT_EQ(stopThread.load(), 0);

    // Alpha lies in this Mac's subnet, where the home-page command would open its web page; the configure
    // command opens a dialogue that reaches it all the same.
    const Record alpha = AddServer("10.77.0.10", kAlphaMac, 1);
    controller_->MvServerView->clickRow(RowOf(alpha));
    Sheets().MvConfigServer();
    ASSERT_TRUE(Sheets().MvLoginWindow->isVisible());
    EXPECT_EQ(stopThread.load(), 1);
    EXPECT_GE(Sheets().dialogue.mySocket, 0);
    Sheets().AdminTextField->setStringValue("admin-7");
    Sheets().PwdTextField->setStringValue("Pw-alpha-9");
    Sheets().LoginBtn->performClick();
    ASSERT_TRUE(Sheets().MvConfigUDSWindow->isVisible());
    EXPECT_EQ(Sheets().UDS_ServerNameTextField->stringValue(), "ALPHA-SIM");
    Sheets().UDS_ConfigCloseBtn->performClick();
    EXPECT_EQ(stopThread.load(), 0);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace config_test
