// portavo-mac's main window in real widgets (Qt's offscreen platform), next to kudsquillon-host and the
// simulated servers: the tree shows both servers and their devices with the rows' texts, icons and colours;
// a click on a row sets the toolbar's buttons as the selection rule says; Connect clicked on its button
// connects the printer; the sheet of another computer's request shows its fields on the main window and its
// Reject button works through its widget; an alert panel is answered by a key. On the demo's servers
// (sim/examples/demo-servers.conf, without its fresh server), which portavo's picture shows too, one case
// saves a picture of the window (PORTAVO_SCREENSHOT names the file, else mac-main-window.png in the test's
// scratch home).
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "appkit/qt_renderer.h"
#include "qt_tree_rows.h"
#include "qtui/session.h"
#include "utility_sim_fixture.h"

namespace utility_test {
namespace {

// The six buttons in the toolbar's order, by the key of their text.
constexpr const char* kButtons[] = {"Tooltip3", "Tooltip5", "Tooltip6", "Tooltip7", "Tooltip8", "Tooltip9"};

class QtMacWindow : public UtilitySimTest {
  protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        UtilitySimTest::SetUp();
    }
    void TearDown() override {
        if (controller_ && !appkit::NSApplication::shared().terminated()) {
            Quit();
        }
        renderer_.reset();
        UtilitySimTest::TearDown();
    }

    void StartShown() {
        StartHost();
        StartUtility();
        ASSERT_TRUE(Wait([&] {
            return Row(kPrinterRow) >= 0 && Row(kDiskRow) >= 0 && Row(kScannerRow) >= 0;
        })) << Tree();
        renderer_ = std::make_unique<appkit::QtRenderer>();
        renderer_->Sync();
        tree_ = renderer_->OutlineOf(*controller_->MvServerView);
        ASSERT_NE(tree_, nullptr);
    }

    // Each row with its text, its parent's text and its icon, in black, a server's row expanded.
    struct Expect {
        const char* text;
        const char* parent;  // nullptr: a server
        const char* icon;
    };
    void ExpectRows(std::initializer_list<Expect> rows) {
        for (const Expect& r : rows) {
            SCOPED_TRACE(r.text);
            QTreeWidgetItem* item = ItemOf(r.text);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->text(0).toStdString(), r.text);
            EXPECT_EQ(item->parent() != nullptr ? item->parent()->text(0).toStdString() : std::string(),
                      r.parent != nullptr ? r.parent : "");
            EXPECT_EQ(item->icon(0).pixmap(16).toImage(), qtui::ResourceImage(r.icon, 16));
            EXPECT_EQ(item->foreground(0).color(), QColor(Qt::black));
            if (r.parent == nullptr) {
                EXPECT_TRUE(item->isExpanded()) << "servers are expanded after every reload";
            }
        }
    }

    // The widget of the row whose text begins with `prefix`, by its place in the tree.
    QTreeWidgetItem* ItemOf(const std::string& prefix) {
        renderer_->Sync();
        return RowItem(*tree_, prefix);
    }

    QToolButton* Button(const char* key) {
        renderer_->Sync();
        return renderer_->ToolbarButtonOf(*controller_->MvWindow, controller_->Text(key));
    }

    // Which of the six buttons the widgets show enabled, in the toolbar's order.
    std::string EnabledButtons() {
        std::string out;
        for (const char* key : kButtons) {
            QToolButton* b = Button(key);
            out += b == nullptr ? '?' : b->isEnabled() ? '1' : '0';
        }
        return out;
    }

