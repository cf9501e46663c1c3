// The tree after the first search against two simulated servers: both servers with their captions, each
// server's devices with their classes, makers, products and images, and this computer's claim shown as its
// holder once the driver reports the changed device list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/uds_function.h"
#include "tree_test_support.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;

// Adds nothing of its own: the settling, row and journal helpers all come from TreeFixture.
class TreeServers : public shell_test::TreeFixture {};

TEST_F(TreeServers, SettledSearchShowsBothServersWithTheirDevices) {
    // Returns only once both servers have their information, their buses are open and each lists
    // its second device.
    StartAndSettle();
    const std::vector<std::string> rows = {
        "     MASS STORAGE - Simulated Storage - Disk 1 [disk]",
        "     PRINTER - Simulated Printers - Line Printer 1 [printer]",
        "     SCANNER - Simulated Scanners - Flatbed 1 [scanner]",
        "     AUDIO - Simulated Audio - Speaker 1 [audio]",
        "-  SIM-ALPHA - 10.77.0.10 [server]",
        "-  SIM-BETA - 10.78.0.10 [server]",
    };
    // Rows() sorts the rendered lines because the two servers appear in the order they answered,
    // so the expected rows are sorted the same way before comparing.
    std::vector<std::string> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Rows(), sorted) << vcl::RenderTree(*MainFm->UDSTreeView);
    // Each server lists its own devices, in the driver's order.
    const auto alpha = ServerNode(kAlphaIp);
    ASSERT_EQ(alpha->Count(), 2);
    EXPECT_EQ(alpha->Item(0)->Text, "PRINTER - Simulated Printers - Line Printer 1");
    // Device keys are compared as the driver reports them; beta's second device below has an empty
    // last field.
    EXPECT_EQ(DeviceOf(alpha->Item(1))->devKey, "7A11 - 0020 - S-0001");
    const auto beta = ServerNode(kBetaIp);
    ASSERT_EQ(beta->Count(), 2);
    EXPECT_EQ(DeviceOf(beta->Item(1))->devKey, "7A11 - 0061 - ");
    // busAllowed 1 means neither a lost connection (-1) nor a failed build (0) marked the server.
    for (const char* ip : {kAlphaIp, kBetaIp}) {
        const ServerData* data = ServerOf(ServerNode(ip));
        EXPECT_NE(data->tcpBusHandle, win::INVALID_HANDLE_VALUE) << ip;
        EXPECT_EQ(data->busAllowed, 1) << ip;
        EXPECT_EQ(data->location, "1") << ip;
    }
    // The caption returns to the application title only when the search timer has stopped.
    EXPECT_EQ(MainFm->Caption(), vcl::Application->Title()) << "the spinner stops with the search";
    EXPECT_TRUE(MainFm->UDSTreeView->Enabled());
    EXPECT_TRUE(MainFm->SBtn_FindServer->Enabled());
    // Both guard flags must be back at 0, or later server-list events would be dropped.
    EXPECT_EQ(MainFm->bIgnoreBusListEvent, 0);
    EXPECT_EQ(MainFm->bBuildingTcpBus, 0);
}

TEST_F(TreeServers, ThisComputersClaimShowsAsHolder) {
    StartAndSettle();
    const win::HANDLE alphaBus = ServerOf(ServerNode(kAlphaIp))->tcpBusHandle;
    ASSERT_TRUE(ClaimDevice(alphaBus, "1"));
    ASSERT_TRUE(LockDevice(alphaBus, "1", 2, 0));
    // The claim and lock reach the tree only once the driver reports the changed device list, so
    // the loop waits for lock type 2.
    ASSERT_TRUE(PumpUntil([&] {
        const vcl::TTreeNode* printer = DeviceNode(kAlphaIp, "1");
        return printer != nullptr && DeviceOf(printer)->lockType == 2;
    }));
    const vcl::TTreeNode* printer = DeviceNode(kAlphaIp, "1");
    EXPECT_EQ(printer->Text, "PRINTER - Simulated Printers - Line Printer 1 [ Manually Connected by " +
                                 std::string(shell_test::kComputerName) + " ]");
    EXPECT_EQ(DeviceOf(printer)->owner, shell_test::kComputerName);
    // The server's own record of the holder must agree with what the tree shows.
    EXPECT_EQ(HolderAtServer("alpha", 1), shell_test::kComputerName);
}

}  // namespace
