// The printer-port window: lists the installed printers, makes the port the network-printing window chose (a
// Local port named by a share path, or a Standard TCP/IP port for LPR or Raw TCP) and points the selected
// printer at it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/program.h"
#include "core/records.h"
#include "link/host_info.h"
#include "runtime/trace.h"
#include "sharing/print_thread.h"
#include "sharing/printer_forms.h"
#include "sharing/sharing_services.h"
#include "win/print_spooler.h"
#include "win/processes.h"

TPrinterSetupForm* PrinterSetupForm = nullptr;

namespace {

constexpr const char* kTempPort = "TEMP_PORT";
constexpr const char* kBoundMark = "90";
constexpr win::DWORD kVersionVista7 = 1;      // Windows 6.0 and 6.1
constexpr win::DWORD kVersionXpVista7 = 2;    // Windows 5.x, 6.0 and 6.1
constexpr win::DWORD kMonitorAdminister = 1;  // SERVER_ACCESS_ADMINISTER

// Both texts are upper-cased before comparing, so case never decides; "abc" against "ABD" gives
// -1, and "Lpt1" against "LPT1" gives 0.
int CompareNoCase(std::string_view a, std::string_view b) {
    const std::string ua = UpperText(a);
    const std::string ub = UpperText(b);
    return ua < ub ? -1 : (ua == ub ? 0 : 1);
}

// A row of the list as plain values, so that rows can be reordered and rewritten.
struct Row {
    std::string caption;
    std::vector<std::string> subItems;
};

// Copies each item's caption and sub-items out of the view, so that sorting and filtering work on
// plain values rather than on live list items.
std::vector<Row> ReadRows(const vcl::TListView& view) {
    std::vector<Row> rows;
    for (int i = 0; i < view.Count(); ++i) {
        const vcl::TListItem* item = view.Item(i);
        rows.push_back(Row{item->Caption, item->SubItems.Items()});
    }
    return rows;
}

// Clears the view and adds one new item per row, so the list afterwards holds exactly the given
// rows in the given order.
void WriteRows(vcl::TListView& view, const std::vector<Row>& rows) {
    view.Clear();
    for (const Row& row : rows) {
        vcl::TListItem* item = view.Add();
        item->Caption = row.caption;
        for (const std::string& text : row.subItems) {
            item->SubItems.Add(text);
        }
    }
}

// The sub-items are rebuilt from a copy; an index past the end pads with empty texts, so index 0
// on an item with no sub-items gives it one.
void SetSubItem(vcl::TListItem& item, std::size_t index, const std::string& text) {
    std::vector<std::string> items = item.SubItems.Items();
    if (items.size() <= index) {
        items.resize(index + 1);
    }
    items[index] = text;
    item.SubItems.Clear();
    for (const std::string& t : items) {
        item.SubItems.Add(t);
    }
}

// Column 0 is the caption and column n is sub-item n-1, so with the columns Printer Name, Port and
// Kind, column 1 is the port and column 2 the kind; a column the row lacks reads as empty.
std::string Column(const Row& row, int column) {
    if (column <= 0) {
        return row.caption;
    }
    const auto index = static_cast<std::size_t>(column - 1);
    return index < row.subItems.size() ? row.subItems[index] : std::string();
}

// Same mapping of column numbers as Column, read straight from a list item.
std::string ColumnOf(const vcl::TListItem& item, int column) {
    return column <= 0 ? item.Caption : item.SubItems[column - 1];
}

// A printer counts as bound when an auto-connect entry carries exactly its name; the comparison is
// case-sensitive and null entries are skipped.
bool IsBound(const std::string& printer) {
    return std::any_of(ACPrinterList.begin(), ACPrinterList.end(),
                       [&](const auto& entry) { return entry != nullptr && entry->PrinterName == printer; });
}

// The system's text for an error code, as an error message shows it.
std::string ErrorText(win::DWORD code) {
    // Codes other than the four named ones read as "Error " followed by the code in decimal.
    switch (code) {
        case win::ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case win::ERROR_INVALID_PRINTER_NAME:
            return "The printer name is invalid.";
        case win::ERROR_INVALID_HANDLE_SPOOLER:
            return "The handle is invalid.";
        case win::ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough memory resources are available to process this command.";
        default:
            return "Error " + std::to_string(code) + ".";
    }
}

// A port name as the Local Port monitor takes it: UTF-16 with its terminating zero.
std::vector<win::BYTE> Utf16WithNul(std::string_view text) {
    // Each character becomes its byte followed by a zero byte, and two zero bytes end the text;
    // "AB" gives six bytes: 'A', 0, 'B', 0, 0, 0.
    std::vector<win::BYTE> out;
    out.reserve(text.size() * 2 + 2);
    for (const char c : text) {
        out.push_back(static_cast<win::BYTE>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Closes a spooler handle when it goes.
class PrinterHandle {
  public:
    // Not copyable, so one handle is closed once; Out lets the spooler's open call write straight
    // into it.
    PrinterHandle() = default;
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    ~PrinterHandle() {
        if (handle_ != 0) {
            win::ClosePrinter(handle_);
        }
    }
    win::HANDLE* Out() { return &handle_; }
    win::HANDLE Get() const { return handle_; }

  private:
    win::HANDLE handle_ = 0;
};

// The port a printer prints to now, or nothing when it cannot be read.
std::optional<std::string> PortOfPrinter(const std::string& printer) {
    // Use access is all that reading the printer needs; any failure to open or read returns
    // nothing rather than a guessed port.
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, win::PRINTER_ACCESS_USE};
    PrinterHandle handle;
    if (!win::OpenPrinter(printer, handle.Out(), &defaults)) {
        return std::nullopt;
    }
    win::PRINTER_INFO_2 info;
    win::DWORD needed = 0;
    if (!win::GetPrinter(handle.Get(), 2, std::span<win::PRINTER_INFO_2>(&info, 1), &needed)) {
        return std::nullopt;
    }
    return info.pPortName;
}

}  // namespace

// The list's three columns fix the sub-item layout the rest of the form relies on: sub-item 0 is
// the port and sub-item 1 the kind or the bound mark.
TPrinterSetupForm::TPrinterSetupForm(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "PrinterSetupForm", "TPrinterSetupForm") {
    PortTitleLabel = vcl::NewControl<vcl::TLabel>(*this, this, "PortTitleLabel");
    PortTitleLabel->SetCaption("Printer Port :");
    PortNameLabel = vcl::NewControl<vcl::TLabel>(*this, this, "PortNameLabel");
    QueueLabel = vcl::NewControl<vcl::TLabel>(*this, this, "QueueLabel");
    PrinterListView = vcl::NewControl<vcl::TListView>(*this, this, "PrinterListView");
    PrinterListView->Columns.Add("Printer Name");
    PrinterListView->Columns.Add("Port");
    PrinterListView->Columns.Add("Kind");
    ListPrinterBtn = vcl::NewControl<vcl::TButton>(*this, this, "ListPrinterBtn");
    ListPrinterBtn->SetCaption("Refresh");
    SetPortBtn = vcl::NewControl<vcl::TButton>(*this, this, "SetPortBtn");
    SetPortBtn->SetCaption("Set Port to Printer");
    AddNewPrinterBtn = vcl::NewControl<vcl::TButton>(*this, this, "AddNewPrinterBtn");
    AddNewPrinterBtn->SetCaption("Add New Printer");
    CloseBtn = vcl::NewControl<vcl::TButton>(*this, this, "CloseBtn");
    CloseBtn->SetCaption("Close");
    // Together with Cancel this lets the Escape key close the window as if Close were pressed.
    CloseBtn->ModalResult = vcl::mrCancel;
    CloseBtn->Cancel = true;
    // The form resource's places: the port and its queue line over the list of printers, and the buttons
    // under it; a dialog's frame centred on the main window.
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 460, 330);
    PortTitleLabel->SetBounds(12, 12, 84, 16);
    PortNameLabel->SetBounds(100, 12, 348, 16);
    QueueLabel->SetBounds(12, 34, 436, 16);
    PrinterListView->SetBounds(12, 58, 436, 212);
    ListPrinterBtn->SetBounds(12, 285, 80, 25);
    SetPortBtn->SetBounds(98, 285, 130, 25);
    AddNewPrinterBtn->SetBounds(234, 285, 120, 25);
    CloseBtn->SetBounds(368, 285, 80, 25);
    ListPrinterBtn->OnClick = [this](vcl::TObject*) { ListPrinterBtnClick(); };
    SetPortBtn->OnClick = [this](vcl::TObject*) { SetPortBtnClick(); };
    AddNewPrinterBtn->OnClick = [this](vcl::TObject*) { AddNewPrinterBtnClick(); };
    PrinterListView->OnClick = [this](vcl::TObject*) { PrinterListViewClick(); };
    // Change events go through the same handler as clicks, so a selection made with the keyboard
    // also updates the Set Port button.
    PrinterListView->OnChange = [this](vcl::TObject*) { PrinterListViewClick(); };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    // FormCreate: the application's title before the window's own caption.
    SetCaption(AppTitle.Get() + " - Printer Port Setup");
}

void TPrinterSetupForm::FormShow() {
    // The Add New Printer button is shown only when the version flag for Windows 5.x, 6.0 and 6.1
    // is set.
    if ((WinVersionFlags & kVersionXpVista7) == 0) {
        AddNewPrinterBtn->SetVisible(false);
    }
    ListPrinterBtnClick();
}

void TPrinterSetupForm::ListPrinterBtnClick() {
    ListPrinters(*PrinterListView);
    std::vector<Row> rows = ReadRows(*PrinterListView);
    // Printers bound for auto-connect printing are marked and go to the end, in their order.
    std::vector<Row> free;
    std::vector<Row> bound;
    for (Row& row : rows) {
        if (IsBound(row.caption)) {
            // The Kind column is padded if missing and overwritten with the mark, which also keeps
            // a bound LAN Manager printer from being filtered out below.
            row.subItems.resize(std::max<std::size_t>(row.subItems.size(), 2));
            row.subItems[1] = kBoundMark;
            bound.push_back(std::move(row));
        } else {
            free.push_back(std::move(row));
        }
    }
    rows = std::move(free);
    rows.insert(rows.end(), bound.begin(), bound.end());

    // The button stays off until a row is selected, and the list is enabled again in case an
    // earlier refresh locked it.
    SetPortBtn->SetEnabled(false);
    PrinterListView->SetEnabled(true);
    bool smbInUse = false;
    if (PortMode == 0) {
        // The share path names the server by one of its two texts; a printer on either path uses the share.
        const std::string path = PortNameLabel->Caption();
        // For "\\srv\printq" the backslash searched for from position 2 is the one after the
        // server, so share is "printq"; a path without it gives an empty share.
        const std::string share = path.size() > 2 && path.find('\\', 2) != std::string::npos
                                      ? path.substr(path.find('\\', 2) + 1)
                                      : std::string();
        // Built with whichever server text the share path does not use, so a printer reached
        // through the name and one reached through the address are both found.
        const std::string otherPath = "\\\\" + (UseIP ? ServerName : ServerIPText) + "\\" + share;
        // This runs before the LAN Manager rows are dropped, so a printer on such a port still
        // counts as using the share.
        smbInUse = std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
            const std::string port = Column(row, 1);
            return CompareNoCase(port, path) == 0 || CompareNoCase(port, otherPath) == 0;
        });
    }
    // Rows whose kind text is the LAN Manager port kind are removed from the list.
    std::erase_if(rows, [](const Row& row) { return Column(row, 2) == std::to_string(kPortLanManager); });
    WriteRows(*PrinterListView, rows);
    if (smbInUse) {
        // Once a printer already prints to the share, both the list and the Set Port button are
        // disabled until the next refresh.
        vcl::ShowMessage("SMB Port already exist !");
        SetPortBtn->SetEnabled(false);
        PrinterListView->SetEnabled(false);
    }
}

