// The root hub of the controller. There is no hardware behind it: the family's root-hub operations are
// answered here from fixed descriptors of a four-port USB 2.0 hub and from port words that follow the port
// features the hub driver sets and clears. The servers' devices do not use these four ports; they hang
// directly below the root-hub device, each with its own port number.

#include <algorithm>

#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"

namespace {

constexpr UInt8 kRootHubDeviceDescriptor[] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x34,
                                              0x12, 0x78, 0x56, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01};

// A configuration descriptor 10 bytes long and an endpoint descriptor 8 bytes long, each with a trailing
// zero byte: that is how hosts have always been shown this hub, and the total length says so.
constexpr UInt8 kRootHubConfiguration[] = {
    0x0A, 0x02, 0x1B, 0x00, 0x01, 0x01, 0x00, 0x60, 0x00, 0x00,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x01, 0x00,        // interface: hub, one endpoint
    0x08, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0C, 0x00,              // endpoint 0x81: interrupt, 8 bytes
};

constexpr const char* kRootHubManufacturer = "LANVIO";
constexpr const char* kRootHubProduct = "Virtual EHCI Root Hub";

constexpr UInt32 kRootHubBusNumber = 0xB4;
constexpr UInt32 kRootHubLocation = kRootHubBusNumber << 24;

// The status-change read's failure status: all bits set.
constexpr IOReturn kRootHubReadRefused = static_cast<IOReturn>(0xFFFFFFFFu);

}  // namespace

// A null target is reported as kIOReturnNoMemory, not as a bad argument. The structure comes from
// decoding the raw bytes above, and CreateRootHubDevice takes bMaxPacketSize0 from it.
IOReturn qn_uds_lanvio_controller::GetRootHubDeviceDescriptor(IOUSBDeviceDescriptor* desc) {
    if (desc == nullptr) {
        return kIOReturnNoMemory;
    }
    *desc = *DecodeDeviceDescriptor(kRootHubDeviceDescriptor);
    return kIOReturnSuccess;
}

// The hub descriptor is built field by field rather than decoded from a table. Only the first byte
// of each port-flag array is filled in. The port count is kEmulatedRootHubPorts, the same bound
// that GetRootHubPortStatus and the set/clear calls check ports against.
IOReturn qn_uds_lanvio_controller::GetRootHubDescriptor(IOUSBHubDescriptor* desc) {
    if (desc == nullptr) {
        return kIOReturnNoMemory;
    }
    IOUSBHubDescriptor d;
    d.length = 9;
    d.hubType = kUSBHUBDesc;
    d.numPorts = kEmulatedRootHubPorts;
    d.characteristics = 0;
    d.powerOnToGood = 50;
    d.hubCurrent = 0;
    d.removablePortFlags[0] = 0x00;
    d.pwrCtlPortFlags[0] = 0xFF;
    *desc = d;
    return kIOReturnSuccess;
}

