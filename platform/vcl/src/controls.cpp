/*
 * Implements the base controls. A canvas records drawing as a list of operations carrying their
 * colours instead of pixels, which tests can read. A control keeps its parent link, visibility,
 * bounds and action; the windowed control keeps its child list and takes part in focus. Each mouse
 * and key method passes the event to its handler when one is set. The list view, image list and
 * timer are here too; the list view keeps each item's Index and the selected index in step with
 * the item vector.
 */
#include "vcl/controls.h"

#include <algorithm>

#include "internal.h"
#include "vcl/actions_menus.h"
#include "vcl/forms.h"

namespace vcl {

// ---- canvas

void TCanvas::FillRect(const TRect& r) {
    // Stores the brush and font colours current at this moment, so changing them later does not
    // alter ops already recorded.
    ops_.push_back({TCanvasOp::Kind::FillRect, r, {}, Brush.Color, Font.Color});
}

void TCanvas::TextOut(int X, int Y, const std::string& Text) {
    // The recorded rectangle comes from the canvas text metrics, so hit areas for text follow
    // TextWidth and TextHeight.
    const TRect r{X, Y, X + TextWidth(Text), Y + TextHeight(Text)};
    ops_.push_back({TCanvasOp::Kind::TextOut, r, Text, Brush.Color, Font.Color});
}

// ---- control

TControl::TControl(TComponent* AOwner, std::string AName) : TComponent(AOwner, std::move(AName)) {}

TControl::~TControl() {
    // Unlinks from both the action and the parent, so neither keeps a pointer to this destroyed
    // control.
    SetAction(nullptr);
    SetParent(nullptr);
}

void TControl::SetParent(TWinControl* p) {
    // Returns early for the same parent, so the control is never appended twice to a child list.
    if (parent_ == p) {
        return;
    }
    if (parent_ != nullptr) {
        auto& list = parent_->controls_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    parent_ = p;
    if (parent_ != nullptr) {
        parent_->controls_.push_back(this);
    }
}

void TControl::SetVisible(bool v) {
    visible_ = v;
}

bool TControl::Showing() const {
    // Walks up the parent chain: a control is showing only when it and every ancestor are visible.
    // A control with no parent depends on its own flag alone.
    for (const TControl* c = this; c != nullptr; c = c->Parent()) {
        if (!c->Visible()) {
            return false;
        }
    }
    return true;
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    // Min constraints only raise the size; there is no maximum. For example, MinWidth 50 with
    // SetBounds(10, 0, 30, 20) gives Right 60.
    AWidth = std::max(AWidth, Constraints.MinWidth);
    AHeight = std::max(AHeight, Constraints.MinHeight);
    bounds_ = {ALeft, ATop, ALeft + AWidth, ATop + AHeight};
}

void TControl::SetAction(TAction* a) {
    detail::RelinkAction(action_, a, this);
}

void TControl::ActionChanged() {
    if (action_ == nullptr) {
        return;
    }
    // Goes through the setters, so any reaction a control has to them runs too; an empty action
    // caption keeps the control's caption.
    SetEnabled(action_->Enabled());
    SetVisible(action_->Visible());
    if (!action_->Caption().empty()) {
        SetCaption(action_->Caption());
    }
}

// The control's own OnClick wins over its action, as with menu items.
void TControl::Click() {
    if (OnClick) {
        OnClick(this);
    } else if (action_ != nullptr) {
        action_->Execute();
    }
}

void TControl::DblClick() {
    if (OnDblClick) {
        OnDblClick(this);
    }
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseDown) {
        OnMouseDown(this, Button, Shift, X, Y);
    }
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseUp) {
        OnMouseUp(this, Button, Shift, X, Y);
    }
}

void TControl::MouseMove(TShiftState Shift, int X, int Y) {
    if (OnMouseMove) {
        OnMouseMove(this, Shift, X, Y);
    }
}

// ---- windowed control

TWinControl::TWinControl(TComponent* AOwner, std::string AName)
    : TControl(AOwner, std::move(AName)), handle_(detail::NewHandle()) {}

TWinControl::~TWinControl() {
    // Drops the focus record so FocusedControl never names a destroyed control. Children are
    // detached here, not deleted.
    detail::ForgetFocus(this);
    for (TControl* c : std::vector<TControl*>(controls_)) {
        c->SetParent(nullptr);
    }
}

bool TWinControl::Focused() const {
    return detail::FocusedControl() == this;
}

