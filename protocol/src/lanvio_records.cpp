/*
 * Packs and unpacks the fixed byte layouts of bus list and device list replies, driver events,
 * lock and request buffers, version answers and wrapped UDP packets. Most encoders start from
 * zeroed output and write fields at fixed offsets, with multi-byte numbers little-endian and IPv4
 * addresses as four octets in order. The list encoders stop at 127 entries or at the first entry
 * that would not fit, and write the count they reached into byte 4. The list decoders check each
 * length against the bytes left before reading, and stop at the first record that fails while
 * keeping the entries read so far. Text lengths travel in the low byte of a 32-bit field and are
 * read back as signed.
 */
#include "protocol/lanvio_records.h"

#include <algorithm>

namespace protocol {

namespace {

constexpr std::size_t kMaxTextBytes = 127;  // lengths travel in a signed low byte

void PutOctets(Bytes out, std::size_t off, const Ipv4Octets& ip) {
    PutBytes(out, off, ip);
}

Ipv4Octets GetOctets(ConstBytes in, std::size_t off) {
    CheckRange(in.size(), off, 4);
    return {in[off], in[off + 1], in[off + 2], in[off + 3]};
}

// A text field ends early at a zero byte within it.
std::string TextUpToNul(ConstBytes bytes) {
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

// Keeps at most kMaxTextBytes bytes, so a 200-byte name is sent as its first 127 bytes.
// BusListReplySize and both list encoders cut through here, so their sizes agree.
std::string_view Cut(std::string_view text) {
    return text.substr(0, std::min(text.size(), kMaxTextBytes));
}

// The low byte of a 32-bit length field, read as a signed number.
int SignedLowByte(ConstBytes in, std::size_t off) {
    CheckRange(in.size(), off, 1);
    return static_cast<std::int8_t>(in[off]);
}

}  // namespace

// Gives the bytes EncodeBusListReply needs when no entry is dropped: an 8-byte header plus 12
// bytes and the cut name for each entry. Names of 3 and 200 bytes give 8 + 15 + 139 = 162. The
// 127-entry cap is not applied here.
std::size_t BusListReplySize(std::span<const BusListEntry> entries) {
    std::size_t size = 8;
    for (const auto& e : entries) {
        size += 12 + Cut(e.name).size();
    }
    return size;
}

std::size_t EncodeBusListReply(std::span<const BusListEntry> entries, Bytes out) {
    // Zeroing the whole buffer first leaves header bytes 5 to 7, the upper bytes of each length
    // word and any tail past the returned size all zero.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (out.size() < 8) {
        return 0;
    }
    // The header opens with a 32-bit 1, which DecodeBusListReply reads back as valid.
    PutLE32(out, 0, 1);
    std::size_t at = 8;
    std::uint8_t count = 0;
    for (const auto& e : entries) {
        const auto name = Cut(e.name);
        // The count is one byte read back as signed, so 127 is the last value it can hold. The
        // subtraction cannot wrap, because at never passes out.size().
        if (count == 127 || out.size() - at < 12 + name.size()) {
            break;
        }
        PutOctets(out, at, e.ipv4);
        // Only the low byte of location is kept in a 32-bit field, so a low byte of 0xFF goes out
        // as 255 and comes back as -1 from the decoder's signed read at +4.
        PutLE32(out, at + 4, static_cast<std::uint32_t>(static_cast<std::uint8_t>(e.location)));
        PutLE32(out, at + 8, static_cast<std::uint32_t>(name.size()));
        std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 12));
        at += 12 + name.size();
        ++count;
    }
    // The count is written after the loop, so it matches the entries actually written.
    out[4] = count;
    return at;
}

