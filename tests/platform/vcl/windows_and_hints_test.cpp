// Window state through ShowWindow and the foreground window, the cursor position that input leaves, and
// hints passed through the application's OnShowHint.

#include <gtest/gtest.h>

#include "vcl/forms.h"
#include "vcl/input.h"

namespace {

class VclWindows : public ::testing::Test {
  protected:
    // Each test gets a fresh application and one form it owns.
    vcl::TApplication app;
    vcl::TForm form{&app, "MainFm"};
};

TEST_F(VclWindows, ShowWindowShowsHidesAndMinimisesFormsAndTheApplicationWindow) {
    int shows = 0;
    form.OnShow = [&](vcl::TObject*) { ++shows; };
    // OnShow has run once by the time SW_SHOWNORMAL returns.
    EXPECT_TRUE(vcl::ShowWindow(form.Handle(), vcl::SW_SHOWNORMAL));
    EXPECT_TRUE(form.Visible());
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(vcl::ShowWindow(form.Handle(), vcl::SW_SHOWMINIMIZED));
    EXPECT_EQ(form.WindowState(), vcl::TWindowState::wsMinimized);
    EXPECT_TRUE(vcl::ShowWindow(form.Handle(), vcl::SW_RESTORE));
    EXPECT_EQ(form.WindowState(), vcl::TWindowState::wsNormal);
    EXPECT_TRUE(vcl::ShowWindow(form.Handle(), vcl::SW_HIDE));
    EXPECT_FALSE(form.Visible());
    // The application's own window also answers to ShowWindow, and WindowVisible reflects it.
    EXPECT_TRUE(vcl::ShowWindow(app.Handle(), vcl::SW_HIDE));
    EXPECT_FALSE(app.WindowVisible);
    // ShowWindow returns false for this handle, which no window here was given.
    EXPECT_FALSE(vcl::ShowWindow(0x7FFFFFF0, vcl::SW_SHOWNORMAL));
}

// A form is placed by its Position each time it shows: centred over the main form while that shows, else over
// the work area, or where its bounds say.
TEST_F(VclWindows, AFormShowsWhereItsPositionPutsIt) {
    struct MainWindow : vcl::TForm {
        explicit MainWindow(vcl::TComponent* owner) : vcl::TForm(owner, "MainWindow") {}
    };
    // The work area is set through a free function rather than on app, so the test sets it again
    // at its end.
    vcl::SetWorkArea({0, 0, 1280, 800});
    MainWindow* main = nullptr;
    // CreateForm fills in main, and the first form created becomes MainForm.
    app.CreateForm(main);  // the application's first form: its main form
    ASSERT_EQ(app.MainForm(), main);
    main->SetBounds(100, 50, 600, 400);
    struct Case {
        vcl::TPosition position;
        bool mainShown;
        int left, top;
    };
    // Over the main form at 100, 50, sized 600 by 400, a 200 by 100 dialog lands at 300, 200. Over
    // the 1280 by 800 work area it lands at 540, 350. poDesigned and poDefault keep the 7, 9 from
    // SetBounds, and the size never changes.
    const Case cases[] = {
        {vcl::TPosition::poMainFormCenter, true, 100 + (600 - 200) / 2, 50 + (400 - 100) / 2},
        {vcl::TPosition::poMainFormCenter, false, (1280 - 200) / 2, (800 - 100) / 2},
        {vcl::TPosition::poScreenCenter, true, (1280 - 200) / 2, (800 - 100) / 2},
        {vcl::TPosition::poDesigned, true, 7, 9},
        {vcl::TPosition::poDefault, true, 7, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.position));
        main->SetVisible(c.mainShown);
        // A new dialog each round, destroyed at its end, so no case inherits an earlier Show.
        vcl::TForm dialog{&app, "Dialog"};
        dialog.Position = c.position;
        dialog.SetBounds(7, 9, 200, 100);
        dialog.Show();
        EXPECT_EQ(dialog.Left(), c.left);
        EXPECT_EQ(dialog.Top(), c.top);
        EXPECT_EQ(dialog.Width(), 200);
        EXPECT_EQ(dialog.Height(), 100);
    }
    vcl::SetWorkArea({0, 0, 1920, 1040});
}

TEST_F(VclWindows, OnlyAKnownWindowBecomesTheForegroundWindow) {
    EXPECT_TRUE(vcl::SetForegroundWindow(form.Handle()));
    EXPECT_FALSE(vcl::SetForegroundWindow(0x7FFFFFF0));
    // The refused call leaves the form in the foreground.
    EXPECT_EQ(vcl::GetForegroundWindow(), form.Handle());
}

TEST_F(VclWindows, InputLeavesTheCursorAtTheScreenPointOfTheClick) {
    form.SetBounds(100, 50, 400, 300);
    form.Show();
    vcl::TPanel panel(&form, "MainPanel");
    panel.SetParent(&form);
    panel.SetBounds(10, 20, 200, 200);
    vcl::input::ClickAt(panel, 3, 4);
    // The form at 100, 50 plus the panel at 10, 20 plus the click at 3, 4 gives 113, 74. So here
    // the form's client area starts at the form's own top-left corner.
    EXPECT_EQ(vcl::CursorPos(), (vcl::TPoint{113, 74}));
}

TEST_F(VclWindows, HintsPassThroughOnShowHint) {
    vcl::TPanel panel(&form, "Tree");
    // With ShowHint off, the hint is not shown.
    EXPECT_FALSE(app.ShowHintFor(panel).Shown);  // hints off
    panel.ShowHint = true;
    panel.Hint = " Server Name : Office \n";
    // The handler can veto, change timeouts and edit the text, and its results come back in the
    // TShownHint.
    app.OnShowHint = [&](std::string& text, bool& can_show, vcl::THintInfo& info) {
        can_show = info.HintControl == &panel;
        info.HideTimeout = 3000;
        info.ReshowTimeout = 500;
        text += "!";
    };
    const vcl::TShownHint hint = app.ShowHintFor(panel);
    EXPECT_TRUE(hint.Shown);
    // The text reaches the handler untrimmed, spaces and newline included, and the handler's
    // addition is kept.
    EXPECT_EQ(hint.Text, " Server Name : Office \n!");
    EXPECT_EQ(hint.Info.HideTimeout, 3000);
    panel.Hint.clear();
    // An empty hint is not shown, even though the handler would allow it.
    EXPECT_FALSE(app.ShowHintFor(panel).Shown);
}

}  // namespace
