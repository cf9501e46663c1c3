// What a read makes of the values in a block before handing it on: switch bytes other than 1 read as off,
// numbers out of their range as 0, an FTP or SANE port of 0 as the usual port; untouched otherwise.

#include <gtest/gtest.h>

#include "config_server_fixture.h"
#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "test_support/hex.h"

namespace {

using link_test::ConfigWithServers;
using link_test::Id;
using link_test::kAlpha;
using link_test::Transport;
using sim::SettingsBlock;

// Each test holds a block directly at the simulated alpha and reads it back through the link, so
// every expectation compares what the server holds with what the read hands on.
class ConfigBlockTidy : public ConfigWithServers {
  protected:
    void SetUp() override {
        ConfigWithServers::SetUp();
        // The base SetUp can skip the test or fail fatally; returning then keeps Use from running
        // on a fixture that never came up.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Use(Transport::Tcp, kAlpha);  // whole blocks, so every field arrives as the server holds it
    }
};

TEST_F(ConfigBlockTidy, GeneralFlagAndCodePage) {
    struct Case {
        std::int32_t flag;
        std::int32_t codePage;
        std::int32_t flagRead;
        std::int32_t codePageRead;
    };
    // The cases trace both rules: 9 and 4 are code pages kept as held, while 10 and -1 read as 0.
    // The flag is kept only when it is 1. {2, 4} reads as {0, 4}, so each field is tidied on its
    // own.
    const Case cases[] = {{1, 9, 1, 9}, {0, 0, 0, 0}, {3, 10, 0, 0}, {-1, -1, 0, 0}, {2, 4, 0, 4}};
    for (const Case& c : cases) {
        // The trace names the held pair, so a failing case shows which input went wrong.
        SCOPED_TRACE(::testing::Message() << c.flag << " " << c.codePage);
        protocol::GeneralSettings held;
        held.flagAt84 = c.flag;
        held.codePage = c.codePage;
        held.extFlag = 7;  // not tidied: only a write looks at it
        // Each case holds a new block, built from a default GeneralSettings with only these three
        // fields set, so no case inherits values from the one before.
        Hold("alpha", SettingsBlock::General, protocol::EncodeGeneralSettings(held));
        protocol::GeneralSettings read;
        ASSERT_EQ(QueryGeneral(Id(kAlpha.id), read), 0);
        EXPECT_EQ(read.flagAt84, c.flagRead);
        EXPECT_EQ(read.codePage, c.codePageRead);
        EXPECT_EQ(read.extFlag, 7);
    }
}

TEST_F(ConfigBlockTidy, TcpIpSwitchBytes) {
    protocol::TcpIpSettings held;
    // dhcp 2 and dhcpFailed 0xFF are switch bytes other than 1, so both read as 0. manualDnsOn and
    // flagAt27, held as 1, stay 1. leaseTime is a number rather than a switch and passes through
    // as 3600.
    held.dhcp = 2;
    held.manualDnsOn = 1;
    held.dhcpFailed = 0xFF;
    held.flagAt27 = 1;
    held.leaseTime = 3600;
    Hold("alpha", SettingsBlock::TcpIp, protocol::EncodeTcpIpSettings(held));
    protocol::TcpIpSettings read;
    ASSERT_EQ(QueryTcpIp(Id(kAlpha.id), read), 0);
    EXPECT_EQ(read.dhcp, 0) << "2 is not DHCP: a static address";
    EXPECT_EQ(read.manualDnsOn, 1);
    EXPECT_EQ(read.dhcpFailed, 0);
    EXPECT_EQ(read.flagAt27, 1);
    EXPECT_EQ(read.leaseTime, 3600u);
}

// The first hold sets no FTP or SANE port, and the read reports 21 and 6566 for them.
TEST_F(ConfigBlockTidy, ServicesPortsAndSwitches) {
    protocol::ProtocolSettings held;
    held.ipp = 2;
    held.lpr = 1;
    // Switch arrays are tidied element by element: {1, 3} reads as {1, 0}, and {0, 1, 9} keeps its
    // 0 and 1 and turns 9 into 0.
    held.switchesAt8 = {1, 3};
    // 0x80 is a switch byte other than 1, so ftpAuth reads as 0.
    held.ftpAuth = 0x80;
    held.internetAccess2 = 1;
    held.switchesAt53 = {0, 1, 9};
    held.storageMode = 1;
    held.rawPort1 = 9100;
    held.unused.fill(0x33);  // past the switches: passed on as it came
    Hold("alpha", SettingsBlock::Services, protocol::EncodeProtocolSettings(held));
    protocol::ProtocolSettings read;
    ASSERT_EQ(QueryServices(Id(kAlpha.id), read), 0);
    EXPECT_EQ(read.ftpPort, 21u);
    EXPECT_EQ(read.sanePort, 6566u);
    EXPECT_EQ(read.rawPort1, 9100u);
    EXPECT_EQ(read.ipp, 0);
    EXPECT_EQ(read.lpr, 1);
    EXPECT_EQ(read.switchesAt8[0], 1);
    EXPECT_EQ(read.switchesAt8[1], 0);
    EXPECT_EQ(read.ftpAuth, 0);
    EXPECT_EQ(read.internetAccess2, 1);
    EXPECT_EQ(read.switchesAt53[1], 1);
    EXPECT_EQ(read.switchesAt53[2], 0);
    EXPECT_EQ(read.storageMode, 1);
    // unused is compared whole, so any tidying that reached into it would show here.
    EXPECT_EQ(read.unused, held.unused);

    // Any nonzero port, even 1, is passed on unchanged; only a missing port is replaced by the
    // usual one.
    held.ftpPort = 2121;
    held.sanePort = 1;
    Hold("alpha", SettingsBlock::Services, protocol::EncodeProtocolSettings(held));
    ASSERT_EQ(QueryServices(Id(kAlpha.id), read), 0);
    EXPECT_EQ(read.ftpPort, 2121u);
    EXPECT_EQ(read.sanePort, 1u);
}

// Wireless numbers are checked against ranges. wepKeySize 3, linkQuality 100 and currentChannel 14
// survive. region 4, channel 15, security 5, wepAuth -1, wepDefaultKey 4, wpaCipher 2 and
// signalStrength 120 read as 0.
TEST_F(ConfigBlockTidy, WirelessRanges) {
    protocol::WirelessSettings held;
    held.region = 4;
    held.wlanMode = 1;
    held.channel = 15;
    held.security = 5;
    held.wepAuth = -1;
    held.wepKeySize = 3;
    held.wepDefaultKey = 4;
    held.wpaKeyFormat = 1;
    held.wpaCipher = 2;
    held.linkQuality = 100;
    held.signalStrength = 120;
    held.currentChannel = 14;
    Hold("alpha", SettingsBlock::Wireless, protocol::EncodeWirelessSettings(held));
    protocol::WirelessSettings read;
    ASSERT_EQ(QueryWireless(Id(kAlpha.id), read), 0);
    EXPECT_EQ(read.region, 0);
    EXPECT_EQ(read.wlanMode, 1);
    EXPECT_EQ(read.channel, 0);
    EXPECT_EQ(read.security, 0);
    EXPECT_EQ(read.wepAuth, 0);
    EXPECT_EQ(read.wepKeySize, 3);
    EXPECT_EQ(read.wepDefaultKey, 0);
    EXPECT_EQ(read.wpaKeyFormat, 1);
    EXPECT_EQ(read.wpaCipher, 0);
    EXPECT_EQ(read.linkQuality, 100);
    EXPECT_EQ(read.signalStrength, 0);
    EXPECT_EQ(read.currentChannel, 14);

    // Security 4 comes back as held, so 4 lies inside its range and only 5 falls outside it.
    held.security = 4;
    Hold("alpha", SettingsBlock::Wireless, protocol::EncodeWirelessSettings(held));
    ASSERT_EQ(QueryWireless(Id(kAlpha.id), read), 0);
    EXPECT_EQ(read.security, 4);
}

}  // namespace
