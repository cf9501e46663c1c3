// portavo's dialogs on a real X server, bare and with a window manager, each opened by the user's click as a
// user opens it: the request window (Request to Connect), the network-printing window (Set Printer in a
// server's menu), the login and settings windows (a double click on a server of another subnet) and the
// restart wait that the settings' Apply opens, and the source chooser and scan window (Network Scanner). Each
// shows its labels on the screen.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QToolButton>

#include "desktop_fixture.h"
#include "protocol/config_blocks.h"
#include "sim/config_service.h"
#include "sim/simulator.h"

namespace shell_test {
namespace {

constexpr std::uint32_t kHomeKey = 0xff50;  // the X key symbols of Home and End
constexpr std::uint32_t kEndKey = 0xff57;

// A point of a box on the boundary before character `position`, on the screen, as the box draws its text.
QPoint BoundaryOnScreen(QLineEdit& line, int position) {
    for (int x = 0; x < line.width(); ++x) {
        const QPoint at(x, line.height() / 2);
        if (line.cursorPositionAt(at) == position) {
            return line.mapToGlobal(at);
        }
    }
    ADD_FAILURE() << "no point of the box is at " << position;
    return line.mapToGlobal(QPoint(0, line.height() / 2));
}

// What a user does in a box of the settings window before typing, and what the box then holds: a gesture of
// the mouse, then keys (each part waits until the program has the part before, as a person's hand takes time:
// a window manager hands a click on to the window later than keys typed at once after it).
struct Typing {
    const char* name;
    vcl::TEdit* (*box)();
    const char* before;
    std::function<void(test_support::XScreen&, QLineEdit&)> mouse;
    int clickedStart, clickedLength;  // what the model has selected after the mouse
    std::function<void(test_support::XScreen&)> keys;
    int selStart, selLength;  // what the model has selected then
    const char* typed;
    const char* after;
    bool doubleClick = false;  // the mouse is a double click
};

vcl::TEdit* NameBox() {
    return PortavoForm->ServerNameEdit;
}
vcl::TEdit* MaskOctet3() {
    return PortavoForm->SubMaskPanel->Memo3;
}

const std::vector<Typing>& TypingCases() {
    const auto none = [](test_support::XScreen&) {};
    static const std::vector<Typing> cases = {
        {"a click between NEW and -SERVER", NameBox, "NEW-SERVER",
         [](test_support::XScreen& s, QLineEdit& l) { s.Click(BoundaryOnScreen(l, 3)); }, 3, 0, none, 3, 0,
         "X", "NEWX-SERVER"},
        {"a click, then Ctrl+A", NameBox, "NEW-SERVER",
         [](test_support::XScreen& s, QLineEdit& l) { s.Click(BoundaryOnScreen(l, 5)); }, 5, 0,
         [](test_support::XScreen& s) { s.Key('a', false, true); }, 0, 10, "SIM-GAMMA", "SIM-GAMMA"},
        {"a double click", NameBox, "NEW-SERVER",
         [](test_support::XScreen& s, QLineEdit& l) { s.DoubleClick(BoundaryOnScreen(l, 2)); }, 0, 10, none,
         0, 10, "SIM-GAMMA", "SIM-GAMMA", true},
        {"Home, then Shift+End", NameBox, "NEW-SERVER",
         [](test_support::XScreen& s, QLineEdit& l) { s.Click(BoundaryOnScreen(l, 6)); }, 6, 0,
         [](test_support::XScreen& s) {
             s.Key(kHomeKey);
             s.Key(kEndKey, true);
         },
         0, 10, "SIM-DELTA", "SIM-DELTA"},
        {"a drag over SERVER", NameBox, "NEW-SERVER",
         [](test_support::XScreen& s, QLineEdit& l) {
             s.Drag(BoundaryOnScreen(l, 4), BoundaryOnScreen(l, 10));
         },
         4, 6, none, 4, 6, "GAMMA", "NEW-GAMMA"},
        {"a double click on an octet of the mask", MaskOctet3, "255",
         [](test_support::XScreen& s, QLineEdit& l) { s.DoubleClick(BoundaryOnScreen(l, 1)); }, 0, 3, none, 0,
         3, "0", "0", true},
    };
    return cases;
}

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
    ExpectPlaced(*RequestDlg, *dialog, QSize(440, 190), Place::OverMainWindow);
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
            ExpectPlaced(*AddPrinterForm, *dialog, QSize(460, 386), Place::OverMainWindow);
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

class DesktopSettingsWindow : public DesktopWindows {
  protected:
    // alpha as the tree shows a server of another subnet, whose double click opens the login window; no
    // rebuild takes that back meanwhile.
    QTreeWidgetItem* AlphaOfAnotherSubnet() {
        MainFm->bIgnoreBusListEvent = 1;
        ServerOf(ServerNode(kAlphaIp))->location = "0";
        return ItemOf(ServerNode(kAlphaIp));
    }
    // The user's steps in the login window: in its place with its labels, the name and the password typed
    // into its boxes after a click on each, then its OK clicked.
    std::vector<std::function<bool()>> LoginSteps() {
        return {
            [this] {
                backend_->Sync();
                QWidget* dialog = backend_->WindowOf(*LoginDlg);
                if (dialog == nullptr || !LoginDlg->Visible() || !OnScreen(*dialog)) {
                    return false;
                }
                EXPECT_EQ(dialog->windowTitle().toStdString(), "Login");
                ExpectPlaced(*LoginDlg, *dialog, QSize(300, 140), Place::OverMainWindow);
                EXPECT_GE(ExpectLabelsShown(*LoginDlg, *dialog, Shot(*dialog)), 2);
                SavePicture("login-window", {window_, dialog});
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->UserEdit)));
                return true;
            },
            [] { return LoginDlg->UserEdit->Focused(); },
            [this] {
                screen_->Type(kLoginName);
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->PasswordEdit)));
                return true;
            },
            [] { return LoginDlg->UserEdit->Text() == kLoginName && LoginDlg->PasswordEdit->Focused(); },
            [this] {
                screen_->Type(kLoginPassword);
                return true;
            },
            [this] {
                if (LoginDlg->PasswordEdit->Text() != kLoginPassword) {
                    return false;
                }
                screen_->Click(MiddleOf(*backend_->WidgetOf(*LoginDlg->OKBtn)));
                return true;
            },
        };
    }
    // The settings window on the screen once its first reading has ended and its progress window has gone.
    QWidget* SettingsRead() {
        if (!PortavoForm->Visible() || StatusForm->Visible()) {
            return nullptr;
        }
        backend_->Sync();
        QWidget* dialog = backend_->WindowOf(*PortavoForm);
        return dialog != nullptr && PortavoForm->Visible() && PortavoForm->CloseBtn->Enabled() &&
                       !StatusForm->Visible() && OnScreen(*dialog)
                   ? dialog
                   : nullptr;
    }
};

