// An edit's caret and selection as the user sets them: by keys (Shift with the arrows, Home and End; Ctrl+A;
// Ctrl+Z) and by the mouse (a press, a drag, Shift with a press, the second press of a double click on a
// word), and typing that replaces what is selected. What the user did stays until the user or the program
// changes it again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vcl/forms.h"
#include "vcl/input.h"
#include "vcl/std_controls.h"

namespace {

// The fixture gives each test one shown form holding a single edit at (10,10), 150 by 21 pixels,
// so the input helpers reach a visible, enabled box.
class EditTest : public ::testing::Test {
  protected:
    EditTest() {
        form.SetBounds(0, 0, 300, 100);
        edit = form.Own<vcl::TEdit>("NameEdit");
        edit->SetParent(&form);
        edit->SetBounds(10, 10, 150, 21);
        // The longest text in the cases is "OFFICE LASER 2" with 14 characters, so no case is cut
        // by this limit of 15.
        edit->MaxLength = 15;
        form.Show();
    }

    // The point of the boundary before character `position`, inside the box.
    static int At(int position) { return vcl::TEdit::PointOf(position); }
    // The typed character is 0, so the edit sees only the key: Ctrl+A, Shift+End and the like
    // insert nothing.
    void Key(vcl::WORD key, vcl::TShiftState shift = 0) { vcl::input::PressKey(*edit, key, 0, shift); }
    void Type(const std::string& text) {
        for (const char c : text) {
            // Lower-case letters are sent with their upper-case key code and their own character,
            // for example 'x' as key 'X' with char 'x'; digits and '-' are already their own key
            // code.
            const vcl::WORD key = c >= 'a' && c <= 'z' ? static_cast<vcl::WORD>(c - 'a' + 'A') : c;
            vcl::input::PressKey(*edit, key, c);
        }
    }
    void Click(int position, vcl::TShiftState shift = 0) {
        // Pressing and releasing at the same boundary at y 8, inside the 21-pixel box, makes a
        // click; shift goes only with the press.
        vcl::input::PressAt(*edit, At(position), 8, vcl::TMouseButton::mbLeft, shift);
        vcl::input::ReleaseAt(*edit, At(position), 8);
    }

