// The spool folder: printers from its printers file, jobs from jobs/PRINTER/, taken once complete and kept in
// the spooler's own queue/ until their last byte has reached the printer's port, queued again by the next
// run.
//
// A job file is complete once no program has it open for writing. Linux tells that through a read lease,
// which it grants only then; the lease is held while the file is moved into the queue, so a program that
// opens it meanwhile is seen (the lease breaks) and the file goes back. Where no lease can be had (a file
// system without leases, a file of another user) a file is complete once its size and times have held still
// for a while. Taking a job moves the file and never reads it: its bytes are read block by block only while
// they are handed to the port, and the spooler's end is seen between blocks.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "print_spooler_impl.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/notice.h"
#include "runtime/trace.h"

namespace win {

namespace fs = std::filesystem;

namespace spooler {

bool OnceNotes::FirstTime(const std::string& what, const std::string& why) {
    const auto [it, inserted] = now_.try_emplace(what, why);
    if (!inserted) {
        if (it->second == why) {
            return false;
        }
        it->second = why;
    }
    const auto said = said_.find(what);
    return said == said_.end() || said->second != why;
}

void OnceNotes::Refuse(const std::string& what, const std::string& why) {
    if (FirstTime(what, why)) {
        runtime::Notice("spool folder: " + what + " " + why);
        DebugLog("Spooler : " + what + " " + why);
    }
}

void OnceNotes::Note(const std::string& what, const std::string& why) {
    if (FirstTime(what, why)) {
        DebugLog("Spooler : " + what + " " + why);
    }
}

void OnceNotes::EndPass() {
    said_ = std::move(now_);
    now_.clear();
}

}  // namespace spooler

namespace {

using spooler::HandOver;

constexpr const char* kQueueFolder = "queue";
// A job reaches its port in blocks of this size: the memory a job costs while it prints, and how long the
// spooler's end may have to wait for a block to be taken.
constexpr std::size_t kHandOverBlock = 1u << 20;
constexpr std::size_t kMaxInfoBytes = 64u << 10;
const std::string kTooLarge = "is larger than " + std::to_string(kMaxSpoolFileBytes >> 20) + " MiB (" +
                              std::to_string(kMaxSpoolFileBytes) +
                              " bytes), the most a print job may have: it is not printed";

using Fd = runtime::UniqueFd;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The names in an open folder but "." and "..", sorted.
std::vector<std::string> NamesIn(int folder) {
    std::vector<std::string> names;
    Fd copy(::dup(folder));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(copy ? ::fdopendir(copy.get()) : nullptr, &::closedir);
    if (!dir) {
        return names;
    }
    copy.release();  // the listing owns it now
    ::rewinddir(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t Nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// "00000000000000000042.job": numbered so that the names sort in the order the jobs were taken.
std::string KeptName(std::uint64_t number, std::string_view ending) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return std::string(digits) + std::string(ending);
}

std::optional<std::uint64_t> KeptNumber(std::string_view name, std::string_view ending) {
    if (name.size() <= ending.size() || name.substr(name.size() - ending.size()) != ending) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(0, name.size() - ending.size());
    if (digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : digits) {
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The info file of a kept job names its printer and its document, each on a line of its own; '%' and control
// characters are written as %XX, so any file name comes back as it was.
std::string Escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '%' || u < 0x20 || u == 0x7f) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string InfoText(const std::string& printer, const std::string& document) {
    return "printer " + Escape(printer) + "\ndocument " + Escape(document) + "\n";
}

bool ParseInfo(std::string_view text, std::string& printer, std::string& document) {
    bool hasPrinter = false;
    bool hasDocument = false;
    bool sound = true;
    const auto field = [&sound](std::string_view line, std::string_view key, std::string& out, bool& has) {
        if (line.starts_with(key)) {
            const auto value = Unescape(line.substr(key.size()));
            sound = sound && value.has_value();
            out = value.value_or("");
            has = true;
        }
    };
    runtime::ForEachLine(text, [&](std::string_view line) {
        field(line, "printer ", printer, hasPrinter);
        field(line, "document ", document, hasDocument);
    });
    return sound && hasPrinter && hasDocument && !document.empty();
}

std::string InfoPathOf(const std::string& jobPath) {
    constexpr std::string_view kJob = ".job";
    if (jobPath.size() < kJob.size()) {
        return {};
    }
    return jobPath.substr(0, jobPath.size() - kJob.size()) + ".info";
}

enum class Writers { kNone, kWriting, kUnknown };

// A read lease is granted only while no program has the file open for writing; it is kept until released.
Writers LeaseUnlessWritten(int fd) {
    // A lease break is told by a signal: SIGURG, which a program ignores unless it asks for it, rather than
    // the default SIGIO, which would end the program.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) {
        return Writers::kUnknown;
    }
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        return Writers::kNone;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? Writers::kWriting : Writers::kUnknown;
}

// Why a job file is refused; empty when it may be a job.
std::string RefusalOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "is a link, which is never followed: it is not printed";
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a folder, not a job file: it is not printed";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file (a FIFO, a socket or a device): it is not printed";
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxSpoolFileBytes) {
        return kTooLarge;
    }
    return {};
}

struct Candidate {
    std::string name;
    std::int64_t modified = 0;
};

}  // namespace

