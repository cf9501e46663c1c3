// More of portavo's windows on a real X server, bare and with a window manager, each opened as a user opens
// it: by a click in the main window's menus (About, the options window, the auto-connect list), through the
// network-printing window's Apply (the printer-port window), or by the program itself (a notification pop-up,
// a notice in the status bar). Each stands in its size and place on the 1280 x 800 screen, shows its labels
// whole and inked, and its buttons act. On these desktops, which have no tray, the main window's close box
// ends the program as Exit does.
#include <QHeaderView>
#include <QListWidget>
#include <QTreeWidget>

#include "core/program.h"
#include "desktop_fixture.h"
#include "link/reg_function.h"
#include "shell/options_window.h"
#include "vcl/tray.h"
#include "win/print_spooler.h"

namespace shell_test {
namespace {

constexpr std::uint32_t kEscapeKey = 0xff1b;  // the X key symbol of Escape

class DesktopWindowsTable : public DesktopWindows {
  protected:
    // The user's click on the middle of a control of a shown window.
    bool ClickOn(vcl::TControl* control) {
        QWidget* widget = WidgetOf(control);
        if (widget == nullptr || !widget->isVisible() || !widget->isEnabled()) {
            return false;
        }
        screen_->Click(MiddleOf(*widget));
        return true;
    }
};

// A window opened from the main window's menu bar: where it must stand, and what the user does in it until it
// closes.
struct MenuWindow {
    const char* menu;
    const char* item;
    std::function<vcl::TForm*()> form;
    QSize size;
    int labels;  // at least so many labels, options and boxes with texts
    // Steps the user takes once the window is on the screen and looked at; the last one closes it.
    std::function<std::vector<std::function<bool()>>()> work;
};

TEST_F(DesktopWindowsTable, TheMenusWindowsOpenInPlaceWithTheirLabelsWholeAndTheirButtonsActing) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    // A binding for the auto-connect list to show, of the demo's printer (the start read the stored ones).
    auto entry = std::make_unique<AutoConnectPrinter>();
    entry->ServerName = "SIM-ALPHA";
    entry->ServerIP = kAlphaIp;
    entry->ServerMAC = "00-1B-7A-00-00-0A";
    entry->DeviceVid = "7A11";
    entry->DevicePid = "0010";
    entry->DeviceSNo = "LP1";
    entry->DeviceManufacturer = "Simulated Printers";
    entry->DeviceProduct = "Line Printer 1";
    entry->PrinterName = "Demo Printer";
    entry->PrinterPort = "USB001";
    ACPrinterList.push_back(std::move(entry));
    // The options window's languages come from the language file the program is installed with.
    ConfigureDlg->LanguageFilePath = PORTAVO_LANGUAGE_FILE;
    ConfigureDlg->FormCreate(ConfigureDlg);

