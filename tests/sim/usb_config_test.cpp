// The configuration of the simulated USB functions: the function key and the keys of the functions, what a
// function needs of its device's descriptors, and the transfer fault switches as the config file gives them.

#include <gtest/gtest.h>

#include "sim/config.h"
#include "sim/usb_descriptors.h"
#include "sim/usb_function.h"
#include "test_support/hex.h"

namespace {

const char* kServer = "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\n";
const char* kDevice = "[device d]\nserver = alpha\nnumber = 1\nvid = 1\npid = 2\n";

bool Parse(const std::string& text, sim::SimConfig& out, std::vector<std::string>& errors) {
    return sim::ParseConfig(text, "test.conf", out, errors);
}

TEST(SimUsbConfig, TheFunctionsAndTheirKeysAreRead) {
    const std::string text =
        std::string(kServer) +
        "bus_fault = urb-silent 1 0x81\nbus_fault = urb-long 2 3 10\n"
        "[device disk]\nserver = alpha\nnumber = 1\nvid = 1\npid = 2\nclass = 8\n"
        "function = storage\nblocks = 100000\n"
        "[device speaker]\nserver = alpha\nnumber = 2\nvid = 1\npid = 3\nfunction = audio\n"
        "sample_rates = 48000 32000 96000\n"
        "[device printer]\nserver = alpha\nnumber = 3\nvid = 1\npid = 4\nclass = 7\n"
        "function = printer\ndevice_id = MFG:X;MDL:Y;\n"
        "[device slow]\nserver = alpha\nnumber = 4\nvid = 1\npid = 5\nclass = 6\nfunction = scanner\n"
        "scan_trickle = 64 20000\n";
    sim::SimConfig config;
    std::vector<std::string> errors;
    // On failure the first parse error is printed, so the message shows where the text went wrong.
    ASSERT_TRUE(Parse(text, config, errors)) << (errors.empty() ? "" : errors.front());
    // All four devices name server alpha, so they sit in its device list in the order the file
    // gives them.
    const auto& devices = config.servers.at(0).devices;
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].function, "storage");
    EXPECT_EQ(devices[0].blocks, 100000u);
    EXPECT_EQ(devices[1].sampleRates, (std::vector<std::uint32_t>{48000, 32000, 96000}));
    EXPECT_EQ(devices[2].deviceId, "MFG:X;MDL:Y;");
    EXPECT_EQ(devices[3].scanTrickle, (sim::ScannerTrickle{64, 20000}));
    // The disk gives no scan_trickle, so its value must equal a value-initialized ScannerTrickle.
    EXPECT_EQ(devices[0].scanTrickle, sim::ScannerTrickle{}) << "a scanner sends at full pace by default";
    const auto& armed = config.servers[0].busFaults.transfers;
    ASSERT_EQ(armed.size(), 2u);
    // urb-silent takes no count, so its last field stays 0; for urb-long the extra count 10 goes
    // in that field instead.
    EXPECT_EQ(armed[0], (sim::TransferFault{sim::TransferFaultKind::Silent, 1, 0x81, 0}));
    EXPECT_EQ(armed[1], (sim::TransferFault{sim::TransferFaultKind::Long, 2, 0x03, 10}));
    // Describe writes each endpoint as two hex digits, so the endpoint 3 given in the file comes
    // back as 0x03.
    EXPECT_EQ(sim::Describe(config.servers[0].busFaults), "urb-silent 1 0x81 urb-long 2 0x03 10");

    // The audio configuration lists the rates as given, each as three bytes, in both streaming settings; its
    // endpoint takes a frame of the highest rate (96 samples of two 16-bit channels, one of them in mono).
    const auto audio = sim::ConfigurationDescriptorOf(devices[1]);
    const std::string hex = test_support::Hex(audio);
    std::string flat;
    // Hex may break its output into lines; turning the newlines into spaces lets one search match
    // across a break.
    for (const char c : hex) {
        flat += c == '\n' ? ' ' : c;
    }
    const std::string rates = "80 bb 00 00 7d 00 00 77 01";
    // Both format descriptors are 17 bytes (0x11): 8 fixed bytes plus 3 rates of 3 bytes each.
    // This one is the two-channel setting, and the next line's is the mono one.
    EXPECT_NE(flat.find("11 24 02 01 02 02 10 03 " + rates), std::string::npos) << flat;
    EXPECT_NE(flat.find("11 24 02 01 01 02 10 03 " + rates), std::string::npos) << flat;
    // The packet size is written low byte first: 96 samples × 2 channels × 2 bytes = 384 = 0x0180,
    // written 80 01. The mono setting's 96 × 2 = 192 is written c0 00.
    EXPECT_NE(flat.find("09 05 01 09 80 01"), std::string::npos) << flat;
    EXPECT_NE(flat.find("09 05 01 09 c0 00"), std::string::npos) << flat;
    // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first, and it
    // must cover every descriptor that follows.
    EXPECT_EQ(audio[2] | (audio[3] << 8), static_cast<int>(audio.size()));
}

