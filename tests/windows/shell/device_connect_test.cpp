// Connect and Disconnect from the tree against the simulated servers: a click on a device offers the command
// its holder allows, Connect makes this computer the holder (the server's record and the tree's caption),
// Disconnect releases it again; a disk is refused while its server keeps storage in Server mode, is ejected
// from this computer before it is released, and stays connected when the eject is vetoed; a claim the server
// refuses leaves the command usable again and device events on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bus_host.h"
#include "protocol/bus.h"
#include "server_sections.h"
#include "shell/win_main.h"
#include "tree_test_support.h"
#include "vcl/input.h"
#include "win/device_model.h"

namespace {

using shell_test::kAlphaIp;
using shell_test::kBetaIp;
using shell_test::kComputerName;

class DeviceCommands : public shell_test::TreeFixture {
  protected:
    // A left click on the node's label, and the selection update once no double click followed.
    void ClickNode(vcl::TTreeNode* node) {
        ASSERT_NE(node, nullptr);
        const vcl::TRect r = node->DisplayRect(true);
        ASSERT_TRUE(vcl::input::ClickAt(*MainFm->UDSTreeView, r.Left + 2, r.Top + 2));
        ASSERT_TRUE(MainFm->Timer_Click->Enabled()) << "a single click waits for a possible double click";
        ASSERT_TRUE(PumpUntil([&] { return !MainFm->Timer_Click->Enabled(); }));
    }
    std::string Owner(const char* ip, const char* devNo) const {
        const DeviceData* d = DeviceOf(DeviceNode(ip, devNo));
        return d != nullptr ? d->owner : "<gone>";
    }
    bool Released(const std::string& labelAndDevNo) {
        const auto r = ReleasesReceived();
        return std::find(r.begin(), r.end(), labelAndDevNo) != r.end();
    }
    void StorageMode(std::int32_t configdType, const char* version, std::int32_t mode) {
        ServerData* beta = ServerOf(ServerNode(kBetaIp));
        ASSERT_NE(beta, nullptr);
        beta->configdType = configdType;
        beta->configdVersion = {};
        std::copy(version, version + std::char_traits<char>::length(version), beta->configdVersion.begin());
        beta->storageMode = mode;
    }
};

TEST_F(DeviceCommands, ConnectMakesThisComputerTheHolderAndDisconnectReleasesIt) {
    StartAndSettle();
    ClickNode(DeviceNode(kAlphaIp, "1"));
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Disconnect->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Request->Enabled()) << "a free device cannot be asked for";

    ASSERT_TRUE(vcl::input::Click(*MainFm->SBtn_Connect));
    EXPECT_FALSE(MainFm->SBtn_Connect->Enabled()) << "the command disables its own button";
    // The claim and the lock come with device-list events of their own: the tree is waited for until both
    // show.
    ASSERT_TRUE(PumpUntil([&] {
        const vcl::TTreeNode* node = DeviceNode(kAlphaIp, "1");
        return Owner(kAlphaIp, "1") == kComputerName && node != nullptr && DeviceOf(node) != nullptr &&
               DeviceOf(node)->lockType == 2;
    }));
    EXPECT_EQ(HolderAtServer("alpha", 1), kComputerName);
    EXPECT_EQ(DeviceOf(DeviceNode(kAlphaIp, "1"))->lockType, 2) << "connected by hand";
    EXPECT_EQ(DeviceNode(kAlphaIp, "1")->Text,
              "PRINTER - Simulated Printers - Line Printer 1 [ Manually Connected by THIS-PC ]");
    EXPECT_EQ(MainFm->bIgnoreDeviceEvent, 0);
    EXPECT_TRUE(Trace().Contains(">>> Lock Timeout : 3600"));
    // The driver's device-list event ran the selection update: the device now offers Disconnect.
    ASSERT_TRUE(PumpUntil([&] { return MainFm->SBtn_Disconnect->Enabled(); }));
    EXPECT_FALSE(MainFm->SBtn_Connect->Enabled());

    ASSERT_TRUE(vcl::input::Click(*MainFm->SBtn_Disconnect));
    ASSERT_TRUE(PumpUntil([&] { return Owner(kAlphaIp, "1").empty(); }));
    EXPECT_TRUE(Released("alpha 1"));
    EXPECT_EQ(HolderAtServer("alpha", 1), "");
    ASSERT_TRUE(PumpUntil([&] { return MainFm->SBtn_Connect->Enabled(); }));
    EXPECT_EQ(MainFm->bIgnoreDeviceEvent, 0);
    EXPECT_TRUE(Ui().Shown().empty()) << "no message on success";
}

TEST_F(DeviceCommands, DiskOnlyWhenTheServerAllowsIt) {
    StartAndSettle();
    struct Case {
        std::int32_t type;
        const char* version;
        std::int32_t mode;
        bool refused;
    };
    const Case cases[] = {
        {2, "", 0, true},       // storage in Server mode
        {1, "1.50", 0, true},   // configd 1 decides from 1.50 on
        {1, "1.24", 0, false},  // an older configd 1 has no storage mode
        {3, "", 0, false},      // nor has configd 3
        {0, "", 1, false},      // Lanvio mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.version + " mode " + std::to_string(c.mode));
        StorageMode(c.type, c.version, c.mode);
        MainFm->UDSTreeView->SetSelected(DeviceNode(kBetaIp, "1"));
        MainFm->Action_UDSClickExecute(nullptr);
        ASSERT_TRUE(MainFm->SBtn_Connect->Enabled());
        if (c.refused) {
            Ui().MessageBox("storage access mode is currently in Server mode, not Lanvio mode.");
        }
        MainFm->Action_Connect->Execute();
        if (c.refused) {
            EXPECT_TRUE(Ui().Done());
            EXPECT_TRUE(MainFm->SBtn_Connect->Enabled()) << "a refusal gives the button back";
            Pump(200);
            EXPECT_EQ(HolderAtServer("beta", 1), "");
            continue;
        }
        ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1") == kComputerName; }));
        EXPECT_TRUE(Trace().Contains(">>> Lock Timeout : 259200"));
        MainFm->Action_Disconnect->Execute();
        ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1").empty(); }));
    }
}

