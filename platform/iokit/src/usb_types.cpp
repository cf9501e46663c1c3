/*
 * Converts USB setup packets and descriptors between their structs and the little-endian byte
 * layout they take on the wire. Encoders append fields in wire order, writing every 16-bit field
 * through PutLe16, and decoders check a minimum length and type before reading fixed offsets
 * through Le16. WalkDescriptors splits a configuration blob into length-prefixed views, and
 * FindEndpoints and FindInterfaces filter those views by type. String descriptors widen each char
 * to a 16-bit unit, and decoding keeps only the low byte of each unit.
 */
#include "iokit/usb_types.h"

#include <algorithm>

namespace {

// Low byte first: 0x1234 appends 0x34 and then 0x12.
void PutLe16(std::vector<UInt8>& out, UInt16 v) {
    out.push_back(static_cast<UInt8>(v & 0xFF));
    out.push_back(static_cast<UInt8>(v >> 8));
}

// The caller must make sure that at + 1 is inside b, because the index is not checked here.
UInt16 Le16(std::span<const UInt8> b, std::size_t at) {
    return static_cast<UInt16>(b[at] | (b[at + 1] << 8));
}

}  // namespace

// Always yields 8 bytes: two single bytes, then three 16-bit fields.
std::vector<UInt8> EncodeSetupPacket(const IOUSBDevRequest& r) {
    std::vector<UInt8> out{r.bmRequestType, r.bRequest};
    PutLe16(out, r.wValue);
    PutLe16(out, r.wIndex);
    PutLe16(out, r.wLength);
    return out;
}

