#pragma once
// What the sources of the library share among themselves.

#include <vector>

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
// Every form that exists, in order of making (UI thread).
std::vector<TForm*> AllForms();

// Moves `client`'s link from the action `linked` to `next`; a new action's state is taken over at once.
template <class Client>
void RelinkAction(TAction*& linked, TAction* next, Client* client) {
    if (linked == next) {
        return;
    }
    if (linked != nullptr) {
        linked->Unlink(client);
    }
    linked = next;
    if (linked != nullptr) {
        linked->Link(client);
        client->ActionChanged();
    }
}

}  // namespace vcl::detail
