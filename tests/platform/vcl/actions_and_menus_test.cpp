// Actions and their linked controls and menu items, clicks and keys in native order, and menus: items chosen
// only while reachable, pop-up menus only while open.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/actions_menus.h"
#include "vcl/forms.h"
#include "vcl/input.h"

namespace {

class VclActions : public ::testing::Test {
  protected:
    // The button is parented to the bar and the bar to the form, which is why hiding the bar
    // blocks the button's input. The action's caption is set before the item and button are linked
    // to it, and those tests expect both to show it. The form is shown last so that its controls
    // take input.
    VclActions() {
        bar = form.Own<vcl::TToolBar>("ToolBar2");
        bar->SetParent(&form);
        button = form.Own<vcl::TSpeedButton>("SBtn_Connect");
        button->SetParent(bar);
        connect = form.Own<vcl::TAction>("Action_Connect");
        connect->SetCaption("Connect");
        connect->OnExecute = [this](vcl::TObject*) { ++executed; };
        item = popup.Items.Add("MItem_Connect");
        item->SetAction(connect);
        button->SetAction(connect);
        form.Show();
    }
    // Declaration order is construction order here: form takes &app and popup takes &form. The
    // members are destroyed in reverse, so the popup goes first and app last.
    vcl::TApplication app;
    vcl::TForm form{&app, "MainFm"};
    vcl::TToolBar* bar = nullptr;
    vcl::TSpeedButton* button = nullptr;
    vcl::TAction* connect = nullptr;
    vcl::TPopupMenu popup{&form, "PopupMenu_ForDevice"};
    vcl::TMenuItem* item = nullptr;
    // executed counts OnExecute runs and is the only sign that a click or menu choice reached the
    // action.
    int executed = 0;
};

TEST_F(VclActions, LinkedControlsTakeTheCaptionAndFollowEnabledAndVisible) {
    EXPECT_EQ(button->Caption(), "Connect");
    EXPECT_EQ(item->Caption(), "Connect");
    connect->SetEnabled(false);
    EXPECT_FALSE(button->Enabled());
    EXPECT_FALSE(item->Enabled());
    connect->SetVisible(false);
    EXPECT_FALSE(button->Visible());
    EXPECT_FALSE(item->Visible());
    connect->SetVisible(true);
    connect->SetEnabled(true);
    EXPECT_TRUE(button->Enabled());
    EXPECT_TRUE(item->Visible());
}

TEST_F(VclActions, AControlCanBeDisabledAloneUntilTheActionChangesAgain) {
    // Disabling the button alone leaves the action and the other linked item enabled. Turning the
    // action off and on again pushes enabled back to the button.
    button->SetEnabled(false);
    EXPECT_TRUE(connect->Enabled());
    EXPECT_TRUE(item->Enabled());
    EXPECT_FALSE(vcl::input::Click(*button));
    EXPECT_EQ(executed, 0);
    connect->SetEnabled(false);
    connect->SetEnabled(true);
    EXPECT_TRUE(button->Enabled());
}

TEST_F(VclActions, ClickingALinkedControlExecutesTheAction) {
    EXPECT_TRUE(vcl::input::Click(*button));
    EXPECT_EQ(executed, 1);
}

TEST_F(VclActions, AHiddenParentOrFormTakesNoInput) {
    // A hidden ancestor, whether the bar or the form, makes Click return false even though the
    // button itself is still enabled.
    bar->Hide();
    EXPECT_FALSE(vcl::input::Click(*button));
    bar->Show();
    form.Hide();
    EXPECT_FALSE(vcl::input::Click(*button));
    EXPECT_EQ(executed, 0);
}

TEST_F(VclActions, ADisabledActionDoesNotExecute) {
    connect->SetEnabled(false);
    EXPECT_FALSE(connect->Execute());
    EXPECT_EQ(executed, 0);
}

TEST_F(VclActions, DestroyingAnActionUnlinksItsControls) {
    // This action is made without an owner. Destroying it clears the button's Action to nullptr,
    // so the button keeps no pointer to the freed action.
    auto other = std::make_unique<vcl::TAction>();
    button->SetAction(other.get());
    other.reset();
    EXPECT_EQ(button->Action(), nullptr);
}

TEST_F(VclActions, APopupItemIsChosenOnlyWhileTheMenuIsOpen) {
    std::vector<std::string> seen;
    popup.OnPopup = [&](vcl::TObject*) { seen.push_back("popup"); };
    // Choosing before Popup fails. Popup(100, 40) opens the menu, records the point and runs
    // OnPopup once, and choosing the item then closes the menu and executes the linked action.
    EXPECT_FALSE(vcl::input::ChooseMenuItem(*item));
    popup.Popup(100, 40);
    EXPECT_TRUE(popup.IsOpen());
    EXPECT_EQ(popup.PopupPoint(), (vcl::TPoint{100, 40}));
    EXPECT_TRUE(vcl::input::ChooseMenuItem(*item));
    EXPECT_FALSE(popup.IsOpen());
    EXPECT_EQ(executed, 1);
    EXPECT_EQ(seen, std::vector<std::string>{"popup"});
}

TEST_F(VclActions, AHiddenOrDisabledItemCannotBeChosen) {
    popup.Popup(0, 0);
    // The menu stays open throughout, so each failure comes from the action's visible or enabled
    // state.
    connect->SetVisible(false);
    EXPECT_FALSE(vcl::input::ChooseMenuItem(*item));
    connect->SetVisible(true);
    connect->SetEnabled(false);
    EXPECT_FALSE(vcl::input::ChooseMenuItem(*item));
    EXPECT_EQ(executed, 0);
}

TEST_F(VclActions, MainMenuItemsRunTheirClickThroughNestedMenus) {
    vcl::TMainMenu menu(&form, "MainMenu");
    // Add takes a name and a caption, and Find matches the caption exactly, ampersand included.
    vcl::TMenuItem* file = menu.Items.Add("FileMenu", "&File");
    vcl::TMenuItem* exit_item = file->Add("FileExit", "E&xit");
    int clicks = 0;
    exit_item->OnClick = [&](vcl::TObject*) { ++clicks; };
    EXPECT_EQ(menu.Items.Find("&File"), file);
    EXPECT_TRUE(vcl::input::ChooseMenuItem(*exit_item));
    // Disabling the parent menu item makes its child unreachable even though the child is still
    // enabled.
    file->SetEnabled(false);
    EXPECT_FALSE(vcl::input::ChooseMenuItem(*exit_item));
    // The root item list itself cannot be chosen.
    EXPECT_FALSE(vcl::input::ChooseMenuItem(menu.Items));
    EXPECT_EQ(clicks, 1);
}

TEST_F(VclActions, RightClickOnAControlWithAnAutoPopupMenuOpensIt) {
    vcl::TPanel panel(&form, "MainPanel");
    panel.SetParent(&form);
    panel.SetBounds(10, 20, 100, 100);
    panel.PopupMenu = &popup;
    int clicks = 0;
    panel.OnClick = [&](vcl::TObject*) { ++clicks; };
    // The click at (5, 5) inside a panel placed at (10, 20) opens the menu at (15, 25), offset by
    // the panel's left and top. A right click does not run OnClick.
    EXPECT_TRUE(vcl::input::ClickAt(panel, 5, 5, vcl::TMouseButton::mbRight));
    EXPECT_TRUE(popup.IsOpen());
    EXPECT_EQ(popup.PopupPoint(), (vcl::TPoint{15, 25}));
    EXPECT_EQ(clicks, 0);  // a right click is no click
    popup.CloseMenu();
    // With AutoPopup off, the same right click no longer opens the menu.
    popup.AutoPopup = false;
    vcl::input::ClickAt(panel, 5, 5, vcl::TMouseButton::mbRight);
    EXPECT_FALSE(popup.IsOpen());
}

TEST_F(VclActions, KeysArriveAsDownPressUp) {
    vcl::TMemo memo(&form, "MsgMemo");
    memo.SetParent(&form);
    std::vector<std::string> order;
    memo.OnKeyDown = [&](vcl::TObject*, vcl::WORD& key, vcl::TShiftState) {
        order.push_back("down " + std::to_string(key));
    };
    memo.OnKeyPress = [&](vcl::TObject*, char& c) { order.push_back(std::string("press ") + c); };
    memo.OnKeyUp = [&](vcl::TObject*, vcl::WORD& key, vcl::TShiftState) {
        order.push_back("up " + std::to_string(key));
    };
    // PressKey sends down, press and up for a key with a character. Without a character, as for
    // 46, the press step is skipped.
    EXPECT_TRUE(vcl::input::PressKey(memo, 65, 'a'));
    EXPECT_TRUE(vcl::input::PressKey(memo, 46));  // Delete: no character
    EXPECT_EQ(order, (std::vector<std::string>{"down 65", "press a", "up 65", "down 46", "up 46"}));
}

TEST_F(VclActions, FocusFollowsSetFocusAndGoesWithTheControl) {
    auto panel = std::make_unique<vcl::TPanel>(&form, "MainPanel");
    panel->SetParent(&form);
    // SetFocus both marks the panel focused and makes it the form's ActiveControl.
    panel->SetFocus();
    EXPECT_TRUE(panel->Focused());
    EXPECT_EQ(form.ActiveControl, panel.get());
    // Destroying the panel removes it from the form's controls. The button is a child of the bar,
    // not the form, so only the bar remains.
    panel.reset();
    EXPECT_TRUE(form.Controls().size() == 1u);  // only the tool bar is left
}

}  // namespace
