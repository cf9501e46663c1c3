/*
 * Builds and runs the auto-print sheets over the main window. One sheet sets or deletes auto-print
 * for the device selected in the server tree, one picks the printer that device is bound to, and
 * one lists the stored bindings. Binding adds a copy of the device record to the auto-connect list
 * at the connector's PListPath, starts the connector's auto-print thread with another copy, and
 * relabels the tree row. Unbinding stops that thread, removes the stored entry and clears the
 * row's PrinterID and ShowStr. Tree records change only under RecordsLock, AutoConnectRecords is
 * read under APMutex, and tree reloads are posted to the main queue.
 */
#include "portavo_mac/auto_print_sheets.h"

#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/auto_connect.h"
#include "runtime/clock.h"

// Creates the set/delete sheet and its three buttons, and adds buttons to the printer-picker and
// auto-list windows that the app controller holds. Those two windows are dereferenced here, so
// they must already exist.
AutoPrintSheets::AutoPrintSheets(AppController& app) : app_(app) {
    // The sheets' buttons, in points from the top-left corner of their content.
    const auto button = [](std::shared_ptr<appkit::NSButton>& b, appkit::NSWindow& w, const char* name,
                           std::string title, std::function<void()> action, appkit::NSRect frame) {
        b = std::make_shared<appkit::NSButton>();
        b->setTitle(std::move(title));
        b->setAction(std::move(action));
        // The member b keeps the shared pointer, and the window is handed only b.get().
        w.addControl(name, b.get(), frame);
    };
    MvSetDelAutoWindow = std::make_shared<appkit::NSWindow>("MvSetDelAutoWindow");
    MvSetDelAutoWindow->setTitle("Auto Print");
    MvSetDelAutoWindow->setContentSize({440, 118});
    MvSetDelAutoWindow->addStaticText("Connect this device by itself when a print queue of this Mac",
                                      {20, 16, 400, 20});
    MvSetDelAutoWindow->addStaticText("has a job for it, or stop doing so.", {20, 38, 400, 20});
    button(SetAutoBtn, *MvSetDelAutoWindow, "SetAutoBtn", "Set", [this] { MvSetAuto(); }, {20, 74, 100, 28});
    button(DelAutoBtn, *MvSetDelAutoWindow, "DelAutoBtn", "Delete", [this] { MvDelAuto(); },
           {124, 74, 100, 28});
    button(SetDelCloseBtn, *MvSetDelAutoWindow, "SetDelCloseBtn", "Close", [this] { MvSetDelAutoClose(); },
           {320, 74, 100, 28});
    button(AutoPrintCancelBtn, *app_.MvAutoPrintWindow, "AutoPrintCancelBtn", "Cancel",
           [this] { MvAutoPrintCancelButton(); }, {296, 256, 100, 28});
    button(AutoPrintApplyBtn, *app_.MvAutoPrintWindow, "AutoPrintApplyBtn", "Apply",
           [this] { MvAutoPrintApplyButton(); }, {400, 256, 100, 28});
    button(DelAutoListBtn, *app_.MvAutoListWindow, "DelAutoListBtn", "Delete",
           [this] { MvDelFromAutoList(); }, {20, 256, 100, 28});
    button(CloseAutoListBtn, *app_.MvAutoListWindow, "CloseAutoListBtn", "Close",
           [this] { MvCloseAutoList(); }, {400, 256, 100, 28});
}

// Returns the item at the tree's selected row, which can be a server row or a device row, or null
// when nothing is selected. Callers check for null, and Apply also checks that the level is above
// 0.
Record AutoPrintSheets::SelectedDevice() const {
    const auto& tree = *app_.MvServerView;
    return tree.itemAtRow(tree.selectedRow());
}

void AutoPrintSheets::Open(appkit::NSWindow& sheet) {
    appkit::NSApplication::shared().beginSheet(sheet, *app_.MvWindow);
}

void AutoPrintSheets::Close(appkit::NSWindow& sheet) {
    appkit::NSApplication::shared().endSheet(sheet);
    sheet.orderOut();
}

