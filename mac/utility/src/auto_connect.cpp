/*
 * Keeps the list of auto-connect devices in the user defaults and runs a polling thread per record
 * with a printer queue, which claims that record's device while the printer is busy. Records
 * travel as tab-separated lines through EncodeRecordList and DecodeRecordList, and every read or
 * change of the stored domain here holds one process-wide preferences mutex. AutoConnectController
 * shares the records vector and APMutex with its owner: threads copy a record's fields under
 * APMutex, FieldsFor rewrites addresses under it, and a finishing thread removes its own record.
 * threads_ maps each record's address to its thread under threadsMu_, so stops find and join the
 * right one.
 */
#include "portavo_mac/auto_connect.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "appkit/foundation.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

constexpr const char* kAutoConnectKey = "Auto-Connect Device";
// Pause between polling passes, in milliseconds.
constexpr std::uint32_t kPassMs = 2000;
// Lock duration given to the lock call, in seconds: 1200 s is 20 minutes.
constexpr std::uint32_t kLockSeconds = 1200;
constexpr std::uint32_t kLockType = 1;

// A function-local static, so the mutex exists before its first use from any thread; it serialises
// the read-modify-write of the persistent domain for every caller in this file.
std::mutex& PreferencesLock() {
    static std::mutex m;
    return m;
}

void Log(const std::string& text) {
    ::DebugLog(text);
}

// Text for the codes CheckPrinterState answers; its -1 for a missing or invalid queue falls to the
// default.
const char* StateText(int code) {
    switch (code) {
        case 0:
            return "Idle";
        case 1:
            return "Processing";
        case 2:
            return "Stopped";
        case 3:
            return "Unknown State";
        case 4:
            return "Unknown Error";
        default:
            return "Printer Is Not Found";
    }
}

}  // namespace

// One record a line: its keys and values in turn, separated by tabs.
std::string EncodeRecordList(const std::vector<Record>& records) {
    // Each value is written through Text(key), so it is stored as text. A record with no values
    // becomes an empty line, which DecodeRecordList skips, so such a record does not survive a
    // round trip.
    std::string out;
    for (const Record& r : records) {
        std::string line;
        for (const auto& [key, value] : r->Values()) {
            line += (line.empty() ? "" : "\t") + appkit::EscapeText(key) + "\t" +
                    appkit::EscapeText(r->Text(key));
        }
        out += line + '\n';
    }
    return out;
}

std::vector<Record> DecodeRecordList(const std::string& text) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line with no newline ends at the text's end, because the npos from find is
        // clamped by min.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.empty()) {
            continue;
        }
        auto r = std::make_shared<appkit::Dictionary>();
        std::vector<std::string_view> fields;
        // Splits on every tab and keeps empty fields; the <= bound makes a trailing tab yield one
        // more, empty, field.
        for (std::size_t f = 0; f <= line.size();) {
            const std::size_t fe = std::min(line.find('\t', f), line.size());
            fields.push_back(line.substr(f, fe - f));
            f = fe + 1;
        }
        // Fields pair up as key then value, and an odd last field is dropped: fields a, b, c set
        // only a to b.
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            r->Set(appkit::UnescapeText(fields[i]), appkit::UnescapeText(fields[i + 1]));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Two records name the same device when server MAC, Vid, Pid and Sno all match as text; other
// fields such as PrinterID play no part.
bool SameDevice(const appkit::Dictionary& a, const appkit::Dictionary& b) {
    for (const char* key : {"ServerMac", "Vid", "Pid", "Sno"}) {
        if (a.Text(key) != b.Text(key)) {
            return false;
        }
    }
    return true;
}

// An absent domain and an absent key both give an empty list.
std::vector<Record> ReadAutoConnectDevices(const std::string& domain) {
    std::lock_guard<std::mutex> lock(PreferencesLock());
    const auto d = appkit::UserDefaults::Standard().PersistentDomainForName(domain);
    if (!d) {
        return {};
    }
    const auto it = d->find(kAutoConnectKey);
    return it == d->end() ? std::vector<Record>{} : DecodeRecordList(it->second);
}

