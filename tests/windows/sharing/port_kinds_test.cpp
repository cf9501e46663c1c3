// Port kinds of printer ports, which ports may serve auto-connect printing, and the printer list that shows
// only printers on usable kinds of port.
#include <gtest/gtest.h>

#include "sharing/print_thread.h"
#include "win/print_spooler.h"

namespace {

class PortKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        // FILE:, lpt1:, COM1: and USB999 are not registered here, so their kinds can only come
        // from their names or, for USB999, from the port being missing.
        const std::pair<const char*, const char*> ports[] = {
            {"USB001", "Virtual printer port for USB"},
            {"IP_10.77.0.10", "Standard TCP/IP Port"},
            {"\\\\SIM\\Laser", "LAN Manager Printer Port"},
            {"http://sim/ipp", "Internet Port"},
            {"NUL_PORT", "Local Port"},
            {"FPR1:", "Local Port"},
            {"PDF:", "Local Port"},
            {"Microsoft Document Imaging Writer Port:", "Local Port"},
            {"XPSPort:", "Local Port"},
        };
        for (const auto& [name, description] : ports) {
            ASSERT_TRUE(spooler.AddPort(name, "Monitor", description));
        }
    }
    win::PrintSpooler spooler;
};

TEST_F(PortKinds, KindsByDescriptionThenByName) {
    // A registered port is classed by its description: "Local Port" entries are then told apart by
    // name. An unregistered port is classed by its name alone. Name matching ignores case, as
    // lpt1: and \\sim\laser show; USB999 is neither registered nor a known name, so it is missing.
    const std::pair<const char*, int> cases[] = {
        {"FILE:", kPortFile},
        {"lpt1:", kPortParallel},
        {"COM1:", kPortSerial},
        {"NUL_PORT", kPortLocal},
        {"USB001", kPortOther},
        {"IP_10.77.0.10", kPortTcpIp},
        {"\\\\sim\\laser", kPortLanManager},
        {"http://sim/ipp", kPortInternet},
        {"FPR1:", kPortFpr},
        {"PDF:", kPortPdf},
        {"Microsoft Document Imaging Writer Port:", kPortMicrosoft},
        {"XPSPort:", kPortXps},
        {"USB999", kPortMissing},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(GetPortKind(name), kind) << name;
    }
}

TEST_F(PortKinds, OnlyPortsOfTheirOwnMonitorServeAutoConnectExceptSerialOnes) {
    // A serial port passes even though it is not a USB port, while parallel, TCP/IP, LAN Manager
    // and internet ports fail. An unknown port passes.
    const std::pair<const char*, bool> cases[] = {
        {"USB001", true},         {"COM1:", true},           {"LPT1:", false},
        {"IP_10.77.0.10", false}, {"\\\\SIM\\Laser", false}, {"http://sim/ipp", false},
        {"NO_SUCH_PORT", true},
    };
    for (const auto& [name, usable] : cases) {
        EXPECT_EQ(IsUSBPrintPort(name), usable) << name;
    }
}

TEST_F(PortKinds, TheListLeavesOutUnusableAndMissingPortsInReverseOrder) {
    const std::pair<const char*, const char*> printers[] = {
        {"First", "USB001"}, {"Web", "http://sim/ipp"},    {"Writer", "XPSPort:"},
        {"Gone", "USB777"},  {"Network", "IP_10.77.0.10"}, {"Last", "FILE:"},
    };
    for (const auto& [name, port] : printers) {
        ASSERT_TRUE(spooler.AddPrinter(name, port));
    }
    vcl::TListView view(nullptr);
    // The stale row shows that ListPrinters clears the view before filling it.
    view.Add()->Caption = "stale";
    ListPrinters(view);
    std::vector<std::string> rows;
    for (int i = 0; i < view.Count(); ++i) {
        const vcl::TListItem* row = view.Item(i);
        rows.push_back(row->Caption + "|" + row->SubItems[0] + "|" + row->SubItems[1]);
    }
    // Printers on internet, XPS and missing ports are left out. FILE: (kind 5) and TCP/IP (kind 3)
    // are listed with their kinds, all in the reverse of the spooler's order.
    EXPECT_EQ(rows, (std::vector<std::string>{"Last|FILE:|5", "Network|IP_10.77.0.10|3", "First|USB001|0"}));
}

}  // namespace
