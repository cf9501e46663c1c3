// The spool folder as a user fills it: a job file is taken only once its writer has closed it (or, without
// leases, once it has held still), moved into the spooler's own queue and kept there until its last byte has
// reached the port, so that the next spooler prints what an earlier one left, in its order; what is refused
// is said once with the file and why; a job reaches its port in blocks and the spooler's end is seen between
// them; finding printers costs the same whatever their number; the printers file is read only when it is a
// regular file within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/trace.h"
#include "test_support/hex.h"
#include "test_support/scratch.h"
#include "test_support/stderr_capture.h"
#include "test_support/sync_faults.h"
#include "test_support/thread_state.h"
#include "test_support/wait.h"
#include "win/print_spooler.h"

namespace {

using namespace std::chrono_literals;
using namespace win;
namespace fs = std::filesystem;
using test_support::Pattern;

void WriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const fs::path& path, const std::string& text) {
    WriteFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Sets a file's modification time to `second` seconds after the epoch.
void SetModified(const fs::path& path, int second) {
    const timespec times[2] = {{second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> FilesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

int TraceLinesWith(const runtime::TraceCapture& trace, const std::string& fragment) {
    int n = 0;
    for (const auto& line : trace.Lines()) {
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

// What a port's device received, taken from the spooler's worker.
struct Received {
    std::mutex mu;
    std::vector<std::uint8_t> bytes;
    PortWriter Writer() {
        return [this](std::span<const std::uint8_t> b) {
            std::lock_guard lock(mu);
            bytes.insert(bytes.end(), b.begin(), b.end());
            return true;
        };
    }
    std::vector<std::uint8_t> Bytes() {
        std::lock_guard lock(mu);
        return bytes;
    }
};

class SpoolFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        WriteText(folder / "printers", "Laser = USB001\nOffice = USB002\n");
        fs::create_directories(folder / "jobs" / "Laser");
        fs::create_directories(folder / "jobs" / "Office");
    }
    std::string Root() const { return folder.path().string(); }
    fs::path Job(const std::string& printer, const std::string& name) const {
        return folder / "jobs" / printer / name;
    }
    static bool Exists(const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    test_support::ScratchFolder folder;
};

TEST_F(SpoolFolder, AJobFileIsTakenOnlyOnceItsWriterHasClosedItAndIsMovedNeverCopied) {
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    runtime::TraceCapture trace;
    const auto first = Pattern(512 << 10, 1);
    const auto second = Pattern(512 << 10, 2);
    const fs::path slow = Job("Laser", "slow.prn");

    // A program writes the first half and keeps the file open while it works on the second.
    const int fd = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
    EXPECT_TRUE(Exists(slow));
    EXPECT_EQ(spooler.QueueLength("Laser"), 0U);
    EXPECT_EQ(TraceLinesWith(trace, "jobs/Laser/slow.prn is still being written"), 1) << "said once";
    ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(::close(fd), 0);
    // A file under a name that begins with '.' is one still being written, however whole it looks.
    WriteText(Job("Laser", ".part.prn"), "unfinished");

    struct stat written {};
    ASSERT_EQ(::stat(slow.c_str(), &written), 0);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 1);
    EXPECT_FALSE(Exists(slow));
    EXPECT_TRUE(Exists(Job("Laser", ".part.prn")));
    const auto jobs = spooler.Printers()[0].jobs;
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].document, "slow.prn");
    EXPECT_EQ(jobs[0].size, first.size() + second.size());
    struct stat kept {};
    ASSERT_EQ(::stat(jobs[0].keptAs.c_str(), &kept), 0) << jobs[0].keptAs;
    EXPECT_EQ(kept.st_ino, written.st_ino) << "the take moves the file: it reads none of it";

    Received port;
    spooler.SetPortWriter("USB001", port.Writer());
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }, 20s));
    std::vector<std::uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    EXPECT_TRUE(port.Bytes() == whole) << "received " << port.Bytes().size() << " of " << whole.size();
    EXPECT_TRUE(FilesIn(folder / "queue").empty()) << "a printed job leaves the disk";
}

