/*
 * Emulates the Windows print spooler calls inside the process. A PrintSpooler keeps printers,
 * ports, jobs and open handles in a shared Impl guarded by one mutex. It pushes itself on a
 * process-wide stack, so the free functions (OpenPrinter, EnumJobs, XcvData and the rest) act on
 * the newest live spooler. A worker thread takes the front job of each running printer and hands
 * it, outside the lock, to the writer registered for its port, then records the outcome. One-shot
 * failures armed with FailNextCall by call and name are consumed by TakeFailureLocked. The TCP/IP
 * monitor's port record is encoded and decoded as a fixed little-endian byte layout.
 */
#include "win/print_spooler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>

#include "print_spooler_impl.h"
#include "protocol/bytes.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "win/processes.h"

namespace win {

using spooler::ChangeHandle;
using spooler::OpenHandle;
using spooler::SameName;
using spooler::Upper;

namespace spooler {

// True for any byte below 0x20 or DEL. The cast to unsigned char keeps bytes 0x80 and above from
// comparing as negative, so they count as ordinary characters.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Upper-cases ASCII letters only and passes every other byte unchanged, so names compare without
// case only in their ASCII letters. This form is the key of every name map, so "lpt1:" and "LPT1:"
// are the same port.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool SameName(std::string_view a, std::string_view b) {
    return Upper(a) == Upper(b);
}

}  // namespace spooler

namespace {

constexpr DWORD ERROR_BUSY_PORT = 170;

// Sets the thread's last error and returns FALSE, so a call can fail in a single return statement.
BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace

// Takes an armed failure of that call and name; its error, or ERROR_SUCCESS when none is armed.
DWORD PrintSpooler::Impl::TakeFailureLocked(std::string_view call, std::string_view name) {
    // The call name must match exactly and the name is compared in its upper-cased form, as
    // FailNextCall stores it. Only the first match is removed, so a failure armed twice fails the
    // next two such calls. The function returns right after erase, so the invalidated iterator is
    // never touched.
    const std::string wanted = Upper(name);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (std::get<0>(*it) == call && std::get<1>(*it) == wanted) {
            const DWORD error = std::get<2>(*it);
            failures.erase(it);
            return error;
        }
    }
    return ERROR_SUCCESS;
}

bool PrintSpooler::Impl::AddPortLocked(const std::string& name, std::string_view monitor,
                                       std::string_view description) {
    // Refuses an empty name, a name with control characters, and a name FindPort already knows.
    if (name.empty() || spooler::HasControl(name) || FindPort(name) != nullptr) {
        return false;
    }
    ports.push_back(PORT_INFO_2{name, std::string(monitor), std::string(description), 0});
    return true;
}

// The job the worker may print next: a running printer whose port has a writer that has not failed it.
bool PrintSpooler::Impl::NextJobLocked(std::string& printer, SpooledJob& job, PortWriter& writer,
                                       std::uint64_t& generation) {
    // Printers are scanned in stored order and only each printer's front job is considered, so
    // jobs behind it wait. A printer is skipped when it is paused, working offline, empty, or its
    // port has no writer.
    for (auto& p : printers) {
        if (p.paused || (p.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0 || p.jobs.empty()) {
            continue;
        }
        // Writers and their generations are keyed by the upper-cased port name.
        const std::string port = Upper(p.port);
        const auto w = writers.find(port);
        if (w == writers.end()) {
            continue;
        }
        // An armed "pick" failure on this printer throws std::bad_alloc. Serve catches it as an
        // error outside a hand-over and restarts the worker.
        if (TakeFailureLocked("pick", p.name) != ERROR_SUCCESS) {
            throw std::bad_alloc();
        }
        SpooledJob& first = p.jobs.front();
        // A refused job is skipped only while its port is still at the generation recorded at
        // refusal. For example, a job refused at generation 3 is skipped while the port stays at 3
        // and retried once SetPortWriter raises it to 4.
        const auto failed = failedOnGeneration.find(first.id);
        if (failed != failedOnGeneration.end() && failed->second == writerGeneration[port]) {
            continue;
        }
        // The flag is set on the stored job before it is copied, so both the copy and EnumJobs
        // show it; Run clears it on kRefused or kStopped.
        first.status |= JOB_STATUS_PRINTING;
        printer = p.name;
        // The job and writer are copied out so the hand-over can run after the lock is released.
        job = first;
        writer = w->second;
        generation = writerGeneration[port];
        return true;
    }
    return false;
}

// A hand-over that ends in an exception (a port's writer that throws, memory running out) is a refusal of
// the job: it waits for its port's next writer, and the worker goes on with the other printers.
spooler::HandOver PrintSpooler::Impl::HandOverCaught(const SpooledJob& job, const PortWriter& writer) {
    std::string error;
    try {
        return HandOverJob(job, writer);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "an unknown error";
    }
    DebugLog("Spooler : the job \"" + job.document + "\" ended in " + error);
    // Only the first such error reaches the user notice, while every one goes to the debug log.
    if (!toldWorkerError.exchange(true)) {
        runtime::Notice("print spooler: handing the job \"" + job.document +
                        "\" to its printer ended in an error (" + error +
                        "): it waits for its printer's next connection, and the other jobs go on");
    }
    return spooler::HandOver::kRefused;
}

// The worker's thread: Run until the end, started again after an error outside a hand-over (memory running
// out while a job is picked), a second later, so that no error ends the program.
void PrintSpooler::Impl::Serve() {
    while (!stop) {
        std::string error;
        try {
            // A normal return from Run means stop was seen and ends the thread; only an exception
            // leads to another turn of the loop.
            Run();
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "an unknown error";
        }
        DebugLog("Spooler : the print worker ended in " + error);
        if (!toldWorkerRestart.exchange(true)) {
            runtime::Notice("print spooler: its worker ended in an error (" + error + "): it starts again");
        }
        // Waits up to a second before restarting and wakes early when the destructor sets stop and
        // notifies cv.
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(1), [this] { return stop.load(); });
    }
}

