// The request-to-use windows with other computers on the simulated server's bus: the holder's Accept turns
// down every newer request, unlocks and releases the device; an address that is no IPv4 address is never sent
// (it would reach every computer as 255.255.255.255); the asker's window shows each state and its close
// withdraws a request still waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_host.h"
#include "protocol/bus.h"
#include "shell/win_main.h"
#include "tree_test_support.h"
#include "vcl/input.h"

namespace {

using namespace std::chrono_literals;
using shell_test::kAlphaIp;
using shell_test::kComputerName;

// Each test drives the main window against the simulated alpha server. ConnectPrinterHere makes
// this computer the holder of alpha's device 1 before any request arrives.
class RequestWindows : public shell_test::TreeFixture {
  protected:
    void ConnectPrinterHere() {
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "1"));
        MainFm->Action_UDSClickExecute(nullptr);
        MainFm->Action_Connect->Execute();
        // Connecting completes over the bus, so the test pumps until the server reports this
        // computer as device 1's owner.
        ASSERT_TRUE(PumpUntil([&] { return Owner("1") == kComputerName; }));
    }
};

TEST_F(RequestWindows, AcceptTurnsDownTheNewerRequestsUnlocksAndReleases) {
    StartAndSettle();
    ConnectPrinterHere();
    // Other computers are played by BusHost connections to alpha. Each one can send bus messages
    // and receive this computer's notices.
    sim_test::BusHost first("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(first.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(first.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(PumpUntil([&] { return RequestRecvDlg->Visible(); }));
    sim_test::BusHost second("THIRD-PC", sim_test::TestKey(0));
    ASSERT_EQ(second.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(second.Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_TRUE(PumpUntil([&] { return MainFm->RequestList->Count() == 2; }));
    // Item 0 is the newest request, which is THIRD-PC's. Its address text is taken from the list
    // because the test does not set it.
    const std::string secondIp = MainFm->RequestList->Item(0)->SubItems[0];
    // A request whose address text is spoilt: turning it down must not answer everyone.
    MainFm->RequestToUseArrived(protocol::REQUEST_REQUEST, "1", kAlphaIp, "10.77.0.300", "SPOILT-PC");
    ASSERT_EQ(MainFm->RequestList->Count(), 3);
    // rfind at position 0 tests whether the caption begins with "OTHER-PC (", which is the oldest
    // request of the three.
    EXPECT_EQ(RequestRecvDlg->Label_RemoteUser->Caption().rfind("OTHER-PC (", 0), 0U)
        << "the oldest request is the one shown";

    // The empty filter counts every line this computer has sent so far. Only the lines sent by
    // Accept are compared below.
    const auto before = SentByThisComputer("").size();
    ASSERT_TRUE(vcl::input::Click(*RequestRecvDlg->Btn_Accept));
    EXPECT_FALSE(RequestRecvDlg->Visible());
    EXPECT_EQ(MainFm->RequestList->Count(), 0);
    ASSERT_TRUE(PumpUntil([&] { return Owner("1").empty(); }));

    const auto refusal = NextRequestNotice(second);
    ASSERT_TRUE(refusal.has_value()) << "the newer asker is turned down";
    EXPECT_EQ(refusal->command, protocol::REQUEST_REJECT);
    const auto sent = SentByThisComputer("");
    const std::vector<std::string> answer(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
    EXPECT_EQ(answer, (std::vector<std::string>{"request-to-use command 2 dev 1 remote " + secondIp,
                                                "unlock dev 1 seconds 0 type 2", "release dev 1"}))
        << "one refusal (none for the spoilt address), then the hand-written lock goes and the device";
    // After the release, the first asker can claim device 1 and becomes its owner.
    ASSERT_TRUE(first.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(PumpUntil([&] { return Owner("1") == "OTHER-PC"; }));
}

TEST_F(RequestWindows, ClosingByTheTitleBarTurnsDownEveryRequest) {
    StartAndSettle();
    ConnectPrinterHere();
    // The requests are injected straight into the main window, so no BusHost is needed to receive
    // the refusals. The test checks this computer's sent log instead.
    MainFm->RequestToUseArrived(protocol::REQUEST_REQUEST, "1", kAlphaIp, "10.77.0.21", "A-PC");
    ASSERT_TRUE(PumpUntil([&] { return RequestRecvDlg->Visible(); }));
    MainFm->RequestToUseArrived(protocol::REQUEST_REQUEST, "1", kAlphaIp, "10.77.0.22", "B-PC");
    EXPECT_EQ(RequestRecvDlg->Caption(), "Please reply to the request !");
    EXPECT_EQ(RequestRecvDlg->Label_RemoteUserName->Caption(), "Remote User :");
    const auto before = SentByThisComputer("request-to-use").size();
    // Close is called without ClosedByButton. This is the title-bar path, which answers each
    // waiting request with a refusal and keeps the device.
    RequestRecvDlg->Close();
    EXPECT_EQ(MainFm->RequestList->Count(), 0);
    // Refusals are logged as they are sent, so the test pumps until both lines appear before
    // comparing them.
    ASSERT_TRUE(PumpUntil([&] { return SentByThisComputer("request-to-use").size() >= before + 2; }));
    const auto sent = SentByThisComputer("request-to-use");
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{"request-to-use command 2 dev 1 remote 10.77.0.22",
                                        "request-to-use command 2 dev 1 remote 10.77.0.21"}))
        << "newest first";
    // Pumping for a while gives any release time to show up; the device must still belong to this
    // computer afterwards.
    Pump(200);
    EXPECT_EQ(Owner("1"), kComputerName);
}

// The asker's window in its three states: what shows, its caption, and whether its close withdraws the
// request.
TEST_F(RequestWindows, AskerWindowStatesAndItsClose) {
    StartAndSettle();
    sim_test::BusHost holder("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(holder.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(holder.Send(protocol::BusClaimDevice{2}));
    // OTHER-PC claims device 2 and locks it for 3600 seconds with lock type 2. The test waits
    // until the tree shows the lock before asking for the device.
    ASSERT_TRUE(holder.Send(protocol::BusLockDevice{2, 3600, 2}));
    ASSERT_TRUE(PumpUntil([&] { return DeviceOf(DeviceNode(kAlphaIp, "2"))->lockType == 2; }));

    struct Case {
        int state;
        const char* caption;
        const char* title;
        bool cancelShown;
        bool animating;
        bool successImage;
        bool rejectImage;
        bool closeCancels;  // its close sends REQUEST_CANCEL
        bool buttonBack;    // its close gives the request command back
    };
    const Case cases[] = {
        {0, "Please wait for the reply...", "!!! Request to connect device !!!", true, true, false, false,
         true, false},
        {2, "Got the reply !", "!!! The remote pc rejected the request !!!", false, false, false, true, false,
         true},
        {1, "Got the reply !", "!!! Connected device successfully !!!", false, false, true, false, false,
         false},
    };
    // Each row opens a new request from the tree and forces the asker's window into the row's
    // state with SetRequestState. It then closes the window with whichever button that state
    // shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
        MainFm->Action_UDSClickExecute(nullptr);
        MainFm->Action_Request->Execute();
        // Requests and cancels keep their order on the bus: a cancel sent by the close before would come
        // first.
        const auto request = NextRequestNotice(holder);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->command, protocol::REQUEST_REQUEST);
        RequestDlg->SetRequestState(c.state);
        EXPECT_EQ(RequestDlg->Caption(), c.caption);
        EXPECT_EQ(RequestDlg->Label_Title->Caption(), c.title);
        EXPECT_EQ(RequestDlg->Btn_Cancel->Visible(), c.cancelShown);
        EXPECT_EQ(RequestDlg->Btn_Close->Visible(), !c.cancelShown);
        EXPECT_EQ(RequestDlg->Animate_Wait->Active, c.animating);
        EXPECT_EQ(RequestDlg->Animate_Wait->Visible(), c.animating);
        EXPECT_EQ(RequestDlg->Image_Success->Visible(), c.successImage);
        EXPECT_EQ(RequestDlg->Image_Reject->Visible(), c.rejectImage);
        ASSERT_TRUE(vcl::input::Click(c.cancelShown ? *RequestDlg->Btn_Cancel : *RequestDlg->Btn_Close));
        EXPECT_FALSE(RequestDlg->Visible());
        EXPECT_FALSE(MainFm->Timer_Request->Enabled());
        // Only the waiting state's close withdraws the request. The answered states send nothing
        // to the holder.
        if (c.closeCancels) {
            const auto cancel = NextRequestNotice(holder);
            ASSERT_TRUE(cancel.has_value());
            EXPECT_EQ(cancel->command, protocol::REQUEST_CANCEL);
        }
        EXPECT_EQ(RequestDlg->RequestRejected(), c.state == 2);
        EXPECT_EQ(MainFm->SBtn_Request->Enabled(), c.buttonBack);
        // Switched off so that the next row's check sees only what its own close did to the
        // button.
        MainFm->SBtn_Request->SetEnabled(false);
    }
    MainFm->UDSTreeView->SetSelected(DeviceNode(kAlphaIp, "2"));
    MainFm->Action_UDSClickExecute(nullptr);
    MainFm->Action_Request->Execute();
    // The last row was state 1. Because its close sent no cancel, the holder's next notice is this
    // new request.
    const auto last = NextRequestNotice(holder);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->command, protocol::REQUEST_REQUEST) << "the answered window's close sent no cancel";
    // State 2's close sends no cancel (per the table), so the test ends without another notice to
    // the holder.
    RequestDlg->SetRequestState(2);
    RequestDlg->Close();
}

TEST_F(RequestWindows, JapaneseTextsTakeTheirCharacterSet) {
    StartAndSettle();
    const std::string before = CurrentLanguage.Get();
    CurrentLanguage.Set("Japanese");
    // SetRequestState and Show apply the language's fonts while Japanese is current. The fonts set
    // then stay after the language is restored, so the checks below read them.
    RequestDlg->SetRequestState(0);
    RequestRecvDlg->Show();
    CurrentLanguage.Set(before);
    EXPECT_EQ(RequestDlg->Label_Title->Font.Charset, 128);
    EXPECT_EQ(RequestDlg->Label_Title->Font.Size, 10);
    EXPECT_EQ(RequestDlg->Label_Title->Height(), 25);
    EXPECT_EQ(RequestDlg->Btn_Cancel->Font.Size, 10);
    // The labels take character set 128. The asker's Cancel button gets font size 10 but keeps
    // character set 1.
    EXPECT_EQ(RequestDlg->Btn_Cancel->Font.Charset, 1) << "buttons keep their character set";
    EXPECT_EQ(RequestRecvDlg->Label_Note->Font.Charset, 128);
    EXPECT_EQ(RequestRecvDlg->Label_Note->Height(), 25);
    EXPECT_EQ(RequestRecvDlg->Btn_Accept->Font.Size, 10);
    // Marked as closed by a button before Close. This differs from
    // ClosingByTheTitleBarTurnsDownEveryRequest, where the close came without this flag.
    RequestRecvDlg->ClosedByButton = true;
    RequestRecvDlg->Close();
}

}  // namespace
