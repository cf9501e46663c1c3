// The transfer messages of a bus, the lookups by USB address, and how commands are completed.

#include <algorithm>
#include <variant>
#include <vector>

#include "iokit/kernel.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/transfers.h"
#include "runtime/clock.h"

namespace kudsquillon {

// ---------------------------------------------------------------------------------------------------------------
// Messages

}  // namespace kudsquillon

// Sends one URB message to the device that its devNO names. The number is read from whichever
// alternative the variant holds, so every Urb type needs a devNO member. If no device has that
// number, the result is kUrbDeviceReleased and nothing is sent.
int TcpBus::sendUrb(const protocol::UrbMessage& message) {
    const int devNO = std::visit([](const auto& u) { return static_cast<int>(u.devNO); }, message);
    // The lookup takes a reference, so the device stays alive until this function returns, across
    // the send below.
    const kudsquillon::Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return kUrbDeviceReleased;
    }
    return device->sendWhileAttached([&] { return sendMessage(protocol::HostBusMessage{message}); },
                                     kUrbDeviceReleased);
}

namespace kudsquillon {

namespace {

// Keeps the low six bits of the number for the one-byte field of each message. For example, devNO
// 70 (0x46) becomes 6 and 63 stays 63, so numbers 64 apart give the same byte.
std::uint8_t Dev(int devNO) {
    return static_cast<std::uint8_t>(devNO & 0x3F);
}

}  // namespace

// Each send helper below builds one message type and returns sendUrb's result unchanged. Here and
// in sendBulkOut the endpoint is narrowed to a byte by a plain cast, so values above 255 wrap.
int sendBulkIn(TcpBus& bus, int devNO, int endpoint, std::uint32_t length) {
    return bus.sendUrb(protocol::UrbBulkIn{Dev(devNO), static_cast<std::uint8_t>(endpoint), length});
}

int sendBulkOut(TcpBus& bus, int devNO, int endpoint, std::span<const std::uint8_t> data) {
    return bus.sendUrb(protocol::UrbBulkOut{Dev(devNO), static_cast<std::uint8_t>(endpoint), data});
}

int sendInterruptIn(TcpBus& bus, int devNO, std::uint8_t endpointAddress, std::uint16_t length) {
    return bus.sendUrb(protocol::UrbInterrupt{Dev(devNO), endpointAddress, length});
}

int sendControlRequest(TcpBus& bus, int devNO, const IOUSBDevRequest& request,
                       std::span<const std::uint8_t> outData, std::uint16_t length) {
    // setup starts zeroed, and at most setup.size() bytes of the encoded packet are copied. A
    // shorter encoding leaves the remaining bytes 0, and a longer one is cut.
    protocol::SetupPacket setup{};
    const std::vector<UInt8> packet = EncodeSetupPacket(request);
    std::copy_n(packet.begin(), std::min(packet.size(), setup.size()), setup.begin());
    // Bit 7 of bmRequestType is the USB direction bit. When it is set (0x80, 0xA1) the transfer is
    // device to host, so only length is sent and outData is ignored. When it is clear (0x00,
    // 0x21), outData is sent and length is ignored.
    if ((request.bmRequestType & 0x80) != 0) {
        return bus.sendUrb(protocol::UrbControlIn{Dev(devNO), setup, length});
    }
    return bus.sendUrb(protocol::UrbControlOut{Dev(devNO), setup, outData});
}

int sendSetConfig(TcpBus& bus, int devNO, std::uint8_t configuration) {
    return bus.sendUrb(protocol::UrbSetConfiguration{Dev(devNO), configuration});
}

int sendSetInterface(TcpBus& bus, int devNO, std::uint8_t interfaceNumber, std::uint8_t alternate) {
    return bus.sendUrb(protocol::UrbSetInterface{Dev(devNO), interfaceNumber, alternate});
}

int sendPipeReset(TcpBus& bus, int devNO, std::uint8_t endpointAddress) {
    return bus.sendUrb(protocol::UrbPipeReset{Dev(devNO), endpointAddress});
}

int sendCancelUrb(TcpBus& bus, int devNO, std::uint8_t endpointAddress) {
    // Logs the endpoint address in hex, so IN endpoint 1 prints as epID=81.
    printd("sendCancelUrb epID=%02X", endpointAddress);
    return bus.sendUrb(protocol::UrbCancel{Dev(devNO), endpointAddress});
}

// ---------------------------------------------------------------------------------------------------------------
// Status and buffers

IOReturn mapServerStatusToOsStatus(std::int16_t status) {
    // Zero is success and each listed negative maps to one IOReturn. Any other value is logged and
    // becomes kIOReturnInternalError.
    switch (status) {
        case 0:
            return kIOReturnSuccess;
        case -354:
            return kIOUSBLinkErr;
        case -304:
            return kIOUSBPipeStalled;
        case -263:
            return kIOUSBBufferOverrunErr;
        case -260:
            return kIOUSBBufferUnderrunErr;
        case -259:
            return kIOReturnNotResponding;
        case -2:
            return kIOUSBTransactionTimeout;
        default:
            printd("***status %d unmapped***", status);
            return kIOReturnInternalError;
    }
}

// Finds the memory descriptor holding a command's data: the command's own buffer first, otherwise
// the buffer of the command that GetBufferUSBCommand returns. Only that one level of link is
// followed. The result is null for a null command or when neither command has a buffer.
IOMemoryDescriptor* getCmdBuffer(const IOUSBCommand* command) {
    if (command == nullptr) {
        return nullptr;
    }
    if (IOMemoryDescriptor* own = command->GetBuffer()) {
        return own;
    }
    if (const IOUSBCommand* under = command->GetBufferUSBCommand()) {
        return under->GetBuffer();
    }
    return nullptr;
}

std::uint32_t getBufferLength(const IOUSBCommand* command) {
    const IOMemoryDescriptor* buffer = getCmdBuffer(command);
    // A command with no buffer counts as length 0, and the descriptor's length is narrowed to 32
    // bits.
    return buffer != nullptr ? static_cast<std::uint32_t>(buffer->getLength()) : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Completions

namespace {

// Runs a completion only if it has an action, and drops an empty one without notice, so callers
// can call this unconditionally.
void Call(const IOUSBCompletion& completion, IOReturn status, std::uint32_t remaining) {
    if (completion.action != nullptr) {
        completion.action(completion.target, completion.parameter, status, remaining);
    }
}

}  // namespace

// Records the status on the command, then reports it through the command's completion. A
// non-control command gets one call, and a null command is ignored.
void CompleteCommand(IOUSBCommand* command, IOReturn status, std::uint32_t remaining) {
    if (command == nullptr) {
        return;
    }
    command->SetStatus(status);
    const IOUSBCompletion completion = command->GetUSLCompletion();
    if (command->GetType() != kUSBControl) {
        Call(completion, status, remaining);
        return;
    }
    // The family sent a control transfer stage by stage and waits for one completion per stage.
    const UInt8 stages = command->GetStage();
    // The first and last calls always happen, and the middle one only when kDataSent is in the
    // stage bits. So a control transfer with a data stage gets three calls and one without gets
    // two.
    Call(completion, status, remaining);
    if ((stages & kDataSent) != 0) {
        Call(completion, status, remaining);
    }
    Call(completion, status, remaining);
}

// Calls the completion about 50 ms later from a new driver thread, with the completion and values
// captured by copy. If the thread cannot start, the call happens at once on the caller's thread,
// so the completion is not lost.
void DelayComplete(IOUSBCompletion completion, IOReturn status, std::uint32_t remaining) {
    const bool started = StartDriverThread("DelayCompleteThread", [completion, status, remaining] {
        IOSleep(50);
        Call(completion, status, remaining);
    });
    if (!started) {
        // No thread: the completion must still come, so it runs here.
        Call(completion, status, remaining);
    }
}

void DelayCompleteCommand(IOUSBCommand* command, IOReturn status, std::uint32_t remaining) {
    if (command == nullptr) {
        return;
    }
    // Only the pointer is captured, so the command must still be valid when the thread runs 50 ms
    // later. If the thread fails to start, the command is completed synchronously instead.
    const bool started = StartDriverThread("DelayCompleteThread", [command, status, remaining] {
        IOSleep(50);
        CompleteCommand(command, status, remaining);
    });
    if (!started) {
        CompleteCommand(command, status, remaining);
    }
}

// Splits a control command's per-stage completions in time. The first call, plus the data-stage
// call when kDataSent is set, run now; the final one runs through DelayComplete about 50 ms later.
// Unlike CompleteCommand, this checks neither for null nor for the command type.
void CompleteControlNowAndLater(IOUSBCommand* command, IOReturn status, std::uint32_t remaining) {
    command->SetStatus(status);
    const IOUSBCompletion completion = command->GetUSLCompletion();
    Call(completion, status, remaining);
    if ((command->GetStage() & kDataSent) != 0) {
        Call(completion, status, remaining);
    }
    DelayComplete(completion, status, remaining);
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups

}  // namespace kudsquillon

// Finds the device on bus with the given USB address that is registered and not detached. It
// returns that device with a reference held and puts its number in devNO. If the bus is ending or
// no such device exists, devNO is -1 and the result is empty.
kudsquillon::Ref<USBDevice> getAndIncRefUsbDeviceByAddress(TcpBus& bus, std::uint16_t address, int& devNO) {
    devNO = -1;
    if (bus.ending()) {
        return {};
    }
    int n = -1;
    // Each round passes n + 1 as the starting number, so devices sharing the address are tried in
    // turn. The loop ends when one is registered and attached, or when the lookup returns nothing.
    while (kudsquillon::Ref<USBDevice> device = bus.nextUsbDeviceWithAddress(address, n + 1, n)) {
        const UsbDeviceState s = device->state();
        if (s.registered && !s.detached) {
            devNO = n;
            return device;
        }
    }
    return {};
}

// Returns the first live bus that has a registered, attached device with this address. The device
// reference taken by the lookup is dropped at once, and only the bus is kept.
kudsquillon::Ref<TcpBus> getAndIncRefBusByAddress(std::uint16_t address) {
    for (kudsquillon::Ref<TcpBus>& bus : kudsquillon::LiveBuses()) {
        int devNO = -1;
        if (getAndIncRefUsbDeviceByAddress(*bus, address, devNO)) {
            return std::move(bus);
        }
    }
    return {};
}

namespace kudsquillon {

// Runs the same search as getAndIncRefBusByAddress but returns bus, device and device number
// together. When no bus matches, found is returned default-constructed.
AddressedDevice FindByAddress(std::uint16_t address) {
    AddressedDevice found;
    for (Ref<TcpBus>& bus : LiveBuses()) {
        int devNO = -1;
        Ref<USBDevice> device = getAndIncRefUsbDeviceByAddress(*bus, address, devNO);
        if (device) {
            found.bus = std::move(bus);
            found.device = std::move(device);
            found.devNO = devNO;
            return found;
        }
    }
    return found;
}

// True only for bulk IN commands on endpoint 1 or 2 of the device with vendor 0x04BB and product
// 0x0523; a null command gives false. Other endpoints, directions and transfer types of that
// device are still sent.
bool specialProcessForTvAutoBulk_skipSendCmd(const USBDevice& device, const IOUSBCommand* command) {
    return device.vendorId() == 0x04BB && device.productId() == 0x0523 && command != nullptr &&
           command->GetType() == kUSBBulk && command->GetDirection() == kUSBIn &&
           (command->GetEndpoint() == 1 || command->GetEndpoint() == 2);
}

// Unlike the send check, this one looks only at vendor and product, so it holds for every cancel
// on that device whatever the endpoint.
bool specialProcessForTvAutoBulk_skipSendCancel(const USBDevice& device) {
    return device.vendorId() == 0x04BB && device.productId() == 0x0523;
}

}  // namespace kudsquillon
