// portavo-mac's units without a driver: start-up without the driver, the toolbar's validation, the
// selection's toolbar state and context menus, the sheets' tables, the disk eject, local addresses, system
// versions and the server record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "appkit/appkit.h"
#include "appkit/core_audio.h"
#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "appkit_testing/alert_script.h"
#include "iokit/IOKitLib.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/application.h"
#include "portavo_mac/auto_connect.h"
#include "portavo_mac/eject_disk.h"
#include "portavo_mac/lanvio.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

// Gives a test its own directory under /tmp. mkdtemp turns the six X's of the template into a
// unique name and creates the directory, and the destructor removes the directory with everything
// written under it.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/portavo-mac-unit-XXXXXX";
        // mkdtemp rewrites the stack buffer in place and returns it. dir_ copies the characters,
        // so the buffer may go when the constructor returns.
        dir_ = ::mkdtemp(tmpl);
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing, and a directory that cannot
        // be removed is left behind without notice.
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

// A controller started without a driver: nothing answers on the user-client socket.
class NoDriverTest : public ::testing::Test {
  protected:
    // Each variable points into the scratch directory. The user-client socket names a file nothing
    // listens on, so every driver call fails. The defaults stay away from the real preferences,
    // and the system root is a tree whose version file says 10.6.8. SystemVersionBands changes
    // PORTAVO_MAC_ROOT after this and before Start, and sees its own version logged, so setting
    // the root any time before Start is enough.
    void SetUp() override {
        ::setenv(iokit::kUserClientSocketVariable, (scratch_.dir() / "none.sock").c_str(), 1);
        ::setenv("PORTAVO_MAC_DEFAULTS_DIR", (scratch_.dir() / "defaults").c_str(), 1);
        test_support::WriteSystemVersion(scratch_.dir() / "mac-root", "10.6.8");
        ::setenv("PORTAVO_MAC_ROOT", (scratch_.dir() / "mac-root").c_str(), 1);
        // Clears the process-wide Lanvio and shutdown state that an earlier test may have left,
        // then loads the resources bundle whose localized strings the tests compare against.
        ResetLanvioState();
        appkit::ResetShutdown();
        LoadBundle(PORTAVO_MAC_RESOURCES_DIR);
    }
    // Start-up runs inside awakeFromNib, so a test that expects an alert installs its AlertScript
    // before calling this. The program name "mac-unit" is the Owner that the selection test treats
    // as an own disk.
    void Start() {
        PrepareProgram("mac-unit");
        controller_ = std::make_unique<AppController>();
        controller_->awakeFromNib();
    }
    // A device record as the driver client makes it.
    static Record Device(const std::string& type, const std::string& owner, std::int64_t lockType,
                         const std::string& printerId = "") {
        auto r = std::make_shared<appkit::Dictionary>();
        r->Set("ServerIP", "10.77.0.10");
        r->Set("ServerName", "S");
        r->SetNumber("DevNo", 1);
        r->Set("Type", type);
        r->Set("Manu", "M");
        r->Set("Product", "P");
        r->Set("Owner", owner);
        r->SetNumber("LockType", lockType);
        r->Set("PrinterID", printerId);
        r->Set("ShowStr", type + " - M - P");
        return r;
    }
    // The tree with one server and `device` under it, the device row selected by a click.
    void ShowAndSelect(const Record& device) {
        // The six bytes are the server's MAC. The far-server test shows such a record formatting
        // them as "02:00:00:01:02:03" and identifying itself by the last three as "010203".
        auto server = MakeServerRecord(Ipv4Of("10.77.0.10"), 1, 0, "S", "m", {2, 0, 0, 1, 2, 3}, "1.0");
        {
            // The records are globals that the event-thread race test also rewrites, so they are
            // replaced only while RecordsLock is held.
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            ServerRecords = {server};
            DeviceRecords = {device};
        }
        controller_->MvServerViewReloadData();
        // After the reload, row 0 is the server and row 1 its device, because the tree stays
        // unfolded on 10.6.8. The click selects the device, and the selection sets the toolbar
        // state.
        controller_->MvServerView->clickRow(1);
    }

    // Declared first, so it is destroyed last and the directory outlives the controller and the
    // loop.
    Scratch scratch_;
    runtime::MessageLoop loop_;
    std::unique_ptr<AppController> controller_;
};

// Without a driver, start-up shows the NoDriverMenuStr alert, leaves LanvioInitOK false and starts
// no event thread. The 10.6.8 version file from SetUp sets OS106 and not OS104.
TEST_F(NoDriverTest, StartsWithOneAlertAndNoEventThread) {
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::Bundle::Main().LocalizedString("NoDriverMenuStr"));
    Start();
    EXPECT_FALSE(LanvioInitOK);
    EXPECT_FALSE(controller_->EventThreadRunning());
    EXPECT_EQ(controller_->MvWindow->title(), "portavo-mac");
    EXPECT_TRUE(controller_->PlayAudioBox->isHidden());
    EXPECT_EQ(controller_->UDS_ConfigTabView->numberOfTabViewItems(), 1u);
    EXPECT_TRUE(controller_->OS106);
    EXPECT_FALSE(controller_->OS104);
    // The preferences domain exists after the first start.
    EXPECT_TRUE(appkit::UserDefaults::Standard().PersistentDomainForName("com.quillon.portavo").has_value());
    // Every toolbar item starts disabled.
    for (const auto& item : controller_->MvToolbar->items()) {
        EXPECT_FALSE(item->enabled) << item->itemIdentifier();
    }
    // terminate returns true here. The other tests end the same way, and SetUp's ResetShutdown
    // undoes it for the next test.
    EXPECT_TRUE(appkit::NSApplication::shared().terminate());
}

