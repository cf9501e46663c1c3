// The print-queue watcher of one bound printer or fax printer: it keeps the Windows printer paused while the
// device is not this computer's, and when a job waits it claims the device, waits until the driver lists this
// computer as the holder, locks it for printing and lets the queue run; once the queue has emptied it unlocks
// the device and leaves it connected.

#include <cstdlib>
#include <vector>

#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/msg_box.h"
#include "core/program.h"
#include "core/records.h"
#include "link/host_info.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "sharing/print_thread.h"
#include "sharing/sharing_services.h"
#include "win/print_spooler.h"
#include "win/processes.h"

namespace {

constexpr win::DWORD kWatchedChanges = win::PRINTER_CHANGE_SET_PRINTER | win::PRINTER_CHANGE_ADD_JOB |
                                       win::PRINTER_CHANGE_SET_JOB | win::PRINTER_CHANGE_DELETE_JOB;
constexpr std::uint32_t kCycleStartMs = 3000;
constexpr std::uint32_t kWatchWaitMs = 1000;
constexpr std::uint32_t kOpenRetryMs = 10000;
constexpr std::uint32_t kMissingPauseMs = 25 * 200;
constexpr std::uint32_t kRefreshPauseMs = 2000;
constexpr std::uint32_t kPrintingShownMs = 15 * 200;
constexpr int kClaimWaitPasses = 100;
constexpr int kClaimWaitRefreshFrom = 71;
constexpr int kJobReadTries = 5;

// The watcher's texts in the main window's table of user-interface texts.
constexpr int kTextPortRefused = 49;
constexpr int kTextConnectFailed = 61;
constexpr int kTextNoServer = 75, kTextNoPrinter = 76, kTextServerReady = 77, kTextPrinterReady = 78;
constexpr int kTextInUse = 79, kTextPrinting = 80, kTextInfoTitle = 81, kTextServer = 82, kTextPrinter = 83,
              kTextFile = 84;

// The queue's jobs, size first; a queue that grew between the two calls is read again. False when it
// cannot be read.
bool ReadJobs(win::HANDLE printer, std::vector<win::JOB_INFO_2>& jobs) {
    for (int tries = 0; tries < kJobReadTries; ++tries) {
        win::DWORD needed = 0, returned = 0;
        if (!win::EnumJobs(printer, 0, 100, 2, {}, &needed, &returned) &&
            win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
        jobs.assign(needed, {});
        if (needed == 0) {
            return true;
        }
        if (win::EnumJobs(printer, 0, 100, 2, jobs, &needed, &returned)) {
            jobs.resize(returned);
            return true;
        }
        if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
            return false;
        }
    }
    return false;
}

}  // namespace

struct TPrintThread::State {
    std::string PrinterName;
    std::string PortName;
    std::int32_t JobId = -1;
    std::string DocumentName;
    win::HANDLE BusHandle = win::INVALID_HANDLE_VALUE;
    std::string BusName;
    std::string ServerIP;
    std::string DeviceNumber = "-1";
    std::string Holder;
    bool Refresh = false;
    bool PortAccepted = false;
    bool DropFailed = false;
    // The job whose drop failed and the port it was refused on: only that job waits, and only while the
    // printer keeps that port; a later job, or a port that may serve, is judged afresh.
    std::int32_t DropFailedJob = -1;
    std::string DropFailedPort;
    TMsgBox::Identity Status;
    std::int32_t MissingKind = -1;
    std::string StatusText;
    bool RememberClose = false;
    win::HANDLE PrinterHandle = 0;
    std::string ComputerName;  // copied from the main window on the user-interface thread
    bool BusBuildFailed = false;
    bool SecondLook = false;
    // The current cycle's printer access, change notification and lock (-1 not known, 0 unlocked, 1 locked
    // for printing).
    win::DWORD Access = win::PRINTER_ALL_ACCESS;
    win::HANDLE Change = win::kInvalidChangeHandle;
    int LockState = -1;
};

TPrintThread::TPrintThread(AutoConnectPrinter& entry) : entry_(entry), state_(std::make_unique<State>()) {}

TPrintThread::~TPrintThread() = default;

