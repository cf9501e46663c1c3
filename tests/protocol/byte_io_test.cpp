// The field writer and reader: each field lands behind the ones before it, little-endian, whatever the
// buffer had to grow by, and reads back in the same order.

#include "protocol/byte_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/hex.h"

using namespace protocol;
using test_support::Hex;

namespace {

struct WriteCase {
    const char* name;
    std::function<void(ByteWriter&)> write;
    const char* bytes;
};

class ByteWriterTest : public testing::TestWithParam<WriteCase> {};

// Each wider field written behind a byte: the buffer grows while the field is put, so a field put at a place
// taken before the growth (or into the buffer as it was before) shows here.
TEST_P(ByteWriterTest, PutsEachFieldBehindTheOnesBefore) {
    ByteWriter w;
    GetParam().write(w);
    EXPECT_EQ(Hex(w.Take()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ByteWriterTest,
    testing::Values(WriteCase{"U8ThenLE32",
                              [](ByteWriter& w) {
                                  w.U8(1);
                                  w.LE32(5);
                              },
                              "01 05 00 00 00"},
                    WriteCase{"U8ThenLE16",
                              [](ByteWriter& w) {
                                  w.U8(0xFF);
                                  w.LE16(0x1234);
                              },
                              "ff 34 12"},
                    WriteCase{"LE64AsTwoWords", [](ByteWriter& w) { w.LE64(0x0102030405060708ull); },
                              "08 07 06 05 04 03 02 01"},
                    WriteCase{"MixedRun",
                              [](ByteWriter& w) {
                                  w.LE16(0xBEEF);
                                  w.Chars("ab");
                                  w.Zeros(2);
                                  w.LE32(0xDEADBEEF);
                                  w.U8(7);
                              },
                              "ef be 61 62 00 00 ef be ad de 07"}),
    [](const testing::TestParamInfo<WriteCase>& c) { return std::string(c.param.name); });

// Many fields in a row make the vector move several times; every field still reads back.
TEST(ByteWriterTest, ManyFieldsReadBackAcrossReallocations) {
    ByteWriter w;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        w.U8(static_cast<std::uint8_t>(i));
        w.LE32(i * 2654435761u);
        w.LE16(static_cast<std::uint16_t>(i));
    }
    const std::vector<std::uint8_t> bytes = w.Take();
    ASSERT_EQ(bytes.size(), 7000u);
    ByteReader r(bytes);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        std::uint8_t a = 0;
        std::uint32_t b = 0;
        std::uint16_t c = 0;
        ASSERT_TRUE(r.U8(a) && r.LE32(b) && r.LE16(c)) << i;
        EXPECT_EQ(a, static_cast<std::uint8_t>(i));
        EXPECT_EQ(b, i * 2654435761u);
        EXPECT_EQ(c, static_cast<std::uint16_t>(i));
    }
    EXPECT_TRUE(r.AtEnd());
}

TEST(ByteReaderTest, AReadPastTheEndFailsItAndEveryLaterRead) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    ByteReader r(bytes);
    std::uint16_t a = 0;
    std::uint32_t b = 0;
    std::uint8_t c = 0;
    EXPECT_TRUE(r.LE16(a));
    EXPECT_EQ(a, 0x0201);
    EXPECT_FALSE(r.LE32(b));
    EXPECT_FALSE(r.U8(c));  // one byte is left, but the chain has already failed
    EXPECT_FALSE(r.AtEnd());
}

}  // namespace
