// Settings blocks of the configuration protocol: each field at its offset, every byte kept, short blocks read
// as zero past their end, oversized ones refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/config_blocks.h"
#include "test_support/hex.h"

using namespace protocol;
using test_support::FromHex;
using test_support::Hex;

namespace {

// One run of bytes to lay into an expected block at a byte offset. At fills it from hex text and
// Text from a string's characters only, so whatever follows the text stays zero from Block.
struct Piece {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};

// For example, At(84, "01 00 00 00") puts the little-endian word 1 at offsets 84 to 87.
Piece At(std::size_t offset, const std::string& hex) {
    return {offset, FromHex(hex)};
}
// No terminator is appended, so a field's zero padding comes from the zeroed block, and an encoder
// that wrote anything past the text would differ.
Piece Text(std::size_t offset, std::string_view text) {
    return {offset, {text.begin(), text.end()}};
}

// A zeroed block of `size` bytes with each piece written at its offset.
std::vector<std::uint8_t> Block(std::size_t size, const std::vector<Piece>& pieces) {
    // Every byte that no piece names is expected to be zero. Pieces are copied in list order, so a
    // later one overwrites an earlier one where they overlap.
    std::vector<std::uint8_t> out(size, 0);
    for (const Piece& p : pieces) {
        // No bounds check is made, so each piece must end inside `size`; the cast is there because
        // iterator arithmetic takes a signed difference.
        std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(p.offset));
    }
    return out;
}

// Every byte non-zero, so a byte that a decoder drops or an encoder does not write shows.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) {
        // (i * 13 + 5) % 255 lies in 0..254, so adding 1 keeps every byte in 1..255. For example,
        // i = 0 gives 6 and i = 20 gives 265 % 255 + 1 = 11. A zero in any output can only come
        // from zero-filling.
        v[i] = static_cast<std::uint8_t>((i * 13 + 5) % 255 + 1);
    }
    return v;
}

// Decode then encode, as raw bytes; nothing when the decoder refuses.
using RoundTrip = std::function<std::optional<std::vector<std::uint8_t>>(ConstBytes)>;

// Wraps a typed decode and encode pair into one RoundTrip so that blocks of different types share
// one list in Kinds. Whatever container the encoder returns is copied into a vector, and a refused
// decode becomes nullopt.
template <typename Decode, typename Encode>
RoundTrip Through(Decode decode, Encode encode) {
    return [decode, encode](ConstBytes in) -> std::optional<std::vector<std::uint8_t>> {
        const auto block = decode(in);
        // An empty result from the decoder is the refusal that the short-and-long test expects for
        // oversized input.
        if (!block) {
            return std::nullopt;
        }
        const auto out = encode(*block);
        return std::vector<std::uint8_t>(out.begin(), out.end());
    };
}

// `size` is the whole block length for that kind. The tests use it both for the full pattern and
// for the one-byte-too-long input.
struct BlockKind {
    const char* name;
    std::size_t size;
    RoundTrip roundTrip;
};

// The sizes here are what the tests require each encoder to emit and the most each decoder takes:
// 220, 96, 200, 468 and 848 bytes.
std::vector<BlockKind> Kinds() {
    return {
        {"general", 220, Through(DecodeGeneralSettings, EncodeGeneralSettings)},
        {"tcp/ip", 96, Through(DecodeTcpIpSettings, EncodeTcpIpSettings)},
        {"protocol services", 200, Through(DecodeProtocolSettings, EncodeProtocolSettings)},
        {"wireless", 468, Through(DecodeWirelessSettings, EncodeWirelessSettings)},
        {"printers per port", 848, Through(DecodePortPrinterList, EncodePortPrinterList)},
    };
}

}  // namespace

// The input has no zero byte, so any byte a decoder skips or an encoder leaves unwritten comes
// back as zero and the hex comparison names its position. This covers the unused tails as well as
// the named fields.
TEST(SettingsBlocks, EveryByteSurvivesDecodeAndEncode) {
    for (const BlockKind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        const auto in = Pattern(k.size);
        const auto out = k.roundTrip(in);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(Hex(*out), Hex(in));
    }
}

