// The list of auto-connect bindings with its Delete, the saving notice shown while watchers stop and start,
// and the one road by which a binding goes: its stored flag cleared, its watcher stopped, then the entry
// freed.
#include <algorithm>
#include <optional>
#include <string>

#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/program.h"
#include "core/records.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"

// Keeps the dialog that lists one mode's auto-connect bindings (printer or fax) and deletes one on
// request, plus the small window shown while a binding's watcher thread stops. Delete maps the
// selected row to its entry through a pointer list kept parallel to the rows.
// RemoveAutoConnectEntry then clears that mode's flag in the stored device record, stops the
// entry's watcher under a SavingNotice, and only then erases the entry. Stopping pumps messages,
// so the list can change meanwhile, and entries are found again by pointer after each wait rather
// than by a kept index.
TShowAutoConnectDlg* ShowAutoConnectDlg = nullptr;
TAutoConnectSavingFm* AutoConnectSavingFm = nullptr;

TAutoConnectSavingFm::TAutoConnectSavingFm(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "AutoConnectSavingFm", "TAutoConnectSavingFm") {
    Position = vcl::TPosition::poMainFormCenter;
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Cursor = vcl::TCursor::crHourGlass;
    SetBounds(0, 0, 300, 90);
    Label1 = Own<vcl::TLabel>("Label1");
    Label1->SetParent(this);
    Label1->SetBounds(16, 16, 268, 16);
    Label2 = Own<vcl::TLabel>("Label2");
    Label2->SetParent(this);
    Label2->SetBounds(16, 40, 268, 16);
    SetCaption(LangStrings[LangNo("Portavo - Saving")]);
    Label1->SetCaption(LangStrings[LangNo("Please wait a moment !")]);
    Label2->SetCaption(LangStrings[LangNo("Saving auto connect configuration.")]);
}

// Repaint draws the window at once so its text is visible before the stopping work begins; nothing
// happens when the window was never created.
SavingNotice::SavingNotice() {
    if (AutoConnectSavingFm != nullptr) {
        AutoConnectSavingFm->Show();
        AutoConnectSavingFm->Repaint();
    }
}

SavingNotice::~SavingNotice() {
    if (AutoConnectSavingFm != nullptr) {
        AutoConnectSavingFm->Hide();
    }
}

// Matches by pointer identity, not contents, and gives -1 when absent.
int IndexOfEntry(const AutoConnectList& list, const AutoConnectPrinter* entry) {
    const auto it =
        std::find_if(list.begin(), list.end(), [entry](const auto& e) { return e.get() == entry; });
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void StopAutoConnectEntry(AutoConnectList& list, const AutoConnectPrinter* entry) {
    // A close asked for meanwhile waits until the watcher has ended.
    std::optional<MainWindowView::NestedWork> nested;
    if (MainWindow != nullptr) {
        nested.emplace(*MainWindow);
        // No job of this printer comes any more whose print dialog would need closing.
        if (IndexOfEntry(list, entry) >= 0 && OpensPrintDialog(*entry) &&
            MainWindow->PrintDialogTimer() != nullptr) {
            MainWindow->PrintDialogTimer()->SetEnabled(false);
        }
    }
    // Terminate is asked for once; later passes only poll whether the thread has finished.
    bool asked = false;
    for (;;) {
        // Looked up on every pass because the message pumping below can erase the entry or empty
        // its thread, and either ends the wait.
        const int index = IndexOfEntry(list, entry);
        if (index < 0) {
            return;
        }
        std::unique_ptr<TPrintThread>& thread = list[static_cast<std::size_t>(index)]->Thread;
        if (!thread) {
            return;
        }
        if (!asked) {
            thread->Terminate();
            DebugLog("PrintThread Terminate() : " + std::to_string(index));
            asked = true;
        }
        // WaitFor joins the finished thread and the reset frees it, so the entry's Thread is empty
        // afterwards and a second stop returns at once.
        if (thread->Finished()) {
            thread->WaitFor();
            thread.reset();
            DebugLog("PrintThread WaitForSingleObject() : " + std::to_string(index));
            return;
        }
        // Its pop-up calls run on this thread: messages keep flowing while it ends.
        runtime::ProcessMessages();
        runtime::Sleep(kPrintThreadPollMs);
    }
}

// Returns true when the entry is already gone or was removed. It returns false only when the
// cleared flag could not be written, and then the watcher and the entry are left untouched.
bool RemoveAutoConnectEntry(AutoConnectList& list, const AutoConnectPrinter* entry, bool printer) {
    if (IndexOfEntry(list, entry) < 0) {
        return true;
    }
    AutoConnectInfo info;
    info.ServerMAC = entry->ServerMAC;
    info.DeviceVid = entry->DeviceVid;
    info.DevicePid = entry->DevicePid;
    info.DeviceSNo = entry->DeviceSNo;
    // Only this mode's flag is cleared, so a device bound as both printer and fax keeps its other
    // binding. When no record is read, the registry is left alone, but the entry is still stopped
    // and removed.
    if (ReadDeviceReg(kAutoConnectBaseKey, info)) {
        (printer ? info.PrinterEnable : info.FaxEnable) = false;
        if (!WriteDeviceReg(kAutoConnectBaseKey, info)) {
            TellAutoConnectNotSaved("The binding of \"" + entry->PrinterName + "\" was not removed.");
            return false;
        }
    }
    {
        // The inner scope hides the notice before the erase.
        SavingNotice notice;
        StopAutoConnectEntry(list, entry);
    }
    // Found again because stopping pumped messages; after the erase `entry` points to freed
    // memory.
    const int index = IndexOfEntry(list, entry);
    if (index >= 0) {
        list.erase(list.begin() + index);
    }
    return true;
}

// Always logs, and shows an OK box only when an application object exists.
void TellAutoConnectNotSaved(const std::string& what) {
    DebugLog("Auto-Connect : the registry could not be written : " + what);
    if (vcl::Application != nullptr) {
        vcl::Application->MessageBox("Error in saving auto connect configuration !\n\n" + what,
                                     AppTitle.Get(), vcl::MB_OK);
    }
}

TShowAutoConnectDlg::TShowAutoConnectDlg(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "ShowAutoConnectDlg", "TShowAutoConnectDlg") {
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 520, 300);
    ListView = Own<vcl::TListView>("ListView");
    ListView->SetParent(this);
    ListView->SetBounds(8, 8, 504, 220);
    DeleteButton = Own<vcl::TButton>("DeleteButton");
    DeleteButton->SetParent(this);
    DeleteButton->SetBounds(340, 240, 80, 25);
    CloseButton = Own<vcl::TButton>("CloseButton");
    CloseButton->SetParent(this);
    CloseButton->SetBounds(432, 240, 80, 25);
    OnShow = [this](vcl::TObject*) { FormShow(); };
    DeleteButton->OnClick = [this](vcl::TObject*) { Action_DeleteExecute(); };
    CloseButton->OnClick = [this](vcl::TObject*) { CloseButtonClick(); };
}

