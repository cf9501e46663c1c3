// The TWAIN road of a scan: the scan window with its TWAIN component takes a batch of feeder pages from the
// simulated scanner through the bus driver and the TWAIN source, and saves them as BMP, JPEG or one PDF.

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "scanner_on_bus.h"
#include "scanning/scan_forms.h"
#include "shell/lang_strings.h"
#include "test_support/run_program.h"
#include "test_support/scratch.h"
#include "vcl/ui_script.h"
#include "win/known_folders.h"
#include "win/scanner_device.h"

#include <cstring>

namespace {

constexpr const char* kSource = "Simulated Feeder Source";

class TwainScanWindow : public scanning_test::ScannerOnBus {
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

    void Source(win::TwainSourceSpec spec) {
        spec.productName = kSource;
        spec.vendorId = 0x5ca1;
        spec.productId = 2;
        win::AddTwainSource(spec);
    }

    // The scan window as the main window hands it over, shown.
    TNetScanFm& Window(const std::string& format) {
        app_->CreateForm(form_);
        EXPECT_TRUE(form_->TwainReady) << "a source is installed, so TWAIN is initialised";
        win::TW_IDENTITY id;
        std::copy_n(kSource, std::strlen(kSource), id.ProductName.begin());
        form_->SvTwain->SetDataSource(id);
        form_->BusHandle = bus_;
        form_->DeviceNumber = "3";
        form_->DeviceLocked = true;
        form_->TimeoutTimer->SetEnabled(true);
        form_->Show();
        form_->FileFmtComboBox1->SetText(format);
        return *form_;
    }

    // Runs the loop (and the save poll's clock) until the window is idle again.
    bool UntilIdle() {
        return link_test::Eventually([&] {
            app_->ProcessMessages();
            clock_->Advance(400);
            app_->ProcessMessages();
            return !form_->Saving() && form_->ScanBtn->Enabled() && form_->Enabled();
        });
    }

    std::string Pictures(const std::string& name) const { return (dir_ / "Pictures" / name).string(); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Pictures(name)); }

    TNetScanFm* form_ = nullptr;
};

TEST_F(TwainScanWindow, ABatchOfThreeFeederPagesSavedInEachFormat) {
    Source({});
    struct Case {
        const char* format;
        std::vector<std::string> files;  // in Pictures afterwards
        std::vector<std::string> gone;
    };
    // One window, three scans: each group finds its own free name.
    const Case cases[] = {
        {"BMP", {"Picture.bmp", "Picture_2.bmp", "Picture_3.bmp"}, {}},
        {"JPG", {"Picture1.jpg", "Picture1_2.jpg", "Picture1_3.jpg"}, {"Picture1.bmp", "Picture1_2.bmp"}},
        {"PDF", {"Picture2.pdf"}, {"Picture2.bmp", "Picture2.jpg"}},
    };
    bool first = true;
    for (const Case& c : cases) {
        if (!first) {
            // The feeder is filled again as a user would.
            Refill();
            ASSERT_FALSE(HasFatalFailure());
        }
        TNetScanFm& w = first ? Window(c.format) : *form_;
        first = false;
        w.FileFmtComboBox1->SetText(c.format);
        w.ScanBtnClick();
        ASSERT_TRUE(UntilIdle()) << c.format;
        for (const auto& f : c.files) {
            EXPECT_TRUE(Exists(f)) << c.format << ": " << f;
        }
        for (const auto& f : c.gone) {
            EXPECT_FALSE(Exists(f)) << c.format << ": " << f;
        }
        EXPECT_EQ(w.NoteSText->Caption(), " 3 picture(s) were scanned.") << c.format;
        EXPECT_TRUE(w.PBtn->Enabled() && w.NBtn->Enabled()) << c.format;
        EXPECT_TRUE(w.TimeoutTimer->Enabled());
    }
    // BMP: the density stamped; JPEG: the JFIF density the resolution.
    for (const char* f : {"Picture.bmp", "Picture_2.bmp", "Picture_3.bmp"}) {
        EXPECT_EQ(ReadBmpDensity(Pictures(f)), 150) << f;
    }
    for (const char* f : {"Picture1.jpg", "Picture1_2.jpg", "Picture1_3.jpg"}) {
        EXPECT_EQ(ReadJfifDensity(Pictures(f)), 150) << f;
        const auto p = LoadJpegFile(Pictures(f));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->width, 118u);
        EXPECT_EQ(p->height, 177u);
    }
    const std::string pdf = Pictures("Picture2.pdf");
    const auto check = test_support::RunProgram("/usr/bin/qpdf", {"--check", pdf});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    const auto info = test_support::RunProgram("/usr/bin/pdfinfo", {"-f", "1", "-l", "3", "-box", pdf});
    EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
    for (int page = 1; page <= 3; ++page) {
        const std::string line =
            "Page    " + std::to_string(page) + " MediaBox:      0.00     0.00   118.00   177.00";
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
    }

    // The preview and picture information of the last group's first page.
    EXPECT_EQ(form_->InfoSText_Pixel->Caption(), "118 x 177 pixels");
    EXPECT_EQ(form_->InfoSText_Res->Caption(), "150 dpi");
    EXPECT_EQ(form_->InfoSText_Bits->Caption(), "24 bit(s)");
    EXPECT_EQ(form_->InfoSText_CM->Caption(), "1.9 x 2.9 cm");
    EXPECT_EQ(form_->InfoSText_FSize->Caption(), "61.2 KB");
    EXPECT_EQ(form_->IndexLabel->Caption(), "1");
    form_->PBtnClick();
    EXPECT_EQ(form_->IndexLabel->Caption(), "3") << "back from the first page is the last";
    form_->NBtnClick();
    EXPECT_EQ(form_->IndexLabel->Caption(), "1") << "on from the last page is the first";
    EXPECT_TRUE(ui_->Done());
}

