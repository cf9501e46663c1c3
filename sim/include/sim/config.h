#pragma once
// The simulated servers as a configuration file describes them, and the fault switches of their answers.
// The file format is told in sim/README.md.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/discovery.h"
#include "sim/config_side.h"

namespace sim {

using Ipv4 = std::array<std::uint8_t, 4>;  // network byte order

// The longest datagram the simulator builds on purpose (an oversized answer or announcement).
inline constexpr std::size_t kMaxDatagram = 4096;
// A boot-up notice carries the server name at offset 19; 40 bytes leave room for 15 characters and the zero.
inline constexpr std::size_t kBootUpLength = 40;

// What a server does wrong when it answers a probe. The switches combine; `silent` wins over the others.
struct ReplyFaults {
    bool silent = false;                // no answer at all
    std::uint32_t delayMs = 0;          // answer this long after the probe, on the runtime clock
    std::optional<std::size_t> length;  // answer with this many bytes: the record cut short or zero-padded

    bool operator==(const ReplyFaults&) const = default;
};

// Applies one switch, "none" (clears all), "silent", "late MS" or "length N", onto `faults`. On a bad switch
// `faults` is left as it was and `error` says why.
bool ApplyFault(std::string_view text, ReplyFaults& faults, std::string& error);
std::string Describe(const ReplyFaults& faults);

// What a server does wrong on its bus connections (TCP port 20005). The switches combine; sim/README.md tells
// where each one strikes.
enum class BusSilence { None, Answer, Challenge, Capabilities, Attach };

// A fault that strikes the next transfer of one device on one endpoint (its address: 0x81 an IN endpoint,
// 0x02 an OUT one, 0 the control endpoint with SET_CONFIGURATION, SET_INTERFACE and pipe resets), once. Armed
// ones strike in the order they were set; sim/README.md tells what each kind does.
enum class TransferFaultKind {
    Status,  // the transfer is answered with `value` as its status and nothing else; the device never sees it
    Short,   // the device takes or gives at most `value` bytes of it
    Long,    // the answer claims `value` bytes more than the device took or gives them (IN: filler bytes)
    Silent,  // the transfer is never answered (a cancel still is); the device never sees it
    Hold,    // the device takes the transfer, and its answer waits for the host's release of the device
};
struct TransferFault {
    TransferFaultKind kind = TransferFaultKind::Status;
    std::uint8_t devNO = 0;
    std::uint8_t endpoint = 0;
    std::int32_t value = 0;

    bool operator==(const TransferFault&) const = default;
};
const char* TransferFaultName(TransferFaultKind kind);

struct BusFaults {
    bool wrongAnswer = false;                // the answer to the host's challenge is spoilt
    BusSilence silentAt = BusSilence::None;  // the server stops where it would send this step
    bool alternateOps = false;               // claim answers go out as 0x08, release answers as 0x0C
    std::optional<std::uint32_t> longNames;  // every host name it sends is padded to this many bytes
    std::optional<std::uint8_t> highDevice;  // a greeting begins with an attach under this number (64..255)
    std::optional<std::uint8_t> unknownOp;   // a greeting begins with this op, which no host knows
    std::optional<std::uint64_t> dropAfter;  // a connection ends after this many bytes past its handshake
    std::vector<TransferFault> transfers;    // armed, each struck once and then gone

    bool operator==(const BusFaults&) const = default;
};

// Applies one switch ("none", "wrong-answer", "silent STEP", "alt-ops", "long-names N", "high-devno N",
// "unknown-op OP", "drop-after N", "urb-status DEV EP STATUS", "urb-short DEV EP N", "urb-long DEV EP N",
// "urb-silent DEV EP", "urb-hold DEV EP") onto `faults`; on a bad switch `faults` is left as it was.
bool ApplyBusFault(std::string_view text, BusFaults& faults, std::string& error);
std::string Describe(const BusFaults& faults);
const char* BusSilenceName(BusSilence step);

struct UsbInterfaceConfig {
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;

    bool operator==(const UsbInterfaceConfig&) const = default;
};

// A scanner that sends its pages slowly: after a page's header, at most `bytes` bytes of its picture each
// `ms` milliseconds (on the runtime clock), and nothing in between. `bytes` 0: it sends at its full pace.
struct ScannerTrickle {
    std::uint32_t bytes = 0;
    std::uint32_t ms = 0;