void TPrintThread::LocateDevice() {
    State& s = *state_;
    s.BusHandle = win::INVALID_HANDLE_VALUE;
    s.BusName.clear();
    s.ServerIP.clear();
    s.Holder.clear();
    s.DeviceNumber = "-1";
    // Once the program is closing the tree and the buses are the shutdown's: the watcher finds nothing.
    if (Terminated() || MainWindow == nullptr || MainWindow->ServerTree() == nullptr ||
        MainWindow->Closing()) {
        return;
    }
    s.ComputerName = MainWindow->ThisComputerName();
    const auto findServer = [this]() -> vcl::TTreeNode* {
        for (vcl::TTreeNode* node : MainWindow->ServerTree()->TopLevel()) {
            const ServerData* data = ServerOf(node);
            if (data == nullptr) {
                continue;
            }
            const int location = std::atoi(data->location.c_str());
            if (location != 0 && location != 2 && data->macText == entry_.ServerMAC) {
                return node;
            }
        }
        return nullptr;
    };
    try {
        vcl::TTreeNode* server = findServer();
        if (server == nullptr) {
            return;
        }
        if (s.Refresh) {
            s.Refresh = false;
            if (ServerOf(server)->tcpBusHandle == win::INVALID_HANDLE_VALUE &&
                !MainWindow->BuildTcpBus(server)) {
                s.BusBuildFailed = true;
                return;
            }
            // A bus build serves messages meanwhile: the node is looked up again.
            if ((server = findServer()) == nullptr) {
                return;
            }
            MainWindow->getDevList(server);
            s.SecondLook = true;
            return;
        }
        const ServerData* data = ServerOf(server);
        s.BusHandle = data->tcpBusHandle;
        s.BusName = data->busName;
        s.ServerIP = data->serverIP;
        for (int i = 0; i < server->Count(); ++i) {
            const DeviceData* device = DeviceOf(server->Item(i));
            if (device != nullptr && device->vid == entry_.DeviceVid && device->pid == entry_.DevicePid &&
                device->serial == entry_.DeviceSNo) {
                s.DeviceNumber = device->devNo;
                s.Holder = device->owner;
                break;
            }
        }
    } catch (const std::exception&) {
        // What was found so far stands.
    }
}

void TPrintThread::ShowPrintStatus() {
    State& s = *state_;
    if (Terminated() || MsgBox == nullptr || MainWindow == nullptr || MainWindow->Closing()) {
        return;
    }
    if (MsgBoxMutex != nullptr) {
        while (!MsgBoxMutex->try_lock()) {
            runtime::ProcessMessages();
            runtime::Sleep(kPrintThreadPollMs);
        }
        MsgBoxMutex->unlock();
    }
    const bool known = !s.BusName.empty() && !s.ServerIP.empty();
    const std::string body =
        LangStrings[kTextInfoTitle] + "\n" + LangStrings[kTextServer] +
        (known ? s.BusName + " - " + s.ServerIP : entry_.ServerName + " - " + entry_.ServerIP) + "\n" +
        LangStrings[kTextPrinter] + entry_.DeviceManufacturer + " - " + entry_.DeviceProduct + "\n" +
        LangStrings[kTextFile] + s.DocumentName;
    DebugLog("Print status (" + s.PrinterName + ") : " + s.StatusText);
    const int slot = MsgBox->ShowMsgBox(s.StatusText, body, s.RememberClose ? 1 : 0);
    s.Status = slot >= 0 ? TMsgBox::InSlot(slot) : TMsgBox::Identity{};
    // While this computer holds the device the printer may run; it is never resumed for another holder,
    // whose jobs would fail at a port without its device.
    if (s.Holder == s.ComputerName && !s.Holder.empty()) {
        s.PortName = SetPrinterOnline(s.PrinterHandle, false, false);
    }
}

void TPrintThread::ClosePrintStatus() {
    State& s = *state_;
    if (Terminated() || s.Status.slot < 0) {
        return;
    }
    if (MsgBoxMutex != nullptr) {
        while (!MsgBoxMutex->try_lock()) {
            runtime::ProcessMessages();
            runtime::Sleep(kPrintThreadPollMs);
        }
    }
    TMsgBox::CloseShown(s.Status);
    s.Status = TMsgBox::Identity{};
    if (MsgBoxMutex != nullptr) {
        MsgBoxMutex->unlock();
    }
}

