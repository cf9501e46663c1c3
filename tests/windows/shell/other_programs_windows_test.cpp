// What portavo does to other programs' windows on the X servers of the desktop tests, bare and with a window
// manager: the print dialog that one printer model's software opens for each job is closed while that
// printer's watcher runs, and the Disconnect of the capture disk ends the companion program whose window says
// "SEG CLIP". The programs are a test program that opens such a window and says what is done to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "printer_servers.h"
#include "server_sections.h"
#include "sharing/auto_connect.h"
#include "shell/forms.h"
#include "test_support/x_desktop.h"
#include "test_support/x_window_program.h"
#include "tree_test_support.h"
#include "win/device_model.h"
#include "win/print_spooler.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;
using shell_test::kComputerName;
using test_support::XWindowProgram;

class OtherProgramsWindows : public shell_test::TreeFixture {
  protected:
    // beta's disk is the capture disk whose software has a companion program.
    std::string ServersConfig() const override {
        return sim_test::KeyedServer("alpha", kAlphaIp, "02:5a:00:77:00:10", {"name = SIM-ALPHA"}) +
               sim_test::KeyedServer("beta", kBetaIp, "02:5a:00:78:00:10", {"name = SIM-BETA"}) +
               sim_test::Device("printer", "alpha", 1,
                                {sim_test::kLinePrinter, "serial = P-0001", "function = printer"}) +
               sim_test::Device("scanner", "alpha", 2, {sim_test::kFlatbedScanner}) +
               sim_test::Device("disk", "beta", 1,
                                {sim_test::kDisk,
                                 "manufacturer = Capture\nproduct = GV-SC400 SEGCLIP\n"
                                 "serial = D-0001\n"}) +
               sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker});
    }

    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        ASSERT_TRUE(error.empty()) << error;
        shell_test::TreeFixture::SetUp();
    }

    // Another program with its window shown.
    static std::unique_ptr<XWindowProgram> Other(const std::string& title) {
        return test_support::ShowOtherProgram(X_WINDOW_PROGRAM, title);
    }
    std::string Owner(const char* ip, const char* devNo) const {
        const DeviceData* d = DeviceOf(DeviceNode(ip, devNo));
        return d != nullptr ? d->owner : "<gone>";
    }
};

TEST_F(OtherProgramsWindows, ThePrintDialogOfTheBoundModelIsClosedWhileItsWatcherRuns) {
    win::PrintSpooler spooler;
    spooler.AddPort("USB001", win::kUsbMonitor, win::kUsbPortDescription);
    ASSERT_TRUE(spooler.AddPrinter("Photo Printer", "USB001"));
    AutoConnectInfo info = sharing_test::AlphaPrinterBinding("Photo Printer");
    info.DeviceManufacturer = "Dell";
    info.DeviceProduct = "Dell Photo Printer 720";
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, info));
    const auto dialog = Other("Photo Printer:  USB001");
    const auto lookalike = Other("Photo Printer: USB001");
    ASSERT_FALSE(HasFailure());

    StartAndSettle();
    ASSERT_TRUE(MainFm->Timer_DelPrintDialog->Enabled()) << "the bound model's watcher runs";
    Pump(1000);
    EXPECT_TRUE(dialog->Says("closed")) << dialog->Out();
    EXPECT_TRUE(Trace().Contains("DelPrintDialog : Photo Printer:  USB001 Exist !"));
    EXPECT_TRUE(lookalike->Running()) << "only the window of exactly that title is closed";
    EXPECT_FALSE(lookalike->SaidYet("closed"));
}

TEST_F(OtherProgramsWindows, DisconnectOfTheCaptureDiskEndsItsCompanionProgram) {
    const auto companion = Other("SEG CLIP");
    const auto bystander = Other("SEG CLIP Viewer");
    ASSERT_FALSE(HasFailure());
    StartAndSettle();
    ServerData* beta = ServerOf(ServerNode(kBetaIp));
    ASSERT_NE(beta, nullptr);
    beta->configdType = 2;  // its storage in Lanvio mode: the disk may be connected
    beta->storageMode = 1;
    MainFm->UDSTreeView->SetSelected(DeviceNode(kBetaIp, "1"));
    MainFm->Action_UDSClickExecute(nullptr);
    MainFm->Action_Connect->Execute();
    ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1") == kComputerName; }));
    EXPECT_TRUE(companion->Running());

    MainFm->Action_Disconnect->Execute();
    ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1").empty(); }));
    EXPECT_TRUE(test_support::WaitUntil([&] { return !companion->Running(); }))
        << "the companion program still runs";
    companion->Ended();
    EXPECT_EQ(companion->EndSignal(), SIGKILL);
    EXPECT_FALSE(companion->SaidYet("closed")) << "ended, not asked to close";
    EXPECT_TRUE(bystander->Running());
    EXPECT_TRUE(Devices().EjectRequests().empty()) << "the capture disk is not ejected";
}

}  // namespace
