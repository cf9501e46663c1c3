// The print-queue watcher of a bound printer against the simulated servers, on the virtual clock: a job while
// the device is free is claimed, locked for printing and printed through the bus byte for byte, and the
// device unlocked (never released) once the queue is empty; a job while another computer holds the device
// waits paused behind a pop-up naming the holder and prints after the release; a printer the user may only
// use is still watched; a port that cannot serve auto-connect printing drops the job after a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_host.h"
#include "link/host_info.h"
#include "printer_servers.h"
#include "sharing/auto_connect.h"
#include "sharing/print_thread.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "tree_test_support.h"
#include "win/print_spooler.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kComputerName;

const std::string kPrinter = "Office Laser";

class PrintWatcher : public shell_test::TreeFixture {
  protected:
    std::string ServersConfig() const override { return sharing_test::PrinterServersConfig(); }

    // Binds kPrinter (on `port`) to alpha's printer and starts its watcher as the main window does.
    void BindAndWatch(const std::string& port = "USB001", const std::string& printer = kPrinter) {
        ASSERT_TRUE(spooler.AddPrinter(printer, port));
        const DeviceData* device = DeviceOf(DeviceNode(kAlphaIp, "1"));
        ASSERT_NE(device, nullptr);
        auto entry = std::make_unique<AutoConnectPrinter>();
        entry->ServerName = "SIM-ALPHA";
        entry->ServerIP = kAlphaIp;
        entry->ServerMAC = ServerOf(ServerNode(kAlphaIp))->macText;
        entry->DeviceVid = device->vid;
        entry->DevicePid = device->pid;
        entry->DeviceSNo = device->serial;
        entry->DeviceType = device->devClass;
        entry->DeviceManufacturer = device->manufacturer;
        entry->DeviceProduct = device->product;
        entry->PrinterName = printer;
        entry->PrinterPort = port;
        ACPrinterList.push_back(std::move(entry));
        StartPrintThreads(false, static_cast<int>(ACPrinterList.size()) - 1);
        ASSERT_TRUE(PumpUntil([&] { return spooler.Paused(printer); })) << "the watcher pauses its printer";
    }

    std::vector<std::uint8_t> PrintedAtServer() {
        const auto state = Servers()->Bus().UsbState("alpha", "printer");
        return state ? state->printed : std::vector<std::uint8_t>{};
    }
    // What this computer sent the servers on their buses, of that kind ("lock dev", "claim dev" ...).
    std::vector<std::string> Sent(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& e : Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
            if (e.host == kComputerName && e.detail.rfind(prefix, 0) == 0) {
                lines.push_back(e.detail);
            }
        }
        return lines;
    }
    static bool PopUpShows(const std::string& headline) {
        for (int slot = 0; slot < 3; ++slot) {
            const TMsgBox* box = TMsgBox::ShownIn(slot);
            if (box != nullptr && box->Label1->Caption().find(headline) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string Owner() const {
        const DeviceData* d = DeviceOf(DeviceNode(kAlphaIp, "1"));
        return d != nullptr ? d->owner : "<gone>";
    }

    win::PrintSpooler spooler;
};

const std::vector<std::uint8_t> kPage = [] {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 300000; ++i) {  // more than two bus pieces
        bytes.push_back(static_cast<std::uint8_t>((i * 7) ^ (i >> 8)));
    }
    return bytes;
}();

TEST_F(PrintWatcher, AJobWhileTheDeviceIsFreeIsClaimedLockedPrintedAndUnlocked) {
    StartAndSettle();
    BindAndWatch();
    EXPECT_TRUE(Owner().empty());

    spooler.SubmitJob(kPrinter, "report.pdf", kPage);
    ASSERT_TRUE(PumpUntil([&] { return PopUpShows("Printing..."); }));
    EXPECT_EQ(Owner(), kComputerName);
    EXPECT_EQ(Sent("claim dev"), std::vector<std::string>{"claim dev 1"});
    EXPECT_EQ(Sent("lock dev"), std::vector<std::string>{"lock dev 1 seconds 1200 type 1"});

    ASSERT_TRUE(PumpUntil([&] { return spooler.QueueLength(kPrinter) == 0; }));
    EXPECT_EQ(PrintedAtServer(), kPage) << "the job reached the printer byte for byte";
    EXPECT_FALSE(spooler.Paused(kPrinter));

    // The queue emptied with a change: the device is unlocked, never released.
    ASSERT_TRUE(PumpUntil([&] { return !Sent("unlock dev").empty(); }));
    EXPECT_EQ(Sent("unlock dev"), std::vector<std::string>{"unlock dev 1 seconds 0 type 1"});
    EXPECT_TRUE(ReleasesReceived().empty());
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName);
    ASSERT_TRUE(PumpUntil([&] { return !PopUpShows("Printing..."); }));

    // The device stays here, so the printer runs: a second job prints at once, without a new claim.
    spooler.SubmitJob(kPrinter, "second", {'o', 'k'});
    ASSERT_TRUE(PumpUntil([&] { return PrintedAtServer().size() == kPage.size() + 2; }));
    EXPECT_EQ(Sent("claim dev").size(), 1U);
}

