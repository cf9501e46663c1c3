// Auto-connect with a scripted print system and recorded device calls, on the virtual clock: a job on a
// bound queue connects and locks its printer and the drained queue unlocks it; two identical printers on two
// servers each follow their own queue; the auto-print sheets add, rebind and remove bindings.

#include <chrono>
#include <map>

#include "config_fixture.h"
#include "portavo_mac/auto_connect.h"
#include "portavo_mac/auto_print_sheets.h"
#include "print_model.h"
#include "runtime/trace.h"
#include "test_support/wait.h"

namespace config_test {
namespace {

using namespace std::chrono_literals;

using print_model::ScriptedPrintSystem;

// What the threads asked of the driver, one line a call; a connect makes this Mac the holder.
class RecordedCalls {
  public:
    AutoConnectDeviceCalls Calls() {
        AutoConnectDeviceCalls c;
        c.connect = [this](std::uint32_t ip, std::uint32_t dev) {
            {
                std::lock_guard<std::recursive_mutex> lock(RecordsLock());
                for (const Record& d : DeviceRecords) {
                    if (d->Text("ServerIP") == Ipv4Text(ip) && d->Number("DevNo") == dev) {
                        d->Set("Owner", HostName);
                    }
                }
            }
            // Noted once the device is this Mac's: a test that sees the call and gives the device back to
            // another holder is not undone by it.
            Note("connect " + Ipv4Text(ip) + " " + std::to_string(dev));
            return connectResult.load();
        };
        c.lock = [this](std::uint32_t ip, std::uint32_t dev, std::uint32_t s, std::uint32_t t) {
            Note("lock " + Ipv4Text(ip) + " " + std::to_string(dev) + " " + std::to_string(s) + " " +
                 std::to_string(t));
            return 1;
        };
        c.unlock = [this](std::uint32_t ip, std::uint32_t dev, std::uint32_t s, std::uint32_t t) {
            Note("unlock " + Ipv4Text(ip) + " " + std::to_string(dev) + " " + std::to_string(s) + " " +
                 std::to_string(t));
            return 1;
        };
        return c;
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::atomic<int> connectResult{1};

  private:
    void Note(std::string line) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

constexpr const char* kDomain = "com.quillon.portavo";

class AutoConnect : public ConfigSheetsBase {
  protected:
    void SetUp() override {
        ConfigSheetsBase::SetUp();
        clock_ = std::make_unique<runtime::VirtualClock>();
        auto system = std::make_unique<ScriptedPrintSystem>();
        printers_ = system.get();
        printers_->Add("Office_Laser", "Office Laser");
        printers_->Add("Lab_Laser", "Lab Laser");
        printers_->Add("Remote_Queue", "Shared elsewhere", true);
        controller_->AutoConnector = std::make_unique<AutoConnectController>(
            controller_->AutoConnectRecords, controller_->APMutex, std::move(system), calls_.Calls());
        controller_->AutoConnector->initAndAutoPrint(kDomain);
        // Two servers, each with the same printer (same vendor, product and serial).
        const std::uint8_t alphaMac[6] = {2, 0x5a, 0, 0x77, 0, 0x10};
        const std::uint8_t betaMac[6] = {2, 0x5a, 0, 0x78, 0, 0x10};
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        ServerRecords = {MakeServerRecord(Ipv4Of("10.77.0.10"), 1, 0, "ALPHA", "m", alphaMac, "1"),
                         MakeServerRecord(Ipv4Of("10.78.0.10"), 1, 0, "BETA", "m", betaMac, "1")};
        DeviceRecords = {Printer("10.77.0.10", "02:5a:00:77:00:10", 1),
                         Printer("10.78.0.10", "02:5a:00:78:00:10", 3)};
    }

    void TearDown() override {
        controller_.reset();  // the threads end before the clock goes
        clock_.reset();
        ConfigSheetsBase::TearDown();
    }

    static Record Printer(const std::string& ip, const std::string& mac, int devNo) {
        auto r = std::make_shared<appkit::Dictionary>();
        r->Set("ServerIP", ip);
        r->Set("ServerMac", mac);
        r->Set("ServerName", "S");
        r->SetNumber("DevNo", devNo);
        r->Set("Type", "PRINTER");
        r->Set("Manu", "Simulated Printers");
        r->Set("Product", "Line Printer 1");
        r->Set("Owner", "");
        r->Set("Vid", "7a11");
        r->Set("Pid", "0001");
        r->Set("Sno", "P-0001");
        r->SetNumber("LockType", 0);
        r->Set("PrinterID", "");
        r->Set("ShowStr", "PRINTER - Simulated Printers - Line Printer 1");
        return r;
    }

    Record Binding(const std::string& ip, const std::string& mac, const std::string& queue) {
        Record r = Printer(ip, mac, 0);
        r->Set("PrinterID", queue);
        return r;
    }

    // One pass of every running thread: once each sleeps toward its next pass, the clock moves 2 s.
    void Pass() {
        const std::size_t running = controller_->AutoConnector->RunningThreads();
        test_support::WaitUntil([&] { return clock_->WaitsEndingAt(clock_->Now() + 2000) >= running; });
        ASSERT_EQ(clock_->WaitsEndingAt(clock_->Now() + 2000), running);
        clock_->Advance(2000);
    }

    // Bounded wait until the recorded calls number `n`.
    std::vector<std::string> CallsOnce(std::size_t n) {
        test_support::WaitUntil([&] { return calls_.Lines().size() >= n; });
        return calls_.Lines();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
    ScriptedPrintSystem* printers_ = nullptr;
    RecordedCalls calls_;
};

TEST_F(AutoConnect, AJobOnABoundQueueConnectsAndLocksItsOwnServersPrinterAndTheDrainedQueueUnlocksIt) {
    AutoConnectController& ac = *controller_->AutoConnector;
    ac.AutoPrintThreadStartEx(Binding("10.77.0.10", "02:5a:00:77:00:10", "Office_Laser"));
    ac.AutoPrintThreadStartEx(Binding("10.78.0.10", "02:5a:00:78:00:10", "Lab_Laser"));
    Pass();  // both idle
    EXPECT_TRUE(calls_.Lines().empty());

    // A job on the second queue: the second server's printer, never the identical one listed first.
    printers_->SetState("Lab_Laser", kPrinterStateProcessing);
    Pass();
    EXPECT_EQ(CallsOnce(2), (std::vector<std::string>{"connect 10.78.0.10 3", "lock 10.78.0.10 3 1200 1"}));
    // Printing on: the lock is not taken again.
    Pass();
    Pass();
    EXPECT_EQ(calls_.Lines().size(), 2u);
    // Stopped keeps it locked; only idle unlocks.
    printers_->SetState("Lab_Laser", kPrinterStateStopped);
    Pass();
    EXPECT_EQ(calls_.Lines().size(), 2u);
    printers_->SetState("Lab_Laser", kPrinterStateIdle);
    Pass();
    EXPECT_EQ(CallsOnce(3).back(), "unlock 10.78.0.10 3 0 1");

    // The first queue prints: its own server's printer; the device is this Mac's already after a connect.
    printers_->SetState("Office_Laser", kPrinterStateProcessing);
    Pass();
    const auto lines = CallsOnce(5);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"connect 10.77.0.10 1", "lock 10.77.0.10 1 1200 1"}));
}

TEST_F(AutoConnect, AFailedConnectWaitsForTheNextPassAndTheDeviceIsLockedOnceItIsOurs) {
    AutoConnectController& ac = *controller_->AutoConnector;
    calls_.connectResult = 0;
    {
        // Another computer holds the printer; the failed connect leaves it there.
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        DeviceRecords[0]->Set("Owner", "OTHER-MAC");
    }
    // The queue prints before the thread starts, so that its first pass, at once, is the first attempt.
    printers_->SetState("Office_Laser", kPrinterStateProcessing);
    ac.AutoPrintThreadStartEx(Binding("10.77.0.10", "02:5a:00:77:00:10", "Office_Laser"));
    for (int pass = 1; pass <= 3; ++pass) {
        if (pass > 1) {
            Pass();
        }
        // One attempt per pass: a failed connect does not start the next pass at once.
        const std::vector<std::string> calls = CallsOnce(static_cast<std::size_t>(pass));
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(pass));
        EXPECT_EQ(calls.back(), "connect 10.77.0.10 1");
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        DeviceRecords[0]->Set("Owner", "OTHER-MAC");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        DeviceRecords[0]->Set("Owner", HostName);
    }
    Pass();
    EXPECT_EQ(CallsOnce(4).back(), "lock 10.77.0.10 1 1200 1");
}

TEST_F(AutoConnect, QuitEndsTheAutoPrintThreadsBeforeItReleasesThisMacsDevices) {
    AutoConnectController& ac = *controller_->AutoConnector;
    // The connect is refused, yet the printer turns up as this Mac's: the next pass would lock it.
    calls_.connectResult = 0;
    printers_->SetState("Office_Laser", kPrinterStateProcessing);
    ac.AutoPrintThreadStartEx(Binding("10.77.0.10", "02:5a:00:77:00:10", "Office_Laser"));
    ASSERT_EQ(CallsOnce(1).size(), 1u);
    // The thread pauses toward its next pass when the user quits.
    test_support::WaitUntil([&] { return clock_->WaitsEndingAt(clock_->Now() + 2000) >= 1; });
    ASSERT_EQ(clock_->WaitsEndingAt(clock_->Now() + 2000), 1u);

    const runtime::TraceCapture trace;
    controller_->applicationWillTerminate();
    const std::vector<std::string> lines = trace.Lines();
    const auto first = [&](const std::string& fragment) {
        const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        });
        return it - lines.begin();
    };
    const auto walk = first("[Lanvio] Disconnect Device");
    const auto finish = first(">> AutoPrintThread Finish");
    ASSERT_LT(walk, std::ssize(lines)) << "the release walk met this Mac's printer";
    ASSERT_LT(finish, std::ssize(lines));
    EXPECT_LT(finish, walk) << "an auto-print thread still ran while this Mac's devices were released";
    EXPECT_EQ(calls_.Lines().size(), 1u) << "a connect or lock once the quit had begun";
}

