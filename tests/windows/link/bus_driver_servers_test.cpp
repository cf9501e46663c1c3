// The bus driver stand-in against simulated servers in the sandbox: the search hands discovery datagrams to
// it, TCP buses are built and opened, device lists come from the servers, and claims, locks, releases and
// requests reach them, with a second host on the servers' bus connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_host.h"
#include "host_socket.h"
#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/trace.h"
#include "sim/config.h"
#include "test_support/sandbox.h"
#include "win/device_model.h"
#include "win/lanvio_driver.h"
#include "win/registry_store.h"

namespace {

using namespace std::chrono_literals;
using sim_test::BusHost;

constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = SIM-ALPHA
bus_key_file = @KEY@
device_master = on

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11
name = SIM-BETA
bus_key_file = @KEY@
bus_version = 3
storage_mode = 0

[device printer]
server = alpha
number = 1
vid = 7a11
pid = 0001
class = 7
subclass = 1
protocol = 2
manufacturer = Simulated Printers
product = Line Printer 1
serial = P-0001

[device scanner]
server = alpha
number = 2
vid = 7a11
pid = 0020
class = 6
extra_interface = 0xff 0 0
manufacturer = Simulated Scanners
product = Flatbed 1
serial = S-0001

[device spare]
server = alpha
number = 5
vid = 7a11
pid = 0005
class = 0xff
product = Spare
plugged = no

[device disk]
server = beta
number = 1
vid = 7a11
pid = 0042
class = 8
subclass = 6
protocol = 0x50
manufacturer = Simulated Storage
product = Disk 1
serial = D-0001

[device speaker]
server = beta
number = 2
vid = 7a11
pid = 0061
class = 1
subclass = 1
extra_interface = 1 2 0
manufacturer = Simulated Audio
product = Speaker 1
)";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class BusDriverWithServers : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        ASSERT_TRUE(keys_.ok());
        keyPath_ = keys_.WriteKey("bus.key", sim_test::TestKey(0));
        std::string config = kServers;
        for (auto at = config.find("@KEY@"); at != std::string::npos; at = config.find("@KEY@")) {
            config.replace(at, 5, keyPath_);
        }
        sim_ = std::make_unique<sim_test::PeerSimulator>(sim_test::ParseOrDie(config));
        std::string error;
        ASSERT_TRUE(sim_->Start(error)) << error;
        // The driver reads the same key file the servers read.
        ::setenv(win::kBusKeyFileVariable, keyPath_.c_str(), 1);
        win::LanvioDriverSettings settings;
        settings.hostName = "THIS-PC";
        settings.deviceModel = &model_;
        driver_ = std::make_unique<win::LanvioDriver>(settings);
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        GetMasterBus(h);
        ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
        masterBusHandle = h;
    }

    void TearDown() override {
        for (auto h : opened_) {
            win::CloseHandle(h);
        }
        if (masterBusHandle != win::INVALID_HANDLE_VALUE) {
            win::CloseHandle(masterBusHandle);
            masterBusHandle = win::INVALID_HANDLE_VALUE;
        }
        driver_.reset();
        sim_.reset();
        ::unsetenv(win::kBusKeyFileVariable);
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
    }

    // Probes, and hands what comes back to the driver as the search thread does, until it lists both servers.
    int Search() {
        NetInit();
        EXPECT_TRUE(OpenBroadcastSockets());
        FindMorvaneSend();
        int count = 0;
        Eventually([&] {
            ReceiveDiscoveryDatagrams(100, [](int, in_addr from, const DiscoveryDatagramResult& r) {
                if (r.handOverLength > 0) {
                    BusUdpExchange(masterBusHandle, from, std::span(r.handOver).first(r.handOverLength));
                }
            });
            count = GetBusList(masterBusHandle, ips_, names_, locations_);
            return count >= 2;
        });
        return count;
    }

    win::HANDLE OpenBus(const std::string& ip) {
        EXPECT_TRUE(IOCTL_BUILD_TCP_BUS(masterBusHandle, ip));
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        std::string path;
        Eventually([&] { return GetTcpBus(ip, h, path) == 1; });
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE) << ip;
        opened_.push_back(h);
        return h;
    }

    std::vector<protocol::DeviceListEntry> Devices(win::HANDLE bus, std::size_t atLeast) {
        std::vector<protocol::DeviceListEntry> list;
        Eventually([&] {
            auto d = ReadDeviceList(bus);
            list = d ? d->entries : std::vector<protocol::DeviceListEntry>{};
            return list.size() >= atLeast;
        });
        return list;
    }

    // Entry `index` of the bus's device list (an empty entry when the list never grew that long).
    protocol::DeviceListEntry DeviceAt(win::HANDLE bus, std::size_t index) {
        const auto list = Devices(bus, index + 1);
        return index < list.size() ? list[index] : protocol::DeviceListEntry{};
    }

    // The next driver event, read as the event reader reads it; none within the bound.
    std::optional<protocol::DriverEvent> NextEvent(
        const std::function<bool(const protocol::DriverEvent&)>& wanted) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            std::array<std::uint8_t, protocol::kDriverEventBufferSize> buffer{};
            runtime::Event done(true, false);
            win::OVERLAPPED ov{};
            ov.hEvent = &done;
            win::DWORD n = 0;
            if (!win::ReadFile(masterBusHandle, buffer, &n, &ov)) {
                EXPECT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
                while (!win::GetOverlappedResult(masterBusHandle, &ov, &n, win::FALSE) &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(10ms);
                }
                win::CancelIo(masterBusHandle);
                win::GetOverlappedResult(masterBusHandle, &ov, &n, win::FALSE);
            }
            auto e = protocol::DecodeDriverEvent(std::span(buffer).first(n));
            if (e && wanted(*e)) {
                return e;
            }
        }
        return std::nullopt;
    }

    sim_test::KeyDir keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> sim_;
    win::RegistryStore store_;
    win::DeviceModel model_{store_};
    std::unique_ptr<win::LanvioDriver> driver_;
    std::vector<win::HANDLE> opened_;
    std::string ips_[kBusListSlots];
    std::string names_[kBusListSlots];
    std::string locations_[kBusListSlots];
};

