/*
 * Simulates a user's mouse, key, menu and selection input on controls. Each action first checks
 * that the control and every parent are visible and enabled, dropping the input with false
 * otherwise, then moves the simulated cursor to the point in screen coordinates and calls the
 * control's handlers in the order a real press produces them. Every handler call is wrapped in
 * Guarded, so an exception is reported and the rest of the sequence still runs. Enter and Esc can
 * be routed to a window's default or cancel button, and page and combo choices fire OnChange only
 * when the selection really changes.
 */
#include "vcl/input.h"

#include <algorithm>
#include <vector>

#include "vcl/forms.h"

namespace vcl::input {

namespace {

bool Reachable(const TControl& control) {
    for (const TControl* c = &control; c != nullptr; c = c->Parent()) {
        if (!c->Visible() || !c->Enabled()) {
            return false;
        }
    }
    return true;
}

// The screen point of a client point: no window frames, no screen offset.
void MoveCursor(const TControl& control, int X, int Y) {
    // Adds each offset from the control up to its window. Example: point (3,4) in a control at
    // (10,20), inside a panel at (5,5) on a form at (100,50), gives (118,79).
    TPoint p{X, Y};
    for (const TControl* c = &control; c != nullptr; c = c->Parent()) {
        p.X += c->Left();
        p.Y += c->Top();
    }
    SetCursorPos(p);
}

TShiftState ShiftOf(TMouseButton button) {
    if (button == TMouseButton::mbLeft) {
        return ssLeft;
    }
    // The middle button, or any other, adds no shift flag.
    return button == TMouseButton::mbRight ? TShiftState{ssRight} : TShiftState{0};
}

// The enabled, visible button of the control's window that Enter (default) or Esc (cancel) presses.
TButton* FindDialogButton(TWinControl& within, bool isDefault) {
    // Depth-first in Controls order; the first match wins, and a button inside a hidden or
    // disabled panel fails Reachable.
    for (TControl* c : within.Controls()) {
        if (auto* b = dynamic_cast<TButton*>(c);
            b != nullptr && (isDefault ? b->Default : b->Cancel) && Reachable(*b)) {
            return b;
        }
        if (auto* w = dynamic_cast<TWinControl*>(c); w != nullptr) {
            if (TButton* found = FindDialogButton(*w, isDefault); found != nullptr) {
                return found;
            }
        }
    }
    return nullptr;
}

TButton* DialogButton(TWinControl& control, bool isDefault) {
    TWinControl* top = &control;
    // The search starts from the outermost parent, so a button anywhere in the window counts.
    while (top->Parent() != nullptr) {
        top = top->Parent();
    }
    return FindDialogButton(*top, isDefault);
}

}  // namespace

bool ClickAt(TControl& control, int X, int Y, TMouseButton button) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    // Down, then Click for the left button only, then Up; a right press opens an auto-popup menu
    // at the cursor after the release.
    Guarded([&] { control.MouseDown(button, ShiftOf(button), X, Y); });
    if (button == TMouseButton::mbLeft) {
        Guarded([&] { control.Click(); });
    }
    Guarded([&] { control.MouseUp(button, 0, X, Y); });
    if (button == TMouseButton::mbRight && control.PopupMenu != nullptr && control.PopupMenu->AutoPopup) {
        Guarded([&] { control.PopupMenu->Popup(CursorPos().X, CursorPos().Y); });
    }
    return true;
}

bool Click(TControl& control) {
    // The centre by integer division: a 75 x 25 control is clicked at (37,12).
    return ClickAt(control, control.Width() / 2, control.Height() / 2);
}

namespace {

void SecondPress(TControl& control, int X, int Y) {
    // The second half of a double click: DblClick, then a press carrying ssDouble, then the
    // release, with no second Click.
    Guarded([&] { control.DblClick(); });
    Guarded([&] { control.MouseDown(TMouseButton::mbLeft, ssLeft | ssDouble, X, Y); });
    Guarded([&] { control.MouseUp(TMouseButton::mbLeft, 0, X, Y); });
}

}  // namespace

bool DoubleClickAt(TControl& control, int X, int Y) {
    if (!ClickAt(control, X, Y)) {
        return false;
    }
    SecondPress(control, X, Y);
    return true;
}

bool SecondClickAt(TControl& control, int X, int Y) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    // Sends only the second half, without the first click that DoubleClickAt sends.
    SecondPress(control, X, Y);
    return true;
}

bool DoubleClick(TControl& control) {
    return DoubleClickAt(control, control.Width() / 2, control.Height() / 2);
}

