// The main window's construction: its components as the window's resource lays them out, the program-wide
// objects it keeps, and the helpers its start-up and shutdown share.
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "win/lanvio_driver.h"

std::unique_ptr<runtime::RecursiveMutex> DisconnectCountMutex;
std::int32_t RunningDisconnects = 0;
std::vector<std::uint8_t> DevListBuffer;
std::unique_ptr<TReadThread> ReadThread;
std::unique_ptr<TFindMorvaneThread> FindMorvaneThread;

namespace {

// A function-local static is built on its first use, so SetProcessExitHook and EndProgram can
// reach it from any point in start-up or shutdown without depending on the order in which globals
// are initialised.
ProcessExitHook& ExitHook() {
    static ProcessExitHook hook;
    return hook;
}

// One part of a version: decimal digits only, as a number (no part fits beyond 32 bits in a driver version).
bool VersionPart(std::string_view text, std::uint64_t& value) {
    // One to nine characters are accepted, so the largest part is 999999999, which fits in 32
    // bits. An empty part, as in "1..2" or "1.", fails the whole version.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    // For an unsigned target, from_chars takes no sign and no leading blanks, so "+1", "-1" and "
    // 1" all fail. It reports an error when there are no digits.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must also reach the end of the part, so "3a" fails even though "3" was read.
    return ec == std::errc{} && end == text.data() + text.size();
}

// Splits on each '.' and parses every piece, so "10.2.3" gives {10, 2, 3}. On failure the function
// returns false and parts may hold the pieces read before the bad one.
bool ParseVersion(std::string_view text, std::vector<std::uint64_t>& parts) {
    parts.clear();
    for (;;) {
        const auto dot = text.find('.');
        std::uint64_t v = 0;
        // When no dot is left, dot is npos, so substr takes the rest of the text as the last part.
        if (!VersionPart(text.substr(0, dot), v)) {
            return false;
        }
        parts.push_back(v);
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

void SetProcessExitHook(ProcessExitHook hook) {
    ExitHook() = std::move(hook);
}

// Returns true when version sorts before minimum. If either string fails to parse, the result is
// also true, so an unreadable version counts as too old.
bool DriverVersionBelow(std::string_view version, std::string_view minimum) {
    std::vector<std::uint64_t> have;
    std::vector<std::uint64_t> need;
    if (!ParseVersion(minimum, need)) {
        return true;
    }
    if (!ParseVersion(version, have)) {
        return true;
    }
    // Missing parts count as 0, so "1.0" equals "1.0.0".
    const std::size_t n = std::max(have.size(), need.size());
    have.resize(n, 0);
    need.resize(n, 0);
    // After padding, vector's operator< compares the parts left to right as numbers. "1.9" against
    // "1.10" gives {1, 9} < {1, 10}, so the result is true, where a text comparison would say
    // false. Equal versions give false.
    return have < need;
}

TMainFm::TMainFm(vcl::TComponent* AOwner) : vcl::TForm(AOwner, "MainFm") {
    WindowClass = "TMainFm";
    // The window is kept hidden while its components are built and the start-up state is set.
    SetVisible(false);
    MainWindow = this;
    // BuildComponents creates every control and timer that the rest of the constructor touches,
    // such as Timer_Click, MsgMemo and UDSTreeView, so it must run first.
    BuildComponents();
    OnCreate = [this](vcl::TObject* Sender) { FormCreate(Sender); };
    OnShow = [this](vcl::TObject* Sender) { FormShow(Sender); };
    OnCloseQuery = [this](vcl::TObject* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); };

    // bClosing starts at 0. The event handlers and the destructor test it, and it is raised to 1
    // when the window goes down.
    bWMQUERYEND = 0;
    bClosing = 0;
    std::error_code ec;
    const std::filesystem::path exe(vcl::ParamStr(0));
    // A bare program name has no parent path, so the current directory "." is used instead.
    ExeFolder = exe.has_parent_path() ? exe.parent_path().string() : std::string(".");
    // Files next to the program (language file, printer table) are opened by relative names.
    std::filesystem::current_path(ExeFolder, ec);
    // The click timer waits 10 ms longer than the system double-click time. Its interval of 0 set
    // in BuildComponents is replaced here.
    Timer_Click->SetInterval(vcl::GetDoubleClickTime() + 10);
    if (vcl::Application != nullptr) {
        vcl::Application->OnShowHint = [this](std::string& HintStr, bool& CanShow, vcl::THintInfo& HintInfo) {
            ShowTreeHint(HintStr, CanShow, HintInfo);
        };
    }
    MsgMemo->Lines.Clear();
    MsgMemo->Hide();
    // The device-list buffer is zero-filled at kDevListBufferSize, and it is shared program-wide
    // as a global.
    DevListBuffer.assign(kDevListBufferSize, 0);
    // A missing icon resource is only logged, and construction goes on. If the first load throws,
    // the second icon is never loaded.
    try {
        NormalIcon.LoadFromResourceName("MAINICON");
        OfflineIcon.LoadFromResourceName("MAINICON_Hx");
    } catch (const vcl::Exception& e) {
        DebugLog(std::string("icon resource missing: ") + e.what());
    }
}

TMainFm::~TMainFm() {
    // A window torn down without its shutdown (a test, an early end) still stops what it started, so no
    // thread outlives the object it reports to. What they still hand over meanwhile is dropped.
    bClosing = 1;
    // Empty handlers are installed before any thread is stopped, so nothing new is delivered to
    // this object while its threads wind down.
    win::SetLanvioNoticeHandler({});
    SetBusMessageBox({});
    StopServerInfoThreads();
    // Each disconnect thread is waited for before the list is cleared, so none of them still runs
    // when its owner is released.
    for (auto& t : disconnectThreads_) {
        t->WaitFor();
    }
    disconnectThreads_.clear();
    // Each global thread is stopped before its pointer is reset, and reset leaves the global
    // empty, so a second teardown skips it.
    if (FindMorvaneThread) {
        StopFindMorvaneThread(*FindMorvaneThread);
        FindMorvaneThread.reset();
    }
    if (ReadThread) {
        StopReadThread(*ReadThread);
        ReadThread.reset();
    }
    // The globals are cleared only when they still point at this window, so another window that
    // took their place is left alone.
    if (MainFm == this) {
        MainFm = nullptr;
    }
    if (MainWindow == this) {
        MainWindow = nullptr;
    }
}

void TMainFm::BuildComponents() {
    using namespace vcl;
    // The window's own size before any layout or stored geometry applies: the smallest the layout allows.
    SetBounds(0, 0, 680, 404);
    // The parent chain runs MainPanel, then ControlBar1, then ControlPanel, then the three tool
    // bars.
    MainPanel = Own<TPanel>("MainPanel");
    MainPanel->SetParent(this);
    ControlBar1 = Own<TControlBar>("ControlBar1");
    ControlBar1->SetParent(MainPanel);
    ControlPanel = Own<TPanel>("ControlPanel");
    ControlPanel->SetParent(ControlBar1);
    ToolBar1 = Own<TToolBar>("ToolBar1");
    ToolBar2 = Own<TToolBar>("ToolBar2");
    ToolBar3 = Own<TToolBar>("ToolBar3");
    ToolBar1->SetParent(ControlPanel);
    ToolBar2->SetParent(ControlPanel);
    ToolBar3->SetParent(ControlPanel);
    // The bars sit at x = 0, 130 and 260, which leaves a 10-pixel gap after each of the first two
    // bars.
    ToolBar1->SetBounds(0, 0, 120, 26);
    ToolBar2->SetBounds(130, 0, 120, 26);
    ToolBar3->SetBounds(260, 0, 60, 26);
    // Each button is created through Own under the given name and parented to its bar.
    const auto button = [this](TToolBar* bar, const char* name) {
        auto* b = Own<TSpeedButton>(name);
        b->SetParent(bar);
        return b;
    };
    SBtn_Config = button(ToolBar1, "SBtn_Config");
    SBtn_AConnectPrint = button(ToolBar1, "SBtn_AConnectPrint");
    SBtn_AConnectPrint->SetEnabled(false);
    SBtn_FindServer = button(ToolBar1, "SBtn_FindServer");
    SBtn_HPage = button(ToolBar1, "SBtn_HPage");
    SBtn_Connect = button(ToolBar2, "SBtn_Connect");
    SBtn_Disconnect = button(ToolBar2, "SBtn_Disconnect");
    SBtn_Request = button(ToolBar2, "SBtn_Request");
    SBtn_AConnectScan = button(ToolBar3, "SBtn_AConnectScan");
    SBtn_AConnectFax = button(ToolBar3, "SBtn_AConnectFax");
    SBtn_NetDisk = button(ToolBar3, "SBtn_NetDisk");

    UDSImageList = Own<TImageList>("UDSImageList");
    // The tree's images by index (ServerImageIndex, DeviceImageIndex); 7 and 8 are not used by the tree.
    for (const char* image : {"server", "printer", "scanner", "disk", "audio", "input device", "device", "",
                              "", "server added by address"}) {
        UDSImageList->Add(image);
    }
    ImageList20 = Own<TImageList>("ImageList20");
    // The pictures of the tool buttons, above their captions.
    ImageList20->Width = 32;
    ImageList20->Height = 32;
    // Only six of the ten buttons get a picture. Each one stores the index that Add returned as
    // its ImageIndex.
    for (auto [speedButton, image] : {std::pair{SBtn_Config, "configure"},
                                      {SBtn_AConnectPrint, "auto-print"},
                                      {SBtn_Connect, "connect"},
                                      {SBtn_Disconnect, "disconnect"},
                                      {SBtn_Request, "request"},
                                      {SBtn_AConnectScan, "network scan"}}) {
        speedButton->ImageIndex = ImageList20->Add(image);
    }
    for (TToolBar* bar : {ToolBar1, ToolBar2, ToolBar3}) {
        bar->Images = ImageList20;
    }
    TreeImageList = Own<TImageList>("TreeImageList");
    UDSTreeView = Own<TTreeView>("UDSTreeView");
    UDSTreeView->SetParent(MainPanel);
    UDSTreeView->SetBounds(0, 30, 400, 300);
    UDSTreeView->ReadOnly = true;
    UDSTreeView->RowSelect = true;
    UDSTreeView->HideSelection = false;
    UDSTreeView->Indent = 23;
    UDSTreeView->Images = UDSImageList;
    // Each tree event is forwarded to a member function through a lambda that captures this.
    UDSTreeView->OnCompare = [this](TObject* Sender, TTreeNode* Node1, TTreeNode* Node2, int Data,
                                    int& Compare) {
        UDSTreeViewCompare(Sender, Node1, Node2, Data, Compare);
    };
    UDSTreeView->OnDeletion = [this](TObject* Sender, TTreeNode* Node) { UDSTreeViewDeletion(Sender, Node); };
    UDSTreeView->OnMouseDown = [this](TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y) {
        UDSTreeViewMouseDown(Sender, Button, Shift, X, Y);
    };
    UDSTreeView->OnMouseMove = [this](TObject* Sender, TShiftState Shift, int X, int Y) {
        UDSTreeViewMouseMove(Sender, Shift, X, Y);
    };
    UDSTreeView->OnClick = [this](TObject* Sender) { UDSTreeViewClick(Sender); };
    UDSTreeView->OnDblClick = [this](TObject* Sender) { UDSTreeViewDblClick(Sender); };
    UDSTreeView->OnExpanding = [this](TObject* Sender, TTreeNode* Node, bool& Allow) {
        UDSTreeViewExpanding(Sender, Node, Allow);
    };
    UDSTreeView->OnCollapsing = [this](TObject* Sender, TTreeNode* Node, bool& Allow) {
        UDSTreeViewCollapsing(Sender, Node, Allow);
    };
    UDSTreeView->OnCustomDrawItem = [this](TTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                           bool& DefaultDraw) {
        UDSTreeViewCustomDrawItem(Sender, Node, State, DefaultDraw);
    };
    Splitter = Own<TPanel>("Splitter");
    Splitter->SetParent(MainPanel);
    InfoTreeView = Own<TTreeView>("InfoTreeView");
    InfoTreeView->SetParent(MainPanel);
    InfoTreeView->Images = TreeImageList;
    MsgMemo = Own<TMemo>("MsgMemo");
    MsgMemo->SetParent(MainPanel);
    MsgMemo->ReadOnly = true;
    RequestPanel = Own<TPanel>("RequestPanel");
    RequestPanel->SetParent(this);
    RequestPanel->Hide();
    RequestList = Own<TListView>("RequestList");
    RequestList->SetParent(RequestPanel);
    StatusBar = Own<TStatusBar>("StatusBar");
    StatusBar->SetParent(this);

    ActionList = Own<TActionList>("ActionList");
    // Every action is created through Own, added to ActionList and given its enabled state. Only
    // Action_UDSClick starts enabled.
    const auto action = [this](const char* name, bool enabled) {
        auto* a = Own<TAction>(name);
        a->SetEnabled(enabled);
        ActionList->Add(a);
        return a;
    };
    Action_Connect = action("Action_Connect", false);
    Action_Disconnect = action("Action_Disconnect", false);
    Action_Request = action("Action_Request", false);
    Action_AConnectScan = action("Action_AConnectScan", false);
    Action_AConnectPrintSet = action("Action_AConnectPrintSet", false);
    Action_AConnectPrintDel = action("Action_AConnectPrintDel", false);
    Action_Configure = action("Action_Configure", false);
    Action_Goto = action("Action_Goto", false);
    Action_SetPrinter = action("Action_SetPrinter", false);
    Action_SetPrinter->SetCaption("Set Printer");
    Action_UDSClick = action("Action_UDSClick", true);
    Action_UDSClick->OnExecute = [this](TObject* Sender) { Action_UDSClickExecute(Sender); };
    Action_Configure->OnExecute = [this](TObject* Sender) { Action_ConfigureExecute(Sender); };
    Action_Goto->OnExecute = [this](TObject* Sender) { Action_GotoExecute(Sender); };
    Action_SetPrinter->OnExecute = [this](TObject* Sender) { Action_SetPrinterExecute(Sender); };
    SBtn_Config->SetAction(Action_Configure);
    SBtn_Connect->SetAction(Action_Connect);
    SBtn_Disconnect->SetAction(Action_Disconnect);
    SBtn_Request->SetAction(Action_Request);
    SBtn_AConnectScan->SetAction(Action_AConnectScan);

    MainMenu = Own<TMainMenu>("MainMenu");
    // Assigning Menu attaches the main menu to the form.
    Menu = MainMenu;
    FileMenu = MainMenu->Items.Add("FileMenu", "&File");
    FileExit = FileMenu->Add("FileExit", "E&xit");
    FileExit->OnClick = [this](TObject* Sender) { FileExitClick(Sender); };
    Tools1 = MainMenu->Items.Add("Tools1", "&Tools");
    Configure = Tools1->Add("Configure", "&Options");
    Configure->OnClick = [this](TObject* Sender) { ConfigureClick(Sender); };
    AutoConnectPrinterList1 = Tools1->Add("AutoConnectPrinterList1", "Auto-Connect Printer List");
    AutoConnectFaxList1 = Tools1->Add("AutoConnectFaxList1", "Auto-Connect Fax List");
    AddWANServer1 = Tools1->Add("AddWANServer1", "Add Server");
    HelpMenu = MainMenu->Items.Add("HelpMenu", "&Help");
    HelpAbout = HelpMenu->Add("HelpAbout", "&About");
    HelpAbout->OnClick = [this](TObject* Sender) { HelpAboutClick(Sender); };

    PopupMenu_ = Own<TPopupMenu>("PopupMenu");
    OpenPv = PopupMenu_->Items.Add("OpenPv", "Open");
    Exit1 = PopupMenu_->Items.Add("Exit1", "Exit");
    Exit1->OnClick = [this](TObject* Sender) { Exit1Click(Sender); };
    OpenPv->OnClick = [this](TObject* Sender) { OpenPvClick(Sender); };
    PopupMenu_->OnPopup = [this](TObject* Sender) { PopupMenuPopup(Sender); };
    PopupMenu_ForServer = Own<TPopupMenu>("PopupMenu_ForServer");
    // With AutoPopup off, these three menus do not open on a right-click by themselves.
    PopupMenu_ForServer->AutoPopup = false;
    MItem_Setting = PopupMenu_ForServer->Items.Add("MItem_Setting", "Setting");
    MItem_Setting->SetAction(Action_Configure);
    MItem_SetPrinter = PopupMenu_ForServer->Items.Add("MItem_SetPrinter", "Set Printer");
    MItem_SetPrinter->SetAction(Action_SetPrinter);
    PopupMenu_ForDevice = Own<TPopupMenu>("PopupMenu_ForDevice");
    PopupMenu_ForDevice->AutoPopup = false;
    MItem_Connect = PopupMenu_ForDevice->Items.Add("MItem_Connect", "Connect");
    MItem_Connect->SetAction(Action_Connect);
    MItem_Disconnect = PopupMenu_ForDevice->Items.Add("MItem_Disconnect", "Disconnect");
    MItem_Disconnect->SetAction(Action_Disconnect);
    MItem_Request = PopupMenu_ForDevice->Items.Add("MItem_Request", "Request");
    MItem_Request->SetAction(Action_Request);
    MItem_AConnectScan = PopupMenu_ForDevice->Items.Add("MItem_AConnectScan", "Scan");
    MItem_AConnectScan->SetAction(Action_AConnectScan);
    MItem_AConnectPrintSet = PopupMenu_ForDevice->Items.Add("MItem_AConnectPrintSet", "Set Auto-Connect");
    MItem_AConnectPrintSet->SetAction(Action_AConnectPrintSet);
    MItem_AConnectPrintDel = PopupMenu_ForDevice->Items.Add("MItem_AConnectPrintDel", "Delete Auto-Connect");
    MItem_AConnectPrintDel->SetAction(Action_AConnectPrintDel);
    PopupMenu_ForAutoConnectPrinter = Own<TPopupMenu>("PopupMenu_ForAutoConnectPrinter");
    PopupMenu_ForAutoConnectPrinter->AutoPopup = false;
    // These two items are not kept in fields and are reached only through the menu.
    PopupMenu_ForAutoConnectPrinter->Items.Add("MItem_AutoPrintSet", "Set")
        ->SetAction(Action_AConnectPrintSet);
    PopupMenu_ForAutoConnectPrinter->Items.Add("MItem_AutoPrintDel", "Delete")
        ->SetAction(Action_AConnectPrintDel);
    SBtn_AConnectPrint->OnClick = [this](TObject* Sender) { SBtn_AConnectPrintClick(Sender); };
    Action_AConnectPrintSet->OnExecute = [this](TObject* Sender) { Action_AConnectPrintSetExecute(Sender); };
    Action_AConnectPrintDel->OnExecute = [this](TObject* Sender) { Action_AConnectPrintDelExecute(Sender); };
    AutoConnectPrinterList1->OnClick = [this](TObject* Sender) { AutoConnectPrinterList1Click(Sender); };
    AutoConnectFaxList1->OnClick = [this](TObject* Sender) { AutoConnectFaxList1Click(Sender); };

    // Every timer starts disabled and runs only after something enables it.
    const auto timer = [this](const char* name, std::uint32_t interval) {
        auto* t = Own<TTimer>(name);
        t->SetEnabled(false);
        t->SetInterval(interval);
        return t;
    };
    Timer_Request = timer("Timer_Request", 10000);
    // The search timer ticks every 500 ms. Timer_MBusUpdateTimer ends the search once (now -
    // LastBusListTime) / 1000 > 2. With integer division, a gap of 2999 ms gives 2 and the search
    // goes on, while 3000 ms gives 3 and the search ends. A negative LastBusListTime ends it on
    // the first tick.
    Timer_MBusUpdate = timer("Timer_MBusUpdate", 500);
    Timer_MBusUpdate->OnTimer = [this](TObject* Sender) { Timer_MBusUpdateTimer(Sender); };
    Timer_MiniWindow = timer("Timer_MiniWindow", 500);
    Timer_MiniWindow->OnTimer = [this](TObject* Sender) { Timer_MiniWindowTimer(Sender); };
    Timer_Click = timer("Timer_Click", 0);
    Timer_Click->OnTimer = [this](TObject* Sender) { Timer_ClickTimer(Sender); };
    Timer_Request->OnTimer = [this](TObject* Sender) { Timer_RequestTimer(Sender); };
    Action_Connect->OnExecute = [this](TObject* Sender) { Action_ConnectExecute(Sender); };
    Action_Disconnect->OnExecute = [this](TObject* Sender) { Action_DisconnectExecute(Sender); };
    Action_AConnectScan->OnExecute = [this](TObject* Sender) { Action_AConnectScanExecute(Sender); };
    Action_Request->OnExecute = [this](TObject* Sender) { Action_RequestExecute(Sender); };
    Timer_DelPrintDialog = timer("Timer_DelPrintDialog", 1000);
    Timer_DelPrintDialog->OnTimer = [this](TObject* Sender) { Timer_DelPrintDialogTimer(Sender); };
    ControlBar1->OnBandMove = [this](TObject* Sender, TControl* Control, const TRect& ARect) {
        ControlBar1BandMove(Sender, Control, ARect);
    };
}

// nestedWork_ counts nested work that is still under way. Each call must be matched by one
// NestedWorkEnds.
void TMainFm::NestedWorkBegins() {
    ++nestedWork_;
}

void TMainFm::NestedWorkEnds() {
    // A close that was deferred while work was nested is carried out only when the last nested
    // piece ends, that is, when the count returns to 0 and closeDeferred_ is set.
    if (--nestedWork_ == 0 && closeDeferred_) {
        RequestDeferredClose();
    }
}

// Terminate only asks the application loop to finish, so an exit still follows.
void TMainFm::EndProgram() {
    if (vcl::Application != nullptr) {
        vcl::Application->Terminate();
    }
    // When a hook is set, it receives the exit code 0 and EndProgram returns to its caller.
    if (ExitHook()) {
        ExitHook()(0);
        return;
    }
    // Without a hook, std::_Exit ends the process at once, with no static destructors and no
    // atexit handlers.
    std::_Exit(0);
}
