// Control, bulk and interrupt transfers of the servers' devices, and the endpoint operations abort, delete
// and clear-stall. Some requests are answered here without the server: SET_ADDRESS, the device and
// configuration descriptors, an audio device's product string, and one INQUIRY form of disks.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/transfers.h"
#include "runtime/clock.h"

using kudsquillon::AddressedDevice;
using kudsquillon::Ref;

namespace {

// GET_DESCRIPTOR wValue holds the descriptor type in the high byte and the index in the low byte:
// device 0, configuration 0 and string 9.
constexpr std::uint16_t kDescriptorDevice = 0x0100;
constexpr std::uint16_t kDescriptorConfiguration = 0x0200;
constexpr std::uint16_t kDescriptorString9 = 0x0309;
// A bulk-only transport command block and status block.
constexpr std::uint32_t kCbwSize = 31;
constexpr std::uint32_t kCswSize = 13;
// The SCSI INQUIRY operation code.
constexpr std::uint8_t kInquiry = 0x12;

std::uint8_t EndpointAddress(int endpoint, int direction) {
    // Direction bit 7 plus the endpoint number, e.g. endpoint 2 IN gives 0x82.
    return static_cast<std::uint8_t>((direction == kUSBIn ? 0x80 : 0x00) | (endpoint & 0x0F));
}

// After a command joined its queue: when the device was being removed meanwhile, whatever the removal did
// not see is completed here, so no command waits in the queue of a device that is gone.
void SettleIfRemoved(USBDevice& device, int endpoint, int direction) {
    if (device.detached()) {
        bool onWire = false;
        // Whether the queue head was on the wire does not matter here; the result is discarded.
        kudsquillon::AbortQueue(device, endpoint, direction, onWire);
    }
}

// A local answer of a control command: setup stage now with the buffer length, data stage now and status
// stage 50 ms later with what was not copied.
void AnswerControlLocally(IOUSBCommand* command, std::uint32_t copied) {
    // The setup stage reports the full length and the optional data stage the uncopied rest. The
    // status stage is delayed with the same rest, e.g. length 64 and 18 copied gives 46.
    const std::uint32_t length = kudsquillon::getBufferLength(command);
    command->SetStatus(kIOReturnSuccess);
    const IOUSBCompletion completion = command->GetUSLCompletion();
    if (completion.action != nullptr) {
        completion.action(completion.target, completion.parameter, kIOReturnSuccess, length);
        if ((command->GetStage() & kDataSent) != 0) {
            completion.action(completion.target, completion.parameter, kIOReturnSuccess, length - copied);
        }
    }
    kudsquillon::DelayComplete(completion, kIOReturnSuccess, length - copied);
}

std::uint32_t CopyToCommand(IOUSBCommand* command, std::span<const std::uint8_t> bytes) {
    IOMemoryDescriptor* buffer = kudsquillon::getCmdBuffer(command);
    if (buffer == nullptr) {
        return 0;
    }
    // Copies no more than the command's buffer holds; with no buffer, nothing is copied and 0 is
    // returned.
    const std::size_t n = std::min<std::size_t>(bytes.size(), buffer->getLength());
    const auto copied = static_cast<std::uint32_t>(buffer->writeBytes(0, bytes.data(), n));
    if (IODMACommand* dma = command->GetDMACommand()) {
        // Synchronizing for the inbound direction makes the copied bytes visible through the
        // command's DMA mapping.
        dma->synchronize(IODMACommand::kIODirectionIn);
    }
    return copied;
}

// String 9 of an audio device: its product and its server ("Net Audio" without a product).
std::vector<std::uint8_t> AudioProductString(const USBDevice& device, std::uint32_t serverIpv4) {
    const UsbDeviceState s = device.state();
    // The lowest byte prints first, e.g. 0x0A01A8C0 becomes 192.168.1.10.
    const unsigned a = serverIpv4 & 0xFF;
    const unsigned b = (serverIpv4 >> 8) & 0xFF;
    const unsigned c = (serverIpv4 >> 16) & 0xFF;
    const unsigned d = (serverIpv4 >> 24) & 0xFF;
    char text[128] = {};
    if (s.product.length > 0) {
        std::snprintf(text, sizeof(text), "%s@%u.%u.%u.%u", std::string(s.product.view()).c_str(), a, b, c,
                      d);
    } else {
        std::snprintf(text, sizeof(text), "Net Audio@%u.%u.%u.%u", a, b, c, d);
    }
    const std::string_view chars(text);  // at most 127 characters
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(2 * chars.size() + 2, 0xFF)));
    out.push_back(kUSBStringDesc);
    for (char ch : chars) {
        // Each ASCII character becomes a UTF-16LE code unit with a zero high byte.
        out.push_back(static_cast<std::uint8_t>(ch));
        out.push_back(0);
    }
    // bLength is one byte: a text of 127 characters cannot say its own length, and the copy follows bLength.
    out.resize(std::min<std::size_t>(out.size(), out[0]));
    return out;
}

