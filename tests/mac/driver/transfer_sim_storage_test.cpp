// A disk of a simulated server through the driver, in the network sandbox: claimed, enumerated through the
// USB family stand-in and opened by a class-driver client, then driven over bulk-only transport as a disk
// driver does: INQUIRY (the list of vital product data pages answered by the driver itself), READ
// CAPACITY(10), blocks written and read back byte for byte in transfers larger than a bus piece, and failed
// commands with their status blocks, the stall of a data phase that has no data, and REQUEST SENSE.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "iokit/usb_client.h"
#include "kudsquillon/tcp_bus.h"
#include "sim/journal.h"
#include "sim_servers_fixture.h"
#include "test_support/bulk_only_transport.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

namespace bot = test_support::bot;
using kudsquillon::Ref;
using test_support::FromHex;
using test_support::Hex;

std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

constexpr UInt8 kPipe = 1;  // bulk OUT 0x01 and bulk IN 0x81
constexpr std::uint32_t kBlocks = 4096;
constexpr std::uint32_t kBlockSize = 512;

class TransferSimStorageTest : public SimServersTest {
  protected:
    void TearDown() override {
        client_.reset();
        bus_.reset();
        SimServersTest::TearDown();
    }

    void Serve() {
        StartServers(
            "[server alpha]\naddress = 10.77.0.10\nmac = 02:5a:00:77:00:10\nname = SIM-ALPHA\n"
            "bus_key_file = " +
                keys_->path() +
                "\n[device disk]\nserver = alpha\nnumber = 4\nvid = 7a11\npid = 0042\nclass = 8\n"
                "subclass = 6\nprotocol = 0x50\nbcd_device = 0123\nmanufacturer = SimDisk\n"
                "product = Virtual Disk\nserial = D-0042\nfunction = storage\nblocks = " +
                std::to_string(kBlocks) + "\n",
            "storage.conf");
    }

    // Claims the disk and opens it as the system's disk driver would, matched by its port number.
    void Open() {
        Serve();
        Load();
        ASSERT_NO_FATAL_FAILURE(AnnounceBuildAndClaim("alpha", "10.77.0.10", 4, bus_));
        const Ref<USBDevice> device = bus_->getAndIncRefUsbDeviceByNo(4);
        ASSERT_TRUE(
            WaitUntil([&] { return device->state().registered && device->systemDevice != nullptr; }, 10000));
        IOUSBDevice* system = device->systemDevice;
        // Class drivers match a device once it is registered, which comes after its pipes are made.
        ASSERT_TRUE(WaitUntil([&] {
            return system->FindPipe(kPipe, kUSBOut) != nullptr && system->FindPipe(kPipe, kUSBIn) &&
                   system->isRegistered();
        }));
        iokit::UsbMatch match;
        match.vendor = 0x7a11;
        match.product = 0x0042;
        match.portNumber = device->state().portNumber;
        // The system's media probe opens a registered disk to read its first block and then lets it go: the
        // disk is the test's once the probe is through.
        ASSERT_TRUE(WaitUntil([&] {
            client_ = iokit::UsbClient::Open(match);
            return static_cast<bool>(client_);
        })) << "no client opened the disk at port "
            << *match.portNumber;
    }

    struct Exchange {
        IOReturn dataStatus = kIOReturnSuccess;
        std::vector<std::uint8_t> data;  // IN: what the data phase brought
        std::optional<bot::StatusBlock> status;
    };

    // One command: its block, the data phase (IN of `inLength` bytes, or OUT of `out`), the status block.
    // A stalled data phase is cleared before the status block is read, as a disk driver does.
    Exchange Command(const std::vector<std::uint8_t>& cdb, std::uint32_t inLength,
                     const std::vector<std::uint8_t>& out = {}) {
        Exchange e;
        const std::uint32_t tag = ++tag_;
        const bool in = out.empty() && inLength > 0;
        const std::uint32_t length = in ? inLength : static_cast<std::uint32_t>(out.size());
        const iokit::UsbTransferResult block = client_->Write(kPipe, bot::CommandBlock(tag, length, in, cdb));
        EXPECT_EQ(block.status, kIOReturnSuccess) << "command block of " << Hex(cdb);
        if (in) {
            iokit::UsbTransferResult r = client_->Read(kPipe, inLength);
            e.dataStatus = r.status;
            e.data = std::move(r.data);
        } else if (!out.empty()) {
            e.dataStatus = client_->Write(kPipe, out).status;
        }
        if (e.dataStatus == kIOUSBPipeStalled) {
            EXPECT_EQ(client_->ClearStall(kPipe, kUSBIn), kIOReturnSuccess);
        }
        const iokit::UsbTransferResult csw = client_->Read(kPipe, bot::kStatusBlockSize);
        EXPECT_EQ(csw.status, kIOReturnSuccess) << "status block of " << Hex(cdb);
        e.status = bot::ParseStatus(csw.data);
        EXPECT_TRUE(e.status) << "not a status block: " << Hex(csw.data);
        if (e.status) {
            EXPECT_EQ(e.status->tag, tag) << "the status block answers another command";
        }
        return e;
    }

