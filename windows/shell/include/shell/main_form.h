#pragma once
// portavo's main window: the holder of the program's run-time state, its start-up and its orderly shutdown,
// the records behind the server and device tree, and the threads it starts (server information, disconnect).
//
// Everything here runs on the user-interface thread unless a member says otherwise. The window reaches the
// driver, the network and the registry only through windows/link; the link reaches the window only through
// the two worker threads' synchronised calls (SearchThreadView, DriverEventSink).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_window.h"
#include "core/records.h"
#include "link/find_thread.h"
#include "link/read_thread.h"
#include "link/uds_function.h"
#include "protocol/discovery.h"
#include "runtime/sync.h"
#include "vcl/vcl.h"
#include "win/driver_io.h"

class TSendServerInfoRequestThread;
class TDisconnectThread;

// The driver's oldest version that portavo runs with, compared part by part as numbers.
inline constexpr std::string_view kMinimumDriverVersion = "1.0.35";
// True when `version` ("a.b.c") is older than `minimum`, numbers compared part by part. A version that is
// empty or not made of decimal numbers counts as older.
bool DriverVersionBelow(std::string_view version, std::string_view minimum = kMinimumDriverVersion);

inline constexpr std::size_t kDevListBufferSize = 16384;
inline constexpr int kInfoTcpConnectSeconds = 2;
inline constexpr int kInfoTcpFailedReceives = 3;
// The TCP probe of an information request ends this long after it began on the runtime clock, however the
// server trickles its bytes.
inline constexpr std::uint64_t kInfoTcpTotalMs = 10000;
inline constexpr int kInfoRecordPolls = 49;
inline constexpr std::uint32_t kInfoRecordPollMs = 200;

// The "ToolBar Order" text from the left edges of the three tool bars: their numbers from left to right.
std::string ToolBarOrder(int l1, int l2, int l3);

// The locale whose resources the window asks for in `language` (1033 for every language without its own).
int LocaleForLanguage(std::string_view language);

// The text of a fixed, zero-padded text field of a server's record (firmware and configd versions).
std::string FirmwareText(const ServerData& data);
std::string ConfigdVersionText(const ServerData& data);

// The device commands a selected device offers: the toolbar buttons of Connect, Disconnect and Request, the
// auto-connect printer button and its two actions, and Network Scanner.
struct OfferedCommands {
    bool connect = false;
    bool disconnect = false;
    bool request = false;
    bool autoPrintButton = false;
    bool autoPrintSet = false;
    bool autoPrintDel = false;
    bool scan = false;
    bool operator==(const OfferedCommands&) const = default;
};
OfferedCommands DeviceCommandsFor(DeviceHolder holder, int lockType, std::string_view devClass,
                                  bool printerBound, bool requestWindowShown);
// Closes the visible windows of this program (never another program's) with that caption: the companion
// windows some devices' software keeps open. True when one was closed.
bool CloseOwnWindowTitled(std::string_view title);
// Set at program start; the first run of the layout reads the stored geometry and clears it.
extern bool bFirstLayout;

// The asker's poll ticks of the running request.
extern std::int32_t RequestPollCount;
// How a request names a device: class, manufacturer and product (no class when it is "UNKNOWN").
std::string RequestDeviceText(const DeviceData& device);

// The order of two server nodes in the tree: servers of this subnet first, location 3 before 1, then by
// caption ignoring case; any pair with another node compares equal.
int CompareServerNodes(const vcl::TTreeNode* Node1, const vcl::TTreeNode* Node2);
// The hint of a tree node: a server's or a device's description (empty for other levels).
std::string TreeHintText(const vcl::TTreeNode& node);

// Sets a guard flag for a scope and puts back what it held on every way out (return, exception).
template <class Flag>
class ScopedFlag {
  public:
    ScopedFlag(Flag& flag, Flag value) : flag_(flag), saved_(flag) { flag_ = value; }
    ~ScopedFlag() { flag_ = saved_; }
    ScopedFlag(const ScopedFlag&) = delete;
    ScopedFlag& operator=(const ScopedFlag&) = delete;

