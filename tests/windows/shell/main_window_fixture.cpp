/*
 * Shared fixture for the main window's tests. SetUp resets the program's globals, starts the keyed
 * simulated servers from ServersConfig, exports their key file and creates a fresh application and
 * UI script; StartProgram then, if asked, installs the simulated driver, sets the command line and
 * creates the program's forms. Tests drive the message loop with Pump and PumpUntil, which advance
 * the virtual clock between passes. Helpers read the driver's bus list, add server and device
 * nodes to the tree, and query the servers' journal, their device holders and the registry.
 * TearDown takes these down in an order that lets the windows stop their threads before the driver
 * and servers go.
 */
#include "main_window_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bus_host.h"
#include "core/lang_strings.h"
#include "host_socket.h"
#include "keyed_servers.h"
#include "link/find_thread.h"
#include "link/host_info.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "server_sections.h"
#include "sharing/sharing_services.h"
#include "shell/win_main.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"
#include "vcl/input.h"
#include "win/device_model.h"
#include "win/lanvio_driver.h"

namespace shell_test {

// Two keyed servers, alpha and beta, with two devices each: alpha has the printer as 1 and the
// scanner as 2, beta the disk as 1 and the speaker as 2.
const std::string kTwoServers =
    sim_test::KeyedServer("alpha", kAlphaIp, "02:5a:00:77:00:10", {"name = SIM-ALPHA", "model = SIM-USB4"}) +
    sim_test::KeyedServer("beta", kBetaIp, "02:5a:00:78:00:10", {"name = SIM-BETA", "model = SIM-USB2"}) +
    sim_test::Device("printer", "alpha", 1, {sim_test::kLinePrinter, "serial = P-0001"}) +
    sim_test::Device("scanner", "alpha", 2, {sim_test::kFlatbedScanner}) +
    sim_test::Device("disk", "beta", 1, {sim_test::kDisk, sim_test::kDiskStrings}) +
    sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker});

namespace {

// Everything the program keeps between its start and its end, back to how a new process starts.
void ResetProgramState() {
    masterBusHandle = win::INVALID_HANDLE_VALUE;
    bStopSearch = false;
    ResetNetworkStateForTest();
    ResetServerRecordsForTest();
    LangStrings.RestoreDefaults();
    AppTitle.Set(std::string(kLiteralAppTitle));
    CurrentLanguage.Set("English");
    DevListBuffer.clear();
    ACPrinterList.clear();
    ACFaxList.clear();
    MsgBoxMutex.reset();
    DisconnectCountMutex.reset();
    RunningDisconnects = 0;
    WinVersionFlags = 0;
    SetProcessExitHook({});
    vcl::ClearTray();
    bFirstLayout = true;
    RequestPollCount = 0;
    vcl::SetWorkArea({0, 0, 1920, 1040});
}

}  // namespace

// Application entries come first, then ports; any protocol other than UDP is written as tcp.
std::vector<std::string> FirewallView::Entries() const {
    std::vector<std::string> entries;
    for (const auto& app : model_.Applications()) {
        entries.push_back("app " + app.name + "|" + app.imagePath);
    }
    for (const auto& port : model_.Ports()) {
        entries.push_back("port " + port.name + "|" + std::to_string(port.port) + "|" +
                          (port.protocol == win::NET_FW_IP_PROTOCOL_UDP ? "udp" : "tcp"));
    }
    return entries;
}

MainWindowFixture::MainWindowFixture() = default;
MainWindowFixture::~MainWindowFixture() = default;

// The key path is filled in by StartKeyedServers and only then exported; a failed start ends SetUp
// at the assert, leaving the application uncreated.
void MainWindowFixture::SetUp() {
    REQUIRE_NETWORK_SANDBOX();
    ResetProgramState();
    deviceModel_ = std::make_unique<win::DeviceModel>(registry_);
    computerName_ = std::make_unique<win::testing::ScopedComputerName>(std::string(kComputerName));
    clock_ = std::make_unique<runtime::VirtualClock>();
    keys_ = std::make_unique<sim_test::KeyDir>();
    std::string error;
    servers_ = sim_test::StartKeyedServers(*keys_, ServersConfig(), keyPath_, error);
    ASSERT_NE(servers_, nullptr) << error;
    ::setenv(win::kBusKeyFileVariable, keyPath_.c_str(), 1);
    vcl::AddIconResource("MAINICON");
    vcl::AddIconResource("MAINICON_Hx");
    app_ = std::make_unique<vcl::TApplication>();
    ui_ = std::make_unique<vcl::testing::UiScript>();
    // The exit code is recorded instead of ending the process; StartProgram reads it to tell
    // whether the program wanted to exit.
    SetProcessExitHook([this](int code) { exitCode_ = code; });
}

