// The spool folder as a user fills it: a job file is taken only once its writer has closed it (or, without
// leases, once it has held still), moved into the spooler's own queue and kept there until its last byte has
// reached the port, so that the next spooler prints what an earlier one left, in its order; what is refused
// is said once with the file and why; a job reaches its port in blocks and the spooler's end is seen between
// them; finding printers costs the same whatever their number; the printers file is read only when it is a
// regular file within its bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/trace.h"
#include "test_support/hex.h"
#include "test_support/scratch.h"
#include "test_support/stderr_capture.h"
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

TEST_F(SpoolFolder, WithoutLeasesAJobFileIsTakenOnceItsSizeAndTimesHaveHeldStill) {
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
    next.SetPortWriter("USB001", laser.Writer());
    next.SetPortWriter("USB002", [](std::span<const std::uint8_t>) { return false; });
    ASSERT_TRUE(test_support::WaitUntil([&] { return next.QueueLength("Laser") == 0; }, 20s));
    std::vector<std::uint8_t> inOrder = a;
    inOrder.insert(inOrder.end(), c.begin(), c.end());
    inOrder.insert(inOrder.end(), b.begin(), b.end());
    EXPECT_TRUE(laser.Bytes() == inOrder);
    ASSERT_TRUE(test_support::WaitUntil([&] { return next.Printed().size() == 3; }, 20s));
    EXPECT_EQ(next.QueueLength("Office"), 1U);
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

}  // namespace
