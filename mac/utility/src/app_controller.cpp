/*
 * The utility's main controller: it builds the windows, menus and sheets in code, loads the
 * localized texts, installs the driver client's hooks and runs the driver event thread. It serves
 * the server and device tree, the right-click menu, the toolbar and the two sheet tables from the
 * record stores. The constructor lays out the interface; awakeFromNib then loads texts and hooks
 * and starts the work, and the quit stops the threads before it releases the devices and the
 * driver. The records lock guards the tree's stores, APMutex the auto-connect records shared with
 * the auto-connect controller, and Mutex keeps tree reloads from overlapping.
 */
#include "portavo_mac/app_controller.h"

#include <algorithm>
#include <cstdio>

#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "controller_threads.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/eject_disk.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

// While nonzero, the event thread does not read driver events and checks again every 200 ms.
std::atomic<int> stopThread{0};
// The live controller for code that is given none (the device cell's drawing, the right-click
// menu); cleared by the destructor.
AppController* gController = nullptr;

namespace {

constexpr const char* kNetworkStorage = "Network Storage";

void Log(const std::string& text) {
    ::DebugLog(text);
}

}  // namespace

// LoadTexts loads only these keys; any other key is absent from texts_, and Text answers the key
// itself.
const std::vector<std::string>& LocalizedKeys() {
    static const std::vector<std::string> keys = {
        "NoDriverMenuStr",    "AlertStrA",         "AlertStr0",
        "OKBtnStr",           "QzTool1",           "Tooltip2",
        "Tooltip3",           "Tooltip4",          "Tooltip5",
        "Tooltip6",           "Tooltip7",          "Tooltip8",
        "Tooltip9",           "DisconnectBtnStr",  "SetAutoBtnStr",
        "DelAutoBtnStr",      "ServerStatus1",     "ServerStatus2",
        "ServerStatus3",      "ServerStatus4",     "ServerStatus5",
        "ConnectFailedStr",   "ConnectFailedStr2", "DisconnectFailedStr",
        "EjectDiskFailedStr", "CancelBtnStr",      "RequestStr1",
        "RequestStr2",        "RequestStr3",       "RequestStr4",
        "RequestStr5",        "ForRange",          "CloseBtnStr",
        "DriverBusyStr"};
    return keys;
}

const std::vector<std::string>& BundleImages() {
    static const std::vector<std::string> images = {
        "server.tif",      "16_audio.tif",      "16_printer.tiff",     "16_storage.tif",
        "16_scanner.tif",  "16_USB.tif",        "btn32_homepage1.tif", "btn32_set auto-print1.tif",
        "btn32_link1.tif", "btn32_unlink1.tif", "btn32_request.tif",   "btn32_network scanner1.tif"};
    return images;
}

// Types compare without case; MFP shares the printer icon, and any other type gets the generic USB
// icon.
std::string DeviceImageName(const std::string& type) {
    if (EqualsIgnoringCase(type, "AUDIO")) {
        return "16_audio.tif";
    }
    if (EqualsIgnoringCase(type, "PRINTER") || EqualsIgnoringCase(type, "MFP")) {
        return "16_printer.tiff";
    }
    if (EqualsIgnoringCase(type, "MASS STORAGE")) {
        return "16_storage.tif";
    }
    if (EqualsIgnoringCase(type, "SCANNER")) {
        return "16_scanner.tif";
    }
    return "16_USB.tif";
}

// --- start-up and life cycle

AppController::AppController() {
    const SystemVersion v = getSystemVersionMajor();
    char line[64];
    std::snprintf(line, sizeof(line), "[Info] Mac Version: %u.%u.%u", v.major, v.minor, v.bugFix);
    std::printf("%s\n", line);
    Log(line);
    // Only a major version above 9 changes the flags; otherwise both keep their initial values.
    // Example: 10.4.11 sets OS104 true and OS106 false, 10.6.8 sets OS106 true, and 10.5 leaves
    // both false.
    if (v.major > 9) {
        OS104 = v.minor < 5;
        OS106 = v.minor >= 6;
    }
    gController = this;
    LoadInterface();
}

// Shutdown begins before the threads go, so no worker waits for the main thread. The hooks are
// emptied so that no later driver-client call reaches a lambda holding this controller.
AppController::~AppController() {
    appkit::BeginShutdown();
    requestThread.reset();
    eventThread.reset();
    LanvioHooks& hooks = Hooks();
    hooks = LanvioHooks{};
    // Cleared only when it still points here, so a newer controller keeps its registration.
    if (gController == this) {
        gController = nullptr;
    }
}