void PrintSpooler::Impl::Run() {
    // The lock is held at all times except during a hand-over. cv.wait releases it while no job is
    // ready, and notifications such as SetPortWriter's and the destructor's wake it.
    std::unique_lock lock(mu);
    while (!stop) {
        std::string printer;
        SpooledJob job;
        PortWriter writer;
        std::uint64_t generation = 0;
        if (!NextJobLocked(printer, job, writer, generation)) {
            cv.wait(lock);
            continue;
        }
        // Released so a slow writer does not hold up the API calls, which all take mu.
        lock.unlock();
        const spooler::HandOver outcome = HandOverCaught(job, writer);
        lock.lock();
        // While the lock was released, the printer or the job may have gone. Both are therefore
        // looked up again by name and id instead of keeping pointers or iterators across the
        // hand-over.
        SpooledPrinter* p = FindPrinter(printer);
        if (p == nullptr) {
            continue;
        }
        auto it =
            std::find_if(p->jobs.begin(), p->jobs.end(), [&](const SpooledJob& j) { return j.id == job.id; });
        if (it == p->jobs.end()) {
            continue;  // deleted while it printed
        }
        // kPrinted, kGone and kSetAside all remove the job, and only kPrinted adds the document to
        // printed. kRefused records the generation so NextJobLocked skips the job until a new
        // writer arrives. kStopped only clears the printing flag.
        switch (outcome) {
            case spooler::HandOver::kPrinted:
            case spooler::HandOver::kGone:
            case spooler::HandOver::kSetAside:
                if (outcome == spooler::HandOver::kPrinted) {
                    printed.push_back(job.document);
                }
                failedOnGeneration.erase(job.id);
                // Only now, with its last byte at the port, does a kept job leave the disk (what was set
                // aside stays where it was put).
                if (outcome != spooler::HandOver::kSetAside) {
                    ForgetKept(*it);
                }
                p->jobs.erase(it);
                NotifyLocked(printer, PRINTER_CHANGE_DELETE_JOB);
                break;
            case spooler::HandOver::kRefused:
                it->status &= ~JOB_STATUS_PRINTING;
                failedOnGeneration[job.id] = generation;
                NotifyLocked(printer, PRINTER_CHANGE_SET_JOB);
                break;
            case spooler::HandOver::kStopped:
                it->status &= ~JOB_STATUS_PRINTING;
                break;
        }
    }
}

namespace {

// Function-local statics are built on first use, which avoids initialization-order problems
// between translation units.
std::mutex& InstallMutex() {
    static std::mutex m;
    return m;
}

// Holds the live spoolers in construction order, and the back entry is the current one. Each entry
// shares ownership of its Impl, so a caller that got it from Current can finish its work even if
// the spooler's destructor runs meanwhile.
std::vector<std::pair<PrintSpooler*, std::shared_ptr<PrintSpooler::Impl>>>& Installed() {
    static std::vector<std::pair<PrintSpooler*, std::shared_ptr<PrintSpooler::Impl>>> stack;
    return stack;
}

// Returns a shared owner rather than a raw pointer, for the reason given at Installed.
std::shared_ptr<PrintSpooler::Impl> Current() {
    std::lock_guard lock(InstallMutex());
    return Installed().empty() ? nullptr : Installed().back().second;
}

}  // namespace

// Starts with three local ports. AddPortLocked runs without the lock because no other thread can
// see the Impl yet. The worker captures a reference to the Impl, which stays valid until the
// destructor has joined the worker. The spooler is installed last, so API calls reach it only
// after the worker exists.
PrintSpooler::PrintSpooler() : impl_(std::make_shared<Impl>()) {
    Impl& d = *impl_;
    d.AddPortLocked("LPT1:", "Local Port", "Local Port");
    d.AddPortLocked("COM1:", "Local Port", "Local Port");
    d.AddPortLocked("FILE:", "Local Port", "Local Port");
    d.worker = std::thread([&d] { d.Serve(); });
    std::lock_guard lock(InstallMutex());
    Installed().emplace_back(this, impl_);
}

PrintSpooler::~PrintSpooler() {
    // The end is asked for before the spooler stops being the process's: whoever sees it gone knows its
    // worker and its folder watcher are on their way out.
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop = true;
        // Setting every change handle's signal wakes WaitPrinterChange callers, so none of them
        // keeps blocking on a spooler that is ending.
        for (auto& [h, c] : impl_->changes) {
            c.signal->Set();
        }
    }
    {
        std::lock_guard lock(InstallMutex());
        auto& stack = Installed();
        stack.erase(
            std::remove_if(stack.begin(), stack.end(), [this](const auto& e) { return e.first == this; }),
            stack.end());
    }
    // stop was set under mu before this notify, so Run's wait and Serve's wait_for both see it.
    // The join also waits for any hand-over still in progress.
    impl_->cv.notify_all();
    impl_->worker.join();
    // The folder watcher may never have been started, hence the joinable check.
    if (impl_->folderWatcher.joinable()) {
        impl_->folderWatcher.join();
    }
}