    const MenuWindow windows[] = {
        {"About", "About", [] { return static_cast<vcl::TForm*>(AboutBox); }, QSize(420, 200), 9,
         [this]() -> std::vector<std::function<bool()>> {
             // It has no button: Esc closes it, where no window manager gives it a close box too.
             return {[this] {
                 screen_->Click(MiddleOf(*backend_->WindowOf(*AboutBox)));
                 screen_->Key(kEscapeKey);
                 return true;
             }};
         }},
        {"Tools", "Configuration", [] { return static_cast<vcl::TForm*>(ConfigureDlg); }, QSize(360, 232), 1,
         [this]() -> std::vector<std::function<bool()>> {
             return {
                 [this] {
                     // Each language by its own name, in its own script.
                     auto* list = dynamic_cast<QListWidget*>(WidgetOf(ConfigureDlg->LanListBox));
                     EXPECT_NE(list, nullptr);
                     if (list != nullptr) {
                         EXPECT_EQ(list->count(), 26);
                         EXPECT_EQ(list->findItems(QString::fromUtf8("Fran\xC3\xA7"
                                                                     "ais"),
                                                   Qt::MatchExactly)
                                       .size(),
                                   1);
                         EXPECT_EQ(list->findItems(QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"),
                                                   Qt::MatchExactly)
                                       .size(),
                                   1);
                     }
                     EXPECT_FALSE(ConfigureDlg->ApplyButton->Enabled());
                     return ClickOn(ConfigureDlg->CheckBox_AutoRun);
                 },
                 [this] {
                     return ConfigureDlg->ApplyButton->Enabled() && ClickOn(ConfigureDlg->CancelButton);
                 },
             };
         }},
        {"Tools", "Auto-Connect Printer List", [] { return static_cast<vcl::TForm*>(ShowAutoConnectDlg); },
         QSize(520, 300), 0,
         [this]() -> std::vector<std::function<bool()>> {
             return {
                 [this] {
                     // Each heading whole over its column.
                     auto* table = dynamic_cast<QTreeWidget*>(WidgetOf(ShowAutoConnectDlg->ListView));
                     EXPECT_NE(table, nullptr);
                     if (table != nullptr) {
                         const QHeaderView& header = *table->header();
                         for (int i = 0; i < table->columnCount(); ++i) {
                             const QString heading = table->headerItem()->text(i);
                             EXPECT_GE(header.sectionSize(i),
                                       header.fontMetrics().horizontalAdvance(heading) + 8)
                                 << "the heading \"" << heading.toStdString() << "\" is cut off";
                         }
                         EXPECT_EQ(table->topLevelItemCount(), 1);
                         if (table->topLevelItemCount() == 1) {
                             screen_->Click(table->viewport()->mapToGlobal(
                                 table->visualItemRect(table->topLevelItem(0)).center()));
                         }
                     }
                     return true;
                 },
                 [this] {
                     return ShowAutoConnectDlg->ListView->Selected() != nullptr &&
                            ClickOn(ShowAutoConnectDlg->DeleteButton);
                 },
                 [this] {
                     return ACPrinterList.empty() && ShowAutoConnectDlg->ListView->Count() == 0 &&
                            ClickOn(ShowAutoConnectDlg->CloseButton);
                 },
             };
         }},
    };
    for (const MenuWindow& w : windows) {
        vcl::TForm& form = *w.form();
        SCOPED_TRACE(form.Name);
        std::vector<std::function<bool()>> steps = {
            [&] {
                QWidget* window = Shown(form);
                if (window == nullptr) {
                    return false;
                }
                ExpectPlaced(form, *window, w.size, Place::OverMainWindow);
                EXPECT_GE(ExpectLabelsShown(form, *window, Shot(*window)), w.labels);
                SavePicture(form.Name, {window_, window});
                return true;
            },
        };
        for (auto& step : w.work()) {
            steps.push_back(std::move(step));
        }
        Meanwhile(std::move(steps));
        ASSERT_NO_FATAL_FAILURE(ChooseFromMenuBar(w.menu, w.item));
        // Closed in the program and gone from the screen: until then the modal window holds the main one.
        ASSERT_TRUE(PumpUntil(
            [&] {
                backend_->Sync();
                QWidget* window = backend_->WindowOf(form);
                return StepsDone() && !form.Visible() && window != nullptr &&
                       !screen_->Viewable(static_cast<std::uint32_t>(window->winId()));
            },
            20, 60s))
            << "the window never opened, or never closed";
        steps_.clear();
    }
    // The options window's Cancel stored nothing.
    EXPECT_EQ(Setting("AutoRun Check"), "");
}

// Set Printer's Apply hands the chosen port to the printer-port window, over the network-printing window:
// both in their places with their labels, the printer-port window's Refresh and Close acting.
TEST_F(DesktopWindowsTable, ApplyInTheNetworkPrintingWindowOpensThePrinterPortWindow) {
    win::PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPort("USB001", "USB Monitor", "Virtual printer port for USB"));
    ASSERT_TRUE(spooler.AddPrinter("Office Laser", "USB001"));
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

