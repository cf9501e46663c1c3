#pragma once
// Configuration requests and replies of the device server (UDP port 7443 by broadcast or to the server, or
// TCP port 7305): the 52-byte request header, the 22-byte reply header, the opcodes and status codes, the
// length of every message computed from its opcode and mode, and the one check that a reply passes before any
// of its bytes is copied. The settings blocks that follow the headers are in config_blocks.h.
//
// A request names its server by the `ServerIdentify` at bytes 0..5 and the server echoes it. A set carries
// its block right behind byte 51; the reply to a get carries its block from byte 22 on. Nothing in a header
// gives the block's length: it follows from the opcode.
//
// The two clients read different amounts of the same blocks:
// - The Windows client reads and writes whole blocks (general 220, TCP/IP 96, protocol services 200, wireless
//   468, printers per port 848 bytes). It accepts a reply whose block is shorter than that and reads the
//   missing bytes as zero, and one whose block is longer (a server whose blocks grew), of which it reads the
//   whole block it knows; it takes a reply only when its header matches the request (CheckConfigReply).
// - The Mac client reads 92 bytes of the general block and 32 of the TCP/IP block, so it waits for replies of
//   exactly 114 and 54 bytes, and 22 bytes for the login and for every set; it writes 96 bytes of the general
//   block, 32 of the TCP/IP block and 368 of the wireless block (MacExpectedReplyLength and the kMac* sizes).
//
// Secrets: bytes 20..51 of a request hold the login name and password. Nothing here prints them: the trace
// texts below show opcode, mode, status and lengths only, and the gtest printers redact the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/discovery.h"

namespace protocol {

inline constexpr std::size_t kConfigRequestSize = 52;
inline constexpr std::size_t kConfigReplySize = 22;
inline constexpr std::size_t kConfigCredentialSize = 16;

// The opcode word of a request. The enum carries any 32-bit value a peer sends, named or not.
enum class ConfigOpcode : std::uint32_t {
    REQUEST_ID_USER_PASSWORD = 1,  // login; no block either way
    REQUEST_ID_GENERAL = 2,
    REQUEST_ID_PRINTER_INFO = 3,
    REQUEST_ID_TCPIP = 4,
    REQUEST_ID_TCPIP_STATUS = 5,
    REQUEST_ID_SERVICE = 6,
    REQUEST_ID_WIRELESS = 19,
    REQUEST_ID_SERVICE_EXT = 48,
    REQUEST_ID_GENERAL_EXT = 50,
    REQUEST_ID_TCPIP_EXT = 51,
};

// The name of a known opcode; empty for any other value.
std::string_view ConfigOpcodeName(ConfigOpcode opcode);

// The get/set word of a request, echoed by the reply. Any other value on the wire is kept as it came.
enum class ConfigMode : std::uint32_t { Get = 0, Set = 1 };

// Status word of a reply. 0 is success for every opcode; 1 and 80 have a meaning for the login only. Any
// other login status means the login did not succeed and has to be repeated.
inline constexpr std::int32_t kConfigStatusSuccess = 0;
inline constexpr std::int32_t kLoginStatusBadNameOrPassword = 1;
inline constexpr std::int32_t kLoginStatusAlreadyLoggedIn = 80;

// Field offsets of the request header.
namespace config_request_offset {
inline constexpr std::size_t kServerId = 0;
inline constexpr std::size_t kOpcode = 6;
inline constexpr std::size_t kMode = 10;
inline constexpr std::size_t kSenderMac = 14;
inline constexpr std::size_t kUserName = 20;
inline constexpr std::size_t kPassword = 36;
}  // namespace config_request_offset

// Field offsets of the reply header.
namespace config_reply_offset {
inline constexpr std::size_t kServerId = 0;
inline constexpr std::size_t kOpcode = 6;
inline constexpr std::size_t kMode = 10;
inline constexpr std::size_t kStatus = 14;
inline constexpr std::size_t kUnused = 18;
}  // namespace config_reply_offset

// The 52-byte request header. The login fields are 16 bytes each, zero padded; a 16-character text has no
// terminating zero (SetText cuts longer texts). The Windows client leaves them zero in every request but the
// login; the Mac client keeps the login's texts in every later request of its dialogue.
struct ConfigRequest {
    ServerIdentify serverId{};
    ConfigOpcode opcode{};
    ConfigMode mode{};
    MacAddress senderMac{};
    FixedText<kConfigCredentialSize> userName{};
    FixedText<kConfigCredentialSize> password{};

    bool operator==(const ConfigRequest&) const = default;
};

// Overwrites the login name and password of `request` with zeros in a way the compiler keeps.
void ClearCredentials(ConfigRequest& request);
// The same for the bytes of an encoded request (or any buffer that held one).
void ClearCredentials(Bytes datagram);

// Whether a request exchanges secrets with the server: the login, any request that still carries a login name
// or password, and the wireless settings (they hold the Wi-Fi keys, in a set and in the reply to a get). Such
// a request goes by unicast wherever the server is on the sending adapter's own subnet, so that the other
// computers of the link never see it.
bool CarriesSecrets(const ConfigRequest& request);

std::array<std::uint8_t, kConfigRequestSize> EncodeConfigRequest(const ConfigRequest& request);
// A set: the header with `block` right behind it, as one datagram or one TCP write.
std::vector<std::uint8_t> EncodeConfigRequest(const ConfigRequest& request, ConstBytes block);
// The header of a request datagram; nothing when it is shorter than 52 bytes. Its block is ConfigRequestData.
std::optional<ConfigRequest> DecodeConfigRequest(ConstBytes datagram);
ConstBytes ConfigRequestData(ConstBytes datagram);

// The 22-byte reply header. Bytes 18..21 mean nothing to the clients and are kept as they came.
struct ConfigReply {
    ServerIdentify serverId{};
    ConfigOpcode opcode{};
    ConfigMode mode{};
    std::int32_t status = 0;
    std::array<std::uint8_t, 4> unused{};

