/*
 * Answers window queries over two kinds of handle: this program's shown forms, matched by their
 * Handle, and other desktop windows, whose X window ids are marked with kForeignWindow. Each call
 * checks that flag and answers either from the Application's visible forms or from an x11::Desktop
 * opened for that call alone. Own windows come first wherever both kinds are searched. When no
 * desktop can be opened, the foreign queries give 0 or false.
 */
#include "vcl/desktop_windows.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vcl/forms.h"
#include "x11/x_desktop.h"

namespace vcl {

namespace {

// Tests only the marker bit; the bits below it are the X window id.
bool Foreign(HWND wnd) {
    return (wnd & kForeignWindow) != 0;
}

// Clears only the marker bit, undoing HandleOf.
x11::Window XWindowOf(HWND wnd) {
    return wnd & ~kForeignWindow;
}

HWND HandleOf(x11::Window w) {
    // X window ids leave their top three bits clear.
    return static_cast<HWND>(w) | kForeignWindow;
}

// This program's windows a user can see, in the order they were made.
std::vector<TForm*> OwnWindows() {
    std::vector<TForm*> shown;
    if (Application == nullptr) {
        return shown;
    }
    // Keeps the order of Application->Forms(); hidden forms are left out, so their handles count
    // as unknown in the calls below.
    for (TForm* form : Application->Forms()) {
        if (form->Visible()) {
            shown.push_back(form);
        }
    }
    return shown;
}

TForm* OwnWindow(HWND wnd) {
    const std::vector<TForm*> own = OwnWindows();
    const auto it = std::find_if(own.begin(), own.end(), [&](TForm* f) { return f->Handle() == wnd; });
    return it != own.end() ? *it : nullptr;
}

bool IsApplicationWindow(HWND wnd) {
    // The Application's own handle belongs to no form but still counts as this program's window; a
    // handle of 0 never matches.
    return Application != nullptr && wnd != 0 && wnd == Application->Handle();
}

}  // namespace

HWND FindWindowA(const char* ClassName, const char* WindowName) {
    // Only lookup by title is supported: any class name, or a missing title, gives 0.
    if (ClassName != nullptr || WindowName == nullptr) {
        return 0;
    }
    for (TForm* form : OwnWindows()) {
        if (form->Caption() == WindowName) {
            return form->Handle();
        }
    }
    const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop();
    if (desktop == nullptr) {
        return 0;
    }
    const std::vector<x11::Window> others = desktop->Windows().others;
    // The desktop's other windows are searched from the end of their list, so the last match in
    // that order is returned.
    for (auto it = others.rbegin(); it != others.rend(); ++it) {
        if (desktop->Title(*it) == WindowName) {
            return HandleOf(*it);
        }
    }
    return 0;
}

int GetWindowTextA(HWND Wnd, char* String, int MaxCount) {
    if (String == nullptr || MaxCount <= 0) {
        return 0;
    }
    std::string title;
    if (Foreign(Wnd)) {
        if (const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop(); desktop != nullptr) {
            title = desktop->Title(XWindowOf(Wnd));
        }
    } else if (TForm* form = OwnWindow(Wnd); form != nullptr) {
        title = form->Caption();
    }
    // Copies at most MaxCount - 1 bytes and always terminates: the title "Editor" with MaxCount 4
    // gives "Edi" and returns 3. An unknown handle gives an empty string and 0.
    const std::size_t n = std::min(title.size(), static_cast<std::size_t>(MaxCount - 1));
    std::memcpy(String, title.data(), n);
    String[n] = '\0';
    return static_cast<int>(n);
}

HWND GetWindow(HWND Wnd, UINT Cmd) {
    // Only GW_HWNDPREV is answered; any other command, or handle 0, gives 0.
    if (Cmd != GW_HWNDPREV || Wnd == 0) {
        return 0;
    }
    if (!Foreign(Wnd)) {
        const std::vector<TForm*> own = OwnWindows();
        std::size_t next = 0;
        // From the Application window the walk starts at the first shown form; from a form it
        // moves on to the next one in creation order. A handle that is neither gives 0.
        if (!IsApplicationWindow(Wnd)) {
            const auto it =
                std::find_if(own.begin(), own.end(), [&](TForm* f) { return f->Handle() == Wnd; });
            if (it == own.end()) {
                return 0;
            }
            next = static_cast<std::size_t>(it - own.begin()) + 1;
        }
        if (next < own.size()) {
            return own[next]->Handle();
        }
        // Past this program's windows: the others above the lowest of them.
        const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop();
        if (desktop == nullptr) {
            return 0;
        }
        const x11::Desktop::Stack stack = desktop->Windows();
        // lowestOwn indexes into others, and its absence is read as 0: a lowestOwn of 2 returns
        // others[2], and an empty others gives 0.
        const std::size_t first = stack.lowestOwn.value_or(0);
        return first < stack.others.size() ? HandleOf(stack.others[first]) : 0;
    }
    const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop();
    if (desktop == nullptr) {
        return 0;
    }
    const std::vector<x11::Window> others = desktop->Windows().others;
    const auto it = std::find(others.begin(), others.end(), XWindowOf(Wnd));
    // A foreign window answers with the entry after it in others; the last entry, or one not in
    // the list, gives 0.
    return it != others.end() && it + 1 != others.end() ? HandleOf(*(it + 1)) : 0;
}

DWORD GetWindowThreadProcessId(HWND Wnd, DWORD* ProcessId) {
    DWORD pid = 0;
    if (Foreign(Wnd)) {
        if (const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop(); desktop != nullptr) {
            pid = static_cast<DWORD>(desktop->Process(XWindowOf(Wnd)).value_or(0));
        }
    } else if (IsApplicationWindow(Wnd) || OwnWindow(Wnd) != nullptr) {
        pid = static_cast<DWORD>(::getpid());
    }
    // The process id out-parameter is optional; the same id is also returned.
    if (ProcessId != nullptr) {
        *ProcessId = pid;
    }
    return pid;
}

bool SetWindowPos(HWND Wnd, HWND InsertAfter, int, int, int, int, UINT) {
    // Acts only on foreign windows and only for HWND_TOPMOST; the position, size and flag
    // arguments are ignored.
    if (!Foreign(Wnd) || InsertAfter != HWND_TOPMOST) {
        return false;
    }
    const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop();
    return desktop != nullptr && desktop->KeepAbove(XWindowOf(Wnd));
}

namespace detail {

bool CloseForeignWindow(HWND Wnd) {
    // This program's own forms are never closed here; their handles give false.
    if (!Foreign(Wnd)) {
        return false;
    }
    const std::unique_ptr<x11::Desktop> desktop = x11::OpenDesktop();
    return desktop != nullptr && desktop->Close(XWindowOf(Wnd));
}

}  // namespace detail

}  // namespace vcl