  private:
    Flag& flag_;
    Flag saved_;
};

class TMainFm : public vcl::TForm, public MainWindowView, public SearchThreadView, public DriverEventSink {
  public:
    explicit TMainFm(vcl::TComponent* AOwner);
    ~TMainFm() override;

    // ------------------------------------------------------------------ members several parts share
    std::string ComputerName;
    std::string ProductVersion;
    std::string DriverVersion;
    std::string DriverVersionText;
    std::string TcpBusVersion;
    std::string RequestServerIP;
    std::string RequestDevNo;
    std::uint8_t bAutoShareAdded = 0;
    std::uint8_t bWMQUERYEND = 0;
    std::uint8_t bClosing = 0;
    std::int32_t SavedTop = 0;
    vcl::NOTIFYICONDATA TrayData{};
    vcl::TIcon NormalIcon;
    vcl::TIcon OfflineIcon;
    std::string ExeFolder;

    // ------------------------------------------------------------------ components
    vcl::TPanel* MainPanel = nullptr;
    vcl::TControlBar* ControlBar1 = nullptr;
    vcl::TPanel* ControlPanel = nullptr;
    vcl::TToolBar* ToolBar1 = nullptr;
    vcl::TToolBar* ToolBar2 = nullptr;
    vcl::TToolBar* ToolBar3 = nullptr;
    vcl::TSpeedButton* SBtn_Config = nullptr;
    vcl::TSpeedButton* SBtn_AConnectPrint = nullptr;
    vcl::TSpeedButton* SBtn_Connect = nullptr;
    vcl::TSpeedButton* SBtn_Disconnect = nullptr;
    vcl::TSpeedButton* SBtn_Request = nullptr;
    vcl::TSpeedButton* SBtn_AConnectScan = nullptr;
    vcl::TSpeedButton* SBtn_FindServer = nullptr;
    vcl::TSpeedButton* SBtn_HPage = nullptr;
    vcl::TSpeedButton* SBtn_AConnectFax = nullptr;
    vcl::TSpeedButton* SBtn_NetDisk = nullptr;
    vcl::TTreeView* UDSTreeView = nullptr;
    vcl::TPanel* Splitter = nullptr;
    vcl::TTreeView* InfoTreeView = nullptr;
    vcl::TMemo* MsgMemo = nullptr;
    vcl::TPanel* RequestPanel = nullptr;
    vcl::TListView* RequestList = nullptr;
    vcl::TStatusBar* StatusBar = nullptr;
    vcl::TMainMenu* MainMenu = nullptr;
    vcl::TMenuItem* FileMenu = nullptr;
    vcl::TMenuItem* FileExit = nullptr;
    vcl::TMenuItem* Tools1 = nullptr;
    vcl::TMenuItem* Configure = nullptr;
    vcl::TMenuItem* AutoConnectPrinterList1 = nullptr;
    vcl::TMenuItem* AutoConnectFaxList1 = nullptr;
    vcl::TMenuItem* AddWANServer1 = nullptr;
    vcl::TMenuItem* HelpMenu = nullptr;
    vcl::TMenuItem* HelpAbout = nullptr;
    vcl::TPopupMenu* PopupMenu_ = nullptr;  // the tray icon's menu ("PopupMenu")
    vcl::TMenuItem* OpenPv = nullptr;
    vcl::TMenuItem* Exit1 = nullptr;
    vcl::TPopupMenu* PopupMenu_ForServer = nullptr;
    vcl::TMenuItem* MItem_Setting = nullptr;
    vcl::TMenuItem* MItem_SetPrinter = nullptr;
    vcl::TPopupMenu* PopupMenu_ForDevice = nullptr;
    vcl::TMenuItem* MItem_Connect = nullptr;
    vcl::TMenuItem* MItem_Disconnect = nullptr;
    vcl::TMenuItem* MItem_Request = nullptr;
    vcl::TMenuItem* MItem_AConnectScan = nullptr;
    vcl::TMenuItem* MItem_AConnectPrintSet = nullptr;
    vcl::TMenuItem* MItem_AConnectPrintDel = nullptr;
    vcl::TPopupMenu* PopupMenu_ForAutoConnectPrinter = nullptr;
    vcl::TActionList* ActionList = nullptr;
    vcl::TAction* Action_Connect = nullptr;
    vcl::TAction* Action_Disconnect = nullptr;
    vcl::TAction* Action_Request = nullptr;
    vcl::TAction* Action_AConnectScan = nullptr;
    vcl::TAction* Action_AConnectPrintSet = nullptr;
    vcl::TAction* Action_AConnectPrintDel = nullptr;
    vcl::TAction* Action_Configure = nullptr;
    vcl::TAction* Action_Goto = nullptr;
    vcl::TAction* Action_SetPrinter = nullptr;
    vcl::TAction* Action_UDSClick = nullptr;
    vcl::TTimer* Timer_Request = nullptr;
    vcl::TTimer* Timer_MBusUpdate = nullptr;
    vcl::TTimer* Timer_MiniWindow = nullptr;
    vcl::TTimer* Timer_Click = nullptr;
    vcl::TTimer* Timer_DelPrintDialog = nullptr;
    vcl::TImageList* UDSImageList = nullptr;
    vcl::TImageList* ImageList20 = nullptr;
    vcl::TImageList* TreeImageList = nullptr;

