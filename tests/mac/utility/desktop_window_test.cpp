// portavo-mac's windows on a real X server (the desktops of the x_desktop fixture, bare and with a window
// manager) next to kudsquillon-host and the simulated servers, as a user sees and works them: the renderer's
// windows from the utility's start, what the server reported to this process counted on its own connection,
// what the screen shows read from the server, and the user's clicks put in through the server. The main
// window is mapped once and stays, painted with the tree's rows and its menus; clicks on a row and on
// Connect reach the model; the request sheet comes down from under the tool bar with its texts and its button
// at their places; the tree's context menu offers the row's commands; Quit in the main menu ends the utility.
// The servers are the demo's, as in the README's pictures. Pictures go to the test's scratch folder, or
// PORTAVO_SCREENSHOT_DIR (scripts/screenshot).
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/qt_renderer.h"
#include "qt_tree_rows.h"
#include "test_support/x_desktop.h"
#include "utility_sim_fixture.h"

namespace utility_test {
namespace {

constexpr std::uint32_t kEscapeKey = 0xff1b;  // the X key symbols of Escape and End
constexpr std::uint32_t kEndKey = 0xff57;

class DesktopMacWindow : public UtilitySimTest {
  protected:
    // The demo's servers, as in the README's pictures.
    std::string Servers() override { return sim_test::DemoServers(SIM_EXAMPLES_DIR "/demo-servers.conf"); }
    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        desktop_ = test_support::TestDesktopName();
        ASSERT_TRUE(error.empty()) << error;
        UtilitySimTest::SetUp();
    }
    void TearDown() override {
        if (controller_ && !appkit::NSApplication::shared().terminated()) {
            Quit();
        }
        other_.reset();
        events_.reset();
        screen_.reset();
        renderer_.reset();
        UtilitySimTest::TearDown();
    }

    // The utility's windows on the X server from its start, up with both servers and their devices; then
    // the main window painted there.
    void StartShown() {
        renderer_ = std::make_unique<appkit::QtRenderer>();
        events_ = std::make_unique<test_support::XEventCount>();
        screen_ = std::make_unique<test_support::XScreen>();
        ASSERT_TRUE(screen_->Error().empty()) << screen_->Error();
        StartHost();
        StartUtility();
        ASSERT_TRUE(Wait([&] {
            return Row(kPrinterRow) >= 0 && Row(kDiskRow) >= 0 && Row(kScannerRow) >= 0;
        })) << Tree();
        renderer_->Sync();
        window_ = renderer_->WindowOf(*controller_->MvWindow);
        ASSERT_NE(window_, nullptr);
        tree_ = renderer_->OutlineOf(*controller_->MvServerView);
        ASSERT_NE(tree_, nullptr);
        ASSERT_TRUE(Wait([&] { return OnScreen(*window_); }))
            << "the main window never showed on the screen as it draws itself";
    }

    // Whether the server shows the window as it draws itself now (brought up to the model first).
    bool OnScreen(QWidget& window) {
        renderer_->Sync();
        return test_support::ShownAsDrawn(*screen_, window);
    }
    QImage Shot(QWidget& window) { return screen_->Grab(test_support::ScreenArea(window)); }

    // Serves the loop for `span` of real time, as a user looks at the window.
    void Watch(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        Wait([&] { return std::chrono::steady_clock::now() >= end; }, span + 5s);
    }

