#include "win/scanner_device.h"

#include <algorithm>

#include "win/lanvio_driver.h"

namespace win {

namespace {

// Pieces of a picture as the bus carries them well; a page's picture is read in as many as it takes.
constexpr std::uint32_t kReadPiece = 65536;

bool Command(const LanvioHeldDevice& device, const protocol::ScanCommand& command) {
    const auto bytes = protocol::EncodeScanCommand(command);
    return LanvioBulkOut(device, bytes);
}

}  // namespace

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
    if (!Command(*device, {protocol::kScanOpPage, source, dpi, depth})) {
        return ScanOutcome::Failed;
    }
    const auto answer = LanvioBulkIn(*device, protocol::kScanPageHeaderSize);
    const auto header = answer ? protocol::DecodeScanPageHeader(*answer) : std::nullopt;
    if (!header) {
        return ScanOutcome::Failed;
    }
    if (header->result == protocol::kScanResultFeederEmpty) {
        return ScanOutcome::FeederEmpty;
    }
    if (header->result != protocol::kScanResultOk || header->depth != depth) {
        return ScanOutcome::Refused;
    }
    const std::uint64_t total = protocol::ScanRowBytes(header->width, header->depth) * header->height;
    out.width = header->width;
    out.height = header->height;
    out.dpi = header->dpi;
    out.depth = header->depth;
    out.rows.reserve(total);
    while (out.rows.size() < total) {
        if (progress && !progress(out.rows.size(), total)) {
            Command(*device, {protocol::kScanOpCancel, 0, 0, 0});
            out.rows.clear();
            return ScanOutcome::Cancelled;
        }
        const auto want =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(kReadPiece, total - out.rows.size()));
        const auto piece = LanvioBulkIn(*device, want);
        if (!piece || piece->empty()) {
            out.rows.clear();
            return ScanOutcome::Failed;
        }
        out.rows.insert(out.rows.end(), piece->begin(), piece->end());
    }
    if (progress) {
        progress(total, total);
    }
    return ScanOutcome::Scanned;
}

}  // namespace win
