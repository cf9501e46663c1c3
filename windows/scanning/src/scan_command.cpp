// The scan command of the main window: the road to WIA or to the TWAIN chooser and scan window, the claim and
// the type-1 lock of the scanner, and the unlock when the command ends. And the TWAIN source chooser.

#include "scanning/scan_command.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>

#include "core/auto_connect_settings.h"
#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/program.h"
#include "core/records.h"
#include "core/vendor_table.h"
#include "link/device_class.h"
#include "link/host_info.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "scanning/net_wia.h"
#include "scanning/scan_fonts.h"
#include "scanning/scan_forms.h"

// RunNetworkScanner does nothing while this dialog pointer is null.
TDataSrcDlg* DataSrcDlg = nullptr;

namespace {

// The same lock type is passed to LockDevice at the start of the scan and to each UnlockDevice at
// its end.
constexpr int kScanLockType = 1;
constexpr int kScanLockSeconds = 1200;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The cast to unsigned char keeps std::toupper defined for bytes above 127; callers compare
// upper-cased copies, so matching ignores case.
std::string Upper(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// The busy cursor of the scan button, given back on every way out of the command.
class BusyButton {
  public:
    // The cursor change is shown at once, because Set repaints the button and pumps the message
    // queue.
    explicit BusyButton(vcl::TSpeedButton* button) : button_(button) { Set(vcl::TCursor::crAppStart); }
    ~BusyButton() { Set(vcl::TCursor::crDefault); }
    BusyButton(const BusyButton&) = delete;
    BusyButton& operator=(const BusyButton&) = delete;
    void Set(vcl::TCursor cursor) {
        if (button_ != nullptr) {
            button_->Cursor = cursor;
            button_->Repaint();
        }
        // The queue is pumped even without a button, so other handlers can run inside every Set
        // call.
        vcl::Application->ProcessMessages();
    }

  private:
    vcl::TSpeedButton* button_;
};

}  // namespace

TDataSrcDlg::TDataSrcDlg(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "DataSrcDlg", "TDataSrcDlg") {
    BtnOK = Own<vcl::TButton>("BtnOK");
    BtnOK->ModalResult = vcl::mrOk;
    BtnCancel = Own<vcl::TButton>("BtnCancel");
    BtnCancel->ModalResult = vcl::mrCancel;
    BtnOK->OnClick = [this](vcl::TObject*) { BtnOKClick(); };
    DataSrcLabel = Own<vcl::TLabel>("DataSrcLabel");
    SrcListView = Own<vcl::TListView>("SrcListView");
    // The list's own selection (a press selects the row under the pointer) is the dialog's.
    SrcListView->OnChange = [this](vcl::TObject*) {
        const vcl::TListItem* item = SrcListView->Selected();
        Selected = item != nullptr ? item->Index : -1;
    };
    SrcListView->OnMouseDown = [this](vcl::TObject*, vcl::TMouseButton Button, vcl::TShiftState Shift, int X,
                                      int Y) { SrcListViewMouseDown(Button, Shift, X, Y); };
    SrcListView->OnDblClick = [this](vcl::TObject*) { SrcListViewDblClick(); };
    SrcListView->OnCustomDrawItem = [this](vcl::TListView* Sender, vcl::TListItem* Item, unsigned,
                                           bool& DefaultDraw) {
        SrcListViewCustomDrawItem(Sender->Canvas(), Item->Index, Sender->ItemRect(Item->Index),
                                  Sender->Width());
        DefaultDraw = false;
    };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    // The form resource's places: the prompt, the sources under it, OK and Cancel at the bottom right.
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 380, 260);
    for (auto [control, left, top, width, height] :
         {std::tuple<vcl::TControl*, int, int, int, int>{DataSrcLabel, 12, 12, 356, 18},
          {SrcListView, 12, 36, 356, 176},
          {BtnOK, 200, 222, 80, 25},
          {BtnCancel, 288, 222, 80, 25}}) {
        control->SetParent(this);
        control->SetBounds(left, top, width, height);
    }
}

// Selected is saved before Clear because the OnChange handler rewrites it from the list, which
// holds no selection while its items are rebuilt.
void TDataSrcDlg::ShowRows() {
    const int selected = Selected;
    SrcListView->Clear();
    for (const Row& r : Rows) {
        SrcListView->Add()->Caption = r.caption;
    }
    SrcListView->SetSelected(SrcListView->Item(selected));
    SrcListView->Repaint();
}

