// The configuration side of a server in the simulator's configuration file: its login, wireless network and
// fault switches, and the settings blocks a server starts with.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "protocol/config_blocks.h"
#include "sim/config.h"
#include "sim/config_service.h"

namespace {

constexpr const char* kHead = "[server s1]\naddress = 10.77.0.12\nmac = 02:00:00:aa:bb:0c\n";

// Parses the head plus the given lines into a throwaway configuration and keeps only the error
// strings; the parse result and the configuration are dropped.
std::vector<std::string> Errors(const std::string& lines) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    sim::ParseConfig(kHead + lines, "c.conf", config, errors);
    return errors;
}

TEST(SimConfigSide, KeysSetTheLoginWirelessAndSwitches) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    // The file name passed here is the prefix that every error line carries.
    ASSERT_TRUE(sim::ParseConfig(
        std::string(kHead) + "login_name = sixteen-chars-ab\nlogin_password = \nwireless_ssid = lab net\n"
                             "wireless_key = passphrase-1\nconfig_fault = no-answer 48\n"
                             "config_fault = split 22\nconfig_fault = from 10.77.0.19\n"
                             "usb2_printer = Office Laser 2\n",
        "c.conf", config, errors))
        << errors.front();
    const sim::ConfigSideSettings& c = config.servers[0].configSide;
    EXPECT_EQ(c.loginName, "sixteen-chars-ab");
    // An empty value after '=' is kept as a password of zero characters, while the same empty
    // value for login_name is refused in the next test.
    EXPECT_EQ(c.loginPassword, "") << "an empty password is a password";
    EXPECT_EQ(c.wirelessSsid, "lab net");
    EXPECT_EQ(c.wirelessKey, "passphrase-1");
    // Three config_fault lines add up to one set; Describe lists them in its own order, not the
    // file's, so split, given before from, comes out last.
    EXPECT_EQ(sim::Describe(c.faults), "no-answer 48, from 10.77.0.19, split 22") << "switches combine";
    // usb2_printer fills slot 1 of the two-slot array and slot 0 stays empty, so the digit in the
    // key counts ports from 1.
    EXPECT_EQ(c.portPrinters, (std::array<std::string, 2>{"", "Office Laser 2"}));

    sim::SimConfig bare;
    ASSERT_TRUE(sim::ParseConfig(kHead, "c.conf", bare, errors));
    // With no login_name line the field holds no value at all, rather than an empty or default
    // name.
    EXPECT_FALSE(bare.servers[0].configSide.loginName.has_value()) << "no login is built in";
}

