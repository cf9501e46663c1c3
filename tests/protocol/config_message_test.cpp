// Configuration request and reply headers: their bytes, the server identity, the lengths that follow from an
// opcode, and the check a server runs on a request.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/config.h"
#include "test_support/hex.h"

using namespace protocol;
using test_support::FromHex;
using test_support::Hex;

namespace {

// Bytes are (i * 7 + seed) % 255 + 1, so they always lie in 1..255; for example, seed 9 gives 10
// at i = 0. The seed lets each test use a different byte sequence.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) {
        v[i] = static_cast<std::uint8_t>((i * 7 + seed) % 255 + 1);
    }
    return v;
}

// The serverId is the ASCII 'A' to 'F', which is 41 to 46 in the encoded bytes. Other tests start
// from this request and change only its opcode and mode.
ConfigRequest LoginRequest() {
    ConfigRequest r;
    r.serverId = {'A', 'B', 'C', 'D', 'E', 'F'};
    r.opcode = ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    r.mode = ConfigMode::Get;
    r.senderMac = {0x02, 0x00, 0x00, 0x77, 0x00, 0x01};
    SetText(r.userName, "admin");
    SetText(r.password, "Sesame#42");
    return r;
}

}  // namespace

// The request header is 52 bytes: serverId at 0..5, opcode as a little-endian word at 6, mode at
// 10 (Get is 0), senderMac at 14..19, userName at 20..35 and password at 36..51. Both texts are
// zero-padded to 16 bytes.
TEST(ConfigRequestHeader, LoginFieldsSitAtTheirOffsets) {
    const auto bytes = EncodeConfigRequest(LoginRequest());
    EXPECT_EQ(Hex(bytes), Hex(FromHex("41 42 43 44 45 46"                                // server id
                                      "01 00 00 00"                                      // opcode 1
                                      "00 00 00 00"                                      // get
                                      "02 00 00 77 00 01"                                // sender MAC
                                      "61 64 6d 69 6e 00 00 00 00 00 00 00 00 00 00 00"  // user name
                                      "53 65 73 61 6d 65 23 34 32 00 00 00 00 00 00 00"  // password
                                      )));
    const auto decoded = DecodeConfigRequest(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == LoginRequest());
}

// A 20-character name keeps only its first 16 bytes, a to p, filling 20..35 with no zero after
// them. An empty password leaves 36..51 all zero.
TEST(ConfigRequestHeader, LoginTextsAreCutAtSixteenBytesWithoutTerminator) {
    ConfigRequest r = LoginRequest();
    SetText(r.userName, "abcdefghijklmnopqrst");
    SetText(r.password, "");
    const auto bytes = EncodeConfigRequest(r);
    EXPECT_EQ(Hex(std::span(bytes).subspan(20, 16)),
              Hex(FromHex("61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70")));
    EXPECT_EQ(Hex(std::span(bytes).subspan(36, 16)), Hex(std::vector<std::uint8_t>(16, 0)));
}

// 32 00 00 00 at offset 6 is opcode 50 and 01 00 00 00 at 10 is Set. The datagram is the 52-byte
// header plus the 220-byte block, 272 in all. The unset login texts are zero, and
// ConfigRequestData returns the bytes after offset 52.
TEST(ConfigRequestHeader, SetCarriesItsBlockRightBehindTheHeader) {
    ConfigRequest r;
    r.serverId = {'0', 'A', '0', 'B', '0', 'C'};
    r.opcode = ConfigOpcode::REQUEST_ID_GENERAL_EXT;
    r.mode = ConfigMode::Set;
    r.senderMac = {0x02, 0x00, 0x00, 0x78, 0x00, 0x02};
    const auto block = Pattern(220, 3);
    const auto datagram = EncodeConfigRequest(r, block);
    ASSERT_EQ(datagram.size(), 272u);
    EXPECT_EQ(Hex(std::span(datagram).first(20)), Hex(FromHex("30 41 30 42 30 43 32 00 00 00 01 00 00 00"
                                                              "02 00 00 78 00 02")));
    EXPECT_EQ(Hex(std::span(datagram).subspan(20, 32)), Hex(std::vector<std::uint8_t>(32, 0)));
    EXPECT_EQ(Hex(ConfigRequestData(datagram)), Hex(block));
    const auto decoded = DecodeConfigRequest(datagram);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == r);
}

