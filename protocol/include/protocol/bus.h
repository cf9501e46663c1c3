#pragma once
// The bus connection between a host and a device server, TCP port 20005: every message layout in one place.
//
// After the handshake (below, and bus_handshake.h for the state machines) the connection carries one-byte
// management ops (`TcpBusOp`, first byte below 0x80) in both directions, transfer messages (`UrbMessage`,
// first byte 0x80 | device number) from the host, and their completions from the server. There is no framing
// beyond the layouts: the size of every message follows from its direction and its first byte (for transfer
// messages and completions, the first two), which give the fixed part, and from the length fields inside the
// fixed part, which give the variable part. Every integer is little-endian.
//
// One decoder per direction checks a message completely (every length against its bound, the device number,
// the endpoint, the fixed fields) before anything is handed out, and the encoders run the same decoder over
// what they wrote, so nothing malformed is ever sent either. A refused message is still consumed whole
// whenever its size can be known, so the stream stays in step; bus_stream.h feeds bytes as they arrive and
// drains what is too long in bounded pieces instead of holding it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

// ---------------------------------------------------------------------------------------------------------------
// Byte order. Every integer on the bus travels little-endian; these are the identity on a little-endian host
// and a byte swap on a big-endian one.

inline constexpr int byteOrder = std::endian::native == std::endian::little ? 1234 : 4321;

