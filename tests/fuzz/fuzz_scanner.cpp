// What a network scanner sends: its status answer and its page header, and the page that the header
// announces as the scanner side of the computer turns it into a DIB. It stops the run when a header is taken
// whose picture is beyond the page bound, when a record does not survive its own encoding, or when a DIB does
// not have the size its header gives.

#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol/scanner.h"
#include "win/scanner_device.h"

using namespace protocol;

namespace {

// Pages made into DIBs here stay small, so that a run does many.
constexpr std::uint64_t kMostFuzzedRows = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ConstBytes in(data, size);

    if (const auto status = DecodeScannerStatus(in)) {
        const auto again = DecodeScannerStatus(EncodeScannerStatus(*status));
        FUZZ_CHECK(again && again->feeder == status->feeder && again->feederPages == status->feederPages &&
                       again->maxDpi == status->maxDpi && again->widthMm == status->widthMm &&
                       again->heightMm == status->heightMm,
                   "a status answer does not survive its encoding");
    }

    if (size < kScanPageHeaderSize) {
        return 0;
    }
    const auto header = DecodeScanPageHeader(in.first(kScanPageHeaderSize));
    if (!header) {
        return 0;
    }
    const auto again = DecodeScanPageHeader(EncodeScanPageHeader(*header));
    FUZZ_CHECK(again && again->result == header->result && again->depth == header->depth &&
                   again->width == header->width && again->height == header->height &&
                   again->dpi == header->dpi,
               "a page header does not survive its encoding");
    if (header->result != kScanResultOk) {
        return 0;
    }
    const auto bytes = ScanPageBytes(header->width, header->height, header->depth);
    FUZZ_CHECK(bytes && *bytes > 0 && *bytes <= kMaxScanPageBytes, "a page beyond the bound was taken");

    // The picture: what follows the header, as much as the header announces (the rest zero).
    win::ScannedPicture page;
    page.width = header->width;
    page.height = header->height;
    page.depth = header->depth;
    page.dpi = header->dpi;
    const ConstBytes rest = in.subspan(kScanPageHeaderSize);
    if (*bytes <= kMostFuzzedRows) {
        page.rows.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min<std::uint64_t>(rest.size(), *bytes)));
        page.rows.resize(*bytes, 0);
        const std::vector<std::uint8_t> dib = win::PackedDibOf(page);
        const std::uint64_t stride = (static_cast<std::uint64_t>(page.width) * page.depth + 31) / 32 * 4;
        const std::uint64_t colours = page.depth == 24 ? 0 : (page.depth == 8 ? 256 : 2);
        FUZZ_CHECK(dib.size() == 40 + 4 * colours + stride * page.height,
                   "a DIB of another size than its page");
    }
    // Rows that do not match the header make no DIB, whatever the header says.
    page.rows.assign(rest.begin(), rest.end());
    if (page.rows.size() != *bytes) {
        FUZZ_CHECK(win::PackedDibOf(page).empty(), "a DIB of rows that do not match their page");
    }
    return 0;
}
