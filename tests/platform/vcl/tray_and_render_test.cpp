// The tray record and its add / modify / delete model, icons as named resources, and the text renderer of a
// form.

#include <string>

#include <gtest/gtest.h>

#include "vcl/forms.h"
#include "vcl/render.h"
#include "vcl/std_controls.h"
#include "vcl/tray.h"
#include "vcl/tree_view.h"

namespace {

// Each test starts with an empty tray and two registered icons, and builds a record for `form`
// with id 1, a callback message, the `MAINICON` icon and the tip `Portavo`. The tray is reached
// only through free functions, so the destructor clears it too, keeping one test's icons out of
// the next.
class VclTray : public ::testing::Test {
  protected:
    VclTray() {
        vcl::ClearTray();
        vcl::AddIconResource("MAINICON");
        vcl::AddIconResource("MAINICON_Hx");
        data.cbSize = vcl::NOTIFYICONDATA_SIZE;
        data.hWnd = form.Handle();
        data.uID = 1;
        data.uFlags = vcl::NIF_MESSAGE | vcl::NIF_ICON | vcl::NIF_TIP;
        data.uCallbackMessage = vcl::WM_USER + 101;
        data.hIcon = vcl::FindIconResource("MAINICON");
        vcl::SetTip(data, "Portavo");
    }
    ~VclTray() override { vcl::ClearTray(); }
    vcl::TApplication app;
    vcl::TForm form{&app, "MainFm"};
    vcl::NOTIFYICONDATA data;
};

TEST_F(VclTray, AddModifyDeleteFollowTheRecord) {
    // `NIM_MODIFY` fails while nothing with this window and id is in the tray.
    EXPECT_FALSE(vcl::Shell_NotifyIcon(vcl::NIM_MODIFY, &data));  // not in the tray yet
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &data));
    // A second add of the same window and id is refused.
    EXPECT_FALSE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &data));
    data.hIcon = vcl::FindIconResource("MAINICON_Hx");
    vcl::SetTip(data, "Portavo - \nno network");
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_MODIFY, &data));
    auto icons = vcl::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(vcl::IconResourceName(icons[0].Icon), "MAINICON_Hx");
    EXPECT_EQ(icons[0].Tip, "Portavo - \nno network");
    // The first delete removes the icon and the second finds nothing.
    EXPECT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_DELETE, &data));
    EXPECT_FALSE(vcl::Shell_NotifyIcon(vcl::NIM_DELETE, &data));
    EXPECT_TRUE(vcl::TrayIcons().empty());
}

TEST_F(VclTray, TheTipHoldsAt127Characters) {
    // A 300-character tip keeps only its first 127 characters, and index 127 holds the terminating
    // NUL.
    vcl::SetTip(data, std::string(300, 'x'));
    EXPECT_EQ(std::string(data.szTip), std::string(127, 'x'));
    EXPECT_EQ(data.szTip[127], '\0');
}

TEST_F(VclTray, AMouseActionOnTheIconPostsItsCallbackMessage) {
    // With no icon added for this window and id 1, there is nothing to post to.
    EXPECT_FALSE(vcl::TrayIconMouse(form.Handle(), 1, vcl::WM_LBUTTONDBLCLK));
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &data));
    std::string got;
    // A second icon on a window that records what reaches it.
    struct Recorder : vcl::TForm {
        explicit Recorder(vcl::TComponent* o, std::string* g) : TForm(o, "Recorder"), out(g) {}
        void WndProc(vcl::TMessage& m) override {
            *out = std::to_string(m.Msg) + " " + std::to_string(m.WParam) + " " + std::to_string(m.LParam);
        }
        std::string* out;
    } recorder(&app, &got);
    // A copy of the first record on another window with id 7, so both icons are in the tray at
    // once.
    vcl::NOTIFYICONDATA second = data;
    second.hWnd = recorder.Handle();
    second.uID = 7;
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &second));
    // The message is only posted here, so nothing is recorded until `ProcessMessages` dispatches
    // it.
    ASSERT_TRUE(vcl::TrayIconMouse(recorder.Handle(), 7, vcl::WM_RBUTTONUP));
    app.ProcessMessages();
    // The callback message `WM_USER + 101`, the icon's id 7 and the mouse message. In Win32 terms
    // that is 1024 + 101 = 1125, and `WM_RBUTTONUP` is 517.
    EXPECT_EQ(got, "1125 7 517");
}