namespace detail {
constexpr std::uint32_t Swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
constexpr std::uint16_t Swap16(std::uint16_t v) {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
}  // namespace detail

constexpr std::uint32_t hostToLE32(std::uint32_t v) {
    return std::endian::native == std::endian::little ? v : detail::Swap32(v);
}
constexpr std::int32_t hostToLE32(std::int32_t v) {
    return static_cast<std::int32_t>(hostToLE32(static_cast<std::uint32_t>(v)));
}
constexpr std::uint16_t hostToLE16(std::uint16_t v) {
    return std::endian::native == std::endian::little ? v : detail::Swap16(v);
}
constexpr std::int16_t hostToLE16(std::int16_t v) {
    return static_cast<std::int16_t>(hostToLE16(static_cast<std::uint16_t>(v)));
}
constexpr std::uint32_t LEToHost32(std::uint32_t v) {
    return hostToLE32(v);
}
constexpr std::int32_t LEToHost32(std::int32_t v) {
    return hostToLE32(v);
}
constexpr std::uint16_t LEToHost16(std::uint16_t v) {
    return hostToLE16(v);
}
constexpr std::int16_t LEToHost16(std::int16_t v) {
    return hostToLE16(v);
}

// ---------------------------------------------------------------------------------------------------------------
// Bounds. Each length that arrives from the network is checked against one of these before a byte is kept.

inline constexpr std::uint8_t kMaxDeviceNumber = 63;  // 64 slots per bus
// The largest bulk piece of any bus: bulk IN requests, bulk OUT data and IN completion data stay within the
// piece size of their bus (131072, or 65536 for some server models), so no message is larger than a piece and
// its header.
inline constexpr std::uint32_t kBusPieceSize = 131072;
inline constexpr std::uint32_t kBusSmallPieceSize = 65536;
inline constexpr std::uint32_t kMaxIsocFramesPerMessage = 10;
// The most a high-bandwidth high-speed isochronous endpoint moves in one frame (3 x 1024 bytes).
inline constexpr std::uint32_t kMaxIsocFrameLength = 3072;
inline constexpr std::uint32_t kMaxIsocPayload = kMaxIsocFramesPerMessage * (4 + kMaxIsocFrameLength);
// Text bytes a decoder keeps; the rest of a longer text is drained from the stream and dropped.
inline constexpr std::size_t kClaimerNameKept = 63;
inline constexpr std::size_t kDeviceStringKept = 63;
inline constexpr std::size_t kRequesterNameKept = 64;
inline constexpr std::size_t kMasterIdKept = 64;
// The longest text an encoder writes (a decoder takes any length: it keeps the bound above and drains the
// rest).
inline constexpr std::size_t kMaxTextSent = 65535;
// The most bytes of one message a decoder ever holds: an IN completion of a whole piece.
inline constexpr std::size_t kMaxKeptBusMessage = 8 + kBusPieceSize;

// Limits that depend on the bus and the handshake.
struct BusWireOptions {
    // Set after a version-5 handshake: `USB_IN_DEVICE_ATTACHED` then carries one more LE32 word.
    bool version5 = false;
    // The bus's piece size (at most kBusPieceSize; a larger value counts as kBusPieceSize).
    std::uint32_t pieceSize = kBusPieceSize;
};

// ---------------------------------------------------------------------------------------------------------------
// Handshake messages, in the order they travel (the state machines of bus_handshake.h put them together):
//   host -> server  `TcpBusHello`: 0x56, version (5, or 3 on the retry)                                   2
//   bytes host -> server  the host's challenge R 16 bytes server -> host  R encrypted under the connection
//   key                                                 16 bytes server -> host  the server's challenge C 16
//   bytes host -> server  C encrypted under the connection key 16 bytes host -> server  LE32 n (the host
//   name's length with its NUL, 1..64), then the n bytes               4 + n version 5 only: host -> server
//   LE32 4 (kCapabilityRequest)                                                           4 bytes server ->
//   host  LE32 `ServerCapabilities`                                                             4 bytes

inline constexpr std::uint8_t kTcpBusHelloMagic = 0x56;
inline constexpr std::uint8_t kTcpBusVersion5 = 5;
inline constexpr std::uint8_t kTcpBusVersion3 = 3;
inline constexpr std::size_t kTcpBusHelloSize = 2;
inline constexpr std::size_t kBusChallengeSize = 16;
// Host names travel with their NUL: at most 63 characters, so at most 64 bytes.
inline constexpr std::size_t kMaxBusHostNameChars = 63;
inline constexpr std::uint32_t kMaxBusHostNameLength = kMaxBusHostNameChars + 1;
inline constexpr std::uint32_t kCapabilityRequest = 4;

struct TcpBusHello {
    std::uint8_t version = kTcpBusVersion5;
};

std::array<std::uint8_t, kTcpBusHelloSize> EncodeTcpBusHello(TcpBusHello hello);
// Any version is handed back (the server decides which it speaks); a first byte other than 0x56 is not a
// hello.
std::optional<TcpBusHello> DecodeTcpBusHello(std::span<const std::uint8_t, kTcpBusHelloSize> bytes);

// LE32 length (the name's characters plus its NUL), the characters, the NUL. Empty when the name is longer
// than 63 characters or holds a NUL itself.
std::vector<std::uint8_t> EncodeBusHostName(std::string_view name);
// The length word of a host name; none when it is above 64 (a host name is never longer).
std::optional<std::uint32_t> DecodeBusHostNameLength(std::span<const std::uint8_t, 4> bytes);
// The name is the bytes before the first NUL (all of them when there is none).
std::string DecodeBusHostName(ConstBytes bytes);

// The flag word a version-5 server sends at the end of the handshake.
struct ServerCapabilities {
    // The server takes `USB_OUT_SET_DEVICE_MASTER` and the request-to-use commands 4 and 5.
    static constexpr std::uint32_t kDeviceMaster = 0x4;

    std::uint32_t word = 0;

