// The scanner's exchange: the size of a page's picture and its bound, and the headers a host takes, among
// them headers of a hostile scanner whose sizes overflow or pass the bound.

#include <gtest/gtest.h>

#include "protocol/scanner.h"

namespace {

using protocol::kMaxScanPageBytes;

TEST(ScanPageSize, RowsTimesHeightWithinTheBound) {
    struct Case {
        std::uint32_t width, height;
        std::uint8_t depth;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {118, 177, 24, 118 * 3 * 177},
        {9, 2, 1, 4},  // rows of 2 bytes, the last one partly used
        {4096, 4096, 8, kMaxScanPageBytes / 4},
        {8192, 8192, 8, kMaxScanPageBytes},  // exactly the bound
        {8192, 8193, 8, std::nullopt},       // one row over it
        {0, 10, 24, std::nullopt},
        {10, 0, 24, std::nullopt},
        {10, 10, 16, std::nullopt},  // no such depth
        // Headers of a hostile scanner: the product wraps past 64 bits to 2^64 + 32, or is merely huge.
        {1684887088, 3649452082, 24, std::nullopt},
        {4294967295, 4294967295, 8, std::nullopt},
        {4294967295, 4294967295, 24, std::nullopt},
        {60000, 60000, 24, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(protocol::ScanPageBytes(c.width, c.height, c.depth), c.bytes)
            << c.width << " x " << c.height << " x " << int{c.depth};
    }
    // The wrap the first hostile header relies on, so that the case above keeps meaning what it says.
    EXPECT_EQ(protocol::ScanRowBytes(1684887088, 24) * 3649452082u, 32u);
}

TEST(ScanPageHeader, AHostTakesOnlyPagesWithinTheBound) {
    struct Case {
        protocol::ScanPageHeader header;
        bool taken;
    };
    const Case cases[] = {
        {{protocol::kScanResultOk, 24, 118, 177, 150}, true},
        {{protocol::kScanResultOk, 24, 1684887088, 3649452082, 150}, false},
        {{protocol::kScanResultOk, 8, 4294967295, 4294967295, 150}, false},
        {{protocol::kScanResultOk, 24, 60000, 60000, 1200}, false},
        {{protocol::kScanResultOk, 16, 10, 10, 150}, false},
        {{protocol::kScanResultOk, 24, 0, 10, 150}, false},
        // A refusal or an empty feeder carries no picture, whatever its sizes say.
        {{protocol::kScanResultBadRequest, 24, 0, 0, 150}, true},
        {{protocol::kScanResultFeederEmpty, 24, 4294967295, 4294967295, 150}, true},
    };
    for (const Case& c : cases) {
        const auto bytes = protocol::EncodeScanPageHeader(c.header);
        const auto decoded = protocol::DecodeScanPageHeader(bytes);
        ASSERT_EQ(decoded.has_value(), c.taken) << c.header.width << " x " << c.header.height;
        if (decoded) {
            EXPECT_EQ(decoded->width, c.header.width);
            EXPECT_EQ(decoded->height, c.header.height);
            EXPECT_EQ(decoded->depth, c.header.depth);
            EXPECT_EQ(decoded->dpi, c.header.dpi);
        }
    }
    auto bytes = protocol::EncodeScanPageHeader({protocol::kScanResultOk, 24, 118, 177, 150});
    bytes[0] ^= 1;
    EXPECT_FALSE(protocol::DecodeScanPageHeader(bytes)) << "no tag, no header";
    EXPECT_FALSE(protocol::DecodeScanPageHeader(std::span(bytes).first(15)));
}

}  // namespace
