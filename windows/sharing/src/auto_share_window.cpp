// The binding window: the Windows printers of this computer, those that cannot be bound greyed (a port that
// cannot serve auto-connect printing, a printer bound to another device, a model of another vendor), one
// ticked by the user and bound to the device on Apply, in the main window's list and in the registry.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/program.h"
#include "core/records.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/print_thread.h"

// Builds the window that binds one device to a local Windows printer or fax, chosen by
// PrinterMode. FormShow lists the printers through ListPrinters. It greys rows whose port kind the
// watcher refuses, rows already bound to another device, and rows whose name matches another
// vendor's model fragments. Greyed rows are sorted after choosable ones, and the recommended
// printer goes first. A click ticks at most one row. Apply stores the binding in the registry,
// stops the device's running watcher if there is one, updates or appends its in-memory entry, and
// closes with mrOk.
int AutoConnectIndex = -1;

TAutoShareFm* AutoShareFm = nullptr;

namespace {

// Text colour of greyed rows, background of the ticked row, and background of the recommended tag,
// in that order.
constexpr vcl::TColor kGreyText = vcl::RGB(128, 128, 128);
constexpr vcl::TColor kTickedBackground = vcl::RGB(150, 250, 180);
constexpr vcl::TColor kRecommendedBackground = vcl::RGB(255, 51, 51);
// The serial-port printers of this vendor's devices may be bound.
constexpr std::string_view kSerialPrinterVendor = "08A6";

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The port kind or mark in a row's second sub-item; -1 when it has none.
int KindOrMark(const vcl::TListItem& row) {
    const std::string text = row.SubItems[1];
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "7" gives 7, while "7x" or an empty text gives -1.
    return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

// Kinds of port a binding cannot use: the watcher refuses them all, LAN Manager (SMB) ports included.
bool RefusedKind(int kind) {
    return kind == kPortLocal || kind == kPortLanManager || kind == kPortTcpIp || kind == kPortFile ||
           kind == kPortParallel || kind == kPortSerial;
}

// Keeps the port, replaces the kind with the mark and greys the row; KindOrMark then returns the
// mark, which picks the note a click shows.
void SetMark(vcl::TListItem& row, int mark) {
    const std::string port = row.SubItems[0];
    row.SubItems.Clear();
    row.SubItems.Add(port);
    row.SubItems.Add(std::to_string(mark));
    row.StateIndex = kRowGreyed;
}

// Whether the upper-cased `name` holds one of the model fragments of a section (its lines after the first).
bool NamesModelOf(const std::string& upperName, const AFPrinterSection& section) {
    // Starts after the first pair, which holds the vendor id that FormShow matches. For example,
    // "OFFICE LASER 200" matches a fragment "laser" once both are upper-cased.
    for (std::size_t i = 1; i < section.size(); ++i) {
        if (Contains(upperName, UpperText(section[i].second))) {
            return true;
        }
    }
    return false;
}

// A detached copy of one list row, so rows can be reordered and written back with Refill.
struct Row {
    std::string caption;
    std::vector<std::string> subItems;
    int state = kRowSelectable;
};

// Puts the rows back into the view in the given order.
void Refill(vcl::TListView& view, const std::vector<Row>& rows) {
    view.Clear();
    for (const Row& r : rows) {
        vcl::TListItem* item = view.Add();
        item->Caption = r.caption;
        for (const auto& s : r.subItems) {
            item->SubItems.Add(s);
        }
        item->StateIndex = r.state;
    }
}

std::vector<Row> RowsOf(const vcl::TListView& view) {
    std::vector<Row> rows;
    for (int i = 0; i < view.Count(); ++i) {
        const vcl::TListItem* item = view.Item(i);
        rows.push_back(Row{item->Caption, item->SubItems.Items(), item->StateIndex});
    }
    return rows;
}

// A device is identified by server MAC, vendor id, product id and serial number together; the
// first match is returned, or -1.
int FindDeviceEntry(const AutoConnectList& list, const TAutoShareFm& w) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AutoConnectPrinter& e = *list[i];
        if (e.ServerMAC == w.ServerMAC && e.DeviceVid == w.DeviceVid && e.DevicePid == w.DevicePid &&
            e.DeviceSNo == w.DeviceSNo) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

// Apply stays disabled until a row is ticked; Cancel closes with mrCancel and also answers the
// Escape key.
TAutoShareFm::TAutoShareFm(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "AutoShareFm", "TAutoShareFm") {
    Position = vcl::TPosition::poMainFormCenter;
    FormStyle = vcl::TFormStyle::fsStayOnTop;
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    SetBounds(0, 0, 380, 330);
    const auto place = [this]<class T>(T*& out, const char* name, int l, int t, int w, int h) {
        out = Own<T>(name);
        out->SetParent(this);
        out->SetBounds(l, t, w, h);
    };
    place(Label_List, "Label_List", 8, 8, 360, 16);
    place(PrinterListView, "PrinterListView", 8, 28, 360, 200);
    place(Label_Note, "Label_Note", 8, 234, 360, 32);
    place(AddButton, "AddButton", 196, 276, 80, 25);
    place(CancelButton, "CancelButton", 288, 276, 80, 25);
    PrinterListView->Columns.Add("Printer Name");
    AddButton->SetEnabled(false);
    CancelButton->ModalResult = vcl::mrCancel;
    CancelButton->Cancel = true;
    OnShow = [this](vcl::TObject*) { FormShow(); };
    PrinterListView->OnMouseDown = [this](vcl::TObject*, vcl::TMouseButton Button, vcl::TShiftState Shift,
                                          int X, int Y) { PrinterListViewMouseDown(Button, Shift, X, Y); };
    PrinterListView->OnCustomDrawItem = [this](vcl::TListView* Sender, vcl::TListItem* Item, unsigned State,
                                               bool& DefaultDraw) {
        PrinterListViewCustomDrawItem(Sender, Item, State, DefaultDraw);
    };
    AddButton->OnClick = [this](vcl::TObject*) { AddButtonClick(); };
}

AutoConnectList& TAutoShareFm::OwnList() const {
    return PrinterMode ? ACPrinterList : ACFaxList;
}

void TAutoShareFm::FormShow() {
    SetCaption(PrinterMode ? LangStrings[LangNo("Add to Auto-Connect Printer List")]
                           : std::string("Add to Auto-Connect Fax List"));
    Label_List->SetCaption(LangStrings[LangNo("< Installed Printer List >")]);
    PrinterListView->Columns.Clear();
    PrinterListView->Columns.Add(LangStrings[LangNo("Printer Name")]);
    AddButton->SetCaption(LangStrings[LangNo("Apply")]);
    CancelButton->SetCaption(LangStrings[LangNo("Cancel")]);
    if (CurrentLanguage.Get() == "Japanese") {
        for (vcl::TControl* c :
             {static_cast<vcl::TControl*>(PrinterListView), static_cast<vcl::TControl*>(Label_Note)}) {
            c->Font.Charset = 128;
            c->Font.Size = 10;
        }
        Label_List->Font.Size = 10;
    }
    Label_Note->SetCaption("");
    // Nothing is ticked yet, so there is nothing to apply.
    AddButton->SetEnabled(false);

    vcl::TListView& view = *PrinterListView;
    ListPrinters(view);
    // A refused port kind greys the row, except a serial port when the device's vendor id is
    // kSerialPrinterVendor. A row without a readable kind (-1) stays choosable.
    for (int i = 0; i < view.Count(); ++i) {
        vcl::TListItem& row = *view.Item(i);
        const int kind = KindOrMark(row);
        row.StateIndex = RefusedKind(kind) && !(kind == kPortSerial && DeviceVid == kSerialPrinterVendor)
                             ? kRowGreyed
                             : kRowSelectable;
    }

    // The device's own entry in its mode's list, or -1. It is skipped below so that the printer it
    // is bound to now can be chosen again.
    OwnIndex = FindDeviceEntry(OwnList(), *this);
    // Each bound entry greys only the first row carrying its printer name, marked as a printer or
    // fax binding by its list. The skip is -1 for the other mode's list, so every entry there is
    // marked.
    const auto markBound = [&view](const AutoConnectList& list, int skip, int mark) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (static_cast<int>(i) == skip) {
                continue;
            }
            for (int r = 0; r < view.Count(); ++r) {
                if (view.Item(r)->Caption == list[i]->PrinterName) {
                    SetMark(*view.Item(r), mark);
                    break;
                }
            }
        }
    };
    markBound(ACPrinterList, PrinterMode ? OwnIndex : -1, kMarkBoundPrinter);
    markBound(ACFaxList, PrinterMode ? -1 : OwnIndex, kMarkBoundFax);