// OK is enabled only when the press lands on the row that is already selected; a press on empty
// space leaves the button unchanged.
void TDataSrcDlg::SrcListViewMouseDown(vcl::TMouseButton, vcl::TShiftState, int X, int Y) {
    const vcl::TListItem* item = SrcListView->GetItemAt(X, Y);
    if (item != nullptr) {
        BtnOK->SetEnabled(item == SrcListView->Selected());
    }
}

// A double click acts as OK and then closes the modal dialog with mrOk; it does nothing when no
// row is selected.
void TDataSrcDlg::SrcListViewDblClick() {
    if (Selected < 0) {
        return;
    }
    BtnOKClick();
    SetModalResult(vcl::mrOk);
}

void TDataSrcDlg::FormShow() {
    ShowRows();
    SetCaption(LangStrings[LangNo("Welcome to the Rizo-Zavurud Ovadive")]);
    DataSrcLabel->SetCaption(LangStrings[LangNo("Select a device")]);
    BtnOK->SetCaption(LangStrings[LangNo("OK")]);
    BtnCancel->SetCaption(LangStrings[LangNo("Cancel")]);
    SetScanCharset({DataSrcLabel, SrcListView});
    SetScanFontSize({DataSrcLabel, SrcListView, BtnCancel});
}

// Resets the choice and the rows, then asks the TWAIN source manager for sources with GETFIRST and
// GETNEXT, up to kMaxListedSources, stopping at the first call that does not succeed. The count
// returned is taken before filtering: with 5 sources found and 1 of them a network scanner, it
// returns 5 while only 4 rows are shown.
int TDataSrcDlg::ListTwainSources() {
    BtnOK->SetEnabled(false);
    ChosenName.clear();
    RecommendedName.clear();
    Rows.clear();
    Selected = -1;
    int count = 0;
    // Without the scan form or the source manager's entry point, the list is shown empty and 0 is
    // returned.
    if (NetScanFm == nullptr || DSM_Entry == nullptr) {
        ShowRows();
        return 0;
    }
    for (std::size_t i = 0; i < kMaxListedSources; ++i) {
        win::TW_IDENTITY identity;
        const win::TW_UINT16 msg = i == 0 ? win::MSG_GETFIRST : win::MSG_GETNEXT;
        if (NetScanFm->SvTwain->CallDataSourceManager(nullptr, win::DG_CONTROL, win::DAT_IDENTITY, msg,
                                                      &identity) != win::TWRC_SUCCESS) {
            break;
        }
        ++count;
        Rows.push_back({win::TwainText(identity.ProductName), identity});
    }
    // Sources whose name contains "network scanner", in any case, are never offered.
    std::erase_if(Rows, [](const Row& r) { return Contains(Upper(r.caption), "NETWORK SCANNER"); });
    DropOtherVendorsSources();
    ShowRows();
    return count;
}

// The vendor table names, per vendor, fragments of its products' names: when the scanner's vendor has a
// section, the sources that name a product of any other vendor belong to other devices.
void TDataSrcDlg::DropOtherVendorsSources() {
    // A vendor's section is the first section whose first entry has this device's vendor id as its
    // value; entries from the second one on are product-name fragments. If another vendor's
    // section lists "XYZ", a source named "xyz 100" is dropped.
    const auto own = std::find_if(AFIniStr.begin(), AFIniStr.end(), [&](const AFPrinterSection& section) {
        return !section.empty() && section.front().second == DeviceVid;
    });
    // When the device's vendor has no section, every source stays.
    if (own == AFIniStr.end()) {
        return;
    }
    std::vector<std::string> others;
    for (auto section = AFIniStr.begin(); section != AFIniStr.end(); ++section) {
        if (section == own) {
            continue;
        }
        for (std::size_t i = 1; i < section->size(); ++i) {
            others.push_back(Upper((*section)[i].second));
        }
    }
    std::erase_if(Rows, [&](const Row& r) {
        const std::string caption = Upper(r.caption);
        return std::any_of(others.begin(), others.end(),
                           [&](const std::string& keyword) { return Contains(caption, keyword); });
    });
}

