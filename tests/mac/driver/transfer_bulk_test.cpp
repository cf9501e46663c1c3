// Bulk and interrupt transfers through a bus, byte for byte: large transfers in pieces with one completion,
// short and over-long answers that never pass a buffer or underflow a count, and the server's status mapped
// to the family's results.

#include "kudsquillon/transfers.h"
#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

// Fills n bytes so that misplaced data shows. The i/256 term breaks the 256-byte period of i*13:
// 13*256 is 0 modulo 256, so byte 256 is seed+1 where byte 0 is seed.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 256);
    }
    return v;
}

class TransferBulkTest : public TransferTest {
  protected:
    // Every bulk test runs against DiskConfiguration, which is where endpoints 1 (bulk IN), 2
    // (bulk OUT) and 3 (interrupt IN) come from.
    void SetUp() override {
        TransferTest::SetUp();
        Start(DiskConfiguration());
    }
};

TEST_F(TransferBulkTest, ALargeBulkInTravelsInPiecesAndCompletesOnce) {
    auto c = Bulk(1, kUSBIn, 300000, 300000);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOReturnSuccess);
    const std::vector<std::uint8_t> all = Pattern(300000, 3);
    std::size_t offset = 0;
    // The last four bytes of each request are the piece's length, low byte first: 00 00 02 00 is
    // 131072, twice, then E0 93 00 00 is 37856, the 300000 − 2×131072 left over.
    for (const char* request : {"81 91 00 00 02 00", "81 91 00 00 02 00", "81 91 E0 93 00 00"}) {
        ASSERT_EQ(Hex(Wire(6)), WireHex(request)) << "at offset " << offset;
        const std::size_t n = std::min<std::size_t>(131072, all.size() - offset);
        // This is checked before each answer, so a completion after the first or second piece
        // fails here.
        EXPECT_EQ(c->log.Count(), 0) << "completed before the last piece";
        AnswerIn(1, {all.begin() + static_cast<std::ptrdiff_t>(offset),
                     all.begin() + static_cast<std::ptrdiff_t>(offset + n)});
        offset += n;
    }
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 1; }));
    EXPECT_EQ(c->log.Calls()[0].status, kIOReturnSuccess);
    // The three pieces add up to exactly the 300000 asked for.
    EXPECT_EQ(c->log.Calls()[0].remaining, 0u);
    EXPECT_TRUE(c->Data(300000) == all) << "the pieces did not land in order";
    EXPECT_TRUE(server_->QuietFor(100)) << "no fourth request";
}

TEST_F(TransferBulkTest, AShortPieceEndsTheTransferWithWhatDidNotCome) {
    auto c = Bulk(1, kUSBIn, 300000, 300000);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOReturnSuccess);
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 00 00 02 00"));
    AnswerIn(1, std::vector<std::uint8_t>(131072, 1));
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 00 00 02 00"));
    // 1000 bytes, short of the 131072 asked for, end the transfer. 131072 + 1000 = 132072 arrived,
    // 167928 of the 300000 did not, and no third request follows.
    AnswerIn(1, std::vector<std::uint8_t>(1000, 2));
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 1; }));
    EXPECT_EQ(c->log.Calls()[0].remaining, 300000u - 132072u);
    EXPECT_TRUE(server_->QuietFor(100));
}

TEST_F(TransferBulkTest, ALargeBulkOutIsSentPieceByPieceAfterEachIsWritten) {
    auto c = Bulk(2, kUSBOut, 200000, 200000);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOReturnSuccess);
    // OUT buffers come filled by MakeCommand's pattern, and this copy is what the two pieces must
    // add up to.
    const std::vector<std::uint8_t> sent = c->Data(200000);
    std::vector<std::uint8_t> first = Wire(6 + 131072);
    ASSERT_EQ(first.size(), 6u + 131072u);
    EXPECT_EQ(Hex({first.data(), 6}), WireHex("81 22 00 00 02 00"));
    EXPECT_TRUE(server_->QuietFor(100)) << "the second piece waits for the first to be written";
    // Only the server's report that 131072 bytes were written lets the second piece go out.
    AnswerOut(2, 131072);
    std::vector<std::uint8_t> second = Wire(6 + 68928);
    ASSERT_EQ(second.size(), 6u + 68928u);
    // 40 0D 01 00 is 0x00010D40 = 68928, the 200000 − 131072 left over.
    EXPECT_EQ(Hex({second.data(), 6}), WireHex("81 22 40 0D 01 00"));
    // With both 6-byte headers stripped, the joined payloads must give back the buffer in order.
    std::vector<std::uint8_t> data(first.begin() + 6, first.end());
    data.insert(data.end(), second.begin() + 6, second.end());
    EXPECT_TRUE(data == sent);
    AnswerOut(2, 68928);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 1; }));
    EXPECT_EQ(c->log.Calls()[0].status, kIOReturnSuccess);
    EXPECT_EQ(c->log.Calls()[0].remaining, 0u);
}