void TPrinterSetupForm::PrinterListViewClick() {
    // Setting a port needs an enabled list and a selected printer; either missing disables the
    // button.
    SetPortBtn->SetEnabled(PrinterListView->Enabled() && PrinterListView->Selected() != nullptr);
}

int TPrinterSetupForm::PrinterListViewCompare(const vcl::TListItem& a, const vcl::TListItem& b) const {
    return CompareNoCase(ColumnOf(a, SortColumn), ColumnOf(b, SortColumn));
}

void TPrinterSetupForm::PrinterListViewColumnClick(int column) {
    // With fewer than two rows nothing is sorted and the previous sort column is kept.
    if (PrinterListView->Count() < 2) {
        return;
    }
    SortColumn = column;
    std::vector<Row> rows = ReadRows(*PrinterListView);
    // Sorted the other way round from how the first and last rows stand now.
    SortDescending = CompareNoCase(Column(rows.front(), column), Column(rows.back(), column)) < 0;
    // A stable sort keeps rows with equal texts in the order they had.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const int d = CompareNoCase(Column(a, column), Column(b, column));
        return SortDescending ? d > 0 : d < 0;
    });
    WriteRows(*PrinterListView, rows);
}

// Bound printers are drawn grey, the rest in the normal window text colour.
vcl::TColor TPrinterSetupForm::PrinterListViewCustomDrawItem(const vcl::TListItem& item) const {
    return item.SubItems[1] == kBoundMark ? vcl::RGB(128, 128, 128) : vcl::clWindowText;
}

