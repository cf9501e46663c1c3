// The root hub's descriptors, byte for byte: device, hub, configuration and strings, and what a missing
// target or an unknown string index answers.

#include "iokit/usb_controller.h"
#include "root_hub_fixture.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

// Both sides of each comparison go through the same Hex encoder, so the spacing in an expected
// literal, such as the double spaces between configuration parts, does not affect the match.
std::string H(const std::string& text) {
    return test_support::Hex(test_support::FromHex(text));
}

// Dereferences data without a check, so callers pass only the buffers that the getters filled.
std::string Bytes(OSData* data) {
    return test_support::Hex(data->bytes());
}

TEST_F(RootHubTest, DescriptorsAreTheFixedOnesByteForByte) {
    IOUSBDeviceDescriptor device;
    ASSERT_EQ(hub_->GetRootHubDeviceDescriptor(&device), kIOReturnSuccess);
    IOUSBHubDescriptor hubDescriptor;
    ASSERT_EQ(hub_->GetRootHubDescriptor(&hubDescriptor), kIOReturnSuccess);
    iokit::OSRef<OSData> configuration(OSData::withCapacity(32));
    ASSERT_EQ(hub_->GetRootHubConfDescriptor(configuration.get()), kIOReturnSuccess);
    iokit::OSRef<OSData> manufacturer(OSData::withCapacity(16));
    ASSERT_EQ(hub_->GetRootHubStringDescriptor(1, manufacturer.get()), kIOReturnSuccess);
    iokit::OSRef<OSData> product(OSData::withCapacity(64));
    ASSERT_EQ(hub_->GetRootHubStringDescriptor(2, product.get()), kIOReturnSuccess);

    const struct {
        const char* name;
        std::string actual;
        std::string expected;
    } cases[] = {
        {"device", test_support::Hex(EncodeDeviceDescriptor(device)),
         H("12 01 00 02 09 00 01 40 34 12 78 56 00 02 01 02 00 01")},
        {"hub", test_support::Hex(EncodeHubDescriptor(hubDescriptor)), H("09 29 04 00 00 32 00 00 FF")},
        {"configuration", Bytes(configuration.get()),
         H("0A 02 1B 00 01 01 00 60 00 00  09 04 00 00 01 09 00 01 00  08 05 81 03 08 00 0C 00")},
        {"manufacturer", Bytes(manufacturer.get()), H("0E 03 4C 00 41 00 4E 00 56 00 49 00 4F 00")},
        {"product", Bytes(product.get()),
         H("2C 03 56 00 69 00 72 00 74 00 75 00 61 00 6C 00 20 00 45 00 48 00 43 00 49 00 20 00 52 00 6F 00 "
           "6F 00 74 00 20 00 48 00 75 00 62 00")},
    };
    // Every case is checked even after a mismatch, and each failure is labelled with its name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    // The three groups in the configuration literal are 10, 9 and 8 bytes, totalling 27, which
    // matches its 0x1B total-length field.
    EXPECT_EQ(configuration->getLength(), 27u);
    // The product string is a 2-byte header plus 21 two-byte characters, giving 44, which matches
    // its leading 0x2C.
    EXPECT_EQ(product->getLength(), 44u);
}

TEST_F(RootHubTest, StringIndexZeroIsEmptyAndAboveTwoIsRefused) {
    iokit::OSRef<OSData> data(OSData::withCapacity(8));
    // Index 0 succeeds but appends nothing.
    EXPECT_EQ(hub_->GetRootHubStringDescriptor(0, data.get()), kIOReturnSuccess);
    EXPECT_EQ(data->getLength(), 0u);
    // Index 3 is refused and the buffer stays empty, so a refusal writes no partial bytes.
    EXPECT_EQ(hub_->GetRootHubStringDescriptor(3, data.get()), kIOReturnBadArgument);
    EXPECT_EQ(data->getLength(), 0u);
}

TEST_F(RootHubTest, AMissingTargetAnswersNoMemory) {
    // Each getter, including GetRootHubStatus, answers a null target with kIOReturnNoMemory rather
    // than success.
    EXPECT_EQ(hub_->GetRootHubDeviceDescriptor(nullptr), kIOReturnNoMemory);
    EXPECT_EQ(hub_->GetRootHubDescriptor(nullptr), kIOReturnNoMemory);
    EXPECT_EQ(hub_->GetRootHubConfDescriptor(nullptr), kIOReturnNoMemory);
    EXPECT_EQ(hub_->GetRootHubStringDescriptor(1, nullptr), kIOReturnNoMemory);
    EXPECT_EQ(hub_->GetRootHubStatus(nullptr), kIOReturnNoMemory);
}

TEST_F(RootHubTest, TheHubItselfReportsNoStatusAndTakesItsAddress) {
    // Both words start at 0xFFFF, so the zero checks prove that GetRootHubStatus overwrote them.
    IOUSBHubStatus status{0xFFFF, 0xFFFF};
    EXPECT_EQ(hub_->GetRootHubStatus(&status), kIOReturnSuccess);
    EXPECT_EQ(status.statusFlags, 0);
    EXPECT_EQ(status.changeFlags, 0);
    EXPECT_EQ(hub_->SetRootHubFeature(kUSBHubLocalPowerChangeFeature), kIOReturnSuccess);
    // Address 9 is read back through rootHubAddress, so the hub keeps the address it is given.
    EXPECT_EQ(hub_->SetHubAddress(9), kIOReturnSuccess);
    EXPECT_EQ(hub_->rootHubAddress(), 9);
}

}  // namespace
}  // namespace driver_test
