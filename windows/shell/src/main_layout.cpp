// The main window's shape: size rules, tool-button sizes, translated captions, the items this build hides,
// the order of the three tool bars and, at the first layout only, the geometry the last run stored.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/lang_strings.h"
#include "link/host_info.h"
#include "link/reg_function.h"
#include "runtime/trace.h"
#include "sharing/sharing_services.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "vcl/desktop_windows.h"
#include "vcl/tray.h"

// Sets up the main form in one pass that later calls partly repeat: fixed sizes and captions
// first, then hiding what this build leaves out, then sizing the tool bars from what is still
// visible, so the hides must come before the measuring. bFirstLayout is state shared across calls:
// the stored geometry, product version and tree height are read on the first call of a run, and
// later calls stop after the tool-bar order. Settings go through ReadSetting and WriteSetting
// under the current user's key, and a missing value is written back from the current one so the
// next run finds it.
bool bFirstLayout = true;

namespace {

// Side of each big tool button, and also the height of the control bar, its row, the panel and the
// three tool bars, so they all share one row.
constexpr int kButtonSize = 85;

// Reads a named string from the program's key under the current user; callers treat an empty
// result as a value never stored.
std::string ReadSetting(std::string_view name) {
    std::string text;
    RegReadString(win::HKEY_CURRENT_USER, kRegProgramKey, name, text);
    return text;
}

// Writes to the same per-user key that ReadSetting reads.
void WriteSetting(std::string_view name, const std::string& value) {
    RegWriteString(win::HKEY_CURRENT_USER, kRegProgramKey, name, value, true, false);
}

// A whole decimal number, or nothing.
std::optional<int> WholeNumber(const std::string& text) {
    // from_chars accepts a leading minus but no plus sign or spaces, and the whole text must be
    // consumed, so "12px" and " 12" give nothing while "-5" gives -5; a value out of int range
    // sets ec and also gives nothing.
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end) {
        return std::nullopt;
    }
    return value;
}

// Exactly three characters that include 1, 2 and 3 must be a permutation such as "312"; "112",
// "12" or "1234" fail.
bool ValidOrder(const std::string& order) {
    return order.size() == 3 && order.find('1') != std::string::npos &&
           order.find('2') != std::string::npos && order.find('3') != std::string::npos;
}

std::string Lang(int number) {
    return LangStrings[number];
}

// Counts only visible controls, so buttons hidden in ApplyMainFormLayout take no room; a bar whose
// buttons are all hidden measures 0.
int VisibleButtonsWidth(const vcl::TToolBar& bar) {
    int width = 0;
    for (const vcl::TControl* c : bar.Controls()) {
        if (c->Visible()) {
            width += c->Width();
        }
    }
    return width;
}

}  // namespace

