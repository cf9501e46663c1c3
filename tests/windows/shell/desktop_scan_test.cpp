// Network Scanner on the road the stand-in's default Windows version takes (WIA), on a real X server, bare
// and with a window manager, worked by mouse and keys from portavo's main window against the demo's servers:
// the settings page and the scan-to-file page each open at their size, centred over the main window and whole
// on the screen, with their texts inked; Back on the settings page goes back to the device's dialog and shows
// the page again; a name typed into the name edit after a click is the name the pages get; Next scans the
// feeder's pages into files; Close ends the scan-to-file page; Cancel ends the settings page.
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "desktop_fixture.h"
#include "scanning/net_wia.h"

namespace shell_test {
namespace {

constexpr std::uint32_t kEndKey = 0xff57;  // the X key symbols of End and BackSpace
constexpr std::uint32_t kBackSpaceKey = 0xff08;

class DesktopScan : public DesktopWindows {
  protected:
    // The page's window once it shows on the screen as it draws itself; nullptr before.
    QWidget* Shown(vcl::TForm& page) {
        backend_->Sync();
        QWidget* window = backend_->WindowOf(page);
        return window != nullptr && page.Visible() && page.ModalResult() == vcl::mrNone && OnScreen(*window)
                   ? window
                   : nullptr;
    }
    // The page at its size, centred over the main window, whole on the screen, with `labels` texts inked.
    void ExpectPage(vcl::TForm& page, QWidget& window, int width, int height, int labels) {
        EXPECT_EQ(window.geometry().size(), QSize(width, height)) << page.Name;
        const QPoint offCentre = window.geometry().center() - window_->geometry().center();
        EXPECT_LE(std::abs(offCentre.x()), 40) << page.Name << " is not centred over the main window";
        EXPECT_LE(std::abs(offCentre.y()), 40) << page.Name << " is not centred over the main window";
        EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(window.frameGeometry()))
            << page.Name << " is off the screen";
        EXPECT_GE(ExpectLabelsShown(page, window, Shot(window)), labels) << page.Name;
    }
    void ClickOn(vcl::TControl* control) { screen_->Click(MiddleOf(*backend_->WidgetOf(*control))); }
};

TEST_F(DesktopScan, NetworkScannerOpensBothWiaPagesWhoseButtonsAct) {
    test_support::ScratchFolder dir;
    win::SetKnownFoldersForTest((dir / "windows").string(), (dir / "Documents").string(),
                                (dir / "Pictures").string());
    std::filesystem::create_directories(dir / "Pictures");
    ASSERT_NO_FATAL_FAILURE(StartShown());
    // The scanner connected here first: its drivers come with it.
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "2")));
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_Connect));
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "2"));
        return d != nullptr && d->owner == kComputerName;
    }));
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "2")));

    int settingsShown = 0;
    bool saveSeen = false;
    Meanwhile({
        // The settings page, looked at, then Back: the device's dialog, and the page again.
        [&] {
            QWidget* page = Shown(*NetWIASetFm);
            if (page == nullptr) {
                return false;
            }
            ++settingsShown;
            ExpectPage(*NetWIASetFm, *page, 460, 300, 5);
            SavePicture("wia-settings-page", {window_, page});
            ClickOn(NetWIASetFm->BackBtn);
            return true;
        },
        [&] {
            if (Shown(*NetWIASetFm) == nullptr) {
                return false;
            }
            ++settingsShown;
            ClickOn(NetWIASetFm->FileNameEdit);
            return true;
        },
        [&] { return NetWIASetFm->FileNameEdit->Focused(); },
        [&] {
            screen_->Key(kEndKey);
            for (int i = 0; i < 7; ++i) {
                screen_->Key(kBackSpaceKey);
            }
            screen_->Type("Holiday");
            return true;
        },
        [&] {
            if (NetWIASetFm->FileNameEdit->Text() != "Holiday") {
                return false;
            }
            ClickOn(NetWIASetFm->NextBtn);
            return true;
        },
        // The scan-to-file page while it scans the feeder's pages, then Close.
        [&] {
            QWidget* page = Shown(*NetWIASaveFm);
            if (page == nullptr) {
                return false;
            }
            ExpectPage(*NetWIASaveFm, *page, 620, 340, 8);
            SavePicture("wia-scan-to-file-page", {window_, page});
            return true;
        },
        [&] { return NetWIASaveFm->PassEnded(); },
        [&] {
            QWidget* page = Shown(*NetWIASaveFm);
            if (page == nullptr) {
                return false;
            }
            EXPECT_EQ(NetWIASaveFm->Edit_FileName->Text(), "Holiday_001.jpg");
            EXPECT_EQ(NetWIASaveFm->Label_Percent->Caption(), "100%");
            saveSeen = true;
            SavePicture("wia-scan-to-file-page-done", {window_, page});
            ClickOn(NetWIASaveFm->CancelBtn);
            return true;
        },
    });
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_AConnectScan));
    ASSERT_TRUE(PumpUntil([&] { return StepsDone() && !NetWIASaveFm->Visible() && !NetWIASetFm->Visible(); },
                          20, 120s));
    EXPECT_EQ(settingsShown, 2) << "Back showed the settings page again";
    EXPECT_TRUE(saveSeen);
    EXPECT_TRUE(std::filesystem::exists(dir / "Pictures" / "Holiday.jpg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "Pictures" / "Holiday_001.jpg"));

    // Cancel on the settings page ends the scan there.
    Meanwhile({
        [&] {
            if (Shown(*NetWIASetFm) == nullptr) {
                return false;
            }
            ClickOn(NetWIASetFm->CancelBtn);
            return true;
        },
    });
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_AConnectScan));
    ASSERT_TRUE(PumpUntil([&] { return StepsDone() && !NetWIASetFm->Visible(); }, 20, 60s));
    EXPECT_FALSE(NetWIASaveFm->Visible());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Pictures"), {}), 2);
}

}  // namespace
}  // namespace shell_test
