#pragma once
// The application controller: the one object that holds the Mac utility's window together. It is the
// application's delegate, the main window's and the toolbar's delegate, the data source of the server and
// device tree and of the sheets' tables; it owns the driver event thread and the request thread, the device
// actions and both ends of the request-to-use exchange.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/appkit.h"
#include "portavo_mac/auto_connect.h"
#include "portavo_mac/auto_print_sheets.h"
#include "portavo_mac/config_sheets.h"
#include "portavo_mac/lanvio.h"
#include "portavo_mac/network_scan.h"
#include "runtime/thread.h"

// Non-zero while the configuration client talks to a server: the event thread then reads no events.
extern std::atomic<int> stopThread;

class AppController;
// The one controller; other classes reach the tree through it.
extern AppController* gController;

// The tree: a row's context menu.
class MvOutlineView : public appkit::NSOutlineView {
  public:
    std::optional<appkit::NSMenu> menuForEvent(const appkit::NSEvent& event) override;
    appkit::NSMenu getRightClickMenuForRow(std::int64_t row);
};

// Draws a row's 16 x 16 icon and its text in the row's colour.
class MvDeviceCell : public appkit::NSCell {
  public:
    void drawInteriorWithFrame(appkit::NSRect frame, appkit::NSView& view) override;
};

// A table that answers no context menu.
class MvTableView : public appkit::NSTableView {
  public:
    std::optional<appkit::NSMenu> menuForEvent(const appkit::NSEvent&) override { return std::nullopt; }
};