    bool deviceMaster() const { return (word & kDeviceMaster) != 0; }
    bool operator==(const ServerCapabilities&) const = default;
};

std::array<std::uint8_t, 4> EncodeBusWord(std::uint32_t word);  // the capability request, or any LE32 step
std::uint32_t DecodeBusWord(std::span<const std::uint8_t, 4> bytes);
inline std::array<std::uint8_t, 4> EncodeServerCapabilities(ServerCapabilities caps) {
    return EncodeBusWord(caps.word);
}
inline ServerCapabilities DecodeServerCapabilities(std::span<const std::uint8_t, 4> bytes) {
    return ServerCapabilities{DecodeBusWord(bytes)};
}

// ---------------------------------------------------------------------------------------------------------------
// Management ops (first byte below 0x80). Some values mean different messages in the two directions.

enum class TcpBusOp : std::uint8_t {
    // host -> server
    USB_OUT_KEEP_ALIVE = 0x00,
    USB_OUT_RELEASE_DEVICE = 0x05,
    USB_OUT_CLAIM_DEVICE = 0x06,
    USB_OUT_LOCK_DEVICE = 0x09,
    USB_OUT_UNLOCK_DEVICE = 0x0A,
    USB_OUT_REQUEST_TO_USE = 0x0B,
    USB_OUT_SET_DEVICE_MASTER = 0x0C,
    // server -> host
    USB_IN_DEVICE_ATTACHED = 0x02,
    USB_IN_DEVICE_REMOVED = 0x03,
    USB_IN_CLAIM_DEVICE_RESPONSE = 0x06,    // also 0x08
    USB_IN_RELEASE_DEVICE_RESPONSE = 0x07,  // also 0x0C
    USB_IN_DEVICE_CLAIMED = 0x09,
    USB_IN_DEVICE_RELEASED = 0x0A,
    USB_IN_LOCK_DEVICE_RESPONSE = 0x11,
    USB_IN_UNLOCK_DEVICE_RESPONSE = 0x12,
    USB_IN_LOCK_STATUS = 0x13,
    USB_IN_REQUEST_TO_USE = 0x14,
    USB_IN_SET_DEVICE_MASTER_RESPONSE = 0x15,
    USB_IN_DEVICE_MASTER_OWN_DEVICE = 0x16,
    USB_IN_CURRENT_DEVICE_MASTER = 0x17,
};
inline constexpr std::uint8_t kClaimDeviceResponseOtherOp = 0x08;
inline constexpr std::uint8_t kReleaseDeviceResponseOtherOp = 0x0C;
// The second byte of `USB_OUT_CLAIM_DEVICE`.
inline constexpr std::uint8_t kClaimDeviceMarker = 0x06;

constexpr std::uint8_t OpByte(TcpBusOp op) {
    return static_cast<std::uint8_t>(op);
}

// `RequestToUseCommand` values (a request-to-use message carries whatever command its sender gave).
inline constexpr std::uint8_t REQUEST_REQUEST = 1;
inline constexpr std::uint8_t REQUEST_REJECT = 2;
inline constexpr std::uint8_t REQUEST_CANCEL = 3;
inline constexpr std::uint8_t REQUEST_REQUEST_EXT = 4;
inline constexpr std::uint8_t REQUEST_CANCEL_EXT = 5;

// IPv4 addresses inside messages are the value `inet_addr` gives (first octet in the lowest byte), written
// LE32, so the octets travel in dotted order.

// A counted text: LE32 n, then n bytes. A decoder keeps at most the field's bound (the kKept constants) of
// the bytes as they came, drops the rest from the stream, and records n in `announced`; `bytes.c_str()` is
// therefore always NUL-terminated within the bound. An encoder writes `bytes` whole and ignores `announced`.
struct BusText {
    std::string bytes;
    std::uint32_t announced = 0;

