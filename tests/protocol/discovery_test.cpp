/*
 * Checks the discovery datagrams byte by byte: the probe and its time block, the reply's field
 * offsets and round trip, how a received datagram is classified by its tag and length, which kinds
 * count as server records, and how records and short announcements are rewritten into 173-byte
 * forwarded announcements. A second classifier, ClassifyMacDatagram, is checked to accept tags
 * only at offset 0. Datagram builds zero-padded inputs from a leading tag, and SampleReply gives
 * every reply field a distinct value so that each offset can be checked.
 */
#include "protocol/discovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test_support/hex.h"

using namespace protocol;
using test_support::FromHex;
using test_support::Hex;

namespace {

// Copies head to the front of a zero-filled buffer of exactly length bytes, cutting head if it is
// longer; Datagram("QANNOU", 40) gives the six tag bytes and 34 zeros.
std::vector<std::uint8_t> Datagram(std::string_view head, std::size_t length) {
    std::vector<std::uint8_t> d(length, 0);
    std::copy(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), length)), d.begin());
    return d;
}

// rest[0] and rest[43] land on bytes 129 and 172 of the encoded reply, the first and last bytes
// after the sender address, so the 173-byte reply ends in a 44-byte tail.
DiscoveryReply SampleReply() {
    DiscoveryReply r;
    SetText(r.tag, kReplyTag);
    r.mac = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    SetText(r.name, "OFFICE-UDS");
    SetText(r.model, "UDS-2200");
    SetText(r.description, "second floor");
    SetText(r.firmware, "2.41.07");
    SetText(r.configdVersion, "1.24");
    r.serverId = {'A', 'B', 'C', 'D', 'E', 'F'};
    // The five numeric fields are written as 4-byte little-endian values at offsets 105 to 124,
    // and the sender address follows at 125.
    r.networkType = 1;
    r.softwareBus = 1;
    r.configdType = 1;
    r.usbPorts = 2;
    r.storageMode = 1;
    r.senderIpv4 = {10, 77, 0, 10};
    r.rest[0] = 0xAA;
    r.rest[43] = 0x55;
    return r;
}

}  // namespace

TEST(TimeBlock, CarriesEachValueInTheLowHalfOfItsSlotAndTheirSum) {
    // The sum is the plain total, 2024 + 3 + 5 + 14 + 7 + 9 = 2062, stored like the six values in
    // a 4-byte little-endian slot: 2024 becomes e8 07 00 00 and 2062 becomes 0e 08 00 00, making
    // 28 bytes.
    const auto block = ProbeTimeBlock::Make(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(block.sum, 2062);
    const auto bytes = EncodeTimeBlock(block);
    EXPECT_EQ(Hex(bytes), Hex(FromHex("e8 07 00 00 03 00 00 00 05 00 00 00 0e 00 00 00"
                                      "07 00 00 00 09 00 00 00 0e 08 00 00")));
    EXPECT_EQ(DecodeTimeBlock(bytes), block);
}

TEST(Probe, Is53BytesWithTagMacAndTimeBlock) {
    DiscoveryProbe probe{{0x02, 0x00, 0x00, 0x77, 0x00, 0x01}, ProbeTimeBlock::Make(2024, 3, 5, 14, 7, 9)};
    const auto bytes = EncodeProbe(probe);
    // 19 tag bytes, 6 MAC bytes and the 28-byte time block make 53.
    ASSERT_EQ(bytes.size(), 53u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 19), "WHERE ARE YOU MV417");
    EXPECT_EQ(Hex(std::span(bytes).subspan(19, 6)), "02 00 00 77 00 01");
    EXPECT_EQ(Hex(std::span(bytes).subspan(25)), Hex(EncodeTimeBlock(probe.time)));
    const auto decoded = DecodeProbe(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, probe);
}

TEST(Probe, DecodeRefusesWrongLengthOrTag) {
    // Each variant differs from a valid encoding only by one byte of length or by the first tag
    // byte, so each refusal comes from that one change.
    const auto good = EncodeProbe({});
    std::vector<std::uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> wrongTag(good.begin(), good.end());
    wrongTag[0] = 'X';
    EXPECT_FALSE(DecodeProbe(longer).has_value());
    EXPECT_FALSE(DecodeProbe(shorter).has_value());
    EXPECT_FALSE(DecodeProbe(wrongTag).has_value());
}

