// The mass-storage device over bulk-only transport: command blocks, data and status blocks byte for byte for
// the commands a disk driver sends, blocks written and read back, and failed commands with their sense data,
// stalls and the reset that ends a malformed exchange.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "test_support/bulk_only_transport.h"
#include "usb_fixture.h"

namespace {

using sim_test::H;
using sim_test::Pattern;
using test_support::FromHex;
using test_support::Hex;

const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::Device("disk", "alpha", 4,
                     {sim_test::kDisk, "bcd_device = 0123", "manufacturer = SimDisk",
                      "product = Virtual Disk", "serial = D-0042", "function = storage", "blocks = 4096"});

constexpr std::uint8_t kDev = 4;

class SimUsbStorage : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    void SetUp() override {
        UsbFixture::SetUp();
        if (!IsSkipped()) {
            host_ = Holder(kDev);
        }
    }

    // Sends a command block: tag, data length, direction, the command bytes.
    void Command(std::uint32_t tag, std::uint32_t length, bool in, const std::string& cdbHex) {
        const auto b = test_support::bot::CommandBlock(tag, length, in, FromHex(cdbHex));
        ASSERT_TRUE(Send(*host_, protocol::UrbBulkOut{kDev, 1, b}));
        ASSERT_EQ(NextCompletion(*host_), H(Header(kDev, 0x21, 0, 31)));
    }

    std::string In(std::uint32_t length) {
        EXPECT_TRUE(Send(*host_, protocol::UrbBulkIn{kDev, 1, length}));
        return NextCompletion(*host_);
    }

    std::string Out(const std::vector<std::uint8_t>& data) {
        EXPECT_TRUE(Send(*host_, protocol::UrbBulkOut{kDev, 1, data}));
        return NextCompletion(*host_);
    }

    // The status block as its IN completion carries it.
    static std::string Status(std::uint32_t tag, std::uint32_t residue, std::uint8_t status) {
        const auto b = test_support::bot::StatusBlockBytes(tag, residue, status);
        return H(Header(kDev, 0x91, 0, 13) + Hex(b));
    }

    // A command with data to the host: the data as its completion carries it, then the status block.
    void Check(std::uint32_t tag, std::uint32_t length, const std::string& cdb, const std::string& data,
               std::uint32_t residue, std::uint8_t status = 0) {
        SCOPED_TRACE(cdb);
        Command(tag, length, true, cdb);
        const auto bytes = FromHex(data);
        EXPECT_EQ(In(length), H(Header(kDev, 0x91, 0, static_cast<std::uint32_t>(bytes.size())) + data));
        EXPECT_EQ(In(13), Status(tag, residue, status));
    }

    std::string Sense(std::uint32_t tag) {
        Command(tag, 18, true, "03 00 00 00 12 00");
        const std::string sense = In(18);
        EXPECT_EQ(In(13), Status(tag, 0, 0));
        return sense;
    }

    std::unique_ptr<sim_test::BusHost> host_;
};

