// A command that the family submits while its device is being taken away: the removal comes after the
// command passed its device check and before it joined its queue, so the removal's sweep of the queues has
// missed it. It must still be completed (aborted), once, and never wait on in the queue of a gone device.

#include "kudsquillon/registration.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

class TransferRemovalTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        Start(DiskConfiguration());
    }
    void TearDown() override {
        if (watched_) {
            watched_->setQueueJoinObserver(nullptr);
            watched_.reset();
        }
        TransferTest::TearDown();
    }

    // Submits through `submit` with the removal put between the device check and the queue: the device is
    // taken away as the answer to a release does (detached, queues swept, no system device).
    template <class Submit>
    IOReturn SubmitDuringRemoval(Submit&& submit) {
        watched_ = Device();
        bool removed = false;
        watched_->setQueueJoinObserver([this, &removed](IOUSBCommand*) {
            if (!removed) {
                removed = true;
                deleteUsbDevice(watched_);
            }
        });
        const IOReturn r = submit();
        watched_->setQueueJoinObserver(nullptr);
        watched_.reset();
        EXPECT_TRUE(removed) << "the removal did not run inside the submission";
        return r;
    }

    kudsquillon::Ref<USBDevice> watched_;  // the device whose queue join the removal waits for
};

TEST_F(TransferRemovalTest, ACommandThatJoinsItsQueueDuringTheRemovalIsCompletedOnce) {
    enum class Kind { BulkIn, BulkOut, InterruptIn, ControlIn };
    for (const Kind kind : {Kind::BulkIn, Kind::BulkOut, Kind::InterruptIn, Kind::ControlIn}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const kudsquillon::Ref<USBDevice> device = Device();
        const bool control = kind == Kind::ControlIn;
        std::shared_ptr<TestCommand> command;
        IOReturn r = kIOReturnSuccess;
        switch (kind) {
            case Kind::BulkIn:
            case Kind::BulkOut:
                command = kind == Kind::BulkIn ? Bulk(1, kUSBIn, 64, 64) : Bulk(2, kUSBOut, 64, 64);
                r = SubmitDuringRemoval([&] { return Controller().UIMCreateBulkTransfer(command->get()); });
                break;
            case Kind::InterruptIn:
                command = Interrupt(3, 8);
                r = SubmitDuringRemoval(
                    [&] { return Controller().UIMCreateInterruptTransfer(command->get()); });
                break;
            case Kind::ControlIn:
                command = Control(0x80, 0x06, 0x0301, 0x0409, 32);  // a string: the server answers it
                SubmitDuringRemoval([&] {
                    SubmitControl(*command);
                    return kIOReturnSuccess;
                });
                break;
        }
        // Taken (the call answered success) means completed by the driver: aborted, once per stage.
        ASSERT_EQ(r, kIOReturnSuccess);
        const int stages = control ? 3 : 1;
        EXPECT_TRUE(WaitUntil([&] { return command->log.Count() >= stages; }))
            << "the command waits on in the queue of a removed device";
        EXPECT_EQ(command->log.Count(), stages);
        for (const CompletionLog::Call& call : command->log.Calls()) {
            EXPECT_EQ(call.status, kIOReturnAborted);
        }
        EXPECT_TRUE(device->detached());
        // The next command of the gone device is refused at once.
        auto late = Bulk(1, kUSBIn, 8, 8);
        EXPECT_EQ(Controller().UIMCreateBulkTransfer(late->get()), kIOUSBLinkErr);
        EXPECT_EQ(late->log.Count(), 0);
        // The device comes back for the next case, standing for a local device again.
        device->update([](UsbDeviceState& s) {
            s.detached = false;
            s.registered = true;
        });
        device->usbAddress.store(kTestAddress);
        server_->Read(4096, 100);  // whatever the case put on the wire
    }
}

}  // namespace
}  // namespace driver_test
