#pragma once
// The computer's side of a network scanner that this computer holds: what the TWAIN and WIA sources of the
// scanner use to scan pages. It speaks the scanner's command exchange (protocol/scanner.h) through the bus
// driver, so it works only while the device is connected here; a scanner held elsewhere does not answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/scanner.h"

namespace win {

// One scanned page, rows top to bottom as the scanner sends them.
struct ScannedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t dpi = 0;
    std::uint8_t depth = 24;
    std::vector<std::uint8_t> rows;
};

// The packed DIB of a picture (info header, colour table, rows bottom-up padded to 4 bytes): 24 bits blue,
// green, red; 8 bits with a grey palette; 1 bit with black and white. Both resolutions in pixels per metre.
// Empty when the rows do not match the size and depth, or the size is beyond a page's bound.
std::vector<std::uint8_t> PackedDibOf(const ScannedPicture& picture);

// TimedOut: the scanner stopped sending in the middle of its answer and stayed silent, or its page took
// longer than a page may take.
enum class ScanOutcome { Scanned, FeederEmpty, NotConnected, Refused, Failed, Cancelled, TimedOut };

// A scanner with nothing ready answers a read with no bytes: it is looked at again after kScanPollMs, and a
// page whose scanner stays silent for kScanSilenceMs (on the runtime clock) is given up. A scanner that sends
// a little now and then is never silent that long: a page is also given up once kScanPageMs have passed since
// it was asked for, whatever came meanwhile. Five minutes: the largest page there is (kMaxScanPageBytes)
// comes in that time at 218 KiB/s, far below what a bus carries, and a real scanner's slowest page is done
// well within it.
inline constexpr std::uint32_t kScanPollMs = 100;
inline constexpr std::uint32_t kScanSilenceMs = 30000;
inline constexpr std::uint32_t kScanPageMs = 300000;

// Called before every look at the scanner while a page is read, also while it is silent, with the picture's
// bytes so far and the whole (0 and 0 until its header has come); false cancels the page.
using ScanProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

class NetworkScannerDevice {
  public:
    NetworkScannerDevice(std::uint16_t vendorId, std::uint16_t productId);

    // Whether the device is connected to this computer now.
    bool Connected() const;
    std::optional<protocol::ScannerStatus> Status() const;
    ScanOutcome ScanPage(std::uint8_t source, std::uint16_t dpi, std::uint8_t depth, ScannedPicture& out,
                         const ScanProgress& progress = {}) const;

    std::uint16_t VendorId() const { return vendorId_; }
    std::uint16_t ProductId() const { return productId_; }

  private:
    std::uint16_t vendorId_;
    std::uint16_t productId_;
};

}  // namespace win
