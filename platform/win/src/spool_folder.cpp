// The spool folder: printers from its printers file, jobs from jobs/PRINTER/, taken once complete and kept in
// the spooler's own queue/ until their last byte has reached the printer's port, queued again by the next
// run.
//
// A job file is complete once no program has it open for writing. Linux tells that through a read lease,
// which it grants only then; the lease is held while the file is moved into the queue and looked at last, so
// a program that opens it meanwhile is seen (the lease breaks) and the file goes back. Where no lease can be
// had (a file system without leases, a file of another user) a file is complete once its size and times have
// held still for a while and no program is seen to have it open: the kernel's notes on the watched folders
// tell every open and close made since the folder was first watched. Taking a job moves the file and never
// reads it: its bytes are read block by block only while they are handed to the port, and the spooler's end
// is seen between blocks.
//
// queue/ is trusted no more than jobs/: what is moved there is checked to be the very file that was looked
// at, records are made only under names nothing has, only the spooler's own names and numbers count, and a
// kept job that is no longer the regular file it was kept as is set aside, said, and passed over.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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

bool OpenWatch::Watch(int dir, const std::string& where) {
    if (!started_) {
        started_ = true;
        fd_ = runtime::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd_) {
            trouble_ = std::strerror(errno);
        }
    }
    if (!fd_) {
        return false;
    }
    // The folder the pass has open, not whatever its name leads to now.
    const std::string path = "/proc/self/fd/" + std::to_string(dir);
    const int watch = ::inotify_add_watch(
        fd_.get(), path.c_str(), IN_OPEN | IN_CLOSE | IN_MOVE | IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (watch < 0) {
        trouble_ = std::strerror(errno);
        return false;
    }
    const auto [it, added] = folders_.try_emplace(watch, where);
    if (!added && it->second != where) {
        Forget(it->second);  // the folder was renamed: what was known under its old name is gone
        it->second = where;
    }
    return true;
}

void OpenWatch::Drain() {
    if (!fd_) {
        return;
    }
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event e{};
            std::memcpy(&e, buffer + at, sizeof e);
            const char* name = buffer + at + sizeof e;
            at += sizeof e + e.len;
            if ((e.mask & IN_Q_OVERFLOW) != 0) {
                // Notes were lost: nothing known of any open holds any more.
                opens_.clear();
                moving_.clear();
                movedAway_.clear();
                continue;
            }
            const auto folder = folders_.find(e.wd);
            if (folder == folders_.end()) {
                continue;
            }
            if ((e.mask & IN_IGNORED) != 0) {
                Forget(folder->second);
                folders_.erase(folder);
                continue;
            }
            if (e.len == 0 || (e.mask & IN_ISDIR) != 0 || at > static_cast<std::size_t>(n)) {
                continue;
            }
            const std::string file = folder->second + "/" + std::string(name, ::strnlen(name, e.len));
            if ((e.mask & IN_OPEN) != 0) {
                ++opens_[file];
            }
            if ((e.mask & IN_CLOSE) != 0) {
                if (const auto it = opens_.find(file); it != opens_.end() && --it->second <= 0) {
                    opens_.erase(it);
                }
            }
            if ((e.mask & IN_MOVED_FROM) != 0) {
                const auto it = opens_.find(file);
                const int open = it == opens_.end() ? 0 : it->second;
                if (it != opens_.end()) {
                    opens_.erase(it);
                }
                moving_[e.cookie] = open;
                movedAway_[file] = open;
            }
            if ((e.mask & IN_MOVED_TO) != 0) {
                const auto moved = moving_.find(e.cookie);
                if (moved != moving_.end() && moved->second > 0) {
                    opens_[file] = moved->second;
                } else {
                    opens_.erase(file);  // from outside the watched folders: its opens are not known
                }
                if (moved != moving_.end()) {
                    moving_.erase(moved);
                }
            }
            if ((e.mask & IN_DELETE) != 0) {
                opens_.erase(file);
            }
        }
    }
    moving_.clear();  // the other half of a rename not seen by now took the file out of the watched folders
}

int OpenWatch::Opens(const std::string& file) const {
    const auto it = opens_.find(file);
    return it == opens_.end() ? 0 : it->second;
}

std::optional<int> OpenWatch::TakeOpensWhenMoved(const std::string& file) {
    const auto it = movedAway_.find(file);
    const std::optional<int> open = it == movedAway_.end() ? std::nullopt : std::optional<int>(it->second);
    movedAway_.clear();  // each take reads its own move right after it: the others are past
    return open;
}

