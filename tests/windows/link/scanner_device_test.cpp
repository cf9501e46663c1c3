// A network scanner's pages reach this computer through the bus driver, and only while the scanner is
// connected here.

#include "win/scanner_device.h"

#include <algorithm>
#include <memory>

#include "bus_driver_fixture.h"
#include "protocol/scanner.h"
#include "runtime/clock.h"
#include "scanner_pages.h"
#include "sim/scanner_picture.h"

namespace {

using link_test::BusDriverWithServers;

class ScannerThroughBusDriver : public BusDriverWithServers {
  protected:
    std::string ServersConfig() const override {
        return sim_test::AlphaServer({"name = SIM-ALPHA"}) +
               sim_test::Device("scanner", "alpha", 3,
                                {"vid = 5ca1", "pid = 0002", "class = 6", "function = scanner",
                                 "feeder_pages = 2", "page_mm = 30 20"});
    }

    win::NetworkScannerDevice scanner_{0x5ca1, 0x0002};
};

std::vector<std::uint8_t> Picture(std::uint32_t page, std::uint32_t w, std::uint32_t h, std::uint8_t depth) {
    std::vector<std::uint8_t> all;
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto row = sim::ScanPictureRow(page, w, h, depth, y);
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

TEST_F(ScannerThroughBusDriver, ScansOnlyWhileConnectedHere) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(DeviceAt(alpha, 0).devNo, 3);
    win::ScannedPicture page;
    EXPECT_FALSE(scanner_.Connected());
    EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 100, 24, page), win::ScanOutcome::NotConnected)
        << "a scanner nobody connected here has no pages for this computer";

    ASSERT_TRUE(ClaimDevice(alpha, "3"));
    ASSERT_TRUE(link_test::Eventually([&] { return scanner_.Connected(); }));
    const auto status = scanner_.Status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->feeder);
    EXPECT_EQ(status->feederPages, 2);

    ASSERT_TRUE(ReleaseDevice(alpha, "3"));
    ASSERT_TRUE(link_test::Eventually([&] { return !scanner_.Connected(); }));
    EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFeeder, 100, 24, page), win::ScanOutcome::NotConnected);
}

TEST_F(ScannerThroughBusDriver, FeederPagesArriveWholeUntilTheFeederIsEmpty) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(DeviceAt(alpha, 0).devNo, 3);
    ASSERT_TRUE(ClaimDevice(alpha, "3"));
    ASSERT_TRUE(link_test::Eventually([&] { return scanner_.Connected(); }));
    struct Case {
        std::uint16_t dpi;
        std::uint8_t depth;
        std::uint32_t width, height;
    };
    // 300 dpi in colour is larger than one piece of the bus, so the picture comes in several.
    std::uint32_t number = 0;
    for (const Case c : {Case{300, 24, 354, 236}, Case{150, 8, 177, 118}}) {
        win::ScannedPicture page;
        ASSERT_EQ(scanner_.ScanPage(protocol::kScanSourceFeeder, c.dpi, c.depth, page),
                  win::ScanOutcome::Scanned);
        ++number;
        EXPECT_EQ(page.width, c.width);
        EXPECT_EQ(page.height, c.height);
        EXPECT_EQ(page.dpi, c.dpi);
        EXPECT_TRUE(page.rows == Picture(number, c.width, c.height, c.depth)) << c.dpi << " dpi";
    }
    win::ScannedPicture page;
    EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFeeder, 150, 24, page), win::ScanOutcome::FeederEmpty);
    EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 150, 16, page), win::ScanOutcome::Refused);
}

TEST_F(ScannerThroughBusDriver, ACancelledPageLeavesNothingBehindForTheNext) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(DeviceAt(alpha, 0).devNo, 3);
    ASSERT_TRUE(ClaimDevice(alpha, "3"));
    ASSERT_TRUE(link_test::Eventually([&] { return scanner_.Connected(); }));
    win::ScannedPicture page;
    int calls = 0;
    EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 600, 24, page,
                                [&](std::uint64_t done, std::uint64_t) { return ++calls < 2 || done == 0; }),
              win::ScanOutcome::Cancelled);
    EXPECT_TRUE(page.rows.empty());
    ASSERT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 100, 8, page), win::ScanOutcome::Scanned);
    EXPECT_TRUE(page.rows == Picture(2, page.width, page.height, 8)) << "the next page starts clean";
}

