// The scanner: a flatbed that always holds a page and, when configured, a feeder of a number of pages. It
// answers the command exchange of protocol/scanner.h on its bulk pair; the picture of a page is generated at
// the resolution and depth asked for.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <sstream>

#include "protocol/scanner.h"
#include "runtime/clock.h"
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

std::optional<ScannerTrickle> ParseScannerTrickle(std::string_view text, std::string& error) {
    if (text == "off") {
        return ScannerTrickle{};
    }
    std::istringstream in{std::string(text)};
    std::string b, t, rest;
    ScannerTrickle trickle;
    const auto number = [](const std::string& word, std::uint32_t& out) {
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
        return ec == std::errc() && end == word.data() + word.size();
    };
    if (!(in >> b >> t) || (in >> rest) || !number(b, trickle.bytes) || !number(t, trickle.ms) ||
        trickle.bytes < 1 || trickle.bytes > kMaxTrickleBytes || trickle.ms < kMinTrickleMs ||
        trickle.ms > kMaxTrickleMs) {
        error = "takes BYTES MS (BYTES 1 to " + std::to_string(kMaxTrickleBytes) + ", MS " +
                std::to_string(kMinTrickleMs) + " to " + std::to_string(kMaxTrickleMs) + ") or off";
        return std::nullopt;
    }
    return trickle;
}

namespace {

class ScannerFunction final : public UsbFunction {
  public:
    explicit ScannerFunction(const DeviceConfig& d)
        : feederLoaded_(d.feederPages),
          widthMm_(d.pageWidthMm),
          heightMm_(d.pageHeightMm),
          feederPages_(d.feederPages),
          trickle_(d.scanTrickle) {}

    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            return std::nullopt;  // its interrupt IN has no events to tell
        }
        length = std::min(length, TrickleAllows(length));
        while (r.data.size() < length && (!waiting_.empty() || rowsLeft_ > 0)) {
            if (waiting_.empty()) {
                NextRow();
            }
            const std::size_t n = std::min<std::size_t>(length - r.data.size(), waiting_.size());
            r.data.insert(r.data.end(), waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (feeding_) {
            // A fed page ends as one of its own does: once as much was read as its header announces.
            fedLeft_ -= std::min<std::uint64_t>(fedLeft_, r.data.size());
            feeding_ = fedLeft_ > 0 || !waiting_.empty();
        }
        TrickleSent(r.data.size());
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
        if (command->op == protocol::kScanOpPage && !fed_.empty()) {
            waiting_.swap(fed_);
            feeding_ = true;
            fedLeft_ = FedAnswerBytes();
        } else if (command->op == protocol::kScanOpStatus) {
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

    bool FeedPage(protocol::ConstBytes bytes, std::string& error) override {
        const std::size_t pending = feeding_ ? waiting_.size() : fed_.size();
        if (bytes.empty() || bytes.size() > kMaxScannerFeed - std::min(pending, kMaxScannerFeed)) {
            error = "a scanner holds 1 to " + std::to_string(kMaxScannerFeed) + " bytes fed at a time";
            return false;
        }
        // While a fed answer is being read, more bytes continue it; otherwise they wait for the next page.
        auto& to = feeding_ ? waiting_ : fed_;
        to.insert(to.end(), bytes.begin(), bytes.end());
        return true;
    }

    bool SetTrickle(const ScannerTrickle& trickle, std::string&) override {
        trickle_ = trickle;
        return true;
    }

    void Reset() override {
        Drop();
        fed_.clear();
    }
    void Unplugged() override { feederPages_ = feederLoaded_; }

    void Fill(UsbFunctionState& state) const override {
        state.pagesScanned = pagesScanned_;
        state.feederPages = std::max(feederPages_, 0);
    }

  private:
    void Drop() {
        waiting_.clear();
        rowsLeft_ = 0;
        feeding_ = false;
        trickling_ = false;
    }

    // How much of `length` a read may take now: all of it, but while a page of its own trickles, whatever is
    // left of its header and, once each trickle period has passed, that period's bytes of the picture.
    std::uint32_t TrickleAllows(std::uint32_t length) const {
        if (!trickling_) {
            return length;
        }
        if (headerLeft_ > 0) {
            return headerLeft_;
        }
        return runtime::NowMs() >= nextPieceAt_ ? trickle_.bytes : 0;
    }
    void TrickleSent(std::size_t sent) {
        if (!trickling_ || sent == 0) {
            return;
        }
        if (headerLeft_ > 0) {
            headerLeft_ -= std::min<std::uint32_t>(headerLeft_, static_cast<std::uint32_t>(sent));
            return;
        }
        nextPieceAt_ = runtime::NowMs() + trickle_.ms;
    }

    // The bytes of a fed answer: its header and the picture the header announces; without a header that a
    // host would take, it never ends before the next command.
    std::uint64_t FedAnswerBytes() const {
        std::array<std::uint8_t, protocol::kScanPageHeaderSize> head{};
        if (waiting_.size() < head.size()) {
            return UINT64_MAX;
        }
        std::copy_n(waiting_.begin(), head.size(), head.begin());
        const auto h = protocol::DecodeScanPageHeader(head);
        if (!h) {
            return UINT64_MAX;
        }
        const auto picture = h->result == protocol::kScanResultOk
                                 ? protocol::ScanPageBytes(h->width, h->height, h->depth)
                                 : std::optional<std::uint64_t>(0);
        return head.size() + picture.value_or(0);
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
            if (!protocol::ScanPageBytes(h.width, h.height, c.depth)) {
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
        trickling_ = trickle_.bytes > 0;
        headerLeft_ = static_cast<std::uint32_t>(bytes.size());
        nextPieceAt_ = runtime::NowMs() + trickle_.ms;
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
    std::deque<std::uint8_t> fed_;  // the answer of the next page command, when fed
    bool feeding_ = false;          // what is waiting was fed, not scanned: more feeding continues it
    std::uint64_t fedLeft_ = 0;     // of the fed answer, what its header announces and was not read yet
    ScannerTrickle trickle_;
    bool trickling_ = false;         // the page being read is one of its own, sent at the trickle's pace
    std::uint32_t headerLeft_ = 0;   // of that page's header, the bytes not read yet
    std::uint64_t nextPieceAt_ = 0;  // when the next piece of its picture may go (runtime clock)
};

}  // namespace

std::unique_ptr<UsbFunction> MakeScannerFunction(const DeviceConfig& device) {
    return std::make_unique<ScannerFunction>(device);
}

}  // namespace sim