// The bytes are appended to whatever `desc` already holds; nothing is cleared first. A failed
// append is reported as kIOReturnNoMemory, the same as a null `desc`.
IOReturn qn_uds_lanvio_controller::GetRootHubConfDescriptor(OSData* desc) {
    if (desc == nullptr || !desc->appendBytes(kRootHubConfiguration, sizeof(kRootHubConfiguration))) {
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}

// Index 0 succeeds with nothing appended, even when `desc` is null, because the null check comes
// after the index checks. Index 1 gives the manufacturer string, 2 the product string, and
// anything above 2 is a bad argument.
IOReturn qn_uds_lanvio_controller::GetRootHubStringDescriptor(UInt8 index, OSData* desc) {
    if (index == 0) {
        return kIOReturnSuccess;
    }
    if (index > 2) {
        printd("lanvio_roothub:GetRootHubStringDescriptor err index %d", index);
        return kIOReturnBadArgument;
    }
    const std::vector<UInt8> bytes =
        EncodeStringDescriptor(index == 1 ? kRootHubManufacturer : kRootHubProduct);
    if (desc == nullptr || !desc->appendBytes(bytes.data(), static_cast<unsigned>(bytes.size()))) {
        return kIOReturnNoMemory;
    }
    return kIOReturnSuccess;
}

// Stored under the root-hub lock so that rootHubAddress() never reads it mid-update.
// CreateRootHubDevice calls this with the address it got from GetNewAddress before the device is
// created.
IOReturn qn_uds_lanvio_controller::SetHubAddress(UInt16 wValue) {
    iokit::IOLockHolder hold(rootHubLock_.get());
    rootHubAddress_ = wValue;
    return kIOReturnSuccess;
}

USBDeviceAddress qn_uds_lanvio_controller::rootHubAddress() const {
    iokit::IOLockHolder hold(rootHubLock_.get());
    return rootHubAddress_;
}

// Hub-wide status and change flags are always reported as zero; nothing in this file ever sets
// them.
IOReturn qn_uds_lanvio_controller::GetRootHubStatus(IOUSBHubStatus* status) {
    if (status == nullptr) {
        return kIOReturnNoMemory;
    }
    status->statusFlags = 0;
    status->changeFlags = 0;
    return kIOReturnSuccess;
}

// Every hub feature is accepted and only logged; no state changes.
IOReturn qn_uds_lanvio_controller::SetRootHubFeature(UInt16 wValue) {
    printd("lanvio_roothub:SetRootHubFeature %d", wValue);
    return kIOReturnSuccess;
}

// Ports are 1-based: port 1 reads slot 0. The range check comes before the null check, so a bad
// port with a null `status` still gives kIOReturnBadArgument. Both words are read under one lock
// hold so they always match each other.
IOReturn qn_uds_lanvio_controller::GetRootHubPortStatus(IOUSBHubPortStatus* status, UInt16 port) {
    if (port < 1 || port > kEmulatedRootHubPorts) {
        return kIOReturnBadArgument;
    }
    if (status == nullptr) {
        return kIOReturnNoMemory;
    }
    iokit::IOLockHolder hold(rootHubLock_.get());
    status->statusFlags = rootHubPortStatus_[port - 1u];
    status->changeFlags = rootHubPortChange_[port - 1u];
    return kIOReturnSuccess;
}

// Each handled feature sets the same bit in both the status word and the change word. For example,
// a reset of port 2 ORs kHubPortBeingReset into slot 1 of both arrays, then triggers the
// status-change read. That bit stays set until ClearRootHubPortFeature receives the reset-change
// feature.
IOReturn qn_uds_lanvio_controller::SetRootHubPortFeature(UInt16 wValue, UInt16 port) {
    if (port < 1 || port > kEmulatedRootHubPorts) {
        return kIOReturnBadArgument;
    }
    UInt16 bit = 0;
    const char* name = nullptr;
    switch (wValue) {
        case kUSBHubPortEnableFeature:
            bit = kHubPortEnabled;
            name = "    kUSBHubPortEnableFeature";
            break;
        case kUSBHubPortResetFeature:
            bit = kHubPortBeingReset;
            name = "    kUSBHubPortResetFeature";
            break;
        case kUSBHubPortPowerFeature:
            bit = kHubPortPower;
            name = "    kUSBHubPortPowerFeature";
            break;
        default:
            printd("lanvio_roothub:SetRootHubPortFeature unknown wValue %d, port %d", wValue, port);
            return kIOReturnUnsupported;
    }
    printd("%s", name);
    {
        iokit::IOLockHolder hold(rootHubLock_.get());
        rootHubPortStatus_[port - 1u] |= bit;
        rootHubPortChange_[port - 1u] |= bit;
    }
    // The trigger runs after the lock block has closed, because it takes rootHubLock_ itself and
    // an IOLock is not recursive.
    if (wValue == kUSBHubPortResetFeature) {
        SimulateRootHubInt_trigger(port);
    }
    return kIOReturnSuccess;
}

// Only the reset-change feature clears a status bit (the reset in progress). Every other handled
// feature clears only its own bit in the change word. Enable and enable-change both map to
// kHubPortEnabled in the change word.
IOReturn qn_uds_lanvio_controller::ClearRootHubPortFeature(UInt16 wValue, UInt16 port) {
    if (port < 1 || port > kEmulatedRootHubPorts) {
        return kIOReturnBadArgument;
    }
    UInt16 statusBits = 0;
    UInt16 changeBits = 0;
    const char* name = nullptr;
    switch (wValue) {
        case kUSBHubPortEnableFeature:
            changeBits = kHubPortEnabled;
            name = "kUSBHubPortEnableFeature";
            break;
        case kUSBHubPortPowerFeature:
            changeBits = kHubPortPower;
            name = "kUSBHubPortPowerFeature";
            break;
        case kUSBHubPortConnectionChangeFeature:
            changeBits = kHubPortConnection;
            name = "kUSBHubPortConnectionChangeFeature";
            break;
        case kUSBHubPortEnableChangeFeature:
            changeBits = kHubPortEnabled;
            name = "kUSBHubPortEnableChangeFeature";
            break;
        case kUSBHubPortResetChangeFeature:
            statusBits = kHubPortBeingReset;
            changeBits = kHubPortBeingReset;
            name = "kUSBHubPortResetChangeFeature";
            break;
        default:
            printd("lanvio_roothub:ClearRootHubPortFeature - port %d, feature: %d NOT IMPLEMENT", port,
                   wValue);
            return kIOReturnUnsupported;
    }
    UInt16 status = 0;
    UInt16 change = 0;
    {
        iokit::IOLockHolder hold(rootHubLock_.get());
        // The cast is needed because `~` promotes to int. When statusBits is 0, the mask is 0xFFFF
        // and the status word is left as it was.
        rootHubPortStatus_[port - 1u] &= static_cast<UInt16>(~statusBits);
        rootHubPortChange_[port - 1u] &= static_cast<UInt16>(~changeBits);
        // The words are copied while the lock is held so that the log line below can print them
        // after it is released.
        status = rootHubPortStatus_[port - 1u];
        change = rootHubPortChange_[port - 1u];
    }
    printd("%s flag:%04X SC:%04X", name, status, change);
    return kIOReturnSuccess;
}

void qn_uds_lanvio_controller::SimulateRootHubInt_enqueue(short endpoint, short direction,
                                                          IOMemoryDescriptor* buffer, UInt32 length,
                                                          IOUSBCompletion completion) {
    // Only reads wait for a port change: a write to the status-change pipe would hold one of its slots for
    // good.
    if (endpoint == 1 && direction == kUSBIn && rootHubLock_) {
        // Queued reads are capped at kRootHubReadSlots; when every slot is taken, control falls
        // through to the refusal below. A null rootHubLock_ is refused the same way.
        iokit::IOLockHolder hold(rootHubLock_.get());
        if (rootHubReads_.size() < kRootHubReadSlots) {
            printd("lanvio_roothub:SimulateRootHubInt bufLen:%d", length);
            RootHubRead read;
            if (buffer != nullptr) {
                // The extra retain keeps the caller's descriptor alive for as long as the read
                // waits in the queue, until a trigger or an abort ends it.
                buffer->retain();
                read.buffer = iokit::OSRef<IOMemoryDescriptor>(buffer);
            }
            read.length = length;
            read.completion = completion;
            rootHubReads_.push_back(std::move(read));
            return;
        }
    }
    // Refused at once, outside the lock: the completion may well arm the next read.
    Complete(completion, kRootHubReadRefused, length);
}

// Reads are completed oldest first. With the queue empty, the change is not delivered here, but
// the bit already set in the change word is still seen by the next GetRootHubPortStatus.
void qn_uds_lanvio_controller::SimulateRootHubInt_trigger(UInt16 port) {
    RootHubRead read;
    {
        iokit::IOLockHolder hold(rootHubLock_.get());
        if (rootHubReads_.empty()) {
            printd("lanvio_roothub::SimulateRootHubInt_trigger no active transfer?");
            return;
        }
        read = std::move(rootHubReads_.front());
        rootHubReads_.erase(rootHubReads_.begin());
    }
    // Bit n of the one-byte bitmap stands for port n; port 1 writes 0x02, port 3 writes 0x08.
    // Ports of 8 and above would not fit in the byte, so their read completes with no bitmap
    // written. Likewise, a read queued without a buffer completes without one.
    if (read.buffer && port < 8) {
        const UInt8 bitmap = static_cast<UInt8>(1u << port);
        read.buffer->writeBytes(0, &bitmap, 1);
    }
    // The hub driver's completion runs without the root-hub lock: it may arm the next read, which takes it.
    Complete(read.completion, kIOReturnSuccess, 0);
}

// Endpoint 0 is left alone, endpoints other than 1 are rejected, and an OUT abort on endpoint 1
// gets the all-bits failure status.
IOReturn qn_uds_lanvio_controller::SimulateEDAbort(short endpoint, short direction) {
    if (endpoint == 0) {
        printd("lanvio_roothub:SimulateEDAbort aborting pipe 0 DO NOTHING");
        return kIOReturnSuccess;
    }
    if (endpoint != 1) {
        return kIOReturnBadArgument;
    }
    if (direction == kUSBOut) {
        printd("lanvio_roothub:SimulateEDAbort - Root hub wrong direction Int pipe %d", endpoint);
        return kRootHubReadRefused;
    }
    // Every pending read ends: one left behind would later complete into a hub driver that has gone.
    std::vector<RootHubRead> aborted;
    {
        iokit::IOLockHolder hold(rootHubLock_.get());
        // The swap empties the queue in a single step under the lock, so each aborted completion
        // then runs without the lock, as it does in the trigger.
        aborted.swap(rootHubReads_);
    }
    for (RootHubRead& read : aborted) {
        Complete(read.completion, kIOReturnAborted, read.length);
    }
    return kIOReturnSuccess;
}

// A count of queued status-change reads, taken under the lock.
std::size_t qn_uds_lanvio_controller::pendingRootHubReads() const {
    iokit::IOLockHolder hold(rootHubLock_.get());
    return rootHubReads_.size();
}

// The sequence is: fetch the device descriptor, take a new address and record it, create the
// device, then claim the fixed bus number and publish location properties. If creation fails, the
// address is freed and the hub object released before the error is returned.
IOReturn qn_uds_lanvio_controller::CreateRootHubDevice(IOService* provider,
                                                       IOUSBRootHubDevice** rootHubDevice) {
    if (rootHubDevice == nullptr) {
        return kIOReturnBadArgument;
    }
    IOUSBDeviceDescriptor desc;
    IOReturn err = GetRootHubDeviceDescriptor(&desc);
    if (err != kIOReturnSuccess) {
        printd("%s: unable to get root hub descriptor", getName());
        return err;
    }
    IOUSBRootHubDevice* hub = IOUSBRootHubDevice::NewRootHubDevice();
    const USBDeviceAddress address = GetNewAddress();
    SetHubAddress(address);
    err = IOUSBController::CreateDevice(hub, address, desc.bMaxPacketSize0, _controllerSpeed, 250);
    if (err != kIOReturnSuccess) {
        printd("%s: unable to create and initialize root hub device", getName());
        FreeAddress(address);
        hub->release();
        return err;
    }
    // This only logs; the bus number used below is the same whether or not bus 0 is taken.
    if (provider != nullptr && !provider->hasProperty("USBBusNumber") && BusNumberTaken(0)) {
        printd("IOUSBController::CreateRootHubDevice  Bus %ld already taken", 0L);
    }
    // The bus number is fixed at 0xB4 rather than chosen. The provider gets it as USBBusNumber
    // and, shifted into the top byte, as locationID: 0xB4000000.
    MarkBusNumber(kRootHubBusNumber, true);
    _busNumber = kRootHubBusNumber;
    if (provider != nullptr) {
        provider->setProperty("USBBusNumber", kRootHubBusNumber, 32);
        provider->setProperty("locationID", kRootHubLocation, 32);
        // The provider's current-available value is copied onto the hub only when it exists and is
        // a number, keeping that number's bit width.
        if (const auto available = provider->getPropertyValue("AAPL,current-available")) {
            if (const auto* n = std::get_if<iokit::OSNumberValue>(&*available)) {
                hub->setProperty("AAPL,current-available", n->value, n->bits);
            }
        }
    }
    hub->setProperty("locationID", kRootHubLocation, 32);
    // "B4" is the bus number written in hex, set in the default plane and in the USB plane.
    hub->setLocation("B4");
    hub->setLocation("B4", gIOUSBPlane);
    printd("lanvioController:CreateRootHubDevice end");
    *rootHubDevice = hub;
    return kIOReturnSuccess;
}