BusListDecode DecodeBusListReply(ConstBytes returned) {
    BusListDecode d;
    if (returned.size() < 8) {
        d.valid = returned.size() >= 4 && GetLE32(returned, 0) != 0;
        return d;
    }
    d.valid = GetLE32(returned, 0) != 0;
    d.count = static_cast<std::int8_t>(returned[4]);
    const int wanted = std::min(d.count, kMaxBusListEntries);
    std::size_t at = 8;
    for (int i = 0; i < wanted; ++i) {
        if (returned.size() - at < 12) {
            break;
        }
        // A length byte of 0x85 reads as -123 and ends the list, as does a length that runs past
        // the end of the buffer.
        const int n = SignedLowByte(returned, at + 8);
        if (n < 0 || returned.size() - at - 12 < static_cast<std::size_t>(n)) {
            break;
        }
        BusListEntry e;
        e.ipv4 = GetOctets(returned, at);
        e.location = static_cast<std::int8_t>(returned[at + 4]);
        // The name is cut at its first zero byte, so any padding after it is dropped.
        e.name = TextUpToNul(returned.subspan(at + 12, static_cast<std::size_t>(n)));
        d.entries.push_back(std::move(e));
        at += 12 + static_cast<std::size_t>(n);
    }
    return d;
}

// Each record is a 27-byte header (device number, 16-bit vendor and product, lock type, lock
// count, then five 32-bit text lengths from +7), the five texts back to back, and one pair-count
// byte.
std::size_t EncodeDeviceListReply(std::span<const DeviceListEntry> entries, Bytes out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (out.size() < 8) {
        return 0;
    }
    // Only byte 0 flags the reply as filled; the rest of the header stays zero apart from the
    // count in byte 4.
    out[0] = 1;
    std::size_t at = 8;
    std::uint8_t count = 0;
    for (const auto& e : entries) {
        const std::array<std::string_view, 5> texts{Cut(e.deviceClass), Cut(e.holder), Cut(e.manufacturer),
                                                    Cut(e.product), Cut(e.serial)};
        // 27 header bytes, plus the pair-count byte, plus the texts: texts of 3, 0, 5, 4 and 8
        // bytes make a 48-byte record.
        std::size_t size = 27 + 1;
        for (auto t : texts) {
            size += t.size();
        }
        if (count == 127 || out.size() - at < size) {
            break;
        }
        out[at] = static_cast<std::uint8_t>(e.devNo);
        PutLE16(out, at + 1, e.vendorId);
        PutLE16(out, at + 3, e.productId);
        out[at + 5] = e.lockType;
        out[at + 6] = e.lockCount;
        std::size_t text = at + 27;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            PutLE32(out, at + 7 + 4 * i, static_cast<std::uint32_t>(texts[i].size()));
            std::copy(texts[i].begin(), texts[i].end(), out.begin() + static_cast<std::ptrdiff_t>(text));
            text += texts[i].size();
        }
        out[text] = 0;  // no pairs
        at = text + 1;
        ++count;
    }
    out[4] = count;
    return at;
}

