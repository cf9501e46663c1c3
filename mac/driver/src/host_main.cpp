// The kernel host with the driver loaded: runs the controller until told to stop, then stops it in order and
// reports whether any thread or socket was left behind.

#include <cstdio>
#include <string_view>

#include "iokit/IOKitLib.h"
#include "iokit/host.h"
#include "iokit/settings.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/settings.h"
#include "runtime/notice.h"

namespace {

// Each variable name is padded to 25 columns. The empty-string arguments fill the name column of
// the continuation lines, so both lines of an entry line up.
void PrintUsage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: kudsquillon-host\n"
        "       kudsquillon-host --help\n"
        "Runs the host-controller driver of the USB device servers: it finds the servers, connects\n"
        "their devices to this computer, and serves the utility programs through a local socket.\n"
        "Prints \"loaded ...\" once running and \"unloaded clean\" after an orderly stop.\n"
        "\n"
        "Environment:\n"
        "  %-25s the bus key shared with the servers (a file only its owner may read;\n"
        "  %-25s default $XDG_CONFIG_HOME/kudsquillon/bus.key, else ~/.config/kudsquillon/bus.key)\n"
        "  %-25s a settings file of \"name = value\" lines (ports, time-outs, caps)\n"
        "  %-25s the socket client programs reach it on (default\n"
        "  %-25s $XDG_RUNTIME_DIR/iokit-host/user-client.sock, else /tmp/iokit-host-<uid>/...)\n"
        "  %-25s trace lines on standard error\n"
        "\n"
        "To stop it: SIGTERM, Ctrl-C, or a line \"quit\" on standard input.\n"
        "Exit status: 0 stopped clean, 1 the driver did not load, 2 something was left behind (or a\n"
        "wrong argument).\n",
        kudsquillon::kKeyFileVariable, "", iokit::kSettingsFileVariable, iokit::kUserClientSocketVariable, "",
        "PORTAVO_TRACE=1");
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is ever looked at, because the loop returns on it either way. An
    // unknown argument ends the run with status 2, after printing the usage to standard error.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "kudsquillon-host: unknown argument '%s'\n",
                     runtime::PrintableText(arg).c_str());
        PrintUsage(stderr);
        return 2;
    }
    iokit::HostOptions options;
    // The host builds the controller service through this factory. Whatever RunKernelHost returns
    // becomes the process's exit status.
    options.create = []() -> IOService* { return OSTypeAlloc(qn_uds_lanvio_controller); };
    return iokit::RunKernelHost(std::move(options));
}
