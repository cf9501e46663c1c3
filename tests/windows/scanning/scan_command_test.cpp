// The scan command from the main window against the simulated servers: the WIA road runs its pages until
// they are done and always gives its objects back, the TWAIN road shows the chooser and the scan window, the
// scanner is locked for the scan and unlocked afterwards, and never under a number the tree no longer has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "test_support/scratch.h"
#include "tree_test_support.h"
#include "win/known_folders.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kComputerName;

class ScanCommand : public shell_test::TreeFixture {
  protected:
    void TearDown() override {
        InitWIA = [] {};
        ScanWIA = [](const std::string&) { return -1; };
        CloseWIA = [] {};
        win::RemoveTwainSources();
        win::InstallTwainManager(false);
        win::SetKnownFoldersForTest("", "", "");
        shell_test::TreeFixture::TearDown();
    }

    // The scanner (alpha 2) connected here from the tree.
    void ConnectScanner() {
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
        MainFm->Action_UDSClickExecute(nullptr);
        MainFm->Action_Connect->Execute();
        ASSERT_TRUE(PumpUntil([&] {
            const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
            return d != nullptr && d->owner == kComputerName;
        }));
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
    }

    // What the server was asked about locks of device 2, in order.
    std::vector<std::string> LockRequests() {
        std::vector<std::string> out;
        for (const auto& e : Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
            if (e.host == kComputerName &&
                (e.detail.rfind("lock dev 2", 0) == 0 || e.detail.rfind("unlock dev 2", 0) == 0)) {
                out.push_back(e.detail);
            }
        }
        return out;
    }
};

TEST_F(ScanCommand, TheWiaRoadEndsWithItsObjectsGivenBackWhateverTheResult) {
    StartAndSettle();
    ConnectScanner();
    for (const int last : {-1, 0, 7}) {
        SCOPED_TRACE("last result " + std::to_string(last));
        int runs = 0;
        int closes = 0;
        std::string deviceId = "(none)";
        InitWIA = [] {};
        ScanWIA = [&](const std::string& id) {
            deviceId = id;
            return ++runs < 3 ? 1 : last;
        };
        CloseWIA = [&] { ++closes; };
        const auto before = LockRequests().size();
        MainFm->Action_AConnectScanExecute(nullptr);
        EXPECT_EQ(runs, 3) << "called again while it answers 1";
        EXPECT_EQ(closes, 1);
        const auto locks = LockRequests();
        ASSERT_EQ(locks.size(), before + 2);
        EXPECT_EQ(locks[before].substr(0, 29), "lock dev 2 seconds 1200 type ");
        EXPECT_NE(locks[before].find("type 1"), std::string::npos) << locks[before];
        EXPECT_EQ(locks[before + 1].rfind("unlock dev 2", 0), 0u) << locks[before + 1];
        EXPECT_EQ(HolderAtServer("alpha", 2), kComputerName) << "the claim stays";
        EXPECT_EQ(MainFm->SBtn_AConnectScan->Cursor, vcl::TCursor::crDefault);
    }
    EXPECT_TRUE(Ui().Done());
}

TEST_F(ScanCommand, NoUnlockWhenTheScannerCannotBeFoundAgain) {
    StartAndSettle();
    ConnectScanner();
    ScanWIA = [&](const std::string&) {
        std::string error;
        EXPECT_TRUE(Servers()->Bus().Unplug("alpha", "scanner", error)) << error;
        EXPECT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2") == nullptr; }));
        return -1;
    };
    const auto before = LockRequests().size();
    MainFm->Action_AConnectScanExecute(nullptr);
    const auto locks = LockRequests();
    ASSERT_EQ(locks.size(), before + 1) << "the lock, and no unlock under the old number";
    EXPECT_EQ(locks.back().rfind("lock dev 2", 0), 0u);
    EXPECT_EQ(MainFm->SBtn_AConnectScan->Cursor, vcl::TCursor::crDefault);
}

TEST_F(ScanCommand, TheTwainRoadShowsTheChooserAndTheScanWindow) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    win::InstallTwainManager(true);
    win::TwainSourceSpec spec;
    spec.productName = "Flatbed 1 TWAIN";
    spec.vendorId = 0x7a11;
    spec.productId = 0x0020;
    win::AddTwainSource(spec);
    shell_test::ProgramSettings settings;
    settings.windowsVersion = win::testing::VersionAnswer::Of(5, 1);  // no WIA first
    StartAndSettle(true, settings);
    ConnectScanner();
    std::string listed;
    Ui().Modal("DataSrcDlg", [&](vcl::TForm& form) {
        auto& dlg = static_cast<TDataSrcDlg&>(form);
        for (const auto& r : dlg.Rows) {
            listed += r.caption + ";";
        }
        dlg.SelectRow(0);
        dlg.BtnOKClick();
        form.SetModalResult(vcl::mrOk);
    });
    bool lockedInWindow = false;
    Ui().Modal("NetScanFm", [&](vcl::TForm& form) {
        auto& w = static_cast<TNetScanFm&>(form);
        lockedInWindow = w.DeviceLocked && w.TimeoutTimer->Enabled() && w.DeviceNumber == "2";
        EXPECT_EQ(w.SrcLabel->Caption(), "Flatbed 1 TWAIN");
        w.SetModalResult(vcl::mrCancel);
    });
    const auto before = LockRequests().size();
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    EXPECT_EQ(listed, "Flatbed 1 TWAIN;");
    EXPECT_TRUE(lockedInWindow) << "the window holds the lock the command took";
    const auto locks = LockRequests();
    ASSERT_EQ(locks.size(), before + 2);
    EXPECT_EQ(locks[before + 1].rfind("unlock dev 2", 0), 0u) << "given back when the window closed";
    EXPECT_FALSE(NetScanFm->DeviceLocked);

    // A cancelled chooser gives the lock back too.
    Ui().Modal("DataSrcDlg", vcl::mrCancel);
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    const auto after = LockRequests();
    ASSERT_EQ(after.size(), before + 4);
    EXPECT_EQ(after.back().rfind("unlock dev 2", 0), 0u);
}

}  // namespace
