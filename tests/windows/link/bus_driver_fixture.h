#pragma once
// The bus driver stand-in of this computer with simulated servers on the servers' side of the sandbox: the
// servers and their devices, the driver, its master bus, and the steps the tests of the driver share.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_host.h"
#include "host_socket.h"
#include "keyed_servers.h"
#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/trace.h"
#include "server_sections.h"
#include "sim/config.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"
#include "win/device_model.h"
#include "win/lanvio_driver.h"
#include "win/registry_store.h"

namespace link_test {

using namespace std::chrono_literals;

// Alpha, the device master, holds a printer, a scanner that has a vendor interface too, and an unplugged
// spare; beta, at bus version 3 and serving its disks itself, a disk and a speaker.
inline const std::string kServers =
    sim_test::AlphaServer({"name = SIM-ALPHA", "device_master = on"}) +
    sim_test::KeyedServer("beta", "10.77.0.11", "02:5a:00:77:00:11",
                          {"name = SIM-BETA", "bus_version = 3", "storage_mode = 0"}) +
    sim_test::Device("printer", "alpha", 1, {sim_test::kLinePrinter, "serial = P-0001"}) +
    sim_test::Device("scanner", "alpha", 2, {sim_test::kFlatbedScanner, "extra_interface = 0xff 0 0"}) +
    sim_test::Device("spare", "alpha", 5,
                     {"vid = 7a11", "pid = 0005", "class = 0xff", "product = Spare", "plugged = no"}) +
    sim_test::Device("disk", "beta", 1, {sim_test::kDisk, sim_test::kDiskStrings}) +
    sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker});

// Polls `done` until it holds; the bound is real time and only ends a wait that would otherwise hang, so it
// is the tests' one bound for that, which a loaded machine's slowest work stays within.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = test_support::kWaitBound) {
    return test_support::WaitUntil(done, bound, 20ms);
}

class BusDriverWithServers : public testing::Test {
  protected:
    // The simulated servers; "@KEY@" stands for the key file both sides read.
    virtual std::string ServersConfig() const { return kServers; }

    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        std::string error;
        sim_ = sim_test::StartKeyedServers(keys_, ServersConfig(), keyPath_, error);
        ASSERT_NE(sim_, nullptr) << error;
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

    // One overlapped read of the master bus's event queue, as the event reader issues it. It stays where it
    // is made: the read's OVERLAPPED points at its event.
    struct EventRead {
        EventRead() { ov.hEvent = &done; }
        EventRead(const EventRead&) = delete;
        EventRead& operator=(const EventRead&) = delete;

        // False when the read did not complete at once (it is pending, or failed: GetLastError says which).
        bool Start() { return win::ReadFile(masterBusHandle, buffer, &n, &ov); }
        // The event in what was read so far.
        std::optional<protocol::DriverEvent> Event() const {
            return protocol::DecodeDriverEvent(std::span(buffer).first(n));
        }

        std::array<std::uint8_t, protocol::kDriverEventBufferSize> buffer{};
        runtime::Event done{true, false};
        win::OVERLAPPED ov{};
        win::DWORD n = 0;
    };

    // The events the driver holds now, read until a read would have to wait.
    std::vector<protocol::DriverEvent> EventsNow() {
        std::vector<protocol::DriverEvent> out;
        for (;;) {
            EventRead read;
            if (!read.Start()) {
                win::CancelIo(masterBusHandle);
                return out;
            }
            if (auto e = read.Event()) {
                out.push_back(*e);
            }
        }
    }

    // The next driver event, read as the event reader reads it; none within the bound.
    std::optional<protocol::DriverEvent> NextEvent(
        const std::function<bool(const protocol::DriverEvent&)>& wanted) {
        std::optional<protocol::DriverEvent> found;
        test_support::WaitUntil(
            [&] {
                EventRead read;
                if (!read.Start()) {
                    EXPECT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
                    test_support::WaitUntil(
                        [&] {
                            return win::GetOverlappedResult(masterBusHandle, &read.ov, &read.n, win::FALSE);
                        },
                        10s);
                    win::CancelIo(masterBusHandle);
                    win::GetOverlappedResult(masterBusHandle, &read.ov, &read.n, win::FALSE);
                }
                auto e = read.Event();
                if (e && wanted(*e)) {
                    found = e;
                }
                return found.has_value();
            },
            10s);
        return found;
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

}  // namespace link_test