std::string DefaultSpoolFolder() {
    // A non-empty environment override comes first. XDG_CONFIG_HOME is used only when it is an
    // absolute path, and the spool folder then lies below it. Otherwise the folder goes under the
    // home folder's .config, and an empty string comes back when no home folder is known.
    if (const char* dir = std::getenv("PORTAVO_SPOOL_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return (std::filesystem::path(xdg) / "portavo" / "spool").string();
    }
    // Never relative to the current folder.
    const std::string home = runtime::HomeFolder();
    return home.empty() ? std::string()
                        : (std::filesystem::path(home) / ".config" / "portavo" / "spool").string();
}

// Unlike Current, this returns the public object of the newest live spooler, not its Impl.
PrintSpooler* CurrentSpooler() {
    std::lock_guard lock(InstallMutex());
    return Installed().empty() ? nullptr : Installed().back().first;
}

bool PrintSpooler::AddPrinter(const std::string& name, const std::string& port, const std::string& driver) {
    // A comma is refused because OpenPrinter reads a name that starts with one as a monitor name
    // (see MonitorOf).
    if (name.empty() || spooler::HasControl(name) || name.find('\\') != std::string::npos ||
        name.find(',') != std::string::npos) {
        return false;
    }
    std::lock_guard lock(impl_->mu);
    if (impl_->FindPrinter(name) != nullptr) {
        return false;
    }
    SpooledPrinter p;
    p.name = name;
    p.port = port;
    p.driver = driver;
    // The position is recorded before push_back, so printers.size() is exactly the new element's
    // index.
    impl_->printerIndex.emplace(Upper(name), impl_->printers.size());
    impl_->printers.push_back(std::move(p));
    return true;
}

bool PrintSpooler::AddPort(const std::string& name, std::string_view monitor, std::string_view description) {
    std::lock_guard lock(impl_->mu);
    return impl_->AddPortLocked(name, monitor, description);
}

void PrintSpooler::SetCallerAccess(const std::string& printer, DWORD allowed) {
    std::lock_guard lock(impl_->mu);
    // OpenPrinter checks this mask: asking for any bit outside it is denied, and a printer with no
    // entry allows every access.
    impl_->allowed[Upper(printer)] = allowed;
}

DWORD PrintSpooler::SubmitJob(const std::string& printer, const std::string& document,
                              std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(impl_->mu);
    SpooledPrinter* p = impl_->FindPrinter(printer);
    if (p == nullptr) {
        // An unknown printer gets 0 instead of a job id.
        return 0;
    }
    SpooledJob job;
    // Ids increase across the whole spooler, including the jobs that EnumJobs' grow hook adds.
    job.id = impl_->nextJob++;
    job.document = document;
    job.size = bytes.size();
    job.bytes = std::move(bytes);
    p->jobs.push_back(std::move(job));
    impl_->NotifyLocked(p->name, PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_WRITE_JOB);
    return p->jobs.back().id;
}

void PrintSpooler::GrowQueueAfterSizeCall(const std::string& printer, int extra) {
    std::lock_guard lock(impl_->mu);
    // Arms the hook once per printer: the next EnumJobs size call with an empty buffer adds extra
    // jobs and erases the entry. A later call replaces an earlier value.
    impl_->growAfterSize[Upper(printer)] = extra;
}

void PrintSpooler::FailNextCall(std::string_view call, std::string_view name, DWORD error) {
    std::lock_guard lock(impl_->mu);
    // Failures queue in order, and names are stored upper-cased to match TakeFailureLocked.
    impl_->failures.emplace_back(std::string(call), Upper(name), error);
}

void PrintSpooler::SetPortWriter(const std::string& port, PortWriter writer) {
    std::lock_guard lock(impl_->mu);
    const std::string key = Upper(port);
    impl_->writers[key] = std::move(writer);
    // Each new writer raises the port's generation, which lifts the skip on jobs the previous
    // writer refused, and the notify wakes the worker to try them.
    ++impl_->writerGeneration[key];
    impl_->cv.notify_all();
}

void PrintSpooler::RemovePortWriter(const std::string& port) {
    std::lock_guard lock(impl_->mu);
    // The generation is kept, and a hand-over already running goes on with its own copy of the
    // writer.
    impl_->writers.erase(Upper(port));
}

std::vector<SpooledPrinter> PrintSpooler::Printers() const {
    std::lock_guard lock(impl_->mu);
    // Returns copies, so later changes do not affect what the caller holds.
    return impl_->printers;
}

std::vector<PORT_INFO_2> PrintSpooler::Ports() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ports;
}

bool PrintSpooler::Paused(const std::string& printer) const {
    std::lock_guard lock(impl_->mu);
    const SpooledPrinter* p = impl_->FindPrinter(printer);
    return p != nullptr && p->paused;
}

DWORD PrintSpooler::Attributes(const std::string& printer) const {
    std::lock_guard lock(impl_->mu);
    const SpooledPrinter* p = impl_->FindPrinter(printer);
    return p != nullptr ? p->attributes : 0;
}