// What the system's version changes: a system before 10.5 keeps the tree folded after a reload, one from 10.6
// on scans through the later Image Capture program; 10.5 has neither.
struct SystemBand {
    const char* version;  // nullptr: no SystemVersion.plist (10.9)
    // In every band the logged form has three parts, so a written "10.5" is logged as "10.5.0".
    const char* logged;
    bool os104;
    bool os106;
};

class SystemVersionBands : public NoDriverTest, public ::testing::WithParamInterface<SystemBand> {};

TEST_P(SystemVersionBands, ChooseTheTreeFoldingAndTheScanProgram) {
    const SystemBand& band = GetParam();
    // The test uses a root of its own and creates it empty, so the band without a version file
    // still has a directory to point at.
    const std::filesystem::path root = scratch_.dir() / "this-mac";
    std::filesystem::create_directories(root);
    if (band.version != nullptr) {
        test_support::WriteSystemVersion(root, band.version);
    }
    ::setenv("PORTAVO_MAC_ROOT", root.c_str(), 1);
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::Bundle::Main().LocalizedString("NoDriverMenuStr"));
    // The capture is opened before Start so that the version line written during start-up is kept.
    runtime::TraceCapture trace;
    Start();
    EXPECT_TRUE(trace.Contains(std::string("[Info] Mac Version: ") + band.logged))
        << ::testing::PrintToString(trace.Lines());
    EXPECT_EQ(controller_->OS104, band.os104);
    EXPECT_EQ(controller_->OS106, band.os106);

    auto server = MakeServerRecord(Ipv4Of("10.77.0.10"), 1, 0, "S", "m", {2, 0, 0, 1, 2, 3}, "1.0");
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        ServerRecords = {server};
        DeviceRecords = {Device("PRINTER", "", 0)};
    }
    controller_->MvServerViewReloadData();
    // On a system before 10.5 the reload leaves the server folded, so only its row shows.
    // Otherwise the device row shows too, making 2.
    EXPECT_EQ(controller_->MvServerView->numberOfRowsShown(), band.os104 ? 1 : 2)
        << "the server's device row";
    // The later Image Capture identifier is used exactly when OS106 is set, which includes the
    // band without a version file.
    EXPECT_EQ(controller_->Scan->ImageCaptureIdentifier(),
              band.os106 ? "com.apple.Image_Capture" : "com.apple.ImageCaptureApp");
    EXPECT_TRUE(appkit::NSApplication::shared().terminate());
}

// Four bands cover a system before 10.5, 10.5 alone, 10.6 and a missing version file. Only the
// 10.3.9 row expects OS104.
INSTANTIATE_TEST_SUITE_P(Systems, SystemVersionBands,
                         ::testing::Values(SystemBand{"10.3.9", "10.3.9", true, false},
                                           SystemBand{"10.5", "10.5.0", false, false},
                                           SystemBand{"10.6.8", "10.6.8", false, true},
                                           SystemBand{nullptr, "10.9.0", false, true}),
                         [](const auto& p) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names, so "10.3.9" becomes "System10_3_9".
                             std::string name = p.param.logged;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "System" + name;
                         });