TEST_F(DeviceCommands, DisconnectEjectsTheDiskFirstAndAVetoKeepsItConnected) {
    StartAndSettle();
    StorageMode(2, "", 1);
    MainFm->UDSTreeView->SetSelected(DeviceNode(kBetaIp, "1"));
    MainFm->Action_UDSClickExecute(nullptr);
    MainFm->Action_Connect->Execute();
    ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1") == kComputerName; }));
    const std::string disk = "USB\\Vid_7a11&Pid_0042\\D-0001";
    ASSERT_TRUE(PumpUntil([&] { return Devices().IsPresent(disk); })) << "the disk came to this computer";

    win::EjectAnswer veto;
    veto.result = win::CR_REMOVE_VETOED;
    veto.veto = win::PNP_VetoOutstandingOpen;
    veto.vetoName = "an open file";
    Devices().SetEjectAnswer(disk, veto);
    Ui().MessageBox("The USB Mass Storage Device cannot be stopped right now.");
    MainFm->Action_Disconnect->Execute();
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(MainFm->SBtn_Disconnect->Enabled());
    Pump(200);
    EXPECT_EQ(HolderAtServer("beta", 1), kComputerName) << "a vetoed eject stops before any driver call";
    EXPECT_FALSE(Released("beta 1"));

    Devices().SetEjectAnswer(disk, win::EjectAnswer{});
    MainFm->Action_Disconnect->Execute();
    ASSERT_TRUE(PumpUntil([&] { return Owner(kBetaIp, "1").empty(); }));
    EXPECT_TRUE(Released("beta 1"));
    EXPECT_EQ(Devices().EjectRequests().size(), 2U) << "the eject came before the release, both times";
}

TEST_F(DeviceCommands, ClaimRefusedByTheServerGivesTheButtonBack) {
    StartAndSettle();
    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{2}));
    ASSERT_TRUE(PumpUntil([&] { return Owner(kAlphaIp, "2") == "OTHER-PC"; }));
    ClickNode(DeviceNode(kAlphaIp, "2"));
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_FALSE(MainFm->SBtn_Request->Enabled()) << "held but not locked by hand: no request";

    // Locked by hand there: the server refuses other claims, and the device can be asked for.
    ASSERT_TRUE(other.Send(protocol::BusLockDevice{2, 3600, 2}));
    ASSERT_TRUE(PumpUntil([&] { return DeviceOf(DeviceNode(kAlphaIp, "2"))->lockType == 2; }));
    ClickNode(DeviceNode(kAlphaIp, "2"));
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_TRUE(MainFm->SBtn_Request->Enabled());
    Ui().MessageBox("Device connection failed !");
    MainFm->Action_Connect->Execute();
    EXPECT_TRUE(Ui().Done());
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_EQ(MainFm->bIgnoreDeviceEvent, 0) << "device events are back on after the failure";
    EXPECT_EQ(HolderAtServer("alpha", 2), "OTHER-PC");
}

// beta keeps its storage in Server mode: its driver refuses a claim of its disk with the Server-mode error.
class ServerModeDisk : public DeviceCommands {
  protected:
    std::string ServersConfig() const override {
        return sim_test::KeyedServer("alpha", kAlphaIp, "02:5a:00:77:00:10", {"name = SIM-ALPHA"}) +
               sim_test::KeyedServer("beta", kBetaIp, "02:5a:00:78:00:10",
                                     {"name = SIM-BETA", "storage_mode = 0"}) +
               sim_test::Device("printer", "alpha", 1, {sim_test::kLinePrinter, "serial = P-0001"}) +
               sim_test::Device("scanner", "alpha", 2, {sim_test::kFlatbedScanner}) +
               sim_test::Device("disk", "beta", 1, {sim_test::kDisk, sim_test::kDiskStrings}) +
               sim_test::Device("speaker", "beta", 2, {sim_test::kSpeaker});
    }
};

// A server whose configuration version skips Connect's own storage check refuses the claim itself: the user
// sees the driver's Server-mode message, then the command's failure.
TEST_F(ServerModeDisk, TheUserSeesTheServerModeMessageBeforeTheFailure) {
    StartAndSettle();
    StorageMode(1, "1.24", 0);
    MainFm->UDSTreeView->SetSelected(DeviceNode(kBetaIp, "1"));
    MainFm->Action_UDSClickExecute(nullptr);
    ASSERT_TRUE(MainFm->SBtn_Connect->Enabled());
    Ui().MessageBox("The mode is currently in Server mode, not Lanvio mode.");
    Ui().MessageBox("Device connection failed !");
    MainFm->Action_Connect->Execute();
    EXPECT_TRUE(Ui().Done());
    const auto shown = Ui().Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0],
              "box [" + AppTitle.Get() + "] The mode is currently in Server mode, not Lanvio mode.");
    EXPECT_TRUE(MainFm->SBtn_Connect->Enabled());
    EXPECT_EQ(HolderAtServer("beta", 1), "");
}

}  // namespace