TEST(VclIcons, LoadingAnUnknownResourceFails) {
    vcl::AddIconResource("MAINICON");
    vcl::TIcon icon;
    EXPECT_TRUE(icon.Empty());
    // An unknown name throws `EResNotFound`, and a name registered earlier loads its handle.
    EXPECT_THROW(icon.LoadFromResourceName("NOSUCHICON"), vcl::EResNotFound);
    icon.LoadFromResourceName("MAINICON");
    EXPECT_EQ(icon.Handle(), vcl::FindIconResource("MAINICON"));
    vcl::TIcon copy;
    copy.Assign(icon);
    // `Assign` carries the resource name over to the copy.
    EXPECT_EQ(copy.ResourceName(), "MAINICON");
}

// A form never shown is marked `(hidden)`, and hidden controls are left out. A button tied to an
// action prints the action's caption and state, while a captionless one prints its name. An
// expanded, selected node starts with `- *`, and each node's image is named from the image list.
// The status bar prints its text after `| `, and an `Actions` section closes the print.
TEST(VclRender, PrintsCaptionVisibleControlsTreeStatusAndActions) {
    vcl::TApplication app;
    vcl::TForm form(&app, "MainFm");
    form.SetCaption("Portavo - Searching... /");
    auto* panel = form.Own<vcl::TPanel>("MainPanel");
    panel->SetParent(&form);
    auto* bar = form.Own<vcl::TToolBar>("ToolBar2");
    bar->SetParent(panel);
    auto* list = form.Own<vcl::TActionList>("ActionList");
    auto* connect = form.Own<vcl::TAction>("Action_Connect");
    connect->SetCaption("Connect");
    connect->SetEnabled(false);
    list->Add(connect);
    auto* button = form.Own<vcl::TSpeedButton>("SBtn_Connect");
    button->SetParent(bar);
    button->SetAction(connect);
    auto* hidden = form.Own<vcl::TSpeedButton>("SBtn_FindServer");
    hidden->SetParent(bar);
    hidden->Hide();
    form.Own<vcl::TSpeedButton>("SBtn_HPage")->SetParent(bar);  // no caption: known by its name
    auto* images = form.Own<vcl::TImageList>("UDSImageList");
    images->Add("server");
    images->Add("printer");
    images->Add("");
    auto* tree = form.Own<vcl::TTreeView>("UDSTreeView");
    tree->SetParent(panel);
    tree->Images = images;
    vcl::TTreeNode* server = tree->AddChild(nullptr, "Office - 10.77.0.2");
    server->ImageIndex = 0;
    tree->AddChild(server, "PRINTER - Maker - Model [ Manually Connected by PC2 ]")->ImageIndex = 1;
    // Names from the network: a line break cannot start a row of its own, an escape cannot reach the
    // terminal.
    tree->AddChild(server, "Evil\n      - *Forged row\x1b[2J")->ImageIndex = 2;
    tree->AddChild(server, "Odd")->ImageIndex = 7;
    // Expanded so its children print, indented under it.
    server->Expand(false);
    server->SetSelected(true);
    auto* memo = form.Own<vcl::TMemo>("MsgMemo");
    memo->SetParent(panel);
    memo->Lines.Add("not connected");
    memo->Hide();
    auto* status = form.Own<vcl::TStatusBar>("StatusBar");
    status->SetParent(&form);
    status->SimpleText = "2 servers";
    EXPECT_EQ(vcl::RenderForm(form),
              "Form MainFm \"Portavo - Searching... /\" (hidden)\n"
              "  Panel MainPanel\n"
              "    ToolBar ToolBar2\n"
              "      SpeedButton \"Connect\" (disabled)\n"
              "      SpeedButton SBtn_HPage\n"
              "    TreeView UDSTreeView\n"
              "      - *Office - 10.77.0.2 [server]\n"
              "           PRINTER - Maker - Model [ Manually Connected by PC2 ] [printer]\n"
              "           Evil\\n      - *Forged row\\x1b[2J [image 2]\n"
              "           Odd [image 7]\n"
              "  StatusBar StatusBar\n"
              "    | 2 servers\n"
              "Actions\n"
              "  Action_Connect disabled\n");
}

