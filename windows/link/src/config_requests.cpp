// The request builders: one read or write of a server's settings, and the tidying of what a read brought.

#include <array>
#include <cstdint>
#include <optional>

#include "link/config_protocol.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "runtime/trace.h"

namespace {

using protocol::ConfigMode;
using protocol::ConfigOpcode;
using protocol::ConfigReply;
using protocol::ConfigRequest;

// A port of 0 read back from the server is replaced by these defaults in TidyServices; any nonzero
// port is kept as read.
constexpr std::uint32_t kDefaultFtpPort = 21;
constexpr std::uint32_t kDefaultSanePort = 6566;

// Sets only the three fields every request shares; the other ConfigRequest fields keep their
// defaults, and ServerLogin fills user name and password afterwards.
ConfigRequest MakeRequest(const protocol::ServerIdentify& serverId, ConfigOpcode opcode, ConfigMode mode) {
    ConfigRequest request;
    request.serverId = serverId;
    request.opcode = opcode;
    request.mode = mode;
    return request;
}

// A switch byte reads as on only when it is exactly 1.
void SwitchByte(std::uint8_t& b) {
    // For example 2 and 255 both become 0, while 1 stays 1, so every switch ends up exactly 0 or
    // 1.
    if (b != 1) {
        b = 0;
    }
}

template <std::size_t N>
void SwitchBytes(std::array<std::uint8_t, N>& bytes) {
    for (auto& b : bytes) {
        SwitchByte(b);
    }
}

// Out-of-range values are reset to 0, not clamped to the nearer bound: a channel of 15 checked
// against 0..14 becomes 0, not 14.
void InRange(std::int32_t& value, std::int32_t low, std::int32_t high) {
    if (value < low || value > high) {
        value = 0;
    }
}

// Runs the get of `opcode` into a whole block of N bytes: the reply's status, or nothing without a reply.
template <std::size_t N>
std::optional<int> ReadBlock(const protocol::ServerIdentify& serverId, ConfigOpcode opcode,
                             std::array<std::uint8_t, N>& block) {
    // Zeroing first matters when a block is reused: in QueryServices the fallback read must not
    // keep bytes from the failed extended read, and callers decode the block even when no reply
    // came.
    block.fill(0);
    ConfigReply header;
    // A nonzero ConfigQuery result means no reply at all, reported as nullopt; a reply with a
    // nonzero status still returns that status.
    if (ConfigQuery(MakeRequest(serverId, opcode, ConfigMode::Get), header, block) != 0) {
        return std::nullopt;
    }
    return header.status;
}

// Sends `block` as the data of a Set request and returns the server's status, or -1 when the
// command gets no reply.
int WriteBlock(const protocol::ServerIdentify& serverId, ConfigOpcode opcode,
               std::span<const std::uint8_t> block) {
    ConfigReply header;
    if (ConfigCommand(MakeRequest(serverId, opcode, ConfigMode::Set), block, header) != 0) {
        return -1;
    }
    return header.status;
}

// flagAt84 becomes 0 unless it is exactly 1, and a codePage outside 0..9 becomes 0.
void TidyGeneral(protocol::GeneralSettings& g) {
    if (g.flagAt84 != 1) {
        g.flagAt84 = 0;
    }
    InRange(g.codePage, 0, 9);
}

void TidyTcpIp(protocol::TcpIpSettings& t) {
    SwitchByte(t.dhcp);
    SwitchByte(t.manualDnsOn);
    SwitchByte(t.dhcpFailed);
    SwitchByte(t.flagAt27);
}

// The port defaults come first; every byte switch, single or in the five arrays, is then forced to
// 0 or 1 through SwitchByte.
void TidyServices(protocol::ProtocolSettings& s) {
    if (s.ftpPort == 0) {
        s.ftpPort = kDefaultFtpPort;
    }
    if (s.sanePort == 0) {
        s.sanePort = kDefaultSanePort;
    }
    for (std::uint8_t* b : {&s.ipp, &s.internetAccess1, &s.ftpServer, &s.sane, &s.ftpPassive, &s.lpr,
                            &s.rawPrinting, &s.smbServer, &s.ftpSessionLimit, &s.ftpAuth, &s.internetAccess2,
                            &s.smbAuth, &s.ftpAnonymous, &s.upnp, &s.storageMode}) {
        SwitchByte(*b);
    }
    SwitchBytes(s.switchesAt8);
    SwitchBytes(s.switchesAt34);
    SwitchBytes(s.switchesAt41);
    SwitchBytes(s.switchesAt49);
    SwitchBytes(s.switchesAt53);
}

// Each selector outside its range becomes 0; linkQuality and signalStrength are checked against
// 0..100, so a reading of 120 is reset to 0.
void TidyWireless(protocol::WirelessSettings& w) {
    InRange(w.region, 0, 3);
    InRange(w.wlanMode, 0, 1);
    InRange(w.channel, 0, 14);
    InRange(w.security, 0, 4);
    InRange(w.wepAuth, 0, 1);
    InRange(w.wepKeySize, 0, 3);
    InRange(w.wepDefaultKey, 0, 3);
    InRange(w.wpaKeyFormat, 0, 1);
    InRange(w.wpaCipher, 0, 1);
    InRange(w.linkQuality, 0, 100);
    InRange(w.signalStrength, 0, 100);
    InRange(w.currentChannel, 0, 14);
}

}  // namespace