bool PrintSpooler::LoadSpoolFolder(const std::string& folder) {
    Impl& d = *impl_;
    std::lock_guard pass(d.folderMu);
    std::error_code error;
    const runtime::UniqueFd root = runtime::OpenFolder(folder, error);
    std::optional<std::string> text;
    if (root) {
        text = runtime::ReadFileAt(root.get(), "printers", kMaxPrintersFileBytes, error);
    }
    if (text) {
        int number = 0;
        runtime::ForEachLine(*text, [&](std::string_view line) {
            ++number;
            const std::string_view t = Trim(line);
            const auto eq = t.find('=');
            if (t.empty() || t[0] == '#' || eq == std::string_view::npos) {
                return;
            }
            const std::string name(Trim(t.substr(0, eq)));
            const std::string port(Trim(t.substr(eq + 1)));
            if (AddPrinter(name, port)) {
                return;
            }
            const bool listed = [&] {
                std::lock_guard lock(d.mu);
                return d.FindPrinter(name) != nullptr;
            }();
            d.notes.Refuse("printers line " + std::to_string(number),
                           "names printer \"" + name + "\", which is refused: " +
                               (listed ? std::string("a printer of that name is listed already")
                                       : std::string("a printer's name is not empty and holds no control "
                                                     "character, backslash or comma")));
        });
    } else if (error != std::errc::no_such_file_or_directory) {
        d.notes.Refuse("printers",
                       runtime::WhyNotRead(error, kMaxPrintersFileBytes) + ": no printer is read from it");
    }
    d.LoadKeptJobs(folder);
    return text.has_value();
}

