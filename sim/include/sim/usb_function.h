#pragma once
// The simulated USB devices behind a server's device numbers: what a device does with the transfers of the
// host that holds it.
//
// A SimulatedUsbDevice is the part every device shares: it answers the standard control requests from the
// device's descriptors, keeps its configuration, alternate settings and halted endpoints, holds the transfers
// the device has nothing for yet until they can be answered or are cancelled, and applies the transfer fault
// switches. Bulk, interrupt and isochronous transfers and class requests go on to the device's UsbFunction
// (function_*.cpp). sim/README.md ("Simulated USB functions") tells what each function answers; hosts rely on
// it.
//
// Not thread-safe: the bus server calls it under its own lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bus.h"
#include "sim/config.h"

namespace sim {

// Completion statuses, signed 16-bit on the wire.
inline constexpr std::int16_t kUsbOk = 0;
inline constexpr std::int16_t kUsbCancelled = -2;
inline constexpr std::int16_t kUsbNotResponding = -259;  // an endpoint the configured device does not have
inline constexpr std::int16_t kUsbStall = -304;          // a refused request, or a halted endpoint

// Bounds of the configuration keys, the fault switches and the kept data.
inline constexpr std::uint32_t kMaxStorageBlocks = 4194304;  // 2 GiB of 512-byte blocks
inline constexpr std::uint32_t kStorageBlockSize = 512;
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;
inline constexpr std::size_t kMaxSampleRates = 8;
inline constexpr std::size_t kMaxDeviceIdLength = 1000;
inline constexpr std::uint32_t kMaxLongAnswerExtra = 1048576;
inline constexpr std::size_t kMaxReportLength = 1024;
inline constexpr std::size_t kMaxQueuedReports = 256;
inline constexpr std::size_t kMaxLoopbackStored = 128u * 1024 * 1024;
inline constexpr std::size_t kMaxPrintedKept = 16u * 1024 * 1024;
inline constexpr std::uint32_t kMaxFeederPages = 1000;
inline constexpr std::uint32_t kMinPageMm = 10;
inline constexpr std::uint32_t kMaxPageMm = 300;
inline constexpr std::size_t kMaxScannerFeed = 1048576;
inline constexpr std::uint32_t kMaxTrickleBytes = 65536;
inline constexpr std::uint32_t kMinTrickleMs = 1;
inline constexpr std::uint32_t kMaxTrickleMs = 600000;

// "BYTES MS" (BYTES 1 to kMaxTrickleBytes, MS kMinTrickleMs to kMaxTrickleMs) or "off"; none, with the reason
// in `error`, for anything else.
std::optional<ScannerTrickle> ParseScannerTrickle(std::string_view text, std::string& error);

bool IsUsbFunctionName(std::string_view name);
std::string UsbFunctionNames();  // "none, loopback, ...", for error messages
// Why the device's descriptors cannot carry its function (a loopback without a bulk pair, an interrupt
// device without an interrupt IN endpoint ...); none when they can.
std::optional<std::string> CheckUsbFunction(const DeviceConfig& device);

struct UsbSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    static UsbSetup From(const protocol::SetupPacket& packet);
    bool in() const { return (requestType & 0x80) != 0; }
};

// A function's answer to one transfer.
struct UsbReply {
    std::int16_t status = kUsbOk;
    std::vector<std::uint8_t> data;  // IN: the bytes (at most what was asked)
    std::uint32_t taken = 0;         // OUT: the bytes the device took
    bool halt = false;               // the endpoint halts with this answer until its halt is cleared
};

// What a device did and holds, for tests and the `usbstate` command.
struct UsbFunctionState {
    std::string function;
    std::uint8_t configuration = 0;
    std::map<std::uint8_t, std::uint8_t> alternates;  // interface number -> alternate setting
    std::vector<std::uint8_t> halted;                 // endpoint addresses
    std::size_t outstanding = 0;                      // transfers held unanswered
    std::uint64_t loopbackStored = 0;                 // loopback: bytes written and not read back yet
    std::vector<std::uint8_t> printed;                // printer: what it was sent, the first kMaxPrintedKept
    std::uint64_t printedTotal = 0;
    std::uint32_t blocks = 0;  // storage
    std::uint64_t blocksRead = 0;
    std::uint64_t blocksWritten = 0;
    bool removalPrevented = false;
    std::uint32_t sampleRate = 0;  // audio: the rate the host set, else the first one listed
    std::uint64_t isocMessages = 0;
    std::uint64_t isocFrames = 0;  // frames taken while streaming (a non-zero alternate setting)
    std::uint64_t isocBytes = 0;
    std::uint64_t isocDropped = 0;  // frames that came while not streaming, or longer than the endpoint takes
    std::size_t reportsQueued = 0;  // interrupt
    std::uint64_t reportsSent = 0;
    std::uint32_t pagesScanned = 0;  // scanner
    int feederPages = 0;             // scanner: pages left in its feeder

    std::string ToString() const;
};

