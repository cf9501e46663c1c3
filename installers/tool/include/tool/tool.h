#pragma once
// Tool: installs the Mac utility and the kernel extension from the installer's bundle, gives them their owner
// and modes, links the utility on the user's Desktop, adds it as a login item, tells the front end that it is
// done (the distributed notification "toolRet"), waits until the front end has quit and then, for 20 s,
// for a restart request (kRestartRequestFile).
//
//   Tool [--root PREFIX] [--system-version X.Y[.Z]] [--] BUNDLE DESKTOP
//
// Every step is a file operation or a program started with an argument vector. With --root every place the
// installation writes to lies under PREFIX (a staged installation, which needs no privilege; owner changes
// it may not make are recorded in PREFIX/var/lib/portavo/pending-ownership); without it Tool installs into
// the system and must run as the administrator. Either way every place is reached from the root one folder
// at a time without following a link: a link on the way to it fails the installation before anything is
// changed, and a link where something is replaced or removed is itself replaced or removed, never what it
// names. --system-version chooses the layout of that system version; without it the system beneath the
// root reports its own (its SystemVersion.plist, appkit/core_services.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/notifications.h"
#include "appkit/workspace.h"

namespace tool {

inline constexpr const char* kUtilityFolder = "/Applications/Quillon";
inline constexpr const char* kApplicationsFolder = "/Applications";
inline constexpr const char* kApplicationName = "Quillon ZOZ Orozu Zedire Portavo";
inline constexpr const char* kApplicationPath = "/Applications/Quillon/Quillon ZOZ Orozu Zedire Portavo.app";
inline constexpr const char* kFrontEndIdentifier = "com.quillon.Portavo_Installer";
inline constexpr const char* kUtilityIdentifier = "com.morvane.portavo";
inline constexpr const char* kDoneNotification = "toolRet";
inline constexpr const char* kLoginwindowPreferences = "/Library/Preferences/loginwindow.plist";
inline constexpr const char* kAutostartFolder = "/etc/xdg/autostart";
inline constexpr const char* kAutostartEntry = "com.morvane.portavo.desktop";
inline constexpr const char* kPendingOwnership = "/var/lib/portavo/pending-ownership";
// Removed before "toolRet" is posted; once the front end has quit, Tool looks at it for 20 s and restarts
// the computer when it holds 3 bytes. Only a regular file of the account Tool runs as, which no other account
// may write, counts (the folder it lies in is everybody's). A staged installation records the restart (in
// PREFIX/var/lib/portavo/restart-requests) instead of doing it.
inline constexpr const char* kRestartRequestFile = "/var/tmp/toolRet.txt";
inline constexpr int kRestartRequestLooks = 20;
// The longest path Tool accepts or makes; longer ones are refused, never cut.
inline constexpr std::size_t kLongestPath = 4095;

enum ExitCode { kInstalled = 0, kFailed = 1, kRefused = 2 };

struct SystemVersion {
    int major = 10;
    int minor = 0;
    int bugFix = 0;
};

// "10.9" or "10.9.5".
std::optional<SystemVersion> ParseSystemVersion(std::string_view text);

// The version of the system the programs are installed on, as three numbers, asked of the system
// (appkit::Gestalt) as portavo-mac asks it; 10.0.0 where it does not answer.
void getSystemVersionMajor(int* major, int* minor, int* bugFix);

// The 10.5 mode (system 10.5 and earlier) and the 10.9 mode (10.9 and later, every later major version
// included).
struct Modes {
    bool OS105 = false;
    bool OS109 = false;
};
Modes ModesFor(const SystemVersion& version);

// Where the kernel extension goes ("/Library/Extensions/" or "/System/Library/Extensions/") and which
// variant of it ("_105", "_109" or "").
struct ExtensionPlace {
    std::string folder;
    std::string suffix;
};
ExtensionPlace ExtensionPlaceFor(const Modes& modes);

struct Arguments {
    std::string root = "/";
    bool staged = false;
    std::optional<SystemVersion> version;
    std::string bundle;
    std::string desktop;
};

struct ParsedArguments {
    std::optional<Arguments> arguments;
    std::string refusal;  // why they were refused
};

// The command line after the program's name. Both paths must be absolute paths of existing folders (the
// Desktop not a link), and neither they nor any path made from them may be longer than kLongestPath.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// What Tool does as the user who asked for the installation (not as the administrator it runs as).
class ToolUser {
  public:
    virtual ~ToolUser() = default;
    // The link `name` in the folder `desktop` to `target`, replacing a link or file of that name (never a
    // folder), made without following a link at the folder. Empty on success, else why it was not made.
    virtual std::string MakeDesktopLink(const std::string& desktop, const std::string& name,
                                        const std::string& target) = 0;
    virtual void Post(const appkit::NSNotification& note) = 0;
};

struct ToolServices {
    appkit::RunningApplications& workspace;
    ToolUser& user;
    bool administrator = false;
};

int ToolMain(const std::vector<std::string>& args, ToolServices& services);

// The login item in its two forms, beneath the open folder `root` (named `rootPath`), reached without
// following a link. Each adds the item at most once; false (logged) when it could not.
// The dictionary form: an entry {"Path", "Hide"} in the array "AutoLaunchedApplicationDictionary" of the
// "loginwindow" preferences (kLoginwindowPreferences). A preferences file that cannot be read (a link there
// included) is left as it is.
bool AddLoginwindowItem(int root, const std::string& rootPath, const std::string& applicationPath);
// An autostart entry kAutostartEntry in kAutostartFolder that starts the application's program.
bool AddAutostartEntry(int root, const std::string& rootPath, const std::string& applicationPath);
// One argument of an autostart entry's command line, quoted and escaped as its format requires.
std::string QuoteExecArgument(std::string_view argument);

}  // namespace tool
