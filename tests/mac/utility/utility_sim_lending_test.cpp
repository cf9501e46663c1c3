// portavo-mac lending devices by itself, next to a running kudsquillon-host and simulated servers: a job on a
// bound print queue connects and locks its printer through the driver, its bytes reach the printer, and the
// drained queue unlocks it; two identical printers on two servers each follow their own queue; a
// multifunction device lent to the image capture program is taken back, its disk unmounted first, when the
// program ends.

#include <fcntl.h>
#include <sys/stat.h>

#include "appkit/workspace.h"
#include "portavo_mac/auto_print_sheets.h"
#include "portavo_mac/network_scan.h"
#include "print_model.h"
#include "runtime/process.h"
#include "test_support/scratch.h"
#include "utility_sim_fixture.h"

namespace utility_test {
namespace {

constexpr const char* kMfpText = "Simulated Office - All In One";

// The same printer (vendor, product and serial) on both servers, and on beta a multifunction device whose
// second interface is a disk.
std::string IdenticalPrintersAndAnMfp() {
    using namespace sim_test;
    const std::string_view printer = "function = printer\nserial = P-0001";
    return AlphaServer({"name = ALPHA-SIM"}) + Device("printer-a", "alpha", 1, {kLinePrinter, printer}) +
           KeyedServer("beta", kBeta, "02:5a:00:78:00:10", {"name = BETA-SIM"}) +
           Device("printer-b", "beta", 1, {kLinePrinter, printer}) +
           Device(
               "mfp", "beta", 2,
               {"vid = 7a11\npid = 0003\nclass = 7\nsubclass = 1\nprotocol = 2\nextra_interface = 8 6 0x50",
                "manufacturer = Simulated Office\nproduct = All In One\nserial = M-0001",
                "function = storage\nblocks = 2048"});
}

const print_model::UsbPrinter kLinePrinterIds{0x7a11, 0x0001, "P-0001"};

class UtilityLending : public UtilitySimTest {
  protected:
    std::string Servers() override { return IdenticalPrintersAndAnMfp(); }

    void SetUp() override {
        UtilitySimTest::SetUp();
        model_ = std::make_shared<print_model::ScriptedPrintSystem>();
        model_->Add("Office_Laser", "Office Laser", false, kLinePrinterIds);
        model_->Add("Lab_Laser", "Lab Laser", false, kLinePrinterIds);
        SetPrintSystemMaker(
            [model = model_] { return std::make_unique<print_model::SharedPrintSystem>(model); });
    }
    void TearDown() override {
        UtilitySimTest::TearDown();
        SetPrintSystemMaker({});
        appkit::NSWorkspace::sharedWorkspace().SetApplicationProgram("com.apple.Image_Capture", {});
        ::unsetenv("PORTAVO_MAC_DISKUTIL");
    }

    void StartAll() {
        StartHost();
        StartUtility();
        ASSERT_TRUE(Wait([&] {
            return DeviceRow(kAlphaRow, kPrinterRow) >= 0 && DeviceRow(kBetaRow, kPrinterRow) >= 0 &&
                   DeviceRow(kBetaRow, "MFP - ") >= 0;
        })) << Tree();
    }

