// The scan command from the main window against the simulated servers: the WIA road runs its passes until
// they are done, scans real pages and always gives its objects back, the TWAIN road shows the chooser and the
// scan window, the scanner is locked for the scan and unlocked afterwards, and never under a number the tree
// no longer has.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "link/device_class.h"
#include "scanning/net_wia.h"
#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "sharing/auto_connect.h"
#include "test_support/scratch.h"
#include "tree_test_support.h"
#include "vcl/input.h"
#include "win/com.h"
#include "win/device_model.h"
#include "win/known_folders.h"
#include "win/twain.h"
#include "win/wia.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kComputerName;

class ScanCommand : public shell_test::TreeFixture {
  protected:
    // The same servers, with alpha's scanner scanning pages.
    std::string ServersConfig() const override {
        std::string config = shell_test::kTwoServers;
        const std::string product = "product = Flatbed 1\n";
        const auto at = config.find(product);
        EXPECT_NE(at, std::string::npos);
        config.insert(at + product.size(), "function = scanner\n");
        return config;
    }

    void TearDown() override {
        win::RemoveWiaDevices();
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

    // The TWAIN road as a system without WIA first takes it: the user's folders in `dir`, the computer's
    // TWAIN manager with these sources for the scanner, the program started and the scanner connected.
    void StartOnTheTwainRoad(const test_support::ScratchFolder& dir,
                             std::initializer_list<const char*> sources) {
        win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                    (dir / "Pictures").string());
        win::InstallTwainManager(true);
        for (const char* name : sources) {
            win::TwainSourceSpec spec;
            spec.productName = name;
            spec.vendorId = 0x7a11;
            spec.productId = 0x0020;
            win::AddTwainSource(spec);
        }
        shell_test::ProgramSettings settings;
        settings.windowsVersion = win::testing::VersionAnswer::Of(5, 1);  // no WIA first
        StartAndSettle(true, settings);
        ConnectScanner();
    }

    // The scanner's WIA driver as Windows installs it, and its WIA device; the device's ID as the driver
    // lookup finds it.
    std::string InstallWiaScanner(win::WiaDialogChoice dialog) {
        EXPECT_TRUE(Devices().AddScannerSource("USB\\Vid_7A11&Pid_0020\\S-0001",
                                               {1, "Flatbed 1 WIA", "Flatbed 1 TWAIN", "usbscan"}));
        DeviceDriverInfo info;
        WhatInterface("7A11", "0020", "S-0001", true, &info);
        EXPECT_FALSE(info.WiaDeviceID.empty());
        win::WiaDeviceSpec spec;
        spec.deviceId = info.WiaDeviceID;
        spec.vendorId = 0x7a11;
        spec.productId = 0x0020;
        spec.dialog = dialog;
        win::InstallWiaDevice(spec);
        return info.WiaDeviceID;
    }

    // The WIA pages as a user goes through them for one page: JPEG chosen, Next, and the save page closed
    // once its page is in.
    void ExpectOneJpegPage() {
        Ui().Modal("NetWIASetFm", [&](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASetFm&>(form);
            page.FileFmtComboBox1->SetText("JPG");
            page.NextBtnClick();
        });
        Ui().Modal("NetWIASaveFm", [&](vcl::TForm& form) {
            auto& page = static_cast<TNetWIASaveFm&>(form);
            EXPECT_TRUE(PumpUntil([&] { return page.PassEnded(); }, 250));
            form.SetModalResult(vcl::mrCancel);
        });
    }

    // The scanner's WIA device ID as the driver lookup finds it; empty when it has no still-image driver.
    std::string WiaDeviceIdOfScanner() {
        DeviceDriverInfo info;
        WhatInterface("7A11", "0020", "S-0001", true, &info);
        return info.WiaDeviceID;
    }

