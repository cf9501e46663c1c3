#include "vcl/std_controls.h"

#include <algorithm>

namespace vcl {

// ---- edit

void TEdit::SetText(std::string text) {
    text_ = std::move(text);
    caret_ = 0;
    selLength_ = 0;
    canUndo_ = false;
    Change();
}

std::string TEdit::SelText() const {
    return text_.substr(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
}

void TEdit::SetSelStart(int position) {
    caret_ = std::clamp(position, 0, static_cast<int>(text_.size()));
    selLength_ = 0;
}

void TEdit::SetSelLength(int length) {
    selLength_ = std::clamp(length, 0, static_cast<int>(text_.size()) - caret_);
}

void TEdit::SelectAll() {
    caret_ = 0;
    selLength_ = static_cast<int>(text_.size());
}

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

void TEdit::Edit(std::string text, int caret) {
    undoText_ = text_;
    undoCaret_ = caret_;
    canUndo_ = true;
    text_ = std::move(text);
    caret_ = caret;
    selLength_ = 0;
    Change();
}

void TEdit::KeyDown(WORD& Key, TShiftState Shift) {
    TWinControl::KeyDown(Key, Shift);
    const int size = static_cast<int>(text_.size());
    switch (Key) {
        case VK_LEFT:
            SetSelStart(selLength_ > 0 ? caret_ : caret_ - 1);
            break;
        case VK_RIGHT:
            SetSelStart(selLength_ > 0 ? caret_ + selLength_ : caret_ + 1);
            break;
        case VK_HOME:
            SetSelStart(0);
            break;
        case VK_END:
            SetSelStart(size);
            break;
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
    t.erase(static_cast<std::size_t>(caret_), static_cast<std::size_t>(selLength_));
    if (MaxLength > 0 && static_cast<int>(t.size()) >= MaxLength) {
        return;
    }
    t.insert(static_cast<std::size_t>(caret_), 1, Key);
    Edit(std::move(t), caret_ + 1);
}

// ---- check box, radio button

void TCheckBox::SetChecked(bool c) {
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
    itemIndex_ = index >= 0 && index < Items.Count() ? index : -1;
}

void TListBox::ClickItem(int index) {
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
    for (TControl* c : Controls()) {
        if (auto* sheet = dynamic_cast<TTabSheet*>(c); sheet != nullptr) {
            sheet->SetVisible(sheet == page);
        }
    }
}

std::vector<TTabSheet*> TPageControl::VisiblePages() const {
    std::vector<TTabSheet*> pages;
    for (TControl* c : Controls()) {
        if (auto* sheet = dynamic_cast<TTabSheet*>(c); sheet != nullptr && sheet->TabVisible) {
            pages.push_back(sheet);
        }
    }
    return pages;
}

}  // namespace vcl
