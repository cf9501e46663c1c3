// Scanning through the image capture program, which a test program stands for: the device is lent while the
// program runs and taken back once it has ended, its disk unmounted first; a disk that will not unmount keeps
// the device when the user says so; a refused connect or lock starts nothing.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "appkit/workspace.h"
#include "config_fixture.h"
#include "portavo_mac/network_scan.h"
#include "test_support/scratch.h"

namespace config_test {
namespace {

using namespace std::chrono_literals;

class ScanThroughImageCapture : public ConfigSheetsBase {
  protected:
    void SetUp() override {
        ConfigSheetsBase::SetUp();
        clock_ = std::make_unique<runtime::VirtualClock>();
        program_ = dir_ / "image-capture";
        std::filesystem::copy_file(FAKE_PROGRAM_PATH, program_);
        ASSERT_EQ(::mkfifo((program_.string() + ".gate").c_str(), 0600), 0);
        ScanDeviceCalls c;
        c.connect = [this](std::uint32_t ip, std::uint32_t dev) {
            Note("connect " + Ipv4Text(ip) + " " + std::to_string(dev));
            if (connectResult == 1) {
                std::lock_guard<std::recursive_mutex> lock(RecordsLock());
                DeviceRecords[0]->Set("Owner", HostName);
            }
            return connectResult;
        };
        c.lock = [this](std::uint32_t ip, std::uint32_t dev, std::uint32_t s, std::uint32_t t) {
            Note("lock " + Ipv4Text(ip) + " " + std::to_string(dev) + " " + std::to_string(s) + " " +
                 std::to_string(t));
            return lockResult;
        };
        c.unlock = [this](std::uint32_t ip, std::uint32_t dev, std::uint32_t s, std::uint32_t t) {
            Note("unlock " + Ipv4Text(ip) + " " + std::to_string(dev) + " " + std::to_string(s) + " " +
                 std::to_string(t));
            return 1;
        };
        c.disconnect = [this](std::uint32_t ip, std::uint32_t dev) {
            Note("disconnect " + Ipv4Text(ip) + " " + std::to_string(dev));
            return 1;
        };
        c.ejectDisk = [this](const std::string& vid, const std::string& pid, const std::string& sno) {
            Note("eject " + vid + " " + pid + " " + sno);
            return ejectResult;
        };
        controller_->Scan = std::make_unique<NetworkScan>(*controller_, c);
        appkit::NSWorkspace::sharedWorkspace().SetApplicationProgram(
            controller_->Scan->ImageCaptureIdentifier(), {program_.string()});
        const std::uint8_t mac[6] = {2, 0x5a, 0, 0x77, 0, 0x10};
        auto device = std::make_shared<appkit::Dictionary>();
        device->Set("ServerIP", "10.77.0.10");
        device->Set("ServerMac", "02:5a:00:77:00:10");
        device->SetNumber("DevNo", 2);
        device->Set("Type", "MFP");
        device->Set("Manu", "Simulated");
        device->Set("Product", "All In One");
        device->Set("Owner", "");
        device->Set("Vid", "7a11");
        device->Set("Pid", "0003");
        device->Set("Sno", "M-1");
        device->Set("ShowStr", "MFP - Simulated - All In One");
        {
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            ServerRecords = {MakeServerRecord(Ipv4Of("10.77.0.10"), 1, 0, "ALPHA", "m", mac, "1")};
            DeviceRecords = {device};
        }
        controller_->MvServerViewReloadData();
        controller_->MvServerView->expandItem(nullptr, true);
        controller_->MvServerView->clickRow(controller_->MvServerView->rowForItem(device));
    }

    void TearDown() override {
        ReleaseProgram();
        controller_.reset();
        appkit::NSWorkspace::sharedWorkspace().SetApplicationProgram("com.apple.Image_Capture", {});
        clock_.reset();
        ConfigSheetsBase::TearDown();
    }

    void Note(std::string line) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

    bool ProgramRuns() {
        const auto running = appkit::NSWorkspace::sharedWorkspace().runningApplications();
        return !running.empty();
    }

    // The user quits the program: its gate opens and it ends.
    // The program opens its gate after it wrote its arguments: until then there is no reader to release.
    void ReleaseProgram() {
        test_support::WaitUntil(
            [&] { return !ProgramRuns() || test_support::TryWriteGate(program_.string() + ".gate", "q"); });
    }

