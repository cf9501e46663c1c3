// The scanner device: its status, a flatbed that always scans and a feeder that runs empty, the generated
// picture at the resolution and depth asked for, refusals and the cancel of a page.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "protocol/scanner.h"
#include "runtime/clock.h"
#include "scanner_pages.h"
#include "server_sections.h"
#include "sim/commands.h"
#include "sim/scanner_picture.h"
#include "usb_fixture.h"

namespace {

using sim_test::BusHost;

const std::string kScanner =
    "vid = 5ca1\npid = 0001\nclass = 6\nsubclass = 1\nprotocol = 1\nfunction = scanner\n";

const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::Device("feeder", "alpha", 3, {kScanner, "feeder_pages = 2", "page_mm = 20 30"}) +
    sim_test::Device("flatbed", "alpha", 4, {kScanner, "page_mm = 10 10"}) +
    sim_test::Device("large", "alpha", 5, {kScanner, "page_mm = 300 300"});

constexpr std::uint8_t kOut = 1;  // the generated still-image interface: bulk OUT 1, bulk IN 0x81
constexpr std::uint8_t kIn = 1;

class SimUsbScanner : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    void Command(BusHost& host, std::uint8_t devNO, const protocol::ScanCommand& c) {
        const auto bytes = protocol::EncodeScanCommand(c);
        ASSERT_TRUE(Send(host, protocol::UrbBulkOut{devNO, kOut, bytes}));
        NextCompletion(host);
    }
    std::vector<std::uint8_t> Read(BusHost& host, std::uint8_t devNO, std::uint32_t length) {
        EXPECT_TRUE(Send(host, protocol::UrbBulkIn{devNO, kIn, length}));
        return NextData(host, static_cast<std::uint8_t>(0x90 | kIn));
    }
    std::optional<protocol::ScanPageHeader> Page(BusHost& host, std::uint8_t devNO, std::uint8_t source,
                                                 std::uint16_t dpi, std::uint8_t depth) {
        Command(host, devNO, {protocol::kScanOpPage, source, dpi, depth});
        return protocol::DecodeScanPageHeader(Read(host, devNO, protocol::kScanPageHeaderSize));
    }
};

TEST_F(SimUsbScanner, TellsItsFeederAndPageSize) {
    auto host = Holder(3);
    Command(*host, 3, {protocol::kScanOpStatus, 0, 0, 0});
    const auto status = protocol::DecodeScannerStatus(Read(*host, 3, 64));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->feeder);
    EXPECT_EQ(status->feederPages, 2);
    EXPECT_EQ(status->widthMm, 20);
    EXPECT_EQ(status->heightMm, 30);

    auto other = Holder(4, "mac-b");
    Command(*other, 4, {protocol::kScanOpStatus, 0, 0, 0});
    const auto flat = protocol::DecodeScannerStatus(Read(*other, 4, 64));
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->feeder);
}