// The main menu: the application's menu with Quit, and the tools, whose first item takes its text at start
// (the menu keeps its own title). Its items' actions reach the controller along the responder chain.
TEST_F(NoDriverTest, TheMainMenuOffersQuitAndTheToolsAndItsActionsReachTheController) {
    // Replaces the shared application with a fresh one. An earlier test may have terminated it,
    // and this test expects terminated() to start out false.
    appkit::NSApplication::shared() = appkit::NSApplication();
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::Bundle::Main().LocalizedString("NoDriverMenuStr"));
    Start();
    const appkit::NSMenu& menu = appkit::NSApplication::shared().mainMenu();
    // The address comparison shows that the application's main menu is the controller's own
    // MainMenu object, not a copy.
    ASSERT_EQ(&menu, &controller_->MainMenu);
    ASSERT_EQ(menu.items.size(), 2u);
    struct Item {
        std::size_t menu, index;
        std::string title, action;
    };
    // Each row holds the top-level menu index, the index in its submenu, the expected title and
    // the action selector. The first Tool item takes its title from the QzTool1 text at start,
    // while the top-level title stays "Tool".
    const Item items[] = {
        {0, 0, "Quit portavo-mac", "terminate:"},
        {1, 0, controller_->Text("QzTool1"), "MvRefreshList:"},
        {1, 1, "Auto-Connect List...", "MvOpenAutoList:"},
    };
    EXPECT_EQ(menu.items[0].title, "portavo-mac");
    EXPECT_EQ(menu.items[1].title, "Tool");
    for (const Item& i : items) {
        SCOPED_TRACE(i.title);
        // Both asserts guard the indexing below, so a short menu fails the row instead of reading
        // past the vector.
        ASSERT_NE(menu.items[i.menu].submenu, nullptr);
        ASSERT_LT(i.index, menu.items[i.menu].submenu->items.size());
        EXPECT_EQ(menu.items[i.menu].submenu->items[i.index].title, i.title);
        EXPECT_EQ(menu.items[i.menu].submenu->items[i.index].action, i.action);
    }
    appkit::NSApplication& app = appkit::NSApplication::shared();
    // sendAction reports whether some responder handled the selector. An unknown selector is
    // refused, and MvOpenAutoList: reaches the controller as delegate and attaches the auto-list
    // sheet to the main window. terminate: is handled by the application.
    app.setDelegate(controller_.get());
    EXPECT_FALSE(app.sendAction("MvNoSuchAction:"));
    EXPECT_TRUE(app.sendAction("MvOpenAutoList:"));
    EXPECT_EQ(controller_->MvWindow->attachedSheet(), controller_->MvAutoListWindow.get());
    EXPECT_FALSE(app.terminated());
    EXPECT_TRUE(app.sendAction("terminate:"));
    EXPECT_TRUE(app.terminated());
}

// Each row pairs a toolbar item, identified by the localized text of its tool-tip key, with the
// ToolbarState flag that validateToolbarItem reads for that item.
TEST_F(NoDriverTest, ToolbarItemsFollowTheirFlagsInTheTableOrder) {
    Start();
    AppController& c = *controller_;
    using S = AppController::ToolbarState;
    struct Case {
        const char* key;
        bool S::*flag;
    };
    const Case cases[] = {
        {"Tooltip3", &S::configToolItem},          {"Tooltip5", &S::autoPrintToolItem},
        {"Tooltip6", &S::connectToolItem},         {"Tooltip7", &S::disconnectToolItem},
        {"Tooltip8", &S::requestToolItem},         {"Tooltip9", &S::autoScanToolItem},
        {"Network Storage", &S::autoStorToolItem},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        // Network Storage is the one item identified by its literal name rather than by a
        // localized text.
        const std::string id = std::string(k.key) == "Network Storage" ? k.key : c.Text(k.key);
        appkit::NSToolbarItem item(id);
        // Each row starts from an all-false state, which shows the item depends on its own flag
        // alone: false first, then true once just that flag is set.
        c.toolbarState = S{};
        EXPECT_FALSE(c.validateToolbarItem(item));
        c.toolbarState.*(k.flag) = true;
        EXPECT_TRUE(c.validateToolbarItem(item));
    }
    // An identifier outside the table validates as enabled.
    EXPECT_TRUE(c.validateToolbarItem(appkit::NSToolbarItem("something else")));
    // Default and allowed sets: the six texts, then "Network Storage".
    const auto ids = c.toolbarDefaultItemIdentifiers(*c.MvToolbar);
    // The default set is six localized tool-tip items plus Network Storage, and the allowed set is
    // the same list in the same order.
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_EQ(ids.back(), "Network Storage");
    EXPECT_EQ(ids, c.toolbarAllowedItemIdentifiers(*c.MvToolbar));
    EXPECT_EQ(c.MvToolbar->displayMode(), appkit::NSToolbar::DisplayMode::IconOnly);
    EXPECT_FALSE(c.MvToolbar->autosavesConfiguration());
    // An item copied from its prototype keeps label, tool tip and image.
    const auto connect = c.itemForItemIdentifier(*c.MvToolbar, c.Text("Tooltip6"), true);
    // The copy is labelled with the same localized Tooltip6 text it was looked up by.
    EXPECT_EQ(connect->label, c.Text("Tooltip6"));
    ASSERT_TRUE(connect->image);
    EXPECT_EQ(connect->image->name(), "btn32_link1.tif");
    appkit::NSApplication::shared().terminate();
}

