#pragma once
// The headless application model of the installer front end: the application with its delegate and main
// menu, windows with text fields and buttons, modal alert panels, and a text rendering of a window. The
// thread that makes the application is its main thread; everything here runs on it.
//
// Tests drive it directly (click a button, reopen the application, answer alerts through a script); a
// program shows it through a backend that prints the window and reads the user's input.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace runtime {
class MessageLoop;
}

namespace minikit {

class NSApplication;

class NSControl {
  public:
    explicit NSControl(std::string identifier) : identifier_(std::move(identifier)) {}
    virtual ~NSControl() = default;
    const std::string& identifier() const { return identifier_; }
    virtual std::string render() const = 0;

  private:
    std::string identifier_;
};

class NSTextField : public NSControl {
  public:
    using NSControl::NSControl;
    const std::string& stringValue() const { return value_; }
    void setStringValue(std::string value) { value_ = std::move(value); }
    std::string render() const override;

  private:
    std::string value_;
};

class NSButton : public NSControl {
  public:
    using Action = std::function<void(NSButton* sender)>;
    using NSControl::NSControl;
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    void setAction(Action action) { action_ = std::move(action); }
    // The user's click: runs the action when the button is enabled; false when it was not.
    bool performClick();
    std::string render() const override;

  private:
    std::string title_;
    bool enabled_ = true;
    Action action_;
};

class NSMenu {
  public:
    void addItemWithTitle(std::string title) { items_.push_back(std::move(title)); }
    void removeItemAtIndex(int index);
    int numberOfItems() const { return static_cast<int>(items_.size()); }
    const std::vector<std::string>& itemTitles() const { return items_; }

  private:
    std::vector<std::string> items_;
};

class NSWindow {
  public:
    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    bool isVisible() const { return visible_; }
    void makeKeyAndOrderFront() { visible_ = true; }
    void orderOut() { visible_ = false; }
    // The close box: the window goes away, the application stays.
    void performClose() { visible_ = false; }

    // Controls in the order they are laid out; the window owns them.
    template <class T>
    T* addControl(std::string identifier) {
        auto made = std::make_unique<T>(std::move(identifier));
        T* control = made.get();
        controls_.push_back(std::move(made));
        return control;
    }
    const std::vector<std::unique_ptr<NSControl>>& controls() const { return controls_; }

  private:
    std::string title_;
    bool visible_ = false;
    std::vector<std::unique_ptr<NSControl>> controls_;
};

class NSApplicationDelegate {
  public:
    virtual ~NSApplicationDelegate() = default;
    virtual bool applicationShouldHandleReopen(NSApplication&, bool /*hasVisibleWindows*/) { return true; }
    virtual void applicationWillTerminate(NSApplication&) {}
};

class NSApplication {
  public:
    // Makes the runtime's message loop when none exists.
    NSApplication();
    ~NSApplication();
    NSApplication(const NSApplication&) = delete;
    NSApplication& operator=(const NSApplication&) = delete;

    static NSApplication* shared();

    void setDelegate(NSApplicationDelegate* delegate) { delegate_ = delegate; }
    NSMenu& mainMenu() { return mainMenu_; }
    void addWindow(NSWindow* window) { windows_.push_back(window); }
    void removeWindow(NSWindow* window) { std::erase(windows_, window); }
    bool hasVisibleWindows() const;

    // Runs the main loop until terminate.
    void run();
    // Tells the delegate, then ends run (at once when it does not run). Later calls do nothing.
    void terminate();
    bool isTerminated() const { return terminated_; }
    // The user opens the application again (a click on its icon) and asks the delegate what to do.
    bool reopen();

    runtime::MessageLoop& loop() { return *loop_; }

  private:
    NSApplicationDelegate* delegate_ = nullptr;
    NSMenu mainMenu_;
    std::vector<NSWindow*> windows_;
    bool terminated_ = false;
    std::unique_ptr<runtime::MessageLoop> ownLoop_;
    runtime::MessageLoop* loop_ = nullptr;
};

// Alert panels: modal, on the main thread. The answers.
inline constexpr int NSAlertDefaultReturn = 1;
inline constexpr int NSAlertAlternateReturn = 0;
inline constexpr int NSAlertOtherReturn = -1;
inline constexpr int NSAlertErrorReturn = -2;

struct AlertRequest {
    std::string title;
    std::string message;
    std::string defaultButton;
    std::string alternateButton;
    std::string otherButton;
};

class AlertHost {
  public:
    virtual ~AlertHost() = default;
    virtual int RunAlert(const AlertRequest& alert) = 0;
};

// Installs the host that shows alerts; returns the one it replaces (nullptr: the default, which answers
// every alert with its default button).
AlertHost* SetAlertHost(AlertHost* host);

int NSRunAlertPanel(const std::string& title, const std::string& message, const std::string& defaultButton,
                    const std::string& alternateButton, const std::string& otherButton);

// A window as text: its title, then each control on a line of its own (fields as their text, buttons as
// "[Title]" when enabled and "(Title)" when not), then the menu bar's items.
std::string RenderWindow(const NSWindow& window, const NSMenu* menu = nullptr);

}  // namespace minikit