TEST_F(TransferBulkTest, CommandsOfOneEndpointGoOutOneAfterTheOther) {
    auto a = Bulk(1, kUSBIn, 64, 64);
    auto b = Bulk(1, kUSBIn, 32, 32);
    auto out = Bulk(2, kUSBOut, 4, 4);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(b->get()), kIOReturnSuccess);
    // a and b share endpoint 1, so only a's 64-byte request (40 00 00 00) goes out while a is
    // pending.
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 40 00 00 00"));
    // Another endpoint has a queue of its own.
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(out->get()), kIOReturnSuccess);
    // The OUT on endpoint 2 is sent while a is still pending: a header, then the data bytes 0, 7,
    // 14, 21 that MakeCommand wrote.
    EXPECT_EQ(Hex(Wire(10)), Hex(std::vector<std::uint8_t>{0x81, 0x22, 4, 0, 0, 0, 0, 7, 14, 21}));
    EXPECT_TRUE(server_->QuietFor(100)) << "b waits for a";
    AnswerIn(1, Pattern(64, 9));
    // Answering a lets b's 32-byte request (20 00 00 00) out.
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 20 00 00 00"));
    AnswerIn(1, Pattern(10, 1));
    ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1 && b->log.Count() == 1; }));
    // b asked for 32 and got 10, which leaves 22.
    EXPECT_EQ(b->log.Calls()[0].remaining, 22u);
}

TEST_F(TransferBulkTest, OverLongAnswersNeverPassTheBufferNorUnderflowTheCount) {
    // IN: more data than the command asked for.
    auto in = Bulk(1, kUSBIn, 10, 10);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(in->get()), kIOReturnSuccess);
    Wire(6);
    AnswerIn(1, Pattern(20, 5));
    ASSERT_TRUE(WaitUntil([&] { return in->log.Count() == 1; }));
    // 20 bytes came against 10 asked for. The count stops at 0 instead of wrapping, only 10 bytes
    // are copied, and the guard after them keeps its 0xEE.
    EXPECT_EQ(in->log.Calls()[0].remaining, 0u);
    EXPECT_TRUE(in->GuardIntact(10));
    EXPECT_TRUE(in->Data(10) == Pattern(10, 5));

    // OUT: the server claims more written than was sent.
    auto out = Bulk(2, kUSBOut, 100, 100);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(out->get()), kIOReturnSuccess);
    // 106 is the 6-byte header plus the 100 data bytes.
    Wire(106);
    AnswerOut(2, 5000);
    ASSERT_TRUE(WaitUntil([&] { return out->log.Count() == 1; }));
    // A claimed 5000 written against 100 sent leaves 0, not a wrapped count.
    EXPECT_EQ(out->log.Calls()[0].remaining, 0u);

    // A split IN whose buffer is shorter than its request count: the data stops at the buffer's end, and a
    // piece that did not fit ends the transfer.
    auto split = Bulk(1, kUSBIn, 300000, 140000);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(split->get()), kIOReturnSuccess);
    Wire(6);
    AnswerIn(1, Pattern(131072, 1));
    Wire(6);
    AnswerIn(1, Pattern(131072, 2));
    ASSERT_TRUE(WaitUntil([&] { return split->log.Count() == 1; }));
    EXPECT_TRUE(split->GuardIntact(140000));
    // The first piece fills 131072 of the 140000 buffer bytes and the second only the 8928 left,
    // so 300000 − 140000 = 160000 is reported as not having come.
    EXPECT_EQ(split->log.Calls()[0].remaining, 160000u);
    EXPECT_TRUE(server_->QuietFor(100)) << "no request for data that has nowhere to go";
}