// Each row selects one device under the server and checks the six device flags and the row's
// context-menu actions. The flags helper leaves configToolItem, homepageToolItem and infoToolItem
// at their defaults, so they stay off for every device row.
TEST_F(NoDriverTest, TheSelectionSetsTheToolbarStateAndTheContextMenu) {
    Start();
    struct Case {
        const char* what;
        Record device;
        AppController::ToolbarState state;
        std::vector<std::string> menu;  // actions, "-" a separator
    };
    using S = AppController::ToolbarState;
    // Sets only the six device flags; every other field keeps the value S{} gives it.
    const auto flags = [](bool connect, bool disconnect, bool request, bool print, bool scan, bool stor) {
        S s;
        s.connectToolItem = connect;
        s.disconnectToolItem = disconnect;
        s.requestToolItem = request;
        s.autoPrintToolItem = print;
        s.autoScanToolItem = scan;
        s.autoStorToolItem = stor;
        return s;
    };
    // The rows trace the rules case by case. A free PRINTER and a Printer held with lock 1 give
    // the same state and menu. A device held elsewhere with lock 2 and a PrinterID adds
    // MvRequestToUse: and swaps MvSetAuto: for MvDelAuto:. An own disk offers only Disconnect and
    // storage, and an audio device only Connect. An unknown type enables print, scan and storage
    // together.
    const Case cases[] = {
        {"a free printer",
         Device("PRINTER", "", 0),
         flags(true, false, false, true, true, false),
         {"MvDeviceConnect:", "-", "MvNetworkScan:", "-", "MvSetAuto:"}},
        {"a printer held elsewhere with lock 1",
         Device("Printer", "other", 1),
         flags(true, false, false, true, true, false),
         {"MvDeviceConnect:", "-", "MvNetworkScan:", "-", "MvSetAuto:"}},
        {"a bound MFP held elsewhere with lock 2",
         Device("MFP", "other", 2, "queue"),
         flags(true, false, true, true, true, false),
         {"MvDeviceConnect:", "MvRequestToUse:", "-", "MvNetworkScan:", "-", "MvDelAuto:"}},
        {"an own disk",
         Device("Mass Storage", "mac-unit", 2),
         flags(false, true, false, false, false, true),
         {"MvDeviceDisconnect:", "-", "-"}},
        {"an audio device",
         Device("AUDIO", "", 0),
         flags(true, false, false, false, false, false),
         {"MvDeviceConnect:", "-", "-"}},
        {"a scanner",
         Device("SCANNER", "", 0),
         flags(true, false, false, false, true, false),
         {"MvDeviceConnect:", "-", "MvNetworkScan:", "-"}},
        {"an unknown device",
         Device("UNKNOWN", "", 0),
         flags(true, false, false, true, true, true),
         {"MvDeviceConnect:", "-", "MvNetworkScan:", "-", "MvSetAuto:"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ShowAndSelect(k.device);
        EXPECT_TRUE(controller_->toolbarState == k.state);
        std::vector<std::string> actions;
        // Separators carry no action, so they are recorded as "-" to keep their places in the
        // list.
        for (const auto& item : controller_->MvServerView->getRightClickMenuForRow(1).items) {
            actions.push_back(item.separator ? "-" : item.action);
        }
        EXPECT_EQ(actions, k.menu);
    }
    // A server row: the home-page group only, and its menu item.
    controller_->MvServerView->clickRow(0);
    S server;
    server.homepageToolItem = server.infoToolItem = server.configToolItem = true;
    EXPECT_TRUE(controller_->toolbarState == server);
    const auto menu = controller_->MvServerView->getRightClickMenuForRow(0);
    ASSERT_EQ(menu.items.size(), 1u);
    EXPECT_EQ(menu.items[0].action, "MvGoHomepage:");
    // Nothing selected: everything off.
    controller_->MvServerView->clickRow(5);
    EXPECT_TRUE(controller_->toolbarState == S{});
    appkit::NSApplication::shared().terminate();
}

// The writer thread replaces the device with a new dictionary of the same content on each pass.
// The selection must therefore survive the record object changing under each reload.
TEST_F(NoDriverTest, ASelectedDeviceStaysSelectedWhileTheEventThreadSwapsItsRecords) {
    Start();
    const Record device = Device("PRINTER", "", 0);
    ShowAndSelect(device);
    ASSERT_EQ(controller_->MvServerView->selectedRow(), 1);
    // As the event thread re-reads a server's device list: the same devices as new records, over and over.
    std::atomic<bool> stop = false;
    std::thread events([&] {
        while (!stop) {
            // Copy-constructs a new dictionary from the selected one: equal contents, different
            // object.
            auto fresh = std::make_shared<appkit::Dictionary>(*device);
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            DeviceRecords = {fresh};
        }
    });
    int lost = 0;
    // At most 2000 reloads race the writer, and the loop stops at the first reload that loses row
    // 1.
    for (int i = 0; i < 2000 && lost == 0; ++i) {
        controller_->MvServerViewReloadData();
        if (controller_->MvServerView->selectedRow() != 1) {
            ++lost;
        }
    }
    // stop must be set before join, or the writer would loop forever and join would never return.
    stop = true;
    events.join();
    EXPECT_EQ(lost, 0) << "a reload dropped the selection";
    appkit::NSApplication::shared().terminate();
}

TEST_F(NoDriverTest, RowsOnAnotherSubnetAreRedAndChildrenBeyondTheStoresAreNothing) {
    Start();
    auto far = MakeServerRecord(Ipv4Of("10.99.0.10"), 2, 0, "FAR", "m", {2, 0, 0, 1, 2, 3}, "1.0");
    // ServerShowStr is "name - address" followed by the ServerStatus4 text.
    EXPECT_EQ(far->Text("ServerShowStr"), "FAR - 10.99.0.10" + controller_->Text("ServerStatus4"));
    // ServerIdentify is the last three MAC bytes in hex, so 01 02 03 gives "010203". ServerMac
    // joins all six bytes with colons.
    EXPECT_EQ(far->Text("ServerIdentify"), "010203");
    EXPECT_EQ(far->Text("ServerMac"), "02:00:00:01:02:03");
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        ServerRecords = {far};
        DeviceRecords.clear();
    }
    controller_->MvServerViewReloadData();
    ASSERT_EQ(controller_->MvServerView->rows().size(), 1u);
    // Only the last piece drawn for the row is checked for red.
    EXPECT_EQ(controller_->MvServerView->rows()[0].drawn.back().colour, appkit::NSColor::red);
    // The root has one child, so index 1 gives nothing. The server has no devices, so even its
    // child 0 gives nothing.
    EXPECT_EQ(controller_->childOfItem(*controller_->MvServerView, 1, nullptr), nullptr);
    EXPECT_EQ(controller_->childOfItem(*controller_->MvServerView, 0, far), nullptr);
    appkit::NSApplication::shared().terminate();
}

TEST_F(NoDriverTest, SheetTablesShowTheirListsByColumnIdentifier) {
    Start();
    AppController& c = *controller_;
    EXPECT_EQ(c.numberOfRowsInTableView(*c.MvPrinterListTableView), 0);
    auto printer = std::make_shared<appkit::Dictionary>();
    printer->Set("PrinterName", "Office");
    printer->Set("PrintQueueState", "idle");
    c.PrinterRecords = {printer};
    c.MvPrinterListTableView->reloadData();
    ASSERT_EQ(c.MvPrinterListTableView->numberOfRows(), 1);
    // Cells follow the column identifiers, PrinterName then PrintQueueState, so the record's keys
    // decide what each column shows.
    EXPECT_EQ(c.MvPrinterListTableView->cells()[0], (std::vector<std::string>{"Office", "idle"}));
    const appkit::NSTableColumn unknown("NoSuchKey");
    // A column whose identifier is not a key of the record gives an empty string rather than
    // failing.
    EXPECT_EQ(c.objectValueForTableColumn(*c.MvPrinterListTableView, unknown, 0), "");
    // A row beyond the list's current count is an empty cell.
    EXPECT_EQ(c.objectValueForTableColumn(*c.MvPrinterListTableView,
                                          *c.MvPrinterListTableView->tableColumns()[0], 3),
              "");
    // The auto-connect list starts empty, and a right click in the printer list opens no menu.
    EXPECT_EQ(c.numberOfRowsInTableView(*c.AutoListTableView), 0);
    EXPECT_FALSE(c.MvPrinterListTableView->menuForEvent(
        appkit::NSEvent{appkit::NSEvent::Type::RightMouseDown, {1, 1}}));
    appkit::NSApplication::shared().terminate();
}

// Each row sets the media the registry lists and whether the disk utility succeeds. It then checks
// EjectDisk's code and every verb and BSD name it ran: 0 for done, -1 for a failed or refused
// unmount, -2 for no disk of this device on USB.
TEST(EjectDiskTest, ResultsByWhatTheRegistryHolds) {
    struct Case {
        const char* what;
        std::vector<MediaObject> media;
        bool unmounts;
        int result;
        std::vector<std::string> runs;
    };
    // The call below passes the IDs 0x7a11 and 0x0042 and the serial "D-0001" as "7A11", "0042"
    // and "d-0001", so case does not matter in the hex IDs or the serial.
    const MediaObject disk{"disk3", true, true, true, 0x7a11, 0x0042, "D-0001"};
    // Each variant changes one field: a closed partition, another serial, a disk off USB, and a
    // BSD name carrying shell text.
    MediaObject closedPart = disk;
    closedPart.bsdName = "disk3s1";
    closedPart.open = false;
    MediaObject other = disk;
    other.serial = "X";
    MediaObject notUsb = disk;
    notUsb.onUsbDevice = false;
    MediaObject hostile = disk;
    hostile.bsdName = "disk3; rm -rf /";
    // A disk is ejected only after its unmount succeeds. A closed partition is skipped without a
    // run, and a name that is not a disk's gives -1 before anything runs.
    const Case cases[] = {
        {"a mounted disk unmounts", {disk}, true, 0, {"unmountDisk disk3", "eject disk3"}},
        {"a mounted disk that will not unmount", {disk}, false, -1, {"unmountDisk disk3"}},
        {"one partition fails, another is not mounted", {closedPart, disk}, false, -1, {"unmountDisk disk3"}},
        {"nothing mounted", {closedPart}, true, 0, {}},
        {"another device's disk", {other}, true, -2, {}},
        {"a disk not on USB", {notUsb}, true, -2, {}},
        {"a BSD name that is not a disk's runs nothing", {hostile}, true, -1, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> runs;
        // The lister returns the row's media, and the runner records each call as "verb name" and
        // answers with the row's unmount result. Both lambdas refer to this loop's locals, which
        // is why SetDiskSystem is reset at the end.
        SetDiskSystem(DiskSystem{[&] { return k.media; },
                                 [&](const std::string& verb, const std::string& bsd) {
                                     runs.push_back(verb + " " + bsd);
                                     return k.unmounts;
                                 }});
        EXPECT_EQ(EjectDisk("7A11", "0042", "d-0001"), k.result);
        EXPECT_EQ(runs, k.runs);
    }
    // A device without a serial number matches no disk.
    SetDiskSystem(DiskSystem{[&] { return std::vector<MediaObject>{disk}; }, nullptr});
    EXPECT_EQ(EjectDisk("7a11", "0042", ""), -2);
    SetDiskSystem({});
}

// A shell script at PORTAVO_MAC_DISKUTIL appends each argument it receives, in brackets, one per
// line, to a log. That shows whether "disk4s2" arrives as one whole argument.
TEST(EjectDiskTest, TheDiskUtilityIsRunWithAnArgumentVector) {
    Scratch scratch;
    const auto log = scratch.dir() / "args";
    const auto tool = scratch.dir() / "diskutil";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << log.string() << "'; done\n";
    }
    // Sets the permissions to owner read, write and execute only, so the script can run.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ::setenv("PORTAVO_MAC_DISKUTIL", tool.c_str(), 1);
    // Only the first call runs. Names with a space or a path part are refused, so the log holds
    // just the first call's two arguments.
    EXPECT_TRUE(DiskUtil("unmountDisk", "disk4s2"));
    EXPECT_FALSE(DiskUtil("unmountDisk", "disk4 s2"));
    EXPECT_FALSE(DiskUtil("eject", "../disk4"));
    EXPECT_EQ(test_support::ReadText(log), "[unmountDisk]\n[disk4s2]\n");
    ::unsetenv("PORTAVO_MAC_DISKUTIL");
}

// A record matches the device only when ServerMac, Vid, Pid and Sno all equal it exactly. The
// first match gives PrinterID, ScannerID and ScannerType, and receives the server's address and a
// StrForList of "address - Manu Product".
TEST(AutoConnectFieldsTest, TheFirstRecordOfTheSameServerAndDeviceGivesTheFields) {
    const auto record = [](const char* mac, const char* vid, const char* pid, const char* sno,
                           const char* printer) {
        auto r = std::make_shared<appkit::Dictionary>();
        r->Set("ServerMac", mac);
        r->Set("Vid", vid);
        r->Set("Pid", pid);
        r->Set("Sno", sno);
        r->Set("PrinterID", printer);
        r->Set("ScannerID", std::string(printer) + "-scan");
        r->Set("ScannerType", "1");
        return r;
    };
    appkit::Dictionary device;
    device.Set("Vid", "04b8");
    device.Set("Pid", "0005");
    device.Set("Sno", "S1");
    device.Set("Manu", "Maker");
    device.Set("Product", "Printer 9");
    const std::string mac = "02:5a:00:77:00:10";
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::vector<std::string> fields;
        int updated;  // the index of the record that learns the address; -1 none
    };
    // In "another server first", record 0's MAC differs in its last byte, so record 1 answers with
    // Q2 and is the one updated.
    const Case cases[] = {
        {"no records", {}, {"", "", ""}, -1},
        {"the same device", {record(mac.c_str(), "04b8", "0005", "S1", "Q1")}, {"Q1", "Q1-scan", "1"}, 0},
        {"the first of two",
         {record(mac.c_str(), "04b8", "0005", "S1", "Q1"), record(mac.c_str(), "04b8", "0005", "S1", "Q2")},
         {"Q1", "Q1-scan", "1"},
         0},
        {"another server first",
         {record("02:5a:00:77:00:11", "04b8", "0005", "S1", "Q1"),
          record(mac.c_str(), "04b8", "0005", "S1", "Q2")},
         {"Q2", "Q2-scan", "1"},
         1},
        {"another serial", {record(mac.c_str(), "04b8", "0005", "S2", "Q1")}, {"", "", ""}, -1},
        {"IDs compared exactly", {record(mac.c_str(), "04B8", "0005", "S1", "Q1")}, {"", "", ""}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Record> records = c.records;
        EXPECT_EQ(AutoConnectFieldsOf(records, mac, "10.77.0.10", device), c.fields);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const bool updated = static_cast<int>(i) == c.updated;
            // Records that did not give the fields are left without ServerIP and StrForList, which
            // Text reads back as empty.
            EXPECT_EQ(records[i]->Text("ServerIP"), updated ? "10.77.0.10" : "") << i;
            EXPECT_EQ(records[i]->Text("StrForList"), updated ? "10.77.0.10 - Maker Printer 9" : "") << i;
        }
    }
}

