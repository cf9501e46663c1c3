// The simulator's configuration file: what a good file yields, and that a bad one is refused whole, with the
// file and line of each fault.

#include <gtest/gtest.h>

#include "sim/config.h"

namespace {

// Reads the sample file shipped with the simulator and checks the second of its three servers
// field by field, then the third server's address, which lies on the other subnet.
TEST(SimConfig, SampleFileDescribesThreeServersOnTwoLinks) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    // front() is guarded because a failed load may have left no error to show.
    ASSERT_TRUE(sim::LoadConfigFile(SIM_EXAMPLES_DIR "/two-servers.conf", config, errors))
        << (errors.empty() ? "" : errors.front());
    ASSERT_EQ(config.servers.size(), 3u);
    const auto& beta = config.servers[1];
    EXPECT_EQ(beta.label, "beta");
    EXPECT_EQ(sim::FormatIpv4(beta.address), "10.77.0.11");
    EXPECT_EQ(sim::FormatMac(beta.mac), "02:5a:00:77:00:11");
    EXPECT_EQ(beta.name, "SIM-BETA");
    EXPECT_EQ(beta.model, "SIM-USB2W");
    EXPECT_EQ(beta.description, "Simulated server, second on p0");
    // configd_version is kept as text, so "1.24" is compared as a string.
    EXPECT_EQ(beta.configdVersion, "1.24");
    EXPECT_EQ(beta.serverId, "B77011");
    EXPECT_EQ(beta.networkType, 1);
    EXPECT_EQ(beta.usbPorts, 2);
    EXPECT_EQ(beta.storageMode, 0);
    // line holds the line number the sample file gives for beta; 19 here.
    EXPECT_EQ(beta.line, 19);
    EXPECT_EQ(sim::FormatIpv4(config.servers[2].address), "10.78.0.10");
}

// The first three lines end in CR LF and the last two in LF alone, so both endings must parse the
// same.
TEST(SimConfig, DefaultsFillWhatASectionLeavesOut) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(
        sim::ParseConfig("[server s1]\r\naddress = 10.77.0.12\r\nmac = 02:00:00:aa:Bb:0c\r\n"
                         "fault = late 20\nfault = length 100\n",
                         "d.conf", config, errors));
    ASSERT_EQ(config.servers.size(), 1u);
    const auto& s = config.servers[0];
    EXPECT_EQ(s.name, "s1") << "the section NAME";
    // With no server_id, the id comes from the last three MAC bytes in upper case: aa:Bb:0c gives
    // "AABB0C", so the mixed-case "Bb" in the mac is accepted too.
    EXPECT_EQ(s.serverId, "AABB0C") << "the last three MAC bytes";
    EXPECT_EQ(s.configdType, 1);
    EXPECT_EQ(s.softwareBus, 1);
    // The default version string is four characters long.
    EXPECT_EQ(s.configdVersion.size(), 4u);
    // "late 20" and "length 100" go into separate fields of one ReplyFaults, {false, 20, 100}; the
    // second line does not replace the first.
    EXPECT_EQ(s.faults, (sim::ReplyFaults{false, 20, 100})) << "fault switches combine";
}

// MakeRecord turns a parsed server into the discovery record with the given tag; a 15-character
// name fills the name field up to its last byte, and configd_type 0 and storage_mode -1 pass
// through unchanged.
TEST(SimConfig, ServerRecordCarriesTheConfiguration) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::ParseConfig(
        "[server s1]\naddress = 10.78.0.19\nmac = 02:00:00:00:00:01\nname = FIFTEEN-CHARS-X\n"
        "configd_type = 0\nstorage_mode = -1\n",
        "r.conf", config, errors));
    const auto r = sim::MakeRecord(config.servers[0], protocol::kAnnounceTag);
    EXPECT_EQ(protocol::TextOf(r.tag), "QANNOU");
    EXPECT_EQ(protocol::TextOf(r.name), "FIFTEEN-CHARS-X");
    // Index 15 stays zero, so a 15-character name still ends in a terminator; a 16-character name
    // is refused in the next test.
    EXPECT_EQ(r.name[15], '\0');
    EXPECT_EQ(r.configdType, 0);
    EXPECT_EQ(r.storageMode, -1);
    EXPECT_EQ(r.senderIpv4, (sim::Ipv4{10, 78, 0, 19}));
}

