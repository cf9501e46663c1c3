// The root hub's ports and its status-change pipe: the port words follow the features set and cleared, a
// port reset completes the oldest waiting read with that port's bit, a fifth read is refused at once, an
// abort ends the reads, a write to the pipe is refused, and a completion may arm the next read (it runs
// without the root-hub lock).

#include <vector>

#include "iokit/usb_controller.h"
#include "root_hub_fixture.h"

namespace driver_test {
namespace {

// One status-change read: its buffer and what its completion saw.
struct Read {
    std::vector<UInt8> bytes = std::vector<UInt8>(8, 0xEE);
    iokit::OSRef<IOMemoryDescriptor> memory{
        IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn)};
    int completions = 0;
    IOReturn status = 0;
    UInt32 count = 0;
    // When set, the completion arms this read next (as a hub driver re-arms its read).
    Read* rearm = nullptr;
    qn_uds_lanvio_controller* controller = nullptr;

    static void Done(void* target, void*, IOReturn status, UInt32 count) {
        auto* r = static_cast<Read*>(target);
        ++r->completions;
        r->status = status;
        r->count = count;
        if (r->rearm != nullptr) {
            r->controller->SimulateRootHubInt_enqueue(1, kUSBIn, r->rearm->memory.get(), 8,
                                                      r->rearm->Completion());
        }
    }
    IOUSBCompletion Completion() { return {this, &Read::Done, nullptr}; }
};

class RootHubPorts : public RootHubTest {
  protected:
    void Enqueue(Read& r, short endpoint = 1, short direction = kUSBIn) {
        hub_->SimulateRootHubInt_enqueue(endpoint, direction, r.memory.get(), 8, r.Completion());
    }
    IOUSBHubPortStatus Words(UInt16 port) {
        IOUSBHubPortStatus s{0xDEAD, 0xBEEF};
        EXPECT_EQ(hub_->GetRootHubPortStatus(&s, port), kIOReturnSuccess);
        return s;
    }
};

TEST_F(RootHubPorts, PortWordsFollowTheFeatures) {
    struct Step {
        const char* name;
        bool set;
        UInt16 feature;
        IOReturn result;
        UInt16 status;
        UInt16 change;
    };
    const Step steps[] = {
        {"set PORT_POWER", true, kUSBHubPortPowerFeature, kIOReturnSuccess, 0x0100, 0x0100},
        {"set PORT_ENABLE", true, kUSBHubPortEnableFeature, kIOReturnSuccess, 0x0102, 0x0102},
        {"clear PORT_POWER: only the change bit", false, kUSBHubPortPowerFeature, kIOReturnSuccess, 0x0102,
         0x0002},
        {"clear C_PORT_ENABLE", false, kUSBHubPortEnableChangeFeature, kIOReturnSuccess, 0x0102, 0x0000},
        {"set PORT_RESET", true, kUSBHubPortResetFeature, kIOReturnSuccess, 0x0112, 0x0010},
        {"clear C_PORT_RESET: status and change", false, kUSBHubPortResetChangeFeature, kIOReturnSuccess,
         0x0102, 0x0000},
        {"set PORT_ENABLE again", true, kUSBHubPortEnableFeature, kIOReturnSuccess, 0x0102, 0x0002},
        {"clear PORT_ENABLE: only the change bit", false, kUSBHubPortEnableFeature, kIOReturnSuccess, 0x0102,
         0x0000},
        {"clear C_PORT_CONNECTION", false, kUSBHubPortConnectionChangeFeature, kIOReturnSuccess, 0x0102,
         0x0000},
        {"set PORT_LOW_SPEED is unknown", true, kUSBHubPortLowSpeedFeature, kIOReturnUnsupported, 0x0102,
         0x0000},
        {"set PORT_SUSPEND is unknown", true, kUSBHubPortSuspendFeature, kIOReturnUnsupported, 0x0102,
         0x0000},
        {"clear PORT_SUSPEND is unknown", false, kUSBHubPortSuspendFeature, kIOReturnUnsupported, 0x0102,
         0x0000},
        {"clear C_PORT_OVER_CURRENT is unknown", false, kUSBHubPortOverCurrentChangeFeature,
         kIOReturnUnsupported, 0x0102, 0x0000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const IOReturn r =
            s.set ? hub_->SetRootHubPortFeature(s.feature, 3) : hub_->ClearRootHubPortFeature(s.feature, 3);
        EXPECT_EQ(r, s.result);
        const IOUSBHubPortStatus w = Words(3);
        EXPECT_EQ(w.statusFlags, s.status);
        EXPECT_EQ(w.changeFlags, s.change);
    }
    // The other ports did not move.
    for (UInt16 port : {1, 2, 4}) {
        EXPECT_EQ(Words(port).statusFlags, 0);
        EXPECT_EQ(Words(port).changeFlags, 0);
    }
}

TEST_F(RootHubPorts, PortsOutsideOneToFourAreRefused) {
    IOUSBHubPortStatus s;
    for (UInt16 port : {0, 5, 64}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(hub_->GetRootHubPortStatus(&s, port), kIOReturnBadArgument);
        EXPECT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortPowerFeature, port), kIOReturnBadArgument);
        EXPECT_EQ(hub_->ClearRootHubPortFeature(kUSBHubPortPowerFeature, port), kIOReturnBadArgument);
    }
}