// For each kind, a prefix of the pattern must decode and encode to that prefix followed by zeros
// up to the full size. For example, the general block given 92 bytes must give 92 pattern bytes
// and then 128 zeros.
TEST(SettingsBlocks, ShortBlockReadsZeroPastItsEndAndLongBlockIsRefused) {
    for (const BlockKind& k : Kinds()) {
        SCOPED_TRACE(k.name);
        // 0 gives an all-zero block. k.size - 1 checks that a lone missing last byte is
        // zero-filled.
        for (const std::size_t given : {std::size_t{0}, std::size_t{32}, std::size_t{92}, k.size - 1}) {
            SCOPED_TRACE(given);
            const auto whole = Pattern(k.size);
            auto expected =
                std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(given));
            expected.resize(k.size, 0);
            // first(given) is a view of the prefix, so the decoder sees exactly `given` bytes and
            // nothing of the rest of `whole`.
            const auto out = k.roundTrip(std::span(whole).first(given));
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(Hex(*out), Hex(expected));
        }
        // One byte over the block size must be refused, not cut down to size.
        EXPECT_FALSE(k.roundTrip(Pattern(k.size + 1)).has_value());
    }
}

// Text fields sit at 0, 52 and 68. Three little-endian words follow from 84: flagAt84 = 1,
// codePage = 9 and extFlag = -2, which is fe ff ff ff. unused starts at 96, so unused[123] lands
// at 96 + 123 = 219, the last byte of 220.
TEST(GeneralSettingsBlock, FieldsSitAtTheirOffsets) {
    GeneralSettings g;
    SetText(g.description, "Print room 2");
    SetText(g.serverName, "UDS-LAB");
    SetText(g.workgroup, "WORKGROUP");
    g.flagAt84 = 1;
    g.codePage = 9;
    g.extFlag = -2;
    g.unused[0] = 0xa5;
    g.unused[123] = 0x5a;
    const auto expected = Block(220, {
                                         Text(0, "Print room 2"),
                                         Text(52, "UDS-LAB"),
                                         Text(68, "WORKGROUP"),
                                         At(84, "01 00 00 00 09 00 00 00 fe ff ff ff"),
                                         At(96, "a5"),
                                         At(219, "5a"),
                                     });
    // Encoding is checked byte for byte, then the same bytes are decoded and compared as a struct,
    // so both directions are held to one layout.
    EXPECT_EQ(Hex(EncodeGeneralSettings(g)), Hex(expected));
    const auto decoded = DecodeGeneralSettings(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == g);
}

// extFlag is the word at 92..95, just past a 92-byte answer, so it must decode as zero while
// codePage at 88 still reads 3.
TEST(GeneralSettingsBlock, TheServersNinetyTwoByteAnswerLeavesTheExtendedFlagZero) {
    auto answer = Block(92, {Text(52, "UDS-LAB"), At(84, "01 00 00 00 03 00 00 00")});
    const auto g = DecodeGeneralSettings(answer);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(TextOf(g->serverName), "UDS-LAB");
    EXPECT_EQ(g->codePage, 3);
    EXPECT_EQ(g->extFlag, 0);
    // The Mac client writes back the first 96 bytes: the 92 it read and the flag word.
    GeneralSettings edited = *g;
    SetText(edited.serverName, "UDS-NEW");
    edited.extFlag = 1;
    // The encoder still emits all 220 bytes; only the first kMacGeneralWriteSize are compared, and
    // the expected block is 96 bytes long, ending with extFlag = 1 at 92..95.
    const auto bytes = EncodeGeneralSettings(edited);
    EXPECT_EQ(Hex(std::span(bytes).first(kMacGeneralWriteSize)),
              Hex(Block(96, {Text(52, "UDS-NEW"), At(84, "01 00 00 00 03 00 00 00 01 00 00 00")})));
}

