// portavo itself, printing what a user puts into its spool folder to the simulated server's printer through
// its bound auto-connect printer, and losing no job: a job written slowly is printed whole; jobs waiting
// while another computer holds the printer outlive portavo's end and are printed, in their order, by its next
// start; a SIGTERM that comes while a large job is at the printer ends portavo, and the job is kept. Every
// check of the printed bytes compares their SHA-256 with the job's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keyed_servers.h"
#include "printer_servers.h"
#include "protocol/bus.h"
#include "running_portavo.h"
#include "sharing/auto_connect.h"
#include "sim/config.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"
#include "win/registry_store.h"

namespace {

using namespace std::chrono_literals;
using shell_test::kAlphaIp;
using shell_test::RunningPortavo;
namespace fs = std::filesystem;
using test_support::Pattern;

const std::string kPrinter = "Office Laser";

std::string Sha256(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "(no digest)";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

void WriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exited(int status) {
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SpoolPrinting : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        std::string error;
        servers_ = sim_test::StartKeyedServers(keys_, sharing_test::PrinterServersConfig(), keyPath_, error);
        ASSERT_NE(servers_, nullptr) << error;
        ASSERT_FALSE(folder_.path().empty());
        fs::create_directories(Jobs());
        std::ofstream(Spool() / "printers") << kPrinter << " = USB001\n";
        // The binding as the binding window stores it.
        win::RegistryStore store(folder_ / "registry");
        ASSERT_TRUE(WriteDeviceReg(kAutoConnectBaseKey, sharing_test::AlphaPrinterBinding(kPrinter)));
        ASSERT_TRUE(store.Flush());
    }

    fs::path Spool() const { return folder_ / "spool"; }
    fs::path Jobs() const { return Spool() / "jobs" / kPrinter; }
    fs::path TraceFile() const { return folder_ / "trace.log"; }

    // portavo with its trace in TraceFile(), once its tree shows alpha's printer.
    std::unique_ptr<RunningPortavo> Start() {
        auto program = std::make_unique<RunningPortavo>(
            "SPOOL-PC", folder_.path().string(),
            std::vector<std::string>{"PORTAVO_BUS_KEY_FILE=" + keyPath_,
                                     "PORTAVO_SPOOL_DIR=" + Spool().string(), "PORTAVO_TRACE=1"},
            TraceFile().string());
        EXPECT_TRUE(program->Started());
        EXPECT_TRUE(program->Shows("MainFm", "Line Printer 1")) << program->Last();
        return program;
    }

    bool Traced(const std::string& fragment) const {
        std::ifstream in(TraceFile());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return text.find(fragment) != std::string::npos;
    }
    std::vector<std::uint8_t> Printed() {
        const auto state = (*servers_)->Bus().UsbState("alpha", "printer");
        return state ? state->printed : std::vector<std::uint8_t>{};
    }
    // The count alone: the waits below poll it while a job flows, and a copy of the bytes kept (up to
    // 16 MiB, under the lock the server's loop takes for every message) would starve the flow they wait for.
    std::uint64_t PrintedTotal() {
        const auto state = (*servers_)->Bus().UsbCounts("alpha", "printer");
        return state ? state->printedTotal : 0;
    }
    // What a wait for the printer that ran out is told with: the server's journal of alpha from `from` on,
    // each run of transfers as one line, and the end of portavo's trace.
    std::string Story(std::uint64_t from) const {
        std::string text = "\nalpha's journal:";
        std::size_t transfers = 0;
        std::string firstTransfer, lastTransfer;
        const auto endRun = [&] {
            if (transfers > 0) {
                text += "\n  " + std::to_string(transfers) + " transfer messages, " + firstTransfer + " to " +
                        lastTransfer;
            }
            transfers = 0;
        };
        for (const auto& e : (*servers_)->GetJournal().Matching(
                 [](const sim::JournalEntry& e) { return e.server == "alpha"; }, from)) {
            if (e.kind == sim::EntryKind::BusTransfer || e.detail.starts_with("urb ") ||
                e.detail.starts_with("completion ")) {
                const std::string at = "[" + std::to_string(e.timeMs) + "]";
                if (transfers++ == 0) {
                    firstTransfer = at;
                }
                lastTransfer = at;
                continue;
            }
            endRun();
            text += "\n  " + e.ToString();
        }
        endRun();
        std::ifstream in(TraceFile());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(std::move(line));
        }
        constexpr std::size_t kTraceLines = 150;
        text += "\nthe end of portavo's trace:";
        for (std::size_t i = lines.size() - std::min(lines.size(), kTraceLines); i < lines.size(); ++i) {
            text += "\n  " + lines[i];
        }
        return text;
    }
    // The jobs kept in the spooler's queue, in their order.
    std::vector<fs::path> Kept() const {
        std::vector<fs::path> jobs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Spool() / "queue", ec)) {
            if (e.path().extension() == ".job") {
                jobs.push_back(e.path());
            }
        }
        std::sort(jobs.begin(), jobs.end());
        return jobs;
    }
    bool Empty(const fs::path& folder) const {
        std::error_code ec;
        return fs::is_empty(folder, ec);
    }
    std::string HolderAtServer() {
        for (const auto& d : (*servers_)->Bus().Devices("alpha")) {
            if (d.number == 1) {
                return d.holderName;
            }
        }
        return "(no such device)";
    }

    sim_test::KeyDir keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    test_support::ScratchFolder folder_;
};