TEST_F(AutoConnect, QueueStatesMapToTheControllersCodesAndOddNamesNeverReachThePrintSystem) {
    AutoConnectController& ac = *controller_->AutoConnector;
    const std::pair<std::optional<int>, int> states[] = {{kPrinterStateIdle, 0},
                                                         {kPrinterStateProcessing, 1},
                                                         {kPrinterStateStopped, 2},
                                                         {7, 3},
                                                         {std::nullopt, 4}};
    for (const auto& [state, code] : states) {
        printers_->SetState("Office_Laser", state);
        EXPECT_EQ(ac.CheckPrinterState("Office_Laser"), code);
    }
    EXPECT_EQ(ac.CheckPrinterState("No_Such_Queue"), -1);
    for (const char* odd : {"", "a b", "a/b", "x;rm -rf", "q\"", "-", "../x"}) {
        const std::size_t before = printers_->Asked().size();
        const int code = ac.CheckPrinterState(odd);
        const bool valid = ValidQueueId(odd);
        EXPECT_EQ(printers_->Asked().size(), before + (valid ? 1 : 0)) << odd;
        EXPECT_EQ(code, -1) << odd;
    }
    std::vector<Record> list;
    ac.GetPrinterList(list);
    ASSERT_EQ(list.size(), 2u);  // the remote queue is not offered
    EXPECT_EQ(list[0]->Text("PrinterName"), "Office Laser");
    EXPECT_EQ(list[1]->Text("PrinterID"), "Lab_Laser");
    EXPECT_EQ(list[1]->Text("PrintQueueState"), "Idle");
}

