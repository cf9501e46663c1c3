#pragma once
// A network scanner held by this computer: the simulated server alpha with a scanner (5ca1:0002, device 3, a
// feeder of 3 pages of 20 x 30 mm), the bus driver stand-in with the server's bus built and the scanner
// claimed, the user's folders in a scratch folder, and an application with a UI script on the virtual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bus_driver_fixture.h"
#include "protocol/scanner.h"
#include "runtime/clock.h"
#include "scanner_pages.h"
#include "test_support/scratch.h"
#include "vcl/ui_script.h"
#include "win/known_folders.h"
#include "win/scanner_device.h"

namespace scanning_test {

class ScannerOnBus : public link_test::BusDriverWithServers {
  protected:
    std::string ServersConfig() const override {
        return sim_test::AlphaServer({"name = SIM-ALPHA"}) +
               sim_test::Device("scanner", "alpha", 3,
                                {"vid = 5ca1", "pid = 0002", "class = 6", "function = scanner",
                                 "feeder_pages = 3", "page_mm = 20 30"});
    }

    void SetUp() override {
        clock_ = std::make_unique<runtime::VirtualClock>();
        BusDriverWithServers::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        win::SetKnownFoldersForTest((dir_ / "windows").string(), (dir_ / "Documents").string(),
                                    (dir_ / "Pictures").string());
        std::filesystem::create_directories(dir_ / "Documents");
        std::filesystem::create_directories(dir_ / "Pictures");
        app_ = std::make_unique<vcl::TApplication>();
        ui_ = std::make_unique<vcl::testing::UiScript>();
        bus_ = OpenBus("10.77.0.10");
        ASSERT_EQ(DeviceAt(bus_, 0).devNo, 3);
        ASSERT_TRUE(ClaimDevice(bus_, "3"));
        ASSERT_TRUE(link_test::Eventually([] { return win::NetworkScannerDevice(0x5ca1, 2).Connected(); }));
    }

    void TearDown() override {
        ui_.reset();
        app_.reset();
        win::SetKnownFoldersForTest("", "", "");
        BusDriverWithServers::TearDown();
        clock_.reset();
    }

    // The feeder filled again, as a user would: the scanner released, plugged in anew and claimed again.
    void Refill() {
        ASSERT_TRUE(ReleaseDevice(bus_, "3"));
        std::string error;
        ASSERT_TRUE((*sim_)->Bus().Unplug("alpha", "scanner", error)) << error;
        ASSERT_TRUE((*sim_)->Bus().Plug("alpha", "scanner", error)) << error;
        ASSERT_EQ(DeviceAt(bus_, 0).devNo, 3);
        ASSERT_TRUE(ClaimDevice(bus_, "3"));
        ASSERT_TRUE(link_test::Eventually([] { return win::NetworkScannerDevice(0x5ca1, 2).Connected(); }));
    }

    // Bytes the scanner sends as its answer to the next page command instead of a page of its own.
    void Feed(std::span<const std::uint8_t> bytes) {
        std::string error;
        ASSERT_TRUE((*sim_)->Bus().FeedScannerPage("alpha", "scanner", bytes, error)) << error;
    }
    test_support::ScratchFolder dir_;
    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;
    win::HANDLE bus_ = win::INVALID_HANDLE_VALUE;
};

}  // namespace scanning_test
