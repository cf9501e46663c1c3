// The main window's Configure: the web page of a server this computer reaches by its address, the login and
// its outcomes, the choice of transport, the hand-over to the settings window, and the life of the TCP
// configuration socket a record keeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configure_fixture.h"
#include "host_socket.h"
#include "link/config_protocol.h"
#include "link/find_thread.h"
#include "link/network.h"
#include "link/server_records.h"
#include "server_sections.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "sim/simulator.h"
#include "win/shell_open.h"

namespace shell_test {
namespace {

using ServerCommands = ConfigureFixture;

TEST_F(ServerCommands, ServerReachedByItsAddressOpensOnlyItsWebPage) {
    for (const char* location : {"1", "3"}) {
        opened_.clear();
        Configure(AlphaNode(location));
        EXPECT_EQ(opened_, std::vector<std::string>{"http://10.77.0.10/"}) << location;
    }
    EXPECT_TRUE(Ui().Shown().empty()) << "no login window, no message";
    // Only a dotted IPv4 address that parses becomes an address for the browser.
    opened_.clear();
    vcl::TTreeNode* odd = AlphaNode("1");
    ServerOf(odd)->serverIP = "10.77.0.10/\" ; x";
    Configure(odd);
    EXPECT_TRUE(opened_.empty());
}

TEST_F(ServerCommands, ConfigureActsOnTheNodeUnderTheLastPress) {
    vcl::TTreeNode* alpha = AlphaNode("1");
    vcl::TTreeNode* beta = AddServerNode(kBetaIp, "SIM-BETA", "3");
    ServerOf(beta)->udpSocketIndex = 0;
    vcl::TTreeNode* device =
        MainFm->UDSTreeView->AddChild(alpha, "PRINTER - Simulated Printers - Line Printer 1");
    device->Data = std::make_shared<DeviceData>();
    alpha->Expand(false);

    // The keyboard moved the selection to beta after the press on alpha: alpha is configured.
    PressedOn(alpha);
    MainFm->UDSTreeView->SetSelected(beta);
    MainFm->Action_ConfigureExecute(MainFm);
    EXPECT_EQ(opened_, std::vector<std::string>{"http://10.77.0.10/"});
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), alpha);

    // A press on a device node or on empty space: the selection follows the press and nothing else happens.
    struct Case {
        const char* name;
        vcl::TPoint pressed;
        vcl::TTreeNode* selected;
    };
    const vcl::TRect onDevice = device->DisplayRect(true);
    const Case cases[] = {
        {"a device", {onDevice.Left + 2, onDevice.Top + 2}, device},
        {"empty space", {5, 20 * vcl::TTreeView::ItemHeight}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        MainFm->TreeMouseDownPos = c.pressed;
        MainFm->UDSTreeView->SetSelected(beta);
        MainFm->Action_ConfigureExecute(MainFm);
        EXPECT_TRUE(opened_.empty());
        EXPECT_EQ(MainFm->UDSTreeView->Selected(), c.selected);
    }
    EXPECT_TRUE(Ui().Shown().empty()) << "no login window, no message";
}

TEST_F(ServerCommands, LoginOutcomes) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool anotherHostLoggedIn;
        const char* message;
    };
    const Case cases[] = {
        {"empty name", "", kPassword, false, "User Name is empty !"},
        {"wrong password", kUser, "nope", false, "User Name or Password is incorrect !"},
        {"another host holds the session", kUser, kPassword, true, "User already logged in !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(Servers()->ConfigSide().EndLoginSession("alpha", error)) << error;
        if (c.anotherHostLoggedIn) {
            ASSERT_EQ(LoginAsAnotherHost(), protocol::kConfigStatusSuccess);
        }
        const auto before = Servers()->GetJournal().NextSeq();
        LoginWith(c.user, c.password);
        Ui().MessageBox(c.message);
        Configure(AlphaNode("0"));
        EXPECT_TRUE(Ui().Done());
        EXPECT_TRUE(LoginDlg->Password.empty()) << "the password is forgotten";
        const bool loginSent =
            !Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::ConfigRequest), before).empty();
        EXPECT_EQ(loginSent, std::string(c.user).size() > 0);
    }
    // Cancel sends nothing.
    const auto before = Servers()->GetJournal().NextSeq();
    Ui().Modal("LoginDlg", vcl::mrCancel);
    Configure(AlphaNode("0"));
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::ConfigRequest), before).empty());
    EXPECT_FALSE(Trace().Contains(kPassword)) << "the password is never traced";
}