TEST_F(DesktopSettingsWindow,
       ADoubleClickOnAServerOfAnotherSubnetOpensTheLoginAndSettingsWindowsWithTheirLabels) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QTreeWidgetItem* alpha = AlphaOfAnotherSubnet();
    ASSERT_NE(alpha, nullptr);

    bool settingsSeen = false;
    std::vector<std::function<bool()>> steps = LoginSteps();
    steps.push_back([&] {
        QWidget* dialog = SettingsRead();
        if (dialog == nullptr) {
            return false;
        }
        ExpectPlaced(*PortavoForm, *dialog, QSize(507, 440), Place::OverMainWindow);
        EXPECT_GE(ExpectLabelsShown(*PortavoForm, *dialog, Shot(*dialog)), 4);
        settingsSeen = true;
        SavePicture("settings-window", {window_, dialog});
        return true;
    });
    Meanwhile(std::move(steps), true);
    // What the user then types into the name and an address field, after a click or a selection: the
    // selection is the model's before anything is typed, and what was typed replaces it.
    std::vector<std::function<bool()>> typing = {[&] { return settingsSeen; }};
    std::unique_ptr<test_support::MouseWatch> mouse;
    std::chrono::steady_clock::time_point mouseGiven;
    bool mouseAgain = false;
    for (const Typing& t : TypingCases()) {
        typing.push_back([&] {
            SCOPED_TRACE(t.name);
            t.box()->SetText(t.before);
            return true;
        });
        typing.push_back([&] {
            auto* line = dynamic_cast<QLineEdit*>(WidgetOf(t.box()));
            if (line == nullptr || line->text().toStdString() != t.before) {
                return false;
            }
            mouse = std::make_unique<test_support::MouseWatch>(*line);
            mouseGiven = std::chrono::steady_clock::now();
            mouseAgain = true;
            t.mouse(*screen_, *line);
            return true;
        });
        typing.push_back([&] {
            const vcl::TEdit& box = *t.box();
            if (box.SelStart() != t.clickedStart || box.SelLength() != t.clickedLength) {
                // A double click the box was given as one click is given again once (a window manager
                // can keep its first click), as the user would; a double click that came is the box's.
                if (t.doubleClick && mouseAgain && mouse->SingleClickOnly() &&
                    std::chrono::steady_clock::now() - mouseGiven > 3s) {
                    std::cerr << t.name << ": the double click came to the box as one click (" << mouse->seen
                              << "; the server's last presses and releases: " << events_->LastButtons()
                              << "); double-clicking again" << std::endl;
                    mouseAgain = false;
                    mouse->Clear();
                    t.mouse(*screen_, *dynamic_cast<QLineEdit*>(WidgetOf(t.box())));
                }
                return false;
            }
            mouse.reset();
            t.keys(*screen_);
            return true;
        });
        typing.push_back([&] {
            const vcl::TEdit& box = *t.box();
            if (box.SelStart() != t.selStart || box.SelLength() != t.selLength) {
                return false;
            }
            screen_->Type(t.typed);
            return true;
        });
        typing.push_back([&] {
            if (t.box()->Text() != t.after) {
                return false;
            }
            // The box shows what the model holds.
            auto* line = dynamic_cast<QLineEdit*>(WidgetOf(t.box()));
            EXPECT_TRUE(line != nullptr && line->text().toStdString() == t.after) << t.name;
            return true;
        });
    }
    typing.push_back([&] {
        screen_->Click(MiddleOf(*backend_->WidgetOf(*PortavoForm->CloseBtn)));
        return true;
    });
    Meanwhile(std::move(typing), true);
    // The virtual clock stands still until the double click has opened the login window: under load its
    // second click may come to the program well after the first, and the click timer must not take the
    // first for a single click meanwhile.
    DoubleClickRow(alpha);
    ASSERT_TRUE(PumpThroughSteps([&] { return !PortavoForm->Visible() && !LoginDlg->Visible(); }, 0));
    EXPECT_TRUE(settingsSeen);
}