    // The row of the first device under `server` whose text begins with `prefix`; -1 when none.
    std::int64_t DeviceRow(const std::string& server, const std::string& prefix) {
        const auto& rows = controller_->MvServerView->rows();
        const std::int64_t s = Row(server);
        if (s < 0) {
            return -1;
        }
        for (auto i = static_cast<std::size_t>(s) + 1; i < rows.size() && rows[i].level > 0; ++i) {
            if (rows[i].text.rfind(prefix, 0) == 0) {
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }

    // Binds the printer of `server` to the queue at `queueRow` of the printer sheet, as the user does.
    void Bind(const std::string& server, std::int64_t queueRow) {
        const std::int64_t row = DeviceRow(server, kPrinterRow);
        ASSERT_GE(row, 0) << Tree();
        controller_->MvServerView->clickRow(row);
        print_model::BindSelectedDevice(*controller_, queueRow);
    }

    // The server's view of one of its devices.
    sim::BusDeviceInfo Held(const char* server, const char* device) {
        for (const sim::BusDeviceInfo& d : (*servers_)->Bus().Devices(server)) {
            if (d.label == device) {
                return d;
            }
        }
        ADD_FAILURE() << "no device " << device << " on " << server;
        return {};
    }
    // The server's printer: the same printer on both.
    static const char* PrinterOf(const char* server) {
        return std::string(server) == "alpha" ? "printer-a" : "printer-b";
    }
    sim::BusDeviceInfo HeldPrinter(const char* server) { return Held(server, PrinterOf(server)); }
    bool HeldHereWithPrintLock(const char* server) {
        const sim::BusDeviceInfo d = HeldPrinter(server);
        return d.holderName == kThisMac && d.lockType == 1 && d.lockCounter == 1;
    }
    std::vector<std::uint8_t> Printed(const char* server) {
        const auto state = (*servers_)->Bus().UsbState(server, PrinterOf(server));
        return state ? state->printed : std::vector<std::uint8_t>{};
    }

    std::shared_ptr<print_model::ScriptedPrintSystem> model_;
};

std::vector<std::uint8_t> Job(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST_F(UtilityLending, AJobLocksItsOwnServersPrinterWhileItPrintsAndTheIdenticalOneStaysFree) {
    appkit_testing::AlertScript alerts;
    ASSERT_NO_FATAL_FAILURE(StartAll());
    ASSERT_NO_FATAL_FAILURE(Bind(kAlphaRow, 0));  // alpha's printer prints the office queue
    ASSERT_NO_FATAL_FAILURE(Bind(kBetaRow, 1));   // beta's identical printer the lab queue
    EXPECT_EQ(controller_->AutoConnector->RunningThreads(), 2u);

    // A job on the lab queue: beta's printer is connected to this Mac and locked with type 1 while the job
    // waits (the back end cannot reach the printer before the driver has it).
    const auto lab = Job("\x1b%-12345X@PJL JOB NAME=\"lab\"\r\nLAB PAGE\f\x1b%-12345X");
    model_->Submit("Lab_Laser", lab);
    ASSERT_TRUE(Wait([&] { return HeldHereWithPrintLock("beta"); })) << Tree();
    EXPECT_EQ(model_->JobsLeft("Lab_Laser"), 1u);
    // The back end hands the job over; the drained queue unlocks the printer, which stays with this Mac.
    ASSERT_TRUE(Wait([&] { return model_->Deliver(); }));
    EXPECT_EQ(Printed("beta"), lab);
    ASSERT_TRUE(Wait([&] { return HeldPrinter("beta").lockCounter == 0; })) << Tree();
    EXPECT_EQ(HeldPrinter("beta").holderName, kThisMac);
    // Alpha's identical printer was never touched.
    EXPECT_EQ(HeldPrinter("alpha").holder, 0u);
    EXPECT_TRUE(Printed("alpha").empty());

    // Beta's printer is given back by hand; a job on the office queue then goes to alpha's printer only.
    controller_->MvServerView->clickRow(DeviceRow(kBetaRow, kPrinterRow));
    ASSERT_TRUE(ClickTool("Tooltip7"));
    ASSERT_TRUE(Wait([&] { return HeldPrinter("beta").holder == 0; }));
    const auto office = Job("OFFICE PAGE\f");
    model_->Submit("Office_Laser", office);
    ASSERT_TRUE(Wait([&] { return HeldHereWithPrintLock("alpha"); })) << Tree();
    ASSERT_TRUE(Wait([&] { return model_->Deliver(); }));
    EXPECT_EQ(Printed("alpha"), office);
    ASSERT_TRUE(Wait([&] { return HeldPrinter("alpha").lockCounter == 0; })) << Tree();
    EXPECT_EQ(HeldPrinter("alpha").holderName, kThisMac);
    EXPECT_EQ(HeldPrinter("beta").holder, 0u);
    EXPECT_EQ(Printed("beta"), lab);
    EXPECT_TRUE(alerts.Shown().empty());
}

// The disk of the multifunction device as the kernel host publishes it, once it is there.
std::optional<protocol::MediaRecord> MfpDisk() {
    std::vector<protocol::MediaRecord> media;
    if (iokit::CopyMediaRecords(media) != KERN_SUCCESS) {
        return std::nullopt;
    }
    for (const protocol::MediaRecord& m : media) {
        if (m.hasIds && m.vendorId == 0x7a11 && m.productId == 0x0003 && m.serial == "M-0001") {
            return m;
        }
    }
    return std::nullopt;
}

TEST_F(UtilityLending, AnMfpLentToTheImageCaptureProgramComesBackDiskFirstWhenTheProgramEnds) {
    appkit_testing::AlertScript alerts;
    ::setenv("PORTAVO_MAC_DISKUTIL", DISKUTIL_PATH, 1);
    // The image capture program: a test program that runs until its gate is written.
    const std::filesystem::path program = dir_ / "image-capture";
    std::filesystem::copy_file(FAKE_PROGRAM_PATH, program);
    ASSERT_EQ(::mkfifo((program.string() + ".gate").c_str(), 0600), 0);
    appkit::NSWorkspace::sharedWorkspace().SetApplicationProgram("com.apple.Image_Capture",
                                                                 {program.string()});
    // The disk utility runs while the server still sees the device held here, or the order is wrong.
    auto heldAtUnmount = std::make_shared<std::vector<std::string>>();
    // The registry is the host's; the disk utility is the real one, run here so that each run is noted.
    SetDiskSystem(DiskSystem{
        {}, [this, heldAtUnmount](const std::string& verb, const std::string& bsd) {
            heldAtUnmount->push_back(verb + " " + bsd + " held by " + Held("beta", "mfp").holderName);
            std::error_code error;
            runtime::ChildProcess child =
                runtime::ChildProcess::Start(DISKUTIL_PATH, {DISKUTIL_PATH, verb, bsd}, error);
            return child.Valid() && runtime::ExitCodeOf(child.Wait()) == 0;
        }});
    ASSERT_NO_FATAL_FAILURE(StartAll());

    controller_->MvServerView->clickRow(DeviceRow(kBetaRow, "MFP - "));
    EXPECT_EQ(RowText("MFP - "), std::string("MFP - ") + kMfpText);
    ASSERT_TRUE(ClickTool("Tooltip9"));
    // Connected and locked for the scan; the program started; the host published the device's disk.
    EXPECT_EQ(Held("beta", "mfp").holderName, kThisMac);
    EXPECT_EQ(Held("beta", "mfp").lockType, 1);
    ASSERT_TRUE(Wait([&] { return std::filesystem::exists(program.string() + ".args"); }));
    ASSERT_TRUE(Wait([&] { return MfpDisk().has_value(); }));
    EXPECT_TRUE(MfpDisk()->open);
    EXPECT_EQ(controller_->Scan->RunningWatchers(), 1u);

    // The user quits the program: the watcher sees it gone and gives the device back, its disk first.
    ASSERT_TRUE(Wait([&] { return test_support::TryWriteGate(program.string() + ".gate", "q"); }));
    ASSERT_TRUE(Wait([&] { return controller_->Scan->RunningWatchers() == 0; }));
    ASSERT_TRUE(Wait([&] { return Held("beta", "mfp").holder == 0; })) << Tree();
    EXPECT_EQ(Held("beta", "mfp").lockCounter, 0);
    ASSERT_FALSE(heldAtUnmount->empty());
    EXPECT_EQ(heldAtUnmount->front().substr(0, 12), "unmountDisk ") << heldAtUnmount->front();
    for (const std::string& run : *heldAtUnmount) {
        EXPECT_EQ(run.substr(run.size() - std::string(kThisMac).size()), kThisMac) << run;
    }
    ASSERT_TRUE(Wait([&] { return !MfpDisk().has_value(); }));
    EXPECT_TRUE(alerts.Shown().empty());
}

}  // namespace
}  // namespace utility_test
