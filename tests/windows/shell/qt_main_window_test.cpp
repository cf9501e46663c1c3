// portavo's main window in real widgets (Qt's offscreen platform) against the simulated servers: the tree
// shows the servers and devices with the model's captions, images and colours; a click on a device row
// offers Connect as the program decides; Connect clicked on its button connects the device; a message box is
// answered with a key; the close box puts the program into the tray. The servers are the demo's
// (sim/examples/demo-servers.conf, without its fresh server), as in the README's pictures. One case saves a
// picture of the window (PORTAVO_SCREENSHOT names the file, else main-window.png in the test's scratch home).
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "server_sections.h"
#include "tree_test_support.h"
#include "vcl/qt_backend.h"
#include "vcl/tray.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;
using shell_test::kComputerName;

class QtMainWindow : public shell_test::TreeFixture {
  protected:
    std::string ServersConfig() const override {
        return sim_test::DemoServers(SIM_EXAMPLES_DIR "/demo-servers.conf");
    }
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        TreeFixture::SetUp();
    }
    void TearDown() override {
        backend_.reset();
        TreeFixture::TearDown();
    }
    // The program up with both servers and their devices, then its windows in Qt.
    void StartShown() {
        StartAndSettle();
        backend_ = std::make_unique<vcl::QtBackend>();
        backend_->Sync();
        tree_ = dynamic_cast<QTreeWidget*>(backend_->WidgetOf(*MainFm->UDSTreeView));
        ASSERT_NE(tree_, nullptr);
    }
    QTreeWidgetItem* ItemOf(const vcl::TTreeNode* node) const {
        for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
            QTreeWidgetItem* top = tree_->topLevelItem(i);
            if (node->Level() == 0 && top->text(0).toStdString() == node->Text) {
                return top;
            }
            for (int j = 0; j < top->childCount(); ++j) {
                if (node->Level() == 1 && top->child(j)->text(0).toStdString() == node->Text &&
                    top->text(0).toStdString() == node->Parent()->Text) {
                    return top->child(j);
                }
            }
        }
        return nullptr;
    }
    QToolButton* Button(vcl::TSpeedButton* button) {
        backend_->Sync();
        return dynamic_cast<QToolButton*>(backend_->WidgetOf(*button));
    }
    // The user's click on a device row, and the wait for a double click that does not come.
    void ClickRow(const vcl::TTreeNode* node) {
        backend_->Sync();
        QTreeWidgetItem* item = ItemOf(node);
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, tree_->visualItemRect(item).center());
        ASSERT_TRUE(PumpUntil([&] { return MainFm->Timer_Click->Enabled(); }));
        ASSERT_TRUE(PumpUntil([&] { return !MainFm->Timer_Click->Enabled(); }));
        backend_->Sync();
    }
    std::string Owner(const char* ip, const char* devNo) const {
        const DeviceData* d = DeviceOf(DeviceNode(ip, devNo));
        return d != nullptr ? d->owner : "<gone>";
    }

    std::unique_ptr<vcl::QtBackend> backend_;
    QTreeWidget* tree_ = nullptr;
};

TEST_F(QtMainWindow, TheTreeShowsTheServersAndDevicesWithTheirImagesAndColours) {
    StartShown();
    QWidget* window = backend_->WindowOf(*MainFm);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), MainFm->Caption());
    ASSERT_EQ(tree_->topLevelItemCount(), 2);

    struct Row {
        const char* ip;
        const char* devNo;  // nullptr: the server's row
        const char* captionStart;
        const char* image;
    };
    const Row rows[] = {
        {kAlphaIp, nullptr, "SIM-ALPHA", "server"}, {kBetaIp, nullptr, "SIM-BETA", "server"},
        {kAlphaIp, "1", "PRINTER - ", "printer"},   {kAlphaIp, "2", "SCANNER - ", "scanner"},
        {kBetaIp, "1", "MASS STORAGE - ", "disk"},  {kBetaIp, "2", "AUDIO - ", "audio"},
    };
    MainFm->UDSTreeView->Paint();
    const auto& ops = MainFm->UDSTreeView->Canvas().Ops();
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.ip) + " " + (r.devNo != nullptr ? r.devNo : "server"));
        const vcl::TTreeNode* node = r.devNo != nullptr ? DeviceNode(r.ip, r.devNo) : ServerNode(r.ip);
        ASSERT_NE(node, nullptr);
        QTreeWidgetItem* item = ItemOf(node);
        ASSERT_NE(item, nullptr) << node->Text;
        EXPECT_EQ(item->text(0).toStdString().rfind(r.captionStart, 0), 0u) << item->text(0).toStdString();
        EXPECT_EQ(item->icon(0).pixmap(16).toImage(), vcl::QtBackend::ResourceImage(r.image, 16));
        // The colours the program's own drawing gave the label.
        const auto op = std::find_if(ops.begin(), ops.end(), [&](const vcl::TCanvasOp& o) {
            return o.kind == vcl::TCanvasOp::Kind::TextOut && o.text == node->Text;
        });
        ASSERT_NE(op, ops.end());
        const auto colour = [](vcl::TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); };
        EXPECT_EQ(item->foreground(0).color(), colour(op->font));
        EXPECT_EQ(item->background(0).color(), colour(op->brush));
    }
    // Both servers sit on this computer's own subnets: their captions are drawn in navy.
    EXPECT_EQ(ItemOf(ServerNode(kAlphaIp))->foreground(0).color(), QColor(0, 0, 128));

    // The picture of the window, for the README.
    const char* path = std::getenv("PORTAVO_SCREENSHOT");
    QApplication::processEvents();
    // Unless a picture was asked for, it goes to the test's scratch home, which goes with the test.
    const std::string picture = path != nullptr && *path != '\0'
                                    ? std::string(path)
                                    : std::string(std::getenv("HOME")) + "/main-window.png";
    EXPECT_TRUE(window->grab().save(QString::fromStdString(picture), "PNG")) << picture;
}

