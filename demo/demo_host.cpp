/*
 * Holds the helpers that the demo computers share, plus ServerBus, which starts a LanvioDriver
 * under the host's name and one server's TCP bus. The ServerBus constructor works in a fixed
 * order: settings and driver first, then the master bus handle, then the TCP bus, then a wait for
 * the handshake. Each step runs only if the step before it succeeded. A failure is kept as text in
 * failure_ rather than thrown, and the destructor undoes what was set up.
 */
#include "demo_host.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "link/uds_function.h"
#include "win/lanvio_driver.h"

namespace demo {

bool EnterNamespace(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool TakeHostOption(HostOptions& o, const std::string& arg, const std::string& value) {
    // Each known option maps to its field; any other option leaves the options unchanged and
    // returns false.
    std::string* field = arg == "--name"     ? &o.name
                         : arg == "--server" ? &o.server
                         : arg == "--device" ? &o.device
                         : arg == "--netns"  ? &o.netns
                                             : nullptr;
    if (field == nullptr) {
        return false;
    }
    *field = value;
    return true;
}

bool Complete(const HostOptions& o) {
    return !o.name.empty() && !o.device.empty() && Octets(o.server).has_value();
}

void Say(const HostOptions& o, const std::string& text) {
    std::printf("%s: %s\n", o.name.c_str(), text.c_str());
    std::fflush(stdout);
}

bool EnterAskedNamespace(const HostOptions& o) {
    if (o.netns.empty() || EnterNamespace(o.netns)) {
        return true;
    }
    Say(o, "cannot enter " + o.netns + ": " + std::strerror(errno));
    return false;
}

std::optional<protocol::Ipv4Octets> Octets(const std::string& ip) {
    protocol::Ipv4Octets octets{};
    std::istringstream in(ip);
    for (std::size_t i = 0; i < octets.size(); ++i) {
        int v = -1;
        in >> v;
        if (!in || v < 0 || v > 255 || (i < 3 && in.get() != '.')) {
            return std::nullopt;
        }
        octets[i] = static_cast<std::uint8_t>(v);
    }
    return octets;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    // done is checked before the deadline, so a late success still counts. The 50 ms sleep means
    // the call can run up to about 50 ms past bound.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<protocol::DeviceListEntry> Entry(win::HANDLE bus, const std::string& devNo) {
    const auto list = ReadDeviceList(bus);
    if (!list) {
        return std::nullopt;
    }
    for (const auto& entry : list->entries) {
        // Matches by the decimal text of devNo, so "07" does not find device 7.
        if (std::to_string(entry.devNo) == devNo) {
            return entry;
        }
    }
    return std::nullopt;
}

ServerBus::ServerBus(const std::string& hostName, const std::string& server, bool withDevices) {
    const auto octets = Octets(server);
    win::LanvioDriverSettings settings;
    settings.hostName = hostName;
    if (withDevices) {
        devices_ = std::make_unique<win::DeviceModel>(registry_);
        settings.deviceModel = devices_.get();
    }
    driver_ = std::make_unique<win::LanvioDriver>(settings);
    GetMasterBus(master_);
    // Shares the master handle through masterBusHandle for as long as this object lives; the
    // destructor resets it.
    masterBusHandle = master_;
    std::string path;
    if (!octets) {
        failure_ = server + " is no IPv4 address";
    } else if (master_ == win::INVALID_HANDLE_VALUE) {
        failure_ = "no master bus";
    } else if (!IOCTL_BUILD_TCP_BUS(master_, server) || GetTcpBus(server, bus_, path) != 1) {
        failure_ = "cannot build the bus of " + server;
    } else if (!WaitFor([&] { return driver_->BusReady(*octets); }, std::chrono::seconds(10))) {
        // On a timeout the handles stay open; the destructor closes them.
        failure_ = "the bus of " + server + " did not get past its handshake (is the key the servers' one?)";
    }
}

ServerBus::~ServerBus() {
    if (bus_ != win::INVALID_HANDLE_VALUE) {
        win::CloseHandle(bus_);
    }
    if (master_ != win::INVALID_HANDLE_VALUE) {
        win::CloseHandle(master_);
    }
    masterBusHandle = win::INVALID_HANDLE_VALUE;
}

}  // namespace demo
