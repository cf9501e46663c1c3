// A normal start: the firewall entries, the self-tests, the broadcast sockets, the search and event threads,
// and the searching state the window shows; without a network the no-network note and the offline icon.
#include <gtest/gtest.h>

#include "link/network.h"
#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "win/single_instance.h"
#include "win/test_hooks.h"

namespace shell_test {
namespace {

class StartupSearching : public MainWindowFixture {};

// StartProgram must succeed before anything else is checked; no exit code and no termination
// afterwards mean startup ended with the program still running rather than quitting early.
TEST_F(StartupSearching, StartsTheThreadsAndShowsTheSearchingState) {
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(ExitCode(), std::nullopt);
    EXPECT_FALSE(ProgramTerminated());
    EXPECT_EQ(vcl::Application->Forms().size(), 22u);
    EXPECT_EQ(vcl::Application->MainForm(), MainFm);

    // The whole list is compared, so both the count and the order matter: the program entry by
    // path comes first, then UDP port 7443, both named after the current AppTitle.
    EXPECT_EQ(Firewall().Entries(),
              (std::vector<std::string>{"app " + AppTitle.Get() + "|" + kProgramPath,
                                        "port " + AppTitle.Get() + " UDP Port|7443|udp"}));
    // The self-tests are checked only through their trace lines, one for UDP 7443 and one for TCP
    // 7305.
    EXPECT_TRUE(Trace().Contains("7443 UDP test passed"));
    EXPECT_TRUE(Trace().Contains("7305 TCP test passed"));

    // sk_max is only checked against zero here; the no-network test below expects it to stay zero.
    EXPECT_NE(sk_max.load(), 0u) << "the broadcast sockets are open";
    ASSERT_NE(FindMorvaneThread, nullptr);
    ASSERT_NE(ReadThread, nullptr);
    EXPECT_TRUE(FindMorvaneThread->Started());
    EXPECT_TRUE(ReadThread->Started());
    EXPECT_EQ(MainFm->ComputerName, kComputerName);
    EXPECT_EQ(DevListBuffer.size(), kDevListBufferSize);

    // The timer, tree, button and icon states are checked only after ShowMainWindow, on the window
    // as the user sees it.
    ShowMainWindow();
    EXPECT_TRUE(MainFm->Timer_MBusUpdate->Enabled());
    // While searching, the tree and the find button stay disabled, and neither the status bar nor
    // the message memo is shown.
    EXPECT_FALSE(MainFm->UDSTreeView->Enabled());
    EXPECT_FALSE(MainFm->SBtn_FindServer->Enabled());
    EXPECT_FALSE(MainFm->StatusBar->Visible());
    EXPECT_FALSE(MainFm->MsgMemo->Visible());
    EXPECT_EQ(vcl::Application->Icon.ResourceName(), "MAINICON");

    // The search thread hands the servers' replies to the driver.
    EXPECT_TRUE(WaitForDriverServers(2));
    // Each reply reaches the driver as "address name 1", in the order the two simulated servers
    // answer.
    EXPECT_EQ(DriverServers(), (std::vector<std::string>{"10.77.0.10 SIM-ALPHA 1", "10.78.0.10 SIM-BETA 1"}));
}

// The lower-case "-mini" counts even as the last of several parameters; a Top of 3000 keeps the
// window off the screen.
TEST_F(StartupSearching, MiniStartPlacesTheWindowOffTheScreen) {
    ProgramSettings settings;
    settings.parameters = {"-MINI", "x", "-mini"};
    ASSERT_TRUE(StartProgram(settings));
    EXPECT_TRUE(MainFm->Timer_MiniWindow->Enabled());
    EXPECT_EQ(MainFm->Top(), 3000);
    EXPECT_EQ(MainFm->Position, vcl::TPosition::poDesigned);
}

TEST_F(StartupSearching, ASecondStartShowsTheHiddenWindow) {
    ASSERT_TRUE(StartProgram());
    ShowMainWindow();
    MainFm->Hide();
    vcl::PostMessage(MainFm->Handle(), win::kActivationMessage, 5, 0);  // not a second start: stays hidden
    Pump(100);
    EXPECT_FALSE(MainFm->Visible());
    // Only this exact wParam and lParam pair counts as a second start.
    vcl::PostMessage(MainFm->Handle(), win::kActivationMessage, win::kActivationWParam,
                     win::kActivationLParam);
    // The message is posted, not sent, so the loop is pumped until the window shows.
    EXPECT_TRUE(PumpUntil([] { return MainFm->Visible(); }));
}

// The parameter is matched case-sensitively: "-MINI" alone leaves the mini timer off and the
// window on the screen.
TEST_F(StartupSearching, CapitalMiniIsNoHiddenStart) {
    ProgramSettings settings;
    settings.parameters = {"-MINI"};
    ASSERT_TRUE(StartProgram(settings));
    EXPECT_FALSE(MainFm->Timer_MiniWindow->Enabled());
    EXPECT_NE(MainFm->Top(), 3000);
}

TEST_F(StartupSearching, WithoutANetworkTheNoteCoversTheEmptyTree) {
    // An empty adapter list makes the program see no network for this test only.
    win::testing::ScopedAdapters none({});
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(sk_max.load(), 0u);
    ASSERT_NE(FindMorvaneThread, nullptr) << "the search thread runs and reports the missing network";
    ShowMainWindow();
    EXPECT_TRUE(MainFm->MsgMemo->Visible());
    ASSERT_EQ(MainFm->MsgMemo->Lines.Count(), 1);
    EXPECT_EQ(MainFm->MsgMemo->Lines[0],
              "This computer is not connected to the network or the network is not ready.");
    EXPECT_FALSE(MainFm->MainPanel->Enabled());
    EXPECT_EQ(vcl::Application->Icon.ResourceName(), "MAINICON_Hx");
    // rfind with position 0 is a prefix check: the tip must start with the title, " - " and a line
    // break.
    EXPECT_EQ(std::string(MainFm->TrayData.szTip).rfind(vcl::Application->Title() + " - \n", 0), 0u)
        << MainFm->TrayData.szTip;
}

}  // namespace
}  // namespace shell_test
