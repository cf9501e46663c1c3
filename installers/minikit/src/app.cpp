/*
 * Implements the small application model: controls render themselves as text, an NSApplication
 * drives a runtime message loop until terminate() stops it, and alert panels go to whichever
 * AlertHost was last installed. The last NSApplication constructed is the one shared() returns.
 * The alert host is kept in a mutex-guarded singleton read by NSRunAlertPanel and swapped by
 * SetAlertHost.
 */
#include "minikit/app.h"

#include <mutex>
#include <utility>

#include "runtime/message_loop.h"

namespace minikit {

namespace {

NSApplication* g_application = nullptr;

struct Alerts {
    std::mutex mu;
    AlertHost* host = nullptr;
};

Alerts& TheAlerts() {
    static Alerts a;
    return a;
}

}  // namespace

std::string NSTextField::render() const {
    return value_;
}

// A disabled button neither calls its action nor reports a click; an enabled one reports true even
// when it has no action.
bool NSButton::performClick() {
    if (!enabled_) {
        return false;
    }
    if (action_) {
        action_(this);
    }
    return true;
}

std::string NSButton::render() const {
    // An enabled button titled OK renders as "[OK]", a disabled one as "(OK)".
    return enabled_ ? "[" + title_ + "]" : "(" + title_ + ")";
}

void NSMenu::removeItemAtIndex(int index) {
    // Out-of-range indexes, negative ones included, are ignored.
    if (index >= 0 && index < numberOfItems()) {
        items_.erase(items_.begin() + index);
    }
}

NSApplication::NSApplication() {
    // Reuses a loop that is already current and only creates one when there is none; a loop made
    // here is owned by this object.
    if (runtime::MessageLoop::Current() == nullptr) {
        ownLoop_ = std::make_unique<runtime::MessageLoop>();
    }
    loop_ = runtime::MessageLoop::Current();
    g_application = this;
}

NSApplication::~NSApplication() {
    // The shared pointer is cleared only if no later NSApplication has replaced it.
    if (g_application == this) {
        g_application = nullptr;
    }
}

NSApplication* NSApplication::shared() {
    return g_application;
}

bool NSApplication::hasVisibleWindows() const {
    for (const NSWindow* w : windows_) {
        if (w->isVisible()) {
            return true;
        }
    }
    return false;
}

void NSApplication::run() {
    // Run() is started again until terminate() has set the flag, so a loop that returns for
    // another reason does not end run().
    while (!terminated_) {
        loop_->Run();
    }
}

void NSApplication::terminate() {
    // Repeated calls notify the delegate only once; it is told before the flag is set and the loop
    // is quit.
    if (terminated_) {
        return;
    }
    if (delegate_ != nullptr) {
        delegate_->applicationWillTerminate(*this);
    }
    terminated_ = true;
    loop_->Quit();
}

bool NSApplication::reopen() {
    return delegate_ != nullptr && delegate_->applicationShouldHandleReopen(*this, hasVisibleWindows());
}

AlertHost* SetAlertHost(AlertHost* host) {
    Alerts& a = TheAlerts();
    std::lock_guard lock(a.mu);
    // Returns the previous host so the caller can put it back later.
    return std::exchange(a.host, host);
}

int NSRunAlertPanel(const std::string& title, const std::string& message, const std::string& defaultButton,
                    const std::string& alternateButton, const std::string& otherButton) {
    // The host is read under the lock but called outside it, so a host may itself call
    // SetAlertHost without blocking on the mutex; with no host the default button is the answer.
    AlertHost* host = nullptr;
    {
        Alerts& a = TheAlerts();
        std::lock_guard lock(a.mu);
        host = a.host;
    }
    if (host == nullptr) {
        return NSAlertDefaultReturn;
    }
    return host->RunAlert({title, message, defaultButton, alternateButton, otherButton});
}

std::string RenderWindow(const NSWindow& window, const NSMenu* menu) {
    std::string text = "[window] " + window.title() + (window.isVisible() ? "" : " (hidden)") + "\n";
    for (const auto& control : window.controls()) {
        text += "  " + control->render() + "\n";
    }
    if (menu != nullptr) {
        text += "  menu:";
        for (const std::string& item : menu->itemTitles()) {
            text += " " + item;
        }
        text += "\n";
    }
    return text;
}

}  // namespace minikit