// ConfigSheet must exist before 798 adds the tab view to its window; the double action looks
// ConfigSheet up at click time. AutoPrint and Scan are made last, and only the menu and toolbar
// actions reach them.
void AppController::LoadInterface() {
    MvWindow = std::make_shared<appkit::NSWindow>("MvWindow");
    MvServerView = std::make_shared<MvOutlineView>();
    MvServerView->setOutlineTableColumn(std::make_shared<appkit::NSTableColumn>("MvShowStr"));
    MvServerView->setDataSource(static_cast<appkit::NSOutlineViewDataSource*>(this));
    MvServerView->setAction([this] { MvOutlineViewAction(); });
    ConfigSheet = std::make_unique<ConfigSheets>(*this);
    MvServerView->setDoubleAction([this] { ConfigSheet->DoubleClickMvServerView(); });
    PlayAudioBox = std::make_shared<appkit::NSBox>();
    UDS_ConfigTabView = std::make_shared<appkit::NSTabView>();
    UDS_ConfigTabView->addTabViewItem("General");
    UDS_ConfigTabView->addTabViewItem("Wireless");
    // The main menu: the application's menu with Quit, and the tools (its first item renamed at start).
    MainMenu = appkit::NSMenu{};
    MainMenu.title = "MainMenu";
    auto applicationMenu = std::make_shared<appkit::NSMenu>();
    applicationMenu->title = "portavo-mac";
    applicationMenu->addItem({"Quit portavo-mac", "terminate:", "q", false});
    auto toolMenu = std::make_shared<appkit::NSMenu>();
    toolMenu->title = "Tool";
    toolMenu->addItem({"Refresh", "MvRefreshList:", "r", false});
    toolMenu->addItem({"Auto-Connect List...", "MvOpenAutoList:", "", false});
    MainMenu.addItem({"portavo-mac", {}, {}, false, applicationMenu});
    MainMenu.addItem({"Tool", {}, {}, false, toolMenu});

    // The sheets, laid out in points from the top-left corner of their content.
    using appkit::NSRect;
    // Makes a read-only text field and registers it on the window under its name.
    const auto value = [](std::shared_ptr<appkit::NSTextField>& f, appkit::NSWindow& w, const char* name,
                          NSRect frame) {
        f = std::make_shared<appkit::NSTextField>();
        f->setEditable(false);
        w.addControl(name, f.get(), frame);
    };
    MvRequestWindow = std::make_shared<appkit::NSWindow>("MvRequestWindow");
    MvRequestWindow->setTitle("Request to Use a Device");
    MvRequestWindow->setContentSize({440, 222});
    MvRequestWindow->addStaticText("Held by:", {20, 20, 96, 20});
    // Window width 440: a label at 20 with width 96, a value at 120 with width 300, ending at 420
    // and leaving a 20-point margin on each side.
    value(ReqUserTextField, *MvRequestWindow, "ReqUserTextField", {120, 20, 300, 20});
    MvRequestWindow->addStaticText("Server:", {20, 46, 96, 20});
    value(ReqServerTextField, *MvRequestWindow, "ReqServerTextField", {120, 46, 300, 20});
    MvRequestWindow->addStaticText("Device:", {20, 72, 96, 20});
    value(ReqDeviceTextField, *MvRequestWindow, "ReqDeviceTextField", {120, 72, 300, 20});
    value(ReqMsgTextField, *MvRequestWindow, "ReqMsgTextField", {20, 108, 400, 20});
    value(ReqMsg2TextField, *MvRequestWindow, "ReqMsg2TextField", {20, 132, 400, 40});
    MvRequestBtn = std::make_shared<appkit::NSButton>();
    MvRequestBtn->setAction([this] { MvRequestCancel(); });
    MvRequestWindow->addControl("MvRequestBtn", MvRequestBtn.get(), {320, 178, 100, 28});

    MvRequestedWindow = std::make_shared<appkit::NSWindow>("MvRequestedWindow");
    MvRequestedWindow->setTitle("Request from Another Computer");
    MvRequestedWindow->setContentSize({440, 196});
    MvRequestedWindow->addStaticText("Another computer asks to use a device that this Mac holds.",
                                     {20, 16, 400, 20});
    MvRequestedWindow->addStaticText("Computer:", {20, 48, 96, 20});
    value(ReqedUserTextField, *MvRequestedWindow, "ReqedUserTextField", {120, 48, 300, 20});
    MvRequestedWindow->addStaticText("Server:", {20, 74, 96, 20});
    value(ReqedServerTextField, *MvRequestedWindow, "ReqedServerTextField", {120, 74, 300, 20});
    MvRequestedWindow->addStaticText("Device:", {20, 100, 96, 20});
    value(ReqedDeviceTextField, *MvRequestedWindow, "ReqedDeviceTextField", {120, 100, 300, 20});
    ReqedAcceptBtn = std::make_shared<appkit::NSButton>();
    ReqedAcceptBtn->setTitle("Accept");
    ReqedAcceptBtn->setAction([this] { MvRequestedAccept(); });
    ReqedRejectBtn = std::make_shared<appkit::NSButton>();
    ReqedRejectBtn->setTitle("Reject");
    ReqedRejectBtn->setAction([this] { MvRequestedReject(); });
    MvRequestedWindow->addControl("ReqedRejectBtn", ReqedRejectBtn.get(), {216, 152, 100, 28});
    MvRequestedWindow->addControl("ReqedAcceptBtn", ReqedAcceptBtn.get(), {320, 152, 100, 28});

    const auto column = [](appkit::NSTableView& table, const char* id, const char* title, double width) {
        auto c = std::make_shared<appkit::NSTableColumn>(id);
        c->setTitle(title);
        c->setWidth(width);
        table.addTableColumn(std::move(c));
    };
    MvAutoPrintWindow = std::make_shared<appkit::NSWindow>("MvAutoPrintWindow");
    MvAutoPrintWindow->setTitle("Auto Print");
    MvAutoPrintWindow->setContentSize({520, 300});
    MvAutoPrintWindow->addStaticText("Print queue that connects this device when it has a job:",
                                     {20, 16, 480, 20});
    MvPrinterListTableView = std::make_shared<MvTableView>();
    column(*MvPrinterListTableView, "PrinterName", "Print queue", 320);
    column(*MvPrinterListTableView, "PrintQueueState", "State", 0);
    MvPrinterListTableView->setDataSource(static_cast<appkit::NSTableViewDataSource*>(this));
    MvAutoPrintWindow->addControl("MvPrinterListTableView", MvPrinterListTableView.get(), {20, 42, 480, 200});
    MvAutoListWindow = std::make_shared<appkit::NSWindow>("MvAutoListWindow");
    MvAutoListWindow->setTitle("Auto-Connect List");
    MvAutoListWindow->setContentSize({520, 300});
    MvAutoListWindow->addStaticText("Devices that connect by themselves when their print queue has a job:",
                                    {20, 16, 480, 20});
    AutoListTableView = std::make_shared<MvTableView>();
    column(*AutoListTableView, "StrForList", "Device", 320);
    column(*AutoListTableView, "PrinterID", "Print queue", 0);
    AutoListTableView->setDataSource(static_cast<appkit::NSTableViewDataSource*>(this));
    MvAutoListWindow->addControl("AutoListTableView", AutoListTableView.get(), {20, 42, 480, 200});
    // The General and Wireless tabs go on the settings sheet; awakeFromNib removes index 1,
    // Wireless, leaving General alone.
    ConfigSheet->MvConfigUDSWindow->addControl("UDS_ConfigTabView", UDS_ConfigTabView.get(),
                                               {12, 12, 436, 266});
    AutoPrint = std::make_unique<AutoPrintSheets>(*this);
    Scan = std::make_unique<NetworkScan>(*this);
}

