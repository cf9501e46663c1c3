// The main window's Set Printer, as a user reaches it: a right click on a server's row opens its menu, Set
// Printer opens the network-printing window filled from that server (asked over TCP or by broadcast as the
// server's record allows), Apply hands the chosen port to the printer-port window, and Set Port to Printer
// points an installed printer at it. A TCP connection made for the window is closed when it closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/network.h"
#include "printer_servers.h"
#include "sharing/printer_forms.h"
#include "shell/forms.h"
#include "vcl/input.h"
#include "win/print_spooler.h"

namespace {

using shell_test::kAlphaIp;

constexpr const char* kPrinter = "Office Laser";
constexpr const char* kLprPort = "10.77.0.10_USB1_LPR";

class SetPrinterCommand : public shell_test::TreeFixture {
  protected:
    // The servers of the sharing tests; alpha's own network printing reports a printer on its USB port 1.
    std::string ServersConfig() const override {
        return sharing_test::PrinterServersConfig("usb1_printer = Laser One");
    }

    void SetUp() override {
        shell_test::TreeFixture::SetUp();
        ASSERT_TRUE(spooler.AddPort("USB001", win::kUsbMonitor, win::kUsbPortDescription));
        ASSERT_TRUE(spooler.AddPrinter(kPrinter, "USB001"));
    }

    // A right click on the row's label, as the user opens a node's menu.
    void RightClick(vcl::TTreeNode* node) {
        ASSERT_NE(node, nullptr);
        const vcl::TRect r = node->DisplayRect(true);
        ASSERT_TRUE(
            vcl::input::ClickAt(*MainFm->UDSTreeView, r.Left + 2, r.Top + 2, vcl::TMouseButton::mbRight));
    }
    std::string PortOf(const std::string& printer) const {
        for (const auto& p : spooler.Printers()) {
            if (p.name == printer) {
                return p.port;
            }
        }
        return "<no printer>";
    }
    // What alpha's configuration side was asked since `from`, each line its transport first ("tcp ", "udp ").
    std::vector<std::string> AlphaRequests(std::uint64_t from) {
        std::vector<std::string> lines;
        for (const auto& e :
             Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::ConfigRequest, "alpha"), from)) {
            lines.push_back(e.detail);
        }
        return lines;
    }

    win::PrintSpooler spooler;
};

TEST_F(SetPrinterCommand, FromTheServersMenuToAPrinterOnTheServersLprPort) {
    StartAndSettle();
    // A device's row offers no Set Printer: it acts on servers.
    RightClick(DeviceNode(kAlphaIp, "1"));
    EXPECT_TRUE(MainFm->PopupMenu_ForDevice->IsOpen());
    EXPECT_FALSE(MainFm->Action_SetPrinter->Enabled());
    MainFm->PopupMenu_ForDevice->CloseMenu();

    RightClick(ServerNode(kAlphaIp));
    ASSERT_TRUE(MainFm->PopupMenu_ForServer->IsOpen());
    EXPECT_TRUE(MainFm->Action_SetPrinter->Enabled());
    EXPECT_EQ(MainFm->MItem_SetPrinter->Caption(), "Set Printer");

    Ui().Modal("AddPrinterForm", [](vcl::TForm&) {
        TAddPrinterForm& w = *AddPrinterForm;
        EXPECT_EQ(w.ServerName, "SIM-ALPHA");
        EXPECT_EQ(w.ServerAddress.IpText(), kAlphaIp);
        EXPECT_EQ(w.PortPrinters[0], "Laser One") << "read from the server";
        EXPECT_TRUE(w.LprRadioBtn->Checked());
        EXPECT_EQ(w.LprEdit->Text(), kLprPort);
        EXPECT_TRUE(vcl::input::Click(*w.ApplyBtn));
        EXPECT_TRUE(vcl::input::Click(*w.CloseBtn));
    });
    Ui().Modal("PrinterSetupForm", [](vcl::TForm&) {
        TPrinterSetupForm& w = *PrinterSetupForm;
        EXPECT_EQ(w.PortNameLabel->Caption(), kLprPort);
        EXPECT_EQ(w.QueueLabel->Caption(), "Queue Name : USB1_LQ");
        int row = -1;
        for (int i = 0; i < w.PrinterListView->Count(); ++i) {
            row = w.PrinterListView->Item(i)->Caption == kPrinter ? i : row;
        }
        ASSERT_GE(row, 0) << kPrinter << " is listed";
        EXPECT_TRUE(vcl::input::ChooseListItem(*w.PrinterListView, row));
        EXPECT_TRUE(vcl::input::Click(*w.SetPortBtn));
        EXPECT_TRUE(vcl::input::Click(*w.CloseBtn));
    });
    Ui().MessageBox("Success in setting port to printer !");
    const auto from = Servers()->GetJournal().NextSeq();
    ASSERT_TRUE(vcl::input::ChooseMenuItem(*MainFm->MItem_SetPrinter));
    EXPECT_TRUE(Ui().Done());

    EXPECT_EQ(PortOf(kPrinter), kLprPort);
    const auto port = spooler.TcpIpPortData(kLprPort);
    ASSERT_TRUE(port.has_value()) << "a Standard TCP/IP port was made";
    EXPECT_EQ(port->dwProtocol, 2u) << "LPR";
    EXPECT_EQ(port->dwPortNumber, 515u);
    EXPECT_EQ(port->sztQueue, "USB1_LQ");
    EXPECT_EQ(port->sztHostAddress, kAlphaIp);

    // Asked over a TCP connection of its own (the server speaks it), which is gone with the window.
    const std::vector<std::string> asked = AlphaRequests(from);
    ASSERT_FALSE(asked.empty());
    for (const std::string& line : asked) {
        EXPECT_EQ(line.rfind("tcp ", 0), 0u) << line;
    }
    EXPECT_EQ(SocketTable[kConfigSocketSlot].load(), 0u);
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->configSocket, 0);
    EXPECT_LT(CurrentSocketIndex.load(), kConfigSocketSlot);
    EXPECT_TRUE(Servers()->GetJournal().WaitFor(
        [](const sim::JournalEntry& e) {
            return e.kind == sim::EntryKind::ConfigConnection && e.server == "alpha" &&
                   e.detail.starts_with("closed");
        },
        from))
        << "the connection made for the window was closed";
}

TEST_F(SetPrinterCommand, AServerThatSpeaksNoTcpIsAskedByBroadcastAndAClosedWindowChangesNothing) {
    StartAndSettle();
    ServerData* alpha = ServerOf(ServerNode(kAlphaIp));
    const char older[4] = {'1', '.', '2', '0'};
    std::copy_n(older, 4, alpha->configdVersion.begin());

    RightClick(ServerNode(kAlphaIp));
    Ui().Modal("AddPrinterForm", [](vcl::TForm&) {
        EXPECT_EQ(AddPrinterForm->PortPrinters[0], "Laser One");
        EXPECT_TRUE(vcl::input::Click(*AddPrinterForm->CloseBtn));
    });
    const auto from = Servers()->GetJournal().NextSeq();
    ASSERT_TRUE(vcl::input::ChooseMenuItem(*MainFm->MItem_SetPrinter));
    EXPECT_TRUE(Ui().Done());
    const std::vector<std::string> asked = AlphaRequests(from);
    ASSERT_FALSE(asked.empty());
    for (const std::string& line : asked) {
        EXPECT_EQ(line.rfind("udp ", 0), 0u) << line;
    }
    EXPECT_EQ(PortOf(kPrinter), "USB001");
    EXPECT_FALSE(spooler.TcpIpPortData(kLprPort).has_value());
}

}  // namespace
