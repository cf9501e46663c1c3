// A transfer that its server never answers expires by its completion time-out: the expiry scan cancels it on
// the wire and completes it with kIOUSBTransactionTimeout, on the virtual clock.

#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

class TransferExpiryTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        UseVirtualClock();
        Start(DiskConfiguration());
    }

    // Whether bytes have come to the server (within a short real-time look).
    bool SomethingCame() { return !server_->QuietFor(20); }
};

TEST_F(TransferExpiryTest, AnUnansweredBulkTransferIsCancelledAndTimesOutWithinItsWindow) {
    const std::uint64_t queued = Clock().Now();
    auto c = Bulk(1, kUSBIn, 64, 64, 5000);
    auto never = Bulk(2, kUSBOut, 4, 4);  // no completion time-out: it waits for ever
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOReturnSuccess);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(never->get()), kIOReturnSuccess);
    ASSERT_EQ(Hex(Wire(6)), Hex(FromHex("81 91 40 00 00 00")));
    ASSERT_EQ(Wire(10).size(), 10u);

    // Not before its 5 s.
    while (Clock().Now() < queued + 4900) {
        Clock().Advance(100);
        ASSERT_FALSE(SomethingCame()) << "cancelled " << Clock().Now() - queued << " ms after it was queued";
    }
    EXPECT_EQ(c->log.Count(), 0);

    ASSERT_TRUE(AdvanceTo(
        Clock(), queued + 6000, [&] { return SomethingCame(); }, 100, 9));
    EXPECT_EQ(Hex(Wire(2)), Hex(FromHex("81 C1")));
    ASSERT_TRUE(AdvanceTo(
        Clock(), Clock().Now(), [&] { return c->log.Count() == 1; }, 50, 10));
    const std::uint64_t completed = Clock().Now() - queued;
    EXPECT_GE(completed, 5000u);
    EXPECT_LE(completed, 7000u);
    EXPECT_EQ(static_cast<unsigned>(c->log.Calls()[0].status), 0xE0004051u);
    EXPECT_EQ(c->log.Calls()[0].remaining, 64u);
    EXPECT_EQ(never->log.Count(), 0);
}

}  // namespace
}  // namespace driver_test
