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

IOReturn WriteToRegisteredPrinter(UInt16 vendorId, UInt16 productId, const std::string& serial,
                                  std::span<const UInt8> data, UInt32& taken) {
    taken = 0;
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
        UsbClient client(device);
        if (!client.Opened()) {
            busy = true;
            continue;
        }
        const UsbTransferResult r = client.Write(*out, data, kNoDataTimeoutMs, kCompletionTimeoutMs);
        const auto left = std::min<std::size_t>(r.remaining, data.size());
        taken = static_cast<UInt32>(data.size() - left);
        if (r.status != kIOReturnSuccess) {
            taken = 0;
        }
        return r.status;
    }
    return busy ? kIOReturnExclusiveAccess : kIOReturnNotFound;
}

}  // namespace iokit