    bool truncated() const { return announced > bytes.size(); }
};

// --- host -> server management messages
// ------------------------------------------------------------------------
//   op    message                        layout after the op                                          total
//   0x00  USB_OUT_KEEP_ALIVE             -                                                                 1
//   0x05  USB_OUT_RELEASE_DEVICE         u8 devNO                                                          2
//   0x06  USB_OUT_CLAIM_DEVICE           u8 devNO, u8 0x06                                                 3
//   0x09  USB_OUT_LOCK_DEVICE            u8 devNO, LE32 seconds, u8 lock type                              7
//   0x0A  USB_OUT_UNLOCK_DEVICE          u8 devNO, LE32 seconds, u8 lock type                              7
//   0x0B  USB_OUT_REQUEST_TO_USE         u8 command, u8 devNO, LE32 remote IPv4                            7
//   0x0C  USB_OUT_SET_DEVICE_MASTER      u8 devNO, LE32 seconds, 12 zero bytes (checked)                  18
// Any other op below 0x80 is refused as unknown and only its byte is consumed (the rule hosts apply to
// servers' ops, applied by servers to hosts' ops as well).

struct BusKeepAlive {};
struct BusReleaseDevice {
    std::uint8_t devNO = 0;
};
struct BusClaimDevice {
    std::uint8_t devNO = 0;
};
struct BusLockDevice {
    std::uint8_t devNO = 0;
    std::uint32_t seconds = 0;
    std::uint8_t lockType = 0;
};
struct BusUnlockDevice {
    std::uint8_t devNO = 0;
    std::uint32_t seconds = 0;
    std::uint8_t lockType = 0;
};
struct BusRequestToUse {
    std::uint8_t command = 0;
    std::uint8_t devNO = 0;
    std::uint32_t remoteIpv4 = 0;
};
struct BusSetDeviceMaster {
    std::uint8_t devNO = 0;
    std::uint32_t seconds = 0;
};

// --- host -> server transfer messages (`UrbMessage`)
// ----------------------------------------------------------- Byte 0 is 0x80 | devNO; byte 1 says what
// follows. Endpoint numbers of bulk, interrupt, isochronous and cancel messages are 1..15 (endpoint 0 is the
// control endpoint, which these never address).
//   byte 1                  message                   bytes 2 on total 0x90|ep                 bulk IN
//   request           LE32 requested length (<= piece size)                   6 0x20|ep                 bulk
//   OUT data             LE32 n (<= piece size), n bytes                     6 + n 0x30|dir|ep (ep != 0)
//   interrupt request         LE16 buffer length                                      4 0x30
//   SET_CONFIGURATION         u8 configuration value, u8 0 (checked)                  4 0x40 control, device
//   to host   8-byte setup packet, LE16 buffer length                12 0x50                    control, host
//   to device   8-byte setup packet, LE16 n, n bytes               12 + n 0x40|dir|ep (ep != 0)   cancel - 2
//   0x50|ep (ep != 0)       isochronous OUT           LE32 P, LE32 F (1..10), LE32 nominal frame size,   14 +
//   P
//                                                     F x (LE32 frame length (<= 3072), the frame's bytes);
//                                                     P = sum of (4 + frame length)
//   0x60                    SET_INTERFACE             u8 interface number, u8 alternate setting 4 0x70 pipe
//   reset                u8 endpoint address (bits 4..6 clear)                   3
// Any other byte 1 has no known size: the stream cannot be kept in step after it.

inline constexpr std::uint8_t kUrbMark = 0x80;
inline constexpr std::uint8_t kEndpointIn = 0x80;  // direction bit of endpoint addresses and of byte 1
namespace urb_kind {
inline constexpr std::uint8_t kBulkIn = 0x90;
inline constexpr std::uint8_t kBulkOut = 0x20;
inline constexpr std::uint8_t kInterrupt = 0x30;
inline constexpr std::uint8_t kSetConfiguration = 0x30;
inline constexpr std::uint8_t kControlIn = 0x40;
inline constexpr std::uint8_t kControlOut = 0x50;
inline constexpr std::uint8_t kCancel = 0x40;
inline constexpr std::uint8_t kIsocOut = 0x50;
inline constexpr std::uint8_t kSetInterface = 0x60;
inline constexpr std::uint8_t kPipeReset = 0x70;
}  // namespace urb_kind

using SetupPacket = std::array<std::uint8_t, 8>;

// Byte views (`ConstBytes`) in decoded messages point into the decoder's input and live as long as it does;
// in messages to encode they point at the caller's data.
struct UrbBulkIn {
    std::uint8_t devNO = 0;
    std::uint8_t endpoint = 0;  // 1..15
    std::uint32_t length = 0;
};
struct UrbBulkOut {
    std::uint8_t devNO = 0;
    std::uint8_t endpoint = 0;  // 1..15
    ConstBytes data;
};
struct UrbInterrupt {
    std::uint8_t devNO = 0;
    std::uint8_t endpointAddress = 0;  // direction bit | 1..15
    std::uint16_t length = 0;
};
struct UrbSetConfiguration {
    std::uint8_t devNO = 0;
    std::uint8_t configuration = 0;
};
struct UrbControlIn {
    std::uint8_t devNO = 0;
    SetupPacket setup{};
    std::uint16_t length = 0;
};
struct UrbControlOut {
    std::uint8_t devNO = 0;
    SetupPacket setup{};
    ConstBytes data;  // at most 65535 bytes
};
struct UrbCancel {
    std::uint8_t devNO = 0;
    std::uint8_t endpointAddress = 0;  // direction bit | 1..15
};
struct UrbIsocOut {
    std::uint8_t devNO = 0;
    std::uint8_t endpoint = 0;           // 1..15
    std::uint32_t nominalFrameSize = 0;  // the requested length of the transfer's first frame
    std::array<ConstBytes, kMaxIsocFramesPerMessage> frames{};
    std::uint32_t frameCount = 0;  // 1..10

