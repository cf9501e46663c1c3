// The printer: it keeps what it is sent on its bulk OUT endpoint and answers the printer class requests. Its
// bulk IN (the back channel) has nothing to say: transfers there wait until cancelled.

#include <algorithm>

#include "usb_functions.h"

namespace sim {

namespace {

constexpr std::uint8_t kClassInterfaceIn = 0xA1;
constexpr std::uint8_t kClassInterfaceOut = 0x21;
constexpr std::uint8_t kClassOtherOut = 0x23;  // SOFT_RESET as older hosts address it
constexpr std::uint8_t kGetDeviceId = 0;
constexpr std::uint8_t kGetPortStatus = 1;
constexpr std::uint8_t kSoftReset = 2;
// Not in error (bit 3), selected (bit 4), paper present (bit 5 clear).
constexpr std::uint8_t kPortStatusReady = 0x18;

class PrinterFunction final : public UsbFunction {
  public:
    explicit PrinterFunction(const DeviceConfig& d) {
        deviceId_ = !d.deviceId.empty()
                        ? d.deviceId
                        : "MFG:" + (d.manufacturer.empty() ? std::string("Simulated") : d.manufacturer) +
                              ";MDL:" + (d.product.empty() ? std::string("Printer") : d.product) +
                              ";CMD:PCL,PJL;CLS:PRINTER;";
    }

    std::optional<UsbReply> In(std::uint8_t, std::uint8_t, std::uint32_t) override { return std::nullopt; }

    UsbReply Out(std::uint8_t, std::uint8_t type, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        if (type != kEndpointBulk) {
            r.taken = length;
            return r;
        }
        const std::size_t room = kMaxPrintedKept - std::min(kMaxPrintedKept, printed_.size());
        printed_.insert(printed_.end(), data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
        total_ += data.size();
        r.taken = static_cast<std::uint32_t>(data.size());
        return r;
    }

    std::optional<UsbReply> Control(const UsbSetup& s, protocol::ConstBytes) override {
        UsbReply r;
        if (s.requestType == kClassInterfaceIn && s.request == kGetDeviceId) {
            // A big-endian length that counts itself, then the ID without a terminator.
            const std::size_t n = deviceId_.size() + 2;
            r.data = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            r.data.insert(r.data.end(), deviceId_.begin(), deviceId_.end());
            return r;
        }
        if (s.requestType == kClassInterfaceIn && s.request == kGetPortStatus) {
            r.data = {kPortStatusReady};
            return r;
        }
        if ((s.requestType == kClassInterfaceOut || s.requestType == kClassOtherOut) &&
            s.request == kSoftReset) {
            return r;
        }
        return std::nullopt;
    }

    void Fill(UsbFunctionState& state) const override {
        state.printed = printed_;
        state.printedTotal = total_;
    }
    void FillCounts(UsbFunctionState& state) const override { state.printedTotal = total_; }

  private:
    std::string deviceId_;
    std::vector<std::uint8_t> printed_;
    std::uint64_t total_ = 0;
};

}  // namespace

std::unique_ptr<UsbFunction> MakePrinterFunction(const DeviceConfig& device) {
    return std::make_unique<PrinterFunction>(device);
}

}  // namespace sim
