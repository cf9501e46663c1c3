// A client of a device moves bulk, interrupt and isochronous transfers through the family, synchronously
// and asynchronously, and reads their results; the family's Read and Write refuse bad arguments before the
// controller sees anything.

#include <gtest/gtest.h>

#include "iokit/usb_client.h"
#include "test_support/hex.h"
#include "usb_client_fixture.h"

namespace usb_test {
namespace {

// CallCount reads how many calls the fake controller recorded, letting a test check that a refused
// request never reached it.
class ClientTransfers : public OpenedDeviceTest {
  protected:
    std::size_t CallCount() const { return controller_->Calls().size(); }
};

// Sends the expected text through FromHex and Hex, so it is compared in the same format as Hex of
// the received data.
std::string H(const std::string& text) {
    return test_support::Hex(test_support::FromHex(text));
}

// Bytes written to endpoint 2 come back from endpoint 1. The read asks for 16 bytes and gets 5, so
// 16 - 5 = 11 remain.
TEST_F(ClientTransfers, SynchronousBulkDataComesBackByteForByte) {
    const std::vector<UInt8> data = test_support::FromHex("01 02 03 04 05");
    const iokit::UsbTransferResult w = client_->Write(2, data);
    EXPECT_EQ(w.status, kIOReturnSuccess);
    const iokit::UsbTransferResult r = client_->Read(1, 16);
    EXPECT_EQ(r.status, kIOReturnSuccess);
    EXPECT_EQ(test_support::Hex(r.data), H("01 02 03 04 05"));
    EXPECT_EQ(r.remaining, 11u);
}

TEST_F(ClientTransfers, AnAsynchronousReadWaitsForDataAndEndsOnce) {
    auto read = client_->ReadAsync(1, 4);
    EXPECT_FALSE(read->Done());
    // Deferral is turned on after the read is posted, so the read is already waiting when the
    // write arrives. RunDeferred then completes both, which is why it returns 2.
    controller_->Defer(true);
    auto write = client_->WriteAsync(2, test_support::FromHex("aa bb cc dd ee"));
    EXPECT_FALSE(write->Done());
    EXPECT_FALSE(read->Done());
    EXPECT_EQ(controller_->RunDeferred(), 2);
    ASSERT_TRUE(write->Wait(5000));
    ASSERT_TRUE(read->Wait(5000));
    EXPECT_EQ(write->Result().status, kIOReturnSuccess);
    EXPECT_EQ(write->Result().completions, 1u);
    // The read asked for 4 of the 5 bytes written, so remaining is 0. "ee" stays queued for the
    // synchronous read once deferral is off.
    EXPECT_EQ(test_support::Hex(read->Result().data), H("aa bb cc dd"));
    EXPECT_EQ(read->Result().remaining, 0u);
    EXPECT_EQ(read->Result().completions, 1u);
    controller_->Defer(false);
    EXPECT_EQ(test_support::Hex(client_->Read(1, 4).data), H("ee"));
}

// The read on interrupt endpoint 3 stays pending until data is pushed. Here 3 bytes arrive against
// 8 asked, so 5 remain.
TEST_F(ClientTransfers, InterruptDataArrivesWhenTheDeviceHasSome) {
    auto read = client_->ReadAsync(3, 8);
    EXPECT_FALSE(read->Done());
    controller_->PushInterruptData(address_, 3, test_support::FromHex("10 20 30"));
    ASSERT_TRUE(read->Wait(5000));
    EXPECT_EQ(read->Result().status, kIOReturnSuccess);
    EXPECT_EQ(test_support::Hex(read->Result().data), H("10 20 30"));
    EXPECT_EQ(read->Result().remaining, 5u);
}

TEST_F(ClientTransfers, AnAbortEndsTheWaitingTransferWithAborted) {
    auto read = client_->ReadAsync(3, 8);
    EXPECT_EQ(client_->Abort(3, kUSBIn), kIOReturnSuccess);
    ASSERT_TRUE(read->Wait(5000));
    EXPECT_EQ(read->Result().status, kIOReturnAborted);
    // An aborted read moved nothing, so its whole 8 bytes remain.
    EXPECT_EQ(read->Result().remaining, 8u);
    EXPECT_TRUE(read->Result().data.empty());
}

// Read and Write are called on the controller directly, bypassing the client. Each case differs
// from a valid request in one respect, and the controller's call count must not change.
TEST_F(ClientTransfers, ReadAndWriteRefuseBadArgumentsBeforeTheController) {
    std::vector<UInt8> bytes(8);
    iokit::OSRef<IOMemoryDescriptor> memory(
        IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn));
    UInt32 remaining = 0;
    // The synchronous completion uses IOUSBSyncCompletion with remaining as its parameter. "none"
    // is zero-initialized, with no action, which is refused as kIOReturnNoCompletion.
    IOUSBCompletion sync{nullptr, &IOUSBSyncCompletion, &remaining};
    IOUSBCompletion none{};
    struct Case {
        const char* name;
        bool read;
        Endpoint endpoint;
        IOByteCount reqCount;
        UInt32 noDataTimeout;
        UInt32 completionTimeout;
        IOUSBCompletion* completion;
        IOReturn expected;
    };
    // The memory holds 8 bytes, so a request of 9 exceeds it. The interrupt cases are refused for
    // carrying either time-out.
    const Case cases[] = {
        {"read of an OUT pipe", true, {2, kUSBOut, kUSBBulk, 512, 0}, 8, 0, 0, &sync, kIOReturnBadArgument},
        {"write of an IN pipe", false, {1, kUSBIn, kUSBBulk, 512, 0}, 8, 0, 0, &sync, kIOReturnBadArgument},
        {"more than the buffer holds",
         true,
         {1, kUSBIn, kUSBBulk, 512, 0},
         9,
         0,
         0,
         &sync,
         kIOReturnBadArgument},
        {"interrupt with a time-out",
         true,
         {3, kUSBIn, kUSBInterrupt, 8, 4},
         8,
         0,
         100,
         &sync,
         kIOReturnBadArgument},
        {"interrupt with a no-data time-out",
         true,
         {3, kUSBIn, kUSBInterrupt, 8, 4},
         8,
         100,
         0,
         &sync,
         kIOReturnBadArgument},
        {"no completion", true, {1, kUSBIn, kUSBBulk, 512, 0}, 8, 0, 0, &none, kIOReturnNoCompletion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = CallCount();
        // The cases are const, but Read and Write take a non-const Endpoint pointer, so each case
        // works on a copy.
        Endpoint ep = c.endpoint;
        const IOReturn err = c.read ? controller_->Read(memory.get(), address_, &ep, c.completion,
                                                        c.noDataTimeout, c.completionTimeout, c.reqCount)
                                    : controller_->Write(memory.get(), address_, &ep, c.completion,
                                                         c.noDataTimeout, c.completionTimeout, c.reqCount);
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(CallCount(), before);
    }
}

// runAction runs the lambda on the work loop's command gate, where a synchronous read must be
// refused. The lambda captures nothing so it converts to the action function pointer, and it
// reaches the test's values through the void* argument.
TEST_F(ClientTransfers, ASynchronousReadOnTheWorkLoopThreadIsRefused) {
    struct Args {
        IOUSBController* controller;
        USBDeviceAddress address;
    } args{controller_, address_};
    const IOReturn err = controller_->GetCommandGate()->runAction(
        [](OSObject*, void* a, void*, void*, void*) -> IOReturn {
            auto* p = static_cast<Args*>(a);
            std::vector<UInt8> bytes(4);
            iokit::OSRef<IOMemoryDescriptor> memory(
                IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn));
            UInt32 remaining = 0;
            IOUSBCompletion sync{nullptr, &IOUSBSyncCompletion, &remaining};
            Endpoint ep{1, kUSBIn, kUSBBulk, 512, 0};
            return p->controller->Read(memory.get(), p->address, &ep, &sync, 0, 0, 4);
        },
        &args);
    EXPECT_EQ(err, kIOUSBSyncRequestOnWLThread);
}

TEST_F(ClientTransfers, IsochronousFramesAreCompletedInFull) {
    // The three frame lengths sum to 192 + 192 + 100 = 484, the size of the data buffer, and each
    // frame must report its full length done.
    const std::vector<UInt16> lengths = {192, 192, 100};
    std::vector<UInt8> data(484);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UInt8>(i);
    }
    auto out = client_->IsocWrite(4, 2000, lengths, data);
    ASSERT_TRUE(out->Wait(5000));
    EXPECT_EQ(out->Result().status, kIOReturnSuccess);
    ASSERT_EQ(out->Result().frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out->Result().frames[i].frActCount, lengths[i]);
        EXPECT_EQ(out->Result().frames[i].frStatus, kIOReturnSuccess);
    }
    // The last recorded call is the isochronous one: size is the frame count, 3, and interval
    // carries the start frame.
    const UimCall call = controller_->Calls().back();
    EXPECT_EQ(call.op, "isoch");
    EXPECT_EQ(call.endpoint, 4);
    EXPECT_EQ(call.direction, kUSBOut);
    EXPECT_EQ(call.size, 3u);
    EXPECT_EQ(call.interval, 2000);  // the start frame

    // The two frames ask for 3 and 2 bytes, and the expected data holds three of one value
    // followed by two of the next, one run per frame.
    const std::vector<UInt16> two = {3, 2};
    auto in = client_->IsocRead(5, 2010, two);
    ASSERT_TRUE(in->Wait(5000));
    EXPECT_EQ(test_support::Hex(in->Result().data), H("01 01 01 02 02"));
    // An isochronous transfer on a pipe of the other direction does not exist.
    EXPECT_EQ(client_->IsocWrite(5, 2020, two, data)->Result().status, kIOUSBUnknownPipeErr);
}

}  // namespace
}  // namespace usb_test