TEST_F(SpoolPrinting, AJobWrittenSlowlyIsPrintedWhole) {
    auto pc = Start();
    const auto first = Pattern(512 << 10, 1);
    const auto second = Pattern(512 << 10, 2);
    const fs::path job = Jobs() / "slow.prn";
    // The writer keeps the file open between its two halves, as `( cat a; sleep 3; cat b ) > FILE` does.
    const int fd = ::open(job.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The second half comes once portavo has looked at the half-written file.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] { return Traced("jobs/" + kPrinter + "/slow.prn is still being written"); }, 60s, 50ms));
    ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(::close(fd), 0);

    std::vector<std::uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    ASSERT_TRUE(test_support::WaitUntil([&] { return PrintedTotal() >= whole.size(); }, 120s, 50ms))
        << "printed " << PrintedTotal() << " of " << whole.size();
    EXPECT_EQ(PrintedTotal(), whole.size());
    EXPECT_EQ(Sha256(Printed()), Sha256(whole));
    EXPECT_FALSE(fs::exists(job));
    EXPECT_TRUE(test_support::WaitUntil([&] { return Kept().empty(); }, 30s, 50ms))
        << "a printed job leaves the queue";
}

TEST_F(SpoolPrinting, JobsWaitingAtTheEndArePrintedInTheirOrderByTheNextStart) {
    // Another computer holds the printer, so the jobs wait.
    sim_test::BusHost other("OTHER-PC", sim_test::TestKey(0));
    ASSERT_EQ(other.Build(kAlphaIp), protocol::kBuildConnected);
    ASSERT_TRUE(other.Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(other.Send(protocol::BusLockDevice{1, 3600, 2}));
    ASSERT_TRUE(test_support::WaitUntil([&] { return HolderAtServer() == "OTHER-PC"; }, 30s, 20ms));
    auto pc = Start();
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> jobs = {
        {"c-first.prn", Pattern(200000, 3)},
        {"a-second.prn", Pattern(7, 4)},
        {"b-third.prn", Pattern(90000, 5)}};
    std::vector<std::uint8_t> inOrder;
    for (const auto& [name, bytes] : jobs) {
        // Written under a name of its own, then handed over by a rename: the order of the hand-overs.
        WriteFile(Jobs() / ("." + name), bytes);
        fs::rename(Jobs() / ("." + name), Jobs() / name);
        inOrder.insert(inOrder.end(), bytes.begin(), bytes.end());
        const fs::path handed = Jobs() / name;
        ASSERT_TRUE(test_support::WaitUntil([&] { return !fs::exists(handed); }, 30s, 20ms)) << name;
    }
    ASSERT_EQ(Kept().size(), 3U);
    EXPECT_TRUE(
        test_support::WaitUntil([&] { return Traced("Printer is in use by \"OTHER-PC\""); }, 60s, 50ms));
    EXPECT_TRUE(Exited(pc->End(30s))) << "portavo did not end in order";
    pc.reset();
    EXPECT_EQ(Kept().size(), 3U) << "the waiting jobs are kept";
    EXPECT_EQ(PrintedTotal(), 0U);

    ASSERT_TRUE(other.Send(protocol::BusReleaseDevice{1}));
    pc = Start();
    ASSERT_TRUE(test_support::WaitUntil([&] { return PrintedTotal() >= inOrder.size(); }, 120s, 50ms))
        << "printed " << PrintedTotal() << " of " << inOrder.size();
    EXPECT_EQ(PrintedTotal(), inOrder.size());
    EXPECT_EQ(Sha256(Printed()), Sha256(inOrder));
    EXPECT_TRUE(test_support::WaitUntil([&] { return Kept().empty(); }, 30s, 50ms));
}

TEST_F(SpoolPrinting, SigtermWhileALargeJobIsAtThePrinterEndsPortavoAndKeepsTheJob) {
    auto pc = Start();
    const auto large = Pattern(60'000'000, 7);
    WriteFile(Jobs() / ".large.prn", large);
    fs::rename(Jobs() / ".large.prn", Jobs() / "large.prn");
    ASSERT_TRUE(test_support::WaitUntil([&] { return PrintedTotal() > 0; }, 120s, 20ms));
    // The printer stops answering in the middle of the job.
    sim::BusFaults faults;
    std::string error;
    ASSERT_TRUE(sim::ApplyBusFault("urb-silent 1 1", faults, error)) << error;
    ASSERT_TRUE((*servers_)->Bus().SetFaults("alpha", faults, error)) << error;
    EXPECT_TRUE(Exited(pc->End(30s))) << "portavo did not end in order while its printer hung";
    pc.reset();
    EXPECT_LT(PrintedTotal(), large.size());
    const auto kept = Kept();
    ASSERT_EQ(kept.size(), 1U) << "a job not printed to its last byte is kept for the next start";
    EXPECT_EQ(fs::file_size(kept[0]), large.size());
}

// SIGTERM while the pieces of a job flow to the printer: the close releases the printer, and from its
// release message on nothing more of this computer's reaches it, not even the next piece of the spooler's
// block; the job is kept whole for the next start. The server checks the holder of every transfer. Where the
// release falls among the pieces is up to the moment, so the close is played a few times. A round whose job
// reached the printer whole before the end came (a fast printer, a slow look) tells nothing of a release
// among the pieces: it is played again, a few times at most.
TEST_F(SpoolPrinting, NothingReachesThePrinterAfterItsReleaseAtTheEnd) {
    int printedWhole = 0;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t from = (*servers_)->GetJournal().NextSeq();
        auto pc = Start();
        const auto large = Pattern(60'000'000, 9);
        WriteFile(Jobs() / ".flowing.prn", large);
        fs::rename(Jobs() / ".flowing.prn", Jobs() / "flowing.prn");
        const std::uint64_t printed = PrintedTotal();
        ASSERT_TRUE(test_support::WaitUntil([&] { return PrintedTotal() > printed + (4u << 20); }, 120s, 5ms))
            << "the printer got " << PrintedTotal() - printed << " bytes" << Story(from);
        EXPECT_TRUE(Exited(pc->End(30s))) << "portavo did not end in order";
        pc.reset();

        const auto journal = (*servers_)->GetJournal().Matching(
            [](const sim::JournalEntry& e) { return e.server == "alpha" && e.host == "SPOOL-PC"; }, from);
        std::optional<sim::JournalEntry> release;
        for (const auto& e : journal) {
            if (e.kind == sim::EntryKind::BusReceived && e.detail.rfind("release dev 1", 0) == 0) {
                release = e;
            }
        }
        ASSERT_TRUE(release) << "portavo never released the printer";
        for (const auto& e : journal) {
            if (e.seq <= release->seq || e.connection != release->connection) {
                continue;
            }
            if (e.kind == sim::EntryKind::BusReceived && e.detail.find(" dev 1") != std::string::npos) {
                ADD_FAILURE() << "sent after the release: " << e.ToString();
            }
            if (e.kind == sim::EntryKind::BusIgnored) {
                ADD_FAILURE() << "the server refused: " << e.ToString();
            }
        }
        const auto kept = Kept();
        const std::uint64_t got = PrintedTotal() - printed;
        if (kept.empty() && got == large.size()) {
            ASSERT_LT(++printedWhole, 4)
                << "the job reached the printer whole before the end came, each time";
            --round;
            continue;
        }
        ASSERT_EQ(kept.size(), 1U) << "a job not printed to its last byte is kept for the next start (the "
                                   << "printer got " << got << " of " << large.size() << " bytes)";
        EXPECT_EQ(fs::file_size(kept[0]), large.size());
        fs::remove(kept[0]);
        fs::remove(fs::path(kept[0]).replace_extension(".info"));
    }
}

}  // namespace