    // ------------------------------------------------------------------ start-up
    void FormCreate(vcl::TObject* Sender);
    void FormShow(vcl::TObject* Sender);
    void StartReadThread();
    void StartFindMorvaneThread();
    bool StartDisconnectThread(win::HANDLE busHandle, vcl::TTreeNode* deviceNode);

    // The search thread's view of the window (called on the user-interface thread).
    void ShowNoNetworkState() override;
    void ShowNetworkReadyState() override;
    void ServerStarted(in_addr sender) override;

    // ------------------------------------------------------------------ orderly shutdown
    void FileExitClick(vcl::TObject* Sender);
    void Exit1Click(vcl::TObject* Sender);
    void FormCloseQuery(vcl::TObject* Sender, bool& CanClose);
    void DisconnectAllDevices();
    void StopAllThreads();
    void DeleteAllTcpBus();

    // Work that pumps messages while it waits (a rebuild, a bus build, a configuration transaction) runs
    // inside a NestedWork scope (MainWindowView::NestedWork). A close asked for meanwhile is deferred: the
    // shutdown runs from the outermost loop once the last scope has ended and no modal window runs.
    int NestedWorkDepth() const { return nestedWork_; }
    bool CloseDeferred() const { return closeDeferred_; }
    // The shutdown has run to its end (threads joined, handles closed, geometry stored).
    bool ShutdownDone() const { return shutdownDone_; }

    // ------------------------------------------------------------------ server information request
    void StartServerInfoRequest(const std::string& serverIP, const std::string& location, ServerData& data);
    // Finds the server node of `serverIP` and stores the record in it; called on the user-interface thread by
    // the information thread's hand-over.
    void ServerInfoArrived(const std::string& serverIP, std::uint64_t serial,
                           const std::array<std::uint8_t, protocol::kReplySize>* reply);
    std::size_t ServerInfoThreadCount() const { return infoThreads_.size(); }
    // Information requests for that address that have not ended.
    std::size_t ServerInfoRequestsRunning(const std::string& serverIP) const;

    // ------------------------------------------------------------------ server commands (Configure, the
    // server's web page, the network-printing window, the options and About windows)
    void Action_ConfigureExecute(vcl::TObject* Sender);
    void Action_GotoExecute(vcl::TObject* Sender);
    void Action_SetPrinterExecute(vcl::TObject* Sender);
    void ConfigureClick(vcl::TObject* Sender);
    void HelpAboutClick(vcl::TObject* Sender);
    // The server node whose ServerData.macText is `macText`, the first in tree order; nullptr when none.
    vcl::TTreeNode* FindServerNodeByMac(const std::string& macText) const override;

