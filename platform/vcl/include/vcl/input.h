#pragma once
// The user's input, delivered in the order the native controls deliver it. Input on a hidden or disabled
// control (or one under a hidden or disabled parent) does nothing and returns false. A handler's escaping
// exception goes to the application's exception handling, as for every message.
//
//   click:        MouseDown, Click, MouseUp (a press and a release apart: MouseDown, then Click, MouseUp)
//   double click: MouseDown, Click, MouseUp, DblClick, MouseDown (ssDouble), MouseUp
//   key:          KeyDown, KeyPress (for a character), KeyUp

#include "vcl/actions_menus.h"
#include "vcl/controls.h"
#include "vcl/std_controls.h"

namespace vcl::input {

bool ClickAt(TControl& control, int X, int Y, TMouseButton button = TMouseButton::mbLeft);
bool Click(TControl& control);  // at the control's centre
bool DoubleClickAt(TControl& control, int X, int Y);
bool DoubleClick(TControl& control);
// The second press of a double click, after the click of the first (DoubleClickAt is ClickAt then this):
// DblClick, MouseDown (ssDouble), MouseUp. A window system that reports both presses gives them this way.
bool SecondClickAt(TControl& control, int X, int Y);
bool MouseMoveTo(TControl& control, int X, int Y);
// A click whose press and release a window system reports apart, with what the user did between them: the
// press (MouseDown, `shift` added to the button's state, such as ssShift for a press with Shift held), moves
// with the left button held, and the release (Click when the left button comes up on the control, MouseUp).
bool PressAt(TControl& control, int X, int Y, TMouseButton button = TMouseButton::mbLeft,
             TShiftState shift = 0);
bool DragTo(TControl& control, int X, int Y);
bool ReleaseAt(TControl& control, int X, int Y, TMouseButton button = TMouseButton::mbLeft);
bool PressKey(TWinControl& control, WORD key, char character = 0, TShiftState shift = 0);
// Chooses an item of an open pop-up menu or of a main menu: runs its command when it and its parents are
// visible and enabled; an open pop-up menu closes. False when the item could not be chosen.
bool ChooseMenuItem(TMenuItem& item);
// The user's click on the tab of a page: it becomes the active page, then OnChange. False for a page that is
// not one of the control's visible pages, or a control that cannot take input.
bool ChoosePage(TPageControl& control, TTabSheet& page);
// The user's pick of item `index` of a drop-down list: it becomes the chosen item, then OnChange when it
// changed. False for an index that is not an item's, or a control that cannot take input.
bool ChooseItem(TComboBox& control, int index);
// The user's click on row `index` of a list view: the row becomes the selected one (OnChange when that
// changed), then the click at the row's left part (MouseDown, Click, MouseUp). False for an index that is not
// a row's, or a control that cannot take input.
bool ChooseListItem(TListView& control, int index);

}  // namespace vcl::input