    // The first section whose first pair's value equals the device's vendor id. It stays -1 when
    // none matches, and then no row gets the not-recommended mark.
    VendorSection = -1;
    for (std::size_t s = 0; s < AFIniStr.size(); ++s) {
        if (!AFIniStr[s].empty() && AFIniStr[s].front().second == DeviceVid) {
            VendorSection = static_cast<int>(s);
            break;
        }
    }
    if (VendorSection >= 0) {
        // Only rows still choosable are checked; one whose name holds a model fragment of any
        // other vendor's section is greyed as not recommended.
        for (int r = 0; r < view.Count(); ++r) {
            vcl::TListItem& row = *view.Item(r);
            if (row.StateIndex == kRowGreyed) {
                continue;
            }
            const std::string name = UpperText(row.Caption);
            for (std::size_t s = 0; s < AFIniStr.size(); ++s) {
                if (static_cast<int>(s) != VendorSection && NamesModelOf(name, AFIniStr[s])) {
                    SetMark(row, kMarkNotRecommended);
                    break;
                }
            }
        }
    }

    // The printer the driver lookup names for this device may be chosen whatever its port or model name says;
    // one bound to another device stays greyed.
    std::vector<Row> rows = RowsOf(view);
    // Only the first row with the recommended caption counts: a bound-printer or bound-fax mark
    // keeps it greyed, and any other greying is lifted.
    if (!RecommendedPrinter.empty()) {
        for (Row& r : rows) {
            if (r.caption != RecommendedPrinter) {
                continue;
            }
            const std::string second = r.subItems.size() > 1 ? r.subItems[1] : std::string();
            if (second != std::to_string(kMarkBoundPrinter) && second != std::to_string(kMarkBoundFax)) {
                r.state = kRowSelectable;
            }
            break;
        }
    }
    // Choosable rows move ahead of greyed ones, each group keeping its former order.
    std::stable_partition(rows.begin(), rows.end(), [](const Row& r) { return r.state != kRowGreyed; });
    if (!RecommendedPrinter.empty()) {
        // A choosable recommended row is rotated to the top and the others keep their order behind
        // it; for example, rows A, B, R, G (greyed) become R, A, B, G.
        const auto it = std::find_if(rows.begin(), rows.end(), [this](const Row& r) {
            return r.caption == RecommendedPrinter && r.state != kRowGreyed;
        });
        if (it != rows.end()) {
            std::rotate(rows.begin(), it, it + 1);
        }
    }
    Refill(view, rows);
}