// The six addresses are four bytes each at 0, 4, 8, 12, 16 and 20, kept in the given order. Four
// flag bytes follow at 24..27. leaseTime 86400 = 0x00015180 is written at 28 as 80 51 01 00.
// extFlag is the word at 32, and unused starts at 36, so unused[59] is byte 95.
TEST(TcpIpSettingsBlock, FieldsSitAtTheirOffsets) {
    TcpIpSettings t;
    t.ipAddress = {10, 77, 0, 10};
    t.subnetMask = {255, 255, 255, 0};
    t.gateway = {10, 77, 0, 1};
    t.dnsServer = {10, 77, 0, 2};
    t.manualDns = {9, 9, 9, 9};
    t.dhcpServer = {10, 77, 0, 3};
    t.dhcp = 1;
    t.manualDnsOn = 2;
    t.dhcpFailed = 3;
    t.flagAt27 = 4;
    t.leaseTime = 86400;
    t.extFlag = 1;
    t.unused[0] = 0x11;
    t.unused[59] = 0x22;
    const auto expected = Block(96, {
                                        At(0,
                                           "0a 4d 00 0a ff ff ff 00 0a 4d 00 01 0a 4d 00 02"
                                           "09 09 09 09 0a 4d 00 03 01 02 03 04 80 51 01 00"
                                           "01 00 00 00 11"),
                                        At(95, "22"),
                                    });
    EXPECT_EQ(Hex(EncodeTcpIpSettings(t)), Hex(expected));
    const auto decoded = DecodeTcpIpSettings(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == t);
}