// `\r\n`, a lone `\n` and a lone `\r` each start a new caption line. Each following line is
// indented by the width of `  SpeedButton "`, 2 + 11 + 1 + 1 = 15 spaces.
TEST(VclRender, ACaptionShowsItsLineBreaksAsItsUserSeesThem) {
    struct Case {
        const char* caption;
        bool enabled;
        const char* printed;  // the button's rows, at depth 1
    };
    const Case cases[] = {
        {"Configure\r\nServer", false,
         "  SpeedButton \"Configure\n"
         "               Server\" (disabled)\n"},
        {"Network Scanner", true, "  SpeedButton \"Network Scanner\"\n"},
        {"one\ntwo\rthree", true,
         "  SpeedButton \"one\n"
         "               two\n"
         "               three\"\n"},
        // What is not a line break stays escaped, on every line.
        {"Auto-Connect\r\nPrinter\x1b[2J\t", true,
         "  SpeedButton \"Auto-Connect\n"
         "               Printer\\x1b[2J\\t\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        vcl::TApplication app;
        vcl::TForm form(&app, "MainFm");
        auto* button = form.Own<vcl::TSpeedButton>("SBtn_Configure");
        button->SetParent(&form);
        button->SetCaption(c.caption);
        button->SetEnabled(c.enabled);
        EXPECT_EQ(vcl::RenderForm(form), std::string("Form MainFm \"\" (hidden)\n") + c.printed);
    }
}

// An edit prints its text in quotes unless it has a `PasswordChar`, and an empty edit prints no
// quotes. List box rows print one per line, with `*` marking the selected row and a space the
// others.
TEST(VclRender, EditsShowTheirTextButNeverAPasswordAndListBoxesTheirRows) {
    vcl::TApplication app;
    vcl::TForm form(&app, "LoginDlg");
    auto* user = form.Own<vcl::TEdit>("UserEdit");
    user->SetParent(&form);
    user->SetText("admin");
    auto* password = form.Own<vcl::TEdit>("PasswordEdit");
    password->SetParent(&form);
    password->PasswordChar = '*';
    password->SetText("Pw-3x-Secret");
    form.Own<vcl::TEdit>("EmptyEdit")->SetParent(&form);
    auto* ports = form.Own<vcl::TListBox>("PortComboBox");
    ports->SetParent(&form);
    ports->Items.Add("USB1 Port");
    ports->Items.Add("USB2 Port");
    ports->SetItemIndex(1);
    const std::string printed = vcl::RenderForm(form);
    EXPECT_EQ(printed,
              "Form LoginDlg \"\" (hidden)\n"
              "  Edit UserEdit \"admin\"\n"
              "  Edit PasswordEdit\n"
              "  Edit EmptyEdit\n"
              "  ListBox PortComboBox\n"
              "     USB1 Port\n"
              "    *USB2 Port\n");
    // No piece of the password may appear anywhere in the output, not just in the edit's own line.
    EXPECT_EQ(printed.find("Pw-3x"), std::string::npos) << "a password is never printed";
}

}  // namespace