// A click on an empty spot changes nothing, not even the note.
void TAutoShareFm::PrinterListViewMouseDown(vcl::TMouseButton, vcl::TShiftState, int X, int Y) {
    vcl::TListItem* item = PrinterListView->GetItemAt(X, Y);
    if (item == nullptr) {
        return;
    }
    Label_Note->SetCaption("");
    switch (item->StateIndex) {
        case kRowSelectable:
            PrinterListView->SetSelected(item);
            PrinterListView->SetFocus();
            item->StateIndex = kRowTicked;
            break;
        case kRowTicked:
            PrinterListView->SetSelected(nullptr);
            item->StateIndex = kRowSelectable;
            break;
        // Any row neither choosable nor ticked is treated as greyed. Its second sub-item picks the
        // note, and a value matching none of the cases leaves the note empty.
        default: {
            const int kindOrMark = KindOrMark(*item);
            if (RefusedKind(kindOrMark)) {
                Label_Note->SetCaption(
                    LangStrings[LangNo("The port of auto-connect can not be a LPR / Raw TCP / SMB port.")]);
            } else if (kindOrMark == kMarkBoundPrinter) {
                Label_Note->SetCaption(
                    LangStrings[LangNo("This driver already be set to auto-connect printer.")]);
            } else if (kindOrMark == kMarkBoundFax) {
                Label_Note->SetCaption(
                    LangStrings[LangNo("This driver already be set to auto-connected fax.")]);
            } else if (kindOrMark == kMarkNotRecommended) {
                Label_Note->SetCaption(LangStrings[LangNo("This driver is not be recommended.")]);
            }
            break;
        }
    }
    // At most one row stays ticked. A click on a greyed row also clears the other ticks, which
    // leaves nothing ticked and Apply disabled.
    for (int i = 0; i < PrinterListView->Count(); ++i) {
        vcl::TListItem* other = PrinterListView->Item(i);
        if (other != item && other->StateIndex == kRowTicked) {
            other->StateIndex = kRowSelectable;
        }
    }
    AddButton->SetEnabled(item->StateIndex == kRowTicked);
}