    // ------------------------------------------------------------------ the features' view of the window
    vcl::TTreeView* ServerTree() const override { return UDSTreeView; }
    const std::string& ThisComputerName() const override { return ComputerName; }
    std::string WindowCaption() const override { return Caption(); }
    bool Closing() const override { return bClosing != 0; }
    void AutoShareAdded() override { bAutoShareAdded = 1; }

    // ------------------------------------------------------------------ members of later windows' work
    // (layout, tray, hints, tree display; filled by the work that owns them)
    void ApplyMainFormLayout();
    void InitTrayIcon();
    void WndProc(vcl::TMessage& Message) override;
    void Dispatch(vcl::TMessage& Message) override;
    void OnTrayMessage(vcl::TMessage& Message);
    void ControlBar1BandMove(vcl::TObject* Sender, vcl::TControl* Control, const vcl::TRect& ARect);
    void Timer_DelPrintDialogTimer(vcl::TObject* Sender);
    void Timer_MiniWindowTimer(vcl::TObject* Sender);
    void OpenPvClick(vcl::TObject* Sender);
    void PopupMenuPopup(vcl::TObject* Sender);
    // The tray's two moves: the icon in and the window hidden (with the taskbar button when asked), and back.
    void HideToTray(bool hideApplicationWindow);
    void ShowFromTray();
    void ShowTreeHint(std::string& HintStr, bool& CanShow, vcl::THintInfo& HintInfo);
    void Action_UDSClickExecute(vcl::TObject* Sender);
    void UDSTreeViewCompare(vcl::TObject* Sender, vcl::TTreeNode* Node1, vcl::TTreeNode* Node2, int Data,
                            int& Compare);
    void UDSTreeViewDeletion(vcl::TObject* Sender, vcl::TTreeNode* Node);
    void UDSTreeViewMouseDown(vcl::TObject* Sender, vcl::TMouseButton Button, vcl::TShiftState Shift, int X,
                              int Y);
    void UDSTreeViewClick(vcl::TObject* Sender);
    void UDSTreeViewDblClick(vcl::TObject* Sender);
    void Timer_ClickTimer(vcl::TObject* Sender);
    void UDSTreeViewExpanding(vcl::TObject* Sender, vcl::TTreeNode* Node, bool& AllowExpansion);
    void UDSTreeViewCollapsing(vcl::TObject* Sender, vcl::TTreeNode* Node, bool& AllowCollapse);
    void UDSTreeViewCustomDrawItem(vcl::TTreeView* Sender, vcl::TTreeNode* Node, vcl::TCustomDrawState State,
                                   bool& DefaultDraw);
    void UDSTreeViewMouseMove(vcl::TObject* Sender, vcl::TShiftState Shift, int X, int Y);
    std::uint8_t bUserCollapse = 0;
    std::uint8_t bUserExpand = 0;
    vcl::TPoint TreeMouseDownPos;

    // ------------------------------------------------------------------ device commands and requests
    void Action_ConnectExecute(vcl::TObject* Sender);
    void Action_DisconnectExecute(vcl::TObject* Sender);
    void Action_AConnectScanExecute(vcl::TObject* Sender);
    void Action_RequestExecute(vcl::TObject* Sender);
    void Timer_RequestTimer(vcl::TObject* Sender);
    // Auto-connect printer and fax bindings: Set (the binding window), Delete, and the list window.
    void Action_AConnectPrintSetExecute(vcl::TObject* Sender);
    void Action_AConnectPrintDelExecute(vcl::TObject* Sender);
    void AutoConnectPrinterList1Click(vcl::TObject* Sender);
    void AutoConnectFaxList1Click(vcl::TObject* Sender);
    void SBtn_AConnectPrintClick(vcl::TObject* Sender);
    void SetAutoConnectBinding(bool printer);
    void DeleteAutoConnectBinding(bool printer);
    void ShowAutoConnectList(bool printer);
    // The TCP-bus handle of the first server node of that address (-1 when none).
    win::HANDLE BusHandleOfServer(const std::string& serverIP) const;

