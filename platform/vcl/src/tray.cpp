/*
 * Keeps a notification area inside the process: icons live in one list keyed by owner window and
 * id, which Shell_NotifyIcon changes and TrayIcons reads back. A mouse event on an icon reaches
 * its owner as the icon's callback message through PostMessage. A separate table gives named icon
 * resources handles, and TIcon loads an icon by that name. One mutex guards the list, the icon
 * table and the availability question, and the question is called outside the lock.
 */
#include "vcl/tray.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "vcl/controls.h"
#include "vcl/forms.h"

namespace vcl {

namespace {

// Guards every global below; it is never held while the availability question or PostMessage runs.
std::mutex g_tray_mu;
std::vector<TrayIcon> g_tray;
std::function<bool()> g_tray_question;  // under g_tray_mu
std::map<std::string, HICON> g_icons;
// Handles are given out counting up from this nonzero value, so 0 is free to mean no icon.
HICON g_next_icon = 0x1001;

std::string TipOf(const NOTIFYICONDATA& data) {
    // A tip that fills the whole buffer without a zero byte is read to its end and never past it.
    const char* end = std::find(std::begin(data.szTip), std::end(data.szTip), '\0');
    return std::string(std::begin(data.szTip), end);
}

void Take(TrayIcon& icon, const NOTIFYICONDATA& data) {
    // Only the fields flagged in uFlags are copied, so a NIM_MODIFY with only NIF_TIP keeps the
    // icon and the callback message as they were.
    if ((data.uFlags & NIF_MESSAGE) != 0) {
        icon.CallbackMessage = data.uCallbackMessage;
    }
    if ((data.uFlags & NIF_ICON) != 0) {
        icon.Icon = data.hIcon;
    }
    if ((data.uFlags & NIF_TIP) != 0) {
        icon.Tip = TipOf(data);
    }
}

}  // namespace

void SetTip(NOTIFYICONDATA& data, const std::string& text) {
    // At most sizeof - 1 bytes are copied and the rest is zeroed, so a long text is cut and the
    // tip always ends in a zero byte.
    const std::size_t n = std::min(text.size(), sizeof(data.szTip) - 1);
    std::memset(data.szTip, 0, sizeof(data.szTip));
    std::memcpy(data.szTip, text.data(), n);
}

bool TrayAvailable() {
    std::function<bool()> question;
    {
        std::lock_guard lock(g_tray_mu);
        // The function is copied here and called after the lock is released, so a question that
        // calls back into the tray does not deadlock on the non-recursive mutex.
        question = g_tray_question;
    }
    // With no question set, the tray counts as available.
    return !question || question();
}

void SetTrayQuestion(std::function<bool()> available) {
    std::lock_guard lock(g_tray_mu);
    g_tray_question = std::move(available);
}

bool Shell_NotifyIcon(DWORD Message, const NOTIFYICONDATA* Data) {
    if (Data == nullptr) {
        return false;
    }
    // Asked before locking, because TrayAvailable takes the lock itself; only adding depends on
    // availability, so existing icons can still be changed or removed.
    if (Message == NIM_ADD && !TrayAvailable()) {
        return false;
    }
    std::lock_guard lock(g_tray_mu);
    const auto it = std::find_if(g_tray.begin(), g_tray.end(),
                                 [&](const TrayIcon& t) { return t.Wnd == Data->hWnd && t.Id == Data->uID; });
    switch (Message) {
        case NIM_ADD: {
            // A second add for the same window and id fails and leaves the first icon unchanged.
            if (it != g_tray.end()) {
                return false;
            }
            TrayIcon icon{Data->hWnd, Data->uID, 0, 0, {}};
            Take(icon, *Data);
            g_tray.push_back(icon);
            return true;
        }
        case NIM_MODIFY:
            if (it == g_tray.end()) {
                return false;
            }
            Take(*it, *Data);
            return true;
        case NIM_DELETE:
            if (it == g_tray.end()) {
                return false;
            }
            g_tray.erase(it);
            return true;
        default:
            return false;
    }
}

std::vector<TrayIcon> TrayIcons() {
    std::lock_guard lock(g_tray_mu);
    // Returns a copy, so callers read it without holding the lock.
    return g_tray;
}

void ClearTray() {
    std::lock_guard lock(g_tray_mu);
    g_tray.clear();
}

bool TrayIconMouse(HWND Wnd, UINT Id, UINT MouseMessage) {
    UINT callback = 0;
    {
        std::lock_guard lock(g_tray_mu);
        const auto it = std::find_if(g_tray.begin(), g_tray.end(),
                                     [&](const TrayIcon& t) { return t.Wnd == Wnd && t.Id == Id; });
        if (it == g_tray.end()) {
            return false;
        }
        // Only the callback message is copied out, and the post happens after unlocking.
        callback = it->CallbackMessage;
    }
    // The icon id goes in wParam and the mouse message in lParam, as in the shell's own callback
    // convention.
    return PostMessage(Wnd, callback, Id, static_cast<LPARAM>(MouseMessage));
}

void AddIconResource(const std::string& name) {
    std::lock_guard lock(g_tray_mu);
    // A name that is already known keeps its handle, so adding it twice gives the same handle.
    if (g_icons.find(name) == g_icons.end()) {
        g_icons[name] = g_next_icon++;
    }
}

HICON FindIconResource(const std::string& name) {
    std::lock_guard lock(g_tray_mu);
    const auto it = g_icons.find(name);
    // 0 means the name was never added.
    return it == g_icons.end() ? 0 : it->second;
}

std::string IconResourceName(HICON icon) {
    std::lock_guard lock(g_tray_mu);
    // A linear search of the table; an unknown handle gives an empty name.
    for (const auto& [name, handle] : g_icons) {
        if (handle == icon) {
            return name;
        }
    }
    return {};
}

void TIcon::LoadFromResourceName(const std::string& name) {
    const HICON handle = FindIconResource(name);
    if (handle == 0) {
        // Thrown before anything is assigned, so on failure the icon keeps its previous name and
        // handle.
        throw EResNotFound("Resource " + name + " not found");
    }
    name_ = name;
    handle_ = handle;
}

}  // namespace vcl
