// The bus side of the simulator's configuration: devices, bus keys, versions and fault switches, and the
// descriptors generated from a device's fields.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "bus_host.h"
#include "sim/config.h"
#include "sim/usb_descriptors.h"
#include "test_support/hex.h"
#include "test_support/scratch.h"

namespace {

using test_support::FromHex;
using test_support::Hex;

bool Parse(const std::string& text, sim::SimConfig& out, std::vector<std::string>& errors,
           const std::string& file = "test.conf") {
    return sim::ParseConfig(text, file, out, errors);
}

const char* kServer = "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\n";

// Devices are written out of number order (7 before 2) and must come back sorted by number under
// server alpha. The server section is appended after both devices, so a device may name a server
// defined later in the file, and the bus keys that follow kServer belong to that server section.
TEST(SimBusConfig, DevicesGoToTheirServersInNumberOrder) {
    sim_test::KeyDir keys;
    ASSERT_TRUE(keys.ok());
    // WriteKey returns the full path of the key it wrote, and busKeyFile must equal that path
    // after parsing even though the configuration names it only as bus.key.
    const std::string key = keys.WriteKey("bus.key", sim_test::TestKey(0));
    const std::string text = std::string(R"(
[device mfp]
server = alpha
number = 7
vid = 7a11
pid = 0A2f
class = 7
subclass = 1
protocol = 2
extra_interface = 8 6 0x50
extra_interface = 0xff 0xff 0xff
manufacturer = Simulated Devices #2
product = All In One
serial = M-7
bcd_usb = 0300
plugged = no
extra_word = 3

[device mouse]
server = alpha
number = 2
vid = 7a11
pid = 3
class = 3
)") + kServer + R"(bus_key_file = bus.key
bus_port = 20105
bus_version = 3
device_master = on
bus_fault = silent capabilities
bus_fault = long-names 80
)";
    // config is reused for the second Parse below, which must replace its servers rather than add
    // to them, since servers[0] is then read as the keyless server.
    sim::SimConfig config;
    std::vector<std::string> errors;
    // The key file is found next to the configuration file.
    ASSERT_TRUE(Parse(text, config, errors, key.substr(0, key.rfind('/')) + "/sim.conf")) << errors.front();
    // at(0) rather than [0], so that a parse that yields no server throws here instead of reading
    // past the end.
    const sim::ServerConfig& s = config.servers.at(0);
    EXPECT_EQ(s.busKeyFile, key);
    EXPECT_EQ(s.busPort, 20105);
    EXPECT_EQ(s.busVersion, 3);
    EXPECT_TRUE(s.deviceMaster);
    // Both fault lines apply together: the second bus_fault adds its switch to the first instead
    // of replacing it.
    EXPECT_EQ(sim::Describe(s.busFaults), "silent capabilities long-names 80");
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].label, "mouse");
    // The mouse has no plugged key, so a device is plugged unless told otherwise, while mfp's
    // plugged = no clears it.
    EXPECT_TRUE(s.devices[0].plugged);
    const sim::DeviceConfig& d = s.devices[1];
    EXPECT_EQ(d.number, 7);
    // vid, pid and bcd_usb are read as hexadecimal without a 0x prefix and in either letter case:
    // 7a11 gives 0x7a11, 0A2f gives 0x0a2f and 0300 gives 0x0300.
    EXPECT_EQ(d.vendorId, 0x7a11);
    EXPECT_EQ(d.productId, 0x0a2f);
    EXPECT_EQ(d.bcdUsb, 0x0300);
    EXPECT_FALSE(d.plugged);
    EXPECT_EQ(d.extraWord, 3u);
    EXPECT_EQ(d.manufacturer, "Simulated Devices #2");
    // mfp gives no function key, so the function defaults to "none".
    EXPECT_EQ(d.function, "none");
    // The class, subclass and protocol keys make the first interface, and each extra_interface
    // line adds one after it in file order. Bytes may be decimal or 0x-prefixed, so both 8 and
    // 0x50 parse.
    ASSERT_EQ(d.interfaces.size(), 3u);
    EXPECT_EQ(d.interfaces[0], (sim::UsbInterfaceConfig{7, 1, 2}));
    EXPECT_EQ(d.interfaces[1], (sim::UsbInterfaceConfig{8, 6, 0x50}));
    EXPECT_EQ(d.interfaces[2], (sim::UsbInterfaceConfig{0xff, 0xff, 0xff}));
    // Without the bus keys a server keeps the defaults: no key, version 5, port 20005, no device master.
    ASSERT_TRUE(Parse(kServer, config, errors)) << errors.front();
    EXPECT_EQ(config.servers[0].busKeyFile, "");
    EXPECT_EQ(config.servers[0].busVersion, 5);
    EXPECT_EQ(config.servers[0].busPort, 20005);
    EXPECT_FALSE(config.servers[0].deviceMaster);
}