TEST_F(RootHubPorts, AResetCompletesTheOldestReadWithThePortsBit) {
    Read first, second;
    Enqueue(first);
    Enqueue(second);
    EXPECT_EQ(hub_->pendingRootHubReads(), 2u);
    ASSERT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 2), kIOReturnSuccess);
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(first.status, kIOReturnSuccess);
    EXPECT_EQ(first.count, 0u);
    EXPECT_EQ(first.bytes[0], 0x04);
    EXPECT_EQ(first.bytes[1], 0xEE);  // one byte of bitmap, nothing else written
    EXPECT_EQ(second.completions, 0);
    ASSERT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 4), kIOReturnSuccess);
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.bytes[0], 0x10);
    EXPECT_EQ(hub_->pendingRootHubReads(), 0u);
    // A reset with no read waiting is only logged.
    EXPECT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 1), kIOReturnSuccess);
    EXPECT_EQ(first.completions, 1);
}

TEST_F(RootHubPorts, AFifthReadOrOneOfAnotherEndpointOrDirectionIsRefusedAtOnce) {
    std::vector<Read> reads(7);
    for (int i = 0; i < 4; ++i) {
        Enqueue(reads[static_cast<std::size_t>(i)]);
    }
    Enqueue(reads[4]);
    EXPECT_EQ(reads[4].completions, 1);
    EXPECT_EQ(reads[4].status, static_cast<IOReturn>(0xFFFFFFFFu));
    EXPECT_EQ(reads[4].count, 8u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reads[static_cast<std::size_t>(i)].completions, 0);
    }
    hub_->SimulateEDAbort(1, kUSBIn);
    Enqueue(reads[5], 2);
    EXPECT_EQ(reads[5].completions, 1);
    EXPECT_EQ(reads[5].status, static_cast<IOReturn>(0xFFFFFFFFu));
    // A write to the status-change endpoint takes no slot.
    Enqueue(reads[6], 1, kUSBOut);
    EXPECT_EQ(reads[6].completions, 1);
    EXPECT_EQ(reads[6].status, static_cast<IOReturn>(0xFFFFFFFFu));
    EXPECT_EQ(reads[6].count, 8u);
    EXPECT_EQ(hub_->pendingRootHubReads(), 0u);
}

