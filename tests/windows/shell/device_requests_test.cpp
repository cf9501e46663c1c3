// Requests for a device between computers, with another computer on the simulated server's bus: the holder's
// window shows the oldest pending request and answers it (Reject turns every request down, Accept releases
// the device), cancels take their request out of the queue; the asker waits, sees a rejection, and claims the
// device once its holder lets it go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_host.h"
#include "protocol/bus.h"
#include "tree_test_support.h"
#include "vcl/input.h"

namespace {

using namespace std::chrono_literals;
using shell_test::kAlphaIp;
using shell_test::kComputerName;

class DeviceRequests : public shell_test::TreeFixture {
  protected:
    void Select(const char* devNo) {
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, devNo));
        MainFm->Action_UDSClickExecute(nullptr);
    }
    // This computer connects the printer by hand.
    void ConnectPrinterHere() {
        Select("1");
        MainFm->Action_Connect->Execute();
        ASSERT_TRUE(PumpUntil([&] { return Owner("1") == kComputerName; }));
    }
    // The other computer connects the scanner by hand (claim and type-2 lock); this computer selects it.
    void HoldScannerByHand(sim_test::BusHost& holder) {
        ASSERT_EQ(holder.Build(kAlphaIp), protocol::kBuildConnected);
        ASSERT_TRUE(holder.Send(protocol::BusClaimDevice{2}));
        ASSERT_TRUE(holder.Send(protocol::BusLockDevice{2, 3600, 2}));
        ASSERT_TRUE(PumpUntil([&] { return DeviceOf(DeviceNode(kAlphaIp, "2"))->lockType == 2; }));
        Select("2");
    }
    std::string RemoteUserShown() const { return RequestRecvDlg->Label_RemoteUser->Caption(); }

    // What the holder's window did from now on, in order: "close" and "show".
    std::vector<std::string>& WatchHoldersWindow() {
        auto onClose = RequestRecvDlg->OnClose;
        RequestRecvDlg->OnClose = [this, onClose](vcl::TObject* sender, vcl::TCloseAction& action) {
            holdersWindow_.push_back("close");
            onClose(sender, action);
        };
        auto onShow = RequestRecvDlg->OnShow;
        RequestRecvDlg->OnShow = [this, onShow](vcl::TObject* sender) {
            holdersWindow_.push_back("show");
            onShow(sender);
        };
        return holdersWindow_;
    }

  private:
    std::vector<std::string> holdersWindow_;
};

