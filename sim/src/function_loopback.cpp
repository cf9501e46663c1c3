// The bulk loopback: what the host writes to any bulk OUT endpoint is kept in order, and bulk IN transfers
// give it back, as much as each asks for.

#include <algorithm>

#include "usb_functions.h"

namespace sim {

namespace {

class LoopbackFunction final : public UsbFunction {
  public:
    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        // Like a device that NAKs: an IN with nothing stored waits until something is written.
        if (type != kEndpointBulk || stored() == 0) {
            return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(length, stored());
        UsbReply r;
        r.data.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(head_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
        head_ += n;
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        } else if (head_ > buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return r;
    }

    UsbReply Out(std::uint8_t, std::uint8_t type, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            r.taken = length;  // an interrupt OUT request brings no data to keep
            return r;
        }
        if (stored() + data.size() > kMaxLoopbackStored) {
            r.status = kUsbStall;  // full: refused rather than hoarded
            return r;
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        r.taken = static_cast<std::uint32_t>(data.size());
        return r;
    }

    void Unplugged() override {
        buffer_.clear();
        head_ = 0;
    }

    void Fill(UsbFunctionState& state) const override { state.loopbackStored = stored(); }

  private:
    std::size_t stored() const { return buffer_.size() - head_; }

    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;  // the bytes before it were read back
};

}  // namespace

std::unique_ptr<UsbFunction> MakeLoopbackFunction(const DeviceConfig&) {
    return std::make_unique<LoopbackFunction>();
}

}  // namespace sim
