// The TWAIN road of a scan: the scan window with its TWAIN component takes a batch of feeder pages from the
// simulated scanner through the bus driver and the TWAIN source, and saves them as BMP, JPEG or one PDF.

#include <gtest/gtest.h>

#include "core/lang_strings.h"
#include "runtime/clock.h"
#include "scanning/scan_forms.h"
#include "test_support/run_program.h"
#include "test_support/scratch.h"
#include "twain_window_fixture.h"
#include "vcl/input.h"
#include "vcl/ui_script.h"
#include "win/known_folders.h"
#include "win/scanner_device.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "runtime/message_loop.h"
#include "win/global_memory.h"

namespace {

using scanning_test::kTwainSource;
// What the window says when a page failed to come.
constexpr const char* kNoPicture =
    "No picture came from the scanner: the page it sent could not be read, or did not arrive in time. "
    "Nothing was saved of that page.";

class TwainScanWindow : public scanning_test::TwainWindowOnBus {
  protected:
    // A source that scans one flatbed page a pass.
    static win::TwainSourceSpec Flatbed(std::uint16_t dpi = 150) {
        win::TwainSourceSpec spec;
        spec.feeder = false;
        spec.dpi = dpi;
        return spec;
    }

    // The results of the page transfers the source was asked for, in order.
    static std::vector<win::TW_UINT16> Transfers() {
        std::vector<win::TW_UINT16> out;
        for (const auto& c : win::TwainJournal()) {
            if (c.dg == win::DG_IMAGE && c.dat == win::DAT_IMAGENATIVEXFER) {
                out.push_back(c.result);
            }
        }
        return out;
    }
    std::vector<std::string> PictureFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "Pictures")) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Pictures(const std::string& name) const { return (dir_ / "Pictures" / name).string(); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Pictures(name)); }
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
    EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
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
    EXPECT_FALSE(win::TwainSourceOpen(kTwainSource)) << "opened for the try, closed after it";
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

// A hostile scanner's headers, each followed by 32 bytes, end to end through the window and its source: the
// page is refused as a failed transfer, nothing is written, the window is given back, and the user is told
// why no picture came.
TEST_F(TwainScanWindow, AHeaderBeyondThePageBoundEndsTheScanWithoutHarm) {
    Source({});
    TNetScanFm& w = Window("BMP");
    for (const sim_test::ScanPageSize& c : sim_test::kHostileScanPageSizes) {
        SCOPED_TRACE(c.Text());
        win::ClearTwainJournal();
        Feed(sim_test::ScanPageStart({protocol::kScanResultOk, c.depth, c.width, c.height, 150}, 32));
        ui_->MessageBox(kNoPicture);
        w.ScanBtnClick();
        ASSERT_TRUE(UntilIdle());
        EXPECT_TRUE(ui_->Done()) << "the user is told why no picture came";
        EXPECT_EQ(w.NoteSText->Caption(), kNoPicture);
        EXPECT_EQ(Transfers(), std::vector<win::TW_UINT16>{win::TWRC_FAILURE});
        EXPECT_TRUE(PictureFiles().empty());
        EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
    }
    EXPECT_TRUE(ui_->Done());
}

