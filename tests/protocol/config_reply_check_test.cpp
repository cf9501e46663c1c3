// Which datagrams count as the reply to a configuration request, what an accepted one writes into a block
// shorter or longer than its data, and that a refused one writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/config.h"
#include "protocol/discovery.h"
#include "test_support/hex.h"

using namespace protocol;
using test_support::FromHex;
using test_support::Hex;

namespace {

// Bytes are i % 250 + 1, so they lie in 1..250 and are never zero, which keeps zero-filling past
// the data visible. The sequence repeats every 250 bytes.
std::vector<std::uint8_t> Data(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) {
        v[i] = static_cast<std::uint8_t>(i % 250 + 1);
    }
    return v;
}

ConfigRequest GeneralGet() {
    ConfigRequest r;
    r.serverId = {'A', 'B', 'C', 'D', 'E', 'F'};
    r.opcode = ConfigOpcode::REQUEST_ID_GENERAL;
    r.mode = ConfigMode::Get;
    r.senderMac = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
    return r;
}

ConfigRequest GeneralSet() {
    ConfigRequest r = GeneralGet();
    r.mode = ConfigMode::Set;
    return r;
}

// Builds what the server addressed by r would send: EchoOf copies its identity, opcode and mode
// with the given status, and dataLength bytes of Data follow the header.
std::vector<std::uint8_t> Answer(const ConfigRequest& r, std::size_t dataLength, std::int32_t status = 0) {
    return EncodeConfigReply(EchoOf(r, status), Data(dataLength));
}

// Overwrites the first six bytes, where serverId sits in both the request and the reply header.
std::vector<std::uint8_t> WithIdentity(std::vector<std::uint8_t> d, const ServerIdentify& id) {
    std::copy(id.begin(), id.end(), d.begin());
    return d;
}

// In a reply header, offset 6 is the opcode word and offset 10 the mode word.
std::vector<std::uint8_t> WithWord(std::vector<std::uint8_t> d, std::size_t offset, std::uint32_t value) {
    PutLE32(d, offset, value);
    return d;
}

std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> d, std::size_t size) {
    d.resize(size);
    return d;
}

ConfigRequest WithoutIdentity(ConfigRequest r) {
    r.serverId = {};
    return r;
}

// capacity is the block length handed to AcceptConfigReply in the refusal test. It is 0 where the
// request, a login or a Set, expects no block back.
struct Case {
    std::string what;
    ConfigRequest request;
    std::vector<std::uint8_t> reply;
    std::size_t capacity;
    ConfigReplyCheck expected;
};

