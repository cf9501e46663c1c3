// portavo-scan-demo keeps its promise to end within about a minute: on a scanner at full pace its scan
// writes the feeder's pages into one PDF; on a scanner that trickles (a normal page header, then 64 bytes
// every 20 s, never silent for the bound of silence) its scan is ended with the window's Close at its time,
// it says so and fails, and the scanner is given back either way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "keyed_servers.h"
#include "server_sections.h"
#include "test_support/run_program.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"

namespace {

using namespace std::chrono_literals;

class ScanDemo : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        std::string error;
        servers_ = sim_test::StartKeyedServers(
            keys_,
            sim_test::AlphaServer({"name = SIM-ALPHA"}) +
                sim_test::Device("scanner", "alpha", 2,
                                 {sim_test::kFlatbedScanner, "function = scanner", "feeder_pages = 2"}),
            keyPath_, error);
        ASSERT_NE(servers_, nullptr) << error;
    }

    sim_test::KeyDir keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    test_support::ScratchFolder folder_;
};

TEST_F(ScanDemo, EndsWithinItsTimeWhateverTheScanner) {
    struct Case {
        const char* name;
        sim::ScannerTrickle trickle;
        int exitCode;
        const char* says;
        bool pdf;
        // The demo's bound on the scan, in real seconds: a loaded machine's full-pace scan of two pages must
        // not meet it, a trickling page must.
        const char* scanSeconds;
    };
    const Case cases[] = {
        {"at full pace", {}, 0, "the scan window says: 2 picture(s) were scanned.", true, "45"},
        {"trickling",
         {64, 20000},
         1,
         "the scan did not end within 3 s: ended with the window's Close",
         false,
         "3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE((*servers_)->Bus().SetScannerTrickle("alpha", "scanner", c.trickle, error)) << error;
        // The feeder filled again, as a user would: the scanner plugged in anew.
        ASSERT_TRUE((*servers_)->Bus().Unplug("alpha", "scanner", error)) << error;
        ASSERT_TRUE((*servers_)->Bus().Plug("alpha", "scanner", error)) << error;
        const auto out = folder_ / ("out" + std::to_string(n++));
        const auto start = std::chrono::steady_clock::now();
        const auto run =
            test_support::RunProgram(PORTAVO_SCAN_DEMO,
                                     {"--name", "SCAN-PC", "--server", "10.77.0.10", "--device", "2", "--out",
                                      out.string(), "--scan-seconds", c.scanSeconds},
                                     {"PORTAVO_BUS_KEY_FILE=" + keyPath_}, 90s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_LT(took, 60s) << "about a minute at most";
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("released the scanner"), std::string::npos) << run.out;
        EXPECT_EQ(std::filesystem::exists(out / "Picture.pdf"), c.pdf) << run.out;
        for (const auto& d : (*servers_)->Bus().Devices("alpha")) {
            EXPECT_EQ(d.holderName, "") << d.label;
            EXPECT_EQ(d.lockCounter, 0) << d.label;
        }
    }
}

}  // namespace