TEST_F(DeviceRequests, HolderShowsTheOldestRequestAndARejectReachesEveryAsker) {
    StartAndSettle();
    ConnectPrinterHere();
    sim_test::BusHost asker("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(asker.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(asker.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(PumpUntil([&] { return RequestRecvDlg->Visible(); }));
    EXPECT_EQ(RemoteUserShown().rfind("OTHER-PC (", 0), 0U) << RemoteUserShown();
    EXPECT_EQ(RequestRecvDlg->Label_Device->Caption(), "PRINTER - Simulated Printers - Line Printer 1");
    EXPECT_EQ(RequestRecvDlg->DeviceNumber, "1");
    EXPECT_EQ(RequestRecvDlg->Caption(), "Please reply to the request !");

    sim_test::BusHost second("THIRD-PC", sim_test::TestKey(0));
    ASSERT_EQ(second.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(second.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(PumpUntil([&] { return MainFm->RequestList->Count() == 2; }));
    EXPECT_EQ(MainFm->RequestList->Item(0)->Caption, "THIRD-PC") << "new requests go on top";
    EXPECT_EQ(RemoteUserShown().rfind("OTHER-PC (", 0), 0U) << "the window keeps showing the oldest";

    ASSERT_TRUE(vcl::input::Click(*RequestRecvDlg->Btn_Reject));
    EXPECT_FALSE(RequestRecvDlg->Visible());
    EXPECT_EQ(MainFm->RequestList->Count(), 0);
    const auto refusal = NextRequestNotice(asker);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->command, protocol::REQUEST_REJECT);
    EXPECT_EQ(refusal->requesterName.bytes.c_str(), std::string(kComputerName));
    Pump(200);
    EXPECT_EQ(Owner("1"), kComputerName) << "a refusal keeps the device here";
}

TEST_F(DeviceRequests, AcceptReleasesTheDeviceForTheAsker) {
    StartAndSettle();
    ConnectPrinterHere();
    sim_test::BusHost asker("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(asker.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(asker.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(PumpUntil([&] { return RequestRecvDlg->Visible(); }));
    ASSERT_TRUE(vcl::input::Click(*RequestRecvDlg->Btn_Accept));
    EXPECT_FALSE(RequestRecvDlg->Visible());
    ASSERT_TRUE(PumpUntil([&] { return Owner("1").empty(); }));
    ASSERT_TRUE(asker.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(PumpUntil([&] { return Owner("1") == "OTHER-PC"; }));
}

TEST_F(DeviceRequests, QueuedAndCancelledRequestsInTheirOrder) {
    StartAndSettle();
    ConnectPrinterHere();
    const auto request = [&](int command, const char* ip, const char* host) {
        MainFm->RequestToUseArrived(command, "1", kAlphaIp, ip, host);
    };
    request(protocol::REQUEST_REQUEST, "10.77.0.21", "A-PC");
    ASSERT_TRUE(PumpUntil([&] { return RequestRecvDlg->Visible(); }));
    request(protocol::REQUEST_REQUEST, "10.77.0.22", "B-PC");
    request(protocol::REQUEST_REQUEST, "10.77.0.23", "C-PC");
    EXPECT_EQ(RemoteUserShown(), "A-PC (10.77.0.21)");
    std::vector<std::string>& window = WatchHoldersWindow();
    const std::vector<std::string> closedAndShown{"close", "show"};

    // A cancel of a queued request takes it out; the window is unchanged.
    request(protocol::REQUEST_CANCEL, "10.77.0.22", "B-PC");
    EXPECT_EQ(MainFm->RequestList->Count(), 2);
    EXPECT_EQ(RemoteUserShown(), "A-PC (10.77.0.21)");
    EXPECT_TRUE(window.empty()) << "the window neither closed nor opened again";
    // A cancel of the shown one: the window closes without an answer and shows the next at once.
    request(protocol::REQUEST_CANCEL, "10.77.0.21", "A-PC");
    EXPECT_TRUE(RequestRecvDlg->Visible());
    EXPECT_EQ(RemoteUserShown(), "C-PC (10.77.0.23)");
    EXPECT_EQ(MainFm->RequestList->Count(), 1);
    EXPECT_EQ(window, closedAndShown);
    window.clear();
    // A cancel from a computer without a request: the shown request is shown again.
    request(protocol::REQUEST_CANCEL_EXT, "10.77.0.99", "Z-PC");
    EXPECT_TRUE(RequestRecvDlg->Visible());
    EXPECT_EQ(RemoteUserShown(), "C-PC (10.77.0.23)");
    EXPECT_EQ(window, closedAndShown);
    EXPECT_EQ(MainFm->RequestList->Count(), 1) << "closed by the program: nothing was turned down";

    // A plain request for a device this computer does not hold is dropped; the extended one is queued.
    MainFm->RequestToUseArrived(protocol::REQUEST_REQUEST, "2", kAlphaIp, "10.77.0.24", "D-PC");
    EXPECT_EQ(MainFm->RequestList->Count(), 1);
    MainFm->RequestToUseArrived(protocol::REQUEST_REQUEST_EXT, "2", kAlphaIp, "10.77.0.24", "D-PC");
    EXPECT_EQ(MainFm->RequestList->Count(), 2);
    EXPECT_EQ(RemoteUserShown(), "C-PC (10.77.0.23)");
}

TEST_F(DeviceRequests, AskerIsRejectedThenClaimsWhenTheHolderLetsGo) {
    StartAndSettle();
    sim_test::BusHost holder("OTHER-PC", sim_test::TestKey(0));
    HoldScannerByHand(holder);
    ASSERT_TRUE(MainFm->SBtn_Request->Enabled());

    ASSERT_TRUE(vcl::input::Click(*MainFm->SBtn_Request));
    EXPECT_TRUE(RequestDlg->Visible());
    EXPECT_EQ(RequestDlg->RequestState(), 0);
    EXPECT_EQ(RequestDlg->Label_RemoteUser->Caption(), "OTHER-PC");
    EXPECT_EQ(MainFm->Timer_Request->Interval(), 2000U);
    auto notice = NextRequestNotice(holder);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->command, protocol::REQUEST_REQUEST);
    EXPECT_EQ(notice->requesterName.bytes.c_str(), std::string(kComputerName));
    Select("2");
    EXPECT_FALSE(MainFm->SBtn_Request->Enabled()) << "no second request while the wait window is open";

    ASSERT_TRUE(holder.Send(protocol::BusRequestToUse{protocol::REQUEST_REJECT, 2, 0}));
    ASSERT_TRUE(PumpUntil([&] { return RequestDlg->RequestState() == 2; }));
    EXPECT_FALSE(MainFm->Timer_Request->Enabled());
    EXPECT_EQ(RequestDlg->Label_Title->Caption(), "!!! The remote pc rejected the request !!!");
    ASSERT_TRUE(vcl::input::Click(*RequestDlg->Btn_Close));
    EXPECT_FALSE(RequestDlg->Visible());
    EXPECT_TRUE(MainFm->SBtn_Request->Enabled()) << "closing a rejection gives the command back";

    // Asked again; the holder lets the device go and the poll claims it.
    ASSERT_TRUE(vcl::input::Click(*MainFm->SBtn_Request));
    ASSERT_TRUE(NextRequestNotice(holder).has_value());
    EXPECT_EQ(RequestPollCount, 0) << "a new request counts its own ticks";
    ASSERT_TRUE(holder.Send(protocol::BusUnlockDevice{2, 0, 2}));
    ASSERT_TRUE(holder.Send(protocol::BusReleaseDevice{2}));
    ASSERT_TRUE(PumpUntil([&] { return RequestDlg->RequestState() == 1; }));
    EXPECT_EQ(HolderAtServer("alpha", 2), kComputerName);
    ASSERT_TRUE(PumpUntil([&] { return Owner("2") == kComputerName; }));
    EXPECT_EQ(DeviceOf(DeviceNode(kAlphaIp, "2"))->lockType, 2) << "locked by hand, as by Connect";
    EXPECT_FALSE(MainFm->Timer_Request->Enabled());
}

TEST_F(DeviceRequests, ClosingTheWaitWindowCancelsTheRequest) {
    StartAndSettle();
    sim_test::BusHost holder("OTHER-PC", sim_test::TestKey(0));
    HoldScannerByHand(holder);
    MainFm->Action_Request->Execute();
    ASSERT_TRUE(NextRequestNotice(holder).has_value());
    ASSERT_TRUE(vcl::input::Click(*RequestDlg->Btn_Cancel));
    EXPECT_FALSE(MainFm->Timer_Request->Enabled());
    const auto cancel = NextRequestNotice(holder);
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(cancel->command, protocol::REQUEST_CANCEL);
    EXPECT_EQ(cancel->devNO, 2);
}

}  // namespace
