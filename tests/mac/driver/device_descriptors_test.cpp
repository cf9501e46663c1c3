// What the driver makes of a device's descriptors: the device type, the endpoint types, the audio OUT sample
// rate, the SuperSpeed companions taken out, and walks that stay within the bytes on malformed descriptors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kudsquillon/usb_device.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "test_support/hex.h"

namespace {

using kudsquillon::Ref;
using test_support::FromHex;
using test_support::Hex;
using Bytes = std::vector<std::uint8_t>;

// A standard USB interface descriptor: bLength 9, type 4, then number, alternate setting 0,
// endpoint count, class, subclass, protocol 0 and no string index.
Bytes Interface(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass = 0,
                std::uint8_t endpoints = 0) {
    return {9, 4, number, 0, endpoints, cls, subclass, 0, 0};
}
// A 7-byte endpoint descriptor (type 5) with wMaxPacketSize 0x0200 (512) stored little-endian and
// bInterval 0.
Bytes Endpoint(std::uint8_t address, std::uint8_t attributes) {
    return {7, 5, address, attributes, 0x00, 0x02, 0};
}
// A format-type descriptor (type I) of an audio streaming interface with the given rates.
Bytes FormatType(std::vector<std::uint32_t> rates, std::uint8_t channels = 2) {
    // The fields are bLength (filled in below), CS_INTERFACE 0x24, FORMAT_TYPE subtype 2,
    // bFormatType 1, channels, 2-byte subframes, 16-bit resolution and bSamFreqType, which is the
    // rate count.
    Bytes d = {0, 0x24, 2, 1, channels, 2, 16, static_cast<std::uint8_t>(rates.size())};
    for (std::uint32_t r : rates) {
        // Each rate is 3 bytes little-endian. For example, 48000 = 0x00BB80 gives 0x80, 0xBB,
        // 0x00, so two rates make the descriptor 8 + 6 = 14 bytes.
        d.push_back(static_cast<std::uint8_t>(r));
        d.push_back(static_cast<std::uint8_t>(r >> 8));
        d.push_back(static_cast<std::uint8_t>(r >> 16));
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}
// A configuration descriptor with `interfaces` followed by `body`, its total length written in.
Bytes Config(std::uint8_t interfaces, const std::vector<Bytes>& body) {
    // The header is type 2, with wTotalLength at bytes 2–3 patched below; `interfaces` goes in as
    // bNumInterfaces, with configuration value 1, bmAttributes 0x80 and bMaxPower 50.
    Bytes c = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    for (const Bytes& b : body) {
        c.insert(c.end(), b.begin(), b.end());
    }
    // wTotalLength counts the header and every body descriptor, little-endian. For example, a
    // header plus two interfaces gives 9 + 9 + 9 = 27, that is 0x1B, 0x00.
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

Ref<USBDevice> Device(const Bytes& config, std::uint8_t deviceClass = 0, std::uint16_t vendor = 0x1234) {
    Ref<USBDevice> d = Ref<USBDevice>::Adopt(USBDevice::newUsbDevice());
    // An 18-byte device descriptor: bcdUSB 2.00, the given class, bMaxPacketSize0 64, the vendor
    // little-endian, product 0x5678, bcdDevice 1.00, string indexes 1–3 and one configuration.
    d->deviceDescriptor = {18,
                           1,
                           0,
                           2,
                           deviceClass,
                           0,
                           0,
                           64,
                           static_cast<std::uint8_t>(vendor),
                           static_cast<std::uint8_t>(vendor >> 8),
                           0x78,
                           0x56,
                           0,
                           1,
                           1,
                           2,
                           3,
                           1};
    d->configDescriptors = config;
    return d;
}

struct TypeCase {
    const char* name;
    Bytes config;
    std::uint8_t deviceClass;
    std::uint16_t vendor;
    std::string expected;
};

class DeviceTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DeviceTypeTest, FollowsTheClassesOfTheInterfaces) {
    const TypeCase& c = GetParam();
    Ref<USBDevice> d = Device(c.config, c.deviceClass, c.vendor);
    // guessDeviceType returns the type and also stores it in d->deviceType, which the next check
    // reads back. isUsbAudio agrees with the "Audio" result.
    EXPECT_EQ(std::string(guessDeviceType(*d)), c.expected);
    EXPECT_EQ(std::string(d->deviceType), c.expected);
    EXPECT_EQ(isUsbAudio(*d), c.expected == "Audio");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, DeviceTypeTest,
    ::testing::Values(
        TypeCase{"PrinterAndDiskIsMFP", Config(2, {Interface(0, 7), Interface(1, 8)}), 0, 0x1234, "MFP"},
        TypeCase{"DiskAndAudioIsMassStorage", Config(2, {Interface(0, 1), Interface(1, 8)}), 0, 0x1234,
                 "Mass Storage"},
        TypeCase{"AudioAndHidIsAudio", Config(2, {Interface(0, 3), Interface(1, 1)}), 0, 0x1234, "Audio"},
        TypeCase{"HidAndVendorIsHID", Config(2, {Interface(0, 0xFF), Interface(1, 3)}), 0, 0x1234, "HID"},
        TypeCase{"CommOfTheMfpVendorIsMFP", Config(2, {Interface(0, 2), Interface(1, 0x0A)}), 0, 0x08A6,
                 "MFP"},
        TypeCase{"CommOfAnotherVendorIsCOMM", Config(2, {Interface(0, 2), Interface(1, 0x0A)}), 0, 0x1234,
                 "COMM"},
        TypeCase{"TwoVendorInterfacesAreUnknown", Config(2, {Interface(0, 0xFF), Interface(1, 0xFF)}), 0,
                 0x1234, "Unknown"},
        TypeCase{"ClassZeroTakesTheFirstInterface", Config(1, {Interface(0, 7)}), 0, 0x1234, "Printer"},
        TypeCase{"TheDeviceClassWinsForOneInterface", Config(1, {Interface(0, 8)}), 3, 0x1234, "HID"},
        TypeCase{"NoInterfaceIsUnknown", Config(1, {}), 0, 0x1234, "Unknown"},
        TypeCase{"NoConfigurationIsUnknown", Bytes{}, 8, 0x1234, "Unknown"},
        TypeCase{"ATotalLengthOfZeroIsUnknown", FromHex("09 02 00 00 01 01 00 80 32"), 8, 0x1234, "Unknown"},
        // An interface descriptor beyond a zero-length one is never seen.
        TypeCase{"TheWalkStopsAtAZeroLength", Config(2, {Interface(0, 0xFF), Bytes{0, 4}, Interface(1, 8)}),
                 0, 0x1234, "Unknown"}),
    [](const auto& p) { return std::string(p.param.name); });

std::uint32_t RateOf(const Bytes& config) {
    Ref<USBDevice> d = Device(config);
    parsingConfigDesc(*d);
    return d->audioOutSampleRate;
}

Bytes AudioConfig(const Bytes& format) {
    // This is an audio control interface and a streaming interface with one endpoint, then the
    // format descriptor and an isochronous adaptive OUT endpoint (attributes 0x09).
    return Config(2, {Interface(0, 1, 1), Interface(1, 1, 2, 1), format, Endpoint(0x01, 0x09)});
}

TEST(AudioRateTest, TheRatesAreReadUntil44100AndTheHighestReadIsChosen) {
    // The four cases show the rule. 48000 comes before 44100 and is kept; 44100 first stops the
    // read; with no 44100 the highest of those read wins.
    EXPECT_EQ(RateOf(AudioConfig(FormatType({48000, 44100}))), 48000u);
    EXPECT_EQ(RateOf(AudioConfig(FormatType({44100, 48000}))), 44100u);
    EXPECT_EQ(RateOf(AudioConfig(FormatType({32000, 22050}))), 32000u);
    EXPECT_EQ(RateOf(AudioConfig(FormatType({44100}))), 44100u);
}

TEST(AudioRateTest, RatesBeyondTheDescriptorAreNeverRead) {
    // bSamFreqType says 4 rates, the descriptor holds one; the bytes after it (an endpoint) are no rate.
    Bytes format = FormatType({32000});
    // Sets bSamFreqType to 4 while only 3 rate bytes follow, so the walk must stop at the
    // descriptor's own length.
    format[7] = 4;
    runtime::TraceCapture trace;
    EXPECT_EQ(RateOf(AudioConfig(format)), 32000u);
    int found = 0;
    for (const std::string& line : trace.Lines()) {
        found += line.find("found samplerate: ") != std::string::npos ? 1 : 0;
    }
    // Exactly one rate was logged, which shows the endpoint bytes after the descriptor were not
    // read as rates.
    EXPECT_EQ(found, 1);
}

TEST(AudioRateTest, AnEndpointWithoutARateKeepsNone) {
    runtime::TraceCapture trace;
    EXPECT_EQ(RateOf(Config(1, {Interface(0, 1, 2, 1), Endpoint(0x02, 0x01)})), 0u);
    EXPECT_TRUE(trace.Contains("warning : no samplerate"));
    // A format type other than 1 gives no rate.
    Bytes other = FormatType({48000});
    // Byte 3 is bFormatType; setting it to 2 makes the otherwise valid format descriptor give no
    // rate.
    other[3] = 2;
    EXPECT_EQ(RateOf(AudioConfig(other)), 0u);
}

TEST(EndpointTypeTest, EveryEndpointGetsItsTypeByDirectionAndNumber) {
    // Attributes 0x02 bulk, 0x03 interrupt and 0x01 isochronous; address bit 7 is the direction,
    // so 0x81 is IN endpoint 1.
    Ref<USBDevice> d = Device(Config(1, {Interface(0, 8, 6, 3), Endpoint(0x81, 0x02), Endpoint(0x02, 0x02),
                                         Endpoint(0x83, 0x03), Endpoint(0x0F, 0x01)}));
    parsingConfigDesc(*d);
    // endpointType takes the endpoint number and then the direction, 1 for IN and 0 for OUT.
    EXPECT_EQ(d->endpointType(1, 1), kUsbEndpointBulk);
    EXPECT_EQ(d->endpointType(2, 0), kUsbEndpointBulk);
    EXPECT_EQ(d->endpointType(3, 1), kUsbEndpointInterrupt);
    EXPECT_EQ(d->endpointType(15, 0), kUsbEndpointIsoc);
    // Control is the answer for any endpoint not in the descriptors, and for a number beyond 15.
    EXPECT_EQ(d->endpointType(1, 0), kUsbEndpointControl);  // no such endpoint
    EXPECT_EQ(d->endpointType(16, 0), kUsbEndpointControl);
}

TEST(EndpointTypeTest, ADescriptorThatPassesTheEndStopsTheWalk) {
    // wTotalLength claims more than came, and the last endpoint descriptor is cut short.
    Bytes config = Config(1, {Interface(0, 8, 6, 2), Endpoint(0x81, 0x02), Endpoint(0x02, 0x03)});
    // Drops 3 of the last endpoint's 7 bytes while wTotalLength still counts all of them, so that
    // descriptor runs past the end of the data.
    config.resize(config.size() - 3);
    Ref<USBDevice> d = Device(config);
    parsingConfigDesc(*d);
    EXPECT_EQ(d->endpointType(1, 1), kUsbEndpointBulk);
    EXPECT_EQ(d->endpointType(2, 0), kUsbEndpointControl);
}

TEST(FilterTest, SuperSpeedCompanionsLeaveAndTheTotalShrinks) {
    // A SuperSpeed endpoint companion descriptor: length 6, type 0x30.
    const Bytes companion = {6, 0x30, 0, 0, 0, 0};
    Ref<USBDevice> d = Device(
        Config(1, {Interface(0, 8, 6, 2), Endpoint(0x81, 0x02), companion, Endpoint(0x02, 0x02), companion}));
    filterConfigDescriptor(*d);
    const Bytes expected = Config(1, {Interface(0, 8, 6, 2), Endpoint(0x81, 0x02), Endpoint(0x02, 0x02)});
    EXPECT_EQ(Hex(d->configDescriptors), Hex(expected));
    // The new wTotalLength is header 9 + interface 9 + two endpoints 7 each = 32, down from 44
    // with both companions.
    EXPECT_EQ(d->configDescriptors[2], 9 + 9 + 7 + 7);
}

TEST(FilterTest, MalformedBytesAreKeptAndNothingIsReadPastThem) {
    // A zero length in the middle: the companion after it is not seen and stays.
    Bytes config = Config(1, {Interface(0, 8), Bytes{0, 0x30, 0, 0, 0, 0}});
    Ref<USBDevice> d = Device(config);
    filterConfigDescriptor(*d);
    EXPECT_EQ(Hex(d->configDescriptors), Hex(config));
    // Fewer bytes than a configuration header: left as they are.
    Ref<USBDevice> shortOne = Device(FromHex("09 02 20"));
    filterConfigDescriptor(*shortOne);
    EXPECT_EQ(Hex(shortOne->configDescriptors), Hex(FromHex("09 02 20")));
}

protocol::BusDeviceAttached Attach(const Bytes& device, const Bytes& config) {
    protocol::BusDeviceAttached m;
    m.devNO = 3;
    std::copy(device.begin(), device.end(), m.deviceDescriptor.begin());
    m.configuration = config;
    m.product.bytes = "Speaker";
    return m;
}

TEST(AttachTest, TheRecordReachesTheSystemAsAUsb2DeviceWithItsType) {
    const Bytes config = Config(2, {Interface(0, 1, 1), Interface(1, 1, 2, 1), FormatType({48000, 44100}),
                                    Endpoint(0x01, 0x09), Bytes{6, 0x30, 0, 0, 0, 0}});
    // bcdUSB 3.00 (bytes 00 03), iProduct 2 and bNumConfigurations 2 in an otherwise standard
    // device descriptor.
    const Bytes descriptor = FromHex("12 01 00 03 00 00 00 40 34 12 78 56 00 01 01 02 03 02");
    const protocol::BusDeviceAttached m = Attach(descriptor, config);
    Ref<USBDevice> d = BuildAttachedDevice(m, nullptr);
    ASSERT_TRUE(d);
    // bcdUSB 3.00 becomes 2.00; an audio device's iProduct becomes 9.
    EXPECT_EQ(Hex(d->deviceDescriptor),
              Hex(FromHex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 09 03 02")));
    EXPECT_EQ(d->configEntries, 2);
    // The single 6-byte companion in the configuration was removed.
    EXPECT_EQ(d->configDescriptors.size(), config.size() - 6);
    EXPECT_EQ(std::string(d->deviceType), "Audio");
    EXPECT_EQ(d->audioOutSampleRate, 48000u);
    EXPECT_EQ(d->state().product.view(), "Speaker");
    EXPECT_EQ(d->state().portNumber, 0);  // no controller, no port
    EXPECT_TRUE(d->state().detached);
}

}  // namespace