TEST(SimBusConfig, RefusesBadDevicesAndBusKeysWithFileAndLine) {
    const std::string dev = "[device d]\nserver = alpha\nnumber = 1\nvid = 1\npid = 2\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {std::string(kServer) + "bus_version = 4\n",
         "test.conf:4: bus_version: the highest version spoken is 5 or 3"},
        {std::string(kServer) + "device_master = maybe\n", "test.conf:4: device_master: on or off"},
        {std::string(kServer) + "bus_port = 0\n",
         "test.conf:4: bus_port: '0' is not a TCP port (1 to 65535)"},
        {std::string(kServer) + "bus_fault = silent hello\n",
         "test.conf:4: bus_fault: silent needs a step: answer, challenge, capabilities or attach"},
        {std::string(kServer) + "bus_key_file =\n", "test.conf:4: bus_key_file: a path is needed"},
        {std::string(kServer) + "[device d]\nserver = beta\nnumber = 1\nvid = 1\npid = 2\n",
         "test.conf:4: device 'd': no server 'beta'"},
        {std::string(kServer) + dev + "[device e]\nserver = alpha\nnumber = 1\nvid = 1\npid = 2\n",
         "test.conf:9: device 'e' has the number of device 'd' on server 'alpha'"},
        {std::string(kServer) + dev + "[device d]\nserver = alpha\nnumber = 2\nvid = 1\npid = 2\n",
         "test.conf:9: device 'd' defined twice"},
        {std::string(kServer) + "[device d]\nserver = alpha\nnumber = 64\nvid = 1\npid = 2\n",
         "test.conf:6: number: '64' is not a device number (0 to 63)"},
        {std::string(kServer) + "[device d]\nserver = alpha\nnumber = 1\npid = 2\n",
         "test.conf:4: device 'd' has no vid"},
        {std::string(kServer) + dev + "vid = 1\n", "test.conf:9: 'vid' given twice"},
        {std::string(kServer) + dev + "vid2 = 1\n", "test.conf:9: unknown device key 'vid2'"},
        {std::string(kServer) + dev + "class = 256\n",
         "test.conf:9: class: '256' is not a byte (0 to 255, or 0x00 to 0xff)"},
        {std::string(kServer) + dev + "extra_interface = 8 6\n",
         "test.conf:9: extra_interface: takes CLASS SUBCLASS PROTOCOL, three bytes"},
        {std::string(kServer) + dev + "function = modem\n",
         "test.conf:9: function: unknown function 'modem' (none, loopback, storage, printer, audio, "
         "interrupt, scanner)"},
        {std::string(kServer) + dev + "device_descriptor = 12 01\n",
         "test.conf:9: device_descriptor: must be 18 bytes as hex pairs"},
        {std::string(kServer) + "[gadget g]\n", "test.conf:4: unknown section 'gadget'"},
    };
    // For each case the parse fails and the first error is compared. config.servers must also stay
    // empty, so the valid server section in front of the fault does not reach config either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sim::SimConfig config;
        std::vector<std::string> errors;
        EXPECT_FALSE(Parse(c.text, config, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.error);
        EXPECT_TRUE(config.servers.empty()) << "nothing of a refused file applies";
    }
}