void TWinControl::SetFocus() {
    detail::SetFocusedControl(this);
    // Also becomes its form's ActiveControl, except when the control is the form itself or belongs
    // to no form.
    if (TForm* form = detail::FormOf(this); form != nullptr && form != this) {
        form->ActiveControl = this;
    }
}

void TWinControl::KeyDown(WORD& Key, TShiftState Shift) {
    if (OnKeyDown) {
        OnKeyDown(this, Key, Shift);
    }
}

void TWinControl::KeyUp(WORD& Key, TShiftState Shift) {
    if (OnKeyUp) {
        OnKeyUp(this, Key, Shift);
    }
}

void TWinControl::KeyPress(char& Key) {
    if (OnKeyPress) {
        OnKeyPress(this, Key);
    }
}

// ---- image list, list view

int TImageList::Add(std::string name) {
    names_.push_back(std::move(name));
    return Count() - 1;
}

std::string TImageList::NameOf(int index) const {
    return index >= 0 && index < Count() ? names_[static_cast<std::size_t>(index)] : std::string();
}

TListItem* TListView::Add() {
    items_.push_back(std::make_unique<TListItem>());
    Renumber();
    return items_.back().get();
}

TListItem* TListView::Insert(int index) {
    // Clamps the index: -5 inserts at the front, and anything past the end appends.
    const int at = std::clamp(index, 0, Count());
    auto it = items_.insert(items_.begin() + at, std::make_unique<TListItem>());
    // Shifts the selection so the same item stays selected: with index 2 selected, inserting at 1
    // moves the selection to 3. A selection of -1 stays, since at is never negative.
    if (selected_ >= at) {
        ++selected_;
    }
    Renumber();
    return it->get();
}

TListItem* TListView::Item(int index) const {
    return index >= 0 && index < Count() ? items_[static_cast<std::size_t>(index)].get() : nullptr;
}

void TListView::Delete(int index) {
    if (index < 0 || index >= Count()) {
        return;
    }
    items_.erase(items_.begin() + index);
    // Deleting the selected item clears the selection; a selection after the deleted item moves
    // down by one.
    if (selected_ == index) {
        selected_ = -1;
    } else if (selected_ > index) {
        --selected_;
    }
    Renumber();
}

void TListView::Clear() {
    // Clearing resets the selection without firing OnChange.
    items_.clear();
    selected_ = -1;
}

void TListView::SetSelected(TListItem* item) {
    // An item not in the list, or null, gives -1. OnChange fires only when the selected index
    // actually changes.
    const int before = selected_;
    selected_ = -1;
    for (int i = 0; i < Count(); ++i) {
        if (items_[static_cast<std::size_t>(i)].get() == item) {
            selected_ = i;
        }
    }
    if (before != selected_ && OnChange) {
        OnChange(this);
    }
}

TRect TListView::ItemRect(int index) const {
    // Rows stack from y 0 at the full control width; row 2, for example, starts at 2 * ItemHeight.
    return TRect{0, index * ItemHeight, Width(), (index + 1) * ItemHeight};
}

TListItem* TListView::GetItemAt(int X, int Y) const {
    // Negative coordinates are rejected here, because integer division would turn Y -1 into row 0;
    // a Y below the last row gets nullptr from Item.
    if (X < 0 || X >= Width() || Y < 0) {
        return nullptr;
    }
    return Item(Y / ItemHeight);
}

void TListView::Paint() {
    // Each paint starts from an empty op list. The colours are reset for every row so a handler's
    // changes do not carry over; the state is 1 for the selected row.
    canvas_.ClearOps();
    for (int i = 0; i < Count(); ++i) {
        canvas_.Brush.Color = clWindow;
        canvas_.Font.Color = clWindowText;
        bool draw = true;
        if (OnCustomDrawItem) {
            OnCustomDrawItem(this, Item(i), i == selected_ ? 1U : 0U, draw);
        }
        if (draw) {
            const TRect r = ItemRect(i);
            canvas_.TextOut(r.Left + 2, r.Top + 2, Item(i)->Caption);
        }
    }
}

// Keeps each item's Index equal to its position after every add, insert and delete.
void TListView::Renumber() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i]->Index = static_cast<int>(i);
    }
}

// ---- timer

TTimer::TTimer(TComponent* AOwner, std::string AName)
    : TComponent(AOwner, std::move(AName)),
      timer_(
          [this] {
              Guarded([this] {
                  if (OnTimer) {
                      OnTimer(this);
                  }
              });
          },
          1000, false) {}

TTimer::~TTimer() {
    // The runtime timer is disabled first, so that no further tick reaches OnTimer while the
    // component is being destroyed.
    timer_.SetEnabled(false);
}

}  // namespace vcl
