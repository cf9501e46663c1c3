// A rebuild of the server list asked for while one runs (from an event or a timer inside its waits) does not
// run inside it: the running rebuild keeps its nodes, and carries out the request once it is through. A
// server-list event that its bus build keeps out counts as such a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "runtime/message_loop.h"
#include "tree_test_support.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;

class RebuildReentry : public shell_test::TreeFixture {};

TEST_F(RebuildReentry, NestedRequestWaitsForTheRunningRebuild) {
    // No bus device ever appears: every rebuild pumps messages through its build attempts.
    shell_test::ProgramSettings noBuses;
    noBuses.hideTcpBuses = true;
    bool nestedDone = false;
    bool oldNodeKept = false;
    // Held from the rename to the end of the checks: a reply of the running search that already waits at the
    // adapter sockets would give the driver alpha's old name back before the deferred rebuild reads it.
    std::optional<SearchHeld> held;
    std::function<void()> watch = [&] {
        // A build of a rebuild that has made alpha's node: the servers are listed in the order they answered,
        // and beta's build may come before alpha has a node.
        if (MainFm != nullptr && MainFm->bRefreshRunning && MainFm->bBuildingTcpBus != 0 &&
            ServerNode(kAlphaIp) != nullptr) {
            // Nor does alpha answer the probes still to come.
            sim::ReplyFaults quiet;
            quiet.silent = true;
            std::string error;
            EXPECT_TRUE(Servers()->SetFaults("alpha", quiet, error)) << error;
            ASSERT_NE(FindMorvaneThread, nullptr);
            held.emplace(*FindMorvaneThread);
            RenameServer(kAlphaIp, "SIM-ALPHA-2");
            vcl::TTreeNode* before = ServerNode(kAlphaIp);
            MainFm->RefreshServerList();
            oldNodeKept = before != nullptr && ServerNode(kAlphaIp) == before &&
                          ServerOf(before)->busName == "SIM-ALPHA";
            EXPECT_TRUE(MainFm->bRefreshAgain);
            nestedDone = true;
        } else {
            runtime::MessageLoop::Current()->Post(watch);
        }
    };
    runtime::MessageLoop::Current()->Post(watch);
    StartAndSettle(false, noBuses);
    ASSERT_TRUE(PumpUntil([&] { return nestedDone && !MainFm->bRefreshRunning; }));
    EXPECT_TRUE(oldNodeKept) << "the nested request did not rebuild under the running one";
    EXPECT_TRUE(Trace().Contains("RefreshServerList() : runs already"));
    EXPECT_FALSE(MainFm->bRefreshAgain);
    // The request was carried out afterwards: alpha's node now has its new name.
    ASSERT_NE(ServerNode(kAlphaIp), nullptr);
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busName, "SIM-ALPHA-2");
    EXPECT_EQ(ServerNode(kAlphaIp)->Text, "SIM-ALPHA-2 - 10.77.0.10");
    EXPECT_EQ(MainFm->UDSTreeView->TopLevel().size(), 2u);
    // Failed builds end the attempts for good, and every guard flag is back.
    EXPECT_EQ(ServerOf(ServerNode(kBetaIp))->busAllowed, 0);
    EXPECT_EQ(ServerOf(ServerNode(kBetaIp))->tcpBusHandle, win::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Trace().Contains("BuildTcpBus failed!"));
    EXPECT_EQ(MainFm->bIgnoreBusListEvent, 0);
    EXPECT_EQ(MainFm->bBuildingTcpBus, 0);
    EXPECT_TRUE(MainFm->UDSTreeView->Enabled());
}

TEST_F(RebuildReentry, ServerListEventDroppedDuringABusBuildIsReadAfterIt) {
    // No bus device ever appears: every build attempt fails and pumps messages through its pauses.
    shell_test::ProgramSettings noBuses;
    noBuses.hideTcpBuses = true;
    StartAndSettle(false, noBuses);
    // The first search is over, so no timer rebuild follows to make up for a dropped event.
    ASSERT_FALSE(MainFm->Timer_MBusUpdate->Enabled());
    ASSERT_NE(ServerNode(kAlphaIp), nullptr);
    // The servers still answer under their own names: a reply to an earlier probe that the search thread
    // handed over after the rename would name alpha back. The search thread is held until the checks are
    // done.
    ASSERT_NE(FindMorvaneThread, nullptr);
    const SearchHeld held(*FindMorvaneThread);
    // alpha may try its bus again, as a server whose build never failed. Only once the search is held:
    // holding it serves the calls the threads wait on, and a driver event among them would rebuild the tree
    // and spend alpha's try before the event below.
    ServerOf(ServerNode(kAlphaIp))->busAllowed = 1;
    bool building = false;
    bool dropped = false;
    bool stop = false;
    std::function<void()> watch = [&] {
        if (stop) {
            return;
        }
        if (MainFm == nullptr || MainFm->bIgnoreBusListEvent == 0 || MainFm->bBuildingTcpBus == 0) {
            runtime::MessageLoop::Current()->Post(watch);
            return;
        }
        stop = true;
        building = true;
        // The rename reaches the driver during alpha's build; its one server-list event is dropped there.
        const std::size_t droppedBefore = TraceCount("Ignore Event");
        RenameServer(kAlphaIp, "SIM-ALPHA-2");
        dropped = PumpUntil([&] { return TraceCount("Ignore Event") > droppedBefore; });
    };
    runtime::MessageLoop::Current()->Post(watch);
    DeliverEvent(protocol::UPDATE_BUS_LIST);
    stop = true;
    Pump(0);  // a watch still posted ends here, while what it refers to lives
    ASSERT_TRUE(building) << "the event built no bus for alpha";
    ASSERT_TRUE(dropped) << "the driver's event did not come during the build";
    EXPECT_FALSE(MainFm->bRefreshRunning);
    EXPECT_TRUE(Trace().Contains("BuildTcpBus failed!"));
    // The rebuild read the list again once its build was through: no further event was needed.
    ASSERT_NE(ServerNode(kAlphaIp), nullptr) << vcl::RenderTree(*MainFm->UDSTreeView);
    EXPECT_EQ(ServerOf(ServerNode(kAlphaIp))->busName, "SIM-ALPHA-2");
    EXPECT_EQ(ServerNode(kAlphaIp)->Text, "SIM-ALPHA-2 - 10.77.0.10");
    EXPECT_EQ(MainFm->UDSTreeView->TopLevel().size(), 2u);
    EXPECT_FALSE(MainFm->bRefreshAgain);
    EXPECT_EQ(MainFm->bIgnoreBusListEvent, 0);
}

}  // namespace