    QTreeWidgetItem* ItemOf(const std::string& prefix) {
        renderer_->Sync();
        return RowItem(*tree_, prefix);
    }
    // The user's click on a row, through the server, and the model's selection of it. A device-list update
    // that renews the row's record between the click and its arrival in the model makes it a click on no
    // row, as it would for a user: then the user clicks again.
    void ClickRow(const std::string& prefix, int button = 1) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            QTreeWidgetItem* item = ItemOf(prefix);
            ASSERT_NE(item, nullptr) << Tree();
            screen_->Click(test_support::RowOnScreen(*tree_, item), button);
            if (Wait([&] { return controller_->MvServerView->selectedRow() == Row(prefix); }, 10s)) {
                return;
            }
        }
        FAIL() << "the clicks on " << prefix << " never reached the utility";
    }
    // The user's click on a tool-bar button once the window offers it.
    void ClickTool(const char* key) {
        QToolButton* button = nullptr;
        ASSERT_TRUE(Wait([&] {
            renderer_->Sync();
            button = renderer_->ToolbarButtonOf(*controller_->MvWindow, controller_->Text(key));
            return button != nullptr && button->isEnabled() && OnScreen(*window_);
        })) << key
            << " was never offered";
        screen_->Click(button->mapToGlobal(button->rect().center()));
    }

    // The menu that pops up next, once it is on the screen.
    QMenu* PoppedUpMenu() {
        QMenu* menu = nullptr;
        Wait([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu != nullptr && OnScreen(*menu);
        });
        return menu;
    }
    // The texts of a menu's items, a separator as "-".
    static std::vector<std::string> ItemsOf(const QMenu& menu) {
        std::vector<std::string> out;
        for (const QAction* a : menu.actions()) {
            out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        }
        return out;
    }
    // The user's click on the item of `menu` titled `text`.
    void Choose(QMenu& menu, const std::string& text) {
        for (QAction* a : menu.actions()) {
            if (a->text().toStdString() == text) {
                screen_->Click(menu.mapToGlobal(menu.actionGeometry(a).center()));
                return;
            }
        }
        ADD_FAILURE() << "no item " << text;
    }

    // The other computer holds the printer with lock type 2: this Mac may ask it for the printer.
    void OtherHoldsThePrinter() {
        other_ = std::make_unique<OtherComputer>(kAlpha);
        ASSERT_TRUE(other_->Built());
        ASSERT_TRUE(other_->Send(protocol::BusClaimDevice{1}));
        ASSERT_TRUE(other_->Send(protocol::BusLockDevice{1, 3600, 2}));
        ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kOtherMac)); })) << Tree();
    }

    // Saves what the screen shows of the windows (their frames included), under `name`.
    void SavePicture(const std::string& name, const std::vector<QWidget*>& windows) {
        QRect area;
        for (QWidget* w : windows) {
            area = area.united(w->frameGeometry());
        }
        const std::string path = test_support::PictureFolder() + "/" + name + "-" + desktop_ + ".png";
        EXPECT_TRUE(screen_->Grab(area).save(QString::fromStdString(path), "PNG")) << path;
    }

    std::string desktop_;
    std::unique_ptr<appkit::QtRenderer> renderer_;
    std::unique_ptr<test_support::XEventCount> events_;
    std::unique_ptr<test_support::XScreen> screen_;
    std::unique_ptr<OtherComputer> other_;
    QWidget* window_ = nullptr;
    QTreeWidget* tree_ = nullptr;
};

TEST_F(DesktopMacWindow, TheMainWindowIsMappedOnceAndStaysPaintedWithTheTreesRowsAndItsMenus) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const auto id = static_cast<std::uint32_t>(window_->winId());
    EXPECT_EQ(events_->Of(id).maps, 1) << "the window was mapped more than once on the way up";

    // A user looks at it for a while: the driver's events and the utility's threads go on meanwhile.
    EXPECT_EQ(test_support::UnsteadyWhile(*events_, *screen_, *window_, [&] { Watch(3s); }), "");
    ASSERT_TRUE(Wait([&] { return OnScreen(*window_); }));

    // The screen shows the window, not a black or blank area, with the text of each row.
    const QImage shot = Shot(*window_);
    EXPECT_EQ(test_support::NotPainted(shot), "");
    for (const char* row : {kDemoAlphaRow, kDiskRow, kPrinterRow, kDemoBetaRow, kScannerRow}) {
        QTreeWidgetItem* item = ItemOf(row);
        ASSERT_NE(item, nullptr) << row;
        // The text, right of the icon.
        const QRect text = test_support::RowArea(*tree_, item, *window_).adjusted(24, 0, 0, 0);
        EXPECT_GT(test_support::PixelsNear(shot, text, 0x000000, 60), 20)
            << row << ": its text is not on the screen in black";
    }
    // The main menu above the tool bar: the application's menu and the tools, their titles on the screen.
    auto* bar = window_->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    std::vector<std::string> titles;
    for (QAction* a : bar->actions()) {
        titles.push_back(a->text().toStdString());
        const QRect place(bar->mapTo(window_, bar->actionGeometry(a).topLeft()),
                          bar->actionGeometry(a).size());
        EXPECT_GT(test_support::Ink(shot, place), 3)
            << a->text().toStdString() << " has no ink on the screen";
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"portavo-mac", "Tool"}));
    SavePicture("mac-main-window", {window_});
}

