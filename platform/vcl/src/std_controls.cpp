/*
 * Holds an edit's text and its selection, and changes them from keys, typed characters and the
 * mouse. caret_ is the selection's lower end, selLength_ its length, and caretAtStart_ records
 * that the caret sits at that lower end. Every user change goes through Edit, which saves one
 * level of undo and fires OnChange. Check boxes and radio buttons report a Click only when their
 * state really changes or when a checked radio button is clicked again. List and combo indexes
 * fall back to -1 when out of range, and a page control shows only its active sheet.
 */
#include "vcl/std_controls.h"

#include <algorithm>
#include <cstdlib>

namespace vcl {

// ---- edit

namespace {

// The margin before an edit's first character, in the canvas's metrics.
constexpr int kEditMargin = 2;

// Only spaces and tabs count as blank, so a double click takes punctuation as part of a word.
bool Blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

// Setting the text from code resets the selection and drops the undo, because the old text is not
// an edit the user can take back; OnChange still fires.
void TEdit::SetText(std::string text) {
    text_ = std::move(text);
    caret_ = 0;
    selLength_ = 0;
    caretAtStart_ = false;
    canUndo_ = false;
    Change();
}

std::string TEdit::SelText() const {
    return text_.substr(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
}

void TEdit::SetSelStart(int position) {
    caret_ = std::clamp(position, 0, static_cast<int>(text_.size()));
    selLength_ = 0;
    caretAtStart_ = false;
}

// The length is clamped to the characters after caret_: with 5 characters and caret_ 3, a length
// of 10 becomes 2.
void TEdit::SetSelLength(int length) {
    selLength_ = std::clamp(length, 0, static_cast<int>(text_.size()) - caret_);
    caretAtStart_ = false;
}

void TEdit::SelectAll() {
    caret_ = 0;
    selLength_ = static_cast<int>(text_.size());
    caretAtStart_ = false;
}

// The selection is stored by its lower end, so Select(5, 2) gives caret_ 2, selLength_ 3 and
// caretAtStart_ true.
void TEdit::Select(int anchor, int caret) {
    const int size = static_cast<int>(text_.size());
    anchor = std::clamp(anchor, 0, size);
    caret = std::clamp(caret, 0, size);
    caret_ = std::min(anchor, caret);
    selLength_ = std::abs(caret - anchor);
    caretAtStart_ = caret < anchor;
}

// Every character is taken as wide as "x". With a width of 6, X 10 gives offset 8, and (8+3)/6 =
// 1; X 11 gives offset 9 and position 2.
int TEdit::PositionAt(int X) const {
    const int width = TCanvas::TextWidth("x");
    const int offset = X - kEditMargin;
    // The nearest boundary: a point in a character's right half belongs to the boundary after it.
    const int position = offset < 0 ? 0 : (offset + width / 2) / width;
    return std::clamp(position, 0, static_cast<int>(text_.size()));
}

// A negative position counts as 0; positions past the text are not clamped.
int TEdit::PointOf(int position) {
    return kEditMargin + std::max(0, position) * TCanvas::TextWidth("x");
}

// Only one level is kept, so a second Ctrl+Z restores the text the first one replaced.
void TEdit::Undo() {
    if (!canUndo_) {
        return;
    }
    // The system's edit undoes the undo: the text before it becomes the next undo.
    std::string redo = text_;
    const int redoCaret = caret_;
    text_ = undoText_;
    caret_ = std::clamp(undoCaret_, 0, static_cast<int>(text_.size()));
    selLength_ = 0;
    undoText_ = std::move(redo);
    undoCaret_ = redoCaret;
    Change();
}

void TEdit::Change() {
    if (OnChange) {
        OnChange(this);
    }
}

// The current text and caret become the undo before they are replaced; the caret passed in is used
// as given.
void TEdit::Edit(std::string text, int caret) {
    undoText_ = text_;
    undoCaret_ = caret_;
    canUndo_ = true;
    text_ = std::move(text);
    caret_ = caret;
    selLength_ = 0;
    caretAtStart_ = false;
    Change();
}

void TEdit::KeyDown(WORD& Key, TShiftState Shift) {
    TWinControl::KeyDown(Key, Shift);
    const int size = static_cast<int>(text_.size());
    const bool extend = (Shift & ssShift) != 0;
    const bool control = (Shift & ssCtrl) != 0;
    // With Shift the caret's end of the selection moves and the other end stays.
    const auto moveTo = [&](int position) {
        if (extend) {
            Select(Anchor(), position);
        } else {
            SetSelStart(position);
        }
    };
    switch (Key) {
        case VK_LEFT:
            // Left with a selection and no Shift collapses to the selection's start; otherwise it
            // moves one step, and position -1 is clamped to 0.
            moveTo(selLength_ > 0 && !extend ? caret_ : CaretPosition() - 1);
            break;
        case VK_RIGHT:
            moveTo(selLength_ > 0 && !extend ? caret_ + selLength_ : CaretPosition() + 1);
            break;
        case VK_HOME:
            moveTo(0);
            break;
        case VK_END:
            moveTo(size);
            break;
        case 'A':
            if (control) {
                SelectAll();
            }
            break;
        case 'Z':
            if (control && !ReadOnly) {
                Undo();
            }
            break;
        // Delete removes the selection, or else the character after the caret; at the end of the
        // text it does nothing.
        case VK_DELETE:
            if (ReadOnly) {
                break;
            }
            if (selLength_ > 0) {
                std::string t = text_;
                t.erase(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
                Edit(std::move(t), caret_);
            } else if (caret_ < size) {
                std::string t = text_;
                t.erase(static_cast<std::size_t>(caret_), 1);
                Edit(std::move(t), caret_);
            }
            break;
        default:
            break;
    }
}

void TEdit::KeyPress(char& Key) {
    TWinControl::KeyPress(Key);
    // A key the base handler cleared to 0 is treated as swallowed.
    if (Key == 0 || ReadOnly) {
        return;
    }
    std::string t = text_;
    if (Key == '\b') {
        if (selLength_ > 0) {
            t.erase(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
            Edit(std::move(t), caret_);
        } else if (caret_ > 0) {
            t.erase(static_cast<std::size_t>(caret_ - 1), 1);
            Edit(std::move(t), caret_ - 1);
        }
        return;
    }
    if (static_cast<unsigned char>(Key) < 0x20) {
        return;  // other control characters are not text
    }
    // The selection is removed before MaxLength is checked, so typing over a selection works in a
    // full edit. If the edit is still full, t is dropped and the selection stays.
    t.erase(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
    if (MaxLength > 0 && static_cast<int>(t.size()) >= MaxLength) {
        return;
    }
    t.insert(static_cast<std::size_t>(caret_), 1, Key);
    Edit(std::move(t), caret_ + 1);
}

void TEdit::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TWinControl::MouseDown(Button, Shift, X, Y);
    if (Button != TMouseButton::mbLeft) {
        return;
    }
    const int at = PositionAt(X);
    if ((Shift & ssDouble) != 0) {
        // The word under the press: the run of characters between blanks that holds it, or the blanks.
        const int size = static_cast<int>(text_.size());
        // A press past the end probes the last character, so on empty text probe is -1 and nothing
        // is selected. For example, in "ab  cd" a press on 'c' (index 4) selects 4 to 6, "cd".
        const int probe = std::min(at, size - 1);
        if (probe < 0) {
            return;
        }
        const bool blank = Blank(text_[static_cast<std::size_t>(probe)]);
        int first = probe;
        while (first > 0 && Blank(text_[static_cast<std::size_t>(first - 1)]) == blank) {
            --first;
        }
        int last = probe + 1;
        while (last < size && Blank(text_[static_cast<std::size_t>(last)]) == blank) {
            ++last;
        }
        Select(first, last);
        dragging_ = false;
        return;
    }
    if ((Shift & ssShift) != 0) {
        Select(Anchor(), at);
    } else {
        SetSelStart(at);
    }
    // This lets MouseMove extend the selection until the left button is released.
    dragging_ = true;
}

void TEdit::MouseMove(TShiftState Shift, int X, int Y) {
    TWinControl::MouseMove(Shift, X, Y);
    if (dragging_ && (Shift & ssLeft) != 0) {
        Select(Anchor(), PositionAt(X));
    }
}

void TEdit::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TWinControl::MouseUp(Button, Shift, X, Y);
    if (Button == TMouseButton::mbLeft) {
        dragging_ = false;
    }
}

// ---- check box, radio button

void TCheckBox::SetChecked(bool c) {
    // Click only fires on a real change; Click itself flips the state, so every click reports.
    if (checked_ == c) {
        return;
    }
    checked_ = c;
    TControl::Click();
}

void TCheckBox::Click() {
    SetChecked(!checked_);
}

void TRadioButton::SetChecked(bool c) {
    if (checked_ == c) {
        return;
    }
    checked_ = c;
    // Unchecking a radio button reports nothing. Checking one clears its same-parent siblings
    // through checked_ directly, so they report nothing either.
    if (!c) {
        return;
    }
    if (Parent() != nullptr) {
        for (TControl* sibling : Parent()->Controls()) {
            if (auto* r = dynamic_cast<TRadioButton*>(sibling); r != nullptr && r != this) {
                r->checked_ = false;
            }
        }
    }
    TControl::Click();
}

void TRadioButton::Click() {
    if (checked_) {
        TControl::Click();  // a click on the checked button still reports itself
        return;
    }
    SetChecked(true);
}

// ---- list box, page control

void TListBox::SetItemIndex(int index) {
    // Any index outside the items gives -1, meaning no selection.
    itemIndex_ = index >= 0 && index < Items.Count() ? index : -1;
}

void TListBox::ClickItem(int index) {
    // Unlike SetItemIndex, an out-of-range click keeps the current index and reports nothing.
    if (index < 0 || index >= Items.Count()) {
        return;
    }
    itemIndex_ = index;
    TControl::Click();
}

void TComboBox::SetItemIndex(int index) {
    itemIndex_ = index >= 0 && index < Items.Count() ? index : -1;
}

void TPageControl::SetActivePage(TTabSheet* page) {
    active_ = page;
    // A page that is not among the children, or nullptr, leaves every sheet hidden, yet it is
    // still stored as active.
    for (TControl* c : Controls()) {
        if (auto* sheet = dynamic_cast<TTabSheet*>(c); sheet != nullptr) {
            sheet->SetVisible(sheet == page);
        }
    }
}

std::vector<TTabSheet*> TPageControl::VisiblePages() const {
    std::vector<TTabSheet*> pages;
    for (TControl* c : Controls()) {
        // This filters on TabVisible, not Visible, so sheets hidden by SetActivePage are still
        // listed.
        if (auto* sheet = dynamic_cast<TTabSheet*>(c); sheet != nullptr && sheet->TabVisible) {
            pages.push_back(sheet);
        }
    }
    return pages;
}

}  // namespace vcl
