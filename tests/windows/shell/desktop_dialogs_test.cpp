// portavo's dialogs on a real X server, bare and with a window manager, each opened by the user's click as a
// user opens it: the request window (Request to Connect), the network-printing window (Set Printer in a
// server's menu), the login and settings windows (a double click on a server of another subnet), and the
// source chooser and scan window (Network Scanner). Each shows its labels on the screen.
#include <QMenu>
#include <QToolButton>

#include "desktop_fixture.h"

namespace shell_test {
namespace {

TEST_F(DesktopWindows, RequestToConnectOpensTheRequestWindowWithItsLabels) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    // Another computer connected the scanner by hand: this one may ask for it.
    sim_test::BusHost holder("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(holder.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(holder.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(holder.Send(protocol::BusLockDevice{2, 3600, 2}));
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
        return d != nullptr && d->lockType == 2;
    }));
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "2")));
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_Request));
    ASSERT_TRUE(PumpUntil([&] { return RequestDlg->Visible(); }))
        << "the click on Request never reached the program";
    QWidget* dialog = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        backend_->Sync();
        dialog = backend_->WindowOf(*RequestDlg);
        return dialog != nullptr && OnScreen(*dialog);
    }));
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Please wait for the reply...");
    EXPECT_EQ(RequestDlg->Label_RemoteUser->Caption(), "OTHER-PC");
    EXPECT_GE(ExpectLabelsShown(*RequestDlg, *dialog, Shot(*dialog)), 7);
    SavePicture("request-window", {window_, dialog});

    // Its Cancel, clicked, withdraws the request and closes it.
    screen_->Click(MiddleOf(*WidgetOf(RequestDlg->Btn_Cancel)));
    ASSERT_TRUE(PumpUntil([&] { return !RequestDlg->Visible(); }));
    EXPECT_EQ(events_->Of(static_cast<std::uint32_t>(window_->winId())).maps, 1);
}

TEST_F(DesktopWindows, SetPrinterFromAServersMenuOpensTheNetworkPrintingWindowWithItsLabels) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QTreeWidgetItem* alpha = ItemOf(ServerNode(kAlphaIp));
    ASSERT_NE(alpha, nullptr);
    screen_->Click(RowOnScreen(alpha), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        backend_->Sync();
        menu = backend_->ShownPopup(*MainFm->PopupMenu_ForServer);
        return menu != nullptr && OnScreen(*menu);
    })) << "the right click never opened the server's menu";
    QAction* setPrinter = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == "Set Printer") {
            setPrinter = a;
        }
    }
    ASSERT_NE(setPrinter, nullptr);
    ASSERT_TRUE(setPrinter->isEnabled() && setPrinter->isVisible());
    SavePicture("server-menu", {window_, menu});

    bool labelsSeen = false;
    Meanwhile({
        [&] {
            backend_->Sync();
            QWidget* dialog = backend_->WindowOf(*AddPrinterForm);
            if (dialog == nullptr || !AddPrinterForm->Visible() || !OnScreen(*dialog)) {
                return false;
            }
            EXPECT_GE(ExpectLabelsShown(*AddPrinterForm, *dialog, Shot(*dialog)), 3);
            labelsSeen = true;
            SavePicture("network-printing-window", {window_, dialog});
            screen_->Click(MiddleOf(*backend_->WidgetOf(*AddPrinterForm->CloseBtn)));
            return true;
        },
    });
    screen_->Click(menu->mapToGlobal(menu->actionGeometry(setPrinter).center()));
    ASSERT_TRUE(PumpUntil([&] { return StepsDone() && !AddPrinterForm->Visible(); }, 20, 60s));
    EXPECT_TRUE(labelsSeen);
}

