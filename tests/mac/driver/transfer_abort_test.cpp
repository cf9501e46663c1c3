// Transfers taken off the wire: endpoint abort, delete and clear-stall, cancelled completions from the
// server, the release of a device while it moves data, and the removal of a device with commands queued. The
// queue waits for the answer of a cancelled transfer before it sends the next.

#include <thread>

#include "kudsquillon/transfers.h"
#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

class TransferAbortTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        Set("cancel_grace_ms", "600000");  // the queue waits for the answer, however long it takes
        Start(DiskConfiguration());
    }
};

TEST_F(TransferAbortTest, AnAbortCancelsTheTransferOnTheWireAndTheNextWaitsForItsAnswer) {
    auto a = Bulk(1, kUSBIn, 64, 64);
    auto b = Bulk(1, kUSBIn, 64, 64);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(b->get()), kIOReturnSuccess);
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 40 00 00 00"));
    ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 1, kUSBIn, false), kIOReturnSuccess);
    EXPECT_EQ(Hex(Wire(2)), WireHex("81 C1"));
    for (TestCommand* c : {a.get(), b.get()}) {
        ASSERT_EQ(c->log.Count(), 1);
        EXPECT_EQ(c->log.Calls()[0].status, kIOReturnAborted);
        EXPECT_EQ(c->log.Calls()[0].remaining, 64u);
    }
    auto next = Bulk(1, kUSBIn, 32, 32);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(next->get()), kIOReturnSuccess);
    EXPECT_TRUE(server_->QuietFor(200)) << "sent before the cancelled transfer was answered";
    // The cancelled transfer's answer, data and all: dropped, and only then the next request.
    AnswerIn(1, std::vector<std::uint8_t>(100, 0x55), -2);
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 20 00 00 00"));
    AnswerIn(1, FromHex("0A 0B"));
    ASSERT_TRUE(WaitUntil([&] { return next->log.Count() == 1; }));
    EXPECT_EQ(next->log.Calls()[0].remaining, 30u);
    EXPECT_EQ(Hex(next->Data(2)), WireHex("0A 0B"));
}

// A transfer taken off the wire part way (its first piece answered, its second on the wire) reports the
// answered piece as moved, whichever way it ends: an abort of its endpoint, the endpoint's delete, or the
// removal of its device. Reported as not moved at all, the piece would be sent again by its client.
TEST_F(TransferAbortTest, ATransferEndedPartWayCountsThePiecesTheServerAnswered) {
    enum class End { Abort, Delete, Removal };  // the removal last: the device is gone after it
    for (const End end : {End::Abort, End::Delete, End::Removal}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto a = Bulk(2, kUSBOut, 300000, 300000);
        ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
        ASSERT_EQ(Wire(6 + 131072).size(), 6u + 131072u);
        AnswerOut(2, 131072);
        ASSERT_EQ(Wire(6 + 131072).size(), 6u + 131072u);
        switch (end) {
            case End::Abort:
                ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 2, kUSBOut, false),
                          kIOReturnSuccess);
                break;
            case End::Delete:
                ASSERT_EQ(Controller().UIMDeleteEndpoint(kTestAddress, 2, kUSBOut), kIOReturnSuccess);
                break;
            case End::Removal:
                ASSERT_TRUE(server_->Send(FromHex("03 01")));  // USB_IN_DEVICE_REMOVED of device 1
                break;
        }
        ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1; }));
        EXPECT_EQ(a->log.Calls()[0].status, kIOReturnAborted);
        EXPECT_EQ(a->log.Calls()[0].remaining, 300000u - 131072u);
        if (end != End::Removal) {
            EXPECT_EQ(Hex(Wire(2)), WireHex("81 42"));
            AnswerOut(2, 0, -2);  // the cancelled piece's answer frees the queue for the next round
        }
    }
}

// The data of an IN piece is received straight into its transfer's buffer: from its header on, the transfer
// is the reader's. An abort meanwhile must not hand the buffer back to its client while the data is written
// into it, and a connection that ends inside the data must still end the transfer.
class TransferInPlaceTest : public TransferAbortTest {
  protected:
    // Submits a 64 KiB IN and answers its header and first 1000 bytes; returns once the reader holds it.
    std::shared_ptr<TestCommand> StartPiece(std::vector<std::uint8_t>& data) {
        data.resize(65536);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 11 + 3);
        }
        auto a = Bulk(1, kUSBIn, data.size(), data.size());
        EXPECT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
        EXPECT_EQ(Hex(Wire(6)), WireHex("81 91 00 00 01 00"));
        std::vector<std::uint8_t> first = FromHex("81 91 00 00 00 00 01 00");
        first.insert(first.end(), data.begin(), data.begin() + 1000);
        EXPECT_TRUE(server_->Send(first));
        EXPECT_TRUE(WaitUntil([&] { return Device()->queue(1, kUSBIn).count() == 0; }))
            << "the reader did not take the transfer at its header";
        return a;
    }
};

