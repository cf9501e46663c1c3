// The audio device: an audio-control interface (a USB streaming input terminal feeding a speaker) and an
// audio-streaming interface whose alternate settings 1 (stereo) and 2 (mono) carry 16-bit PCM on an
// isochronous OUT endpoint at the sample rates of its configuration. Isochronous OUT is counted, never
// answered; the sampling frequency is set and read through the endpoint's class requests.

#include <algorithm>

#include "usb_functions.h"

namespace sim {

namespace {

constexpr std::uint8_t kTypeConfiguration = 2;
constexpr std::uint8_t kTypeInterface = 4;
constexpr std::uint8_t kTypeEndpoint = 5;
constexpr std::uint8_t kClassSpecificInterface = 0x24;
constexpr std::uint8_t kClassSpecificEndpoint = 0x25;
constexpr std::uint8_t kAudioClass = 1;
constexpr std::uint8_t kAudioControl = 1;
constexpr std::uint8_t kAudioStreaming = 2;
constexpr std::uint8_t kInputTerminalId = 1;
constexpr std::uint8_t kOutputTerminalId = 2;
constexpr std::uint8_t kStreamingInterface = 1;
constexpr std::uint8_t kBytesPerSample = 2;

// Endpoint requests of the sampling-frequency control.
constexpr std::uint8_t kClassEndpointOut = 0x22;
constexpr std::uint8_t kClassEndpointIn = 0xA2;
constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetCur = 0x81;
constexpr std::uint16_t kSamplingFrequencyControl = 0x0100;

std::vector<std::uint32_t> RatesOf(const DeviceConfig& d) {
    return d.sampleRates.empty() ? std::vector<std::uint32_t>{44100, 48000} : d.sampleRates;
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
}

// The most one frame (1 ms) carries at the highest rate, a whole sample more when the rate is not a multiple
// of 1000.
std::uint16_t MaxPacket(const std::vector<std::uint32_t>& rates, std::uint8_t channels) {
    const std::uint32_t highest = *std::max_element(rates.begin(), rates.end());
    return static_cast<std::uint16_t>((highest + 999) / 1000 * channels * kBytesPerSample);
}

void StreamingSetting(std::vector<std::uint8_t>& out, std::uint8_t alternate, std::uint8_t channels,
                      const std::vector<std::uint32_t>& rates) {
    out.insert(out.end(),
               {9, kTypeInterface, kStreamingInterface, alternate, 1, kAudioClass, kAudioStreaming, 0, 0});
    // General: linked to the input terminal, one frame of delay, PCM.
    out.insert(out.end(), {7, kClassSpecificInterface, 1, kInputTerminalId, 1, 1, 0});
    // Format type I with the discrete rates.
    out.insert(out.end(),
               {static_cast<std::uint8_t>(8 + 3 * rates.size()), kClassSpecificInterface, 2, 1, channels,
                kBytesPerSample, 8 * kBytesPerSample, static_cast<std::uint8_t>(rates.size())});
    for (const std::uint32_t rate : rates) {
        Put24(out, rate);
    }
    // The audio form of the endpoint descriptor (bRefresh, bSynchAddress): isochronous, adaptive.
    out.insert(out.end(), {9, kTypeEndpoint, kAudioEndpoint, 0x09});
    Put16(out, MaxPacket(rates, channels));
    out.insert(out.end(), {1, 0, 0});
    // General: it has the sampling-frequency control.
    out.insert(out.end(), {7, kClassSpecificEndpoint, 1, 0x01, 0, 0, 0});
}

class AudioFunction final : public UsbFunction {
  public:
    explicit AudioFunction(const DeviceConfig& d) : rates_(RatesOf(d)), rate_(rates_.front()) {}

    std::optional<UsbReply> In(std::uint8_t, std::uint8_t, std::uint32_t) override { return std::nullopt; }

    UsbReply Out(std::uint8_t, std::uint8_t, protocol::ConstBytes data, std::uint32_t length) override {
        UsbReply r;
        r.taken = data.empty() ? length : static_cast<std::uint32_t>(data.size());
        return r;
    }

    std::optional<UsbReply> Control(const UsbSetup& s, protocol::ConstBytes data) override {
        if (s.value != kSamplingFrequencyControl || (s.index & 0xFF) != kAudioEndpoint) {
            return std::nullopt;
        }
        UsbReply r;
        if (s.requestType == kClassEndpointOut && s.request == kSetCur && data.size() == 3) {
            const std::uint32_t rate = data[0] | (data[1] << 8) | (data[2] << 16);
            if (std::find(rates_.begin(), rates_.end(), rate) == rates_.end()) {
                return std::nullopt;  // a rate it does not list: stalled
            }
            rate_ = rate;
            return r;
        }
        if (s.requestType == kClassEndpointIn && s.request == kGetCur) {
            Put24(r.data, rate_);
            return r;
        }
        return std::nullopt;
    }

    void IsocOut(std::uint8_t, std::span<const protocol::ConstBytes> frames, bool streaming,
                 std::uint16_t maxPacket) override {
        ++messages_;
        for (const auto& f : frames) {
            if (streaming && f.size() <= maxPacket) {
                ++frames_;
                bytes_ += f.size();
            } else {
                ++dropped_;
            }
        }
    }

    void Fill(UsbFunctionState& state) const override {
        state.sampleRate = rate_;
        state.isocMessages = messages_;
        state.isocFrames = frames_;
        state.isocBytes = bytes_;
        state.isocDropped = dropped_;
    }

  private:
    std::vector<std::uint32_t> rates_;
    std::uint32_t rate_ = 0;
    std::uint64_t messages_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace

std::vector<std::uint8_t> AudioConfigurationDescriptor(const DeviceConfig& d) {
    const std::vector<std::uint32_t> rates = RatesOf(d);
    std::vector<std::uint8_t> out = {9, kTypeConfiguration, 0, 0, 2, 1, 0, 0xC0, 50};
    out.insert(out.end(), {9, kTypeInterface, 0, 0, 0, kAudioClass, kAudioControl, 0, 0});
    // Header: version 1.00, the length of the class-specific descriptors of this interface, one streaming
    // interface in its collection.
    constexpr std::uint16_t kControlLength = 9 + 12 + 9;
    out.insert(out.end(), {9, kClassSpecificInterface, 1, 0x00, 0x01});
    Put16(out, kControlLength);
    out.insert(out.end(), {1, kStreamingInterface});
    // Input terminal: USB streaming, two channels, left and right front.
    out.insert(out.end(),
               {12, kClassSpecificInterface, 2, kInputTerminalId, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0});
    // Output terminal: a speaker fed by the input terminal.
    out.insert(out.end(),
               {9, kClassSpecificInterface, 3, kOutputTerminalId, 0x01, 0x03, 0, kInputTerminalId, 0});
    // Alternate setting 0 takes no bandwidth.
    out.insert(out.end(), {9, kTypeInterface, kStreamingInterface, 0, 0, kAudioClass, kAudioStreaming, 0, 0});
    StreamingSetting(out, 1, 2, rates);
    StreamingSetting(out, 2, 1, rates);
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::unique_ptr<UsbFunction> MakeAudioFunction(const DeviceConfig& device) {
    return std::make_unique<AudioFunction>(device);
}

}  // namespace sim