// Yields 18 bytes: 2 + 2 (bcdUSB) + 4 + 6 (three 16-bit fields) + 4.
std::vector<UInt8> EncodeDeviceDescriptor(const IOUSBDeviceDescriptor& d) {
    std::vector<UInt8> out{d.bLength, d.bDescriptorType};
    PutLe16(out, d.bcdUSB);
    out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    PutLe16(out, d.idVendor);
    PutLe16(out, d.idProduct);
    PutLe16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

std::optional<IOUSBDeviceDescriptor> DecodeDeviceDescriptor(std::span<const UInt8> b) {
    // The fixed-offset reads below go up to index 17, and bytes beyond the ones read are ignored.
    if (b.size() < kUSBDeviceDescriptorSize) {
        return std::nullopt;
    }
    IOUSBDeviceDescriptor d;
    d.bLength = b[0];
    d.bDescriptorType = b[1];
    d.bcdUSB = Le16(b, 2);
    d.bDeviceClass = b[4];
    d.bDeviceSubClass = b[5];
    d.bDeviceProtocol = b[6];
    d.bMaxPacketSize0 = b[7];
    d.idVendor = Le16(b, 8);
    d.idProduct = Le16(b, 10);
    d.bcdDevice = Le16(b, 12);
    d.iManufacturer = b[14];
    d.iProduct = b[15];
    d.iSerialNumber = b[16];
    d.bNumConfigurations = b[17];
    return d;
}

std::vector<UInt8> EncodeHubDescriptor(const IOUSBHubDescriptor& d) {
    // The port flags take one bit per port and one reserved bit 0, rounded up to whole bytes, each list.
    const std::size_t flagBytes = std::min<std::size_t>((d.numPorts + 1u + 7u) / 8u, 8);
    // With numPorts 7, flagBytes is (7 + 1 + 7) / 8 = 1; with numPorts 8 it is 2; the cap of 8
    // limits each flag list that is read.
    std::vector<UInt8> out{d.length, d.hubType, d.numPorts};
    PutLe16(out, d.characteristics);
    out.push_back(d.powerOnToGood);
    out.push_back(d.hubCurrent);
    out.insert(out.end(), d.removablePortFlags, d.removablePortFlags + flagBytes);
    out.insert(out.end(), d.pwrCtlPortFlags, d.pwrCtlPortFlags + flagBytes);
    // A declared length shorter than the built bytes cuts off trailing fields, so the output never
    // exceeds d.length.
    out.resize(std::min<std::size_t>(out.size(), d.length));
    return out;
}

std::optional<IOUSBHubDescriptor> DecodeHubDescriptor(std::span<const UInt8> b) {
    if (b.size() < 7 || b[0] < 7 || b[1] != kUSBHUBDesc) {
        return std::nullopt;
    }
    IOUSBHubDescriptor d;
    d.length = b[0];
    d.hubType = b[1];
    d.numPorts = b[2];
    d.characteristics = Le16(b, 3);
    d.powerOnToGood = b[5];
    d.hubCurrent = b[6];
    // Flag bytes past either the buffer's end or the declared length are not copied and keep
    // whatever d was built with.
    const std::size_t end = std::min<std::size_t>(b.size(), b[0]);
    const std::size_t flagBytes = std::min<std::size_t>((d.numPorts + 1u + 7u) / 8u, 8);
    for (std::size_t i = 0; i < flagBytes && 7 + i < end; ++i) {
        d.removablePortFlags[i] = b[7 + i];
    }
    // The power-control flags start after the full removable list, at 7 + flagBytes, even when the
    // removable list itself was cut short.
    for (std::size_t i = 0; i < flagBytes && 7 + flagBytes + i < end; ++i) {
        d.pwrCtlPortFlags[i] = b[7 + flagBytes + i];
    }
    return d;
}

// Always 4 bytes: the status flags, then the change flags.
std::vector<UInt8> EncodeHubStatus(const IOUSBHubStatus& s) {
    std::vector<UInt8> out;
    PutLe16(out, s.statusFlags);
    PutLe16(out, s.changeFlags);
    return out;
}

std::optional<IOUSBConfigurationDescriptor> DecodeConfigurationDescriptor(std::span<const UInt8> b) {
    // Only the 9-byte header is decoded, and b[0] is not compared with 9.
    if (b.size() < 9 || b[1] != kUSBConfDesc) {
        return std::nullopt;
    }
    IOUSBConfigurationDescriptor c;
    c.bLength = b[0];
    c.bDescriptorType = b[1];
    c.wTotalLength = Le16(b, 2);
    c.bNumInterfaces = b[4];
    c.bConfigurationValue = b[5];
    c.iConfiguration = b[6];
    c.bmAttributes = b[7];
    c.MaxPower = b[8];
    return c;
}

std::vector<USBDescriptorView> WalkDescriptors(std::span<const UInt8> configuration) {
    std::vector<USBDescriptorView> out;
    std::size_t at = 0;
    // Each step needs at least the length and type bytes.
    while (at + 2 <= configuration.size()) {
        const std::size_t length = configuration[at];
        // A length below 2 would never advance, and one past the end would overrun, so the walk
        // stops and returns the views found so far. For example, a 9-byte header followed by a
        // 7-byte endpoint yields two views.
        if (length < 2 || at + length > configuration.size()) {
            break;
        }
        out.push_back({configuration[at + 1], configuration.subspan(at, length)});
        at += length;
    }
    return out;
}

std::vector<IOUSBEndpointDescriptor> FindEndpoints(std::span<const UInt8> configuration) {
    std::vector<IOUSBEndpointDescriptor> out;
    for (const USBDescriptorView& v : WalkDescriptors(configuration)) {
        if (v.type == kUSBEndpointDesc && v.bytes.size() >= 7) {
            // Endpoint fields sit at offsets 2, 3, 4–5 (16-bit) and 6.
            out.push_back({v.bytes[2], v.bytes[3], Le16(v.bytes, 4), v.bytes[6]});
        }
    }
    return out;
}

std::vector<IOUSBInterfaceDescriptor> FindInterfaces(std::span<const UInt8> configuration) {
    std::vector<IOUSBInterfaceDescriptor> out;
    for (const USBDescriptorView& v : WalkDescriptors(configuration)) {
        if (v.type == kUSBInterfaceDesc && v.bytes.size() >= 9) {
            // Takes bytes 2 through 7 of an interface view.
            out.push_back({v.bytes[2], v.bytes[3], v.bytes[4], v.bytes[5], v.bytes[6], v.bytes[7]});
        }
    }
    return out;
}

std::vector<UInt8> EncodeStringDescriptor(std::string_view text) {
    // At 126 chars the length byte is 2 * 126 + 2 = 254, which still fits in a UInt8.
    const std::size_t n = std::min<std::size_t>(text.size(), 126);
    std::vector<UInt8> out{static_cast<UInt8>(2 * n + 2), kUSBStringDesc};
    for (std::size_t i = 0; i < n; ++i) {
        // "A" becomes 0x41, 0x00, and only the char's low byte survives.
        PutLe16(out, static_cast<UInt8>(text[i]));
    }
    return out;
}

std::optional<std::string> DecodeStringDescriptor(std::span<const UInt8> b) {
    // The declared length must be even, at least 2, and within b.
    if (b.size() < 2 || b[1] != kUSBStringDesc || b[0] < 2 || b[0] > b.size() || (b[0] % 2) != 0) {
        return std::nullopt;
    }
    std::string text;
    // A length of 6 reads units at offsets 2 and 4, giving two chars, and the high bytes are
    // dropped.
    for (std::size_t at = 2; at + 1 < b[0]; at += 2) {
        text.push_back(static_cast<char>(b[at]));
    }
    return text;
}