TEST_F(DesktopMacWindow, AClickOnARowAndOneOnConnectConnectThePrinter) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ClickRow(kPrinterRow));
    EXPECT_TRUE(controller_->toolbarState.connectToolItem);
    EXPECT_FALSE(controller_->toolbarState.disconnectToolItem);
    ASSERT_NO_FATAL_FAILURE(ClickTool("Tooltip6"));
    ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    // The screen shows the row's new text.
    ASSERT_TRUE(Wait([&] {
        QTreeWidgetItem* item = ItemOf(kPrinterRow);
        return item != nullptr && item->text(0).toStdString() == HeldBy(kPrinterRow, kThisMac) &&
               OnScreen(*window_);
    }));
}

TEST_F(DesktopMacWindow, TheRequestSheetShowsItsTextsAndButtonAtTheirPlacesBelowTheToolBar) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(OtherHoldsThePrinter());
    ASSERT_NO_FATAL_FAILURE(ClickRow(kPrinterRow));
    ASSERT_NO_FATAL_FAILURE(ClickTool("Tooltip8"));
    appkit::NSWindow& model = *controller_->MvRequestWindow;
    ASSERT_TRUE(Wait([&] { return controller_->MvWindow->attachedSheet() == &model; }))
        << "the click on Request never reached the utility";
    renderer_->Sync();
    QWidget* sheet = renderer_->WindowOf(model);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(Wait([&] { return OnScreen(*sheet); })) << "the sheet never showed on the screen";

    EXPECT_EQ(sheet->windowTitle().toStdString(), model.title());
    EXPECT_EQ(sheet->size(), QSize(static_cast<int>(model.contentSize().width),
                                   static_cast<int>(model.contentSize().height)));
    // It comes down from under the tool bar, centred on the main window, whose tree stays in sight below.
    auto* toolbar = window_->findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    const QRect main = test_support::ScreenArea(*window_);
    const QRect area = test_support::ScreenArea(*sheet);
    EXPECT_GE(area.top(), toolbar->mapToGlobal(QPoint(0, toolbar->height())).y() - 1);
    EXPECT_LE(std::abs(area.center().x() - main.center().x()), 2);
    EXPECT_LT(area.bottom(), main.bottom() - 40) << "the sheet covers the main window";

    // Each static text and field shows its text with ink in its place, the button its title; each control
    // sits at its frame.
    const QImage shot = Shot(*sheet);
    const std::vector<std::string> texts = {"Held by:",
                                            kOtherMac,
                                            "Server:",
                                            kDemoAlphaRow,
                                            "Device:",
                                            std::string(kPrinterRow) + " ",
                                            controller_->Text("RequestStr1"),
                                            controller_->Text("RequestStr2")};
    std::vector<std::string> shown;
    for (const auto& [name, view] : model.controls()) {
        QWidget* widget = renderer_->ControlOf(*view);
        ASSERT_NE(widget, nullptr) << name;
        SCOPED_TRACE(name);
        EXPECT_TRUE(widget->isVisible());
        const appkit::NSRect& f = view->frame();
        const QRect place(widget->mapTo(sheet, QPoint(0, 0)), widget->size());
        EXPECT_EQ(place, QRect(static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.width),
                               static_cast<int>(f.height)));
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr) {
            shown.push_back(label->text().toStdString());
        } else if (auto* button = qobject_cast<QPushButton*>(widget); button != nullptr) {
            EXPECT_EQ(button->text().toStdString(), controller_->Text("CancelBtnStr"));
        } else {
            ADD_FAILURE() << "neither a text nor a button";
        }
        EXPECT_GT(test_support::Ink(shot, place), 3) << "nothing of it on the screen";
    }
    EXPECT_EQ(shown, texts);
    SavePicture("mac-request-sheet", {window_, sheet});

    // Its button, clicked on the screen, cancels the request and closes the sheet.
    QWidget* button = renderer_->ControlOf(*controller_->MvRequestBtn);
    ASSERT_NE(button, nullptr);
    screen_->Click(button->mapToGlobal(button->rect().center()));
    ASSERT_TRUE(Wait([&] { return controller_->MvWindow->attachedSheet() == nullptr; }))
        << "the click on the sheet's button never reached the utility";
    // 0x14: a request-to-use notice, command 3 (cancelled), device 1.
    EXPECT_TRUE(other_->SawMessage({0x14, 0x03, 0x01}));
    ASSERT_TRUE(Wait([&] {
        renderer_->Sync();
        return !screen_->Viewable(static_cast<std::uint32_t>(sheet->winId()));
    })) << "the sheet stays on the screen";
}