TEST_F(BusDriverWithServers, SearchListsBothServersAndTheirBusesOpen) {
    ASSERT_EQ(Search(), 2);
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (int i = 0; i < 2; ++i) {
        seen[ips_[i]] = {names_[i], locations_[i]};
    }
    EXPECT_EQ(seen["10.77.0.10"], std::make_pair(std::string("SIM-ALPHA"), std::string("1")));
    EXPECT_EQ(seen["10.77.0.11"], std::make_pair(std::string("SIM-BETA"), std::string("1")));
    const auto alpha = OpenBus("10.77.0.10");
    std::string version;
    std::string third;
    GetTcpBusVersion(alpha, version, third);
    EXPECT_EQ(version, "2.1.7");
    EXPECT_EQ(third, "7");
}

TEST_F(BusDriverWithServers, DeviceListsMatchTheServersDevices) {
    const auto alpha = OpenBus("10.77.0.10");
    const auto beta = OpenBus("10.77.0.11");
    const auto a = Devices(alpha, 2);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (protocol::DeviceListEntry{1, 0x7a11, 0x0001, 0, 0, "PRINTER", "", "Simulated Printers",
                                               "Line Printer 1", "P-0001"}));
    EXPECT_EQ(a[1], (protocol::DeviceListEntry{2, 0x7a11, 0x0020, 0, 0, "SCANNER", "", "Simulated Scanners",
                                               "Flatbed 1", "S-0001"}));
    const auto b = Devices(beta, 2);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].deviceClass, "MASS STORAGE");
    EXPECT_EQ(b[1].deviceClass, "AUDIO");
    EXPECT_EQ(b[1].serial, "");
}

TEST_F(BusDriverWithServers, ClaimLockUnlockAndReleaseAsTheServerReportsThem) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build("10.77.0.10"), protocol::kBuildConnected);

    win::SetLastError(win::kLanvioErrorServerMode);  // a stale error must not bring the Server-mode message
    int boxes = 0;
    SetBusMessageBox([&boxes](std::string_view) { ++boxes; });
    ASSERT_TRUE(ClaimDevice(alpha, "1"));
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).holder == "THIS-PC"; }));
    ASSERT_EQ(driver_->ConnectedInstances().size(), 1u);
    const std::string instance = driver_->ConnectedInstances()[0];
    EXPECT_TRUE(model_.IsPresent(instance)) << instance;
    // The other host hears the claim with this computer's name.
    bool heard = false;
    for (int i = 0; i < 10 && !heard; ++i) {
        BusHost::Message m;
        auto msg = other.Next(5s);
        if (!msg) {
            break;
        }
        auto claimed = sim_test::As<protocol::BusDeviceClaimed>(*msg, other.Options());
        heard = claimed && claimed->devNO == 1 && claimed->claimer.bytes == "THIS-PC";
    }
    EXPECT_TRUE(heard);

    ASSERT_TRUE(LockDevice(alpha, "1", 2, 0));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).lockType == 2; }));
    ASSERT_TRUE(UnlockDevice(alpha, "1", 2, 0));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).lockType == 0; }));
    EXPECT_FALSE(UnlockDevice(alpha, "1", 2, 0)) << "no lock of that type is left";

    ASSERT_TRUE(ReleaseDevice(alpha, "1"));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).holder.empty(); }));
    EXPECT_FALSE(model_.IsPresent(instance));
    EXPECT_TRUE(ReleaseDevice(alpha, "1"))
        << "a release of a device not held answers -32, which counts as done";
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorNotHolder);
    SetBusMessageBox({});
}

