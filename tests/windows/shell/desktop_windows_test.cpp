// portavo's main window on a real X server, bare and with a window manager: mapped once, it stays mapped, in
// place and painted while the program runs, and the screen shows its tree's rows in the program's colours; a
// click on a row and one on Connect, put in through the server, connect the printer.
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QTreeWidget>

#include "desktop_fixture.h"

namespace shell_test {
namespace {

TEST_F(DesktopWindows, TheMainWindowIsMappedOnceAndStaysInPlacePaintedWithTheTreesRows) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const auto id = static_cast<std::uint32_t>(window_->winId());
    EXPECT_EQ(events_->Of(id).maps, 1) << "the window was mapped more than once on the way up";

    // A user looks at it for a while: the program runs its timers and its threads meanwhile.
    EXPECT_EQ(test_support::UnsteadyWhile(*events_, *screen_, *window_, [&] { Watch(3s); }), "");
    ASSERT_TRUE(PumpUntil([&] { return OnScreen(*window_); }));

    // The screen shows the window, not a black or blank area, with each row in the program's colours.
    const QImage shot = Shot(*window_);
    EXPECT_EQ(test_support::NotPainted(shot), "");
    struct Row {
        const char* ip;
        const char* devNo;
        QRgb colour;
    };
    const Row rows[] = {{kAlphaIp, nullptr, kNavy},
                        {shell_test::kBetaIp, nullptr, kNavy},
                        {kAlphaIp, "1", kMaroon},
                        {kAlphaIp, "2", kMaroon},
                        {shell_test::kBetaIp, "1", kMaroon},
                        {shell_test::kBetaIp, "2", kMaroon}};
    for (const Row& r : rows) {
        const vcl::TTreeNode* node = r.devNo != nullptr ? DeviceNode(r.ip, r.devNo) : ServerNode(r.ip);
        ASSERT_NE(node, nullptr);
        SCOPED_TRACE(node->Text);
        QTreeWidgetItem* item = ItemOf(node);
        ASSERT_NE(item, nullptr);
        EXPECT_GT(test_support::PixelsNear(shot, RowInWindow(item), r.colour, 40), 8)
            << "the row's text is not on the screen in its colour";
    }
    // Each tool button shows its picture above its caption.
    const std::pair<vcl::TSpeedButton*, const char*> pictures[] = {
        {MainFm->SBtn_Config, "configure"}, {MainFm->SBtn_AConnectPrint, "auto-print"},
        {MainFm->SBtn_Connect, "connect"},  {MainFm->SBtn_Disconnect, "disconnect"},
        {MainFm->SBtn_Request, "request"},  {MainFm->SBtn_AConnectScan, "network scan"},
    };
    for (const auto& [button, picture] : pictures) {
        auto* shown = dynamic_cast<QToolButton*>(WidgetOf(button));
        ASSERT_NE(shown, nullptr) << button->Name;
        EXPECT_EQ(shown->toolButtonStyle(), Qt::ToolButtonTextUnderIcon) << button->Name;
        EXPECT_EQ(shown->icon().pixmap(32).toImage(), vcl::QtBackend::ResourceImage(picture, 32))
            << button->Name;
    }
    SavePicture("main-window", {window_});
}

TEST_F(DesktopWindows, AClickOnARowAndOneOnConnectConnectTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    const vcl::TTreeNode* printer = DeviceNode(kAlphaIp, "1");
    ASSERT_NO_FATAL_FAILURE(ClickRow(printer));
    EXPECT_FALSE(MainFm->SBtn_Disconnect->Enabled());
    ASSERT_NO_FATAL_FAILURE(ClickButton(MainFm->SBtn_Connect));
    ASSERT_TRUE(PumpUntil([&] {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "1"));
        return d != nullptr && d->owner == kComputerName && d->lockType == 2;
    })) << "the click on Connect never reached the program";
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName);
    // The screen shows the row as the program now has it.
    ASSERT_TRUE(PumpUntil([&] {
        backend_->Sync();
        QTreeWidgetItem* item = ItemOf(DeviceNode(kAlphaIp, "1"));
        return item != nullptr && item->text(0).contains("Manually Connected by THIS-PC") &&
               OnScreen(*window_);
    }));
    auto* disconnect = dynamic_cast<QToolButton*>(WidgetOf(MainFm->SBtn_Disconnect));
    ASSERT_NE(disconnect, nullptr);
    EXPECT_TRUE(disconnect->isEnabled());
}

TEST_F(DesktopWindows, ExitInTheSystemMenuEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(StartShown());
    QMenuBar* bar = backend_->MenuBarOf(*MainFm);
    ASSERT_NE(bar, nullptr);
    const auto named = [](const QList<QAction*>& actions, const QString& text) -> QAction* {
        for (QAction* a : actions) {
            if (QString(a->text()).remove('&') == text) {
                return a;
            }
        }
        return nullptr;
    };
    QAction* system = named(bar->actions(), "System");
    ASSERT_NE(system, nullptr);
    screen_->Click(bar->mapToGlobal(bar->actionGeometry(system).center()));
    QMenu* menu = system->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return menu->isVisible() && OnScreen(*menu); }))
        << "the System menu never opened";
    QAction* exit = named(menu->actions(), "Exit");
    ASSERT_NE(exit, nullptr);
    screen_->Click(menu->mapToGlobal(menu->actionGeometry(exit).center()));
    ASSERT_TRUE(PumpUntil([&] { return ProgramTerminated() && MainFm->ShutdownDone(); }, 20, 60s))
        << "Exit did not end the program";
}

}  // namespace
}  // namespace shell_test
