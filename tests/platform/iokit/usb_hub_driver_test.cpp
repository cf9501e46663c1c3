// The hub driver on the root hub: it powers every port, keeps one status-change read armed, and on a
// change reads the port's status and clears the change bits it saw; a reset it asks for comes back as a
// reset change, and a new connection makes it reset the port. Its read ends when the controller stops.

#include <gtest/gtest.h>

#include "test_support/wait.h"
#include "usb_fake_controller.h"

namespace usb_test {
namespace {

class HubDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = FakeUsbController::Started();
        ASSERT_NE(controller_, nullptr);
        hub_ = controller_->GetRootHubDriver();
        ASSERT_NE(hub_, nullptr);
        // The driver works on a thread of its own: wait until its first read is armed.
        ASSERT_TRUE(hub_->WaitUntil([](const auto&, unsigned armed, unsigned) { return armed >= 1; }, 5000));
        // The hub counts a read as armed just before the controller queues it.
        ASSERT_TRUE(ReadPending());
    }
    bool ReadPending() const {
        return test_support::WaitUntil([this] { return controller_->PendingRootHubReads() == 1; },
                                       std::chrono::seconds(5));
    }
    void TearDown() override { FakeUsbController::Finish(controller_); }

    std::vector<std::string> PortFeatureCalls() const {
        std::vector<std::string> out;
        for (const UimCall& c : controller_->Calls()) {
            if (c.op == "set-port-feature" || c.op == "clear-port-feature") {
                out.push_back(c.op.substr(0, 3) + " " + std::to_string(c.size) + "@" +
                              std::to_string(c.endpoint));
            }
        }
        return out;
    }

    FakeUsbController* controller_ = nullptr;
    AppleUSBHub* hub_ = nullptr;
};

TEST_F(HubDriver, PowersEveryPortAndArmsOneStatusReadOfTheHubsInterruptEndpoint) {
    EXPECT_EQ(hub_->NumberOfPorts(), 2);
    EXPECT_EQ(PortFeatureCalls(), (std::vector<std::string>{"set 8@1", "set 8@2"}));
    EXPECT_EQ(controller_->PortWords(1).statusFlags & kHubPortPower, kHubPortPower);
    EXPECT_EQ(controller_->PortWords(2).statusFlags & kHubPortPower, kHubPortPower);
    int reads = 0;
    for (const UimCall& c : controller_->Calls()) {
        if (c.op == "interrupt") {
            ++reads;
            EXPECT_EQ(c.address, controller_->HubAddress());
            EXPECT_EQ(c.endpoint, 1);
            EXPECT_EQ(c.direction, kUSBIn);
            EXPECT_EQ(c.size, 1u);  // one bit per port and one for the hub
        }
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(controller_->GetRootHubDevice()->getParentEntry(gIOServicePlane), controller_);
    EXPECT_EQ(hub_->getParentEntry(gIOServicePlane), controller_->GetRootHubDevice());
}

TEST_F(HubDriver, AResetComesBackAsAChangeThatIsClearedAndTheReadIsArmedAgain) {
    for (unsigned round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(hub_->ResetPort(2), kIOReturnSuccess);
        ASSERT_TRUE(hub_->WaitUntil(
            [round](const auto& ports, unsigned armed, unsigned) {
                return ports[1].resetsCompleted == round && armed == round + 1;
            },
            5000));
        EXPECT_EQ(controller_->PortWords(2).changeFlags, 0);
        EXPECT_TRUE(ReadPending());
    }
    EXPECT_EQ(hub_->Ports()[0].statusChanges, 0u);
    EXPECT_EQ(hub_->Ports()[1].statusChanges, 2u);
    EXPECT_EQ(PortFeatureCalls(),
              (std::vector<std::string>{"set 8@1", "set 8@2", "set 4@2", "cle 20@2", "set 4@2", "cle 20@2"}));
    EXPECT_EQ(hub_->ResetPort(3), kIOReturnBadArgument);
}

TEST_F(HubDriver, ANewConnectionIsAcknowledgedAndThePortReset) {
    controller_->ConnectPort(1);
    ASSERT_TRUE(hub_->WaitUntil(
        [](const auto& ports, unsigned, unsigned) { return ports[0].resetsCompleted == 1; }, 5000));
    EXPECT_EQ(PortFeatureCalls(),
              (std::vector<std::string>{"set 8@1", "set 8@2", "cle 16@1", "set 4@1", "cle 20@1"}));
    const IOUSBHubPortStatus words = controller_->PortWords(1);
    EXPECT_EQ(words.changeFlags, 0);
    EXPECT_EQ(words.statusFlags & (kHubPortConnection | kHubPortEnabled),
              kHubPortConnection | kHubPortEnabled);
}

TEST_F(HubDriver, StoppingTheControllerEndsTheArmedRead) {
    IOService* provider = controller_->getProvider();
    controller_->stop(provider);
    EXPECT_EQ(controller_->PendingRootHubReads(), 0u);
    EXPECT_EQ(controller_->GetRootHubDriver(), nullptr);
    bool aborted = false;
    for (const UimCall& c : controller_->Calls()) {
        aborted = aborted || ((c.op == "abort" || c.op == "delete") &&
                              c.address == controller_->HubAddress() && c.endpoint == 1);
    }
    EXPECT_TRUE(aborted);
    controller_->detach(provider);
    controller_->release();
    controller_ = nullptr;
}

}  // namespace
}  // namespace usb_test