// A new name typed into the settings window and its Apply, confirmed in the question that follows, send the
// settings; the restart wait then stands over the main window with its texts until the server answers, and
// its Close, enabled then, ends the wait and the settings window.
TEST_F(DesktopSettingsWindow, ApplyConfirmedShowsTheRestartWaitUntilTheServerAnswers) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QTreeWidgetItem* alpha = AlphaOfAnotherSubnet();
    ASSERT_NE(alpha, nullptr);
    vcl::TEdit& name = *PortavoForm->ServerNameEdit;
    bool waitSeen = false;
    std::uint64_t yesAt = 0;  // the virtual time of the user's Yes to the restart
    std::vector<std::function<bool()>> steps = LoginSteps();
    steps.insert(
        steps.end(),
        {
            [&] {
                if (SettingsRead() == nullptr || name.Text() != "SIM-ALPHA") {
                    return false;
                }
                auto* line = dynamic_cast<QLineEdit*>(WidgetOf(&name));
                screen_->Click(MiddleOf(*line));
                return true;
            },
            [&] {
                if (!name.Focused() || name.CaretPosition() == 0) {
                    return false;
                }
                screen_->Key('a', false, true);
                return true;
            },
            [&] {
                if (name.SelLength() != 9) {
                    return false;
                }
                screen_->Type("SIM-OMEGA");
                return true;
            },
            [&] {
                if (name.Text() != "SIM-OMEGA" || !PortavoForm->ApplyBtn->Enabled()) {
                    return false;
                }
                screen_->Click(MiddleOf(*WidgetOf(PortavoForm->ApplyBtn)));
                return true;
            },
            [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box == nullptr || !OnScreen(*box) || box->button(QMessageBox::Yes) == nullptr) {
                    return false;
                }
                EXPECT_NE(box->text().toStdString().find("This server will restart !"), std::string::npos);
                yesAt = Clock().Now();
                screen_->Click(MiddleOf(*box->button(QMessageBox::Yes)));
                return true;
            },
            [&] {
                QWidget* window = Shown(*RestartingDlg);
                if (window == nullptr) {
                    return false;
                }
                ExpectPlaced(*RestartingDlg, *window, QSize(360, 120), Place::OverMainWindow);
                // Its two lines are static texts, which the label walk does not take: each is looked at here.
                const QImage shot = Shot(*window);
                for (vcl::TStaticText* line : {RestartingDlg->StaticText1, RestartingDlg->StaticText2}) {
                    auto* label = dynamic_cast<QLabel*>(WidgetOf(line));
                    if (label == nullptr || !label->isVisible()) {
                        ADD_FAILURE() << line->Name << " is not shown";
                        continue;
                    }
                    EXPECT_EQ(label->text().toStdString(), line->Caption()) << line->Name;
                    EXPECT_GT(
                        test_support::Ink(shot, QRect(label->mapTo(window, QPoint(0, 0)), label->size())), 3)
                        << line->Name << " \"" << line->Caption() << "\" has no ink on the screen";
                }
                SavePicture("restart-wait", {window_, window});
                waitSeen = true;
                return true;
            },
            [&] {
                if (!RestartingDlg->CloseBtn->Enabled()) {
                    // The wait sleeps its rounds on the clock before it probes, and none of them ends before
                    // the whole wait has passed since the user's Yes. Until then a turn moves the clock on
                    // from one wait of any thread to the next, as each begins, for up to 50 ms of real time,
                    // instead of by 20 ms only: a loaded machine would spend minutes on ten turns a round.
                    // The probe's own time-outs are passed in 20 ms turns again, as its answer comes in real
                    // time.
                    const std::uint64_t roundsEnd = yesAt + kRestartWaitRounds * kRestartWaitRoundMs;
                    const auto until = std::chrono::steady_clock::now() + 50ms;
                    while (Clock().Now() + kRestartWaitRoundMs < roundsEnd &&
                           std::chrono::steady_clock::now() < until) {
                        const std::uint64_t now = Clock().Now();
                        const std::optional<std::uint64_t> next = Clock().FirstWaitEndAfter(now);
                        if (next && *next <= now + kRestartWaitRoundMs) {
                            Clock().Advance(*next - now);
                        } else {
                            std::this_thread::yield();  // the waiting thread has not begun its next round
                        }
                    }
                    return false;
                }
                EXPECT_EQ(RestartingDlg->StaticText2->Caption(), "The server restarted successfully !");
                screen_->Click(MiddleOf(*WidgetOf(RestartingDlg->CloseBtn)));
                return true;
            },
        });
    Meanwhile(std::move(steps), true);
    DoubleClickRow(alpha);
    // The clock stands still while the user's clicks and keys are on their way; once the restart wait is
    // seen, it moves again, for the wait counts its rounds and its probe's time-outs on it.
    ASSERT_TRUE(PumpUntil([&] { return waitSeen || StepsGaveUp(); }, 0, 120s));
    ASSERT_TRUE(waitSeen);
    ASSERT_TRUE(PumpUntil(
        [&] {
            return StepsDone() && !RestartingDlg->Visible() && !PortavoForm->Visible() &&
                   !LoginDlg->Visible();
        },
        20, 120s));
    EXPECT_TRUE(waitSeen);
    // The name the server now holds in its general settings.
    const auto general = Servers()->ConfigSide().Block("alpha", sim::SettingsBlock::General);
    ASSERT_TRUE(general.has_value());
    const auto decoded = protocol::DecodeGeneralSettings(*general);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(protocol::TextOf(decoded->serverName), "SIM-OMEGA") << "the new name never reached the server";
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
            ExpectPlaced(*DataSrcDlg, *dialog, QSize(380, 260), Place::OverMainWindow);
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
            ExpectPlaced(*NetScanFm, *dialog, QSize(890, 484), Place::OverMainWindow);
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
