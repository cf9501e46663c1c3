// A server whose bus connection the driver reports lost: its node is marked and keeps its devices and bus
// handle, and no rebuild of the server list builds its bus again, also once its handle is gone; its boot-up
// notice, when it has started again, lets its bus be built once more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_test_support.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;

class LostServer : public shell_test::TreeFixture {};

TEST_F(LostServer, MarkedAndNotRebuilt) {
    StartAndSettle();
    const win::HANDLE alphaBus = ServerOf(ServerNode(kAlphaIp))->tcpBusHandle;
    const auto alphaConnections = BusConnections("alpha");
    std::string error;
    ASSERT_TRUE(Servers()->Bus().DropConnections("alpha", error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return ServerOf(ServerNode(kAlphaIp))->busAllowed == -1; }));
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->tcpBusHandle, alphaBus);
    EXPECT_NE(ServerNode(kAlphaIp), nullptr) << "the node stays";
    EXPECT_EQ(ServerOf(ServerNode(kBetaIp))->busAllowed, 1);

    Trace().Clear();
    MainFm->RefreshServerList();
    EXPECT_FALSE(Trace().Contains(std::string("BuildTcpBus() : ") + kAlphaIp));
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busAllowed, -1);

    // Without its handle the server is a candidate for a bus again; the mark keeps it from being built and
    // the skipped attempt settles it at 0.
    win::CloseHandle(ServerOf(ServerNode(kAlphaIp))->tcpBusHandle);
    ServerOf(ServerNode(kAlphaIp))->tcpBusHandle = win::INVALID_HANDLE_VALUE;
    MainFm->RefreshServerList();
    EXPECT_FALSE(Trace().Contains(std::string("BuildTcpBus() : ") + kAlphaIp));
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busAllowed, 0);
    MainFm->RefreshServerList();
    EXPECT_FALSE(Trace().Contains(std::string("BuildTcpBus() : ") + kAlphaIp));
    Pump(2000);
    EXPECT_EQ(BusConnections("alpha"), alphaConnections) << "no new bus connection reached the server";
    EXPECT_EQ(MainFm->bIgnoreBusListEvent, 0);
}

// The server restarts: its bus drops, and it says it has started. The notice allows one new bus, which
// brings its devices back; a notice while that bus stands, or from a server that lost nothing, builds none.
TEST_F(LostServer, TheBootUpNoticeOfARestartedServerBuildsItsBusOnceMore) {
    StartAndSettle();
    const win::HANDLE lostBus = ServerOf(ServerNode(kAlphaIp))->tcpBusHandle;
    const auto alphaConnections = BusConnections("alpha");
    const auto betaConnections = BusConnections("beta");
    std::string error;
    ASSERT_TRUE(Servers()->Bus().DropConnections("alpha", error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return ServerOf(ServerNode(kAlphaIp))->busAllowed == -1; }));

    ASSERT_TRUE(Servers()->BootUp("alpha", error)) << error;
    ASSERT_TRUE(PumpUntil([&] {
        const ServerData* alpha = ServerOf(ServerNode(kAlphaIp));
        return alpha != nullptr && alpha->tcpBusHandle != win::INVALID_HANDLE_VALUE &&
               alpha->tcpBusHandle != lostBus;
    })) << "no new bus for the restarted server";
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busAllowed, 1);
    const auto handshakes = [this] {
        return Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusHandshake, "alpha")).size();
    };
    EXPECT_TRUE(PumpUntil([&] { return handshakes() == alphaConnections + 1; }))
        << "the new bus never came up";
    EXPECT_EQ(BusConnections("alpha"), alphaConnections + 1);
    EXPECT_TRUE(PumpUntil([&] { return DeviceNode(kAlphaIp, "2") != nullptr; })) << "its devices are listed";

    // Notices that allow nothing: alpha's bus stands, beta never lost its own.
    const win::HANDLE newBus = ServerOf(ServerNode(kAlphaIp))->tcpBusHandle;
    Trace().Clear();
    ASSERT_TRUE(Servers()->BootUp("alpha", error)) << error;
    ASSERT_TRUE(Servers()->BootUp("beta", error)) << error;
    ASSERT_TRUE(PumpUntil([&] {
        return Trace().Contains(std::string("TFindMorvaneThread : ") + kAlphaIp + " => len") &&
               Trace().Contains(std::string("TFindMorvaneThread : ") + kBetaIp + " => len");
    })) << "the notices never reached the search";
    Pump(2000);
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->tcpBusHandle, newBus);
    EXPECT_EQ(BusConnections("alpha"), alphaConnections + 1);
    EXPECT_EQ(BusConnections("beta"), betaConnections);
}

struct ErrorCase {
    const char* name;
    std::int8_t subCode;
    protocol::Ipv4Octets server;
    int alphaAllowed;
};

TEST_F(LostServer, ErrorEventMarksOnlyTheLostServer) {
    StartAndSettle();
    const std::vector<ErrorCase> cases = {
        {"unknown address", protocol::kErrorConnectionLost, {10, 77, 0, 99}, 1},
        {"another sub-code", 2, {10, 77, 0, 10}, 1},
        {"alpha lost", protocol::kErrorConnectionLost, {10, 77, 0, 10}, -1},
    };
    for (const auto& c : cases) {
        const auto rows = Rows();
        const win::HANDLE alphaBus = ServerOf(ServerNode(kAlphaIp))->tcpBusHandle;
        protocol::DriverEvent e;
        e.kind = protocol::OP_UBUS_ERROR_CODE_EVENT;
        e.subCode = c.subCode;
        e.serverIpv4 = c.server;
        const auto bytes = protocol::EncodeDriverEvent(e);
        MainFm->GetReadInfo(bytes, static_cast<int>(bytes.size()));
        EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busAllowed, c.alphaAllowed) << c.name;
        EXPECT_EQ(ServerOf(ServerNode(kBetaIp))->busAllowed, 1) << c.name;
        EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->tcpBusHandle, alphaBus) << c.name;
        EXPECT_EQ(Rows(), rows) << c.name << ": the nodes and devices stay as they are";
    }
}

}  // namespace
