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

#ifndef PORTAVO_INSTALLER_HELPER
#define PORTAVO_INSTALLER_HELPER "/usr/local/lib/portavo-installer/.Data/Tool"
#endif

namespace {

struct Options {
    std::optional<std::string> root;
    std::optional<std::string> systemVersion;
    appkit::Elevation elevation = appkit::Elevation::Pkexec;
    bool automatic = false;
};

int Usage(const char* problem) {
    std::fprintf(stderr,
                 "portavo-installer: %s\nusage: portavo-installer [--root PREFIX] [--system-version X.Y[.Z]] "
                 "[--elevate pkexec|sudo] [--yes]\n",
                 problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (::access("/usr/bin/pkexec", X_OK) != 0) {
        options.elevation = appkit::Elevation::Sudo;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--root" && hasValue) {
            options.root = argv[++i];
        } else if (arg == "--system-version" && hasValue) {
            options.systemVersion = argv[++i];
        } else if (arg == "--elevate" && hasValue) {
            const std::string how = argv[++i];
            if (how != "pkexec" && how != "sudo") {
                return Usage("--elevate takes pkexec or sudo");
            }
            options.elevation = how == "pkexec" ? appkit::Elevation::Pkexec : appkit::Elevation::Sudo;
        } else if (arg == "--yes") {
            options.automatic = true;
        } else {
            return Usage(("unknown argument " + arg).c_str());
        }
    }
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
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        options.root = root;
        std::string failure;
        if (!frontend::MakeStagedDesktop(root, home, failure)) {
            return Usage(("cannot make the staged Desktop: " + failure).c_str());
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
    appkit::SocketNotificationCenter notifications(folder.value_or("/nonexistent"));
    appkit::ProcessTable workspace;
    frontend::RecordedRestart recorded(options.root.value_or("/"));
    frontend::SystemRestart system;
    frontend::Restarter& restarter = options.root ? static_cast<frontend::Restarter&>(recorded) : system;

    frontend::AppController controller(
        application, frontend::FrontEndServices{*bundle, workspace, notifications, restarter, home});
    const auto onToolEnd = [&controller](int exitCode) { controller.handleToolEnd(exitCode); };
    std::unique_ptr<appkit::PrivilegeBackend> privileges;
    if (options.root) {
        std::vector<std::string> staging{"--root", *options.root};
        if (options.systemVersion) {
            staging.insert(staging.end(), {"--system-version", *options.systemVersion});
        }
        privileges = std::make_unique<appkit::StagedPrivileges>(std::move(staging), onToolEnd);
    } else {
        privileges = std::make_unique<appkit::SystemPrivileges>(PORTAVO_INSTALLER_HELPER, options.elevation,
                                                                onToolEnd);
    }
    appkit::PrivilegeBackend* previousPrivileges = appkit::SetPrivilegeBackend(privileges.get());

    application.setDelegate(&controller);
    controller.LoadInterface();
    int exitCode = 1;
    {
        frontend::Console console(
            application, controller,
            frontend::ConsoleSettings{options.automatic, options.root.has_value(), STDIN_FILENO, {}});
        application.run();
        exitCode = console.ExitCode();
    }
    appkit::SetPrivilegeBackend(previousPrivileges);
    application.setDelegate(nullptr);
    return exitCode;
}