bool MouseMoveTo(TControl& control, int X, int Y) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    Guarded([&] { control.MouseMove(0, X, Y); });
    return true;
}

bool PressAt(TControl& control, int X, int Y, TMouseButton button, TShiftState shift) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    Guarded([&] { control.MouseDown(button, ShiftOf(button) | shift, X, Y); });
    return true;
}

bool DragTo(TControl& control, int X, int Y) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    // Reports the left button as held while moving.
    Guarded([&] { control.MouseMove(ssLeft, X, Y); });
    return true;
}

bool ReleaseAt(TControl& control, int X, int Y, TMouseButton button) {
    if (!Reachable(control)) {
        return false;
    }
    MoveCursor(control, X, Y);
    // Click fires only if the left button is released over the control. Example: a 75 x 25 control
    // released at (80,10) gets MouseUp but no Click.
    const bool on = TRect{0, 0, control.Width(), control.Height()}.Contains({X, Y});
    if (button == TMouseButton::mbLeft && on) {
        Guarded([&] { control.Click(); });
    }
    Guarded([&] { control.MouseUp(button, 0, X, Y); });
    return true;
}

bool PressKey(TWinControl& control, WORD key, char character, TShiftState shift) {
    if (!Reachable(control)) {
        return false;
    }
    // A copy, so KeyDown can set it to 0 to swallow the key; a swallowed key presses no default or
    // cancel button.
    WORD left = key;
    Guarded([&] { control.KeyDown(left, shift); });
    // Enter and Esc that the control leaves alone press the window's default or cancel button instead of
    // reaching the control as characters.
    constexpr WORD kReturn = 0x0D;
    constexpr WORD kEscape = 0x1B;
    if (left != 0 && (key == kEscape || (key == kReturn && !control.WantsReturn()))) {
        if (TButton* button = DialogButton(control, key == kReturn); button != nullptr) {
            Guarded([&] { button->Click(); });
            // A pressed dialog button ends the key here: the control gets no KeyPress or KeyUp.
            return true;
        }
    }
    if (character != 0) {
        Guarded([&] {
            char c = character;
            control.KeyPress(c);
        });
    }
    Guarded([&] {
        WORD k = key;
        // KeyUp gets the original key even when KeyDown swallowed it.
        control.KeyUp(k, shift);
    });
    return true;
}

bool ChooseMenuItem(TMenuItem& item) {
    TMenuItem* root = &item;
    // Every item up to the menu's root must be visible and enabled; root ends as the topmost item.
    for (TMenuItem* m = &item; m != nullptr; m = m->ParentItem()) {
        if (!m->Visible() || !m->Enabled()) {
            return false;
        }
        root = m;
    }
    if (root == &item) {
        return false;  // the root of a menu is no command
    }
    // An item of a popup menu can be chosen only while that popup is open, and the popup closes
    // before the item's click runs.
    if (auto* popup = dynamic_cast<TPopupMenu*>(root->Owner()); popup != nullptr) {
        if (!popup->IsOpen()) {
            return false;
        }
        popup->CloseMenu();
    }
    Guarded([&] { item.Click(); });
    return true;
}

bool ChoosePage(TPageControl& control, TTabSheet& page) {
    if (!Reachable(control)) {
        return false;
    }
    const std::vector<TTabSheet*> pages = control.VisiblePages();
    if (std::find(pages.begin(), pages.end(), &page) == pages.end()) {
        return false;
    }
    // Choosing the page already active succeeds without firing OnChange.
    if (control.ActivePage() == &page) {
        return true;
    }
    control.SetActivePage(&page);
    if (control.OnChange) {
        Guarded([&] { control.OnChange(&control); });
    }
    return true;
}

bool ChooseItem(TComboBox& control, int index) {
    if (!Reachable(control) || index < 0 || index >= control.Items.Count()) {
        return false;
    }
    if (control.ItemIndex() == index) {
        return true;
    }
    control.SetItemIndex(index);
    if (control.OnChange) {
        Guarded([&] { control.OnChange(&control); });
    }
    return true;
}

bool ChooseListItem(TListView& control, int index) {
    if (!Reachable(control) || index < 0 || index >= control.Count()) {
        return false;
    }
    // Selects the row, then clicks two pixels inside its top-left corner so the mouse events land
    // on that row.
    control.SetSelected(control.Item(index));
    const TRect row = control.ItemRect(index);
    return ClickAt(control, row.Left + 2, row.Top + 2);
}

}  // namespace vcl::input