// Any 52 bytes, including non-zero bytes in the text fields, decode and re-encode unchanged. 51
// bytes are refused by the decoder and give an empty data view.
TEST(ConfigRequestHeader, EveryByteRoundTripsAndShortDatagramsAreRefused) {
    const auto any = Pattern(52, 9);
    const auto decoded = DecodeConfigRequest(any);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(Hex(EncodeConfigRequest(*decoded)), Hex(any));
    EXPECT_FALSE(DecodeConfigRequest(std::span(any).first(51)).has_value());
    EXPECT_TRUE(ConfigRequestData(std::span(any).first(51)).empty());
}

// The reply header is 22 bytes: serverId at 0..5, opcode at 6 (REQUEST_ID_TCPIP encodes as 4),
// mode at 10, status at 14 (80 = 0x50), and four unused bytes at 18..21 that are kept as given.
TEST(ConfigReplyHeader, FieldsSitAtTheirOffsets) {
    ConfigReply r;
    r.serverId = {'A', 'B', 'C', 'D', 'E', 'F'};
    r.opcode = ConfigOpcode::REQUEST_ID_TCPIP;
    r.mode = ConfigMode::Get;
    r.status = 80;
    r.unused = {0xde, 0xad, 0xbe, 0xef};
    const auto bytes = EncodeConfigReply(r);
    EXPECT_EQ(Hex(bytes), Hex(FromHex("41 42 43 44 45 46 04 00 00 00 00 00 00 00 50 00 00 00 de ad be ef")));
    const auto decoded = DecodeConfigReply(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, r);
}

// Bytes 14..17 set to ff make the signed status word -1. Re-encoding the header with the 32 bytes
// after offset 22 must reproduce all 54 bytes. 21 bytes are refused.
TEST(ConfigReplyHeader, NegativeStatusAndEveryByteRoundTrip) {
    auto any = Pattern(22 + 32, 5);
    any[14] = 0xff;
    any[15] = 0xff;
    any[16] = 0xff;
    any[17] = 0xff;
    const auto decoded = DecodeConfigReply(any);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->status, -1);
    EXPECT_EQ(Hex(EncodeConfigReply(*decoded, ConfigReplyData(any))), Hex(any));
    EXPECT_EQ(ConfigReplyData(any).size(), 32u);
    EXPECT_FALSE(DecodeConfigReply(std::span(any).first(21)).has_value());
}

TEST(ConfigReplyHeader, EchoKeepsIdentityOpcodeAndModeOfTheRequest) {
    // The echo takes identity, opcode 1 and Get from the request. Its status,
    // kLoginStatusAlreadyLoggedIn, encodes here as 50 00 00 00, and the unused bytes stay zero.
    const ConfigReply echo = EchoOf(LoginRequest(), kLoginStatusAlreadyLoggedIn);
    EXPECT_EQ(Hex(EncodeConfigReply(echo)),
              Hex(FromHex("41 42 43 44 45 46 01 00 00 00 00 00 00 00 50 00 00 00 00 00 00 00")));
}

// Each of the last three MAC bytes becomes two upper-case hex digits, and the first three bytes
// play no part. For example, 0x0a gives '0' 'A' and 0x9c gives '9' 'C'.
TEST(ServerIdentity, IsTheUpperCaseHexOfTheLastThreeMacBytes) {
    EXPECT_EQ(MakeServerIdentify({0x00, 0x11, 0x22, 0xab, 0xcd, 0xef}),
              (ServerIdentify{'A', 'B', 'C', 'D', 'E', 'F'}));
    EXPECT_EQ(MakeServerIdentify({0xff, 0xff, 0xff, 0x0a, 0x00, 0x9c}),
              (ServerIdentify{'0', 'A', '0', '0', '9', 'C'}));
}

// Bytes after a zero byte still count, so identities are not compared as C strings. Two all-zero
// identities do not match each other. A single non-zero final byte is enough for IsZeroIdentity to
// say false.
TEST(ServerIdentity, AllSixBytesDecideAndAZeroIdentityMatchesNothing) {
    const ServerIdentify id{'A', 'B', 'C', 0, 'X', 'Y'};
    EXPECT_TRUE(SameServer(id, id));
    EXPECT_FALSE(SameServer(id, {'A', 'B', 'C', 0, 'Q', 'Q'}));
    EXPECT_FALSE(SameServer({}, {}));
    EXPECT_TRUE(IsZeroIdentity({}));
    EXPECT_FALSE(IsZeroIdentity({0, 0, 0, 0, 0, 1}));
}