    // Whether the server received the command block of `tag`.
    bool DiskSaw(std::uint32_t tag) {
        const std::vector<std::uint8_t> block = {'U',
                                                 'S',
                                                 'B',
                                                 'C',
                                                 static_cast<std::uint8_t>(tag),
                                                 static_cast<std::uint8_t>(tag >> 8),
                                                 static_cast<std::uint8_t>(tag >> 16),
                                                 static_cast<std::uint8_t>(tag >> 24)};
        for (const sim::JournalEntry& e :
             sim_->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
            if (std::search(e.bytes.begin(), e.bytes.end(), block.begin(), block.end()) != e.bytes.end()) {
                return true;
            }
        }
        return false;
    }

    Ref<TcpBus> bus_;
    std::unique_ptr<iokit::UsbClient> client_;
    std::uint32_t tag_ = 0x1000;
};

TEST_F(TransferSimStorageTest, InquiryAndCapacity) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The standard INQUIRY comes from the disk: removable, SPC-2, its vendor, product and revision.
    Exchange e = Command(bot::Inquiry(36), 36);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->status, bot::kStatusGood);
    EXPECT_EQ(e.status->residue, 0u);
    EXPECT_EQ(Hex(e.data),
              Hex(Cat(FromHex("00 80 04 02 1F 00 00 00"), Bytes("SimDisk Virtual Disk    0123"))));

    // The list of vital product data pages is answered by the driver: an empty list, a good status block
    // with the command's tag. The disk itself would have listed two pages.
    e = Command(bot::Inquiry(255, true, 0x00), 255);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(Hex(e.data), Hex(FromHex("00 00 00 00")));
    EXPECT_EQ(e.status->status, bot::kStatusGood);
    EXPECT_EQ(e.status->residue, 0u);
    EXPECT_FALSE(DiskSaw(tag_)) << "the disk saw the command";

    // Any other page goes to the disk.
    e = Command(bot::Inquiry(255, true, 0x80), 255);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(Hex(e.data), Hex(Cat(FromHex("00 80 00 06"), Bytes("D-0042"))));
    EXPECT_EQ(e.status->residue, 255u - 10u);
    EXPECT_TRUE(DiskSaw(tag_));

    e = Command(bot::ReadCapacity10(), 8);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->status, bot::kStatusGood);
    EXPECT_EQ(Hex(e.data), Hex(FromHex("00 00 0F FF 00 00 02 00")));  // last block 4095, 512-byte blocks
}

TEST_F(TransferSimStorageTest, BlocksWrittenAreReadBackByteForByte) {
    ASSERT_NO_FATAL_FAILURE(Open());
    struct Case {
        std::uint32_t lba;
        std::uint16_t blocks;  // 300 blocks pass a bus piece: the data travels in several
    };
    for (const Case c : {Case{100, 3}, Case{1000, 300}, Case{kBlocks - 1, 1}}) {
        SCOPED_TRACE(c.lba);
        std::vector<std::uint8_t> sent(static_cast<std::size_t>(c.blocks) * kBlockSize);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<std::uint8_t>(i * 13 + i / 509 + c.lba);
        }
        Exchange w = Command(bot::ReadWrite10(true, c.lba, c.blocks), 0, sent);
        EXPECT_EQ(w.dataStatus, kIOReturnSuccess);
        ASSERT_TRUE(w.status);
        EXPECT_EQ(w.status->status, bot::kStatusGood);
        EXPECT_EQ(w.status->residue, 0u);

        Exchange r =
            Command(bot::ReadWrite10(false, c.lba, c.blocks), static_cast<std::uint32_t>(sent.size()));
        EXPECT_EQ(r.dataStatus, kIOReturnSuccess);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->status, bot::kStatusGood);
        EXPECT_EQ(r.data.size(), sent.size());
        EXPECT_TRUE(r.data == sent) << "the disk's blocks differ from what was written";
    }
    // Blocks never written read as zeros.
    Exchange r = Command(bot::ReadWrite10(false, 7, 1), kBlockSize);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.data, std::vector<std::uint8_t>(kBlockSize, 0));
}

TEST_F(TransferSimStorageTest, AFailedCommandReportsItsStatusAndSense) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // A read past the end has no data for the data phase: bulk IN stalls, the status block says failed
    // with the whole length as residue, and the sense says why (ILLEGAL REQUEST, LBA out of range).
    Exchange e = Command(bot::ReadWrite10(false, kBlocks, 1), kBlockSize);
    EXPECT_EQ(e.dataStatus, kIOUSBPipeStalled);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->status, bot::kStatusFailed);
    EXPECT_EQ(e.status->residue, kBlockSize);
    Exchange sense = Command(bot::RequestSense(18), 18);
    ASSERT_TRUE(sense.status);
    EXPECT_EQ(sense.status->status, bot::kStatusGood);
    EXPECT_EQ(Hex(sense.data), Hex(FromHex("70 00 05 00 00 00 00 0A 00 00 00 00 21 00 00 00 00 00")));

    // An unknown operation without data: the status block alone fails it; the sense is read once.
    e = Command({0xC1, 0, 0, 0, 0, 0}, 0);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->status, bot::kStatusFailed);
    sense = Command(bot::RequestSense(18), 18);
    ASSERT_TRUE(sense.status);
    EXPECT_EQ(Hex(sense.data), Hex(FromHex("70 00 05 00 00 00 00 0A 00 00 00 00 20 00 00 00 00 00")));
    sense = Command(bot::RequestSense(18), 18);
    ASSERT_TRUE(sense.status);
    EXPECT_EQ(Hex(sense.data), Hex(FromHex("70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00")));

    // The disk goes on as before.
    e = Command(bot::ReadCapacity10(), 8);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->status, bot::kStatusGood);
}

}  // namespace
}  // namespace driver_test