TEST(AutoConnectRecords, TheStoredTextKeepsEveryValueWhateverItHolds) {
    auto r = std::make_shared<appkit::Dictionary>();
    r->Set("ShowStr", "PRINTER - A=B\tC\\D\nE");
    r->Set("PrinterID", "Office_Laser");
    r->SetNumber("DevNo", 3);
    auto e = std::make_shared<appkit::Dictionary>();
    const std::vector<Record> list = {r, e, r};
    const std::vector<Record> back = DecodeRecordList(EncodeRecordList(list));
    ASSERT_EQ(back.size(), 2u);  // a record without keys leaves nothing to keep
    EXPECT_EQ(back[0]->Text("ShowStr"), r->Text("ShowStr"));
    EXPECT_EQ(back[0]->Number("DevNo"), 3);
    EXPECT_EQ(back[1]->Text("PrinterID"), "Office_Laser");
}

class AutoPrintSheetsTest : public AutoConnect {
  protected:
    void ShowTree() {
        controller_->MvServerViewReloadData();
        controller_->MvServerView->expandItem(nullptr, true);
    }
    // Selects the printer of the server at `serverIndex` (0 or 1) in the tree.
    Record SelectPrinter(std::size_t serverIndex) {
        ShowTree();
        Record device;
        {
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            device = DeviceRecords[serverIndex];
        }
        controller_->MvServerView->clickRow(controller_->MvServerView->rowForItem(device));
        return device;
    }
    void Bind(std::size_t serverIndex, std::int64_t queueRow) {
        SelectPrinter(serverIndex);
        print_model::BindSelectedDevice(*controller_, queueRow);
    }
    std::vector<Record> Stored() { return ReadAutoConnectDevices(kDomain); }
};

