// The scanner: a flatbed that always holds a page and, when configured, a feeder of a number of pages. It
// answers the command exchange of protocol/scanner.h on its bulk pair; the picture of a page is generated at
// the resolution and depth asked for.

#include <algorithm>
#include <deque>

#include "protocol/scanner.h"
#include "sim/scanner_picture.h"
#include "usb_functions.h"

namespace sim {

std::vector<std::uint8_t> ScanPictureRow(std::uint32_t page, std::uint32_t width, std::uint32_t height,
                                         std::uint8_t depth, std::uint32_t y) {
    std::vector<std::uint8_t> row(protocol::ScanRowBytes(width, depth), 0);
    const std::uint32_t w = std::max<std::uint32_t>(width - 1, 1);
    const std::uint32_t h = std::max<std::uint32_t>(height - 1, 1);
    for (std::uint32_t x = 0; x < width && !row.empty(); ++x) {
        const auto r = static_cast<std::uint8_t>(static_cast<std::uint64_t>(x) * 255 / w);
        const auto g = static_cast<std::uint8_t>(static_cast<std::uint64_t>(y) * 255 / h);
        const auto b = static_cast<std::uint8_t>(page * 40);
        if (depth == 24) {
            row[x * 3] = r;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = b;
        } else if (depth == 8) {
            row[x] = static_cast<std::uint8_t>((r + g + b) / 3);
        } else if (((x / 8) + (y / 8) + page) % 2 == 0) {
            row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    return row;
}

namespace {

// A page the host may ask for at most this large, so that a request cannot make the server build gigabytes.
constexpr std::uint64_t kMaxPageBytes = 64u * 1024 * 1024;

class ScannerFunction final : public UsbFunction {
  public:
    explicit ScannerFunction(const DeviceConfig& d)
        : feederLoaded_(d.feederPages),
          widthMm_(d.pageWidthMm),
          heightMm_(d.pageHeightMm),
          feederPages_(d.feederPages) {}

    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            return std::nullopt;  // its interrupt IN has no events to tell
        }
        while (r.data.size() < length && (!waiting_.empty() || rowsLeft_ > 0)) {
            if (waiting_.empty()) {
                NextRow();
            }
            const std::size_t n = std::min<std::size_t>(length - r.data.size(), waiting_.size());
            r.data.insert(r.data.end(), waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return r;
    }

    UsbReply Out(std::uint8_t, std::uint8_t type, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        r.taken = type == kEndpointBulk ? static_cast<std::uint32_t>(data.size()) : length;
        if (type != kEndpointBulk) {
            return r;
        }
        const auto command = protocol::DecodeScanCommand(data);
        if (!command) {
            return r;
        }
        Drop();
        if (command->op == protocol::kScanOpStatus) {
            protocol::ScannerStatus s;
            s.feeder = feederLoaded_ >= 0;
            s.feederPages = static_cast<std::uint16_t>(std::max(feederPages_, 0));
            s.widthMm = widthMm_;
            s.heightMm = heightMm_;
            const auto bytes = protocol::EncodeScannerStatus(s);
            waiting_.assign(bytes.begin(), bytes.end());
        } else if (command->op == protocol::kScanOpPage) {
            StartPage(*command);
        }
        return r;
    }

    void Reset() override { Drop(); }
    void Unplugged() override { feederPages_ = feederLoaded_; }

    void Fill(UsbFunctionState& state) const override {
        state.pagesScanned = pagesScanned_;
        state.feederPages = std::max(feederPages_, 0);
    }

  private:
    void Drop() {
        waiting_.clear();
        rowsLeft_ = 0;
    }

    void StartPage(const protocol::ScanCommand& c) {
        protocol::ScanPageHeader h;
        h.depth = c.depth;
        h.dpi = c.dpi;
        const bool feeder = c.source == protocol::kScanSourceFeeder;
        if ((c.source != protocol::kScanSourceFlatbed && !feeder) || (feeder && feederLoaded_ < 0) ||
            !protocol::IsScanDepth(c.depth) || c.dpi < protocol::kScanMinDpi ||
            c.dpi > protocol::kScanMaxDpi) {
            h.result = protocol::kScanResultBadRequest;
        } else if (feeder && feederPages_ <= 0) {
            h.result = protocol::kScanResultFeederEmpty;
        } else {
            h.width = protocol::ScanPixels(widthMm_, c.dpi);
            h.height = protocol::ScanPixels(heightMm_, c.dpi);
            if (protocol::ScanRowBytes(h.width, c.depth) * h.height > kMaxPageBytes) {
                h = protocol::ScanPageHeader{protocol::kScanResultBadRequest, c.depth, 0, 0, c.dpi};
            }
        }
        const auto bytes = protocol::EncodeScanPageHeader(h);
        waiting_.assign(bytes.begin(), bytes.end());
        if (h.result != protocol::kScanResultOk) {
            return;
        }
        if (feeder) {
            --feederPages_;
        }
        ++pagesScanned_;
        page_ = h;
        row_ = 0;
        rowsLeft_ = h.height;
    }

    void NextRow() {
        const auto row = ScanPictureRow(pagesScanned_, page_.width, page_.height, page_.depth, row_);
        waiting_.insert(waiting_.end(), row.begin(), row.end());
        ++row_;
        --rowsLeft_;
    }

    int feederLoaded_ = -1;  // the pages the feeder holds when plugged in; -1 no feeder
    std::uint16_t widthMm_ = 0;
    std::uint16_t heightMm_ = 0;
    int feederPages_ = -1;
    std::uint32_t pagesScanned_ = 0;
    protocol::ScanPageHeader page_;
    std::uint32_t row_ = 0;
    std::uint32_t rowsLeft_ = 0;
    std::deque<std::uint8_t> waiting_;
};

}  // namespace

std::unique_ptr<UsbFunction> MakeScannerFunction(const DeviceConfig& device) {
    return std::make_unique<ScannerFunction>(device);
}

}  // namespace sim
