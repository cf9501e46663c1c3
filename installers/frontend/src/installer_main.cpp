// portavo-installer [--root PREFIX] [--system-version X.Y[.Z]] [--elevate pkexec|sudo] [--yes]
//
// With --root the installation is staged under PREFIX: Tool runs as the user, the Desktop is PREFIX's copy
// of the home folder's, and a restart is only recorded. Without it Tool is the helper installed for the
// administrator, started through pkexec (or sudo), and Restart restarts the computer.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appkit/appkit.h"
#include "appkit/foundation.h"
#include "appkit/notifications.h"
#include "appkit/security.h"
#include "appkit/workspace.h"
#include "frontend/app_controller.h"
#include "frontend/console.h"
#include "runtime/files.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"

#ifndef PORTAVO_INSTALLER_HELPER
// The default path of the helper Tool can be replaced when building, by defining
// PORTAVO_INSTALLER_HELPER.
#define PORTAVO_INSTALLER_HELPER "/usr/local/lib/portavo-installer/.Data/Tool"
#endif

namespace {

// root and systemVersion stay empty unless given. elevation starts as pkexec, becomes sudo when
// /usr/bin/pkexec is not executable, and --elevate overrides both.
struct Options {
    std::optional<std::string> root;
    std::optional<std::string> systemVersion;
    appkit::Elevation elevation = appkit::Elevation::Pkexec;
    bool automatic = false;
};

constexpr const char* kUsage =
    "usage: portavo-installer [--root PREFIX] [--system-version X.Y[.Z]] [--elevate pkexec|sudo] [--yes]\n"
    "       portavo-installer --help\n";

constexpr const char* kHelp =
    "Installs portavo, portavo-mac and the kudsquillon driver, with a Desktop link and a login item.\n"
    "It prints its window whenever it changes and takes clicks as lines on standard input: install, cancel,\n"
    "restart, close, reopen, quit (quit while installing waits for the installation to end).\n"
    "\n"
    "  --root PREFIX             stage the installation under PREFIX (an absolute path): nothing is asked,\n"
    "                            nothing outside PREFIX is written, and a restart is only recorded\n"
    "  --system-version X.Y[.Z]  with --root, install for that system version (default: the version of the\n"
    "                            system beneath PREFIX, System/Library/CoreServices/SystemVersion.plist;\n"
    "                            10.9 without it)\n"
    "  --elevate pkexec|sudo     how the administrator's rights are asked for without --root (default\n"
    "                            pkexec where it is installed, else sudo)\n"
    "  --yes                     click Install, answer every question with OK and quit once installed\n"
    "\n"
    "Environment:\n"
    "  LANGUAGE, LC_ALL, LC_MESSAGES, LANG  its texts' language (Japanese or English)\n"
    "  XDG_RUNTIME_DIR           where the installer and its tool leave their notifications (else\n"
    "                            /run/user/<uid>, else /tmp)\n"
    "  PORTAVO_TRACE=1           trace lines on standard error\n"
    "\n"
    "Exit status: 0 installed, 1 not installed, 2 a wrong argument.\n";

// 2 is the exit status for a wrong argument. The problem and the usage both go to standard error.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "portavo-installer: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Checked before the arguments are parsed, so an explicit --elevate wins.
    if (::access("/usr/bin/pkexec", X_OK) != 0) {
        options.elevation = appkit::Elevation::Sudo;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help ends the program at once with 0, even when other arguments came before it.
        // Arguments after it are not checked.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        const bool takesValue = arg == "--root" || arg == "--system-version" || arg == "--elevate";
        // The check comes before argv[++i], so the value read stays inside argv. A repeated option
        // keeps its last value.
        if (takesValue && i + 1 >= argc) {
            return Usage(arg + " needs a value");
        }
        if (arg == "--root") {
            options.root = argv[++i];
        } else if (arg == "--system-version") {
            options.systemVersion = argv[++i];
        } else if (arg == "--elevate") {
            const std::string how = argv[++i];
            if (how != "pkexec" && how != "sudo") {
                return Usage("--elevate takes pkexec or sudo");
            }
            options.elevation = how == "pkexec" ? appkit::Elevation::Pkexec : appkit::Elevation::Sudo;
        } else if (arg == "--yes") {
            options.automatic = true;
        } else {
            return Usage("unknown argument '" + runtime::PrintableText(arg) + "'");
        }
    }
    // Only an absolute PREFIX is accepted; an empty one is refused too.
    if (options.root && (options.root->empty() || options.root->front() != '/')) {
        return Usage("--root needs an absolute path");
    }
    std::optional<appkit::Bundle> bundle = appkit::Bundle::OfThisProgram();
    if (!bundle) {
        return Usage("this program runs from its bundle (\"... .app/Contents/MacOS/portavo-installer\")");
    }