std::vector<std::pair<std::string, std::string>> ReadScannerIds(const std::string& domain) {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard<std::mutex> lock(PreferencesLock());
    const auto d = appkit::UserDefaults::Standard().PersistentDomainForName(domain);
    if (!d) {
        return out;
    }
    const auto it = d->find("ScannerId");
    if (it == d->end()) {
        return out;
    }
    // Only the Vid and Pid of each stored record are kept.
    for (const Record& r : DecodeRecordList(it->second)) {
        out.emplace_back(r->Text("Vid"), r->Text("Pid"));
    }
    return out;
}

std::string EncodeScannerIds(const std::vector<std::pair<std::string, std::string>>& ids) {
    std::vector<Record> records;
    for (const auto& [vid, pid] : ids) {
        auto r = std::make_shared<appkit::Dictionary>();
        r->Set("Vid", vid);
        r->Set("Pid", pid);
        records.push_back(std::move(r));
    }
    return EncodeRecordList(records);
}

bool ScannerIdListed(const std::vector<std::pair<std::string, std::string>>& ids, const std::string& vid,
                     const std::string& pid) {
    return std::any_of(ids.begin(), ids.end(),
                       [&](const auto& id) { return id.first == vid && id.second == pid; });
}

// Reads the stored list afresh on each call.
bool GetScannerId(const std::string& vid, const std::string& pid) {
    return ScannerIdListed(ReadScannerIds(kPreferencesDomain), vid, pid);
}

namespace {

// The stored list under the preferences lock: `change` is given it (empty when the domain holds none, and
// told so), and what it leaves is written back and synchronised when it answers true. Answers nothing when
// `change` declined, else whether the write reached the disk.
std::optional<bool> ChangeStoredList(const std::string& domain,
                                     const std::function<bool(std::vector<Record>&, bool stored)>& change) {
    std::lock_guard<std::mutex> lock(PreferencesLock());
    appkit::UserDefaults& defaults = appkit::UserDefaults::Standard();
    appkit::UserDefaults::Domain d =
        defaults.PersistentDomainForName(domain).value_or(appkit::UserDefaults::Domain{});
    const auto it = d.find(kAutoConnectKey);
    const bool stored = it != d.end();
    std::vector<Record> list = stored ? DecodeRecordList(it->second) : std::vector<Record>{};
    if (!change(list, stored)) {
        return std::nullopt;
    }
    // The whole list is rewritten under the key, even when change left it as it was.
    d[kAutoConnectKey] = EncodeRecordList(list);
    defaults.SetPersistentDomain(d, domain);
    return defaults.Synchronize();
}

}  // namespace

bool ChangeAutoConnectDevices(const std::string& domain,
                              const std::function<bool(std::vector<Record>&)>& change) {
    // A decline and a failed synchronise both answer false, so callers cannot tell them apart.
    return ChangeStoredList(domain, [&](std::vector<Record>& list, bool) { return change(list); })
        .value_or(false);
}

StoredRemoval RemoveAutoConnectDevice(const std::string& domain, const appkit::Dictionary& device) {
    // Stays NoList unless the stored list exists but lacks the device; only the first matching
    // entry is erased.
    StoredRemoval declined = StoredRemoval::NoList;
    const std::optional<bool> written = ChangeStoredList(domain, [&](std::vector<Record>& list, bool stored) {
        if (!stored) {
            return false;
        }
        const auto entry =
            std::find_if(list.begin(), list.end(), [&](const Record& r) { return SameDevice(*r, device); });
        if (entry == list.end()) {
            declined = StoredRemoval::NotListed;
            return false;
        }
        list.erase(entry);
        return true;
    });
    if (!written) {
        return declined;
    }
    // Removed only when the synchronise succeeded; NotWritten means the list was changed but the
    // write did not report success.
    return *written ? StoredRemoval::Removed : StoredRemoval::NotWritten;
}

// --- the controller

class AutoConnectController::AutoPrintThread : public runtime::Thread {
  public:
    AutoPrintThread(AutoConnectController& owner, Record record)
        : owner_(owner), record_(std::move(record)) {}

  protected:
    // Hands the controller this thread along with its record, so the loop can poll Terminated on
    // itself.
    void Execute() override { owner_.AutoPrintThreadStart(*this, record_); }