void MainWindowFixture::TearDown() {
    // The script first, so that a message box left unanswered fails this test; then the windows, whose end
    // stops whatever threads a test left running.
    ui_.reset();
    TMsgBox::CloseAll();
    app_.reset();
    ForgetApplicationForms();
    // Closed only when the program opened the master bus.
    if (masterBusHandle != win::INVALID_HANDLE_VALUE) {
        win::CloseHandle(masterBusHandle);
    }
    // The driver and servers go only after the windows, so no thread left running by the program
    // still uses them.
    driver_.reset();
    servers_.reset();
    ::unsetenv(win::kBusKeyFileVariable);
    ResetProgramState();
    version_.reset();
    keys_.reset();
    clock_.reset();
    computerName_.reset();
    deviceModel_.reset();
}

// The driver exists only when settings.driverInstalled is set. The result is false when the
// program asked to exit while its forms were being created.
bool MainWindowFixture::StartProgram(const ProgramSettings& settings) {
    version_ = std::make_unique<win::testing::ScopedVersionAnswer>(settings.windowsVersion);
    if (settings.driverInstalled) {
        win::LanvioDriverSettings driver;
        driver.hostName = kComputerName;
        driver.driverVersion = settings.driverVersion;
        driver.deviceModel = deviceModel_.get();
        driver_ = std::make_unique<win::LanvioDriver>(driver);
        driver_->HideTcpBuses(settings.hideTcpBuses);
    }
    // The program path comes first, followed by the given parameters.
    std::vector<std::string> args{kProgramPath};
    args.insert(args.end(), settings.parameters.begin(), settings.parameters.end());
    vcl::SetCommandLine(args);
    app_->SetTitle(std::string(kLiteralAppTitle));
    CreateApplicationForms();
    return !exitCode_.has_value();
}

void MainWindowFixture::ShowMainWindow() {
    ASSERT_NE(MainFm, nullptr);
    MainFm->Show();
}

// Each try first checks done, and only if it is false processes messages and advances the virtual
// clock by stepMs; tries are 1 ms apart in real time until the bound. Example: with stepMs 20,
// five failed tries advance the virtual clock 100 ms.
bool MainWindowFixture::PumpUntil(const std::function<bool()>& done, std::uint32_t stepMs,
                                  std::chrono::milliseconds bound) {
    return test_support::WaitUntil(
        [&] {
            if (done()) {
                return true;
            }
            app_->ProcessMessages();
            clock_->Advance(stepMs);
            return false;
        },
        bound, 1ms);
}

// Steps until passed reaches virtualMs, then processes messages once more. Example: virtualMs 100
// and stepMs 30 give passes at 0, 30, 60 and 90, so the clock advances 120 ms.
void MainWindowFixture::Pump(std::uint64_t virtualMs, std::uint32_t stepMs) {
    for (std::uint64_t passed = 0; passed < virtualMs; passed += stepMs) {
        app_->ProcessMessages();
        clock_->Advance(stepMs);
        std::this_thread::sleep_for(1ms);
    }
    app_->ProcessMessages();
}

void MainWindowFixture::ChooseExit() {
    ASSERT_NE(MainFm, nullptr);
    ASSERT_TRUE(vcl::input::ChooseMenuItem(*MainFm->FileExit));
}

// False when there is no application.
bool MainWindowFixture::ProgramTerminated() const {
    return app_ != nullptr && app_->Terminated();
}