std::size_t PrintSpooler::QueueLength(const std::string& printer) const {
    std::lock_guard lock(impl_->mu);
    const SpooledPrinter* p = impl_->FindPrinter(printer);
    return p != nullptr ? p->jobs.size() : 0;
}

std::vector<std::string> PrintSpooler::Controls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->controls;
}

std::vector<std::string> PrintSpooler::Printed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->printed;
}

std::optional<PORT_DATA_1> PrintSpooler::TcpIpPortData(const std::string& port) const {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->tcpIpPorts.find(Upper(port));
    if (it == impl_->tcpIpPorts.end()) {
        return std::nullopt;
    }
    return it->second;
}

// ---------------------------------------------------------------------------------------------------------------
// The calls.

namespace {

// The monitor a transceiver name opens: ",XcvMonitor NAME" with an optional blank after the comma.
std::optional<std::string> MonitorOf(std::string_view name) {
    // For example, ", XcvMonitor Local Port" gives "Local Port", while a name without the leading
    // comma gives nullopt. The "XcvMonitor " prefix is matched with its case exactly as written.
    if (name.empty() || name.front() != ',') {
        return std::nullopt;
    }
    name.remove_prefix(1);
    while (!name.empty() && name.front() == ' ') {
        name.remove_prefix(1);
    }
    constexpr std::string_view kXcv = "XcvMonitor ";
    if (name.substr(0, kXcv.size()) != kXcv) {
        return std::nullopt;
    }
    name.remove_prefix(kXcv.size());
    return std::string(name);
}

}  // namespace

