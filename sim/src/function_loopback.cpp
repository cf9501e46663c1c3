// The bulk loopback: what the host writes to any bulk OUT endpoint is kept in order, and bulk IN transfers
// give it back, as much as each asks for.

#include <algorithm>
#include <deque>

#include "usb_functions.h"

namespace sim {

namespace {

class LoopbackFunction final : public UsbFunction {
  public:
    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        // Like a device that NAKs: an IN with nothing stored waits until something is written.
        if (type != kEndpointBulk || stored_ == 0) {
            return std::nullopt;
        }
        const std::size_t n = std::min<std::size_t>(length, stored_);
        UsbReply r;
        if (front_ == 0 && chunks_.front().size() == n) {
            // A transfer that takes back exactly what one OUT wrote gets that write's buffer itself.
            r.data = std::move(chunks_.front());
            chunks_.pop_front();
            stored_ -= n;
        } else {
            r.data = Fresh();
            r.data.reserve(n);
            while (r.data.size() < n) {
                std::vector<std::uint8_t>& chunk = chunks_.front();
                const std::size_t take = std::min(n - r.data.size(), chunk.size() - front_);
                const auto from = chunk.begin() + static_cast<std::ptrdiff_t>(front_);
                r.data.insert(r.data.end(), from, from + static_cast<std::ptrdiff_t>(take));
                front_ += take;
                stored_ -= take;
                if (front_ == chunk.size()) {
                    Recycle(std::move(chunk));
                    chunks_.pop_front();
                    front_ = 0;
                }
            }
        }
        return r;
    }

    UsbReply Out(std::uint8_t, std::uint8_t type, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            r.taken = length;  // an interrupt OUT request brings no data to keep
            return r;
        }
        if (stored_ + data.size() > kMaxLoopbackStored) {
            r.status = kUsbStall;  // full: refused rather than hoarded
            return r;
        }
        if (!data.empty()) {
            std::vector<std::uint8_t> chunk = Fresh();
            chunk.assign(data.begin(), data.end());
            chunks_.push_back(std::move(chunk));
            stored_ += data.size();
            peak_ = std::max(peak_, stored_);
        }
        r.taken = static_cast<std::uint32_t>(data.size());
        return r;
    }

    void Recycle(std::vector<std::uint8_t>&& spent) override {
        // Kept up to the most that was ever stored, so that writing that much again takes no new memory:
        // the loopback never holds more than a device that kept all of it in one buffer would.
        if (spent.capacity() > 0 && spareBytes_ + spent.capacity() + stored_ <= peak_) {
            spent.clear();
            spareBytes_ += spent.capacity();
            spares_.push_back(std::move(spent));
        }
    }

    void Unplugged() override {
        chunks_.clear();
        front_ = 0;
        stored_ = 0;
        peak_ = 0;
        spares_.clear();
        spareBytes_ = 0;
    }

    void Fill(UsbFunctionState& state) const override { state.loopbackStored = stored_; }

  private:
    // An empty buffer, with the room of one that went out before when there is one: memory that was written
    // once costs nothing to write again, fresh memory has to be mapped page by page.
    std::vector<std::uint8_t> Fresh() {
        if (spares_.empty()) {
            return {};
        }
        std::vector<std::uint8_t> v = std::move(spares_.back());
        spares_.pop_back();
        spareBytes_ -= v.capacity();
        return v;
    }

    std::deque<std::vector<std::uint8_t>> chunks_;  // what each OUT wrote, in order
    std::size_t front_ = 0;                         // bytes of the first chunk read back already
    std::size_t stored_ = 0;
    std::size_t peak_ = 0;  // the most stored at once
    std::vector<std::vector<std::uint8_t>> spares_;
    std::size_t spareBytes_ = 0;
};

}  // namespace

std::unique_ptr<UsbFunction> MakeLoopbackFunction(const DeviceConfig&) {
    return std::make_unique<LoopbackFunction>();
}

}  // namespace sim
