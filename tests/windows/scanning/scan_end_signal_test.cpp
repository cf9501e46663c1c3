// SIGTERM in the middle of a page, on each road the scan command takes: the scanner trickles (a normal page
// header, then 64 bytes every 20 s: never silent for the bound of silence, a page in hours). The signal
// closes the scan window or page as its Close would, the page ends at once, and the program ends through its
// shutdown, with the scanner unlocked and released at its server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/message_loop.h"
#include "scanning/net_wia.h"
#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"
#include "tree_test_support.h"
#include "vcl/end_signals.h"
#include "win/known_folders.h"
#include "win/scanner_device.h"
#include "win/twain.h"
#include "win/wia.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kComputerName;

class ScanEndSignal : public shell_test::TreeFixture, public testing::WithParamInterface<const char*> {
  protected:
    // The same servers, with alpha's scanner scanning pages, slowly.
    std::string ServersConfig() const override {
        std::string config = shell_test::kTwoServers;
        const std::string product = "product = Flatbed 1\n";
        const auto at = config.find(product);
        EXPECT_NE(at, std::string::npos);
        config.insert(at + product.size(), "function = scanner\nscan_trickle = 64 20000\n");
        return config;
    }
    void TearDown() override {
        win::RemoveWiaDevices();
        win::RemoveTwainSources();
        win::InstallTwainManager(false);
        win::SetKnownFoldersForTest("", "", "");
        shell_test::TreeFixture::TearDown();
    }
    bool Twain() const { return std::string(GetParam()) == "TWAIN"; }

    // The last page transfer asked of the road's source, and its result.
    std::string LastTransfer() const {
        if (Twain()) {
            std::string last = "none";
            for (const auto& c : win::TwainJournal()) {
                if (c.dg == win::DG_IMAGE && c.dat == win::DAT_IMAGENATIVEXFER) {
                    last = c.result == win::TWRC_CANCEL ? "cancelled" : "result " + std::to_string(c.result);
                }
            }
            return last;
        }
        const auto journal = win::WiaTransferJournal();
        return journal.empty()                         ? "none"
               : journal.back().result == win::S_FALSE ? "cancelled"
                                                       : "result " + std::to_string(journal.back().result);
    }
};

TEST_P(ScanEndSignal, EndsThePageAndThenTheProgram) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    shell_test::ProgramSettings settings;
    if (Twain()) {
        win::InstallTwainManager(true);
        settings.windowsVersion = win::testing::VersionAnswer::Of(5, 1);  // no WIA first
    }
    StartAndSettle(true, settings);
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
    MainFm->Action_UDSClickExecute(nullptr);
    MainFm->Action_Connect->Execute();
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
        return d != nullptr && d->owner == kComputerName;
    }));
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));

    const vcl::EndOnSignals ends;
    // 10 s into the page (the WIA page begins a second after it shows), the program is asked to end. The
    // virtual clock stands still until the request has reached the program's loop, as real time would not
    // run ahead of it.
    std::uint64_t signalledAt = 0;
    runtime::Timer signal(
        [&] {
            signal.SetEnabled(false);
            signalledAt = Clock().Now();
            ASSERT_EQ(std::raise(SIGTERM), 0);
            EXPECT_TRUE(test_support::WaitUntil(
                [&] {
                    runtime::ProcessMessages();
                    return ends.Served() == 1;
                },
                std::chrono::seconds(30), std::chrono::milliseconds(5)));
        },
        10000);
    std::string pageAtSignal;
    const auto leftBySignal = [&](vcl::TForm& form) {
        EXPECT_TRUE(PumpUntil([&] { return form.ModalResult() != vcl::mrNone; }))
            << form.Name << " stayed open: the end never reached it";
        EXPECT_FALSE(MainFm->ShutdownDone()) << "the shutdown ran under an open " << form.Name;
        pageAtSignal = LastTransfer();
    };
    if (Twain()) {
        Ui().Modal("DataSrcDlg", [&](vcl::TForm& form) {
            auto& dlg = static_cast<TDataSrcDlg&>(form);
            ASSERT_EQ(dlg.Rows.size(), 1u);
            dlg.SelectRow(0);
            dlg.BtnOKClick();
            form.SetModalResult(vcl::mrOk);
        });
        Ui().Modal("NetScanFm", [&](vcl::TForm& form) {
            auto& w = static_cast<TNetScanFm&>(form);
            w.FileFmtComboBox1->SetText("BMP");
            signal.SetEnabled(true);
            w.ScanBtnClick();
            leftBySignal(form);
        });
    } else {
        Ui().Modal("NetWIASetFm", [&](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASetFm&>(form);
            page.FileFmtComboBox1->SetText("BMP");
            page.NextBtnClick();
        });
        Ui().Modal("NetWIASaveFm", [&](vcl::TForm& form) {
            signal.SetEnabled(true);
            leftBySignal(form);
        });
    }
    MainFm->Action_AConnectScanExecute(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated(); }));
    const std::uint64_t endedAfter = Clock().Now() - signalledAt;

    EXPECT_EQ(ends.Served(), 1);
    EXPECT_TRUE(MainFm->ShutdownDone());
    EXPECT_TRUE(Ui().Done());
    EXPECT_NE(signalledAt, 0u);
    EXPECT_EQ(pageAtSignal, "cancelled") << "the page ended as the user's Cancel ends it";
    EXPECT_LT(endedAfter, win::kScanSilenceMs) << "long before any bound of the page";
    // The scan's lock given back, then the scanner released by the shutdown.
    std::vector<std::string> requests;
    for (const auto& e : Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
        for (const char* what : {"lock dev 2", "unlock dev 2", "release dev 2"}) {
            if (e.host == kComputerName && e.detail.rfind(what, 0) == 0) {
                requests.push_back(std::string(what).substr(0, std::string(what).find(' ')));
            }
        }
    }
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "unlock");
    EXPECT_EQ(requests.back(), "release");
    EXPECT_EQ(HolderAtServer("alpha", 2), "") << "released";
    for (const auto& d : Servers()->Bus().Devices("alpha")) {
        if (d.number == 2) {
            EXPECT_EQ(d.lockCounter, 0) << "unlocked";
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "Pictures"));
}

INSTANTIATE_TEST_SUITE_P(Roads, ScanEndSignal, testing::Values("WIA", "TWAIN"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
