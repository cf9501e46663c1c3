// A server whose bus connection the driver reports lost: its node is marked and keeps its devices and bus
// handle, and no rebuild of the server list builds its bus again, also once its handle is gone.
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