TEST_F(ServerCommands, TransportAndHandOver) {
    struct Case {
        const char* name;
        const char* configdVersion;
        bool movesToThisSubnet;  // while the login window is open
        bool tcp;
    };
    const Case cases[] = {
        {"another subnet: broadcast", "1.50", false, false},
        {"moved here, configd 1.24: TCP", "1.24", true, true},
        {"moved here, configd 1.23: broadcast", "1.23", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcl::TTreeNode* node = AlphaNode("0", c.configdVersion);
        LoginWith(kUser, kPassword, [&] {
            if (c.movesToThisSubnet) {
                ServerOf(MainFm->FindServerNodeByMac("02-5A-00-77-00-10"))->location = "1";
            }
        });
        bool usesTcp = !c.tcp;
        Ui().Modal("PortavoForm", [&](vcl::TForm&) {
            usesTcp = PortavoForm->UsesTcp;
            EXPECT_EQ(PortavoForm->ServerAddress.IpText(), kAlphaIp);
            EXPECT_EQ(PortavoForm->ServerAddress.serverId,
                      (protocol::ServerIdentify{'7', '7', '0', '0', '1', '0'}));
            EXPECT_EQ(PortavoForm->LoginName, kUser);
            EXPECT_EQ(PortavoForm->ConfigdType, 1);
            EXPECT_EQ(PortavoForm->ServerNameEdit->Text(), "SIM-ALPHA") << "read over the chosen transport";
            vcl::input::Click(*PortavoForm->CloseBtn);
        });
        Configure(node);
        EXPECT_TRUE(Ui().Done());
        EXPECT_EQ(usesTcp, c.tcp);
        EXPECT_EQ(SocketTable[kConfigSocketSlot].load(), 0u) << "the TCP socket is closed after the window";
        std::string error;
        Servers()->ConfigSide().EndLoginSession("alpha", error);
        MainFm->UDSTreeView->Clear();
    }
}

// The settings window holds the search thread while it waits for the server's answers; an address change
// handled meanwhile holds it too, and its end must not let the thread go while the window still waits.
TEST_F(ServerCommands, TheSearchStaysHeldUntilTheSettingsWindowHasClosed) {
    vcl::TTreeNode* node = AlphaNode("0");
    LoginWith(kUser, kPassword);
    bool heldBefore = false;
    bool heldAfterTheChange = false;
    Ui().Modal("PortavoForm", [&](vcl::TForm&) {
        heldBefore = FindMorvaneThread->Paused();
        protocol::DriverEvent e;
        e.kind = protocol::UPDATE_IP;
        const auto bytes = protocol::EncodeDriverEvent(e);
        MainFm->GetReadInfo(bytes, static_cast<int>(bytes.size()));
        EXPECT_TRUE(Trace().Contains("OP_MBUS_UPDATE_IP")) << "the address change ran";
        heldAfterTheChange = FindMorvaneThread->Paused();
        vcl::input::Click(*PortavoForm->CloseBtn);
    });
    Configure(node);
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(heldBefore);
    EXPECT_TRUE(heldAfterTheChange) << "the inner holder let the search go under the settings window";
    EXPECT_FALSE(FindMorvaneThread->Paused()) << "the search goes on once the window has closed";
}

TEST_F(ServerCommands, KeptSocketIsClosedWithItsNode) {
    // A failed login over TCP keeps the socket in the record for the next Configure.
    vcl::TTreeNode* node = AlphaNode("0");
    LoginWith(kUser, "wrong",
              [&] { ServerOf(MainFm->FindServerNodeByMac("02-5A-00-77-00-10"))->location = "1"; });
    Ui().MessageBox("User Name or Password is incorrect !");
    Configure(node);
    ASSERT_TRUE(Ui().Done());
    const std::int32_t kept = ServerOf(node)->configSocket;
    ASSERT_GT(kept, 0);
    EXPECT_EQ(SocketTable[kConfigSocketSlot].load(), static_cast<win::SOCKET>(kept));
    // The node goes (a rebuild): its socket is closed and the slot emptied, so no later login can go out on
    // that number.
    MainFm->UDSTreeView->Clear();
    EXPECT_EQ(SocketTable[kConfigSocketSlot].load(), 0u);
    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(win::getsockopt(static_cast<win::SOCKET>(kept), SOL_SOCKET, SO_TYPE,
                              reinterpret_cast<char*>(&type), &length),
              win::SOCKET_ERROR);
}

// alpha and a second server whose MAC ends in the same three bytes: both answer to alpha's server ID.
class SharedServerId : public ConfigureFixture {
  protected:
    std::string ServersConfig() const override {
        return ConfigureFixture::ServersConfig() +
               sim_test::KeyedServer(
                   "twin", "10.77.0.12", "02:5b:00:77:00:10",
                   {"name = SIM-TWIN", "login_name = cfg-admin", "login_password = Pw-3x-Secret"});
    }
};

// The user is told before the login, and the window shows what the chosen server holds, though the other
// answers first every time.
TEST_F(SharedServerId, TheUserIsToldAndOnlyTheChosenServerIsHeard) {
    const protocol::ServerIdentify id{'7', '7', '0', '0', '1', '0'};
    in_addr alpha{};
    inet_pton(AF_INET, kAlphaIp, &alpha);
    ASSERT_TRUE(PumpUntil([&] { return OtherAddressesHeardOf(id, alpha.s_addr, 120000).size() == 1; }))
        << "the search never heard both servers";
    sim::ConfigFaults faults;
    std::string error;
    ASSERT_TRUE(sim::ApplyConfigFault("late 300", faults, error)) << error;
    ASSERT_TRUE(Servers()->ConfigSide().SetFaults("alpha", faults, error)) << error;

    Ui().MessageBox("Another device server (10.77.0.12) has the same server ID (770010)");
    LoginWith(kUser, kPassword);
    std::string shown;
    Ui().Modal("PortavoForm", [&](vcl::TForm&) {
        shown = PortavoForm->ServerNameEdit->Text();
        vcl::input::Click(*PortavoForm->CloseBtn);
    });
    Configure(AlphaNode("0"));
    EXPECT_TRUE(Ui().Done());
    EXPECT_EQ(shown, "SIM-ALPHA");
    EXPECT_EQ(ConfigServerAddress.load(), 0u) << "the choice ends with the window";
}

}  // namespace
}  // namespace shell_test