// Checking gives 0 for no such port, 2 for a LAN Manager port and 1 for any other kind; removing
// gives 0 when the port was deleted or was never there, and -22 when the deletion failed.
int TPrinterSetupForm::CheckOrDeletePort(const std::string& name, bool remove) {
    const int kind = GetPortKind(name);
    if (kind < 0) {
        return 0;
    }
    if (!remove) {
        return kind == kPortLanManager ? 2 : 1;
    }
    return win::DeletePort("", 0, name) ? 0 : -22;
}

// Only 1 means the port was added; callers compare with 1, so 0 and the negative codes all count
// as failure.
int TPrinterSetupForm::AddLocalPort(const std::string& name) {
    if ((WinVersionFlags & kVersionVista7) != 0) {
        win::PRINTER_DEFAULTS defaults{nullptr, nullptr, kMonitorAdminister};
        PrinterHandle monitor;
        if (!win::OpenPrinter(", XcvMonitor Local Port", monitor.Out(), &defaults)) {
            return 0;
        }
        const std::vector<win::BYTE> input = Utf16WithNul(name);
        win::DWORD needed = 0;
        win::DWORD status = 0;
        // The monitor's own answer decides: a port it refused is not there to be used.
        if (!win::XcvData(monitor.Get(), "AddPort", input, {}, &needed, &status) || status != 0) {
            DebugLog("AddLocalPort(" + name + ") : the Local Port monitor refused, " +
                     std::to_string(status));
            return 0;
        }
        return 1;
    }
    // With the flag for Windows 5.x set but not the one for 6.0 and 6.1, no Local port is made.
    if ((WinVersionFlags & kVersionXpVista7) != 0) {
        return 0;
    }
    if (win::AddPortExA("", 1, name, win::kLocalMonitor)) {
        return 1;
    }
    // The error code as a negative number: code 1 would otherwise read as success.
    const win::DWORD code = win::GetLastError();
    return code == 0 ? -1 : -static_cast<int>(code);
}