TEST_F(PrintWatcher, AJobWaitsPausedWhileAnotherComputerHoldsTheDeviceAndPrintsAfterItsRelease) {
    StartAndSettle();
    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(other.Send(protocol::BusLockDevice{1, 3600, 2}));
    ASSERT_TRUE(PumpUntil([&] { return Owner() == "OTHER-PC"; }));
    BindAndWatch();

    spooler.SubmitJob(kPrinter, "letter.txt", {'H', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(
        PumpUntil([&] { return PopUpShows("Printer is in use by \"OTHER-PC\". Please wait a moment !"); }));
    EXPECT_TRUE(spooler.Paused(kPrinter)) << "the job waits";
    EXPECT_EQ(spooler.QueueLength(kPrinter), 1U);
    EXPECT_TRUE(PrintedAtServer().empty());
    EXPECT_TRUE(Sent("lock dev").empty());

    ASSERT_TRUE(other.Send(protocol::BusReleaseDevice{1}));
    ASSERT_TRUE(PumpUntil([&] { return PrintedAtServer().size() == 5; }));
    EXPECT_EQ(PrintedAtServer(), (std::vector<std::uint8_t>{'H', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName);
    EXPECT_EQ(Sent("lock dev"), std::vector<std::string>{"lock dev 1 seconds 1200 type 1"});
}

TEST_F(PrintWatcher, UseAccessStillClaimsLocksAndUnlocksWithoutPausing) {
    StartAndSettle();
    spooler.SetCallerAccess(kPrinter, win::PRINTER_ACCESS_USE);
    ASSERT_TRUE(spooler.AddPrinter(kPrinter, "USB001"));
    const DeviceData* device = DeviceOf(DeviceNode(kAlphaIp, "1"));
    ASSERT_NE(device, nullptr);
    auto entry = std::make_unique<AutoConnectPrinter>();
    entry->ServerMAC = ServerOf(ServerNode(kAlphaIp))->macText;
    entry->DeviceVid = device->vid;
    entry->DevicePid = device->pid;
    entry->DeviceSNo = device->serial;
    entry->PrinterName = kPrinter;
    ACPrinterList.push_back(std::move(entry));
    StartPrintThreads(false, 0);
    Pump(5000);
    EXPECT_FALSE(spooler.Paused(kPrinter));
    EXPECT_TRUE(spooler.Controls().empty()) << "no pause or resume with use access";

    // The queue runs as soon as the claim brought the device here; the lock follows.
    spooler.SubmitJob(kPrinter, "page", {'u'});
    ASSERT_TRUE(PumpUntil([&] { return PrintedAtServer() == std::vector<std::uint8_t>{'u'}; }));
    ASSERT_TRUE(PumpUntil([&] { return !Sent("lock dev").empty(); }));
    EXPECT_EQ(Sent("lock dev"), std::vector<std::string>{"lock dev 1 seconds 1200 type 1"});
    ASSERT_TRUE(PumpUntil([&] { return !Sent("unlock dev").empty(); }));
}

TEST_F(PrintWatcher, APortThatCannotServeAutoConnectDropsTheJobAfterAMessage) {
    StartAndSettle();
    struct Case {
        std::uint32_t versionFlags;
        const char* control;
    };
    const Case cases[] = {{2, "delete "}, {8, "cancel "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        WinVersionFlags = c.versionFlags;
        ACPrinterList.clear();
        const std::string printer = std::string("Parallel ") + c.control;
        BindAndWatch("LPT1:", printer);
        Ui().MessageBox("The port of auto-connect can not be a LPR / Raw TCP / SMB port.");
        const win::DWORD job = spooler.SubmitJob(printer, "refused", {'x'});
        ASSERT_TRUE(PumpUntil([&] { return spooler.QueueLength(printer) == 0; }));
        EXPECT_TRUE(Ui().Done());
        EXPECT_EQ(spooler.Controls().back(), c.control + std::to_string(job));
        EXPECT_TRUE(Sent("claim dev").empty()) << "a refused port never claims";
    }
}

TEST_F(PrintWatcher, AJobThatCannotBeDroppedWaitsAloneAndTheNextJobIsJudgedAfresh) {
    StartAndSettle();
    WinVersionFlags = 2;
    const std::string printer = "Parallel Writer";
    BindAndWatch("LPT1:", printer);
    const std::string refused = "The port of auto-connect can not be a LPR / Raw TCP / SMB port.";
    spooler.FailNextCall("job", printer, win::ERROR_ACCESS_DENIED);
    Ui().MessageBox(refused);
    const win::DWORD stuck = spooler.SubmitJob(printer, "stuck", {'x'});
    ASSERT_TRUE(PumpUntil([&] { return Trace().Contains("job " + std::to_string(stuck) + " not dropped"); }));
    EXPECT_TRUE(Ui().Done());
    Pump(5000);  // more passes over the same job: no second message (an unexpected box fails the test)
    EXPECT_EQ(spooler.QueueLength(printer), 1U);

    // Its user deletes it; the next job meets the same port and is dropped after the message.
    win::PRINTER_DEFAULTS defaults{nullptr, nullptr, win::PRINTER_ALL_ACCESS};
    win::HANDLE h = 0;
    ASSERT_TRUE(win::OpenPrinter(printer, &h, &defaults));
    ASSERT_TRUE(win::SetJob(h, stuck, 0, nullptr, win::JOB_CONTROL_DELETE));
    win::ClosePrinter(h);
    Ui().MessageBox(refused);
    const win::DWORD next = spooler.SubmitJob(printer, "next", {'y'});
    ASSERT_TRUE(PumpUntil([&] { return spooler.QueueLength(printer) == 0; }))
        << "the next job waits silently";
    EXPECT_TRUE(Ui().Done());
    EXPECT_EQ(spooler.Controls().back(), "delete " + std::to_string(next));
    EXPECT_TRUE(Sent("claim dev").empty());
}

TEST_F(PrintWatcher, BindingsStoredInTheRegistryAreLoadedAndWatchedFromTheFirstSettle) {
    const AutoConnectInfo printer = sharing_test::AlphaPrinterBinding(kPrinter);
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, printer));
    // A fax binding only (the printer flag off), a disabled binding, and a key that names another device than
    // its values do.
    AutoConnectInfo fax = printer;
    fax.DeviceSNo = "F-0001";
    fax.PrinterEnable = false;
    fax.FaxEnable = true;
    fax.FaxName = "Office Fax";
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, fax));
    AutoConnectInfo disabled = printer;
    disabled.DeviceSNo = "D-0001";
    disabled.PrinterEnable = false;
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, disabled));
    AutoConnectInfo moved = printer;
    moved.DeviceSNo = "M-0001";
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, moved));
    const std::string movedKey =
        std::string(kAutoConnectBaseKey) + "\\Auto-Connect\\" + AutoConnectKey(moved);
    Registry().SetString(win::HKEY_CURRENT_USER, movedKey, "DeviceSNo", "P-0001");

    ASSERT_TRUE(spooler.AddPrinter(kPrinter, "USB001"));
    StartAndSettle();
    ASSERT_EQ(ACPrinterList.size(), 1U);
    EXPECT_EQ(ACPrinterList[0]->PrinterName, kPrinter);
    ASSERT_EQ(ACFaxList.size(), 1U);
    EXPECT_EQ(ACFaxList[0]->PrinterName, "Office Fax");
    EXPECT_EQ(ACFaxList[0]->EntryKind, "Fax");
    ASSERT_TRUE(PumpUntil([&] { return ACPrinterList[0]->Thread != nullptr && spooler.Paused(kPrinter); }));
    EXPECT_NE(ACFaxList[0]->Thread, nullptr);

    spooler.SubmitJob(kPrinter, "from the start", {'s', 't', 'a', 'r', 't'});
    ASSERT_TRUE(PumpUntil([&] { return PrintedAtServer().size() == 5; }));
    EXPECT_EQ(Sent("lock dev"), std::vector<std::string>{"lock dev 1 seconds 1200 type 1"});
    // The tree's device knows its binding.
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "1"));
    MainFm->Action_UDSClickExecute(nullptr);
    EXPECT_EQ(DeviceOf(DeviceNode(kAlphaIp, "1"))->acPrinterIndex, 0);
    EXPECT_EQ(DeviceOf(DeviceNode(kAlphaIp, "1"))->acPrinterName, kPrinter);
}