// Scanners that lie or stall, on the virtual clock: the page's wait for a silent scanner follows it.
class HostileScanner : public ScannerThroughBusDriver {
  protected:
    void SetUp() override {
        clock_ = std::make_unique<runtime::VirtualClock>();
        ScannerThroughBusDriver::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        bus_ = OpenBus("10.77.0.10");
        ASSERT_EQ(DeviceAt(bus_, 0).devNo, 3);
        ASSERT_TRUE(ClaimDevice(bus_, "3"));
        ASSERT_TRUE(link_test::Eventually([&] { return scanner_.Connected(); }));
    }
    void TearDown() override {
        ScannerThroughBusDriver::TearDown();
        clock_.reset();
    }

    void Feed(std::span<const std::uint8_t> bytes) {
        std::string error;
        ASSERT_TRUE((*sim_)->Bus().FeedScannerPage("alpha", "scanner", bytes, error)) << error;
    }
    std::unique_ptr<runtime::VirtualClock> clock_;
    win::HANDLE bus_ = win::INVALID_HANDLE_VALUE;
};

// Headers whose sizes overflow 64 bits, or ask for gigabytes, each followed by 32 bytes: the page is refused
// as a failed one, nothing is kept of it, and the scanner's next page comes clean.
TEST_F(HostileScanner, HeadersBeyondThePageBoundAreRefused) {
    for (const sim_test::ScanPageSize& c : sim_test::kHostileScanPageSizes) {
        SCOPED_TRACE(c.Text());
        Feed(sim_test::ScanPageStart({protocol::kScanResultOk, c.depth, c.width, c.height, 150}, 32));
        win::ScannedPicture page;
        EXPECT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 150, c.depth, page),
                  win::ScanOutcome::Failed);
        EXPECT_TRUE(page.rows.empty());
        EXPECT_EQ(page.width, 0u);

        // The same sizes handed to the DIB maker with the 32 bytes as rows make no DIB.
        win::ScannedPicture lie;
        lie.width = c.width;
        lie.height = c.height;
        lie.depth = c.depth;
        lie.rows.assign(32, 0x5a);
        EXPECT_TRUE(win::PackedDibOf(lie).empty());
    }
    win::ScannedPicture page;
    ASSERT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 100, 8, page), win::ScanOutcome::Scanned);
    EXPECT_TRUE(page.rows == Picture(1, page.width, page.height, 8));
}

// A page whose scanner falls silent halfway: it is waited for while silent (looked at again and again), it
// arrives whole when the scanner goes on, it ends when the caller cancels, and it is given up once the
// scanner has been silent for the bound. Each look asks the caller, who plays the user and the scanner here.
TEST_F(HostileScanner, ASilentScannerIsWaitedForUntilItsBound) {
    const protocol::ScanPageHeader header{protocol::kScanResultOk, 8, 100, 50, 150};  // 5000 bytes
    struct Case {
        const char* name;
        std::uint64_t restAtMs;    // when the rest of the picture is fed; 0 never
        std::uint64_t cancelAtMs;  // when the caller cancels; 0 never
        win::ScanOutcome outcome;
        std::uint64_t endsAfterMs;  // of silence, on the virtual clock
    };
    const Case cases[] = {
        {"goes on after 20 s", 20000, 0, win::ScanOutcome::Scanned, 20000},
        {"cancelled after 5 s", 0, 5000, win::ScanOutcome::Cancelled, 5000},
        {"silent for good", 0, 0, win::ScanOutcome::TimedOut, win::kScanSilenceMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed(sim_test::ScanPageStart(header, 2000));
        const std::uint64_t start = runtime::NowMs();
        std::uint64_t looks = 0;
        bool fed = false;
        win::ScannedPicture page;
        const auto outcome = scanner_.ScanPage(protocol::kScanSourceFlatbed, 150, 8, page,
                                               [&](std::uint64_t done, std::uint64_t total) {
                                                   ++looks;
                                                   const std::uint64_t quiet = runtime::NowMs() - start;
                                                   if (c.restAtMs != 0 && !fed && quiet >= c.restAtMs) {
                                                       Feed(std::vector<std::uint8_t>(3000, 0xa5));
                                                       fed = true;
                                                   }
                                                   EXPECT_TRUE(total == 0 || total == 5000) << total;
                                                   EXPECT_LE(done, total);
                                                   return c.cancelAtMs == 0 || quiet < c.cancelAtMs;
                                               });
        const std::uint64_t took = runtime::NowMs() - start;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_GE(took, c.endsAfterMs);
        EXPECT_LT(took, c.endsAfterMs + 2 * win::kScanPollMs);
        EXPECT_GE(looks, c.endsAfterMs / win::kScanPollMs) << "looked at again after every pause";
        if (c.outcome == win::ScanOutcome::Scanned) {
            ASSERT_EQ(page.rows.size(), 5000u);
            EXPECT_EQ(page.rows[1999], 0x5a);
            EXPECT_EQ(page.rows[2000], 0xa5);
        } else {
            EXPECT_TRUE(page.rows.empty());
        }
    }
    // What was left of the stalled page is gone: the next page is the scanner's own.
    win::ScannedPicture page;
    ASSERT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 100, 8, page), win::ScanOutcome::Scanned);
    EXPECT_TRUE(page.rows == Picture(1, page.width, page.height, 8));
}

