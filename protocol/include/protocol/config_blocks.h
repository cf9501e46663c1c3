#pragma once
// The settings blocks that travel behind the configuration headers (config.h). Integers are 32-bit
// little-endian, IPv4 addresses four bytes in network order, texts zero-terminated in fixed fields. Every
// byte of a block is kept, the ones without a known meaning included, so a block decodes and encodes back to
// the same bytes and a read-modify-write sends back what the server gave.
//
// Decoding takes a block of at most the whole size: a shorter block (the server's 92-byte general or 32-byte
// TCP/IP answer, the Mac client's writes) reads as zero past its end; a longer one is refused. Encoding
// always gives the whole block; a client that writes less sends its first bytes (kMacGeneralWriteSize and
// friends).
//
// WirelessSettings holds the WEP and WPA keys: nothing prints it, and the gtest printer shows its size only.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/config.h"

namespace protocol {

using Ipv4Bytes = std::array<std::uint8_t, 4>;  // network byte order, as on the wire

// General settings (opcodes 2 and 50).
struct GeneralSettings {
    FixedText<52> description{};
    FixedText<16> serverName{};
    FixedText<16> workgroup{};
    std::int32_t flagAt84 = 0;  // 0 or 1
    std::int32_t codePage = 0;  // 0..9
    std::int32_t extFlag = 0;   // exactly 1: a write goes out as REQUEST_ID_GENERAL_EXT
    std::array<std::uint8_t, 124> unused{};

    bool operator==(const GeneralSettings&) const = default;
};

std::array<std::uint8_t, kGeneralSettingsSize> EncodeGeneralSettings(const GeneralSettings& block);
std::optional<GeneralSettings> DecodeGeneralSettings(ConstBytes block);

// TCP/IP settings (opcodes 4, 5 and 51).
struct TcpIpSettings {
    Ipv4Bytes ipAddress{};
    Ipv4Bytes subnetMask{};
    Ipv4Bytes gateway{};
    Ipv4Bytes dnsServer{};
    Ipv4Bytes manualDns{};
    Ipv4Bytes dhcpServer{};
    std::uint8_t dhcp = 0;  // 1: the address comes from DHCP
    std::uint8_t manualDnsOn = 0;
    std::uint8_t dhcpFailed = 0;
    std::uint8_t flagAt27 = 0;
    std::uint32_t leaseTime = 0;  // seconds
    std::int32_t extFlag = 0;     // exactly 1: a write goes out as REQUEST_ID_TCPIP_EXT
    std::array<std::uint8_t, 60> unused{};

    bool operator==(const TcpIpSettings&) const = default;
};

std::array<std::uint8_t, kTcpIpSettingsSize> EncodeTcpIpSettings(const TcpIpSettings& block);
std::optional<TcpIpSettings> DecodeTcpIpSettings(ConstBytes block);

// Protocol services (opcodes 48 and 6): one byte per switch, 1 on and 0 off, and 32-bit numbers.
struct ProtocolSettings {
    std::uint8_t ipp = 0;
    std::uint8_t internetAccess1 = 0;  // internet access counts only when internetAccess2 is 1 as well
    std::uint8_t ftpServer = 0;
    std::uint8_t sane = 0;
    std::uint8_t ftpPassive = 0;
    std::uint8_t lpr = 0;
    std::uint8_t rawPrinting = 0;
    std::uint8_t smbServer = 0;
    std::array<std::uint8_t, 2> switchesAt8{};
    std::uint8_t ftpSessionLimit = 0;
    std::uint8_t ftpAuth = 0;
    std::uint32_t rawPort1 = 0;  // 0: no Raw printing on USB port 1
    std::uint32_t rawPort2 = 0;
    std::uint32_t ftpPort = 0;
    std::uint32_t sanePort = 0;
    std::uint32_t ftpMaxSessions = 0;
    std::uint8_t internetAccess2 = 0;
    std::uint8_t smbAuth = 0;
    std::array<std::uint8_t, 6> switchesAt34{};
    std::uint8_t ftpAnonymous = 0;
    std::array<std::uint8_t, 7> switchesAt41{};
    std::uint8_t upnp = 0;
    std::array<std::uint8_t, 3> switchesAt49{};
    std::uint8_t storageMode = 0;  // 0 server mode, 1 Lanvio mode
    std::array<std::uint8_t, 3> switchesAt53{};
    std::array<std::uint8_t, 144> unused{};

    bool operator==(const ProtocolSettings&) const = default;
};

std::array<std::uint8_t, kProtocolSettingsSize> EncodeProtocolSettings(const ProtocolSettings& block);
std::optional<ProtocolSettings> DecodeProtocolSettings(ConstBytes block);

// Wireless settings (opcode 19). Holds keys: never traced.
struct WirelessSettings {
    std::int32_t region = 0;  // 0 USA, 1 Canada, 2 Europe/Australia, 3 Japan
    FixedText<20> stationName{};
    std::int32_t wlanMode = 0;  // 0 infrastructure, 1 ad hoc
    FixedText<36> ssid{};
    FixedText<36> bssid{};
    std::int32_t channel = 0;        // 0..14
    std::int32_t security = 0;       // 0 none, 1 WEP, 2 WPA-PSK, 4 WPA2-PSK
    std::int32_t wepAuth = 0;        // 0 open system, 1 shared key
    std::int32_t wepKeySize = 0;     // 0 64-bit hex, 1 64-bit ASCII, 2 128-bit hex, 3 128-bit ASCII
    std::int32_t wepDefaultKey = 0;  // 0..3
    std::array<FixedText<28>, 4> wepKeys{};
    std::int32_t wpaKeyFormat = 0;  // 0 passphrase, 1 64 hex digits
    FixedText<68> wpaKey{};
    std::int32_t wpaCipher = 0;  // 0 TKIP, 1 AES
    std::int32_t linkQuality = 0;
    std::int32_t signalStrength = 0;
    std::int32_t currentChannel = 0;
    std::array<std::uint8_t, 148> unused{};

    bool operator==(const WirelessSettings&) const = default;
};

std::array<std::uint8_t, kWirelessSettingsSize> EncodeWirelessSettings(const WirelessSettings& block);
std::optional<WirelessSettings> DecodeWirelessSettings(ConstBytes block);

void PrintTo(const WirelessSettings& block, std::ostream* out);

// Printer names per USB port (opcode 3). Each name is read within its 96-byte field.
struct PortPrinterList {
    FixedText<96> usbPort1Printer{};
    FixedText<96> usbPort2Printer{};
    std::array<std::uint8_t, 656> unused{};

    bool operator==(const PortPrinterList&) const = default;
};

std::array<std::uint8_t, kPortPrinterListSize> EncodePortPrinterList(const PortPrinterList& block);
std::optional<PortPrinterList> DecodePortPrinterList(ConstBytes block);

}  // namespace protocol