// GetScannerId looks up the vendor and product pair in the ScannerId list of the preferences
// domain. The checks below also show that a lookup never creates or rewrites the domain's file.
TEST(ScannerMarksTest, GetScannerIdMatchesTheListedIdsExactlyAndNeverWrites) {
    Scratch scratch;
    ::setenv("PORTAVO_MAC_DEFAULTS_DIR", scratch.dir().c_str(), 1);
    appkit::UserDefaults& defaults = appkit::UserDefaults::Standard();
    // The domain is stored as the domain name plus ".defaults" in the defaults directory, and that
    // is the file the write checks watch.
    const std::filesystem::path file = scratch.dir() / (std::string(kPreferencesDomain) + ".defaults");
    defaults.RemovePersistentDomain(kPreferencesDomain);
    ASSERT_TRUE(defaults.Synchronize());
    // No domain, then a domain without marks: no device is a scanner, and reading creates nothing.
    EXPECT_FALSE(GetScannerId("7a11", "0020"));
    EXPECT_FALSE(std::filesystem::exists(file));
    defaults.SetPersistentDomain({{"Other", "kept"}}, kPreferencesDomain);
    ASSERT_TRUE(defaults.Synchronize());
    EXPECT_FALSE(GetScannerId("7a11", "0020"));

    // Two marked pairs are stored. The file's time and text are saved once written, so the lookups
    // can be shown to leave them alone.
    defaults.SetPersistentDomain(
        {{"ScannerId", EncodeScannerIds({{"7a11", "0020"}, {"04b8", "0142"}})}, {"Other", "kept"}},
        kPreferencesDomain);
    ASSERT_TRUE(defaults.Synchronize());
    const auto written = std::filesystem::last_write_time(file);
    const std::string text = test_support::ReadText(file);
    struct Case {
        const char* vid;
        const char* pid;
        bool scanner;
    };
    // A match needs the exact pair in its order. Upper-case hex, a pair mixed from two entries and
    // swapped IDs all miss.
    for (const Case& c : {Case{"7a11", "0020", true}, Case{"04b8", "0142", true}, Case{"7A11", "0020", false},
                          Case{"7a11", "0142", false}, Case{"0020", "7a11", false}, Case{"", "", false}}) {
        EXPECT_EQ(GetScannerId(c.vid, c.pid), c.scanner) << c.vid << ":" << c.pid;
    }
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
    EXPECT_EQ(test_support::ReadText(file), text);
    // Removing the domain and unsetting the directory leave no preferences behind for later tests.
    defaults.RemovePersistentDomain(kPreferencesDomain);
    EXPECT_TRUE(defaults.Synchronize());
    ::unsetenv("PORTAVO_MAC_DEFAULTS_DIR");
}

