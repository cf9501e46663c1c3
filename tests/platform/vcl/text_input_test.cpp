// Lines of text played as the user's input: clicks, typing over an edit's text, tree rows clicked (left,
// double, right for their pop-up menu) by their text, list rows clicked by their caption, the printing of a
// form, and what cannot be done reported without changing anything. A control is looked for on the other
// shown forms before the main form; lines arrive in pieces and too long ones are dropped whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "vcl/actions_menus.h"
#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/render.h"
#include "vcl/std_controls.h"
#include "vcl/text_input.h"
#include "vcl/tree_view.h"

namespace {

// Each test gets a pipe whose read end the input reads and whose write end `Type` fills, a shown
// main form, and a form `Other` that stays hidden until a test shows it. Both forms hold a button
// `Go`, and each button records its own form's `Name` when clicked, so `clicks` tells which `Go` a
// line reached.
class TextInputTest : public ::testing::Test {
  protected:
    TextInputTest() {
        // `fds_[0]` becomes the read end handed to the input, `fds_[1]` the write end used by
        // `Type`.
        EXPECT_EQ(::pipe(fds_), 0);
        app.CreateForm(main);
        main->Name = "Main";
        main->SetBounds(0, 0, 400, 300);
        go = Button(*main, "Go", 0);
        stopped = Button(*main, "Stop", 30);
        // Kept disabled so that `click Stop` finds a shown control and is still refused.
        stopped->SetEnabled(false);
        edit = main->Own<vcl::TEdit>("NameEdit");
        edit->SetParent(main);
        edit->SetBounds(100, 0, 100, 20);
        edit->SetText("old");
        // A compound control whose field has a name that only its owner tells apart.
        panel = main->Own<vcl::TPanel>("AddressPanel");
        panel->SetParent(main);
        panel->SetBounds(100, 30, 100, 20);
        // `Field` is owned by the panel, not by the main form, so only `AddressPanel.Field`
        // reaches it and a bare `type Field` fails.
        field = panel->Own<vcl::TEdit>("Field");
        field->SetParent(panel);
        field->SetBounds(0, 0, 40, 20);
        tree = main->Own<vcl::TTreeView>("Tree");
        tree->SetParent(main);
        tree->SetBounds(0, 60, 300, 200);
        tree->Add(nullptr, "Alpha - 10.77.0.10");
        tree->Add(nullptr, "Beta - 10.78.0.10");
        // Counts double clicks, so a test can tell that `rclick` or `select` did not fire this
        // handler.
        tree->OnDblClick = [this](vcl::TObject*) { ++doubleClicks; };
        treeMenu = main->Own<vcl::TPopupMenu>("TreeMenu");
        // A popup item can be chosen only while its menu is open, which takes an `rclick` on a
        // node first.
        treeMenu->Items.Add("RenameItem", "Rename")->OnClick = [this](vcl::TObject*) {
            clicks.push_back("Rename");
        };
        tree->PopupMenu = treeMenu;
        auto* menu = main->Own<vcl::TMainMenu>("MainMenu");
        // `QuitItem` sits under `File`, one level below the menu bar, so `menu` must search past
        // the first level to reach it.
        menu->Items.Add("FileMenu", "File")->Add("QuitItem", "Quit")->OnClick = [this](vcl::TObject*) {
            clicks.push_back("Quit");
        };
        list = main->Own<vcl::TListView>("Printers");
        list->SetParent(main);
        list->SetBounds(300, 0, 100, 60);
        list->Add()->Caption = "Office Laser";
        list->Add()->Caption = "Desk Laser";
        // Records the row selected at the moment the click arrives, so the `row` command must
        // select before it clicks.
        list->OnClick = [this](vcl::TObject*) {
            clicks.push_back("row " + (list->Selected() != nullptr ? list->Selected()->Caption : "none"));
        };
        // `Other` is created but not shown, so its `Go` is not found until `other->Show()`.
        app.CreateForm(other);
        other->Name = "Other";
        other->SetBounds(0, 0, 200, 100);
        otherGo = Button(*other, "Go", 0);
        main->Show();
    }
    ~TextInputTest() override {
        ::close(fds_[0]);
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
        }
    }

