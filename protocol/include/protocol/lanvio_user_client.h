#pragma once
// The records the Mac driver's user client exchanges with its client programs: the selectors, the version,
// the bus list, the device list, the event and audio-data records and the request-to-use record. The driver
// encodes them and the Mac utility decodes them, both here.
//
// Integers are little-endian. An IPv4 address is the value inet_addr gives (first octet in the lowest byte of
// memory); in a record it is those four bytes in dotted order, on any host.
//
// Encoders write into the caller's output buffer (the 2048 bytes of a structure output) and never past it:
// a record that does not fit whole is left out and not counted. Decoders read only within the bytes returned
// and stop at the last whole record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace protocol {

// --- selectors
// ------------------------------------------------------------------------------------------------

enum IoLanvioCmd : std::uint32_t {
    IoLanvioCmdGetVersion = 0,
    IoLanvioCmdGetBusList = 1,
    IoLanvioCmdBuildBus = 2,
    IoLanvioCmdGetDeviceList = 3,
    IoLanvioCmdClaimDevice = 4,
    IoLanvioCmdReleaseDevice = 5,
    IoLanvioCmdLockDevice = 6,
    IoLanvioCmdUnlockDevice = 7,
    IoLanvioCmdRequestToUse = 8,
    IoLanvioCmdSetHostname = 9,
    IoLanvioCmdGetEvent = 10,
    IoLanvioCmdAbortIo = 11,
    IoLanvioCmdGetAudioData = 12,
    IoLanvioCmdSetDeviceMaster = 13,
    IoLanvioCmdAddWanServer = 14,
    IoLanvioCmdDelWanServer = 15,
    IoLanvioCmdCount = 16,
};

// Every structure input and output of the user client is this large.
inline constexpr std::size_t kLanvioStructSize = 2048;

// --- events
// ----------------------------------------------------------------------------------------------------

inline constexpr std::int32_t LANVIO_EVENT_NULL = 0;
inline constexpr std::int32_t LANVIO_EVENT_UPDATE_DEVICE_LIST = 1;
inline constexpr std::int32_t LANVIO_EVENT_UPDATE_BUS_LIST = 2;
inline constexpr std::int32_t LANVIO_EVENT_REQUEST_TO_USE = 3;
inline constexpr std::int32_t LANVIO_EVENT_IP_CHANGE = 4;
inline constexpr std::int32_t LANVIO_EVENT_AUDIO_DATA = 5;

// --- IoLanvioVersion: u32 major, u32 minor
// ------------------------------------------------------------------------

inline constexpr std::size_t kLanvioVersionSize = 8;

struct IoLanvioVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(const IoLanvioVersion&) const = default;
};

// Answers the bytes written (8), 0 when `out` is smaller.
std::size_t EncodeLanvioVersion(const IoLanvioVersion& version, Bytes out);
std::optional<IoLanvioVersion> DecodeLanvioVersion(ConstBytes in);

// --- IoBusListInformation: u32 count, then count records of 110 bytes
// ----------------------------------------------------
//   offset  width  field
//   0       4      server IPv4
//   4       4      location: 1 same subnet, 2 another subnet, 3 added by address
//   8       4      network type (0 wired only, else wireless)
//   12      64     server name, NUL-padded
//   76      20     model name, NUL-padded
//   96      6      MAC address
//   102     8      firmware text, NUL-padded

inline constexpr std::size_t kBusRecordSize = 110;
inline constexpr std::size_t kBusRecordNameSize = 64;
inline constexpr std::size_t kBusRecordModelSize = 20;
inline constexpr std::size_t kBusRecordFirmwareSize = 8;

struct IoBusRecord {
    std::uint32_t ipv4 = 0;  // as inet_addr gives it
    std::uint32_t location = 0;
    std::uint32_t networkType = 0;
    FixedText<kBusRecordNameSize> name{};
    FixedText<kBusRecordModelSize> model{};
    std::array<std::uint8_t, 6> mac{};
    FixedText<kBusRecordFirmwareSize> firmware{};
    bool operator==(const IoBusRecord&) const = default;
};

struct BusListEncode {
    std::size_t size = 0;   // bytes written: 4 + 110 x records
    std::size_t count = 0;  // records written
    bool full = false;      // a record was left out, or the buffer holds no more
};
// Writes the count and every record that fits whole into `out`.
BusListEncode EncodeBusListInformation(std::span<const IoBusRecord> buses, Bytes out);
// The records within the bytes, at most as many as counted.
std::vector<IoBusRecord> DecodeBusListInformation(ConstBytes in);