  private:
    AutoConnectController& owner_;
    Record record_;
};

AutoConnectController::AutoConnectController(std::vector<Record>& records, std::mutex& apMutex,
                                             std::unique_ptr<PrintSystem> printSystem,
                                             AutoConnectDeviceCalls calls)
    : APMutex(apMutex),
      AutoConnectRecords(records),
      printSystem_(std::move(printSystem)),
      calls_(std::move(calls)) {}

// Stops and joins every thread before the members go, since each thread's loop calls back into
// this controller.
AutoConnectController::~AutoConnectController() {
    AutoPrintThreadStopAllEx();
}

// Replaces the shared list wholesale with what the domain holds. Only records with a PrinterID get
// a thread; the rest stay listed without one until a stop or stop-all removes them.
void AutoConnectController::initAndAutoPrint(const std::string& domain) {
    _PListPath = domain;
    Log("[Info] PListPath: " + domain);
    std::vector<Record> loaded;
    GetAutoConnectDeviceFromPList(loaded);
    {
        std::lock_guard<std::mutex> lock(APMutex);
        AutoConnectRecords = loaded;
    }
    for (const Record& r : loaded) {
        if (!r->Text("PrinterID").empty()) {
            StartThread(r);
        }
    }
}

void AutoConnectController::GetAutoConnectDeviceFromPList(std::vector<Record>& into) {
    for (const Record& r : ReadAutoConnectDevices(_PListPath)) {
        into.push_back(r);
    }
}

void AutoConnectController::StartThread(const Record& record) {
    // The thread is put in the map before it starts, so a stop that finds the record also finds
    // its thread; Start runs after threadsMu_ is released.
    auto thread = runtime::MakeThread<AutoPrintThread>(*this, record);
    AutoPrintThread& t = *thread;
    {
        std::lock_guard<std::mutex> lock(threadsMu_);
        threads_[record.get()] = std::move(thread);
    }
    t.Start();
}

// The record joins the shared list before its thread runs, so both a stop and the thread's own
// removal at exit can find it.
void AutoConnectController::AutoPrintThreadStartEx(const Record& record) {
    {
        std::lock_guard<std::mutex> lock(APMutex);
        AutoConnectRecords.push_back(record);
    }
    StartThread(record);
}