TEST_F(PrintWatcher, TheProgramsEndStopsItsWatchersAndReleasesTheDeviceTheyConnected) {
    StartAndSettle();
    BindAndWatch();
    spooler.SubmitJob(kPrinter, "last", {'e', 'n', 'd'});
    // The end comes while the watcher still shows its "Printing..." pop-up.
    ASSERT_TRUE(PumpUntil([&] { return PopUpShows("Printing..."); }));
    ChooseExit();
    EXPECT_TRUE(Trace().Contains(" PrintThread WaitForSingleObject() : 0"));
    EXPECT_TRUE(ACPrinterList.empty());
    ASSERT_TRUE(PumpUntil([&] { return !ReleasesReceived().empty(); }));
    EXPECT_EQ(HolderAtServer("alpha", 1), "");
}

TEST(PrintWatcherText, ReplaceTokenTakesTheFirstOccurrence) {
    struct Case {
        const char* text;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"Printer is in use by XXXX. Please wait", "\"PC\"", "Printer is in use by \"PC\". Please wait"},
        {"by XXXX and XXXX", "A", "by A and XXXX"},
        {"by XXXX now", "", "by now"},
        {"no token here", "A", "no token here"},
        {"ends XXXX", "", "ends "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceToken(c.text, "XXXX", c.replacement), c.expected) << c.text;
    }
}

}  // namespace
