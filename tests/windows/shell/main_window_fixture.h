#pragma once
// portavo's main window in a test: the program's window creation as the entry runs it, on the virtual clock,
// with the real link against the bus driver stand-in and simulated device servers on the servers' side of the
// network sandbox. Tests play the user through vcl::testing::UiScript (every message box and modal window
// must be expected) and serve the user-interface loop with Pump/PumpUntil, which move the virtual clock.
//
// The servers (ServersConfig(); "@KEY@" is replaced by the bus key file the servers and the driver share):
//   alpha 10.77.0.10 "SIM-ALPHA" on h0: 1 printer (7a11:0001 P-0001), 2 scanner (7a11:0020 S-0001)
//   beta  10.78.0.10 "SIM-BETA"  on h1: 1 disk (7a11:0042 D-0001), 2 speaker (7a11:0061, no serial)

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/lanvio_records.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "vcl/ui_script.h"
#include "vcl/vcl.h"
#include "win/driver_io.h"
#include "win/firewall.h"
#include "win/registry_store.h"
#include "win/test_hooks.h"

namespace sim_test {
class KeyDir;
class PeerSimulator;
}  // namespace sim_test
namespace win {
class DeviceModel;
class LanvioDriver;
}  // namespace win

namespace shell_test {

using namespace std::chrono_literals;

inline constexpr const char* kComputerName = "THIS-PC";
inline constexpr const char* kProgramPath = "/opt/portavo/portavo";
inline constexpr const char* kAlphaIp = "10.77.0.10";
inline constexpr const char* kBetaIp = "10.78.0.10";

extern const std::string kTwoServers;

struct ProgramSettings {
    bool driverInstalled = true;
    std::array<std::uint8_t, 3> driverVersion{1, 0, 36};
    std::vector<std::string> parameters;  // after the program's path
    // What the system reports (6.1: no restart is offered for a missing driver; 6.2: it is).
    win::testing::VersionAnswer windowsVersion = win::testing::VersionAnswer::Of(6, 1);
    bool hideTcpBuses = false;  // the driver's HideTcpBuses switch from its start
};

// While it lives, the firewall of the process: "app NAME|PATH" and "port NAME|PORT|udp" (or tcp).
class FirewallView {
  public:
    std::vector<std::string> Entries() const;

  private:
    win::FirewallModel model_;
};

class MainWindowFixture : public testing::Test {
  protected:
    MainWindowFixture();
    ~MainWindowFixture() override;

    void SetUp() override;
    void TearDown() override;
    virtual std::string ServersConfig() const { return kTwoServers; }

    // The entry's window creation: the application and its title, the command line, then the 22 windows with
    // the main window first. False when the start-up ended the program (ExitCode() then holds its code).
    bool StartProgram(const ProgramSettings& settings = {});
    // Shows the main window as the message loop's start does.
    void ShowMainWindow();
    // Serves the user-interface loop, moving the virtual clock `stepMs` at a time, until `done` holds or
    // `bound` of real time has passed (a bound against a hang, never a measurement).
    bool PumpUntil(const std::function<bool()>& done, std::uint32_t stepMs = 20,
                   std::chrono::milliseconds bound = 30s);
    // Serves the loop while `virtualMs` pass on the virtual clock.
    void Pump(std::uint64_t virtualMs, std::uint32_t stepMs = 20);
    // The main menu's Exit; true when the window closed.
    void ChooseExit();

    std::optional<int> ExitCode() const { return exitCode_; }
    bool ProgramTerminated() const;

    // What the driver lists now (address name location), sorted.
    std::vector<std::string> DriverServers();
    // Waits until the driver lists `count` servers.
    bool WaitForDriverServers(int count);
    // A server node as a rebuild makes it (starting values, caption name - address).
    vcl::TTreeNode* AddServerNode(const std::string& ip, const std::string& name,
                                  const std::string& location);
    // The node of that address that a rebuild made, or a new one with the driver's entry for it; nullptr when
    // the driver does not list it.
    vcl::TTreeNode* ListedServerNode(const std::string& ip);
    // Builds and opens the node's TCP bus and adds a device node per device of its list; false when the bus
    // did not open or its list stayed shorter than `atLeast`.
    bool OpenBusWithDevices(vcl::TTreeNode* server, std::size_t atLeast);
    vcl::TTreeNode* ServerNode(const std::string& ip) const;
    vcl::TTreeNode* DeviceNode(const std::string& ip, const std::string& devNo) const;
    // The releases the servers received from this computer, as "label devNo", in order.
    std::vector<std::string> ReleasesReceived();
    // The simulated server's view of a device: who holds it ("" when free).
    std::string HolderAtServer(const std::string& label, std::uint8_t number);

    vcl::testing::UiScript& Ui() { return *ui_; }
    sim_test::PeerSimulator& Servers() { return *servers_; }
    win::LanvioDriver* Driver() { return driver_.get(); }
    win::DeviceModel& Devices() { return *deviceModel_; }
    win::RegistryStore& Registry() { return registry_; }
    FirewallView& Firewall() { return firewall_; }
    runtime::VirtualClock& Clock() { return *clock_; }
    runtime::TraceCapture& Trace() { return trace_; }
    std::string Setting(const std::string& name) const;

  private:
    win::RegistryStore registry_;
    FirewallView firewall_;
    std::unique_ptr<win::DeviceModel> deviceModel_;
    std::unique_ptr<win::testing::ScopedComputerName> computerName_;
    std::unique_ptr<win::testing::ScopedVersionAnswer> version_;
    runtime::TraceCapture trace_;
    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<sim_test::KeyDir> keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    std::unique_ptr<win::LanvioDriver> driver_;
    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;
    std::optional<int> exitCode_;
};

}  // namespace shell_test