namespace {

// What opening the bound printer came to: watched, worth another try, or gone from this computer.
enum class Opened { Watching, Retry, Missing };

// What the queue showed after a change or a quiet second: the printer no longer answers, nothing waits, or a
// job is to be served.
enum class QueueLook { Lost, Empty, Serve };

void CloseHandles(TPrintThread::State& s) {
    if (s.Change != win::kInvalidChangeHandle) {
        win::FindClosePrinterChangeNotification(s.Change);
        s.Change = win::kInvalidChangeHandle;
    }
    if (s.PrinterHandle != 0) {
        win::ClosePrinter(s.PrinterHandle);
        s.PrinterHandle = 0;
    }
}

// Use access alone cannot pause or resume the printer, nor set it to work offline.
bool MayControl(const TPrintThread::State& s) {
    return s.Access != win::PRINTER_ACCESS_USE;
}

bool HoldsDevice(const TPrintThread::State& s) {
    return !s.Holder.empty() && s.Holder == s.ComputerName;
}

// Opens the printer with the most access it grants, paused, and arms its change notification. A failure other
// than a missing printer or a refused access level waits before the next try, so the watcher never spins.
Opened OpenWatchedPrinter(TPrintThread::State& s) {
    CloseHandles(s);
    s.LockState = -1;
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, s.Access};
    win::HANDLE printer = 0;
    if (!win::OpenPrinter(s.PrinterName, &printer, &defaults)) {
        const win::DWORD error = win::GetLastError();
        if (error == win::ERROR_INVALID_PRINTER_NAME) {
            return Opened::Missing;
        }
        if (error == win::ERROR_ACCESS_DENIED && s.Access != win::PRINTER_ACCESS_USE) {
            s.Access = s.Access == win::PRINTER_ALL_ACCESS ? win::PRINTER_ACCESS_ADMINISTER
                                                           : win::PRINTER_ACCESS_USE;
            return Opened::Retry;
        }
        runtime::Sleep(kOpenRetryMs);
        return Opened::Retry;
    }
    s.PrinterHandle = printer;
    s.PortName = SetPrinterOnline(printer, true, true);
    s.PortName = SetPrinterOnline(printer, false, true);
    s.Change = win::FindFirstPrinterChangeNotification(printer, kWatchedChanges, 0, nullptr);
    if (s.Change == win::kInvalidChangeHandle) {
        runtime::Sleep(kOpenRetryMs);
        return Opened::Retry;
    }
    return Opened::Watching;
}

// Only a wait that ended normally reads the queue; any other keeps the job last seen and serves it again.
QueueLook LookAtQueue(TPrintThread::State& s, win::DWORD waited) {
    win::DWORD what = 0;
    if (!win::FindNextPrinterChangeNotification(s.Change, &what, nullptr, nullptr)) {
        return QueueLook::Lost;
    }
    if (waited == win::WAIT_TIMEOUT || waited == win::WAIT_OBJECT_0) {
        std::vector<win::JOB_INFO_2> jobs;
        if (!ReadJobs(s.PrinterHandle, jobs)) {
            return QueueLook::Lost;
        }
        if (jobs.empty()) {
            return QueueLook::Empty;
        }
        s.JobId = static_cast<std::int32_t>(jobs.front().JobId);
        s.DocumentName = jobs.front().pDocument;
    }
    return QueueLook::Serve;
}

// A device locked for printing that no one holds any more is claimed anew; its jobs wait paused meanwhile.
void ForgetVanishedLock(TPrintThread::State& s) {
    if (s.LockState == 1 && s.Holder.empty()) {
        if (MayControl(s)) {
            SetPrinterOnline(s.PrinterHandle, false, true);
        }
        s.LockState = 0;
    }
}

bool StillHeldByFailedDrop(TPrintThread::State& s) {
    if (!s.DropFailed) {
        return false;
    }
    if (s.JobId == s.DropFailedJob && s.PortName == s.DropFailedPort) {
        return true;
    }
    s.DropFailed = false;
    return false;
}

// A port is judged until it is accepted once; from then on it serves.
bool PortMayServe(TPrintThread::State& s) {
    if (!s.PortAccepted) {
        s.PortAccepted = IsUSBPrintPort(s.PortName);
    }
    return s.PortAccepted;
}

}  // namespace

void TPrintThread::Execute() {
    State& s = *state_;
    while (!Terminated()) {
        s.Access = win::PRINTER_ALL_ACCESS;
        runtime::Sleep(kCycleStartMs);
        if (Terminated()) {
            break;
        }
        s.PrinterName = entry_.PrinterName;
        s.LockState = -1;
        while (!Terminated()) {
            const Opened opened = OpenWatchedPrinter(s);
            if (opened == Opened::Missing) {
                break;
            }
            if (opened == Opened::Watching && !WatchQueue()) {
                break;
            }
        }
        EndCycle();
    }
}