// Every window the utility made besides its main window is a sheet, begun on the main window: as large as its
// content, each control inside it at its frame with no two overlapping (a tab view is the ground of its
// page), each text and button with its ink on the screen, and a title of its own rather than its name.
TEST_F(DesktopMacWindow, EverySheetShowsItsControlsInsideItAtTheirPlacesWithoutOverlaps) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    AppController& c = *controller_;
    std::vector<appkit::NSWindow*> sheets;
    for (appkit::NSWindow* w : appkit::AllWindows()) {
        if (w != c.MvWindow.get()) {
            sheets.push_back(w);
        }
    }
    // The request, request-from-another, auto-print, auto-connect list, set-or-delete, login, settings,
    // restart and wait sheets.
    ASSERT_GE(sheets.size(), 9U);
    c.MvRequestBtn->setTitle(c.Text("CancelBtnStr"));  // as the request gives it
    for (appkit::NSWindow* model : sheets) {
        SCOPED_TRACE(model->name());
        ASSERT_TRUE(model->sheetParent() == nullptr && !model->isVisible());
        EXPECT_EQ(appkit::ShowFault(*model), "");
        ASSERT_TRUE(appkit::NSApplication::shared().beginSheet(*model, *c.MvWindow));
        renderer_->Sync();
        QWidget* sheet = renderer_->WindowOf(*model);
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(Wait([&] { return OnScreen(*sheet); })) << "never on the screen";
        EXPECT_EQ(sheet->windowTitle().toStdString(), model->title());
        EXPECT_FALSE(model->title().empty());
        const QRect content(QPoint(0, 0), QSize(static_cast<int>(model->contentSize().width),
                                                static_cast<int>(model->contentSize().height)));
        EXPECT_EQ(sheet->size(), content.size());
        const QImage shot = Shot(*sheet);
        std::vector<std::pair<std::string, QRect>> placed;
        for (const auto& [name, view] : model->controls()) {
            QWidget* widget = renderer_->ControlOf(*view);
            const std::string what = name.empty() ? "a static text" : name;
            ASSERT_NE(widget, nullptr) << what;
            const appkit::NSRect& f = view->frame();
            const QRect place(widget->mapTo(sheet, QPoint(0, 0)), widget->size());
            EXPECT_EQ(place, QRect(static_cast<int>(f.x), static_cast<int>(f.y), static_cast<int>(f.width),
                                   static_cast<int>(f.height)))
                << what;
            EXPECT_TRUE(content.contains(place)) << what << " reaches out of the sheet";
            std::string text;
            if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr) {
                text = label->text().toStdString();
                // The whole text fits its frame: on one line, or wrapped in its lines.
                const int needed = label->wordWrap() ? label->heightForWidth(place.width())
                                                     : label->fontMetrics().horizontalAdvance(label->text());
                EXPECT_LE(needed, label->wordWrap() ? place.height() : place.width())
                    << what << " \"" << text << "\" is cut off";
            } else if (auto* button = qobject_cast<QPushButton*>(widget); button != nullptr) {
                text = button->text().toStdString();
            }
            // (A disabled button's greyed title stands out too little to count as ink.)
            if (!text.empty() && widget->isEnabled()) {
                EXPECT_GT(test_support::Ink(shot, place), 3)
                    << what << " \"" << text << "\" is not on the screen";
            }
            if (dynamic_cast<const appkit::NSTabView*>(view) != nullptr) {
                continue;
            }
            for (const auto& [other, area] : placed) {
                EXPECT_FALSE(area.intersects(place)) << what << " overlaps " << other;
            }
            placed.emplace_back(what, place);
        }
        SavePicture("mac-" + model->name(), {sheet});
        appkit::NSApplication::shared().endSheet(*model);
        model->orderOut();
        ASSERT_TRUE(Wait([&] {
            renderer_->Sync();
            return !screen_->Viewable(static_cast<std::uint32_t>(sheet->winId()));
        })) << "the sheet stays on the screen";
    }
}

