// portavo-mac: prepares the driver connection, then runs the application until it is told to quit (the
// terminal's SIGTERM or SIGINT, or a line "quit" on standard input). With PORTAVO_UI=text it prints its main
// window whenever what it shows has changed, and takes a user's clicks as lines on standard input: "select
// TEXT" (the first row whose text begins with TEXT), "connect", "disconnect", "request", "accept", "reject",
// "cancel".

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "appkit/appkit.h"
#include "appkit/foundation.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/application.h"
#include "portavo_mac/discovery_port.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"

namespace {

constexpr const char* kUsage =
    "usage: portavo-mac\n"
    "       portavo-mac --help\n"
    "Shows the USB device servers that the kudsquillon driver knows, their devices and who holds each, and\n"
    "connects them to this computer through the driver. kudsquillon-host must run first, as the same user.\n"
    "\n"
    "Environment:\n"
    "  IOKIT_USER_CLIENT_SOCKET  the socket of kudsquillon-host (default $XDG_RUNTIME_DIR/iokit-host/\n"
    "                            user-client.sock, else /tmp/iokit-host-<uid>/user-client.sock)\n"
    "  PORTAVO_UI=qt|text|none   real windows, the window printed as text, or nothing shown (default: "
    "windows\n"
    "                            when a display is there, else text). With text set here it prints its "
    "window\n"
    "                            whenever it changes and takes the user's input as lines on standard input:\n"
    "                            select TEXT (the first row beginning with TEXT), connect, disconnect,\n"
    "                            request, accept, reject, cancel (the request sheet's button), quit\n"
    "  PORTAVO_MAC_DEFAULTS_DIR  folder of its preferences (default $XDG_CONFIG_HOME/portavo-mac/defaults,\n"
    "                            else ~/.config/portavo-mac/defaults)\n"
    "  PORTAVO_MAC_ROOT          the folder this Mac's system files lie under (default /); the system's\n"
    "                            version is the ProductVersion of System/Library/CoreServices/\n"
    "                            SystemVersion.plist there (10.9.0 without it)\n"
    "  PORTAVO_TRACE=1           trace lines on standard error\n"
    "\n"
    "To stop it: a line \"quit\" on standard input, SIGTERM or Ctrl-C.\n";

// Set by the signal handler or by a "quit" line; the timer checks it on its next tick.
std::atomic<bool> gQuit{false};

// Only raises the flag; the shutdown runs in the timer, outside signal context.
void OnSignal(int) {
    gQuit = true;
}

// A non-empty environment folder wins, else Resources beside the executable. When the link cannot
// be read, argv0 is used: "./prog" gives "./Resources" and a bare "prog" a folder relative to the
// working directory.
std::filesystem::path ResourcesFolder(const char* argv0) {
    if (const char* dir = std::getenv("PORTAVO_MAC_RESOURCES"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(argv0) : self).parent_path() / "Resources";
}

}  // namespace

int main(int argc, char** argv) {
    // A returned code ends the program at once, before any driver or window setup.
    if (const std::optional<int> code = runtime::CheckCommandLine(argc, argv, kUsage)) {
        return *code;
    }
    if (const std::string notice = DiscoveryPortNotice(); !notice.empty()) {
        runtime::Notice(notice);
    }
    PrepareProgram(LocalHostName());
    LoadBundle(ResourcesFolder(argv[0]));

    runtime::MessageLoop loop;
    // With no flags set, SIGTERM and SIGINT do nothing but raise gQuit.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    AppController controller;
    appkit::NSApplication::shared().setDelegate(&controller);
    controller.awakeFromNib();
    appkit::NSApplication::shared().finishLaunching();

    const char* ui = std::getenv("PORTAVO_UI");
    // Only the exact value "text" turns printing on.
    const bool text = ui != nullptr && std::string(ui) == "text";
    std::string shown;
    bool stdinOpen = true;
    std::string pending;
    runtime::Timer tick(
        [&] {
            if (text) {
                const std::string now =
                    appkit::RenderWindow(*controller.MvWindow, controller.MvServerView.get());
                // Printed only when the rendered text differs from the last print, so an unchanged
                // window prints nothing.
                if (now != shown) {
                    shown = now;
                    std::printf("%s", now.c_str());
                    std::fflush(stdout);
                }
            }
            if (stdinOpen) {
                pollfd p{0, POLLIN, 0};
                // A zero timeout makes the check return at once, so a tick never waits for input.
                if (::poll(&p, 1, 0) > 0) {
                    char buf[256];
                    const ssize_t n = ::read(0, buf, sizeof(buf));
                    // End of input or a read error stops all later reading; the program runs on
                    // until a signal or its window ends it.
                    if (n <= 0) {
                        stdinOpen = false;
                    } else {
                        // A partial line stays in pending for a later tick: reading "connect\nsel"
                        // runs connect and keeps "sel".
                        pending.append(buf, static_cast<std::size_t>(n));
                        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                            const std::string line = pending.substr(0, nl);
                            pending.erase(0, nl + 1);
                            if (line == "quit") {
                                gQuit = true;
                            } else {
                                UserCommand(controller, line);
                            }
                        }
                    }
                }
            }
            // Quit asked for here, or the application terminated by its windows (its main window closed).
            if (gQuit || appkit::NSApplication::shared().terminated()) {
                // Terminate is called even when the application already ended, then the loop is
                // told to quit so Run returns.
                appkit::NSApplication::shared().terminate();
                runtime::MessageLoop::Current()->Quit();
            }
        },
        200, true);
    loop.Run();
    std::printf("portavo-mac ended\n");
    return 0;
}