    bool operator==(const ConfigReply&) const = default;
};

// The header a server answers `request` with, status still to be set.
ConfigReply EchoOf(const ConfigRequest& request, std::int32_t status);

std::array<std::uint8_t, kConfigReplySize> EncodeConfigReply(const ConfigReply& reply);
// The reply to a get: the header with the block behind it.
std::vector<std::uint8_t> EncodeConfigReply(const ConfigReply& reply, ConstBytes block);
// The header of a reply; nothing when it is shorter than 22 bytes. Its block is ConfigReplyData.
std::optional<ConfigReply> DecodeConfigReply(ConstBytes datagram);
ConstBytes ConfigReplyData(ConstBytes datagram);

// ServerIdentify
// ---------------------------------------------------------------------------------------------

// The identity of the server with this MAC address: the upper-case hex digits of its last three bytes.
ServerIdentify MakeServerIdentify(const MacAddress& mac);
bool IsZeroIdentity(const ServerIdentify& id);
// Whether a reply's identity names the addressed server: all six bytes equal, and a zeroed identity names no
// server at all.
bool SameServer(const ServerIdentify& addressed, const ServerIdentify& answered);

// Framing
// ----------------------------------------------------------------------------------------------------

// Whole block sizes, as the Windows client and the server's full answers carry them.
inline constexpr std::size_t kGeneralSettingsSize = 220;
inline constexpr std::size_t kTcpIpSettingsSize = 96;
inline constexpr std::size_t kProtocolSettingsSize = 200;
inline constexpr std::size_t kWirelessSettingsSize = 468;
inline constexpr std::size_t kPortPrinterListSize = 848;

// What the Mac client reads and writes of the same blocks.
inline constexpr std::size_t kMacGeneralReadSize = 92;
inline constexpr std::size_t kMacGeneralWriteSize = 96;
inline constexpr std::size_t kMacTcpIpSize = 32;
inline constexpr std::size_t kMacWirelessWriteSize = 368;

// The whole block that belongs to an opcode: 0 for the login, nothing for an opcode we do not know.
std::optional<std::size_t> ConfigBlockSize(ConfigOpcode opcode);

// Total length of a request with its whole block: 52 for a get, 52 + the block for a set.
std::optional<std::size_t> ExpectedRequestLength(ConfigOpcode opcode, ConfigMode mode);
// Total length of a full reply: 22 + the block for a get, 22 for the login and for a set. A TCP reader uses
// it to take exactly one reply out of the stream.
std::optional<std::size_t> ExpectedReplyLength(ConfigOpcode opcode, ConfigMode mode);
// The only reply length the Mac client takes: 22 for the login and its sets, 114 for its get of the general
// block, 54 for its get of the TCP/IP block; nothing for requests it never sends.
std::optional<std::size_t> MacExpectedReplyLength(ConfigOpcode opcode, ConfigMode mode);

// Checks
// ------------------------------------------------------------------------------------------------------

enum class ConfigReplyCheck {
    Accepted,
    TooShort,          // fewer than the 22 header bytes
    LooksLikeRequest,  // exactly 52 bytes: a get request, our own looped back or another client's
    NoIdentity,        // the request's identity is zero, so no reply can be for it
    WrongServer,       // bytes 0..5 differ from the request's identity
    WrongOpcode,
    WrongMode,
    OwnRequest,  // bytes 14..19 carry the request's sender MAC: the request itself, looped back
};
std::string_view ConfigReplyCheckName(ConfigReplyCheck check);

// Whether `reply` answers `request`. Its length is not judged: a block shorter than the one expected reads as
// zero past its end, and bytes past the expected block (a server whose blocks grew) are not read. The status
// is not judged either: 1 and 80 are answers too.
ConfigReplyCheck CheckConfigReply(const ConfigRequest& request, ConstBytes reply);

// CheckConfigReply, and only when the reply is accepted: `header` takes its header and `block` the first
// block.size() bytes of its data, zero filled past what the reply carried. A refused reply leaves both
// untouched.
ConfigReplyCheck AcceptConfigReply(const ConfigRequest& request, ConstBytes reply, ConfigReply& header,
                                   Bytes block);

enum class ConfigRequestCheck {
    Accepted,
    TooShort,       // fewer than the 52 header bytes
    UnknownOpcode,  // an opcode without a known block
    BadMode,        // neither get nor set
    BadLength,  // a get with data, or a set whose block is neither the whole block nor the Mac client's part
};
std::string_view ConfigRequestCheckName(ConfigRequestCheck check);

// What a server checks before it acts on a request, and what a client can run on what it is about to send.
ConfigRequestCheck CheckConfigRequest(ConstBytes datagram);

// Traces
// ------------------------------------------------------------------------------------------------------

// One line for traces and journals: identity, opcode, mode, sender, status and lengths. Never the login name,
// the password or any byte of a block.
std::string DescribeConfigRequest(ConstBytes datagram);
std::string DescribeConfigReply(ConstBytes datagram);

// gtest printers, so that a failed expectation shows the redacted line instead of the struct's bytes.
void PrintTo(const ConfigRequest& request, std::ostream* out);
void PrintTo(const ConfigReply& reply, std::ostream* out);

}  // namespace protocol