    // ------------------------------------------------------------------ Server and device tree, driver
    // events (the tree's rebuilds and the dispatch of driver events; main_tree.cpp and main_events.cpp)
    void RefreshServerList();
    bool BuildTcpBus(vcl::TTreeNode* serverNode) override;
    void getDevList(vcl::TTreeNode* serverNode) override;
    void GetReadInfo(std::span<const std::uint8_t> buffer, int length) override;
    void Timer_MBusUpdateTimer(vcl::TObject* Sender);
    // The request exchange between computers: a request event's five values.
    void RequestToUseArrived(int command, const std::string& devNo, const std::string& serverIP,
                             const std::string& otherIP, const std::string& hostName);

    // Captions, images and the driver's device list decoded into records (captions included).
    static std::string ServerCaption(const ServerData& data);
    static std::string DeviceCaption(const DeviceData& data);
    static int ServerImageIndex(const std::string& location);
    static int DeviceImageIndex(const std::string& devClass);
    static std::vector<DeviceData> DecodeDevList(std::span<const std::uint8_t> returned);
    // The server node of that name and address, or nullptr; how work that pumped messages finds its server
    // again.
    vcl::TTreeNode* FindServerNode(const std::string& serverIP, const std::string& busName) const;

    std::uint8_t bIgnoreBusListEvent = 0;
    std::uint8_t bBuildingTcpBus = 0;
    std::uint8_t bTcpBusVersionRead = 0;
    std::uint8_t bIgnoreDeviceEvent = 0;
    std::uint8_t bProgramExpand = 0;  // set right before code expands a node
    // runtime::NowMs() of the last server-list event handled; -1 before the first.
    std::int64_t LastBusListTime = -1;
    std::int32_t SearchSpinCount = 0;
    bool bAutoConnectThreadsStarted = false;
    // The last server list read from the driver.
    std::string LastBusIP[kBusListSlots];
    std::string LastBusName[kBusListSlots];
    std::string LastBusLocation[kBusListSlots];
    int LastBusCount = 0;
    // Re-entry guards of the rebuilds: a nested request is noted and carried out by the running one.
    bool bRefreshRunning = false;
    bool bRefreshAgain = false;
    bool bAddressChangeRunning = false;
    bool bAddressChangeAgain = false;

  private:
    void PollRequestedDevice();
    // Fills the holder's window from RequestList's last item; shows it now or at the request timer's next
    // tick.
    void ShowRequestOfLastItem(bool showNow);
    bool TakeServerListMutex(const std::string& failTrace);
    void RefreshServerListOnce();
    void TryBuildTcpBus(const std::string& serverIP, const std::string& busName);
    void GetDevListOnce(const std::string& serverIP, const std::string& busName);
    void DeviceListChanged(const std::string& serverIP);
    void ServerListChanged();
    void AddressChanged();
    void AddressChangedOnce();
    void ServerConnectionLost(const std::string& serverIP);
    // A server whose connection was lost has started again: its bus may be built once more.
    void BuildBusOfStartedServer(const std::string& serverIP);
    // Servers (by address) whose device list is being rebuilt, and those asked for again meanwhile.
    std::vector<std::string> devListRunning_;
    std::vector<std::string> devListAgain_;

  public:
    // ------------------------------------------------------------------ end of the tree block

  protected:
    void NestedWorkBegins() override;
    void NestedWorkEnds() override;