    std::span<const ConstBytes> frameList() const {
        return std::span(frames).first(std::min<std::size_t>(frameCount, frames.size()));
    }
};
struct UrbSetInterface {
    std::uint8_t devNO = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
};
struct UrbPipeReset {
    std::uint8_t devNO = 0;
    std::uint8_t endpointAddress = 0;
};

using UrbMessage = std::variant<UrbBulkIn, UrbBulkOut, UrbInterrupt, UrbSetConfiguration, UrbControlIn,
                                UrbControlOut, UrbCancel, UrbIsocOut, UrbSetInterface, UrbPipeReset>;

// Everything a host sends after the handshake.
using HostBusMessage = std::variant<BusKeepAlive, BusReleaseDevice, BusClaimDevice, BusLockDevice,
                                    BusUnlockDevice, BusRequestToUse, BusSetDeviceMaster, UrbMessage>;

// --- server -> host management messages
// -----------------------------------------------------------------------
//   op          message                              layout after the op total 0x02 USB_IN_DEVICE_ATTACHED u8
//   devNO, u8 create flag, 18-byte device      23 + L + texts
//                                                    descriptor, LE16 L, L bytes of configuration     (+ 4 at
//                                                    v5) descriptors, four texts (claimer host, manufacturer,
//                                                    product, serial number; 63 bytes kept each), at
//                                                    version 5 one more LE32 (the extra word)
//   0x03        USB_IN_DEVICE_REMOVED                u8 devNO 2 0x06, 0x08  USB_IN_CLAIM_DEVICE_RESPONSE u8
//   devNO, u8 result (1 claimed; 226 storage in           3
//                                                    Server mode)
//   0x07, 0x0C  USB_IN_RELEASE_DEVICE_RESPONSE       u8 devNO 2 0x09        USB_IN_DEVICE_CLAIMED u8 devNO,
//   LE32 n, u8 lock type, u8 lock counter,     8 + n
//                                                    n bytes claimer host name (63 kept)
//   0x0A        USB_IN_DEVICE_RELEASED               u8 devNO 2 0x11        USB_IN_LOCK_DEVICE_RESPONSE 2
//   bytes, not interpreted                                 3 0x12        USB_IN_UNLOCK_DEVICE_RESPONSE 2
//   bytes, not interpreted                                 3 0x13        USB_IN_LOCK_STATUS u8 devNO, u8 lock
//   type, u8 lock counter                  4 0x14        USB_IN_REQUEST_TO_USE                u8 command, u8
//   devNO, LE32 requester IPv4, LE32 n,  11 + n
//                                                    n bytes requester host name (64 kept)
//   0x15        USB_IN_SET_DEVICE_MASTER_RESPONSE    18 bytes: byte 0 not interpreted (our server puts 19
//                                                    the device number there), byte 1 the result
//   0x16        USB_IN_DEVICE_MASTER_OWN_DEVICE      u8 devNO, 16 bytes not interpreted 18 0x17
//   USB_IN_CURRENT_DEVICE_MASTER         u8 devNO, LE32 n, 16 bytes not interpreted,         22 + n
//                                                    n bytes master ID (64 kept)
// Any other op below 0x80 is refused as unknown and only its byte is consumed.

struct BusDeviceAttached {
    std::uint8_t devNO = 0;
    std::uint8_t createFlag = 0;
    std::array<std::uint8_t, 18> deviceDescriptor{};
    ConstBytes configuration;  // at most 65535 bytes
    BusText claimer;
    BusText manufacturer;
    BusText product;
    BusText serialNumber;
    std::uint32_t extraWord = 0;  // travels only when BusWireOptions::version5 is set
};
struct BusDeviceRemoved {
    std::uint8_t devNO = 0;
};
struct BusClaimDeviceResponse {
    std::uint8_t op = OpByte(TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE);  // or kClaimDeviceResponseOtherOp
    std::uint8_t devNO = 0;
    std::uint8_t result = 0;
};
struct BusReleaseDeviceResponse {
    std::uint8_t op = OpByte(TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE);  // or kReleaseDeviceResponseOtherOp
    std::uint8_t devNO = 0;
};
struct BusDeviceClaimed {
    std::uint8_t devNO = 0;
    std::uint8_t lockType = 0;
    std::uint8_t lockCounter = 0;
    BusText claimer;
};
struct BusDeviceReleased {
    std::uint8_t devNO = 0;
};
struct BusLockDeviceResponse {
    std::array<std::uint8_t, 2> body{};
};
struct BusUnlockDeviceResponse {
    std::array<std::uint8_t, 2> body{};
};
struct BusLockStatus {
    std::uint8_t devNO = 0;
    std::uint8_t lockType = 0;
    std::uint8_t lockCounter = 0;
};
struct BusRequestToUseNotice {
    std::uint8_t command = 0;
    std::uint8_t devNO = 0;
    std::uint32_t requesterIpv4 = 0;
    BusText requesterName;
};
struct BusSetDeviceMasterResponse {
    std::array<std::uint8_t, 18> body{};

