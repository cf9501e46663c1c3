/*
 * Lays out the user client records for versions, bus and device lists, event information,
 * request-to-use information and audio data. Numbers are written little-endian, while IPv4
 * addresses are copied as the raw bytes of the stored 32-bit value. Bus records have a fixed size
 * with text fields at fixed offsets; device records carry six variable texts whose lengths sit in
 * their header. The list encoders write a 32-bit count at offset 0 after writing what fits, and
 * the list decoders return only the records that arrive whole. Event payloads are built
 * separately, and EncodeEventInformation then puts a 32-bit operation in front of them.
 */
#include "protocol/lanvio_user_client.h"

#include <algorithm>
#include <cstring>

namespace protocol {

namespace {

// The address is held as inet_addr gives it, so its bytes in memory are already in dotted order.
void PutIpv4(Bytes out, std::size_t off, std::uint32_t ipv4) {
    CheckRange(out.size(), off, 4);
    std::memcpy(out.data() + off, &ipv4, 4);
}

std::uint32_t GetIpv4(ConstBytes in, std::size_t off) {
    CheckRange(in.size(), off, 4);
    std::uint32_t ipv4 = 0;
    std::memcpy(&ipv4, in.data() + off, 4);
    return ipv4;
}

// Views the characters as bytes without copying, so the view lives only as long as text.
ConstBytes AsBytes(std::string_view text) {
    return ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Copies every byte, zeros included; nothing is cut at a NUL here.
std::string TextOfBytes(ConstBytes bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::size_t EncodeLanvioVersion(const IoLanvioVersion& version, Bytes out) {
    if (out.size() < kLanvioVersionSize) {
        return 0;
    }
    PutLE32(out, 0, version.major);
    PutLE32(out, 4, version.minor);
    return kLanvioVersionSize;
}

std::optional<IoLanvioVersion> DecodeLanvioVersion(ConstBytes in) {
    if (in.size() < kLanvioVersionSize) {
        return std::nullopt;
    }
    return IoLanvioVersion{GetLE32(in, 0), GetLE32(in, 4)};
}

// full tells the caller that no further record would fit. It is set when out has no room for the
// count, when a record is dropped, or when less than one record of space is left.
BusListEncode EncodeBusListInformation(std::span<const IoBusRecord> buses, Bytes out) {
    BusListEncode r;
    if (out.size() < 4) {
        r.full = true;
        return r;
    }
    std::size_t at = 4;
    for (const IoBusRecord& b : buses) {
        if (out.size() - at < kBusRecordSize) {
            r.full = true;
            break;
        }
        // Offsets within a record: address 0, location 4, network type 8, name 12, model 76, MAC
        // 96, firmware 102.
        PutIpv4(out, at, b.ipv4);
        PutLE32(out, at + 4, b.location);
        PutLE32(out, at + 8, b.networkType);
        PutText(out, at + 12, b.name);
        PutText(out, at + 76, b.model);
        PutBytes(out, at + 96, b.mac);
        PutText(out, at + 102, b.firmware);
        at += kBusRecordSize;
        ++r.count;
    }
    // A buffer filled to the last whole record holds no more, whether or not a bus was left out.
    if (out.size() - at < kBusRecordSize) {
        r.full = true;
    }
    // The count goes in last, once the number of written records is known.
    PutLE32(out, 0, static_cast<std::uint32_t>(r.count));
    r.size = at;
    return r;
}

// Reads up to the header count but never past the last whole record, so a count larger than the
// data gives fewer records without an error.
std::vector<IoBusRecord> DecodeBusListInformation(ConstBytes in) {
    std::vector<IoBusRecord> out;
    if (in.size() < 4) {
        return out;
    }
    const std::uint32_t count = GetLE32(in, 0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count && in.size() - at >= kBusRecordSize; ++i) {
        IoBusRecord b;
        b.ipv4 = GetIpv4(in, at);
        b.location = GetLE32(in, at + 4);
        b.networkType = GetLE32(in, at + 8);
        GetText(in, at + 12, b.name);
        GetText(in, at + 76, b.model);
        GetBytes(in, at + 96, b.mac);
        GetText(in, at + 102, b.firmware);
        out.push_back(b);
        at += kBusRecordSize;
    }
    return out;
}

// The exact encoded size: the header plus all six texts, with no cut applied.
std::size_t IoDeviceRecord::size() const {
    return kDeviceRecordHeaderSize + deviceType.size() + claimer.size() + manufacturer.size() +
           product.size() + serialNumber.size() + masterId.size();
}

// Stops at the first record that does not fit, even if a later, smaller one would fit. Texts are
// written in full, not cut. When out is shorter than 4, nothing is written and r is returned as
// constructed.
DeviceListEncode EncodeDeviceListInformation(std::span<const IoDeviceRecord> devices, Bytes out) {
    DeviceListEncode r;
    if (out.size() < 4) {
        return r;
    }
    std::size_t at = 4;
    for (const IoDeviceRecord& d : devices) {
        if (out.size() - at < d.size()) {
            break;
        }
        out[at] = d.devNO;
        PutLE16(out, at + 1, d.vendorId);
        PutLE16(out, at + 3, d.productId);
        out[at + 5] = d.lockType;
        out[at + 6] = d.lockCounter;
        // Header: device number 0, vendor 1, product 3, lock type 5, lock counter 6, a 32-bit word
        // at 7, then six 32-bit text lengths from 11.
        PutLE32(out, at + 7, d.extraWord);
        const std::array<const std::string*, 6> strings = {&d.deviceType, &d.claimer,      &d.manufacturer,
                                                           &d.product,    &d.serialNumber, &d.masterId};
        std::size_t text = at + kDeviceRecordHeaderSize;
        for (std::size_t i = 0; i < strings.size(); ++i) {
            PutLE32(out, at + 11 + 4 * i, static_cast<std::uint32_t>(strings[i]->size()));
            PutBytes(out, text, AsBytes(*strings[i]));
            text += strings[i]->size();
        }
        at = text;
        ++r.count;
    }
    PutLE32(out, 0, static_cast<std::uint32_t>(r.count));
    r.size = at;
    return r;
}

// A record whose header or any text runs past the end is dropped, along with everything after it.
std::vector<IoDeviceRecord> DecodeDeviceListInformation(ConstBytes in) {
    std::vector<IoDeviceRecord> out;
    if (in.size() < 4) {
        return out;
    }
    const std::uint32_t count = GetLE32(in, 0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (in.size() - at < kDeviceRecordHeaderSize) {
            break;
        }
        IoDeviceRecord d;
        d.devNO = in[at];
        d.vendorId = GetLE16(in, at + 1);
        d.productId = GetLE16(in, at + 3);
        d.lockType = in[at + 5];
        d.lockCounter = in[at + 6];
        d.extraWord = GetLE32(in, at + 7);
        const std::array<std::string*, 6> strings = {&d.deviceType, &d.claimer,      &d.manufacturer,
                                                     &d.product,    &d.serialNumber, &d.masterId};
        std::size_t text = at + kDeviceRecordHeaderSize;
        bool whole = true;
        for (std::size_t k = 0; k < strings.size(); ++k) {
            const std::uint32_t n = GetLE32(in, at + 11 + 4 * k);
            // Compares against the bytes left instead of adding n to text, so a huge length cannot
            // wrap.
            if (n > in.size() - text) {
                whole = false;
                break;
            }
            *strings[k] = TextOfBytes(in.subspan(text, n));
            text += n;
        }
        if (!whole) {
            break;
        }
        out.push_back(std::move(d));
        at = text;
    }
    return out;
}

// An empty text stays empty rather than becoming a lone zero; "ab" becomes three bytes.
std::string WithNul(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::string out(text);
    out.push_back('\0');
    return out;
}

std::string_view WithoutNul(std::string_view bytes) {
    // find gives npos when there is no zero, and min turns that into the whole length.
    return bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
}

std::size_t EncodeEventInformation(std::int32_t op, ConstBytes payload, Bytes out) {
    if (out.size() < kEventOpSize || out.size() - kEventOpSize < payload.size()) {
        return 0;
    }
    PutLE32(out, 0, static_cast<std::uint32_t>(op));
    PutBytes(out, kEventOpSize, payload);
    return kEventOpSize + payload.size();
}

// The operation is read as signed. Everything after it, possibly nothing, becomes the payload.
std::optional<IoEventInformation> DecodeEventInformation(ConstBytes in) {
    if (in.size() < kEventOpSize) {
        return std::nullopt;
    }
    IoEventInformation e;
    e.op = GetLE32Signed(in, 0);
    e.payload.assign(in.begin() + kEventOpSize, in.end());
    return e;
}

std::array<std::uint8_t, 4> EncodeServerIpv4(std::uint32_t ipv4) {
    std::array<std::uint8_t, 4> out{};
    PutIpv4(out, 0, ipv4);
    return out;
}

// Takes the first four bytes and ignores the rest.
std::optional<std::uint32_t> DecodeServerIpv4(ConstBytes payload) {
    if (payload.size() < 4) {
        return std::nullopt;
    }
    return GetIpv4(payload, 0);
}

// nameLength is clamped to the size of name, and the text then ends at its first zero. A
// nameLength of 5 over "host" followed by a zero gives "host".
std::string IoRequestToUseInformation::nameText() const {
    const std::size_t kept = std::min<std::size_t>(nameLength, name.size());
    const auto end =
        std::find(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(kept), std::uint8_t{0});
    return std::string(name.begin(), end);
}

// Command 0, device number 4, server address 8, requester address 12, name length 16, name bytes
// from 20.
std::array<std::uint8_t, kRequestToUseInformationSize> EncodeRequestToUseInformation(
    const IoRequestToUseInformation& info) {
    std::array<std::uint8_t, kRequestToUseInformationSize> out{};
    PutLE32(out, 0, info.command);
    PutLE32(out, 4, info.devNO);
    PutIpv4(out, 8, info.serverIpv4);
    PutIpv4(out, 12, info.requesterIpv4);
    PutLE32(out, 16, info.nameLength);
    PutBytes(out, 20, info.name);
    return out;
}

std::optional<IoRequestToUseInformation> DecodeRequestToUseInformation(ConstBytes in) {
    if (in.size() < kRequestToUseInformationSize) {
        return std::nullopt;
    }
    IoRequestToUseInformation info;
    info.command = GetLE32(in, 0);
    info.devNO = GetLE32(in, 4);
    info.serverIpv4 = GetIpv4(in, 8);
    info.requesterIpv4 = GetIpv4(in, 12);
    info.nameLength = GetLE32(in, 16);
    GetBytes(in, 20, info.name);
    return info;
}

// The payload leaves out the leading operation word that EncodeEventInformation adds, so its
// fields sit four bytes earlier than where DecodeAudioDataInformation reads them. PCM beyond
// kAudioDataMaxPcm is dropped, and bits per sample and channels are always the fixed constants.
std::vector<std::uint8_t> EncodeAudioDataPayload(std::uint32_t serverIpv4, std::uint32_t sampleRate,
                                                 ConstBytes pcm) {
    const ConstBytes kept = pcm.first(std::min(pcm.size(), kAudioDataMaxPcm));
    std::vector<std::uint8_t> out(kAudioDataHeaderSize - kEventOpSize + kept.size(), 0);
    PutIpv4(out, 0, serverIpv4);
    PutLE32(out, 4, sampleRate);
    PutLE32(out, 8, kAudioBitsPerSample);
    PutLE32(out, 12, kAudioChannels);
    PutBytes(out, 16, kept);
    return out;
}

std::optional<IoAudioDataInformation> DecodeAudioDataInformation(ConstBytes in) {
    // Refuses a buffer that is too short or whose operation is not audio data. PCM past
    // kAudioDataMaxPcm is ignored rather than refused.
    if (in.size() < kAudioDataHeaderSize || GetLE32Signed(in, 0) != LANVIO_EVENT_AUDIO_DATA) {
        return std::nullopt;
    }
    IoAudioDataInformation a;
    a.serverIpv4 = GetIpv4(in, 4);
    a.sampleRate = GetLE32(in, 8);
    a.bitsPerSample = GetLE32(in, 12);
    a.channels = GetLE32(in, 16);
    const ConstBytes pcm = in.subspan(kAudioDataHeaderSize);
    a.pcm.assign(pcm.begin(),
                 pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), kAudioDataMaxPcm)));
    return a;
}

}  // namespace protocol
