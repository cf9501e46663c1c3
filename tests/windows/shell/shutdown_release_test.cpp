// The orderly shutdown: every device this computer holds is released at its server (a disk ejected first),
// devices of other holders are left alone, the threads are joined, the handles and sockets closed, and the
// window's geometry and tool-bar order stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "bus_host.h"
#include "link/find_thread.h"
#include "link/network.h"
#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

namespace shell_test {
namespace {

// Fixture whose helper separates the owner a device node records in the program's tree from the
// holder the simulated server records, which HolderAtServer reads.
class ShutdownRelease : public MainWindowFixture {
  protected:
    // Finds the device node by server address and device number and overwrites only its owner
    // field. A failed ASSERT_NE returns from this helper alone, so the calling test keeps running,
    // although it is already marked as failed.
    void SetOwner(const std::string& ip, const std::string& devNo, const std::string& owner) {
        vcl::TTreeNode* node = DeviceNode(ip, devNo);
        ASSERT_NE(node, nullptr) << ip << " " << devNo;
        DeviceOf(node)->owner = owner;
    }
};

TEST_F(ShutdownRelease, ReleasesThisComputersDevicesJoinsThreadsAndStoresGeometry) {
    ASSERT_TRUE(StartProgram());
    // The tree stays as this test lays it out: no event rebuilds it meanwhile.
    MainFm->bIgnoreDeviceEvent = 1;
    MainFm->bIgnoreBusListEvent = 1;
    // Waits until the driver lists both simulated servers, so ListedServerNode can find their
    // nodes.
    ASSERT_TRUE(WaitForDriverServers(2));
    vcl::TTreeNode* alpha = ListedServerNode(kAlphaIp);
    vcl::TTreeNode* beta = ListedServerNode(kBetaIp);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    ASSERT_TRUE(OpenBusWithDevices(alpha, 2));
    ASSERT_TRUE(OpenBusWithDevices(beta, 2));

    // A second host builds its own bus to alpha and claims device 2 there, so one device at alpha
    // belongs to another computer.
    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(ClaimDevice(ServerOf(alpha)->tcpBusHandle, "1"));
    ASSERT_TRUE(ClaimDevice(ServerOf(beta)->tcpBusHandle, "1"));
    ASSERT_TRUE(ClaimDevice(ServerOf(beta)->tcpBusHandle, "2"));
    // The claims reach the servers asynchronously, so the test pumps until all four holders match.
    // On failure the message prints the four holders in the same order.
    ASSERT_TRUE(PumpUntil([&] {
        return HolderAtServer("alpha", 1) == kComputerName && HolderAtServer("alpha", 2) == "OTHER-PC" &&
               HolderAtServer("beta", 1) == kComputerName && HolderAtServer("beta", 2) == kComputerName;
    })) << HolderAtServer("alpha", 1)
        << "," << HolderAtServer("alpha", 2) << "," << HolderAtServer("beta", 1) << ","
        << HolderAtServer("beta", 2);
    // The shutdown goes by these node owners. Beta 2 is held at its server by this computer, but
    // its node names another owner, so the expected releases are only alpha 1 and beta 1.
    SetOwner(kAlphaIp, "1", kComputerName);
    SetOwner(kAlphaIp, "2", "OTHER-PC");
    SetOwner(kBetaIp, "1", kComputerName);
    SetOwner(kBetaIp, "2", "this-pc");  // the holder compares exactly: not this computer's name

    // Left 40, top 50, width 740 and height 480 come back as the four MainForm settings checked
    // below.
    MainFm->SetBounds(40, 50, 740, 480);
    // Left edges 0, 100 and 200 for bars 3, 1 and 2 give the stored order "312".
    MainFm->ToolBar3->SetLeft(0);
    MainFm->ToolBar1->SetLeft(100);
    MainFm->ToolBar2->SetLeft(200);
    ChooseExit();

    EXPECT_TRUE(ProgramTerminated());
    EXPECT_TRUE(MainFm->ShutdownDone());
    // Sorted, so the check does not depend on the order in which the two servers' releases
    // arrived.
    std::vector<std::string> releases = ReleasesReceived();
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases, (std::vector<std::string>{"alpha 1", "beta 1"}));
    EXPECT_TRUE(Trace().Contains("ejectDevice OK : MASS STORAGE"))
        << "the disk leaves Windows before release";
    EXPECT_TRUE(Trace().Contains("=======> DisconnectAllDevice(o) : PRINTER"));
    // Every disconnect started during the shutdown has finished before it ends.
    EXPECT_EQ(RunningDisconnects, 0);
    // The other host's device stays its own; its connection was never ours to end.
    EXPECT_EQ(HolderAtServer("alpha", 2), "OTHER-PC");

