// Descriptor parsing: the device, configuration, hub and string descriptors a device server hands over for a
// device. It stops the run when a walk hands out a descriptor outside the configuration or shorter than its
// header, or a decoded descriptor does not survive its own encoding.

#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "iokit/usb_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const UInt8> bytes(data, size);

    if (const auto device = DecodeDeviceDescriptor(bytes)) {
        const auto again = DecodeDeviceDescriptor(EncodeDeviceDescriptor(*device));
        FUZZ_CHECK(again && again->idVendor == device->idVendor && again->idProduct == device->idProduct &&
                       again->bcdUSB == device->bcdUSB &&
                       again->bNumConfigurations == device->bNumConfigurations,
                   "a device descriptor does not survive its encoding");
    }
    (void)DecodeConfigurationDescriptor(bytes);
    if (const auto hub = DecodeHubDescriptor(bytes)) {
        const auto again = DecodeHubDescriptor(EncodeHubDescriptor(*hub));
        FUZZ_CHECK(
            again && again->numPorts == hub->numPorts && again->characteristics == hub->characteristics,
            "a hub descriptor does not survive its encoding");
    }
    if (const auto text = DecodeStringDescriptor(bytes)) {
        FUZZ_CHECK(text->size() * 2 + 2 <= size, "a string longer than its descriptor");
    }

    std::size_t walked = 0;
    for (const USBDescriptorView& d : WalkDescriptors(bytes)) {
        FUZZ_CHECK(d.bytes.size() >= 2, "a descriptor shorter than its header");
        FUZZ_CHECK(
            d.bytes.data() >= bytes.data() && d.bytes.data() + d.bytes.size() <= bytes.data() + bytes.size(),
            "a descriptor outside its configuration");
        walked += d.bytes.size();
    }
    FUZZ_CHECK(walked <= size, "descriptors overlap");
    (void)FindEndpoints(bytes);
    (void)FindInterfaces(bytes);
    return 0;
}