// For each case a good file is parsed first, then the bad text into the same configuration. The
// parse must fail, the first error must start with the expected text, and the configuration must
// equal the one saved before.
TEST(SimConfig, BadFilesAreRefusedWholeWithFileAndLine) {
    const std::string good = "[server a]\naddress = 10.77.0.10\nmac = 02:00:00:00:00:0a\n";
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // the first error reported
    };
    const Case cases[] = {
        {"empty file", "", "bad.conf:0: no [server NAME] section"},
        {"key before any section", "address = 10.77.0.10\n" + good, "bad.conf:1: 'address' outside"},
        {"line without '='", good + "name SIM\n", "bad.conf:4: expected 'key = value'"},
        {"unknown key", good + "colour = red\n", "bad.conf:4: unknown key 'colour'"},
        {"unknown section", good + "[printer p]\nname = x\n", "bad.conf:4: unknown section 'printer'"},
        {"section without name", "[server]\n", "bad.conf:1: server NAME must be"},
        {"section without ']'", "[server a\n", "bad.conf:1: section header without ']'"},
        {"bad address", "[server a]\naddress = 10.77.0.300\nmac = 02:00:00:00:00:0a\n",
         "bad.conf:2: address: '10.77.0.300' is not an IPv4 address"},
        {"bad mac", "[server a]\naddress = 10.77.0.10\nmac = 02:00:00:00:00\n", "bad.conf:3: mac: "},
        {"mac with bad digit", "[server a]\naddress = 10.77.0.10\nmac = 02:00:00:00:0g:0a\n",
         "bad.conf:3: mac: "},
        {"missing mac", "[server a]\naddress = 10.77.0.10\n", "bad.conf:1: server 'a' has no mac"},
        {"missing address", "[server a]\nmac = 02:00:00:00:00:0a\n", "bad.conf:1: server 'a' has no address"},
        {"name of 16 characters", good + "name = SIXTEEN-CHARS-XY\n", "bad.conf:4: name: longer than 15"},
        {"label too long for a name",
         "[server a-very-long-label-name]\naddress = 10.77.0.10\nmac = 02:00:00:00:00:0a\n",
         "bad.conf:1: server 'a-very-long-label-name': NAME is longer than 15"},
        {"model of 21 characters", good + "model = 123456789012345678901\n",
         "bad.conf:4: model: longer than 20"},
        {"description of 33", good + "description = " + std::string(33, 'd') + "\n",
         "bad.conf:4: description:"},
        {"firmware of 9", good + "firmware = 123456789\n", "bad.conf:4: firmware:"},
        {"configd version of 5", good + "configd_version = 1.500\n", "bad.conf:4: configd_version:"},
        {"server id of 5", good + "server_id = ABCDE\n", "bad.conf:4: server_id: must be exactly 6"},
        {"integer too large", good + "usb_ports = 2147483648\n",
         "bad.conf:4: usb_ports: '2147483648' is not"},
        {"integer with junk", good + "configd_type = 1x\n", "bad.conf:4: configd_type:"},
        {"bad fault", good + "fault = late soon\n", "bad.conf:4: fault: late needs"},
        {"key twice", good + "address = 10.77.0.11\n", "bad.conf:4: 'address' given twice"},
        {"two servers of one name", good + "[server a]\naddress = 10.77.0.11\nmac = 02:00:00:00:00:0b\n",
         "bad.conf:4: server 'a' defined twice"},
        {"two servers on one address", good + "[server b]\naddress = 10.77.0.10\nmac = 02:00:00:00:00:0b\n",
         "bad.conf:4: server 'b' has the address of server 'a'"},
        {"two servers with one MAC", good + "[server b]\naddress = 10.77.0.11\nmac = 02:00:00:00:00:0a\n",
         "bad.conf:4: server 'b' has the MAC of server 'a'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A configuration in place before stays as it was: a bad file is never applied in part.
        sim::SimConfig config;
        std::vector<std::string> errors;
        // The errors vector is shared with the bad parse below, so the good parse must succeed
        // here for the first error checked to come from the bad text.
        ASSERT_TRUE(sim::ParseConfig(good, "good.conf", config, errors));
        const sim::SimConfig before = config;
        EXPECT_FALSE(sim::ParseConfig(c.text, "bad.conf", config, errors));
        ASSERT_FALSE(errors.empty());
        // rfind(prefix, 0) == 0 tests for a prefix, so each case names only the start of its
        // message.
        EXPECT_EQ(errors.front().rfind(c.error, 0), 0u) << errors.front();
        // Equality with the saved copy shows that a refused file changes nothing: no server is
        // added or altered in part.
        EXPECT_EQ(config, before);
    }
}

TEST(SimConfig, EveryErrorOfAFileIsReported) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    EXPECT_FALSE(sim::ParseConfig("[server a]\naddress = x\nmac = y\n[server b]\nusb_ports = many\n",
                                  "m.conf", config, errors));
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].rfind("m.conf:2:", 0), 0u);
    EXPECT_EQ(errors[1].rfind("m.conf:3:", 0), 0u);
    EXPECT_EQ(errors[2].rfind("m.conf:5:", 0), 0u);
    EXPECT_EQ(errors[3].rfind("m.conf:4: server 'b' has no address", 0), 0u);
}

// Each unreadable path gives exactly one error: the path, ": cannot be read: ", then the system's
// reason text.
TEST(SimConfig, AnUnreadableFileIsReportedWithWhy) {
    struct Case {
        std::string path;
        const char* why;
    };
    // A folder opens as a stream on this system but cannot be read; the reason says so.
    const Case cases[] = {
        {"/nonexistent/sim.conf", "No such file or directory"},
        {"/", "Is a directory"},
    };
    for (const Case& c : cases) {
        sim::SimConfig config;
        std::vector<std::string> errors;
        EXPECT_FALSE(sim::LoadConfigFile(c.path, config, errors));
        ASSERT_EQ(errors.size(), 1u) << c.path;
        EXPECT_EQ(errors[0], c.path + ": cannot be read: " + c.why);
    }
}

}  // namespace
