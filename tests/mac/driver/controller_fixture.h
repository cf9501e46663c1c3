#pragma once
// The controller loaded in a kernel host on the loopback: the local addresses are a fixture (127.0.0.2/24 on
// "lo"), so servers at 127.0.0.x lie on the same subnet and servers at 127.0.1.x on another; the ports of the
// debug log, the discovery listener and the probe are free ones; and announcements come as UDP datagrams
// from the servers' own loopback addresses.

#include <memory>
#include <optional>
#include <string>

#include "driver_fixture.h"
#include "iokit/host.h"
#include "iokit/testing.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace driver_test {

// What an announcement says of its server.
struct Announcement {
    std::string name = "SIM-ALPHA";
    std::string model = "SIM-USB4";
    std::string firmware = "1.0.0";
    std::int32_t networkType = 0;
    std::int32_t storageMode = 1;
    std::size_t length = 173;
};

// A TCP port that accepts connections on one address and counts them (a server's probe port).
class ProbePort {
  public:
    ProbePort(const char* address, std::uint16_t port);
    ~ProbePort();
    ProbePort(const ProbePort&) = delete;
    ProbePort& operator=(const ProbePort&) = delete;
    bool listening() const { return fd_ >= 0; }
    int Accepted();  // connections accepted so far
    void Close();

  private:
    int fd_ = -1;
    int accepted_ = 0;
};

// A TCP port on one address that answers no connect at all, as a host that went away: its listener takes one
// connection and never accepts it, and with that queue full the system drops every further connect attempt
// unanswered (no refusal comes back, only the connect's time-out).
class SilentPort {
  public:
    SilentPort(const char* address, std::uint16_t port);
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    bool silent() const { return listen_ >= 0 && filler_ >= 0; }

  private:
    int listen_ = -1;
    int filler_ = -1;
};

// How many connects the driver saw refused while `trace` captured (a probe of a port nothing listens on).
int ConnectRefusals(const runtime::TraceCapture& trace);

class ControllerTest : public DriverTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Installs a virtual clock; call before Load.
    void UseVirtualClock() { clock_.emplace(); }
    runtime::VirtualClock& Clock() { return *clock_; }
    void Load();
    // Unloads the controller and checks that it left no thread and no socket.
    void Unload();

    // Sends an announcement (or a boot-up notice) from `from` to the driver's discovery port.
    void Announce(const char* from, const Announcement& a = {});
    void BootUp(const char* from, const std::string& text = "SIM-ALPHA");
    void SendDatagram(const char* from, const std::vector<std::uint8_t>& bytes);

    std::uint16_t probePort_ = 0;
    std::unique_ptr<iokit::testing::ScopedInterfaces> interfaces_;
    std::unique_ptr<iokit::KernelHost> host_;

  private:
    std::optional<runtime::VirtualClock> clock_;
};

}  // namespace driver_test
