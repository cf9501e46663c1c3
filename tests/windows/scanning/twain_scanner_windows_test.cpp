// The TWAIN scan window's Scan on the X servers of the desktop tests, bare and with a window manager: once
// the source has taken the scan, the scanner software's own windows (those whose caption names the scanner's
// maker and TWAIN) come before every other window; other programs' windows stay where they are.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "scanner_on_bus.h"
#include "scanning/scan_forms.h"
#include "test_support/x_desktop.h"
#include "test_support/x_window_program.h"
#include "win/twain.h"

namespace {

using test_support::XWindowProgram;

constexpr const char* kSource = "Simulated Feeder Source";

class ScannerSoftwareWindows : public scanning_test::ScannerOnBus {
  protected:
    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        ASSERT_TRUE(error.empty()) << error;
        ScannerOnBus::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        win::InstallTwainManager(true);
        win::TwainSourceSpec spec;
        spec.productName = kSource;
        spec.vendorId = 0x5ca1;
        spec.productId = 2;
        win::AddTwainSource(spec);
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

    static std::unique_ptr<XWindowProgram> Other(const std::string& title) {
        auto program = std::make_unique<XWindowProgram>(X_WINDOW_PROGRAM, title);
        EXPECT_NE(program->Shown(), 0u) << title << " never showed: " << program->Out();
        return program;
    }

    // The scan window as the main window hands it over, shown.
    TNetScanFm& Window() {
        app_->CreateForm(form_);
        win::TW_IDENTITY id;
        std::copy_n(kSource, std::strlen(kSource), id.ProductName.begin());
        form_->SvTwain->SetDataSource(id);
        form_->BusHandle = bus_;
        form_->DeviceNumber = "3";
        form_->DeviceLocked = true;
        form_->TimeoutTimer->SetEnabled(true);
        form_->Show();
        form_->FileFmtComboBox1->SetText("BMP");
        return *form_;
    }

    bool UntilIdle() {
        return link_test::Eventually([&] {
            app_->ProcessMessages();
            clock_->Advance(400);
            app_->ProcessMessages();
            return !form_->Saving() && form_->ScanBtn->Enabled() && form_->Enabled();
        });
    }

    TNetScanFm* form_ = nullptr;
};

TEST_F(ScannerSoftwareWindows, TheScannerSoftwaresWindowsComeBeforeEveryOtherWhenTheScanStarts) {
    const auto software = Other("Fuji Xerox TWAIN Scan Utility");
    const auto otherTwain = Other("TWAIN Driver Setup");
    const auto otherMaker = Other("Fuji Xerox Printer Tool");
    const auto later = Other("Another program");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(software->Says("covered")) << software->Out();
    ASSERT_FALSE(software->SaidYet("on top"));

    Window().ScanBtnClick();
    EXPECT_TRUE(software->Says("on top")) << software->Out();
    ASSERT_TRUE(UntilIdle());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Pictures"), {}), 3)
        << "the scan went on";
    for (const auto* program : {&otherTwain, &otherMaker}) {
        EXPECT_FALSE((*program)->SaidYet("on top")) << (*program)->Out();
    }
}

}  // namespace