// Every Get request is the bare 52-byte header. A Set request is 52 plus its block: 272 = 52 +
// 220, 148 = 52 + 96 and 520 = 52 + 468. A Set reply is the bare 22-byte header, while a Get reply
// is 22 plus a block, for example 242 = 22 + 220 or 870 = 22 + 848. The Mac column uses 114 = 22 +
// 92 and 54 = 22 + 32, or none. Opcodes 7 and 0, and mode 2, give none in every column.
TEST(ConfigFraming, LengthsFollowFromOpcodeAndMode) {
    struct Case {
        std::uint32_t opcode;
        ConfigMode mode;
        std::optional<std::size_t> request, reply, macReply;
    };
    const auto Get = ConfigMode::Get;
    const auto Set = ConfigMode::Set;
    const std::optional<std::size_t> none;
    const Case cases[] = {
        {1, Get, 52, 22, 22},       {2, Get, 52, 242, 114},
        {2, Set, 272, 22, 22},      {50, Set, 272, 22, none},
        {3, Get, 52, 870, none},    {4, Get, 52, 118, 54},
        {4, Set, 148, 22, 22},      {51, Set, 148, 22, none},
        {5, Get, 52, 118, none},    {6, Get, 52, 222, none},
        {48, Get, 52, 222, none},   {19, Get, 52, 490, none},
        {19, Set, 520, 22, 22},     {7, Get, none, none, none},
        {0, Get, none, none, none}, {2, static_cast<ConfigMode>(2), none, none, none},
    };
    for (const Case& c : cases) {
        const auto op = static_cast<ConfigOpcode>(c.opcode);
        SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " mode " +
                     std::to_string(static_cast<std::uint32_t>(c.mode)));
        EXPECT_EQ(ExpectedRequestLength(op, c.mode), c.request);
        EXPECT_EQ(ExpectedReplyLength(op, c.mode), c.reply);
        EXPECT_EQ(MacExpectedReplyLength(op, c.mode), c.macReply);
    }
}

// Get must carry no data. General Set takes 220 or 96 bytes but not 100, while extended general
// (50) refuses 96. Tcp/ip (4) takes 32, extended tcp/ip (51) takes 96, and wireless (19) takes 368
// or 468.
TEST(ConfigRequestCheck, RefusesWhatNoClientSends) {
    struct Case {
        const char* what;
        std::uint32_t opcode;
        std::uint32_t mode;
        std::size_t dataLength;
        std::size_t headerLength;
        ConfigRequestCheck expected;
    };
    const Case cases[] = {
        {"login", 1, 0, 0, 52, ConfigRequestCheck::Accepted},
        {"get with data", 2, 0, 1, 52, ConfigRequestCheck::BadLength},
        {"general set, whole block", 2, 1, 220, 52, ConfigRequestCheck::Accepted},
        {"general set, mac client's 96 bytes", 2, 1, 96, 52, ConfigRequestCheck::Accepted},
        {"general set, odd length", 2, 1, 100, 52, ConfigRequestCheck::BadLength},
        {"extended general set, 96 bytes", 50, 1, 96, 52, ConfigRequestCheck::BadLength},
        {"tcp/ip set, mac client's 32 bytes", 4, 1, 32, 52, ConfigRequestCheck::Accepted},
        {"extended tcp/ip set, whole block", 51, 1, 96, 52, ConfigRequestCheck::Accepted},
        {"wireless set, mac client's 368 bytes", 19, 1, 368, 52, ConfigRequestCheck::Accepted},
        {"wireless set, whole block", 19, 1, 468, 52, ConfigRequestCheck::Accepted},
        {"unknown opcode", 7, 0, 0, 52, ConfigRequestCheck::UnknownOpcode},
        {"mode 2", 2, 2, 0, 52, ConfigRequestCheck::BadMode},
        {"51 bytes", 1, 0, 0, 51, ConfigRequestCheck::TooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigRequest r = LoginRequest();
        r.opcode = static_cast<ConfigOpcode>(c.opcode);
        r.mode = static_cast<ConfigMode>(c.mode);
        // dataLength bytes of 0x42 follow the header. The resize then trims to headerLength +
        // dataLength, so a headerLength of 51 with no data cuts the header one byte short.
        auto datagram = EncodeConfigRequest(r, std::vector<std::uint8_t>(c.dataLength, 0x42));
        datagram.resize(c.headerLength + c.dataLength);
        EXPECT_EQ(ConfigRequestCheckName(CheckConfigRequest(datagram)), ConfigRequestCheckName(c.expected));
    }
}