void OpenWatch::Carry(const std::string& file, int opens) {
    if (opens > 0) {
        opens_[file] = opens;
    }
}

void OpenWatch::Forget(const std::string& folder) {
    const std::string prefix = folder + "/";
    std::erase_if(opens_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    std::erase_if(movedAway_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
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

// "00000000000000000042.job": numbered so that the names sort in the order the jobs were taken. A number
// found in queue/ is the spooler's only up to kLastFoundKept, which leaves room for as many takes again after
// it; the numbers given never pass kLastKept, so they never wrap to ones in use.
constexpr std::size_t kKeptDigits = 20;
constexpr std::uint64_t kLastFoundKept = (std::uint64_t{1} << 63) - 1;
constexpr std::uint64_t kLastKept = ~std::uint64_t{0} - 1;
// How many numbers a take tries when the next ones are held by files it did not make.
constexpr int kNumberTries = 16;
// What is set aside in queue/ gets this ending (and a number when that name is taken).
constexpr std::string_view kSetAside = ".set-aside";
constexpr int kAsideTries = 100;
// How many names a job that cannot go back under its own tries before it is kept as it is.
constexpr int kPutBackTries = 100;

std::string KeptName(std::uint64_t number, std::string_view ending) {
    char digits[kKeptDigits + 4];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return std::string(digits) + std::string(ending);
}

// The number of one of the spooler's own names, and of nothing else ("5.job" is none).
std::optional<std::uint64_t> KeptNumber(std::string_view name, std::string_view ending) {
    if (name.size() != kKeptDigits + ending.size() || !name.ends_with(ending)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(0, kKeptDigits);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (kLastFoundKept - digit) / 10) {
            return std::nullopt;
        }
        n = n * 10 + digit;
    }
    return n == 0 ? std::nullopt : std::optional<std::uint64_t>(n);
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

bool Transient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

// Makes the record `name` in queue/ holding `text`, never over anything already there: 0, or the error
// (EEXIST when the name is taken) with `failure` saying which step failed. What a failed write made is
// removed.
int CreateRecord(int queue, const std::string& name, std::string_view text, std::string& failure) {
    Fd fd(::openat(queue, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int error = errno;
        failure = "cannot create " + std::string(kQueueFolder) + "/" + name + ": " + ErrnoText(error);
        return error;
    }
    const auto failed = [&](const char* step, int error) {
        failure = std::string(step) + " " + kQueueFolder + "/" + name + ": " + ErrnoText(error);
        fd = Fd();
        ::unlinkat(queue, name.c_str(), 0);
        return error;
    };
    if (!runtime::WriteAll(fd.get(), text)) {
        return failed("cannot write", errno);
    }
    if (::fsync(fd.get()) != 0) {
        return failed("cannot sync", errno);
    }
    if (::close(fd.release()) != 0) {
        return failed("cannot close", errno);
    }
    return 0;
}

// Moves `name` in queue/ out of the spooler's way, as "<name>.set-aside" (or "-2" ... when that is taken):
// the name it has now, empty (errno set) when it could not be moved.
std::string SetAsideAt(int queue, const std::string& name) {
    for (int k = 1; k <= kAsideTries; ++k) {
        const std::string aside = name + std::string(kSetAside) + (k == 1 ? "" : "-" + std::to_string(k));
        if (::renameat2(queue, name.c_str(), queue, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno != EEXIST) {
            return {};
        }
    }
    return {};
}

// Sets the kept job `jobName` in queue/ aside with its record, and says so once on standard error and in the
// trace: `what` it was kept as and `why` it cannot be printed.
void SetAsideKept(int queue, const std::string& jobName, const std::string& what, const std::string& why) {
    const std::string aside = SetAsideAt(queue, jobName);
    const int error = errno;
    const std::string infoName = InfoPathOf(jobName);
    if (!infoName.empty()) {
        SetAsideAt(queue, infoName);
    }
    const std::string text =
        std::string(kQueueFolder) + "/" + jobName + ", " + what + ", " + why +
        (aside.empty() ? ": it cannot be moved aside (" + ErrnoText(error) + "), and is no longer printed"
                       : ": it is set aside as " + std::string(kQueueFolder) + "/" + aside +
                             ", and the jobs after it go on");
    runtime::Notice("spool folder: " + text);
    DebugLog("Spooler : " + text);
}

// What a file in the queue is, when it is no longer the regular file kept there.
std::string WhatItIsNow(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "is a link now";
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a folder now";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file now (a FIFO, a socket or a device)";
    }
    return "is another file now than the one kept";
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

std::optional<std::uint64_t> PrintSpooler::Impl::NextKeptNumber() {
    std::lock_guard lock(mu);
    if (nextKept > kLastKept) {
        return std::nullopt;
    }
    return nextKept++;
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
        const auto temporary = name.find(".tmp-");
        if (temporary != std::string::npos &&
            KeptNumber(std::string_view(name).substr(0, temporary), ".info")) {
            ::unlinkat(queue.get(), name.c_str(),
                       0);  // a take of an earlier version that ended before its rename
        } else if (name.find(kSetAside) != std::string::npos) {
            continue;  // set aside by an earlier run, which said so
        } else if (const auto info = KeptNumber(name, ".info")) {
            found[*info].info = true;
        } else if (const auto job = KeptNumber(name, ".job")) {
            found[*job].job = true;
        } else {
            notes.Refuse(
                std::string(kQueueFolder) + "/" + name,
                "is no job of the spooler (whose names are numbers of 20 digits below 2^63 with .job or "
                ".info): it is left alone");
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
        // Opened as a job file is taken: never waiting on a FIFO, never through a link.
        const Fd fd(::openat(queue.get(), jobName.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        const int openError = fd ? 0 : errno;
        struct stat st {};
        if (openError == ENOENT) {
            continue;
        }
        if (openError != 0 && Transient(openError)) {
            notes.Refuse(where,
                         "cannot be opened now (" + ErrnoText(openError) + "): it waits for the next start");
            continue;
        }
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            SetAsideKept(queue.get(), jobName, "kept for the job \"" + document + "\" of " + printer,
                         fd                   ? WhatItIsNow(st)
                         : openError == ELOOP ? "is a link now"
                                              : "cannot be opened (" + ErrnoText(openError) + ")");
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
        job.keptDevice = static_cast<std::uint64_t>(st.st_dev);
        job.keptInode = static_cast<std::uint64_t>(st.st_ino);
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
    // Whether no program writes it any more: under a lease (`leased`), or where none can be had, having held
    // still long enough with no open of it seen.
    bool WrittenToTheEnd(int fd, const struct stat& st, const std::string& where, bool& leased);
    bool OpenQueue();
    // Makes the job's record under the next free number and moves the job file next to it: the number, none
    // (said) when the file stays where it is.
    std::optional<std::uint64_t> MoveIntoQueue(int dir, const std::string& name, const std::string& where,
                                               const std::string& printer);
    // Whether the thing now at `jobName` in queue/ is the file looked at (`st`).
    bool IsTheFileLookedAt(const std::string& jobName, const struct stat& st);
    // Whether a program opened the job while it moved: its lease broke, or, without one, an open of it other
    // than the take's own was seen before the move. `opens` is then what the watch saw open.
    bool OpenedWhileMoved(int fd, bool leased, const std::string& where, int& opens);
    // Moves what was moved back into the printer's folder, under its name or, when a new file has that name,
    // under a name of its own; false when it cannot go back. The record goes.
    bool PutBack(int dir, const std::string& name, const std::string& where, std::uint64_t number, int opens);
    // Something else than the file looked at was moved: back it goes, or aside when it cannot.
    void ReturnStranger(int dir, const std::string& name, const std::string& where, std::uint64_t number);
    // The job goes back, to be taken again later, for `why`; a job that cannot go back is kept and printed.
    bool Undo(int dir, const std::string& name, const std::string& where, const std::string& printer,
              std::uint64_t number, const std::string& why, int fd, int opens);
    bool Enqueue(const std::string& printer, const std::string& name, const std::string& where,
                 std::uint64_t number, const struct stat& st);

    PrintSpooler::Impl& d_;
    const fs::path& folder_;
    Fd queue_;
    bool watched_ = false;        // opens in the current printer's folder are watched
    std::set<std::string> seen_;  // the job files looked at: what is known of the others is forgotten
};

int FolderPass::Run() {
    int taken = 0;
    d_.opens.Drain();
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
        watched_ = d_.opens.Watch(dir.get(), where);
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
    const auto number = MoveIntoQueue(dir, name, where, printer);
    if (!number) {
        return false;
    }
    if (!IsTheFileLookedAt(KeptName(*number, ".job"), st)) {
        ReturnStranger(dir, name, where, *number);
        return false;
    }
    if (::fsync(queue_.get()) != 0) {
        return Undo(dir, name, where, printer, *number,
                    "cannot be kept: the queue folder cannot be synced: " + ErrnoText(errno), fd.get(), 0);
    }
    // Looked at last: an open for writing up to this moment is seen.
    if (int opens = 0; OpenedWhileMoved(fd.get(), leased, where, opens)) {
        if (PutBack(dir, name, where, *number, opens)) {
            d_.notes.Note(where, "is still being written: it is taken once its writer has closed it");
            return false;
        }
        runtime::Notice("spool folder: " + where +
                        " was opened by a program while it was taken and cannot go back: "
                        "it is kept and printed as it is then");
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) {
        return Undo(dir, name, where, printer, *number, "cannot be kept: " + ErrnoText(errno), fd.get(), 0);
    }
    if (leased) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    }
    d_.still.erase(where);
    return Enqueue(printer, name, where, *number, now);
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
    if (!watched_) {
        d_.notes.Refuse(where, "cannot be leased, and opens of it cannot be watched (" + d_.opens.Trouble() +
                                   "): it is taken once it has held still for " +
                                   std::to_string(kUnchangedMs / 1000) + " s");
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
    if (d_.opens.Opens(where) > 0) {
        // Still open in a program seen opening it, which may write more: its stillness counts from its close.
        it->second.sinceMs = now.sinceMs;
        d_.notes.Note(where, "is open in a program: it is taken once that has closed it");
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

std::optional<std::uint64_t> FolderPass::MoveIntoQueue(int dir, const std::string& name,
                                                       const std::string& where, const std::string& printer) {
    const std::string text = InfoText(printer, name);
    // A number whose names are taken (by files the spooler did not make there) is passed over, never written
    // over.
    for (int tries = 0; tries < kNumberTries; ++tries) {
        const auto number = d_.NextKeptNumber();
        if (!number) {
            d_.notes.Refuse(where, "cannot be kept: the queue's numbers are used up: it is left where it is");
            return std::nullopt;
        }
        const std::string infoName = KeptName(*number, ".info");
        const std::string jobName = KeptName(*number, ".job");
        struct stat st {};
        if (::fstatat(queue_.get(), jobName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        std::string failure;
        if (const int error = CreateRecord(queue_.get(), infoName, text, failure); error == EEXIST) {
            continue;
        } else if (error != 0) {
            d_.notes.Refuse(where, "cannot be kept: " + failure + ": it is left where it is");
            return std::nullopt;
        }
        if (::renameat2(dir, name.c_str(), queue_.get(), jobName.c_str(), RENAME_NOREPLACE) == 0) {
            return number;
        }
        const int error = errno;
        ::unlinkat(queue_.get(), infoName.c_str(), 0);
        if (error == EEXIST) {
            continue;
        }
        if (error != ENOENT) {
            d_.notes.Refuse(where, error == EXDEV
                                       ? "is on another file system than the spool folder's queue: it "
                                         "is left where it is"
                                       : "cannot be moved into " + std::string(kQueueFolder) + ": " +
                                             ErrnoText(error) + ": it is left where it is");
        }
        return std::nullopt;
    }
    d_.notes.Refuse(where,
                    "cannot be kept: the queue holds files under the numbers it would take: it is left "
                    "where it is");
    return std::nullopt;
}

bool FolderPass::IsTheFileLookedAt(const std::string& jobName, const struct stat& st) {
    struct stat moved {};
    return ::fstatat(queue_.get(), jobName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
           moved.st_dev == st.st_dev && moved.st_ino == st.st_ino;
}

bool FolderPass::OpenedWhileMoved(int fd, bool leased, const std::string& where, int& opens) {
    if (leased) {
        return ::fcntl(fd, F_GETLEASE) != F_RDLCK;
    }
    if (!watched_) {
        return false;
    }
    d_.opens.Drain();
    const std::optional<int> seen = d_.opens.TakeOpensWhenMoved(where);
    // The take's own open is one of them; a move the watch did not see tells nothing, and the job waits.
    opens = seen.value_or(0);
    return !seen || *seen > 1;
}

bool FolderPass::PutBack(int dir, const std::string& name, const std::string& where, std::uint64_t number,
                         int opens) {
    const std::string jobName = KeptName(number, ".job");
    for (int k = 0; k < kPutBackTries; ++k) {
        const std::string back = k == 0   ? name
                                 : k == 1 ? name + "-" + std::to_string(number)
                                          : name + "-" + std::to_string(number) + "-" + std::to_string(k);
        if (::renameat2(queue_.get(), jobName.c_str(), dir, back.c_str(), RENAME_NOREPLACE) == 0) {
            ::unlinkat(queue_.get(), KeptName(number, ".info").c_str(), 0);
            const std::string at = where.substr(0, where.size() - name.size()) + back;
            d_.opens.Carry(at, opens);
            if (k > 0) {
                d_.notes.Note(where, "is back as " + at + ", its name being taken meanwhile");
            }
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return false;
}

void FolderPass::ReturnStranger(int dir, const std::string& name, const std::string& where,
                                std::uint64_t number) {
    d_.notes.Note(where, "was replaced while it was taken: what came in its place is looked at anew");
    if (!PutBack(dir, name, where, number, 0)) {
        SetAsideKept(queue_.get(), KeptName(number, ".job"), "moved there from " + where,
                     "is not the file that was looked at, and cannot go back");
    }
}

bool FolderPass::Undo(int dir, const std::string& name, const std::string& where, const std::string& printer,
                      std::uint64_t number, const std::string& why, int fd, int opens) {
    if (PutBack(dir, name, where, number, opens)) {
        d_.notes.Refuse(where, why + ": it is left where it is");
        return false;
    }
    runtime::Notice("spool folder: " + where + " " + why + ", and cannot go back: it is kept and printed");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    return Enqueue(printer, name, where, number, st);
}

bool FolderPass::Enqueue(const std::string& printer, const std::string& name, const std::string& where,
                         std::uint64_t number, const struct stat& st) {
    const std::string jobName = KeptName(number, ".job");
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
    job.keptDevice = static_cast<std::uint64_t>(st.st_dev);
    job.keptInode = static_cast<std::uint64_t>(st.st_ino);
    p->jobs.push_back(std::move(job));
    DebugLog("Spooler : " + where + " taken for " + p->name + " as " + std::string(kQueueFolder) + "/" +
             jobName + " (" + std::to_string(st.st_size) + " bytes)");
    d_.NotifyLocked(p->name, PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_WRITE_JOB);
    return true;
}

}  // namespace

int PrintSpooler::Impl::PollFolder(const fs::path& folder) {
    {
        std::lock_guard lock(mu);
        if (TakeFailureLocked("pass", folder.string()) != ERROR_SUCCESS) {
            throw std::bad_alloc();
        }
    }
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
            // A pass that fails (memory running out) must not end the program: the folder is looked at again
            // at the next pass.
            std::string error;
            try {
                std::lock_guard pass(d->folderMu);
                d->PollFolder(folder);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "an unknown error";
            }
            if (!error.empty()) {
                DebugLog("Spooler : a pass over " + folder + " ended in " + error);
                if (!d->toldWatcherError.exchange(true)) {
                    runtime::Notice("spool folder: a pass over " + folder + " ended in an error (" + error +
                                    "): the folder is looked at again each second");
                }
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
    // Opened as a job file is taken, never waiting on a FIFO nor following a link; it must still be the file
    // that was kept, or it is set aside so that it holds up no later job.
    const fs::path kept(job.keptAs);
    const Fd fd(::open(job.keptAs.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    const int openError = fd ? 0 : errno;
    struct stat st {};
    std::string why;
    if (openError == ENOENT) {
        runtime::Notice("spool folder: " + job.keptAs + " is gone: the job \"" + job.document +
                        "\" kept in it is dropped");
        DebugLog("Spooler : " + job.keptAs + " is gone : job dropped");
        return HandOver::kGone;
    }
    if (openError != 0 && Transient(openError)) {
        DebugLog("Spooler : " + job.keptAs + " cannot be opened : " + ErrnoText(openError));
        return HandOver::kRefused;
    }
    if (openError != 0) {
        why = openError == ELOOP ? "is a link now" : "cannot be opened (" + ErrnoText(openError) + ")";
    } else if (::fstat(fd.get(), &st) != 0) {
        DebugLog("Spooler : " + job.keptAs + " cannot be looked at : " + ErrnoText(errno));
        return HandOver::kRefused;
    } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != job.keptDevice ||
               static_cast<std::uint64_t>(st.st_ino) != job.keptInode) {
        why = WhatItIsNow(st);
    }
    if (!why.empty()) {
        const Fd queue(::open(kept.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        SetAsideKept(queue.get(), kept.filename().string(), "kept for the job \"" + job.document + "\"", why);
        return HandOver::kSetAside;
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