// A scanner that never ends its page (a header, 100 bytes of the picture, then nothing): the user's Cancel in
// the source's progress dialog ends it at once, and without one the page is given up after the bound of
// silence; both on the virtual clock, and the window is given back either way.
TEST_F(TwainScanWindow, APageThatNeverEndsIsCancelledOrGivenUp) {
    Source({});
    TNetScanFm& w = Window("BMP");
    struct Case {
        const char* name;
        std::uint32_t cancelAtMs;  // 0: the user waits
        win::TW_UINT16 transfer;
        std::uint64_t endsAfterMs;
    };
    const Case cases[] = {
        {"the user cancels", 5000, win::TWRC_CANCEL, 5000},
        {"the user waits", 0, win::TWRC_FAILURE, win::kScanSilenceMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::ClearTwainJournal();
        Feed(sim_test::ScanPageStart({protocol::kScanResultOk, 24, 118, 177, 150}, 100));
        if (c.cancelAtMs == 0) {
            ui_->MessageBox(kNoPicture);
        }
        std::optional<bool> pressed;
        runtime::Timer user([&] { pressed = pressed.value_or(false) || win::CancelTwainSourceTransfer(); },
                            c.cancelAtMs, c.cancelAtMs != 0);
        const std::uint64_t start = clock_->Now();
        w.ScanBtnClick();
        app_->ProcessMessages();  // the batch runs in the component's hook
        const std::uint64_t took = clock_->Now() - start;
        user.SetEnabled(false);
        ASSERT_TRUE(UntilIdle());
        if (c.cancelAtMs != 0) {
            EXPECT_EQ(pressed, std::optional<bool>(true)) << "Cancel was pressed while the page was coming";
        }
        EXPECT_EQ(Transfers(), std::vector<win::TW_UINT16>{c.transfer});
        EXPECT_GE(took, c.endsAfterMs);
        EXPECT_LT(took, c.endsAfterMs + 1000);
        EXPECT_TRUE(PictureFiles().empty());
        EXPECT_TRUE(w.TimeoutTimer->Enabled());
    }
    // The scanner's own next page comes whole.
    w.ScanBtnClick();
    ASSERT_TRUE(UntilIdle());
    EXPECT_EQ(PictureFiles(), (std::vector<std::string>{"Picture.bmp", "Picture_2.bmp", "Picture_3.bmp"}));
    EXPECT_TRUE(ui_->Done());
}

// A scanner that trickles (a normal page header, then 64 bytes every 20 s: never silent for the bound of
// silence, a page in hours), the window shown modally as the main window shows it. The user's Close, or the
// window's close box, 10 s into the page, end the page at once (cancelled in the source's progress dialog)
// and close the window; a user who waits sees the page given up at the bound of a whole page and is told
// why no picture came. The source is closed either way.
TEST_F(TwainScanWindow, ATricklingPageEndsWithCloseOrAtTheBoundOfAPage) {
    win::TwainSourceSpec spec;
    spec.feeder = false;
    Source(spec);
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().SetScannerTrickle("alpha", "scanner", {64, 20000}, error)) << error;
    TNetScanFm& w = Prepare();
    struct Case {
        const char* name;
        std::function<void()> user;  // 10 s into the page; none: the user waits
        win::TW_UINT16 transfer;
    };
    const Case cases[] = {
        {"Close", [&] { EXPECT_TRUE(vcl::input::Click(*w.CloseBtn)); }, win::TWRC_CANCEL},
        {"the close box", [&] { w.Close(); }, win::TWRC_CANCEL},
        {"the user waits", nullptr, win::TWRC_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::ClearTwainJournal();
        std::uint64_t took = 0;
        ui_->Modal("NetScanFm", [&](vcl::TForm& form) {
            w.FileFmtComboBox1->SetText("BMP");
            runtime::Timer user(
                [&] {
                    if (c.user) {
                        c.user();
                    }
                },
                10000, true);
            const std::uint64_t start = clock_->Now();
            w.ScanBtnClick();
            app_->ProcessMessages();  // the page comes in the component's hook
            took = clock_->Now() - start;
            user.SetEnabled(false);
            EXPECT_TRUE(UntilIdle());
            if (!c.user) {
                form.SetModalResult(vcl::mrCancel);
            }
        });
        if (!c.user) {
            ui_->MessageBox(kNoPicture);
        }
        EXPECT_EQ(w.ShowModal(), vcl::mrCancel);
        EXPECT_TRUE(ui_->Done());
        EXPECT_EQ(Transfers(), std::vector<win::TW_UINT16>{c.transfer});
        if (c.user) {
            EXPECT_GE(took, 10000u);
            EXPECT_LT(took, 10000 + win::kScanSilenceMs / 2) << "the page ended when the user left";
        } else {
            EXPECT_GE(took, win::kScanPageMs);
            EXPECT_LT(took, win::kScanPageMs + 2000);
            EXPECT_EQ(w.NoteSText->Caption(), kNoPicture);
        }
        EXPECT_TRUE(PictureFiles().empty());
        EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
    }
}

// The window shown without a modal run (as portavo-scan-demo shows it) and closed while a page trickles: the
// close ends the page first, never closing the source under its transfer; the batch's end closes it.
TEST_F(TwainScanWindow, AWindowClosedWhileAPageComesEndsThePageFirst) {
    win::TwainSourceSpec spec;
    spec.feeder = false;
    Source(spec);
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().SetScannerTrickle("alpha", "scanner", {64, 20000}, error)) << error;
    TNetScanFm& w = Window("BMP");
    bool closedInTransfer = false;
    runtime::Timer user(
        [&] {
            closedInTransfer = w.SvTwain->IsTransferring();
            w.Close();
        },
        10000, true);
    const std::uint64_t start = clock_->Now();
    w.ScanBtnClick();
    app_->ProcessMessages();  // the page comes in the component's hook
    const std::uint64_t took = clock_->Now() - start;
    user.SetEnabled(false);
    EXPECT_TRUE(closedInTransfer);
    EXPECT_EQ(Transfers(), std::vector<win::TW_UINT16>{win::TWRC_CANCEL});
    EXPECT_LT(took, 10000 + win::kScanSilenceMs / 2) << "the page ended with the close";
    const auto journal = win::TwainJournal();
    const auto transfer = std::find_if(journal.begin(), journal.end(), [](const win::TwainCall& c) {
        return c.dat == win::DAT_IMAGENATIVEXFER;
    });
    const auto closed = std::find_if(journal.begin(), journal.end(), [](const win::TwainCall& c) {
        return c.dat == win::DAT_IDENTITY && c.msg == win::MSG_CLOSEDS;
    });
    ASSERT_NE(closed, journal.end()) << "the source is closed";
    EXPECT_GT(closed - transfer, 0) << "after the page's transfer, never under it";
    EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
    EXPECT_TRUE(PictureFiles().empty());
    EXPECT_TRUE(ui_->Done());
}