TEST(Reply, FieldsSitAtTheirOffsetsAndRoundTrip) {
    const auto r = SampleReply();
    const auto bytes = EncodeReply(r);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 13), "THIS IS MV417");
    EXPECT_EQ(Hex(std::span(bytes).subspan(13, 6)), "00 1b 2c 3d 4e 5f");
    // Reading as a C string relies on the zero after the text inside its field; the version at
    // offset 95 fills all four of its bytes, so it is read by explicit range instead.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[19])), "OFFICE-UDS");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[35])), "UDS-2200");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[55])), "second floor");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[87])), "2.41.07");
    EXPECT_EQ(std::string(bytes.begin() + 95, bytes.begin() + 99), "1.24");
    EXPECT_EQ(std::string(bytes.begin() + 99, bytes.begin() + 105), "ABCDEF");
    EXPECT_EQ(Hex(std::span(bytes).subspan(105, 24)),
              "01 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00\n01 00 00 00 0a 4d 00 0a");
    EXPECT_EQ(bytes[129], 0xAA);
    EXPECT_EQ(bytes[172], 0x55);
    EXPECT_EQ(DecodeReply(bytes), r);
    // Re-encoding the decoded reply must give the same bytes, so decoding drops nothing, the tail
    // included.
    EXPECT_EQ(Hex(EncodeReply(DecodeReply(bytes))), Hex(bytes));
}

TEST(Reply, FullWidthTextsKeepNoTerminatorAndReadBackBounded) {
    DiscoveryReply r;
    SetText(r.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");  // longer than the field
    // The name field holds 16 bytes; SetText fills all of them with no terminator and TextOf stops
    // at the field's end.
    EXPECT_EQ(TextOf(r.name), "ABCDEFGHIJKLMNOP");
    // The third argument caps the copy at 15 characters.
    SetText(r.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 15);
    EXPECT_EQ(TextOf(r.name), "ABCDEFGHIJKLMNO");
}

struct ClassifyCase {
    const char* label;
    std::string head;
    std::size_t length;
    DatagramKind kind;
};

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, FollowsTheTagAndLengthRules) {
    const auto& c = GetParam();
    EXPECT_EQ(ClassifyDatagram(Datagram(c.head, c.length)), c.kind) << c.label;
}

// A reply is recognised only at exactly 173 bytes while an announcement is at any length; a
// boot-up tag is found after other text but not after a zero byte, and the probe tag is not taken
// as a reply.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Classify,
    testing::Values(ClassifyCase{"reply of 173", "THIS IS MV417", 173, DatagramKind::Reply},
                    ClassifyCase{"reply of 172", "THIS IS MV417", 172, DatagramKind::Other},
                    ClassifyCase{"reply of 174", "THIS IS MV417", 174, DatagramKind::Other},
                    ClassifyCase{"announcement of 173", "QANNOU", 173, DatagramKind::Announcement},
                    ClassifyCase{"announcement of 200", "QANNOU", 200, DatagramKind::Announcement},
                    ClassifyCase{"short announcement", "QANNOU", 40, DatagramKind::Announcement},
                    ClassifyCase{"boot-up notice", "QBOOTUP", 40, DatagramKind::BootUp},
                    ClassifyCase{"tag not at the start", "xxQBOOTUP", 40, DatagramKind::BootUp},
                    ClassifyCase{"tag after a zero byte", std::string("xx\0QBOOTUP", 10), 40, DatagramKind::Other},
                    ClassifyCase{"probe of another host", "WHERE ARE YOU MV417", 53, DatagramKind::Other},
                    ClassifyCase{"test datagram", "test_udp", 9, DatagramKind::Other},
                    ClassifyCase{"empty", "", 0, DatagramKind::Other}),
    [](const testing::TestParamInfo<ClassifyCase>& case_info) {
        // Parameter names may hold only letters, digits and underscores, so "reply of 173" becomes
        // reply_of_173.
        std::string name = case_info.param.label;
        for (char& ch : name) {
            // The cast keeps isalnum from receiving a negative char, which is undefined behaviour.
            if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                ch = '_';
            }
        }
        return name;
    });