// An unknown key answers itself: Text("Foo") gives "Foo".
std::string AppController::Text(std::string_view key) const {
    const auto it = texts_.find(key);
    return it != texts_.end() ? it->second : std::string(key);
}

void AppController::LoadTexts() {
    for (const std::string& key : LocalizedKeys()) {
        texts_[key] = appkit::Bundle::Main().LocalizedString(key, "");
    }
}

// Loads texts, empties every store, keeps the preferences domain and installs the hooks before any
// driver read. With the driver open, it reads the bus list, starts auto-connect and then the event
// thread. It builds the toolbar, reloads the tree and shows the window last.
void AppController::awakeFromNib() {
    UtilityName = appkit::Bundle::Main().Name();
    LoadTexts();
    MvWindow->setTitle(UtilityName);
    // The size checks keep a changed menu layout from indexing past its items.
    if (MainMenu.items.size() > 1 && MainMenu.items[1].submenu && !MainMenu.items[1].submenu->items.empty()) {
        MainMenu.items[1].submenu->items[0].title = Text("QzTool1");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        ServerRecords.clear();
        DeviceRecords.clear();
        RequestRecords.clear();
    }
    PrinterRecords.clear();
    // The preferences domain exists after start, its content unchanged.
    appkit::UserDefaults& defaults = appkit::UserDefaults::Standard();
    const appkit::UserDefaults::Domain domain =
        defaults.PersistentDomainForName(kPreferencesDomain).value_or(appkit::UserDefaults::Domain{});
    defaults.RemovePersistentDomain(kPreferencesDomain);
    defaults.SetPersistentDomain(domain, kPreferencesDomain);
    if (!defaults.Synchronize()) {
        Log("preferences could not be written");
    }

    LanvioHooks& hooks = Hooks();
    hooks.text = [this](std::string_view key) { return Text(key); };
    hooks.scannerIds = [] { return ReadScannerIds(kPreferencesDomain); };
    // Read on every device-list read, from the utility's preferences domain.
    hooks.autoConnect = [this](const std::string& serverMac, const std::string& serverIP,
                               const appkit::Dictionary& device) {
        std::lock_guard<std::mutex> lock(APMutex);
        return AutoConnectFieldsOf(AutoConnectRecords, serverMac, serverIP, device);
    };
    hooks.keepAfterEjectFailure = [this](const Record& device) {
        bool keep = true;
        if (!appkit::PerformOnMainAndWait([&] { keep = KeepAfterEjectFailure(device); })) {
            keep = true;  // nobody can answer any more: the disk stays mounted and held
        }
        return keep;
    };
    // The alert is posted rather than waited for, so the thread that noticed the change goes on at
    // once.
    hooks.noNetworkAlert = [this] {
        appkit::PostToMain(
            [this] { appkit::NSRunAlertPanel(UtilityName, Text("AlertStrA"), Text("OKBtnStr")); });
    };

    PlayAudioBox->setHidden(true);
    MvServerView->outlineTableColumn().setDataCell(std::make_shared<MvDeviceCell>());

    hooks.autoConnect = [this](const std::string&, const std::string& serverIP,
                               const appkit::Dictionary& device) {
        // Answers empty fields whenever no controller exists: before 869 builds one, and after the
        // quit resets it.
        return AutoConnector ? AutoConnector->FieldsFor(serverIP, device) : std::vector<std::string>{};
    };

    if (LanvioInitOK) {
        LanvioGetBusList();
        // The controller shares AutoConnectRecords and APMutex with the table code below and the
        // first hook above.
        AutoConnector =
            std::make_unique<AutoConnectController>(AutoConnectRecords, APMutex, MakePrintSystem());
        AutoConnector->initAndAutoPrint(kPreferencesDomain);
        // The event thread starts 2000 ms after auto-connect has started.
        runtime::Sleep(2000);
        eventThread = runtime::MakeThread<EventThread>(*this);
        eventThread->Start();
        const std::string address = MacIPAddress();
        // The same no-network test as IPChanged, run once at start.
        if (address == "0.0.0.0" || address == "127.0.0.1") {
            Log("[1157] network error.");
            appkit::NSRunAlertPanel(UtilityName, Text("AlertStrA"), Text("OKBtnStr"));
        }
    } else {
        // A driver that answered busy runs: saying it does not would send the user to start it again.
        const char* why = LanvioOpenResult.load() == kIOReturnBusy ? "DriverBusyStr" : "NoDriverMenuStr";
        appkit::NSRunAlertPanel(UtilityName, Text(why), Text("OKBtnStr"));
    }
    ClearToolbarState();
    BuildToolbar();
    // Index 1 is the Wireless tab added second in LoadInterface.
    UDS_ConfigTabView->removeTabViewItemAtIndex(1);
    MvServerViewReloadData();
    MvWindow->makeKeyAndOrderFront();
}