// Twelve one-byte switches occupy 0..11, with switchesAt8 at 8 and 9. Five little-endian words
// follow from 12: 9100 = 0x238c, 9101 = 0x238d, 21 = 0x15, 6566 = 0x19a6 and 4. Single bytes run
// from 32 (internetAccess2) to 55 (the end of switchesAt53). unused starts at 56, so unused[143]
// is byte 199.
TEST(ProtocolSettingsBlock, FieldsSitAtTheirOffsets) {
    ProtocolSettings p;
    p.ipp = 0x01;
    p.internetAccess1 = 0x02;
    p.ftpServer = 0x03;
    p.sane = 0x04;
    p.ftpPassive = 0x05;
    p.lpr = 0x06;
    p.rawPrinting = 0x07;
    p.smbServer = 0x08;
    p.switchesAt8 = {0x09, 0x0a};
    p.ftpSessionLimit = 0x0b;
    p.ftpAuth = 0x0c;
    p.rawPort1 = 9100;
    p.rawPort2 = 9101;
    p.ftpPort = 21;
    p.sanePort = 6566;
    p.ftpMaxSessions = 4;
    p.internetAccess2 = 0x21;
    p.smbAuth = 0x22;
    p.switchesAt34 = {0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    p.ftpAnonymous = 0x29;
    p.switchesAt41 = {0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30};
    p.upnp = 0x31;
    p.switchesAt49 = {0x32, 0x33, 0x34};
    p.storageMode = 0x35;
    p.switchesAt53 = {0x36, 0x37, 0x38};
    p.unused[0] = 0x77;
    p.unused[143] = 0x88;
    const auto expected = Block(200, {
                                         At(0,
                                            "01 02 03 04 05 06 07 08 09 0a 0b 0c"
                                            "8c 23 00 00 8d 23 00 00 15 00 00 00 a6 19 00 00 04 00 00 00"
                                            "21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30"
                                            "31 32 33 34 35 36 37 38 77"),
                                         At(199, "88"),
                                     });
    EXPECT_EQ(Hex(EncodeProtocolSettings(p)), Hex(expected));
    const auto decoded = DecodeProtocolSettings(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == p);
}

// region is the word at 0, stationName starts at 4, wlanMode is at 24, ssid at 28 and bssid at 64
// as text. Five words at 100 hold channel through wepDefaultKey. The WEP keys start at 120, 28
// bytes apart. wpaKeyFormat is at 232 and wpaKey at 236. Four words at 304 end with currentChannel
// at 316, and unused runs from 320 to 467.
TEST(WirelessSettingsBlock, FieldsSitAtTheirOffsets) {
    WirelessSettings w;
    w.region = 2;
    SetText(w.stationName, "uds-wlan");
    w.wlanMode = 1;
    SetText(w.ssid, "lab-net");
    SetText(w.bssid, "00:1B:2C:3D:4E:5F");
    w.channel = 11;
    w.security = 4;
    w.wepAuth = 1;
    w.wepKeySize = 2;
    w.wepDefaultKey = 3;
    SetText(w.wepKeys[0], "key-one");
    SetText(w.wepKeys[1], "key-two");
    SetText(w.wepKeys[2], "key-three");
    SetText(w.wepKeys[3], "key-four");
    w.wpaKeyFormat = 1;
    SetText(w.wpaKey, "test-passphrase-1");
    w.wpaCipher = 1;
    w.linkQuality = 87;
    w.signalStrength = 64;
    w.currentChannel = 6;
    w.unused[0] = 0x99;
    w.unused[147] = 0x66;
    const auto expected =
        Block(468, {
                       At(0, "02 00 00 00"),
                       Text(4, "uds-wlan"),
                       At(24, "01 00 00 00"),
                       Text(28, "lab-net"),
                       Text(64, "00:1B:2C:3D:4E:5F"),
                       At(100, "0b 00 00 00 04 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00"),
                       Text(120, "key-one"),
                       Text(148, "key-two"),
                       Text(176, "key-three"),
                       Text(204, "key-four"),
                       At(232, "01 00 00 00"),
                       Text(236, "test-passphrase-1"),
                       At(304, "01 00 00 00 57 00 00 00 40 00 00 00 06 00 00 00 99"),
                       At(467, "66"),
                   });
    EXPECT_EQ(Hex(EncodeWirelessSettings(w)), Hex(expected));
    const auto decoded = DecodeWirelessSettings(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == w);
}

// currentChannel ends at 319 and unused[47] is byte 320 + 47 = 367, the last byte of a 368-byte
// write. unused[48] is byte 368, outside the prefix, so it decodes as zero through the short-block
// rule.
TEST(WirelessSettingsBlock, TheMacClientsWriteEndsBeforeTheUnusedTail) {
    // The Mac client sends 368 bytes: every named field and the first 48 unused bytes.
    WirelessSettings w;
    w.currentChannel = 6;
    w.unused[47] = 0x01;
    w.unused[48] = 0x02;
    const auto bytes = EncodeWirelessSettings(w);
    const auto written = DecodeWirelessSettings(std::span(bytes).first(kMacWirelessWriteSize));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->currentChannel, 6);
    EXPECT_EQ(written->unused[47], 0x01);
    EXPECT_EQ(written->unused[48], 0x00);
}

// The second name starts 96 bytes after the first, and unused starts at 192, so unused[655] is
// byte 847, the last of 848.
TEST(PortPrinterListBlock, NamesSitNinetySixBytesApart) {
    PortPrinterList l;
    SetText(l.usbPort1Printer, "Office Printer");
    SetText(l.usbPort2Printer, "Label Printer");
    l.unused[0] = 0x31;
    l.unused[655] = 0x32;
    const auto expected =
        Block(848, {Text(0, "Office Printer"), Text(96, "Label Printer"), At(192, "31"), At(847, "32")});
    EXPECT_EQ(Hex(EncodePortPrinterList(l)), Hex(expected));
    const auto decoded = DecodePortPrinterList(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == l);
    // TextOf reads the name back from the fixed field without its zero padding.
    EXPECT_EQ(TextOf(decoded->usbPort2Printer), "Label Printer");
}
