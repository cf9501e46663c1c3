#pragma once
// What the sources of the library share among themselves.

#include "vcl/forms.h"

namespace vcl::detail {

HWND NewHandle();
void RegisterForm(HWND wnd, TForm* form);
void UnregisterForm(HWND wnd);
void ForgetFocus(const TWinControl* control);
TWinControl* FocusedControl();
void SetFocusedControl(TWinControl* control);
// The form a control sits on (itself for a form), or nullptr.
TForm* FormOf(TControl* control);

}  // namespace vcl::detail