    // Places a button in the left column at the given `top`, 80 by 24. Its click handler captures
    // `form` by reference, so the form must outlive the button.
    vcl::TButton* Button(vcl::TForm& form, const char* name, int top) {
        auto* b = form.Own<vcl::TButton>(name);
        b->SetParent(&form);
        b->SetBounds(0, top, 80, 24);
        b->OnClick = [this, &form](vcl::TObject*) { clicks.push_back(form.Name); };
        return b;
    }
    // Writes `text` to the input and serves the loop until it has been read and played.
    void Type(const std::string& text) {
        // All of `text` must go in one write, so the reads that follow see every byte.
        ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Lets 5 × 50 = 250 ms of virtual time pass, serving the loop after each step, so the
        // input can read and play everything written.
        for (int i = 0; i < 5; ++i) {
            clock.Advance(50);
            app.ProcessMessages();
        }
    }
    vcl::TextInputSettings Settings() {
        vcl::TextInputSettings s;
        s.fd = fds_[0];
        // Failure reports are appended here, so an empty `out` means every line was played.
        s.write = [this](const std::string& text) { out += text; };
        return s;
    }

    int fds_[2] = {-1, -1};
    runtime::VirtualClock clock;
    vcl::TApplication app;
    vcl::TForm* main = nullptr;
    vcl::TForm* other = nullptr;
    vcl::TButton* go = nullptr;
    vcl::TButton* stopped = nullptr;
    vcl::TButton* otherGo = nullptr;
    vcl::TEdit* edit = nullptr;
    vcl::TPanel* panel = nullptr;
    vcl::TEdit* field = nullptr;
    vcl::TTreeView* tree = nullptr;
    vcl::TPopupMenu* treeMenu = nullptr;
    vcl::TListView* list = nullptr;
    std::vector<std::string> clicks;
    int doubleClicks = 0;
    std::string out;
};

TEST_F(TextInputTest, ClicksTypingAndTreeRows) {
    vcl::TextInput input(Settings());
    // Four lines in one write are split and played in order.
    Type("click Go\ntype NameEdit new name\nselect Beta\ntype AddressPanel.Field 77\n");
    // Only `Main` is recorded: `Other` is hidden, so `click Go` reaches the main form's button.
    EXPECT_EQ(clicks, std::vector<std::string>{"Main"});
    EXPECT_EQ(edit->Text(), "new name") << "typed over the whole old text";
    EXPECT_EQ(field->Text(), "77") << "the field its owner names";
    ASSERT_NE(tree->Selected(), nullptr);
    EXPECT_EQ(tree->Selected()->Text, "Beta - 10.78.0.10");
    // A double click selects the node and also fires `OnDblClick`.
    Type("dblclick Alpha\n");
    EXPECT_EQ(tree->Selected()->Text, "Alpha - 10.77.0.10");
    EXPECT_EQ(doubleClicks, 1);

    // A shown form other than the main form is looked at first.
    other->Show();
    // With `Other` shown, the same `click Go` now reaches `Other`'s button ahead of the main
    // form's.
    Type("click Go\n");
    EXPECT_EQ(clicks, (std::vector<std::string>{"Main", "Other"}));
    EXPECT_TRUE(out.empty()) << out;
}

TEST_F(TextInputTest, RightClickedNodesOpenTheirMenuAndListRowsAreClicked) {
    vcl::TextInput input(Settings());
    // Nothing has opened the popup yet, so the item is refused and reported.
    Type("menu RenameItem\n");
    EXPECT_EQ(out, "input: menu RenameItem: no such menu item to choose\n") << "no menu is open yet";
    out.clear();
    // `rclick` selects `Beta` and opens the tree's popup, after which `menu RenameItem` can choose
    // from it. The unchanged double-click count shows a right click is not a double click.
    Type("rclick Beta\nmenu RenameItem\n");
    EXPECT_FALSE(treeMenu->IsOpen()) << "choosing an item closes the menu";
    EXPECT_EQ(doubleClicks, 0);
    Type("menu QuitItem\n");  // an item of the main menu, below its first level

    // Everything after the list's name is matched against the start of a caption: `Desk` picks
    // `Desk Laser`.
    Type("row Printers Desk\n");
    ASSERT_NE(list->Selected(), nullptr);
    EXPECT_EQ(list->Selected()->Caption, "Desk Laser");
    // A caption with a space in it works as well.
    Type("row Printers Office Laser\n");
    EXPECT_EQ(clicks, (std::vector<std::string>{"Rename", "Quit", "row Desk Laser", "row Office Laser"}));
    EXPECT_TRUE(out.empty()) << out;

    // A disabled list refuses the line, and `Office Laser` stays selected.
    list->SetEnabled(false);
    Type("row Printers Desk\n");
    EXPECT_EQ(out, "input: row Printers Desk: not shown or not enabled\n");
    EXPECT_EQ(list->Selected()->Caption, "Office Laser") << "a disabled list keeps its row";
}