TEST_F(AutoPrintSheetsTest, BindingsAreAddedReboundAndRemovedWithTheirThreadsAndMarks) {
    AutoPrintSheets& s = *controller_->AutoPrint;
    const std::string mark = controller_->Text("ServerStatus1");
    const std::uint64_t before = clock_->Now();
    Bind(1, 1);                                // beta's printer to the lab queue
    EXPECT_EQ(clock_->Now() - before, 1000u);  // the apply gives the new thread its second
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0]->Text("PrinterID"), "Lab_Laser");
    EXPECT_EQ(Stored()[0]->Text("ServerMac"), "02:5a:00:78:00:10");
    EXPECT_EQ(Stored()[0]->Text("StrForList"), "10.78.0.10 - Simulated Printers Line Printer 1");
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 1u);
    const Record beta = SelectPrinter(1);
    EXPECT_EQ(beta->Text("ShowStr"), "PRINTER - Simulated Printers - Line Printer 1 " + mark);

    // Rebinding: the binding is removed, then made again to the other queue.
    s.MvAutoPrint();
    EXPECT_FALSE(s.SetAutoBtn->isEnabled());
    EXPECT_TRUE(s.DelAutoBtn->isEnabled());
    s.DelAutoBtn->performClick();
    EXPECT_FALSE(s.MvSetDelAutoWindow->isVisible());
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 0u);
    EXPECT_EQ(beta->Text("ShowStr"), "PRINTER - Simulated Printers - Line Printer 1");
    Bind(1, 0);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0]->Text("PrinterID"), "Office_Laser");

    // The identical printer of alpha gets a binding of its own; the list removes beta's only.
    Bind(0, 1);
    ASSERT_EQ(Stored().size(), 2u);
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 2u);
    s.MvOpenAutoList();
    EXPECT_TRUE(s.DelAutoListBtn->isEnabled());
    ASSERT_EQ(controller_->AutoListTableView->numberOfRows(), 2);
    controller_->AutoListTableView->selectRow(0);
    s.DelAutoListBtn->performClick();
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0]->Text("ServerMac"), "02:5a:00:77:00:10");
    EXPECT_EQ(beta->Text("PrinterID"), "");
    EXPECT_EQ(controller_->AutoListTableView->numberOfRows(), 1);
    EXPECT_TRUE(s.DelAutoListBtn->isEnabled());
    controller_->AutoListTableView->selectRow(0);
    s.DelAutoListBtn->performClick();
    EXPECT_TRUE(Stored().empty());
    EXPECT_FALSE(s.DelAutoListBtn->isEnabled());
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 0u);
    s.CloseAutoListBtn->performClick();
    EXPECT_FALSE(controller_->MvAutoListWindow->isVisible());

    // A binding survives a restart of the program through the stored list.
    Bind(1, 1);
    controller_->AutoConnector.reset();
    controller_->AutoConnector =
        std::make_unique<AutoConnectController>(controller_->AutoConnectRecords, controller_->APMutex,
                                                std::make_unique<ScriptedPrintSystem>(), calls_.Calls());
    controller_->AutoConnector->initAndAutoPrint(kDomain);
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 1u);
    EXPECT_EQ(controller_->AutoConnector->FieldsFor("10.78.0.99", *beta)[0], "Lab_Laser");
}