    // Whether the WIA device manager creates that device now.
    static bool WiaCreates(const std::string& deviceId) {
        if (win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED) != win::S_OK) {
            return false;
        }
        win::ComPtr<win::IWiaDevMgr> manager;
        win::ComPtr<win::IWiaItem> root;
        const bool created = win::CoCreateInstance(win::CLSID_WiaDevMgr, nullptr, win::CLSCTX_LOCAL_SERVER,
                                                   win::IID_IWiaDevMgr, &manager) == win::S_OK &&
                             manager->CreateDevice(deviceId, &root) == win::S_OK;
        root.reset();
        manager.reset();
        win::CoUninitialize();
        return created;
    }

    // The sources the TWAIN manager lists now, each followed by ';'.
    static std::string TwainSourcesListed() {
        const win::HMODULE module = win::LoadLibraryA("TWAIN_32.DLL");
        const win::DSMENTRYPROC entry = win::GetDsmEntryAddress(module, "DSM_Entry");
        if (entry == nullptr) {
            return "no manager";
        }
        win::TW_IDENTITY app;
        std::uint32_t parent = 1;
        std::string out;
        if (entry(&app, nullptr, win::DG_CONTROL, win::DAT_PARENT, win::MSG_OPENDSM, &parent) ==
            win::TWRC_SUCCESS) {
            win::TW_IDENTITY id;
            for (auto rc = entry(&app, nullptr, win::DG_CONTROL, win::DAT_IDENTITY, win::MSG_GETFIRST, &id);
                 rc == win::TWRC_SUCCESS;
                 rc = entry(&app, nullptr, win::DG_CONTROL, win::DAT_IDENTITY, win::MSG_GETNEXT, &id)) {
                out += std::string(id.ProductName.data(),
                                   strnlen(id.ProductName.data(), id.ProductName.size())) +
                       ";";
            }
            entry(&app, nullptr, win::DG_CONTROL, win::DAT_PARENT, win::MSG_CLOSEDSM, &parent);
        }
        win::FreeLibrary(module);
        return out;
    }

    void DisconnectScanner() {
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
        MainFm->Action_UDSClickExecute(nullptr);
        MainFm->Action_Disconnect->Execute();
        ASSERT_TRUE(PumpUntil([&] {
            const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
            return d != nullptr && d->owner != kComputerName;
        }));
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
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    StartAndSettle();
    ConnectScanner();
    const std::string deviceId = InstallWiaScanner(win::WiaDialogChoice::Flatbed);
    struct Case {
        const char* name;
        win::WiaDialogChoice dialog;
        std::function<void()> script;
        std::vector<std::string> pages;  // in Pictures afterwards
    };
    const Case cases[] = {
        {"Back twice, then Cancel",
         win::WiaDialogChoice::Flatbed,
         [&] {
             Ui().Modal("NetWIASetFm", TNetWIASetFm::mrBack);
             Ui().Modal("NetWIASetFm", TNetWIASetFm::mrBack);
             Ui().Modal("NetWIASetFm", vcl::mrCancel);
         },
         {}},
        {"the device's dialog cancelled", win::WiaDialogChoice::Cancel, [] {}, {}},
        {"a page scanned", win::WiaDialogChoice::Flatbed, [&] { ExpectOneJpegPage(); }, {"Picture.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win::SetWiaDialogChoice(deviceId, c.dialog);
        c.script();
        const auto before = LockRequests().size();
        MainFm->Action_AConnectScanExecute(nullptr);
        EXPECT_TRUE(Ui().Done());
        const auto locks = LockRequests();
        ASSERT_EQ(locks.size(), before + 2);
        EXPECT_EQ(locks[before].substr(0, 29), "lock dev 2 seconds 1200 type ");
        EXPECT_NE(locks[before].find("type 1"), std::string::npos) << locks[before];
        EXPECT_EQ(locks[before + 1].rfind("unlock dev 2", 0), 0u) << locks[before + 1];
        EXPECT_EQ(HolderAtServer("alpha", 2), kComputerName) << "the claim stays";
        EXPECT_EQ(MainFm->SBtn_AConnectScan->Cursor, vcl::TCursor::crDefault);
        EXPECT_EQ(win::WiaObjectsAlive(), 0u);
        EXPECT_EQ(win::ComInitCount(), 0) << "COM is given back on every end";
        for (const auto& page : c.pages) {
            EXPECT_TRUE(std::filesystem::exists(dir / "Pictures" / page)) << page;
        }
    }
}

TEST_F(ScanCommand, NoUnlockWhenTheScannerCannotBeFoundAgain) {
    StartAndSettle();
    ConnectScanner();
    InstallWiaScanner(win::WiaDialogChoice::Flatbed);
    Ui().Modal("NetWIASetFm", [&](vcl::TForm& form) {
        std::string error;
        EXPECT_TRUE(Servers()->Bus().Unplug("alpha", "scanner", error)) << error;
        EXPECT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2") == nullptr; }));
        form.SetModalResult(vcl::mrCancel);
    });
    const auto before = LockRequests().size();
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    const auto locks = LockRequests();
    ASSERT_EQ(locks.size(), before + 1) << "the lock, and no unlock under the old number";
    EXPECT_EQ(locks.back().rfind("lock dev 2", 0), 0u);
    EXPECT_EQ(MainFm->SBtn_AConnectScan->Cursor, vcl::TCursor::crDefault);
}

TEST_F(ScanCommand, TheTwainRoadShowsTheChooserAndTheScanWindow) {
    test_support::ScratchFolder dir;
    StartOnTheTwainRoad(dir, {"Flatbed 1 TWAIN"});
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

// Nothing set up on the test's side: connecting the scanner installs its still-image driver with a WIA device
// that scans from it, the Scan command scans a page through it, and the device goes with the scanner.
TEST_F(ScanCommand, TheScannersOwnWiaDeviceScansAPageAndGoesWithTheScanner) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    StartAndSettle();
    EXPECT_EQ(WiaDeviceIdOfScanner(), "") << "no still-image driver before the scanner is connected here";
    ConnectScanner();
    const std::string deviceId = WiaDeviceIdOfScanner();
    ASSERT_FALSE(deviceId.empty());
    ASSERT_TRUE(WiaCreates(deviceId));
    // The user picks the flatbed in the device's own dialog: this scanner has no feeder.
    win::SetWiaDialogChoice(deviceId, win::WiaDialogChoice::Flatbed);
    ExpectOneJpegPage();
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    const auto page = dir / "Pictures" / "Picture.jpg";
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_GT(std::filesystem::file_size(page), 0u);
    EXPECT_EQ(win::WiaTransferJournal().size(), 1u);
    EXPECT_EQ(win::WiaObjectsAlive(), 0u);

    DisconnectScanner();
    EXPECT_FALSE(WiaCreates(deviceId)) << "the WIA device goes with the scanner's device node";
}

// Nobody chose what the scanner's own WIA dialog does, as on a user's computer: it scans from what the
// scanner has, here its flatbed (it has no feeder), and the page comes.
TEST_F(ScanCommand, TheScannersOwnWiaDialogScansFromWhatTheScannerHas) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    StartAndSettle();
    ConnectScanner();
    ASSERT_FALSE(WiaDeviceIdOfScanner().empty());
    ExpectOneJpegPage();
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    const auto journal = win::WiaTransferJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].result, win::S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir / "Pictures" / "Picture.jpg"));
}

