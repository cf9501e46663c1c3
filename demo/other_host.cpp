// portavo-other-host: another computer on the network for the demo. With a bus driver of its own under its
// own name it builds one server's TCP bus, waits for a device to show in the server's list, claims it, holds
// it for a while and releases it, then ends. Every wait is bounded; it never runs longer than about HOLD + 25
// seconds. With --request it asks the device's holder for it first and claims it once the holder has given it
// up (within 30 s).
//
//   portavo-other-host --name NAME --server IP --device N [--hold SECONDS] [--request] [--netns PATH]
//
// --netns enters that network namespace first (inside tools/netsandbox --second-host:
// "$PORTAVO_SECOND_HOST_NETNS", the second host's adapter 10.77.0.3). The bus key comes from
// PORTAVO_BUS_KEY_FILE, as for portavo. Exit status 0 when the claim and the release both went through.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "demo_host.h"
#include "link/uds_function.h"
#include "protocol/bus.h"
#include "protocol/lanvio_records.h"
#include "win/lanvio_driver.h"

using demo::Entry;
using demo::Say;
using demo::WaitFor;

namespace {

using namespace std::chrono_literals;

struct Options : demo::HostOptions {
    int holdSeconds = 5;
    bool request = false;
};

[[noreturn]] void Usage() {
    std::fputs(
        "usage: portavo-other-host --name NAME --server IP --device N [--hold SECONDS] [--request] "
        "[--netns PATH]\n",
        stderr);
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--request") {
            o.request = true;
            continue;
        }
        if (i + 1 >= argc) {
            Usage();
        }
        const std::string value = argv[++i];
        if (arg == "--hold") {
            o.holdSeconds = std::atoi(value.c_str());
        } else if (!demo::TakeHostOption(o, arg, value)) {
            Usage();
        }
    }
    if (!demo::Complete(o) || o.holdSeconds < 0 || o.holdSeconds > 600) {
        Usage();
    }
    return o;
}

bool Listed(win::HANDLE bus, const std::string& devNo) {
    return Entry(bus, devNo).has_value();
}

// Asks the device's holder for it and waits until the holder has given it up.
bool Ask(const Options& o, win::HANDLE bus) {
    const auto entry = Entry(bus, o.device);
    const std::string holder = entry ? entry->holder : std::string();
    if (holder.empty()) {
        return true;
    }
    if (!RequestDevice(bus, o.device, protocol::REQUEST_REQUEST, "")) {
        Say(o, "the request for device " + o.device + " could not be sent");
        return false;
    }
    Say(o, "asked " + holder + " for device " + o.device + " of " + o.server);
    if (!WaitFor(
            [&] {
                const auto now = Entry(bus, o.device);
                return now && now->holder.empty();
            },
            30s)) {
        Say(o, holder + " did not give device " + o.device + " up");
        return false;
    }
    Say(o, holder + " gave device " + o.device + " up");
    return true;
}

// The whole visit on a built bus: the device shows, is claimed, held and released.
bool Visit(const Options& o, win::HANDLE bus) {
    if (!WaitFor([&] { return Listed(bus, o.device); }, 10s)) {
        Say(o, "device " + o.device + " is not in the list of " + o.server);
        return false;
    }
    if (o.request && !Ask(o, bus)) {
        return false;
    }
    if (!ClaimDevice(bus, o.device)) {
        Say(o, "the claim of device " + o.device + " failed (" +
                   std::to_string(static_cast<std::int32_t>(win::GetLastError())) + ")");
        return false;
    }
    // Held as a Connect by hand holds it: locked, so that other computers' claims are refused meanwhile.
    if (!LockDevice(bus, o.device, 2, 3600)) {
        Say(o, "the lock of device " + o.device + " failed");
    }
    Say(o, "claimed device " + o.device + " of " + o.server + "; holding it " +
               std::to_string(o.holdSeconds) + " s");
    std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
    if (!ReleaseDevice(bus, o.device)) {
        Say(o, "the release of device " + o.device + " failed");
        return false;
    }
    Say(o, "released device " + o.device + " of " + o.server);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (!demo::EnterAskedNamespace(o)) {
        return 1;
    }
    const demo::ServerBus bus(o.name, o.server);
    if (!bus.Failure().empty()) {
        Say(o, bus.Failure());
        return 1;
    }
    Say(o, "connected to " + o.server);
    const bool ok = Visit(o, bus.Bus());
    return ok ? 0 : 1;
}