TEST(SimConfigSide, BadValuesAreRefusedWithTheirLine) {
    struct Case {
        std::string lines;
        const char* error;
    };
    // Each bad value lies just past its limit: 17 characters for a 16 maximum, 33 for 32, 97 for
    // 96, and split 0 below the lowest length 1.
    const Case cases[] = {
        {"login_name = seventeen-chars-ab\n", "c.conf:4: login_name: must be 1 to 16 characters"},
        {"login_name = \n", "c.conf:4: login_name: must be 1 to 16 characters"},
        {"login_password = tab\there\n",
         "c.conf:4: login_password: holds a character that is not printable ASCII"},
        {"login_name = a\nlogin_name = b\n", "c.conf:5: 'login_name' given twice"},
        {"wireless_ssid = 123456789012345678901234567890123\n",
         "c.conf:4: wireless_ssid: must be 0 to 32 characters"},
        {"usb2_printer = " + std::string(97, 'P') + "\n",
         "c.conf:4: usb2_printer: must be 0 to 96 characters"},
        {"config_fault = split 0\n",
         "c.conf:4: config_fault: split takes the length of the first write, 1 to 4095"},
        {"config_fault = from nowhere\n",
         "c.conf:4: config_fault: from takes an IPv4 address of the servers' side"},
        {"config_fault = wrong-id ABC\n",
         "c.conf:4: config_fault: wrong-id takes exactly 6 printable characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto errors = Errors(c.lines);
        // Each bad text must give exactly one error, and it is compared whole, file and line
        // included.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.error);
    }
    // A refused password is never repeated in the error.
    const auto errors = Errors("login_password = a-very-long-secret-password\n");
    ASSERT_EQ(errors.size(), 1u);
    // "secret" is part of the refused value, so finding it in the message would mean the password
    // was echoed.
    EXPECT_EQ(errors[0].find("secret"), std::string::npos) << errors[0];
}

// Each case starts from a fresh set holding "late 100" and applies one switch text; a refused text
// must leave the set as it was, so its expected description stays "late 100". "none" and "late 0"
// both end with an empty set.
TEST(SimConfigSide, FaultSwitchesApplyOneAtATime) {
    struct Case {
        const char* text;
        bool ok;
        const char* described;  // after applying onto "late 100"
    };
    const Case cases[] = {
        {"none", true, "none"},
        {"no-answer 6", true, "no-answer 6, late 100"},
        {"late 0", true, "none"},
        {"late 600001", false, "late 100"},
        {"refuse", true, "late 100, refuse"},
        {"close", true, "late 100, close"},
        {"wrong-id", true, "late 100, wrong-id"},
        {"wrong-id ZZ0001", true, "late 100, wrong-id ZZ0001"},
        {"short-blocks", true, "late 100, short-blocks"},
        {"short-blocks 92", false, "late 100"},
        {"long-answers 40", true, "late 100, long-answers 40"},
        {"long-answers 0", false, "late 100"},
        {"long-answers 1025", false, "late 100"},
        {"split", false, "late 100"},
        {"silent", false, "late 100"},
        {"no-answer -1", false, "late 100"},
        {"status 48 -1", true, "status 48 -1, late 100"},
        {"status 48", false, "late 100"},
        {"status 48 x", false, "late 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::ConfigFaults f;
        std::string error;
        // Precondition for every case: the starting switch is accepted.
        ASSERT_TRUE(sim::ApplyConfigFault("late 100", f, error));
        // The error text is printed only when the result differs from the expected one.
        EXPECT_EQ(sim::ApplyConfigFault(c.text, f, error), c.ok) << error;
        EXPECT_EQ(sim::Describe(f), c.described);
    }
}

TEST(SimConfigSide, ServersStartWithBlocksMadeFromTheirConfiguration) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::ParseConfig(std::string(kHead) +
                                     "name = SIM-ONE\ndescription = first of its kind\nstorage_mode = 0\n"
                                     "wireless_ssid = lab\nwireless_key = passphrase-1\n",
                                 "c.conf", config, errors));
    const sim::ServerConfig& s = config.servers[0];
    // Every block built from the configuration must be exactly the size the protocol gives that
    // block.
    for (const auto block : {sim::SettingsBlock::General, sim::SettingsBlock::TcpIp,
                             sim::SettingsBlock::Services, sim::SettingsBlock::Wireless}) {
        EXPECT_EQ(sim::InitialSettingsBlock(s, block).size(), sim::SettingsBlockSize(block))
            << sim::SettingsBlockName(block);
    }
    const auto g =
        *protocol::DecodeGeneralSettings(sim::InitialSettingsBlock(s, sim::SettingsBlock::General));
    EXPECT_EQ(protocol::TextOf(g.serverName), "SIM-ONE");
    EXPECT_EQ(protocol::TextOf(g.description), "first of its kind");
    const auto t = *protocol::DecodeTcpIpSettings(sim::InitialSettingsBlock(s, sim::SettingsBlock::TcpIp));
    EXPECT_EQ(t.ipAddress, (protocol::Ipv4Bytes{10, 77, 0, 12}));
    EXPECT_EQ(t.subnetMask, (protocol::Ipv4Bytes{255, 255, 255, 0}));
    const auto p =
        *protocol::DecodeProtocolSettings(sim::InitialSettingsBlock(s, sim::SettingsBlock::Services));
    EXPECT_EQ(p.storageMode, 0);
    // The FTP port is not configured either; 21 comes from the block's starting values.
    EXPECT_EQ(p.ftpPort, 21u);
    const auto w =
        *protocol::DecodeWirelessSettings(sim::InitialSettingsBlock(s, sim::SettingsBlock::Wireless));
    EXPECT_EQ(protocol::TextOf(w.ssid), "lab");
    EXPECT_EQ(protocol::TextOf(w.wpaKey), "passphrase-1");
    // Giving wireless_key sets security to 4.
    EXPECT_EQ(w.security, 4) << "a key makes it WPA2";
}

}  // namespace