// One "ip name location" line per server in the driver's bus list, sorted so that comparisons do
// not depend on the driver's order.
std::vector<std::string> MainWindowFixture::DriverServers() {
    std::string ips[kBusListSlots];
    std::string names[kBusListSlots];
    std::string locations[kBusListSlots];
    std::vector<std::string> listed;
    const int n = GetBusList(masterBusHandle, ips, names, locations);
    for (int i = 0; i < n; ++i) {
        listed.push_back(ips[i] + " " + names[i] + " " + locations[i]);
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

bool MainWindowFixture::WaitForDriverServers(int count) {
    return PumpUntil([&] { return static_cast<int>(DriverServers().size()) >= count; });
}

// Adds a top-level node whose text is "name - ip"; the node's Data shares the ServerData.
vcl::TTreeNode* MainWindowFixture::AddServerNode(const std::string& ip, const std::string& name,
                                                 const std::string& location) {
    auto data = std::make_shared<ServerData>();
    data->busName = name;
    data->serverIP = ip;
    data->location = location;
    data->displayText = name + " - " + ip;
    vcl::TTreeNode* node = MainFm->UDSTreeView->Add(nullptr, data->displayText);
    node->Data = data;
    return node;
}

// An existing node is returned first, so no duplicate is added; otherwise the driver's bus list is
// searched for the address, and nullptr comes back when it is not listed.
vcl::TTreeNode* MainWindowFixture::ListedServerNode(const std::string& ip) {
    if (vcl::TTreeNode* made = ServerNode(ip); made != nullptr) {
        return made;
    }
    std::string ips[kBusListSlots];
    std::string names[kBusListSlots];
    std::string locations[kBusListSlots];
    const int n = GetBusList(masterBusHandle, ips, names, locations);
    for (int i = 0; i < n; ++i) {
        if (ips[i] == ip) {
            return AddServerNode(ips[i], names[i], locations[i]);
        }
    }
    return nullptr;
}

// Returns false when the node has no ServerData, the bus cannot be built, the bus is not reported
// within the bound, or fewer than atLeast devices are read.
bool MainWindowFixture::OpenBusWithDevices(vcl::TTreeNode* server, std::size_t atLeast) {
    ServerData* data = ServerOf(server);
    if (data != nullptr && data->tcpBusHandle != win::INVALID_HANDLE_VALUE) {
        // A rebuild opened it already; its device list comes with the driver's events.
        return PumpUntil([&] { return static_cast<std::size_t>(server->Count()) >= atLeast; });
    }
    if (data == nullptr || !IOCTL_BUILD_TCP_BUS(masterBusHandle, data->serverIP)) {
        return false;
    }
    win::HANDLE bus = win::INVALID_HANDLE_VALUE;
    std::string path;
    if (!PumpUntil([&] { return GetTcpBus(data->serverIP, bus, path) == 1; })) {
        return false;
    }
    data->tcpBusHandle = bus;
    data->busPath = path;
    std::vector<protocol::DeviceListEntry> entries;
    // The last list read is kept in entries, so the nodes are built from the list that met the
    // count.
    if (!PumpUntil([&] {
            const auto list = ReadDeviceList(bus);
            entries = list ? list->entries : std::vector<protocol::DeviceListEntry>{};
            return entries.size() >= atLeast;
        })) {
        return false;
    }
    for (const auto& e : entries) {
        auto device = std::make_shared<DeviceData>();
        char id[8];
        device->devNo = std::to_string(e.devNo);
        // Four upper-case hex digits, so a vendor id of 0x4b becomes "004B".
        std::snprintf(id, sizeof id, "%04X", e.vendorId);
        device->vid = id;
        std::snprintf(id, sizeof id, "%04X", e.productId);
        device->pid = id;
        device->devClass = e.deviceClass;
        device->owner = e.holder;
        device->manufacturer = e.manufacturer;
        device->product = e.product;
        device->serial = e.serial;
        // The device key is "vid - pid - serial".
        device->devKey = device->vid + " - " + device->pid + " - " + device->serial;
        device->displayText = e.deviceClass + " - " + e.manufacturer + " - " + e.product;
        vcl::TTreeNode* node = MainFm->UDSTreeView->AddChild(server, device->displayText);
        node->Data = device;
    }
    return true;
}

// Only top-level nodes are searched, matched by their ServerData's address; nullptr when there is
// no main form.
vcl::TTreeNode* MainWindowFixture::ServerNode(const std::string& ip) const {
    if (MainFm == nullptr) {
        return nullptr;
    }
    for (vcl::TTreeNode* node : MainFm->UDSTreeView->TopLevel()) {
        if (const ServerData* data = ServerOf(node); data != nullptr && data->serverIP == ip) {
            return node;
        }
    }
    return nullptr;
}

// Searches the server node's children for a DeviceData with that device number; nullptr when the
// server or the device is not found.
vcl::TTreeNode* MainWindowFixture::DeviceNode(const std::string& ip, const std::string& devNo) const {
    vcl::TTreeNode* server = ServerNode(ip);
    for (int i = 0; server != nullptr && i < server->Count(); ++i) {
        if (const DeviceData* d = DeviceOf(server->Item(i)); d != nullptr && d->devNo == devNo) {
            return server->Item(i);
        }
    }
    return nullptr;
}

// Journal entries the servers received from this computer whose detail begins "release dev ";
// substr(12) drops that prefix, so "release dev 2" becomes "<server> 2".
std::vector<std::string> MainWindowFixture::ReleasesReceived() {
    std::vector<std::string> releases;
    for (const auto& e : (*servers_)->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
        if (e.host == kComputerName && e.detail.rfind("release dev ", 0) == 0) {
            releases.push_back(e.server + " " + e.detail.substr(12));
        }
    }
    return releases;
}

// "(no such device)" when the server has no device with that number.
std::string MainWindowFixture::HolderAtServer(const std::string& label, std::uint8_t number) {
    for (const auto& d : (*servers_)->Bus().Devices(label)) {
        if (d.number == number) {
            return d.holderName;
        }
    }
    return "(no such device)";
}

// Reads from the fixture's registry under the program's key.
std::string MainWindowFixture::Setting(const std::string& name) const {
    return registry_.GetString(win::HKEY_CURRENT_USER, kRegProgramKey, name);
}

}  // namespace shell_test