    EXPECT_EQ(FindMorvaneThread, nullptr);
    EXPECT_EQ(ReadThread, nullptr);
    EXPECT_TRUE(Trace().Contains(" FindMorvaneThread WaitFor()"));
    EXPECT_TRUE(Trace().Contains(" ReadThread WaitFor(1)"));
    EXPECT_EQ(masterBusHandle.load(), win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(sk_max.load(), 0u);
    EXPECT_EQ(MainFm->UDSTreeView->Count(), 0);
    EXPECT_TRUE(DevListBuffer.empty());
    EXPECT_EQ(MsgBoxMutex, nullptr);
    EXPECT_TRUE(Trace().Contains("DeleteAllTcpBus() : CloseHandle"));

    EXPECT_EQ(Setting("MainForm Width"), "740");
    EXPECT_EQ(Setting("MainForm Height"), "480");
    EXPECT_EQ(Setting("MainForm Top"), "50");
    EXPECT_EQ(Setting("MainForm Left"), "40");
    // The tree's height is not set by the test, so the stored value is compared with whatever
    // height the layout gave it.
    EXPECT_EQ(Setting("UDSTreeView Height"), std::to_string(MainFm->UDSTreeView->Height()));
    EXPECT_EQ(Setting("MainForm WindowState"), "0");
    EXPECT_EQ(Setting("ToolBar Order"), "312");
    EXPECT_EQ(Setting("FormClose failed!"), "");

    // A second close request after the shutdown changes nothing.
    MainFm->Close();
    // Still two: a close after the shutdown sends no further release.
    EXPECT_EQ(ReleasesReceived().size(), 2u);
}

// Without SetBounds, the stored size is the form's own size, at least 680 by 400.
TEST_F(ShutdownRelease, AWindowNobodyResizedStoresItsOwnSizeNeverZero) {
    ASSERT_TRUE(StartProgram());
    ChooseExit();
    ASSERT_TRUE(MainFm->ShutdownDone());
    EXPECT_EQ(Setting("MainForm Width"), std::to_string(MainFm->Width()));
    EXPECT_EQ(Setting("MainForm Height"), std::to_string(MainFm->Height()));
    EXPECT_GE(std::stoi(Setting("MainForm Width")), 680);
    EXPECT_GE(std::stoi(Setting("MainForm Height")), 400);
}

// One window placement given before exit, with the strings expected in the registry afterwards.
struct GeometryCase {
    int left, top;
    vcl::TWindowState state;
    const char* storedLeft;
    const char* storedTop;
    const char* storedState;
};

class ShutdownGeometry : public MainWindowFixture, public testing::WithParamInterface<GeometryCase> {};

// The registry is preset to left 11, top 22 and state 2 before start-up, so any value the shutdown
// declines to store reads back as that preset. Width and height are stored in every case.
TEST_P(ShutdownGeometry, OffScreenAndMinimisedPlacesAreNotStored) {
    const GeometryCase& c = GetParam();
    const std::string key(kRegProgramKey);
    Registry().SetString(win::HKEY_CURRENT_USER, key, "MainForm Left", "11");
    Registry().SetString(win::HKEY_CURRENT_USER, key, "MainForm Top", "22");
    Registry().SetString(win::HKEY_CURRENT_USER, key, "MainForm WindowState", "2");
    ASSERT_TRUE(StartProgram());
    MainFm->SetBounds(c.left, c.top, 720, 400);
    MainFm->SetWindowState(c.state);
    ChooseExit();
    ASSERT_TRUE(MainFm->ShutdownDone());
    EXPECT_EQ(Setting("MainForm Left"), c.storedLeft);
    EXPECT_EQ(Setting("MainForm Top"), c.storedTop);
    EXPECT_EQ(Setting("MainForm WindowState"), c.storedState);
    EXPECT_EQ(Setting("MainForm Width"), "720");
    EXPECT_EQ(Setting("MainForm Height"), "400");
}

// Case 0 stores 40, 50 and state 0. Case 1 stores top 2999 and the maximised state 2. Case 2 keeps
// top 22 at 3000 while left 40 is stored. Case 3 also keeps the preset state 2 for a minimised
// window. Case 4 keeps both presets for -5 and -1.
INSTANTIATE_TEST_SUITE_P(
    Places, ShutdownGeometry,
    testing::Values(GeometryCase{40, 50, vcl::TWindowState::wsNormal, "40", "50", "0"},
                    GeometryCase{0, 2999, vcl::TWindowState::wsMaximized, "0", "2999", "2"},
                    GeometryCase{40, 3000, vcl::TWindowState::wsNormal, "40", "22", "0"},
                    GeometryCase{40, 3001, vcl::TWindowState::wsMinimized, "40", "22", "2"},
                    GeometryCase{-5, -1, vcl::TWindowState::wsMinimized, "11", "22", "2"}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace
}  // namespace shell_test