std::vector<Case> Cases() {
    const ConfigRequest get = GeneralGet();
    const ConfigRequest login = [] {
        ConfigRequest r = GeneralGet();
        r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
        return r;
    }();
    // This discovery reply carries the request's own serverId, yet the expected result is
    // WrongServer, not acceptance.
    DiscoveryReply discovery;
    SetText(discovery.tag, kReplyTag);
    discovery.serverId = get.serverId;
    const auto discoveryBytes = EncodeReply(discovery);

    // Replies from the addressed server are accepted at any data length, including 0, 92 and 221
    // against a 220-byte block. A looped-back Get is LooksLikeRequest but a looped-back Set is
    // OwnRequest. A zero identity only in the reply is WrongServer, while zero on both sides is
    // NoIdentity.
    return {
        {"whole block", get, Answer(get, 220), 220, ConfigReplyCheck::Accepted},
        {"92-byte block into 220", get, Answer(get, 92), 220, ConfigReplyCheck::Accepted},
        {"header only", get, Answer(get, 0), 220, ConfigReplyCheck::Accepted},
        {"login answer", login, Answer(login, 0, 1), 0, ConfigReplyCheck::Accepted},
        {"empty", get, {}, 220, ConfigReplyCheck::TooShort},
        {"21 bytes", get, Truncated(Answer(get, 0), 21), 220, ConfigReplyCheck::TooShort},
        {"our own get looped back", get, EncodeConfigRequest(get, {}), 220,
         ConfigReplyCheck::LooksLikeRequest},
        {"our own set looped back", GeneralSet(), EncodeConfigRequest(GeneralSet(), Data(96)), 0,
         ConfigReplyCheck::OwnRequest},
        {"another server", get, WithIdentity(Answer(get, 220), {'A', 'B', 'C', 'D', 'E', 'E'}), 220,
         ConfigReplyCheck::WrongServer},
        {"zeroed identity in the reply", get, WithIdentity(Answer(get, 220), {}), 220,
         ConfigReplyCheck::WrongServer},
        {"zeroed identity on both sides", WithoutIdentity(get), Answer(WithoutIdentity(get), 220), 220,
         ConfigReplyCheck::NoIdentity},
        {"discovery reply", get, std::vector<std::uint8_t>(discoveryBytes.begin(), discoveryBytes.end()), 220,
         ConfigReplyCheck::WrongServer},
        {"wrong opcode", get, WithWord(Answer(get, 220), 6, 4), 220, ConfigReplyCheck::WrongOpcode},
        {"answer to the extended opcode", get, WithWord(Answer(get, 220), 6, 50), 220,
         ConfigReplyCheck::WrongOpcode},
        {"wrong mode", get, WithWord(Answer(get, 220), 10, 1), 220, ConfigReplyCheck::WrongMode},
        {"data one byte longer than the block", get, Answer(get, 221), 220, ConfigReplyCheck::Accepted},
        {"login answer with data", login, Answer(login, 4), 0, ConfigReplyCheck::Accepted},
    };
}

}  // namespace

TEST(ConfigReplyCheck, AcceptsOnlyTheAddressedServersAnswerWhateverItsLength) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigReplyCheckName(CheckConfigReply(c.request, c.reply)),
                  ConfigReplyCheckName(c.expected));
    }
}

// The bytes after the zero must match too, so 'Q' 'Q' against 'X' 'Y' is another server.
TEST(ConfigReplyCheck, IdentitiesDifferingAfterAZeroByteAreDifferentServers) {
    ConfigRequest r = GeneralGet();
    r.serverId = {'A', 'B', 'C', 0, 'X', 'Y'};
    EXPECT_EQ(CheckConfigReply(r, Answer(r, 0)), ConfigReplyCheck::Accepted);
    EXPECT_EQ(CheckConfigReply(r, WithIdentity(Answer(r, 0), {'A', 'B', 'C', 0, 'Q', 'Q'})),
              ConfigReplyCheck::WrongServer);
}

// A zeroed senderMac in the request does not stop the reply from being accepted.
TEST(ConfigReplyCheck, ARequestWithoutSenderMacStillTakesASuccessReply) {
    ConfigRequest r = GeneralGet();
    r.senderMac = {};
    EXPECT_EQ(CheckConfigReply(r, Answer(r, 92)), ConfigReplyCheck::Accepted);
}

// Each refused case starts with status 12345 and a block filled with 0xee. Both must be unchanged
// afterwards, so AcceptConfigReply writes nothing unless it accepts.
TEST(ConfigReplyCheck, RefusedRepliesWriteNothing) {
    for (const Case& c : Cases()) {
        if (c.expected == ConfigReplyCheck::Accepted) {
            continue;
        }
        SCOPED_TRACE(c.what);
        ConfigReply header;
        header.status = 12345;
        const ConfigReply before = header;
        std::vector<std::uint8_t> block(c.capacity, 0xee);
        EXPECT_EQ(AcceptConfigReply(c.request, c.reply, header, block), c.expected);
        EXPECT_EQ(header, before);
        EXPECT_EQ(Hex(block), Hex(std::vector<std::uint8_t>(c.capacity, 0xee)));
    }
}

