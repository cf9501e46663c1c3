/*
 * Builds, parses and checks fixed-layout config request and reply datagrams. Each has a header
 * (identity, opcode and mode, plus sender MAC and credentials in a request or a status in a reply)
 * followed by an optional settings block whose size depends on the opcode. ConfigBlockSize maps
 * opcode to block size, and the expected-length and request checks build on it;
 * MacExpectedReplyLength and IsMacWriteSize give a separate set of Mac sizes. Reply checking
 * compares a received datagram with the request it should answer and rejects the request looped
 * back. The Describe and PrintTo functions render headers for traces without the credential
 * fields, and ClearCredentials wipes those fields.
 */
#include "protocol/config.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace protocol {

namespace {

// The raw little-endian value is cast to the enum without a range check, so unknown opcodes
// survive decoding and are caught later by ConfigBlockSize.
ConfigOpcode OpcodeAt(ConstBytes b, std::size_t off) {
    return static_cast<ConfigOpcode>(GetLE32(b, off));
}
ConfigMode ModeAt(ConstBytes b, std::size_t off) {
    return static_cast<ConfigMode>(GetLE32(b, off));
}

// The identity as text for traces: it is meant to be six hex digits, but a peer may send anything.
std::string IdentityText(const ServerIdentify& id) {
    std::string out;
    for (std::uint8_t c : id) {
        // Printable ASCII other than backslash passes through unchanged. Every other byte, and
        // backslash itself so that escapes stay unambiguous, becomes \xNN; a zero byte, for
        // example, reads \x00.
        if (c >= 0x21 && c <= 0x7e && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string OpcodeText(ConfigOpcode opcode) {
    // The numeric value always appears, followed by the name when ConfigOpcodeName knows one.
    std::string out = std::to_string(static_cast<std::uint32_t>(opcode));
    const std::string_view name = ConfigOpcodeName(opcode);
    if (!name.empty()) {
        out += ' ';
        out += name;
    }
    return out;
}

std::string ModeText(ConfigMode mode) {
    switch (mode) {
        case ConfigMode::Get:
            return "get";
        case ConfigMode::Set:
            return "set";
    }
    // Mode values outside the enum fall out of the switch and print as their number.
    return std::to_string(static_cast<std::uint32_t>(mode));
}

std::string LengthText(std::size_t length, std::size_t header) {
    // With a 52-byte header, 60 bytes gives "52+8 bytes" and 10 bytes gives "10 bytes (short)".
    if (length < header) {
        return std::to_string(length) + " bytes (short)";
    }
    return std::to_string(header) + "+" + std::to_string(length - header) + " bytes";
}

// For these three opcodes only, a set block of the Mac size is accepted alongside the full block
// size.
bool IsMacWriteSize(ConfigOpcode opcode, std::size_t size) {
    switch (opcode) {
        case ConfigOpcode::REQUEST_ID_GENERAL:
            return size == kMacGeneralWriteSize;
        case ConfigOpcode::REQUEST_ID_TCPIP:
            return size == kMacTcpIpSize;
        case ConfigOpcode::REQUEST_ID_WIRELESS:
            return size == kMacWirelessWriteSize;
        default:
            return false;
    }
}

}  // namespace

std::string_view ConfigOpcodeName(ConfigOpcode opcode) {
    switch (opcode) {
        case ConfigOpcode::REQUEST_ID_USER_PASSWORD:
            return "REQUEST_ID_USER_PASSWORD";
        case ConfigOpcode::REQUEST_ID_GENERAL:
            return "REQUEST_ID_GENERAL";
        case ConfigOpcode::REQUEST_ID_PRINTER_INFO:
            return "REQUEST_ID_PRINTER_INFO";
        case ConfigOpcode::REQUEST_ID_TCPIP:
            return "REQUEST_ID_TCPIP";
        case ConfigOpcode::REQUEST_ID_TCPIP_STATUS:
            return "REQUEST_ID_TCPIP_STATUS";
        case ConfigOpcode::REQUEST_ID_SERVICE:
            return "REQUEST_ID_SERVICE";
        case ConfigOpcode::REQUEST_ID_WIRELESS:
            return "REQUEST_ID_WIRELESS";
        case ConfigOpcode::REQUEST_ID_SERVICE_EXT:
            return "REQUEST_ID_SERVICE_EXT";
        case ConfigOpcode::REQUEST_ID_GENERAL_EXT:
            return "REQUEST_ID_GENERAL_EXT";
        case ConfigOpcode::REQUEST_ID_TCPIP_EXT:
            return "REQUEST_ID_TCPIP_EXT";
    }
    // Unknown opcodes give an empty view, which OpcodeText uses to leave out the name.
    return {};
}

void ClearCredentials(ConfigRequest& request) {
    // OPENSSL_cleanse zeroes the bytes in a way the compiler does not remove as a dead store.
    OPENSSL_cleanse(request.userName.data(), request.userName.size());
    OPENSSL_cleanse(request.password.data(), request.password.size());
}

void ClearCredentials(Bytes datagram) {
    using namespace config_request_offset;
    // Wipes from the user-name field through the end of the password field, clipped to the
    // datagram. A datagram that ends inside the password is wiped to its end, and one too short to
    // reach the user name is left untouched.
    if (datagram.size() > kUserName) {
        const std::size_t n = std::min(datagram.size(), kPassword + kConfigCredentialSize) - kUserName;
        OPENSSL_cleanse(datagram.data() + kUserName, n);
    }
}

bool CarriesSecrets(const ConfigRequest& request) {
    const auto anyByte = [](const auto& text) {
        return std::any_of(text.begin(), text.end(), [](auto c) { return c != 0; });
    };
    // These two opcodes count as carrying secrets whatever their fields hold. Any other request
    // counts once a single user-name or password byte is non-zero.
    return request.opcode == ConfigOpcode::REQUEST_ID_USER_PASSWORD ||
           request.opcode == ConfigOpcode::REQUEST_ID_WIRELESS || anyByte(request.userName) ||
           anyByte(request.password);
}

std::array<std::uint8_t, kConfigRequestSize> EncodeConfigRequest(const ConfigRequest& r) {
    using namespace config_request_offset;
    // The array is zero-initialised, so unset bytes go out as zeros.
    std::array<std::uint8_t, kConfigRequestSize> out{};
    PutBytes(out, kServerId, r.serverId);
    PutLE32(out, kOpcode, static_cast<std::uint32_t>(r.opcode));
    PutLE32(out, kMode, static_cast<std::uint32_t>(r.mode));
    PutBytes(out, kSenderMac, r.senderMac);
    PutText(out, kUserName, r.userName);
    PutText(out, kPassword, r.password);
    return out;
}

// The block is appended unchanged, and its size is not checked against the opcode here.
std::vector<std::uint8_t> EncodeConfigRequest(const ConfigRequest& request, ConstBytes block) {
    const auto header = EncodeConfigRequest(request);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::optional<ConfigRequest> DecodeConfigRequest(ConstBytes datagram) {
    using namespace config_request_offset;
    // A header-sized prefix is enough; trailing block bytes are ignored here and are read through
    // ConfigRequestData.
    if (datagram.size() < kConfigRequestSize) {
        return std::nullopt;
    }
    ConfigRequest r;
    GetBytes(datagram, kServerId, r.serverId);
    r.opcode = OpcodeAt(datagram, kOpcode);
    r.mode = ModeAt(datagram, kMode);
    GetBytes(datagram, kSenderMac, r.senderMac);
    GetText(datagram, kUserName, r.userName);
    GetText(datagram, kPassword, r.password);
    return r;
}

ConstBytes ConfigRequestData(ConstBytes datagram) {
    // Returns empty for a bare header or anything shorter, so no out-of-range subspan is taken.
    return datagram.size() > kConfigRequestSize ? datagram.subspan(kConfigRequestSize) : ConstBytes{};
}

ConfigReply EchoOf(const ConfigRequest& request, std::int32_t status) {
    // Only the four echoed fields and the status are set; unused keeps ConfigReply's default.
    ConfigReply reply;
    reply.serverId = request.serverId;
    reply.opcode = request.opcode;
    reply.mode = request.mode;
    reply.status = status;
    return reply;
}

std::array<std::uint8_t, kConfigReplySize> EncodeConfigReply(const ConfigReply& r) {
    using namespace config_reply_offset;
    std::array<std::uint8_t, kConfigReplySize> out{};
    PutBytes(out, kServerId, r.serverId);
    PutLE32(out, kOpcode, static_cast<std::uint32_t>(r.opcode));
    PutLE32(out, kMode, static_cast<std::uint32_t>(r.mode));
    PutLE32(out, kStatus, static_cast<std::uint32_t>(r.status));
    PutBytes(out, kUnused, r.unused);
    return out;
}

std::vector<std::uint8_t> EncodeConfigReply(const ConfigReply& reply, ConstBytes block) {
    const auto header = EncodeConfigReply(reply);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::optional<ConfigReply> DecodeConfigReply(ConstBytes datagram) {
    using namespace config_reply_offset;
    if (datagram.size() < kConfigReplySize) {
        return std::nullopt;
    }
    ConfigReply r;
    GetBytes(datagram, kServerId, r.serverId);
    r.opcode = OpcodeAt(datagram, kOpcode);
    r.mode = ModeAt(datagram, kMode);
    r.status = GetLE32Signed(datagram, kStatus);
    GetBytes(datagram, kUnused, r.unused);
    return r;
}

ConstBytes ConfigReplyData(ConstBytes datagram) {
    return datagram.size() > kConfigReplySize ? datagram.subspan(kConfigReplySize) : ConstBytes{};
}

ServerIdentify MakeServerIdentify(const MacAddress& mac) {
    // Each of the last three MAC bytes becomes two uppercase hex digits, so bytes 0x12, 0xab, 0x0c
    // give "12AB0C". The first three MAC bytes play no part.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    ServerIdentify id{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t b = mac[3 + i];
        id[2 * i] = static_cast<std::uint8_t>(kDigits[b >> 4]);
        id[2 * i + 1] = static_cast<std::uint8_t>(kDigits[b & 0x0f]);
    }
    return id;
}

bool IsZeroIdentity(const ServerIdentify& id) {
    return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

bool SameServer(const ServerIdentify& addressed, const ServerIdentify& answered) {
    // An all-zero identity never matches, not even another all-zero one.
    return !IsZeroIdentity(addressed) && addressed == answered;
}

std::optional<std::size_t> ConfigBlockSize(ConfigOpcode opcode) {
    switch (opcode) {
        // This opcode carries no block in either direction.
        case ConfigOpcode::REQUEST_ID_USER_PASSWORD:
            return 0;
        case ConfigOpcode::REQUEST_ID_GENERAL:
        case ConfigOpcode::REQUEST_ID_GENERAL_EXT:
            return kGeneralSettingsSize;
        case ConfigOpcode::REQUEST_ID_PRINTER_INFO:
            return kPortPrinterListSize;
        case ConfigOpcode::REQUEST_ID_TCPIP:
        case ConfigOpcode::REQUEST_ID_TCPIP_STATUS:
        case ConfigOpcode::REQUEST_ID_TCPIP_EXT:
            return kTcpIpSettingsSize;
        case ConfigOpcode::REQUEST_ID_SERVICE:
        case ConfigOpcode::REQUEST_ID_SERVICE_EXT:
            return kProtocolSettingsSize;
        case ConfigOpcode::REQUEST_ID_WIRELESS:
            return kWirelessSettingsSize;
    }
    return std::nullopt;
}

std::optional<std::size_t> ExpectedRequestLength(ConfigOpcode opcode, ConfigMode mode) {
    const auto block = ConfigBlockSize(opcode);
    if (!block) {
        return std::nullopt;
    }
    // A get request is just the header and the block comes back in the reply. A set request
    // carries the block and its reply is the bare header.
    switch (mode) {
        case ConfigMode::Get:
            return kConfigRequestSize;
        case ConfigMode::Set:
            return kConfigRequestSize + *block;
    }
    // Mode values outside the enum get nullopt.
    return std::nullopt;
}

std::optional<std::size_t> ExpectedReplyLength(ConfigOpcode opcode, ConfigMode mode) {
    const auto block = ConfigBlockSize(opcode);
    if (!block) {
        return std::nullopt;
    }
    // This mirrors ExpectedRequestLength: the block travels in the get reply, not in the set
    // reply.
    switch (mode) {
        case ConfigMode::Get:
            return kConfigReplySize + *block;
        case ConfigMode::Set:
            return kConfigReplySize;
    }
    return std::nullopt;
}

std::optional<std::size_t> MacExpectedReplyLength(ConfigOpcode opcode, ConfigMode mode) {
    // Any opcode and mode pair not listed here has no Mac length, including user-password set and
    // every extended opcode.
    if (opcode == ConfigOpcode::REQUEST_ID_USER_PASSWORD && mode == ConfigMode::Get) {
        return kConfigReplySize;
    }
    if (mode == ConfigMode::Get && opcode == ConfigOpcode::REQUEST_ID_GENERAL) {
        return kConfigReplySize + kMacGeneralReadSize;
    }
    if (mode == ConfigMode::Get && opcode == ConfigOpcode::REQUEST_ID_TCPIP) {
        return kConfigReplySize + kMacTcpIpSize;
    }
    if (mode == ConfigMode::Set &&
        (opcode == ConfigOpcode::REQUEST_ID_GENERAL || opcode == ConfigOpcode::REQUEST_ID_TCPIP ||
         opcode == ConfigOpcode::REQUEST_ID_WIRELESS)) {
        return kConfigReplySize;
    }
    return std::nullopt;
}

std::string_view ConfigReplyCheckName(ConfigReplyCheck check) {
    switch (check) {
        case ConfigReplyCheck::Accepted:
            return "accepted";
        case ConfigReplyCheck::TooShort:
            return "too short";
        case ConfigReplyCheck::LooksLikeRequest:
            return "looks like a request";
        case ConfigReplyCheck::NoIdentity:
            return "request has no identity";
        case ConfigReplyCheck::WrongServer:
            return "wrong server";
        case ConfigReplyCheck::WrongOpcode:
            return "wrong opcode";
        case ConfigReplyCheck::WrongMode:
            return "wrong mode";
        case ConfigReplyCheck::OwnRequest:
            return "own request";
    }
    return "?";
}

ConfigReplyCheck CheckConfigReply(const ConfigRequest& request, ConstBytes reply) {
    using namespace config_reply_offset;
    // The checks run in this order, so a datagram is reported by the first rule it breaks.
    if (reply.size() < kConfigReplySize) {
        return ConfigReplyCheck::TooShort;
    }
    // No block is 30 bytes long, so a 52-byte datagram is a get request on the same port, never an answer.
    if (reply.size() == kConfigRequestSize) {
        return ConfigReplyCheck::LooksLikeRequest;
    }
    // Without an identity in the request, no reply can be matched to it.
    if (IsZeroIdentity(request.serverId)) {
        return ConfigReplyCheck::NoIdentity;
    }
    ServerIdentify answered{};
    GetBytes(reply, kServerId, answered);
    if (!SameServer(request.serverId, answered)) {
        return ConfigReplyCheck::WrongServer;
    }
    if (OpcodeAt(reply, kOpcode) != request.opcode) {
        return ConfigReplyCheck::WrongOpcode;
    }
    if (ModeAt(reply, kMode) != request.mode) {
        return ConfigReplyCheck::WrongMode;
    }
    // A set request looped back echoes everything above and carries our sender MAC where a reply has its
    // status. A zero sender MAC tells nothing: a success reply carries zeros there too.
    MacAddress at14{};
    // Reads the reply at the request's sender-MAC offset, which in a reply falls where the status
    // lies.
    GetBytes(reply, config_request_offset::kSenderMac, at14);
    const bool senderKnown = std::any_of(request.senderMac.begin(), request.senderMac.end(),
                                         [](std::uint8_t b) { return b != 0; });
    if (senderKnown && at14 == request.senderMac) {
        return ConfigReplyCheck::OwnRequest;
    }
    return ConfigReplyCheck::Accepted;
}

ConfigReplyCheck AcceptConfigReply(const ConfigRequest& request, ConstBytes reply, ConfigReply& header,
                                   Bytes block) {
    const ConfigReplyCheck check = CheckConfigReply(request, reply);
    if (check != ConfigReplyCheck::Accepted) {
        return check;
    }
    // Cannot be nullopt, because CheckConfigReply has already rejected anything shorter than a
    // reply header.
    header = *DecodeConfigReply(reply);
    const ConstBytes data = ConfigReplyData(reply);
    // The block is zeroed first, so short data leaves trailing zeros and longer data is cut to
    // block.size(). On any rejection, header and block are left as they were.
    std::fill(block.begin(), block.end(), std::uint8_t{0});
    PutBytes(block, 0, data.first(std::min(data.size(), block.size())));
    return check;
}

std::string_view ConfigRequestCheckName(ConfigRequestCheck check) {
    switch (check) {
        case ConfigRequestCheck::Accepted:
            return "accepted";
        case ConfigRequestCheck::TooShort:
            return "too short";
        case ConfigRequestCheck::UnknownOpcode:
            return "unknown opcode";
        case ConfigRequestCheck::BadMode:
            return "bad mode";
        case ConfigRequestCheck::BadLength:
            return "bad length";
    }
    return "?";
}

ConfigRequestCheck CheckConfigRequest(ConstBytes datagram) {
    using namespace config_request_offset;
    if (datagram.size() < kConfigRequestSize) {
        return ConfigRequestCheck::TooShort;
    }
    // Opcode is checked before mode, so a datagram with both an unknown opcode and a bad mode
    // reports UnknownOpcode.
    const ConfigOpcode opcode = OpcodeAt(datagram, kOpcode);
    const auto block = ConfigBlockSize(opcode);
    if (!block) {
        return ConfigRequestCheck::UnknownOpcode;
    }
    const std::size_t data = datagram.size() - kConfigRequestSize;
    switch (ModeAt(datagram, kMode)) {
        case ConfigMode::Get:
            return data == 0 ? ConfigRequestCheck::Accepted : ConfigRequestCheck::BadLength;
        case ConfigMode::Set:
            return data == *block || IsMacWriteSize(opcode, data) ? ConfigRequestCheck::Accepted
                                                                  : ConfigRequestCheck::BadLength;
    }
    // Reached only for a mode value outside the enum.
    return ConfigRequestCheck::BadMode;
}

std::string DescribeConfigRequest(ConstBytes datagram) {
    // The length is described even for a short datagram, which then gets nothing more.
    std::string out = "ConfigRequest " + LengthText(datagram.size(), kConfigRequestSize);
    const auto r = DecodeConfigRequest(datagram);
    if (!r) {
        return out;
    }
    char mac[24];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", r->senderMac[0], r->senderMac[1],
                  r->senderMac[2], r->senderMac[3], r->senderMac[4], r->senderMac[5]);
    // User name and password are left out of the description.
    out += " server=" + IdentityText(r->serverId) + " opcode=" + OpcodeText(r->opcode) +
           " mode=" + ModeText(r->mode) + " sender=" + mac;
    return out;
}

std::string DescribeConfigReply(ConstBytes datagram) {
    std::string out = "ConfigReply " + LengthText(datagram.size(), kConfigReplySize);
    const auto r = DecodeConfigReply(datagram);
    if (!r) {
        return out;
    }
    out += " server=" + IdentityText(r->serverId) + " opcode=" + OpcodeText(r->opcode) +
           " mode=" + ModeText(r->mode) + " status=" + std::to_string(r->status);
    return out;
}

// Goes through the wire encoding, so a struct prints exactly like the datagram it would become.
void PrintTo(const ConfigRequest& request, std::ostream* out) {
    *out << DescribeConfigRequest(EncodeConfigRequest(request));
}

void PrintTo(const ConfigReply& reply, std::ostream* out) {
    *out << DescribeConfigReply(EncodeConfigReply(reply));
}

}  // namespace protocol