bool AppController::applicationShouldHandleReopen(bool) {
    MvWindow->makeKeyAndOrderFront();
    return true;
}

// Runs the command named by a menu selector. A selector not in the table, such as "terminate:",
// runs nothing and answers false.
bool AppController::performAction(std::string_view action) {
    const std::pair<std::string_view, std::function<void()>> actions[] = {
        {"MvRefreshList:", [this] { MvRefreshList(); }},
        {"MvOpenAutoList:", [this] { AutoPrint->MvOpenAutoList(); }},
        {"MvGoHomepage:", [this] { ConfigSheet->MvGoHomepage(); }},
        {"MvDeviceConnect:", [this] { MvDeviceConnect(); }},
        {"MvDeviceDisconnect:", [this] { MvDeviceDisconnect(); }},
        {"MvRequestToUse:", [this] { MvRequestToUse(); }},
        {"MvNetworkScan:", [this] { Scan->MvNetworkScan(); }},
        {"MvSetAuto:", [this] { AutoPrint->MvSetAuto(); }},
        {"MvDelAuto:", [this] { AutoPrint->MvDelAuto(); }},
    };
    for (const auto& [selector, perform] : actions) {
        if (selector == action) {
            perform();
            return true;
        }
    }
    return false;
}

appkit::NSSize AppController::windowWillResize(appkit::NSWindow&, appkit::NSSize proposed,
                                               bool resizable) const {
    // A window that may not resize keeps the table view's width and a height of 400.
    return resizable ? proposed : appkit::NSSize{appkit::NSTableView::kWidth, 400};
}

void AppController::applicationWillTerminate() {
    Log("applicationWillTerminate!");
    // From here on no worker may wait for the main thread: it is about to wait for them.
    appkit::BeginShutdown();
    if (eventThread) {
        eventThread->Terminate();
    }
    if (requestThread) {
        requestThread->Terminate();
    }
    // The auto-print threads end before the release walk: a thread whose queue prints could otherwise claim
    // and lock its printer again once the walk has released it.
    if (AutoConnector) {
        AutoConnector->AutoPrintThreadStopAllEx();
    }
    // An empty server IP covers every server; with disconnect, this Mac's devices are released and
    // their disks ejected, the user being asked when one will not unmount.
    DelDeviceFromView({}, true);
    // Comes after the release walk, which still needs the driver's connection.
    LanvioRelease();
    // The abort has returned the event thread's read; both threads are joined, not left to a pause.
    requestThread.reset();
    eventThread.reset();
    // The event thread reads the auto-connect fields while it refreshes the tree: the controller goes only
    // once that thread has been joined.
    AutoConnector.reset();
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        ServerRecords.clear();
        DeviceRecords.clear();
        RequestRecords.clear();
    }
    PrinterRecords.clear();
    Log("applicationWillTerminate() Finish.");
}