// The 92 data bytes land at the front of the block, and the remaining 128 bytes are zeroed over
// the 0xee fill. The header becomes the echo with status 0.
TEST(ConfigReplyCheck, AcceptedShortBlockIsZeroFilledPastItsEnd) {
    const ConfigRequest r = GeneralGet();
    ConfigReply header;
    std::vector<std::uint8_t> block(220, 0xee);
    ASSERT_EQ(AcceptConfigReply(r, Answer(r, 92, 0), header, block), ConfigReplyCheck::Accepted);
    EXPECT_EQ(header, EchoOf(r, 0));
    std::vector<std::uint8_t> expected = Data(92);
    expected.resize(220, 0);
    EXPECT_EQ(Hex(block), Hex(expected));
}

// A server whose blocks grew: the block takes what it knows of the data, and the rest is not read.
TEST(ConfigReplyCheck, AcceptedLongerDataFillsTheBlockAndTheRestIsLeft) {
    const ConfigRequest r = GeneralGet();
    ConfigReply header;
    std::vector<std::uint8_t> block(220, 0xee);
    // Only the first 220 of the 300 data bytes are copied, and the block is not grown.
    ASSERT_EQ(AcceptConfigReply(r, Answer(r, 300, 0), header, block), ConfigReplyCheck::Accepted);
    EXPECT_EQ(header, EchoOf(r, 0));
    std::vector<std::uint8_t> expected = Data(300);
    expected.resize(220);
    EXPECT_EQ(Hex(block), Hex(expected));

    ConfigRequest login = GeneralGet();
    login.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    ConfigReply loginHeader;
    // A login reply with 8 data bytes and an empty block is still accepted, and the refusal status
    // arrives in the header.
    ASSERT_EQ(AcceptConfigReply(login, Answer(login, 8, kLoginStatusBadNameOrPassword), loginHeader, {}),
              ConfigReplyCheck::Accepted);
    EXPECT_EQ(loginHeader.status, kLoginStatusBadNameOrPassword);
}

// Every status tried, including 7 and -1, is accepted and copied to the header. A status is never
// turned into a refusal by the check.
TEST(ConfigReplyCheck, LoginStatusesAreAnswersNotRefusals) {
    ConfigRequest r = GeneralGet();
    r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    for (const std::int32_t status :
         {kConfigStatusSuccess, kLoginStatusBadNameOrPassword, kLoginStatusAlreadyLoggedIn, 7, -1}) {
        SCOPED_TRACE(status);
        ConfigReply header;
        EXPECT_EQ(AcceptConfigReply(r, Answer(r, 0, status), header, {}), ConfigReplyCheck::Accepted);
        EXPECT_EQ(header.status, status);
    }
}

TEST(ConfigReplyCheck, TheLengthsTheMacClientWaitsForAreRepliesItAccepts) {
    // The Mac client waits for exactly these lengths; each must also pass the check.
    ConfigRequest general = GeneralGet();
    ConfigRequest tcpip = GeneralGet();
    tcpip.opcode = ConfigOpcode::REQUEST_ID_TCPIP;
    const auto generalReply = Answer(general, 92);
    const auto tcpipReply = Answer(tcpip, 32);
    // 92 data bytes give 22 + 92 = 114 and 32 give 22 + 32 = 54, the Mac lengths for general and
    // tcp/ip Get.
    EXPECT_EQ(generalReply.size(), MacExpectedReplyLength(general.opcode, ConfigMode::Get));
    EXPECT_EQ(tcpipReply.size(), MacExpectedReplyLength(tcpip.opcode, ConfigMode::Get));
    EXPECT_EQ(CheckConfigReply(general, generalReply), ConfigReplyCheck::Accepted);
    EXPECT_EQ(CheckConfigReply(tcpip, tcpipReply), ConfigReplyCheck::Accepted);
    // A whole block is no reply the Mac client waits for: its length alone says so.
    EXPECT_NE(Answer(general, 220).size(), MacExpectedReplyLength(general.opcode, ConfigMode::Get));
}
