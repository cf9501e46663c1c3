#pragma once
// The local transport between client programs and the kernel host's user clients: one datagram per message
// on a local sequenced-packet connection. A connection either asks once whether a service of a class is there
// (match), or opens a user client of that service (open) and then carries its calls until it is closed; the
// end of the connection without a close is the client's death.
//
// Several calls may be under way at once on one connection (a thread blocked in one call must not hold up the
// others): each request carries a call id, and its reply carries the same id.
//
//   client -> host                                                        host -> client
//   0x01 match  u32 id, u16 n, n bytes class name                         0x81  u32 id, i32 result
//   0x02 open   u32 id, u32 type, u16 n, n bytes class name               0x82  u32 id, i32 result
//   0x03 call   u32 id, u32 selector, u32 k, k x u64 scalars,             0x83  u32 id, i32 result, u32 k,
//               u32 n, n bytes structure input,                                  k x u64 scalars, u32 n,
//               u32 scalar outputs wanted, u32 structure output size             n bytes structure output
//   0x04 close  u32 id                                                    0x84  u32 id, i32 result
//   0x05 media  u32 id, u16 n, n bytes BSD name to unmount first          0x85  u32 id, i32 result, u16 k,
//               (n 0: none)                                                      k media records
//   0x06 use    u32 id, u16 n, n bytes BSD name                           0x86  u32 id, i32 result
//   0x07 audio  u32 id                                                    0x87  u32 id, i32 result, u16 k,
//                                                                                k audio outputs
//   0x08 print  u32 id, u16 vendor ID, u16 product ID, u16 n, n bytes     0x88  u32 id, i32 result,
//               serial number, u32 m, m bytes for the printer                    u32 bytes the printer took
//                                                                         0x80  u32 id 0, i32 result
//
// 0x80 is the host's refusal of a connection it will not serve (a peer it does not trust, or more
// connections than it takes): sent at once, before any request, and the connection is closed.
//
// A media record: u8 flags (1 open, 2 on a USB device, 4 the device's IDs were there, 8 a program has a file
// open on its disk), u16 vendor ID,
// u16 product ID, u16 n, n bytes BSD name, u16 m, m bytes serial number. A media request, like a match, is
// the only request of its connection. A use request is too, and the connection then stands for a program with
// a file open on that disk's file system: the disk cannot be unmounted until the connection ends.
//
// An audio output: u32 device ID, u16 n, n bytes name. An audio request is the only request of its
// connection.
//
// A print request hands bytes to the bulk OUT endpoint of the printer interface of the registered USB device
// with those IDs, as the print system's USB back end does. A connection that makes one carries print requests
// only, and a job goes out as a stream of them on one connection: the host opens the printer for the first
// and keeps it open for the next ones of the same IDs, and answers each in turn once the printer has taken
// its bytes, so that a client may send the next request before the answer to the last has come.
//
// Integers are little-endian. The decoders check every count and length against the bounds below and against
// the datagram's size; a message with bytes left over is refused as well.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

inline constexpr std::size_t kMaxClassNameLength = 128;
inline constexpr std::uint32_t kMaxCallScalars = 16;
inline constexpr std::uint32_t kMaxCallStructure = 4096;
inline constexpr std::size_t kMaxMediaRecords = 32;
inline constexpr std::size_t kMaxBsdNameLength = 32;
inline constexpr std::size_t kMaxMediaSerialLength = 126;
inline constexpr std::size_t kMaxAudioOutputs = 32;
inline constexpr std::size_t kMaxAudioNameLength = 127;
// The largest piece of a bus (a chunk goes to the printer as one bulk transfer).
inline constexpr std::size_t kMaxPrintChunk = 131072;
inline constexpr std::size_t kMaxMediaRecordSize =
    1 + 2 + 2 + 2 + kMaxBsdNameLength + 2 + kMaxMediaSerialLength;
// No reply is larger than a call's, a media reply or an audio reply with every bound reached; no message
// larger than those or a print request with every bound reached.
inline constexpr std::size_t kMaxUserClientReply =
    std::max({std::size_t{1 + 4 + 4 + 4 + 8 * kMaxCallScalars + 4 + kMaxCallStructure + 8},
              std::size_t{1 + 4 + 4 + 2 + kMaxMediaRecords * kMaxMediaRecordSize},
              std::size_t{1 + 4 + 4 + 2 + kMaxAudioOutputs * (4 + 2 + kMaxAudioNameLength)}});
inline constexpr std::size_t kMaxUserClientMessage = std::max(
    kMaxUserClientReply, std::size_t{1 + 4 + 2 + 2 + 2 + kMaxMediaSerialLength + 4 + kMaxPrintChunk});

enum class UserClientOp : std::uint8_t {
    Match = 0x01,
    Open = 0x02,
    Call = 0x03,
    Close = 0x04,
    Media = 0x05,
    Use = 0x06,
    Audio = 0x07,
    Print = 0x08,
    Refused = 0x80,
    MatchReply = 0x81,
    OpenReply = 0x82,
    CallReply = 0x83,
    CloseReply = 0x84,
    MediaReply = 0x85,
    UseReply = 0x86,
    AudioReply = 0x87,
    PrintReply = 0x88,
};

// A disk or partition of the kernel host's registry, with the USB device it lies on.
struct MediaRecord {
    std::string bsdName;
    bool open = false;  // mounted
    bool onUsbDevice = false;
    bool hasIds = false;  // the device's vendor, product and serial number were all there
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    bool inUse = false;  // a program has a file open on the disk: it cannot be unmounted
    bool operator==(const MediaRecord&) const = default;
};

// An audio output device of the kernel host: one per USB audio device registered with the system.
struct AudioOutputRecord {
    std::uint32_t device = 0;
    std::string name;
    bool operator==(const AudioOutputRecord&) const = default;
};

struct UserClientRequest {
    UserClientOp op = UserClientOp::Match;
    std::uint32_t id = 0;
    std::string className;       // match, open
    std::uint32_t type = 0;      // open
    std::uint32_t selector = 0;  // call
    std::vector<std::uint64_t> scalarInput;
    std::vector<std::uint8_t> structureInput;
    std::uint32_t scalarOutputCount = 0;
    std::uint32_t structureOutputSize = 0;
    std::string unmount;         // media
    std::string disk;            // use
    std::uint16_t vendorId = 0;  // print: the printer's IDs
    std::uint16_t productId = 0;
    std::string serial;
    std::vector<std::uint8_t> printData;  // print: at most kMaxPrintChunk bytes
    bool operator==(const UserClientRequest&) const = default;
};

struct UserClientReply {
    UserClientOp op = UserClientOp::MatchReply;
    std::uint32_t id = 0;
    std::int32_t result = 0;
    std::vector<std::uint64_t> scalarOutput;    // call
    std::vector<std::uint8_t> structureOutput;  // call
    std::vector<MediaRecord> media;             // media
    std::vector<AudioOutputRecord> audio;       // audio
    std::uint32_t taken = 0;                    // print: the bytes the printer took
    bool operator==(const UserClientReply&) const = default;
};

// Empty when a field is beyond its bound (the caller's fault, refused before anything is sent).
std::vector<std::uint8_t> EncodeUserClientRequest(const UserClientRequest& request);
std::vector<std::uint8_t> EncodeUserClientReply(const UserClientReply& reply);
std::optional<UserClientRequest> DecodeUserClientRequest(ConstBytes datagram);
std::optional<UserClientReply> DecodeUserClientReply(ConstBytes datagram);

}  // namespace protocol
