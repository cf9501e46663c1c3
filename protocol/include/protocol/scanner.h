#pragma once
// The simulated scanner's own exchange over its bulk endpoints. The host writes an 8-byte command on the bulk
// OUT endpoint and reads the answer on the bulk IN endpoint:
//
//   command (8 bytes)      0 op (1 status, 2 scan a page, 3 cancel), 1 source (0 flatbed, 1 feeder),
//                          2-3 LE16 resolution in dots per inch, 4 depth in bits per pixel (1, 8, 24), 5-7
//                          zero
//   status answer (12)     0-1 LE16 tag 0x4E53, 2 feeder present (0/1), 3 zero, 4-5 LE16 pages in the feeder,
//                          6-7 LE16 highest resolution, 8-9 LE16 page width, 10-11 LE16 page height (mm)
//   page answer (16)       0-1 LE16 tag 0x4E53, 2 result (kScanResult*), 3 depth, 4-7 LE32 width and
//                          8-11 LE32 height in pixels, 12-13 LE16 resolution, 14-15 zero;
//                          on result 0 the picture follows: rows top to bottom, each ScanRowBytes long, no
//                          padding; 24 bits red, green, blue; 8 bits grey; 1 bit most significant first,
//                          a set bit white; at most kMaxScanPageBytes in all
//   cancel                 no answer; the rest of the page's picture is dropped
//
// Anything else written is dropped and leaves nothing to read; a read with nothing waiting gets no bytes.

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

namespace protocol {

inline constexpr std::uint16_t kScannerTag = 0x4E53;
inline constexpr std::size_t kScanCommandSize = 8;
inline constexpr std::size_t kScanStatusSize = 12;
inline constexpr std::size_t kScanPageHeaderSize = 16;

inline constexpr std::uint8_t kScanOpStatus = 1;
inline constexpr std::uint8_t kScanOpPage = 2;
inline constexpr std::uint8_t kScanOpCancel = 3;

inline constexpr std::uint8_t kScanSourceFlatbed = 0;
inline constexpr std::uint8_t kScanSourceFeeder = 1;

inline constexpr std::uint8_t kScanResultOk = 0;
inline constexpr std::uint8_t kScanResultFeederEmpty = 1;
inline constexpr std::uint8_t kScanResultBadRequest = 2;

inline constexpr std::uint16_t kScanMinDpi = 50;
inline constexpr std::uint16_t kScanMaxDpi = 1200;

// The largest picture of one page, in the bytes the scanner sends: it refuses a request for a larger page
// (result 2), and a host takes no header that announces one. The bound keeps every size computed from a
// header far from overflowing and a page's buffers within what a computer has.
inline constexpr std::uint64_t kMaxScanPageBytes = 64u * 1024 * 1024;

struct ScanCommand {
    std::uint8_t op = 0;
    std::uint8_t source = kScanSourceFlatbed;
    std::uint16_t dpi = 0;
    std::uint8_t depth = 24;
};

struct ScannerStatus {
    bool feeder = false;
    std::uint16_t feederPages = 0;
    std::uint16_t maxDpi = kScanMaxDpi;
    std::uint16_t widthMm = 0;
    std::uint16_t heightMm = 0;
};

struct ScanPageHeader {
    std::uint8_t result = kScanResultOk;
    std::uint8_t depth = 24;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t dpi = 0;
};

std::array<std::uint8_t, kScanCommandSize> EncodeScanCommand(const ScanCommand& command);
std::optional<ScanCommand> DecodeScanCommand(ConstBytes bytes);  // exactly 8 bytes, known op, zero tail
std::array<std::uint8_t, kScanStatusSize> EncodeScannerStatus(const ScannerStatus& status);
std::optional<ScannerStatus> DecodeScannerStatus(ConstBytes bytes);
std::array<std::uint8_t, kScanPageHeaderSize> EncodeScanPageHeader(const ScanPageHeader& header);
// Exactly 16 bytes with the tag; a header of result 0 also needs a depth of the three and a picture of 1 to
// kMaxScanPageBytes bytes.
std::optional<ScanPageHeader> DecodeScanPageHeader(ConstBytes bytes);

bool IsScanDepth(std::uint8_t depth);
// The bytes of one row; 0 for a depth that is not one of the three.
std::uint64_t ScanRowBytes(std::uint32_t width, std::uint8_t depth);
// The bytes of a whole picture of that size and depth; none for a depth that is not one of the three, an
// empty picture, or one larger than kMaxScanPageBytes.
std::optional<std::uint64_t> ScanPageBytes(std::uint32_t width, std::uint32_t height, std::uint8_t depth);
// Pixels across a length at a resolution, as the scanner counts them: trunc(mm * dpi / 25.4), at least 1.
std::uint32_t ScanPixels(std::uint16_t mm, std::uint16_t dpi);

}  // namespace protocol