// Opens a monitor handle, limited to the local and TCP/IP monitors, or a printer handle. Access
// defaults to PRINTER_ACCESS_USE when defaults are null or ask for zero. SetPrinter and XcvData
// later check the granted mask. Printer and change handles come from the same counter, so the two
// kinds never collide.
BOOL OpenPrinter(std::string_view printerName, HANDLE* printer, const PRINTER_DEFAULTS* defaults) {
    const auto d = Current();
    if (printer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *printer = 0;
    if (d == nullptr) {
        return Fail(ERROR_INVALID_PRINTER_NAME);
    }
    const DWORD desired =
        defaults != nullptr && defaults->DesiredAccess != 0 ? defaults->DesiredAccess : PRINTER_ACCESS_USE;
    std::lock_guard lock(d->mu);
    // An armed "open" failure is matched against the name as given, which covers monitor names
    // too.
    if (const DWORD error = d->TakeFailureLocked("open", printerName); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    OpenHandle h;
    h.granted = desired;
    if (const auto monitor = MonitorOf(printerName)) {
        if (!SameName(*monitor, kLocalMonitor) && !SameName(*monitor, kTcpIpMonitor)) {
            return Fail(ERROR_INVALID_PRINTER_NAME);
        }
        h.monitor = *monitor;
    } else {
        SpooledPrinter* p = d->FindPrinter(printerName);
        if (p == nullptr) {
            return Fail(ERROR_INVALID_PRINTER_NAME);
        }
        const auto allowed = d->allowed.find(Upper(p->name));
        // For example, a mask of PRINTER_ACCESS_USE with PRINTER_ACCESS_ADMINISTER desired leaves
        // a bit outside the mask, so the open is denied.
        if (allowed != d->allowed.end() && (desired & ~allowed->second) != 0) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        h.printer = p->name;
    }
    *printer = d->nextHandle++;
    d->handles[*printer] = std::move(h);
    return TRUE;
}

// Closes printer and monitor handles only. Change handles live in their own map and are closed by
// FindClosePrinterChangeNotification.
BOOL ClosePrinter(HANDLE printer) {
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    std::lock_guard lock(d->mu);
    if (d->handles.erase(printer) == 0) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    return TRUE;
}

namespace {

// The printer of an open printer handle, under the lock; null (last error set) for anything else.
SpooledPrinter* PrinterOf(PrintSpooler::Impl& d, HANDLE handle, const OpenHandle** open = nullptr) {
    // Monitor handles carry no printer name and are refused here. When the handle's printer can no
    // longer be found, the function returns null with ERROR_INVALID_PRINTER_NAME but still fills
    // open.
    const auto it = d.handles.find(handle);
    if (it == d.handles.end() || it->second.printer.empty()) {
        SetLastError(ERROR_INVALID_HANDLE_SPOOLER);
        return nullptr;
    }
    SpooledPrinter* p = d.FindPrinter(it->second.printer);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
    }
    if (open != nullptr) {
        *open = &it->second;
    }
    return p;
}

// The road of every call on an open printer handle: the spooler of the process, a level the call takes, the
// spooler's lock and the handle's printer. `work` runs under the lock with the printer and the handle.
template <class Work>
BOOL OnPrinter(HANDLE printer, bool levelTaken, Work&& work) {
    // Checks run in this order: no spooler, then a level not taken, then a bad handle. A bad level
    // is therefore reported even on a bad handle.
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (!levelTaken) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    std::lock_guard lock(d->mu);
    const OpenHandle* open = nullptr;
    SpooledPrinter* p = PrinterOf(*d, printer, &open);
    if (p == nullptr) {
        return FALSE;
    }
    return work(*d, *p, *open);
}

}  // namespace

BOOL GetPrinter(HANDLE printer, DWORD level, std::span<PRINTER_INFO_2> info, DWORD* needed) {
    // needed counts records, not bytes, and is always 1. It is set before the buffer check, so a
    // size call with an empty span still learns it.
    return OnPrinter(printer, level == 2, [&](PrintSpooler::Impl&, SpooledPrinter& p, const OpenHandle&) {
        if (needed != nullptr) {
            *needed = 1;
        }
        if (info.empty()) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        info[0] = PRINTER_INFO_2{p.name,
                                 p.port,
                                 p.driver,
                                 p.attributes,
                                 p.paused ? PRINTER_STATUS_PAUSED : 0,
                                 static_cast<DWORD>(p.jobs.size())};
        return TRUE;
    });
}

BOOL SetPrinter(HANDLE printer, DWORD level, const PRINTER_INFO_2* info, DWORD command) {
    // OnPrinter is told the level is taken because SetPrinter sorts levels itself. Level 0 is a
    // pause or resume command, level 2 assigns port and attributes, and both need
    // PRINTER_ACCESS_ADMINISTER.
    return OnPrinter(printer, true, [&](PrintSpooler::Impl& d, SpooledPrinter& p, const OpenHandle& open) {
        if ((open.granted & PRINTER_ACCESS_ADMINISTER) == 0) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (level == 0) {
            if (command == PRINTER_CONTROL_PAUSE) {
                p.paused = true;
                d.controls.push_back("pause " + p.name);
            } else if (command == PRINTER_CONTROL_RESUME) {
                p.paused = false;
                d.controls.push_back("resume " + p.name);
            } else {
                return Fail(ERROR_INVALID_PRINTER_COMMAND);
            }
            d.NotifyLocked(p.name, PRINTER_CHANGE_SET_PRINTER);
            return TRUE;
        }
        if (level != 2 || info == nullptr) {
            return Fail(ERROR_INVALID_LEVEL);
        }
        // The armed "assign" failure is keyed by the requested port name, not the printer name.
        if (const DWORD error = d.TakeFailureLocked("assign", info->pPortName); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        const PORT_INFO_2* port = d.FindPort(info->pPortName);
        if (port == nullptr) {
            return Fail(ERROR_UNKNOWN_PORT);
        }
        // Stores the existing record's spelling, so asking for "lpt1:" stores "LPT1:".
        p.port = port->pPortName;
        p.attributes = info->Attributes;
        d.NotifyLocked(p.name, PRINTER_CHANGE_SET_PRINTER);
        return TRUE;
    });
}

BOOL EnumJobs(HANDLE printer, DWORD firstJob, DWORD noJobs, DWORD level, std::span<JOB_INFO_2> jobs,
              DWORD* needed, DWORD* returned) {
    // firstJob is a position in the queue, not a job id, and at most noJobs records are taken from
    // there. For example, 5 jobs with firstJob 1 and noJobs 2 give positions 1 and 2. needed
    // counts records, and returned stays 0 unless the copy happens.
    return OnPrinter(printer, level == 2, [&](PrintSpooler::Impl& d, SpooledPrinter& p, const OpenHandle&) {
        std::vector<JOB_INFO_2> out;
        for (std::size_t i = firstJob; i < p.jobs.size() && out.size() < noJobs; ++i) {
            const SpooledJob& j = p.jobs[i];
            out.push_back(JOB_INFO_2{j.id, p.name, j.document, j.status, static_cast<DWORD>(j.size)});
        }
        if (needed != nullptr) {
            *needed = static_cast<DWORD>(out.size());
        }
        if (returned != nullptr) {
            *returned = 0;
        }
        // Only the empty-buffer size call runs the grow hook, so the following data call, sized by
        // needed, finds more jobs than it was told about.
        if (jobs.size() < out.size()) {
            if (jobs.empty()) {
                // The test hook: jobs that arrive between the size call and the data call.
                auto grow = d.growAfterSize.find(Upper(p.name));
                for (int n = 0; grow != d.growAfterSize.end() && n < grow->second; ++n) {
                    SpooledJob job;
                    job.id = d.nextJob++;
                    job.document = "late " + std::to_string(job.id);
                    p.jobs.push_back(std::move(job));
                }
                if (grow != d.growAfterSize.end()) {
                    d.growAfterSize.erase(grow);
                    d.NotifyLocked(p.name, PRINTER_CHANGE_ADD_JOB);
                }
            }
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::copy(out.begin(), out.end(), jobs.begin());
        if (returned != nullptr) {
            *returned = static_cast<DWORD>(out.size());
        }
        return TRUE;
    });
}

BOOL SetJob(HANDLE printer, DWORD jobId, DWORD level, const void* /*info*/, DWORD command) {
    // The job is looked up before the armed "job" failure is taken, so a call on an unknown id
    // leaves that failure armed. Delete and cancel remove the job even while the worker prints it;
    // Run then no longer finds it and drops the outcome.
    return OnPrinter(printer, level == 0, [&](PrintSpooler::Impl& d, SpooledPrinter& p, const OpenHandle&) {
        auto it =
            std::find_if(p.jobs.begin(), p.jobs.end(), [&](const SpooledJob& j) { return j.id == jobId; });
        if (it == p.jobs.end()) {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        if (const DWORD error = d.TakeFailureLocked("job", p.name); error != ERROR_SUCCESS) {
            return Fail(error);
        }
        switch (command) {
            case JOB_CONTROL_DELETE:
            case JOB_CONTROL_CANCEL:
                d.controls.push_back(std::string(command == JOB_CONTROL_DELETE ? "delete " : "cancel ") +
                                     std::to_string(jobId));
                PrintSpooler::Impl::ForgetKept(*it);
                p.jobs.erase(it);
                d.NotifyLocked(p.name, PRINTER_CHANGE_DELETE_JOB);
                return TRUE;
            case JOB_CONTROL_PAUSE:
                it->status |= JOB_STATUS_PAUSED;
                break;
            case JOB_CONTROL_RESUME:
                it->status &= ~JOB_STATUS_PAUSED;
                break;
            default:
                return Fail(ERROR_INVALID_PARAMETER);
        }
        d.NotifyLocked(p.name, PRINTER_CHANGE_SET_JOB);
        return TRUE;
    });
}

BOOL EnumPrinters(DWORD flags, std::string_view /*name*/, DWORD level, std::span<PRINTER_INFO_5> printers,
                  DWORD* needed, DWORD* returned) {
    // returned is zeroed first, so every failure leaves it 0. Only PRINTER_ENUM_LOCAL yields
    // printers, and other flags succeed with none.
    const auto d = Current();
    if (returned != nullptr) {
        *returned = 0;
    }
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (level != 5) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    std::lock_guard lock(d->mu);
    std::vector<PRINTER_INFO_5> out;
    if ((flags & PRINTER_ENUM_LOCAL) != 0) {
        for (const auto& p : d->printers) {
            out.push_back(PRINTER_INFO_5{p.name, p.port, p.attributes});
        }
    }
    if (needed != nullptr) {
        *needed = static_cast<DWORD>(out.size());
    }
    if (printers.size() < out.size()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(out.begin(), out.end(), printers.begin());
    if (returned != nullptr) {
        *returned = static_cast<DWORD>(out.size());
    }
    return TRUE;
}

BOOL EnumPorts(std::string_view /*name*/, DWORD level, std::span<PORT_INFO_2> ports, DWORD* needed,
               DWORD* returned) {
    // Follows the same two-call pattern as EnumPrinters, with needed counting records.
    const auto d = Current();
    if (returned != nullptr) {
        *returned = 0;
    }
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (level != 2) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    std::lock_guard lock(d->mu);
    if (needed != nullptr) {
        *needed = static_cast<DWORD>(d->ports.size());
    }
    if (ports.size() < d->ports.size()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(d->ports.begin(), d->ports.end(), ports.begin());
    if (returned != nullptr) {
        *returned = static_cast<DWORD>(d->ports.size());
    }
    return TRUE;
}

namespace {

// Under the lock: removes a port no printer uses; the error code, ERROR_SUCCESS when gone.
DWORD DeletePortLocked(PrintSpooler::Impl& d, std::string_view portName) {
    // Port names compare without case, and a port still assigned to any printer is refused. Any
    // TCP/IP record stored for the port goes with it.
    const auto it = std::find_if(d.ports.begin(), d.ports.end(),
                                 [&](const PORT_INFO_2& p) { return SameName(p.pPortName, portName); });
    if (it == d.ports.end()) {
        return ERROR_UNKNOWN_PORT;
    }
    for (const auto& p : d.printers) {
        if (SameName(p.port, portName)) {
            return ERROR_BUSY_PORT;
        }
    }
    // The key is built from the stored name, matching the key XcvData uses when it stores the
    // record.
    d.tcpIpPorts.erase(Upper(it->pPortName));
    d.ports.erase(it);
    return ERROR_SUCCESS;
}

// Reads little-endian UTF-16 units until a NUL unit or the end, ignoring an odd last byte. Units
// above ASCII become '?'. For example, bytes 41 00 3A 00 00 00 give "A:".
std::string Utf16Name(std::span<const BYTE> input) {
    std::string out;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const unsigned unit = input[i] | (input[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

}  // namespace

BOOL DeletePort(std::string_view /*name*/, HANDLE /*window*/, std::string_view portName) {
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    std::lock_guard lock(d->mu);
    // This armed "delete" failure has the same call name as XcvData's local DeletePort, so either
    // call consumes it.
    if (const DWORD error = d->TakeFailureLocked("delete", portName); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const DWORD r = DeletePortLocked(*d, portName);
    return r == ERROR_SUCCESS ? TRUE : Fail(r);
}

// On a valid monitor handle the call itself returns TRUE and reports the command's outcome in
// *status. It returns FALSE only when there is no spooler, the handle is not a monitor handle, or
// status is null. Local-monitor commands take a UTF-16 port name, and TCP/IP commands take an
// encoded PORT_DATA_1.
BOOL XcvData(HANDLE monitor, std::string_view command, std::span<const BYTE> input,
             std::span<BYTE> /*output*/, DWORD* needed, DWORD* status) {
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    std::lock_guard lock(d->mu);
    const auto h = d->handles.find(monitor);
    if (h == d->handles.end() || h->second.monitor.empty() || status == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (needed != nullptr) {
        *needed = 0;
    }
    // Admin rights are judged from the mask granted at open, and a refusal goes into *status
    // rather than failing the call.
    if ((h->second.granted & SERVER_ACCESS_ADMINISTER) == 0) {
        *status = ERROR_ACCESS_DENIED;
        return TRUE;
    }
    if (SameName(h->second.monitor, kLocalMonitor)) {
        const std::string name = Utf16Name(input);
        const std::string_view call =
            command == "AddPort" ? "add" : (command == "DeletePort" ? "delete" : "");
        // An armed failure is reported only for AddPort and DeletePort; any other command ends
        // with ERROR_BAD_COMMAND below.
        if (const DWORD error = d->TakeFailureLocked(call, name); !call.empty() && error != ERROR_SUCCESS) {
            *status = error;
            return TRUE;
        }
        if (command == "AddPort") {
            *status = d->AddPortLocked(name, kLocalMonitor, kLocalPortDescription)
                          ? ERROR_SUCCESS
                          : (d->FindPort(name) != nullptr ? ERROR_ALREADY_EXISTS : ERROR_INVALID_DATA);
        } else if (command == "DeletePort") {
            *status = DeletePortLocked(*d, name);
        } else {
            *status = ERROR_BAD_COMMAND;
        }
        return TRUE;
    }
    PORT_DATA_1 data;
    if (!DecodePortData1(input, data)) {
        *status = ERROR_INVALID_DATA;
        return TRUE;
    }
    // AddPort creates a TCP/IP-monitor port and ConfigPort needs one that exists. Both then fall
    // through to store the decoded record, which replaces any earlier one.
    const std::string_view call = command == "AddPort" ? "add" : (command == "ConfigPort" ? "config" : "");
    if (const DWORD error = d->TakeFailureLocked(call, data.sztPortName);
        !call.empty() && error != ERROR_SUCCESS) {
        *status = error;
        return TRUE;
    }
    if (command == "AddPort") {
        if (!d->AddPortLocked(data.sztPortName, kTcpIpMonitor, kTcpIpPortDescription)) {
            *status = d->FindPort(data.sztPortName) != nullptr ? ERROR_ALREADY_EXISTS : ERROR_INVALID_DATA;
            return TRUE;
        }
    } else if (command == "ConfigPort") {
        const PORT_INFO_2* port = d->FindPort(data.sztPortName);
        // A port is accepted only if its monitor name matches kTcpIpMonitor exactly, as the
        // AddPort branch above stores it; ports of other monitors are reported as unknown.
        if (port == nullptr || port->pMonitorName != kTcpIpMonitor) {
            *status = ERROR_UNKNOWN_PORT;
            return TRUE;
        }
    } else {
        *status = ERROR_BAD_COMMAND;
        return TRUE;
    }
    d->tcpIpPorts[Upper(data.sztPortName)] = data;
    *status = ERROR_SUCCESS;
    return TRUE;
}

BOOL AddPortExA(std::string_view /*name*/, DWORD level, std::string_view portName,
                std::string_view monitorName) {
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (level != 1) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    if (!SameName(monitorName, kLocalMonitor)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(d->mu);
    if (const DWORD error = d->TakeFailureLocked("add", portName); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (d->FindPort(portName) != nullptr) {
        return Fail(ERROR_ALREADY_EXISTS);
    }
    if (!d->AddPortLocked(std::string(portName), kLocalMonitor, kLocalPortDescription)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return TRUE;
}

// PrinterOf sets the last error for a bad handle, while a zero filter returns the invalid handle
// without setting one.
HANDLE FindFirstPrinterChangeNotification(HANDLE printer, DWORD filter, DWORD /*options*/,
                                          const void* /*notifyOptions*/) {
    const auto d = Current();
    if (d == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE_SPOOLER);
        return kInvalidChangeHandle;
    }
    std::lock_guard lock(d->mu);
    SpooledPrinter* p = PrinterOf(*d, printer);
    if (p == nullptr || filter == 0) {
        return kInvalidChangeHandle;
    }
    const HANDLE h = d->nextHandle++;
    ChangeHandle c;
    c.printer = p->name;
    c.filter = filter;
    d->changes[h] = std::move(c);
    return h;
}

// Returns the change bits gathered since the last call, clears them and resets the signal, so the
// next wait blocks until a new change is recorded. *info is set to null whenever info is non-null.
BOOL FindNextPrinterChangeNotification(HANDLE change, DWORD* changes, const void* /*options*/, void** info) {
    const auto d = Current();
    if (info != nullptr) {
        *info = nullptr;
    }
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    std::lock_guard lock(d->mu);
    const auto it = d->changes.find(change);
    if (it == d->changes.end()) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    if (changes != nullptr) {
        *changes = it->second.pending;
    }
    it->second.pending = 0;
    it->second.signal->Reset();
    return TRUE;
}

BOOL FindClosePrinterChangeNotification(HANDLE change) {
    const auto d = Current();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE_SPOOLER);
    }
    std::lock_guard lock(d->mu);
    return d->changes.erase(change) != 0 ? TRUE : Fail(ERROR_INVALID_HANDLE_SPOOLER);
}

namespace detail {

// Lets generic wait code tell printer change handles from other handles.
bool IsPrinterChangeHandle(HANDLE handle) {
    const auto d = Current();
    if (d == nullptr) {
        return false;
    }
    std::lock_guard lock(d->mu);
    return d->changes.count(handle) != 0;
}

// The signal is copied out under the lock and waited on without it, so changes can still be
// recorded during the wait. The shared_ptr keeps the event alive if the handle is closed
// meanwhile, and INFINITE becomes -1.
DWORD WaitPrinterChange(HANDLE handle, DWORD milliseconds) {
    const auto d = Current();
    if (d == nullptr) {
        return WAIT_FAILED;
    }
    std::shared_ptr<runtime::Event> signal;
    {
        std::lock_guard lock(d->mu);
        const auto it = d->changes.find(handle);
        if (it == d->changes.end()) {
            return WAIT_FAILED;
        }
        signal = it->second.signal;
    }
    const bool set = signal->Wait(milliseconds == INFINITE ? -1 : static_cast<std::int64_t>(milliseconds));
    return set ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// The standard TCP/IP monitor's port record.

namespace {

// A fixed slot of UTF-16 units in the record, one of which is always left for the terminating NUL.
struct TextField {
    std::size_t offset;
    std::size_t units;  // the field's UTF-16 units, its NUL included
};
// Byte offsets in the record, where each text field spans 2 × units bytes; the port name, for
// example, covers bytes 0 to 127, just before kVersionAt.
constexpr TextField kPortNameField{0, 64};
constexpr TextField kHostField{144, 49};
constexpr TextField kCommunityField{242, 33};
constexpr TextField kQueueField{312, 33};
constexpr TextField kAddressField{378, 16};
constexpr std::size_t kVersionAt = 128, kProtocolAt = 132, kSizeAt = 136, kReservedAt = 140,
                      kDoubleSpoolAt = 308, kPortNumberAt = 952, kSnmpEnabledAt = 956, kSnmpIndexAt = 960;

// Writes at most units - 1 characters, each byte widened to one little-endian unit. The zeroes of
// EncodePortData1's buffer supply the NUL, and longer text is cut: a 70-character name keeps 63.
void PutText(std::span<BYTE> out, TextField f, const std::string& text) {
    const std::size_t n = std::min(text.size(), f.units - 1);
    for (std::size_t i = 0; i < n; ++i) {
        protocol::PutLE16(out, f.offset + 2 * i, static_cast<std::uint8_t>(text[i]));
    }
}

// Reads at most units - 1 units and stops at a NUL, turning non-ASCII units into '?'. Decoding an
// encoded ASCII text therefore returns it cut to the slot.
std::string GetText(std::span<const BYTE> in, TextField f) {
    std::string out;
    for (std::size_t i = 0; i + 1 < f.units; ++i) {
        const std::uint16_t unit = protocol::GetLE16(in, f.offset + 2 * i);
        if (unit == 0) {
            break;
        }
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

}  // namespace

// cbSize is written as given, so a record encoded from data whose cbSize differs from
// kPortData1Size fails DecodePortData1.
std::vector<BYTE> EncodePortData1(const PORT_DATA_1& data) {
    std::vector<BYTE> out(kPortData1Size, 0);
    PutText(out, kPortNameField, data.sztPortName);
    protocol::PutLE32(out, kVersionAt, data.dwVersion);
    protocol::PutLE32(out, kProtocolAt, data.dwProtocol);
    protocol::PutLE32(out, kSizeAt, data.cbSize);
    protocol::PutLE32(out, kReservedAt, data.dwReserved);
    PutText(out, kHostField, data.sztHostAddress);
    PutText(out, kCommunityField, data.sztSNMPCommunity);
    protocol::PutLE32(out, kDoubleSpoolAt, data.dwDoubleSpool);
    PutText(out, kQueueField, data.sztQueue);
    PutText(out, kAddressField, data.sztIPAddress);
    protocol::PutLE32(out, kPortNumberAt, data.dwPortNumber);
    protocol::PutLE32(out, kSnmpEnabledAt, data.dwSNMPEnabled);
    protocol::PutLE32(out, kSnmpIndexAt, data.dwSNMPDevIndex);
    return out;
}

// Requires the exact size both in the span and in the cbSize field, and a non-empty port name. The
// name is checked only after every field is read, so data is filled even when false is returned.
bool DecodePortData1(std::span<const BYTE> bytes, PORT_DATA_1& data) {
    if (bytes.size() != kPortData1Size || protocol::GetLE32(bytes, kSizeAt) != kPortData1Size) {
        return false;
    }
    data.sztPortName = GetText(bytes, kPortNameField);
    data.dwVersion = protocol::GetLE32(bytes, kVersionAt);
    data.dwProtocol = protocol::GetLE32(bytes, kProtocolAt);
    data.cbSize = protocol::GetLE32(bytes, kSizeAt);
    data.dwReserved = protocol::GetLE32(bytes, kReservedAt);
    data.sztHostAddress = GetText(bytes, kHostField);
    data.sztSNMPCommunity = GetText(bytes, kCommunityField);
    data.dwDoubleSpool = protocol::GetLE32(bytes, kDoubleSpoolAt);
    data.sztQueue = GetText(bytes, kQueueField);
    data.sztIPAddress = GetText(bytes, kAddressField);
    data.dwPortNumber = protocol::GetLE32(bytes, kPortNumberAt);
    data.dwSNMPEnabled = protocol::GetLE32(bytes, kSnmpEnabledAt);
    data.dwSNMPDevIndex = protocol::GetLE32(bytes, kSnmpIndexAt);
    return !data.sztPortName.empty();
}

}  // namespace win