    bool operator==(const ScannerTrickle&) const = default;
};

// One USB device of a server, from a [device NAME] section. Its descriptors are generated from these fields
// (sim/usb_descriptors.h) unless given whole.
struct DeviceConfig {
    std::string label;        // the NAME of its section, unique in the file
    int line = 0;             // the line of its section header
    std::string server;       // the label of the server it is plugged into
    std::uint8_t number = 0;  // its device number on the bus, 0..63
    bool plugged = true;      // false: it appears only on a plug command
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdUsb = 0x0200;
    std::uint16_t bcdDevice = 0x0100;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubclass = 0;
    std::uint8_t deviceProtocol = 0;
    std::vector<UsbInterfaceConfig> interfaces;  // interface 0 first; at least one
    std::string manufacturer;
    std::string product;
    std::string serial;
    // What the device does with transfers (sim/usb_function.h): "none" (transfer messages are journaled,
    // never answered), "loopback", "storage", "printer", "audio" or "interrupt".
    std::string function = "none";
    std::uint32_t blocks = 2048;  // storage: the disk's size in blocks of 512 bytes
    std::vector<std::uint32_t> sampleRates = {44100,
                                              48000};  // audio: the rates its streaming interface lists
    int feederPages = -1;  // scanner: the pages its feeder holds when plugged in; -1 it has no feeder
    std::uint16_t pageWidthMm = 40;  // scanner: the size of the page it scans
    std::uint16_t pageHeightMm = 60;
    ScannerTrickle scanTrickle;  // scanner: how slowly it sends its own pages
    std::string deviceId;  // printer: its device ID string; empty: one made of its manufacturer and product
    std::vector<std::uint8_t> deviceDescriptor;  // given whole (18 bytes), else empty
    std::vector<std::uint8_t> configDescriptor;  // given whole, else empty
    std::uint32_t extraWord = 0;                 // the last word of its attach message to version-5 hosts

    bool operator==(const DeviceConfig&) const = default;
};

struct ServerConfig {
    std::string label;  // the NAME of its section: how commands and the journal call the server
    int line = 0;       // the line of its section header
    Ipv4 address{};
    protocol::MacAddress mac{};
    std::string name;  // at most 15 characters; the label when not given
    std::string model = "SIM-USB4";
    std::string description = "Simulated USB device server";
    std::string firmware = "1.0.0";
    std::string configdVersion = "1.50";
    std::string serverId;  // 6 characters; the last three MAC bytes in hex when not given
    std::int32_t networkType = 0;
    std::int32_t softwareBus = 1;
    std::int32_t configdType = 1;
    std::int32_t usbPorts = 4;
    std::int32_t storageMode = 1;
    ReplyFaults faults;
    // The bus connection: the key file's path (empty: no key, so every handshake is refused), the port, the
    // highest version spoken (5, or 3 for a server that speaks only 3), the device-master capability.
    std::string busKeyFile;
    std::uint16_t busPort = protocol::kBusTcpPort;
    std::uint16_t webPort = 80;  // the web page; 0: none
    std::uint8_t busVersion = 5;
    bool deviceMaster = false;
    BusFaults busFaults;
    std::vector<DeviceConfig> devices;  // in device-number order
    ConfigSideSettings configSide;      // the configuration protocol: login, wireless network, fault switches

    bool operator==(const ServerConfig&) const = default;
};

struct SimConfig {
    std::vector<ServerConfig> servers;

    const ServerConfig* Find(std::string_view label) const;
    bool operator==(const SimConfig&) const = default;
};

// Parses a whole configuration. Every error is reported as "FILE:LINE: what" in `errors`; when there is any,
// the function returns false and leaves `out` untouched, so a bad file never applies in part.
bool ParseConfig(std::string_view text, std::string_view file_name, SimConfig& out,
                 std::vector<std::string>& errors);
bool LoadConfigFile(const std::string& path, SimConfig& out, std::vector<std::string>& errors);

// The server record that a server sends, with the given tag ("THIS IS MV417" in replies, "QANNOU" in
// announcements) and its own address as the sender address.
protocol::DiscoveryReply MakeRecord(const ServerConfig& server, std::string_view tag);

std::string FormatIpv4(const Ipv4& address);
std::string FormatMac(const protocol::MacAddress& mac);
std::optional<Ipv4> ParseIpv4(std::string_view text);
std::optional<protocol::MacAddress> ParseMac(std::string_view text);

}  // namespace sim
