// The print spooler: access to printers, pause and resume, queues read size first, job controls, change
// notifications waited on the virtual clock, ports and their monitors, and jobs handed to a port's writer
// only while their printer runs.
#include "win/print_spooler.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/clock.h"
#include "test_support/wait.h"
#include "win/processes.h"

namespace {

using namespace win;

HANDLE Open(const std::string& name, DWORD access) {
    // The requested access travels in the defaults; OpenPrinter checks it against what the spooler
    // grants the caller.
    PRINTER_DEFAULTS defaults{nullptr, nullptr, access};
    HANDLE h = 0;
    if (!OpenPrinter(name, &h, &defaults)) {
        // On failure the last error is left as OpenPrinter set it, for the caller to read.
        return 0;
    }
    return h;
}

TEST(PrintSpooler, OpenRefusesUnknownNamesAndAccessBeyondWhatTheCallerHas) {
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPrinter("Office", "LPT1:"));
    spooler.SetCallerAccess("Office", PRINTER_ACCESS_USE);
    struct Case {
        const char* name;
        DWORD access;
        DWORD error;  // 0: opens
    };
    // The caller may only use Office: asking for all access or for administer is denied, an
    // unknown name is refused by name, and "office" opens because names compare without case.
    const Case cases[] = {
        {"Nobody", PRINTER_ALL_ACCESS, ERROR_INVALID_PRINTER_NAME},
        {"Office", PRINTER_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"Office", PRINTER_ACCESS_ADMINISTER, ERROR_ACCESS_DENIED},
        {"office", PRINTER_ACCESS_USE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.access));
        const HANDLE h = Open(c.name, c.access);
        if (c.error == 0) {
            ASSERT_NE(h, 0);
            // Use access cannot pause.
            EXPECT_FALSE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
            // The last error is read straight after the failing call, before anything else can
            // overwrite it.
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_TRUE(ClosePrinter(h));
        } else {
            EXPECT_EQ(h, 0);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_FALSE(spooler.AddPrinter("A\\B", "LPT1:")) << "a backslash would name a server";
    EXPECT_FALSE(spooler.AddPrinter("Office", "LPT1:")) << "names are unique";
}

TEST(PrintSpooler, QueuesAreReadSizeFirstAndJobControlsAct) {
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPrinter("Office", "LPT1:"));
    const HANDLE h = Open("Office", PRINTER_ALL_ACCESS);
    ASSERT_NE(h, 0);
    const DWORD first = spooler.SubmitJob("Office", "letter.txt", {1, 2, 3});
    spooler.SubmitJob("Office", "memo.txt", {4});
    DWORD needed = 0, returned = 0;
    // With an empty span the call fails, and needed counts jobs rather than bytes (2 here); the
    // vector is sized in entries for that reason.
    EXPECT_FALSE(EnumJobs(h, 0, 100, 2, {}, &needed, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(needed, 2U);
    std::vector<JOB_INFO_2> jobs(needed);
    ASSERT_TRUE(EnumJobs(h, 0, 100, 2, jobs, &needed, &returned));
    ASSERT_EQ(returned, 2U);
    // Jobs come back in the order they were submitted, with the ids that SubmitJob returned.
    EXPECT_EQ(jobs[0].JobId, first);
    EXPECT_EQ(jobs[0].pDocument, "letter.txt");
    // Size is the number of data bytes: {1, 2, 3} gives 3.
    EXPECT_EQ(jobs[0].Size, 3U);

    // Jobs that arrive between the two calls make the data call fail instead of cutting the list.
    spooler.GrowQueueAfterSizeCall("Office", 2);
    EXPECT_FALSE(EnumJobs(h, 0, 100, 2, {}, &needed, &returned));
    jobs.assign(needed, {});
    EXPECT_FALSE(EnumJobs(h, 0, 100, 2, jobs, &needed, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The two added jobs bring the count to 4 after the size call had reported 2.
    EXPECT_EQ(needed, 4U);

    EXPECT_TRUE(SetJob(h, first, 0, nullptr, JOB_CONTROL_DELETE));
    EXPECT_FALSE(SetJob(h, first, 0, nullptr, JOB_CONTROL_CANCEL)) << "gone already";
    // 4 jobs minus the deleted one leaves 3.
    EXPECT_EQ(spooler.QueueLength("Office"), 3U);
    // Only the control that took effect is recorded, as "delete <id>"; the failed cancel is not.
    EXPECT_EQ(spooler.Controls(), std::vector<std::string>{"delete " + std::to_string(first)});
    EXPECT_TRUE(ClosePrinter(h));
    // The handle is gone after the first close, so a second close fails.
    EXPECT_FALSE(ClosePrinter(h));
}

TEST(PrintSpooler, ChangeNotificationsWaitOnTheClockAndTellWhatChanged) {
    runtime::VirtualClock clock;
    // A grace of 0 lets a wait that nothing ends move the clock by its whole timeout straight
    // away.
    clock.SetUiWaitGrace(0);
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPrinter("Office", "LPT1:"));
    const HANDLE h = Open("Office", PRINTER_ALL_ACCESS);
    const HANDLE change = FindFirstPrinterChangeNotification(
        h, PRINTER_CHANGE_SET_PRINTER | PRINTER_CHANGE_ADD_JOB | PRINTER_CHANGE_DELETE_JOB, 0, nullptr);
    ASSERT_NE(change, kInvalidChangeHandle);
    // Nothing changed: the wait ends when its time on the clock has passed (this thread moves the clock).
    EXPECT_EQ(WaitForSingleObject(change, 1000), WAIT_TIMEOUT);
    // Now reads 1000 after one 1000 ms wait that timed out.
    EXPECT_EQ(clock.Now(), 1000U);

    spooler.SubmitJob("Office", "a", {});
    // Submitting a job sets the notification at once, so the wait ends without a timeout.
    EXPECT_EQ(WaitForSingleObject(change, 1000), WAIT_OBJECT_0);
    DWORD what = 0;
    ASSERT_TRUE(FindNextPrinterChangeNotification(change, &what, nullptr, nullptr));
    // The fetch reports only the kind of change that fired, ADD_JOB here, and not the other kinds
    // watched.
    EXPECT_EQ(what, PRINTER_CHANGE_ADD_JOB);
    EXPECT_EQ(WaitForSingleObject(change, 1000), WAIT_TIMEOUT) << "reset by the fetch";

    ASSERT_TRUE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
    EXPECT_EQ(WaitForSingleObject(change, 1000), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextPrinterChangeNotification(change, &what, nullptr, nullptr));
    // A pause counts as a SET_PRINTER change.
    EXPECT_EQ(what, PRINTER_CHANGE_SET_PRINTER);
    EXPECT_TRUE(FindClosePrinterChangeNotification(change));
    // Once closed, the notification handle can no longer be fetched from.
    EXPECT_FALSE(FindNextPrinterChangeNotification(change, &what, nullptr, nullptr));
    ClosePrinter(h);
}

TEST(PrintSpooler, JobsReachThePortWriterOnlyWhileThePrinterRuns) {
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPort("USB001", kUsbMonitor, kUsbPortDescription));
    ASSERT_TRUE(spooler.AddPrinter("Laser", "USB001"));
    // A printer after Laser on a port of its own: once the worker has printed a job of it, it has passed
    // Laser's queue by and done with it what it would.
    ASSERT_TRUE(spooler.AddPrinter("Office", "LPT1:"));
    spooler.SetPortWriter("LPT1:", [](std::span<const std::uint8_t>) { return true; });
    // Returns the result of WaitUntil, so false means Office's job never printed within that wait.
    const auto passedLaserBy = [&spooler](const std::string& document) {
        const std::size_t before = spooler.Printed().size();
        spooler.SubmitJob("Office", document, {'o'});
        return test_support::WaitUntil([&] { return spooler.Printed().size() > before; });
    };
    const HANDLE h = Open("Laser", PRINTER_ALL_ACCESS);
    // Paused before the job arrives, so the job stays queued.
    ASSERT_TRUE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
    std::mutex mu;
    std::vector<std::uint8_t> received;
    bool refuse = false;
    int refusals = 0;
    spooler.SubmitJob("Laser", "page", {'H', 'i', '\n'});

    // No writer: the job waits even on a running printer.
    ASSERT_TRUE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_RESUME));
    ASSERT_TRUE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_PAUSE));
    // Port names match without case, so "usb001" here and "USB001" below name the same port, and
    // the later call replaces this writer. The writer runs on the spooler's worker thread, so its
    // state is guarded by mu; refuse makes it return false and count the refusal.
    spooler.SetPortWriter("usb001", [&](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mu);
        if (refuse) {
            ++refusals;
            return false;
        }
        received.insert(received.end(), bytes.begin(), bytes.end());
        return true;
    });
    // The queue length is read while the printer is paused, after the short resume that had no
    // writer.
    EXPECT_EQ(spooler.QueueLength("Laser"), 1U) << "paused";

    ASSERT_TRUE(SetPrinter(h, 0, nullptr, PRINTER_CONTROL_RESUME));
    // Resuming with a writer set lets the worker take the job, and the queue drains.
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(received, (std::vector<std::uint8_t>{'H', 'i', '\n'}));
        // Set while holding mu, so the next job's writer call sees it.
        refuse = true;
    }
    // Printed lists documents in the order they printed.
    EXPECT_EQ(spooler.Printed(), std::vector<std::string>{"page"});

    // A device that does not take the job leaves it queued; it is tried again with the next writer, not
    // before.
    spooler.SubmitJob("Laser", "second", {'2'});
    ASSERT_TRUE(test_support::WaitUntil([&] {
        const auto printers = spooler.Printers();
        std::lock_guard lock(mu);
        // Laser was added first, so printers[0] is Laser; the job must have been refused, still be
        // at the head of the queue, and no longer be marked printing.
        return refusals > 0 && !printers[0].jobs.empty() &&
               (printers[0].jobs[0].status & JOB_STATUS_PRINTING) == 0;
    }));
    EXPECT_EQ(spooler.QueueLength("Laser"), 1U);
    ASSERT_TRUE(passedLaserBy("between"));
    {
        std::lock_guard lock(mu);
        // Office's job printed in between, and the refused job still saw only the one try.
        EXPECT_EQ(refusals, 1) << "tried again with the writer that refused it";
        refuse = false;
    }
    // Setting a new writer is what makes the waiting job be tried again; with it, '2' is written
    // and the queue empties.
    spooler.SetPortWriter("USB001", [&](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mu);
        received.insert(received.end(), bytes.begin(), bytes.end());
        return true;
    });
    ASSERT_TRUE(test_support::WaitUntil([&] { return spooler.QueueLength("Laser") == 0; }));

    // Offline holds the queue as a pause does, its device ready.
    PRINTER_INFO_2 info;
    DWORD needed = 0;
    // Read-modify-write at level 2 keeps the other printer fields as they are and only adds the
    // offline attribute.
    ASSERT_TRUE(GetPrinter(h, 2, std::span(&info, 1), &needed));
    info.Attributes |= PRINTER_ATTRIBUTE_WORK_OFFLINE;
    ASSERT_TRUE(SetPrinter(h, 2, &info, 0));
    spooler.SubmitJob("Laser", "third", {'3'});
    ASSERT_TRUE(passedLaserBy("after"));
    EXPECT_EQ(spooler.QueueLength("Laser"), 1U);
    {
        std::lock_guard lock(mu);
        // Nothing from "third" reached the writer: received still ends at '2'.
        EXPECT_EQ(received, (std::vector<std::uint8_t>{'H', 'i', '\n', '2'}));
    }
    ClosePrinter(h);
}