// The interrupt transfers the family addresses to the root hub reach its pipe with their direction: a read
// waits for a port change, a write is refused at once with its whole length.
TEST_F(RootHubPorts, AnInterruptWriteToTheRootHubIsRefusedAndAReadWaits) {
    ASSERT_EQ(hub_->SetHubAddress(1), kIOReturnSuccess);
    const auto transfer = [&](Read& r, UInt8 direction) {
        iokit::OSRef<IOUSBCommand> c(IOUSBCommand::NewCommand());
        c->SetAddress(1);
        c->SetEndpoint(1);
        c->SetDirection(direction);
        c->SetType(kUSBInterrupt);
        c->SetBuffer(r.memory.get());
        c->SetReqCount(8);
        c->SetUSLCompletion(r.Completion());
        return hub_->UIMCreateInterruptTransfer(c.get());
    };
    Read write, read;
    EXPECT_EQ(transfer(write, kUSBOut), kIOReturnSuccess);
    EXPECT_EQ(write.completions, 1);
    EXPECT_EQ(write.status, static_cast<IOReturn>(0xFFFFFFFFu));
    EXPECT_EQ(write.count, 8u);
    EXPECT_EQ(transfer(read, kUSBIn), kIOReturnSuccess);
    EXPECT_EQ(read.completions, 0);
    EXPECT_EQ(hub_->pendingRootHubReads(), 1u);
    ASSERT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 1), kIOReturnSuccess);
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.bytes[0], 0x02);
}

TEST_F(RootHubPorts, ACompletionMayArmTheNextReadWhileTheLockIsFree) {
    // The root-hub lock does not nest: a completion run while it is held would stop the program here.
    Read first, next;
    first.rearm = &next;
    first.controller = hub_.get();
    Enqueue(first);
    ASSERT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 1), kIOReturnSuccess);
    EXPECT_EQ(first.completions, 1);
    EXPECT_EQ(first.bytes[0], 0x02);
    EXPECT_EQ(hub_->pendingRootHubReads(), 1u);
    ASSERT_EQ(hub_->SetRootHubPortFeature(kUSBHubPortResetFeature, 3), kIOReturnSuccess);
    EXPECT_EQ(next.completions, 1);
    EXPECT_EQ(next.bytes[0], 0x08);
}

TEST_F(RootHubPorts, AbortEndsTheWaitingReadsByEndpointAndDirection) {
    Read a, b;
    Enqueue(a);
    Enqueue(b);
    EXPECT_EQ(hub_->SimulateEDAbort(0, kUSBAnyDirn), kIOReturnSuccess);
    EXPECT_EQ(hub_->SimulateEDAbort(1, kUSBOut), static_cast<IOReturn>(0xFFFFFFFFu));
    EXPECT_EQ(hub_->pendingRootHubReads(), 2u);
    EXPECT_EQ(a.completions + b.completions, 0);
    EXPECT_EQ(hub_->SimulateEDAbort(1, kUSBIn), kIOReturnSuccess);
    for (const Read* r : {&a, &b}) {
        EXPECT_EQ(r->completions, 1);
        EXPECT_EQ(r->status, kIOReturnAborted);
        EXPECT_EQ(r->count, 8u);
    }
    EXPECT_EQ(hub_->pendingRootHubReads(), 0u);
}

}  // namespace
}  // namespace driver_test

namespace driver_test {
namespace {

TEST_F(RootHubPorts, DevicePortNumbersRunFromOneToSixtyFourAndComeBack) {
    for (int expected = 1; expected <= kRootHubPorts; ++expected) {
        ASSERT_EQ(hub_->allocPortNumber(), expected);
    }
    EXPECT_EQ(hub_->allocPortNumber(), 0);  // none free: the device keeps port number 0
    hub_->freePortNumber(0);
    hub_->freePortNumber(65);
    EXPECT_EQ(hub_->allocPortNumber(), 0);
    hub_->freePortNumber(40);
    hub_->freePortNumber(5);
    EXPECT_EQ(hub_->allocPortNumber(), 5);
    EXPECT_EQ(hub_->allocPortNumber(), 40);
}

}  // namespace
}  // namespace driver_test
