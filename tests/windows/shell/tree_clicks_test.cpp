// The tree's clicks and display on the main window: a single click acts once no double click follows, a
// double click on the selected server runs the configuration command without collapsing it, a right click
// selects and pops the node's menu up at once (none on empty space); nodes are drawn in their colours and the
// hint follows the label under the mouse.
#include <gtest/gtest.h>

#include <string>

#include "tree_test_support.h"
#include "vcl/input.h"
#include "win/shell_open.h"

namespace {

using shell_test::kAlphaIp;

class TreeClicks : public shell_test::TreeFixture {
  protected:
    static vcl::TPoint LabelOf(vcl::TTreeNode* node) {
        const vcl::TRect r = node->DisplayRect(true);
        return {r.Left + 2, r.Top + 2};
    }
    // The paint operations drawn for a node's text rectangle.
    static std::vector<vcl::TCanvasOp> OpsAt(vcl::TTreeNode* node) {
        std::vector<vcl::TCanvasOp> ops;
        const vcl::TRect r = node->DisplayRect(true);
        for (const auto& op : MainFm->UDSTreeView->Canvas().Ops()) {
            if (op.rect.Top >= r.Top && op.rect.Top < r.Bottom) {
                ops.push_back(op);
            }
        }
        return ops;
    }
};

TEST_F(TreeClicks, SingleClickWaitsDoubleClickConfiguresRightClickPopsUp) {
    StartAndSettle();
    int configured = 0;
    MainFm->Action_Configure->OnExecute = [&](vcl::TObject*) { ++configured; };

    vcl::TTreeNode* printer = DeviceNode(kAlphaIp, "1");
    const vcl::TPoint at = LabelOf(printer);
    ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, at.X, at.Y));
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), printer);
    EXPECT_TRUE(MainFm->Timer_Click->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Connect->Enabled()) << "nothing acts before the double-click time has passed";
    Pump(vcl::GetDoubleClickTime() + 20);
    EXPECT_FALSE(MainFm->Timer_Click->Enabled());
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_TRUE(MainFm->MItem_Connect->Visible());
    EXPECT_FALSE(MainFm->MItem_Disconnect->Visible());

    vcl::TTreeNode* server = ServerNode(kAlphaIp);
    ASSERT_TRUE(server->Expanded());
    const vcl::TPoint s = LabelOf(server);
    ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, s.X, s.Y));
    Pump(vcl::GetDoubleClickTime() + 20);
    ASSERT_EQ(MainFm->UDSTreeView->Selected(), server);
    EXPECT_TRUE(MainFm->Action_Configure->Enabled());
    ASSERT_TRUE(vcl::input::DoubleClickAt(*MainFm->UDSTreeView, s.X, s.Y));
    EXPECT_TRUE(server->Expanded()) << "the selected server does not collapse under a double click";
    EXPECT_EQ(configured, 1);
    EXPECT_FALSE(MainFm->Timer_Click->Enabled()) << "the double click cancelled the pending click";

    ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, at.X, at.Y, vcl::TMouseButton::mbRight));
    EXPECT_TRUE(MainFm->PopupMenu_ForDevice->IsOpen());
    EXPECT_EQ(MainFm->PopupMenu_ForDevice->PopupPoint(), vcl::CursorPos());
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled()) << "the update ran at once, without the click timer";
    MainFm->PopupMenu_ForDevice->CloseMenu();

    const int popups = MainFm->PopupMenu_ForDevice->PopupCount() + MainFm->PopupMenu_ForServer->PopupCount();
    ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, 5, 280, vcl::TMouseButton::mbRight));
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), nullptr);
    EXPECT_EQ(MainFm->PopupMenu_ForDevice->PopupCount() + MainFm->PopupMenu_ForServer->PopupCount(), popups);
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled()) << "the commands stay as the last update left them";
}

