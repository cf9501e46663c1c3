// portavo-mac's configuration sheets without a network: the settings sheet's checks and edits, the blocks a
// write would send, the reply rules and time limits of the configuration client, and the web page opener.

#include <arpa/inet.h>

#include "config_fixture.h"
#include "protocol/config_blocks.h"

namespace config_test {
namespace {

// Each test shows the sheet as a login left it, edits its controls through the same calls a user's
// clicks and typing make, and then checks what Apply, Reset and the restart sheet do and which
// bytes a write would send.
class SettingsSheet : public ConfigSheetsBase {
  protected:
    // The sheet as a login that read these values leaves it.
    void Show(const std::string& name, const std::string& ip, const std::string& mask,
              const std::string& gateway, bool dhcp) {
        // Show fills the sheet's stored values first and only then calls MvConfigUDSReset, which
        // copies them into the fields; the second test's Reset shows that the stored values are
        // what the fields return to.
        ConfigSheets& s = Sheets();
        protocol::GeneralSettings g;
        protocol::SetText(g.description, "Simulated USB device server");
        protocol::SetText(g.serverName, name);
        protocol::SetText(g.workgroup, "WORKGROUP");
        g.codePage = 3;
        const auto whole = protocol::EncodeGeneralSettings(g);
        // Only as many bytes as the sheet's general buffer holds are taken, so the encoded
        // settings must be at least that long; the third test reads name, workgroup and the first
        // 92 bytes back from this buffer.
        std::copy_n(whole.begin(), s.general.size(), s.general.begin());
        s.ipStr = ip;
        s.submaskStr = mask;
        s.gatewayStr = gateway;
        s.ifDHCP = dhcp ? 1 : 0;
        s.MvConfigUDSReset();
        appkit::NSApplication::shared().beginSheet(*s.MvConfigUDSWindow, *controller_->MvWindow);
    }
};

// The table gives one failing field per row, with an alert key for the first check that stops
// Apply; a null key means every check passed and the restart sheet asks before writing.
TEST_F(SettingsSheet, ApplyChecksTheFieldsInOrderAndChangesNothingOnAFailure) {
    struct Case {
        const char* name;
        bool dhcp;
        const char* ip;
        const char* mask;
        const char* gateway;
        const char* alertKey;  // nullptr: the restart sheet opens
    };
    const Case cases[] = {
        {"Srv-1_a.b%", false, "192.168.1.20", "255.255.255.0", "192.168.1.1", nullptr},
        {"Srv 1", false, "192.168.1.20", "255.255.255.0", "", "ConfigErr3"},
        {"", false, "192.168.1.20", "255.255.255.0", "", "ConfigErr3"},
        {"Srv\xc3\xa9", false, "192.168.1.20", "255.255.255.0", "", "ConfigErr3"},
        {"Srv", true, "", "", "", nullptr},
        {"Srv", true, "not an address", "0.0.0.0", "x", nullptr},
        {"Srv", false, "", "255.255.255.0", "", "AlertStr5"},
        {"Srv", false, "192.168.1.20", "", "", "AlertStr9"},
        {"Srv", false, "192.168.1.0", "255.255.255.0", "", "AlertStr6"},
        {"Srv", false, "192.168.1.255", "255.255.255.0", "", "AlertStr6"},
        {"Srv", false, "0.1.2.3", "255.255.255.0", "", "AlertStr6"},
        {"Srv", false, "192.168.1", "255.255.255.0", "", "AlertStr6"},
        {"Srv", false, "255.255.255.255", "255.255.255.0", "", "AlertStr6"},
        {"Srv", false, "192.168.1.20", "255.255.255.255", "", "AddressErr1"},
        {"Srv", false, "192.168.1.20", "0.255.255.0", "", "AddressErr1"},
        {"Srv", false, "192.168.1.20", "255.255.255.0", "192.168.1.x", "AlertStr6"},
        {"Srv", false, "192.168.1.20", "255.255.255.0", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.ip + " " + c.mask + " [" + c.gateway + "]");
        // Every case starts from the same "OLD" sheet, so no case's edits or open restart sheet
        // carry into the next.
        Show("OLD", "10.0.0.5", "255.0.0.0", "10.0.0.1", false);
        ConfigSheets& s = Sheets();
        s.UDS_ServerNameTextField->setStringValue(c.name);
        // Tag 0 of the matrix is DHCP and tag 1 a static address, as the second test's enabled and
        // disabled fields show.
        s.UDS_IPMatrix->clickCellWithTag(c.dhcp ? 0 : 1);
        s.UDS_IPTextField->setStringValue(c.ip);
        s.UDS_MaskTextField->setStringValue(c.mask);
        s.UDS_GatewayTextField2->setStringValue(c.gateway);
        appkit_testing::AlertScript alerts;
        if (c.alertKey != nullptr) {
            alerts.Expect(L(c.alertKey));
        }
        s.UDS_ConfigApplyBtn->performClick();
        // No expected alert may be left unshown, so a row whose check never fires fails here.
        EXPECT_EQ(alerts.Pending(), 0u);
        EXPECT_EQ(s.MvRestartWindow->isVisible(), c.alertKey == nullptr);
        // Apply stays enabled exactly when an alert stopped it, so the user can correct the field
        // and try again.
        EXPECT_EQ(s.UDS_ConfigApplyBtn->isEnabled(), c.alertKey != nullptr);
        // A refused name is left in the field as typed, not put back to "OLD".
        EXPECT_EQ(s.UDS_ServerNameTextField->stringValue(), c.name);
        if (c.alertKey == nullptr) {
            EXPECT_EQ(s.SaveTextField->stringValue(), L("RestartStr1"));
            // No on the restart sheet goes back with Apply enabled and the values as they were.
            s.RestartNoBtn->performClick();
            EXPECT_FALSE(s.MvRestartWindow->isVisible());
            EXPECT_TRUE(s.UDS_ConfigApplyBtn->isEnabled());
            EXPECT_EQ(s.UDS_IPTextField->stringValue(), c.ip);
        }
        // The restart sheet is ended and hidden even on rows where it never opened, so each Show
        // begins without it.
        appkit::NSApplication::shared().endSheet(*s.MvRestartWindow);
        s.MvRestartWindow->orderOut();
    }
}

// configGeneralFlag follows the latest edit only: 1 after the name, 0 after an address, mask or
// DHCP choice, whatever was edited before it.
TEST_F(SettingsSheet, TheLastEditDecidesWhetherOnlyTheNameIsWritten) {
    ConfigSheets& s = Sheets();
    Show("OLD", "10.0.0.5", "255.0.0.0", "10.0.0.1", false);
    EXPECT_FALSE(s.UDS_ConfigApplyBtn->isEnabled());
    s.UDS_IPTextField->typeText("10.0.0.6");
    s.UDS_ServerNameTextField->typeText("NEW");
    EXPECT_EQ(s.configGeneralFlag, 1);
    EXPECT_TRUE(s.UDS_ConfigApplyBtn->isEnabled());
    s.UDS_ServerNameTextField->typeText("NEWER");
    s.UDS_MaskTextField->typeText("255.255.0.0");
    EXPECT_EQ(s.configGeneralFlag, 0);
    // The field keeps at most 15 characters, so a 16th typed one is dropped.
    s.UDS_ServerNameTextField->typeText("ABCDEFGHIJKLMNOP");  // a 16th character typed
    EXPECT_EQ(s.UDS_ServerNameTextField->stringValue(), "ABCDEFGHIJKLMNO");
    s.UDS_IPMatrix->clickCellWithTag(0);
    EXPECT_EQ(s.configGeneralFlag, 0);
    EXPECT_FALSE(s.UDS_IPTextField->isEnabled());
    EXPECT_FALSE(s.UDS_GatewayTextField2->isEnabled());
    s.UDS_IPMatrix->clickCellWithTag(1);
    EXPECT_TRUE(s.UDS_MaskTextField->isEnabled());
    // Reset puts back what the login read.
    s.UDS_ConfigResetBtn->performClick();
    EXPECT_EQ(s.UDS_ServerNameTextField->stringValue(), "OLD");
    EXPECT_EQ(s.UDS_IPTextField->stringValue(), "10.0.0.5");
    EXPECT_FALSE(s.UDS_ConfigApplyBtn->isEnabled());
    // A DHCP login selects tag 0 and disables the address field, yet still shows the address the
    // login read.
    Show("DH", "10.0.0.7", "255.255.255.0", "10.0.0.1", true);
    EXPECT_EQ(s.UDS_IPMatrix->selectedTag(), 0);
    EXPECT_FALSE(s.UDS_IPTextField->isEnabled());
    EXPECT_EQ(s.UDS_IPTextField->stringValue(), "10.0.0.7");
}

// The blocks as a write sends them: a golden of each case, byte for byte.
TEST_F(SettingsSheet, TheWrittenBlocksCarryTheSheetAndTheLoginsValues) {
    ConfigSheets& s = Sheets();
    // An earlier dialogue's Apply with a static address leaves its values behind; a DHCP write must not
    // send them.
    Show("FIRST", "10.0.0.5", "255.0.0.0", "10.0.0.1", false);
    s.UDS_IPTextField->typeText("172.16.5.9");
    s.UDS_MaskTextField->typeText("255.255.0.0");
    s.UDS_GatewayTextField2->typeText("172.16.0.1");
    s.UDS_ConfigApplyBtn->performClick();
    // The TCP/IP block is 32 bytes: address in bytes 0 to 3, mask in 4 to 7, gateway in 8 to 11,
    // all the rest zero for a static address.
    EXPECT_EQ(s.TcpIpBlock(), (std::array<std::uint8_t, 32>{172, 16, 5, 9, 255, 255, 0, 0, 172, 16, 0, 1}));
    s.RestartNoBtn->performClick();

    Show("SECOND", "192.168.7.40", "255.255.255.0", "192.168.7.1", true);
    // Show leaves Apply disabled until an edit, so it is enabled by hand to write the values
    // exactly as the login read them.
    s.UDS_ConfigApplyBtn->setEnabled(true);
    s.UDS_ConfigApplyBtn->performClick();
    std::array<std::uint8_t, 32> dhcp{192, 168, 7, 40, 255, 255, 255, 0, 192, 168, 7, 1};
    // Byte 24 set to 1 marks DHCP; the address, mask and gateway sent are the login's 192.168.7.x
    // values, not the first dialogue's.
    dhcp[24] = 1;
    EXPECT_EQ(s.TcpIpBlock(), dhcp);
    s.RestartNoBtn->performClick();

    // A static address with an empty gateway sends 0.0.0.0 there, never the new address.
    Show("THIRD", "10.0.0.5", "255.0.0.0", "10.0.0.1", false);
    s.UDS_IPTextField->typeText("10.0.0.9");
    s.UDS_GatewayTextField2->typeText("");
    s.UDS_ConfigApplyBtn->performClick();
    // With an empty gateway, bytes 8 to 11 stay zero.
    EXPECT_EQ(s.TcpIpBlock(), (std::array<std::uint8_t, 32>{10, 0, 0, 9, 255, 0, 0, 0}));
    s.RestartNoBtn->performClick();

    // The general block: the bytes read, the name cut to 15 characters, and the word at 92.
    s.UDS_ServerNameTextField->setStringValue("ABCDEFGHIJKLMNOP");
    s.configGeneralFlag = 1;
    auto general = s.GeneralBlock();
    std::array<std::uint8_t, 96> expected{};
    std::copy_n(s.general.begin(), 92, expected.begin());
    // The name takes bytes 52 to 67, zero-padded, so the cut 15-character name always leaves byte
    // 67 zero.
    std::fill(expected.begin() + 52, expected.begin() + 68, 0);
    const std::string cut = "ABCDEFGHIJKLMNO";
    std::copy(cut.begin(), cut.end(), expected.begin() + 52);
    EXPECT_EQ(general, expected);
    s.configGeneralFlag = 0;
    general = s.GeneralBlock();
    // Byte 92 is 1 when configGeneralFlag is 0 and stays 0 when only the name is written.
    expected[92] = 1;
    EXPECT_EQ(general, expected);
    EXPECT_EQ(std::string(expected.begin() + 68, expected.begin() + 77), "WORKGROUP");
}

TEST(ConfigClient, AReplyCountsOnlyFromTheServerWithTheRightLengthAndEcho) {
    protocol::ConfigRequest request;
    request.serverId = {'7', '7', '0', '0', '1', '0'};
    request.opcode = protocol::ConfigOpcode::REQUEST_ID_GENERAL;
    request.mode = protocol::ConfigMode::Get;
    request.senderMac = {2, 0, 0, 0, 0, 1};
    const auto reply = [&](std::size_t dataLength, auto change) {
        // Each datagram starts as the exact echo of the request and the lambda then spoils one
        // field, so every refused row differs from the accepted one in one way only.
        protocol::ConfigReply header = protocol::EchoOf(request, 0);
        change(header);
        return protocol::EncodeConfigReply(header, std::vector<std::uint8_t>(dataLength, 0x41));
    };
    const auto same = [](protocol::ConfigReply&) {};
    const auto from = [](const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    };
    struct Case {
        const char* label;
        std::vector<std::uint8_t> datagram;
        sockaddr_in source;
        bool counts;
    };
    const Case cases[] = {
        {"the reply", reply(92, same), from("10.77.0.10", 7443), true},
        {"another host", reply(92, same), from("10.77.0.19", 7443), false},
        {"another port", reply(92, same), from("10.77.0.10", 7444), false},
        {"short block", reply(91, same), from("10.77.0.10", 7443), false},
        {"whole block", reply(220, same), from("10.77.0.10", 7443), false},
        {"other identity", reply(92, [](auto& h) { h.serverId[5] = '1'; }), from("10.77.0.10", 7443), false},
        {"other opcode", reply(92, [](auto& h) { h.opcode = protocol::ConfigOpcode::REQUEST_ID_TCPIP; }),
         from("10.77.0.10", 7443), false},
        {"a set's answer", reply(92, [](auto& h) { h.mode = protocol::ConfigMode::Set; }),
         from("10.77.0.10", 7443), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplyCounts(request, c.source, "10.77.0.10", c.datagram, 114), c.counts) << c.label;
    }
}

TEST(ConfigClient, EachReadWaitsTheSmallerOfTheReceiveTimeOutAndTheTimeLeft) {
    struct Case {
        std::uint64_t start, now;
        int limit, recvTimeout;
        std::int64_t wait;
    };
    // Limits and receive time-outs are in seconds and clock values in milliseconds; the wait is
    // the smaller of the receive time-out and limit minus elapsed time, never below zero, so start
    // 1000, now 5000, limit 5 leaves 5000 − 4000 = 1000 ms.
    const Case cases[] = {
        {1000, 1000, 5, 5, 5000},  // the first read of a login
        {1000, 5000, 5, 5, 1000},  // the login took 4 of the 5 s: the next reads share the last one
        {1000, 6000, 5, 5, 0},     // the limit has passed
        {1000, 7000, 5, 5, 0},
        {0, 0, 10, 5, 5000},  // a TCP/IP write: each read still ends after the receive time-out
        {0, 8000, 10, 5, 2000},
        {0, 0, 5, 10, 5000},  // a slow model's receive time-out beyond a general write's limit
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadWaitMs(c.start, c.limit, c.now, c.recvTimeout), c.wait)
            << c.start << " " << c.now << " " << c.limit << " " << c.recvTimeout;
    }
}

TEST(ConfigClient, TheModelsDecideTheTimeOuts) {
    struct Case {
        const char* model;
        const char* firmware;
        int recv, restart;
    };
    // SIM-SLOW4 and SIM-SLOW4W get 10 and 90 s whatever the firmware, while SIM-SLOW4X and lower
    // case "sim-slow4" fall back to 5 and 30; SIM-DUAL2 gets 10 and 50 only with firmware 2.0.1
    // here, and 5 and 30 with 1.9 or none.
    const Case cases[] = {
        {"SIM-SLOW4", "1.0.0", 10, 90}, {"SIM-SLOW4W", "3.1", 10, 90}, {"SIM-DUAL2", "2.0.1", 10, 50},
        {"SIM-DUAL2", "1.9", 5, 30},    {"SIM-DUAL2", "", 5, 30},      {"sim-slow4", "1.0", 5, 30},
        {"SIM-SLOW4X", "1.0", 5, 30},   {"SIM-USB4", "2.0", 5, 30},
    };
    for (const Case& c : cases) {
        const ModelTimeouts t = TimeoutsForModel(c.model, c.firmware);
        EXPECT_EQ(t.RecvTimeout, c.recv) << c.model << " " << c.firmware;
        EXPECT_EQ(t.RestartTimeout, c.restart) << c.model << " " << c.firmware;
    }
}

TEST(WebPage, OnlyHttpAddressesOfPlainCharactersAreOpened) {
    std::vector<std::string> opened;
    // The recording opener stands in for the browser, so the final check sees exactly which
    // addresses were passed on.
    SetWebOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // Only http and https addresses open; a space, a leading dash, a double quote, or the file and
    // javascript schemes make OpenWebAddress return false without calling the opener.
    const std::pair<const char*, bool> cases[] = {
        {"http://10.77.0.10", true},    {"https://10.77.0.10/x", true}, {"file:///etc/passwd", false},
        {"http://10.0.0.1 --x", false}, {"-http://a", false},           {"http://a\"b", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& [url, open] : cases) {
        EXPECT_EQ(OpenWebAddress(url), open) << url;
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"http://10.77.0.10", "https://10.77.0.10/x"}));
    // The opener is cleared here as well as in TearDown, so the lambda's reference to the local
    // vector cannot outlive the test.
    SetWebOpener({});
}

}  // namespace
}  // namespace config_test