// Checks only that at least one interface has both an IPv4 address and a MAC; with none, it shows
// the network alert.
void AppController::MvRefreshList() {
    baseParser parser;
    parser.myQuery();
    if (parser.myParse().myCount() == 0) {
        Log("[4269] network error.");
        appkit::NSRunAlertPanel(Text("AlertStr0"), Text("AlertStrA"), Text("OKBtnStr"));
    }
}

void AppController::MvMainMenu() {
    std::printf("MvMainMenu~~~~~\n");
    Log("MvMainMenu~~~~~");
}

void AppController::BKShowView() {
    std::printf("BKShowView~~~~~\n");
    Log("BKShowView~~~~~");
}

// Running means started and not yet finished; no thread object counts as not running.
bool AppController::EventThreadRunning() const {
    return eventThread && eventThread->Started() && !eventThread->Finished();
}

bool AppController::RequestThreadRunning() const {
    return requestThread && requestThread->Started() && !requestThread->Finished();
}

void AppController::UpdateWindow() {
    MvWindow->update();
}

// --- the driver event thread

void AppController::LanvioGetEventThreadStart() {
    Log("LanvioGetEventThreadStart");
    while (!DoTerminate()) {
        // The pause flag is checked before each read, so a pause stops the thread between events,
        // never during a step.
        if (stopThread != 0) {
            runtime::Sleep(200);
            continue;
        }
        std::string address;
        const int code = LanvioGetEvent(address);
        switch (code) {
            case 1:
                Log("[1] LANVIO_EVENT_UPDATE_DEVICE_LIST : " + address);
                MvServerViewUpdateDataSource(address);
                break;
            case 2:
                Log("[2] LANVIO_EVENT_UPDATE_BUS_LIST");
                appkit::PerformOnMainAndWait([this] { MvServerViewReloadData(); });
                break;
            case 3:
                Log("LANVIO_EVENT_REQUEST_TO_USE");
                appkit::PerformOnMainAndWait([this] { IncomingRequestStep(); });
                break;
            case -2:
                Log("REJECT_REQUEST_TO_USE_DEVICE");
                appkit::PerformOnMainAndWait([this] { RefusedStep(); });
                break;
            case -3:
                Log("CANCEL_REQUEST_TO_USE_DEVICE");
                appkit::PerformOnMainAndWait([this] { CancelledStep(); });
                break;
            case -1:
                // A failed or aborted read: no hot loop while the driver keeps failing.
                if (!DoTerminate()) {
                    runtime::Sleep(1000);
                }
                break;
            default:
                break;
        }
    }
    Log("LanvioGetEventThread finish!");
}

// --- the tree

std::int64_t AppController::MvServerNumberofDevice(const Record& server) {
    // The lock is recursive, so this runs both under numberOfChildrenOfItem's hold and on its own.
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    const std::string ip = server->Text("ServerIP");
    return std::count_if(DeviceRecords.begin(), DeviceRecords.end(),
                         [&](const Record& d) { return d->Text("ServerIP") == ip; });
}

// Answers the index in DeviceRecords of the server's n-th device. Example: that server's devices
// at k = 0, 2 and 5 with n = 1 give 2; n = 3 gives -1.
std::int64_t AppController::MvServerDeviceAtIndex(const Record& server, std::int64_t n) {
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    const std::string ip = server->Text("ServerIP");
    for (std::size_t k = 0; k < DeviceRecords.size(); ++k) {
        if (DeviceRecords[k]->Text("ServerIP") == ip && n-- == 0) {
            return static_cast<std::int64_t>(k);
        }
    }
    return -1;
}

std::int64_t AppController::numberOfChildrenOfItem(appkit::NSOutlineView&, const Record& item) {
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    // A null item is the tree's root, whose children are the servers; items with ServerShowStr are
    // servers, and any other item is a device, which has no children.
    if (!item) {
        return static_cast<std::int64_t>(ServerRecords.size());
    }
    if (item->Has("ServerShowStr")) {
        return MvServerNumberofDevice(item);
    }
    return 0;
}

Record AppController::childOfItem(appkit::NSOutlineView&, std::int64_t index, const Record& item) {
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    if (!item) {
        // An index out of range gives null rather than a record.
        return index >= 0 && index < static_cast<std::int64_t>(ServerRecords.size())
                   ? ServerRecords[static_cast<std::size_t>(index)]
                   : nullptr;
    }
    if (item->Has("ServerShowStr")) {
        const std::int64_t k = MvServerDeviceAtIndex(item, index);
        return k < 0 ? nullptr : DeviceRecords[static_cast<std::size_t>(k)];
    }
    return nullptr;
}