TEST_F(SpoolFolder, WithoutLeasesAJobFileIsTakenOnceItHasHeldStillAndIsClosed) {
    runtime::VirtualClock clock;
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    spooler.JudgeJobFilesByStillness();
    const fs::path job = Job("Office", "memo.txt");
    WriteText(job, "first part\n");
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0) << "first seen";
    clock.Advance(kUnchangedMs - 1);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0) << "not yet still long enough";
    {
        std::ofstream more(job, std::ios::app);
        more << "second part\n";
    }
    clock.Advance(kUnchangedMs);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0) << "it changed: the wait starts again";
    clock.Advance(kUnchangedMs);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 1);
    ASSERT_EQ(spooler.QueueLength("Office"), 1U);
    EXPECT_EQ(spooler.Printers()[1].jobs[0].size, std::string("first part\nsecond part\n").size());

    // A program (of another user, say, whose writing no lease tells) pauses longer than that with the file
    // open: it is taken only once closed and still since.
    const fs::path slow = Job("Office", "slow.txt");
    const int fd = ::open(slow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "begun\n", 6), 6);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0) << "taken while open, pass " << pass;
        clock.Advance(kUnchangedMs);
    }
    ASSERT_EQ(::write(fd, "ended\n", 6), 6);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0) << "it changed";
    clock.Advance(kUnchangedMs);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 1);
    ASSERT_EQ(spooler.QueueLength("Office"), 2U);
    EXPECT_EQ(spooler.Printers()[1].jobs[1].size, 12U);
}

TEST_F(SpoolFolder, KeptJobsOutliveTheSpoolerAndPrintInTheirOrderAtTheNextStart) {
    const auto a = Pattern(3000, 1), b = Pattern(70000, 2), c = Pattern(5, 3), o = Pattern(100, 4);
    // Written in the order a, c, b: their names say otherwise.
    WriteFile(Job("Laser", "a.prn"), a);
    WriteFile(Job("Laser", "b.prn"), b);
    WriteFile(Job("Laser", "c.prn"), c);
    WriteFile(Job("Office", "o.prn"), o);
    SetModified(Job("Laser", "a.prn"), 1000);
    SetModified(Job("Laser", "c.prn"), 2000);
    SetModified(Job("Laser", "b.prn"), 3000);
    {
        // No device is connected: the jobs wait, and the program ends.
        PrintSpooler first;
        ASSERT_TRUE(first.LoadSpoolFolder(Root()));
        EXPECT_EQ(first.PollSpoolFolder(Root()), 4);
    }
    EXPECT_TRUE(FilesIn(folder / "jobs" / "Laser").empty());
    EXPECT_EQ(FilesIn(folder / "queue").size(), 8U) << "each job and what it is";
    // A take that ended before its move leaves what the job is without the job: it is tidied away. What the
    // spooler did not write is left alone.
    WriteText(folder / "queue" / "00000000000000000099.info", "printer Laser\ndocument lost.prn\n");
    WriteText(folder / "queue" / "notes.txt", "mine");

    PrintSpooler next;
    ASSERT_TRUE(next.LoadSpoolFolder(Root()));
    EXPECT_FALSE(Exists(folder / "queue" / "00000000000000000099.info"));
    EXPECT_TRUE(Exists(folder / "queue" / "notes.txt"));
    std::vector<std::string> documents;
    const auto printers = next.Printers();
    for (const auto& j : printers[0].jobs) {
        documents.push_back(j.document);
    }
    EXPECT_EQ(documents, (std::vector<std::string>{"a.prn", "c.prn", "b.prn"}));
    ASSERT_EQ(next.QueueLength("Office"), 1U);
    const std::string officeKept = next.Printers()[1].jobs[0].keptAs;

    // Laser's device takes everything; Office's refuses: a job its port did not take stays on the disk.
    Received laser;
    std::atomic<int> refusals{0};
    next.SetPortWriter("USB001", laser.Writer());
    next.SetPortWriter("USB002", [&](std::span<const std::uint8_t>) {
        ++refusals;
        return false;
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return next.QueueLength("Laser") == 0; }, 20s));
    std::vector<std::uint8_t> inOrder = a;
    inOrder.insert(inOrder.end(), c.begin(), c.end());
    inOrder.insert(inOrder.end(), b.begin(), b.end());
    EXPECT_TRUE(laser.Bytes() == inOrder);
    ASSERT_TRUE(test_support::WaitUntil([&] { return next.Printed().size() == 3; }, 20s));
    // Once the refusal has been dealt with (the job no longer printing), it is still there.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
            const auto now = next.Printers();
            return refusals.load() > 0 && !now[1].jobs.empty() &&
                   (now[1].jobs[0].status & JOB_STATUS_PRINTING) == 0;
        },
        20s));
    ASSERT_EQ(next.QueueLength("Office"), 1U);
    EXPECT_TRUE(Exists(officeKept));
    EXPECT_EQ(FilesIn(folder / "queue").size(), 3U) << "the refused job, what it is, and the user's file";

    // Deleted by its user, a job leaves the disk.
    PRINTER_DEFAULTS defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE office = 0;
    ASSERT_TRUE(OpenPrinter("Office", &office, &defaults));
    ASSERT_TRUE(SetJob(office, next.Printers()[1].jobs[0].id, 0, nullptr, JOB_CONTROL_DELETE));
    ClosePrinter(office);
    EXPECT_EQ(FilesIn(folder / "queue"), std::vector<std::string>{"notes.txt"});
}

