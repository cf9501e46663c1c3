#pragma once
// portavo-installer: one window with two lines of text and two buttons. Install waits until the Mac
// utility no longer runs, obtains the administrator's rights and starts Tool with them; when Tool reports
// that everything is in place the install button becomes a restart button. When Tool reports a failure, or
// ends without a report, the window says that the installation failed and Cancel quits.

#include <filesystem>
#include <memory>
#include <string>

#include "minikit/app.h"
#include "minikit/bundle.h"
#include "minikit/notifications.h"
#include "minikit/workspace.h"

namespace frontend {

inline constexpr const char* kInstallerIdentifier = "com.quillon.Portavo_Installer";
inline constexpr const char* kUtilityIdentifier = "com.morvane.portavo";
inline constexpr const char* kJapaneseProductName = "USB Device Server Portavo";
inline constexpr const char* kDoneNotification = "toolRet";
// The longest bundle path the installer passes on; a longer one is refused, never cut.
inline constexpr std::size_t kLongestBundlePath = 4000;

// The bundle's name ("CFBundleName"), set when the window is loaded.
extern std::string ProductName;

// How the computer is restarted when the user asks for it.
class Restarter {
  public:
    virtual ~Restarter() = default;
    virtual void Restart() = 0;
};

// Writes down that a restart was asked for (a line in `record`), and does nothing else: a staged
// installation never restarts the computer.
class RecordedRestart : public Restarter {
  public:
    explicit RecordedRestart(std::filesystem::path record) : record_(std::move(record)) {}
    void Restart() override;

  private:
    std::filesystem::path record_;
};

// Asks the system to restart (systemctl reboot, started with an argument vector).
class SystemRestart : public Restarter {
  public:
    void Restart() override;
};

struct FrontEndServices {
    minikit::NSBundle bundle;
    minikit::RunningApplications& workspace;
    minikit::DistributedNotificationCenter& notifications;
    Restarter& restarter;
    std::string homeDirectory;
    // Whether Install will ask the user for an administrator's password (not for a staged installation, nor
    // for the administrator): the window says so only then.
    bool asksForPassword = true;
};

enum class InstallerState {
    Ready,              // Install and Cancel enabled
    WaitingForUtility,  // the Mac utility still runs: asked every second
    Authorising,
    ToolRunning,     // both buttons disabled until Tool reports
    RestartOffered,  // the install button restarts
    RestartRequested,
    Failed,  // Tool failed: Cancel quits
};

class AppController : public minikit::NSApplicationDelegate {
  public:
    AppController(minikit::NSApplication& application, FrontEndServices services);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The interface file: the main menu, the window with its fields and buttons, the outlets and actions;
    // then awakeFromNib. The window is shown.
    void LoadInterface();

    // Outlets.
    minikit::NSMenu* MainMenu = nullptr;
    minikit::NSWindow* MainWindow = nullptr;
    minikit::NSTextField* TextField1 = nullptr;
    minikit::NSTextField* TextField2 = nullptr;
    minikit::NSButton* CancelBtn = nullptr;
    minikit::NSButton* InstallBtn = nullptr;

    void awakeFromNib();
    void Install(minikit::NSButton* sender);
    void Cancel(minikit::NSButton* sender);
    void handleDistributedNote(const minikit::NSNotification& note);
    // Tool (or what started it with privileges) has ended with `exitCode`.
    void handleToolEnd(int exitCode);

    bool applicationShouldHandleReopen(minikit::NSApplication& application, bool hasVisibleWindows) override;
    void applicationWillTerminate(minikit::NSApplication& application) override;

    InstallerState state() const { return state_; }

  private:
    std::string Localized(const std::string& key) const;
    void RunInstallation();
    void ShowFailure();

    minikit::NSApplication& application_;
    FrontEndServices services_;
    std::unique_ptr<minikit::NSWindow> window_;
    InstallerState state_ = InstallerState::Ready;
    bool observing_ = false;
};

}  // namespace frontend
