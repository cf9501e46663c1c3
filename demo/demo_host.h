#pragma once
// What the demo's computers share: their common options, entering the sandbox's namespace, reading an
// address, bounded waits and a device's entry in a server's list.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/bus.h"
#include "protocol/lanvio_records.h"
#include "win/device_model.h"
#include "win/driver_io.h"
#include "win/registry_store.h"

namespace win {
class LanvioDriver;
}

namespace demo {

// What every demo computer is told on its command line: its own name, the server, the server's device, and
// the network namespace to enter first (none: stay where it started).
struct HostOptions {
    std::string name;
    std::string server;
    std::string device;
    std::string netns;
};
// Takes `--name`, `--server`, `--device` or `--netns` with its value; false for any other option.
bool TakeHostOption(HostOptions& o, const std::string& arg, const std::string& value);
// Whether name, server and device are there, the server a dotted IPv4 address.
bool Complete(const HostOptions& o);
// Prints "NAME: text" at once.
void Say(const HostOptions& o, const std::string& text);
// Enters the namespace the options ask for, if any; says why and gives false when it cannot. Before any
// thread starts, so that every thread of the process lives in that namespace.
bool EnterAskedNamespace(const HostOptions& o);

// Enters the network namespace at `path` (a setns(2) path); before any thread starts.
bool EnterNamespace(const std::string& path);
// A dotted IPv4 address; none for anything else.
std::optional<protocol::Ipv4Octets> Octets(const std::string& ip);
// Polls `done` every 50 ms until it holds or `bound` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound);
// The device's entry in the server's list, when it is there.
std::optional<protocol::DeviceListEntry> Entry(win::HANDLE bus, const std::string& devNo);

// A bus driver of this computer under its own name, with one server's TCP bus built and past its handshake.
// The handles are closed when it ends. With `withDevices` the devices it connects appear in a device tree of
// its own (in memory), and their drivers with them, as on the computer: a scanner's TWAIN source.
class ServerBus {
  public:
    ServerBus(const std::string& hostName, const std::string& server, bool withDevices = false);
    ~ServerBus();
    ServerBus(const ServerBus&) = delete;
    ServerBus& operator=(const ServerBus&) = delete;

    // Empty when the bus is ready; else what went wrong.
    const std::string& Failure() const { return failure_; }
    win::HANDLE Bus() const { return bus_; }

  private:
    win::RegistryStore registry_;
    std::unique_ptr<win::DeviceModel> devices_;
    std::unique_ptr<win::LanvioDriver> driver_;
    win::HANDLE master_ = win::INVALID_HANDLE_VALUE;
    win::HANDLE bus_ = win::INVALID_HANDLE_VALUE;
    std::string failure_;
};

}  // namespace demo