TEST_F(QtMainWindow, AClickOnADeviceOffersConnectAndConnectClickedConnectsIt) {
    StartShown();
    QToolButton* connect = Button(MainFm->SBtn_Connect);
    QToolButton* disconnect = Button(MainFm->SBtn_Disconnect);
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(disconnect, nullptr);
    EXPECT_FALSE(connect->isEnabled()) << "nothing is selected yet";

    ClickRow(DeviceNode(kAlphaIp, "1"));
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), DeviceNode(kAlphaIp, "1"));
    EXPECT_EQ(tree_->currentItem(), ItemOf(DeviceNode(kAlphaIp, "1")));
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_TRUE(connect->isEnabled()) << "the button follows the model";
    EXPECT_FALSE(disconnect->isEnabled());

    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] {
        const vcl::TTreeNode* node = DeviceNode(kAlphaIp, "1");
        return Owner(kAlphaIp, "1") == kComputerName && DeviceOf(node) != nullptr &&
               DeviceOf(node)->lockType == 2;
    }));
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName);
    ASSERT_TRUE(PumpUntil([&] { return MainFm->SBtn_Disconnect->Enabled(); }));
    backend_->Sync();
    QTreeWidgetItem* item = ItemOf(DeviceNode(kAlphaIp, "1"));
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->text(0).toStdString().find("Manually Connected by THIS-PC"), std::string::npos);
    EXPECT_TRUE(disconnect->isEnabled());
    EXPECT_FALSE(connect->isEnabled());
}

TEST_F(QtMainWindow, ARefusalIsToldInAMessageBoxThatEnterAnswers) {
    StartShown();
    ServerData* beta = ServerOf(ServerNode(kBetaIp));
    ASSERT_NE(beta, nullptr);
    beta->configdType = 2;  // storage in Server mode: disks are refused
    beta->storageMode = 0;
    ClickRow(DeviceNode(kBetaIp, "1"));
    QToolButton* connect = Button(MainFm->SBtn_Connect);
    ASSERT_TRUE(connect->isEnabled());

    // The user answers once the box is up: the click's command runs first and shows it, and the box's own run
    // serves the loop, where the answer comes next (looked for again a bounded number of times).
    std::string shown;
    int looks = 0;
    std::function<void()> answer = [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = dynamic_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                shown = box->text().toStdString();
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
        }
        if (++looks < 100) {
            vcl::Application->Loop().Post(answer);
        }
    };
    QTest::mouseClick(connect, Qt::LeftButton);
    vcl::Application->Loop().Post(answer);
    ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
    EXPECT_NE(shown.find("Server mode"), std::string::npos) << shown;
    Pump(200);
    EXPECT_TRUE(Ui().Shown().empty()) << "the box was Qt's, not the script's";
    EXPECT_EQ(HolderAtServer("beta", 1), "");
    backend_->Sync();
    EXPECT_TRUE(connect->isEnabled()) << "a refusal gives the button back";
}

TEST_F(QtMainWindow, TheCloseBoxPutsTheProgramIntoTheTray) {
    StartShown();
    // A desktop with a notification area (Qt's offscreen desktop has none; there the close box ends the
    // program, as the desktop tests show).
    vcl::SetTrayQuestion([] { return true; });
    EXPECT_TRUE(backend_->TrayIcons().empty());
    QWidget* window = backend_->WindowOf(*MainFm);
    ASSERT_NE(window, nullptr);
    window->close();
    ASSERT_TRUE(PumpUntil([&] { return !MainFm->Visible(); }));
    backend_->Sync();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(ProgramTerminated()) << "closing the window does not end the program";
    const auto icons = backend_->TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].Icon->toolTip().toStdString(), MainFm->Caption());

    // A double click on the icon brings the window back and takes the icon away.
    Q_EMIT icons[0].Icon->activated(QSystemTrayIcon::DoubleClick);
    ASSERT_TRUE(PumpUntil([&] { return MainFm->Visible(); }));
    backend_->Sync();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(backend_->TrayIcons().empty());
}

TEST_F(QtMainWindow, ANotificationSlidesInAtTheBottomRightOfTheScreensWorkArea) {
    StartShown();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    vcl::TRect area;
    ASSERT_TRUE(vcl::SystemParametersInfo(vcl::SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area, (vcl::TRect{screen.left(), screen.top(), screen.right() + 1, screen.bottom() + 1}))
        << "the program's work area is the screen's";

    ASSERT_EQ(MsgBox->ShowMsgBox("Printer A", "is printing", 0), 0);
    TMsgBox* box = TMsgBox::ShownIn(0);
    ASSERT_NE(box, nullptr);
    backend_->Sync();
    QWidget* window = backend_->WindowOf(*box);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), QPoint(box->Left(), box->Top()));
    EXPECT_EQ(box->Left() + box->Width(), area.Right - 16);
    EXPECT_EQ(box->Top() + box->Height(), area.Bottom) << "slid up to the bottom of the work area";
    auto* first = dynamic_cast<QLabel*>(backend_->WidgetOf(*box->Label1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text(), "Printer A");
    EXPECT_EQ(first->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    // The user's click on its close picture closes it.
    QWidget* close = backend_->WidgetOf(*box->Image_Close);
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton, {}, QPoint(8, 8));
    ASSERT_TRUE(PumpUntil([&] { return TMsgBox::ShownIn(0) == nullptr; }));
}

}  // namespace