// The same on the TWAIN road: with the computer's TWAIN manager and nothing set up on the test's side, the
// chooser lists the scanner's own source, its scan window scans a page from the flatbed, and the source goes
// with the scanner.
TEST_F(ScanCommand, TheScannersOwnTwainSourceScansAPageAndGoesWithTheScanner) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    win::InstallTwainManager(true);
    shell_test::ProgramSettings settings;
    settings.windowsVersion = win::testing::VersionAnswer::Of(5, 1);  // no WIA first
    StartAndSettle(true, settings);
    EXPECT_EQ(TwainSourcesListed(), "");
    ConnectScanner();
    EXPECT_EQ(TwainSourcesListed(), "Flatbed 1 TWAIN;");
    Ui().Modal("DataSrcDlg", [&](vcl::TForm& form) {
        auto& dlg = static_cast<TDataSrcDlg&>(form);
        ASSERT_EQ(dlg.Rows.size(), 1u);
        dlg.SelectRow(0);
        dlg.BtnOKClick();
        form.SetModalResult(vcl::mrOk);
    });
    std::string note;
    Ui().Modal("NetScanFm", [&](vcl::TForm& form) {
        auto& w = static_cast<TNetScanFm&>(form);
        w.FileFmtComboBox1->SetText("BMP");
        w.ScanBtnClick();
        EXPECT_TRUE(PumpUntil([&] { return !w.Saving() && w.ScanBtn->Enabled() && w.Enabled(); }, 400));
        note = w.NoteSText->Caption();
        w.SetModalResult(vcl::mrCancel);
    });
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    EXPECT_EQ(note, " 1 picture(s) were scanned.");
    std::vector<std::filesystem::path> pages;
    for (const auto& e : std::filesystem::directory_iterator(dir / "Pictures")) {
        pages.push_back(e.path());
    }
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].extension(), ".bmp");
    EXPECT_GT(std::filesystem::file_size(pages[0]), 54u) << "headers and rows";

    DisconnectScanner();
    EXPECT_EQ(TwainSourcesListed(), "") << "the source goes with the scanner's device node";
}

