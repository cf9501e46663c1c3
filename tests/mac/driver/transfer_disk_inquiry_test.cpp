// The INQUIRY for a disk's list of vital product data pages is answered by the driver with an empty list, in
// the three steps of bulk-only transport, without reaching the server; every other command goes to the disk,
// and a step whose buffer cannot hold the answer is never taken.

#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

// A command block: tag 0x11223344, 255 bytes IN, INQUIRY with EVPD and `page`.
std::vector<std::uint8_t> InquiryBlock(std::uint8_t page) {
    std::vector<std::uint8_t> cbw = FromHex("55 53 42 43 44 33 22 11 FF 00 00 00 80 00 06 12 01");
    cbw.push_back(page);
    cbw.insert(cbw.end(), {0x00, 0xFF, 0x00});
    cbw.resize(31, 0);
    return cbw;
}

class TransferDiskInquiryTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        Start(DiskConfiguration());
        ASSERT_EQ(std::string(Device()->deviceType), "Mass Storage");
    }

    std::shared_ptr<TestCommand> Block(std::uint8_t page) {
        auto c = Bulk(2, kUSBOut, 31, 31);
        const std::vector<std::uint8_t> cbw = InquiryBlock(page);
        std::copy(cbw.begin(), cbw.end(), c->memory.begin());
        return c;
    }
};

TEST_F(TransferDiskInquiryTest, ThePageListIsAnsweredInThreeStepsWithoutTheServer) {
    auto block = Block(0x00);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(block->get()), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return block->log.Count() == 1; }));
    EXPECT_EQ(block->log.Calls()[0].remaining, 0u);

    auto data = Bulk(1, kUSBIn, 255, 255);
    std::fill_n(data->memory.begin(), 8, 0xAA);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(data->get()), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return data->log.Count() == 1; }));
    EXPECT_EQ(Hex(data->Data(8)), Hex(FromHex("00 00 00 00 AA AA AA AA")));
    EXPECT_EQ(data->log.Calls()[0].remaining, 251u);

    auto status = Bulk(1, kUSBIn, 13, 13);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(status->get()), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return status->log.Count() == 1; }));
    EXPECT_EQ(Hex(status->Data(13)), Hex(FromHex("55 53 42 53 44 33 22 11 00 00 00 00 00")));
    EXPECT_TRUE(server_->QuietFor(100));

    // Done: the next status block read goes to the disk.
    auto next = Bulk(1, kUSBIn, 13, 13);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(next->get()), kIOReturnSuccess);
    EXPECT_EQ(Hex(Wire(6)), Hex(FromHex("81 91 0D 00 00 00")));
}

TEST_F(TransferDiskInquiryTest, AnotherPageGoesToTheDisk) {
    auto block = Block(0x80);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(block->get()), kIOReturnSuccess);
    const std::vector<std::uint8_t> wire = Wire(6 + 31);
    ASSERT_EQ(wire.size(), 37u);
    EXPECT_EQ(Hex(std::span(wire).first(6)), Hex(FromHex("81 22 1F 00 00 00")));
    EXPECT_EQ(Hex(std::span(wire).subspan(6)), Hex(InquiryBlock(0x80)));
}

TEST_F(TransferDiskInquiryTest, AStepWhoseBufferCannotHoldItsAnswerIsNotTaken) {
    auto block = Block(0x00);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(block->get()), kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return block->log.Count() == 1; }));
    auto tiny = Bulk(1, kUSBIn, 2, 2);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(tiny->get()), kIOReturnSuccess);
    EXPECT_EQ(Hex(Wire(6)), Hex(FromHex("81 91 02 00 00 00")));
    EXPECT_TRUE(tiny->GuardIntact(2));
}

}  // namespace
}  // namespace driver_test
