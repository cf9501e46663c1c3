// A server first heard after the start-up search has settled: once its information record has come, it gets
// its TCP bus and its devices without the user selecting it.
#include <gtest/gtest.h>

#include <string>

#include "sim/config.h"
#include "tree_test_support.h"

namespace shell_test {
namespace {

class TreeLateServer : public TreeFixture {};

TEST_F(TreeLateServer, AServerStartedAfterTheSearchShowsItsDevices) {
    // Beta is still starting: it answers no probe, so the first search finds alpha alone.
    std::string error;
    sim::ReplyFaults starting;
    starting.silent = true;
    ASSERT_TRUE(Servers()->SetFaults("beta", starting, error)) << error;
    ASSERT_TRUE(StartProgram());
    ShowMainWindow();
    ASSERT_TRUE(PumpUntil([&] {
        return DeviceNode(kAlphaIp, "2") != nullptr && !MainFm->Timer_MBusUpdate->Enabled();
    })) << vcl::RenderTree(*MainFm->UDSTreeView);
    if (Clock().Now() < 10000) {
        Pump(10000 - Clock().Now());
    }
    ASSERT_EQ(ServerNode(kBetaIp), nullptr);

    // Ten seconds after the program, beta is up and announces itself.
    ASSERT_TRUE(Servers()->SetFaults("beta", sim::ReplyFaults{}, error)) << error;
    ASSERT_TRUE(Servers()->Announce("beta", protocol::kReplySize, error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kBetaIp, "2") != nullptr; }))
        << "beta never got its bus: " << vcl::RenderTree(*MainFm->UDSTreeView);
    const ServerData* beta = ServerOf(ServerNode(kBetaIp));
    EXPECT_NE(beta->tcpBusHandle, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(beta->busAllowed, 1);
    EXPECT_EQ(DeviceNode(kBetaIp, "1")->Text, "MASS STORAGE - Simulated Storage - Disk 1");
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), nullptr) << "nothing was selected for it";
    EXPECT_EQ(ServerNode(kAlphaIp)->Count(), 2) << "alpha keeps its devices";
}

}  // namespace
}  // namespace shell_test