// The device's stored scan choices are read, and the source the user picks is kept: the stored TWAIN source
// is put first and selected, the user clicks another row and presses OK, and that one is stored; a stored WIA
// choice then takes the WIA road on a system that would otherwise offer the chooser.
TEST_F(ScanCommand, TheStoredScanChoicesAreReadAndTheChosenSourceKept) {
    test_support::ScratchFolder dir;
    StartOnTheTwainRoad(dir, {"Flatbed 1 TWAIN", "Flatbed 1 Other"});
    const vcl::TTreeNode* node = DeviceNode(kAlphaIp, "2");
    ASSERT_NE(node, nullptr);
    AutoConnectInfo key;
    key.ServerMAC = ServerOf(node->Parent())->macText;
    key.DeviceVid = DeviceOf(node)->vid;
    key.DevicePid = DeviceOf(node)->pid;
    key.DeviceSNo = DeviceOf(node)->serial;
    AutoConnectInfo stored = key;
    stored.ScanIndex = 2;
    stored.ScanNameTwain = "Flatbed 1 Other";
    stored.FaxName = "Office Fax";
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, stored));

    std::string first;
    Ui().Modal("DataSrcDlg", [&](vcl::TForm& form) {
        auto& dlg = static_cast<TDataSrcDlg&>(form);
        ASSERT_EQ(dlg.Rows.size(), 2u);
        first = dlg.Selected == 0 ? dlg.Rows[0].caption : std::string();
        EXPECT_TRUE(vcl::input::ChooseListItem(*dlg.SrcListView, 1));
        EXPECT_TRUE(vcl::input::Click(*dlg.BtnOK));
        EXPECT_EQ(form.ModalResult(), vcl::mrOk);
    });
    Ui().Modal("NetScanFm", [&](vcl::TForm& form) {
        EXPECT_EQ(static_cast<TNetScanFm&>(form).SrcLabel->Caption(), "Flatbed 1 TWAIN");
        form.SetModalResult(vcl::mrCancel);
    });
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
    EXPECT_EQ(first, "Flatbed 1 Other") << "the stored source first and selected";
    AutoConnectInfo back = key;
    ASSERT_TRUE(ReadDeviceReg(kAutoConnectBaseKey, back));
    EXPECT_EQ(back.ScanNameTwain, "Flatbed 1 TWAIN") << "the source the user picked is kept";
    EXPECT_EQ(back.ScanIndex, 2) << "the rest of the record stays";
    EXPECT_EQ(back.FaxName, "Office Fax");

    // The stored road: WIA, straight to its pages without the chooser.
    back.ScanIndex = 1;
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, back));
    ASSERT_FALSE(WiaDeviceIdOfScanner().empty()) << "the scanner's own WIA device";
    Ui().Modal("NetWIASetFm", vcl::mrCancel);
    MainFm->Action_AConnectScanExecute(nullptr);
    EXPECT_TRUE(Ui().Done());
}

}  // namespace
