#pragma once
// portavo-installer: one window with two lines of text and two buttons. Install waits until the Mac
// utility no longer runs, obtains the administrator's rights and starts Tool with them; when Tool reports
// that everything is in place the install button becomes a restart button. When Tool reports a failure, or
// ends without a report, the window says that the installation failed and Cancel quits.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "appkit/appkit.h"
#include "appkit/foundation.h"
#include "appkit/notifications.h"
#include "appkit/workspace.h"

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

// Writes down that a restart was asked for (a line in `root`/var/lib/portavo/restart-requests, reached
// without following a link under `root`), and does nothing else: a staged installation never restarts the
// computer.
class RecordedRestart : public Restarter {
  public:
    explicit RecordedRestart(std::filesystem::path root) : root_(std::move(root)) {}
    void Restart() override;

  private:
    std::filesystem::path root_;
};

inline constexpr const char* kRestartRecordFolder = "var/lib/portavo";

// The Desktop of a staged installation: `home` (absolute) beneath `root`, with its folder "Desktop", made
// where missing without following a link under `root` (the root itself is made as named). The Desktop's path,
// or nothing with `failure` saying why.
std::optional<std::string> MakeStagedDesktop(const std::string& root, const std::string& home,
                                             std::string& failure);

// Asks the system to restart (runtime::RequestSystemRestart).
class SystemRestart : public Restarter {
  public:
    void Restart() override;
};

struct FrontEndServices {
    appkit::Bundle bundle;
    appkit::RunningApplications& workspace;
    appkit::DistributedNotificationCenter& notifications;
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

class AppController : public appkit::NSApplicationDelegate {
  public:
    AppController(appkit::NSApplication& application, FrontEndServices services);
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The interface file: the main menu, the window with its fields and buttons, the outlets and actions;
    // then awakeFromNib. The window is shown.
    void LoadInterface();

    // Outlets.
    appkit::NSMenu* MainMenu = nullptr;
    appkit::NSWindow* MainWindow = nullptr;
    appkit::NSTextField* TextField1 = nullptr;
    appkit::NSTextField* TextField2 = nullptr;
    appkit::NSButton* CancelBtn = nullptr;
    appkit::NSButton* InstallBtn = nullptr;

    void awakeFromNib();
    void Install(appkit::NSButton* sender);
    void Cancel(appkit::NSButton* sender);
    void handleDistributedNote(const appkit::NSNotification& note);
    // Tool (or what started it with privileges) has ended with `exitCode`.
    void handleToolEnd(int exitCode);

    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    bool applicationShouldTerminate() override { return true; }
    void applicationWillTerminate() override;

    InstallerState state() const { return state_; }

  private:
    std::string Localized(const std::string& key) const;
    void RunInstallation();
    void ShowFailure();

    appkit::NSApplication& application_;
    FrontEndServices services_;
    // The interface file's controls and their window (which goes first).
    std::unique_ptr<appkit::NSTextField> textField1_, textField2_;
    std::unique_ptr<appkit::NSButton> cancelBtn_, installBtn_;
    std::unique_ptr<appkit::NSWindow> window_;
    InstallerState state_ = InstallerState::Ready;
    bool observing_ = false;
};

}  // namespace frontend