TEST_F(SimUsbScanner, SendsThePictureRowByRowAtTheResolutionAndDepthAsked) {
    auto host = Holder(4);
    struct Case {
        std::uint16_t dpi;
        std::uint8_t depth;
        std::uint32_t pixels;  // 10 mm at dpi
    };
    std::uint32_t page = 0;
    for (const Case c : {Case{100, 24, 39}, Case{254, 8, 100}, Case{300, 1, 118}}) {
        const auto header = Page(*host, 4, protocol::kScanSourceFlatbed, c.dpi, c.depth);
        ++page;
        ASSERT_TRUE(header) << c.dpi;
        EXPECT_EQ(header->result, protocol::kScanResultOk);
        EXPECT_EQ(header->width, c.pixels);
        EXPECT_EQ(header->height, c.pixels);
        EXPECT_EQ(header->dpi, c.dpi);
        // Reads of an odd size cut rows apart; the bytes must still come in order, and end with the picture.
        const std::uint64_t rowBytes = protocol::ScanRowBytes(c.pixels, c.depth);
        std::vector<std::uint8_t> expected;
        for (std::uint32_t y = 0; y < c.pixels; ++y) {
            const auto row = sim::ScanPictureRow(page, c.pixels, c.pixels, c.depth, y);
            ASSERT_EQ(row.size(), rowBytes);
            expected.insert(expected.end(), row.begin(), row.end());
        }
        std::vector<std::uint8_t> got;
        for (int reads = 0; got.size() < expected.size() && reads < 10000; ++reads) {
            const auto piece = Read(*host, 4, 1000);
            ASSERT_FALSE(piece.empty()) << "the picture ended early at " << got.size();
            got.insert(got.end(), piece.begin(), piece.end());
        }
        EXPECT_TRUE(got == expected) << c.dpi << " dpi, " << int{c.depth} << " bits";
        EXPECT_TRUE(Read(*host, 4, 1000).empty()) << "nothing after the picture";
    }
    EXPECT_EQ(State("flatbed").pagesScanned, 3u) << "the flatbed scans as often as it is asked";
}

TEST_F(SimUsbScanner, FeederRunsEmptyAndCancelDropsTheRestOfAPage) {
    auto host = Holder(3);
    for (int k = 0; k < 2; ++k) {
        const auto header = Page(*host, 3, protocol::kScanSourceFeeder, 100, 24);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->result, protocol::kScanResultOk);
        EXPECT_FALSE(Read(*host, 3, 100).empty());
        Command(*host, 3, {protocol::kScanOpCancel, 0, 0, 0});
        EXPECT_TRUE(Read(*host, 3, 100).empty()) << "the rest of page " << k + 1 << " is gone";
    }
    const auto empty = Page(*host, 3, protocol::kScanSourceFeeder, 100, 24);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result, protocol::kScanResultFeederEmpty);
    EXPECT_TRUE(Read(*host, 3, 100).empty());
    const auto flat = Page(*host, 3, protocol::kScanSourceFlatbed, 100, 24);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->result, protocol::kScanResultOk) << "its flatbed still scans";
    EXPECT_EQ(State("feeder").feederPages, 0);
}

TEST_F(SimUsbScanner, RefusesWhatItCannotScan) {
    auto host = Holder(4);
    struct Case {
        std::uint8_t source;
        std::uint16_t dpi;
        std::uint8_t depth;
        const char* why;
    };
    for (const Case c : {Case{protocol::kScanSourceFeeder, 100, 24, "no feeder"},
                         Case{protocol::kScanSourceFlatbed, 49, 24, "too coarse"},
                         Case{protocol::kScanSourceFlatbed, 1201, 24, "too fine"},
                         Case{protocol::kScanSourceFlatbed, 100, 16, "a depth it has not"},
                         Case{7, 100, 24, "no such source"}}) {
        const auto header = Page(*host, 4, c.source, c.dpi, c.depth);
        ASSERT_TRUE(header) << c.why;
        EXPECT_EQ(header->result, protocol::kScanResultBadRequest) << c.why;
        EXPECT_TRUE(Read(*host, 4, 100).empty()) << c.why;
    }
    // A write that is no command leaves nothing to read.
    const std::vector<std::uint8_t> junk = {2, 0, 100, 0, 24, 0, 0, 1};
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{4, kOut, junk}));
    NextCompletion(*host);
    EXPECT_TRUE(Read(*host, 4, 100).empty());
    EXPECT_EQ(State("flatbed").pagesScanned, 0u);
}