// The window the user works in is the innermost modal one, whichever of the two was made first.
TEST_F(TextInputTest, AButtonIsLookedForInTheInnermostModalWindowFirst) {
    // `inner` is created before `outer` but opened from inside it, so it is the innermost modal
    // window even though it was made first.
    vcl::TForm* inner = nullptr;
    vcl::TForm* outer = nullptr;
    app.CreateForm(inner);
    inner->Name = "Inner";
    app.CreateForm(outer);
    outer->Name = "Outer";
    for (vcl::TForm* form : {inner, outer}) {
        form->SetBounds(0, 0, 200, 100);
        // Both forms get a `CloseBtn` with the same name, so the form recorded when it is clicked
        // shows which window was searched first.
        Button(*form, "CloseBtn", 0)->ModalResult = vcl::mrCancel;
    }
    // This replaces the recording handler, so clicking `OpenBtn` adds nothing to `clicks`.
    // `inner->ShowModal()` does not return until `inner` closes.
    Button(*outer, "OpenBtn", 30)->OnClick = [&](vcl::TObject*) { inner->ShowModal(); };
    vcl::TextInput input(Settings());
    runtime::MessageLoop& loop = *runtime::MessageLoop::Current();
    // The second line is played while the inner window runs (the outer one's Open has not returned).
    bool innerRan = false;
    // Posted tasks run once `outer->ShowModal()` serves the loop. This line clicks `OpenBtn` on
    // `outer`, and the next task then runs inside `inner`'s modal run.
    loop.Post([&input] { input.Play("click OpenBtn"); });
    loop.Post([&] {
        innerRan = inner->IsModal() && outer->IsModal();
        input.Play("click CloseBtn");
        // Whatever was clicked, both runs end.
        inner->SetModalResult(vcl::mrCancel);
        outer->SetModalResult(vcl::mrCancel);
    });
    outer->ShowModal();
    EXPECT_TRUE(innerRan);
    // Only `Inner` is recorded: the `CloseBtn` that was clicked belongs to the innermost window.
    EXPECT_EQ(clicks, (std::vector<std::string>{"Inner"}));
    EXPECT_TRUE(out.empty()) << out;
}

TEST_F(TextInputTest, ShowPrintsAFormAndFailuresChangeNothing) {
    vcl::TextInput input(Settings());
    // A shown form prints a header and then its rendering. A hidden one prints only its header,
    // marked `(hidden)`.
    Type("show Main\nshow Other\n");
    EXPECT_EQ(out, "---- Main ----\n" + vcl::RenderForm(*main) + "---- Other (hidden) ----\n");

    struct Case {
        const char* line;
        const char* why;
    };
    // Each line paired with the reason the input must report for it.
    const Case cases[] = {
        {"click Stop", "not shown or not enabled"},
        {"click Nowhere", "no such control shown"},
        {"type Go x", "no such edit shown"},
        {"type Field x", "no such edit shown"},
        {"type AddressPanel.Nothing x", "no such edit shown"},
        {"type Nobody.Field x", "no such edit shown"},
        {"select Gamma", "no such node shown"},
        {"rclick Gamma", "no such node shown"},
        {"row Printers Nothing", "no such row"},
        {"row Nowhere Office", "no such list shown"},
        {"row Go Office", "no such list shown"},
        {"menu FileExit", "no such menu item to choose"},
        {"menu RenameItem", "no such menu item to choose"},
        {"show Nobody", "no such form"},
        {"jump Go", "unknown command"},
    };
    // Each case runs alone on a cleared `out`, and its report must be `input: <line>: <why>`
    // ending in a newline.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        out.clear();
        Type(std::string(c.line) + "\n");
        EXPECT_EQ(out, "input: " + std::string(c.line) + ": " + c.why + "\n");
    }
    // None of the refused lines clicked, typed, or selected anything.
    EXPECT_TRUE(clicks.empty());
    EXPECT_EQ(edit->Text(), "old");
    EXPECT_EQ(tree->Selected(), nullptr);
    EXPECT_EQ(list->Selected(), nullptr);
}

TEST_F(TextInputTest, LinesInPiecesAndOverlongLines) {
    vcl::TextInput input(Settings());
    // Half a line waits in the input until its end arrives.
    Type("cli");
    EXPECT_TRUE(clicks.empty()) << "half a line does nothing yet";
    // The rest of the line completes it, and the `\r` before the newline is accepted.
    Type("ck Go\r\n");
    EXPECT_EQ(clicks.size(), 1u);
    // `kMaxInputLine` characters of `x`, plus the `type NameEdit ` in front, exceed the limit.
    Type("type NameEdit " + std::string(vcl::kMaxInputLine, 'x') + "\nclick Go\n");
    EXPECT_EQ(edit->Text(), "old") << "an overlong line is dropped whole";
    EXPECT_EQ(clicks.size(), 2u) << "the next line is played";
}

}  // namespace