// What the user does in a field of a sheet stays: a click puts the caret where it points, a double click and
// Ctrl+A select, Shift+End selects to the end, and what is typed then replaces the selection. Each part of
// the gesture waits until the field has the part before, as a person's hand takes time (a window manager
// hands a click on to the window later than keys typed at once after it).
TEST_F(DesktopMacWindow, TypingIntoAFieldAfterAClickOrASelectionGivesWhatTheUserTyped) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ConfigSheets& sheets = *controller_->ConfigSheet;
    appkit::NSTextField& name = *sheets.UDS_ServerNameTextField;
    struct Case {
        const char* name;
        int at;      // the boundary the mouse goes to in the field
        bool twice;  // a double click there
        std::function<void()> keys;
        const char* selected;  // what the field then has selected
        const char* typed;
        const char* after;
    };
    const Case cases[] = {
        {"Ctrl+A after a click", 5, false, [&] { screen_->Key('a', false, true); }, "NEW-SERVER", "SIM-GAMMA",
         "SIM-GAMMA"},
        {"a double click on a word", 7, true, [] {}, "SERVER", "GAMMA", "NEW-GAMMA"},
        {"a click at the start, then Shift+End", 0, false, [&] { screen_->Key(kEndKey, true); }, "NEW-SERVER",
         "SIM-DELTA", "SIM-DELTA"},
        {"a click after NEW", 3, false, [] {}, "", "X", "NEWX-SERVER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        name.setStringValue("NEW-SERVER");
        ASSERT_TRUE(
            appkit::NSApplication::shared().beginSheet(*sheets.MvConfigUDSWindow, *controller_->MvWindow));
        renderer_->Sync();
        auto* line = qobject_cast<QLineEdit*>(renderer_->ControlOf(name));
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(Wait([&] { return OnScreen(*line->window()) && line->text() == "NEW-SERVER"; }));
        ASSERT_EQ(line->cursorPosition(), 10);
        // A point of the field on the boundary before character `c.at`, as the field draws its text.
        QPoint at(-1, line->height() / 2);
        for (int x = 0; x < line->width() && at.x() < 0; ++x) {
            if (line->cursorPositionAt(QPoint(x, at.y())) == c.at) {
                at.setX(x);
            }
        }
        ASSERT_GE(at.x(), 0);
        if (c.twice) {
            test_support::MouseWatch clicks(*line);
            screen_->DoubleClick(line->mapToGlobal(at));
            // A double click the field was given as one click is given again once (a window manager can
            // keep its first click), as the user would; a double click that came is the field's.
            if (!Wait([&] { return line->hasSelectedText() || clicks.doubles > 0; }, 5s) &&
                clicks.SingleClickOnly()) {
                std::cerr << "the double click came to the field as one click (" << clicks.seen
                          << "); double-clicking again" << std::endl;
                clicks.Clear();
                screen_->DoubleClick(line->mapToGlobal(at));
            }
            ASSERT_TRUE(Wait([&] { return line->hasSelectedText(); }))
                << "the double click never reached the field: " << clicks.seen;
        } else {
            screen_->Click(line->mapToGlobal(at));
            ASSERT_TRUE(Wait([&] { return line->cursorPosition() == c.at; }))
                << "the click never reached the field";
        }
        c.keys();
        ASSERT_TRUE(Wait([&] { return line->selectedText().toStdString() == c.selected; }))
            << "the field has \"" << line->selectedText().toStdString() << "\" selected";
        screen_->Type(c.typed);
        EXPECT_TRUE(Wait([&] { return name.stringValue() == c.after; }))
            << "the field holds \"" << name.stringValue() << "\"";
        appkit::NSApplication::shared().endSheet(*sheets.MvConfigUDSWindow);
        sheets.MvConfigUDSWindow->orderOut();
        ASSERT_TRUE(Wait([&] {
            renderer_->Sync();
            return !screen_->Viewable(static_cast<std::uint32_t>(line->window()->winId()));
        }));
    }
}

