// The print system's libcups back end against a private print server: a cupsd started here with its own
// configuration in a scratch folder, listening only on a local socket there (never this machine's print
// server). Its queues go to a back end of ours that keeps a job until the test lets it end, so the queue's
// states can be read while the job prints.

#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "portavo_mac/auto_connect.h"
#include "portavo_mac/print_system.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCupsd = "/usr/sbin/cupsd";

void Write(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

class PrivateCups : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kCupsd)) << kCupsd << " is missing: scripts/setup installs it";
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        // The server's own processes read here whatever user they run as.
        fs::permissions(dir_, fs::perms(0755));
        for (const char* sub :
             {"root", "bin", "bin/backend", "bin/filter", "spool", "cache", "state", "log"}) {
            fs::create_directory(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms(0755));
        }
        // The server runs jobs through its own helper programs.
        fs::create_directory_symlink("/usr/lib/cups/daemon", dir_ / "bin" / "daemon");
        ASSERT_EQ(::mkfifo((dir_ / "gate").c_str(), 0600), 0);
        // The back end keeps the job's bytes and ends once the gate is written. Without arguments it tells
        // the server what it is.
        Write(dir_ / "bin" / "backend" / "hold",
              "#!/bin/sh\n"
              "if [ $# -eq 0 ]; then echo 'direct hold \"Unknown\" \"Held jobs\"'; exit 0; fi\n"
              "if [ -n \"$6\" ]; then cat \"$6\" > '" +
                  (dir_ / "job.new").string() + "'; else cat > '" + (dir_ / "job.new").string() +
                  "'; fi\n"
                  "mv '" +
                  (dir_ / "job.new").string() + "' '" + (dir_ / "job").string() +
                  "'\n"
                  "read line < '" +
                  (dir_ / "gate").string() +
                  "'\n"
                  "exit 0\n",
              fs::perms(0700));
        Write(dir_ / "root" / "cups-files.conf",
              "ServerRoot " + (dir_ / "root").string() + "\nServerBin " + (dir_ / "bin").string() +
                  "\nRequestRoot " + (dir_ / "spool").string() + "\nTempDir " + (dir_ / "spool").string() +
                  "\nCacheDir " + (dir_ / "cache").string() + "\nStateDir " + (dir_ / "state").string() +
                  "\nAccessLog " + (dir_ / "log" / "access_log").string() + "\nErrorLog " +
                  (dir_ / "log" / "error_log").string() + "\nPageLog " +
                  (dir_ / "log" / "page_log").string() + "\nPrintcap " + (dir_ / "printcap").string() + "\n");
        Write(dir_ / "root" / "cupsd.conf",
              "Listen " + Socket() +
                  "\nBrowsing Off\nWebInterface No\nDefaultAuthType None\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        Write(dir_ / "root" / "printers.conf",
              "<Printer Office_Laser>\nInfo Office Laser\nDeviceURI hold:/office\nState Idle\nAccepting Yes\n"
              "Shared No\n</Printer>\n"
              "<Printer Paused_Laser>\nInfo Paused Laser\nDeviceURI hold:/paused\nState Stopped\n"
              "Accepting Yes\nShared No\n</Printer>\n",
              fs::perms(0600));
        // Every libcups call of this process, on any thread, goes to the private server.
        ::setenv("CUPS_SERVER", Socket().c_str(), 1);
        // libcups keeps the server it first found, and its connection there, for the thread: an earlier
        // test's server in this process is gone.
        cupsSetServer(nullptr);

        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string conf = (dir_ / "root" / "cupsd.conf").string();
            const std::string files = (dir_ / "root" / "cups-files.conf").string();
            ::execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(Until([&] {
            return fs::exists(Socket()) && system_->Queues().has_value() && system_->Queues()->size() == 2;
        })) << ServerLog();
    }

    void TearDown() override {
        if (server_ > 0) {
            Release(/*once=*/true);
            ::kill(server_, SIGTERM);
            int status = 0;
            ::waitpid(server_, &status, 0);
        }
        ::unsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
    }

    std::string Socket() const { return (dir_ / "cups.sock").string(); }
    std::string ServerLog() const { return test_support::ReadText(dir_ / "log" / "error_log"); }

    // A bounded wait on the server's state; the bound only ends a wait that would hang.
    static bool Until(const std::function<bool()>& done) { return test_support::WaitUntil(done, 20s, 5ms); }

    // Prints `bytes` on `queue` as a raw job, as an application would.
    int Print(const char* queue, const std::string& bytes) {
        const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue, "test job", 0, nullptr);
        if (job <= 0) {
            ADD_FAILURE() << cupsLastErrorString();
            return 0;
        }
        EXPECT_EQ(cupsStartDocument(CUPS_HTTP_DEFAULT, queue, job, "test job", CUPS_FORMAT_RAW, 1),
                  HTTP_STATUS_CONTINUE);
        EXPECT_EQ(cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.data(), bytes.size()), HTTP_STATUS_CONTINUE);
        EXPECT_EQ(cupsFinishDocument(CUPS_HTTP_DEFAULT, queue), IPP_STATUS_OK) << cupsLastErrorString();
        return job;
    }
    // The back end's job ends: the gate opens once. The back end opens its end of the gate only after it
    // has kept the job, so a release that finds no reader there yet tries again until it does (bounded);
    // `once` tries a single time, for a back end that may never come.
    void Release(bool once = false) {
        const auto release = [&] { return test_support::TryWriteGate(dir_ / "gate", "q\n"); };
        if (!once) {
            test_support::WaitUntil(release, 20s, 5ms);
        } else {
            release();
        }
    }
    std::optional<int> StateOf(const char* queue) { return system_->StateOf(queue).state; }
    std::string Printed() { return test_support::ReadText(dir_ / "job"); }

    test_support::ScratchFolder scratch_;
    fs::path dir_;
    pid_t server_ = -1;
    std::unique_ptr<PrintSystem> system_ = MakeCupsPrintSystem();
};