// Draws each row itself as a band from 42 pixels in to 24 pixels short of the view's width, green
// when ticked and white otherwise. The caption is drawn in grey or black, and the recommended
// printer gets a red tag in white text four pixels after its caption.
void TAutoShareFm::PrinterListViewCustomDrawItem(vcl::TListView* Sender, vcl::TListItem* Item, unsigned,
                                                 bool& DefaultDraw) {
    DefaultDraw = false;
    vcl::TCanvas& canvas = Sender->Canvas();
    const vcl::TRect r = Sender->ItemRect(Item->Index);
    canvas.Brush.Color = Item->StateIndex == kRowTicked ? kTickedBackground : vcl::clWhite;
    canvas.FillRect(vcl::TRect{r.Left + 42, r.Top, Sender->Width() - 24, r.Bottom});
    canvas.Font.Color = Item->StateIndex == kRowGreyed ? kGreyText : vcl::clBlack;
    canvas.TextOut(r.Left + 44, r.Top + 4, Item->Caption);
    if (!RecommendedPrinter.empty() && Item->Caption == RecommendedPrinter) {
        canvas.Brush.Color = kRecommendedBackground;
        canvas.Font.Color = vcl::clWhite;
        canvas.TextOut(r.Left + 44 + vcl::TCanvas::TextWidth(Item->Caption) + 4, r.Top + 4,
                       LangStrings[LangNo("recommended")]);
    }
}

