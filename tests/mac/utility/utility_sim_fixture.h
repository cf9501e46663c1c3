#pragma once
// portavo-mac against kudsquillon-host and simulated servers in the network sandbox: the kernel host runs as
// its own program, the utility in the test's process reaches it only through the user-client socket, and a
// second computer (a bus host in the sandbox's second-host namespace) holds, asks for and answers for
// devices.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "appkit/appkit.h"
#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "appkit_testing/alert_script.h"
#include "iokit/IOKitLib.h"
#include "keyed_servers.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/application.h"
#include "portavo_mac/eject_disk.h"
#include "portavo_mac/lanvio.h"
#include "protocol/bus.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "server_sections.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace utility_test {

using namespace std::chrono_literals;

inline constexpr const char* kAlpha = "10.77.0.10";
inline constexpr const char* kBeta = "10.78.0.10";
inline constexpr const char* kThisMac = "MAC-TEST";
inline constexpr const char* kOtherMac = "OTHER-MAC";

// The tree's rows of TwoServers, as the utility words them.
inline constexpr const char* kAlphaRow = "ALPHA-SIM - 10.77.0.10";
inline constexpr const char* kBetaRow = "BETA-SIM - 10.78.0.10";
inline constexpr const char* kPrinterRow = "Printer - Simulated Printers - Line Printer 1";
inline constexpr const char* kDiskRow = "Mass Storage - Simulated Storage - Disk 1";
inline constexpr const char* kScannerRow = "UNKNOWN - Simulated Scanners - Flatbed 1";
inline constexpr const char* kSpeakerRow = "Audio - Simulated Audio - Speaker 1";
// The rows of the demo's servers (sim_test::DemoServers), as the README's pictures show them.
inline constexpr const char* kDemoAlphaRow = "SIM-ALPHA - 10.77.0.10";
inline constexpr const char* kDemoBetaRow = "SIM-BETA - 10.78.0.10";

// Alpha on the first link with a printer (1) and a disk that answers as one (2); beta on the second with a
// scanner (1).
inline std::string TwoServers() {
    using namespace sim_test;
    return AlphaServer({"name = ALPHA-SIM"}) +
           Device("printer", "alpha", 1, {kLinePrinter, "serial = P-0001"}) +
           Device("disk", "alpha", 2, {kDisk, kDiskStrings, "function = storage", "blocks = 2048"}) +
           KeyedServer("beta", kBeta, "02:5a:00:78:00:10", {"name = BETA-SIM"}) +
           Device("scanner", "beta", 1, {kFlatbedScanner});
}

// The other computer: a bus connection made from the second host of the sandbox (10.77.0.3).
class OtherComputer {
  public:
    explicit OtherComputer(const std::string& ip) {
        std::thread t([&] {
            if (!test_support::EnterSecondHostNamespace()) {
                return;
            }
            host_ = std::make_unique<sim_test::BusHost>(kOtherMac, sim_test::TestKey(0));
            built_ = host_->Build(ip) == 0;
        });
        t.join();
    }
    bool Built() const { return built_; }
    bool Send(const protocol::HostBusMessage& m) { return host_->Send(m); }
    // Reads the server's messages until one whose bytes begin with `prefix` (at most 50 messages).
    bool SawMessage(std::initializer_list<std::uint8_t> prefix) {
        for (int i = 0; i < 50; ++i) {
            const auto m = host_->Next(10s);
            if (!m) {
                return false;
            }
            if (m->bytes.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), m->bytes.begin())) {
                return true;
            }
        }
        return false;
    }

  private:
    std::unique_ptr<sim_test::BusHost> host_;
    bool built_ = false;
};

