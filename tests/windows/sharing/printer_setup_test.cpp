// The printer-port window against the print spooler stand-in: the Local port of a share path (through the
// temporary port when a LAN Manager port of that name is in the way), the Standard TCP/IP ports of LPR and
// Raw TCP, and what the window does when a step fails: the printer is back on its old port, the temporary
// port is gone, and a refused port is never taken for a made one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/host_info.h"
#include "sharing/print_thread.h"
#include "sharing/printer_forms.h"
#include "sharing/sharing_services.h"
#include "vcl/input.h"
#include "vcl/ui_script.h"
#include "win/print_spooler.h"

namespace {

// The window under test sets the port of this printer; it starts each test on kOldPort, a USB
// monitor port.
constexpr const char* kPrinter = "Office Laser";
constexpr const char* kOldPort = "USB001";
constexpr const char* kSharePath = "\\\\10.77.0.10\\Laser";
constexpr const char* kTempPort = "TEMP_PORT";
// Bit sets written to the global WinVersionFlags to make the window take one Windows version's
// road. kWindows7 is 3 (both bits 1 and 2), kWindowsXp holds only bit 2, and kWindows8 holds only
// bit 8.
constexpr std::uint32_t kWindows7 = 1 | 2;
constexpr std::uint32_t kWindowsXp = 2;
constexpr std::uint32_t kWindows8 = 8;

// Each test starts with the window's form created and a spooler holding two printers: "Office
// Laser" on the USB port USB001 and "Second Printer" on LPT1:. WinVersionFlags is set to
// kWindows7, and TearDown puts the saved value back.
class PrinterPortSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        // WinVersionFlags is global and SharePathLocalPortByWindowsVersion overwrites it per row,
        // so it is saved here for TearDown to restore.
        savedFlags_ = WinVersionFlags;
        WinVersionFlags = kWindows7;
        app_ = std::make_unique<vcl::TApplication>();
        ui_ = std::make_unique<vcl::testing::UiScript>();
        app_->CreateForm(PrinterSetupForm);
        ASSERT_TRUE(spooler.AddPort(kOldPort, win::kUsbMonitor, win::kUsbPortDescription));
        ASSERT_TRUE(spooler.AddPrinter(kPrinter, kOldPort));
        ASSERT_TRUE(spooler.AddPrinter("Second Printer", "LPT1:"));
    }
    void TearDown() override {
        // Done() checks that every message registered with ui_->MessageBox was actually shown; a
        // message box the script never got is reported here.
        EXPECT_TRUE(ui_->Done()) << "a message the test expected was not shown";
        ui_.reset();
        app_.reset();
        PrinterSetupForm = nullptr;
        // BoundPrintersAreMarkedLastAndKeptOnTheirPort pushes an entry into this global list, and
        // clearing it keeps that entry out of later tests.
        ACPrinterList.clear();
        WinVersionFlags = savedFlags_;
    }

    TPrinterSetupForm& Form() { return *PrinterSetupForm; }
    // The window as the network-printing window hands it over, shown.
    void Open(int mode, const std::string& port, bool useIp = true) {
        Form().ServerIPText = "10.77.0.10";
        Form().ServerName = "SIM-ALPHA";
        Form().QueueName = "USB1_LQ";
        Form().RawPort = 9100;
        Form().UseIP = useIp;
        Form().PortMode = mode;
        Form().PortNameLabel->SetCaption(port);
        Form().Show();
    }
    // Returns nullptr when no row has this caption, so SetPortOf can fail with the printer's name
    // instead of dereferencing null.
    vcl::TListItem* Row(const std::string& printer) {
        for (int i = 0; i < Form().PrinterListView->Count(); ++i) {
            if (Form().PrinterListView->Item(i)->Caption == printer) {
                return Form().PrinterListView->Item(i);
            }
        }
        return nullptr;
    }
    // Selects the printer and presses Set Port to Printer, expecting the message that ends it.
    void SetPortOf(const std::string& printer, const std::string& message) {
        vcl::TListItem* row = Row(printer);
        ASSERT_NE(row, nullptr) << printer << " is not listed";
        Form().PrinterListView->SetSelected(row);
        ASSERT_TRUE(Form().SetPortBtn->Enabled());
        // The message is registered before the click because the window shows it while the click
        // is being handled.
        ui_->MessageBox(message);
        ASSERT_TRUE(vcl::input::Click(*Form().SetPortBtn));
    }
    std::string PortOf(const std::string& printer) const {
        for (const auto& p : spooler.Printers()) {
            if (p.name == printer) {
                return p.port;
            }
        }
        // A placeholder that no real port name equals, so a missing printer fails the comparison
        // instead of matching an empty port.
        return "<no printer>";
    }
    // A port counts as present when GetPortKind gives a non-negative kind.
    bool PortExists(const std::string& name) const { return GetPortKind(name) >= 0; }

    win::PrintSpooler spooler;
    std::unique_ptr<vcl::TApplication> app_;
    std::unique_ptr<vcl::testing::UiScript> ui_;

  private:
    std::uint32_t savedFlags_ = 0;
};

