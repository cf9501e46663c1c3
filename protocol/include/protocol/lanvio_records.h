#pragma once
// The records the Lanvio bus driver exchanges with portavo through its I/O controls and its event reads: the
// server list, the device list, the driver events, the lock and request buffers, the version answer and the
// hand-over of a discovery datagram. The driver stand-in encodes them and the link decodes them, both here.
//
// An IPv4 address in these records is the four octets in dotted order (the bytes inet_addr gives).
// Decoders read only within the bytes the driver returned: a count, length or text that would run past them,
// or a negative one, ends the decoding at the last whole record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

using Ipv4Octets = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kBusListBufferSize = 1024;
inline constexpr std::size_t kDeviceListBufferSize = 16384;
inline constexpr std::size_t kDriverEventBufferSize = 4096;
inline constexpr std::size_t kDriverSmallBufferSize = 64;  // abort, version, build answers
inline constexpr std::size_t kUdpPacketBufferSize = 2048;
inline constexpr std::size_t kUdpPacketHeaderSize = 8;
inline constexpr std::size_t kLockBufferSize = 6;
inline constexpr std::size_t kRequestBufferSize = 6;
inline constexpr int kMaxBusListEntries = 64;

// Locations of a server in the bus list.
inline constexpr std::int8_t kLocationOtherSubnet = 0;
inline constexpr std::int8_t kLocationThisSubnet = 1;
inline constexpr std::int8_t kLocationOtherSubnetRouted = 2;
inline constexpr std::int8_t kLocationAddedByAddress = 3;

// --- server list
// ---------------------------------------------------------------------------------------------

struct BusListEntry {
    Ipv4Octets ipv4{};
    std::int8_t location = 0;
    std::string name;  // at most 127 bytes travel

    bool operator==(const BusListEntry&) const = default;
};

// The bytes a server list answer of these entries needs (its header and every record); an answer holds them
// all when this is at most kBusListBufferSize.
std::size_t BusListReplySize(std::span<const BusListEntry> entries);

// Writes the valid word, the count and the records into `out` (zero-filled first); records that no longer fit
// are left out. Returns the bytes used.
std::size_t EncodeBusListReply(std::span<const BusListEntry> entries, Bytes out);

struct BusListDecode {
    bool valid = false;                 // the first word was non-zero
    int count = 0;                      // the count byte, signed
    std::vector<BusListEntry> entries;  // at most 64, each whole within the bytes
};
BusListDecode DecodeBusListReply(ConstBytes returned);

// --- device list
// ---------------------------------------------------------------------------------------------

struct DeviceListEntry {
    std::int8_t devNo = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t lockType = 0;
    std::uint8_t lockCount = 0;
    std::string deviceClass;
    std::string holder;
    std::string manufacturer;
    std::string product;
    std::string serial;

    bool operator==(const DeviceListEntry&) const = default;
};

// Texts longer than 127 bytes are cut; the pair list is empty. Records that no longer fit are left out.
std::size_t EncodeDeviceListReply(std::span<const DeviceListEntry> entries, Bytes out);

struct DeviceListDecode {
    bool filled = false;  // byte 0 was non-zero
    int count = 0;        // the count byte, signed
    std::vector<DeviceListEntry> entries;
    bool complete = false;  // every counted record was read whole
};
DeviceListDecode DecodeDeviceListReply(ConstBytes returned);

// --- driver events
// -------------------------------------------------------------------------------------------

inline constexpr std::uint8_t UPDATE_DEVICE_LIST = 1;
inline constexpr std::uint8_t UPDATE_BUS_LIST = 2;
inline constexpr std::uint8_t UPDATE_IP = 3;
inline constexpr std::uint8_t OP_UBUS_REQUEST_TO_USE_DEVICE = 4;
inline constexpr std::uint8_t OP_UBUS_AUDIO_DATA = 5;
inline constexpr std::uint8_t OP_UBUS_ERROR_CODE_EVENT = 6;
inline constexpr std::int8_t kErrorConnectionLost = 1;

struct DriverEvent {
    std::uint8_t kind = 0;
    Ipv4Octets serverIpv4{};    // kinds 1, 4, 6 (sub-code 1)
    std::uint8_t command = 0;   // kind 4
    std::int8_t devNo = 0;      // kind 4
    Ipv4Octets otherIpv4{};     // kind 4
    std::string otherHostName;  // kind 4, without its NUL
    std::int8_t subCode = 0;    // kind 6

    bool operator==(const DriverEvent&) const = default;
};

std::vector<std::uint8_t> EncodeDriverEvent(const DriverEvent& event);
// The fields of the record's kind; none when the record is empty or a kind-4 name runs past the bytes.
std::optional<DriverEvent> DecodeDriverEvent(ConstBytes returned);

// --- small buffers
// -------------------------------------------------------------------------------------------

struct LockBuffer {
    std::uint8_t devNo = 0;
    std::uint32_t seconds = 0;
    std::uint8_t lockType = 0;
};
std::array<std::uint8_t, kLockBufferSize> EncodeLockBuffer(const LockBuffer& lock);
LockBuffer DecodeLockBuffer(std::span<const std::uint8_t, kLockBufferSize> bytes);

struct RequestBuffer {
    std::uint8_t devNo = 0;
    std::uint8_t command = 0;
    Ipv4Octets otherIpv4{};
};
std::array<std::uint8_t, kRequestBufferSize> EncodeRequestBuffer(const RequestBuffer& request);
RequestBuffer DecodeRequestBuffer(std::span<const std::uint8_t, kRequestBufferSize> bytes);

// The version answer: a non-zero first word and the three numbers at 4, 5 and 6.
void EncodeVersionAnswer(std::uint8_t a, std::uint8_t b, std::uint8_t c, Bytes out);

// The hand-over of a discovery datagram: sender, LE32 length, the datagram. Returns the bytes used, 0 when
// it does not fit.
std::size_t EncodeUdpPacket(Ipv4Octets sender, ConstBytes datagram, Bytes out);
struct UdpPacket {
    Ipv4Octets sender{};
    ConstBytes datagram;  // points into the input
};
// None when the length word is beyond the bytes given.
std::optional<UdpPacket> DecodeUdpPacket(ConstBytes bytes);

}  // namespace protocol
