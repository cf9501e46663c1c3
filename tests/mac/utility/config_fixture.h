#pragma once
// portavo-mac's configuration sheets on a controller started without a driver: the tree holds server records
// made by hand, so a test chooses each server's address, model and subnet mark. ConfigWithServers adds the
// simulated servers of the sandbox and a virtual clock, so that no time-out is waited out in real time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "appkit/appkit.h"
#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "appkit_testing/alert_script.h"
#include "iokit/IOKitLib.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/application.h"
#include "portavo_mac/config_sheets.h"
#include "portavo_mac/lanvio.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "test_support/scratch.h"

namespace config_test {

inline std::string L(const char* key) {
    return appkit::Bundle::Main().LocalizedString(key, "");
}

class ConfigSheetsBase : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/portavo-mac-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv(iokit::kUserClientSocketVariable, (dir_ / "none.sock").c_str(), 1);
        ::setenv("PORTAVO_MAC_DEFAULTS_DIR", (dir_ / "defaults").c_str(), 1);
        test_support::WriteSystemVersion(dir_ / "mac-root", "10.6.8");
        ::setenv("PORTAVO_MAC_ROOT", (dir_ / "mac-root").c_str(), 1);
        StartController();
    }

    // A fresh program: no records, no sheets, the controller started without a driver.
    void StartController() {
        controller_.reset();
        ResetLanvioState();
        appkit::ResetShutdown();
        appkit::NSApplication::shared() = appkit::NSApplication();
        LoadBundle(PORTAVO_MAC_RESOURCES_DIR);
        stopThread = 0;
        appkit_testing::AlertScript alerts;
        alerts.Expect(L("NoDriverMenuStr"));
        PrepareProgram("mac-config");
        controller_ = std::make_unique<AppController>();
        controller_->awakeFromNib();
    }

    void TearDown() override {
        controller_.reset();
        SetWebOpener({});
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A server row: `location` 1 is this Mac's subnet, anything else carries the other-subnet mark.
    Record AddServer(const std::string& ip, const std::array<std::uint8_t, 6>& mac, std::uint32_t location,
                     const std::string& model = "SIM-USB4", const std::string& firmware = "1.0.0") {
        const std::uint8_t m[6] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
        Record r = MakeServerRecord(Ipv4Of(ip), location, 0, "SRV", model, m, firmware);
        {
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            ServerRecords.push_back(r);
        }
        controller_->MvServerViewReloadData();
        return r;
    }

    std::int64_t RowOf(const Record& r) { return controller_->MvServerView->rowForItem(r); }
    ConfigSheets& Sheets() { return *controller_->ConfigSheet; }

    std::filesystem::path dir_;
    runtime::MessageLoop loop_;
    std::unique_ptr<AppController> controller_;
};

}  // namespace config_test