TEST_F(TreeClicks, ColoursAndHints) {
    StartAndSettle();
    vcl::TTreeNode* server = ServerNode(kAlphaIp);
    vcl::TTreeNode* printer = DeviceNode(kAlphaIp, "1");
    MainFm->UDSTreeView->SetSelected(printer);
    MainFm->UDSTreeView->Paint();
    const auto serverOps = OpsAt(server);
    ASSERT_FALSE(serverOps.empty());
    EXPECT_EQ(serverOps.front().brush, vcl::RGB(255, 255, 255));
    const std::string location = ServerOf(server)->location;
    if (location == "1") {
        EXPECT_EQ(serverOps.back().font, vcl::RGB(0, 0, 128));
    } else if (location == "3") {
        EXPECT_EQ(serverOps.back().font, vcl::RGB(0, 0, 255));
    }
    const auto printerOps = OpsAt(printer);
    ASSERT_FALSE(printerOps.empty());
    EXPECT_EQ(printerOps.front().brush, vcl::RGB(220, 220, 220)) << "the selected device";
    EXPECT_EQ(printerOps.back().font, vcl::RGB(128, 0, 0));

    const vcl::TPoint at = LabelOf(printer);
    ASSERT_TRUE(vcl::input::MouseMoveTo(*MainFm->UDSTreeView, at.X, at.Y));
    EXPECT_TRUE(MainFm->UDSTreeView->ShowHint);
    EXPECT_NE(MainFm->UDSTreeView->Hint.find(" Product : Line Printer 1 \n Owner :  "), std::string::npos)
        << MainFm->UDSTreeView->Hint;
    const vcl::TShownHint shown = vcl::Application->ShowHintFor(*MainFm->UDSTreeView);
    EXPECT_TRUE(shown.Shown);
    EXPECT_EQ(shown.Info.ReshowTimeout, 500);
    EXPECT_EQ(shown.Info.HideTimeout, 3000);

    ASSERT_TRUE(vcl::input::MouseMoveTo(*MainFm->UDSTreeView, 390, at.Y)) << "right of the label";
    EXPECT_FALSE(MainFm->UDSTreeView->ShowHint);
    EXPECT_TRUE(MainFm->UDSTreeView->Hint.empty());
}

TEST_F(TreeClicks, ServerReachedByAddressWhoseBusCannotBeBuilt) {
    // No bus device ever appears, so every build fails; alpha stands for a server behind a router (location
    // "3") that has not given up on its bus.
    shell_test::ProgramSettings noBuses;
    noBuses.hideTcpBuses = true;
    StartAndSettle(false, noBuses);
    vcl::TTreeNode* server = ServerNode(kAlphaIp);
    ASSERT_NE(server, nullptr);
    ServerData& data = *ServerOf(server);
    data.location = "3";
    data.busAllowed = 1;
    ASSERT_NE(data.softwareBus, 0);
    ASSERT_EQ(data.tcpBusHandle, win::INVALID_HANDLE_VALUE);
    std::vector<std::string> opened;
    const win::UrlOpener previous = win::SetUrlOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });

    const std::size_t failures = TraceCount("BuildTcpBus failed!");
    const vcl::TPoint at = LabelOf(server);
    ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, at.X, at.Y));
    Pump(vcl::GetDoubleClickTime() + 20);
    EXPECT_GT(TraceCount("BuildTcpBus failed!"), failures) << "the click tried the bus";
    // The update ended after the failed build: nothing is offered, not even Configure, and device events
    // flow again.
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), ServerNode(kAlphaIp));
    EXPECT_FALSE(MainFm->Action_Configure->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Connect->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Disconnect->Enabled());
    EXPECT_EQ(MainFm->bIgnoreDeviceEvent, 0);
    EXPECT_FALSE(ServerNode(kAlphaIp)->HasChildren()) << "no devices were read";
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->tcpBusHandle, win::INVALID_HANDLE_VALUE);

    // A double click still runs Configure, which gives such a server its web page.
    ASSERT_TRUE(vcl::input::DoubleClickAt(*MainFm->UDSTreeView, at.X, at.Y));
    EXPECT_EQ(opened, std::vector<std::string>{"http://10.77.0.10/"});
    EXPECT_TRUE(Ui().Shown().empty()) << "no login window, no message";
    win::SetUrlOpener(previous);
}

}  // namespace
