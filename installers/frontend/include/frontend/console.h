#pragma once
// The installer on a terminal: prints the window whenever what it shows has changed, and takes the user's
// clicks as lines on standard input ("install", "cancel", "restart", "close", "reopen", "quit"; a quit while
// the installation is under way waits for it to end). Alerts are
// printed and answered with "ok" or "cancel". Automatic mode clicks Install itself, answers every alert with
// its default button, clicks Restart where the restart is only recorded, and quits once the installation
// has ended.

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appkit/appkit.h"
#include "frontend/app_controller.h"
#include "runtime/message_loop.h"
#include "runtime/sync.h"

namespace frontend {

struct ConsoleSettings {
    bool automatic = false;
    bool restartIsRecorded = false;                 // automatic mode clicks Restart only then
    int input = 0;                                  // descriptor of the user's lines
    std::function<void(const std::string&)> write;  // standard output when empty
};

// A window as text: its title, then each control on a line of its own (fields as their text, buttons as
// "[Title]" when enabled and "(Title)" when not), then the menu bar's items.
std::string RenderWindow(const appkit::NSWindow& window, const appkit::NSMenu* menu = nullptr);

// While it lives, it answers the alert panels.
class Console {
  public:
    Console(appkit::NSApplication& application, AppController& controller, ConsoleSettings settings);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    int RunAlert(const appkit::AlertPanel& alert);
    // 0 when the installation was done (the restart offered or asked for), else 1.
    int ExitCode() const;

  private:
    void Print();
    void Look();
    void Command(const std::string& line);
    std::optional<std::string> NextLine();  // blocks; nothing at the end of the input
    void Write(const std::string& text);

    appkit::NSApplication& application_;
    AppController& controller_;
    ConsoleSettings settings_;
    std::string printed_;
    bool quitWhenDone_ = false;
    bool installClicked_ = false;
    runtime::Timer timer_;

    struct Input;
    std::unique_ptr<Input> input_;
};

}  // namespace frontend