TEST_F(SpoolFolder, WhatIsRefusedIsSaidOnceWithTheFileAndWhyAndLeftInPlace) {
    WriteText(folder / "printers", "Laser = USB001\nBad\x1b[31m\tName = USB009\nOffice = USB002\n");
    struct Case {
        const char* what;
        std::function<void()> make;
        fs::path left;         // what stays where it is
        std::string fragment;  // of the line said
    };
    const Case cases[] = {
        {"a job over the size limit",
         [&] {
             WriteText(Job("Laser", "big.prn"), "");
             fs::resize_file(Job("Laser", "big.prn"), kMaxSpoolFileBytes + 1);  // sparse: costs no disk
         },
         Job("Laser", "big.prn"), "jobs/Laser/big.prn is larger than 64 MiB (67108864 bytes)"},
        {"a link", [&] { fs::create_symlink(folder / "printers", Job("Laser", "link.prn")); },
         Job("Laser", "link.prn"), "jobs/Laser/link.prn is a link, which is never followed"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Job("Laser", "pipe.prn").c_str(), 0600), 0); },
         Job("Laser", "pipe.prn"), "jobs/Laser/pipe.prn is not a regular file"},
        {"a folder", [&] { fs::create_directory(Job("Laser", "sub")); }, Job("Laser", "sub"),
         "jobs/Laser/sub is a folder, not a job file"},
        {"a printer's folder that is a file", [&] { WriteText(folder / "jobs" / "Scanner", "x"); },
         folder / "jobs" / "Scanner", "jobs/Scanner is not a folder"},
        {"a printer's folder that is a link",
         [&] { fs::create_directory_symlink(folder / "jobs" / "Laser", folder / "jobs" / "Alias"); },
         folder / "jobs" / "Alias", "jobs/Alias is a link, which is never followed"},
        {"a folder of no printer", [&] { WriteText(Job("Nobody", "lost.prn"), "x"); },
         Job("Nobody", "lost.prn"), "jobs/Nobody names no printer of the printers file"},
        {"a refused printers line", [] {}, folder / "printers",
         "printers line 2 names printer \"Bad\\x1b[31m\\tName\", which is refused"},
    };
    for (const Case& c : cases) {
        c.make();
    }
    WriteText(Job("Laser", "good.prn"), "printed");
    const test_support::StderrCapture err;
    const runtime::TraceCapture trace;
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 1) << "the good job next to them";
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(err.LinesWith(c.fragment), 1) << err.Text();
        EXPECT_EQ(TraceLinesWith(trace, c.fragment), 1);
        EXPECT_TRUE(Exists(c.left));
    }
    EXPECT_EQ(err.Text().find_first_of("\x1b\t"), std::string::npos) << "outside names are escaped";

    // Once it has gone and come back, it is said again, once.
    fs::remove(Job("Laser", "big.prn"));
    spooler.PollSpoolFolder(Root());
    cases[0].make();
    spooler.PollSpoolFolder(Root());
    spooler.PollSpoolFolder(Root());
    EXPECT_EQ(err.LinesWith(cases[0].fragment), 2);
}

