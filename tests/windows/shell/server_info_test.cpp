// The server information request: a server's discovery record reaches its node by a TCP probe to its
// configuration port or from the records the search thread keeps; the hand-over goes by the server's address,
// so a node deleted meanwhile is never written; requests still running at exit are stopped and joined.
#include <gtest/gtest.h>

#include <functional>

#include "host_socket.h"
#include "link/network.h"
#include "main_window_fixture.h"
#include "runtime/message_loop.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "sim/config_side.h"
#include "sim/simulator.h"

namespace shell_test {
namespace {

class ServerInfo : public MainWindowFixture {
  protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(StartProgram());
        // Only the requests of the test touch the nodes.
        MainFm->bIgnoreDeviceEvent = 1;
        MainFm->bIgnoreBusListEvent = 1;
    }
    std::size_t TcpConnections(const std::string& server) {
        std::size_t n = 0;
        for (const auto& e :
             Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::ConfigConnection))) {
            n += e.server == server && e.detail.find("accept") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool Settled(const ServerData& data) { return data.infoBusy == 0; }
};

struct InfoCase {
    const char* location;
    bool refuseTcp;
    bool recordExpected;
    bool byTcp;
};

class ServerInfoRoads : public ServerInfo, public testing::WithParamInterface<InfoCase> {};

TEST_P(ServerInfoRoads, TheRecordReachesTheNode) {
    const InfoCase& c = GetParam();
    if (c.refuseTcp) {
        sim::ConfigFaults refuse;
        refuse.refuse = true;
        std::string error;
        ASSERT_TRUE(Servers()->ConfigSide().SetFaults("alpha", refuse, error)) << error;
    }
    // The broadcast road reads what the search thread kept of the server's replies.
    ASSERT_TRUE(WaitForDriverServers(2));
    vcl::TTreeNode* node = AddServerNode(kAlphaIp, "SIM-ALPHA", c.location);
    ServerData& data = *ServerOf(node);
    MainFm->StartServerInfoRequest(kAlphaIp, c.location, data);
    EXPECT_EQ(data.infoBusy, 1);
    MainFm->StartServerInfoRequest(kAlphaIp, c.location, data);
    EXPECT_EQ(MainFm->ServerInfoThreadCount(), 1u) << "one request per node at a time";

    if (!c.recordExpected) {
        Pump(12000);
        EXPECT_EQ(data.infoBusy, 1) << "no hand-over: the node is not asked again";
        EXPECT_EQ(data.macText, "");
        return;
    }
    ASSERT_TRUE(PumpUntil([&] { return Settled(data); }));
    EXPECT_EQ(data.macText, "02:5A:00:77:00:10");
    EXPECT_EQ(data.modelName, "SIM-USB4");
    EXPECT_EQ(data.softwareBus, 1);
    EXPECT_EQ(data.udpSocketIndex, 0);
    EXPECT_EQ(data.configSocket, 0);
    EXPECT_EQ(TcpConnections("alpha") > 0, c.byTcp);
}

INSTANTIATE_TEST_SUITE_P(Locations, ServerInfoRoads,
                         testing::Values(InfoCase{"1", false, true, true}, InfoCase{"3", false, true, true},
                                         InfoCase{"1", true, true, false}, InfoCase{"0", false, true, false},
                                         InfoCase{"2", false, true, false},
                                         InfoCase{"5", false, false, false}),
                         [](const auto& p) {
                             return std::string("location") + p.param.location +
                                    (p.param.refuseTcp ? "_refused" : "");
                         });

TEST_F(ServerInfo, ARecordThatNeverComesLeavesTheNodeToAskAgain) {
    vcl::TTreeNode* node = AddServerNode("10.77.0.99", "NOBODY", "0");
    ServerData& data = *ServerOf(node);
    MainFm->StartServerInfoRequest(data.serverIP, data.location, data);
    ASSERT_TRUE(PumpUntil([&] { return Settled(data); }, 100));
    EXPECT_EQ(data.macText, "");
    MainFm->StartServerInfoRequest(data.serverIP, data.location, data);
    EXPECT_EQ(data.infoBusy, 1) << "the next rebuild asks again";
}

TEST_F(ServerInfo, ANodeDeletedMeanwhileIsNeverWrittenAndItsSuccessorIs) {
    ASSERT_TRUE(WaitForDriverServers(2));
    vcl::TTreeNode* node = AddServerNode(kAlphaIp, "SIM-ALPHA", "0");
    MainFm->StartServerInfoRequest(kAlphaIp, "0", *ServerOf(node));
    node->Delete();  // a rebuild drops the server while its request runs
    ASSERT_TRUE(PumpUntil([] { return MainFm->UDSTreeView->Count() == 0; }));
    vcl::TTreeNode* again = AddServerNode(kAlphaIp, "SIM-ALPHA", "0");
    ASSERT_TRUE(PumpUntil([&] { return !ServerOf(again)->macText.empty(); }));
    EXPECT_EQ(ServerOf(again)->macText, "02:5A:00:77:00:10");
    EXPECT_EQ(ServerOf(again)->infoBusy, 0);
}

TEST_F(ServerInfo, ANodeMadeJustAfterTheHandOverAsksAnew) {
    ASSERT_TRUE(WaitForDriverServers(2));
    vcl::TTreeNode* node = AddServerNode(kAlphaIp, "SIM-ALPHA", "0");
    MainFm->StartServerInfoRequest(kAlphaIp, "0", *ServerOf(node));
    // Right after the hand-over, in the same turn of the loop, its thread is still on its way out: a node
    // made for the address then (the server under a new name) is not served by it any more, and must ask
    // anew.
    vcl::TTreeNode* renamed = nullptr;
    std::function<void()> watch = [&] {
        if (!Settled(*ServerOf(node))) {
            runtime::MessageLoop::Current()->Post(watch);
            return;
        }
        renamed = AddServerNode(kAlphaIp, "SIM-ALPHA-2", "0");
        MainFm->StartServerInfoRequest(kAlphaIp, "0", *ServerOf(renamed));
    };
    runtime::MessageLoop::Current()->Post(watch);
    ASSERT_TRUE(PumpUntil([&] { return renamed != nullptr; }));
    EXPECT_EQ(ServerOf(renamed)->infoBusy, 1);
    ASSERT_TRUE(PumpUntil([&] { return Settled(*ServerOf(renamed)); })) << "the node waits for no hand-over";
    EXPECT_EQ(ServerOf(renamed)->macText, "02:5A:00:77:00:10");
}

TEST_F(ServerInfo, RequestsStillRunningAtExitAreStoppedAndJoined) {
    vcl::TTreeNode* node = AddServerNode("10.77.0.99", "NOBODY", "0");
    MainFm->StartServerInfoRequest("10.77.0.99", "0", *ServerOf(node));
    Pump(400);
    ASSERT_EQ(MainFm->ServerInfoThreadCount(), 1u);
    ChooseExit();
    EXPECT_TRUE(MainFm->ShutdownDone());
    EXPECT_EQ(MainFm->ServerInfoThreadCount(), 0u);
}

}  // namespace
}  // namespace shell_test
