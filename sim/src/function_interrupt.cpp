// A device with an interrupt IN endpoint that delivers reports queued by a command (`report`), one report per
// transfer, in order; a transfer with none queued waits for the next.

#include <deque>

#include "usb_functions.h"

namespace sim {

namespace {

class InterruptFunction final : public UsbFunction {
  public:
    std::optional<UsbReply> In(std::uint8_t, std::uint8_t type, std::uint32_t length) override {
        if (type != kEndpointInterrupt || reports_.empty()) {
            return std::nullopt;
        }
        UsbReply r;
        r.data = std::move(reports_.front());
        reports_.pop_front();
        // A report longer than the transfer is cut to it; the rest of that report is lost.
        if (r.data.size() > length) {
            r.data.resize(length);
        }
        ++sent_;
        return r;
    }

    UsbReply Out(std::uint8_t, std::uint8_t, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        r.taken = data.empty() ? length : static_cast<std::uint32_t>(data.size());
        return r;
    }

    bool QueueReport(protocol::ConstBytes report, std::string& error) override {
        if (report.empty() || report.size() > kMaxReportLength) {
            error = "a report is 1 to " + std::to_string(kMaxReportLength) + " bytes";
            return false;
        }
        if (reports_.size() >= kMaxQueuedReports) {
            error = "the device holds " + std::to_string(kMaxQueuedReports) + " reports already";
            return false;
        }
        reports_.emplace_back(report.begin(), report.end());
        return true;
    }

    void Fill(UsbFunctionState& state) const override {
        state.reportsQueued = reports_.size();
        state.reportsSent = sent_;
    }

  private:
    std::deque<std::vector<std::uint8_t>> reports_;
    std::uint64_t sent_ = 0;
};

}  // namespace

std::unique_ptr<UsbFunction> MakeInterruptFunction(const DeviceConfig&) {
    return std::make_unique<InterruptFunction>();
}

}  // namespace sim