TEST_F(TwainScanWindow, APdfScanLeavesTheUsersOwnFilesAlone) {
    Source({});
    const auto own = dir_ / "Documents" / "Picture.jpg";
    test_support::WriteText(own, "the user's own picture");
    TNetScanFm& w = Window("PDF");
    w.ScanBtnClick();
    ASSERT_TRUE(UntilIdle());
    EXPECT_TRUE(Exists("Picture.pdf"));
    EXPECT_EQ(test_support::ReadText(own), "the user's own picture");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Documents"), {}), 1)
        << "no page of the PDF is put among the user's documents";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "Pictures"), {}), 1);
    TNetScanFm* window = &w;
    vcl::TCloseAction action = vcl::TCloseAction::caHide;
    window->OnClose(window, action);
    EXPECT_TRUE(window->ScanJob.tempBase.empty() ||
                !std::filesystem::exists(window->ScanJob.tempBase + ".jpg"))
        << "the pages go with the window";
}

TEST_F(TwainScanWindow, ACancelMidBatchKeepsThePagesSoFar) {
    win::TwainSourceSpec spec;
    spec.cancelAtPage = 3;
    Source(spec);
    TNetScanFm& w = Window("JPG");
    w.ScanBtnClick();
    ASSERT_TRUE(UntilIdle());
    EXPECT_TRUE(Exists("Picture.jpg"));
    EXPECT_TRUE(Exists("Picture_2.jpg"));
    EXPECT_FALSE(Exists("Picture_3.jpg"));
    EXPECT_FALSE(Exists("Picture.bmp"));
    EXPECT_EQ(w.NoteSText->Caption(), " 2 picture(s) were scanned.");
    const auto journal = win::TwainJournal();
    EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const win::TwainCall& c) {
        return c.dat == win::DAT_PENDINGXFERS && c.msg == win::MSG_RESET;
    })) << "the pending transfers are reset";
    EXPECT_FALSE(win::TwainSourceOpen(kSource));
}

TEST_F(TwainScanWindow, ASourceThatFailsToEnableLeavesTheWindowIdle) {
    win::TwainSourceSpec spec;
    spec.refuseEnable = true;
    Source(spec);
    TNetScanFm& w = Window("JPG");
    w.ScanBtnClick();
    app_->ProcessMessages();
    EXPECT_TRUE(w.ScanBtn->Enabled());
    EXPECT_TRUE(w.CloseBtn->Enabled());
    EXPECT_TRUE(w.Enabled());
    EXPECT_TRUE(w.TimeoutTimer->Enabled());
    EXPECT_FALSE(win::TwainSourceOpen(kSource)) << "opened for the try, closed after it";
    EXPECT_FALSE(Exists("Picture.jpg"));
    EXPECT_TRUE(ui_->Done()) << "no message";
}

TEST_F(TwainScanWindow, TheIdleTimerGivesTheLockBackAfterThreeMinutes) {
    Source({});
    TNetScanFm& w = Window("JPG");
    // Time passes in keep-alive steps; each keep-alive is acknowledged before the next, as on a live link.
    const protocol::Ipv4Octets alpha{10, 77, 0, 10};
    for (int step = 0; step < 17; ++step) {
        clock_->Advance(10000);
        app_->ProcessMessages();
        ASSERT_TRUE(link_test::Eventually([&] {
            const auto stats = driver_->BusStatistics(alpha);
            return stats && stats->unacknowledged == 0;
        }));
    }
    clock_->Advance(9999);
    app_->ProcessMessages();
    EXPECT_TRUE(w.DeviceLocked) << "not before three minutes";
    EXPECT_TRUE(w.TimeoutTimer->Enabled());
    clock_->Advance(1);
    ASSERT_TRUE(link_test::Eventually([&] {
        app_->ProcessMessages();
        return !w.DeviceLocked;
    }));
    EXPECT_FALSE(w.TimeoutTimer->Enabled());
    EXPECT_TRUE(driver_->BusReady(alpha));
    // The server has no lock left to end: a second unlock is refused.
    EXPECT_FALSE(UnlockDevice(bus_, "3", 1, 0));
}

TEST(ScanTargets, BaseAndTypedNames) {
    EXPECT_EQ(ScanTargetBase("/home/u/a.jpg.folder/Picture.jpg"), "/home/u/a.jpg.folder/Picture");
    EXPECT_EQ(ScanTargetBase("/home/u/Picture.jpg.jpg"), "/home/u/Picture.jpg");
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
        EXPECT_FALSE(PlainPictureName(bad)) << bad;
    }
    EXPECT_TRUE(PlainPictureName("Holiday 2026"));
}

}  // namespace