// Sends the credentials in a Get request with no data block; returns -1 when no reply comes,
// otherwise the server's status, which is also traced.
int ServerLogin(const protocol::ServerIdentify& serverId, std::string_view userName,
                std::string_view password) {
    ConfigRequest request = MakeRequest(serverId, ConfigOpcode::REQUEST_ID_USER_PASSWORD, ConfigMode::Get);
    protocol::SetText(request.userName, userName);
    protocol::SetText(request.password, password);
    ConfigReply header;
    if (ConfigQuery(request, header, {}) != 0) {
        return -1;
    }
    DebugPrint("ServerLogin() : status %d", header.status);
    return header.status;
}

int QueryGeneral(const protocol::ServerIdentify& serverId, protocol::GeneralSettings& general) {
    std::array<std::uint8_t, protocol::kGeneralSettingsSize> block{};
    const auto status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_GENERAL, block);
    // The block is decoded even when the read failed, so `general` then holds the decoding of an
    // all-zero block.
    general = *protocol::DecodeGeneralSettings(block);
    // Comparing the optional with 0 is false for nullopt, so tidying runs only when a reply came
    // with status 0.
    if (status == 0) {
        TidyGeneral(general);
    }
    return status.value_or(-1);
}

int SetGeneral(const protocol::ServerIdentify& serverId, const protocol::GeneralSettings& general) {
    // Only an extFlag of exactly 1 selects the extended opcode; any other value writes with the
    // plain one.
    const ConfigOpcode opcode =
        general.extFlag == 1 ? ConfigOpcode::REQUEST_ID_GENERAL_EXT : ConfigOpcode::REQUEST_ID_GENERAL;
    return WriteBlock(serverId, opcode, protocol::EncodeGeneralSettings(general));
}

int QueryTcpIp(const protocol::ServerIdentify& serverId, protocol::TcpIpSettings& tcpip) {
    std::array<std::uint8_t, protocol::kTcpIpSettingsSize> block{};
    const auto status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_TCPIP, block);
    tcpip = *protocol::DecodeTcpIpSettings(block);
    if (status == 0) {
        TidyTcpIp(tcpip);
    }
    return status.value_or(-1);
}

int SetTcpIp(const protocol::ServerIdentify& serverId, const protocol::TcpIpSettings& tcpip) {
    const ConfigOpcode opcode =
        tcpip.extFlag == 1 ? ConfigOpcode::REQUEST_ID_TCPIP_EXT : ConfigOpcode::REQUEST_ID_TCPIP;
    // Same rule as SetGeneral: extFlag of exactly 1 picks the extended TCP/IP opcode.
    return WriteBlock(serverId, opcode, protocol::EncodeTcpIpSettings(tcpip));
}

int QueryServices(const protocol::ServerIdentify& serverId, protocol::ProtocolSettings& services) {
    std::array<std::uint8_t, protocol::kProtocolSettingsSize> block{};
    auto status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_SERVICE_EXT, block);
    // The fallback runs only when the extended read got no reply; a reply with a nonzero status is
    // returned as it is.
    if (!status) {
        // Servers of an older kind know only the plain opcode and leave the extended one unanswered.
        status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_SERVICE, block);
    }
    services = *protocol::DecodeProtocolSettings(block);
    if (status == 0) {
        TidyServices(services);
    }
    return status.value_or(-1);
}

int QueryPortPrinters(const protocol::ServerIdentify& serverId, protocol::PortPrinterList& printers) {
    std::array<std::uint8_t, protocol::kPortPrinterListSize> block{};
    const auto status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_PRINTER_INFO, block);
    printers = *protocol::DecodePortPrinterList(block);
    // The printer list gets no tidying step: its decoded fields are passed on as read, whatever
    // the status.
    return status.value_or(-1);
}

int QueryWireless(const protocol::ServerIdentify& serverId, protocol::WirelessSettings& wireless) {
    std::array<std::uint8_t, protocol::kWirelessSettingsSize> block{};
    const auto status = ReadBlock(serverId, ConfigOpcode::REQUEST_ID_WIRELESS, block);
    wireless = *protocol::DecodeWirelessSettings(block);
    if (status == 0) {
        TidyWireless(wireless);
    }
    return status.value_or(-1);
}
