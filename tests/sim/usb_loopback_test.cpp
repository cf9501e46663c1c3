// The bulk loopback device: what bulk OUT writes, bulk IN reads back in order and byte for byte, also when a
// transfer larger than a piece travels as several; an IN with nothing stored waits for the next write.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "usb_fixture.h"

namespace {

using sim_test::H;
using sim_test::Pattern;
using test_support::Hex;

const std::string kServers =
    sim_test::AlphaServer() + sim_test::Device("loop", "alpha", 3, {sim_test::kLoopback});

class SimUsbLoopback : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }
};

TEST_F(SimUsbLoopback, WrittenBytesComeBackInOrder) {
    auto host = Holder(3);
    const auto hello = test_support::FromHex("68 65 6c 6c 6f");
    const auto world = test_support::FromHex("20 77 6f 72 6c 64");
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 1, hello}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x21, 0, 5)));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 1, world}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x21, 0, 6)));
    EXPECT_EQ(State("loop").loopbackStored, 11u);

    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 1, 3}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x91, 0, 3) + "68 65 6c"));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 1, 512}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x91, 0, 8) + "6c 6f 20 77 6f 72 6c 64"))
        << "a short answer";
    EXPECT_EQ(State("loop").loopbackStored, 0u);
}

TEST_F(SimUsbLoopback, ATransferLargerThanAPieceGoesAndComesBackInPieces) {
    auto host = Holder(3);
    const std::vector<std::uint8_t> data = Pattern(300000);
    const std::uint32_t piece = protocol::kBusPieceSize;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min<std::size_t>(piece, data.size() - at);
        ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 1, protocol::ConstBytes(data).subspan(at, n)}));
        EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x21, 0, static_cast<std::uint32_t>(n))));
    }
    // Asked for in whole pieces, as a split transfer does: 131072, 131072, then the 37856 that are left.
    std::vector<std::uint8_t> back;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 1, piece}));
        const auto got = NextData(*host, 0x91);
        sizes.push_back(got.size());
        back.insert(back.end(), got.begin(), got.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131072, 131072, 37856}));
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "first difference at "
                              << std::mismatch(back.begin(), back.end(), data.begin()).first - back.begin();
}

TEST_F(SimUsbLoopback, MemoryOfDataReadBackNeverShowsInALaterRead) {
    // Rounds of writes, then reads of other sizes; every read must match what was written, in order, also
    // when the device reuses the memory of pieces that went out before for later writes.
    const struct {
        std::vector<std::size_t> writes;
        std::vector<std::uint32_t> reads;
    } rounds[] = {
        {{131072}, {131072}},
        {{1000}, {131072}},  // a short write into memory that held a whole piece
        {{131072, 131072}, {65536, 131072, 65536}},
        {{70000, 5, 70000}, {131072, 8933}},
        {{131072}, {100, 131072}},
        {{3}, {1, 1, 1}},
    };
    std::vector<std::uint8_t> expected;
    std::uint32_t seed = 1;
    auto host = Holder(3);
    for (const auto& round : rounds) {
        SCOPED_TRACE(seed);
        for (const std::size_t n : round.writes) {
            const std::vector<std::uint8_t> data = Pattern(n, ++seed);
            expected.insert(expected.end(), data.begin(), data.end());
            ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 1, data}));
            EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x21, 0, static_cast<std::uint32_t>(n))));
        }
        std::vector<std::uint8_t> back;
        for (const std::uint32_t n : round.reads) {
            ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 1, n}));
            const auto got = NextData(*host, 0x91);
            EXPECT_EQ(got.size(), std::min<std::size_t>(n, expected.size() - back.size()));
            back.insert(back.end(), got.begin(), got.end());
        }
        EXPECT_TRUE(back == expected)
            << "first difference at "
            << std::mismatch(back.begin(), back.end(), expected.begin()).first - back.begin();
        EXPECT_EQ(State("loop").loopbackStored, 0u);
        expected.clear();
    }
}

TEST_F(SimUsbLoopback, AnInWithNothingStoredWaitsForTheNextWrite) {
    auto host = Holder(3);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 1, 64}));
    NothingBefore(*host, 3);
    EXPECT_EQ(State("loop").outstanding, 1u);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 1, test_support::FromHex("01 02 03")}));
    // The write's answer, then the waiting read's.
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x21, 0, 3)));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x91, 0, 3) + "01 02 03"));
    EXPECT_EQ(State("loop").outstanding, 0u);

    // Endpoints the device does not have are not responding.
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{3, 5, 64}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x95, -259, 0)));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{3, 2, test_support::FromHex("01")}));
    EXPECT_EQ(NextCompletion(*host), H(Header(3, 0x22, -259, 0)));
}

TEST_F(SimUsbLoopback, ANewHolderFindsNoTransferOfTheOldOneWaiting) {
    auto first = Holder(3);
    ASSERT_TRUE(Send(*first, protocol::UrbBulkIn{3, 1, 64}));
    NothingBefore(*first, 3);
    ASSERT_TRUE(first->Send(protocol::BusReleaseDevice{3}));
    EXPECT_EQ(Hex(NextBytes(*first)), "07 03");
    EXPECT_EQ(Hex(NextBytes(*first)), "0a 03");
    EXPECT_EQ(State("loop").outstanding, 0u);

    auto second = Holder(3, "mac-b");
    ASSERT_TRUE(Send(*second, protocol::UrbBulkOut{3, 1, test_support::FromHex("aa bb")}));
    EXPECT_EQ(NextCompletion(*second), H(Header(3, 0x21, 0, 2)));
    ASSERT_TRUE(Send(*second, protocol::UrbBulkIn{3, 1, 64}));
    EXPECT_EQ(NextCompletion(*second), H(Header(3, 0x91, 0, 2) + "aa bb"));
}

}  // namespace