TEST(PrintSpooler, PortsByMonitorAndTheirCalls) {
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.AddPrinter("Office", "LPT1:"));
    // The Local Port monitor takes the name in UTF-16 with its NUL.
    HANDLE monitor = Open(",XcvMonitor Local Port", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(monitor, 0);
    const std::string share = "\\\\10.77.0.10\\Laser";
    std::vector<BYTE> name;
    // Each ASCII character becomes its byte followed by a zero, and two more zeros end the name:
    // 18 characters make 38 bytes.
    for (char c : share) {
        name.push_back(static_cast<BYTE>(c));
        name.push_back(0);
    }
    name.push_back(0);
    name.push_back(0);
    // status starts at 99, so a call that never set it would show.
    DWORD status = 99, needed = 0;
    // XcvData itself succeeds in both calls; the monitor's answer is returned in status, and the
    // second add reports ERROR_ALREADY_EXISTS.
    ASSERT_TRUE(XcvData(monitor, "AddPort", name, {}, &needed, &status));
    EXPECT_EQ(status, ERROR_SUCCESS);
    ASSERT_TRUE(XcvData(monitor, "AddPort", name, {}, &needed, &status));
    EXPECT_EQ(status, ERROR_ALREADY_EXISTS);
    ClosePrinter(monitor);

    // The TCP/IP monitor takes a port record; the record's texts are cut to their fields.
    monitor = Open(", XcvMonitor Standard TCP/IP Port", SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(monitor, 0);
    PORT_DATA_1 data;
    data.sztPortName = "SIM_USB1_LPR";
    data.dwProtocol = 2;
    data.sztHostAddress = "10.77.0.10";
    data.sztIPAddress = "10.77.0.10";
    // 40 characters go in; the stored queue name is cut to 32.
    data.sztQueue = std::string(40, 'Q');
    data.dwPortNumber = 515;
    const auto record = EncodePortData1(data);
    ASSERT_EQ(record.size(), kPortData1Size);
    ASSERT_TRUE(XcvData(monitor, "ConfigPort", record, {}, &needed, &status));
    // Configuring comes before the port exists here, so the monitor answers ERROR_UNKNOWN_PORT
    // while the call itself succeeds.
    EXPECT_EQ(status, ERROR_UNKNOWN_PORT) << "configuring needs the port";
    ASSERT_TRUE(XcvData(monitor, "AddPort", record, {}, &needed, &status));
    EXPECT_EQ(status, ERROR_SUCCESS);
    // The stored port is found without regard to case.
    const auto stored = spooler.TcpIpPortData("sim_usb1_lpr");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->sztQueue, std::string(32, 'Q'));
    EXPECT_EQ(stored->dwPortNumber, 515U);
    EXPECT_EQ(stored->dwProtocol, 2U);
    ClosePrinter(monitor);

    // FILE: already exists as a built-in port, so adding it again fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(AddPortExA("", 1, "FILE:", "Local Port"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(AddPortExA("", 1, "TEMP_PORT", "Local Port"));

    DWORD returned = 0;
    // An empty span is the size probe; needed counts ports.
    EXPECT_FALSE(EnumPorts("", 2, {}, &needed, &returned));
    std::vector<PORT_INFO_2> ports(needed);
    ASSERT_TRUE(EnumPorts("", 2, ports, &needed, &returned));
    std::vector<std::string> seen;
    for (const auto& p : ports) {
        seen.push_back(p.pPortName + "|" + p.pDescription);
    }
    // The built-in LPT1:, COM1: and FILE: come first, then added ports in the order they were
    // added, each described by its monitor.
    EXPECT_EQ(seen, (std::vector<std::string>{"LPT1:|Local Port", "COM1:|Local Port", "FILE:|Local Port",
                                              share + "|Local Port", "SIM_USB1_LPR|Standard TCP/IP Port",
                                              "TEMP_PORT|Local Port"}));

    // A port that a printer uses cannot be deleted.
    EXPECT_FALSE(DeletePort("", 0, "LPT1:")) << "a printer uses it";
    EXPECT_TRUE(DeletePort("", 0, "temp_port"));
    // The port is gone after the case-insensitive delete, so deleting it again reports
    // ERROR_UNKNOWN_PORT.
    EXPECT_FALSE(DeletePort("", 0, "TEMP_PORT"));
    EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);

    std::vector<PRINTER_INFO_5> printers;
    EXPECT_FALSE(EnumPrinters(PRINTER_ENUM_LOCAL, "", 5, {}, &needed, &returned));
    printers.resize(needed);
    ASSERT_TRUE(EnumPrinters(PRINTER_ENUM_LOCAL, "", 5, printers, &needed, &returned));
    // Only Office exists in this spooler.
    ASSERT_EQ(returned, 1U);
    EXPECT_EQ(printers[0].pPortName, "LPT1:");
}