// One function behind the shared part. Bulk and interrupt transfers reach it only on endpoints of the current
// configuration that are not halted.
class UsbFunction {
  public:
    virtual ~UsbFunction() = default;

    // IN on `endpoint` (its address) of `type` (2 bulk, 3 interrupt), at most `length` bytes. None while the
    // device has nothing to send: the transfer is held and asked again after every later transfer or report.
    virtual std::optional<UsbReply> In(std::uint8_t endpoint, std::uint8_t type, std::uint32_t length) = 0;
    // OUT of `data`. An interrupt OUT request carries no data, only its `length`.
    virtual UsbReply Out(std::uint8_t endpoint, std::uint8_t type, protocol::ConstBytes data,
                         std::uint32_t length) = 0;
    // Class and vendor requests; none: the request is stalled.
    virtual std::optional<UsbReply> Control(const UsbSetup& setup, protocol::ConstBytes data);
    // Isochronous OUT frames; `streaming` tells whether the endpoint's interface has a non-zero alternate
    // setting, `maxPacket` what its endpoint takes per frame.
    virtual void IsocOut(std::uint8_t endpoint, std::span<const protocol::ConstBytes> frames, bool streaming,
                         std::uint16_t maxPacket);
    virtual void AlternateSet(std::uint8_t interface, std::uint8_t alternate);
    // A report for the interrupt IN endpoint; false with the reason when the function takes none.
    virtual bool QueueReport(protocol::ConstBytes report, std::string& error);
    // Bytes a scanner sends as its answer to the next page command instead of a page of its own; false with
    // the reason when the function is no scanner or would hold more than kMaxScannerFeed.
    virtual bool FeedPage(protocol::ConstBytes bytes, std::string& error);
    // How slowly a scanner sends its own pages from its next page on; false with the reason when the function
    // is no scanner.
    virtual bool SetTrickle(const ScannerTrickle& trickle, std::string& error);
    // The transport goes back to idle: the device changed hands or was plugged in again. Kept data stays.
    virtual void Reset();
    // The loopback forgets what it stores when it is unplugged; the others keep their data.
    virtual void Unplugged();
    // The data of an IN reply once it went out, for a function that reuses its memory; dropped by default.
    virtual void Recycle(std::vector<std::uint8_t>&& spent);
    virtual void Fill(UsbFunctionState& state) const = 0;
    // Fill without the bytes the function keeps (a printer's `printed`): its counters alone.
    virtual void FillCounts(UsbFunctionState& state) const { Fill(state); }
};

// The function of the device's `function` key; none for "none".
std::unique_ptr<UsbFunction> MakeUsbFunction(const DeviceConfig& device);

// A completion to send, as the wire carries it.
struct UsbCompletionOut {
    std::uint8_t flags = 0;  // bit 7 IN, the kind (0x10 IN data, 0x20 OUT done), the endpoint number
    std::int16_t status = kUsbOk;
    std::uint32_t written = 0;       // kind 0x20: the bytes written, as claimed
    std::vector<std::uint8_t> data;  // kind 0x10: the data
    std::string fault;               // the fault switch that shaped it, if any
};

struct UsbOutcome {
    std::vector<UsbCompletionOut> completions;  // in the order they go out
    std::vector<std::string> notes;             // what else happened, for the journal
};

class SimulatedUsbDevice {
  public:
    SimulatedUsbDevice(const DeviceConfig& config, std::span<const std::uint8_t> deviceDescriptor,
                       std::vector<std::uint8_t> configuration);
    ~SimulatedUsbDevice();
    SimulatedUsbDevice(const SimulatedUsbDevice&) = delete;
    SimulatedUsbDevice& operator=(const SimulatedUsbDevice&) = delete;

    // One transfer message of the holder; `fault` is the switch that strikes it, if any.
    UsbOutcome Transfer(const protocol::UrbMessage& message, const std::optional<TransferFault>& fault);
    // Queues a report of the interrupt function and answers the held transfers it lets through.
    std::optional<UsbOutcome> QueueReport(protocol::ConstBytes report, std::string& error);
    // Feeds the scanner function (UsbFunction::FeedPage).
    bool FeedPage(protocol::ConstBytes bytes, std::string& error);
    // Slows the scanner function down (UsbFunction::SetTrickle).
    bool SetTrickle(const ScannerTrickle& trickle, std::string& error);
    // The holder changed or went: held transfers are dropped unanswered (their host is gone) and the
    // transport goes back to idle.
    void HolderChanged();
    // Plugged in again, as the server enumerated it anew: configuration 1, alternate settings 0, no halts.
    void Replugged();
    UsbFunctionState State() const;
    // State without the bytes the function keeps.
    UsbFunctionState Counts() const;
    // Hands the data of a completion that went out back to the function, which may reuse its memory.
    void Recycle(std::vector<std::uint8_t>&& spent);

    // The endpoint a fault switch is matched against for this message: its address, 0 for the messages of the
    // control endpoint; none for those no switch strikes (a cancel, isochronous OUT, which has no answer).
    static std::optional<std::uint8_t> FaultEndpoint(const protocol::UrbMessage& message);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