// --- IoDeviceListInformation: u32 count, then per device a 35-byte header and six strings
// ----------------------------
//   offset  width  field
//   0       1      device number
//   1       2      vendor ID
//   3       2      product ID
//   5       1      lock type
//   6       1      lock counter
//   7       4      extra word of version-5 servers
//   11      4 x 6  lengths of: device type, claimer, manufacturer, product, serial number, master ID
//   35      ...    the six strings in that order, each exactly its length

inline constexpr std::size_t kDeviceRecordHeaderSize = 35;

// The strings are the bytes as they travel: the device type, claimer, manufacturer, product and serial number
// with their NUL (or empty), the master ID without one.
struct IoDeviceRecord {
    std::uint8_t devNO = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t lockType = 0;
    std::uint8_t lockCounter = 0;
    std::uint32_t extraWord = 0;
    std::string deviceType;
    std::string claimer;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string masterId;

    std::size_t size() const;  // header and strings
    bool operator==(const IoDeviceRecord&) const = default;
};

struct DeviceListEncode {
    std::size_t size = 0;
    std::size_t count = 0;
};
// Writes the count and the records in order while each fits whole; the first that does not ends the list.
DeviceListEncode EncodeDeviceListInformation(std::span<const IoDeviceRecord> devices, Bytes out);
std::vector<IoDeviceRecord> DecodeDeviceListInformation(ConstBytes in);

// A string counted with its NUL: `text` and a NUL, or empty when `text` is (the claimer while none holds the
// device).
std::string WithNul(std::string_view text);
// The text of a string counted with its NUL (up to its first NUL).
std::string_view WithoutNul(std::string_view bytes);

// --- IoEventInformation: i32 op, then the op's payload
// ----------------------------------------------------------------

inline constexpr std::size_t kEventOpSize = 4;

// Answers the bytes written (4 + payload), 0 when they do not fit.
std::size_t EncodeEventInformation(std::int32_t op, ConstBytes payload, Bytes out);
struct IoEventInformation {
    std::int32_t op = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const IoEventInformation&) const = default;
};
std::optional<IoEventInformation> DecodeEventInformation(ConstBytes in);

// The payload of a device-list change: the server's IPv4.
std::array<std::uint8_t, 4> EncodeServerIpv4(std::uint32_t ipv4);
std::optional<std::uint32_t> DecodeServerIpv4(ConstBytes payload);

// --- IoRequestToUseInformation (116 bytes)
// -------------------------------------------------------------------------
//   0 u32 command, 4 u32 device number, 8 server IPv4, 12 requester IPv4, 16 u32 name length, 20 64 bytes of
//   name, 84 32 zero bytes

inline constexpr std::size_t kRequestToUseInformationSize = 116;
inline constexpr std::size_t kRequestToUseNameSize = 64;

struct IoRequestToUseInformation {
    std::uint32_t command = 0;
    std::uint32_t devNO = 0;
    std::uint32_t serverIpv4 = 0;
    std::uint32_t requesterIpv4 = 0;
    std::uint32_t nameLength = 0;  // as the server announced it (may exceed the 64 bytes kept)
    std::array<std::uint8_t, kRequestToUseNameSize> name{};
    bool operator==(const IoRequestToUseInformation&) const = default;

    // The name up to its first NUL and within the bytes kept.
    std::string nameText() const;
};

std::array<std::uint8_t, kRequestToUseInformationSize> EncodeRequestToUseInformation(
    const IoRequestToUseInformation& info);
std::optional<IoRequestToUseInformation> DecodeRequestToUseInformation(ConstBytes in);

// --- IoAudioDataInformation: i32 op 5, u32 server IPv4, u32 sample rate, u32 16, u32 2, PCM (<= 1984)
// ------------

inline constexpr std::size_t kAudioDataHeaderSize = 20;
inline constexpr std::size_t kAudioDataMaxPcm = 1984;
inline constexpr std::uint32_t kAudioBitsPerSample = 16;
inline constexpr std::uint32_t kAudioChannels = 2;

// The payload queued after op 5: IPv4, rate, 16, 2, the PCM (cut to 1984 bytes).
std::vector<std::uint8_t> EncodeAudioDataPayload(std::uint32_t serverIpv4, std::uint32_t sampleRate,
                                                 ConstBytes pcm);
struct IoAudioDataInformation {
    std::uint32_t serverIpv4 = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pcm;
    bool operator==(const IoAudioDataInformation&) const = default;
};
// A whole record as the read selector wrote it (op 5 first).
std::optional<IoAudioDataInformation> DecodeAudioDataInformation(ConstBytes in);

}  // namespace protocol
