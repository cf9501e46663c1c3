#pragma once
// What a hostile or stalled scanner is fed to send: a page header and the first bytes of its picture.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/scanner.h"

namespace sim_test {

// The header's 16 bytes, then `pictureBytes` bytes of 0x5a.
inline std::vector<std::uint8_t> ScanPageStart(const protocol::ScanPageHeader& header,
                                               std::size_t pictureBytes) {
    const auto h = protocol::EncodeScanPageHeader(header);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    out.resize(out.size() + pictureBytes, 0x5a);
    return out;
}

// The sizes of a hostile scanner's page headers: a product of rows and height that wraps past 64 bits to
// 2^64 + 32, the largest sizes there are, and a page merely far beyond the bound.
struct ScanPageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t depth = 0;

    std::string Text() const {
        return std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(depth);
    }
};
inline constexpr ScanPageSize kHostileScanPageSizes[] = {
    {1684887088, 3649452082, 24}, {4294967295, 4294967295, 8}, {60000, 60000, 24}};

}  // namespace sim_test
