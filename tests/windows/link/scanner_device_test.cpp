// A network scanner's pages reach this computer through the bus driver, and only while the scanner is
// connected here.

#include "win/scanner_device.h"
#include "bus_driver_fixture.h"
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

}  // namespace
