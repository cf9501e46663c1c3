#pragma once
// The print spooler's state, shared by its calls (print_spooler.cpp) and its spool folder with the jobs it
// keeps on disk (spool_folder.cpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "runtime/files.h"
#include "runtime/sync.h"
#include "win/print_spooler.h"

namespace win {

namespace spooler {

bool HasControl(std::string_view text);
std::string Upper(std::string_view text);
bool SameName(std::string_view a, std::string_view b);

struct OpenHandle {
    std::string printer;  // empty for a monitor
    std::string monitor;  // the monitor of a transceiver handle
    DWORD granted = 0;
};

struct ChangeHandle {
    std::string printer;
    DWORD filter = 0;
    DWORD pending = 0;
    std::shared_ptr<runtime::Event> signal = std::make_shared<runtime::Event>(true, false);
};

// Equality of upper-cased printer names that counts how often names are compared, so that the cost of
// finding printers can be read.
struct CountedNameEqual {
    std::uint64_t* comparisons = nullptr;
    bool operator()(const std::string& a, const std::string& b) const {
        ++*comparisons;
        return a == b;
    }
};

// What the spool folder's passes said: each refusal (and each note of a file still being written) is said
// once, and said again only after a pass in which it no longer held.
class OnceNotes {
  public:
    // On standard error and in the trace.
    void Refuse(const std::string& what, const std::string& why);
    // In the trace only.
    void Note(const std::string& what, const std::string& why);
    void EndPass();

  private:
    bool FirstTime(const std::string& what, const std::string& why);
    std::map<std::string, std::string> said_;
    std::map<std::string, std::string> now_;
};

// A job file's size and times as last seen, and since when they have held still (where no lease can tell
// whether a program still writes it).
struct StillFile {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds
    std::uint64_t sinceMs = 0;
    bool operator==(const StillFile& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
               changed == o.changed;
    }
};

// Which programs have the job files of the watched jobs/NAME folders open, as far as the kernel's notes on
// those folders tell (inotify): where no lease can be had, they say whether a file is still open in a program
// that may write it. Opens made before a folder was first watched are not known.
class OpenWatch {
  public:
    // Watches the open folder `dir`, whose files are named "`where`/FILE"; false when it cannot be watched.
    bool Watch(int dir, const std::string& where);
    // Reads the notes that have come.
    void Drain();
    // The opens of "jobs/NAME/FILE" not yet closed again.
    int Opens(const std::string& file) const;
    // The opens of the file not closed when it last left that name (the next move reads it once); none when
    // its move was not seen.
    std::optional<int> TakeOpensWhenMoved(const std::string& file);
    // Opens of the file now at that name (put back by the spooler) that the watch cannot see any more.
    void Carry(const std::string& file, int opens);
    // Why watching is impossible; empty when it works.
    const std::string& Trouble() const { return trouble_; }

  private:
    void Forget(const std::string& folder);
    runtime::UniqueFd fd_;
    bool started_ = false;
    std::string trouble_;
    std::map<int, std::string> folders_;  // watch -> "jobs/NAME"
    std::map<std::string, int> opens_;
    std::map<std::uint32_t, int> moving_;  // a rename's cookie -> the opens of the file it moves
    std::map<std::string, int> movedAway_;
};

// How handing a job to its port's writer ended: printed, refused by the writer, stopped by the spooler's end,
// its file gone, or its file no longer the job's (set aside, so that the printer's next job goes on).
enum class HandOver { kPrinted, kRefused, kStopped, kGone, kSetAside };

}  // namespace spooler

struct PrintSpooler::Impl {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<SpooledPrinter> printers;
    std::uint64_t nameComparisons = 0;
    // Upper-cased printer name -> place in `printers` (printers are never removed).
    std::unordered_map<std::string, std::size_t, std::hash<std::string>, spooler::CountedNameEqual>
        printerIndex{16, std::hash<std::string>{}, spooler::CountedNameEqual{&nameComparisons}};
    std::vector<PORT_INFO_2> ports;
    std::map<std::string, PORT_DATA_1> tcpIpPorts;  // by upper-cased port name
    std::map<std::string, DWORD> allowed;           // by upper-cased printer name
    std::map<std::string, int> growAfterSize;       // by upper-cased printer name
    std::map<std::string, PortWriter> writers;      // by upper-cased port name
    std::map<std::string, std::uint64_t> writerGeneration;
    std::map<DWORD, std::uint64_t> failedOnGeneration;  // job id -> the writer generation it failed on
    std::map<HANDLE, spooler::OpenHandle> handles;
    std::map<HANDLE, spooler::ChangeHandle> changes;
    std::vector<std::string> controls;
    std::vector<std::string> printed;
    std::vector<std::tuple<std::string, std::string, DWORD>> failures;  // call, upper-cased name, error
    HANDLE nextHandle = 0x7A000000;
    DWORD nextJob = 1;
    std::atomic<bool> stop{false};
    std::thread worker;
    std::thread folderWatcher;
    // An error that ended a job's hand-over, the worker or a pass over the folder is said once each.
    std::atomic<bool> toldWorkerError{false};
    std::atomic<bool> toldWorkerRestart{false};
    std::atomic<bool> toldWatcherError{false};

    // The spool folder. `folderMu` makes its passes one at a time and guards what only they use.
    std::mutex folderMu;
    std::uint64_t nextKept = 1;  // under `mu`: the number of the next job kept on disk
    spooler::OnceNotes notes;
    std::map<std::string, spooler::StillFile> still;
    spooler::OpenWatch opens;
    bool stillnessOnly = false;

    SpooledPrinter* FindPrinter(std::string_view name) {
        const auto it = printerIndex.find(spooler::Upper(name));
        return it == printerIndex.end() ? nullptr : &printers[it->second];
    }
    const PORT_INFO_2* FindPort(std::string_view name) const {
        for (const auto& p : ports) {
            if (spooler::SameName(p.pPortName, name)) {
                return &p;
            }
        }
        return nullptr;
    }
    // The number of the next job kept on disk; none once the numbers are used up (they never wrap).
    std::optional<std::uint64_t> NextKeptNumber();
    void NotifyLocked(const std::string& printer, DWORD bits) {
        for (auto& [h, c] : changes) {
            if (spooler::SameName(c.printer, printer) && (c.filter & bits) != 0) {
                c.pending |= c.filter & bits;
                c.signal->Set();
            }
        }
        cv.notify_all();
    }
    DWORD TakeFailureLocked(std::string_view call, std::string_view name);
    bool AddPortLocked(const std::string& name, std::string_view monitor, std::string_view description);
    bool NextJobLocked(std::string& printer, SpooledJob& job, PortWriter& writer, std::uint64_t& generation);
    void Run();
    void Serve();

    // spool_folder.cpp: the job's bytes to the writer block by block, the end seen between blocks. A kept job
    // is opened without blocking and must still be the regular file it was kept as; what is not is set aside.
    spooler::HandOver HandOverJob(const SpooledJob& job, const PortWriter& writer);
    spooler::HandOver HandOverCaught(const SpooledJob& job, const PortWriter& writer);
    // Removes the files of a job kept on disk (nothing for a job held in memory).
    static void ForgetKept(const SpooledJob& job);
    // The jobs kept in the folder's queue by an earlier run, queued again in the order they were taken.
    void LoadKeptJobs(const std::filesystem::path& folder);
    int PollFolder(const std::filesystem::path& folder);
};

}  // namespace win
