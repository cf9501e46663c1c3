// The IPv4 entry control: what typed keys do to the four fields, the caret and the owner's click, and what
// the program reads and writes through the dotted text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/ip_panel.h"
#include "vcl/vcl.h"

namespace {

using vcl::WORD;

// One keystroke: `key` is the virtual-key code and `ch` the character it types, 0 for keys that
// type none, such as the arrows.
struct Key {
    WORD key;
    char ch = 0;
};
// A digit's virtual-key code is its own character code, so '7' is sent as key 0x37 with character
// '7'.
Key Digit(char c) {
    return {static_cast<WORD>(c), c};
}
std::vector<Key> Digits(const std::string& s) {
    std::vector<Key> keys;
    for (char c : s) {
        keys.push_back(Digit(c));
    }
    return keys;
}

class IpPanel : public testing::Test {
  protected:
    IpPanel() : panel(nullptr, "IPPanel1") {
        // Each click records bEnterPressed, so a click from Enter (true) can be told apart from
        // the clicks other keys cause (false).
        panel.OnClick = [this](vcl::TObject*) { clicks.push_back(panel.bEnterPressed); };
    }

    // Returns the first of the four fields (1 to 4) that has the focus, or 0 when none has it.
    int FocusedField() const {
        for (int n = 1; n <= 4; ++n) {
            if (Field(n)->Focused()) {
                return n;
            }
        }
        return 0;
    }
    // `n` must be 1 to 4; it indexes the four edits in their order.
    vcl::TEdit* Field(int n) const {
        vcl::TEdit* f[] = {panel.Memo1, panel.Memo2, panel.Memo3, panel.Memo4};
        return f[n - 1];
    }
    // Keys go where the focus is, as the user's keyboard sends them.
    void Press(const std::vector<Key>& keys) {
        for (const Key& k : keys) {
            // The focus is looked up again for every key, because a key can move it: the third
            // digit of "192" lands in field 1, and the next key goes to field 2.
            const int n = FocusedField();
            // A failed ASSERT here leaves only Press, and the test goes on to its checks.
            ASSERT_NE(n, 0) << "no field has the focus";
            vcl::input::PressKey(*Field(n), k.key, k.ch);
        }
    }
    std::vector<std::string> Texts() const {
        return {panel.GetMemoText(1), panel.GetMemoText(2), panel.GetMemoText(3), panel.GetMemoText(4)};
    }