int TPrinterSetupForm::AddTcpIpPort(const std::string& name, bool configure) {
    // Without that version flag nothing is created and success is reported.
    if ((WinVersionFlags & kVersionXpVista7) == 0) {
        return 1;
    }
    win::PORT_DATA_1 data;
    data.sztPortName = name;
    data.dwVersion = 1;
    // Mode 1 is LPR with the queue name on port 515; any other mode is Raw TCP on the configured
    // raw port with no queue.
    data.dwProtocol = PortMode == 1 ? 2 : 1;
    data.cbSize = static_cast<win::DWORD>(win::kPortData1Size);
    data.sztHostAddress = UseIP ? ServerIPText : ServerName;
    data.sztQueue = PortMode == 1 ? QueueName : std::string();
    data.sztIPAddress = data.sztHostAddress;
    data.dwPortNumber = PortMode == 1 ? 515 : static_cast<win::DWORD>(RawPort);
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, kMonitorAdminister};
    PrinterHandle monitor;
    if (!win::OpenPrinter(",XcvMonitor Standard TCP/IP Port", monitor.Out(), &defaults)) {
        return -1;
    }
    const std::vector<win::BYTE> input = win::EncodePortData1(data);
    std::vector<win::BYTE> output(win::kPortData1Size);
    win::DWORD needed = 0;
    win::DWORD status = 0;
    // An existing port of another kind is reconfigured in place, and a missing one is added; -1
    // means the monitor could not be opened, -2 that it refused.
    if (!win::XcvData(monitor.Get(), configure ? "ConfigPort" : "AddPort", input, output, &needed, &status) ||
        status != 0) {
        return -2;
    }
    return 1;
}