// MakeDefaultOutput returns how many outputs matched the product and makes the last match the
// default. An output named "product@server" matches only when a server is given and equals the
// part after the "@".
TEST(DefaultAudioOutputTest, TheOutputNamedAsTheProductBecomesTheDefault) {
    struct Case {
        const char* what;
        std::vector<std::string> added;
        std::string product;
        int matched;
        int defaultIndex;  // into the added devices; -1 the built-in output
        std::string serverIP = {};
    };
    // In "both names of the product", both outputs match, giving 2, and the second one (index 1)
    // becomes the default.
    const Case cases[] = {
        {"one match", {"USB Speaker", "USB Headset"}, "USB Headset", 1, 1},
        {"the last of two matches stays", {"USB Speaker", "USB Speaker"}, "USB Speaker", 2, 1},
        {"no match leaves the built-in output", {"USB Speaker"}, "USB Speakers", 0, -1},
        {"names compare exactly", {"USB Speaker"}, "usb speaker", 0, -1},
        // The driver names a server's audio device "product@server".
        {"the name the driver gives",
         {"USB Speaker@10.78.0.10", "Built-in Line Out"},
         "USB Speaker",
         1,
         0,
         "10.78.0.10"},
        {"both names of the product",
         {"USB Speaker", "USB Speaker@10.78.0.10"},
         "USB Speaker",
         2,
         1,
         "10.78.0.10"},
        {"the same product on another server",
         {"USB Speaker@10.77.0.10"},
         "USB Speaker",
         0,
         -1,
         "10.78.0.10"},
        {"no product: the driver's own name", {"Net Audio@10.78.0.10"}, "", 1, 0, "10.78.0.10"},
        {"the driver's name needs the server", {"USB Speaker@10.78.0.10"}, "USB Speaker", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset empties the audio devices before each row, so the indexes refer to this row's
        // additions only.
        appkit::audio::Reset();
        std::vector<AudioDeviceID> ids;
        for (const std::string& name : c.added) {
            ids.push_back(appkit::audio::AddOutputDevice(name));
        }
        EXPECT_EQ(MakeDefaultOutput(c.product, c.serverIP), c.matched);
        EXPECT_EQ(appkit::audio::DefaultOutput(), c.defaultIndex < 0
                                                      ? appkit::audio::kBuiltInOutput
                                                      : ids[static_cast<std::size_t>(c.defaultIndex)]);
    }
    // When the device leaves, the built-in output is the default again.
    appkit::audio::Reset();
    // Called without a server, the plain product name still matches.
    const AudioDeviceID speaker = appkit::audio::AddOutputDevice("USB Speaker");
    ASSERT_EQ(MakeDefaultOutput("USB Speaker"), 1);
    EXPECT_EQ(appkit::audio::DefaultOutput(), speaker);
    appkit::audio::RemoveOutputDevice(speaker);
    EXPECT_EQ(appkit::audio::DefaultOutput(), appkit::audio::kBuiltInOutput);
    appkit::audio::Reset();
}

// SetInterfaceSource supplies the interface list. The address kept is the last IPv4 one listed,
// and the parser keeps at most three interfaces that have both an address and a MAC.
TEST(LocalAddressesTest, TheLastIpv4AddressAndUpToThreeInterfacesWithBoth) {
    SetInterfaceSource([] {
        return std::vector<LocalInterface>{{"lo", "127.0.0.1", ""},
                                           {"en0", "10.0.0.5", ""},
                                           {"en1", "10.1.0.5", "02:AB:00:00:00:01"},
                                           {"en2", "10.2.0.5", "02:00:00:00:00:02"},
                                           {"en3", "10.3.0.5", "02:00:00:00:00:03"},
                                           {"en4", "10.4.0.5", "02:00:00:00:00:04"}};
    });
    GetIPAddressesByOTA();
    EXPECT_EQ(MacIPAddress(), "10.4.0.5");
    baseParser parser;
    parser.myQuery();
    // lo and en0 have no MAC. en1 to en3 fill the three places and en4 is left out, so index 3 is
    // null.
    ASSERT_EQ(parser.myParse().myCount(), 3);
    EXPECT_EQ(parser.getBase(0)->ip(), "10.1.0.5");
    EXPECT_EQ(parser.getBase(2)->ip(), "10.3.0.5");
    EXPECT_EQ(parser.getBase(3), nullptr);
    const auto mac = parser.getBase(0)->getMACchar();
    // The MAC text is parsed as hex bytes, so "AB" gives 0xab.
    EXPECT_EQ(mac, (std::array<std::uint8_t, 6>{2, 0xab, 0, 0, 0, 1}));

    // Only the loopback: "127.0.0.1", and the change warns.
    SetInterfaceSource([] { return std::vector<LocalInterface>{{"lo", "127.0.0.1", ""}}; });
    int warned = 0;
    Hooks().noNetworkAlert = [&] { ++warned; };
    IPChanged();
    EXPECT_EQ(MacIPAddress(), "127.0.0.1");
    EXPECT_EQ(warned, 1);
    baseParser none;
    none.myQuery();
    EXPECT_EQ(none.myParse().myCount(), 0);
    SetInterfaceSource([] { return std::vector<LocalInterface>{}; });
    IPChanged();
    EXPECT_EQ(MacIPAddress(), "0.0.0.0");
    EXPECT_EQ(warned, 2);
    // Hooks and the interface source are global, so both are cleared for later tests.
    Hooks() = LanvioHooks{};
    SetInterfaceSource(nullptr);
}

}  // namespace