TEST(PrintSpooler, PortRecordRoundTripAndRefusals) {
    PORT_DATA_1 in;
    in.sztPortName = std::string(70, 'P');
    in.dwProtocol = 1;
    in.sztHostAddress = "server.example";
    in.sztIPAddress = "10.77.0.10";
    in.dwPortNumber = 9100;
    const auto bytes = EncodePortData1(in);
    PORT_DATA_1 out;
    ASSERT_TRUE(DecodePortData1(bytes, out));
    // A 70-character port name comes back cut to 63.
    EXPECT_EQ(out.sztPortName, std::string(63, 'P'));
    EXPECT_EQ(out.sztHostAddress, "server.example");
    EXPECT_EQ(out.dwPortNumber, 9100U);
    // Decoding sets cbSize to 964.
    EXPECT_EQ(out.cbSize, 964U);
    // A record one byte short of 964 is refused.
    EXPECT_FALSE(DecodePortData1(std::span(bytes).first(963), out));
}

}  // namespace

namespace {

// A folder of the test's own, removed at its end.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/spool-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place and creates the folder.
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path, ec);
    }
    void Write(const std::filesystem::path& relative, const std::string& text) const {
        // Parent folders are created first, so a nested path such as jobs/Laser/page.txt can be
        // written in one call.
        std::filesystem::create_directories((path / relative).parent_path());
        // Binary mode keeps each "\n" as one byte, which the size check of 14 relies on.
        std::ofstream(path / relative, std::ios::binary) << text;
    }
};

