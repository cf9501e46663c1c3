#pragma once
// The main window's Configure against the simulated servers: alpha accepts a login, and each test starts from
// an empty tree with the commands' own nodes; the login window and the press on a node are played as the user
// plays them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_socket.h"
#include "main_window_fixture.h"
#include "server_sections.h"
#include "settings/settings_forms.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "vcl/input.h"
#include "win/shell_open.h"

namespace shell_test {

constexpr const char* kUser = "cfg-admin";
constexpr const char* kPassword = "Pw-3x-Secret";

class ConfigureFixture : public MainWindowFixture {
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

}  // namespace shell_test