// Among rows without "WIA" in the name (matched case-sensitively), it looks for an exact TWAIN
// name (alone or followed by " TWAIN"), then a row containing it, then a row containing the WIA
// name. Rows with "WIA" qualify only by the WIA name. Within each kind the last matching row wins,
// and the first non-empty kind becomes the recommended row. A saved name that is still listed
// overrides that choice for the selection only.
void TDataSrcDlg::SelectMatchingSource(const std::string& savedName, const std::string& twainName,
                                       const std::string& wiaName) {
    std::string result;
    if (!twainName.empty() || !wiaName.empty()) {
        std::string exact, partial, viaWiaName, wiaRow;
        for (const Row& r : Rows) {
            const std::string& c = r.caption;
            if (!Contains(c, "WIA")) {
                if (!twainName.empty() && (c == twainName || c == twainName + " TWAIN")) {
                    exact = c;
                }
                if (!twainName.empty() && Contains(c, twainName)) {
                    partial = c;
                }
                if (!wiaName.empty() && Contains(c, wiaName)) {
                    viaWiaName = c;
                }
            } else if (!wiaName.empty() && Contains(c, wiaName)) {
                wiaRow = c;
            }
        }
        for (const std::string* candidate : {&exact, &partial, &viaWiaName, &wiaRow}) {
            if (!candidate->empty()) {
                result = *candidate;
                break;
            }
        }
        if (!result.empty()) {
            RecommendedName = result;
        }
    }
    if (!savedName.empty() &&
        std::any_of(Rows.begin(), Rows.end(), [&](const Row& r) { return r.caption == savedName; })) {
        result = savedName;
    }
    // With no match, nothing is selected and OK stays disabled as ListTwainSources left it.
    if (result.empty()) {
        ShowRows();
        return;
    }
    const auto it = std::find_if(Rows.begin(), Rows.end(), [&](const Row& r) { return r.caption == result; });
    // The chosen row moves to the front and the other rows keep their order, so [A, B, C] with C
    // chosen becomes [C, A, B]; the find always succeeds because the result came from a row's
    // caption.
    std::rotate(Rows.begin(), it, it + 1);
    SelectRow(0);
}

void TDataSrcDlg::SrcListViewCustomDrawItem(vcl::TCanvas& canvas, int index, const vcl::TRect& bounds,
                                            int listWidth) const {
    // Out-of-range indexes draw nothing, and the default drawing stays off for them as well.
    if (index < 0 || index >= static_cast<int>(Rows.size())) {
        return;
    }
    const std::string& caption = Rows[static_cast<std::size_t>(index)].caption;
    // The fill stops 10 pixels short of the list's width rather than at the item rectangle's right
    // edge.
    canvas.Brush.Color = index == Selected ? vcl::RGB(150, 250, 180) : vcl::clWhite;
    canvas.FillRect({bounds.Left, bounds.Top, listWidth - 10, bounds.Bottom});
    canvas.Font.Color = vcl::clBlack;
    canvas.TextOut(bounds.Left + 4, bounds.Top, caption);
    if (!RecommendedName.empty() && caption == RecommendedName) {
        canvas.Brush.Color = vcl::RGB(255, 51, 51);
        canvas.Font.Color = vcl::clWhite;
        // The "recommended" tag is drawn 8 pixels after the caption's text, in white on red.
        canvas.TextOut(bounds.Left + 4 + vcl::TCanvas::TextWidth(caption) + 8, bounds.Top,
                       LangStrings[LangNo("recommended")]);
    }
}

void TDataSrcDlg::SelectRow(int index) {
    // Any index outside the rows clears the selection, and OK is enabled only while a row is
    // selected.
    Selected = index >= 0 && index < static_cast<int>(Rows.size()) ? index : -1;
    BtnOK->SetEnabled(Selected >= 0);
    ShowRows();
}

// Runs before the OK button's own mrOk closes the dialog. The chosen name is always recorded, but
// it is passed to the scan form as the TWAIN source only when ChooseOnly is 0.
void TDataSrcDlg::BtnOKClick() {
    if (Selected < 0) {
        return;
    }
    ChosenName = Rows[static_cast<std::size_t>(Selected)].caption;
    if (ChooseOnly == 0 && NetScanFm != nullptr) {
        NetScanFm->SvTwain->SetDataSource(Rows[static_cast<std::size_t>(Selected)].identity);
        NetScanFm->SrcLabel->SetCaption(ChosenName);
    }
}

