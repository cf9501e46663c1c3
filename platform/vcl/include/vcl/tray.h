#pragma once
// The notification-area icon record and its calls, kept as a model that tests read; the program's icon
// resources by name.

#include <functional>
#include <string>
#include <vector>

#include "vcl/classes.h"

namespace vcl {

inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr UINT NIF_MESSAGE = 1;
inline constexpr UINT NIF_ICON = 2;
inline constexpr UINT NIF_TIP = 4;
inline constexpr DWORD NOTIFYICONDATA_SIZE = 488;  // the size the record declares for itself

struct NOTIFYICONDATA {
    DWORD cbSize = 0;
    HWND hWnd = 0;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = 0;
    char szTip[128] = {};
    // The balloon fields of the record; kept zero by the program.
    DWORD dwState = 0;
    DWORD dwStateMask = 0;
    char szInfo[256] = {};
    UINT uTimeout = 0;
    char szInfoTitle[64] = {};
    DWORD dwInfoFlags = 0;
};

// Copies `text` into the tip, cut to the 127 characters it holds, zero-terminated.
void SetTip(NOTIFYICONDATA& data, const std::string& text);

// Adds, modifies or deletes the icon of (hWnd, uID). Adding an icon already there, or modifying or deleting
// one that is not, fails; so does adding one while the desktop has no notification area (TrayAvailable).
// Only the fields named by uFlags are taken on add and modify.
bool Shell_NotifyIcon(DWORD Message, const NOTIFYICONDATA* Data);

// Whether the desktop has a notification area to put icons into, asked each time: one may come and go. The
// backend that shows real windows answers it (SetTrayQuestion; nullptr gives the question back); without
// one there is the model's own tray.
bool TrayAvailable();
void SetTrayQuestion(std::function<bool()> available);

struct TrayIcon {
    HWND Wnd = 0;
    UINT Id = 0;
    UINT CallbackMessage = 0;
    HICON Icon = 0;
    std::string Tip;
};
// The icons now in the tray, in order of adding.
std::vector<TrayIcon> TrayIcons();
void ClearTray();  // tests: start from an empty tray
// The user's mouse action on a tray icon: posts its callback message to its window with wParam the icon's id
// and lParam the mouse message (WM_LBUTTONDBLCLK, WM_RBUTTONUP ...). False when no such icon is in the tray.
bool TrayIconMouse(HWND Wnd, UINT Id, UINT MouseMessage);

// The program's icon resources. A name must be registered before an icon is loaded from it.
void AddIconResource(const std::string& name);
// The icon handle of a registered name (stable for the process), or 0.
HICON FindIconResource(const std::string& name);
std::string IconResourceName(HICON icon);

}  // namespace vcl