    // The user's click on a row, and the model's selection of it. A device-list update that rebuilds the tree
    // between the click and its arrival drops the click, as it would a user's: the user clicks again (at most
    // three times).
    void ClickRow(const std::string& prefix) {
        bool selected = false;
        for (int attempt = 0; attempt < 3 && !selected; ++attempt) {
            renderer_->Sync();
            QTreeWidgetItem* item = ItemOf(prefix);
            ASSERT_NE(item, nullptr) << Tree();
            QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, tree_->visualItemRect(item).center());
            selected = Wait([&] { return controller_->MvServerView->selectedRow() == Row(prefix); }, 10s);
        }
        ASSERT_TRUE(selected) << Tree();
        renderer_->Sync();
    }

    // The user answers the next alert panel with `key` once its box is up: the box's own run serves the loop,
    // where this comes next (looked for again on each turn, a bounded number of times). What the box showed
    // comes back.
    struct ShownAlert {
        std::string title, message, defaultButton;
    };
    std::shared_ptr<const ShownAlert> AnswerNextAlert(Qt::Key key) {
        auto shown = std::make_shared<ShownAlert>();
        auto looks = std::make_shared<int>(0);
        auto answer = std::make_shared<std::function<void()>>();
        *answer = [this, key, shown, looks, weak = std::weak_ptr<std::function<void()>>(answer)] {
            if (QMessageBox* box = renderer_ ? renderer_->ShownAlert() : nullptr;
                box != nullptr && box->isVisible()) {
                *shown = {box->windowTitle().toStdString(), box->text().toStdString(),
                          box->defaultButton()->text().toStdString()};
                QTest::keyClick(box, key);
                return;
            }
            if (++*looks < 5000) {
                if (auto again = weak.lock()) {
                    appkit::PostToMain([again] { (*again)(); });
                }
            }
        };
        appkit::PostToMain([answer] { (*answer)(); });
        return shown;
    }

    std::unique_ptr<appkit::QtRenderer> renderer_;
    QTreeWidget* tree_ = nullptr;
};

TEST_F(QtMacWindow, TheTreeShowsBothServersAndTheirDevicesWithTheirIcons) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QWidget* window = renderer_->WindowOf(*controller_->MvWindow);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), controller_->UtilityName);
    ASSERT_EQ(tree_->topLevelItemCount(), 2);

    ExpectRows({
        {kAlphaRow, nullptr, "server.tif"},
        {kDiskRow, kAlphaRow, "16_storage.tif"},
        {kPrinterRow, kAlphaRow, "16_printer.tiff"},
        {kBetaRow, nullptr, "server.tif"},
        {kScannerRow, kBetaRow, "16_USB.tif"},
    });
    EXPECT_EQ(tree_->currentItem(), nullptr);
    EXPECT_EQ(EnabledButtons(), "000000") << "nothing is selected yet";
    QToolButton* connect = Button("Tooltip6");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->toolTip().toStdString(), controller_->Text("Tooltip6"));
    EXPECT_EQ(connect->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(connect->icon().pixmap(32).toImage(), qtui::ResourceImage("btn32_link1.tif", 32));
}

// The servers of the demo and of portavo's picture.
class QtMacWindowOnTheDemoServers : public QtMacWindow {
  protected:
    std::string Servers() override { return sim_test::DemoServers(SIM_EXAMPLES_DIR "/demo-servers.conf"); }
};

TEST_F(QtMacWindowOnTheDemoServers, BothServersShowTheirFourDevicesWithTheirIcons) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_TRUE(Wait([&] { return Row(kSpeakerRow) >= 0; })) << Tree();
    QWidget* window = renderer_->WindowOf(*controller_->MvWindow);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(tree_->topLevelItemCount(), 2);
    constexpr const char* alpha = kDemoAlphaRow;
    constexpr const char* beta = kDemoBetaRow;
    ExpectRows({
        {alpha, nullptr, "server.tif"},
        {kPrinterRow, alpha, "16_printer.tiff"},
        {kScannerRow, alpha, "16_USB.tif"},
        {beta, nullptr, "server.tif"},
        {kDiskRow, beta, "16_storage.tif"},
        {kSpeakerRow, beta, "16_audio.tif"},
    });

    // The picture of the window, for the README, with the printer's row selected.
    const char* path = std::getenv("PORTAVO_SCREENSHOT");
    ClickRow(kPrinterRow);
    EXPECT_EQ(tree_->currentItem(), ItemOf(kPrinterRow));
    QApplication::processEvents();
    // Unless a picture was asked for, it goes to the test's scratch home, which goes with the test.
    const std::string picture = path != nullptr && *path != '\0'
                                    ? std::string(path)
                                    : std::string(std::getenv("HOME")) + "/mac-main-window.png";
    EXPECT_TRUE(window->grab().save(QString::fromStdString(picture), "PNG")) << picture;
}

