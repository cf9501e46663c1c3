// The main window's closer of the print dialog one printer model's software opens for each job
// (Timer_DelPrintDialog) runs while a watcher of that model runs: the start-up's start of every watcher sets
// it running when one entry is of that model; a start of printer watchers stops it first, so that a start of
// another printer alone leaves it stopped; a stop of the model's watcher stops it; a fax watcher's start
// leaves it as it is.
#include <gtest/gtest.h>

#include <string>

#include "printer_servers.h"
#include "sharing/auto_connect.h"
#include "sharing/auto_share_windows.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "tree_test_support.h"
#include "win/print_spooler.h"

namespace {

using shell_test::kAlphaIp;

class PrintDialogCloser : public shell_test::TreeFixture {
  protected:
    std::string ServersConfig() const override { return sharing_test::PrinterServersConfig(); }

    void SetUp() override {
        shell_test::TreeFixture::SetUp();
        for (const char* port : {"USB001", "USB002"}) {
            spooler.AddPort(port, win::kUsbMonitor, win::kUsbPortDescription);
        }
        ASSERT_TRUE(spooler.AddPrinter("Office Laser", "USB001"));
        ASSERT_TRUE(spooler.AddPrinter("Photo Printer", "USB002"));
        ASSERT_TRUE(spooler.AddPrinter("Fax", "USB001"));
    }

    // A stored binding of `printer` to alpha's printer, the device named as `manufacturer` and `product`.
    static void Store(const std::string& printer, const std::string& port, const std::string& manufacturer,
                      const std::string& product) {
        AutoConnectInfo info = sharing_test::AlphaPrinterBinding(printer);
        info.PrinterPort = port;
        info.DeviceManufacturer = manufacturer;
        info.DeviceProduct = product;
        ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, info));
    }
    static int IndexOf(const AutoConnectList& list, const std::string& printer) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i]->PrinterName == printer) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool Running() const { return MainFm->Timer_DelPrintDialog->Enabled(); }

    win::PrintSpooler spooler;
};

TEST_F(PrintDialogCloser, RunsWhileAWatcherOfTheModelRuns) {
    // Two bindings of one device: only the later is the model's (its names trimmed and in any case). Each
    // binding is a key of its own device: the second is stored for alpha's scanner, which the watcher never
    // needs to find for this.
    Store("Office Laser", "USB001", "Simulated Printers", "Line Printer 1");
    AutoConnectInfo photo = sharing_test::AlphaPrinterBinding("Photo Printer");
    photo.DeviceVid = "7A11";
    photo.DevicePid = "0020";
    photo.DeviceSNo = "S-0001";
    photo.PrinterPort = "USB002";
    photo.DeviceManufacturer = " dell ";
    photo.DeviceProduct = "Dell Photo Printer 720 ";
    ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, photo));
    StartAndSettle();
    ASSERT_EQ(ACPrinterList.size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return spooler.Paused("Photo Printer") && spooler.Paused("Office Laser"); }));
    EXPECT_TRUE(Running()) << "the first settle starts every watcher, one of them the model's";

    const int office = IndexOf(ACPrinterList, "Office Laser");
    const int model = IndexOf(ACPrinterList, "Photo Printer");
    StopAutoConnectEntry(ACPrinterList, ACPrinterList[static_cast<std::size_t>(office)].get());
    EXPECT_TRUE(Running()) << "another printer's stop leaves it";
    StartPrintThreads(false, office);
    EXPECT_FALSE(Running()) << "another printer's start alone stops it";

    StopAutoConnectEntry(ACPrinterList, ACPrinterList[static_cast<std::size_t>(model)].get());
    StartPrintThreads(false, model);
    EXPECT_TRUE(Running());
    StopAutoConnectEntry(ACPrinterList, ACPrinterList[static_cast<std::size_t>(model)].get());
    EXPECT_FALSE(Running()) << "the model's watcher stopped";
    StartPrintThreads(false, model);
    ASSERT_TRUE(Running());

    // A fax watcher's start leaves the printer model's closer running.
    ACFaxList.push_back(AutoConnectEntryOf(sharing_test::AlphaPrinterBinding("Fax"), "Fax", "USB001", "Fax"));
    StartFaxThreads(true, 0);
    EXPECT_TRUE(Running());
    StopAutoConnectEntry(ACFaxList, ACFaxList.front().get());
    ACFaxList.clear();
}

}  // namespace