    bool portWindowSeen = false;
    Meanwhile({
        [&] {
            QWidget* window = Shown(*AddPrinterForm);
            if (window == nullptr || !AddPrinterForm->ApplyBtn->Enabled()) {
                return false;
            }
            ExpectPlaced(*AddPrinterForm, *window, QSize(460, 386), Place::OverMainWindow);
            return ClickOn(AddPrinterForm->ApplyBtn);
        },
        [&] {
            QWidget* window = Shown(*PrinterSetupForm);
            if (window == nullptr) {
                return false;
            }
            ExpectPlaced(*PrinterSetupForm, *window, QSize(460, 330), Place::OverMainWindow);
            EXPECT_EQ(window->windowTitle().toStdString(), AppTitle.Get() + " - Printer Port Setup");
            EXPECT_EQ(PrinterSetupForm->PortNameLabel->Caption(), "10.77.0.10_USB1_LPR");
            EXPECT_EQ(PrinterSetupForm->QueueLabel->Caption(), "Queue Name : USB1_LQ");
            EXPECT_GE(ExpectLabelsShown(*PrinterSetupForm, *window, Shot(*window)), 3);
            auto* list = dynamic_cast<QTreeWidget*>(WidgetOf(PrinterSetupForm->PrinterListView));
            EXPECT_NE(list, nullptr);
            if (list != nullptr) {
                EXPECT_EQ(list->topLevelItemCount(), 1);
                EXPECT_GT(
                    test_support::Ink(Shot(*window), QRect(list->mapTo(window, QPoint(0, 0)), list->size())),
                    20)
                    << "the printers are not on the screen";
            }
            for (vcl::TButton* b : {PrinterSetupForm->ListPrinterBtn, PrinterSetupForm->CloseBtn}) {
                QWidget* button = WidgetOf(b);
                EXPECT_TRUE(button != nullptr && button->isVisible()) << b->Name;
                if (button != nullptr) {
                    EXPECT_GT(test_support::Ink(Shot(*window),
                                                QRect(button->mapTo(window, QPoint(0, 0)), button->size())),
                              3)
                        << b->Name << " has no caption on the screen";
                }
            }
            portWindowSeen = true;
            SavePicture("printer-port-window", {window_, window});
            // Refresh lists the printers again, and leaves Set Port to Printer waiting for a choice.
            PrinterSetupForm->PrinterListView->Clear();
            return ClickOn(PrinterSetupForm->ListPrinterBtn);
        },
        [&] {
            if (PrinterSetupForm->PrinterListView->Count() != 1) {
                return false;
            }
            EXPECT_FALSE(PrinterSetupForm->SetPortBtn->Enabled());
            return ClickOn(PrinterSetupForm->CloseBtn);
        },
        [&] { return !PrinterSetupForm->Visible() && ClickOn(AddPrinterForm->CloseBtn); },
    });
    screen_->Click(menu->mapToGlobal(menu->actionGeometry(setPrinter).center()));
    ASSERT_TRUE(PumpUntil(
        [&] { return StepsDone() && !AddPrinterForm->Visible() && !PrinterSetupForm->Visible(); }, 20, 60s));
    EXPECT_TRUE(portWindowSeen);
}

