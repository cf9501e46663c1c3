// The main window's tray and layout: the close box hides the window into the tray and the icon's double
// click, its menu or a second start bring it back; minimising keeps the taskbar. The first layout centres the
// window in the work area and writes the geometry it lacked; stored values that are out of range are
// replaced; a second layout leaves the geometry alone.
#include <gtest/gtest.h>

#include <string>

#include "link/reg_function.h"
#include "main_window_fixture.h"
#include "shell/win_main.h"
#include "vcl/input.h"
#include "vcl/tray.h"
#include "win/single_instance.h"

namespace {

class TrayAndLayout : public shell_test::MainWindowFixture {
  protected:
    void Store(const char* name, const char* value) {
        RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, name, value, true, false);
    }
    void TearDown() override {
        vcl::SetTrayQuestion(nullptr);
        vcl::SetWorkArea({0, 0, 1920, 1040});
        MainWindowFixture::TearDown();
    }
    bool InTray() const { return !vcl::TrayIcons().empty(); }
    void Post(vcl::LPARAM lParam) {
        vcl::PostMessage(MainFm->Handle(), win::kActivationMessage, 1, lParam);
        Pump(20);
    }
};

TEST_F(TrayAndLayout, CloseBoxHidesToTheTrayAndTheIconBringsTheWindowBack) {
    ASSERT_TRUE(StartProgram());
    ShowMainWindow();
    const vcl::NOTIFYICONDATA& tray = MainFm->TrayData;
    EXPECT_EQ(tray.cbSize, 488U);
    EXPECT_EQ(tray.uID, 1U);
    EXPECT_EQ(tray.uFlags, 7U);
    EXPECT_EQ(tray.uCallbackMessage, 1125U);
    EXPECT_EQ(std::string(tray.szTip), std::string(kLiteralAppTitle));
    EXPECT_FALSE(InTray());

    // The close box, with the low bits the system may set in the command.
    MainFm->Perform(vcl::WM_SYSCOMMAND, vcl::SC_CLOSE | 0x2, 0);
    EXPECT_FALSE(MainFm->Visible());
    EXPECT_FALSE(vcl::Application->WindowVisible) << "the taskbar button goes too";
    EXPECT_TRUE(InTray());
    EXPECT_FALSE(ProgramTerminated()) << "the close box does not end the program";

    ASSERT_TRUE(vcl::TrayIconMouse(MainFm->Handle(), 1, vcl::WM_LBUTTONDBLCLK));
    Pump(20);
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_TRUE(vcl::Application->WindowVisible);
    EXPECT_FALSE(InTray());

    // The menu of the icon: "Open Portavo" at the cursor.
    MainFm->Perform(vcl::WM_SYSCOMMAND, vcl::SC_CLOSE, 0);
    ASSERT_TRUE(vcl::TrayIconMouse(MainFm->Handle(), 1, vcl::WM_RBUTTONUP));
    Pump(20);
    ASSERT_TRUE(MainFm->PopupMenu_->IsOpen());
    EXPECT_EQ(MainFm->OpenPv->Caption(), "Open Portavo");
    EXPECT_EQ(MainFm->Exit1->Caption(), "Exit");
    EXPECT_EQ(vcl::GetForegroundWindow(), MainFm->Handle());
    ASSERT_TRUE(vcl::input::ChooseMenuItem(*MainFm->OpenPv));
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_FALSE(InTray());

    // A single click does nothing; a second start (lParam 119, whatever the wParam) shows the window.
    MainFm->Perform(vcl::WM_SYSCOMMAND, 0, 0);
    EXPECT_FALSE(MainFm->Visible());
    Post(vcl::WM_LBUTTONUP);
    EXPECT_FALSE(MainFm->Visible());
    Post(win::kActivationLParam);
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_FALSE(InTray());

    MainFm->Perform(vcl::WM_SYSCOMMAND, vcl::SC_MINIMIZE, 0);
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_EQ(MainFm->WindowState(), vcl::TWindowState::wsMinimized);
    EXPECT_FALSE(InTray()) << "minimising keeps the taskbar button and adds no icon";
}

TEST_F(TrayAndLayout, AMiniStartHidesOnceAndOpensAtTheStoredTop) {
    Store("MainForm Top", "120");
    shell_test::ProgramSettings settings;
    settings.parameters = {"-mini"};
    ASSERT_TRUE(StartProgram(settings));
    ShowMainWindow();
    EXPECT_TRUE(MainFm->Timer_MiniWindow->Enabled());
    Pump(520);
    EXPECT_FALSE(MainFm->Visible());
    EXPECT_TRUE(InTray());
    EXPECT_FALSE(MainFm->Timer_MiniWindow->Enabled()) << "the timer fires once";
    EXPECT_EQ(MainFm->Top(), 3001);

    Post(win::kActivationLParam);
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_EQ(MainFm->Top(), 120) << "opened at the top edge stored in the registry";
    EXPECT_FALSE(InTray());
}

// Where the desktop has no tray, nothing could bring a hidden window back: the close box ends the program as
// Exit does, and a "-mini" start leaves the window open where it belongs.
TEST_F(TrayAndLayout, WithoutATrayTheCloseBoxExitsAndAMiniStartStaysOpen) {
    vcl::SetTrayQuestion([] { return false; });
    Store("MainForm Top", "120");
    shell_test::ProgramSettings settings;
    settings.parameters = {"-mini"};
    ASSERT_TRUE(StartProgram(settings));
    ShowMainWindow();
    Pump(520);
    EXPECT_TRUE(MainFm->Visible());
    EXPECT_FALSE(InTray());
    EXPECT_EQ(MainFm->Top(), 120) << "the window at its stored place, not off the screen";
    EXPECT_FALSE(MainFm->Timer_MiniWindow->Enabled());

    MainFm->Perform(vcl::WM_SYSCOMMAND, vcl::SC_CLOSE, 0);
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated() && MainFm->ShutdownDone(); }));
    EXPECT_FALSE(InTray());
}

