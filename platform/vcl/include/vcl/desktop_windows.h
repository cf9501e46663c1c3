#pragma once
// The top-level windows of every program on the desktop the program runs on, in the shapes of the window
// calls the product makes: found by their title, their process, the one above another, closed, made
// topmost.
//
// This program's own windows are its visible forms, whatever shows them. Other programs' windows are those
// of the X server named by DISPLAY, when one answers: the window manager's client list in its stacking order
// (_NET_CLIENT_LIST_STACKING, or _NET_CLIENT_LIST), or, where no window manager runs, the root's mapped
// children; each with its title (_NET_WM_NAME, else WM_NAME) and its process (_NET_WM_PID, taken only from
// a window whose WM_CLIENT_MACHINE is this computer). Without an X server the program's own windows are all
// there is. An X window is named by its id with kForeignWindow set, so that it never meets a form's handle.
//
// All of it on the UI thread.

#include "vcl/classes.h"

namespace vcl {

inline constexpr HWND kForeignWindow = 0x80000000u;
inline constexpr UINT GW_HWNDPREV = 3;
inline constexpr HWND HWND_TOPMOST = 0xFFFFFFFFu;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;

// The first top-level window whose title is `WindowName` exactly (this program's first, then the others'
// from the top of the stacking order down); `ClassName` must be nullptr (any class). 0 when none.
HWND FindWindowA(const char* ClassName, const char* WindowName);

// The window's title, cut to `MaxCount` - 1 bytes and terminated; the number of bytes copied (0 for a window
// that is gone or has no title).
int GetWindowTextA(HWND Wnd, char* String, int MaxCount);

// GW_HWNDPREV: the window above `Wnd`. From the application's window (TApplication::Handle) the walk goes
// through this program's visible forms, then through the other programs' windows that are stacked above the
// lowest window of this program on the X server (all of them when it shows none there), from the bottom up.
// 0 at the end, and for a window that is gone.
HWND GetWindow(HWND Wnd, UINT Cmd);

// The process that owns the window in *ProcessId (0 when the window is gone or names no process of this
// computer); the result is that process's id too (0: none). A form is this process's.
DWORD GetWindowThreadProcessId(HWND Wnd, DWORD* ProcessId);

// With HWND_TOPMOST another program's window is kept above the others (the window manager's
// _NET_WM_STATE_ABOVE) and raised; its place and size are never changed, whatever the flags. False for a
// window that is gone, for any other InsertAfter, and for a form of this program.
bool SetWindowPos(HWND Wnd, HWND InsertAfter, int X, int Y, int cx, int cy, UINT Flags);

namespace detail {
// WM_CLOSE to another program's window: the window manager is asked to close it (_NET_CLOSE_WINDOW), or,
// where none runs, the window itself (WM_DELETE_WINDOW, when it takes that). False when it was not asked.
bool CloseForeignWindow(HWND Wnd);
}  // namespace detail

}  // namespace vcl