TEST_F(QtMacWindow, ClicksOnRowsSetTheToolbarAndConnectWorksThroughItsButton) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    // The buttons home page, auto-print, connect, disconnect, request, scan as the selection sets them.
    struct Case {
        const char* row;
        const char* enabled;
    };
    const Case cases[] = {
        {kAlphaRow, "100000"},
        {kPrinterRow, "011001"},  // a free printer: auto-print, connect, scan
        {kDiskRow, "001000"},     // a free disk: connect only
        {kScannerRow, "011001"},  // a device of no known class
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_NO_FATAL_FAILURE(ClickRow(c.row));
        EXPECT_EQ(tree_->currentItem(), ItemOf(c.row));
        EXPECT_EQ(tree_->currentItem()->foreground(0).color(), QColor(Qt::white)) << "the selected row";
        EXPECT_EQ(EnabledButtons(), c.enabled);
    }

    // A click below the last row selects nothing: every button goes off.
    const QRect last = tree_->visualItemRect(ItemOf(kScannerRow));
    QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, QPoint(last.center().x(), last.bottom() + 40));
    ASSERT_TRUE(Wait([&] { return controller_->MvServerView->selectedRow() == -1; }));
    renderer_->Sync();
    EXPECT_EQ(tree_->currentItem(), nullptr);
    EXPECT_EQ(EnabledButtons(), "000000");

    ASSERT_NO_FATAL_FAILURE(ClickRow(kPrinterRow));
    QToolButton* connect = Button("Tooltip6");
    ASSERT_NE(connect, nullptr);
    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    QTreeWidgetItem* printer = ItemOf(kPrinterRow);
    ASSERT_NE(printer, nullptr);
    EXPECT_EQ(printer->text(0).toStdString(), HeldBy(kPrinterRow, kThisMac));
    // The tool bar follows the row once the selection is validated again after the refresh.
    EXPECT_TRUE(Wait([&] {
        renderer_->Sync();
        return EnabledButtons() == "010101";
    })) << "held here: disconnect instead of connect; the buttons are "
        << EnabledButtons();
}

TEST_F(QtMacWindow, ARequestSheetSitsOnTheMainWindowAndItsButtonAnswersTheAsker) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ClickRow(kPrinterRow));
    QTest::mouseClick(Button("Tooltip6"), Qt::LeftButton);
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    OtherComputer other(kAlpha);
    ASSERT_TRUE(other.Built());
    ASSERT_TRUE(other.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(Wait([&] {
        return controller_->MvWindow->attachedSheet() == controller_->MvRequestedWindow.get();
    })) << Tree();
    renderer_->Sync();

    QWidget* sheet = renderer_->WindowOf(*controller_->MvRequestedWindow);
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->parentWidget(), renderer_->WindowOf(*controller_->MvWindow))
        << "a sheet of the main window";
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    struct Field {
        const appkit::NSTextField* field;
        const char* text;
    };
    const Field fields[] = {
        {controller_->ReqedUserTextField.get(), kOtherMac},
        {controller_->ReqedServerTextField.get(), kAlphaRow},
        {controller_->ReqedDeviceTextField.get(), kPrinterRow},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.text);
        // The sheet's fields are static texts: the user reads them and cannot edit them.
        auto* label = dynamic_cast<QLabel*>(renderer_->ControlOf(*f.field));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), f.text);
        EXPECT_EQ(label->window(), sheet);
    }
    auto* reject = dynamic_cast<QPushButton*>(renderer_->ControlOf(*controller_->ReqedRejectBtn));
    ASSERT_NE(reject, nullptr);
    EXPECT_EQ(reject->text().toStdString(), controller_->ReqedRejectBtn->title());

    QTest::mouseClick(reject, Qt::LeftButton);
    ASSERT_TRUE(Wait([&] { return controller_->MvWindow->attachedSheet() == nullptr; }));
    // 0x14: a request-to-use notice, command 2 (refused), device 1.
    EXPECT_TRUE(other.SawMessage({0x14, 0x02, 0x01}));
    EXPECT_EQ(RowText(kPrinterRow), HeldBy(kPrinterRow, kThisMac));
    renderer_->Sync();
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(QtMacWindow, AnAlertPanelIsAQtBoxThatAKeyAnswers) {
    // Without the kernel host the start tells the user so in an alert panel.
    renderer_ = std::make_unique<appkit::QtRenderer>();
    const auto shown = AnswerNextAlert(Qt::Key_Return);
    StartUtility();
    EXPECT_FALSE(LanvioInitOK);
    EXPECT_EQ(shown->message, controller_->Text("NoDriverMenuStr"));
    EXPECT_EQ(shown->title, controller_->UtilityName);
    EXPECT_EQ(shown->defaultButton, controller_->Text("OKBtnStr"));
    EXPECT_EQ(renderer_->ShownAlert(), nullptr) << "the key ended the panel";
    // The start went on after the answer: the window is there, with an empty tree.
    renderer_->Sync();
    QWidget* window = renderer_->WindowOf(*controller_->MvWindow);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(renderer_->OutlineOf(*controller_->MvServerView), nullptr);
    EXPECT_EQ(renderer_->OutlineOf(*controller_->MvServerView)->topLevelItemCount(), 0);
}