TEST_F(DesktopWindows, ADoubleClickOnAServerOfAnotherSubnetOpensTheLoginAndSettingsWindowsWithTheirLabels) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    // alpha as the tree shows a server of another subnet; no rebuild takes that back meanwhile.
    MainFm->bIgnoreBusListEvent = 1;
    ServerOf(ServerNode(kAlphaIp))->location = "0";
    QTreeWidgetItem* alpha = ItemOf(ServerNode(kAlphaIp));
    ASSERT_NE(alpha, nullptr);

    bool settingsSeen = false;
    Meanwhile(
        {
            [&] {
                backend_->Sync();
                QWidget* dialog = backend_->WindowOf(*LoginDlg);
                if (dialog == nullptr || !LoginDlg->Visible() || !OnScreen(*dialog)) {
                    return false;
                }
                EXPECT_EQ(dialog->windowTitle().toStdString(), "Login");
                EXPECT_GE(ExpectLabelsShown(*LoginDlg, *dialog, Shot(*dialog)), 2);
                SavePicture("login-window", {window_, dialog});
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->UserEdit)));
                return true;
            },
            [&] { return LoginDlg->UserEdit->Focused(); },
            [&] {
                screen_->Type(kLoginName);
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->PasswordEdit)));
                return true;
            },
            [&] { return LoginDlg->UserEdit->Text() == kLoginName && LoginDlg->PasswordEdit->Focused(); },
            [&] {
                screen_->Type(kLoginPassword);
                return true;
            },
            [&] {
                if (LoginDlg->PasswordEdit->Text() != kLoginPassword) {
                    return false;
                }
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->OKBtn)));
                return true;
            },
            [&] {
                backend_->Sync();
                QWidget* dialog = backend_->WindowOf(*PortavoForm);
                if (dialog == nullptr || !PortavoForm->Visible() || !PortavoForm->CloseBtn->Enabled() ||
                    !OnScreen(*dialog)) {
                    return false;
                }
                EXPECT_GE(ExpectLabelsShown(*PortavoForm, *dialog, Shot(*dialog)), 4);
                settingsSeen = true;
                SavePicture("settings-window", {window_, dialog});
                screen_->Click(MiddleOf(*backend_->WidgetOf(*PortavoForm->CloseBtn)));
                return true;
            },
        },
        true);
    screen_->DoubleClick(RowOnScreen(alpha));
    // The virtual clock stands still until the double click has opened the login window: under load its
    // second click may come to the program well after the first, and the click timer must not take the
    // first for a single click meanwhile.
    ASSERT_TRUE(
        PumpUntil([&] { return StepsDone() && !PortavoForm->Visible() && !LoginDlg->Visible(); }, 0, 90s));
    EXPECT_TRUE(settingsSeen);
}

TEST_F(DesktopWindows, NetworkScannerOpensTheSourceChooserAndTheScanWindowWithTheirLabels) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    win::InstallTwainManager(true);
    win::TwainSourceSpec spec;
    spec.productName = "Flatbed 1 TWAIN";
    spec.vendorId = 0x7a11;
    spec.productId = 0x0020;
    win::AddTwainSource(spec);
    ProgramSettings settings;
    settings.windowsVersion = win::testing::VersionAnswer::Of(5, 1);  // the TWAIN road
    ASSERT_NO_FATAL_FAILURE(StartShown(settings));
    // The scanner connected here first: its drivers come with it.
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "2")));
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_Connect));
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
        return d != nullptr && d->owner == kComputerName;
    }));
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "2")));

    bool scanWindowSeen = false;
    Meanwhile({
        [&] {
            backend_->Sync();
            QWidget* dialog = backend_->WindowOf(*DataSrcDlg);
            if (dialog == nullptr || !DataSrcDlg->Visible() || !OnScreen(*dialog)) {
                return false;
            }
            EXPECT_GE(ExpectLabelsShown(*DataSrcDlg, *dialog, Shot(*dialog)), 1);
            SavePicture("source-chooser", {window_, dialog});
            screen_->Click(MiddleOf(*backend_->WidgetOf(*DataSrcDlg->BtnOK)));
            return true;
        },
        [&] {
            backend_->Sync();
            QWidget* dialog = backend_->WindowOf(*NetScanFm);
            if (dialog == nullptr || !NetScanFm->Visible() || !OnScreen(*dialog)) {
                return false;
            }
            EXPECT_EQ(NetScanFm->SrcLabel->Caption(), "Flatbed 1 TWAIN");
            EXPECT_GE(ExpectLabelsShown(*NetScanFm, *dialog, Shot(*dialog)), 3);
            scanWindowSeen = true;
            SavePicture("scan-window", {window_, dialog});
            screen_->Click(MiddleOf(*backend_->WidgetOf(*NetScanFm->CloseBtn)));
            return true;
        },
    });
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_AConnectScan));
    ASSERT_TRUE(
        PumpUntil([&] { return StepsDone() && !NetScanFm->Visible() && !DataSrcDlg->Visible(); }, 20, 90s));
    EXPECT_TRUE(scanWindowSeen);
}

}  // namespace
}  // namespace shell_test
