/*
 * TIPPanel builds four edit fields and three dot labels, and sends every field's key, press and
 * change events to its own handlers, which find the field by its name. The key handlers move the
 * focus between fields and report to the owner through Click. The change handler rewrites the text
 * as a plain decimal number and pulls values outside the field's range back to a bound. bUpdating
 * mutes the handlers while the constructor fills the fields, and checking_ keeps the change check
 * from reacting to its own writes.
 */
#include "settings/ip_panel.h"

#include <array>
#include <cstdint>

namespace {

constexpr int kFields = 4;

// The field's text as a decimal number: an optional sign and digits, anything else no number (0). Long texts
// saturate instead of overflowing, so that a long run of digits still reads as above 255.
std::int64_t DecimalValue(const std::string& text) {
    // Examples: "+12" gives 12 and "0012" gives 12; "-" and "1a" give 0. Growth stops once the
    // value reaches 1,000,000, so "99999999" stays far above 255 instead of overflowing.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return 0;
    }
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        if (value < 1'000'000) {
            value = value * 10 + (text[i] - '0');
        }
    }
    return negative ? -value : value;
}

}  // namespace

// bUpdating is held for the whole build, so the SetIPStr("") at the end runs no checks. The fields
// sit at x 8, 40, 72 and 104, and the dots at 32, 64 and 96, between them.
TIPPanel::TIPPanel(vcl::TComponent* AOwner, std::string AName) : vcl::TPanel(AOwner, std::move(AName)) {
    bUpdating = true;
    SetBounds(Left(), Top(), 137, 25);
    // A white box with a single edge, its fields without one: it reads as one address field.
    BorderStyle = vcl::TBorderStyle::bsSingle;
    Color = vcl::clWhite;
    const std::array<vcl::TEdit**, kFields> fields{&Memo1, &Memo2, &Memo3, &Memo4};
    for (int n = 1; n <= kFields; ++n) {
        // FieldNumber identifies the field by this name, not by Tag, so renaming a field cuts it
        // off from every handler.
        vcl::TEdit* field = Own<vcl::TEdit>("FMemo" + std::to_string(n));
        field->SetParent(this);
        field->SetBounds(8 + 32 * (n - 1), 4, 21, 17);
        field->MaxLength = 3;
        field->BorderStyle = vcl::TBorderStyle::bsNone;
        field->Alignment = vcl::TAlignment::taCenter;
        field->WantReturns = true;  // the fields are memos: Enter is theirs
        field->Tag = n;
        field->OnKeyDown = [this](vcl::TObject* s, vcl::WORD& k, vcl::TShiftState sh) {
            MemoOnKeyDown(s, k, sh);
        };
        field->OnKeyPress = [this](vcl::TObject* s, char& k) { MemoOnKeyPress(s, k); };
        field->OnChange = [this](vcl::TObject* s) { MemoOnChange(s); };
        field->OnExit = [this](vcl::TObject* s) { MemoOnExit(s); };
        *fields[static_cast<std::size_t>(n - 1)] = field;
        if (n < kFields) {
            vcl::TLabel* dot = Own<vcl::TLabel>("Label" + std::to_string(n));
            dot->SetParent(this);
            dot->SetBounds(32 * n, 8, 3, 13);
            dot->SetCaption(".");
        }
    }
    bEnterPressed = false;
    SetIPStr("");
    bUpdating = false;
}

vcl::TEdit* TIPPanel::Field(int n) const {
    switch (n) {
        case 1:
            return Memo1;
        case 2:
            return Memo2;
        case 3:
            return Memo3;
        case 4:
            return Memo4;
        default:
            return nullptr;
    }
}

// A sender that is not an edit, or has another name, gives 0. Field(0) is null, so each handler
// returns early.
int TIPPanel::FieldNumber(const vcl::TObject* Sender) const {
    const auto* field = dynamic_cast<const vcl::TEdit*>(Sender);
    if (field == nullptr) {
        return 0;
    }
    for (int n = 1; n <= kFields; ++n) {
        if (field->Name == "FMemo" + std::to_string(n)) {
            return n;
        }
    }
    return 0;
}

std::string TIPPanel::GetIPStr() const {
    std::string out;
    for (int n = 1; n <= kFields; ++n) {
        const std::string& t = Field(n)->Text();
        if (n > 1) {
            out += '.';
        }
        out += t.empty() ? (n == 1 ? "1" : "0") : t;
    }
    return out;
}

// "1.2.3" leaves part at 2 and changes nothing. "1.2.3.4.5" stops at its fourth dot. Empty parts
// pass: "1..2.3" empties field 2.
void TIPPanel::SetIPStr(const std::string& text) {
    if (text.empty()) {
        for (int n = 1; n <= kFields; ++n) {
            Field(n)->SetText("");
        }
        return;
    }
    std::array<std::string, kFields> parts;
    std::size_t part = 0;
    for (const char c : text) {
        if (c == '.') {
            if (++part == kFields) {
                return;  // more than three dots
            }
        } else {
            parts[part] += c;
        }
    }
    if (part != kFields - 1) {
        return;
    }
    for (int n = 1; n <= kFields; ++n) {
        Field(n)->SetText(parts[static_cast<std::size_t>(n - 1)]);
    }
}