// The toolbar's Auto-Connect Printer, Set, on a printer's row opens the binding window over the main window
// with the installed printers; a click on a printer ticks it and offers Apply, and Cancel closes the window.
TEST_F(DesktopWindowsTable, AutoConnectPrinterSetOpensTheBindingWindowWithThePrinters) {
    win::PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPort("USB001", "USB Monitor", "Virtual printer port for USB"));
    ASSERT_TRUE(spooler.AddPrinter("Office Laser", "USB001"));
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "1")));
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_AConnectPrint));
    QMenu* menu = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        backend_->Sync();
        menu = backend_->ShownPopup(*MainFm->PopupMenu_ForAutoConnectPrinter);
        return menu != nullptr && OnScreen(*menu);
    })) << "the click on Auto-Connect Printer never opened its menu";
    QAction* set = nullptr;
    std::string items;
    for (QAction* a : menu->actions()) {
        items += " \"" + a->text().toStdString() + "\"";
        // "Set" in the program's own texts ("Set Auto-Connect Printer").
        if (a->text().startsWith("Set")) {
            set = a;
        }
    }
    ASSERT_NE(set, nullptr) << "the menu's items:" << items;
    bool seen = false;
    Meanwhile({
        [&] {
            QWidget* window = Shown(*AutoShareFm);
            if (window == nullptr) {
                return false;
            }
            ExpectPlaced(*AutoShareFm, *window, QSize(380, 330), Place::OverMainWindow);
            EXPECT_GE(ExpectLabelsShown(*AutoShareFm, *window, Shot(*window)), 1);
            auto* list = dynamic_cast<QTreeWidget*>(WidgetOf(AutoShareFm->PrinterListView));
            EXPECT_TRUE(list != nullptr && list->topLevelItemCount() == 1);
            EXPECT_FALSE(AutoShareFm->AddButton->Enabled());
            seen = true;
            SavePicture("binding-window", {window_, window});
            if (list == nullptr || list->topLevelItemCount() != 1) {
                return true;
            }
            screen_->Click(
                list->viewport()->mapToGlobal(list->visualItemRect(list->topLevelItem(0)).center()));
            return true;
        },
        [&] { return AutoShareFm->AddButton->Enabled() && ClickOn(AutoShareFm->CancelButton); },
    });
    screen_->Click(menu->mapToGlobal(menu->actionGeometry(set).center()));
    ASSERT_TRUE(PumpUntil([&] { return StepsDone() && !AutoShareFm->Visible(); }, 20, 60s));
    EXPECT_TRUE(seen);
    EXPECT_TRUE(ACPrinterList.empty()) << "Cancel bound the printer";
}

// Another computer asks for the printer this one holds: the holder's window shows over the main window with
// who asks and for what, and its Reject answers and closes it.
TEST_F(DesktopWindowsTable, AnotherComputersRequestOpensTheHoldersWindowAndRejectAnswersIt) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_NO_FATAL_FAILURE(ClickRow(DeviceNode(kAlphaIp, "1")));
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_Connect));
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "1"));
        return d != nullptr && d->owner == kComputerName;
    }));
    sim_test::BusHost asker("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(asker.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(asker.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = Shown(*RequestRecvDlg)) != nullptr; }))
        << "the request never showed its window";
    ExpectPlaced(*RequestRecvDlg, *window, QSize(440, 226), Place::OverMainWindow);
    EXPECT_EQ(window->windowTitle().toStdString(), "Please reply to the request !");
    EXPECT_GE(ExpectLabelsShown(*RequestRecvDlg, *window, Shot(*window)), 7);
    SavePicture("request-received-window", {window_, window});
    ASSERT_TRUE(ClickOn(RequestRecvDlg->Btn_Reject));
    ASSERT_TRUE(PumpUntil([&] { return !RequestRecvDlg->Visible() && MainFm->RequestList->Count() == 0; }))
        << "the click on Reject never answered the request";
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName) << "a rejection keeps the printer here";
}

// A notification slides up at the bottom right of the work area, without a window manager's frame, with its
// texts and its title on its bar; its close picture, clicked, closes it.
TEST_F(DesktopWindowsTable, ANotificationRestsAtTheBottomRightOfTheScreenAndItsCloseClosesIt) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const int slot = MsgBox->ShowMsgBox("Demo Printer is connected", "Printing the waiting documents", 0);
    ASSERT_EQ(slot, 0);
    TMsgBox* popup = TMsgBox::ShownIn(slot);
    ASSERT_NE(popup, nullptr);
    QWidget* window = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (window = Shown(*popup)) != nullptr; })) << "never on the screen";
    ExpectPlaced(*popup, *window, QSize(254, 204), Place::BottomRight);
    EXPECT_EQ(window->frameGeometry(), window->geometry()) << "a window manager's frame around the pop-up";
    EXPECT_GE(ExpectLabelsShown(*popup, *window, Shot(*window)), 3);
    SavePicture("notification", {window});
    QWidget* close = WidgetOf(popup->Image_Close);
    ASSERT_NE(close, nullptr);
    screen_->Click(MiddleOf(*close));
    ASSERT_TRUE(PumpUntil([&] { return TMsgBox::ShownIn(0) == nullptr && !popup->Visible(); }))
        << "the click on the close picture never closed the pop-up";
}