TEST_F(SpoolFolder, AJobReachesItsPortInBlocksAndTheSpoolersEndIsSeenBetweenThem) {
    const auto bytes = Pattern(8 << 20, 5);
    WriteFile(Job("Laser", "large.prn"), bytes);
    auto spooler = std::make_unique<PrintSpooler>();
    ASSERT_TRUE(spooler->LoadSpoolFolder(Root()));
    ASSERT_EQ(spooler->PollSpoolFolder(Root()), 1);
    const std::string kept = spooler->Printers()[0].jobs[0].keptAs;
    std::atomic<int> calls{0};
    std::atomic<std::size_t> handed{0};
    const PrintSpooler* const running = spooler.get();
    spooler->SetPortWriter("USB001", [&](std::span<const std::uint8_t> block) {
        ++calls;
        handed += block.size();
        // The end is asked for while this block is at the port: the spooler stops being the process's only
        // once its end has been asked for.
        test_support::WaitUntil([&] { return CurrentSpooler() != running; }, 20s);
        return true;
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return calls.load() == 1; }, 20s));
    std::thread ending([&] { spooler.reset(); });
    ending.join();
    EXPECT_EQ(calls.load(), 1) << "no block after the end was asked for";
    EXPECT_LT(handed.load(), bytes.size());
    EXPECT_TRUE(Exists(kept)) << "a job not printed to its last byte stays on the disk";

    PrintSpooler next;
    ASSERT_TRUE(next.LoadSpoolFolder(Root()));
    ASSERT_EQ(next.QueueLength("Laser"), 1U);
    EXPECT_EQ(next.Printers()[0].jobs[0].size, bytes.size());
}

TEST_F(SpoolFolder, FindingPrintersCostsAboutOneNameComparisonEachWhateverTheirNumber) {
    for (const int count : {1000, 2000, 4000}) {
        SCOPED_TRACE(count);
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "Printer " + std::to_string(i) + " = USB" + std::to_string(i) + "\n";
        }
        WriteText(folder / "printers", text);
        PrintSpooler spooler;
        ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
        ASSERT_EQ(spooler.Printers().size(), static_cast<std::size_t>(count));
        EXPECT_LE(spooler.PrinterNameComparisons(), static_cast<std::uint64_t>(count))
            << "adding a printer compares its name with the others";
        const std::uint64_t before = spooler.PrinterNameComparisons();
        PRINTER_DEFAULTS defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
        HANDLE h = 0;
        ASSERT_TRUE(OpenPrinter("printer " + std::to_string(count - 1), &h, &defaults));
        ClosePrinter(h);
        EXPECT_LE(spooler.PrinterNameComparisons() - before, 2U);
    }
}

