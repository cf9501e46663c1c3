// Registry properties keep their types, a provider serves one client at a time, and a power change reaches
// the driver's setPowerState.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/IOService.h"

namespace {

// PowerDriver records each setPowerState call: the state goes into seen and the device into
// device_. It returns answer, which the power test changes to act as a driver that has not
// finished its transition.
class PowerDriver : public IOService {
    OSDeclareDefaultStructors(PowerDriver);

  public:
    IOReturn setPowerState(unsigned long state, IOService* device) override {
        seen.push_back(state);
        device_ = device;
        return answer;
    }
    std::vector<unsigned long> seen;
    IOService* device_ = nullptr;
    // IOPMAckImplied reports the change as done at once, so getPowerState moves to the new state
    // within changePowerStateTo.
    IOReturn answer = IOPMAckImplied;
};

// Supplies the metaclass that OSTypeAlloc(PowerDriver) and getMetaClass rely on.
OSDefineMetaClassAndStructors(PowerDriver, IOService);

TEST(Properties, KeepTheirTypeAndWidth) {
    iokit::OSRef<IORegistryEntry> entry(OSTypeAlloc(IORegistryEntry));
    ASSERT_TRUE(entry->init());
    // The width is 8 bits, so 0x1FF keeps only its low eight bits: 0x1FF becomes 0xFF, as checked
    // below.
    EXPECT_TRUE(entry->setProperty("speed", 0x1FFull, 8));
    EXPECT_TRUE(entry->setProperty("name", "controller"));
    EXPECT_TRUE(entry->setProperty("ready", true));
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(entry->setProperty("blob", bytes, 3));
    // A width of 65 bits is refused, and nothing is stored under "bad", as the has_value check
    // shows.
    EXPECT_FALSE(entry->setProperty("bad", 1ull, 65));

    EXPECT_EQ(entry->getPropertyNumber("speed"), 0xFFu);
    // The stored value compares equal only when both the masked number 0xFF and the width 8 match,
    // so the width is kept along with the value.
    EXPECT_EQ(entry->getPropertyValue("speed"), iokit::PropertyValue(iokit::OSNumberValue{0xFF, 8}));
    EXPECT_EQ(entry->getPropertyText("name"), "controller");
    EXPECT_EQ(entry->getPropertyValue("ready"), iokit::PropertyValue(true));
    EXPECT_EQ(entry->getPropertyValue("blob"), iokit::PropertyValue(std::vector<std::uint8_t>{1, 2, 3}));
    // A value of another type, or none, reads as the fallback.
    EXPECT_EQ(entry->getPropertyText("speed", "none"), "none");
    // A missing key yields the fallback, here 7.
    EXPECT_EQ(entry->getPropertyNumber("absent", 7), 7u);
    EXPECT_FALSE(entry->getPropertyValue("bad").has_value());
    entry->removeProperty("name");
    // After removeProperty the key is gone entirely, not just emptied.
    EXPECT_FALSE(entry->hasProperty("name"));
}

TEST(Properties, InitTakesTheDictionary) {
    iokit::OSRef<OSDictionary> dictionary(OSDictionary::withCapacity(2));
    dictionary->setValue("IOClass", std::string("PowerDriver"));
    dictionary->setValue("IOProbeScore", iokit::OSNumberValue{1000, 32});
    iokit::OSRef<IOService> service(OSTypeAlloc(PowerDriver));
    // init with a dictionary makes its entries readable as the service's properties, keeping their
    // text and number types.
    ASSERT_TRUE(service->init(dictionary.get()));
    EXPECT_EQ(service->getPropertyText("IOClass"), "PowerDriver");
    EXPECT_EQ(service->getPropertyNumber("IOProbeScore"), 1000u);
    // PowerDriver is both the IOClass value and the class name, so this check alone does not show
    // which of them getName reports.
    EXPECT_STREQ(service->getName(), "PowerDriver");
    // isKindOf follows the class chain: PowerDriver derives from IOService but not from
    // OSDictionary.
    EXPECT_TRUE(service->getMetaClass()->isKindOf(&IOService::gMetaClass));
    EXPECT_FALSE(service->getMetaClass()->isKindOf(&OSDictionary::gMetaClass));
}

TEST(Provider, ServesOneClientAtATime) {
    iokit::OSRef<IOService> provider(OSTypeAlloc(IOService));
    iokit::OSRef<IOService> first(OSTypeAlloc(IOService));
    iokit::OSRef<IOService> second(OSTypeAlloc(IOService));
    EXPECT_TRUE(provider->open(first.get()));
    // While first holds the provider open, a second client is refused.
    EXPECT_FALSE(provider->open(second.get()));
    EXPECT_TRUE(provider->isOpen(first.get()));
    provider->close(second.get());  // not its client: nothing changes
    EXPECT_TRUE(provider->isOpen());
    provider->close(first.get());
    EXPECT_FALSE(provider->isOpen());
    // Once the real client closes, the provider can be opened by another client.
    EXPECT_TRUE(provider->open(second.get()));
}

TEST(Provider, IsHeldWhileAttached) {
    iokit::OSRef<IOService> provider(OSTypeAlloc(IOService));
    iokit::OSRef<IOService> client(OSTypeAlloc(IOService));
    ASSERT_TRUE(client->attach(provider.get()));
    // Attaching twice to the same provider is refused.
    EXPECT_FALSE(client->attach(provider.get()));
    // There are two references: one held by the OSRef and one held by the attachment. detach gives
    // the attachment's reference back and clears getProvider.
    EXPECT_EQ(provider->getRetainCount(), 2);
    client->detach(provider.get());
    EXPECT_EQ(provider->getRetainCount(), 1);
    EXPECT_EQ(client->getProvider(), nullptr);
}

TEST(Power, AChangeReachesTheDriverAndIsReachedWhenAcknowledged) {
    iokit::OSRef<PowerDriver> driver(OSTypeAlloc(PowerDriver));
    // A table of two states: entry 0 is all zero, and entry 1 is the powered-on state. Valid
    // indices are therefore 0 and 1.
    IOPMPowerState states[2] = {
        {}, {kIOPMPowerStateVersion1, kIOPMPowerOn, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(driver->registerPowerDriver(driver.get(), states, 2), kIOReturnNotReady);  // before PMinit
    driver->PMinit();
    ASSERT_EQ(driver->registerPowerDriver(driver.get(), states, 2), kIOReturnSuccess);
    // Index 2 is past the two-entry table, so it is refused, and setPowerState is not called, as
    // seen below shows.
    EXPECT_EQ(driver->changePowerStateTo(2), kIOReturnBadArgument);
    EXPECT_EQ(driver->changePowerStateTo(1), kIOReturnSuccess);
    EXPECT_EQ(driver->seen, std::vector<unsigned long>{1});
    // The driver registered itself as its own power driver, so the device passed to setPowerState
    // is the driver.
    EXPECT_EQ(driver->device_, driver.get());
    EXPECT_EQ(driver->getPowerState(), 1u);
    driver->answer = 1000;  // the driver has not finished: the state is not reached yet
    EXPECT_EQ(driver->changePowerStateTo(0), kIOReturnSuccess);
    // The driver's answer of 1000 leaves the recorded state at 1, even though the request to go to
    // 0 was accepted.
    EXPECT_EQ(driver->getPowerState(), 1u);
    driver->PMstop();
    // After PMstop any change is refused, even to the valid state 0.
    EXPECT_EQ(driver->changePowerStateTo(0), kIOReturnBadArgument);
}

}  // namespace