namespace {

// The event thread against a driver connection that fails every read: it pauses a second on the runtime clock
// between reads instead of spinning, and quit joins it.
TEST(EventThreadTest, AFailedReadPausesBeforeTheNextAndQuitJoinsTheThread) {
    // Sets up what NoDriverTest's SetUp does by hand: a socket nothing answers, private defaults,
    // and a fresh application whose delegate will be this controller.
    Scratch scratch;
    ::setenv(iokit::kUserClientSocketVariable, (scratch.dir() / "none.sock").c_str(), 1);
    ::setenv("PORTAVO_MAC_DEFAULTS_DIR", (scratch.dir() / "defaults").c_str(), 1);
    runtime::MessageLoop loop;
    // The runtime's waits run on this virtual clock, so the test moves time itself instead of
    // sleeping.
    runtime::VirtualClock clock;
    ResetLanvioState();
    appkit::ResetShutdown();
    appkit::NSApplication::shared() = appkit::NSApplication();
    LoadBundle(PORTAVO_MAC_RESOURCES_DIR);
    // One interface with both an address and a MAC is read before the controller is made.
    SetInterfaceSource([] { return std::vector<LocalInterface>{{"en0", "10.0.0.5", "02:00:00:00:00:01"}}; });
    GetIPAddressesByOTA();
    LanvioInitOK = true;  // as if the driver had answered at start and gone since
    // Declared after the loop and the clock, so it is destroyed before them.
    AppController controller;
    appkit::NSApplication::shared().setDelegate(&controller);
    controller.awakeFromNib();  // its 2 s pause moves the virtual clock
    ASSERT_TRUE(controller.EventThreadRunning());
    // The thread's failed read ends in a pause that ends a second later, not in another read at once.
    const auto pausing = [&] {
        // WaitUntil polls until the thread has begun a wait that ends one second from now. Exactly
        // one such wait must then exist, not a run of reads that each start their own.
        test_support::WaitUntil([&] { return clock.WaitsEndingAt(clock.Now() + 1000) != 0; });
        return clock.WaitsEndingAt(clock.Now() + 1000) == 1;
    };
    ASSERT_TRUE(pausing());
    // Moving the clock one second ends the pause. The next read fails again, and the thread must
    // pause once more instead of reading in a loop.
    clock.Advance(1000);
    ASSERT_TRUE(pausing());
    EXPECT_TRUE(appkit::NSApplication::shared().terminate());
    // After terminate returns, the thread is no longer running.
    EXPECT_FALSE(controller.EventThreadRunning());
    SetInterfaceSource(nullptr);
}

}  // namespace