    // The panel is built with no owner and the name "IPPanel1".
    TIPPanel panel;
    std::vector<bool> clicks;  // bEnterPressed at each click
};

struct KeyCase {
    const char* name;
    std::string start;  // SetIPStr before, "" for empty fields
    int field;          // focused field
    int caret;          // caret there; -1: at the end
    std::vector<Key> keys;
    std::vector<std::string> texts;
    int focusAfter;
    int caretAfter;  // in the focused field; -1: don't care
    // The expected SelLength there, for example 2 when all of "22" is selected.
    int selectedAfter;
    // The bEnterPressed value expected at each click, in order; for example, three typed digits
    // give three false entries.
    std::vector<bool> clicks;
};

TEST_F(IpPanel, KeysTable) {
    using vcl::VK_BACK;
    using vcl::VK_DECIMAL;
    using vcl::VK_DOWN;
    using vcl::VK_LEFT;
    using vcl::VK_OEM_PERIOD;
    using vcl::VK_RETURN;
    using vcl::VK_RIGHT;
    using vcl::VK_UP;
    // Each case can be traced through the loop below. For example, ".22.." gives the fields "",
    // "22", "", "". Typing "192" into field 1 moves the focus to field 2 with its caret at 0 and
    // both characters of "22" selected. By contrast, "256" is clamped to 255 and keeps the focus
    // in its field.
    const std::vector<KeyCase> cases = {
        {"256 ends as 255 and keeps the focus",
         "",
         2,
         0,
         Digits("256"),
         {"", "255", "", ""},
         2,
         -1,
         0,
         {false, false, false}},
        {"0 in the first field becomes 1", "", 1, 0, Digits("0"), {"1", "", "", ""}, 1, -1, 0, {false}},
        {"0 in the second field stays", "", 2, 0, Digits("0"), {"", "0", "", ""}, 2, 1, 0, {false}},
        {"192 jumps to the next field, its text selected",
         ".22..",
         1,
         0,
         Digits("192"),
         {"192", "22", "", ""},
         2,
         0,
         2,
         {false, false, false}},
        {"three digits typed in an empty field move on",
         "",
         1,
         0,
         Digits("192"),
         {"192", "", "", ""},
         2,
         0,
         0,
         {false, false, false}},
        {"letters and the main keyboard's full stop are dropped",
         "",
         1,
         0,
         {{'A', 'a'}, {VK_OEM_PERIOD, '.'}, Digit('7')},
         {"7", "", "", ""},
         1,
         1,
         0,
         {false, false, false}},
        {"keypad point in a non-empty field moves on",
         "10.20.30.40",
         1,
         -1,
         {{VK_DECIMAL, '.'}},
         {"10", "20", "30", "40"},
         2,
         0,
         2,
         {}},
        {"keypad point in an empty field stays",
         "",
         2,
         0,
         {{VK_DECIMAL, '.'}},
         {"", "", "", ""},
         2,
         0,
         0,
         {false}},
        {"Right at the end moves on, Left at the start moves back to the end",
         "10.20.30.40",
         2,
         -1,
         {{VK_RIGHT}, {VK_LEFT}},
         {"10", "20", "30", "40"},
         2,
         2,
         0,
         {}},
        {"Down counts as Right, Up as Left",
         "10.20.30.40",
         3,
         -1,
         {{VK_DOWN}, {VK_UP}},
         {"10", "20", "30", "40"},
         3,
         2,
         0,
         {}},
        {"Left at the start of field 1 and Right at the end of field 4 stay",
         "10.20.30.40",
         1,
         0,
         {{VK_LEFT}},
         {"10", "20", "30", "40"},
         1,
         0,
         0,
         {}},
        {"Backspace at the start of field 3 goes to the end of field 2 and clicks",
         "10.20.30.40",
         3,
         0,
         {{VK_BACK, '\b'}},
         {"10", "20", "30", "40"},
         2,
         2,
         0,
         {false}},
        {"Backspace inside a field deletes and clicks",
         "10.20.30.40",
         3,
         -1,
         {{VK_BACK, '\b'}},
         {"10", "20", "3", "40"},
         3,
         1,
         0,
         {false}},
        {"Enter clicks with bEnterPressed",
         "10.20.30.40",
         4,
         -1,
         {{VK_RETURN, '\r'}},
         {"10", "20", "30", "40"},
         4,
         2,
         0,
         {true}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first means a start text that is not four parts, which SetIPStr ignores, cannot
        // inherit the previous case's fields.
        panel.SetIPStr("");
        panel.SetIPStr(c.start);
        Field(c.field)->SetFocus();
        // A caret of -1 becomes the text's length, for example 2 for "20".
        Field(c.field)->SetSelStart(c.caret < 0 ? static_cast<int>(Field(c.field)->Text().size()) : c.caret);
        // Cleared after the set-up, so that only clicks caused by the pressed keys are compared.
        clicks.clear();
        Press(c.keys);
        EXPECT_EQ(Texts(), c.texts);
        EXPECT_EQ(FocusedField(), c.focusAfter);
        // The caret is checked only when the case names one and some field still has the focus.
        if (c.caretAfter >= 0 && FocusedField() != 0) {
            EXPECT_EQ(Field(FocusedField())->SelStart(), c.caretAfter);
            EXPECT_EQ(Field(FocusedField())->SelLength(), c.selectedAfter);
        }
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST_F(IpPanel, RightAtTheEndOfTheLastFieldStays) {
    panel.SetIPStr("10.20.30.40");
    panel.Memo4->SetFocus();
    panel.Memo4->SetSelStart(2);
    Press({{vcl::VK_RIGHT}});
    EXPECT_EQ(FocusedField(), 4);
    // Moving the caret with an arrow key never clicks, even where the focus cannot move on.
    EXPECT_TRUE(clicks.empty());
}

TEST_F(IpPanel, DottedTextReadAndWritten) {
    EXPECT_EQ(panel.GetIPStr(), "1.0.0.0");  // as made: all fields empty
    // Empty parts are stored as empty fields and read back as 0.
    panel.SetIPStr("10..5.");
    EXPECT_EQ(panel.GetIPStr(), "10.0.5.0");
    // Not four parts: nothing changes.
    panel.SetIPStr("1.2.3");
    panel.SetIPStr("1.2.3.4.5");
    EXPECT_EQ(panel.GetIPStr(), "10.0.5.0");
    panel.SetIPStr("");
    EXPECT_EQ((std::vector<std::string>{panel.GetMemoText(1), panel.GetMemoText(2), panel.GetMemoText(3),
                                        panel.GetMemoText(4)}),
              (std::vector<std::string>{"", "", "", ""}));
    // Indexes outside 1 to 4 give an empty text.
    EXPECT_EQ(panel.GetMemoText(0), "");
    EXPECT_EQ(panel.GetMemoText(5), "");
}

TEST_F(IpPanel, TextsSetByTheProgramAreCheckedLikeTypedOnes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // "001" loses its leading zeros. In "0.300.x.-4", 0 in the first field becomes 1, 300 is
    // clamped to 255, and "x" and "-4" both read as 0.
    const Case cases[] = {
        {"192.168.001.010", "192.168.1.10"},
        {"0.300.x.-4", "1.255.0.0"},
        // far above what an int holds: still above 255, never a wrapped or zero number
        {"99999999999999999999.4294967296.18446744073709551617.256", "255.255.255.255"},
    };
    for (const Case& c : cases) {
        panel.SetIPStr(c.in);
        EXPECT_EQ(panel.GetIPStr(), c.out) << c.in;
    }
}

TEST_F(IpPanel, DisablingTouchesTheFieldsOnly) {
    panel.SetEnabled(false);
    // Only the four edits are disabled; the panel itself stays enabled.
    EXPECT_TRUE(panel.Enabled());
    for (int n = 1; n <= 4; ++n) {
        EXPECT_FALSE(Field(n)->Enabled()) << n;
    }
    panel.SetEnabled(true);
    EXPECT_TRUE(Field(2)->Enabled());
}

}  // namespace
