// The bus connection's messages byte for byte in both directions, and what the one decoder refuses.

#include "protocol/bus.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/hex.h"

using namespace protocol;
using test_support::Cat;
using test_support::FromHex;
using test_support::Hex;
using test_support::LE32;

namespace {

// Wraps a string as a text whose announced length is 0. The encoders still write the length of the
// bytes themselves: the claimed case below goes out with length 7 for its 7-byte name.
BusText Text(std::string s) {
    return BusText{std::move(s), 0};
}

constexpr std::uint32_t kIp10_77_0_1 = 0x01004D0A;  // inet_addr("10.77.0.1")
// Laid out like the constant above it. In the request-to-use notice it appears on the wire as 0a
// 4d 00 02, low byte first.
constexpr std::uint32_t kIp10_77_0_2 = 0x02004D0A;

// These payloads are shared by the cases below, and each appears unchanged right after its length
// field in the expected bytes.
const std::vector<std::uint8_t> kBulkData = {0x01, 0x02, 0x03};
const std::vector<std::uint8_t> kControlData = {0xAA, 0xBB};
const std::vector<std::uint8_t> kFrame1 = {0x11, 0x22, 0x33, 0x44};
const std::vector<std::uint8_t> kFrame2 = {0x55, 0x66};
const std::vector<std::uint8_t> kInData = {0xDE, 0xAD};
// The 18 bytes are copied into the fixed descriptor array of the attach message. On the wire they
// follow the first three bytes of kAttachHex unchanged.
const std::vector<std::uint8_t> kDeviceDescriptor =
    FromHex("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01");
// Nine configuration bytes. On the wire they follow a 16-bit length, written 09 00.
const std::vector<std::uint8_t> kConfiguration = FromHex("09 02 09 00 01 01 00 80 32");

// A two-frame isochronous OUT on endpoint 1 of device 3. frameCount decides how many of the frames
// slots are written, which is why the refusal test sets it to 0 to get BadLength.
UrbIsocOut IsocSample() {
    UrbIsocOut m;
    m.devNO = 3;
    m.endpoint = 1;
    m.nominalFrameSize = 4;
    m.frames[0] = kFrame1;
    m.frames[1] = kFrame2;
    m.frameCount = 2;
    return m;
}

// extraWord is written only under version-5 options. The version-3 case passes 0, and its expected
// bytes end after the serial number.
BusDeviceAttached AttachSample(std::uint32_t extraWord) {
    BusDeviceAttached m;
    m.devNO = 3;
    std::copy(kDeviceDescriptor.begin(), kDeviceDescriptor.end(), m.deviceDescriptor.begin());
    m.configuration = kConfiguration;
    m.manufacturer = Text("ACME");
    m.product = Text("Loop");
    m.serialNumber = Text("0001");
    m.extraWord = extraWord;
    return m;
}

// The layout runs as follows: op 02, device 03, a zero byte, the 18-byte descriptor, a 16-bit
// configuration length 9 and its bytes, then four texts. Each text is a 32-bit little-endian
// length followed by its bytes. The first text, of length 0, is the claimer, which the
// decoded-fields test reads back as empty.
const char* const kAttachHex =
    "02 03 00"
    "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01"
    "09 00 09 02 09 00 01 01 00 80 32"
    "00 00 00 00"
    "04 00 00 00 41 43 4d 45"
    "04 00 00 00 4c 6f 6f 70"
    "04 00 00 00 30 30 30 31";

// One round-trip case: a message, its exact expected bytes in hex, and the wire options given to
// both encoder and decoder. Default options read as a version-3 server with the default piece
// size.
template <class Message>
struct MessageCase {
    const char* name;
    Message message;
    std::string hex;
    BusWireOptions options{};
};

using HostCase = MessageCase<HostBusMessage>;
using ServerCase = MessageCase<ServerBusMessage>;

// URB messages start with 0x80 ORed with the device number (83 for device 3, bf for 63, 80 for 0),
// then a kind byte holding transfer type and endpoint. For example, 0x92 is bulk IN on endpoint 2,
// and its length 131072 goes out as 00 00 02 00. Interrupt and control lengths are 16-bit; bulk
// and isochronous lengths are 32-bit. The isochronous case writes payload size 14, count 2 and
// nominal 4, then each frame as a length and its bytes: 4+4 + 4+2 = 14.
std::vector<HostCase> HostCases() {
    std::vector<HostCase> cases = {
        {"keep alive", BusKeepAlive{}, "00"},
        {"release", BusReleaseDevice{3}, "05 03"},
        {"claim", BusClaimDevice{3}, "06 03 06"},
        {"lock 1200 s type 1", BusLockDevice{3, 1200, 1}, "09 03 b0 04 00 00 01"},
        {"unlock 0 s type 2", BusUnlockDevice{3, 0, 2}, "0a 03 00 00 00 00 02"},
        {"request to use", BusRequestToUse{REQUEST_REQUEST, 3, kIp10_77_0_1}, "0b 01 03 0a 4d 00 01"},
        {"request to use, highest device", BusRequestToUse{REQUEST_CANCEL_EXT, 63, 0},
         "0b 05 3f 00 00 00 00"},
        {"set device master", BusSetDeviceMaster{3, 3600},
         "0c 03 10 0e 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"bulk IN piece", UrbMessage{UrbBulkIn{3, 2, 131072}}, "83 92 00 00 02 00"},
        {"bulk IN endpoint 15", UrbMessage{UrbBulkIn{63, 15, 512}}, "bf 9f 00 02 00 00"},
        {"bulk OUT", UrbMessage{UrbBulkOut{3, 1, kBulkData}}, "83 21 03 00 00 00 01 02 03"},
        {"bulk OUT empty", UrbMessage{UrbBulkOut{0, 1, {}}}, "80 21 00 00 00 00"},
        {"interrupt IN", UrbMessage{UrbInterrupt{3, 0x83, 8}}, "83 b3 08 00"},
        {"interrupt OUT", UrbMessage{UrbInterrupt{3, 0x04, 64}}, "83 34 40 00"},
        {"set configuration", UrbMessage{UrbSetConfiguration{3, 1}}, "83 30 01 00"},
        {"control IN", UrbMessage{UrbControlIn{3, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18}},
         "83 40 80 06 00 01 00 00 12 00 12 00"},
        {"control OUT",
         UrbMessage{UrbControlOut{3, {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00}, kControlData}},
         "83 50 21 09 00 02 00 00 02 00 02 00 aa bb"},
        {"cancel IN", UrbMessage{UrbCancel{3, 0x81}}, "83 c1"},
        {"cancel OUT", UrbMessage{UrbCancel{3, 0x02}}, "83 42"},
        {"isochronous OUT", UrbMessage{IsocSample()},
         "83 51 0e 00 00 00 02 00 00 00 04 00 00 00 04 00 00 00 11 22 33 44 02 00 00 00 55 66"},
        {"set interface", UrbMessage{UrbSetInterface{3, 1, 2}}, "83 60 01 02"},
        {"pipe reset", UrbMessage{UrbPipeReset{3, 0x81}}, "83 70 81"},
        {"pipe reset endpoint 0", UrbMessage{UrbPipeReset{3, 0x00}}, "83 70 00"},
    };
    return cases;
}

// Messages with many fields are built first. Completions are laid out as 0x80|device, the kind
// byte, a 16-bit signed status (-304 as d0 fe), a 32-bit length and then only the data that is
// carried. That is why a stalled OUT completion reports 512 with nothing following.
std::vector<ServerCase> ServerCases() {
    BusSetDeviceMasterResponse masterResponse;
    // Only the first two body bytes are set. The rest stay zero and are written as zeros, 19 bytes
    // with the op.
    masterResponse.body[0] = 3;
    masterResponse.body[1] = 1;
    BusDeviceMasterOwnDevice own;
    own.devNO = 3;
    // Only the last of the rest bytes is set, so the expected bytes show that whole field, ending
    // in 7e.
    own.rest[15] = 0x7E;
    BusCurrentDeviceMaster current;
    current.devNO = 3;
    // The expected bytes put the 32-bit length 4 before a 16-byte zero field, with the text after
    // it.
    current.masterId = Text("ID-1");
    BusDeviceClaimed claimed;
    claimed.devNO = 3;
    claimed.lockType = 2;
    claimed.lockCounter = 1;
    // The name carries its own trailing NUL, so 7 name bytes follow a length of 7. The length
    // comes before the lock type and counter bytes 02 01.
    claimed.claimer = Text(std::string("testpc\0", 7));
    BusRequestToUseNotice notice;
    notice.command = REQUEST_REQUEST;
    notice.devNO = 3;
    notice.requesterIpv4 = kIp10_77_0_2;
    notice.requesterName = Text("otherpc");
    // Only the second attach case uses v5. With it the encoder appends extraWord low byte first,
    // so 0x01020304 goes out as 04 03 02 01.
    BusWireOptions v5;
    v5.version5 = true;
    std::vector<ServerCase> cases = {
        {"attached, version 3", AttachSample(0), kAttachHex},
        {"attached, version 5", AttachSample(0x01020304), std::string(kAttachHex) + "04 03 02 01", v5},
        {"removed", BusDeviceRemoved{3}, "03 03"},
        {"claim response", BusClaimDeviceResponse{0x06, 3, 1}, "06 03 01"},
        {"claim response, other op, Server mode", BusClaimDeviceResponse{0x08, 3, 226}, "08 03 e2"},
        {"release response", BusReleaseDeviceResponse{0x07, 3}, "07 03"},
        {"release response, other op", BusReleaseDeviceResponse{0x0C, 63}, "0c 3f"},
        {"claimed", claimed, "09 03 07 00 00 00 02 01 74 65 73 74 70 63 00"},
        {"released", BusDeviceReleased{3}, "0a 03"},
        {"lock response", BusLockDeviceResponse{{0x03, 0x01}}, "11 03 01"},
        {"unlock response", BusUnlockDeviceResponse{{0x03, 0x01}}, "12 03 01"},
        {"lock status", BusLockStatus{3, 1, 2}, "13 03 01 02"},
        {"request to use", notice, "14 01 03 0a 4d 00 02 07 00 00 00 6f 74 68 65 72 70 63"},
        {"set device master response", masterResponse,
         "15 03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"device master own device", own, "16 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7e"},
        {"current device master", current,
         "17 03 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 49 44 2d 31"},
        {"completion, IN data", UrbCompletion{3, 0x91, 0, 0, kInData}, "83 91 00 00 02 00 00 00 de ad"},
        {"completion, control IN", UrbCompletion{3, 0x90, 0, 0, kInData}, "83 90 00 00 02 00 00 00 de ad"},
        {"completion, OUT done, stalled", UrbCompletion{3, 0x21, -304, 512, {}}, "83 21 d0 fe 00 02 00 00"},
        {"completion, cancelled, empty", UrbCompletion{63, 0x92, -2, 0, {}}, "bf 92 fe ff 00 00 00 00"},
    };
    return cases;
}

// Checks one case in both directions. Encoding must give exactly the expected bytes. Decoding them
// must consume all of them and give the same variant alternative. Encoding the decoded message
// must give the bytes again, which shows whether the decoder kept every field that reaches the
// wire.
template <class Message, class Encode, class Decode>
void CheckCase(const MessageCase<Message>& c, Encode encode, Decode decode) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> expected = FromHex(c.hex);

    std::vector<std::uint8_t> bytes;
    // ASSERT stops this case on a refusal, since the byte comparisons below would mean nothing
    // without output.
    ASSERT_EQ(encode(c.message, bytes, c.options), BusDecodeStatus::Ok);
    EXPECT_EQ(Hex(bytes), Hex(expected));

    Message decoded;
    const BusDecodeResult r = decode(expected, decoded, c.options);
    ASSERT_EQ(r.status, BusDecodeStatus::Ok) << BusDecodeStatusName(r.status);
    EXPECT_EQ(r.size, expected.size());
    // Only the variant index is compared here; the re-encode below checks the fields through their
    // bytes.
    EXPECT_EQ(decoded.index(), c.message.index());
    std::vector<std::uint8_t> again;
    ASSERT_EQ(encode(decoded, again, c.options), BusDecodeStatus::Ok);
    EXPECT_EQ(Hex(again), Hex(expected));

    // Trailing bytes belong to the next message.
    std::vector<std::uint8_t> longer = expected;
    longer.push_back(0x00);
    // One extra zero byte must not change the consumed size. The decoder has to stop at the
    // message's own end even though the next byte is readable.
    EXPECT_EQ(decode(longer, decoded, c.options).size, expected.size());

    // Every cut of the message waits for the rest.
    for (std::size_t n = 0; n < expected.size(); ++n) {
        const BusDecodeResult partial = decode(std::span(expected).first(n), decoded, c.options);
        EXPECT_EQ(partial.status, BusDecodeStatus::NeedMore) << "first " << n << " bytes";
        EXPECT_GE(partial.size, 1u);
        EXPECT_LE(partial.size, expected.size() - n);
    }
}

}  // namespace

// The static_assert keeps this test from building on a big-endian host, where the identities below
// would not hold. EncodeBusWord still writes a word low byte first.
TEST(BusByteOrder, LittleEndianHostChangesNoValueAndBytesGoOutLowFirst) {
    static_assert(std::endian::native == std::endian::little, "these values hold on a little-endian host");
    EXPECT_EQ(byteOrder, 1234);
    EXPECT_EQ(hostToLE32(std::uint32_t{0x12345678}), 0x12345678u);
    // Signed values pass through unchanged as well, including -304, the 16-bit status used in the
    // completion cases.
    EXPECT_EQ(LEToHost32(std::int32_t{-2}), -2);
    EXPECT_EQ(hostToLE16(std::uint16_t{0xBEEF}), 0xBEEFu);
    EXPECT_EQ(LEToHost16(std::int16_t{-304}), -304);
    EXPECT_EQ(Hex(EncodeBusWord(hostToLE32(std::uint32_t{0x12345678}))), "78 56 34 12");
}

TEST(BusMessages, HostToServerByteForByte) {
    // CheckCase's SCOPED_TRACE names whichever case fails inside this loop.
    for (const auto& c : HostCases()) {
        CheckCase(c, EncodeHostMessage, DecodeHostMessage);
    }
}

TEST(BusMessages, ServerToHostByteForByte) {
    for (const auto& c : ServerCases()) {
        CheckCase(c, EncodeServerMessage, DecodeServerMessage);
    }
}

// Reads the fields back one by one, which the round trip only checks through bytes.
TEST(BusMessages, DecodedFieldsOfAttachAndCompletion) {
    BusWireOptions v5;
    v5.version5 = true;
    const auto bytes = FromHex(std::string(kAttachHex) + "04 03 02 01");
    ServerBusMessage m;
    ASSERT_EQ(DecodeServerMessage(bytes, m, v5).status, BusDecodeStatus::Ok);
    const auto& a = std::get<BusDeviceAttached>(m);
    EXPECT_EQ(a.devNO, 3);
    EXPECT_EQ(Hex(a.deviceDescriptor), Hex(kDeviceDescriptor));
    EXPECT_EQ(Hex(a.configuration), Hex(kConfiguration));
    EXPECT_EQ(a.claimer.bytes, "");
    EXPECT_EQ(a.manufacturer.bytes, "ACME");
    EXPECT_EQ(a.product.bytes, "Loop");
    EXPECT_EQ(a.serialNumber.bytes, "0001");
    EXPECT_EQ(a.extraWord, 0x01020304u);

    // Read as from a version-3 server, the extra word is not part of the message.
    EXPECT_EQ(DecodeServerMessage(bytes, m, {}).size, bytes.size() - 4);

    // Worked example: 85 is device 5. 93 splits into the IN-data kind and endpoint 3, as in(),
    // kind() and endpoint() read back. f0 fe is status -272, and 03 00 00 00 is length 3, followed
    // by three data bytes.
    const auto completion = FromHex("85 93 f0 fe 03 00 00 00 01 02 03");
    ASSERT_EQ(DecodeServerMessage(completion, m).status, BusDecodeStatus::Ok);
    const auto& c = std::get<UrbCompletion>(m);
    EXPECT_EQ(c.devNO, 5);
    EXPECT_TRUE(c.in());
    EXPECT_EQ(c.kind(), kCompletionInData);
    EXPECT_EQ(c.endpoint(), 3);
    EXPECT_EQ(c.status, -272);
    EXPECT_EQ(c.length, 3u);
    EXPECT_EQ(Hex(c.data), "01 02 03");
}

// Each case announces a 100-byte text whose kept part is capped by a per-field constant. The
// decoder must still consume all 100 bytes, keep only the first kept bytes, record 100 as
// announced and mark the text truncated.
TEST(BusMessages, LongTextsKeepTheirBoundEndWithNulAndAreConsumedWhole) {
    const std::string name100(100, 'n');
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t kept;
        std::function<const BusText&(const ServerBusMessage&)> text;
    };
    // The attach prefix with a configuration length of 0. The loop then appends four 100-byte
    // texts, so the serial number is the last of them.
    std::vector<std::uint8_t> attach =
        FromHex("02 03 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01 00 00");
    for (int i = 0; i < 4; ++i) {
        attach = Cat({attach, LE32(100), std::vector<std::uint8_t>(name100.begin(), name100.end())});
    }
    // A first text longer than any kept message, with three texts behind it: only kept bytes count against
    // the bound, not the ones passed over.
    const std::string name200k(200000, 'c');
    // The claimer is passed over, manufacturer and product are empty, and the serial number
    // carries 100 bytes. r.size must still cover every one of the roughly 200000 bytes.
    const auto hugeClaimer =
        Cat({FromHex("02 03 00 12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01 00 00"), LE32(200000),
             std::vector<std::uint8_t>(name200k.begin(), name200k.end()), LE32(0), LE32(0), LE32(100),
             std::vector<std::uint8_t>(name100.begin(), name100.end())});
    // In the claimed and master ID cases the length precedes other fixed bytes before the text:
    // two lock bytes in one, a 16-byte field in the other. The decoder must therefore hold the
    // length while reading those bytes.
    const std::vector<Case> cases = {
        {"claimer of an attached device, 200000 bytes", hugeClaimer, kDeviceStringKept,
         [](const ServerBusMessage& m) -> const BusText& {
             return std::get<BusDeviceAttached>(m).serialNumber;
         }},
        {"claimer of a claimed device",
         Cat({FromHex("09 03"), LE32(100), FromHex("02 01"), {name100.begin(), name100.end()}}),
         kClaimerNameKept,
         [](const ServerBusMessage& m) -> const BusText& { return std::get<BusDeviceClaimed>(m).claimer; }},
        {"requester", Cat({FromHex("14 01 03 0a 4d 00 02"), LE32(100), {name100.begin(), name100.end()}}),
         kRequesterNameKept,
         [](const ServerBusMessage& m) -> const BusText& {
             return std::get<BusRequestToUseNotice>(m).requesterName;
         }},
        {"master ID",
         Cat({FromHex("17 03"),
              LE32(100),
              std::vector<std::uint8_t>(16, 0),
              {name100.begin(), name100.end()}}),
         kMasterIdKept,
         [](const ServerBusMessage& m) -> const BusText& {
             return std::get<BusCurrentDeviceMaster>(m).masterId;
         }},
        {"serial number of an attached device", attach, kDeviceStringKept,
         [](const ServerBusMessage& m) -> const BusText& {
             return std::get<BusDeviceAttached>(m).serialNumber;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerBusMessage m;
        const BusDecodeResult r = DecodeServerMessage(c.bytes, m);
        ASSERT_EQ(r.status, BusDecodeStatus::Ok);
        EXPECT_EQ(r.size, c.bytes.size());
        const BusText& t = c.text(m);
        EXPECT_EQ(t.bytes, name100.substr(0, c.kept));
        EXPECT_EQ(t.announced, 100u);
        EXPECT_TRUE(t.truncated());
        EXPECT_EQ(t.bytes.c_str()[c.kept], '\0');
    }
}

namespace {

// One refusal case: the bytes, the direction whose decoder reads them, the status expected, and
// how many bytes the decoder must report as consumed.
struct RefusalCase {
    const char* name;
    BusDirection direction;
    std::vector<std::uint8_t> bytes;
    BusDecodeStatus status;
    std::size_t size;
    BusWireOptions options{};
};

// Options with the smaller piece size, under which a 65537-byte bulk IN or completion is refused.
BusWireOptions SmallPieces() {
    BusWireOptions o;
    o.pieceSize = kBusSmallPieceSize;
    return o;
}

std::vector<RefusalCase> RefusalCases() {
    using S = BusDecodeStatus;
    // H and V pick the host or server decoder in the loop below.
    const auto H = BusDirection::HostToServer;
    const auto V = BusDirection::ServerToHost;
    // One frame announced as 3073 bytes, with a payload size of 4 + 3073 that agrees with it. Only
    // the frame bound can refuse this, and the whole message is consumed.
    const auto isocTooLongFrame = Cat(
        {FromHex("83 51"), LE32(4 + 3073), LE32(1), LE32(4), LE32(3073), std::vector<std::uint8_t>(3073, 0)});
    // The payload is one byte above kMaxIsocPayload, with count 10 and nominal size 4. The
    // expected status is TooLong, with the whole message consumed.
    const auto isocTooLong = Cat({FromHex("83 51"), LE32(kMaxIsocPayload + 1), LE32(10), LE32(4),
                                  std::vector<std::uint8_t>(kMaxIsocPayload + 1, 0)});
    // Eleven frames over 44 zero payload bytes. The 14 header bytes plus 44 give the 58 consumed,
    // and the count alone makes it BadLength.
    std::vector<std::uint8_t> elevenFrames = Cat({FromHex("83 51"), LE32(44), LE32(11), LE32(0)});
    elevenFrames.resize(elevenFrames.size() + 44, 0);
    // Unknown ops consume only their op byte, and unframeable transfer kinds their two leading
    // bytes, since no length can be known. Other refusals consume the whole message, such as bulk
    // OUT above the piece at 6 + 131073. In the disagreeing isochronous case the payload size says
    // 8, but one 2-byte frame needs 4 + 2 = 6, so BadLength comes after 14 + 8 = 22 bytes. Device
    // 64 sets bit 6 of a URB's first byte, c0.
    return {
        {"unknown host op", H, FromHex("01"), S::UnknownOp, 1},
        {"unknown host op 0x7f", H, FromHex("7f 05 03"), S::UnknownOp, 1},
        {"release of device 64", H, FromHex("05 40"), S::BadDevice, 2},
        {"claim without its marker", H, FromHex("06 03 07"), S::BadField, 3},
        {"claim of device 64", H, FromHex("06 40 06"), S::BadDevice, 3},
        {"lock of device 255", H, FromHex("09 ff 00 00 00 00 01"), S::BadDevice, 7},
        {"request to use device 64", H, FromHex("0b 01 40 0a 4d 00 01"), S::BadDevice, 7},
        {"set device master, non-zero tail", H,
         FromHex("0c 03 10 0e 00 00 01 00 00 00 00 00 00 00 00 00 00 00"), S::BadField, 18},
        {"bulk IN above the piece", H, FromHex("83 92 01 00 02 00"), S::TooLong, 6},
        {"bulk IN above a small piece", H, FromHex("83 92 01 00 01 00"), S::TooLong, 6, SmallPieces()},
        {"bulk IN endpoint 0", H, FromHex("83 90 00 02 00 00"), S::BadEndpoint, 6},
        {"bulk OUT endpoint 0", H, FromHex("83 20 01 00 00 00 aa"), S::BadEndpoint, 7},
        {"bulk OUT above the piece", H,
         Cat({FromHex("83 21"), LE32(131073), std::vector<std::uint8_t>(131073, 0)}), S::TooLong, 6 + 131073},
        {"interrupt IN endpoint 0", H, FromHex("83 b0 08 00"), S::BadEndpoint, 4},
        {"cancel IN endpoint 0", H, FromHex("83 c0"), S::BadEndpoint, 2},
        {"set configuration, non-zero pad", H, FromHex("83 30 01 01"), S::BadField, 4},
        {"pipe reset of no endpoint address", H, FromHex("83 70 10"), S::BadEndpoint, 3},
        {"transfer for device 64", H, FromHex("c0 92 00 02 00 00"), S::BadDevice, 6},
        {"transfer for device 127", H, FromHex("ff 60 01 00"), S::BadDevice, 4},
        {"isochronous, no frame", H, FromHex("83 51 00 00 00 00 00 00 00 00 04 00 00 00"), S::BadLength, 14},
        {"isochronous, eleven frames", H, elevenFrames, S::BadLength, 58},
        {"isochronous, payload size disagrees", H,
         FromHex("83 51 08 00 00 00 01 00 00 00 02 00 00 00 02 00 00 00 11 22 33 44"), S::BadLength, 22},
        {"isochronous, frame above 3072", H, isocTooLongFrame, S::TooLong, isocTooLongFrame.size()},
        {"isochronous, payload above its bound", H, isocTooLong, S::TooLong, isocTooLong.size()},
        {"isochronous, nominal frame above 3072", H,
         FromHex("83 51 05 00 00 00 01 00 00 00 01 0c 00 00 01 00 00 00 aa"), S::TooLong, 19},
        {"transfer kind 0x00", H, FromHex("83 00 00 00"), S::Unframeable, 2},
        {"transfer kind 0x80", H, FromHex("83 80"), S::Unframeable, 2},
        {"bulk OUT kind with IN bit", H, FromHex("83 a1"), S::Unframeable, 2},
        {"isochronous IN", H, FromHex("83 d1"), S::Unframeable, 2},
        {"set interface with an endpoint", H, FromHex("83 61"), S::Unframeable, 2},
        {"pipe reset with an endpoint", H, FromHex("83 71"), S::Unframeable, 2},
        {"transfer kind 0xf5", H, FromHex("83 f5"), S::Unframeable, 2},

        {"unknown server op", V, FromHex("01 03"), S::UnknownOp, 1},
        {"keep-alive from a server", V, FromHex("00"), S::UnknownOp, 1},
        {"server op 0x18", V, FromHex("18"), S::UnknownOp, 1},
        {"removed device 64", V, FromHex("03 40"), S::BadDevice, 2},
        {"claimed device 65 with its name", V, FromHex("09 41 03 00 00 00 02 01 61 62 63"), S::BadDevice, 11},
        {"request to use device 64", V, FromHex("14 01 40 0a 4d 00 02 02 00 00 00 68 69"), S::BadDevice, 13},
        {"attached device 64", V,
         Cat({FromHex("02 40"), std::vector<std::uint8_t>(21, 0), LE32(0), LE32(0), LE32(0), LE32(0)}),
         S::BadDevice, 39},
        {"completion of kind 0x30", V, FromHex("83 31 00 00 05 00 00 00"), S::BadField, 8},
        {"completion of kind 0", V, FromHex("83 01 00 00 05 00 00 00"), S::BadField, 8},
        {"completion for device 65", V, FromHex("c1 91 00 00 01 00 00 00 ee"), S::BadDevice, 9},
        {"completion above the piece", V,
         Cat({FromHex("83 91 00 00"), LE32(131073), std::vector<std::uint8_t>(131073, 0)}), S::TooLong,
         8 + 131073},
        {"completion above a small piece", V,
         Cat({FromHex("83 91 00 00"), LE32(65537), std::vector<std::uint8_t>(65537, 0)}), S::TooLong,
         8 + 65537, SmallPieces()},
    };
}

}  // namespace

// Decodes each refusal in its direction and checks both status and consumed size.
// BusDecodeStatusName prints the status actually got.
TEST(BusDecoder, RefusesAndConsumesTheWholeMessage) {
    for (const auto& c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        BusDecodeResult r;
        if (c.direction == BusDirection::HostToServer) {
            HostBusMessage m;
            r = DecodeHostMessage(c.bytes, m, c.options);
        } else {
            ServerBusMessage m;
            r = DecodeServerMessage(c.bytes, m, c.options);
        }
        EXPECT_EQ(r.status, c.status) << BusDecodeStatusName(r.status);
        EXPECT_EQ(r.size, c.size);
    }
}

// A control IN completion (kind 0x90) of 65535 bytes, the largest 16-bit length, must pass with
// pieceSize 4096. The IN data completions above the piece are refused.
TEST(BusDecoder, ControlSizedCompletionPassesWhateverThePiece) {
    BusWireOptions tiny;
    tiny.pieceSize = 4096;
    const auto bytes = Cat({FromHex("83 90 00 00"), LE32(65535), std::vector<std::uint8_t>(65535, 0x5A)});
    ServerBusMessage m;
    const BusDecodeResult r = DecodeServerMessage(bytes, m, tiny);
    EXPECT_EQ(r.status, BusDecodeStatus::Ok);
    EXPECT_EQ(r.size, bytes.size());
}

// Tries every op below 0x80, leaving out URB messages, whose first byte has the top bit set. It
// decodes 64 zero bytes in both directions, and an op counts as known when the status is anything
// but UnknownOp. BusFixedSize must be non-zero exactly for known ops. For host ops the consumed
// size must equal it, since zero bytes make every length and text empty.
TEST(BusDecoder, KnowsExactlyTheOpsOfEachDirection) {
    std::set<int> host;
    std::set<int> server;
    for (int op = 0; op < 0x80; ++op) {
        // Enough zero bytes for any fixed part; zero-length texts and data.
        std::vector<std::uint8_t> bytes(64, 0);
        bytes[0] = static_cast<std::uint8_t>(op);
        HostBusMessage h;
        ServerBusMessage s;
        const BusDecodeResult hr = DecodeHostMessage(bytes, h);
        const BusDecodeResult sr = DecodeServerMessage(bytes, s);
        if (hr.status != BusDecodeStatus::UnknownOp) {
            host.insert(op);
            EXPECT_EQ(hr.size, BusFixedSize(BusDirection::HostToServer, static_cast<std::uint8_t>(op))) << op;
        }
        if (sr.status != BusDecodeStatus::UnknownOp) {
            server.insert(op);
        }
        EXPECT_EQ(hr.status == BusDecodeStatus::UnknownOp,
                  BusFixedSize(BusDirection::HostToServer, bytes[0]) == 0);
        EXPECT_EQ(sr.status == BusDecodeStatus::UnknownOp,
                  BusFixedSize(BusDirection::ServerToHost, bytes[0]) == 0);
    }
    // 0x00 is known only from the host. 0x06, 0x09, 0x0A and 0x0C are known in both directions
    // with different layouts, such as the 7-byte lock against the claimed message with its text.
    EXPECT_EQ(host, (std::set<int>{0x00, 0x05, 0x06, 0x09, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(server, (std::set<int>{0x02, 0x03, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x11, 0x12, 0x13, 0x14,
                                     0x15, 0x16, 0x17}));
}

// BusFixedSize with a kind after 0x83 tells which transfer kinds can be framed at all. Every kind
// outside the set built below must give 0.
TEST(BusDecoder, FramesExactlyTheTransferKindsOfTheHost) {
    std::set<int> framed;
    for (int kind = 0; kind < 0x100; ++kind) {
        if (BusFixedSize(BusDirection::HostToServer, 0x83, static_cast<std::uint8_t>(kind)) != 0) {
            framed.insert(kind);
        }
    }
    // Kinds without an endpoint are 0x30, 0x40, 0x50, 0x60 and 0x70. For endpoints 0 to 15, the
    // loop adds bulk IN, bulk OUT, interrupt OUT, interrupt IN, cancel OUT and cancel IN, which
    // are 0x90, 0x20, 0x30, 0xB0, 0x40 and 0xC0 ORed with the endpoint. Isochronous 0x50 is added
    // only from endpoint 1, because 0x50 itself is control OUT. Framed is not valid: 0x90 and 0x20
    // frame yet are refused with BadEndpoint.
    std::set<int> expected = {0x30, 0x40, 0x50, 0x60, 0x70};
    for (int ep = 0; ep < 16; ++ep) {
        expected.insert({0x90 | ep, 0x20 | ep, 0x30 | ep, 0xB0 | ep, 0x40 | ep, 0xC0 | ep});
        if (ep != 0) {
            expected.insert(0x50 | ep);
        }
    }
    EXPECT_EQ(framed, expected);
}

namespace {

// Encodes `message` whole and in two parts: joined, the parts are the whole message; the tail is `apart`
// itself (the message's own data, not a copy) behind a head of `headSize` bytes, or empty when `apart` is
// none.
template <class Message>
void ExpectTwoPartsMakeTheWhole(const Message& message, const BusWireOptions& options,
                                std::optional<ConstBytes> apart, std::size_t headSize) {
    std::vector<std::uint8_t> whole;
    std::vector<std::uint8_t> head;
    ConstBytes tail;
    // if constexpr picks the host or server pair of encoders from the message type, so one helper
    // serves both directions.
    if constexpr (std::is_same_v<Message, HostBusMessage>) {
        ASSERT_EQ(EncodeHostMessage(message, whole, options), BusDecodeStatus::Ok);
        ASSERT_EQ(EncodeHostMessageParts(message, head, tail, options), BusDecodeStatus::Ok);
    } else {
        ASSERT_EQ(EncodeServerMessage(message, whole, options), BusDecodeStatus::Ok);
        ASSERT_EQ(EncodeServerMessageParts(message, head, tail, options), BusDecodeStatus::Ok);
    }
    std::vector<std::uint8_t> joined = head;
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(Hex(joined), Hex(whole));
    if (apart) {
        // headSize is the fixed header before the data: 6 for a host bulk OUT (first byte, kind,
        // 32-bit length) and 8 for a server completion.
        EXPECT_EQ(head.size(), headSize);
        EXPECT_EQ(tail.data(), apart->data());
        EXPECT_EQ(tail.size(), apart->size());
    } else {
        // Messages whose data is written into the head, or that have none, leave the tail empty.
        EXPECT_TRUE(tail.empty());
    }
}

}  // namespace

TEST(BusEncoder, InTwoPartsWritesTheSameBytesAndLeavesTheDataInPlace) {
    // A varying pattern, so a shifted or misplaced byte shows in the hex comparison.
    std::vector<std::uint8_t> piece(65536);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // Used as the control OUT data, which goes into the head; that case therefore expects an empty
    // tail.
    const std::uint8_t setup[8] = {0x40, 1, 2, 3, 4, 5, 6, 7};
    BusWireOptions small;
    small.pieceSize = 65536;
    const struct {
        const char* name;
        HostBusMessage message;
        BusWireOptions options;
        bool dataApart;  // the data comes as the tail
    } cases[] = {
        {"bulk OUT of a whole small piece", UrbMessage{UrbBulkOut{5, 2, piece}}, small, true},
        {"bulk OUT of one byte", UrbMessage{UrbBulkOut{63, 15, std::span(piece).first(1)}}, {}, true},
        {"bulk OUT without data", UrbMessage{UrbBulkOut{0, 1, {}}}, {}, true},
        {"bulk IN", UrbMessage{UrbBulkIn{5, 1, 131072}}, {}, false},
        {"control OUT with data", UrbMessage{UrbControlOut{5, {}, std::span(setup)}}, {}, false},
        {"keep-alive", BusKeepAlive{}, {}, false},
        {"lock", BusLockDevice{4, 30, 1}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ConstBytes> apart;
        if (c.dataApart) {
            // Only bulk OUT cases set dataApart, since the data is read through
            // std::get<UrbBulkOut>; bulk OUT without data still expects an empty tail at a 6-byte
            // head.
            apart = std::get<UrbBulkOut>(std::get<UrbMessage>(c.message)).data;
        }
        ExpectTwoPartsMakeTheWhole(c.message, c.options, apart, 6);
    }
    // A piece above the bus's own piece size is refused even when the protocol's bound would take it.
    std::vector<std::uint8_t> head;
    ConstBytes tail;
    // small sets 65536, so 65537 bytes is refused although the default 131072 would take it. The
    // head must stay empty after the refusal.
    EXPECT_EQ(EncodeHostMessageParts(UrbMessage{UrbBulkOut{5, 2, std::vector<std::uint8_t>(65537)}}, head,
                                     tail, small),
              BusDecodeStatus::TooLong);
    EXPECT_TRUE(head.empty());
}

// IN completions send their data as the tail behind the 8-byte header, even a whole 131072-byte
// piece under default options. The OUT completion and device removed have no tail.
TEST(BusEncoder, ServerMessagesInTwoPartsWriteTheSameBytesAndLeaveTheDataInPlace) {
    std::vector<std::uint8_t> piece(131072);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<std::uint8_t>(i * 5 + 3);
    }
    BusWireOptions small;
    small.pieceSize = 65536;
    const struct {
        const char* name;
        ServerBusMessage message;
        BusWireOptions options;
        bool dataApart;
    } cases[] = {
        {"IN completion of a whole piece", UrbCompletion{7, 0x91, 0, 0, piece}, {}, true},
        {"IN completion of a small bus's piece", UrbCompletion{7, 0x92, 0, 0, std::span(piece).first(65536)},
         small, true},
        {"IN completion with a failure and no data", UrbCompletion{63, 0x91, -304, 0, {}}, {}, true},
        {"OUT completion", UrbCompletion{7, 0x21, 0, 4096, {}}, {}, false},
        {"device removed", BusDeviceRemoved{9}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ConstBytes> apart;
        if (c.dataApart) {
            // The failed IN completion still counts as data apart; its tail is the message's empty
            // data.
            apart = std::get<UrbCompletion>(c.message).data;
        }
        ExpectTwoPartsMakeTheWhole(c.message, c.options, apart, 8);
    }
}

// Each message holds a value the wire cannot carry or would misread. Both encoders must return the
// status and leave their outputs empty, so out and head start with a 0xEE byte to show they are
// cleared.
TEST(BusEncoder, RefusesWhatTheWireMustNotCarry) {
    using S = BusDecodeStatus;
    // Each of these differs from the valid sample in one field, so the status names that field.
    UrbIsocOut noFrames = IsocSample();
    noFrames.frameCount = 0;
    UrbIsocOut isocEndpoint0 = IsocSample();
    isocEndpoint0.endpoint = 0;
    // 131073 bytes is one above the default piece. Sliced to 65536 it is one above the 16-bit
    // control length.
    const std::vector<std::uint8_t> big(131073, 0);
    const struct {
        const char* name;
        HostBusMessage message;
        S status;
    } host[] = {
        {"release of device 64", BusReleaseDevice{64}, S::BadDevice},
        {"claim of device 200", BusClaimDevice{200}, S::BadDevice},
        {"bulk IN for device 64", UrbMessage{UrbBulkIn{64, 1, 8}}, S::BadDevice},
        {"bulk IN for device 128 (would read as 0)", UrbMessage{UrbBulkIn{128, 1, 8}}, S::BadDevice},
        {"bulk IN endpoint 0", UrbMessage{UrbBulkIn{3, 0, 8}}, S::BadEndpoint},
        {"bulk IN endpoint 16", UrbMessage{UrbBulkIn{3, 16, 8}}, S::BadEndpoint},
        {"bulk IN above the piece", UrbMessage{UrbBulkIn{3, 1, 131073}}, S::TooLong},
        {"bulk OUT above the piece", UrbMessage{UrbBulkOut{3, 1, big}}, S::TooLong},
        {"interrupt endpoint 0 (would read as SET_CONFIGURATION)", UrbMessage{UrbInterrupt{3, 0x00, 8}},
         S::BadEndpoint},
        {"cancel endpoint 0 (would read as a control request)", UrbMessage{UrbCancel{3, 0x00}},
         S::BadEndpoint},
        {"control OUT above 65535", UrbMessage{UrbControlOut{3, {}, std::span(big).first(65536)}},
         S::TooLong},
        {"isochronous without frames", UrbMessage{noFrames}, S::BadLength},
        {"isochronous endpoint 0 (would read as control OUT)", UrbMessage{isocEndpoint0}, S::BadEndpoint},
    };
    for (const auto& c : host) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out = {0xEE};
        EXPECT_EQ(EncodeHostMessage(c.message, out), c.status);
        EXPECT_TRUE(out.empty());
        // The encoder in two parts refuses the same.
        std::vector<std::uint8_t> head = {0xEE};
        ConstBytes tail = out;
        EXPECT_EQ(EncodeHostMessageParts(c.message, head, tail), c.status);
        EXPECT_TRUE(head.empty());
        EXPECT_TRUE(tail.empty());
    }
    // The name is one byte above kMaxTextSent, so only the text bound refuses it.
    BusDeviceClaimed longName;
    longName.devNO = 3;
    longName.claimer = Text(std::string(kMaxTextSent + 1, 'x'));
    const struct {
        const char* name;
        ServerBusMessage message;
        S status;
    } server[] = {
        {"removed device 64", BusDeviceRemoved{64}, S::BadDevice},
        {"claim response under a release op", BusClaimDeviceResponse{0x07, 3, 1}, S::BadField},
        {"completion of kind 0x30", UrbCompletion{3, 0x31, 0, 0, {}}, S::BadField},
        {"completion for device 64", UrbCompletion{64, 0x21, 0, 0, {}}, S::BadDevice},
        {"completion above the piece", UrbCompletion{3, 0x91, 0, 0, big}, S::TooLong},
        {"name above the longest text sent", longName, S::TooLong},
    };
    for (const auto& c : server) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out = {0xEE};
        EXPECT_EQ(EncodeServerMessage(c.message, out), c.status);
        EXPECT_TRUE(out.empty());
        std::vector<std::uint8_t> head = {0xEE};
        // tail starts as a view of big, so its being empty afterwards shows that the refusal reset
        // it.
        ConstBytes tail = big;
        EXPECT_EQ(EncodeServerMessageParts(c.message, head, tail), c.status);
        EXPECT_TRUE(head.empty());
        EXPECT_TRUE(tail.empty());
    }
}

// The unchecked encoders write values the checked ones refuse, such as device 64 as 05 40, and
// device 70 in a completion as c6 (0x80 | 70).
TEST(BusEncoder, UncheckedWritesFaultsForTheSimulator) {
    EXPECT_EQ(Hex(EncodeHostMessageUnchecked(BusReleaseDevice{64})), "05 40");
    EXPECT_EQ(Hex(EncodeServerMessageUnchecked(BusDeviceRemoved{64})), "03 40");
    EXPECT_EQ(Hex(EncodeServerMessageUnchecked(UrbCompletion{70, 0x21, 0, 4, {}})),
              "c6 21 00 00 04 00 00 00");

    BusDeviceClaimed claimed;
    claimed.devNO = 3;
    claimed.claimer = Text(std::string(100, 'n'));
    const auto bytes = EncodeServerMessageUnchecked(claimed);
    // 108 bytes: op, device, 32-bit length 100 (64 00 00 00), two zero lock bytes and the 100 name
    // bytes.
    ASSERT_EQ(bytes.size(), 108u);
    EXPECT_EQ(Hex(std::span(bytes).first(8)), "09 03 64 00 00 00 00 00");
    // An over-long name is legal on the wire (the reader keeps its bound), so the checked encoder writes it
    // too.
    std::vector<std::uint8_t> checked;
    EXPECT_EQ(EncodeServerMessage(claimed, checked), BusDecodeStatus::Ok);
    EXPECT_EQ(checked, bytes);
}