TEST(PrintSpoolerFolder, PrintersFromTheFileAndJobsFromTheirFolders) {
    TempFolder folder;
    // The file mixes a '#' comment, a blank line, spaced and unspaced "name = port" entries, and a
    // name with a backslash; loading still succeeds with the bad entry dropped.
    folder.Write("printers", "# the office\nOffice = LPT1:\n\nbad\\name = FILE:\nLaser=USB001\n");
    PrintSpooler spooler;
    ASSERT_TRUE(spooler.LoadSpoolFolder(folder.path.string()));
    const auto printers = spooler.Printers();
    ASSERT_EQ(printers.size(), 2U) << "a name with a backslash is refused";
    // Printers keep the order of the file.
    EXPECT_EQ(printers[0].name, "Office");
    EXPECT_EQ(printers[1].port, "USB001");

    folder.Write("jobs/Laser/page.txt", "Hello printer\n");
    folder.Write("jobs/Nobody/lost.txt", "x");
    std::filesystem::create_directories(folder.path / "jobs/Office/subfolder");
    std::filesystem::create_symlink(folder.path / "printers", folder.path / "jobs/Office/link");
    // Only regular files in jobs/<printer>/ for a known printer are taken: the Nobody folder, the
    // subfolder and the link are left, so the poll returns 1.
    EXPECT_EQ(spooler.PollSpoolFolder(folder.path.string()), 1);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "jobs/Laser/page.txt")) << "taken";
    EXPECT_TRUE(std::filesystem::exists(folder.path / "jobs/Nobody/lost.txt")) << "no such printer: left";
    EXPECT_TRUE(std::filesystem::exists(folder.path / "printers")) << "a link is never followed";
    ASSERT_EQ(spooler.QueueLength("Laser"), 1U);
    EXPECT_EQ(spooler.QueueLength("Office"), 0U);
    EXPECT_EQ(spooler.Printers()[1].jobs[0].document, "page.txt");
    // "Hello printer\n" is 13 characters plus the newline, 14 bytes.
    EXPECT_EQ(spooler.Printers()[1].jobs[0].size, 14U);
    // The job's data is kept in its own copy at keptAs, since the original file was removed.
    std::ifstream kept(spooler.Printers()[1].jobs[0].keptAs, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              "Hello printer\n");
    // The taken file is gone, so a second poll finds nothing.
    EXPECT_EQ(spooler.PollSpoolFolder(folder.path.string()), 0);
    // Loading from a folder that does not exist fails.
    EXPECT_FALSE(spooler.LoadSpoolFolder((folder.path / "none").string()));
}

}  // namespace