// The key file is checked for mode (owner-only read, 0600 or 0400), then for shape (two lines of
// 32 hex digits). Each refusal gives exactly one error: the key's line, then the path, then the
// reason.
TEST(SimBusConfig, RefusesAKeyFileThatIsMissingUnsafeOrMalformed) {
    sim_test::KeyDir keys;
    ASSERT_TRUE(keys.ok());
    const std::string good = keys.WriteKey("good.key", sim_test::TestKey(0));
    struct Case {
        std::string path;
        std::string why;
    };
    // open holds content of the right shape at mode 0644, so only the mode check can refuse it.
    const std::string open =
        keys.Write("open.key", "00112233445566778899aabbccddeeff\n00112233445566778899aabbccddeeff\n", 0644);
    const std::string oneLine = keys.Write("one.key", "00112233445566778899aabbccddeeff\n");
    // missing is a path beside good that is never written, so the reason carries the system's text
    // for a file that is not there.
    const std::string missing = good + ".none";
    const Case cases[] = {
        {open, "must be readable by its owner only (mode 0600 or 0400), found 0644"},
        {oneLine, "must hold exactly two lines of 32 hexadecimal digits"},
        {missing, "cannot open: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        sim::SimConfig config;
        std::vector<std::string> errors;
        EXPECT_FALSE(Parse(std::string(kServer) + "bus_key_file = " + c.path + "\n", config, errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "test.conf:4: bus_key_file: bus key file " + c.path + ": " + c.why);
        // The key lines written above begin with these digits, so this catches any message that
        // quotes the file's content.
        EXPECT_EQ(errors[0].find("0011223344"), std::string::npos) << "no key bytes in a message";
    }
    sim::SimConfig config;
    std::vector<std::string> errors;
    // The same line naming a key written by WriteKey is accepted, so the refusals above come from
    // the files and not from the key line.
    EXPECT_TRUE(Parse(std::string(kServer) + "bus_key_file = " + good + "\n", config, errors));
}

// A copy of the shipped sample is placed in a scratch directory beside a freshly written bus.key.
// Its key file then resolves to that key, which busKeyFile must equal.
TEST(SimBusConfig, TheSampleServesOnceAKeyIsMadeNextToIt) {
    const std::string text = test_support::ReadText(SIM_EXAMPLES_DIR "/bus-servers.conf");
    ASSERT_FALSE(text.empty());
    sim_test::KeyDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string key = dir.WriteKey("bus.key", sim_test::TestKey(0));
    const std::string conf = dir.Write("bus-servers.conf", text);
    sim::SimConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::LoadConfigFile(conf, config, errors)) << errors.front();
    ASSERT_EQ(config.servers.size(), 2u);
    EXPECT_EQ(config.servers[0].busKeyFile, key);
    std::vector<std::string> devices;
    // Each device is listed as "server/number label", in server order and then device order. The
    // expected list shows the numbers sorted within each server.
    for (const auto& s : config.servers) {
        for (const auto& d : s.devices) {
            devices.push_back(s.label + "/" + std::to_string(d.number) + " " + d.label);
        }
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"alpha/1 printer", "alpha/2 scanner", "alpha/5 spare",
                                                 "beta/1 disk", "beta/2 speaker"}));
    // Where it lies in the tree there is no key beside it, and the file is refused.
    EXPECT_FALSE(sim::LoadConfigFile(SIM_EXAMPLES_DIR "/bus-servers.conf", config, errors));
}

// Device builds a device with fixed vendor and product ids and the given interfaces, leaving every
// other field at its default. The expected descriptor bytes below rely on those defaults.
sim::DeviceConfig Device(std::vector<sim::UsbInterfaceConfig> interfaces) {
    sim::DeviceConfig d;
    d.vendorId = 0x7a11;
    d.productId = 0x0002;
    d.interfaces = std::move(interfaces);
    return d;
}

