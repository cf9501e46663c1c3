#pragma once
// The TWAIN scan window on the simulated scanner: the TWAIN manager installed, the scanner locked as the main
// window locks it for a scan, the scanner's TWAIN source added by the test, and the window made as the main
// window hands it over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "scanner_on_bus.h"
#include "scanning/scan_forms.h"
#include "win/twain.h"

namespace scanning_test {

inline constexpr const char* kTwainSource = "Simulated Feeder Source";

class TwainWindowOnBus : public ScannerOnBus {
  protected:
    void SetUp() override {
        ScannerOnBus::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        win::InstallTwainManager(true);
        // The main window's part: the scanner claimed and locked for the scan.
        ASSERT_TRUE(LockDevice(bus_, "3", 1, 1200));
    }

    void TearDown() override {
        form_ = nullptr;
        ui_.reset();
        app_.reset();
        win::RemoveTwainSources();
        win::InstallTwainManager(false);
        ScannerOnBus::TearDown();
    }

    // The scanner's TWAIN source, taking its pages as `spec` says.
    static void Source(win::TwainSourceSpec spec = {}) {
        spec.productName = kTwainSource;
        spec.vendorId = 0x5ca1;
        spec.productId = 2;
        win::AddTwainSource(spec);
    }

    // The scan window as the main window hands it over, shown, saving in `format`.
    TNetScanFm& Window(const std::string& format) {
        Prepare();
        form_->Show();
        form_->FileFmtComboBox1->SetText(format);
        return *form_;
    }
    // The same, not shown yet: the main window shows it modally.
    TNetScanFm& Prepare() {
        app_->CreateForm(form_);
        EXPECT_TRUE(form_->TwainReady) << "a source is installed, so TWAIN is initialised";
        win::TW_IDENTITY id;
        std::copy_n(kTwainSource, std::strlen(kTwainSource), id.ProductName.begin());
        form_->SvTwain->SetDataSource(id);
        form_->BusHandle = bus_;
        form_->DeviceNumber = "3";
        form_->DeviceLocked = true;
        form_->TimeoutTimer->SetEnabled(true);
        return *form_;
    }

    bool Idle() const { return !form_->Saving() && form_->ScanBtn->Enabled() && form_->Enabled(); }
    // Runs the loop (and the save poll's clock) until the window is idle again.
    bool UntilIdle() {
        return link_test::Eventually([&] {
            app_->ProcessMessages();
            clock_->Advance(400);
            app_->ProcessMessages();
            return Idle();
        });
    }

    TNetScanFm* form_ = nullptr;
};

}  // namespace scanning_test
