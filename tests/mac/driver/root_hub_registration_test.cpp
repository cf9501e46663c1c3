// The loaded controller makes its root hub as the family asks: bus 180 at location B4, the root-hub device
// registered with the hub driver on it, the hub's own requests answered from the fixed descriptors, and the
// hub driver's status-change read kept waiting in the emulation until a port is reset.

#include "controller_fixture.h"
#include "iokit/usb_controller.h"
#include "kudsquillon/controller.h"

namespace driver_test {
namespace {

class RootHubRegistration : public ControllerTest {
  protected:
    qn_uds_lanvio_controller* Controller() {
        return dynamic_cast<qn_uds_lanvio_controller*>(host_->Controller());
    }
};

TEST_F(RootHubRegistration, TheRootHubIsBus180AtLocationB4) {
    Load();
    qn_uds_lanvio_controller* c = Controller();
    ASSERT_NE(c, nullptr);
    IOUSBRootHubDevice* rootHub = c->GetRootHubDevice();
    ASSERT_NE(rootHub, nullptr);
    EXPECT_TRUE(rootHub->isRegistered());
    EXPECT_EQ(rootHub->GetAddress(), c->rootHubAddress());
    EXPECT_NE(c->rootHubAddress(), 0);
    EXPECT_EQ(c->GetBusNumber(), 180u);
    EXPECT_EQ(host_->Provider()->getPropertyNumber("USBBusNumber"), 180u);
    EXPECT_EQ(host_->Provider()->getPropertyNumber("locationID"), 0xB4000000u);
    EXPECT_EQ(rootHub->getPropertyNumber("locationID"), 0xB4000000u);
    EXPECT_EQ(rootHub->getLocation(), "B4");
    EXPECT_EQ(rootHub->getLocation(gIOUSBPlane), "B4");
    EXPECT_EQ(rootHub->GetSpeed(), kUSBDeviceSpeedHigh);
    EXPECT_EQ(rootHub->GetBusPowerAvailable(), 250u);
    EXPECT_EQ(rootHub->getPropertyNumber("idVendor"), 0x1234u);
    EXPECT_EQ(rootHub->getPropertyNumber("idProduct"), 0x5678u);
    EXPECT_EQ(rootHub->getPropertyText("USB Product Name"), "Virtual EHCI Root Hub");
    EXPECT_EQ(rootHub->GetConfiguration(), 1);

    // Its configuration read through the family, as the hub driver reads it.
    std::array<UInt8, 64> bytes{};
    UInt32 got = 0;
    ASSERT_EQ(rootHub->GetDescriptor(kUSBConfDesc, 0, 0, bytes.data(), bytes.size(), &got), kIOReturnSuccess);
    EXPECT_EQ(got, 27u);
    EXPECT_EQ(bytes[2], 0x1B);

    iokit::OSRef<OSDictionary> matching(IOService::serviceMatching("AppleUSBHub"));
    iokit::OSRef<OSIterator> hubs(IOService::getMatchingServices(matching.get()));
    ASSERT_TRUE(hubs);
    auto* hub = dynamic_cast<AppleUSBHub*>(hubs->getNextObject());
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->getParentEntry(gIOServicePlane), rootHub);
    EXPECT_EQ(hub->NumberOfPorts(), 4);
}

TEST_F(RootHubRegistration, TheHubDriversReadWaitsUntilAPortIsReset) {
    Load();
    qn_uds_lanvio_controller* c = Controller();
    ASSERT_NE(c, nullptr);
    AppleUSBHub* hub = c->GetRootHubDriver();
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(hub->WaitUntil([](const auto&, unsigned armed, unsigned) { return armed >= 1; }, 5000));
    ASSERT_TRUE(WaitUntil([c] { return c->pendingRootHubReads() == 1; }));
    for (UInt16 port = 1; port <= 4; ++port) {
        IOUSBHubPortStatus s;
        ASSERT_EQ(c->GetRootHubPortStatus(&s, port), kIOReturnSuccess);
        EXPECT_EQ(s.statusFlags, kHubPortPower) << port;
    }
    ASSERT_EQ(hub->ResetPort(2), kIOReturnSuccess);
    ASSERT_TRUE(hub->WaitUntil([](const auto& ports, unsigned armed,
                                  unsigned) { return ports[1].resetsCompleted == 1 && armed >= 2; },
                               5000));
    IOUSBHubPortStatus s;
    ASSERT_EQ(c->GetRootHubPortStatus(&s, 2), kIOReturnSuccess);
    EXPECT_EQ(s.statusFlags, kHubPortPower);
    EXPECT_EQ(s.changeFlags & kHubPortBeingReset, 0);
    EXPECT_TRUE(WaitUntil([c] { return c->pendingRootHubReads() == 1; }));
}

}  // namespace
}  // namespace driver_test
