/*
 * Encodes and decodes the fixed-size settings blocks that follow a config header: general, TCP/IP,
 * protocol service, wireless and printer-list blocks. Each encoder writes its fields at hard-coded
 * byte offsets into a zeroed array, and the matching decoder reads the same offsets, so an offset
 * must be changed in both or the round trip breaks. Decoders accept a block shorter than the full
 * size by zero-padding it first, and reject a longer one. Multi-byte integers are little-endian,
 * and text fields go through PutText and GetText.
 */
#include "protocol/config_blocks.h"

#include <ostream>

namespace protocol {

namespace {

// The whole block with `block` at its start and zeros past its end; nothing when `block` is longer.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> Widen(ConstBytes block) {
    // A longer block is rejected rather than cut. A shorter one is zero-padded, so every field
    // lying wholly past its end decodes as zero.
    if (block.size() > N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> whole{};
    PutBytes(whole, 0, block);
    return whole;
}

void PutI32(Bytes b, std::size_t off, std::int32_t v) {
    // The cast keeps the two's-complement bits, so -1 goes out as ff ff ff ff and GetLE32Signed
    // reads it back as -1.
    PutLE32(b, off, static_cast<std::uint32_t>(v));
}

}  // namespace

std::array<std::uint8_t, kGeneralSettingsSize> EncodeGeneralSettings(const GeneralSettings& g) {
    std::array<std::uint8_t, kGeneralSettingsSize> out{};
    // The offsets 0, 52 and 68 leave 52, 16 and 16 bytes before the next field.
    PutText(out, 0, g.description);
    PutText(out, 52, g.serverName);
    PutText(out, 68, g.workgroup);
    PutI32(out, 84, g.flagAt84);
    PutI32(out, 88, g.codePage);
    PutI32(out, 92, g.extFlag);
    PutBytes(out, 96, g.unused);
    return out;
}

std::optional<GeneralSettings> DecodeGeneralSettings(ConstBytes block) {
    const auto b = Widen<kGeneralSettingsSize>(block);
    if (!b) {
        return std::nullopt;
    }
    GeneralSettings g;
    GetText(*b, 0, g.description);
    GetText(*b, 52, g.serverName);
    GetText(*b, 68, g.workgroup);
    g.flagAt84 = GetLE32Signed(*b, 84);
    g.codePage = GetLE32Signed(*b, 88);
    g.extFlag = GetLE32Signed(*b, 92);
    GetBytes(*b, 96, g.unused);
    return g;
}

std::array<std::uint8_t, kTcpIpSettingsSize> EncodeTcpIpSettings(const TcpIpSettings& t) {
    std::array<std::uint8_t, kTcpIpSettingsSize> out{};
    PutBytes(out, 0, t.ipAddress);
    PutBytes(out, 4, t.subnetMask);
    PutBytes(out, 8, t.gateway);
    PutBytes(out, 12, t.dnsServer);
    PutBytes(out, 16, t.manualDns);
    PutBytes(out, 20, t.dhcpServer);
    // Four single-byte fields at 24 to 27 sit between the six 4-byte address fields and the 32-bit
    // lease time at 28.
    out[24] = t.dhcp;
    out[25] = t.manualDnsOn;
    out[26] = t.dhcpFailed;
    out[27] = t.flagAt27;
    PutLE32(out, 28, t.leaseTime);
    PutI32(out, 32, t.extFlag);
    PutBytes(out, 36, t.unused);
    return out;
}

std::optional<TcpIpSettings> DecodeTcpIpSettings(ConstBytes block) {
    const auto b = Widen<kTcpIpSettingsSize>(block);
    if (!b) {
        return std::nullopt;
    }
    TcpIpSettings t;
    GetBytes(*b, 0, t.ipAddress);
    GetBytes(*b, 4, t.subnetMask);
    GetBytes(*b, 8, t.gateway);
    GetBytes(*b, 12, t.dnsServer);
    GetBytes(*b, 16, t.manualDns);
    GetBytes(*b, 20, t.dhcpServer);
    // Read directly as bytes; Widen has already padded the block to full size.
    t.dhcp = (*b)[24];
    t.manualDnsOn = (*b)[25];
    t.dhcpFailed = (*b)[26];
    t.flagAt27 = (*b)[27];
    t.leaseTime = GetLE32(*b, 28);
    t.extFlag = GetLE32Signed(*b, 32);
    GetBytes(*b, 36, t.unused);
    return t;
}

std::array<std::uint8_t, kProtocolSettingsSize> EncodeProtocolSettings(const ProtocolSettings& p) {
    std::array<std::uint8_t, kProtocolSettingsSize> out{};
    // Switches are single bytes at fixed positions, while ports and the session maximum are 32-bit
    // values at 12 to 31.
    out[0] = p.ipp;
    out[1] = p.internetAccess1;
    out[2] = p.ftpServer;
    out[3] = p.sane;
    out[4] = p.ftpPassive;
    out[5] = p.lpr;
    out[6] = p.rawPrinting;
    out[7] = p.smbServer;
    PutBytes(out, 8, p.switchesAt8);
    out[10] = p.ftpSessionLimit;
    out[11] = p.ftpAuth;
    PutLE32(out, 12, p.rawPort1);
    PutLE32(out, 16, p.rawPort2);
    PutLE32(out, 20, p.ftpPort);
    PutLE32(out, 24, p.sanePort);
    PutLE32(out, 28, p.ftpMaxSessions);
    out[32] = p.internetAccess2;
    out[33] = p.smbAuth;
    PutBytes(out, 34, p.switchesAt34);
    out[40] = p.ftpAnonymous;
    PutBytes(out, 41, p.switchesAt41);
    out[48] = p.upnp;
    PutBytes(out, 49, p.switchesAt49);
    out[52] = p.storageMode;
    PutBytes(out, 53, p.switchesAt53);
    PutBytes(out, 56, p.unused);
    return out;
}

std::optional<ProtocolSettings> DecodeProtocolSettings(ConstBytes block) {
    const auto w = Widen<kProtocolSettingsSize>(block);
    if (!w) {
        return std::nullopt;
    }
    // This alias lets the byte indexing below match the wire positions used by the encoder.
    const auto& b = *w;
    ProtocolSettings p;
    p.ipp = b[0];
    p.internetAccess1 = b[1];
    p.ftpServer = b[2];
    p.sane = b[3];
    p.ftpPassive = b[4];
    p.lpr = b[5];
    p.rawPrinting = b[6];
    p.smbServer = b[7];
    GetBytes(b, 8, p.switchesAt8);
    p.ftpSessionLimit = b[10];
    p.ftpAuth = b[11];
    p.rawPort1 = GetLE32(b, 12);
    p.rawPort2 = GetLE32(b, 16);
    p.ftpPort = GetLE32(b, 20);
    p.sanePort = GetLE32(b, 24);
    p.ftpMaxSessions = GetLE32(b, 28);
    p.internetAccess2 = b[32];
    p.smbAuth = b[33];
    GetBytes(b, 34, p.switchesAt34);
    p.ftpAnonymous = b[40];
    GetBytes(b, 41, p.switchesAt41);
    p.upnp = b[48];
    GetBytes(b, 49, p.switchesAt49);
    p.storageMode = b[52];
    GetBytes(b, 53, p.switchesAt53);
    GetBytes(b, 56, p.unused);
    return p;
}

std::array<std::uint8_t, kWirelessSettingsSize> EncodeWirelessSettings(const WirelessSettings& w) {
    std::array<std::uint8_t, kWirelessSettingsSize> out{};
    PutI32(out, 0, w.region);
    PutText(out, 4, w.stationName);
    PutI32(out, 24, w.wlanMode);
    PutText(out, 28, w.ssid);
    PutText(out, 64, w.bssid);
    PutI32(out, 100, w.channel);
    PutI32(out, 104, w.security);
    PutI32(out, 108, w.wepAuth);
    PutI32(out, 112, w.wepKeySize);
    PutI32(out, 116, w.wepDefaultKey);
    // Key i starts at 120 + 28 * i, so the first key is at 120 and the second at 148. The loop
    // count comes from the array, so resizing it moves later keys onto following fields.
    for (std::size_t i = 0; i < w.wepKeys.size(); ++i) {
        PutText(out, 120 + 28 * i, w.wepKeys[i]);
    }
    PutI32(out, 232, w.wpaKeyFormat);
    PutText(out, 236, w.wpaKey);
    PutI32(out, 304, w.wpaCipher);
    PutI32(out, 308, w.linkQuality);
    PutI32(out, 312, w.signalStrength);
    PutI32(out, 316, w.currentChannel);
    PutBytes(out, 320, w.unused);
    return out;
}

std::optional<WirelessSettings> DecodeWirelessSettings(ConstBytes block) {
    const auto b = Widen<kWirelessSettingsSize>(block);
    if (!b) {
        return std::nullopt;
    }
    WirelessSettings w;
    w.region = GetLE32Signed(*b, 0);
    GetText(*b, 4, w.stationName);
    w.wlanMode = GetLE32Signed(*b, 24);
    GetText(*b, 28, w.ssid);
    GetText(*b, 64, w.bssid);
    w.channel = GetLE32Signed(*b, 100);
    w.security = GetLE32Signed(*b, 104);
    w.wepAuth = GetLE32Signed(*b, 108);
    w.wepKeySize = GetLE32Signed(*b, 112);
    w.wepDefaultKey = GetLE32Signed(*b, 116);
    for (std::size_t i = 0; i < w.wepKeys.size(); ++i) {
        GetText(*b, 120 + 28 * i, w.wepKeys[i]);
    }
    w.wpaKeyFormat = GetLE32Signed(*b, 232);
    GetText(*b, 236, w.wpaKey);
    w.wpaCipher = GetLE32Signed(*b, 304);
    w.linkQuality = GetLE32Signed(*b, 308);
    w.signalStrength = GetLE32Signed(*b, 312);
    w.currentChannel = GetLE32Signed(*b, 316);
    GetBytes(*b, 320, w.unused);
    return w;
}

// Only the size is printed, so keys, passphrase and SSID never reach the stream.
void PrintTo(const WirelessSettings& /*block*/, std::ostream* out) {
    *out << "WirelessSettings (" << kWirelessSettingsSize << " bytes, not shown)";
}

std::array<std::uint8_t, kPortPrinterListSize> EncodePortPrinterList(const PortPrinterList& l) {
    std::array<std::uint8_t, kPortPrinterListSize> out{};
    // The two printer names start at 0 and 96, and the bytes from 192 are carried as unused.
    PutText(out, 0, l.usbPort1Printer);
    PutText(out, 96, l.usbPort2Printer);
    PutBytes(out, 192, l.unused);
    return out;
}

std::optional<PortPrinterList> DecodePortPrinterList(ConstBytes block) {
    const auto b = Widen<kPortPrinterListSize>(block);
    if (!b) {
        return std::nullopt;
    }
    PortPrinterList l;
    GetText(*b, 0, l.usbPort1Printer);
    GetText(*b, 96, l.usbPort2Printer);
    GetBytes(*b, 192, l.unused);
    return l;
}

}  // namespace protocol