// Negative means failure, 0 a port ready under the name, 3 a LAN Manager port replaced by a Local
// one; the two members record what UndoTemporaryPort must reverse.
int TPrinterSetupForm::PreparePort(const std::string& name) {
    tempPortMade_ = false;
    movedFromPort_.reset();
    const int k = CheckOrDeletePort(name, false);
    if (PortMode == 0) {
        if (k == 2) {
            // A LAN Manager port of that name is replaced by a Local one; the printer waits on a temporary
            // port meanwhile.
            if (GetPortKind(kTempPort) < 0) {
                if (AddLocalPort(kTempPort) != 1) {
                    return -2;
                }
                tempPortMade_ = true;
            }
            const vcl::TListItem* row = PrinterListView->Selected();
            const std::optional<std::string> oldPort =
                row != nullptr ? PortOfPrinter(row->Caption) : std::nullopt;
            // The printer is moved to the temporary port only when its current port is known, so
            // it can always be moved back.
            if (!oldPort || !SetPrinterPort(kTempPort)) {
                return -2;
            }
            movedFromPort_ = oldPort;
            // Deleting the LAN Manager port needs it unused, so the printer was moved off first;
            // if deletion fails the caller still points the printer at the old name.
            if (CheckOrDeletePort(name, true) != 0) {
                return 0;  // the old port stays and serves
            }
            return AddLocalPort(name) == 1 ? 3 : -2;
        }
        if (k == 0) {
            return AddLocalPort(name) == 1 ? 0 : -2;
        }
        return 0;
    }
    return AddTcpIpPort(name, k == 1) == 1 ? 0 : -2;
}

void TPrinterSetupForm::UndoTemporaryPort(bool restorePrinter) {
    // The printer goes back first, then the temporary port is deleted whenever this call made it
    // or moved a printer onto it; both records are cleared so a second call does nothing.
    if (restorePrinter && movedFromPort_) {
        SetPrinterPort(*movedFromPort_);
    }
    if (tempPortMade_ || movedFromPort_) {
        CheckOrDeletePort(kTempPort, true);
    }
    tempPortMade_ = false;
    movedFromPort_.reset();
}

