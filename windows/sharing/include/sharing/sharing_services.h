#pragma once
// What the main window uses of device sharing: the auto-connect entries with their print-queue watcher
// threads and the main window's auto-connect lists.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/auto_connect_settings.h"
#include "vcl/thread.h"

class TPrintThread;

// How often a watcher that waits for its device or for the pop-up lock looks again.
inline constexpr std::uint32_t kPrintThreadPollMs = 200;

// One entry of ACPrinterList or ACFaxList.
struct AutoConnectPrinter {
    std::string ServerName, ServerIP, ServerMAC, DeviceVid, DevicePid, DeviceSNo, DeviceType,
        DeviceManufacturer, DeviceProduct, PrinterName, PrinterPort;
    std::string EntryKind = "Printer";  // "Printer" or "Fax"
    std::string EntryState = "Empty";
    std::string EntryUse = "Used";
    std::unique_ptr<TPrintThread> Thread;  // none, or its watcher
};

// The print-queue watcher of one entry. Made suspended; the starter sets its times and resumes it. It runs
// until it is terminated and may run synchronised calls until it has ended, so whoever waits for it keeps
// processing messages.
class TPrintThread : public vcl::TThread {
  public:
    explicit TPrintThread(AutoConnectPrinter& entry);
    ~TPrintThread() override;
    int LockTime = 0;
    int UnlockTime = 0;

    // Its steps on the user-interface thread (called through Synchronize): the entry's server and device in
    // the tree, and its status pop-up.
    void LocateDevice();
    void ShowPrintStatus();
    void ClosePrintStatus();

    struct State;  // the watcher's working state (device sharing's own)

  protected:
    void Execute() override;

  private:
    // The watcher's steps on its own thread.
    void FindServerAndDevice(bool refresh);
    void ShowStatusPopup();
    void CloseStatusPopup();
    bool WatchQueue();
    void OnEmptyQueue(bool quiet);
    void ServeJob();
    void ReportMissingDevice();
    void DropRefusedJob();
    bool ClaimForThisComputer();
    void LockAndPrint();
    void EndCycle();

    AutoConnectPrinter& entry_;
    std::unique_ptr<State> state_;
};

using AutoConnectList = std::vector<std::unique_ptr<AutoConnectPrinter>>;
extern AutoConnectList ACPrinterList;
extern AutoConnectList ACFaxList;

// The main window's auto-connect work.
void ReadAutoConnectReg();  // fills both lists from the registry
// The list entry of one binding (`kind` "Printer" or "Fax") of the device whose stored record is `info`.
std::unique_ptr<AutoConnectPrinter> AutoConnectEntryOf(const AutoConnectInfo& info, const std::string& name,
                                                       const std::string& port, const char* kind);
// Starts the watcher of every entry (`all`; `index` is not used) or of the entry at `index` (nothing for an
// index outside the list). The main window's print-dialog closer (Timer_DelPrintDialog) is stopped by a start
// of printer entries and runs again when one of those started is the printer model whose dialog it closes;
// a start of fax entries only sets it running for that model.
void StartPrintThreads(bool all, int index);
void StartFaxThreads(bool all, int index);
// Whether the entry is the printer model whose software opens a print dialog with each job, which the main
// window closes while the entry's watcher runs.
bool OpensPrintDialog(const AutoConnectPrinter& entry);
// Stops the watcher of the entry at `index` (nothing for an index outside the list); the entry is taken by
// identity at once, so the wait never ends at another entry.
void StopPrintThreads(int index);
void StopFaxThreads(int index);
// Sorts a list by CompareAutoConnectEntries, keeping the order of equal entries.
void SortAutoConnectList(AutoConnectList& list);
// Opens the bound Windows printer with all-access rights and puts it online, resumed (pauseFlag 0) or paused
// (1); a printer that does not open is skipped.
void SetBoundPrinterOnline(const std::string& printerName, int pauseFlag);
// The index of the entry with that server MAC and device key in `list` (-1 none) and its Windows printer.
int FindAutoConnectEntry(const std::string& macText, const std::string& devKey, const AutoConnectList& list,
                         std::string& printerName);