// A bus that cannot be built is tried a few times, apart, and then counts as a server not found.
void TPrintThread::FindServerAndDevice(bool refresh) {
    State& s = *state_;
    s.Refresh = refresh;
    for (int attempt = 1;; ++attempt) {
        s.BusBuildFailed = false;
        s.SecondLook = false;
        Synchronize([this] { LocateDevice(); });
        if (!s.BusBuildFailed || attempt >= kBusBuildTries || Terminated()) {
            break;
        }
        runtime::Sleep(kRefreshPauseMs);
        s.Refresh = refresh;
    }
    // A refreshed device list arrives a moment after it was asked for.
    if (s.SecondLook && !Terminated()) {
        runtime::Sleep(kRefreshPauseMs);
        s.Refresh = false;
        Synchronize([this] { LocateDevice(); });
    }
}

void TPrintThread::ShowStatusPopup() {
    Synchronize([this] { ShowPrintStatus(); });
}

void TPrintThread::CloseStatusPopup() {
    Synchronize([this] { ClosePrintStatus(); });
}

// True when the printer stopped answering and is to be opened again; false once the thread is terminated.
bool TPrintThread::WatchQueue() {
    State& s = *state_;
    while (!Terminated()) {
        const win::DWORD waited = win::WaitForSingleObject(s.Change, kWatchWaitMs);
        if (Terminated()) {
            return false;
        }
        const QueueLook look = LookAtQueue(s, waited);
        if (look == QueueLook::Lost) {
            return true;
        }
        if (look == QueueLook::Empty) {
            OnEmptyQueue(waited == win::WAIT_TIMEOUT);
            continue;
        }
        ServeJob();
    }
    return false;
}

// On a quiet second the printer runs only while this computer holds the device; the change that emptied a
// queue we printed unlocks the device, which stays connected for the next job.
void TPrintThread::OnEmptyQueue(bool quiet) {
    State& s = *state_;
    s.JobId = -1;
    s.DocumentName.clear();
    FindServerAndDevice(false);
    if (quiet) {
        if (MayControl(s)) {
            SetPrinterOnline(s.PrinterHandle, false, !HoldsDevice(s));
        }
    } else if (s.LockState == 1) {
        if (s.Holder.empty()) {
            FindServerAndDevice(true);
        }
        if (HoldsDevice(s)) {
            UnlockDevice(s.BusHandle, s.DeviceNumber, 1, UnlockTime);
        }
        s.LockState = 0;
    }
    CloseStatusPopup();
}

void TPrintThread::ServeJob() {
    State& s = *state_;
    FindServerAndDevice(true);
    if (s.BusHandle == win::INVALID_HANDLE_VALUE || s.DeviceNumber == "-1") {
        ReportMissingDevice();
        return;
    }
    s.MissingKind = -1;
    ForgetVanishedLock(s);
    if (s.LockState < 1 && !HoldsDevice(s)) {
        if (StillHeldByFailedDrop(s)) {
            return;
        }
        if (!PortMayServe(s)) {
            DropRefusedJob();
            return;
        }
        if (!ClaimForThisComputer()) {
            return;
        }
    }
    if (s.LockState >= 1 || !HoldsDevice(s)) {
        return;
    }
    LockAndPrint();
}

// The pop-up names what is missing, the server or the printer on it; a pop-up about the other one is closed
// first, and the job waits a while before the next look.
void TPrintThread::ReportMissingDevice() {
    State& s = *state_;
    const int kind = s.BusHandle == win::INVALID_HANDLE_VALUE ? 0 : 1;
    if (s.MissingKind == 1 - kind) {
        CloseStatusPopup();
    }
    s.StatusText = kind == 0 ? LangStrings[kTextNoServer] + "\n\n" + LangStrings[kTextServerReady]
                             : LangStrings[kTextNoPrinter] + "\n\n" + LangStrings[kTextPrinterReady];
    s.RememberClose = true;
    ShowStatusPopup();
    s.MissingKind = kind;
    runtime::Sleep(kMissingPauseMs);
}

// A job at a port that cannot serve would never print: the user is told and the job dropped. A job the
// spooler will not drop is remembered with its port, so that only it waits.
void TPrintThread::DropRefusedJob() {
    State& s = *state_;
    Synchronize(
        [] { vcl::Application->MessageBox(LangStrings[kTextPortRefused], AppTitle.Get(), vcl::MB_OK); });
    const win::DWORD control =
        (WinVersionFlags & (2 | 4)) != 0 ? win::JOB_CONTROL_DELETE : win::JOB_CONTROL_CANCEL;
    if (!win::SetJob(s.PrinterHandle, static_cast<win::DWORD>(s.JobId), 0, nullptr, control)) {
        DebugLog("PrintThread (" + s.PrinterName + ") : job " + std::to_string(s.JobId) +
                 " not dropped : SetJob error " + std::to_string(win::GetLastError()));
        s.DropFailed = true;
        s.DropFailedJob = s.JobId;
        s.DropFailedPort = s.PortName;
    }
}