    vcl::TApplication app;
    vcl::TForm form{&app, "Form"};
    vcl::TEdit* edit = nullptr;
};

// These helpers are made public so the lambdas in the case table, which get an EditCases&, can
// call them.
class EditCases : public EditTest {
  public:
    using EditTest::Click;
    using EditTest::Key;
    using EditTest::Type;
    vcl::TEdit& Edit() { return *edit; }
};

// What the user did, and where the caret and the selection are then.
struct Case {
    // Names the case in the failure trace, through SCOPED_TRACE.
    const char* name;
    const char* text;
    std::function<void(EditCases&)> act;
    // The expected selection start and length after the action; caret is where the caret ends,
    // which may be either end of the selection.
    int selStart;
    int selLength;
    int caret;
    const char* after;  // the text then
};

TEST_F(EditCases, KeysAndTheMouseSetTheCaretAndTheSelectionThatTypingThenReplaces) {
    using vcl::ssCtrl;
    using vcl::ssShift;
    // Each row sets its text, runs its action, then checks the text, SelStart, SelLength and
    // CaretPosition.
    const std::vector<Case> cases = {
        {"a click puts the caret at the boundary pointed at", "NEW-SERVER", [](EditCases& t) { t.Click(4); },
         4, 0, 4, "NEW-SERVER"},
        {"a click, then typing goes in there", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(3);
             // The click at boundary 3 puts "X" between "NEW" and "-SERVER", leaving the caret
             // after it at 4.
             t.Type("X");
         },
         4, 0, 4, "NEWX-SERVER"},
        {"Ctrl+A, then typing replaces the whole text", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(5);
             t.Key('A', ssCtrl);
             // Ctrl+A selects all wherever the click left the caret, and the typed text replaces
             // it, so the caret ends at 9, the length of "SIM-GAMMA".
             t.Type("SIM-GAMMA");
         },
         9, 0, 9, "SIM-GAMMA"},
        {"Shift+End selects from the caret to the end", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(4);
             // The anchor stays at 4 and the caret goes to the end, 10: start 4, length 10 - 4 =
             // 6.
             t.Key(vcl::VK_END, ssShift);
         },
         4, 6, 10, "NEW-SERVER"},
        {"Shift+Home selects from the caret to the start", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(4);
             // The caret moves to 0 and the anchor stays at 4, so the selection starts at the
             // caret: start 0, length 4, caret 0.
             t.Key(vcl::VK_HOME, ssShift);
         },
         0, 4, 0, "NEW-SERVER"},
        {"Shift with the arrows moves the caret's end only", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(5);
             t.Key(vcl::VK_LEFT, ssShift);
             t.Key(vcl::VK_LEFT, ssShift);
             // Anchor 5, caret 5 → 4 → 3 → 4: the selection is 4 to 5, start 4, length 1, with the
             // caret at its start.
             t.Key(vcl::VK_RIGHT, ssShift);
         },
         4, 1, 4, "NEW-SERVER"},
        {"Left without Shift drops a selection at its start", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(4);
             t.Key(vcl::VK_END, ssShift);
             // Left without Shift collapses the selection 4 to 10 at its start instead of stepping
             // one left of the caret.
             t.Key(vcl::VK_LEFT);
         },
         4, 0, 4, "NEW-SERVER"},
        {"a drag selects from the press to the pointer", "NEW-SERVER",
         [](EditCases& t) {
             vcl::input::PressAt(t.Edit(), At(2), 8);
             vcl::input::DragTo(t.Edit(), At(5), 8);
             // Only the last pointer position counts: the press at 2 and the drag to 7 give start
             // 2, length 5, caret 7.
             vcl::input::DragTo(t.Edit(), At(7), 8);
             vcl::input::ReleaseAt(t.Edit(), At(7), 8);
         },
         2, 5, 7, "NEW-SERVER"},
        {"a drag to the left, then Shift+Right moves the caret's end", "NEW-SERVER",
         [](EditCases& t) {
             vcl::input::PressAt(t.Edit(), At(7), 8);
             // The anchor stays at the press, 7, and the caret ends at 2; Shift+Right then moves
             // the caret to 3, giving 3 to 7: start 3, length 4.
             vcl::input::DragTo(t.Edit(), At(2), 8);
             vcl::input::ReleaseAt(t.Edit(), At(2), 8);
             t.Key(vcl::VK_RIGHT, ssShift);
         },
         3, 4, 3, "NEW-SERVER"},
        {"moves without the button select nothing", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(2);
             // Moving with no button held leaves the caret where the click put it.
             vcl::input::MouseMoveTo(t.Edit(), At(8), 8);
         },
         2, 0, 2, "NEW-SERVER"},
        {"a press with Shift selects from the caret to it", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(2);
             // The Shift click extends from the caret at 2 to 8: start 2, length 6, caret 8.
             t.Click(8, ssShift);
         },
         2, 6, 8, "NEW-SERVER"},
        {"a double click selects the word between blanks", "OFFICE LASER 2",
         [](EditCases& t) { vcl::input::DoubleClickAt(t.Edit(), At(9), 8); }, 7, 5, 12, "OFFICE LASER 2"},
        {"a double click on a name with a hyphen selects it whole, typing replaces it", "NEW-SERVER",
         [](EditCases& t) {
             // The hyphen does not split a word, so the whole "NEW-SERVER" is selected and
             // replaced.
             vcl::input::DoubleClickAt(t.Edit(), At(2), 8);
             t.Type("SIM-GAMMA");
         },
         9, 0, 9, "SIM-GAMMA"},
        {"a double click beyond the text selects its last word", "OFFICE LASER",
         [](EditCases& t) { vcl::input::DoubleClickAt(t.Edit(), 140, 8); }, 7, 5, 12, "OFFICE LASER"},
        {"a selected octet typed over", "255",
         [](EditCases& t) {
             // "255" is a single word, so the double click selects all of it and typing "0" leaves
             // "0" with the caret at 1.
             vcl::input::DoubleClickAt(t.Edit(), At(1), 8);
             t.Type("0");
         },
         1, 0, 1, "0"},
        {"Backspace takes a selection away", "NEW-SERVER",
         [](EditCases& t) {
             t.Click(3);
             t.Key(vcl::VK_END, ssShift);
             // The click at 3 and Shift+End select "-SERVER"; Backspace removes just that, leaving
             // "NEW" and the caret at 3.
             vcl::input::PressKey(t.Edit(), vcl::VK_BACK, '\b');
         },
         3, 0, 3, "NEW"},
        {"Ctrl+Z undoes the last change typed", "NEW-SERVER",
         [](EditCases& t) {
             t.Key('A', ssCtrl);
             t.Type("X");
             // Ctrl+Z restores the text from before the typed "X", with the caret at 0 and nothing
             // selected.
             t.Key('Z', ssCtrl);
         },
         0, 0, 0, "NEW-SERVER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetText puts the caret at 0 with nothing selected, as the later test checks, so each
        // case starts fresh on the same edit.
        edit->SetText(c.text);
        c.act(*this);
        EXPECT_EQ(edit->Text(), c.after);
        EXPECT_EQ(edit->SelStart(), c.selStart);
        EXPECT_EQ(edit->SelLength(), c.selLength);
        EXPECT_EQ(edit->CaretPosition(), c.caret);
    }
}