// A scanner that trickles (its header, then 64 bytes every 20 s) is never silent for the bound of silence,
// yet its page would take 48 minutes: the page is given up once it has taken the bound of a whole page, counted
// from the page's command; a trickle that ends within the bound arrives whole.
TEST_F(HostileScanner, ATricklingPageIsGivenUpAtTheBoundOfAWholePage) {
    struct Case {
        const char* name;
        sim::ScannerTrickle trickle;
        win::ScanOutcome outcome;
        std::uint64_t endsAtMs;  // on the virtual clock: given up there, or whole before it
    };
    // 100 dpi in grey: 118 x 78 pixels, 9204 bytes.
    const Case cases[] = {
        {"a page in about 2 minutes", {80, 1000}, win::ScanOutcome::Scanned, win::kScanPageMs},
        {"a page in 48 minutes", {64, 20000}, win::ScanOutcome::TimedOut, win::kScanPageMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE((*sim_)->Bus().SetScannerTrickle("alpha", "scanner", c.trickle, error)) << error;
        const std::uint64_t start = runtime::NowMs();
        std::uint64_t longestQuiet = 0;
        std::uint64_t lastDone = 0;
        std::uint64_t doneAt = start;
        win::ScannedPicture page;
        const auto outcome = scanner_.ScanPage(
            protocol::kScanSourceFlatbed, 100, 8, page, [&](std::uint64_t done, std::uint64_t) {
                if (done != lastDone) {
                    lastDone = done;
                    doneAt = runtime::NowMs();
                }
                longestQuiet = std::max(longestQuiet, runtime::NowMs() - doneAt);
                return true;
            });
        const std::uint64_t took = runtime::NowMs() - start;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_LT(longestQuiet, win::kScanSilenceMs) << "never silent for the bound of silence";
        if (c.outcome == win::ScanOutcome::Scanned) {
            EXPECT_LT(took, c.endsAtMs);
            EXPECT_EQ(page.rows.size(), 9204u);
        } else {
            EXPECT_GE(took, c.endsAtMs);
            EXPECT_LT(took, c.endsAtMs + 2 * win::kScanPollMs);
            EXPECT_TRUE(page.rows.empty());
        }
    }
    // The scanner was told to drop the rest: at full pace again, its next page comes whole and clean.
    std::string error;
    ASSERT_TRUE((*sim_)->Bus().SetScannerTrickle("alpha", "scanner", {}, error)) << error;
    win::ScannedPicture page;
    ASSERT_EQ(scanner_.ScanPage(protocol::kScanSourceFlatbed, 100, 8, page), win::ScanOutcome::Scanned);
    EXPECT_TRUE(page.rows == Picture(3, page.width, page.height, 8));
}

}  // namespace
