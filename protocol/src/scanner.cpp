/*
 * Encodes and checks the fixed-size scanner command, status and page header messages, and works
 * out row, page and pixel sizes. Decoders accept only the exact message size, and status messages
 * and page headers must start with kScannerTag.
 */
#include "protocol/scanner.h"

namespace protocol {

std::array<std::uint8_t, kScanCommandSize> EncodeScanCommand(const ScanCommand& c) {
    std::array<std::uint8_t, kScanCommandSize> b{};
    b[0] = c.op;
    b[1] = c.source;
    PutLE16(b, 2, c.dpi);
    b[4] = c.depth;
    return b;
}

// Refuses an operation outside kScanOpStatus to kScanOpCancel and any nonzero byte in positions 5
// to 7.
std::optional<ScanCommand> DecodeScanCommand(ConstBytes b) {
    if (b.size() != kScanCommandSize || b[0] < kScanOpStatus || b[0] > kScanOpCancel || b[5] != 0 ||
        b[6] != 0 || b[7] != 0) {
        return std::nullopt;
    }
    return ScanCommand{b[0], b[1], GetLE16(b, 2), b[4]};
}

std::array<std::uint8_t, kScanStatusSize> EncodeScannerStatus(const ScannerStatus& s) {
    std::array<std::uint8_t, kScanStatusSize> b{};
    PutLE16(b, 0, kScannerTag);
    b[2] = s.feeder ? 1 : 0;
    PutLE16(b, 4, s.feederPages);
    PutLE16(b, 6, s.maxDpi);
    PutLE16(b, 8, s.widthMm);
    PutLE16(b, 10, s.heightMm);
    return b;
}

std::optional<ScannerStatus> DecodeScannerStatus(ConstBytes b) {
    // The feeder byte must be exactly 0 or 1.
    if (b.size() != kScanStatusSize || GetLE16(b, 0) != kScannerTag || b[2] > 1) {
        return std::nullopt;
    }
    return ScannerStatus{b[2] == 1, GetLE16(b, 4), GetLE16(b, 6), GetLE16(b, 8), GetLE16(b, 10)};
}

std::array<std::uint8_t, kScanPageHeaderSize> EncodeScanPageHeader(const ScanPageHeader& h) {
    std::array<std::uint8_t, kScanPageHeaderSize> b{};
    PutLE16(b, 0, kScannerTag);
    b[2] = h.result;
    b[3] = h.depth;
    PutLE32(b, 4, h.width);
    PutLE32(b, 8, h.height);
    PutLE16(b, 12, h.dpi);
    return b;
}

std::optional<ScanPageHeader> DecodeScanPageHeader(ConstBytes b) {
    if (b.size() != kScanPageHeaderSize || GetLE16(b, 0) != kScannerTag) {
        return std::nullopt;
    }
    ScanPageHeader h{b[2], b[3], GetLE32(b, 4), GetLE32(b, 8), GetLE16(b, 12)};
    // A successful page must have a nonzero width and height at a depth of 1, 8 or 24, and a size
    // within kMaxScanPageBytes.
    if (h.result == kScanResultOk && !ScanPageBytes(h.width, h.height, h.depth)) {
        return std::nullopt;
    }
    return h;
}

bool IsScanDepth(std::uint8_t depth) {
    return depth == 1 || depth == 8 || depth == 24;
}

std::uint64_t ScanRowBytes(std::uint32_t width, std::uint8_t depth) {
    if (!IsScanDepth(depth)) {
        return 0;
    }
    // Rounds bits up to whole bytes: width 10 at depth 1 gives (10 + 7) / 8 = 2.
    return (static_cast<std::uint64_t>(width) * depth + 7) / 8;
}

std::optional<std::uint64_t> ScanPageBytes(std::uint32_t width, std::uint32_t height, std::uint8_t depth) {
    const std::uint64_t row = ScanRowBytes(width, depth);
    // Divided, not multiplied: a row of a 32-bit width times a 32-bit height can pass 64 bits.
    if (row == 0 || height == 0 || row > kMaxScanPageBytes / height) {
        return std::nullopt;
    }
    return row * height;
}

std::uint32_t ScanPixels(std::uint16_t mm, std::uint16_t dpi) {
    // Converts millimetres to pixels at 25.4 mm per inch, rounding down: 210 mm at 300 dpi gives
    // 2480. The result is never less than 1.
    const auto n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mm) * dpi * 10 / 254);
    return n == 0 ? 1 : n;
}

}  // namespace protocol