// Rebuilds the rows from ACPrinterList or ACFaxList according to PrinterMode; rowEntries_ gets one
// pointer per row, in row order.
void TShowAutoConnectDlg::FormShow() {
    SetCaption(
        LangStrings[PrinterMode ? LangNo("Auto-Connect Printer List") : LangNo("Auto-Connect Fax List")]);
    ListView->Columns.Clear();
    ListView->Columns.Add(LangStrings[LangNo("Server IP & Printer Name")]);
    ListView->Columns.Add(LangStrings[LangNo("Windows Printer Name")]);
    DeleteButton->SetCaption(LangStrings[LangNo("Delete")]);
    CloseButton->SetCaption(LangStrings[LangNo("Close")]);
    ListView->Clear();
    rowEntries_.clear();
    const AutoConnectList& list = PrinterMode ? ACPrinterList : ACFaxList;
    for (const auto& entry : list) {
        std::string address = entry->ServerIP;
        if (MainWindow != nullptr) {
            if (const ServerData* server = ServerOf(MainWindow->FindServerNodeByMac(entry->ServerMAC))) {
                address = server->serverIP;
            }
        }
        vcl::TListItem* row = ListView->Add();
        row->Caption = address + " - " + entry->DeviceManufacturer + " " + entry->DeviceProduct;
        row->SubItems.Add(entry->PrinterName);
        rowEntries_.push_back(entry.get());
    }
    DeleteButton->SetEnabled(!list.empty());
}

void TShowAutoConnectDlg::Action_DeleteExecute() {
    vcl::TListItem* row = ListView->Selected();
    // A row past the end of rowEntries_ has no known entry.
    if (row == nullptr || row->Index >= static_cast<int>(rowEntries_.size())) {
        return;
    }
    const int rowIndex = row->Index;
    const AutoConnectPrinter* entry = rowEntries_[static_cast<std::size_t>(rowIndex)];
    AutoConnectList& list = PrinterMode ? ACPrinterList : ACFaxList;
    // Set to the entry's position before removal, or -1 if it left the list; the stored pointer is
    // only compared until IndexOfEntry confirms it is still listed.
    AutoConnectIndex = IndexOfEntry(list, entry);
    if (!RemoveAutoConnectEntry(list, entry, PrinterMode)) {
        return;  // the binding stays, and so does its row
    }
    // The row and its pointer go at the same index so the two stay parallel.
    rowEntries_.erase(rowEntries_.begin() + rowIndex);
    ListView->Delete(rowIndex);
    DeleteButton->SetEnabled(ListView->Count() > 0);
}

void TShowAutoConnectDlg::CloseButtonClick() {
    Close();
}
