#include "sim/usb_descriptors.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "usb_functions.h"

namespace sim {

namespace {

constexpr std::uint8_t kTypeDevice = 1;
constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::size_t kConfigurationSize = 9;
constexpr std::size_t kInterfaceSize = 9;
constexpr std::size_t kEndpointSize = 7;

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kIsochronous = 1;

struct Endpoint {
    bool in;
    std::uint8_t attributes;
    std::uint16_t maxPacket;
    std::uint8_t interval;
};

// What each kind of interface needs to move its data, at high speed. Audio streaming gets only its
// isochronous OUT endpoint here; the audio function brings its class-specific descriptors with it.
std::vector<Endpoint> EndpointsFor(const UsbInterfaceConfig& i) {
    const Endpoint bulkOut{false, kBulk, 512, 0};
    const Endpoint bulkIn{true, kBulk, 512, 0};
    const Endpoint notify{true, kInterrupt, 8, 4};
    switch (i.interfaceClass) {
        case 0x01:  // audio
            if (i.subclass == 0x02) {
                return {Endpoint{false, kIsochronous, 192, 1}};
            }
            return {};
        case 0x02:  // communications: notifications only; its data interface carries the bulk pair
            return {Endpoint{true, kInterrupt, 16, 4}};
        case 0x03:  // HID
            return {notify};
        case 0x06:  // still image
        case 0xFF:  // vendor specific, as most scanners are
            return {bulkOut, bulkIn, notify};
        default:  // printer, mass storage, data and the rest
            return {bulkOut, bulkIn};
    }
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

std::array<std::uint8_t, kDeviceDescriptorSize> DeviceDescriptorOf(const DeviceConfig& d) {
    std::array<std::uint8_t, kDeviceDescriptorSize> out{};
    if (d.deviceDescriptor.size() == out.size()) {
        std::copy(d.deviceDescriptor.begin(), d.deviceDescriptor.end(), out.begin());
        return out;
    }
    const protocol::Bytes b(out);
    b[0] = kDeviceDescriptorSize;
    b[1] = kTypeDevice;
    protocol::PutLE16(b, 2, d.bcdUsb);
    b[4] = d.deviceClass;
    b[5] = d.deviceSubclass;
    b[6] = d.deviceProtocol;
    b[7] = 64;  // bMaxPacketSize0
    protocol::PutLE16(b, 8, d.vendorId);
    protocol::PutLE16(b, 10, d.productId);
    protocol::PutLE16(b, 12, d.bcdDevice);
    // String indexes 1, 2, 3 for the strings the device has; 0 for those it has not.
    b[14] = d.manufacturer.empty() ? 0 : 1;
    b[15] = d.product.empty() ? 0 : 2;
    b[16] = d.serial.empty() ? 0 : 3;
    b[17] = 1;  // bNumConfigurations
    return out;
}

std::vector<std::uint8_t> ConfigurationDescriptorOf(const DeviceConfig& d) {
    if (!d.configDescriptor.empty()) {
        return d.configDescriptor;
    }
    if (d.function == "audio") {
        return AudioConfigurationDescriptor(d);  // its class-specific descriptors say what it plays
    }
    std::vector<std::uint8_t> out = {kConfigurationSize,
                                     kTypeConfiguration,
                                     0,
                                     0,
                                     static_cast<std::uint8_t>(d.interfaces.size()),
                                     1,     // bConfigurationValue
                                     0,     // iConfiguration
                                     0xC0,  // self-powered
                                     50};   // 100 mA
    std::uint8_t nextOut = 1;
    std::uint8_t nextIn = 1;
    for (std::size_t n = 0; n < d.interfaces.size(); ++n) {
        const UsbInterfaceConfig& i = d.interfaces[n];
        const std::vector<Endpoint> endpoints = EndpointsFor(i);
        out.insert(out.end(), {kInterfaceSize, kTypeInterface, static_cast<std::uint8_t>(n), 0,
                               static_cast<std::uint8_t>(endpoints.size()), i.interfaceClass, i.subclass,
                               i.protocol, 0});
        for (const Endpoint& e : endpoints) {
            // Endpoint numbers run on per direction across the interfaces; 15 is the last there is.
            std::uint8_t& next = e.in ? nextIn : nextOut;
            const std::uint8_t number = std::min<std::uint8_t>(next++, 15);
            out.insert(out.end(), {kEndpointSize, kTypeEndpoint,
                                   static_cast<std::uint8_t>((e.in ? 0x80 : 0x00) | number), e.attributes});
            Put16(out, e.maxPacket);
            out.push_back(e.interval);
        }
    }
    protocol::PutLE16(out, 2, static_cast<std::uint16_t>(out.size()));
    return out;
}

std::vector<std::uint8_t> InterfaceClassesOf(std::span<const std::uint8_t> configuration) {
    std::vector<std::uint8_t> classes;
    std::size_t at = 0;
    while (at + 2 <= configuration.size()) {
        const std::size_t length = configuration[at];
        if (length == 0 || length > configuration.size() - at) {
            break;
        }
        if (configuration[at + 1] == kTypeInterface && length >= kInterfaceSize) {
            classes.push_back(configuration[at + 5]);
        }
        at += length;
    }
    return classes;
}

}  // namespace sim