  private:
    void BuildComponents();
    // The configuration exchanges with the server of `macText`: over a TCP connection to its configuration
    // port when it is reached by its address and speaks it (opened here unless its record keeps one; `opened`
    // tells), else by UDP broadcast. The record as it is after the connect, nullptr when its node went
    // meanwhile.
    ServerData* ChooseConfigTransport(const std::string& macText, bool& opened);
    // Closes the TCP socket the exchanges used and makes the server's record forget it.
    void CloseConfigTransport(const std::string& macText);
    void EndProgram();
    void RequestDeferredClose();
    void RunDeferredClose();
    void StoreGeometry();
    void StopServerInfoThreads();
    void ReapServerInfoThreads();
    // Asks the message loop for a rebuild of the server level, once however often it is asked before it runs.
    void RequestBusRebuild();
    // Shows what the bus driver told the user (its key) in the status bar.
    void ShowDriverNotice(const std::string& notice);

    int nestedWork_ = 0;
    bool shutdownStarted_ = false;
    bool closeDeferred_ = false;
    bool deferredClosePosted_ = false;
    bool shutdownDone_ = false;
    std::uint64_t nextInfoSerial_ = 0;
    bool busRebuildPosted_ = false;
    // The last BuildTcpBus ended because the driver refused the build.
    bool busBuildRefused_ = false;
    // Calls posted to the message loop hold a weak reference: one that runs after the window is gone does
    // nothing.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::vector<std::unique_ptr<TSendServerInfoRequestThread>> infoThreads_;
    std::vector<std::unique_ptr<TDisconnectThread>> disconnectThreads_;
};

// ---------------------------------------------------------------------------------------------------------
// Program-wide objects the main window's creation makes; each lives until the shutdown.

extern TMainFm* MainFm;
// ServerListMutex is the link's (link/server_records.h): the search thread takes the same lock.
extern std::unique_ptr<runtime::RecursiveMutex> DisconnectCountMutex;
extern std::int32_t RunningDisconnects;          // under DisconnectCountMutex
extern std::vector<std::uint8_t> DevListBuffer;  // kDevListBufferSize bytes; empty once the shutdown began
extern std::unique_ptr<TReadThread> ReadThread;
extern std::unique_ptr<TFindMorvaneThread> FindMorvaneThread;

// How the program ends from inside its start-up (no driver, driver too old): the application is told to
// terminate and the process exits with `code` at once. Tests replace the exit so that the start-up returns
// instead; the replacement lives until reset with an empty function.
using ProcessExitHook = std::function<void(int code)>;
void SetProcessExitHook(ProcessExitHook hook);

// The worker that releases one device of this computer at shutdown.
class TDisconnectThread : public vcl::TThread {
  public:
    TDisconnectThread() = default;
    win::HANDLE busHandle = win::INVALID_HANDLE_VALUE;
    // Copied from the device node when the thread is made: the thread never touches the tree.
    DeviceData device;
    std::string caption;

  protected:
    void Execute() override;
};

// The worker that fetches one server's discovery record and hands it to the main window by the server's
// address (never through the node, which a rebuild may delete meanwhile). It ends early when terminated.
class TSendServerInfoRequestThread : public vcl::TThread {
  public:
    TSendServerInfoRequestThread(TMainFm& form, std::string serverIP, std::string location,
                                 std::uint64_t serial);
    const std::string& ServerIP() const { return serverIP_; }
    std::uint64_t Serial() const { return serial_; }
    // Whether its hand-over reached the window. Set and read on the UI thread only: the thread itself goes on
    // for a moment after it, so Finished() may still be false then.
    bool HandedOver() const { return handedOver_; }

  protected:
    void Execute() override;

  private:
    bool TcpProbe(std::array<std::uint8_t, protocol::kReplySize>& reply);
    bool BroadcastRoad(std::array<std::uint8_t, protocol::kReplySize>& reply);
    TMainFm& form_;
    std::string serverIP_;
    std::string location_;
    std::uint64_t serial_;
    bool handedOver_ = false;
};

// Copies a discovery reply into the record.
void DecodeServerInfo(std::span<const std::uint8_t, protocol::kReplySize> reply, ServerData& data);
