// This computer's addresses change: the sockets are reopened with the search thread held at its pause point,
// a new probe batch goes out, the server list is rebuilt, and the selected device is selected again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "link/find_thread.h"
#include "link/network.h"
#include "runtime/message_loop.h"
#include "tree_test_support.h"
#include "win/lanvio_driver.h"
#include "win/sockets.h"
#include "win/test_hooks.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;

class AddressChange : public shell_test::TreeFixture {};

TEST_F(AddressChange, ReopensTheSocketsAndSearchesAgain) {
    StartAndSettle();
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
    const auto rows = Rows();
    const auto probes = Probes();
    const auto opened = TraceCount("OpenSocket(");

    Driver()->PostAddressChange();
    ASSERT_TRUE(PumpUntil([&] { return Probes() > probes && TraceCount("OpenSocket(") >= opened + 2; }));
    ASSERT_TRUE(PumpUntil([&] { return !MainFm->bAddressChangeRunning; }));
    EXPECT_TRUE(Trace().Contains("OP_MBUS_UPDATE_IP"));
    EXPECT_TRUE(bNetReady.load()) << "one socket per adapter again";
    ASSERT_NE(FindMorvaneThread, nullptr);
    EXPECT_FALSE(FindMorvaneThread->Paused()) << "the search goes on";
    EXPECT_FALSE(FindMorvaneThread->Finished());
    EXPECT_EQ(Rows(), rows) << "the same servers and devices";
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), DeviceNode(kAlphaIp, "2")) << "selected again by its identity";
    EXPECT_TRUE(MainFm->UDSTreeView->Enabled());
}

// Port 7443 was held by another program at the reopening's bind and let go before the program looked who
// holds it: the sockets are on 7443 again, not left closed with the window saying there is no network.
TEST_F(AddressChange, APortLetGoDuringTheReopeningIsTakenAgain) {
    StartAndSettle();
    const win::testing::ScopedPortTakenAtBind taken(7443, 1);
    const auto probes = Probes();
    Driver()->PostAddressChange();
    ASSERT_TRUE(PumpUntil([&] { return Trace().Contains("OP_MBUS_UPDATE_IP"); }));
    ASSERT_TRUE(PumpUntil([&] { return !MainFm->bAddressChangeRunning; }));
    EXPECT_TRUE(bNetReady.load()) << "one socket per adapter again";
    ASSERT_NE(SocketTable[0], 0u);
    sockaddr_in bound{};
    int len = sizeof bound;
    ASSERT_EQ(win::getsockname(SocketTable[0], reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohs(bound.sin_port), 7443);
    EXPECT_TRUE(PumpUntil([&] { return Probes() > probes; })) << "the search goes on";
}

TEST_F(AddressChange, SelectedServerIsSelectedAgain) {
    StartAndSettle();
    MainFm->UDSTreeView->SetSelected(ServerNode(kBetaIp));
    Driver()->PostAddressChange();
    ASSERT_TRUE(PumpUntil([&] { return Trace().Contains("OP_MBUS_UPDATE_IP"); }));
    ASSERT_TRUE(PumpUntil([&] { return !MainFm->bAddressChangeRunning; }));
    EXPECT_EQ(MainFm->UDSTreeView->Selected(), ServerNode(kBetaIp));
}

TEST_F(AddressChange, SecondChangeInsideTheFirstRunsAfterIt) {
    StartAndSettle();
    // Alpha's bus gone and no bus device appearing any more: the rebuild of the first change pumps messages
    // through its failing build attempts, and a second change handed over then arrives inside the first.
    std::string error;
    ASSERT_TRUE(Servers()->Bus().DropConnections("alpha", error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return ServerOf(ServerNode(kAlphaIp))->busAllowed == -1; }));
    ServerData* alpha = ServerOf(ServerNode(kAlphaIp));
    win::CloseHandle(alpha->tcpBusHandle);
    alpha->tcpBusHandle = win::INVALID_HANDLE_VALUE;
    alpha->busAllowed = 1;
    Driver()->HideTcpBuses(true);
    const auto probes = Probes();
    bool nestedSeen = false;
    std::function<void()> watch = [&] {
        if (MainFm->bAddressChangeRunning && MainFm->bBuildingTcpBus != 0) {
            nestedSeen = true;
            protocol::DriverEvent e;
            e.kind = protocol::UPDATE_IP;
            const auto bytes = protocol::EncodeDriverEvent(e);
            const auto opened = TraceCount("OpenSocket(");
            MainFm->GetReadInfo(bytes, static_cast<int>(bytes.size()));
            EXPECT_TRUE(MainFm->bAddressChangeAgain);
            EXPECT_EQ(TraceCount("OpenSocket("), opened) << "no socket reopened under the running change";
        } else {
            runtime::MessageLoop::Current()->Post(watch);
        }
    };
    runtime::MessageLoop::Current()->Post(watch);
    Driver()->PostAddressChange();
    ASSERT_TRUE(PumpUntil([&] { return nestedSeen && !MainFm->bAddressChangeRunning; }));
    EXPECT_FALSE(MainFm->bAddressChangeAgain);
    ASSERT_TRUE(PumpUntil([&] { return Probes() >= probes + 2 * 3 * 2; }))
        << "two probe batches, three probes on each of the two adapters";
    EXPECT_FALSE(FindMorvaneThread->Paused());
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busAllowed, 0) << "its build attempts failed";
    EXPECT_EQ(MainFm->bBuildingTcpBus, 0);
    EXPECT_EQ(MainFm->bIgnoreBusListEvent, 0);
    EXPECT_TRUE(MainFm->UDSTreeView->Enabled());
}

}  // namespace
