/*
 * Builds and reads discovery datagrams: the probe, which carries a MAC and a summed time block,
 * the fixed-size server reply, announcements and boot-up notices. Probe and reply use fixed
 * offsets. ClassifyDatagram and ClassifyMacDatagram sort incoming datagrams by their tag text. The
 * forward helpers turn a server record or short announcement into a reply-sized announcement that
 * keeps its identifying bytes. Boot-up notices carry text from a fixed offset, ending at a zero
 * byte.
 */
#include "protocol/discovery.h"

#include <algorithm>

namespace protocol {

namespace {

constexpr std::size_t kProbeMacOffset = 19;
constexpr std::size_t kProbeTimeOffset = 25;
constexpr std::size_t kForwardKeep = reply_offset::kSenderIpv4;  // bytes 13..124 travel unchanged
constexpr std::size_t kBootUpTextOffset = 19;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    // This is a view over the characters with no terminating zero, and the string must outlive it.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ProbeTimeBlock ProbeTimeBlock::Make(int year, int month, int day, int hour, int minute, int second) {
    ProbeTimeBlock b{year, month, day, hour, minute, second, 0};
    // The sum is a plain total of the six fields; Make(1, 2, 3, 4, 5, 6), for example, has sum 21,
    // and no ranges are checked.
    b.sum = year + month + day + hour + minute + second;
    return b;
}

std::array<std::uint8_t, kTimeBlockSize> EncodeTimeBlock(const ProbeTimeBlock& block) {
    std::array<std::uint8_t, kTimeBlockSize> out{};
    const int values[] = {block.year, block.month, block.day, block.hour, block.minute, block.second};
    for (std::size_t i = 0; i < 6; ++i) {
        // Each value travels as 16 bits in the low half of its 4-byte slot.
        PutLE16(out, i * 4, static_cast<std::uint16_t>(values[i]));
    }
    // The sum keeps a full 32 bits at offset 24, right after the six slots.
    PutLE32(out, 24, static_cast<std::uint32_t>(block.sum));
    return out;
}

ProbeTimeBlock DecodeTimeBlock(std::span<const std::uint8_t, kTimeBlockSize> bytes) {
    ProbeTimeBlock b;
    // Only the low 16 bits of each slot are read, and the stored sum is not compared with the
    // fields.
    b.year = GetLE16(bytes, 0);
    b.month = GetLE16(bytes, 4);
    b.day = GetLE16(bytes, 8);
    b.hour = GetLE16(bytes, 12);
    b.minute = GetLE16(bytes, 16);
    b.second = GetLE16(bytes, 20);
    b.sum = GetLE32Signed(bytes, 24);
    return b;
}

std::array<std::uint8_t, kProbeSize> EncodeProbe(const DiscoveryProbe& probe) {
    std::array<std::uint8_t, kProbeSize> out{};
    // The tag goes at 0, the MAC at 19 and the time block at 25; bytes in between stay zero.
    PutBytes(out, 0, AsBytes(kProbeTag));
    PutBytes(out, kProbeMacOffset, probe.mac);
    PutBytes(out, kProbeTimeOffset, EncodeTimeBlock(probe.time));
    return out;
}

std::optional<DiscoveryProbe> DecodeProbe(ConstBytes datagram) {
    // Both the exact size and the leading tag are required.
    if (datagram.size() != kProbeSize || !StartsWithText(datagram, kProbeTag)) {
        return std::nullopt;
    }
    DiscoveryProbe p;
    GetBytes(datagram, kProbeMacOffset, p.mac);
    p.time = DecodeTimeBlock(datagram.subspan<kProbeTimeOffset, kTimeBlockSize>());
    return p;
}

std::array<std::uint8_t, kReplySize> EncodeReply(const DiscoveryReply& r) {
    using namespace reply_offset;
    std::array<std::uint8_t, kReplySize> out{};
    PutText(out, kTag, r.tag);
    PutBytes(out, kMac, r.mac);
    PutText(out, kName, r.name);
    PutText(out, kModel, r.model);
    PutText(out, kDescription, r.description);
    PutText(out, kFirmware, r.firmware);
    PutText(out, kConfigdVersion, r.configdVersion);
    PutBytes(out, kServerId, r.serverId);
    PutLE32(out, kNetworkType, static_cast<std::uint32_t>(r.networkType));
    PutLE32(out, kSoftwareBus, static_cast<std::uint32_t>(r.softwareBus));
    PutLE32(out, kConfigdType, static_cast<std::uint32_t>(r.configdType));
    PutLE32(out, kUsbPorts, static_cast<std::uint32_t>(r.usbPorts));
    PutLE32(out, kStorageMode, static_cast<std::uint32_t>(r.storageMode));
    PutBytes(out, kSenderIpv4, r.senderIpv4);
    PutBytes(out, kRest, r.rest);
    return out;
}

DiscoveryReply DecodeReply(std::span<const std::uint8_t, kReplySize> b) {
    using namespace reply_offset;
    DiscoveryReply r;
    GetText(b, kTag, r.tag);
    GetBytes(b, kMac, r.mac);
    GetText(b, kName, r.name);
    GetText(b, kModel, r.model);
    GetText(b, kDescription, r.description);
    GetText(b, kFirmware, r.firmware);
    GetText(b, kConfigdVersion, r.configdVersion);
    GetBytes(b, kServerId, r.serverId);
    r.networkType = GetLE32Signed(b, kNetworkType);
    r.softwareBus = GetLE32Signed(b, kSoftwareBus);
    r.configdType = GetLE32Signed(b, kConfigdType);
    r.usbPorts = GetLE32Signed(b, kUsbPorts);
    r.storageMode = GetLE32Signed(b, kStorageMode);
    GetBytes(b, kSenderIpv4, r.senderIpv4);
    GetBytes(b, kRest, r.rest);
    return r;
}

DatagramKind ClassifyDatagram(ConstBytes datagram) {
    // Boot-up is tested before announcement and announcement before reply, so a datagram matching
    // more than one tag takes the first. Only a reply also needs a set size.
    if (ContainsTextBeforeZero(datagram, kBootUpTag)) {
        return DatagramKind::BootUp;
    }
    if (ContainsTextBeforeZero(datagram, kAnnounceTag)) {
        return DatagramKind::Announcement;
    }
    if (datagram.size() == kReplySize && ContainsTextBeforeZero(datagram, kReplyTag)) {
        return DatagramKind::Reply;
    }
    return DatagramKind::Other;
}

bool IsServerRecord(DatagramKind kind, std::size_t length) {
    // An announcement may be longer than a reply record, but never shorter.
    return (kind == DatagramKind::Reply && length == kReplySize) ||
           (kind == DatagramKind::Announcement && length >= kReplySize);
}

std::array<std::uint8_t, kReplySize> MakeForwardedAnnouncement(std::span<const std::uint8_t, kReplySize> record) {
    std::array<std::uint8_t, kReplySize> out{};
    PutBytes(out, 0, AsBytes(kAnnounceTag));
    // The 16-bit bus TCP port goes right after the announce tag, followed by the record from its
    // MAC up to the sender IPv4. The sender address and the bytes after it stay zero.
    PutLE16(out, kAnnounceTag.size(), kBusTcpPort);
    PutBytes(out, reply_offset::kMac, record.subspan(reply_offset::kMac, kForwardKeep - reply_offset::kMac));
    return out;
}

std::array<std::uint8_t, kReplySize> MakeShortAnnouncementForward(ConstBytes announcement) {
    std::array<std::uint8_t, kReplySize> out{};
    // Copied verbatim, tag included; a short announcement leaves zeros after its end.
    const std::size_t n = std::min(announcement.size(), kForwardKeep);
    PutBytes(out, 0, announcement.first(n));
    return out;
}

MacDatagramKind ClassifyMacDatagram(ConstBytes datagram) {
    // These are prefix tests, unlike ClassifyDatagram's, and announcement is tried before boot-up.
    if (StartsWithText(datagram, kAnnounceTag)) {
        return MacDatagramKind::Announcement;
    }
    if (StartsWithText(datagram, kBootUpTag)) {
        return MacDatagramKind::BootUp;
    }
    return MacDatagramKind::Other;
}

std::string BootUpText(ConstBytes notice) {
    // A notice with nothing past the offset gives empty text, and text without a zero runs to the
    // end of the notice.
    if (notice.size() <= kBootUpTextOffset) {
        return {};
    }
    const auto tail = notice.subspan(kBootUpTextOffset);
    const auto end = std::find(tail.begin(), tail.end(), std::uint8_t{0});
    return std::string(tail.begin(), end);
}

std::vector<std::uint8_t> EncodeBootUpNotice(std::string_view text, std::size_t length) {
    // The notice is at least offset plus one bytes, so the terminating zero always fits. Length 0
    // gives 20 bytes and drops the text entirely, while length 30 keeps the first 10 characters.
    std::vector<std::uint8_t> out(std::max(length, kBootUpTextOffset + 1), 0);
    PutBytes(out, 0, AsBytes(kBootUpTag));
    const std::size_t room = out.size() - kBootUpTextOffset - 1;  // keeps the terminating zero
    PutBytes(out, kBootUpTextOffset, AsBytes(text.substr(0, room)));
    return out;
}

}  // namespace protocol