// The stored list may change behind the program's back. Without any list a removal stops once the thread
// has ended: the mark and the sheet stay. A list that merely lacks the device does not stop it: the mark
// goes and the sheet closes, from the device's sheet and from the list alike.
TEST_F(AutoPrintSheetsTest, ARemovalClearsTheMarkWhenTheStoredListLacksTheDeviceButNotWithoutAList) {
    struct Case {
        const char* name;
        bool fromList;   // the list's Delete, else the device's sheet
        bool listStays;  // the stored list holds only another server's binding, else there is none
    };
    const Case cases[] = {
        {"sheet, list without the device", false, true},
        {"sheet, no list", false, false},
        {"auto-connect list, list without the device", true, true},
        {"auto-connect list, no list", true, false},
    };
    AutoPrintSheets& s = *controller_->AutoPrint;
    const std::string base = "PRINTER - Simulated Printers - Line Printer 1";
    const std::string marked = base + " " + controller_->Text("ServerStatus1");
    const Record other = Binding("10.77.0.10", "02:5a:00:77:00:10", "Office_Laser");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bind(1, 1);
        const Record beta = SelectPrinter(1);
        ASSERT_EQ(beta->Text("ShowStr"), marked);
        if (c.listStays) {
            ASSERT_TRUE(ChangeAutoConnectDevices(kDomain, [&](std::vector<Record>& list) {
                list = {other};
                return true;
            }));
        } else {
            appkit::UserDefaults& defaults = appkit::UserDefaults::Standard();
            appkit::UserDefaults::Domain d =
                defaults.PersistentDomainForName(kDomain).value_or(appkit::UserDefaults::Domain{});
            d.erase("Auto-Connect Device");
            defaults.SetPersistentDomain(d, kDomain);
            ASSERT_TRUE(defaults.Synchronize());
        }
        if (c.fromList) {
            s.MvOpenAutoList();
            ASSERT_EQ(controller_->AutoListTableView->numberOfRows(), 1);
            controller_->AutoListTableView->selectRow(0);
            s.DelAutoListBtn->performClick();
            // Reloaded and disabled once the removal went through; as it was without a list.
            EXPECT_EQ(s.DelAutoListBtn->isEnabled(), !c.listStays);
            s.MvCloseAutoList();
        } else {
            s.MvAutoPrint();
            ASSERT_TRUE(s.DelAutoBtn->isEnabled());
            s.DelAutoBtn->performClick();
            EXPECT_EQ(s.MvSetDelAutoWindow->isVisible(), !c.listStays);
        }
        EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 0u);
        EXPECT_EQ(beta->Text("ShowStr"), c.listStays ? base : marked);
        EXPECT_EQ(beta->Text("PrinterID"), c.listStays ? "" : "Lab_Laser");
        // The other binding is left as it was.
        const std::vector<Record> stored = Stored();
        ASSERT_EQ(stored.size(), c.listStays ? 1u : 0u);
        if (c.listStays) {
            EXPECT_EQ(stored[0]->Text("ServerMac"), "02:5a:00:77:00:10");
        }
        // A clean start for the next case: no stored list, the device unmarked, no sheet.
        ASSERT_TRUE(ChangeAutoConnectDevices(kDomain, [](std::vector<Record>& list) {
            list.clear();
            return true;
        }));
        {
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            beta->Set("ShowStr", base);
            beta->Set("PrinterID", "");
        }
        s.MvSetDelAutoClose();
    }
}

}  // namespace
}  // namespace config_test