bool TPrinterSetupForm::SetPrinterPort(const std::string& name) {
    // Set only when a message was already shown, so the caller does not show a second one.
    setPortReported_ = false;
    vcl::TListItem* row = PrinterListView->Selected();
    if (row == nullptr) {
        return false;
    }
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, win::PRINTER_ALL_ACCESS};
    PrinterHandle printer;
    if (!win::OpenPrinter(row->Caption, printer.Out(), &defaults)) {
        const win::DWORD code = win::GetLastError();
        if (code == win::ERROR_ACCESS_DENIED) {
            vcl::ShowMessage(
                "You can't set printer port, you might not have permission to manage the printer.");
        } else {
            vcl::ShowMessage("OpenPrinter() : Error : " + ErrorText(code));
        }
        setPortReported_ = true;
        return false;
    }
    win::PRINTER_INFO_2 info;
    win::DWORD needed = 0;
    win::GetPrinter(printer.Get(), 2, {}, &needed);
    if (needed == 0 ||
        !win::GetPrinter(printer.Get(), 2, std::span<win::PRINTER_INFO_2>(&info, 1), &needed)) {
        return false;
    }
    info.pPortName = name;
    // The port change also turns off bidirectional support and work-offline, so the printer prints
    // to the new port at once.
    info.Attributes &= ~(win::PRINTER_ATTRIBUTE_ENABLE_BIDI | win::PRINTER_ATTRIBUTE_WORK_OFFLINE);
    if (!win::SetPrinter(printer.Get(), 2, &info, 0)) {
        return false;
    }
    // Sub-item 0 is the Port column, updated so the list matches the printer without a refresh.
    SetSubItem(*row, 0, name);
    return true;
}

void TPrinterSetupForm::SetPortBtnClick() {
    const vcl::TListItem* row = PrinterListView->Selected();
    if (row == nullptr) {
        vcl::ShowMessage("Please select one printer !");
        return;
    }
    if (row->SubItems[1] == kBoundMark) {
        vcl::ShowMessage(
            "Can not set printer because this print driver already be set to auto-connect printer.\n\n"
            "Please delete it from auto-connect printer list before setting printer.");
        return;
    }
    SetPortBtn->Cursor = vcl::TCursor::crHourGlass;
    SetPortBtn->SetEnabled(false);
    const std::string port = PortNameLabel->Caption();
    const int r = PreparePort(port);
    // After a failure the printer is moved back to its old port and the temporary port removed.
    if (r < 0) {
        UndoTemporaryPort(true);
        SetPortBtn->Cursor = vcl::TCursor::crDefault;
        vcl::ShowMessage("Error in setting port to printer !");
        return;
    }
    const bool done = SetPrinterPort(port);
    const bool reported = setPortReported_;
    // On success only the temporary port goes and the printer keeps the new port; on failure it is
    // also moved back.
    UndoTemporaryPort(!done);
    SetPortBtn->SetEnabled(true);
    SetPortBtn->Cursor = vcl::TCursor::crDefault;
    if (done) {
        vcl::ShowMessage("Success in setting port to printer !");
    } else if (!reported) {
        vcl::ShowMessage("Error in setting port to printer !");
    }
}

void TPrinterSetupForm::AddNewPrinterBtnClick() {
    // The system's add-printer wizard, started from the system folder without a command interpreter.
    win::SHELLEXECUTEINFOA info;
    // Show mode 1 opens the wizard's window normally.
    info.cbSize = sizeof info;
    info.lpFile = "rundll32.exe";
    info.lpParameters = "printui.dll, PrintUIEntry /il";
    info.nShow = 1;
    if (!win::ShellExecuteExA(&info)) {
        DebugLog("AddNewPrinterBtnClick() : the add-printer wizard did not start");
    }
}
