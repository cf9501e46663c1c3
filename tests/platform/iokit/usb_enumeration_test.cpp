// A new device is enumerated through the controller as the family does it: SET_ADDRESS to address 0, the
// descriptors read at the new address, then SET_CONFIGURATION; it is then registered below the root hub with
// its port number, found by matching, and taken away again by termination.

#include <gtest/gtest.h>

#include "iokit/usb_client.h"
#include "test_support/hex.h"
#include "usb_fake_controller.h"

namespace usb_test {
namespace {

class Enumeration : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = FakeUsbController::Started();
        ASSERT_NE(controller_, nullptr);
        controller_->AddFunction(StandardFunction());
    }
    void TearDown() override { FakeUsbController::Finish(controller_); }

    // MakeDevice and CreateDevice as a controller driver calls them for a device on root-hub port `port`.
    IOUSBDevice* Enumerate(UInt8 port, USBDeviceAddress* address) {
        IOUSBDevice* device = controller_->MakeDevice(address);
        if (device == nullptr) {
            return nullptr;
        }
        const IOReturn err = controller_->CreateDevice(device, *address, 64, kUSBDeviceSpeedHigh, 500,
                                                       controller_->GetRootHubDevice()->GetAddress(), port);
        if (err != kIOReturnSuccess) {
            device->release();
            return nullptr;
        }
        return device;
    }

    FakeUsbController* controller_ = nullptr;
};

std::string SetupHex(const UimCall& c) {
    return test_support::Hex(c.setup);
}

// Expected bytes written as hex text, shown as Hex shows them.
std::string H(const std::string& text) {
    return test_support::Hex(test_support::FromHex(text));
}

TEST_F(Enumeration, AddressFirstThenDescriptorsAtTheNewAddressThenConfiguration) {
    USBDeviceAddress address = 0;
    iokit::OSRef<IOUSBDevice> device(Enumerate(3, &address));
    ASSERT_TRUE(device);
    const USBDeviceAddress hub = controller_->GetRootHubDevice()->GetAddress();
    EXPECT_NE(address, 0);
    EXPECT_NE(address, hub);

    // Only the requests of this device: the root hub answers its own without the controller.
    std::vector<std::pair<USBDeviceAddress, std::string>> seen;
    for (const UimCall& c : controller_->ControlRequests()) {
        seen.emplace_back(c.address, SetupHex(c));
    }
    const std::string a = test_support::Hex(std::vector<UInt8>{static_cast<UInt8>(address)});
    const std::vector<std::pair<USBDeviceAddress, std::string>> expected = {
        {0, H("00 05 " + a + " 00 00 00 00 00")},  // SET_ADDRESS to the default address
        {address, H("80 06 00 01 00 00 12 00")},   // device descriptor
        {address, H("80 06 00 02 00 00 09 00")},   // configuration header
        {address, H("80 06 00 02 00 00 3E 00")},   // the whole configuration (62 bytes)
        {address, H("80 06 00 03 00 00 04 00")},   // languages
        {address, H("80 06 01 03 09 04 FF 00")},   // manufacturer
        {address, H("80 06 02 03 09 04 FF 00")},   // product
        {address, H("00 09 01 00 00 00 00 00")},   // SET_CONFIGURATION 1
    };
    EXPECT_EQ(seen, expected);

    EXPECT_EQ(device->GetAddress(), address);
    EXPECT_EQ(device->GetVendorID(), 0x1111);
    EXPECT_EQ(device->GetProductID(), 0x2222);
    EXPECT_EQ(device->GetConfiguration(), 1);
    EXPECT_EQ(device->getPropertyNumber("idVendor"), 0x1111u);
    EXPECT_EQ(device->getPropertyText("USB Product Name"), "Loop Device");
    EXPECT_EQ(device->getPropertyText("USB Vendor Name"), "Maker");
    EXPECT_EQ(device->GetFullConfigurationDescriptor(0), StandardFunction().configuration);
}

