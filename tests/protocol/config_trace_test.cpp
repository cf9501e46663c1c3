// Trace lines and test printers of configuration messages: what they show, and that login texts and wireless
// keys never appear in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/config.h"
#include "protocol/config_blocks.h"

using namespace protocol;

namespace {

// Each test searches its trace or printer output for these texts, so they must differ from
// anything the lines may legitimately show, such as the server id ABCDEF or an opcode name.
constexpr const char* kUser = "opsadmin";
constexpr const char* kPassword = "Sesame#42";
constexpr const char* kWpaKey = "CorrectHorse-77";
constexpr const char* kWepKey = "WepKey-13chr";

// The server id and sender address set here appear in the expected trace of the first test, while
// the user name and password must not.
ConfigRequest Login() {
    ConfigRequest r;
    r.serverId = {'A', 'B', 'C', 'D', 'E', 'F'};
    r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    r.senderMac = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
    SetText(r.userName, kUser);
    SetText(r.password, kPassword);
    return r;
}

// A WPA key and a WEP key in slot 1; the SSID is set too, so the wireless test can also keep the
// network name out of the trace.
WirelessSettings Wireless() {
    WirelessSettings w;
    SetText(w.ssid, "lab-net");
    SetText(w.wpaKey, kWpaKey);
    SetText(w.wepKeys[1], kWepKey);
    return w;
}

// The secret as text and as hex in the two spellings a dump could use.
void ExpectNoSecret(const std::string& line, const std::string& secret) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    std::string spaced;
    std::string packed;
    char buf[4];
    // Only the first four bytes, or all of a shorter secret, are spelled out, so a dump that shows
    // just the start of a field is still caught; for kUser the spellings are "6f 70 73 61" and
    // "6f707361".
    for (std::size_t i = 0; i < 4 && i < secret.size(); ++i) {
        // The cast stops bytes of 0x80 and above from being sign-extended, so each prints as
        // exactly two lowercase digits and fits buf with its terminator.
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(secret[i]));
        spaced += (i ? " " : "") + std::string(buf);
        packed += buf;
    }
    EXPECT_EQ(line.find(spaced), std::string::npos) << line;
    EXPECT_EQ(line.find(packed), std::string::npos) << line;
}

}  // namespace

TEST(ConfigTrace, RequestLineShowsHeaderFieldsButNotTheLogin) {
    const auto bytes = EncodeConfigRequest(Login());
    const std::string line = DescribeConfigRequest(bytes);
    // The line gives the header length 52 plus a block length of 0, the opcode as number and name,
    // the default mode get and the sender address, and nothing of the login texts.
    EXPECT_EQ(line,
              "ConfigRequest 52+0 bytes server=ABCDEF opcode=1 REQUEST_ID_USER_PASSWORD mode=get "
              "sender=02:00:00:77:00:01");
    ExpectNoSecret(line, kUser);
    ExpectNoSecret(line, kPassword);
}

TEST(ConfigTrace, WirelessSetShowsItsLengthOnly) {
    ConfigRequest r = Login();
    r.opcode = ConfigOpcode::REQUEST_ID_WIRELESS;
    r.mode = ConfigMode::Set;
    const auto block = EncodeWirelessSettings(Wireless());
    const std::string line = DescribeConfigRequest(EncodeConfigRequest(r, block));
    // With a 468-byte wireless block appended, the line reports the two lengths but none of the
    // block's contents.
    EXPECT_NE(line.find("52+468 bytes"), std::string::npos) << line;
    EXPECT_NE(line.find("REQUEST_ID_WIRELESS mode=set"), std::string::npos) << line;
    for (const char* secret : {kUser, kPassword, kWpaKey, kWepKey, "lab-net"}) {
        ExpectNoSecret(line, secret);
    }
}

TEST(ConfigTrace, ReplyLineShowsStatusAndLengths) {
    ConfigReply reply = EchoOf(Login(), kLoginStatusAlreadyLoggedIn);
    EXPECT_EQ(DescribeConfigReply(EncodeConfigReply(reply)),
              "ConfigReply 22+0 bytes server=ABCDEF opcode=1 REQUEST_ID_USER_PASSWORD mode=get status=80");
    reply.opcode = ConfigOpcode::REQUEST_ID_WIRELESS;
    const auto block = EncodeWirelessSettings(Wireless());
    const std::string line = DescribeConfigReply(EncodeConfigReply(reply, block));
    EXPECT_NE(line.find("22+468 bytes"), std::string::npos) << line;
    ExpectNoSecret(line, kWpaKey);
    ExpectNoSecret(line, kWepKey);
}

TEST(ConfigTrace, OddFieldsAreShownSafely) {
    ConfigReply reply;
    // Zero, newline, 0xff and backslash bytes come out as \xNN escapes in the expected line, so
    // the line stays on one line and a backslash in the id cannot pass for the start of an escape.
    reply.serverId = {'A', 0, '\n', 'B', 0xff, '\\'};
    reply.opcode = static_cast<ConfigOpcode>(77);
    reply.mode = static_cast<ConfigMode>(9);
    reply.status = -1;
    EXPECT_EQ(DescribeConfigReply(EncodeConfigReply(reply)),
              "ConfigReply 22+0 bytes server=A\\x00\\x0aB\\xff\\x5c opcode=77 mode=9 status=-1");
    // Ten bytes are fewer than either header, so each describer reports just the length and marks
    // it short.
    const std::vector<std::uint8_t> scrap(10, 0x41);
    EXPECT_EQ(DescribeConfigRequest(scrap), "ConfigRequest 10 bytes (short)");
    EXPECT_EQ(DescribeConfigReply(scrap), "ConfigReply 10 bytes (short)");
}

TEST(ConfigTrace, TestPrintersRedactTheSameWay) {
    const std::string request = ::testing::PrintToString(Login());
    EXPECT_NE(request.find("REQUEST_ID_USER_PASSWORD"), std::string::npos) << request;
    ExpectNoSecret(request, kUser);
    ExpectNoSecret(request, kPassword);
    const std::string wireless = ::testing::PrintToString(Wireless());
    ExpectNoSecret(wireless, kWpaKey);
    ExpectNoSecret(wireless, kWepKey);
}