    // Serves the main thread until `done` holds (a bound for a test that fails, not a timing).
    bool Until(const std::function<bool()>& done) {
        return test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                runtime::ProcessMessages();
                return false;
            },
            20s, 1ms);
    }

    // The watcher's next look, once it waits for it; done once the watcher has taken it (it waits for the one
    // after, or it has ended). A look the watcher is still taking when the test goes on would see what the
    // test does next (the program's end) instead of what was there at its time.
    void Look() {
        ASSERT_TRUE(Until([&] { return clock_->WaitsEndingAt(clock_->Now() + 1000) == 1; }))
            << "now " << clock_->Now() << " watchers " << controller_->Scan->RunningWatchers() << " runs "
            << ProgramRuns();
        clock_->Advance(1000);
        ASSERT_TRUE(Until([&] {
            return clock_->WaitsEndingAt(clock_->Now() + 1000) == 1 ||
                   controller_->Scan->RunningWatchers() == 0;
        })) << "the watcher never took its look at "
            << clock_->Now();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
    std::filesystem::path program_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    int connectResult = 1;
    int lockResult = 1;
    int ejectResult = 0;
};

TEST_F(ScanThroughImageCapture, TheDeviceIsLentWhileTheProgramRunsAndTakenBackDiskFirstWhenItEnds) {
    controller_->MvWindow->toolbar()->clickItem(controller_->Text("Tooltip9"));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"connect 10.77.0.10 2", "lock 10.77.0.10 2 1200 1"}));
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(program_.string() + ".args"); }));
    EXPECT_TRUE(ProgramRuns());
    for (int look = 0; look < 3; ++look) {
        SCOPED_TRACE(look);
        Look();
    }
    EXPECT_EQ(Lines().size(), 2u);  // nothing given back while the program runs

    ReleaseProgram();
    ASSERT_TRUE(Until([&] { return !ProgramRuns(); }));
    Look();
    ASSERT_TRUE(Until([&] { return controller_->Scan->RunningWatchers() == 0; }));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"connect 10.77.0.10 2", "lock 10.77.0.10 2 1200 1",
                                                 "eject 7a11 0003 M-1", "unlock 10.77.0.10 2 0 1",
                                                 "disconnect 10.77.0.10 2"}));
}

TEST_F(ScanThroughImageCapture, ADiskThatWillNotUnmountKeepsTheDeviceWhenTheUserSaysSo) {
    ejectResult = -1;
    {
        // Held by this Mac already: no connect.
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        DeviceRecords[0]->Set("Owner", HostName);
    }
    controller_->Scan->MvNetworkScan();
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(program_.string() + ".args"); }));
    ReleaseProgram();
    ASSERT_TRUE(Until([&] { return !ProgramRuns(); }));
    appkit_testing::AlertScript alerts;
    alerts.Expect(appkit::FormatObjects(controller_->Text("EjectDiskFailedStr"), {" Simulated - All In One"}),
                  appkit::NSAlertDefaultReturn);
    Look();
    ASSERT_TRUE(Until([&] { return controller_->Scan->RunningWatchers() == 0; }));
    EXPECT_EQ(alerts.Pending(), 0u);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"lock 10.77.0.10 2 1200 1", "eject 7a11 0003 M-1"}));
}

TEST_F(ScanThroughImageCapture, ARefusedConnectOrLockStartsNothing) {
    struct Case {
        int connect, lock;
        const char* alertKey;
    };
    for (const Case& c :
         {Case{-1, 1, "ConnectFailedStr2"}, Case{0, 1, "ConnectFailedStr"}, Case{1, 0, "ConnectFailedStr"}}) {
        SCOPED_TRACE(c.alertKey);
        connectResult = c.connect;
        lockResult = c.lock;
        {
            std::lock_guard<std::recursive_mutex> lock(RecordsLock());
            DeviceRecords[0]->Set("Owner", "OTHER-MAC");
        }
        appkit_testing::AlertScript alerts;
        alerts.Expect(controller_->Text(c.alertKey));
        controller_->Scan->MvNetworkScan();
        EXPECT_EQ(alerts.Pending(), 0u);
        EXPECT_FALSE(ProgramRuns());
        EXPECT_EQ(controller_->Scan->RunningWatchers(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(program_.string() + ".args"));
}

}  // namespace
}  // namespace config_test