bool AppController::isItemExpandable(appkit::NSOutlineView&, const Record& item) {
    return item && item->Has("ServerShowStr");
}

std::optional<std::string> AppController::objectValueForTableColumn(appkit::NSOutlineView& view,
                                                                    appkit::NSTableColumn& column,
                                                                    const Record& item) {
    // Only the MvShowStr column has values; -1 means the item is no longer in the tree.
    if (column.identifier() != "MvShowStr") {
        return std::nullopt;
    }
    const int level = view.levelForItem(item);
    if (level == -1) {
        return std::nullopt;
    }
    if (level == 0) {
        // The image is set on the column's shared data cell just before that cell draws this row,
        // so each row leaves its icon for its own drawing.
        column.dataCell().setImage(appkit::NSImage::imageNamed("server.tif"));
        return item->Text("ServerShowStr");
    }
    // The type icon is drawn into a 48x48 image, which the cell shrinks to 16x16 when it paints. A
    // device record without ShowStr leaves the cell's previous image in place.
    auto image = std::make_shared<appkit::NSImage>(appkit::NSSize{48, 48});
    if (item->Has("ShowStr")) {
        image->lockFocus();
        image->clear();
        if (const auto icon = appkit::NSImage::imageNamed(DeviceImageName(item->Text("Type")))) {
            image->drawImage(*icon);
        }
        image->unlockFocus();
        column.dataCell().setImage(image);
    }
    return item->Text("ShowStr");
}

// The icon sits 4 points in and the text 24 points in. Text containing "(configuration required)"
// or the ServerStatus4 or ServerStatus5 text is red. Text equal to the selected row's shown text
// is white, so any other row with the same text is white too.
void MvDeviceCell::drawInteriorWithFrame(appkit::NSRect frame, appkit::NSView& view) {
    if (image()) {
        appkit::NSPoint at{frame.x + 4, frame.y};
        if (view.isFlipped()) {
            at.y += 16;
        }
        image()->setSize(appkit::NSSize{16, 16});
        view.compositeImage(*image(), at);
    }
    const std::string& text = stringValue();
    if (text.empty()) {
        return;
    }
    appkit::NSColor colour = appkit::NSColor::black;
    AppController* c = gController;
    const auto contains = [&](const std::string& part) {
        // An empty part never matches; without this, an empty localized status text would turn
        // every row red.
        return !part.empty() && text.find(part) != std::string::npos;
    };
    if (contains("(configuration required)") ||
        (c != nullptr && (contains(c->Text("ServerStatus4")) || contains(c->Text("ServerStatus5"))))) {
        colour = appkit::NSColor::red;
    } else if (c != nullptr) {
        MvOutlineView& tree = c->returnOutlineView();
        const Record selected = tree.itemAtRow(tree.selectedRow());
        if (selected && tree.levelForItem(selected) >= 0) {
            const std::string shown = tree.levelForItem(selected) == 0 ? selected->Text("ServerShowStr")
                                                                       : selected->Text("ShowStr");
            if (shown == text) {
                colour = appkit::NSColor::white;
            }
        }
    }
    view.drawText(text, appkit::NSRect{frame.x + 24, frame.y, frame.width - 24, frame.height}, colour);
}

void AppController::MvServerViewReloadData() {
    // A reload already running makes this call return without reloading; the call is dropped, not
    // queued.
    std::unique_lock<std::mutex> lock(Mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    {
        // The event thread swaps a server's devices at any time: the reload and the expansion after it see
        // the same records, or the expansion would not find the selected device again and drop the selection.
        std::lock_guard<std::recursive_mutex> records(RecordsLock());
        MvServerView->reloadData();
        // Every item is expanded, unless OS104 is set or the tree shows no rows.
        if (!OS104 && MvServerView->numberOfRowsShown() > 0) {
            MvServerView->expandItem(nullptr, true);
        }
    }
    UpdateWindow();
}

void AppController::MvServerViewUpdateDataSource(const std::string& address) {
    std::string name;
    std::string mac;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        // Without a break, the last server with this address gives the name and MAC; with none,
        // both stay empty.
        for (const Record& s : ServerRecords) {
            if (s->Text("ServerIP") == address) {
                name = s->Text("ServerName");
                mac = s->Text("ServerMac");
            }
        }
    }
    // Drop and re-read in one swap: a reader (the quit's release walk, a request's answer) never finds the
    // server without its devices.
    LanvioGetDeviceList(address, name, mac, true);
    // Requests whose devices this Mac no longer holds are dropped after the new device list is in
    // place.
    const bool shownDropped = DropRequestsNotHeld(address);
    // Posted without waiting: the event thread goes on to its next read while the main thread
    // updates the sheets and the tree.
    appkit::PostToMain([this, shownDropped] {
        if (MvServerView->selectedRow() < 0) {
            ClearToolbarState();
        }
        if (shownDropped) {
            CloseRequestedSheet();
            ShowRequestedSheetFromFirst();
        }
        MvServerViewReloadData();
    });
}