// For any vendor but "04E8", the WIA road is taken when either of flag bits 1 and 8 is set or the
// stored scan index is 1. Otherwise, and always for "04E8", the TWAIN chooser is used when TWAIN
// is ready, and no road at all when it is not.
ScanRoad ChooseScanRoad(const std::string& vendorId, std::uint32_t winVersionFlags, int scanIndex,
                        bool twainReady) {
    if (vendorId != "04E8" && ((winVersionFlags & 1) != 0 || (winVersionFlags & 8) != 0 || scanIndex == 1)) {
        return ScanRoad::Wia;
    }
    return twainReady ? ScanRoad::Chooser : ScanRoad::None;
}

// A chosen source with "WIA-" in its name sends the scan down the WIA road, except for vendor
// "04E8".
bool ChosenSourceTakesWia(const std::string& vendorId, const std::string& chosenName) {
    return vendorId != "04E8" && Contains(chosenName, "WIA-");
}

void RunNetworkScanner(vcl::TTreeView& tree, vcl::TSpeedButton* button, const std::string& computerName,
                       const std::string& programFolder) {
    vcl::TTreeNode* node = tree.Selected();
    const DeviceData* selected = DeviceOf(node);
    const ServerData* server = selected != nullptr ? ServerOf(node->Parent()) : nullptr;
    // Returns silently when the selected node is not a device under a server, or when either form
    // is missing.
    if (server == nullptr || NetScanFm == nullptr || DataSrcDlg == nullptr) {
        return;
    }
    // Copies: the dialogs below run the message loop, and device events rebuild the records meanwhile.
    const DeviceData device = *selected;
    const std::string serverMac = server->macText;
    const win::HANDLE busHandle = server->tcpBusHandle;
    const std::string busName = server->busName;
    const std::string serverIp = server->serverIP;

    DeviceDriverInfo info;
    const std::uint32_t classes = WhatInterface(device.vid, device.pid, device.serial, true, &info);
    // Vendor "08A6" skips the check; any other device needs a non-zero interface set with bit 0x20
    // in it, or the user is asked to install the driver.
    if (device.vid != "08A6" && (classes == 0 || (classes & 0x20) == 0)) {
        if (classes == 0) {
            DebugPrint("Auto-Scan >>> Vid:%s Pid:%s Device Not Found\n", device.vid.c_str(),
                       device.pid.c_str());
        } else {
            DebugPrint("Auto-Scan >>> Vid:%s Pid:%s USBClass:%d\n", device.vid.c_str(), device.pid.c_str(),
                       static_cast<int>(classes));
        }
        vcl::Application->MessageBox(
            LangStrings[LangNo("Please install the scanner driver before using the Network Scanner !")],
            AppTitle.Get(), vcl::MB_OK);
        return;
    }
    AutoConnectInfo settings;
    settings.ServerName = busName;
    settings.ServerIP = serverIp;
    settings.ServerMAC = serverMac;
    settings.DeviceVid = device.vid;
    settings.DevicePid = device.pid;
    settings.DeviceSNo = device.serial;
    settings.DeviceType = device.devClass;
    settings.DeviceManufacturer = device.manufacturer;
    settings.DeviceProduct = device.product;
    // The device's stored scan choices, when it has an auto-connect key: the road and the source last chosen.
    ReadDeviceReg(kAutoConnectBaseKey, settings);

    // TWAIN is started at most once. TwainReady is set before InitTWAIN, so it stays true even
    // when InitTWAIN throws, and the exception is only logged.
    if (NetScanFm->TwainReady == false && NetScanFm->SvTwain->IsTwainDriverAvailable()) {
        NetScanFm->TwainReady = true;
        try {
            NetScanFm->SvTwain->InitTWAIN();
        } catch (const std::exception& e) {
            DebugLog(std::string("Auto-Scan : ") + e.what());
        }
    }
    const ScanRoad road =
        ChooseScanRoad(device.vid, WinVersionFlags, settings.ScanIndex, NetScanFm->TwainReady);
    // Neither road, or no bus handle, returns before anything is claimed or locked.
    if (road == ScanRoad::None || busHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    // From here on, every return puts the default cursor back through the guard's destructor.
    BusyButton busy(button);
    // A device is claimed only when another computer owns it; when the claim fails, the user sees
    // a message and no lock is taken.
    if (device.owner != computerName && !ClaimDevice(busHandle, device.devNo)) {
        busy.Set(vcl::TCursor::crDefault);
        vcl::Application->MessageBox(LangStrings[LangNo("Device connection failed !")], AppTitle.Get(),
                                     vcl::MB_OK);
        return;
    }
    // After the lock, messages are pumped for about two seconds (ten rounds of 200 ms) before any
    // dialog opens.
    LockDevice(busHandle, device.devNo, kScanLockType, kScanLockSeconds);
    busy.Set(vcl::TCursor::crDefault);
    for (int round = 0; round < 10; ++round) {
        vcl::Application->ProcessMessages();
        runtime::Sleep(200);
    }

    bool wia = road == ScanRoad::Wia;
    bool noScanWindow = false;
    if (!wia) {
        DataSrcDlg->DeviceVid = device.vid;
        DataSrcDlg->ChooseOnly = 0;
        DataSrcDlg->ListTwainSources();
        // The name saved for this device is preferred over the names the driver information gives.
        DataSrcDlg->SelectMatchingSource(settings.ScanNameTwain, info.ScanNameTwain, info.ScanNameWIA);
        // A cancelled chooser opens no scan window. A "WIA-" source goes to the WIA road instead.
        // Only a plain TWAIN choice is saved and handed, with the device and its lock, to the scan
        // form.
        if (DataSrcDlg->ShowModal() != vcl::mrOk) {
            noScanWindow = true;
        } else if (ChosenSourceTakesWia(device.vid, DataSrcDlg->ChosenName)) {
            noScanWindow = true;
            wia = true;
        } else {
            settings.ScanNameTwain = DataSrcDlg->ChosenName;
            WriteDeviceReg(kAutoConnectBaseKey, settings);
            NetScanFm->DefaultFolder = programFolder;
            NetScanFm->Device = device;
            NetScanFm->DeviceServerMac = serverMac;
            NetScanFm->BusHandle = busHandle;
            NetScanFm->DeviceNumber = device.devNo;
            NetScanFm->DeviceLocked = true;
            NetScanFm->TimeoutTimer->SetEnabled(true);
            NetScanFm->ShowModal();
        }
    }
    if (wia) {
        InitWIA();
        int result = 1;
        // ScanWIA is called again for as long as it returns 1.
        while (result == 1) {
            result = ScanWIA(info.WiaDeviceID);
        }
        // Every end of the WIA road gives its objects back, whatever the result said.
        CloseWIA();
    }
    // The scan lock is given back before a close asked for meanwhile (the end of the program, which releases
    // the devices) runs: the cursor's change below serves the messages.
    std::optional<MainWindowView::NestedWork> ending;
    if (MainWindow != nullptr) {
        // The nested-work guard lasts until this function returns, past the unlock below.
        ending.emplace(*MainWindow);
    }
    busy.Set(vcl::TCursor::crAppStart);

    // The device again, by its key: the tree may have been rebuilt while the dialogs were open.
    const DeviceData* found = nullptr;
    // Servers are matched by MAC and bus handle, and the device within them by vendor, product and
    // serial; the match is selected in the tree again.
    for (vcl::TTreeNode* s : tree.TopLevel()) {
        const ServerData* sd = ServerOf(s);
        if (sd == nullptr || sd->macText != serverMac || sd->tcpBusHandle != busHandle) {
            continue;
        }
        for (int i = 0; i < s->Count() && found == nullptr; ++i) {
            const DeviceData* d = DeviceOf(s->Item(i));
            if (d != nullptr && d->vid == device.vid && d->pid == device.pid && d->serial == device.serial) {
                found = d;
                tree.SetSelected(s->Item(i));
            }
        }
        if (found != nullptr) {
            break;
        }
    }
    // Never an unlock under a device number read before the tree changed: only the record found now counts.
    const bool holder = found != nullptr && found->owner == computerName;
    const std::string foundNumber = found != nullptr ? found->devNo : std::string();
    // The road chosen at the start decides the branch: a chooser road that switched to WIA falls
    // into the second branch, where noScanWindow is true.
    if (road == ScanRoad::Wia) {
        if (holder) {
            UnlockDevice(busHandle, foundNumber, kScanLockType, 0);
        }
    } else {
        // On the TWAIN road, the unlock is sent when the scan form still marks the device locked
        // or never opened. DeviceLocked is cleared in every case, so a form that cleared it itself
        // gets no unlock from here.
        if ((NetScanFm->DeviceLocked || noScanWindow) && holder) {
            UnlockDevice(busHandle, foundNumber, kScanLockType, 0);
        }
        NetScanFm->DeviceLocked = false;
    }
}
