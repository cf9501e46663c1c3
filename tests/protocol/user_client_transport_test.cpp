// The messages between client programs and the kernel host: each request and reply byte for byte, and the
// decoders refusing a message that is cut short, carries bytes beyond its end or a count over its bound.

#include <gtest/gtest.h>

#include "protocol/user_client_transport.h"
#include "test_support/hex.h"

namespace {

using protocol::UserClientOp;
using protocol::UserClientReply;
using protocol::UserClientRequest;
using test_support::Cat;
using test_support::FromHex;
using test_support::Hex;

// A call with every field set so each appears in the encoding: two scalars, a two-byte structure,
// one scalar output and a 2048-byte structure output.
UserClientRequest Call() {
    UserClientRequest q;
    q.op = UserClientOp::Call;
    q.id = 0x0102;
    q.selector = 4;
    q.scalarInput = {0x0A4D000A, 5};
    q.structureInput = {0xAA, 0xBB};
    q.scalarOutputCount = 1;
    q.structureOutputSize = 2048;
    return q;
}

TEST(UserClientTransportTest, ACallGoesOutByteForByteAndComesBack) {
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientRequest(Call());
    // Op byte 03, the id in four little-endian bytes, the selector and scalar count in four each,
    // each scalar in eight, the structure's 4-byte length and bytes, then the scalar output count
    // and structure output size in four each: 43 bytes.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("03 02 01 00 00 04 00 00 00 02 00 00 00"
                                      " 0A 00 4D 0A 00 00 00 00 05 00 00 00 00 00 00 00"
                                      " 02 00 00 00 AA BB 01 00 00 00 00 08 00 00")));
    EXPECT_EQ(protocol::DecodeUserClientRequest(bytes), Call());
}

TEST(UserClientTransportTest, AnOpenAndAReplyGoOutByteForByte) {
    UserClientRequest open;
    open.op = UserClientOp::Open;
    open.id = 1;
    open.type = 0;
    open.className = "abc";
    // An open is the op byte, the id, the type in four bytes, then the class name's length in two
    // bytes and its three bytes with no terminator.
    EXPECT_EQ(Hex(protocol::EncodeUserClientRequest(open)),
              Hex(FromHex("02 01 00 00 00 00 00 00 00 03 00 61 62 63")));
    UserClientReply reply;
    reply.op = UserClientOp::CallReply;
    reply.id = 9;
    reply.result = -2;
    reply.structureOutput = {1, 2, 3};
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
    // Every reply op byte in these tests has the top bit set; -2 is written as FE FF FF FF,
    // followed by four zero bytes and the structure output with its 4-byte length.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("83 09 00 00 00 FE FF FF FF 00 00 00 00 03 00 00 00 01 02 03")));
    EXPECT_EQ(protocol::DecodeUserClientReply(bytes), reply);
}

TEST(UserClientTransportTest, MalformedRequestsAreRefused) {
    const std::vector<std::uint8_t> good = protocol::EncodeUserClientRequest(Call());
    // Every proper prefix, the empty one included, must be refused.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(protocol::DecodeUserClientRequest(protocol::ConstBytes(good.data(), n)))
            << "cut at " << n;
    }
    std::vector<std::uint8_t> longer = good;
    // One trailing byte is refused too: a request must end exactly where its last field ends.
    longer.push_back(0);
    EXPECT_FALSE(protocol::DecodeUserClientRequest(longer));
    struct Case {
        const char* name;
        const char* hex;
    };
    for (const Case& c : {
             // The cases carry a scalar count of 0x11 = 17, a structure length of 0x1001 = 4097,
             // an output size of 4097, an op byte with no meaning, a reply op byte, and a class
             // name length of 0x81 = 129.
             Case{"seventeen scalars", "03 01 00 00 00 00 00 00 00 11 00 00 00"},
             Case{"structure over 4096", "03 01 00 00 00 00 00 00 00 00 00 00 00 01 10 00 00"},
             Case{"output over 4096",
                  "03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 10 00 00"},
             Case{"unknown op", "09 01 00 00 00"},
             Case{"a reply as a request", "81 01 00 00 00 00 00 00 00"},
             Case{"class name over 128", "01 01 00 00 00 81 00"},
         }) {
        EXPECT_FALSE(protocol::DecodeUserClientRequest(FromHex(c.hex))) << c.name;
    }
}

