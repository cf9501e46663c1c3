// The audio device: its audio-class configuration byte for byte, alternate settings of its streaming
// interface, the sampling-frequency requests, and isochronous OUT counted while it streams and never
// answered.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "usb_fixture.h"

namespace {

using sim_test::H;
using sim_test::Pattern;

const std::string kServers =
    sim_test::AlphaServer() + sim_test::Device("speaker", "alpha", 6,
                                               {"vid = 7a11", "pid = 0a01", "product = Net Speaker",
                                                "function = audio", "sample_rates = 44100 48000"});

constexpr std::uint8_t kDev = 6;

// Two interfaces: audio control (header, a USB streaming input terminal with two channels, a speaker fed by
// it) and audio streaming with alternate setting 0 (no endpoint), 1 (stereo) and 2 (mono), each of 16-bit
// PCM at 44100 and 48000 Hz on the adaptive isochronous OUT endpoint 0x01 (192 and 96 bytes a frame) with
// the sampling-frequency control.
constexpr const char* kConfiguration =
    "09 02 95 00 02 01 00 c0 32"
    "09 04 00 00 00 01 01 00 00"
    "09 24 01 00 01 1e 00 01 01"
    "0c 24 02 01 01 01 00 02 03 00 00 00"
    "09 24 03 02 01 03 00 01 00"
    "09 04 01 00 00 01 02 00 00"
    "09 04 01 01 01 01 02 00 00"
    "07 24 01 01 01 01 00"
    "0e 24 02 01 02 02 10 02 44 ac 00 80 bb 00"
    "09 05 01 09 c0 00 01 00 00"
    "07 25 01 01 00 00 00"
    "09 04 01 02 01 01 02 00 00"
    "07 24 01 01 01 01 00"
    "0e 24 02 01 01 02 10 02 44 ac 00 80 bb 00"
    "09 05 01 09 60 00 01 00 00"
    "07 25 01 01 00 00 00";

class SimUsbAudio : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    // Isochronous OUT of frames of these sizes, filled with a pattern.
    bool Isoc(sim_test::BusHost& host, const std::vector<std::size_t>& sizes) {
        frames_.clear();
        protocol::UrbIsocOut m{kDev, 1, static_cast<std::uint32_t>(sizes.front()), {}, 0};
        for (const std::size_t n : sizes) {
            frames_.push_back(Pattern(n, static_cast<std::uint32_t>(frames_.size() + 1)));
        }
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            m.frames[i] = frames_[i];
        }
        m.frameCount = static_cast<std::uint32_t>(sizes.size());
        return Send(host, m);
    }

    std::vector<std::vector<std::uint8_t>> frames_;
};

TEST_F(SimUsbAudio, ItsConfigurationIsAnAudioDeviceByteForByte) {
    auto host = Holder(kDev);
    EXPECT_EQ(ControlIn(*host, kDev, "80 06 00 02 00 00 ff 00", 255),
              H(Header(kDev, 0x90, 0, 149) + kConfiguration));
}

TEST_F(SimUsbAudio, IsochronousOutIsCountedWhileItStreamsAndNeverAnswered) {
    auto host = Holder(kDev);
    const std::string ok = H(Header(kDev, 0x20, 0, 0));
    const std::string stalled = H(Header(kDev, 0x20, -304, 0));
    // Setting 0 has no bandwidth: frames are lost.
    ASSERT_TRUE(Isoc(*host, std::vector<std::size_t>(10, 192)));
    NothingBefore(*host, kDev);
    auto s = State("speaker");
    EXPECT_EQ(s.isocMessages, 1u);
    EXPECT_EQ(s.isocFrames, 0u);
    EXPECT_EQ(s.isocDropped, 10u);

    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{kDev, 1, 1}));
    EXPECT_EQ(NextCompletion(*host), ok);
    ASSERT_TRUE(Isoc(*host, std::vector<std::size_t>(10, 192)));
    ASSERT_TRUE(Isoc(*host, {192, 176, 200}));  // the last is longer than the endpoint takes
    NothingBefore(*host, kDev);
    s = State("speaker");
    EXPECT_EQ(s.alternates.at(1), 1);
    EXPECT_EQ(s.isocMessages, 3u);
    EXPECT_EQ(s.isocFrames, 12u);
    EXPECT_EQ(s.isocBytes, 11u * 192 + 176);
    EXPECT_EQ(s.isocDropped, 11u);

    // The mono setting takes 96 bytes a frame.
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{kDev, 1, 2}));
    EXPECT_EQ(NextCompletion(*host), ok);
    ASSERT_TRUE(Isoc(*host, {96, 192}));
    NothingBefore(*host, kDev);
    EXPECT_EQ(State("speaker").isocFrames, 13u);
    EXPECT_EQ(State("speaker").isocDropped, 12u);
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{kDev, 1, 3}));
    EXPECT_EQ(NextCompletion(*host), stalled) << "a setting it does not have";
    ASSERT_TRUE(Send(*host, protocol::UrbSetInterface{kDev, 1, 0}));
    EXPECT_EQ(NextCompletion(*host), ok);
    ASSERT_TRUE(Isoc(*host, {192}));
    NothingBefore(*host, kDev);
    EXPECT_EQ(State("speaker").isocDropped, 13u);
}

TEST_F(SimUsbAudio, TheSampleRateIsSetAndReadOnItsEndpoint) {
    auto host = Holder(kDev);
    EXPECT_EQ(State("speaker").sampleRate, 44100u) << "the first rate it lists";
    EXPECT_EQ(ControlOut(*host, kDev, "22 01 00 01 01 00 03 00", test_support::FromHex("80 bb 00")),
              H(Header(kDev, 0x20, 0, 3)));
    EXPECT_EQ(ControlIn(*host, kDev, "a2 81 00 01 01 00 03 00", 3), H(Header(kDev, 0x90, 0, 3) + "80 bb 00"));
    EXPECT_EQ(ControlOut(*host, kDev, "22 01 00 01 01 00 03 00", test_support::FromHex("22 56 00")),
              H(Header(kDev, 0x20, -304, 0)))
        << "22050 Hz is not one of its rates";
    EXPECT_EQ(State("speaker").sampleRate, 48000u);
}

}  // namespace
