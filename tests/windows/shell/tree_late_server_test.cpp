// A server whose information record comes after the rebuild that listed it: once the record has come, it
// gets its TCP bus and its devices without the user selecting it, whether the start-up search has settled
// or still runs.
#include <gtest/gtest.h>

#include <string>

#include "sim/config.h"
#include "sim/config_side.h"
#include "sim/simulator.h"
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

TEST_F(TreeLateServer, InformationDuringTheSearchBuildsTheBusWithoutWaitingForItsEnd) {
    ASSERT_TRUE(StartProgram());
    // The driver's version is read once per run, from the first bus, waiting on the clock until that bus is
    // connected: as if read already, so that no wait of the window moves the clock below.
    MainFm->bTcpBusVersionRead = 1;
    ShowMainWindow();
    ASSERT_TRUE(MainFm->Timer_MBusUpdate->Enabled());
    // The virtual clock stands still, so the search's timer never ticks and its closing rebuild never comes.
    // The servers answer on real time: the driver lists them, the rebuilds of its server-list events make
    // their nodes and ask for their information, and the server listed last has its record only after the
    // last of those rebuilds. Its record alone must bring its bus.
    const auto bothListed = [&] {
        return DeviceNode(kAlphaIp, "2") != nullptr && DeviceNode(kBetaIp, "2") != nullptr;
    };
    ASSERT_TRUE(PumpUntil(bothListed, 0, 15s))
        << "a server waited for the end of the search: " << vcl::RenderTree(*MainFm->UDSTreeView);
    EXPECT_TRUE(MainFm->Timer_MBusUpdate->Enabled()) << "the search goes on until the server list is quiet";

    // The search still ends as before; its rebuild finds the buses open and builds none twice.
    ASSERT_TRUE(PumpUntil([&] { return !MainFm->Timer_MBusUpdate->Enabled(); }));
    EXPECT_EQ(MainFm->Caption(), vcl::Application->Title());
    EXPECT_TRUE(bothListed());
    EXPECT_EQ(BusConnections("alpha"), 1u);
    EXPECT_EQ(BusConnections("beta"), 1u);
}

TEST_F(TreeLateServer, AServerThatAnswersLateHoldsBackOnlyItself) {
    // Beta's configuration port answers ten seconds late: its information request waits out its own receive
    // time-outs and then takes the record the search thread kept.
    sim::ConfigFaults late;
    late.delayMs = 10000;
    std::string error;
    ASSERT_TRUE(Servers()->ConfigSide().SetFaults("beta", late, error)) << error;
    ASSERT_TRUE(StartProgram());
    MainFm->bTcpBusVersionRead = 1;  // as above: no wait of the window moves the clock
    ShowMainWindow();
    // While the clock stands still, beta's request cannot end; alpha must not wait for it.
    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2") != nullptr; }, 0, 15s))
        << "alpha waited for beta: " << vcl::RenderTree(*MainFm->UDSTreeView);
    // Beta's probe answer is not late, but on a loaded machine it may reach the driver after alpha's devices
    // are in the tree: the rebuild of that server-list event makes its node, with the clock still standing.
    ASSERT_TRUE(PumpUntil([&] { return ServerNode(kBetaIp) != nullptr; }, 0, 15s))
        << "beta was never listed: " << vcl::RenderTree(*MainFm->UDSTreeView);
    const ServerData* beta = ServerOf(ServerNode(kBetaIp));
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->infoBusy, 1);
    EXPECT_EQ(beta->macText, "");
    EXPECT_EQ(ServerNode(kBetaIp)->Count(), 0);

    ASSERT_TRUE(PumpUntil([&] { return DeviceNode(kBetaIp, "2") != nullptr; }))
        << "beta never got its bus: " << vcl::RenderTree(*MainFm->UDSTreeView);
    EXPECT_EQ(ServerOf(ServerNode(kBetaIp))->macText, "02:5A:00:78:00:10");
    EXPECT_EQ(ServerNode(kAlphaIp)->Count(), 2) << "alpha keeps its devices";
}

}  // namespace
}  // namespace shell_test