// Builds the tree label "Type - Manu - Product". When Owner is set it appends " [holder owner]",
// where holder is the ServerStatus3 text if LockType is 2 and the ServerStatus2 text otherwise.
// When bound it appends the ServerStatus1 text. For example, Owner "pc7" with LockType 1 gives
// "Printer - Acme - P1 [<ServerStatus2> pc7]".
std::string AutoPrintSheets::RowText(const appkit::Dictionary& device, bool bound) const {
    std::string text = appkit::FormatObjects(
        "%@ - %@ - %@", {device.Text("Type"), device.Text("Manu"), device.Text("Product")});
    const std::string owner = device.Text("Owner");
    if (!owner.empty()) {
        const std::string holder =
            app_.Text(device.Number("LockType") == 2 ? "ServerStatus3" : "ServerStatus2");
        text += appkit::FormatObjects(" [%@ %@]", {holder, owner});
    }
    if (bound) {
        text += " " + app_.Text("ServerStatus1");
    }
    return text;
}

// Callers clear the row's binding only when this returns true. Without a connector nothing is
// removed and it returns false, so the row keeps its binding.
bool AutoPrintSheets::RemoveStored(const appkit::Dictionary& device) {
    if (!app_.AutoConnector) {
        return false;
    }
    // A list without the device (changed by another program meanwhile) still leaves a mark to clear.
    const StoredRemoval removal = RemoveAutoConnectDevice(app_.AutoConnector->PListPath(), device);
    return removal == StoredRemoval::Removed || removal == StoredRemoval::NotListed;
}

void AutoPrintSheets::MvAutoPrint() {
    const Record device = SelectedDevice();
    if (!device) {
        return;
    }
    // A device counts as bound when its PrinterID text is non-empty. Only the matching button is
    // enabled, so Set and Delete are never active together.
    const bool bound = !device->Text("PrinterID").empty();
    SetAutoBtn->setEnabled(!bound);
    DelAutoBtn->setEnabled(bound);
    Open(*MvSetDelAutoWindow);
}

void AutoPrintSheets::MvSetAuto() {
    // The set/delete sheet is closed first, so the printer picker takes its place over the main
    // window.
    Close(*MvSetDelAutoWindow);
    if (app_.AutoConnector) {
        // Without a connector, PrinterRecords is not refreshed and the table shows whatever it
        // last held.
        app_.AutoConnector->GetPrinterList(app_.PrinterRecords);
    }
    app_.MvPrinterListTableView->reloadData();
    Open(*app_.MvAutoPrintWindow);
}

void AutoPrintSheets::MvAutoPrintApplyButton() {
    const Record device = SelectedDevice();
    const std::int64_t row = app_.MvPrinterListTableView->selectedRow();
    // Binding needs four things: a device row (tree level above 0), a connector, and a picker row
    // inside PrinterRecords. If any is missing, the sheet just closes.
    if (device && app_.MvServerView->levelForItem(device) > 0 && app_.AutoConnector && row >= 0 &&
        row < static_cast<std::int64_t>(app_.PrinterRecords.size())) {
        SelectedPrinterID = app_.PrinterRecords[static_cast<std::size_t>(row)]->Text("PrinterID");
        // A printer row with an empty PrinterID binds nothing, and the sheet still closes.
        if (!SelectedPrinterID.empty()) {
            Record record;
            {
                // Copied as a whole: a driver event may be changing the record meanwhile.
                std::lock_guard<std::recursive_mutex> lock(RecordsLock());
                record = std::make_shared<appkit::Dictionary>(*device);
            }
            record->Set("StrForList",
                        appkit::FormatObjects("%@ - %@ %@", {record->Text("ServerIP"), record->Text("Manu"),
                                                             record->Text("Product")}));
            record->Set("PrinterID", SelectedPrinterID);
            ChangeAutoConnectDevices(app_.AutoConnector->PListPath(), [&](std::vector<Record>& list) {
                // The stored list gets its own copy, separate from the record handed to the
                // auto-print thread below.
                list.push_back(std::make_shared<appkit::Dictionary>(*record));
                return true;
            });
            app_.AutoConnector->AutoPrintThreadStartEx(record);
            // The new thread's first pass gets a second before the tree shows the binding.
            runtime::Sleep(1000);
            {
                // The tree's own record is updated only after the sleep, under the same lock,
                // because MvAutoPrint reads PrinterID to decide whether the device is bound.
                std::lock_guard<std::recursive_mutex> lock(RecordsLock());
                device->Set("ShowStr", RowText(*device, true));
                device->Set("PrinterID", SelectedPrinterID);
            }
            // Only the reload is posted to the main queue; the record changes above are already
            // complete.
            appkit::PostToMain([this] { app_.MvServerViewReloadData(); });
        }
    }
    Close(*app_.MvAutoPrintWindow);
}