// A place stored on a larger screen that would leave the window partly off this work area is not taken: the
// window keeps its centred place there, and that place is written back.
TEST_F(TrayAndLayout, AStoredPlaceThatReachesOffTheWorkAreaGivesTheCentredPlace) {
    struct Case {
        const char* left;
        const char* top;
        int wantLeft;
        int wantTop;
    };
    constexpr int kCentredLeft = (1280 - 680) / 2;
    constexpr int kCentredTop = (800 - 404) / 2;
    const Case cases[] = {
        {"620", "318", kCentredLeft, 318},  // stored where a 1920 x 1040 work area centred it
        {"40", "500", 40, kCentredTop},
        {"1000", "700", kCentredLeft, kCentredTop},
        {"40", "50", 40, 50},  // wholly on the work area: taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + "," + c.top);
        vcl::SetWorkArea({0, 0, 1280, 800});
        Store("MainForm Left", c.left);
        Store("MainForm Top", c.top);
        ASSERT_TRUE(StartProgram());
        EXPECT_EQ(MainFm->Left(), c.wantLeft);
        EXPECT_EQ(MainFm->Top(), c.wantTop);
        EXPECT_EQ(MainFm->Width(), 680);
        EXPECT_EQ(MainFm->Height(), 404);
        EXPECT_EQ(Setting("MainForm Left"), std::to_string(c.wantLeft));
        EXPECT_EQ(Setting("MainForm Top"), std::to_string(c.wantTop));
        TearDown();
        SetUp();
    }
}

TEST_F(TrayAndLayout, FirstLayoutCentresAndWritesTheGeometry) {
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(MainFm->Height(), 404);
    EXPECT_EQ(MainFm->Width(), 680) << "the tool bars need less than the smallest width";
    EXPECT_EQ(MainFm->Top(), (1040 - 404) / 2);
    EXPECT_EQ(MainFm->Left(), (1920 - 680) / 2);
    EXPECT_EQ(Setting("MainForm Width"), "680");
    EXPECT_EQ(Setting("MainForm Height"), "404");
    EXPECT_EQ(Setting("MainForm Top"), "318");
    EXPECT_EQ(Setting("MainForm Left"), "620");
    EXPECT_EQ(Setting("MainForm WindowState"), "0");
    EXPECT_EQ(Setting("ToolBar Order"), "123");
    EXPECT_EQ(Setting("PortavoTitle"), std::string(kLiteralAppTitle));
    EXPECT_FALSE(Setting("UDSTreeView Height").empty());
    EXPECT_EQ(MainFm->Position, vcl::TPosition::poDesigned);
    EXPECT_EQ(MainFm->ToolBar1->Left(), 11);
    EXPECT_EQ(MainFm->ToolBar2->Left(), 11 + 2 * 85);
    EXPECT_EQ(MainFm->ToolBar3->Left(), 11 + 5 * 85);
    EXPECT_EQ(MainFm->SBtn_Request->Caption(), "Request to\nConnect") << "the button keeps its two lines";
    EXPECT_EQ(MainFm->Action_Request->Caption(), "Request to Connect");
    EXPECT_FALSE(MainFm->SBtn_NetDisk->Visible());
    EXPECT_FALSE(MainFm->AddWANServer1->Visible());

    MainFm->SetBounds(0, 0, 100, 100);
    EXPECT_EQ(MainFm->Width(), 680);
    EXPECT_EQ(MainFm->Height(), 400) << "never smaller than 680 x 400";
}

TEST_F(TrayAndLayout, StoredValuesOutOfRangeAreReplacedAndASecondLayoutKeepsTheGeometry) {
    Store("MainForm Top", "5000");
    Store("MainForm Left", "-20");
    Store("MainForm Width", "900");
    Store("MainForm Height", "x");
    Store("MainForm WindowState", "2");
    Store("ToolBar Order", "231");
    ASSERT_TRUE(StartProgram());
    EXPECT_EQ(MainFm->Width(), 900);
    EXPECT_EQ(MainFm->Height(), 404) << "a height that is no number is ignored";
    EXPECT_EQ(MainFm->Top(), (1040 - 404) / 2);
    EXPECT_EQ(MainFm->Left(), (1920 - 900) / 2);
    EXPECT_EQ(Setting("MainForm Top"), std::to_string((1040 - 404) / 2)) << "the centred top is written back";
    EXPECT_EQ(Setting("MainForm Left"), std::to_string((1920 - 900) / 2));
    EXPECT_EQ(MainFm->WindowState(), vcl::TWindowState::wsMaximized);
    EXPECT_EQ(MainFm->ToolBar2->Left(), 11);
    EXPECT_EQ(MainFm->ToolBar3->Left(), 11 + 3 * 85);
    EXPECT_EQ(MainFm->ToolBar1->Left(), 11 + 4 * 85);

    Store("MainForm Top", "100");
    Store("ToolBar Order", "12");
    MainFm->ApplyMainFormLayout();
    EXPECT_EQ(MainFm->Top(), (1040 - 404) / 2) << "the geometry is read once";
    EXPECT_EQ(MainFm->Left(), (1920 - 900) / 2);
    EXPECT_EQ(Setting("ToolBar Order"), "123");
    EXPECT_EQ(MainFm->ToolBar1->Left(), 11);
}

}  // namespace
