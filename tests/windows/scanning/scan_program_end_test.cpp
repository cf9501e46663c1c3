// portavo itself, a process of its own in the sandbox with its text windows, on a scanner that trickles (a
// normal page header, then 64 bytes every 20 s: never silent for the bound of silence, a page in hours). The
// user connects the scanner, presses Network Scanner and Next on the WIA settings page, and the page begins;
// SIGTERM then ends the program in the middle of that page, with status 0, and the server sees the scanner
// unlocked and then released by the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keyed_servers.h"
#include "running_portavo.h"
#include "server_sections.h"
#include "sim/journal.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
using shell_test::RunningPortavo;

constexpr const char* kScannerRow = "SCANNER - Simulated Scanners - Flatbed 1";

class ScanProgramEnd : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        std::string error;
        servers_ = sim_test::StartKeyedServers(
            keys_,
            sim_test::AlphaServer({"name = SIM-ALPHA"}) +
                sim_test::Device(
                    "scanner", "alpha", 2,
                    {sim_test::kFlatbedScanner, "function = scanner", "scan_trickle = 64 20000"}),
            keyPath_, error);
        ASSERT_NE(servers_, nullptr) << error;
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(folder_ / "Pictures");
    }

    // What the server received from the program about the scanner, in order: "lock", "unlock" or "release".
    std::vector<std::string> ScannerRequests() {
        std::vector<std::string> out;
        for (const auto& e : (*servers_)->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
            for (const char* what : {"lock dev 2", "unlock dev 2", "release dev 2"}) {
                if (e.host == "SCAN-PC" && e.detail.rfind(what, 0) == 0) {
                    out.push_back(std::string(what).substr(0, std::string(what).find(' ')));
                }
            }
        }
        return out;
    }
    int PagesBegun() {
        const auto state = (*servers_)->Bus().UsbState("alpha", "scanner");
        return state ? static_cast<int>(state->pagesScanned) : -1;
    }

    sim_test::KeyDir keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    test_support::ScratchFolder folder_;
};

TEST_F(ScanProgramEnd, SigtermEndsPortavoInTheMiddleOfAPage) {
    RunningPortavo p("SCAN-PC", folder_.path().string(),
                     {"PORTAVO_BUS_KEY_FILE=" + keyPath_, "HOME=" + folder_.path().string()});
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.Shows("MainFm", kScannerRow)) << p.Last();
    p.Send(std::string("select ") + kScannerRow);
    ASSERT_TRUE(p.Shows("MainFm", "SpeedButton \"Connect\"\n")) << p.Last();
    p.Send("click SBtn_Connect");
    ASSERT_TRUE(p.Shows("MainFm", "Flatbed 1 [ Manually Connected by SCAN-PC ]")) << p.Last();
    p.Send(std::string("select ") + kScannerRow);
    p.Send("click SBtn_AConnectScan");
    ASSERT_TRUE(p.Shows("NetWIASetFm", "Button \"Next >\"")) << p.Last();
    p.Send("click NextBtn");
    ASSERT_TRUE(test_support::WaitUntil([&] { return PagesBegun() == 1; }, 60s, 50ms))
        << "the page never began:\n"
        << p.Show("NetWIASaveFm");
    ASSERT_TRUE(p.Shows("NetWIASaveFm", "Button \"Close\"")) << p.Last();

    const auto start = std::chrono::steady_clock::now();
    const int status = p.End(30s);
    ASSERT_NE(status, -1) << "portavo was still running 30 s after SIGTERM, and was killed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The connection's lock and the scan's, the scan's given back as its page closed, then the release.
    EXPECT_EQ(ScannerRequests(), (std::vector<std::string>{"lock", "lock", "unlock", "release"}));
    for (const auto& d : (*servers_)->Bus().Devices("alpha")) {
        EXPECT_EQ(d.holderName, "") << d.label;
        EXPECT_EQ(d.lockCounter, 0) << d.label;
    }
    EXPECT_EQ(PagesBegun(), 1);
}

}  // namespace