std::string TIPPanel::GetMemoText(int n) const {
    const vcl::TEdit* field = Field(n);
    return field != nullptr ? field->Text() : std::string();
}

void TIPPanel::SetEnabled(bool e) {
    for (int n = 1; n <= kFields; ++n) {
        Field(n)->SetEnabled(e);
    }
}

void TIPPanel::SetFontColor(vcl::TColor color) {
    for (int n = 1; n <= kFields; ++n) {
        Field(n)->FontColor = color;
    }
}

// Reads only the first field, which is enough because SetFontColor gives all four the same color.
vcl::TColor TIPPanel::FontColor() const {
    return Memo1->FontColor;
}

void TIPPanel::FocusFirst() {
    Memo1->SetFocus();
}

// Moving forward selects the whole field so typing replaces it; moving back puts the caret after
// the last digit.
void TIPPanel::FocusField(int n, bool selectAll) {
    vcl::TEdit* field = Field(n);
    if (field == nullptr) {
        return;
    }
    field->SetFocus();
    if (selectAll) {
        field->SelectAll();
    } else {
        field->SetSelStart(static_cast<int>(field->Text().size()));
    }
}

// Every other character, '.' included, is dropped by setting Key to 0. Moving on with a dot relies
// on VK_DECIMAL in MemoOnKeyDown.
void TIPPanel::MemoOnKeyPress(vcl::TObject*, char& Key) {
    if ((Key >= '0' && Key <= '9') || Key == '\b') {
        return;
    }
    Key = 0;
}

void TIPPanel::MemoOnKeyDown(vcl::TObject* Sender, vcl::WORD& Key, vcl::TShiftState) {
    if (bUpdating) {
        return;
    }
    const int n = FieldNumber(Sender);
    const vcl::TEdit* field = Field(n);
    if (field == nullptr) {
        return;
    }
    if (Key == vcl::VK_RETURN) {
        bEnterPressed = true;
        Click();
        return;
    }
    // The edit itself receives Left or Right in place of Up or Down, so both pairs move the caret
    // alike.
    if (Key == vcl::VK_UP) {
        Key = vcl::VK_LEFT;
    } else if (Key == vcl::VK_DOWN) {
        Key = vcl::VK_RIGHT;
    }
    const int size = static_cast<int>(field->Text().size());
    // Right at the text's end, or keypad decimal in a non-empty field with nothing selected, moves
    // to the next field. That move, like the one back on Left at the start, returns without Click.
    const bool forward = (Key == vcl::VK_RIGHT && field->SelStart() == size) ||
                         (Key == vcl::VK_DECIMAL && size > 0 && field->SelLength() == 0);
    if (forward) {
        if (n < kFields) {
            FocusField(n + 1, true);
        }
        return;
    }
    if (Key == vcl::VK_LEFT && field->SelStart() == 0) {
        if (n > 1) {
            FocusField(n - 1, false);
        }
        return;
    }
    // Backspace at the start of fields 2 to 4 moves back, yet still reports through Click.
    if (Key == vcl::VK_BACK && field->SelStart() == 0 && n > 1) {
        FocusField(n - 1, false);
    }
    bEnterPressed = false;
    Click();
}

void TIPPanel::MemoOnChange(vcl::TObject* Sender) {
    if (bUpdating || checking_) {
        return;
    }
    const int n = FieldNumber(Sender);
    vcl::TEdit* field = Field(n);
    if (field == nullptr) {
        return;
    }
    checking_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{checking_};

    std::string text = field->Text();
    // find returns the first dot, so only a text whose only dot is its last character is trimmed:
    // "12." becomes "12".
    if (!text.empty() && text.find('.') == text.size() - 1) {
        text.pop_back();
        field->SetText(text);
    }
    if (text.empty()) {
        return;
    }
    const std::int64_t low = n == 1 ? 1 : 0;
    const std::int64_t value = DecimalValue(text);
    const std::string shown = std::to_string(value);
    // Normalizes the text: "007" is shown as "7".
    if (shown != text) {
        field->SetText(shown);
    }
    if (value >= low && value <= 255) {
        field->ClearUndo();
        // Three valid digits, such as "192", move on to the next field with its text selected, but
        // only while the panel is showing.
        if (shown.size() == 3 && Showing() && n < kFields) {
            FocusField(n + 1, true);
        }
        return;
    }
    // Out of range: the edit is undone, then set to a bound. "300" becomes "255"; "0" in field 1
    // becomes "1".
    field->Undo();
    field->ClearUndo();
    field->SetText(value > 255 ? "255" : std::to_string(low));
    if (Showing()) {
        field->SetFocus();
    }
}

void TIPPanel::MemoOnExit(vcl::TObject*) {}