    std::uint8_t result() const { return body[1]; }
};
struct BusDeviceMasterOwnDevice {
    std::uint8_t devNO = 0;
    std::array<std::uint8_t, 16> rest{};
};
struct BusCurrentDeviceMaster {
    std::uint8_t devNO = 0;
    std::array<std::uint8_t, 16> rest{};
    BusText masterId;
};

// --- server -> host completion of a transfer message
// ----------------------------------------------------------
//   offset  width   field
//   0       1       0x80 | devNO
//   1       1       flags: bit 7 IN; bits 4..6 the kind, 0x10 IN data follows or 0x20 OUT done; bits 0..3
//   endpoint 2       2       LE16 status, signed: 0 success, -2 cancelled, other values are USB errors 4 4
//   LE32 length: kind 0x10 the data bytes that follow (<= piece size, and never refused below
//                   65536 so a whole control transfer fits); kind 0x20 the bytes written
//   8       length  the data (kind 0x10 only)
// A kind other than 0x10 and 0x20 carries no data; it is refused (its 8 bytes are consumed).

inline constexpr std::uint8_t kCompletionInData = 0x10;
inline constexpr std::uint8_t kCompletionOutDone = 0x20;
inline constexpr std::uint8_t kCompletionKindMask = 0x70;
inline constexpr std::size_t kCompletionHeaderSize = 8;

struct UrbCompletion {
    std::uint8_t devNO = 0;
    std::uint8_t flags = 0;
    std::int16_t status = 0;
    // Kind 0x20: the bytes written. Kind 0x10: the data's size (a decoder sets it; an encoder writes
    // data.size()).
    std::uint32_t length = 0;
    ConstBytes data;  // kind 0x10 only