Record AppController::SelectedItem() const {
    return MvServerView->itemAtRow(MvServerView->selectedRow());
}

// A server row enables the homepage, info and config items. A device row enables connect or
// disconnect by ownership, request for a device locked with type 2 that this Mac does not hold,
// and auto items by type. AUDIO enables no auto item, and an unknown type enables all three.
void AppController::MvOutlineViewAction() {
    ToolbarState s;
    const Record item = SelectedItem();
    const int level = item ? MvServerView->levelForItem(item) : -1;
    if (level == 0) {
        s.homepageToolItem = s.infoToolItem = s.configToolItem = true;
    } else if (level > 0) {
        const bool own = IsOwn(*item);
        s.connectToolItem = !own;
        s.disconnectToolItem = own;
        s.requestToolItem = item->Number("LockType") == 2 && !own;
        const std::string type = item->Text("Type");
        if (EqualsIgnoringCase(type, "AUDIO")) {
        } else if (EqualsIgnoringCase(type, "MFP") || EqualsIgnoringCase(type, "PRINTER")) {
            s.autoPrintToolItem = s.autoScanToolItem = true;
        } else if (EqualsIgnoringCase(type, "SCANNER")) {
            s.autoScanToolItem = true;
        } else if (EqualsIgnoringCase(type, "MASS STORAGE")) {
            s.autoStorToolItem = true;
        } else {
            s.autoPrintToolItem = s.autoScanToolItem = s.autoStorToolItem = true;
        }
    }
    // The whole state is replaced, so anything not set above is off; with no selection, every item
    // is off.
    toolbarState = s;
    UpdateWindow();
}

// Only a left or right mouse-down over a row gives a menu.
std::optional<appkit::NSMenu> MvOutlineView::menuForEvent(const appkit::NSEvent& event) {
    if (event.type != appkit::NSEvent::Type::LeftMouseDown &&
        event.type != appkit::NSEvent::Type::RightMouseDown) {
        return std::nullopt;
    }
    const std::int64_t row = rowAtPoint(convertPointFromWindow(event.locationInWindow));
    if (row < 0) {
        return std::nullopt;
    }
    return getRightClickMenuForRow(row);
}

appkit::NSMenu MvOutlineView::getRightClickMenuForRow(std::int64_t row) {
    // The row is selected first because the menu's commands act on the selected item.
    selectRow(row);
    drawRows();
    appkit::NSMenu menu;
    const Record item = itemAtRow(row);
    AppController* c = gController;
    if (!item || c == nullptr) {
        return menu;
    }
    // A server row offers only the homepage command.
    if (levelForItem(item) == 0) {
        menu.addItem({c->Text("Tooltip3"), "MvGoHomepage:", "", false});
        return menu;
    }
    const bool own = IsOwn(*item);
    const std::string type = item->Text("Type");
    if (own) {
        menu.addItem({c->Text("DisconnectBtnStr"), "MvDeviceDisconnect:", "", false});
    } else {
        menu.addItem({c->Text("Tooltip6"), "MvDeviceConnect:", "", false});
    }
    if (item->Number("LockType") == 2 && !own) {
        menu.addItem({c->Text("Tooltip8"), "MvRequestToUse:", "", false});
    }
    menu.addItem(appkit::NSMenuItem::separatorItem());
    if (!EqualsIgnoringCase(type, "AUDIO") && !EqualsIgnoringCase(type, "MASS STORAGE")) {
        menu.addItem({c->Text("Tooltip9"), "MvNetworkScan:", "", false});
    }
    menu.addItem(appkit::NSMenuItem::separatorItem());
    // Only printer-like types get the auto item: set when the device has no PrinterID, remove when
    // it has one.
    if (!EqualsIgnoringCase(type, "AUDIO") && !EqualsIgnoringCase(type, "SCANNER") &&
        !EqualsIgnoringCase(type, "MASS STORAGE")) {
        if (item->Text("PrinterID").empty()) {
            menu.addItem({c->Text("SetAutoBtnStr"), "MvSetAuto:", "", false});
        } else {
            menu.addItem({c->Text("DelAutoBtnStr"), "MvDelAuto:", "", false});
        }
    }
    return menu;
}

// --- the toolbar

