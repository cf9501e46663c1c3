// The main window's auto-connect lists: loading them from the registry, the lookup of an entry by server and
// device, and starting the entries' print-queue watchers.

#include "sharing/sharing_services.h"

#include <algorithm>

#include "core/main_window.h"
#include "core/records.h"
#include "runtime/trace.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/print_thread.h"
#include "win/print_spooler.h"

// Keeps the printer and fax auto-connect lists as globals: ReadAutoConnectReg fills them from the
// registry and keeps each sorted case-insensitively by server address, manufacturer and product.
// StartPrintThreads and StartFaxThreads both go through StartThreads, which gives each chosen
// entry a resumed TPrintThread stored in the entry; the two lists differ only in the unlock time
// (0 for printers, 180 for faxes) and in how they treat the main window's print-dialog timer.
// FindAutoConnectEntry looks an entry up by server MAC text and a device key built from the
// entry's VID, PID and serial number.
AutoConnectList ACPrinterList;
AutoConnectList ACFaxList;

namespace {

// Lowers only ASCII A to Z, and compares bytes as unsigned. When one text is a prefix of the
// other, the shorter sorts first: "abc" against "ABCD" matches for three characters, then gives -1
// because 3 < 4.
int CompareNoCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        const int d = static_cast<unsigned char>(lower(a[i])) - static_cast<unsigned char>(lower(b[i]));
        if (d != 0) {
            return d;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// With `all` false, only the entry at `index` is started, and an index outside the list does
// nothing. For example, index 2 in a list of 5 gives first 2 and last 3.
void StartThreads(AutoConnectList& list, bool all, int index, int unlockSeconds, const char* trace,
                  bool printers) {
    const int size = static_cast<int>(list.size());
    if (!all && (index < 0 || index >= size)) {
        return;
    }
    const int first = all ? 0 : index;
    const int last = all ? size : index + 1;
    vcl::TTimer* closer = MainWindow != nullptr ? MainWindow->PrintDialogTimer() : nullptr;
    // A fax entry's start leaves the closer of a printer entry's dialogs running.
    if (closer != nullptr && printers) {
        closer->SetEnabled(false);
    }
    for (int i = first; i < last; ++i) {
        const AutoConnectPrinter& entry = *list[static_cast<std::size_t>(i)];
        DebugLog(std::string(trace) + std::to_string(i) + "] : " + entry.PrinterName);
        // The timer is switched on at most once. The break only ends this scan; the start loop
        // below still covers the whole range.
        if (closer != nullptr && OpensPrintDialog(entry) && !closer->Enabled()) {
            closer->SetEnabled(true);
            break;
        }
    }
    for (int i = first; i < last; ++i) {
        AutoConnectPrinter& entry = *list[static_cast<std::size_t>(i)];
        // A failed thread creation is swallowed, so one bad entry does not stop the entries after
        // it from starting.
        try {
            auto thread = runtime::MakeThread<TPrintThread>(entry);
            thread->LockTime = kPrintLockSeconds;
            thread->UnlockTime = unlockSeconds;
            thread->Priority = vcl::TThreadPriority::tpLower;
            thread->Resume();
            entry.Thread = std::move(thread);
        } catch (const std::exception&) {
            // The entry stays without a watcher until it is started again.
        }
    }
}

}  // namespace

// Orders entries by server address, then manufacturer, then product, each ignoring ASCII case. A
// result of 0 means these three fields are equal, even when the names or ports differ.
int CompareAutoConnectEntries(const AutoConnectPrinter& a, const AutoConnectPrinter& b) {
    if (const int d = CompareNoCase(a.ServerIP, b.ServerIP); d != 0) {
        return d;
    }
    if (const int d = CompareNoCase(a.DeviceManufacturer, b.DeviceManufacturer); d != 0) {
        return d;
    }
    return CompareNoCase(a.DeviceProduct, b.DeviceProduct);
}

// Copies the server and device fields from the registry record. `kind` is stored as given.
std::unique_ptr<AutoConnectPrinter> AutoConnectEntryOf(const AutoConnectInfo& info, const std::string& name,
                                                       const std::string& port, const char* kind) {
    auto entry = std::make_unique<AutoConnectPrinter>();
    entry->ServerName = info.ServerName;
    entry->ServerIP = info.ServerIP;
    entry->ServerMAC = info.ServerMAC;
    entry->DeviceVid = info.DeviceVid;
    entry->DevicePid = info.DevicePid;
    entry->DeviceSNo = info.DeviceSNo;
    entry->DeviceType = info.DeviceType;
    entry->DeviceManufacturer = info.DeviceManufacturer;
    entry->DeviceProduct = info.DeviceProduct;
    entry->PrinterName = name;
    entry->PrinterPort = port;
    entry->EntryKind = kind;
    return entry;
}

void ReadAutoConnectReg() {
    std::vector<std::string> names;
    ListAutoConnectKeys(kAutoConnectBaseKey, names);
    // Walks the key names and the indexed records in step, so names[index] is expected to belong
    // to record `index`. The first record that cannot be read ends the whole load.
    for (int index = 0; index < static_cast<int>(names.size()); ++index) {
        AutoConnectInfo info;
        if (!ReadAutoConnectByIndex(kAutoConnectBaseKey, index, info)) {
            break;
        }
        const std::string& key = names[static_cast<std::size_t>(index)];
        // Skips keys that lack the Vid, Pid and SNo parts, keys that differ from the key rebuilt
        // from the record itself, and records naming neither a printer nor a fax.
        if (key.find("&Vid") == std::string::npos || key.find("&Pid_") == std::string::npos ||
            key.find("&SNo_") == std::string::npos || key != AutoConnectKey(info) ||
            (info.PrinterName.empty() && info.FaxName.empty())) {
            continue;
        }
        // A record with both a printer and a fax enabled becomes one entry in each list.
        if (!info.PrinterName.empty() && info.PrinterEnable) {
            ACPrinterList.push_back(AutoConnectEntryOf(info, info.PrinterName, info.PrinterPort, "Printer"));
            SortAutoConnectList(ACPrinterList);
            DebugLog("ReadAutoConnectReg(Printer:" + std::to_string(index) + ":" + info.PrinterName +
                     ") : " + key + " Enabled : Used");
        }
        if (!info.FaxName.empty() && info.FaxEnable) {
            ACFaxList.push_back(AutoConnectEntryOf(info, info.FaxName, info.FaxPort, "Fax"));
            SortAutoConnectList(ACFaxList);
            DebugLog("ReadAutoConnectReg(Fax:" + std::to_string(index) + ":" + info.FaxName + ") : " + key +
                     " Enabled : Used");
        }
    }
}

void SortAutoConnectList(AutoConnectList& list) {
    // The stable sort keeps entries that compare equal in the order they were loaded.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return CompareAutoConnectEntries(*a, *b) < 0; });
}

void StopPrintThreads(int index) {
    // An index outside the list is ignored.
    if (index >= 0 && index < static_cast<int>(ACPrinterList.size())) {
        StopAutoConnectEntry(ACPrinterList, ACPrinterList[static_cast<std::size_t>(index)].get());
    }
}

void StopFaxThreads(int index) {
    if (index >= 0 && index < static_cast<int>(ACFaxList.size())) {
        StopAutoConnectEntry(ACFaxList, ACFaxList[static_cast<std::size_t>(index)].get());
    }
}

void StartPrintThreads(bool all, int index) {
    StartThreads(ACPrinterList, all, index, 0, "ACPrinterList->Items[", true);
}

void StartFaxThreads(bool all, int index) {
    // Fax watchers get an unlock time of 180; printers get 0. Passing false leaves the dialog
    // timer as it already is.
    StartThreads(ACFaxList, all, index, 180, "ACFaxList->Items[", false);
}

bool OpensPrintDialog(const AutoConnectPrinter& entry) {
    return UpperText(Trimmed(entry.DeviceManufacturer)) == "DELL" &&
           UpperText(Trimmed(entry.DeviceProduct)) == "DELL PHOTO PRINTER 720";
}

void SetBoundPrinterOnline(const std::string& printerName, int pauseFlag) {
    // The printer is opened with full access. If it cannot be opened, nothing is changed;
    // otherwise the handle is closed after use. Any nonzero pauseFlag counts as true.
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, win::PRINTER_ALL_ACCESS};
    win::HANDLE printer = 0;
    if (!win::OpenPrinter(printerName, &printer, &defaults)) {
        return;
    }
    SetPrinterOnline(printer, false, pauseFlag != 0);
    win::ClosePrinter(printer);
}

int FindAutoConnectEntry(const std::string& macText, const std::string& devKey, const AutoConnectList& list,
                         std::string& printerName) {
    // The first match in list order wins. An empty macText never matches. devKey must be spelled
    // exactly as "VID - PID - SNo", for example "1A - 2B - 3C", with the case matching too.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AutoConnectPrinter& e = *list[i];
        if (!macText.empty() && e.ServerMAC == macText &&
            e.DeviceVid + " - " + e.DevicePid + " - " + e.DeviceSNo == devKey) {
            printerName = e.PrinterName;
            return static_cast<int>(i);
        }
    }
    // On a miss, printerName is cleared and -1 is returned.
    printerName.clear();
    return -1;
}