    std::uint8_t kind() const { return flags & kCompletionKindMask; }
    std::uint8_t endpoint() const { return flags & 0x0F; }
    bool in() const { return (flags & kEndpointIn) != 0; }
};

// Everything a server sends after the handshake.
using ServerBusMessage =
    std::variant<BusDeviceAttached, BusDeviceRemoved, BusClaimDeviceResponse, BusReleaseDeviceResponse,
                 BusDeviceClaimed, BusDeviceReleased, BusLockDeviceResponse, BusUnlockDeviceResponse,
                 BusLockStatus, BusRequestToUseNotice, BusSetDeviceMasterResponse, BusDeviceMasterOwnDevice,
                 BusCurrentDeviceMaster, UrbCompletion>;

// ---------------------------------------------------------------------------------------------------------------
// Sizes, decoding, encoding.

enum class BusDirection { HostToServer, ServerToHost };

// The fixed part of a message: from its first byte, or for transfer messages and completions (first byte 0x80
// and above) from its first two. 0 when the bytes begin no message of that direction. The variable part, if
// any, follows from length fields inside the fixed part (see the tables above).
std::size_t BusFixedSize(BusDirection direction, std::uint8_t first, std::uint8_t second = 0);

enum class BusDecodeStatus {
    Ok,
    NeedMore,     // the bytes end inside the message
    UnknownOp,    // a management op no message of this direction has; its one byte is consumed
    BadDevice,    // a device number above 63; the message is consumed whole and ignored
    BadEndpoint,  // an endpoint a message of its kind never addresses; consumed whole
    TooLong,      // a length above its bound; consumed whole, the excess drained rather than kept
    BadLength,    // lengths that disagree (isochronous frame count or payload size); consumed whole
    BadField,     // a fixed field with a value its message never carries; consumed whole
    Unframeable,  // a transfer kind of unknown size: nothing after it can be read in step
};
const char* BusDecodeStatusName(BusDecodeStatus status);

struct BusDecodeResult {
    BusDecodeStatus status = BusDecodeStatus::NeedMore;
    // Ok and refusals: the bytes the message spans (drained ones included). NeedMore: at least this many more
    // bytes are needed. Unframeable: the bytes looked at.
    std::size_t size = 0;
};

// Decodes and checks one message at the start of `bytes`. Byte views in `out` point into `bytes`; `out` is
// meaningful only for Ok.
BusDecodeResult DecodeHostMessage(ConstBytes bytes, HostBusMessage& out, const BusWireOptions& options = {});
BusDecodeResult DecodeServerMessage(ConstBytes bytes, ServerBusMessage& out,
                                    const BusWireOptions& options = {});

// The fields of a completion's 8-byte header at the start of `head` (without its data); none when the bytes
// begin no completion, or one with a device number above 63 or a kind other than IN data and OUT done.
std::optional<UrbCompletion> DecodeCompletionHeader(ConstBytes head);

// Writes a message and checks what was written with the decoder above; `out` holds exactly the message on Ok
// and is empty otherwise (a device number above 63, an endpoint, a length or a field out of bounds, a text
// longer than kMaxTextSent).
BusDecodeStatus EncodeHostMessage(const HostBusMessage& message, std::vector<std::uint8_t>& out,
                                  const BusWireOptions& options = {});
BusDecodeStatus EncodeServerMessage(const ServerBusMessage& message, std::vector<std::uint8_t>& out,
                                    const BusWireOptions& options = {});

// The same as EncodeHostMessage, in two parts so that a sender can put them on the wire with one gathered
// write and no copy of the data: a bulk OUT message comes as its head in `head` and its data as `tail` (a
// view of the message's own data); every other message comes whole in `head` with an empty `tail`. Both are
// empty when the message is refused, for the same reasons as above.
BusDecodeStatus EncodeHostMessageParts(const HostBusMessage& message, std::vector<std::uint8_t>& head,
                                       ConstBytes& tail, const BusWireOptions& options = {});
// The same for what a server sends: an IN completion comes as its 8-byte head and its data as `tail`.
BusDecodeStatus EncodeServerMessageParts(const ServerBusMessage& message, std::vector<std::uint8_t>& head,
                                         ConstBytes& tail, const BusWireOptions& options = {});

// The same bytes without the check, so fault switches and tests can put malformed messages on the wire (a
// device number above 63, an over-long length). Lengths are still written as what follows them, so the stream
// they make stays readable; device numbers are kept to 7 bits in transfer messages and completions.
std::vector<std::uint8_t> EncodeHostMessageUnchecked(const HostBusMessage& message,
                                                     const BusWireOptions& options = {});
std::vector<std::uint8_t> EncodeServerMessageUnchecked(const ServerBusMessage& message,
                                                       const BusWireOptions& options = {});

}  // namespace protocol
