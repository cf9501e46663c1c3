// The main window's Configure: the web page of a server this computer reaches by its address, the login and
// its outcomes, the choice of transport, the hand-over to the settings window, and the life of the TCP
// configuration socket a record keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_socket.h"
#include "link/config_protocol.h"
#include "link/find_thread.h"
#include "link/network.h"
#include "main_window_fixture.h"
#include "server_sections.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "sim/simulator.h"
#include "win/shell_open.h"

namespace shell_test {
namespace {

constexpr const char* kUser = "cfg-admin";
constexpr const char* kPassword = "Pw-3x-Secret";

class ServerCommands : public MainWindowFixture {
  protected:
    std::string ServersConfig() const override {
        return sim_test::KeyedServer(
                   "alpha", kAlphaIp, "02:5a:00:77:00:10",
                   {"name = SIM-ALPHA", "login_name = cfg-admin", "login_password = Pw-3x-Secret"}) +
               sim_test::KeyedServer("beta", kBetaIp, "02:5a:00:78:00:10", {"name = SIM-BETA"});
    }

    void SetUp() override {
        MainWindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        previousOpener_ = win::SetUrlOpener([this](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
        ASSERT_TRUE(StartProgram());
        ASSERT_TRUE(WaitForDriverServers(2));
        // Only the commands of the test change the tree.
        MainFm->bIgnoreBusListEvent = 1;
        MainFm->bIgnoreDeviceEvent = 1;
        // A server-list event served while the driver's servers were awaited may have made the program's own
        // nodes of the same servers, whose records would then be found first by the server's identity. Their
        // information requests are let finish (a late record goes to every node of its address) and the
        // tests start from an empty tree.
        ASSERT_TRUE(PumpUntil([&] {
            return MainFm->ServerInfoRequestsRunning(kAlphaIp) == 0 &&
                   MainFm->ServerInfoRequestsRunning(kBetaIp) == 0;
        }));
        MainFm->UDSTreeView->Clear();
    }

    void TearDown() override {
        win::SetUrlOpener(previousOpener_);
        MainWindowFixture::TearDown();
    }

    // alpha's node as a server in another subnet whose information has arrived.
    vcl::TTreeNode* AlphaNode(const std::string& location, const char* configdVersion = "1.50") {
        vcl::TTreeNode* node = AddServerNode(kAlphaIp, "SIM-ALPHA", location);
        ServerData& d = *ServerOf(node);
        d.macText = "02-5A-00-77-00-10";
        d.macRaw = {'7', '7', '0', '0', '1', '0'};
        std::copy_n(configdVersion, 4, d.configdVersion.begin());
        d.udpSocketIndex = 0;
        d.configdType = 1;
        return node;
    }

    // Another computer on h0 logs in to alpha with its own MAC and so holds alpha's login session.
    static std::int32_t LoginAsAnotherHost() {
        std::string error;
        const auto other = sim_test::HostSocket::Open("h0", 0, error);
        if (other == nullptr) {
            ADD_FAILURE() << error;
            return -2;
        }
        protocol::ConfigRequest request;
        request.serverId = {'7', '7', '0', '0', '1', '0'};
        request.opcode = protocol::ConfigOpcode::REQUEST_ID_USER_PASSWORD;
        request.senderMac = {0x02, 0x00, 0x00, 0x99, 0x00, 0x01};
        protocol::SetText(request.userName, kUser);
        protocol::SetText(request.password, kPassword);
        if (!other->SendTo(kAlphaIp, protocol::kDiscoveryPort, protocol::EncodeConfigRequest(request))) {
            return -2;
        }
        const auto reply = other->Receive();
        const auto decoded = reply ? protocol::DecodeConfigReply(reply->bytes) : std::nullopt;
        return decoded ? decoded->status : -2;
    }

    // The login window played by the user: the two boxes typed, then Login.
    void LoginWith(const std::string& user, const std::string& password,
                   const std::function<void()>& meanwhile = {}) {
        Ui().Modal("LoginDlg", [=](vcl::TForm&) {
            EXPECT_EQ(LoginDlg->Caption(), "Login");
            EXPECT_TRUE(LoginDlg->UserEdit->Focused());
            for (char c : user) {
                vcl::input::PressKey(*LoginDlg->UserEdit, static_cast<vcl::WORD>(c), c);
            }
            for (char c : password) {
                vcl::input::PressKey(*LoginDlg->PasswordEdit, static_cast<vcl::WORD>(c), c);
            }
            if (meanwhile) {
                meanwhile();
            }
            vcl::input::PressKey(*LoginDlg->PasswordEdit, vcl::VK_RETURN, '\r');  // Enter presses Login
        });
    }

    // The user pressed on the node's label last (the tree records where), then chose Configure.
    void Configure(vcl::TTreeNode* node) {
        PressedOn(node);
        MainFm->Action_ConfigureExecute(MainFm);
    }
    static void PressedOn(vcl::TTreeNode* node) {
        const vcl::TRect r = node->DisplayRect(true);
        MainFm->TreeMouseDownPos = {r.Left + 2, r.Top + 2};
    }

    std::vector<std::string> opened_;
    win::UrlOpener previousOpener_;
};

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

}  // namespace
}  // namespace shell_test