TEST_F(SimUsbStorage, InquiryCapacityAndTheOtherQuestionsOfADiskDriver) {
    // Removable direct-access, SPC-2; vendor, product and revision padded with spaces.
    Check(0x11, 36, "12 00 00 00 24 00",
          "00 80 04 02 1f 00 00 00 53 69 6d 44 69 73 6b 20 56 69 72 74 75 61 6c 20 44 69 73 6b 20 20 20 20 "
          "30 31 32 33",
          0);
    // The host asks for more than there is: a short answer, the rest as residue.
    Command(0x12, 96, true, "12 00 00 00 60 00");
    EXPECT_EQ(In(96).size(), H(Header(kDev, 0x91, 0, 36)).size() + 36 * 3);
    EXPECT_EQ(In(13), Status(0x12, 60, 0));
    Check(0x13, 255, "12 01 00 00 ff 00", "00 00 00 02 00 80", 249);
    Check(0x14, 255, "12 01 80 00 ff 00", "00 80 00 06 44 2d 30 30 34 32", 245);
    // 4096 blocks: the last is 0xfff; 512 bytes each.
    Check(0x15, 8, "25 00 00 00 00 00 00 00 00 00", "00 00 0f ff 00 00 02 00", 0);
    Check(0x16, 252, "23 00 00 00 00 00 00 00 fc 00", "00 00 00 08 00 00 10 00 02 00 02 00", 240);
    // All pages: the header and the caching page (no write cache).
    Check(0x17, 192, "1a 00 3f 00 c0 00",
          "17 00 00 00 08 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 168);

    // Commands without data go straight to their status.
    Command(0x18, 0, false, "00 00 00 00 00 00");
    EXPECT_EQ(In(13), Status(0x18, 0, 0));
    Command(0x19, 0, false, "1e 00 00 00 01 00");
    EXPECT_EQ(In(13), Status(0x19, 0, 0));
    EXPECT_TRUE(State("disk").removalPrevented);

    EXPECT_EQ(ControlIn(*host_, kDev, "a1 fe 00 00 00 00 01 00", 1), H(Header(kDev, 0x90, 0, 1) + "00"))
        << "one logical unit";
}

TEST_F(SimUsbStorage, BlocksWrittenAreReadBack) {
    const auto data = Pattern(3 * 512, 7);
    // WRITE(10) of blocks 5 to 7, its data in two pieces.
    Command(0x21, 1536, false, "2a 00 00 00 00 05 00 00 03 00");
    EXPECT_EQ(Out(std::vector<std::uint8_t>(data.begin(), data.begin() + 1000)),
              H(Header(kDev, 0x21, 0, 1000)));
    EXPECT_EQ(Out(std::vector<std::uint8_t>(data.begin() + 1000, data.end())), H(Header(kDev, 0x21, 0, 536)));
    EXPECT_EQ(In(13), Status(0x21, 0, 0));

    // READ(10) of blocks 4 to 8 in two transfers: the one before and the one after were never written.
    Command(0x22, 2560, true, "28 00 00 00 00 04 00 00 05 00");
    Send(*host_, protocol::UrbBulkIn{kDev, 1, 2048});
    auto back = NextData(*host_, 0x91);
    Send(*host_, protocol::UrbBulkIn{kDev, 1, 2048});
    const auto rest = NextData(*host_, 0x91);
    EXPECT_EQ(rest.size(), 512u) << "the end of the data is a short answer";
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(In(13), Status(0x22, 0, 0));
    std::vector<std::uint8_t> expected(512, 0);
    expected.insert(expected.end(), data.begin(), data.end());
    expected.resize(2560, 0);
    EXPECT_EQ(Hex(back), Hex(expected));
    EXPECT_EQ(State("disk").blocksWritten, 3u);
    EXPECT_EQ(State("disk").blocksRead, 5u);
}

TEST_F(SimUsbStorage, AFailedCommandSaysSoInItsStatusAndItsSense) {
    // An operation the device does not know.
    Command(0x31, 0, false, "d9 00 00 00 00 00");
    EXPECT_EQ(In(13), Status(0x31, 0, 1));
    const std::string invalidOperation =
        H(Header(kDev, 0x91, 0, 18) + "70 00 05 00 00 00 00 0a 00 00 00 00 20 00 00 00 00 00");
    EXPECT_EQ(Sense(0x32), invalidOperation);
    EXPECT_EQ(Sense(0x33),
              H(Header(kDev, 0x91, 0, 18) + "70 00 00 00 00 00 00 0a 00 00 00 00 00 00 00 00 00 00"))
        << "the sense is read once";

    // A read past the end: the IN endpoint stalls where data was due, the status block comes once the host
    // has cleared the halt.
    Command(0x34, 1024, true, "28 00 00 00 0f ff 00 00 02 00");
    EXPECT_EQ(In(512), H(Header(kDev, 0x91, -304, 0)));
    EXPECT_EQ(In(13), H(Header(kDev, 0x91, -304, 0))) << "halted until cleared";
    ASSERT_TRUE(Send(*host_, protocol::UrbPipeReset{kDev, 0x81}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(kDev, 0x20, 0, 0)));
    EXPECT_EQ(In(13), Status(0x34, 1024, 1));
    EXPECT_EQ(Sense(0x35),
              H(Header(kDev, 0x91, 0, 18) + "70 00 05 00 00 00 00 0a 00 00 00 00 21 00 00 00 00 00"));

    // A write past the end: its data is taken and dropped.
    Command(0x36, 512, false, "2a 00 00 00 10 00 00 00 01 00");
    EXPECT_EQ(Out(Pattern(512)), H(Header(kDev, 0x21, 0, 512)));
    EXPECT_EQ(In(13), Status(0x36, 512, 1));
    EXPECT_EQ(State("disk").blocksWritten, 0u);
}

TEST_F(SimUsbStorage, AMalformedCommandBlockStallsBothEndpointsUntilAReset) {
    EXPECT_EQ(Out(Pattern(30)), H(Header(kDev, 0x21, -304, 0)));
    EXPECT_EQ(In(13), H(Header(kDev, 0x91, -304, 0)));
    // Clearing the halts is not enough.
    ASSERT_TRUE(Send(*host_, protocol::UrbPipeReset{kDev, 0x81}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(kDev, 0x20, 0, 0)));
    EXPECT_EQ(In(13), H(Header(kDev, 0x91, -304, 0)));
    // The class reset is.
    EXPECT_EQ(ControlOut(*host_, kDev, "21 ff 00 00 00 00 00 00"), H(Header(kDev, 0x20, 0, 0)));
    Command(0x41, 0, false, "00 00 00 00 00 00");
    EXPECT_EQ(In(13), Status(0x41, 0, 0));
}

}  // namespace