// A pipe reset made by the driver: its request and command, and the stages that came back.
struct DriverCommand {
    iokit::OSRef<IOUSBCommand> command;
    IOUSBDevRequest request{};
    // Counts the completion callbacks seen so far; freeCommandCompletion frees the record on the
    // second.
    int stagesBack = 0;
};

}  // namespace

bool qn_uds_lanvio_controller::isRootHubAddress(USBDeviceAddress address) const {
    const USBDeviceAddress hub = rootHubAddress();
    // An address of 0 means no root hub address is set yet, so it never matches.
    return hub != 0 && hub == address;
}

// ---------------------------------------------------------------------------------------------------------------
// Control

IOReturn qn_uds_lanvio_controller::UIMCreateControlTransfer(short functionNumber, short /*endpointNumber*/,
                                                            IOUSBCommand* command, IOMemoryDescriptor* CBP,
                                                            bool /*bufferRounding*/, UInt32 /*bufferSize*/,
                                                            short direction) {
    // The function number is the device's USB address.
    const auto address = static_cast<USBDeviceAddress>(functionNumber);
    if (command == nullptr) {
        return kIOReturnBadArgument;
    }
    // The data stage's buffer is the one the command's transfer moves.
    if (direction != kUSBSetup && CBP != nullptr && command->GetBuffer() == nullptr) {
        // A buffer already set on the command is kept.
        command->SetBuffer(CBP);
    }
    if (!command->GetFinalTransferInTransaction()) {
        return kIOReturnSuccess;  // only the transaction's last call acts
    }
    if (isRootHubAddress(address)) {
        printd("lanvioController:UIMCreateControlTransfer to Roothub not implement");
        // Its stages must still come back, or the family waits for them for ever.
        kudsquillon::CompleteControlNowAndLater(command, kIOReturnUnsupported,
                                                kudsquillon::getBufferLength(command));
        return kIOReturnSuccess;
    }
    const IOUSBDevRequest* request = command->GetRequest();
    const std::uint32_t length = kudsquillon::getBufferLength(command);
    if (request == nullptr) {
        kudsquillon::CompleteControlNowAndLater(command, kIOReturnBadArgument, length);
        return kIOReturnSuccess;
    }
    // SET_ADDRESS never reaches the server: the command takes the new address from wValue and
    // completes at once.
    if (request->bmRequestType == 0 && request->bRequest == kUSBRqSetAddress) {
        printd(
            "lanvioController:UIMCreateControlTransfer set address %d cmd->addr=%d wValue=%d...complete it",
            request->wValue, command->GetAddress(), request->wValue);
        command->SetAddress(request->wValue);
        kudsquillon::CompleteControlNowAndLater(command, kIOReturnSuccess, length);
        return kIOReturnSuccess;
    }

    AddressedDevice found = kudsquillon::FindByAddress(address);
    if (!found.device) {
        // A device still being enumerated has no address yet: it takes the first one asked for.
        for (Ref<TcpBus>& bus : kudsquillon::LiveBuses()) {
            // Devices are tried bus by bus in slot order, and the first one that wins the exchange
            // takes the address.
            for (int devNO = 0; devNO < kMaxBusDevices && !found.device; ++devNO) {
                Ref<USBDevice> d = bus->getAndIncRefUsbDeviceByNo(devNO);
                if (!d) {
                    continue;
                }
                const UsbDeviceState s = d->state();
                std::uint16_t none = 0;
                // The exchange succeeds only while usbAddress is still 0, so two racing requests
                // cannot give one device two addresses.
                if (s.registered && !s.detached && d->usbAddress.compare_exchange_strong(none, address)) {
                    found = AddressedDevice{bus, d, devNO};
                }
            }
            if (found.device) {
                break;
            }
        }
    }
    if (!found.bus) {
        printd("no bus %d!! complete previous transfer", address);
    } else if (!found.device) {
        printd("no device %d!! complete previous transfer", address);
    } else if (found.device->detached()) {
        printd("device terminate %d!! complete previous transfer", address);
        // A detached device is handled as if absent, so the command completes as aborted.
        found.device.reset();
    }
    if (!found.device) {
        kudsquillon::CompleteControlNowAndLater(command, kIOReturnAborted, length);
        return kIOReturnSuccess;
    }
    USBDevice& device = *found.device;

    // Only standard device-to-host GET_DESCRIPTOR requests for index 0 with wIndex 0 and a buffer
    // are answered from the descriptors stored on the device.
    if (request->bmRequestType == 0x80 && request->bRequest == kUSBRqGetDescriptor && request->wIndex == 0 &&
        kudsquillon::getCmdBuffer(command) != nullptr) {
        if (request->wValue == kDescriptorDevice) {
            AnswerControlLocally(command, CopyToCommand(command, device.deviceDescriptor));
            return kIOReturnSuccess;
        }
        if (request->wValue == kDescriptorConfiguration) {
            AnswerControlLocally(command, CopyToCommand(command, device.configDescriptors));
            return kIOReturnSuccess;
        }
    }
    // String 9 of an audio device is answered locally whatever language wIndex asks for.
    if (isUsbAudio(device) && request->bmRequestType == 0x80 && request->bRequest == kUSBRqGetDescriptor &&
        request->wValue == kDescriptorString9) {
        AnswerControlLocally(command, CopyToCommand(command, AudioProductString(device, found.bus->ipv4())));
        return kIOReturnSuccess;
    }
    if (length > 0xFFFF) {
        // The wire carries 16 bits of length; a transfer is never cut short to fit.
        printd("lanvioController:UIMCreateControlTransfer buffer %u too long", length);
        kudsquillon::CompleteControlNowAndLater(command, kIOReturnBadArgument, length);
        return kIOReturnSuccess;
    }
    // If the command cannot be queued and sent, it is completed with a link error rather than left
    // waiting.
    if (!kudsquillon::QueueAndSend(*found.bus, found.devNO, device, 0, direction, command)) {
        kudsquillon::CompleteCommand(command, kIOUSBLinkErr, length);
        return kIOReturnSuccess;
    }
    // The device may have been detached while the command joined the queue; this completes
    // whatever the removal missed.
    SettleIfRemoved(device, 0, direction);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------------------------
// Bulk and interrupt

IOReturn qn_uds_lanvio_controller::UIMCreateBulkTransfer(IOUSBCommand* command) {
    if (command == nullptr) {
        return kIOReturnBadArgument;
    }
    AddressedDevice found = kudsquillon::FindByAddress(command->GetAddress());
    // Unlike control transfers, failures here are returned as an IOReturn and the command is not
    // completed.
    if (!found.device || found.device->detached()) {
        if (found.device) {
            printd("lanvioController:UIMCreateBulkTransfer device terminate!");
        }
        return kIOUSBLinkErr;
    }
    USBDevice& device = *found.device;
    // The INQUIRY emulation may consume the command before it reaches a queue.
    if (specialProcessForDiskInquiryCmd(device, command)) {
        return kIOReturnSuccess;
    }
    const int endpoint = command->GetEndpoint();
    const int direction = command->GetDirection();
    // Data is expected but there is no buffer to move it into or out of.
    if (command->GetReqCount() > 0 && kudsquillon::getCmdBuffer(command) == nullptr) {
        printd("Warning %s datalen %u bufferMemDesc NULL dmaCommand:%p dmabuf:%p",
               direction == kUSBIn ? "BulkIn" : "BulkOut", static_cast<unsigned>(command->GetReqCount()),
               static_cast<void*>(command->GetDMACommand()), static_cast<void*>(nullptr));
        return kIOReturnInternalError;
    }
    if (!kudsquillon::QueueAndSend(*found.bus, found.devNO, device, endpoint, direction, command)) {
        return kIOUSBLinkErr;
    }
    SettleIfRemoved(device, endpoint, direction);
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_controller::UIMCreateInterruptTransfer(IOUSBCommand* command) {
    if (command == nullptr) {
        return kIOReturnBadArgument;
    }
    if (isRootHubAddress(command->GetAddress())) {
        IOMemoryDescriptor* buffer = command->GetBuffer();
        // Root hub interrupts are served by the simulated root hub, with the buffer's full length
        // as the request size.
        SimulateRootHubInt_enqueue(command->GetEndpoint(), command->GetDirection(), buffer,
                                   buffer != nullptr ? static_cast<UInt32>(buffer->getLength()) : 0,
                                   command->GetUSLCompletion());
        return kIOReturnSuccess;
    }
    AddressedDevice found = kudsquillon::FindByAddress(command->GetAddress());
    if (!found.device || found.device->detached()) {
        if (found.device) {
            printd("lanvioController:UIMCreateInterruptTransfer device terminate!");
        }
        return kIOUSBLinkErr;
    }
    // Same 16-bit wire limit as for control transfers.
    if (kudsquillon::getBufferLength(command) > 0xFFFF) {
        printd("lanvioController:UIMCreateInterruptTransfer buffer %u too long",
               kudsquillon::getBufferLength(command));
        return kIOReturnBadArgument;
    }
    const int endpoint = command->GetEndpoint();
    const int direction = command->GetDirection();
    if (!kudsquillon::QueueAndSend(*found.bus, found.devNO, *found.device, endpoint, direction, command)) {
        return kIOUSBLinkErr;
    }
    SettleIfRemoved(*found.device, endpoint, direction);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------------------------
// The disk INQUIRY emulation: an INQUIRY for the list of supported vital product data pages is answered with
// an empty list, which some disks cannot answer.

bool qn_uds_lanvio_controller::specialProcessForDiskInquiryCmd(USBDevice& device, IOUSBCommand* command) {
    // Applies only to mass storage devices whose configuration descriptor declares exactly one
    // interface (offset 4 is bNumInterfaces).
    if (std::string_view(device.deviceType) != kDeviceTypeMassStorage ||
        device.configDescriptors.size() < 5 || device.configDescriptors[4] != 1) {
        return false;
    }
    IOMemoryDescriptor* buffer = kudsquillon::getCmdBuffer(command);
    if (buffer == nullptr) {
        return false;
    }
    // The device moves idle, then taken after the command block, then answered after the data
    // stage, then idle again after the status block.
    const InquiryState state = device.inquiryState();
    if (command->GetDirection() == kUSBOut) {
        // A command block is exactly 31 bytes.
        if (command->GetReqCount() != kCbwSize || buffer->getLength() < kCbwSize) {
            return false;
        }
        std::array<std::uint8_t, kCbwSize> cbw{};
        if (buffer->readBytes(0, cbw.data(), cbw.size()) != cbw.size()) {
            return false;
        }
        const bool signature = cbw[0] == 'U' && cbw[1] == 'S' && cbw[2] == 'B' && cbw[3] == 'C';
        // The command block starts at byte 15: INQUIRY with the EVPD bit set and page code 0.
        if (!signature || cbw[15] != kInquiry || (cbw[16] & 0x01) == 0 || cbw[17] != 0) {
            return false;
        }
        printd("Disk inquiry EVPD set and page 00.");
        // The tag is little-endian in bytes 4 to 7 and is echoed in the status block.
        const std::uint32_t tag =
            cbw[4] | (cbw[5] << 8) | (cbw[6] << 16) | (static_cast<std::uint32_t>(cbw[7]) << 24);
        device.setInquiry(kInquiryTaken, tag);
        // A completion counts the bytes that were NOT moved: 0 here says the whole command block went, and
        // the answers below give the request less what they wrote. The plain sizes 31, 4 and 13 would tell
        // the disk driver that nothing was sent or received.
        kudsquillon::DelayCompleteCommand(command, kIOReturnSuccess, 0);
        return true;
    }
    // The data and the status block are only written into buffers that hold them.
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    // The data stage gets four zero bytes: a page header whose page length is 0. A request of 36
    // bytes completes with 32 not moved.
    if (state == kInquiryTaken && buffer->getLength() >= 4 && reqCount >= 4) {
        const std::array<std::uint8_t, 4> none{};
        buffer->writeBytes(0, none.data(), none.size());
        device.setInquiry(kInquiryAnswered, device.inquiryTag());
        kudsquillon::DelayCompleteCommand(command, kIOReturnSuccess, reqCount - 4);
        return true;
    }
    if (state == kInquiryAnswered && buffer->getLength() >= kCswSize && reqCount >= kCswSize) {
        const std::uint32_t tag = device.inquiryTag();
        // The status block holds the signature, the echoed tag, a residue of 0 and status 0
        // (passed).
        const std::array<std::uint8_t, kCswSize> csw = {'U',
                                                        'S',
                                                        'B',
                                                        'S',
                                                        static_cast<std::uint8_t>(tag),
                                                        static_cast<std::uint8_t>(tag >> 8),
                                                        static_cast<std::uint8_t>(tag >> 16),
                                                        static_cast<std::uint8_t>(tag >> 24),
                                                        0,
                                                        0,
                                                        0,
                                                        0,
                                                        0};
        buffer->writeBytes(0, csw.data(), csw.size());
        // Back to idle, so the next INQUIRY is emulated again.
        device.setInquiry(kInquiryIdle, 0);
        kudsquillon::DelayCompleteCommand(command, kIOReturnSuccess, reqCount - kCswSize);
        return true;
    }
    // Every other command goes to the server as usual.
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Endpoint operations

IOReturn qn_uds_lanvio_controller::UIMAbortEndpoint(short functionNumber, short endpointNumber,
                                                    short direction) {
    const auto address = static_cast<USBDeviceAddress>(functionNumber);
    if (!isRootHubAddress(address)) {
        AddressedDevice found = kudsquillon::FindByAddress(address);
        if (!found.device) {
            return kIOUSBLinkErr;
        }
        if (!isUsbAudio(*found.device)) {
            printd("lanvioController:UIMAbortEndpoint delay300");
            // This sleep blocks the calling thread for 300 ms before the abort.
            IOSleep(300);
        }
    }
    return HandleEndpointAbort(functionNumber, endpointNumber, direction, false);
}

IOReturn qn_uds_lanvio_controller::HandleEndpointAbort(short functionAddress, short endpointNumber,
                                                       short direction, bool clearToggle) {
    const auto address = static_cast<USBDeviceAddress>(functionAddress);
    if (isRootHubAddress(address)) {
        if (endpointNumber != 0 && endpointNumber != 1) {
            printd("lanvioController::HandleEndpointAbort: bad params - endpNumber: %d", endpointNumber);
            return kIOReturnBadArgument;
        }
        return SimulateEDAbort(endpointNumber, direction);
    }
    AddressedDevice found = kudsquillon::FindByAddress(address);
    // An address on no bus counts as done, but a bus without the device reports a link error.
    if (!found.bus) {
        return kIOReturnSuccess;
    }
    if (!found.device) {
        return kIOUSBLinkErr;
    }
    USBDevice& device = *found.device;
    bool headWasOnWire = false;
    // The control queue is never aborted here.
    if (endpointNumber != 0) {
        kudsquillon::AbortQueue(device, endpointNumber, direction, headWasOnWire);
    }
    // Skipping the cancel also skips the clear-stall reset below.
    if (kudsquillon::specialProcessForTvAutoBulk_skipSendCancel(device)) {
        printd("skip send cancel ");
        return kIOReturnSuccess;
    }
    // Only a transfer that is on the wire has anything for the server to cancel.
    if (headWasOnWire) {
        kudsquillon::sendCancelUrb(*found.bus, found.devNO, EndpointAddress(endpointNumber, direction));
    }
    if (clearToggle) {
        // A command of the driver's own: it lives until its last stage comes back (freeCommandCompletion).
        auto own = std::make_unique<DriverCommand>();
        own->command = iokit::OSRef<IOUSBCommand>(IOUSBCommand::NewCommand());
        IOUSBCommand* reset = own->command.get();
        if (reset == nullptr) {
            return kIOReturnNoMemory;
        }
        // CLEAR_FEATURE(ENDPOINT_HALT) with the endpoint as recipient; wIndex carries the endpoint
        // address.
        own->request.bmRequestType = 2;
        own->request.bRequest = kUSBRqClearFeature;
        own->request.wValue = kUSBFeatureEndpointHalt;
        own->request.wIndex = EndpointAddress(endpointNumber, direction);
        reset->SetRequest(&own->request);
        reset->SetAddress(address);
        reset->SetEndpoint(0);
        reset->SetType(kUSBControl);
        reset->SetDirection(kUSBOut);
        // Setup and status only, with no data stage, which is why freeCommandCompletion expects
        // exactly two callbacks.
        reset->SetStage(kSetupSent | kStatusSent);
        reset->SetUSLCompletion(IOUSBCompletion{nullptr, &freeCommandCompletion, own.get()});
        // Only used in the log line below.
        const bool head = !device.queue(0, kUSBOut).head().has_value();
        printd("HandleEndpointAbort: do pipeReset epID=%02X cmd=%p isQueueHead:%d", own->request.wIndex,
               static_cast<void*>(reset), head ? 1 : 0);
        // From here the completion owns the record; returning early above lets unique_ptr free it
        // instead.
        static_cast<void>(own.release());  // freeCommandCompletion takes it back
        if (!kudsquillon::QueueAndSend(*found.bus, found.devNO, device, 0, kUSBOut, reset)) {
            kudsquillon::CompleteCommand(reset, kIOUSBLinkErr, 0);
        }
    }
    return kIOReturnSuccess;
}

void qn_uds_lanvio_controller::freeCommandCompletion(void* /*target*/, void* parameter, IOReturn /*status*/,
                                                     UInt32 /*remaining*/) {
    auto* own = static_cast<DriverCommand*>(parameter);
    if (own == nullptr) {
        return;
    }
    // The first callback is the setup stage and the second the status stage, after which the
    // record and its command go.
    ++own->stagesBack;
    if (own->stagesBack == 1) {
        return;  // the setup stage
    }
    if (own->stagesBack == 2) {
        std::unique_ptr<DriverCommand> done(own);  // the status stage: request and command go
        return;
    }
    printd("lanvio_UIM:freeCommandCompletion ERROR state");
}

IOReturn qn_uds_lanvio_controller::UIMDeleteEndpoint(short functionNumber, short endpointNumber,
                                                     short direction) {
    const auto address = static_cast<USBDeviceAddress>(functionNumber);
    if (isRootHubAddress(address)) {
        if (endpointNumber != 0 && endpointNumber != 1) {
            printd("lanvioController:UIMDeleteEndpoint bad params - endpNumber: %d", endpointNumber);
            return kIOReturnBadArgument;
        }
        return SimulateEDAbort(endpointNumber, direction);
    }
    AddressedDevice found = kudsquillon::FindByAddress(address);
    // Unlike an abort, a missing bus or device is not an error when deleting.
    if (!found.bus) {
        printd("UIMDeleteEndpoint: no bus %d, do nothing", address);
        return kIOReturnSuccess;
    }
    if (!found.device) {
        printd("UIMDeleteEndpoint: no dev %d, do nothing", address);
        return kIOReturnSuccess;
    }
    bool headWasOnWire = false;
    const std::vector<EpQueue> removed =
        found.device->queue(endpointNumber, direction).removeAll(runtime::NowMs(), headWasOnWire);
    for (const EpQueue& e : removed) {
        // Each removed command completes as aborted, with the count of bytes that were not
        // answered.
        kudsquillon::CompleteCommand(
            e.command, kIOReturnAborted,
            kudsquillon::CountNotAnswered(e.command, kudsquillon::getBufferLength(e.command)));
    }
    // A transfer left outstanding on a closed pipe would answer the next one opened on it.
    if (headWasOnWire && endpointNumber != 0 &&
        !kudsquillon::specialProcessForTvAutoBulk_skipSendCancel(*found.device)) {
        kudsquillon::sendCancelUrb(*found.bus, found.devNO, EndpointAddress(endpointNumber, direction));
    }
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_controller::UIMClearEndpointStall(short functionNumber, short endpointNumber,
                                                         short direction) {
    printd("lanvioController:UIMClearEndpointStall - epID %02X", EndpointAddress(endpointNumber, direction));
    // Clearing a stall is an abort that also queues the driver's own CLEAR_FEATURE reset.
    return HandleEndpointAbort(functionNumber, endpointNumber, direction, true);
}