TEST(Classify, ReadsNoFurtherThanTheDatagramWhenItHasNoZeroByte) {
    // The buffer is exactly the datagram: a tag that would only be complete past its end must not be found.
    const std::string text = std::string(1023, 'x') + "QBOOTUP";
    const std::vector<std::uint8_t> whole(text.begin(), text.end());
    // Dropping the last byte leaves QBOOTU at the end of 1029 bytes, which must not match; the
    // full 1030 bytes end with the whole tag.
    EXPECT_EQ(ClassifyDatagram(std::span(whole).first(whole.size() - 1)), DatagramKind::Other);
    EXPECT_EQ(ClassifyDatagram(whole), DatagramKind::BootUp);
}

TEST(ServerRecord, OnlyFullRepliesAndAnnouncementsAreRecords) {
    // Only a reply of exactly 173 bytes or an announcement of at least 173 counts; a 172-byte
    // announcement and a boot-up notice do not.
    EXPECT_TRUE(IsServerRecord(DatagramKind::Reply, 173));
    EXPECT_TRUE(IsServerRecord(DatagramKind::Announcement, 173));
    EXPECT_TRUE(IsServerRecord(DatagramKind::Announcement, 200));
    EXPECT_FALSE(IsServerRecord(DatagramKind::Announcement, 172));
    EXPECT_FALSE(IsServerRecord(DatagramKind::BootUp, 173));
}

TEST(Forward, RecordIsRewrittenIntoAnnouncementForm) {
    const auto record = EncodeReply(SampleReply());
    const auto fwd = MakeForwardedAnnouncement(record);
    // The first 13 bytes become a fixed announcement head in place of the reply tag, bytes 13 to
    // 124 are copied from the record, and bytes 125 to 172, the sender address and tail, are
    // zeroed.
    EXPECT_EQ(Hex(std::span(fwd).first(13)), "51 41 4e 4e 4f 55 25 4e 00 00 00 00 00");
    EXPECT_EQ(Hex(std::span(fwd).subspan(13, 112)), Hex(std::span(record).subspan(13, 112)));
    EXPECT_EQ(Hex(std::span(fwd).subspan(125)), Hex(std::vector<std::uint8_t>(48, 0)));
}

TEST(Forward, ShortAnnouncementKeepsItsBytesAndZeroFills) {
    auto shortAnn = Datagram("QANNOU", 40);
    // The marked last byte shows that all 40 bytes are copied before 133 zeros pad the result to
    // 173.
    shortAnn[39] = 0x77;
    const auto fwd = MakeShortAnnouncementForward(shortAnn);
    EXPECT_EQ(Hex(std::span(fwd).first(40)), Hex(shortAnn));
    EXPECT_EQ(Hex(std::span(fwd).subspan(40)), Hex(std::vector<std::uint8_t>(133, 0)));

    // Bytes from 125 on are cleared even when the announcement has them.
    auto longish = Datagram("QANNOU", 172);
    // Bytes 100 to 171 become 0xEE; byte 124 is kept and everything from 125 on is cleared, as in
    // a forwarded record.
    std::fill(longish.begin() + 100, longish.end(), 0xEE);
    const auto fwd2 = MakeShortAnnouncementForward(longish);
    EXPECT_EQ(fwd2[124], 0xEE);
    EXPECT_EQ(Hex(std::span(fwd2).subspan(125)), Hex(std::vector<std::uint8_t>(48, 0)));
}

TEST(MacReceiver, AcceptsOnlyTagsAtTheStart) {
    EXPECT_EQ(ClassifyMacDatagram(Datagram("QANNOU", 173)), MacDatagramKind::Announcement);
    EXPECT_EQ(ClassifyMacDatagram(Datagram("QBOOTUP", 30)), MacDatagramKind::BootUp);
    // Unlike ClassifyDatagram, a tag one byte in is refused, and five bytes are too few for the
    // announcement tag.
    EXPECT_EQ(ClassifyMacDatagram(Datagram("xQANNOU", 173)), MacDatagramKind::Other);
    EXPECT_EQ(ClassifyMacDatagram(Datagram("QANNO", 5)), MacDatagramKind::Other);
}

TEST(MacReceiver, BootUpTextIsBoundedByTheDatagram) {
    auto notice = Datagram("QBOOTUP", 30);
    const std::string name = "ABCDEFGHIJK";  // fills 19..29, no terminator inside the datagram
    std::copy(name.begin(), name.end(), notice.begin() + 19);
    // With no zero inside the datagram, the text runs from offset 19 to its end; a 19-byte notice
    // has no text.
    EXPECT_EQ(BootUpText(notice), name);
    EXPECT_EQ(BootUpText(Datagram("QBOOTUP", 19)), "");
}
