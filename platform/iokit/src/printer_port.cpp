#include "iokit/printer_port.h"

#include <algorithm>
#include <variant>

#include "iokit/IOService.h"
#include "iokit/usb_client.h"
#include "iokit/usb_device.h"

namespace iokit {

namespace {

constexpr UInt8 kPrinterClass = 7;
// A printer that takes nothing for this long has stopped; a piece of a job must be done within the longer.
constexpr UInt32 kNoDataTimeoutMs = 5000;
constexpr UInt32 kCompletionTimeoutMs = 30000;
constexpr UInt32 kCompletionGraceMs = 10000;

bool SerialIs(IOService* device, const std::string& serial) {
    const auto value = device->getPropertyValue("USB Serial Number");
    if (!value) {
        return serial.empty();
    }
    return std::holds_alternative<std::string>(*value) && std::get<std::string>(*value) == serial;
}

}  // namespace

std::optional<UInt8> PrinterOutEndpoint(std::span<const UInt8> configuration) {
    bool inPrinter = false;
    for (const USBDescriptorView& d : WalkDescriptors(configuration)) {
        if (d.type == kUSBInterfaceDesc && d.bytes.size() >= 9) {
            inPrinter = d.bytes[5] == kPrinterClass;
        } else if (inPrinter && d.type == kUSBEndpointDesc && d.bytes.size() >= 7 &&
                   (d.bytes[3] & 0x03) == kUSBBulk && (d.bytes[2] & 0x80) == 0) {
            return static_cast<UInt8>(d.bytes[2] & 0x0F);
        }
    }
    return std::nullopt;
}

PrinterOutput::PrinterOutput() = default;
PrinterOutput::~PrinterOutput() = default;

IOReturn PrinterOutput::Open(UInt16 vendorId, UInt16 productId, const std::string& serial) {
    client_.reset();
    OSRef<OSDictionary> matching(IOService::serviceMatching("IOUSBDevice"));
    matching->setValue("idVendor", OSNumberValue{vendorId, 16});
    matching->setValue("idProduct", OSNumberValue{productId, 16});
    OSRef<OSIterator> it(IOService::getMatchingServices(matching.get()));
    if (!it) {
        return kIOReturnNotFound;
    }
    bool busy = false;
    while (OSObject* o = it->getNextObject()) {
        auto* device = dynamic_cast<IOUSBDevice*>(o);
        if (device == nullptr || dynamic_cast<IOUSBRootHubDevice*>(o) != nullptr ||
            !SerialIs(device, serial)) {
            continue;
        }
        const std::optional<UInt8> out = PrinterOutEndpoint(device->GetFullConfigurationDescriptor(0));
        if (!out) {
            continue;
        }
        auto client = std::make_unique<UsbClient>(device);
        if (!client->Opened()) {
            busy = true;
            continue;
        }
        client_ = std::move(client);
        endpoint_ = *out;
        vendorId_ = vendorId;
        productId_ = productId;
        serial_ = serial;
        ++opens_;
        return kIOReturnSuccess;
    }
    return busy ? kIOReturnExclusiveAccess : kIOReturnNotFound;
}

IOReturn PrinterOutput::Write(UInt16 vendorId, UInt16 productId, const std::string& serial,
                              std::span<const UInt8> data, UInt32& taken) {
    taken = 0;
    if (failed_) {
        return kIOReturnAborted;
    }
    if (!client_ || vendorId != vendorId_ || productId != productId_ || serial != serial_) {
        if (const IOReturn opened = Open(vendorId, productId, serial); opened != kIOReturnSuccess) {
            failed_ = true;
            return opened;
        }
    }
    // Written asynchronously and waited for, as that says what the printer took (a synchronous write does
    // not); the driver ends the transfer by its completion time-out, the wait's bound only guards that.
    const std::shared_ptr<UsbPendingTransfer> t =
        client_->WriteAsync(endpoint_, data, kNoDataTimeoutMs, kCompletionTimeoutMs);
    if (!t->Wait(kCompletionTimeoutMs + kCompletionGraceMs)) {
        failed_ = true;
        return kIOReturnTimeout;
    }
    const UsbTransferResult r = t->Result();
    const auto left = std::min<std::size_t>(r.remaining, data.size());
    taken = static_cast<UInt32>(data.size() - left);
    if (r.status != kIOReturnSuccess) {
        taken = 0;
    }
    // A printer that took less has a gap after what it took: nothing more of this stream may follow.
    failed_ = r.status != kIOReturnSuccess || taken < data.size();
    return r.status;
}

}  // namespace iokit