class UtilitySimTest : public ::testing::Test {
  protected:
    // The simulated servers' configuration; alpha and beta announce themselves once the host runs.
    virtual std::string Servers() { return TwoServers(); }
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        char tmpl[] = "/tmp/portavo-mac-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv(iokit::kUserClientSocketVariable, (dir_ / "host" / "uc.sock").c_str(), 1);
        ::setenv("PORTAVO_MAC_DEFAULTS_DIR", (dir_ / "defaults").c_str(), 1);
        test_support::WriteSystemVersion(dir_ / "mac-root", "10.6.8");
        ::setenv("PORTAVO_MAC_ROOT", (dir_ / "mac-root").c_str(), 1);
        {
            std::ofstream settings(dir_ / "driver.conf");
            settings << "discovery_port = 7443\ndebug_log_port = 20005\nmonitor_period_ms = 600000\n";
        }
        ::setenv("KUDSQUILLON_SETTINGS", (dir_ / "driver.conf").c_str(), 1);
        std::string keyPath;
        std::string error;
        servers_ = sim_test::StartKeyedServers(keys_, Servers(), keyPath, error);
        ASSERT_TRUE(servers_) << error;
        ::setenv("KUDSQUILLON_KEY_FILE", keyPath.c_str(), 1);
        loop_ = std::make_unique<runtime::MessageLoop>();
        // The utility's pauses and polls run on a clock the waits below move; the kernel host and the
        // servers keep their own real time.
        clock_ = std::make_unique<runtime::VirtualClock>();
        appkit::ResetShutdown();
        appkit::NSApplication::shared() = appkit::NSApplication();
        ResetLanvioState();
        LoadBundle(PORTAVO_MAC_RESOURCES_DIR);
    }

    void TearDown() override {
        if (!test_support::InNetworkSandbox()) {
            return;
        }
        if (controller_ && !appkit::NSApplication::shared().terminated()) {
            Quit();
        }
        controller_.reset();
        clock_.reset();
        StopHost();
        if (servers_) {
            (*servers_)->Stop();
        }
        loop_.reset();
        SetDiskSystem({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The kernel host with the driver, as its own program.
    void StartHost() {
        // The host ends with the test's process, whatever ends it.
        host_ = ::fork();
        if (host_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl(KUDSQUILLON_HOST_PATH, KUDSQUILLON_HOST_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(host_, 0);
        ASSERT_TRUE(Wait([&] { return std::filesystem::exists(dir_ / "host" / "uc.sock"); }));
        // The socket's file comes before the host listens on it: ready once the driver's service answers.
        ASSERT_TRUE(Wait([&] {
            const io_service_t service =
                IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kDriverClassName));
            if (service == 0) {
                return false;
            }
            IOObjectRelease(service);
            return true;
        }));
        Announce();
    }

    // The servers announce themselves once: the host opens its socket only once the driver listens.
    void Announce() {
        for (const char* server : {"alpha", "beta"}) {
            std::string problem;
            ASSERT_TRUE((*servers_)->Announce(server, 173, problem)) << problem;
        }
    }

    // Ends the host with SIGTERM; its exit code says whether the driver left anything behind.
    int StopHost() {
        if (host_ <= 0) {
            return -1;
        }
        ::kill(host_, SIGTERM);
        int status = 0;
        ::waitpid(host_, &status, 0);
        host_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The program entry and the application's start, as main runs them.
    void StartUtility() {
        PrepareProgram(std::string(kThisMac) + ".example.net");
        controller_ = std::make_unique<AppController>();
        appkit::NSApplication::shared().setDelegate(controller_.get());
        controller_->awakeFromNib();
    }

    void Quit() { appkit::NSApplication::shared().terminate(); }

    // Serves the main thread until `done` holds, moving the utility's clock on by a tenth of a second a pass
    // unless a test holds it still (advance_ false); the bound (real time) only ends a wait that would hang.
    bool Wait(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
        return test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                runtime::ProcessMessages();
                if (advance_) {
                    clock_->Advance(100);
                }
                return false;
            },
            bound, 5ms);
    }
    // The first instant after now and up to `span` later at which a timed wait of the utility ends; 0 when
    // none does.
    std::uint64_t NextWaitWithin(std::uint64_t span) {
        const std::uint64_t now = clock_->Now();
        for (std::uint64_t t = now + 1; t <= now + span; ++t) {
            if (clock_->WaitsEndingAt(t) > 0) {
                return t;
            }
        }
        return 0;
    }

    // The tree's row whose text begins with `prefix`; -1 when none.
    std::int64_t Row(const std::string& prefix) {
        const auto& rows = controller_->MvServerView->rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].text.rfind(prefix, 0) == 0) {
                return static_cast<std::int64_t>(i);
            }
        }
        return -1;
    }
    std::string RowText(const std::string& prefix) {
        const std::int64_t r = Row(prefix);
        return r < 0 ? std::string() : controller_->MvServerView->rows()[static_cast<std::size_t>(r)].text;
    }
    bool RowIs(const std::string& prefix, const std::string& text) { return RowText(prefix) == text; }
    // The row text of a device that `holder` holds with lock type 2.
    std::string HeldBy(const std::string& row, const std::string& holder) {
        return row + " [" + controller_->Text("ServerStatus3") + " " + holder + "]";
    }
    std::string Tree() {
        return appkit::RenderWindow(*controller_->MvWindow, controller_->MvServerView.get());
    }

    // Selects the row as a click would.
    void Select(const std::string& prefix) {
        const std::int64_t r = Row(prefix);
        ASSERT_GE(r, 0) << Tree();
        controller_->MvServerView->clickRow(r);
    }

    bool ClickTool(const std::string& key) {
        return controller_->MvWindow->toolbar()->clickItem(controller_->Text(key));
    }

    std::filesystem::path dir_;
    sim_test::KeyDir keys_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    std::unique_ptr<runtime::MessageLoop> loop_;
    std::unique_ptr<runtime::VirtualClock> clock_;
    bool advance_ = true;
    pid_t host_ = -1;
    std::unique_ptr<AppController> controller_;
};

}  // namespace utility_test