TEST(SimUsbConfig, RefusesFunctionsTheirDevicesCannotCarryAndBadValues) {
    const std::string kTrickleUsage = "takes BYTES MS (BYTES 1 to 65536, MS 1 to 600000) or off";
    struct Case {
        std::string lines;
        std::string error;
    };
    const Case cases[] = {
        {"class = 3\nfunction = loopback\n",
         "test.conf:4: device 'd': function loopback needs a bulk OUT and a bulk IN endpoint (a class such "
         "as 8, "
         "7 or 0xff)"},
        {"class = 3\nfunction = storage\n",
         "test.conf:4: device 'd': function storage needs a bulk OUT and a bulk IN endpoint (a class such as "
         "8, "
         "7 or 0xff)"},
        {"class = 1\nsubclass = 1\nfunction = printer\n",
         "test.conf:4: device 'd': function printer needs a bulk OUT endpoint (class 7)"},
        {"class = 8\nfunction = interrupt\n",
         "test.conf:4: device 'd': function interrupt needs an interrupt IN endpoint (a class such as 3 or "
         "0xff)"},
        {"function = audio\nconfig_descriptor = 09 02 09 00 00 01 00 c0 32\n",
         "test.conf:4: device 'd': function audio needs an isochronous OUT endpoint (give no "
         "config_descriptor)"},
        {"function = storage\nblocks = 0\n", "test.conf:10: blocks: '0' is not a block count (1 to 4194304)"},
        {"function = storage\nblocks = 4194305\n",
         "test.conf:10: blocks: '4194305' is not a block count (1 to 4194304)"},
        {"sample_rates = 44100 7999\n",
         "test.conf:9: sample_rates: '7999' is not a sample rate (8000 to 192000)"},
        {"sample_rates =\n", "test.conf:9: sample_rates: 1 to 8 rates, separated by spaces"},
        {"sample_rates = 8000 8000 8000 8000 8000 8000 8000 8000 8000\n",
         "test.conf:9: sample_rates: 1 to 8 rates, separated by spaces"},
        {"device_id = " + std::string(1001, 'x') + "\n",
         "test.conf:9: device_id: longer than 1000 characters"},
        {"scan_trickle = 0 20000\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 65537 20000\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 64 0\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 64 600001\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 64\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 64 20000 1\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
        {"scan_trickle = 64 2e4\n", "test.conf:9: scan_trickle: " + kTrickleUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        sim::SimConfig config;
        std::vector<std::string> errors;
        // Each case's lines follow a valid server and device, so any error comes from those lines
        // alone.
        EXPECT_FALSE(Parse(std::string(kServer) + kDevice + c.lines, config, errors));
        ASSERT_FALSE(errors.empty());
        // Only the first error is compared.
        EXPECT_EQ(errors.front(), c.error);
    }
}

TEST(SimUsbConfig, GivenDescriptorsAreWalkedSafely) {
    // A configuration given whole that ends in the middle of a descriptor: the walk keeps what came before.
    sim::DeviceConfig d;
    d.function = "loopback";
    // The header claims 32 bytes (0x20): a 9-byte header, a 9-byte interface and two 7-byte
    // endpoints. The two bytes after them start a third endpoint that is cut off.
    d.configDescriptor = test_support::FromHex(
        "09 02 20 00 01 01 00 c0 32 09 04 00 00 02 ff 00 00 00 07 05 01 02 00 02 00 07 05 81 02 00 02 00 07 "
        "05");
    // No value means no complaint: the bulk OUT 0x01 and bulk IN 0x81 read before the cut are what
    // loopback needs.
    EXPECT_FALSE(sim::CheckUsbFunction(d).has_value());
    d.configDescriptor =
        test_support::FromHex("09 02 20 00 01 01 00 c0 32 09 04 00 00 02 ff 00 00 00 00 05 01");
    EXPECT_TRUE(sim::CheckUsbFunction(d).has_value()) << "a zero length ends the walk before any endpoint";
}

}  // namespace