void AutoConnectController::AutoPrintThreadStart(AutoPrintThread& self, const Record& record) {
    std::string serverMac, vid, pid, sno, printerId;
    {
        // The refresh rewrites the record's address under the same lock.
        std::lock_guard<std::mutex> lock(APMutex);
        serverMac = record->Text("ServerMac");
        vid = record->Text("Vid");
        pid = record->Text("Pid");
        sno = record->Text("Sno");
        printerId = record->Text("PrinterID");
    }
    // locked is this thread's own view of whether it holds the device. lastState starts at 3, so
    // the first pass logs unless the printer reports Unknown State.
    bool locked = false;
    int lastState = 3;
    char line[160];
    for (;;) {
        // A stop asked for before this pass ends the loop after it.
        const bool doTerminate = self.Terminated();
        const int state = CheckPrinterState(printerId);
        if (state != lastState) {
            Log(">> AutoPrintThread: " + printerId + "(" + StateText(state) + ")");
            lastState = state;
        }
        // Processing with no lock claims the device: look it up, connect unless its owner already
        // is this host, then lock it for kLockSeconds. Any failure leaves locked false, so the
        // next pass tries again.
        if (state == 1 && !locked) {
            std::string serverIP;
            std::string owner;
            const int devNo = CheckDeviceStatus(serverMac, vid, pid, sno, serverIP, owner);
            // 1002 and 1003 are the codes CheckDeviceStatus answers for a server or device missing
            // from its records; any other non-negative value is taken as the device number.
            if (devNo == 1002) {
                Log(">> AutoPrintThread > Server does not exist!");
            } else if (devNo == 1003) {
                Log(">> AutoPrintThread > Device does not exist!");
            } else if (devNo < 0) {
                Log(">> AutoPrintThread > Unknown error!");
            } else {
                Log("Printing........................");
                // An empty owner never counts as this host, even when HostName is empty.
                bool ours = !owner.empty() && owner == HostName;
                if (!ours) {
                    std::snprintf(line, sizeof line, "[AutoPrint] go to LanvioConnectDevice %s-%d",
                                  serverIP.c_str(), devNo);
                    Log(line);
                    // A failed connect waits for the next pass like any other: no retry without a pause.
                    ours = calls_.connect(Ipv4Of(serverIP), static_cast<std::uint32_t>(devNo)) != 0;
                    Log(ours ? "[AutoPrint] Connect Device OK" : "[AutoPrint] Connect Device Failed! ");
                }
                if (ours) {
                    std::snprintf(line, sizeof line, "[AutoPrint] go to LanvioLockDevice ! %s-%d",
                                  serverIP.c_str(), devNo);
                    Log(line);
                    locked = calls_.lock(Ipv4Of(serverIP), static_cast<std::uint32_t>(devNo), kLockSeconds,
                                         kLockType) == 1;
                    Log(locked ? "[Lanvio] Lock Device" : "[Lanvio] Lock Device Failed!");
                }
            }
        } else if (state == 0 && locked) {
            // Idle while locked releases the claim. The unlock is sent only if the device is still
            // listed as owned by this host, and locked is cleared either way, so a later
            // Processing claims again.
            Log("~~~state == PRINTER_IDLE && Locked   ");
            std::string serverIP;
            std::string owner;
            const int devNo = CheckDeviceStatus(serverMac, vid, pid, sno, serverIP, owner);
            // devNo below 1002 rules out both not-found codes.
            if (devNo >= 0 && devNo < 1002 && !owner.empty() && owner == HostName) {
                const bool ok =
                    calls_.unlock(Ipv4Of(serverIP), static_cast<std::uint32_t>(devNo), 0, kLockType) == 1;
                Log(ok ? "[AutoPrint][Lanvio] Unlock Device" : "[AutoPrint][Lanvio] Unlock Device Failed!");
            }
            locked = false;
        }
        runtime::Sleep(kPassMs);
        // A stop that came during the pause ends the thread here: one more pass could claim its printer
        // while the quit releases this Mac's devices.
        if (doTerminate || self.Terminated()) {
            break;
        }
    }
    {
        // On exit the thread removes the first record naming the same device, which need not be
        // the very object it ran with.
        std::lock_guard<std::mutex> lock(APMutex);
        const auto it = std::find_if(AutoConnectRecords.begin(), AutoConnectRecords.end(),
                                     [&](const Record& r) { return SameDevice(*r, *record); });
        if (it != AutoConnectRecords.end()) {
            AutoConnectRecords.erase(it);
        }
    }
    Log(">> AutoPrintThread Finish");
}

// Finds the record by device identity, then its thread by the record's address. The thread leaves
// the map before the join, so threadsMu_ is not held while waiting, and the thread removes the
// record itself as it ends.
void AutoConnectController::AutoPrintThreadStopEx(const appkit::Dictionary& device) {
    Record found;
    {
        std::lock_guard<std::mutex> lock(APMutex);
        const auto it = std::find_if(AutoConnectRecords.begin(), AutoConnectRecords.end(),
                                     [&](const Record& r) { return SameDevice(*r, device); });
        if (it == AutoConnectRecords.end()) {
            return;
        }
        found = *it;
    }
    std::unique_ptr<AutoPrintThread> thread;
    {
        std::lock_guard<std::mutex> lock(threadsMu_);
        if (const auto t = threads_.find(found.get()); t != threads_.end()) {
            thread = std::move(t->second);
            threads_.erase(t);
        }
    }
    if (!thread) {
        // A record without a thread (no queue bound) leaves the list at once.
        std::lock_guard<std::mutex> lock(APMutex);
        std::erase(AutoConnectRecords, found);
        return;
    }
    // Terminate only asks for the stop; WaitFor can last up to a pass plus its 2000 ms pause.
    thread->Terminate();
    thread->WaitFor();
}