TEST_F(SpoolFolder, ThePrintersFileIsReadOnlyWhenItIsARegularFileWithinItsBound) {
    const fs::path printers = folder / "printers";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string said;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(printers.c_str(), 0600), 0); }, "printers is not a regular file"},
        {"a folder", [&] { fs::create_directory(printers); }, "printers is not a regular file"},
        {"a file over its bound",
         [&] {
             WriteText(printers, "Laser = USB001\n");
             fs::resize_file(printers, kMaxPrintersFileBytes + 1);
         },
         "printers is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(printers);
        c.make();
        const test_support::StderrCapture err;
        PrintSpooler spooler;
        bool loaded = true;
        ASSERT_TRUE(test_support::ReturnsWithoutAWriter(
            printers, [&] { loaded = spooler.LoadSpoolFolder(Root()); }, 20s))
            << "the printers file held the reader up";
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(spooler.Printers().empty());
        EXPECT_EQ(err.LinesWith("spool folder: " + c.said), 1) << err.Text();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The spooler's own queue/ is trusted no more than jobs/.

// What is planted where a job file was: something that must never be printed nor hold the spooler up.
enum class Planted { kFifo, kLink, kFolder };

const char* NameOf(Planted kind) {
    switch (kind) {
        case Planted::kFifo:
            return "a FIFO";
        case Planted::kLink:
            return "a link";
        case Planted::kFolder:
            return "a folder";
    }
    return "?";
}

void Plant(Planted kind, const fs::path& at, const fs::path& linkTarget) {
    switch (kind) {
        case Planted::kFifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
            break;
        case Planted::kLink:
            fs::create_symlink(linkTarget, at);
            break;
        case Planted::kFolder:
            fs::create_directory(at);
            break;
    }
}

std::string KeptJob(std::uint64_t number, const std::string& ending = ".job") {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return digits + ending;
}

// A spool folder of one printer, Laser on USB001, at `root`.
fs::path MakeRoot(const fs::path& root) {
    WriteText(root / "printers", "Laser = USB001\n");
    fs::create_directories(root / "jobs" / "Laser");
    return root;
}

// Whether every kept job in queue/ has its record, as the next start needs to print it.
::testing::AssertionResult NoJobWithoutItsRecord(const fs::path& queue) {
    for (const std::string& name : FilesIn(queue)) {
        if (name.ends_with(".job") &&
            !fs::exists(fs::symlink_status(queue / (name.substr(0, 20) + ".info")))) {
            return ::testing::AssertionFailure() << "queue/" << name << " has no record";
        }
    }
    return ::testing::AssertionSuccess();
}

// Opens the writing end of a FIFO that a reader may wait on, so that no reader stays blocked on it.
struct FifoReleaser {
    std::vector<fs::path> fifos;
    ~FifoReleaser() {
        for (const fs::path& fifo : fifos) {
            test_support::TryWriteGate(fifo, {});
        }
    }
};

TEST_F(SpoolFolder, AKeptJobThatIsNoLongerItsFileIsSetAsideAndTheJobsAfterItPrint) {
    const auto a = Pattern(3000, 1), b = Pattern(4000, 2), c = Pattern(5000, 3);
    int n = 0;
    // One case; an ASSERT ends the case, not the table.
    const auto check = [&](Planted kind, bool beforeTheStart) {
        const fs::path root = MakeRoot(folder / ("case-" + std::to_string(++n)));
        int second = 1000;
        for (const auto& [name, bytes] : {std::pair{"a.prn", a}, {"b.prn", b}, {"c.prn", c}}) {
            WriteFile(root / "jobs" / "Laser" / name, bytes);
            SetModified(root / "jobs" / "Laser" / name, second += 1000);
        }
        {
            PrintSpooler first;
            ASSERT_TRUE(first.LoadSpoolFolder(root.string()));
            ASSERT_EQ(first.PollSpoolFolder(root.string()), 3);
        }
        const fs::path queue = root / "queue";
        const fs::path replaced = queue / KeptJob(2);
        const auto replace = [&] {
            fs::remove(replaced);
            Plant(kind, replaced, root / "printers");
        };
        const test_support::StderrCapture err;
        if (beforeTheStart) {
            replace();
        }
        PrintSpooler next;
        FifoReleaser unblock{{replaced, queue / (KeptJob(2) + ".set-aside")}};  // ends before `next`
        ASSERT_TRUE(next.LoadSpoolFolder(root.string()));
        if (!beforeTheStart) {
            ASSERT_EQ(next.QueueLength("Laser"), 3U);
            replace();
        }
        Received port;
        next.SetPortWriter("USB001", port.Writer());
        EXPECT_TRUE(test_support::WaitUntil([&] { return next.QueueLength("Laser") == 0; }, 20s))
            << "a job waits behind " << NameOf(kind);
        std::vector<std::uint8_t> printed = a;
        printed.insert(printed.end(), c.begin(), c.end());
        EXPECT_TRUE(port.Bytes() == printed) << port.Bytes().size() << " bytes printed";
        EXPECT_EQ(err.LinesWith("queue/" + KeptJob(2) + ", kept for the job \"b.prn\""), 1) << err.Text();
        EXPECT_EQ(err.LinesWith("set aside as queue/" + KeptJob(2) + ".set-aside"), 1) << err.Text();
        EXPECT_EQ(FilesIn(queue),
                  (std::vector<std::string>{KeptJob(2, ".info") + ".set-aside", KeptJob(2) + ".set-aside"}));
    };
    for (const Planted kind : {Planted::kFifo, Planted::kLink, Planted::kFolder}) {
        for (const bool beforeTheStart : {true, false}) {
            SCOPED_TRACE(std::string(NameOf(kind)) +
                         (beforeTheStart ? " before the start" : " while it waits"));
            check(kind, beforeTheStart);
        }
    }
}

TEST_F(SpoolFolder, OnlyTheSpoolersOwnNamesAndNumbersCountInItsQueue) {
    const fs::path queue = folder / "queue";
    const auto waiting = Pattern(700, 1), later = Pattern(900, 2);
    // A job kept by an earlier run, first in the queue.
    WriteFile(queue / KeptJob(1), waiting);
    WriteText(queue / KeptJob(1, ".info"), "printer Laser\ndocument waiting.prn\n");
    // Names that are not the spooler's: the last number there is, one past it, one that would be 5, one past
    // what 64 bits hold.
    const std::vector<std::string> strangers = {"18446744073709551615", "09223372036854775808", "5",
                                                "99999999999999999999"};
    for (const std::string& number : strangers) {
        WriteFile(queue / (number + ".job"), Pattern(10, 9));
        WriteText(queue / (number + ".info"), "printer Laser\ndocument " + number + ".prn\n");
    }
    const test_support::StderrCapture err;
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    ASSERT_EQ(spooler.QueueLength("Laser"), 1U);
    // A record someone put under the next number after the start is never written over.
    const std::string planted = "printer Office\ndocument planted.prn\n";
    WriteText(queue / KeptJob(2, ".info"), planted);
    WriteFile(Job("Laser", "later.prn"), later);
    ASSERT_EQ(spooler.PollSpoolFolder(Root()), 1);
    const auto jobs = spooler.Printers()[0].jobs;
    ASSERT_EQ(jobs.size(), 2U);
    EXPECT_EQ(fs::path(jobs[1].keptAs).filename(), KeptJob(3));
    EXPECT_EQ(test_support::ReadText(queue / KeptJob(1, ".info")), "printer Laser\ndocument waiting.prn\n");
    EXPECT_EQ(test_support::ReadText(queue / KeptJob(2, ".info")), planted);

    Received port;
    spooler.SetPortWriter("USB001", port.Writer());
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }, 20s));
    std::vector<std::uint8_t> printed = waiting;
    printed.insert(printed.end(), later.begin(), later.end());
    EXPECT_TRUE(port.Bytes() == printed);
    for (const std::string& number : strangers) {
        SCOPED_TRACE(number);
        EXPECT_EQ(err.LinesWith("queue/" + number + ".job is no job of the spooler"), 1) << err.Text();
        EXPECT_TRUE(Exists(queue / (number + ".job")));
    }
}