void AppController::BuildToolbar() {
    struct Proto {
        const char* key;
        const char* image;
        std::function<void()> action;
    };
    const Proto protos[] = {
        {"Tooltip3", "btn32_homepage1.tif", [this] { ConfigSheet->MvGoHomepage(); }},
        {"Tooltip5", "btn32_set auto-print1.tif", [this] { AutoPrint->MvAutoPrint(); }},
        {"Tooltip6", "btn32_link1.tif", [this] { MvDeviceConnect(); }},
        {"Tooltip7", "btn32_unlink1.tif", [this] { MvDeviceDisconnect(); }},
        {"Tooltip8", "btn32_request.tif", [this] { MvRequestToUse(); }},
        {"Tooltip9", "btn32_network scanner1.tif", [this] { Scan->MvNetworkScan(); }},
    };
    ToolbarItems.clear();
    for (const Proto& p : protos) {
        const std::string text = Text(p.key);
        auto item = std::make_shared<appkit::NSToolbarItem>(text);
        item->label = item->paletteLabel = item->toolTip = text;
        item->image = appkit::NSImage::imageNamed(p.image);
        item->action = p.action;
        ToolbarItems[text] = item;
    }
    MvToolbar = std::make_shared<appkit::NSToolbar>("MvToolbar");
    MvToolbar->setDelegate(static_cast<appkit::NSToolbarDelegate*>(this));
    MvToolbar->setAllowsUserCustomization(true);
    MvToolbar->setAutosavesConfiguration(false);
    MvToolbar->setDisplayMode(appkit::NSToolbar::DisplayMode::IconOnly);
    MvWindow->setToolbar(MvToolbar);
}

// An identifier without a prototype, such as "Network Storage", gets a bare item with only its
// identifier.
appkit::NSToolbarItemRef AppController::itemForItemIdentifier(appkit::NSToolbar&,
                                                              const std::string& identifier, bool) {
    auto item = std::make_shared<appkit::NSToolbarItem>(identifier);
    const auto it = ToolbarItems.find(identifier);
    if (it == ToolbarItems.end()) {
        return item;
    }
    const appkit::NSToolbarItem& proto = *it->second;
    item->label = proto.label;
    item->paletteLabel = proto.paletteLabel;
    if (proto.view) {
        item->view = proto.view;
        item->minSize = item->maxSize = appkit::NSSize{0, 0};
    } else {
        item->image = proto.image;
    }
    item->toolTip = proto.toolTip;
    item->action = proto.action;
    item->menuFormRepresentation = proto.menuFormRepresentation;
    return item;
}

std::vector<std::string> AppController::toolbarAllowedItemIdentifiers(appkit::NSToolbar& toolbar) {
    return toolbarDefaultItemIdentifiers(toolbar);
}

// The allowed set equals this default set, so customizing the toolbar offers nothing beyond these
// seven items.
std::vector<std::string> AppController::toolbarDefaultItemIdentifiers(appkit::NSToolbar&) {
    return {Text("Tooltip3"), Text("Tooltip5"), Text("Tooltip6"), Text("Tooltip7"),
            Text("Tooltip8"), Text("Tooltip9"), kNetworkStorage};
}

// The first matching text decides, and an unknown identifier is enabled. The homepage button's
// identifier is Text("Tooltip3"), so configToolItem decides it; it is set together with
// homepageToolItem.
bool AppController::validateToolbarItem(const appkit::NSToolbarItem& item) {
    const std::string& id = item.itemIdentifier();
    const ToolbarState& s = toolbarState;
    const std::pair<std::string, bool> table[] = {
        {Text("Tooltip2"), s.homepageToolItem}, {Text("Tooltip4"), s.infoToolItem},
        {Text("Tooltip3"), s.configToolItem},   {Text("Tooltip5"), s.autoPrintToolItem},
        {Text("Tooltip6"), s.connectToolItem},  {Text("Tooltip7"), s.disconnectToolItem},
        {Text("Tooltip8"), s.requestToolItem},  {Text("Tooltip9"), s.autoScanToolItem},
        {kNetworkStorage, s.autoStorToolItem},
    };
    for (const auto& [text, flag] : table) {
        if (id == text) {
            return flag;
        }
    }
    return true;
}

// --- the sheets' tables

std::int64_t AppController::numberOfRowsInTableView(appkit::NSTableView& view) {
    // PrinterRecords is read without a lock; the auto-connect list is read under APMutex, which it
    // shares with the auto-connect controller.
    if (&view == MvPrinterListTableView.get()) {
        return static_cast<std::int64_t>(PrinterRecords.size());
    }
    if (&view == AutoListTableView.get()) {
        std::lock_guard<std::mutex> lock(APMutex);
        return static_cast<std::int64_t>(AutoConnectRecords.size());
    }
    return 0;
}

std::string AppController::objectValueForTableColumn(appkit::NSTableView& view,
                                                     const appkit::NSTableColumn& column, std::int64_t row) {
    // A row outside the list gives an empty text; otherwise the column's identifier names the
    // record key, as in "PrinterName".
    const auto cell = [&](const std::vector<Record>& list) -> std::string {
        if (row < 0 || row >= static_cast<std::int64_t>(list.size())) {
            return {};
        }
        return list[static_cast<std::size_t>(row)]->Text(column.identifier());
    };
    if (&view == MvPrinterListTableView.get()) {
        return cell(PrinterRecords);
    }
    if (&view == AutoListTableView.get()) {
        std::lock_guard<std::mutex> lock(APMutex);
        return cell(AutoConnectRecords);
    }
    return {};
}