TEST_F(TransferInPlaceTest, AnAbortWhileThePiecesDataComesLeavesTheTransferToTheReader) {
    std::vector<std::uint8_t> data;
    auto a = StartPiece(data);
    ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 1, kUSBIn, false), kIOReturnSuccess);
    EXPECT_EQ(a->log.Count(), 0) << "completed (its buffer given back) while its data was written into it";
    ASSERT_TRUE(server_->Send(std::vector<std::uint8_t>(data.begin() + 1000, data.end())));
    ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1; }));
    EXPECT_EQ(a->log.Calls()[0].status, kIOReturnSuccess);
    EXPECT_EQ(a->log.Calls()[0].remaining, 0u);
    EXPECT_TRUE(a->Data(data.size()) == data);
    EXPECT_TRUE(a->GuardIntact(data.size()));
}

TEST_F(TransferInPlaceTest, AConnectionEndingInsideThePiecesDataFailsTheTransfer) {
    std::vector<std::uint8_t> data;
    auto a = StartPiece(data);
    server_->CloseOpen();
    ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1; })) << "the transfer was never ended";
    EXPECT_EQ(a->log.Calls()[0].status, kIOUSBLinkErr);
    EXPECT_EQ(a->log.Calls()[0].remaining, data.size());
}

TEST_F(TransferAbortTest, AnOrdinaryAnswerThatCrossedTheCancelNeverFinishesTheNextCommand) {
    auto a = Bulk(1, kUSBIn, 8, 8);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    Wire(6);
    ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 1, kUSBIn, false), kIOReturnSuccess);
    Wire(2);
    auto next = Bulk(1, kUSBIn, 8, 8);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(next->get()), kIOReturnSuccess);
    AnswerIn(1, FromHex("DE AD"));  // a's data, sent before the server saw the cancel
    ASSERT_EQ(Hex(Wire(6)), WireHex("81 91 08 00 00 00"));
    EXPECT_EQ(next->log.Count(), 0);
    AnswerIn(1, FromHex("01 02 03"));
    ASSERT_TRUE(WaitUntil([&] { return next->log.Count() == 1; }));
    EXPECT_EQ(Hex(next->Data(3)), WireHex("01 02 03"));
}

TEST_F(TransferAbortTest, ACancelledCompletionNobodyAwaitsIsDrainedAndLeavesTheQueue) {
    auto a = Bulk(1, kUSBIn, 16, 16);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    Wire(6);
    AnswerIn(1, std::vector<std::uint8_t>(100, 0x77), -2);
    AnswerIn(1, FromHex("11 22"));
    ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1; }));
    EXPECT_EQ(a->log.Calls()[0].status, kIOReturnSuccess);
    EXPECT_EQ(Hex(a->Data(2)), WireHex("11 22"));
}

TEST_F(TransferAbortTest, AbortingAnEmptyEndpointSendsNoCancelButClearingAStallResetsThePipe) {
    ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 1, kUSBIn, false), kIOReturnSuccess);
    EXPECT_TRUE(server_->QuietFor(100));
    ASSERT_EQ(Controller().UIMClearEndpointStall(kTestAddress, 1, kUSBIn), kIOReturnSuccess);
    EXPECT_EQ(Hex(Wire(3)), WireHex("81 70 81"));
    AnswerOut(0, 0);  // the reset's completion frees the driver's own command
    // The control queue goes on with the next request.
    auto c = Control(0x00, kUSBRqSetConfig, 1, 0, 0);
    SubmitControl(*c);
    EXPECT_EQ(Hex(Wire(4)), WireHex("81 30 01 00"));
}

TEST_F(TransferAbortTest, DeletingAnEndpointEndsItsCommandsWithTheirBufferLength) {
    auto a = Bulk(2, kUSBOut, 10, 12);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    Wire(16);
    ASSERT_EQ(Controller().UIMDeleteEndpoint(kTestAddress, 2, kUSBOut), kIOReturnSuccess);
    ASSERT_EQ(a->log.Count(), 1);
    EXPECT_EQ(a->log.Calls()[0].status, kIOReturnAborted);
    EXPECT_EQ(a->log.Calls()[0].remaining, 12u);
    EXPECT_EQ(Hex(Wire(2)), WireHex("81 42"));
}