void AutoPrintSheets::MvAutoPrintCancelButton() {
    Close(*app_.MvAutoPrintWindow);
}

void AutoPrintSheets::MvDelAuto() {
    const Record device = SelectedDevice();
    if (!device) {
        // With no selected row there is nothing to unbind, so the sheet just closes.
        Close(*MvSetDelAutoWindow);
        return;
    }
    if (app_.AutoConnector) {
        // The thread is stopped before the stored entry is removed.
        app_.AutoConnector->AutoPrintThreadStopEx(*device);
    }
    // If removal fails, the sheet stays open and the row keeps its label and PrinterID.
    if (!RemoveStored(*device)) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        device->Set("ShowStr", RowText(*device, false));
        device->Set("PrinterID", "");
    }
    appkit::PostToMain([this] { app_.MvServerViewReloadData(); });
    Close(*MvSetDelAutoWindow);
}

void AutoPrintSheets::MvSetDelAutoClose() {
    Close(*MvSetDelAutoWindow);
}

void AutoPrintSheets::MvOpenAutoList() {
    app_.AutoListTableView->reloadData();
    {
        std::lock_guard<std::mutex> lock(app_.APMutex);
        // Delete is enabled only while AutoConnectRecords holds an entry. That list is read under
        // APMutex.
        DelAutoListBtn->setEnabled(!app_.AutoConnectRecords.empty());
    }
    Open(*app_.MvAutoListWindow);
}

void AutoPrintSheets::MvDelFromAutoList() {
    const std::int64_t row = app_.AutoListTableView->selectedRow();
    if (row < 0) {
        return;
    }
    appkit::Dictionary identity;
    {
        std::lock_guard<std::mutex> lock(app_.APMutex);
        // The row is checked against the list size under the lock, because the list can change
        // after the table was drawn.
        if (row >= static_cast<std::int64_t>(app_.AutoConnectRecords.size())) {
            return;
        }
        const Record& r = app_.AutoConnectRecords[static_cast<std::size_t>(row)];
        // Only the four identity keys are copied, so APMutex is released before the thread is
        // stopped and the stored list is changed.
        for (const char* key : {"ServerMac", "Vid", "Pid", "Sno"}) {
            identity.Set(key, r->Text(key));
        }
    }
    if (app_.AutoConnector) {
        app_.AutoConnector->AutoPrintThreadStopEx(identity);
    }
    if (!RemoveStored(identity)) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        for (const Record& d : DeviceRecords) {
            // Only the first tree record that SameDevice matches is cleared. A device that is no
            // longer in the tree leaves every record untouched.
            if (SameDevice(*d, identity)) {
                d->Set("ShowStr", RowText(*d, false));
                d->Set("PrinterID", "");
                break;
            }
        }
    }
    appkit::PostToMain([this] { app_.MvServerViewReloadData(); });
    // The table reloads directly on this thread, while the tree reload goes through the main
    // queue.
    app_.AutoListTableView->reloadData();
    app_.AutoListTableView->deselectAll();
    // The lock is held to the end of the method while the Delete button state is updated from the
    // list.
    std::lock_guard<std::mutex> lock(app_.APMutex);
    DelAutoListBtn->setEnabled(!app_.AutoConnectRecords.empty());
}

void AutoPrintSheets::MvCloseAutoList() {
    Close(*app_.MvAutoListWindow);
}