TEST_F(Enumeration, PipesAreOpenedWithTheRecordedHubAndPort) {
    USBDeviceAddress address = 0;
    iokit::OSRef<IOUSBDevice> device(Enumerate(3, &address));
    ASSERT_TRUE(device);
    const USBDeviceAddress hub = controller_->GetRootHubDevice()->GetAddress();
    std::vector<std::string> opened;
    for (const UimCall& c : controller_->Calls()) {
        if (c.op.rfind("ep-", 0) == 0 && c.address == address) {
            EXPECT_EQ(c.hub, hub) << c.op;
            EXPECT_EQ(c.port, 3) << c.op;
            opened.push_back(c.op + " " + std::to_string(c.endpoint) + "/" + std::to_string(c.direction) +
                             " " + std::to_string(c.size) + " i" + std::to_string(c.interval));
        }
    }
    // Pipe zero before anything is read; the others after SET_CONFIGURATION. A high-speed isochronous
    // interval of 1 stays 1 (2 to the power 0).
    const std::vector<std::string> expected = {"ep-control 0/3 64 i0", "ep-bulk 2/0 512 i0",
                                               "ep-bulk 1/1 512 i0",   "ep-interrupt 3/1 8 i4",
                                               "ep-isoch 4/0 192 i1",  "ep-isoch 5/1 192 i1"};
    EXPECT_EQ(opened, expected);
}

TEST_F(Enumeration, AFailedSetAddressGivesNoDeviceAndFreesTheAddress) {
    FakeFunction stubborn = StandardFunction();
    stubborn.stallSetAddress = true;
    FakeUsbController::Finish(controller_);
    controller_ = FakeUsbController::Started();
    ASSERT_NE(controller_, nullptr);
    controller_->AddFunction(stubborn);
    USBDeviceAddress address = 99;
    EXPECT_EQ(controller_->MakeDevice(&address), nullptr);
    EXPECT_EQ(address, 0);
    const std::vector<UimCall> requests = controller_->ControlRequests();
    ASSERT_FALSE(requests.empty());
    const UimCall& setAddress = requests.back();
    ASSERT_EQ(setAddress.setup[1], kUSBRqSetAddress);
    // The address it tried was given back: the next device gets the same one.
    const USBDeviceAddress next = controller_->GetNewAddress();
    EXPECT_EQ(next, setAddress.setup[2]);
    controller_->FreeAddress(next);
}

TEST_F(Enumeration, ARegisteredDeviceIsFoundBelowTheRootHubAndEndsWithTermination) {
    USBDeviceAddress address = 0;
    iokit::OSRef<IOUSBDevice> device(Enumerate(7, &address));
    ASSERT_TRUE(device);
    IOUSBRootHubDevice* rootHub = controller_->GetRootHubDevice();
    ASSERT_TRUE(device->attachToParent(rootHub, gIOUSBPlane));
    device->setProperty("PortNum", 7, 32);
    device->registerService();

    EXPECT_EQ(device->getParentEntry(gIOUSBPlane), rootHub);
    EXPECT_EQ(device->getParentEntry(gIOServicePlane), controller_);
    bool child = false;
    for (const auto& c : rootHub->getChildEntries(gIOUSBPlane)) {
        child = child || c.get() == device.get();
    }
    EXPECT_TRUE(child);

    EXPECT_EQ(iokit::UsbClient::Open({std::nullopt, std::nullopt, 8}), nullptr);
    auto client = iokit::UsbClient::Open({0x1111, 0x2222, 7});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Device(), device.get());
    // One client at a time.
    EXPECT_EQ(iokit::UsbClient::Open({0x1111, 0x2222, 7}), nullptr);

    // A read that waits for data ends when the device goes: its endpoint is deleted with it.
    auto pending = client->ReadAsync(1, 64);
    EXPECT_FALSE(pending->Done());
    device->detachFromParent(rootHub, gIOUSBPlane);
    EXPECT_TRUE(device->terminate());
    ASSERT_TRUE(pending->Wait(5000));
    EXPECT_EQ(pending->Result().status, kIOReturnAborted);
    EXPECT_EQ(pending->Result().completions, 1u);
    EXPECT_TRUE(client->DeviceGone());
    EXPECT_EQ(iokit::UsbClient::Open({0x1111, 0x2222, 7}), nullptr);
    EXPECT_EQ(client->Read(1, 64).status, kIOUSBUnknownPipeErr);
    EXPECT_FALSE(device->terminate());  // only once
    client.reset();
    controller_->FreeAddress(address);
}

}  // namespace
}  // namespace usb_test