void TMainFm::ApplyMainFormLayout() {
    // Matched by the exact language name; it switches the memo and tree font sizes, the charset
    // and the form height below.
    const bool japanese = CurrentLanguage.Get() == "Japanese";
    Constraints.MinHeight = 400;
    Constraints.MinWidth = 680;
    // Guards against both a missing application object and a missing icon resource; the latter is
    // only logged, so the layout goes on.
    if (vcl::Application != nullptr) {
        try {
            vcl::Application->Icon.LoadFromResourceName("MAINICON");
        } catch (const vcl::Exception& e) {
            DebugLog(std::string("icon resource missing: ") + e.what());
        }
    }

    // SBtn_AConnectFax and SBtn_NetDisk are sized here even though they are hidden further down.
    for (vcl::TSpeedButton* b : {SBtn_Config, SBtn_AConnectPrint, SBtn_AConnectFax, SBtn_Connect,
                                 SBtn_Disconnect, SBtn_Request, SBtn_AConnectScan, SBtn_NetDisk}) {
        b->SetWidth(kButtonSize);
        b->SetHeight(kButtonSize);
    }
    ControlBar1->AutoSize = false;
    ControlBar1->SetHeight(kButtonSize);
    ControlBar1->RowSize = kButtonSize;
    ControlPanel->AutoSize = false;
    ControlPanel->SetHeight(kButtonSize);
    ControlPanel->SetWidth(1920);
    for (vcl::TToolBar* bar : {ToolBar1, ToolBar2, ToolBar3}) {
        bar->SetHeight(kButtonSize);
        bar->ButtonHeight = kButtonSize;
    }

    OpenPv->SetCaption(Lang(LangNo("Open Portavo")));
    Exit1->SetCaption(Lang(LangNo("Exit")));
    FileExit->SetCaption(Lang(LangNo("Exit")));
    FileMenu->SetCaption(Lang(LangNo("&System")));
    Tools1->SetCaption(Lang(LangNo("&Tools")));
    Configure->SetCaption(Lang(LangNo("Configuration")));
    AutoConnectPrinterList1->SetCaption(Lang(LangNo("Auto-Connect Printer List")));
    HelpMenu->SetCaption(Lang(LangNo("&About")));
    HelpAbout->SetCaption(Lang(LangNo("About")));
    // Actions first: a speed button keeps its own two-line caption, set after its action's.
    Action_AConnectPrintSet->SetCaption(Lang(LangNo("Set Auto-Connect Printer")));
    Action_AConnectPrintDel->SetCaption(Lang(LangNo("Delete Auto-Connect Printer")));
    Action_Connect->SetCaption(Lang(LangNo("Connect")));
    Action_Disconnect->SetCaption(Lang(LangNo("Disconnect")));
    Action_Configure->SetCaption(Lang(LangNo("Configure Server")));
    Action_Request->SetCaption(Lang(LangNo("Request to Connect")));
    Action_AConnectScan->SetCaption(Lang(LangNo("Network Scanner")));
    SBtn_Config->SetCaption(Lang(LangNo("Configure\nServer")));
    SBtn_AConnectPrint->SetCaption(Lang(LangNo("Auto-Connect\nPrinter")));
    SBtn_Connect->SetCaption(Lang(LangNo("Connect")));
    SBtn_Disconnect->SetCaption(Lang(LangNo("Disconnect")));
    SBtn_Request->SetCaption(Lang(LangNo("Request to\nConnect")));
    SBtn_AConnectScan->SetCaption(Lang(LangNo("Network\nScanner")));
    if (japanese) {
        MsgMemo->Font.Size = 10;
    }

    // Only the buttons with captions and the tree get the charset; the memo only gets the larger
    // size set above.
    if (japanese) {
        for (vcl::TControl* c : std::initializer_list<vcl::TControl*>{
                 SBtn_AConnectPrint, SBtn_Config, SBtn_Connect, SBtn_Disconnect, SBtn_Request,
                 SBtn_AConnectScan, UDSTreeView}) {
            c->Font.Charset = 128;
        }
        UDSTreeView->Font.Size = 10;
    } else {
        UDSTreeView->Font.Size = 8;
    }

    // The caption follows the application title when there is an application object, else
    // AppTitle, and is stored as PortavoTitle on every call.
    const std::string title = vcl::Application != nullptr ? vcl::Application->Title() : AppTitle.Get();
    SetCaption(title);
    WriteSetting("PortavoTitle", title);
    // On the first layout a stored positive height replaces this one.
    SetHeight(japanese ? 380 : 404);
    // The tree can fill its parent because the splitter and the second tree are hidden next.
    UDSTreeView->Align = vcl::TAlign::alClient;
    Splitter->Hide();
    InfoTreeView->Hide();
    GetComputerNameText(ComputerName);

    // These hides run before the widths are measured, so the hidden buttons do not count in the
    // tool-bar widths.
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*>{SBtn_FindServer, SBtn_HPage, SBtn_AConnectFax}) {
        c->Hide();
    }
    for (vcl::TMenuItem* m : {AutoConnectFaxList1, AddWANServer1}) {
        m->SetVisible(false);
    }
    Action_Goto->SetVisible(false);
    SBtn_NetDisk->Hide();

    UDSTreeView->ShowButtons = false;
    UDSTreeView->Images = UDSImageList;
    UDSTreeView->Indent = 23;

    const int w1 = VisibleButtonsWidth(*ToolBar1);
    const int w2 = VisibleButtonsWidth(*ToolBar2);
    const int w3 = VisibleButtonsWidth(*ToolBar3);
    ToolBar1->SetWidth(w1);
    ToolBar2->SetWidth(w2);
    ToolBar3->SetWidth(w3);
    ToolBar2->SetLeft(ToolBar1->Left() + w1);
    ToolBar3->SetLeft(ToolBar2->Left() + w2);
    // Each bar with visible buttons adds 18 to the sum; e.g. widths 255, 170 and 0 give
    // 255+170+0+2 = 427, plus 36 for two non-empty bars, so the form is 463 wide.
    int width = w1 + w2 + w3 + 2;
    for (const int w : {w1, w2, w3}) {
        if (w > 0) {
            width += 18;
        }
    }
    SetWidth(width);

    // A missing or malformed order is reset to "123" and stored, which puts ToolBar1, ToolBar2 and
    // ToolBar3 left to right.
    std::string order = ReadSetting("ToolBar Order");
    if (!ValidOrder(order)) {
        order = "123";
        WriteSetting("ToolBar Order", order);
    }
    // Replaces the lefts set above, starting at x = 11 in the stored order with each bar where the
    // previous one ends; e.g. "312" with widths 255, 170 and 85 puts ToolBar3 at 11, ToolBar1 at
    // 96 and ToolBar2 at 351.
    int left = 11;
    for (const char digit : order) {
        vcl::TToolBar* bar = digit == '1' ? ToolBar1 : digit == '2' ? ToolBar2 : ToolBar3;
        bar->SetLeft(left);
        left += bar->Width();
    }
    MainPanel->Align = vcl::TAlign::alClient;

    // Later calls stop here, so the stored geometry and tree height are applied only on the first
    // call of a run.
    if (!bFirstLayout) {
        return;
    }
    bFirstLayout = false;
    // Read from the machine-wide key, unlike the per-user settings.
    RegReadString(win::HKEY_LOCAL_MACHINE, kRegProgramKey, "Product Version", ProductVersion);
    const std::string storedWidth = ReadSetting("MainForm Width");
    const std::string storedHeight = ReadSetting("MainForm Height");
    const std::string storedTop = ReadSetting("MainForm Top");
    const std::string storedLeft = ReadSetting("MainForm Left");
    const std::string storedState = ReadSetting("MainForm WindowState");
    const std::string storedTree = ReadSetting("UDSTreeView Height");

    // An absent width stores the computed one; a stored text that is not a positive whole number
    // is ignored and left as it is.
    if (storedWidth.empty()) {
        WriteSetting("MainForm Width", std::to_string(Width()));
    } else if (const auto w = WholeNumber(storedWidth); w && *w > 0) {
        SetWidth(*w);
    }
    if (storedHeight.empty()) {
        WriteSetting("MainForm Height", std::to_string(Height()));
    } else if (const auto h = WholeNumber(storedHeight); h && *h > 0) {
        SetHeight(*h);
    }

    // The window is centred in the work area first, clamped at 0 when it is larger; e.g. a
    // 1920-wide work area and an 800-wide window give left (1920-800)/2 = 560.
    vcl::TRect work;
    vcl::SystemParametersInfo(vcl::SPI_GETWORKAREA, 0, &work, 0);
    const int workWidth = work.Right - work.Left;
    const int workHeight = work.Bottom - work.Top;
    const int centredTop = std::max(0, (workHeight - Height()) / 2);
    const int centredLeft = std::max(0, (workWidth - Width()) / 2);
    SetTop(centredTop);
    SetLeft(centredLeft);
    SavedTop = Top();

    // A stored top that is missing, negative or greater than the work area's height is dropped,
    // and the centred top is written if it lies in 0..2999; a stored 0 is accepted but keeps the
    // centred top.
    const auto top = WholeNumber(storedTop);
    if (!top || *top < 0 || *top > workHeight) {
        if (Top() >= 0 && Top() <= 2999) {
            WriteSetting("MainForm Top", std::to_string(Top()));
        }
    } else if (*top > 0) {
        SavedTop = *top;
        SetTop(*top);
    }
    // The left edge follows the same rule as the top, except that the centred left is written
    // without a range check.
    const auto leftEdge = WholeNumber(storedLeft);
    if (!leftEdge || *leftEdge < 0 || *leftEdge > workWidth) {
        WriteSetting("MainForm Left", std::to_string(Left()));
    } else if (*leftEdge > 0) {
        SetLeft(*leftEdge);
    }
    // A place stored on a larger screen (or before the work area shrank) that would leave the window partly
    // off this one is not valid either: the window keeps its centred place, which is written back.
    if (Left() + Width() > workWidth && Left() != centredLeft) {
        SetLeft(centredLeft);
        WriteSetting("MainForm Left", std::to_string(Left()));
    }
    if (Top() + Height() > workHeight && Top() != centredTop) {
        SetTop(centredTop);
        SavedTop = Top();
        WriteSetting("MainForm Top", std::to_string(Top()));
    }
    // poDesigned keeps the Top and Left set above instead of letting the form place itself.
    Position = vcl::TPosition::poDesigned;

    // Only 1 and 2 are applied; 0, any other number and non-numbers keep the current state, and an
    // absent value stores 0.
    if (storedState.empty()) {
        WriteSetting("MainForm WindowState", "0");
    } else if (const auto s = WholeNumber(storedState); s && (*s == 1 || *s == 2)) {
        SetWindowState(static_cast<vcl::TWindowState>(*s));
    }
    if (storedTree.empty()) {
        WriteSetting("UDSTreeView Height", std::to_string(UDSTreeView->Height()));
    } else if (const auto t = WholeNumber(storedTree); t && *t > 0) {
        UDSTreeView->SetHeight(*t);
    }
    UDSTreeView->Constraints.MinHeight = 80;
    // The memo lies 8 inside the tree's top and bottom; e.g. a tree with top 0 and height 200
    // gives a memo with top 8 and height 0+200-8-8 = 184.
    MsgMemo->SetTop(UDSTreeView->Top() + 8);
    MsgMemo->SetHeight(UDSTreeView->Top() + UDSTreeView->Height() - MsgMemo->Top() - 8);
    MsgMemo->ReadOnly = true;
}

// Only switches the control bar's cursor while a band is dragged; this handler does not store the
// new bar order.
void TMainFm::ControlBar1BandMove(vcl::TObject*, vcl::TControl*, const vcl::TRect&) {
    ControlBar1->Cursor = vcl::TCursor::crSizeAll;
}

// Takes the last auto-connect printer entry that OpensPrintDialog accepts, builds the title "name:
// port", and closes a window with exactly that title; earlier matches in the list are not looked
// for on this tick.
void TMainFm::Timer_DelPrintDialogTimer(vcl::TObject*) {
    if (bClosing != 0) {
        return;
    }
    std::string title;
    for (const auto& entry : ACPrinterList) {
        if (OpensPrintDialog(*entry)) {
            title = entry->PrinterName + ":  " + entry->PrinterPort;
        }
    }
    if (title.empty()) {
        return;
    }
    // The print dialog this printer model's software opens for a job, a window of another program.
    if (const vcl::HWND dialog = vcl::FindWindowA(nullptr, title.c_str()); dialog != 0) {
        DebugLog("DelPrintDialog : " + title + " Exist !");
        // WM_CLOSE asks the other program's window to close rather than destroying it.
        vcl::SendMessage(dialog, vcl::WM_CLOSE, 0, 0);
    }
}