void PrintSpooler::Impl::LoadKeptJobs(const fs::path& folder) {
    const fs::path queuePath = folder / kQueueFolder;
    const Fd queue(::open(queuePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!queue) {
        if (errno != ENOENT) {
            notes.Refuse(kQueueFolder, errno == ENOTDIR || errno == ELOOP
                                           ? "is no folder: no job kept by an earlier run is printed"
                                           : "cannot be opened: " + ErrnoText(errno));
        }
        return;
    }
    struct Found {
        bool info = false;
        bool job = false;
    };
    std::map<std::uint64_t, Found> found;
    for (const std::string& name : NamesIn(queue.get())) {
        if (name.find(".info.tmp-") != std::string::npos) {
            ::unlinkat(queue.get(), name.c_str(), 0);  // a take that ended before its rename
        } else if (const auto info = KeptNumber(name, ".info")) {
            found[*info].info = true;
        } else if (const auto job = KeptNumber(name, ".job")) {
            found[*job].job = true;
        } else {
            notes.Refuse(std::string(kQueueFolder) + "/" + name,
                         "is no job of the spooler: it is left alone");
        }
    }
    if (!found.empty()) {
        std::lock_guard lock(mu);
        nextKept = std::max(nextKept, found.rbegin()->first + 1);
    }
    for (const auto& [number, parts] : found) {
        const std::string infoName = KeptName(number, ".info");
        const std::string jobName = KeptName(number, ".job");
        const std::string where = std::string(kQueueFolder) + "/" + jobName;
        if (!parts.job) {
            // A take that ended before its move, or a job removed but for its info.
            ::unlinkat(queue.get(), infoName.c_str(), 0);
            continue;
        }
        if (!parts.info) {
            notes.Refuse(where, "has no " + infoName + ", so its printer is not known: it is left alone");
            continue;
        }
        std::string printer;
        std::string document;
        std::error_code error;
        const auto text = runtime::ReadFileAt(queue.get(), infoName, kMaxInfoBytes, error);
        if (!text || !ParseInfo(*text, printer, document)) {
            notes.Refuse(std::string(kQueueFolder) + "/" + infoName, "is damaged: its job is left alone");
            continue;
        }
        struct stat st {};
        if (::fstatat(queue.get(), jobName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            notes.Refuse(where, "is not a regular file: it is left alone");
            continue;
        }
        std::lock_guard lock(mu);
        SpooledPrinter* p = FindPrinter(printer);
        if (p == nullptr) {
            notes.Refuse(where, "waits for printer \"" + printer +
                                    "\", which the printers file does not name: it is kept for it");
            continue;
        }
        SpooledJob job;
        job.id = nextJob++;
        job.document = document;
        job.size = static_cast<std::uint64_t>(st.st_size);
        job.keptAs = (queuePath / jobName).string();
        p->jobs.push_back(std::move(job));
        DebugLog("Spooler : " + where + " queued again for " + p->name + " (" + document + ")");
        NotifyLocked(p->name, PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_WRITE_JOB);
    }
}

int PrintSpooler::PollSpoolFolder(const std::string& folder) {
    std::lock_guard pass(impl_->folderMu);
    return impl_->PollFolder(folder);
}

namespace {

// One pass over jobs/: each printer's folder in turn, each complete job file in it taken into queue/.
class FolderPass {
  public:
    FolderPass(PrintSpooler::Impl& d, const fs::path& folder) : d_(d), folder_(folder) {}
    int Run();

  private:
    // The printer whose folder `name` in jobs/ is; empty (said) when it is none.
    std::string PrinterOfFolder(int jobs, const std::string& name, const std::string& where);
    // The files of a printer's folder that may be jobs, in the order they were written.
    std::vector<Candidate> JobFilesIn(int dir, const std::string& where);
    bool Take(int dir, const std::string& name, const std::string& where, const std::string& printer);
    // The job file opened without blocking and without following a link, and its state; none (said when it
    // matters) when it is no job.
    Fd OpenJobFile(int dir, const std::string& name, const std::string& where, struct stat& st);
    // Whether no program writes it any more: under a lease (`leased`), or having held still long enough.
    bool WrittenToTheEnd(int fd, const struct stat& st, const std::string& where, bool& leased);
    bool OpenQueue();
    // Moves the job file into queue/ with its record; false (said) when it stays where it is.
    bool MoveIntoQueue(int dir, const std::string& name, const std::string& where, const std::string& printer,
                       std::uint64_t number);
    // A job opened for writing while it moved goes back where it was.
    void PutBack(int dir, const std::string& name, const std::string& where, std::uint64_t number);
    bool Enqueue(const std::string& printer, const std::string& name, const std::string& where,
                 const std::string& jobName, const struct stat& st);

    PrintSpooler::Impl& d_;
    const fs::path& folder_;
    Fd queue_;
    std::set<std::string> seen_;  // the job files looked at: what is known of the others is forgotten
};

int FolderPass::Run() {
    int taken = 0;
    const Fd jobs(::open((folder_ / "jobs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!jobs && errno != ENOENT) {
        d_.notes.Refuse("jobs", errno == ELOOP     ? "is a link, which is never followed: no job is taken"
                                : errno == ENOTDIR ? "is not a folder: no job is taken"
                                                   : "cannot be opened: " + ErrnoText(errno));
    }
    for (const std::string& name : jobs ? NamesIn(jobs.get()) : std::vector<std::string>{}) {
        if (d_.stop) {
            break;
        }
        const std::string where = "jobs/" + name;
        const std::string printer = PrinterOfFolder(jobs.get(), name, where);
        if (printer.empty()) {
            continue;
        }
        const Fd dir(::openat(jobs.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            continue;
        }
        for (const Candidate& c : JobFilesIn(dir.get(), where)) {
            if (d_.stop) {
                break;
            }
            taken += Take(dir.get(), c.name, where + "/" + c.name, printer) ? 1 : 0;
        }
    }
    std::erase_if(d_.still, [&](const auto& entry) { return seen_.count(entry.first) == 0; });
    d_.notes.EndPass();
    return taken;
}

std::string FolderPass::PrinterOfFolder(int jobs, const std::string& name, const std::string& where) {
    struct stat st {};
    if (::fstatat(jobs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        d_.notes.Refuse(where, "is a link, which is never followed: its jobs are not printed");
        return {};
    }
    if (!S_ISDIR(st.st_mode)) {
        d_.notes.Refuse(where, "is not a folder: a job for printer NAME goes into jobs/NAME/");
        return {};
    }
    std::string printer;
    {
        std::lock_guard lock(d_.mu);
        if (const SpooledPrinter* p = d_.FindPrinter(name)) {
            printer = p->name;
        }
    }
    if (printer.empty()) {
        d_.notes.Refuse(where, "names no printer of the printers file: its jobs wait there");
    }
    return printer;
}

std::vector<Candidate> FolderPass::JobFilesIn(int dir, const std::string& where) {
    std::vector<Candidate> candidates;
    for (const std::string& file : NamesIn(dir)) {
        if (file.starts_with(".")) {
            continue;  // being written under a name of its own
        }
        struct stat st {};
        if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (const std::string why = RefusalOf(st); !why.empty()) {
            d_.notes.Refuse(where + "/" + file, why);
            continue;
        }
        candidates.push_back(Candidate{file, Nanoseconds(st.st_mtim)});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified < b.modified; });
    return candidates;
}

bool FolderPass::Take(int dir, const std::string& name, const std::string& where,
                      const std::string& printer) {
    struct stat st {};
    const Fd fd = OpenJobFile(dir, name, where, st);
    if (!fd) {
        return false;
    }
    seen_.insert(where);
    bool leased = false;
    if (!WrittenToTheEnd(fd.get(), st, where, leased) || !OpenQueue()) {
        return false;
    }
    std::uint64_t number = 0;
    {
        std::lock_guard lock(d_.mu);
        number = d_.nextKept++;
    }
    if (!MoveIntoQueue(dir, name, where, printer, number)) {
        return false;
    }
    if (leased && ::fcntl(fd.get(), F_GETLEASE) != F_RDLCK) {
        PutBack(dir, name, where, number);
        return false;
    }
    ::fstat(fd.get(), &st);
    if (leased) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    }
    ::fsync(queue_.get());
    d_.still.erase(where);
    return Enqueue(printer, name, where, KeptName(number, ".job"), st);
}

Fd FolderPass::OpenJobFile(int dir, const std::string& name, const std::string& where, struct stat& st) {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno != ENOENT) {
            d_.notes.Refuse(where, errno == ELOOP ? "is a link, which is never followed: it is not printed"
                                                  : "cannot be opened: " + ErrnoText(errno));
        }
        return fd;
    }
    if (::fstat(fd.get(), &st) != 0) {
        return {};
    }
    if (const std::string why = RefusalOf(st); !why.empty()) {
        d_.notes.Refuse(where, why);
        return {};
    }
    return fd;
}

bool FolderPass::WrittenToTheEnd(int fd, const struct stat& st, const std::string& where, bool& leased) {
    const Writers writing = d_.stillnessOnly ? Writers::kUnknown : LeaseUnlessWritten(fd);
    if (writing == Writers::kWriting) {
        d_.notes.Note(where, "is still being written: it is taken once its writer has closed it");
        return false;
    }
    leased = writing == Writers::kNone;
    if (leased) {
        return true;
    }
    const spooler::StillFile now{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_size),
                                 Nanoseconds(st.st_mtim),
                                 Nanoseconds(st.st_ctim),
                                 runtime::NowMs()};
    const auto it = d_.still.find(where);
    if (it == d_.still.end() || !(it->second == now)) {
        d_.still[where] = now;
        d_.notes.Note(where, "has changed: it is taken once it has held still for " +
                                 std::to_string(kUnchangedMs / 1000) + " s");
        return false;
    }
    return now.sinceMs - it->second.sinceMs >= kUnchangedMs;
}

bool FolderPass::OpenQueue() {
    if (queue_) {
        return true;
    }
    ::mkdir((folder_ / kQueueFolder).c_str(), 0700);
    queue_ = Fd(::open((folder_ / kQueueFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!queue_) {
        d_.notes.Refuse(kQueueFolder,
                        (errno == ENOTDIR || errno == ELOOP ? std::string("is no folder")
                                                            : "cannot be opened: " + ErrnoText(errno)) +
                            ": no job is taken");
        return false;
    }
    return true;
}

bool FolderPass::MoveIntoQueue(int dir, const std::string& name, const std::string& where,
                               const std::string& printer, std::uint64_t number) {
    const std::string infoName = KeptName(number, ".info");
    const std::string jobName = KeptName(number, ".job");
    if (std::string failure; !runtime::WriteFileAtomicallyAt(queue_.get(), infoName, InfoText(printer, name),
                                                             0600, failure, kQueueFolder)) {
        d_.notes.Refuse(where, "cannot be kept: " + failure + ": it is left where it is");
        return false;
    }
    if (::renameat2(dir, name.c_str(), queue_.get(), jobName.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlinkat(queue_.get(), infoName.c_str(), 0);
        d_.notes.Refuse(where, error == EXDEV ? "is on another file system than the spool folder's queue: it "
                                                "is left where it is"
                                              : "cannot be moved into " + std::string(kQueueFolder) + ": " +
                                                    ErrnoText(error) + ": it is left where it is");
        return false;
    }
    return true;
}

void FolderPass::PutBack(int dir, const std::string& name, const std::string& where, std::uint64_t number) {
    // Back it goes, to be taken once that one is done (under another name should the user have made a new
    // file of that name meanwhile).
    const std::string jobName = KeptName(number, ".job");
    if (::renameat2(queue_.get(), jobName.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
        ::renameat2(queue_.get(), jobName.c_str(), dir, (name + "-" + std::to_string(number)).c_str(),
                    RENAME_NOREPLACE);
    }
    ::unlinkat(queue_.get(), KeptName(number, ".info").c_str(), 0);
    d_.notes.Note(where, "is still being written: it is taken once its writer has closed it");
}

bool FolderPass::Enqueue(const std::string& printer, const std::string& name, const std::string& where,
                         const std::string& jobName, const struct stat& st) {
    std::lock_guard lock(d_.mu);
    SpooledPrinter* p = d_.FindPrinter(printer);
    if (p == nullptr) {
        return false;  // printers are never removed
    }
    SpooledJob job;
    job.id = d_.nextJob++;
    job.document = name;
    job.size = static_cast<std::uint64_t>(st.st_size);
    job.keptAs = (folder_ / kQueueFolder / jobName).string();
    p->jobs.push_back(std::move(job));
    DebugLog("Spooler : " + where + " taken for " + p->name + " as " + std::string(kQueueFolder) + "/" +
             jobName + " (" + std::to_string(st.st_size) + " bytes)");
    d_.NotifyLocked(p->name, PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_WRITE_JOB);
    return true;
}

}  // namespace

int PrintSpooler::Impl::PollFolder(const fs::path& folder) {
    return FolderPass(*this, folder).Run();
}

void PrintSpooler::WatchSpoolFolder(const std::string& folder) {
    if (impl_->folderWatcher.joinable()) {
        return;
    }
    Impl* d = impl_.get();
    impl_->folderWatcher = std::thread([d, folder] {
        std::unique_lock lock(d->mu);
        while (!d->stop) {
            lock.unlock();
            {
                std::lock_guard pass(d->folderMu);
                d->PollFolder(folder);
            }
            lock.lock();
            d->cv.wait_for(lock, std::chrono::seconds(1), [d] { return d->stop.load(); });
        }
    });
}

void PrintSpooler::JudgeJobFilesByStillness() {
    std::lock_guard pass(impl_->folderMu);
    impl_->stillnessOnly = true;
}

std::uint64_t PrintSpooler::PrinterNameComparisons() const {
    std::lock_guard lock(impl_->mu);
    return impl_->nameComparisons;
}

HandOver PrintSpooler::Impl::HandOverJob(const SpooledJob& job, const PortWriter& writer) {
    if (job.keptAs.empty()) {
        const std::span<const std::uint8_t> all(job.bytes);
        std::size_t at = 0;
        do {
            if (stop) {
                return HandOver::kStopped;
            }
            const auto block = all.subspan(at, std::min(kHandOverBlock, all.size() - at));
            if (!writer(block)) {
                return HandOver::kRefused;
            }
            at += block.size();
        } while (at < all.size());
        return HandOver::kPrinted;
    }
    const Fd fd(::open(job.keptAs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) {
            DebugLog("Spooler : " + job.keptAs + " cannot be opened : " + ErrnoText(errno));
            return HandOver::kRefused;
        }
        runtime::Notice("spool folder: " + job.keptAs + " is gone: the job \"" + job.document +
                        "\" kept in it is dropped");
        DebugLog("Spooler : " + job.keptAs + " is gone : job dropped");
        return HandOver::kGone;
    }
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(job.size, 1, kHandOverBlock)));
    bool first = true;
    for (;;) {
        if (stop) {
            return HandOver::kStopped;
        }
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            DebugLog("Spooler : " + job.keptAs + " cannot be read : " + ErrnoText(errno));
            return HandOver::kRefused;
        }
        if (n == 0 && !first) {
            return HandOver::kPrinted;
        }
        if (!writer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
            return HandOver::kRefused;
        }
        if (n == 0) {
            return HandOver::kPrinted;
        }
        first = false;
    }
}

void PrintSpooler::Impl::ForgetKept(const SpooledJob& job) {
    if (job.keptAs.empty()) {
        return;
    }
    // The bytes first: an info without its job is tidied away at the next start.
    ::unlink(job.keptAs.c_str());
    if (const std::string info = InfoPathOf(job.keptAs); !info.empty()) {
        ::unlink(info.c_str());
    }
}

}  // namespace win