// The first ticked row is bound. Every early return leaves the window open with nothing stored or
// changed.
void TAutoShareFm::AddButtonClick() {
    vcl::TListItem* chosen = nullptr;
    for (int i = 0; i < PrinterListView->Count() && chosen == nullptr; ++i) {
        if (PrinterListView->Item(i)->StateIndex == kRowTicked) {
            chosen = PrinterListView->Item(i);
        }
    }
    // Nothing ticked: nothing to bind, and nothing is unbound either (the list window and Delete do that).
    if (chosen == nullptr) {
        return;
    }
    const std::string printerName = chosen->Caption;
    const std::string printerPort = chosen->SubItems[0];
    // When the device's vendor has a section, a name holding none of its model fragments asks for
    // confirmation, and Cancel aborts before anything is stored. When there is no section, no
    // check is made.
    if (VendorSection >= 0 && VendorSection < static_cast<int>(AFIniStr.size()) &&
        !NamesModelOf(UpperText(printerName), AFIniStr[static_cast<std::size_t>(VendorSection)])) {
        const int answer = vcl::Application->MessageBox(
            LangStrings[LangNo("This driver is not be recommended. Do you want to continue?")],
            AppTitle.Get(), vcl::MB_OKCANCEL);
        if (answer != vcl::IDOK) {
            return;
        }
    }
    // The stored record first, keeping the device's other binding and its scanner settings: a binding that
    // cannot be stored changes nothing, and the user is told.
    AutoConnectInfo info;
    info.ServerName = ServerName;
    info.ServerIP = ServerIP;
    info.ServerMAC = ServerMAC;
    info.DeviceVid = DeviceVid;
    info.DevicePid = DevicePid;
    info.DeviceSNo = DeviceSNo;
    // The result is not checked; when a record is read, fields not set below, such as the other
    // mode's binding, are kept as read.
    ReadDeviceReg(kAutoConnectBaseKey, info);
    info.DeviceType = DeviceType;
    info.DeviceManufacturer = DeviceManufacturer;
    info.DeviceProduct = DeviceProduct;
    // Only this mode's enable flag, name and port are set.
    if (PrinterMode) {
        info.PrinterEnable = true;
        info.PrinterName = printerName;
        info.PrinterPort = printerPort;
    } else {
        info.FaxEnable = true;
        info.FaxName = printerName;
        info.FaxPort = printerPort;
    }
    if (!WriteDeviceReg(kAutoConnectBaseKey, info)) {
        TellAutoConnectNotSaved("\"" + printerName + "\" was not bound to the device.");
        return;
    }

    AutoConnectList& list = OwnList();
    // The window was modal while the list may have been read by others: the device's entry is looked up
    // again.
    OwnIndex = FindDeviceEntry(list, *this);
    if (OwnIndex >= 0 && list[static_cast<std::size_t>(OwnIndex)]->Thread) {
        // The entry's watcher reads its texts: it ends before they change (the main window starts a new one).
        SavingNotice notice;
        StopAutoConnectEntry(list, list[static_cast<std::size_t>(OwnIndex)].get());
        // Found again because stopping pumped messages and the list may have changed.
        OwnIndex = FindDeviceEntry(list, *this);
    }
    // With no entry for this device yet, a blank one is appended and filled below.
    if (OwnIndex < 0) {
        list.push_back(std::make_unique<AutoConnectPrinter>());
        OwnIndex = static_cast<int>(list.size()) - 1;
    }
    // AutoConnectIndex is set before the main window is told, and the entry's fields are filled
    // only after that call returns.
    AutoConnectIndex = OwnIndex;
    if (MainWindow != nullptr) {
        MainWindow->AutoShareAdded();
    }
    AutoConnectPrinter& entry = *list[static_cast<std::size_t>(OwnIndex)];
    entry.ServerName = ServerName;
    entry.ServerIP = ServerIP;
    entry.ServerMAC = ServerMAC;
    entry.DeviceVid = DeviceVid;
    entry.DevicePid = DevicePid;
    entry.DeviceSNo = DeviceSNo;
    entry.DeviceType = DeviceType;
    entry.DeviceManufacturer = DeviceManufacturer;
    entry.DeviceProduct = DeviceProduct;
    // The in-memory entry holds the chosen name and port in PrinterName and PrinterPort in either
    // mode; EntryKind tells printer from fax.
    entry.PrinterName = printerName;
    entry.PrinterPort = printerPort;
    entry.EntryKind = PrinterMode ? "Printer" : "Fax";
    entry.EntryState = "Empty";
    entry.EntryUse = "Used";
    SetModalResult(vcl::mrOk);
}