// The descriptors are built from the fields unless deviceDescriptor or configDescriptor is set. In
// that case the stored bytes are returned unchanged, even though the device below still lists an
// interface of its own.
TEST(SimBusConfig, DescriptorsFollowTheDevicesFields) {
    // A printer with a disk: endpoint numbers run on per direction across the interfaces.
    sim::DeviceConfig mfp = Device({{7, 1, 2}, {8, 6, 0x50}});
    mfp.product = "All In One";
    // Both sides go through Hex, so a mismatch prints readable hex pairs instead of byte vectors.
    EXPECT_EQ(Hex(sim::DeviceDescriptorOf(mfp)),
              Hex(FromHex("12 01 00 02 00 00 00 40 11 7a 02 00 00 01 00 02 00 01")));
    EXPECT_EQ(Hex(sim::ConfigurationDescriptorOf(mfp)),
              Hex(FromHex("09 02 37 00 02 01 00 c0 32"
                          " 09 04 00 00 02 07 01 02 00 07 05 01 02 00 02 00 07 05 81 02 00 02 00"
                          " 09 04 01 00 02 08 06 50 00 07 05 02 02 00 02 00 07 05 82 02 00 02 00")));
    // A vendor-specific scanner adds an interrupt IN for its notices.
    EXPECT_EQ(Hex(sim::ConfigurationDescriptorOf(Device({{0xff, 0, 0}}))),
              Hex(FromHex("09 02 27 00 01 01 00 c0 32 09 04 00 00 03 ff 00 00 00"
                          " 07 05 01 02 00 02 00 07 05 81 02 00 02 00 07 05 82 03 08 00 04")));
    // Given whole, they are sent as they are.
    sim::DeviceConfig given = Device({{7, 1, 2}});
    given.deviceDescriptor = FromHex("12 01 00 03 00 00 00 09 11 7a 02 00 00 01 00 00 00 01");
    given.configDescriptor = FromHex("09 02 09 00 00 01 00 80 00");
    EXPECT_EQ(Hex(sim::DeviceDescriptorOf(given)), Hex(given.deviceDescriptor));
    EXPECT_EQ(Hex(sim::ConfigurationDescriptorOf(given)), Hex(given.configDescriptor));
}

// InterfaceClassesOf walks a configuration descriptor and collects each interface's class. At the
// first descriptor whose length is zero, runs past the end or is too short, it stops and returns
// the classes found before it rather than failing.
TEST(SimBusConfig, InterfaceClassesStopAtAMalformedDescriptor) {
    struct Case {
        const char* what;
        const char* hex;
        std::vector<std::uint8_t> classes;
    };
    const Case cases[] = {
        {"two interfaces",
         "09 02 00 00 02 01 00 c0 32 09 04 00 00 00 07 01 02 00 09 04 01 00 00 08 06 50 00",
         {7, 8}},
        {"a zero length stops", "09 02 00 00 02 01 00 c0 32 09 04 00 00 00 07 01 02 00 00 04 09 04", {7}},
        {"a length past the end stops", "09 02 00 00 01 01 00 c0 32 20 04 00 00 00 08 06 50 00", {}},
        {"a short interface is no interface", "09 02 00 00 01 01 00 c0 32 05 04 00 00 00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::InterfaceClassesOf(FromHex(c.hex)), c.classes);
    }
}

// One BusFaults f is carried through all cases, so each accepted line adds to the switches already
// set. A refused line leaves f and its description unchanged. "none" clears everything, and
// "reset" is not a known word. high-devno takes 64 but not 63, unknown-op takes 0x7f but not 0x06
// or 0x80, long-names refuses 63, and alt-ops takes no argument.
TEST(SimBusConfig, BusFaultSwitchesCombineAndClear) {
    struct Case {
        const char* text;
        bool ok;
        const char* described;
    };
    const Case cases[] = {
        {"wrong-answer", true, "wrong-answer"},
        {"silent answer", true, "wrong-answer silent answer"},
        {"alt-ops", true, "wrong-answer silent answer alt-ops"},
        {"high-devno 64", true, "wrong-answer silent answer alt-ops high-devno 64"},
        {"high-devno 63", false, "wrong-answer silent answer alt-ops high-devno 64"},
        {"unknown-op 0x06", false, "wrong-answer silent answer alt-ops high-devno 64"},
        {"unknown-op 0x80", false, "wrong-answer silent answer alt-ops high-devno 64"},
        {"long-names 63", false, "wrong-answer silent answer alt-ops high-devno 64"},
        {"alt-ops now", false, "wrong-answer silent answer alt-ops high-devno 64"},
        {"none", true, "none"},
        {"unknown-op 0x7f", true, "unknown-op 0x7f"},
        {"drop-after 0", true, "unknown-op 0x7f drop-after 0"},
        {"reset", false, "unknown-op 0x7f drop-after 0"},
    };
    sim::BusFaults f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(sim::ApplyBusFault(c.text, f, error), c.ok) << error;
        // error must be empty exactly when the switch is accepted, so a success never leaves a
        // stale message behind.
        EXPECT_EQ(error.empty(), c.ok);
        EXPECT_EQ(sim::Describe(f), c.described);
    }
}

}  // namespace