// The printer stays paused until the driver lists this computer as the holder, which follows the claim only
// after a while; the last passes refresh the server's device list. False when the claim was refused.
bool TPrintThread::ClaimForThisComputer() {
    State& s = *state_;
    if (MayControl(s)) {
        SetPrinterOnline(s.PrinterHandle, false, true);
    }
    if (!ClaimDevice(s.BusHandle, s.DeviceNumber)) {
        s.StatusText = s.Holder.empty() || HoldsDevice(s)
                           ? LangStrings[kTextConnectFailed]
                           : ReplaceToken(LangStrings[kTextInUse], "XXXX", "\"" + s.Holder + "\"");
        s.RememberClose = true;
        ShowStatusPopup();
        return false;
    }
    runtime::Sleep(500);
    for (int pass = 1; pass <= kClaimWaitPasses && !Terminated(); ++pass) {
        FindServerAndDevice(pass >= kClaimWaitRefreshFrom);
        runtime::Sleep(100);
        if (HoldsDevice(s)) {
            break;
        }
    }
    return true;
}

// The lock keeps other computers off the device while the queue prints; the printer is resumed even when the
// lock was refused, as the device is this computer's.
void TPrintThread::LockAndPrint() {
    State& s = *state_;
    if (LockDevice(s.BusHandle, s.DeviceNumber, 1, LockTime)) {
        CloseStatusPopup();
        s.StatusText = LangStrings[kTextPrinting];
        s.RememberClose = false;
        ShowStatusPopup();
        runtime::Sleep(kPrintingShownMs);
        CloseStatusPopup();
    }
    if (MayControl(s)) {
        SetPrinterOnline(s.PrinterHandle, false, false);
    }
    s.LockState = 1;
}

// Between cycles, and when the thread ends, the printer is left resumed and no pop-up stays open.
void TPrintThread::EndCycle() {
    State& s = *state_;
    FindServerAndDevice(false);
    if (s.PrinterHandle != 0 && MayControl(s)) {
        SetPrinterOnline(s.PrinterHandle, false, false);
    }
    CloseHandles(s);
    CloseStatusPopup();
}

std::string SetPrinterOnline(win::HANDLE printer, bool offline, bool pause) {
    if (printer == 0) {
        return "0";
    }
    win::DWORD needed = 0;
    win::GetPrinter(printer, 2, {}, &needed);
    if (needed == 0) {
        return "0";
    }
    std::vector<win::PRINTER_INFO_2> info(needed);
    if (!win::GetPrinter(printer, 2, info, &needed)) {
        return "0";
    }
    win::PRINTER_INFO_2& p = info.front();
    const std::string port = p.pPortName;
    const bool isOffline = (p.Attributes & win::PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0;
    if (isOffline != offline) {
        p.Attributes ^= win::PRINTER_ATTRIBUTE_WORK_OFFLINE;
        if (!win::SetPrinter(printer, 2, &p, 0)) {
            DebugPrint("Set (%s) : => SetPrinter Error ! %u", p.pPrinterName.c_str(), win::GetLastError());
        }
    }
    const bool paused = (p.Status & win::PRINTER_STATUS_PAUSED) != 0;
    if (pause && !paused) {
        const bool done = win::SetPrinter(printer, 0, nullptr, win::PRINTER_CONTROL_PAUSE);
        DebugLog("Set (" + p.pPrinterName + ") : => " + (done ? "PAUSE !" : "PAUSE Error !"));
    } else if (!pause && paused) {
        const bool done = win::SetPrinter(printer, 0, nullptr, win::PRINTER_CONTROL_RESUME);
        DebugLog("Set (" + p.pPrinterName + ") : => " + (done ? "RESUME !" : "RESUME Error !"));
    }
    return port;
}

std::string ReplaceToken(std::string_view text, std::string_view token, std::string_view replacement) {
    const std::size_t p = token.empty() ? std::string_view::npos : text.find(token);
    if (p == std::string_view::npos) {
        return std::string(text);
    }
    if (replacement.empty()) {
        std::string out(text);
        out.erase(p, std::min(out.size() - p, token.size() + 1));
        return out;
    }
    return std::string(text.substr(0, p)) + std::string(replacement) +
           std::string(text.substr(p + token.size()));
}
