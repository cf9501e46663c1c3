#include "win/scanner_device.h"

#include <algorithm>

#include "runtime/clock.h"
#include "win/lanvio_driver.h"

namespace win {

namespace {

// Pieces of a picture as the bus carries them well; a page's picture is read in as many as it takes.
constexpr std::uint32_t kReadPiece = 65536;

bool Command(const LanvioHeldDevice& device, const protocol::ScanCommand& command) {
    const auto bytes = protocol::EncodeScanCommand(command);
    return LanvioBulkOut(device, bytes);
}

// Reads the scanner's answer until `into` holds `total` bytes, asking `goOn` before every look. A scanner
// that has nothing ready is looked at again after a pause, until it has been silent for kScanSilenceMs; the
// page is given up at `pageEndsAt` (runtime clock) however it trickles.
ScanOutcome Receive(const LanvioHeldDevice& device, std::vector<std::uint8_t>& into, std::uint64_t total,
                    std::uint64_t pageEndsAt, const std::function<bool()>& goOn) {
    std::uint64_t heardAt = runtime::NowMs();
    while (into.size() < total) {
        if (!goOn()) {
            return ScanOutcome::Cancelled;
        }
        if (runtime::NowMs() >= pageEndsAt) {
            return ScanOutcome::TimedOut;
        }
        const auto want =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadPiece, total - into.size()));
        const auto piece = LanvioBulkIn(device, want);
        if (!piece) {
            return ScanOutcome::Failed;
        }
        if (piece->empty()) {
            if (runtime::NowMs() - heardAt >= kScanSilenceMs) {
                return ScanOutcome::TimedOut;
            }
            runtime::Sleep(kScanPollMs);
            continue;
        }
        heardAt = runtime::NowMs();
        into.insert(into.end(), piece->begin(), piece->end());
    }
    return ScanOutcome::Scanned;
}

}  // namespace

std::vector<std::uint8_t> PackedDibOf(const ScannedPicture& p) {
    const std::uint32_t colours = p.depth == 24 ? 0 : (p.depth == 8 ? 256 : 2);
    // Every size below follows from a page within its bound: the rows at most kMaxScanPageBytes, the padded
    // rows at most four times that.
    const auto bytes = protocol::ScanPageBytes(p.width, p.height, p.depth);
    if (!bytes || p.rows.size() != *bytes) {
        return {};
    }
    const std::uint64_t stride = (static_cast<std::uint64_t>(p.width) * p.depth + 31) / 32 * 4;
    const std::uint64_t inRow = protocol::ScanRowBytes(p.width, p.depth);
    std::vector<std::uint8_t> dib(40 + 4ull * colours + stride * p.height);
    protocol::PutLE32(dib, 0, 40);
    protocol::PutLE32(dib, 4, p.width);
    protocol::PutLE32(dib, 8, p.height);
    protocol::PutLE16(dib, 12, 1);
    protocol::PutLE16(dib, 14, p.depth);
    const auto perMetre = static_cast<std::uint32_t>(p.dpi * 39.37 + 0.5);
    protocol::PutLE32(dib, 24, perMetre);
    protocol::PutLE32(dib, 28, perMetre);
    protocol::PutLE32(dib, 32, colours);
    for (std::uint32_t i = 0; i < colours; ++i) {
        const auto v = static_cast<std::uint8_t>(colours == 2 ? i * 255 : i);
        dib[40 + 4 * i] = v;
        dib[40 + 4 * i + 1] = v;
        dib[40 + 4 * i + 2] = v;
    }
    const std::size_t bits = 40 + 4 * colours;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::size_t to = bits + (p.height - 1 - y) * stride;
        const std::size_t from = y * inRow;
        if (p.depth == 24) {
            for (std::uint32_t x = 0; x < p.width; ++x) {
                dib[to + 3 * x] = p.rows[from + 3 * x + 2];
                dib[to + 3 * x + 1] = p.rows[from + 3 * x + 1];
                dib[to + 3 * x + 2] = p.rows[from + 3 * x];
            }
        } else {
            std::copy_n(p.rows.begin() + static_cast<std::ptrdiff_t>(from), inRow,
                        dib.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
    return dib;
}

NetworkScannerDevice::NetworkScannerDevice(std::uint16_t vendorId, std::uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

bool NetworkScannerDevice::Connected() const {
    return LanvioFindHeldDevice(vendorId_, productId_).has_value();
}

std::optional<protocol::ScannerStatus> NetworkScannerDevice::Status() const {
    const auto device = LanvioFindHeldDevice(vendorId_, productId_);
    if (!device || !Command(*device, {protocol::kScanOpStatus, 0, 0, 0})) {
        return std::nullopt;
    }
    const auto answer = LanvioBulkIn(*device, protocol::kScanStatusSize);
    return answer ? protocol::DecodeScannerStatus(*answer) : std::nullopt;
}

ScanOutcome NetworkScannerDevice::ScanPage(std::uint8_t source, std::uint16_t dpi, std::uint8_t depth,
                                           ScannedPicture& out, const ScanProgress& progress) const {
    out = ScannedPicture{};
    const auto device = LanvioFindHeldDevice(vendorId_, productId_);
    if (!device) {
        return ScanOutcome::NotConnected;
    }
    const std::uint64_t pageEndsAt = runtime::NowMs() + kScanPageMs;
    if (!Command(*device, {protocol::kScanOpPage, source, dpi, depth})) {
        return ScanOutcome::Failed;
    }
    // However a page ends early, the scanner is told to drop the rest, so that nothing of it is left for the
    // next command's answer.
    const auto giveUp = [&](ScanOutcome outcome) {
        Command(*device, {protocol::kScanOpCancel, 0, 0, 0});
        out = ScannedPicture{};
        return outcome;
    };
    std::vector<std::uint8_t> answer;
    ScanOutcome got = Receive(*device, answer, protocol::kScanPageHeaderSize, pageEndsAt,
                              [&] { return !progress || progress(0, 0); });
    if (got != ScanOutcome::Scanned) {
        return giveUp(got);
    }
    // A header that announces a picture beyond the page bound (or one whose size overflows) decodes as none.
    const auto header = protocol::DecodeScanPageHeader(answer);
    if (!header) {
        return giveUp(ScanOutcome::Failed);
    }
    if (header->result == protocol::kScanResultFeederEmpty) {
        return ScanOutcome::FeederEmpty;
    }
    if (header->result != protocol::kScanResultOk || header->depth != depth) {
        return giveUp(ScanOutcome::Refused);
    }
    const std::uint64_t total = *protocol::ScanPageBytes(header->width, header->height, header->depth);
    out.rows.reserve(total);
    got = Receive(*device, out.rows, total, pageEndsAt,
                  [&] { return !progress || progress(out.rows.size(), total); });
    if (got != ScanOutcome::Scanned) {
        return giveUp(got);
    }
    out.width = header->width;
    out.height = header->height;
    out.dpi = header->dpi;
    out.depth = header->depth;
    if (progress) {
        progress(total, total);
    }
    return ScanOutcome::Scanned;
}

}  // namespace win
