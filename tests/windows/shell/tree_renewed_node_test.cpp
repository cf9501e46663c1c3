// A server whose node is made anew while the driver keeps its TCP bus (the server was renamed, or it left the
// driver's list answer for a while) shows its devices again: nothing about the devices changes, so no
// device-list change would otherwise tell the window to read them.
#include <gtest/gtest.h>

#include <string>

#include "tree_test_support.h"

namespace shell_test {
namespace {

class TreeRenewedNode : public TreeFixture {};

TEST_F(TreeRenewedNode, ARenamedServerShowsItsDevicesUnderItsNewNode) {
    StartAndSettle();
    ASSERT_EQ(BusConnections("alpha"), 1u);
    const vcl::TTreeNode* before = ServerNode(kAlphaIp);
    ASSERT_NE(before, nullptr);

    // The servers still answer probes under their own names, which would name alpha back: the search
    // thread is held while the new name stands.
    ASSERT_NE(FindMorvaneThread, nullptr);
    const SearchHeld held(*FindMorvaneThread);
    RenameServer(kAlphaIp, "SIM-ALPHA-2");
    ASSERT_TRUE(PumpUntil([&] {
        const vcl::TTreeNode* node = ServerNode(kAlphaIp);
        return node != nullptr && ServerOf(node)->busName == "SIM-ALPHA-2" &&
               ServerOf(node)->tcpBusHandle != win::INVALID_HANDLE_VALUE;
    })) << "the renamed server's node never got its bus: "
        << vcl::RenderTree(*MainFm->UDSTreeView);

    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2") != nullptr; }))
        << "the new node stays without devices: " << vcl::RenderTree(*MainFm->UDSTreeView);
    EXPECT_EQ(ServerNode(kAlphaIp)->Text, "SIM-ALPHA-2 - 10.77.0.10");
    EXPECT_EQ(ServerNode(kAlphaIp)->Count(), 2);
    EXPECT_NE(DeviceNode(kAlphaIp, "1"), nullptr);
    EXPECT_EQ(BusConnections("alpha"), 1u) << "the driver's bus stood throughout: no new connection";
    EXPECT_EQ(ServerNode(kBetaIp)->Count(), 2) << "beta keeps its devices";
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), nullptr) << "nothing was selected for it";
}

}  // namespace
}  // namespace shell_test