// A file of the user's that comes to a page's name after the group was named is never written over: the
// batch ends before that page, the pages before it are saved, and the user is told which file it was.
TEST_F(TwainScanWindow, AFileThatComesToAPageNameStaysTheUsers) {
    Source({});
    TNetScanFm& w = Window("JPG");
    ui_->MessageBox("Picture_2.bmp");
    w.ScanBtnClick();
    ASSERT_EQ(w.ScanJob.target, Pictures("Picture.jpg"));
    test_support::WriteText(Pictures("Picture_2.bmp"), "the user's own");
    ASSERT_TRUE(UntilIdle());
    EXPECT_TRUE(ui_->Done());
    EXPECT_EQ(test_support::ReadText(Pictures("Picture_2.bmp")), "the user's own");
    EXPECT_EQ(PictureFiles(), (std::vector<std::string>{"Picture.jpg", "Picture_2.bmp"}));
    EXPECT_EQ(w.NoteSText->Caption(),
              " 1 picture(s) were scanned. Can't save file : " + Pictures("Picture_2.bmp"));
    EXPECT_EQ(Transfers().size(), 2u) << "no page scanned after the one that could not be written";
    const auto state = (*sim_)->Bus().UsbState("alpha", "scanner");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->feederPages, 1) << "the third page stays in the feeder";
    EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
}

// A folder that is not there: no page can be written, and the window is given back with the target named.
TEST_F(TwainScanWindow, NoPageWrittenGivesTheWindowBackWithTheTarget) {
    Source({});
    TNetScanFm& w = Window("JPG");
    const std::string gone = (dir_ / "gone").string() + "/";
    w.FilePathEdit->SetText(gone);
    ui_->MessageBox("Can't save file :\n\n" + gone + "Picture.jpg");
    w.ScanBtnClick();
    ASSERT_TRUE(UntilIdle()) << "the window is given back";
    EXPECT_TRUE(ui_->Done());
    EXPECT_TRUE(w.CloseBtn->Enabled());
    EXPECT_TRUE(w.TimeoutTimer->Enabled());
    EXPECT_EQ(w.NoteSText->Caption(), "Can't save file : " + gone + "Picture.jpg");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
    EXPECT_FALSE(win::TwainSourceOpen(kTwainSource));
}

// The group's name meets no file that is there under any name a page of it takes; names that only look alike
// do not count.
TEST_F(TwainScanWindow, AGroupNameMeetsNoFileOfItsPages) {
    Source(Flatbed());
    TNetScanFm& w = Window("JPG");
    struct Case {
        const char* existing;
        const char* format;
        const char* target;
    };
    const Case cases[] = {
        {"Picture_2.jpg", "JPG", "Picture1.jpg"},  // the user's file named like a later page
        {"Picture_17.bmp", "BMP", "Picture1.bmp"},
        {"Picture_2.bmp", "JPG", "Picture1.jpg"},  // a JPEG group's pages are BMP files first
        {"Picture_x2.jpg", "JPG", "Picture.jpg"},  // no page's name
        {"Picture_2.jpg", "PDF", "Picture.pdf"},   // a PDF's pages lie elsewhere
        {"Picture.bmp", "PDF", "Picture1.pdf"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.existing) + " " + c.format);
        const auto folder = dir_ / ("case" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        test_support::WriteText(folder / c.existing, "the user's own");
        w.FilePathEdit->SetText(folder.string() + "/");
        w.FileFmtComboBox1->SetText(c.format);
        w.ScanBtnClick();
        EXPECT_EQ(w.ScanJob.target, (folder / c.target).string());
        ASSERT_TRUE(UntilIdle());
        EXPECT_TRUE(std::filesystem::exists(folder / c.target));
        EXPECT_EQ(test_support::ReadText(folder / c.existing), "the user's own");
    }
    EXPECT_TRUE(ui_->Done());
}