// A program swaps the job's name with something else between the take's look at the file and its move (held
// there by the record's sync): what came in its place goes back, and the file is taken as itself later.
TEST_F(SpoolFolder, TheTakeMovesTheFileItLookedAtAndNothingSwappedIntoItsPlace) {
    const auto bytes = Pattern(5000, 4);
    int n = 0;
    const auto check = [&](Planted kind) {
        const fs::path root = MakeRoot(folder / ("case-" + std::to_string(++n)));
        const fs::path laser = root / "jobs" / "Laser";
        WriteFile(laser / "job.prn", bytes);
        Plant(kind, laser / ".swap", root / "printers");
        PrintSpooler spooler;
        ASSERT_TRUE(spooler.LoadSpoolFolder(root.string()));
        FifoReleaser unblock{{laser / "job.prn", root / "queue" / KeptJob(1)}};
        int taken = -1;
        {
            test_support::HeldSync sync([](const std::string& path) {
                return path.find("/queue/") != std::string::npos && path.find(".info") != std::string::npos;
            });
            std::thread pass([&] { taken = spooler.PollSpoolFolder(root.string()); });
            const bool held = sync.WaitHeld();
            EXPECT_TRUE(held);
            if (held) {
                EXPECT_EQ(::renameat2(AT_FDCWD, (laser / "job.prn").c_str(), AT_FDCWD,
                                      (laser / ".swap").c_str(), RENAME_EXCHANGE),
                          0)
                    << std::strerror(errno);
            }
            sync.Release();
            pass.join();
        }
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(spooler.QueueLength("Laser"), 0U);
        EXPECT_EQ(FilesIn(root / "queue"), std::vector<std::string>{}) << "what was swapped in stays out";
        // Swapped back, the file is taken as itself.
        ASSERT_EQ(::renameat2(AT_FDCWD, (laser / "job.prn").c_str(), AT_FDCWD, (laser / ".swap").c_str(),
                              RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
        EXPECT_EQ(spooler.PollSpoolFolder(root.string()), 1);
        ASSERT_EQ(spooler.QueueLength("Laser"), 1U);
        EXPECT_EQ(spooler.Printers()[0].jobs[0].size, bytes.size());
        EXPECT_TRUE(NoJobWithoutItsRecord(root / "queue"));
    };
    for (const Planted kind : {Planted::kFifo, Planted::kLink, Planted::kFolder}) {
        SCOPED_TRACE(NameOf(kind));
        check(kind);
    }
}

// A program opens the job for writing while it moves into queue/ (through another name of the same file, as
// the take's last look comes after the move): the job goes back and is taken once written, never left in
// queue/ without its record, and kept (and printed) where it cannot go back.
TEST_F(SpoolFolder, AJobOpenedForWritingWhileItMovesGoesBackAndIsTakenWholeLater) {
    const auto first = Pattern(64 << 10, 5), second = Pattern(64 << 10, 6);
    std::vector<std::uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    enum class Meanwhile { kNothing, kBothNamesTaken, kFolderGone };
    const struct {
        const char* what;
        Meanwhile meanwhile;
        const char* back;  // where the job goes back; null: it stays in queue/, taken
    } cases[] = {
        {"its name free", Meanwhile::kNothing, "job.prn"},
        {"new files under both its names", Meanwhile::kBothNamesTaken, "job.prn-1-2"},
        {"its folder gone", Meanwhile::kFolderGone, nullptr},
    };
    int n = 0;
    const auto check = [&](const auto& c) {
        const fs::path root = MakeRoot(folder / ("case-" + std::to_string(++n)));
        const fs::path laser = root / "jobs" / "Laser";
        WriteFile(laser / "job.prn", first);
        fs::create_hard_link(laser / "job.prn", laser / ".alias");
        struct stat original {};
        ASSERT_EQ(::stat((laser / "job.prn").c_str(), &original), 0);
        const test_support::StderrCapture err;
        PrintSpooler spooler;
        ASSERT_TRUE(spooler.LoadSpoolFolder(root.string()));
        int taken = -1;
        std::atomic<pid_t> writerTid{0};
        int writer = -1;
        std::thread writing;
        {
            const std::string queueFolder = fs::canonical(root).string() + "/queue";
            test_support::HeldSync sync([&](const std::string& path) { return path == queueFolder; });
            std::thread pass([&] { taken = spooler.PollSpoolFolder(root.string()); });
            const bool held = sync.WaitHeld();
            EXPECT_TRUE(held) << "the queue folder was never synced";
            if (held) {
                writing = std::thread([&] {
                    writerTid = test_support::CurrentTid();
                    writer = ::open((laser / ".alias").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                });
                EXPECT_TRUE(test_support::WaitUntil([&] { return writerTid.load() != 0; }));
                EXPECT_TRUE(test_support::WaitUntilSleepingIn(writerTid.load(), {SYS_openat}))
                    << "the writer's open was not held by the lease";
                if (c.meanwhile == Meanwhile::kBothNamesTaken) {
                    WriteText(laser / "job.prn", "another");
                    WriteText(laser / "job.prn-1", "yet another");
                } else if (c.meanwhile == Meanwhile::kFolderGone) {
                    fs::remove(laser / ".alias");
                    fs::remove(laser);
                }
            }
            sync.Release();
            pass.join();
            if (writing.joinable()) {
                writing.join();
            }
        }
        ASSERT_GE(writer, 0) << std::strerror(errno);
        ASSERT_EQ(::write(writer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        ASSERT_EQ(::close(writer), 0);
        EXPECT_TRUE(NoJobWithoutItsRecord(root / "queue"));
        if (c.back != nullptr) {
            EXPECT_EQ(taken, 0) << "taken while a program wrote it";
            struct stat back {};
            EXPECT_EQ(::stat((laser / c.back).c_str(), &back), 0);
            EXPECT_EQ(back.st_ino, original.st_ino) << c.back << " is not the job";
            EXPECT_EQ(err.Text(), "");
            // Written and closed, it is taken whole.
            ASSERT_GE(spooler.PollSpoolFolder(root.string()), 1);
        } else {
            EXPECT_EQ(taken, 1);
            EXPECT_EQ(
                err.LinesWith("jobs/Laser/job.prn was opened by a program while it was taken and cannot go "
                              "back: it is kept"),
                1)
                << err.Text();
        }
        const auto jobs = spooler.Printers()[0].jobs;
        const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const SpooledJob& j) {
            return j.document == (c.back != nullptr ? c.back : "job.prn");
        });
        ASSERT_NE(job, jobs.end());
        Received port;
        spooler.SetPortWriter("USB001", port.Writer());
        ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }, 20s));
        const auto bytes = port.Bytes();
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), whole.begin(), whole.end()), bytes.end())
            << "the job was not printed whole";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(c);
    }
}