TEST_F(EditTest, APointIsTakenToTheNearestBoundaryWithinTheText) {
    edit->SetText("255");
    // Offsets of half a character on either side of boundary 1 check that PositionAt rounds to the
    // nearer boundary.
    const int half = vcl::TCanvas::TextWidth("x") / 2;
    // A point left of the box is clamped to 0, and one far right of the text is clamped to the
    // text's length, 3.
    EXPECT_EQ(edit->PositionAt(-20), 0);
    EXPECT_EQ(edit->PositionAt(At(1) + half - 1), 1) << "the left half of a character is before it";
    EXPECT_EQ(edit->PositionAt(At(1) + half + 1), 2) << "the right half is after it";
    EXPECT_EQ(edit->PositionAt(At(3) + 40), 3);
    for (int p = 0; p <= 3; ++p) {
        // Every boundary's own point maps back to that boundary, so At and PositionAt agree.
        EXPECT_EQ(edit->PositionAt(vcl::TEdit::PointOf(p)), p);
    }
}

TEST_F(EditTest, AReleaseIsAClickOnlyOnTheBoxAndTheProgramsTextStartsAfresh) {
    int clicks = 0;
    edit->OnClick = [&](vcl::TObject*) { ++clicks; };
    edit->SetText("NEW-SERVER");
    vcl::input::PressAt(*edit, At(6), 8);
    // The drag to x -30 clamps to boundary 0, so the selection runs from the press at 6 back to 0:
    // "NEW-SE".
    vcl::input::DragTo(*edit, -30, 8);
    vcl::input::ReleaseAt(*edit, -30, 8);
    EXPECT_EQ(clicks, 0) << "released beside the box";
    EXPECT_EQ(edit->SelText(), "NEW-SE");
    Click(3);
    EXPECT_EQ(clicks, 1);
    // The program's text puts the caret at the start, with nothing selected, whatever the user had.
    Key(vcl::VK_END, vcl::ssShift);
    edit->SetText("SIM-GAMMA");
    EXPECT_EQ(edit->SelStart(), 0);
    EXPECT_EQ(edit->SelLength(), 0);
    EXPECT_EQ(edit->CaretPosition(), 0);
    // A disabled box takes none of it.
    edit->SetEnabled(false);
    // PressAt returns false when the disabled box takes no input, and the caret stays where
    // SetText put it.
    EXPECT_FALSE(vcl::input::PressAt(*edit, At(4), 8));
    EXPECT_EQ(edit->CaretPosition(), 0);
}

}  // namespace