// A sheet's table shows its list with the columns' headings and takes the user's click on a row as the
// table's selection; a radio cell clicked on the screen sends its action.
TEST_F(DesktopMacWindow, ASheetsTableAndRadioCellsAnswerClicksOnTheScreen) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    AppController& c = *controller_;
    for (const char* queue : {"Office", "Lab"}) {
        auto printer = std::make_shared<appkit::Dictionary>();
        printer->Set("PrinterName", queue);
        printer->Set("PrintQueueState", "idle");
        c.PrinterRecords.push_back(printer);
    }
    c.MvPrinterListTableView->reloadData();
    ASSERT_TRUE(appkit::NSApplication::shared().beginSheet(*c.MvAutoPrintWindow, *c.MvWindow));
    renderer_->Sync();
    auto* grid = qobject_cast<QTableWidget*>(renderer_->ControlOf(*c.MvPrinterListTableView));
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(Wait([&] { return OnScreen(*grid->window()); }));
    ASSERT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text().toStdString(), "Print queue");
    EXPECT_EQ(grid->item(1, 0)->text().toStdString(), "Lab");
    EXPECT_EQ(c.MvPrinterListTableView->selectedRow(), -1);
    screen_->Click(grid->viewport()->mapToGlobal(grid->visualItemRect(grid->item(1, 0)).center()));
    ASSERT_TRUE(Wait([&] { return c.MvPrinterListTableView->selectedRow() == 1; }))
        << "the click on the row never reached the table";
    appkit::NSApplication::shared().endSheet(*c.MvAutoPrintWindow);
    c.MvAutoPrintWindow->orderOut();

    appkit::NSWindow& settings = *c.ConfigSheet->MvConfigUDSWindow;
    ASSERT_TRUE(appkit::NSApplication::shared().beginSheet(settings, *c.MvWindow));
    renderer_->Sync();
    QWidget* cells = renderer_->ControlOf(*c.ConfigSheet->UDS_IPMatrix);
    ASSERT_NE(cells, nullptr);
    ASSERT_TRUE(Wait([&] { return OnScreen(*cells->window()); }));
    QRadioButton* fixed = nullptr;
    for (QRadioButton* radio : cells->findChildren<QRadioButton*>()) {
        if (radio->text().toStdString() == "Use this IP address:") {
            fixed = radio;
        }
    }
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(c.ConfigSheet->UDS_IPMatrix->selectedTag(), 0);
    EXPECT_FALSE(fixed->isChecked());
    // On its round mark: the rest of its row beyond the title takes no click.
    screen_->Click(fixed->mapToGlobal(QPoint(8, fixed->height() / 2)));
    ASSERT_TRUE(Wait([&] { return c.ConfigSheet->UDS_IPMatrix->selectedTag() == 1; }))
        << "the click on the cell never reached the utility";
    EXPECT_TRUE(c.ConfigSheet->UDS_ConfigApplyBtn->isEnabled()) << "the cell's action did not run";
    ASSERT_TRUE(Wait([&] {
        renderer_->Sync();
        return fixed->isChecked();
    }));
}

TEST_F(DesktopMacWindow, TheTreesContextMenuOffersTheRowsCommandsAndItsChoiceWorks) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    struct Case {
        const char* row;
        std::vector<std::string> items;
        const char* choose;  // nullptr: Escape
    };
    const Case cases[] = {
        {kDemoAlphaRow, {controller_->Text("Tooltip3")}, nullptr},
        {kPrinterRow,
         {controller_->Text("Tooltip6"), "-", controller_->Text("Tooltip9"), "-",
          controller_->Text("SetAutoBtnStr")},
         "Tooltip6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // A right click selects the row and pops its menu up where the user clicked.
        ASSERT_NO_FATAL_FAILURE(ClickRow(c.row, 3));
        QMenu* menu = PoppedUpMenu();
        ASSERT_NE(menu, nullptr) << "no menu popped up";
        EXPECT_EQ(ItemsOf(*menu), c.items);
        EXPECT_GT(test_support::Ink(Shot(*menu), menu->rect()), 20)
            << "the menu's items are not on the screen";
        if (c.choose == nullptr) {
            screen_->Key(kEscapeKey);
            ASSERT_TRUE(Wait([&] { return QApplication::activePopupWidget() == nullptr; }));
            continue;
        }
        Choose(*menu, controller_->Text(c.choose));
        ASSERT_TRUE(Wait([&] { return RowIs(kPrinterRow, HeldBy(kPrinterRow, kThisMac)); })) << Tree();
    }
}

TEST_F(DesktopMacWindow, QuitInTheMainMenuEndsTheUtility) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_TRUE(controller_->EventThreadRunning());
    auto* bar = window_->findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_FALSE(bar->actions().isEmpty());
    QAction* application = bar->actions().front();
    screen_->Click(bar->mapToGlobal(bar->actionGeometry(application).center()));
    QMenu* menu = PoppedUpMenu();
    ASSERT_NE(menu, nullptr) << "the application's menu never opened";
    EXPECT_EQ(ItemsOf(*menu), (std::vector<std::string>{"Quit portavo-mac"}));
    Choose(*menu, "Quit portavo-mac");
    ASSERT_TRUE(Wait([&] { return appkit::NSApplication::shared().terminated(); }))
        << "the click on Quit never ended the utility";
    EXPECT_FALSE(controller_->EventThreadRunning()) << "the utility's end did not run";
}

}  // namespace
}  // namespace utility_test