// A notice of the driver in the status bar is read whole: a line longer than the window is wide wraps inside
// the bar, which stays inside the window.
TEST_F(DesktopWindowsTable, ALongNoticeInTheStatusBarIsShownWholeInsideTheWindow) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const std::string notice =
        "The bus driver cannot reach the servers: its key file is missing or unreadable. Name it with "
        "PORTAVO_BUS_KEY_FILE and start portavo again.";
    // As the driver's notice comes to the window.
    MainFm->StatusBar->SimplePanel = true;
    MainFm->StatusBar->SimpleText = notice;
    MainFm->StatusBar->Show();
    QLabel* bar = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        bar = dynamic_cast<QLabel*>(WidgetOf(MainFm->StatusBar));
        return bar != nullptr && bar->isVisible() && bar->text().toStdString() == notice &&
               OnScreen(*window_);
    }));
    const QRect place(bar->mapTo(window_, QPoint(0, 0)), bar->size());
    EXPECT_TRUE(window_->rect().contains(place)) << "the bar reaches out of the window";
    EXPECT_GT(bar->fontMetrics().horizontalAdvance(bar->text()), place.width()) << "the notice fits one line";
    // Whole in its lines when it wraps; a bar that does not wrap cuts it at the window's edge.
    const bool whole = bar->wordWrap() ? bar->heightForWidth(place.width()) <= place.height()
                                       : bar->fontMetrics().horizontalAdvance(bar->text()) <= place.width();
    EXPECT_TRUE(whole) << "the notice is cut off";
    // Ink on its last line too.
    const QImage shot = Shot(*window_);
    EXPECT_GT(test_support::Ink(shot, place.adjusted(0, place.height() / 2, 0, 0)), 20);
    SavePicture("status-notice", {window_});
}

// A window size and place stored on a larger screen (as a run of portavo without a display stores them, on
// the 1920 x 1040 work area it then assumes) still gives a window wholly on this 1280 x 800 screen.
TEST_F(DesktopWindowsTable, AWindowPlaceStoredOnALargerScreenStaysOnThisOne) {
    for (const auto& [name, value] :
         {std::pair{"MainForm Left", "620"}, std::pair{"MainForm Top", "318"},
          std::pair{"MainForm Width", "680"}, std::pair{"MainForm Height", "404"}}) {
        Registry().SetString(win::HKEY_CURRENT_USER, kRegProgramKey, name, value);
    }
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const QRect frame = window_->frameGeometry();
    EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(frame))
        << "the window reaches off the screen: " << frame.x() << "," << frame.y() << " " << frame.width()
        << " x " << frame.height();
    EXPECT_EQ(window_->size(), QSize(680, 404));
    SavePicture("main-window-stored-place", {window_});
}

// Neither desktop has a tray: the close box (as the window manager passes it on, or a window list's close)
// ends the program through Exit's own shutdown, instead of hiding the window where nothing brings it back.
TEST_F(DesktopWindowsTable, WithoutATrayTheCloseBoxEndsTheProgramAsExitDoes) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    ASSERT_FALSE(vcl::TrayAvailable()) << "this desktop has a tray";
    screen_->Close(static_cast<std::uint32_t>(window_->winId()));
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated() && MainFm->ShutdownDone(); }, 20, 60s))
        << "the close box did not end the program";
    EXPECT_TRUE(vcl::TrayIcons().empty()) << "an icon went into a tray nobody sees";
}

}  // namespace
}  // namespace shell_test