// Walks count records, checking and skipping the pairs that follow each record's texts without
// storing them. Any short or negative length returns at once with the entries read so far, without
// setting complete. A negative count reads no records and is reported complete.
DeviceListDecode DecodeDeviceListReply(ConstBytes returned) {
    DeviceListDecode d;
    if (returned.size() < 8) {
        d.filled = !returned.empty() && returned[0] != 0;
        return d;
    }
    d.filled = returned[0] != 0;
    d.count = static_cast<std::int8_t>(returned[4]);
    std::size_t at = 8;
    for (int i = 0; i < d.count; ++i) {
        if (returned.size() - at < 27) {
            return d;
        }
        std::array<std::size_t, 5> lengths{};
        std::size_t total = 0;
        for (std::size_t t = 0; t < lengths.size(); ++t) {
            const int n = SignedLowByte(returned, at + 7 + 4 * t);
            if (n < 0) {
                return d;
            }
            lengths[t] = static_cast<std::size_t>(n);
            total += lengths[t];
        }
        // total + 1 covers the five texts and the pair-count byte, so the read of returned[text]
        // below stays in range.
        if (returned.size() - at - 27 < total + 1) {
            return d;
        }
        DeviceListEntry e;
        e.devNo = static_cast<std::int8_t>(returned[at]);
        e.vendorId = GetLE16(returned, at + 1);
        e.productId = GetLE16(returned, at + 3);
        e.lockType = returned[at + 5];
        e.lockCount = returned[at + 6];
        std::array<std::string*, 5> fields{&e.deviceClass, &e.holder, &e.manufacturer, &e.product, &e.serial};
        std::size_t text = at + 27;
        for (std::size_t t = 0; t < fields.size(); ++t) {
            *fields[t] = TextUpToNul(returned.subspan(text, lengths[t]));
            text += lengths[t];
        }
        const int pairs = static_cast<std::int8_t>(returned[text]);
        ++text;
        if (pairs < 0) {
            return d;
        }
        // Each pair is two 32-bit lengths, read by their signed low bytes, followed by that many
        // bytes.
        for (int p = 0; p < pairs; ++p) {
            if (returned.size() - text < 8) {
                return d;
            }
            const int a = SignedLowByte(returned, text);
            const int b = SignedLowByte(returned, text + 4);
            if (a < 0 || b < 0 ||
                returned.size() - text - 8 < static_cast<std::size_t>(a) + static_cast<std::size_t>(b)) {
                return d;
            }
            text += 8 + static_cast<std::size_t>(a) + static_cast<std::size_t>(b);
        }
        d.entries.push_back(std::move(e));
        at = text;
    }
    // Reached only when every counted record, pairs included, fitted.
    d.complete = true;
    return d;
}

// The size and layout of the buffer depend on the event kind. A kind not handled below gives a
// single byte that holds only the kind.
std::vector<std::uint8_t> EncodeDriverEvent(const DriverEvent& event) {
    std::vector<std::uint8_t> out;
    switch (event.kind) {
        case UPDATE_DEVICE_LIST:
            out.assign(13, 0);
            PutOctets(out, 9, event.serverIpv4);
            break;
        case OP_UBUS_REQUEST_TO_USE_DEVICE: {
            // Names are cut to 254 bytes so the length byte at 11, which also counts the trailing
            // zero, stays within 255. "host" is written with length 5.
            const auto name = event.otherHostName.substr(0, 254);
            out.assign(15 + name.size() + 1, 0);
            out[1] = event.command;
            out[2] = static_cast<std::uint8_t>(event.devNo);
            PutOctets(out, 3, event.serverIpv4);
            PutOctets(out, 7, event.otherIpv4);
            out[11] = static_cast<std::uint8_t>(name.size() + 1);
            std::copy(name.begin(), name.end(), out.begin() + 15);
            break;
        }
        // The server address at 5 is written only for a lost connection and stays zero otherwise.
        case OP_UBUS_ERROR_CODE_EVENT:
            out.assign(21, 0);
            out[1] = static_cast<std::uint8_t>(event.subCode);
            if (event.subCode == kErrorConnectionLost) {
                PutOctets(out, 5, event.serverIpv4);
            }
            break;
        default:
            out.assign(1, 0);
            break;
    }
    // The kind is written last because assign above rewrites the whole buffer.
    out[0] = event.kind;
    return out;
}