// The preview shows a JPEG or PDF page at its own size: a page that fits at 100 %, and a larger one fitted at
// the scale of its real size; Actual Size gives the page's size.
TEST_F(TwainScanWindow, ThePreviewScalesAgainstThePagesOwnSize) {
    struct Case {
        const char* format;
        std::uint16_t dpi;
        int width, height;  // of the page
        int fitWidth, fitHeight, fitScale;
    };
    const Case cases[] = {
        {"JPG", 150, 118, 177, 118, 177, 100},
        {"PDF", 600, 472, 708, 266, 400, 56},  // the panel leaves 420 x 400
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        win::RemoveTwainSources();
        Source(Flatbed(c.dpi));
        TNetScanFm& w = form_ != nullptr ? *form_ : Window(c.format);
        w.FileFmtComboBox1->SetText(c.format);
        w.ScanBtnClick();
        ASSERT_TRUE(UntilIdle());
        EXPECT_EQ(w.InfoSText_Pixel->Caption(),
                  std::to_string(c.width) + " x " + std::to_string(c.height) + " pixels");
        EXPECT_EQ(w.ScanImage->Width(), c.fitWidth);
        EXPECT_EQ(w.ScanImage->Height(), c.fitHeight);
        EXPECT_EQ(w.ScaleLabel->Caption(), std::to_string(c.fitScale) + " %");
        w.ActualTBtnClick();
        EXPECT_EQ(w.ScanImage->Width(), c.width);
        EXPECT_EQ(w.ScanImage->Height(), c.height);
        EXPECT_EQ(w.ScaleLabel->Caption(), "100 %");
    }
    EXPECT_TRUE(ui_->Done());
}

// A source's resolution the window cannot take is set to 600 before the page comes: above 600 with 1, 8 or
// 24 bits a pixel, from 600 on with any other depth (a page of such a depth is then refused by the scanner,
// which ends the scan as a failed transfer).
TEST_F(TwainScanWindow, AResolutionTheWindowCannotTakeIsSetTo600FirstByDepth) {
    struct Case {
        const char* what;
        std::uint16_t dpi;
        std::uint8_t depth;
        bool set;
    };
    const Case cases[] = {
        {"1200 dpi, 8 bits", 1200, 8, true},   {"600 dpi, 8 bits", 600, 8, false},
        {"600 dpi, 1 bit", 600, 1, false},     {"600 dpi, 16 bits", 600, 16, true},
        {"1200 dpi, 16 bits", 1200, 16, true}, {"300 dpi, 16 bits", 300, 16, false},
    };
    const auto setsOf = [](win::TW_UINT16 capability) {
        const auto journal = win::TwainJournal();
        return std::count_if(journal.begin(), journal.end(), [&](const win::TwainCall& c) {
            return c.dat == win::DAT_CAPABILITY && c.msg == win::MSG_SET && c.capability == capability;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::RemoveTwainSources();
        win::TwainSourceSpec spec = Flatbed(c.dpi);
        spec.depth = c.depth;
        Source(spec);
        TNetScanFm& w = form_ != nullptr ? *form_ : Window("BMP");
        win::ClearTwainJournal();
        if (c.depth == 16) {
            ui_->MessageBox(kNoPicture);  // the scanner refuses the depth
        }
        w.ScanBtnClick();
        ASSERT_TRUE(UntilIdle());
        EXPECT_EQ(setsOf(win::ICAP_XRESOLUTION), c.set ? 1 : 0);
        EXPECT_EQ(setsOf(win::ICAP_YRESOLUTION), c.set ? 1 : 0);
        if (c.depth == 8) {
            // The page came at the resolution the source was left with.
            const int dpi = c.set ? 600 : c.dpi;
            EXPECT_EQ(w.InfoSText_Res->Caption(), std::to_string(dpi) + " dpi");
        }
    }
    EXPECT_TRUE(ui_->Done());
}

// Each page's image is freed once, by the window that took it: closing and destroying the window frees no
// handle again, and none is left.
TEST_F(TwainScanWindow, EachPagesImageIsFreedOnce) {
    Source(Flatbed());
    const std::size_t blocks = win::GlobalBlocksInUse();
    const std::size_t unknownFrees = win::GlobalFreesOfUnknownHandles();
    TNetScanFm& w = Window("BMP");
    w.ScanBtnClick();
    ASSERT_TRUE(UntilIdle());
    ASSERT_TRUE(Exists("Picture.bmp"));
    w.Close();
    form_ = nullptr;
    ui_.reset();
    app_.reset();  // the window and its TWAIN component go
    EXPECT_EQ(win::GlobalFreesOfUnknownHandles(), unknownFrees) << "a handle freed twice";
    EXPECT_EQ(win::GlobalBlocksInUse(), blocks) << "a page's image left";
}

}  // namespace