TEST_F(BusDriverWithServers, ServerModeClaimShowsItsMessage) {
    const auto beta = OpenBus("10.77.0.11");
    ASSERT_EQ(Devices(beta, 2).size(), 2u);
    std::vector<std::string> boxes;
    SetBusMessageBox([&boxes](std::string_view text) { boxes.emplace_back(text); });
    EXPECT_FALSE(ClaimDevice(beta, "1"));
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorServerMode);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], kServerModeText);
    EXPECT_TRUE(ClaimDevice(beta, "2")) << "the speaker is no storage";
    EXPECT_FALSE(ClaimDevice(beta, "9")) << "no device of that number";
    EXPECT_NE(win::GetLastError(), win::kLanvioErrorServerMode);
    EXPECT_EQ(boxes.size(), 1u) << "only a Server-mode refusal brings the message";
    SetBusMessageBox({});
}

TEST_F(BusDriverWithServers, RequestsBetweenComputersAndALostServer) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    ASSERT_TRUE(ClaimDevice(alpha, "2"));
    BusHost asker("ASKER-PC", sim_test::TestKey(0));
    ASSERT_EQ(asker.Build("10.77.0.10"), protocol::kBuildConnected);
    ASSERT_TRUE(asker.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 2, 0}));
    const auto request =
        NextEvent([](const auto& e) { return e.kind == protocol::OP_UBUS_REQUEST_TO_USE_DEVICE; });
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->command, protocol::REQUEST_REQUEST);
    EXPECT_EQ(request->devNo, 2);
    EXPECT_EQ(request->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
    EXPECT_EQ(request->otherIpv4, (protocol::Ipv4Octets{10, 77, 0, 1}));
    EXPECT_EQ(request->otherHostName, "ASKER-PC");

    ASSERT_TRUE(RequestDevice(alpha, "2", protocol::REQUEST_REJECT, "10.77.0.1"));
    bool rejected = false;
    for (int i = 0; i < 10 && !rejected; ++i) {
        auto msg = asker.Next(5s);
        if (!msg) {
            break;
        }
        auto notice = sim_test::As<protocol::BusRequestToUseNotice>(*msg, asker.Options());
        rejected =
            notice && notice->command == protocol::REQUEST_REJECT && notice->requesterName.bytes == "THIS-PC";
    }
    EXPECT_TRUE(rejected);

    std::string error;
    ASSERT_TRUE((*sim_)->Bus().DropConnections("alpha", error)) << error;
    const auto lost = NextEvent([](const auto& e) { return e.kind == protocol::OP_UBUS_ERROR_CODE_EVENT; });
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->subCode, protocol::kErrorConnectionLost);
    EXPECT_EQ(lost->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
    EXPECT_TRUE(driver_->ConnectedInstances().empty()) << "a lost server takes its connected devices with it";
    EXPECT_FALSE(ReleaseDevice(alpha, "2")) << "a release on a lost bus fails with an error other than -32";
}

TEST_F(BusDriverWithServers, ChangesOnTheServerComeAsDeviceListEvents) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    const auto isAlphaList = [](const protocol::DriverEvent& e) {
        return e.kind == protocol::UPDATE_DEVICE_LIST && e.serverIpv4 == protocol::Ipv4Octets{10, 77, 0, 10};
    };
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().Plug("alpha", "spare", error)) << error;
    ASSERT_TRUE(NextEvent(isAlphaList).has_value());
    const auto plugged = Devices(alpha, 3);
    ASSERT_EQ(plugged.size(), 3u);
    EXPECT_EQ(plugged[2].devNo, 5);
    EXPECT_EQ(plugged[2].deviceClass, "UNKNOWN");

    BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build("10.77.0.10"), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(NextEvent(isAlphaList).has_value());
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 1).holder == "OTHER-PC"; }));
    EXPECT_TRUE(ReleaseDevice(alpha, "2")) << "-32 from the driver: this computer does not hold it";
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorNotHolder);
    EXPECT_EQ(DeviceAt(alpha, 1).holder, "OTHER-PC");

    ASSERT_TRUE((*sim_)->Bus().Unplug("alpha", "spare", error)) << error;
    EXPECT_TRUE(Eventually([&] { return Devices(alpha, 2).size() == 2u; }));
}

TEST_F(BusDriverWithServers, TcpBusVersionStopsAskingAServerThatNeverAnswers) {
    sim::BusFaults faults;
    faults.silentAt = sim::BusSilence::Answer;
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().SetFaults("beta", faults, error)) << error;
    const auto beta = OpenBus("10.77.0.11");
    runtime::VirtualClock clock;
    runtime::TraceCapture trace;
    std::string version = "unchanged";
    std::string third = "unchanged";
    const auto start = runtime::NowMs();
    GetTcpBusVersion(beta, version, third);
    EXPECT_EQ(version, "unchanged");
    EXPECT_EQ(third, "unchanged");
    EXPECT_EQ(runtime::NowMs() - start, 100u * kTcpBusVersionTries) << "bounded, 100 ms apart";
    EXPECT_TRUE(trace.Contains("Get TcpBus Version Fail ! result:0 err:21"));
}

}  // namespace