TEST_F(TransferBulkTest, AnInterruptRequestCarriesItsBufferLength) {
    auto c = Interrupt(3, 8);
    ASSERT_EQ(Controller().UIMCreateInterruptTransfer(c->get()), kIOReturnSuccess);
    ASSERT_EQ(Hex(Wire(4)), WireHex("81 B3 08 00"));
    AnswerIn(3, FromHex("01 02 03"));
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 1; }));
    // 3 of the 8 bytes came, which leaves 5.
    EXPECT_EQ(c->log.Calls()[0].remaining, 5u);
    EXPECT_EQ(Hex(c->Data(3)), WireHex("01 02 03"));
    // A length the 16-bit field cannot carry is refused before anything goes out.
    auto big = Interrupt(3, 70000);
    EXPECT_EQ(Controller().UIMCreateInterruptTransfer(big->get()), kIOReturnBadArgument);
    EXPECT_TRUE(server_->QuietFor(100));
}

TEST_F(TransferBulkTest, TransfersOfUnknownOrDetachedDevicesFailAtOnce) {
    auto c = Bulk(1, kUSBIn, 8, 8);
    c->get()->SetAddress(kTestAddress + 1);
    EXPECT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOUSBLinkErr);
    c->get()->SetAddress(kTestAddress);
    Device()->setDetached(true);
    EXPECT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOUSBLinkErr);
    // The temporary's command stays alive because Bulk and Interrupt keep every command in the
    // fixture until TearDown.
    EXPECT_EQ(Controller().UIMCreateInterruptTransfer(Interrupt(3, 8)->get()), kIOUSBLinkErr);
    // This command has a reqCount of 8 but no buffer, since MakeCommand attaches no memory for a
    // zero length, and the driver answers kIOReturnInternalError.
    auto noBuffer = Bulk(1, kUSBIn, 8, 0);
    Device()->setDetached(false);
    EXPECT_EQ(Controller().UIMCreateBulkTransfer(noBuffer->get()), kIOReturnInternalError);
    EXPECT_TRUE(server_->QuietFor(100));
    // c's refused submissions call no completion; the error comes back only as the return value.
    EXPECT_EQ(c->log.Count(), 0);
}

struct StatusCase {
    std::int16_t server;
    IOReturn expected;
};

TEST(TransferStatusTest, TheServersStatusMapsToTheFamilysResults) {
    // Each known code has its own result and 0 is success. Values outside the list, whether
    // positive, −1 or the int16 minimum, fall back to kIOReturnInternalError.
    const StatusCase cases[] = {
        {0, kIOReturnSuccess},           {-354, kIOUSBLinkErr},
        {-304, kIOUSBPipeStalled},       {-263, kIOUSBBufferOverrunErr},
        {-260, kIOUSBBufferUnderrunErr}, {-259, kIOReturnNotResponding},
        {-2, kIOUSBTransactionTimeout},  {-1, kIOReturnInternalError},
        {1, kIOReturnInternalError},     {-32768, kIOReturnInternalError},
    };
    for (const StatusCase& c : cases) {
        EXPECT_EQ(static_cast<unsigned>(kudsquillon::mapServerStatusToOsStatus(c.server)),
                  static_cast<unsigned>(c.expected))
            << "server status " << c.server;
    }
    // Pinning the numbers ties the names to the hex the other tests compare against, such as
    // E000404F in a control transfer's stages and 0xE0004051 for a timeout.
    EXPECT_EQ(static_cast<unsigned>(kIOUSBPipeStalled), 0xE000404Fu);
    EXPECT_EQ(static_cast<unsigned>(kIOUSBTransactionTimeout), 0xE0004051u);
    EXPECT_EQ(static_cast<unsigned>(kIOReturnNotResponding), 0xE00002EDu);
}

TEST_F(TransferBulkTest, AStallOnTheWireReachesTheCommand) {
    auto c = Bulk(1, kUSBIn, 16, 16);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(c->get()), kIOReturnSuccess);
    Wire(6);
    AnswerIn(1, {}, -304);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 1; }));
    EXPECT_EQ(static_cast<unsigned>(c->log.Calls()[0].status), static_cast<unsigned>(kIOUSBPipeStalled));
    // Nothing came, so the whole 16-byte request is reported as remaining.
    EXPECT_EQ(c->log.Calls()[0].remaining, 16u);
}

}  // namespace
}  // namespace driver_test