TEST(UserClientTransportTest, RequestsBeyondTheBoundsAreNotEncoded) {
    UserClientRequest q = Call();
    q.scalarInput.assign(17, 0);
    // The encoder signals a refusal with an empty vector.
    EXPECT_TRUE(protocol::EncodeUserClientRequest(q).empty());
    q = Call();
    q.structureInput.assign(protocol::kMaxCallStructure + 1, 0);
    EXPECT_TRUE(protocol::EncodeUserClientRequest(q).empty());
    q = Call();
    q.structureInput.assign(protocol::kMaxCallStructure, 0);
    q.scalarInput.assign(protocol::kMaxCallScalars, 0);
    // The largest call the bounds allow must still fit kMaxUserClientMessage and decode.
    const std::vector<std::uint8_t> biggest = protocol::EncodeUserClientRequest(q);
    EXPECT_LE(biggest.size(), protocol::kMaxUserClientMessage);
    EXPECT_TRUE(protocol::DecodeUserClientRequest(biggest));
}

TEST(UserClientTransportTest, AMediaRequestAndItsRecordsGoOutByteForByte) {
    UserClientRequest media;
    media.op = UserClientOp::Media;
    media.id = 1;
    media.unmount = "disk2";
    const std::vector<std::uint8_t> request = protocol::EncodeUserClientRequest(media);
    // The unmount name follows op and id with a 2-byte length: 05 00, then the five name bytes.
    EXPECT_EQ(Hex(request), Hex(FromHex("05 01 00 00 00 05 00 64 69 73 6B 32")));
    EXPECT_EQ(protocol::DecodeUserClientRequest(request), media);

    UserClientReply reply;
    reply.op = UserClientOp::MediaReply;
    reply.id = 1;
    reply.media = {{"disk2", true, true, true, 0x7a11, 0x0042, "D1", true},
                   {"disk3s1", false, true, false, 0, 0, ""}};
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
    // After the id come four zero bytes and a 2-byte record count; each record is a flag byte,
    // vendor and product in two little-endian bytes each, then the BSD name and serial with 2-byte
    // lengths. 0F carries the first record's four true flags and 02 the second record's only true
    // flag, its second.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("85 01 00 00 00 00 00 00 00 02 00"
                                      " 0F 11 7A 42 00 05 00 64 69 73 6B 32 02 00 44 31"
                                      " 02 00 00 00 00 07 00 64 69 73 6B 33 73 31 00 00")));
    EXPECT_EQ(protocol::DecodeUserClientReply(bytes), reply);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(protocol::DecodeUserClientReply(protocol::ConstBytes(bytes.data(), n)))
            << "cut at " << n;
    }
}

TEST(UserClientTransportTest, MalformedMediaMessagesAreRefused) {
    struct Case {
        const char* name;
        const char* hex;
    };
    for (const Case& c : {
             // The cases carry a name length of 0x21 = 33, a flag bit 0x10 beyond those used
             // above, a record count of 33, and a trailing byte after zero records.
             Case{"BSD name over 32", "85 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 21 00"},
             Case{"unknown flag", "85 01 00 00 00 00 00 00 00 01 00 10 00 00 00 00 00 00 00 00"},
             Case{"33 records", "85 01 00 00 00 00 00 00 00 21 00"},
             Case{"bytes after the records", "85 01 00 00 00 00 00 00 00 00 00 00"},
         }) {
        EXPECT_FALSE(protocol::DecodeUserClientReply(FromHex(c.hex))) << c.name;
    }
    EXPECT_FALSE(protocol::DecodeUserClientRequest(FromHex("05 01 00 00 00 21 00")))
        << "unmount name over 32";
    UserClientReply reply;
    reply.op = UserClientOp::MediaReply;
    // The bounds together must fit kMaxUserClientReply: the most records, each with the longest
    // name and serial, encode and decode whole, while one record more makes the encoder return
    // empty.
    reply.media.assign(protocol::kMaxMediaRecords,
                       {std::string(protocol::kMaxBsdNameLength, 'd'), true, true, true, 1, 2,
                        std::string(protocol::kMaxMediaSerialLength, 's')});
    const std::vector<std::uint8_t> biggest = protocol::EncodeUserClientReply(reply);
    EXPECT_LE(biggest.size(), protocol::kMaxUserClientReply);
    EXPECT_EQ(protocol::DecodeUserClientReply(biggest), reply);
    reply.media.push_back({});
    EXPECT_TRUE(protocol::EncodeUserClientReply(reply).empty());
}