// Returns nothing for an empty buffer or for one too short for its kind. An unknown kind yields an
// event with only kind set.
std::optional<DriverEvent> DecodeDriverEvent(ConstBytes returned) {
    if (returned.empty()) {
        return std::nullopt;
    }
    DriverEvent e;
    e.kind = returned[0];
    switch (e.kind) {
        case UPDATE_DEVICE_LIST:
            if (returned.size() < 13) {
                return std::nullopt;
            }
            e.serverIpv4 = GetOctets(returned, 9);
            break;
        case OP_UBUS_REQUEST_TO_USE_DEVICE: {
            if (returned.size() < 15) {
                return std::nullopt;
            }
            e.command = returned[1];
            e.devNo = static_cast<std::int8_t>(returned[2]);
            e.serverIpv4 = GetOctets(returned, 3);
            e.otherIpv4 = GetOctets(returned, 7);
            std::size_t n = returned[11];
            if (returned.size() - 15 < n) {
                return std::nullopt;
            }
            // One trailing zero inside the counted length is dropped, so the encoded "host" with
            // length 5 reads back as 4 bytes.
            if (n > 0 && returned[15 + n - 1] == 0) {
                --n;
            }
            e.otherHostName.assign(returned.begin() + 15,
                                   returned.begin() + 15 + static_cast<std::ptrdiff_t>(n));
            break;
        }
        case OP_UBUS_ERROR_CODE_EVENT:
            // Nine bytes are enough here: the sub-code, plus the address bytes that end at offset
            // 8.
            if (returned.size() < 9) {
                return std::nullopt;
            }
            e.subCode = static_cast<std::int8_t>(returned[1]);
            if (e.subCode == kErrorConnectionLost) {
                e.serverIpv4 = GetOctets(returned, 5);
            }
            break;
        default:
            break;
    }
    return e;
}

// Device number at 0, seconds as a little-endian 32-bit value at 1, lock type at 5; the other
// bytes stay zero.
std::array<std::uint8_t, kLockBufferSize> EncodeLockBuffer(const LockBuffer& lock) {
    std::array<std::uint8_t, kLockBufferSize> out{};
    out[0] = lock.devNo;
    PutLE32(out, 1, lock.seconds);
    out[5] = lock.lockType;
    return out;
}

LockBuffer DecodeLockBuffer(std::span<const std::uint8_t, kLockBufferSize> bytes) {
    return LockBuffer{bytes[0], GetLE32(bytes, 1), bytes[5]};
}

// Device number at 0, command at 1, the other host's address at 2 to 5.
std::array<std::uint8_t, kRequestBufferSize> EncodeRequestBuffer(const RequestBuffer& request) {
    std::array<std::uint8_t, kRequestBufferSize> out{};
    out[0] = request.devNo;
    out[1] = request.command;
    PutOctets(out, 2, request.otherIpv4);
    return out;
}

RequestBuffer DecodeRequestBuffer(std::span<const std::uint8_t, kRequestBufferSize> bytes) {
    return RequestBuffer{bytes[0], bytes[1], GetOctets(bytes, 2)};
}

// Carries the same 32-bit 1 flag at offset 0 as the bus list reply, followed by three version
// bytes at 4, 5 and 6.
void EncodeVersionAnswer(std::uint8_t a, std::uint8_t b, std::uint8_t c, Bytes out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    PutLE32(out, 0, 1);
    out[4] = a;
    out[5] = b;
    out[6] = c;
}

std::size_t EncodeUdpPacket(Ipv4Octets sender, ConstBytes datagram, Bytes out) {
    // Checked in two steps so that the header size plus the datagram size cannot wrap.
    if (out.size() < kUdpPacketHeaderSize || out.size() - kUdpPacketHeaderSize < datagram.size()) {
        return 0;
    }
    PutOctets(out, 0, sender);
    PutLE32(out, 4, static_cast<std::uint32_t>(datagram.size()));
    PutBytes(out, kUdpPacketHeaderSize, datagram);
    return kUdpPacketHeaderSize + datagram.size();
}

// Needs the full header and as many bytes after it as the length word says. Any extra trailing
// bytes are ignored.
std::optional<UdpPacket> DecodeUdpPacket(ConstBytes bytes) {
    if (bytes.size() < kUdpPacketHeaderSize) {
        return std::nullopt;
    }
    const std::uint32_t n = GetLE32(bytes, 4);
    if (bytes.size() - kUdpPacketHeaderSize < n) {
        return std::nullopt;
    }
    return UdpPacket{GetOctets(bytes, 0), bytes.subspan(kUdpPacketHeaderSize, n)};
}

}  // namespace protocol