TEST_F(TransferAbortTest, RemovingTheDeviceEndsEveryQueuedCommand) {
    auto a = Bulk(1, kUSBIn, 8, 8);
    auto b = Bulk(1, kUSBIn, 8, 8);
    auto i = Interrupt(3, 8);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(b->get()), kIOReturnSuccess);
    ASSERT_EQ(Controller().UIMCreateInterruptTransfer(i->get()), kIOReturnSuccess);
    ASSERT_TRUE(server_->Send(FromHex("03 01")));  // USB_IN_DEVICE_REMOVED of device 1
    ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1 && b->log.Count() == 1 && i->log.Count() == 1; }));
    for (TestCommand* c : {a.get(), b.get(), i.get()}) {
        EXPECT_EQ(c->log.Calls()[0].status, kIOReturnAborted);
    }
    auto late = Bulk(1, kUSBIn, 8, 8);
    EXPECT_EQ(Controller().UIMCreateBulkTransfer(late->get()), kIOUSBLinkErr);
}

// The device is released while a transfer travels piece by piece, with its first piece on the wire: that
// piece's answer comes after the release has left. Nothing more leaves for the device, not the next piece
// and not the command queued behind; both end as aborted, the first counting the piece the server answered
// as moved.
TEST_F(TransferAbortTest, NothingLeavesForADeviceOnceItsReleaseHasLeft) {
    for (const UInt8 direction : {kUSBOut, kUSBIn}) {
        const bool out = direction == kUSBOut;
        SCOPED_TRACE(out ? "bulk OUT" : "bulk IN");
        const int endpoint = out ? 2 : 1;
        auto a = Bulk(endpoint, direction, 300000, 300000);
        auto b = Bulk(endpoint, direction, 1000, 1000);
        ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
        ASSERT_EQ(Controller().UIMCreateBulkTransfer(b->get()), kIOReturnSuccess);
        const std::vector<std::uint8_t> first = Wire(out ? 6 + 131072 : 6);
        ASSERT_EQ(Hex({first.data(), std::min<std::size_t>(first.size(), 6)}),
                  WireHex(out ? "81 22 00 00 02 00" : "81 91 00 00 02 00"));
        BusAnswer answer;
        std::thread release([&] { EXPECT_EQ(bus_->releaseDeviceAndWait(kTestDevNO, answer), 0); });
        EXPECT_EQ(Hex(Wire(2)), WireHex("05 01"));
        if (out) {
            AnswerOut(endpoint, 131072);
        } else {
            AnswerIn(endpoint, std::vector<std::uint8_t>(131072, 0x5A));
        }
        EXPECT_TRUE(WaitUntil([&] { return a->log.Count() == 1 && b->log.Count() == 1; }))
            << "the commands wait for the release's answer";
        EXPECT_TRUE(server_->Send(FromHex("07 01")));  // the release's answer
        release.join();
        ASSERT_TRUE(WaitUntil([&] { return a->log.Count() == 1 && b->log.Count() == 1; }));
        EXPECT_EQ(a->log.Calls()[0].status, kIOReturnAborted);
        EXPECT_EQ(a->log.Calls()[0].remaining, 300000u - 131072u);
        EXPECT_EQ(b->log.Calls()[0].status, kIOReturnAborted);
        EXPECT_EQ(b->log.Calls()[0].remaining, 1000u);
        // The next bytes on the wire are a keep-alive sent now: nothing went out for the device before it.
        ASSERT_EQ(bus_->sendKeepAlive(), 0);
        EXPECT_EQ(Hex(Wire(1)), WireHex("00"));
        // Claimed again for the other direction's round.
        ASSERT_TRUE(WaitUntil([&] { return !Device()->state().registered; }));
        Device()->update([](UsbDeviceState& s) {
            s.detached = false;
            s.registered = true;
        });
    }
}

TEST_F(TransferAbortTest, AnAnswerThatNeverComesIsWaitedForOnlyTheGrace) {
    Set("cancel_grace_ms", "0");
    auto a = Bulk(1, kUSBIn, 8, 8);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(a->get()), kIOReturnSuccess);
    Wire(6);
    ASSERT_EQ(Controller().HandleEndpointAbort(kTestAddress, 1, kUSBIn, false), kIOReturnSuccess);
    Wire(2);
    auto next = Bulk(1, kUSBIn, 8, 8);
    ASSERT_EQ(Controller().UIMCreateBulkTransfer(next->get()), kIOReturnSuccess);
    EXPECT_EQ(Hex(Wire(6)), WireHex("81 91 08 00 00 00"));
}

}  // namespace
}  // namespace driver_test