TEST(UserClientTransportTest, APrintRequestAndItsReplyGoOutByteForByte) {
    UserClientRequest print;
    print.op = UserClientOp::Print;
    print.id = 1;
    print.vendorId = 0x7a10;
    print.productId = 0x0001;
    print.serial = "P1";
    print.printData = {0x1B, 0x45};
    const std::vector<std::uint8_t> request = protocol::EncodeUserClientRequest(print);
    // Op 08, the id, vendor 10 7A and product 01 00, the serial with a 2-byte length, then the
    // data with a 4-byte length.
    EXPECT_EQ(Hex(request), Hex(FromHex("08 01 00 00 00 10 7A 01 00 02 00 50 31 02 00 00 00 1B 45")));
    EXPECT_EQ(protocol::DecodeUserClientRequest(request), print);
    for (std::size_t n = 0; n < request.size(); ++n) {
        EXPECT_FALSE(protocol::DecodeUserClientRequest(protocol::ConstBytes(request.data(), n)))
            << "cut at " << n;
    }

    UserClientReply reply;
    reply.op = UserClientOp::PrintReply;
    reply.id = 1;
    reply.taken = 2;
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
    // The print reply has four zero bytes after the id, then taken in four little-endian bytes.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("88 01 00 00 00 00 00 00 00 02 00 00 00")));
    EXPECT_EQ(protocol::DecodeUserClientReply(bytes), reply);
}

TEST(UserClientTransportTest, PrintRequestsBeyondTheirBoundsAreRefused) {
    UserClientRequest print;
    print.op = UserClientOp::Print;
    print.serial.assign(protocol::kMaxMediaSerialLength, 's');
    print.printData.assign(protocol::kMaxPrintChunk, 0xAA);
    // The longest serial with the largest data chunk is the biggest print the bounds allow.
    const std::vector<std::uint8_t> biggest = protocol::EncodeUserClientRequest(print);
    EXPECT_LE(biggest.size(), protocol::kMaxUserClientMessage);
    EXPECT_EQ(protocol::DecodeUserClientRequest(biggest), print);
    UserClientRequest over = print;
    over.printData.push_back(0);
    EXPECT_TRUE(protocol::EncodeUserClientRequest(over).empty());
    over = print;
    over.serial.push_back('s');
    EXPECT_TRUE(protocol::EncodeUserClientRequest(over).empty());
    // The counts over their bounds come with as many bytes as they count: only the bound refuses them.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The data length 01 00 02 00 reads as 0x20001 = 131073 and the serial length 7F 00 as 127;
    // the last two cases count two bytes with one present and one byte with two present.
    for (const Case& c : {
             Case{"data over 131072", Cat({FromHex("08 01 00 00 00 10 7A 01 00 00 00 01 00 02 00"),
                                           std::vector<std::uint8_t>(131073, 0xAA)})},
             Case{"serial over 126", Cat({FromHex("08 01 00 00 00 10 7A 01 00 7F 00"),
                                          std::vector<std::uint8_t>(127, 's'), FromHex("00 00 00 00")})},
             Case{"fewer bytes than counted", FromHex("08 01 00 00 00 10 7A 01 00 00 00 02 00 00 00 1B")},
             Case{"bytes after the data", FromHex("08 01 00 00 00 10 7A 01 00 00 00 01 00 00 00 1B 45")},
         }) {
        EXPECT_FALSE(protocol::DecodeUserClientRequest(c.bytes)) << c.name;
    }
    // Only two of the four bytes of taken are present.
    EXPECT_FALSE(protocol::DecodeUserClientReply(FromHex("88 01 00 00 00 00 00 00 00 02 00")))
        << "reply without its whole count";
}