// The question about a disk that will not eject: Return is its default button (Cancel: the device is kept),
// Escape its alternate one (Disconnect: released with the disk mounted).
TEST_F(QtMacWindow, ReturnAndEscapeAnswerAQuestionWithItsDefaultAndAlternateButtons) {
    SetDiskSystem(DiskSystem{
        [] {
            return std::vector<MediaObject>{{"disk3s1", true, true, true, 0x7a11, 0x0042, "D-0001"}};
        },
        [](const std::string&, const std::string&) { return false; }});
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ClickRow(kDiskRow));
    QTest::mouseClick(Button("Tooltip6"), Qt::LeftButton);
    ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, HeldBy(kDiskRow, kThisMac)); })) << Tree();
    const std::string question =
        appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated Storage - Disk 1 "});
    struct Case {
        Qt::Key key;
        std::string rowAfter;
    };
    const Case cases[] = {
        {Qt::Key_Return, HeldBy(kDiskRow, kThisMac)},
        {Qt::Key_Escape, kDiskRow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key == Qt::Key_Return ? "Return" : "Escape");
        const auto shown = AnswerNextAlert(c.key);
        // A late device-list update may reload the tree between the row's click and the button's and take the
        // selection (and with it the button) away, as it would for a user: then the user clicks again.
        for (int attempt = 0; attempt < 5 && shown->message.empty(); ++attempt) {
            ASSERT_NO_FATAL_FAILURE(ClickRow(kDiskRow));
            QToolButton* disconnect = Button("Tooltip7");
            ASSERT_NE(disconnect, nullptr);
            if (!disconnect->isEnabled()) {
                continue;
            }
            QTest::mouseClick(disconnect, Qt::LeftButton);
            Wait([&] { return !shown->message.empty() || !controller_->toolbarState.disconnectToolItem; });
        }
        ASSERT_FALSE(shown->message.empty()) << EnabledButtons() << " " << Tree();
        EXPECT_EQ(renderer_->ShownAlert(), nullptr) << "the key ended the panel";
        EXPECT_EQ(shown->message, question);
        EXPECT_EQ(shown->defaultButton, controller_->Text("CancelBtnStr"));
        ASSERT_TRUE(Wait([&] { return RowIs(kDiskRow, c.rowAfter); })) << Tree();
    }
}

// Without a Dock to bring it back, closing the main window quits the application through its normal end.
TEST_F(QtMacWindow, ClosingTheMainWindowQuitsTheApplication) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QWidget* window = renderer_->WindowOf(*controller_->MvWindow);
    ASSERT_NE(window, nullptr);
    window->close();
    ASSERT_TRUE(Wait([&] { return appkit::NSApplication::shared().terminated(); }))
        << "the application lives on without a window";
    EXPECT_FALSE(controller_->MvWindow->isVisible());
}

}  // namespace
}  // namespace utility_test
