#pragma once
// Discovery datagrams of the device server (UDP port 7443, and the probe over TCP port 7305): the probe, the
// server record of replies and announcements, the boot-up notice, and the form in which a record is handed on to
// the Windows bus driver.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

inline constexpr std::uint16_t kDiscoveryPort = 7443;
inline constexpr std::uint16_t kConfigTcpPort = 7305;
inline constexpr std::uint16_t kBusTcpPort = 20005;

inline constexpr std::size_t kProbeSize = 53;
inline constexpr std::size_t kTimeBlockSize = 28;
inline constexpr std::size_t kReplySize = 173;
inline constexpr std::size_t kBootUpForwardSize = 7;

inline constexpr std::string_view kProbeTag = "WHERE ARE YOU MV417";
inline constexpr std::string_view kReplyTag = "THIS IS MV417";
inline constexpr std::string_view kAnnounceTag = "QANNOU";
inline constexpr std::string_view kBootUpTag = "QBOOTUP";

using MacAddress = std::array<std::uint8_t, 6>;
// The 6-character identity that addresses configuration requests; no terminating zero on the wire.
using ServerIdentify = std::array<std::uint8_t, 6>;

// The sender's local date and time when a probe batch was built.
struct ProbeTimeBlock {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t sum = 0;  // as carried; Make() sets it to the sum of the six values

    static ProbeTimeBlock Make(int year, int month, int day, int hour, int minute, int second);
    bool operator==(const ProbeTimeBlock&) const = default;
};

std::array<std::uint8_t, kTimeBlockSize> EncodeTimeBlock(const ProbeTimeBlock& block);
ProbeTimeBlock DecodeTimeBlock(std::span<const std::uint8_t, kTimeBlockSize> bytes);

struct DiscoveryProbe {
    MacAddress mac{};
    ProbeTimeBlock time{};
    bool operator==(const DiscoveryProbe&) const = default;
};

std::array<std::uint8_t, kProbeSize> EncodeProbe(const DiscoveryProbe& probe);
// A probe is exactly 53 bytes beginning with its tag; anything else is not one.
std::optional<DiscoveryProbe> DecodeProbe(ConstBytes datagram);

// Field offsets of the 173-byte server record.
namespace reply_offset {
inline constexpr std::size_t kTag = 0;
inline constexpr std::size_t kMac = 13;
inline constexpr std::size_t kName = 19;
inline constexpr std::size_t kModel = 35;
inline constexpr std::size_t kDescription = 55;
inline constexpr std::size_t kFirmware = 87;
inline constexpr std::size_t kConfigdVersion = 95;
inline constexpr std::size_t kServerId = 99;
inline constexpr std::size_t kNetworkType = 105;
inline constexpr std::size_t kSoftwareBus = 109;
inline constexpr std::size_t kConfigdType = 113;
inline constexpr std::size_t kUsbPorts = 117;
inline constexpr std::size_t kStorageMode = 121;
inline constexpr std::size_t kSenderIpv4 = 125;
inline constexpr std::size_t kRest = 129;
}  // namespace reply_offset

// The server record of replies ("THIS IS MV417") and announcements ("QANNOU"). Every byte is kept, so a record
// decodes and encodes back to the same 173 bytes.
struct DiscoveryReply {
    FixedText<13> tag{};
    MacAddress mac{};
    FixedText<16> name{};
    FixedText<20> model{};
    FixedText<32> description{};
    FixedText<8> firmware{};
    FixedText<4> configdVersion{};
    ServerIdentify serverId{};
    std::int32_t networkType = 0;
    std::int32_t softwareBus = 0;
    std::int32_t configdType = 0;
    std::int32_t usbPorts = 0;
    std::int32_t storageMode = 0;
    std::array<std::uint8_t, 4> senderIpv4{};  // network byte order, as on the wire
    std::array<std::uint8_t, 44> rest{};

    bool operator==(const DiscoveryReply&) const = default;
};

std::array<std::uint8_t, kReplySize> EncodeReply(const DiscoveryReply& reply);
DiscoveryReply DecodeReply(std::span<const std::uint8_t, kReplySize> bytes);

// What the search thread of the Windows utility makes of a datagram on port 7443. The tag is looked for as text
// anywhere before the first zero byte: "QBOOTUP" first, then "QANNOU" (any length), then "THIS IS MV417", which
// counts only when the datagram is exactly 173 bytes long.
enum class DatagramKind { Other, BootUp, Announcement, Reply };
DatagramKind ClassifyDatagram(ConstBytes datagram);

// A reply, or an announcement of at least 173 bytes, is a full server record (its first 173 bytes); a shorter
// announcement and a boot-up notice are notices only.
bool IsServerRecord(DatagramKind kind, std::size_t length);

// The 173-byte form in which an accepted record is handed to the Windows bus driver: "QANNOU", the bus port
// 20005 little-endian, five zero bytes, bytes 13..124 of the record unchanged, then 48 zero bytes.
std::array<std::uint8_t, kReplySize> MakeForwardedAnnouncement(std::span<const std::uint8_t, kReplySize> record);
// A short announcement goes on as its own bytes 0..124 (zero beyond its length) followed by 48 zero bytes.
std::array<std::uint8_t, kReplySize> MakeShortAnnouncementForward(ConstBytes announcement);

// The receiver rule of the Mac driver: the first six bytes are exactly "QANNOU", or the first seven "QBOOTUP".
enum class MacDatagramKind { Other, Announcement, BootUp };
MacDatagramKind ClassifyMacDatagram(ConstBytes datagram);
// The zero-terminated text at offset 19 of a boot-up notice, bounded by the datagram (empty when it is shorter).
std::string BootUpText(ConstBytes notice);
// A boot-up notice of `length` bytes (at least 20): "QBOOTUP", zero bytes, and `text` zero-terminated at offset 19,
// cut to fit.
std::vector<std::uint8_t> EncodeBootUpNotice(std::string_view text, std::size_t length);

}  // namespace protocol