// The page bound is the hosts' too: a page whose picture would pass it is refused, one below it is scanned.
TEST_F(SimUsbScanner, RefusesAPageBeyondTheBoundThatHostsKeep) {
    auto host = Holder(5);
    struct Case {
        std::uint16_t dpi;
        std::uint8_t depth;
        std::uint8_t result;
    };
    // 300 mm: 14173 pixels at 1200 dpi (602 MB in colour), 3543 at 300 dpi (12.5 MB in grey).
    for (const Case c :
         {Case{1200, 24, protocol::kScanResultBadRequest}, Case{300, 8, protocol::kScanResultOk}}) {
        const auto header = Page(*host, 5, protocol::kScanSourceFlatbed, c.dpi, c.depth);
        ASSERT_TRUE(header) << c.dpi;
        EXPECT_EQ(header->result, c.result) << c.dpi;
        Command(*host, 5, {protocol::kScanOpCancel, 0, 0, 0});
    }
}

// A fed page plays a hostile or stalled scanner: exactly the bytes fed, then nothing until more are fed, and
// a new command ends it.
TEST_F(SimUsbScanner, AFedPageIsSentAsFedAndContinuedByMoreFeeding) {
    auto host = Holder(4);
    const auto fed = sim_test::ScanPageStart({protocol::kScanResultOk, 24, 1684887088, 3649452082, 150}, 4);
    std::string error;
    ASSERT_TRUE(Bus().FeedScannerPage("alpha", "flatbed", fed, error)) << error;
    Command(*host, 4, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 150, 24});
    EXPECT_EQ(Read(*host, 4, 100), fed);
    EXPECT_TRUE(Read(*host, 4, 100).empty()) << "silent once the fed bytes are read";
    const std::vector<std::uint8_t> more = {5, 6};
    ASSERT_TRUE(Bus().FeedScannerPage("alpha", "flatbed", more, error)) << error;
    EXPECT_EQ(Read(*host, 4, 100), more) << "more feeding continues the page";
    EXPECT_EQ(State("flatbed").pagesScanned, 0u) << "a fed page is not scanned";

    // The next page command is the scanner's own again.
    const auto own = Page(*host, 4, protocol::kScanSourceFlatbed, 100, 8);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->width, 39u);
    EXPECT_EQ(State("flatbed").pagesScanned, 1u);

    // The same from the command line.
    const auto said = sim::RunCommand(Sim(), "scanfeed alpha flatbed 53 4e 00");
    ASSERT_EQ(said.lines.size(), 1u);
    EXPECT_EQ(said.lines[0], "ok scanfeed alpha flatbed 3 bytes");
    Command(*host, 4, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 100, 8});
    EXPECT_EQ(Read(*host, 4, 100), (std::vector<std::uint8_t>{0x53, 0x4e, 0x00}));
    Command(*host, 4, {protocol::kScanOpCancel, 0, 0, 0});  // no header a host takes: only a command ends it

    // Fed before a status command, the bytes wait for the page command after it.
    ASSERT_TRUE(Bus().FeedScannerPage("alpha", "flatbed", more, error)) << error;
    Command(*host, 4, {protocol::kScanOpStatus, 0, 0, 0});
    EXPECT_TRUE(protocol::DecodeScannerStatus(Read(*host, 4, 64)));
    Command(*host, 4, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 100, 8});
    EXPECT_EQ(Read(*host, 4, 100), more);

    EXPECT_FALSE(Bus().FeedScannerPage("alpha", "flatbed", {}, error)) << "nothing to feed";
    const std::vector<std::uint8_t> huge(sim::kMaxScannerFeed + 1, 0);
    EXPECT_FALSE(Bus().FeedScannerPage("alpha", "flatbed", huge, error));
    EXPECT_FALSE(Bus().FeedScannerPage("alpha", "nosuch", more, error));
}

}  // namespace

// A trickling scanner, on a virtual clock put in before the servers start: its header at once, then one piece
// of the picture each period and nothing in between, so that it is never silent for a whole period, and a
// page of its own never ends in any time a user waits; switched on and off from the command line and the
// interface, and never for fed pages.
class SimUsbScannerTrickle : public SimUsbScanner {
  protected:
    std::string ServersConfig() const override {
        return kServers +
               sim_test::Device("slow", "alpha", 6, {kScanner, "page_mm = 20 30", "scan_trickle = 64 20000"});
    }
    void SetUp() override {
        clock_ = std::make_unique<runtime::VirtualClock>();
        SimUsbScanner::SetUp();
    }
    void TearDown() override {
        SimUsbScanner::TearDown();
        clock_.reset();
    }
    std::unique_ptr<runtime::VirtualClock> clock_;
};