TEST_F(SpoolFolder, AJobIsLeftWhereItIsWhileTheQueueFolderCannotBeSynced) {
    WriteFile(Job("Laser", "job.prn"), Pattern(100, 7));
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    fs::create_directories(folder / "queue");
    const std::string queue = fs::canonical(folder / "queue").string();
    const test_support::StderrCapture err;
    {
        const test_support::FailedSync sync([&](const std::string& path) { return path == queue; }, EIO);
        EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
        EXPECT_EQ(spooler.PollSpoolFolder(Root()), 0);
        EXPECT_GE(sync.Failed(), 2);
    }
    EXPECT_TRUE(Exists(Job("Laser", "job.prn")));
    EXPECT_EQ(FilesIn(folder / "queue"), std::vector<std::string>{});
    EXPECT_EQ(spooler.QueueLength("Laser"), 0U);
    EXPECT_EQ(err.LinesWith("jobs/Laser/job.prn cannot be kept: the queue folder cannot be synced: " +
                            std::string(std::strerror(EIO)) + ": it is left where it is"),
              1)
        << err.Text();
    EXPECT_EQ(spooler.PollSpoolFolder(Root()), 1) << "taken once the folder syncs again";
}

// A port's writer that throws, and a pass over the folder and a pick of the worker's next job that fail as
// when memory runs out: each is said once on standard error, and the spooler goes on serving (the program
// does not end; the worker starts again).
TEST_F(SpoolFolder, AnErrorInTheWorkerOrTheWatcherIsSaidOnceAndServingGoesOn) {
    const test_support::StderrCapture err;
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(Root()));
    spooler.FailNextCall("pass", Root(), ERROR_NOT_ENOUGH_MEMORY);
    spooler.WatchSpoolFolder(Root());
    ASSERT_TRUE(test_support::WaitUntil([&] { return err.LinesWith("spool folder: a pass over") == 1; }))
        << err.Text();
    WriteFile(Job("Laser", "a.prn"), Pattern(10, 1));
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 1; }))
        << "the watcher ended";

    std::atomic<int> throws{0};
    spooler.FailNextCall("pick", "Laser", ERROR_NOT_ENOUGH_MEMORY);
    spooler.SetPortWriter("USB001", [&](std::span<const std::uint8_t>) -> bool {
        ++throws;
        throw std::runtime_error("the device went away");
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return throws.load() == 1; }));
    EXPECT_EQ(err.LinesWith("print spooler: its worker ended in an error (std::bad_alloc): it starts again"),
              1)
        << err.Text();
    spooler.SetPortWriter("USB001", [&](std::span<const std::uint8_t>) -> bool {
        ++throws;
        throw std::runtime_error("the device went away");
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return throws.load() == 2; }));
    Received port;
    spooler.SetPortWriter("USB001", port.Writer());
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }))
        << "the worker ended";
    EXPECT_EQ(port.Bytes(), Pattern(10, 1));
    EXPECT_EQ(
        err.LinesWith("handing the job \"a.prn\" to its printer ended in an error (the device went away)"), 1)
        << err.Text();
    EXPECT_EQ(err.LinesWith("its worker ended in an error"), 1) << err.Text();
    EXPECT_EQ(err.LinesWith("spool folder: a pass over"), 1) << err.Text();
}

}  // namespace