class AppController : public appkit::NSApplicationDelegate,
                      public appkit::NSOutlineViewDataSource,
                      public appkit::NSTableViewDataSource,
                      public appkit::NSToolbarDelegate {
  public:
    // init: the system version, its flags, gController.
    AppController();
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // The set-up once the interface is loaded: texts, stores, preferences, the tree's cell, the first server
    // list, the event thread, the toolbar.
    void awakeFromNib();

    // --- the platform's life cycle
    void applicationDidFinishLaunching() override {}
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    bool applicationShouldTerminate() override { return true; }
    void applicationWillTerminate() override;
    // The actions that menu items send along the responder chain to this object, by selector.
    bool performAction(std::string_view action) override;
    appkit::NSSize windowWillResize(appkit::NSWindow& window, appkit::NSSize proposed, bool resizable) const;
    void MvRefreshList();
    void MvMainMenu();
    void BKShowView();

    // --- the tree
    std::int64_t numberOfChildrenOfItem(appkit::NSOutlineView& view, const Record& item) override;
    Record childOfItem(appkit::NSOutlineView& view, std::int64_t index, const Record& item) override;
    bool isItemExpandable(appkit::NSOutlineView& view, const Record& item) override;
    std::optional<std::string> objectValueForTableColumn(appkit::NSOutlineView& view,
                                                         appkit::NSTableColumn& column,
                                                         const Record& item) override;
    std::int64_t MvServerNumberofDevice(const Record& server);
    std::int64_t MvServerDeviceAtIndex(const Record& server, std::int64_t n);
    MvOutlineView& returnOutlineView() { return *MvServerView; }
    void MvServerViewReloadData();
    void MvServerViewUpdateDataSource(const std::string& address);
    void MvOutlineViewAction();

    // --- the toolbar
    appkit::NSToolbarItemRef itemForItemIdentifier(appkit::NSToolbar& toolbar, const std::string& identifier,
                                                   bool willBeInserted) override;
    std::vector<std::string> toolbarAllowedItemIdentifiers(appkit::NSToolbar& toolbar) override;
    std::vector<std::string> toolbarDefaultItemIdentifiers(appkit::NSToolbar& toolbar) override;
    bool validateToolbarItem(const appkit::NSToolbarItem& item) override;

    // --- the sheets' tables
    std::int64_t numberOfRowsInTableView(appkit::NSTableView& view) override;
    std::string objectValueForTableColumn(appkit::NSTableView& view, const appkit::NSTableColumn& column,
                                          std::int64_t row) override;
    void tableViewSelectionDidChange() {}

    // --- device actions
    void MvDeviceConnect();
    void MvDeviceDisconnect();
    // The eject-failure question: true keeps the device.
    bool KeepAfterEjectFailure(const Record& device);

    // --- requests to use a device
    void MvRequestToUse();
    void MvRequestCancel();
    void MvRequestedAccept();
    void MvRequestedReject();
    void IncomingRequestStep();
    void RefusedStep();
    void CancelledStep();

    // --- the driver event thread's body and the request thread's
    void LanvioGetEventThreadStart();
    void RequestToUseThreadStart();
    bool EventThreadRunning() const;
    bool RequestThreadRunning() const;

    // --- the window's state: tool bar, texts, windows and their controls, the record lists
    struct ToolbarState {
        bool homepageToolItem = false, infoToolItem = false, configToolItem = false,
             autoPrintToolItem = false, connectToolItem = false, disconnectToolItem = false,
             requestToolItem = false, autoScanToolItem = false, autoStorToolItem = false;
        bool operator==(const ToolbarState&) const = default;
    };
    ToolbarState toolbarState;
    std::string Text(std::string_view key) const;
    bool OS104 = false;
    bool OS106 = false;
    std::string UtilityName;

    std::shared_ptr<appkit::NSWindow> MvWindow;
    std::shared_ptr<MvOutlineView> MvServerView;
    std::shared_ptr<appkit::NSToolbar> MvToolbar;
    std::map<std::string, appkit::NSToolbarItemRef> ToolbarItems;
    std::shared_ptr<appkit::NSBox> PlayAudioBox;
    std::shared_ptr<appkit::NSTabView> UDS_ConfigTabView;
    // The application's main menu (the platform's, which the renderers show).
    appkit::NSMenu& MainMenu = appkit::NSApplication::shared().mainMenu();

    std::shared_ptr<appkit::NSWindow> MvRequestWindow;
    std::shared_ptr<appkit::NSTextField> ReqUserTextField, ReqServerTextField, ReqDeviceTextField,
        ReqMsgTextField, ReqMsg2TextField;
    std::shared_ptr<appkit::NSButton> MvRequestBtn;
    std::shared_ptr<appkit::NSWindow> MvRequestedWindow;
    std::shared_ptr<appkit::NSTextField> ReqedUserTextField, ReqedServerTextField, ReqedDeviceTextField;
    std::shared_ptr<appkit::NSButton> ReqedAcceptBtn, ReqedRejectBtn;

    std::shared_ptr<appkit::NSWindow> MvAutoPrintWindow, MvAutoListWindow;
    std::shared_ptr<MvTableView> MvPrinterListTableView, AutoListTableView;
    std::vector<Record> PrinterRecords;
    // The auto-connect records and their lock belong to the auto-connect controller; without it (no driver
    // connection) the list is empty.
    std::vector<Record> AutoConnectRecords;
    std::mutex APMutex;

    // The configuration sheets and the server web page (home-page command, double click).
    std::unique_ptr<ConfigSheets> ConfigSheet;
    // Auto-connect: the controller (only with a driver connection) and the sheets of its bindings.
    std::unique_ptr<AutoConnectController> AutoConnector;
    std::unique_ptr<AutoPrintSheets> AutoPrint;
    // Scanning through the image capture program.
    std::unique_ptr<NetworkScan> Scan;

  private:
    class EventThread;
    class RequestThread;
    void LoadInterface();
    void LoadTexts();
    void BuildToolbar();
    void ClearToolbarState() { toolbarState = ToolbarState{}; }
    Record SelectedItem() const;
    void ShowRequestedSheetFromFirst();
    void CloseRequestedSheet();
    void UpdateWindow();

    std::map<std::string, std::string, std::less<>> texts_;
    std::mutex Mutex;  // keeps two tree reloads apart
    std::unique_ptr<EventThread> eventThread;
    std::unique_ptr<RequestThread> requestThread;
};

// The keys of every text the utility shows.
const std::vector<std::string>& LocalizedKeys();
// The images of the application bundle.
const std::vector<std::string>& BundleImages();
// The image of a device's type in the tree.
std::string DeviceImageName(const std::string& type);