TEST(UserClientTransportTest, UseAndAudioMessagesGoOutByteForByte) {
    UserClientRequest use;
    use.op = UserClientOp::Use;
    use.id = 1;
    use.disk = "disk2s1";
    const std::vector<std::uint8_t> request = protocol::EncodeUserClientRequest(use);
    // A use request is op 06, the id and the disk name with a 2-byte length.
    EXPECT_EQ(Hex(request), Hex(FromHex("06 01 00 00 00 07 00 64 69 73 6B 32 73 31")));
    EXPECT_EQ(protocol::DecodeUserClientRequest(request), use);

    UserClientRequest audio;
    audio.op = UserClientOp::Audio;
    audio.id = 2;
    // An audio request carries only op and id, five bytes.
    EXPECT_EQ(Hex(protocol::EncodeUserClientRequest(audio)), Hex(FromHex("07 02 00 00 00")));

    UserClientReply reply;
    reply.op = UserClientOp::AudioReply;
    reply.id = 2;
    reply.audio = {{2, "Speaker 1@10.78.0.10"}, {3, ""}};
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(reply);
    // Count 2 in two bytes, then each output as a 4-byte number and its name with a 2-byte length;
    // 0x14 = 20 is the length of the first name.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("87 02 00 00 00 00 00 00 00 02 00"
                                      " 02 00 00 00 14 00 53 70 65 61 6B 65 72 20 31 40"
                                      " 31 30 2E 37 38 2E 30 2E 31 30"
                                      " 03 00 00 00 00 00")));
    EXPECT_EQ(protocol::DecodeUserClientReply(bytes), reply);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(protocol::DecodeUserClientReply(protocol::ConstBytes(bytes.data(), n)))
            << "cut at " << n;
    }
    // Thirty-three outputs of six bytes each, with empty names, behind a count of 0x21 = 33.
    std::vector<std::uint8_t> outputs33 = FromHex("87 01 00 00 00 00 00 00 00 21 00");
    for (int i = 0; i < 33; ++i) {
        outputs33 = Cat({outputs33, FromHex("02 00 00 00 00 00")});
    }
    // The counts over their bounds come with as many bytes as they count: only the bound refuses them.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool request;
    };
    // Refused: a use with a zero-length name, a 33-byte name, an audio request with a trailing
    // byte, 33 outputs, an audio name of 0x80 = 128 bytes, and a use reply with a trailing byte.
    for (const Case& c : {
             Case{"use without a disk", FromHex("06 01 00 00 00 00 00"), true},
             Case{"use name over 32",
                  Cat({FromHex("06 01 00 00 00 21 00"), std::vector<std::uint8_t>(33, 'd')}), true},
             Case{"audio with bytes after it", FromHex("07 01 00 00 00 00"), true},
             Case{"33 audio outputs", outputs33, false},
             Case{"audio name over 127",
                  Cat({FromHex("87 01 00 00 00 00 00 00 00 01 00 01 00 00 00 80 00"),
                       std::vector<std::uint8_t>(128, 'a')}),
                  false},
             Case{"use reply with bytes after it", FromHex("86 01 00 00 00 00 00 00 00 00"), false},
         }) {
        EXPECT_FALSE(c.request ? protocol::DecodeUserClientRequest(c.bytes).has_value()
                               : protocol::DecodeUserClientReply(c.bytes).has_value())
            << c.name;
    }
    // The most outputs, each with the largest number and the longest name, must still fit
    // kMaxUserClientReply and decode whole.
    reply.audio.assign(protocol::kMaxAudioOutputs,
                       {0xFFFFFFFF, std::string(protocol::kMaxAudioNameLength, 'a')});
    const std::vector<std::uint8_t> biggest = protocol::EncodeUserClientReply(reply);
    EXPECT_LE(biggest.size(), protocol::kMaxUserClientReply);
    EXPECT_EQ(protocol::DecodeUserClientReply(biggest), reply);
}

// The host's refusal of a connection, sent before any request: the head and the result, nothing more.
TEST(UserClientTransportTest, ARefusalGoesOutByteForByte) {
    UserClientReply refusal;
    refusal.op = UserClientOp::Refused;
    // The result field is signed; the cast keeps its 32 bits, written low byte first as D5 02 00
    // E0.
    refusal.result = static_cast<std::int32_t>(0xE00002D5u);
    const std::vector<std::uint8_t> bytes = protocol::EncodeUserClientReply(refusal);
    // Nine bytes: op 80, a zero id in four bytes and the result.
    EXPECT_EQ(Hex(bytes), Hex(FromHex("80 00 00 00 00 D5 02 00 E0")));
    EXPECT_EQ(protocol::DecodeUserClientReply(bytes), refusal);
    EXPECT_FALSE(protocol::DecodeUserClientReply(FromHex("80 00 00 00 00 D5 02 00 E0 00")))
        << "refusal with bytes after it";
    EXPECT_FALSE(protocol::DecodeUserClientReply(FromHex("80 00 00 00 00 D5 02 00"))) << "cut short";
    // The request decoder refuses op 80.
    EXPECT_FALSE(protocol::DecodeUserClientRequest(FromHex("80 00 00 00 00"))) << "a refusal is no request";
}

}  // namespace