// A LAN Manager port of the share path stands in the way: the printer waits on "TEMP_PORT" while the port is
// replaced by a Local one. Each row makes one step fail.
TEST_F(PrinterPortSetup, TemporaryPortSequenceUndoesEveryFailure) {
    // One row per step of the temporary-port sequence that can fail. failCall names the spooler
    // call ("add", "assign" or "delete") and failName names the port it is aimed at.
    struct Case {
        const char* what;
        const char* failCall;  // "" no failure
        const char* failName;
        const char* message;
        const char* printerPort;  // where the printer ends
        int sharePortKind;        // the share path's port afterwards
    };
    // The outcomes follow the order of the steps. Add TEMP_PORT, move the printer onto it, delete
    // the LAN Manager port, add the Local port, then point the printer at it. A failure before the
    // delete leaves the LAN Manager port in place. A failed add after the delete leaves no share
    // port at all. A failed delete is tolerated, and the LAN Manager port then serves the printer.
    const Case cases[] = {
        {"all steps succeed", "", "", "Success in setting port to printer !", kSharePath, kPortLocal},
        {"the temporary port cannot be made", "add", kTempPort, "Error in setting port to printer !",
         kOldPort, kPortLanManager},
        {"the printer cannot move to the temporary port", "assign", kTempPort,
         "Error in setting port to printer !", kOldPort, kPortLanManager},
        {"the LAN Manager port cannot be deleted: it stays and serves", "delete", kSharePath,
         "Success in setting port to printer !", kSharePath, kPortLanManager},
        {"the Local port cannot be made after the old one went", "add", kSharePath,
         "Error in setting port to printer !", kOldPort, kPortMissing},
        {"the printer cannot be pointed at the new port", "assign", kSharePath,
         "Error in setting port to printer !", kOldPort, kPortLocal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port list and printer for each row.
        win::PrintSpooler local;
        ASSERT_TRUE(local.AddPort(kOldPort, win::kUsbMonitor, win::kUsbPortDescription));
        ASSERT_TRUE(local.AddPort(kSharePath, "LanMan Print Services", "LAN Manager Printer Port"));
        ASSERT_TRUE(local.AddPrinter(kPrinter, kOldPort));
        // Only a row whose failCall is non-empty arms a failure. FailNextCall makes the next
        // matching call return ERROR_ACCESS_DENIED.
        if (*c.failCall != '\0') {
            local.FailNextCall(c.failCall, c.failName, win::ERROR_ACCESS_DENIED);
        }
        Open(0, kSharePath);
        SetPortOf(kPrinter, c.message);
        std::string port;
        // Keeps the port of the last printer with this name. If the printer is missing, port stays
        // empty and the comparison below fails.
        for (const auto& p : local.Printers()) {
            port = p.name == kPrinter ? p.port : port;
        }
        EXPECT_EQ(port, c.printerPort);
        // This holds for every row, including the one where TEMP_PORT could not be added at all.
        EXPECT_FALSE(PortExists(kTempPort)) << "the temporary port is gone whatever happened";
        EXPECT_EQ(GetPortKind(kSharePath), c.sharePortKind);
        // Hidden so that the next row's Open shows the window again with that row's port list.
        Form().Hide();
    }
}

// TEMP_PORT already exists as a Local port before the window starts. The sequence uses it as found
// and still deletes it at the end, while the share path's LAN Manager port becomes a Local one.
TEST_F(PrinterPortSetup, ATemporaryPortThatWasThereIsUsedAndDeleted) {
    ASSERT_TRUE(spooler.AddPort(kSharePath, "LanMan Print Services", "LAN Manager Printer Port"));
    ASSERT_TRUE(spooler.AddPort(kTempPort, win::kLocalMonitor, win::kLocalPortDescription));
    Open(0, kSharePath);
    SetPortOf(kPrinter, "Success in setting port to printer !");
    EXPECT_EQ(PortOf(kPrinter), kSharePath);
    EXPECT_EQ(GetPortKind(kSharePath), kPortLocal);
    EXPECT_FALSE(PortExists(kTempPort));
}

// Without a LAN Manager port in the way the Local port is made by the version's own road: the monitor's
// transceiver call on 6.0 and 6.1, AddPortExA on 6.2 and later, nothing on 5.x.
TEST_F(PrinterPortSetup, SharePathLocalPortByWindowsVersion) {
    // addError is the code that the share path's "add" call fails with. made is whether the Local
    // port and the printer's move are expected to happen.
    struct Case {
        const char* what;
        std::uint32_t flags;
        win::DWORD addError;  // 0: the add succeeds
        const char* message;
        bool made;
    };
    const Case cases[] = {
        {"Windows 7, monitor", kWindows7, 0, "Success in setting port to printer !", true},
        {"Windows 7, the monitor refuses", kWindows7, win::ERROR_ACCESS_DENIED,
         "Error in setting port to printer !", false},
        {"Windows 8, AddPortExA", kWindows8, 0, "Success in setting port to printer !", true},
        // The add call's failure with error code 1 must not pass for its success value 1.
        {"Windows 8, AddPortExA fails with code 1", kWindows8, 1, "Error in setting port to printer !",
         false},
        {"Windows 8, AddPortExA fails", kWindows8, win::ERROR_ACCESS_DENIED,
         "Error in setting port to printer !", false},
        {"Windows XP makes no Local port", kWindowsXp, 0, "Error in setting port to printer !", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win::PrintSpooler local;
        ASSERT_TRUE(local.AddPort(kOldPort, win::kUsbMonitor, win::kUsbPortDescription));
        ASSERT_TRUE(local.AddPrinter(kPrinter, kOldPort));
        // Set per row. TearDown restores the saved flags, so the last row's value does not leak
        // into other tests.
        WinVersionFlags = c.flags;
        if (c.addError != 0) {
            local.FailNextCall("add", kSharePath, c.addError);
        }
        Open(0, kSharePath);
        SetPortOf(kPrinter, c.message);
        // The same flag decides three things: whether the port exists, where the printer ends, and
        // whether Set Port stays enabled. A failure therefore never leaves a half-made state
        // behind.
        EXPECT_EQ(PortExists(kSharePath), c.made);
        std::string port;
        for (const auto& p : local.Printers()) {
            port = p.name == kPrinter ? p.port : port;
        }
        EXPECT_EQ(port, c.made ? kSharePath : kOldPort);
        EXPECT_EQ(Form().SetPortBtn->Enabled(), c.made) << "a failed preparation leaves the button off";
        Form().Hide();
    }
}

// Mode 1 makes an LPR record: protocol 2, port 515 and the form's QueueName. Mode 2 makes a Raw
// record: protocol 1, the form's RawPort 9100 and no queue. The host is the address or the server
// name according to useIp, and it is written to both the host and the IP fields. The rows share
// one spooler, so Office Laser moves from port to port.
TEST_F(PrinterPortSetup, LprAndRawPortsCarryTheirRecord) {
    struct Case {
        const char* what;
        int mode;
        bool useIp;
        const char* port;
        win::DWORD protocol;
        const char* host;
        const char* queue;
        win::DWORD number;
    };
    const Case cases[] = {
        {"LPR by address", 1, true, "10.77.0.10_USB1_LPR", 2, "10.77.0.10", "USB1_LQ", 515},
        {"LPR by name", 1, false, "SIM-ALPHA_USB1_LPR", 2, "SIM-ALPHA", "USB1_LQ", 515},
        {"Raw by address", 2, true, "10.77.0.10_USB1_RAW", 1, "10.77.0.10", "", 9100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.mode, c.port, c.useIp);
        SetPortOf(kPrinter, "Success in setting port to printer !");
        EXPECT_EQ(PortOf(kPrinter), c.port);
        EXPECT_EQ(GetPortKind(c.port), kPortTcpIp);
        // Empty when the spooler keeps no Standard TCP/IP record under this name.
        const auto record = spooler.TcpIpPortData(c.port);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->sztPortName, c.port);
        EXPECT_EQ(record->dwProtocol, c.protocol);
        EXPECT_EQ(record->sztHostAddress, c.host);
        EXPECT_EQ(record->sztIPAddress, c.host);
        EXPECT_EQ(record->sztQueue, c.queue);
        EXPECT_EQ(record->dwPortNumber, c.number);
        // SNMP and double spooling are expected to be off in every record the window writes.
        EXPECT_EQ(record->dwSNMPEnabled, 0u);
        EXPECT_EQ(record->dwDoubleSpool, 0u);
        Form().Hide();
    }
}

TEST_F(PrinterPortSetup, AnLprPortThatExistsIsReconfigured) {
    Open(1, "10.77.0.10_USB1_LPR");
    SetPortOf(kPrinter, "Success in setting port to printer !");
    Form().Hide();
    // The queue is changed while the window is hidden. The second pass then writes USB2_LQ into
    // the port that the first pass made under the same name.
    Form().QueueName = "USB2_LQ";
    Form().Show();
    SetPortOf("Second Printer", "Success in setting port to printer !");
    const auto record = spooler.TcpIpPortData("10.77.0.10_USB1_LPR");
    ASSERT_TRUE(record.has_value());
    // One record under the name, now carrying the new queue, shows that the existing port was
    // configured again and not added a second time.
    EXPECT_EQ(record->sztQueue, "USB2_LQ") << "the port present is configured, not added again";
    EXPECT_EQ(PortOf("Second Printer"), "10.77.0.10_USB1_LPR");
}

// The Standard TCP/IP monitor's refusal comes back as its status: it is a failure, never a made port.
TEST_F(PrinterPortSetup, RefusedTcpIpPortIsAnError) {
    struct Case {
        const char* call;
        const char* name;
    };
    // The first row refuses the add of the port itself. The second refuses opening the Standard
    // TCP/IP monitor under the name shown. Either way the printer stays on USB001 and no port of
    // that name is left.
    const Case cases[] = {
        {"add", "10.77.0.10_USB1_LPR"},
        {"open", ",XcvMonitor Standard TCP/IP Port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each failure is armed on the fixture's shared spooler and applies to one call only, so
        // the rows do not affect each other.
        spooler.FailNextCall(c.call, c.name, win::ERROR_ACCESS_DENIED);
        Open(1, "10.77.0.10_USB1_LPR");
        SetPortOf(kPrinter, "Error in setting port to printer !");
        EXPECT_EQ(PortOf(kPrinter), kOldPort);
        EXPECT_FALSE(PortExists("10.77.0.10_USB1_LPR"));
        Form().Hide();
    }
}

TEST_F(PrinterPortSetup, ASharePathInUseOffersNoChange) {
    // Used by name while the window addresses the server by its address: the share is the same.
    ASSERT_TRUE(spooler.AddPort("\\\\SIM-ALPHA\\Laser", win::kLocalMonitor, win::kLocalPortDescription));
    // The printer's port differs from the added port only in letter case, and the window knows the
    // server by its address 10.77.0.10. It still finds the share in use.
    ASSERT_TRUE(spooler.AddPrinter("Share User", "\\\\sim-alpha\\laser"));
    // Registered before Open because showing the window raises this message.
    ui_->MessageBox("SMB Port already exist !");
    Open(0, kSharePath);
    EXPECT_FALSE(Form().PrinterListView->Enabled());
    Form().PrinterListView->SetSelected(Row(kPrinter));
    // Even with a row selected, the button stays off, so the share path cannot be set.
    EXPECT_FALSE(Form().SetPortBtn->Enabled());
}

TEST_F(PrinterPortSetup, BoundPrintersAreMarkedLastAndKeptOnTheirPort) {
    ASSERT_TRUE(spooler.AddPort("\\\\OTHER\\Old", "LanMan Print Services", "LAN Manager Printer Port"));
    ASSERT_TRUE(spooler.AddPrinter("On A Share", "\\\\OTHER\\Old"));
    auto entry = std::make_unique<AutoConnectPrinter>();
    entry->PrinterName = kPrinter;
    ACPrinterList.push_back(std::move(entry));
    Open(1, "10.77.0.10_USB1_LPR");
    vcl::TListView& list = *Form().PrinterListView;
    // Of the three spooler printers, On A Share sits on a LAN Manager port and is left out, so two
    // rows remain.
    ASSERT_EQ(list.Count(), 2) << "printers on LAN Manager ports are not offered";
    EXPECT_EQ(list.Item(1)->Caption, kPrinter);
    // The bound printer is the row at index 1. Its second sub-item reads "90", and it is drawn in
    // gray (128, 128, 128) while the other row uses clWindowText.
    EXPECT_EQ(list.Item(1)->SubItems[1], "90");
    EXPECT_EQ(Form().PrinterListViewCustomDrawItem(*list.Item(1)), vcl::RGB(128, 128, 128));
    EXPECT_EQ(Form().PrinterListViewCustomDrawItem(*list.Item(0)), vcl::clWindowText);
    // A printer in ACPrinterList is refused with this message before any port work starts. Its
    // port is unchanged and no LPR port is made.
    SetPortOf(kPrinter, "Please delete it from auto-connect printer list before setting printer.");
    EXPECT_EQ(PortOf(kPrinter), kOldPort);
    EXPECT_FALSE(PortExists("10.77.0.10_USB1_LPR"));
}

TEST_F(PrinterPortSetup, NoPermissionToManageThePrinter) {
    // With only PRINTER_ACCESS_USE on Office Laser, the window cannot change that printer's port
    // and reports the permission message instead.
    spooler.SetCallerAccess(kPrinter, win::PRINTER_ACCESS_USE);
    Open(1, "10.77.0.10_USB1_LPR");
    SetPortOf(kPrinter, "you might not have permission to manage the printer");
    EXPECT_EQ(PortOf(kPrinter), kOldPort);
}

TEST_F(PrinterPortSetup, ColumnClickSortsAgainstTheCurrentOrder) {
    ASSERT_TRUE(spooler.AddPrinter("alpha printer", "FILE:"));
    Open(1, "10.77.0.10_USB1_LPR");
    vcl::TListView& list = *Form().PrinterListView;
    const auto captions = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < list.Count(); ++i) {
            out.push_back(list.Item(i)->Caption);
        }
        return out;
    };
    // The list shows the spooler's printers in reverse: alpha printer, Second Printer, Office Laser.
    ASSERT_EQ(captions(), (std::vector<std::string>{"alpha printer", "Second Printer", kPrinter}));
    // The first click on the name column sorts descending and ignores case: Second, Office, alpha.
    // The second click reverses this to ascending.
    Form().PrinterListViewColumnClick(0);
    EXPECT_EQ(captions(), (std::vector<std::string>{"Second Printer", kPrinter, "alpha printer"}))
        << "first below last: descending, without regard to case";
    Form().PrinterListViewColumnClick(0);
    EXPECT_EQ(captions(), (std::vector<std::string>{"alpha printer", kPrinter, "Second Printer"}));
    // The ports are FILE:, LPT1: and USB001. A descending sort by the port column therefore puts
    // USB001 first.
    Form().PrinterListViewColumnClick(1);
    EXPECT_EQ(list.Item(0)->SubItems[0], "USB001") << "by port, descending from FILE: ... USB001";
}

}  // namespace