TEST_F(PrivateCups, TheQueuesAreListedWithTheirNamesAndStates) {
    const auto queues = system_->Queues();
    ASSERT_TRUE(queues.has_value());
    ASSERT_EQ(queues->size(), 2u);
    EXPECT_EQ((*queues)[0].id, "Office_Laser");
    EXPECT_EQ((*queues)[0].name, "Office Laser");
    EXPECT_FALSE((*queues)[0].remote);
    EXPECT_EQ((*queues)[1].id, "Paused_Laser");
    EXPECT_EQ(StateOf("Office_Laser"), kPrinterStateIdle);
    EXPECT_EQ(StateOf("Paused_Laser"), kPrinterStateStopped);
    EXPECT_FALSE(system_->StateOf("No_Such_Queue").found);
}

TEST_F(PrivateCups, AJobMakesItsQueuePrintUntilTheBackEndIsDoneAndTheControllerSeesIt) {
    std::vector<Record> records;
    std::mutex apMutex;
    AutoConnectController controller(records, apMutex, MakeCupsPrintSystem());
    EXPECT_EQ(controller.CheckPrinterState("Office_Laser"), 0);
    EXPECT_EQ(controller.CheckPrinterState("Paused_Laser"), 2);
    EXPECT_EQ(controller.CheckPrinterState("No_Such_Queue"), -1);

    const std::string job = "\x1b%-12345X@PJL JOB\r\nPAGE ONE\f\x1b%-12345X";
    ASSERT_GT(Print("Office_Laser", job), 0);
    ASSERT_TRUE(Until([&] { return StateOf("Office_Laser") == kPrinterStateProcessing; })) << ServerLog();
    EXPECT_EQ(controller.CheckPrinterState("Office_Laser"), 1);
    ASSERT_TRUE(Until([&] { return fs::exists(dir_ / "job"); })) << ServerLog();
    EXPECT_EQ(Printed(), job);
    // A job on a paused queue waits there: the queue stays stopped.
    ASSERT_GT(Print("Paused_Laser", "WAITING\f"), 0);
    EXPECT_EQ(controller.CheckPrinterState("Paused_Laser"), 2);

    Release();
    ASSERT_TRUE(Until([&] { return StateOf("Office_Laser") == kPrinterStateIdle; })) << ServerLog();
    EXPECT_EQ(controller.CheckPrinterState("Office_Laser"), 0);
    std::vector<Record> list;
    controller.GetPrinterList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->Text("PrinterName"), "Office Laser");
    EXPECT_EQ(list[0]->Text("PrinterID"), "Office_Laser");
    EXPECT_EQ(list[0]->Text("PrintQueueState"), "Idle");
    EXPECT_EQ(list[1]->Text("PrintQueueState"), "Stopped");
}

}  // namespace