    std::string home = appkit::NSHomeDirectory();
    if (options.root) {
        std::string root = *options.root;
        // Example: "/stage//" becomes "/stage", while "/" stays "/" because a single character is
        // kept.
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        options.root = root;
        std::string failure;
        // The staged Desktop is made from the real home first. Only then does home become the path
        // that PathBeneath gives beneath the root, and the controller uses that one.
        if (!frontend::MakeStagedDesktop(root, home, failure)) {
            return Usage("cannot make the staged Desktop: " + failure);
        }
        home = runtime::PathBeneath(root, home);
    }

    // The window is this terminal's: no other renderer shows it.
    appkit::KeepRendererOff();
    runtime::MessageLoop loop;
    appkit::NSApplication& application = appkit::NSApplication::shared();
    const std::optional<std::filesystem::path> folder = appkit::NotificationDirectory(true);
    if (!folder) {
        appkit::NSLog("No private folder for notifications: the installer will not hear from Tool");
    }
    // Without a folder the center is still built, on a path that does not exist, so the installer
    // runs on without Tool's notifications.
    appkit::SocketNotificationCenter notifications(folder.value_or("/nonexistent"));
    appkit::ProcessTable workspace;
    frontend::RecordedRestart recorded(options.root.value_or("/"));
    frontend::SystemRestart system;
    // A staged run only records the restart beneath the root (or "/"); otherwise the system
    // restarter is used.
    frontend::Restarter& restarter = options.root ? static_cast<frontend::Restarter&>(recorded) : system;

    // A staged installation runs the tool as the user; the administrator is not asked for a password.
    const bool asksForPassword = !options.root && ::geteuid() != 0;
    frontend::AppController controller(
        application,
        frontend::FrontEndServices{*bundle, workspace, notifications, restarter, home, asksForPassword});
    // The callback holds the controller by reference. privileges is declared after controller, so
    // it is destroyed first, while that reference is still valid.
    const auto onToolEnd = [&controller](int exitCode) { controller.handleToolEnd(exitCode); };
    std::unique_ptr<appkit::PrivilegeBackend> privileges;
    if (options.root) {
        // Example: --root /stage --system-version 10.12 passes {"--root", "/stage",
        // "--system-version", "10.12"} to the staged backend.
        std::vector<std::string> staging{"--root", *options.root};
        if (options.systemVersion) {
            staging.insert(staging.end(), {"--system-version", *options.systemVersion});
        }
        privileges = std::make_unique<appkit::StagedPrivileges>(std::move(staging), onToolEnd);
    } else {
        privileges = std::make_unique<appkit::SystemPrivileges>(PORTAVO_INSTALLER_HELPER, options.elevation,
                                                                onToolEnd);
    }
    // The replaced backend is kept so it can be restored after the run.
    appkit::PrivilegeBackend* previousPrivileges = appkit::SetPrivilegeBackend(privileges.get());

    // The delegate is set before the interface is loaded and before run.
    application.setDelegate(&controller);
    controller.LoadInterface();
    // Stays 1 unless the console reports an installed state.
    int exitCode = 1;
    {
        // The scope makes the Console's destructor (responder cleared, input thread joined, final
        // print) run before the backend and delegate are restored. The settings are: automatic
        // mode, restart only recorded when staged, input from stdin, and an empty writer, so
        // output goes to stdout.
        frontend::Console console(
            application, controller,
            frontend::ConsoleSettings{options.automatic, options.root.has_value(), STDIN_FILENO, {}});
        application.run();
        exitCode = console.ExitCode();
    }
    // Restored in the reverse order of their setup, after the console is gone.
    appkit::SetPrivilegeBackend(previousPrivileges);
    application.setDelegate(nullptr);
    return exitCode;
}