void AutoConnectController::AutoPrintThreadStopAllEx() {
    std::map<const appkit::Dictionary*, std::unique_ptr<AutoPrintThread>> threads;
    {
        std::lock_guard<std::mutex> lock(threadsMu_);
        // Swapping empties threads_ under its lock, so no single stop can reach these threads
        // while they are joined.
        threads.swap(threads_);
    }
    {
        std::lock_guard<std::mutex> lock(APMutex);
        Log("[AutoConnectRecords count] = " + std::to_string(AutoConnectRecords.size()));
    }
    // Every stop is asked before any join, so the pauses overlap: ten threads take about one pass
    // and pause in all rather than ten.
    for (auto& [record, thread] : threads) {
        thread->Terminate();
    }
    for (auto& [record, thread] : threads) {
        thread->WaitFor();
    }
    std::lock_guard<std::mutex> lock(APMutex);
    // Clears the records too, including those that never had a thread.
    AutoConnectRecords.clear();
}

// Counts threads started and not yet finished; one whose loop ended but which is still in the map
// is not counted.
std::size_t AutoConnectController::RunningThreads() {
    std::lock_guard<std::mutex> lock(threadsMu_);
    return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const auto& t) {
        return t.second->Started() && !t.second->Finished();
    }));
}

// Remote queues are skipped, and each local one gets its name, id, state text and a zero
// PrinterBox. When the queue listing fails, into is left empty.
void AutoConnectController::GetPrinterList(std::vector<Record>& into) {
    into.clear();
    const auto queues = printSystem_->Queues();
    if (!queues) {
        return;
    }
    for (const PrintQueue& q : *queues) {
        if (q.remote) {
            continue;
        }
        Log("GetPrinterList(): PrinterName:" + q.name + " PrinterID:" + q.id + " ");
        auto r = std::make_shared<appkit::Dictionary>();
        r->Set("PrinterName", q.name);
        r->Set("PrinterID", q.id);
        r->Set("PrintQueueState", StateText(CheckPrinterState(q.id)));
        r->SetNumber("PrinterBox", 0);
        into.push_back(std::move(r));
    }
}

// Under Mutex, maps the print system's state to 0 for idle, 1 processing, 2 stopped and 3 any
// other; -1 for an invalid or unknown queue, 4 when the queue reports no state.
int AutoConnectController::CheckPrinterState(const std::string& printerId) {
    std::lock_guard<std::mutex> lock(Mutex);
    if (!ValidQueueId(printerId)) {
        return -1;
    }
    const PrintSystem::State s = printSystem_->StateOf(printerId);
    if (!s.found) {
        return -1;
    }
    if (!s.state) {
        return 4;
    }
    switch (*s.state) {
        case kPrinterStateIdle:
            return 0;
        case kPrinterStateProcessing:
            return 1;
        case kPrinterStateStopped:
            return 2;
        default:
            return 3;
    }
}

int AutoConnectController::CheckDeviceStatus(const std::string& serverMac, const std::string& vid,
                                             const std::string& pid, const std::string& sno,
                                             std::string& serverIP, std::string& owner) {
    // RecordsLock is recursive, so a caller already holding it may call this.
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    if (std::none_of(ServerRecords.begin(), ServerRecords.end(),
                     [&](const Record& s) { return s->Text("ServerMac") == serverMac; })) {
        return 1002;
    }
    // The device of that server: an identical device on another server is another binding's.
    for (const Record& d : DeviceRecords) {
        if (d->Text("ServerMac") == serverMac && d->Text("Vid") == vid && d->Text("Pid") == pid &&
            d->Text("Sno") == sno) {
            serverIP = d->Text("ServerIP");
            owner = d->Text("Owner");
            return static_cast<int>(d->Number("DevNo"));
        }
    }
    return 1003;
}

std::vector<std::string> AutoConnectController::FieldsFor(const std::string& serverIP,
                                                          const appkit::Dictionary& device) {
    std::lock_guard<std::mutex> lock(APMutex);
    for (const Record& r : AutoConnectRecords) {
        if (SameDevice(*r, device)) {
            r->Set("ServerIP", serverIP);
            r->Set("StrForList",
                   appkit::FormatObjects("%@ - %@ %@", {serverIP, r->Text("Manu"), r->Text("Product")}));
            return {r->Text("PrinterID"), r->Text("ScannerID"), r->Text("ScannerType")};
        }
    }
    return {"", "", ""};
}