TEST_F(SimUsbScannerTrickle, SendsOnePieceEachPeriodAfterAWholeHeader) {
    auto host = Holder(6);
    Command(*host, 6, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 300, 24});
    const auto header = protocol::DecodeScanPageHeader(Read(*host, 6, 1000));
    ASSERT_TRUE(header) << "the header comes whole and at once, and nothing of the picture with it";
    EXPECT_EQ(header->width, 236u);
    EXPECT_EQ(header->height, 354u);
    std::vector<std::uint8_t> got;
    for (int period = 0; period < 3; ++period) {
        clock_->Advance(19999);
        EXPECT_TRUE(Read(*host, 6, 1000).empty()) << "period " << period << ": nothing before its end";
        clock_->Advance(1);
        const auto piece = Read(*host, 6, 1000);
        EXPECT_EQ(piece.size(), 64u) << "period " << period;
        EXPECT_TRUE(Read(*host, 6, 1000).empty()) << "one piece a period";
        got.insert(got.end(), piece.begin(), piece.end());
    }
    const auto row = sim::ScanPictureRow(1, 236, 354, 24, 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), row.begin())) << "the picture's own bytes, in order";

    // Off: the next page comes at full pace; on again from the command line, for another scanner.
    const auto off = sim::RunCommand(Sim(), "scantrickle alpha slow off");
    ASSERT_EQ(off.lines.size(), 1u);
    EXPECT_EQ(off.lines[0], "ok scantrickle alpha slow off");
    Command(*host, 6, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 100, 8});
    ASSERT_TRUE(protocol::DecodeScanPageHeader(Read(*host, 6, protocol::kScanPageHeaderSize)));
    EXPECT_EQ(Read(*host, 6, 20000).size(), protocol::ScanRowBytes(78, 8) * 118) << "the whole picture";

    auto other = Holder(4, "mac-b");
    const auto on = sim::RunCommand(Sim(), "scantrickle alpha flatbed 10 500");
    ASSERT_EQ(on.lines.size(), 1u);
    EXPECT_EQ(on.lines[0], "ok scantrickle alpha flatbed 10 500");
    Command(*other, 4, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 100, 8});
    EXPECT_EQ(Read(*other, 4, 1000).size(), protocol::kScanPageHeaderSize);
    EXPECT_TRUE(Read(*other, 4, 1000).empty());
    clock_->Advance(500);
    EXPECT_EQ(Read(*other, 4, 1000).size(), 10u);

    // A fed page is sent as fed, however the scanner trickles.
    const auto fed = sim_test::ScanPageStart({protocol::kScanResultOk, 8, 39, 39, 100}, 200);
    std::string error;
    ASSERT_TRUE(Bus().FeedScannerPage("alpha", "flatbed", fed, error)) << error;
    Command(*other, 4, {protocol::kScanOpPage, protocol::kScanSourceFlatbed, 100, 8});
    EXPECT_EQ(Read(*other, 4, 1000), fed);

    for (const char* bad : {"scantrickle alpha flatbed 0 500", "scantrickle alpha flatbed 10",
                            "scantrickle alpha nosuch 10 500", "scantrickle alpha"}) {
        const auto refused = sim::RunCommand(Sim(), bad);
        ASSERT_EQ(refused.lines.size(), 1u) << bad;
        EXPECT_EQ(refused.lines[0].rfind("error: ", 0), 0u) << bad << ": " << refused.lines[0];
    }
    EXPECT_FALSE(Bus().SetScannerTrickle("alpha", "nosuch", {10, 500}, error));
}
