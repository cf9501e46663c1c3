// Two computers, each running its own portavo, ask each other for a device through the simulated server: two
// processes of the program, each with its own computer name (a UTS namespace of its own), settings and
// single-instance folder, worked through the lines their text input takes and watched through the windows
// they print. The holder connects the printer; the asker's request reaches the holder's request window; a
// rejection shows in the asker's wait window; after a second request the holder accepts, and the asker's
// poll claims the printer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keyed_servers.h"
#include "main_window_fixture.h"
#include "running_portavo.h"
#include "test_support/sandbox.h"
#include "test_support/scratch.h"

namespace {

using namespace std::chrono_literals;
using shell_test::RunningPortavo;

constexpr const char* kPrinterRow = "PRINTER - Simulated Printers - Line Printer 1";

class TwoComputers : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        std::string error;
        servers_ = sim_test::StartKeyedServers(keys_, shell_test::kTwoServers, keyPath_, error);
        ASSERT_NE(servers_, nullptr) << error;
        ASSERT_FALSE(folder_.path().empty());
        const std::vector<std::string> env{"PORTAVO_BUS_KEY_FILE=" + keyPath_};
        holder_ = std::make_unique<RunningPortavo>("HOLDER-PC", Folder("holder"), env);
        asker_ = std::make_unique<RunningPortavo>("ASKER-PC", Folder("asker"), env);
        ASSERT_TRUE(holder_->Started() && asker_->Started());
        for (RunningPortavo* p : {holder_.get(), asker_.get()}) {
            ASSERT_TRUE(p->Shows("MainFm", kPrinterRow)) << p->Name() << " never listed the printer:\n"
                                                         << p->Last();
        }
    }

    // A folder only this user may enter: the program's settings and its single-instance lock.
    std::string Folder(const std::string& name) {
        const std::filesystem::path dir = folder_ / name;
        std::filesystem::create_directory(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        return dir.string();
    }

    std::string HolderAtServer(std::uint8_t number) {
        for (const auto& d : (*servers_)->Bus().Devices("alpha")) {
            if (d.number == number) {
                return d.holderName;
            }
        }
        return "(no such device)";
    }
    bool ServerHolderBecomes(const std::string& name) {
        return test_support::WaitUntil([&] { return HolderAtServer(1) == name; }, 60s, 50ms);
    }
    // The user selects the printer and presses the toolbar button once the selection has enabled it.
    static void SelectPrinterAndPress(RunningPortavo& p, const std::string& caption,
                                      const std::string& button) {
        p.Send(std::string("select ") + kPrinterRow);
        ASSERT_TRUE(p.Shows("MainFm", "SpeedButton \"" + caption + "\"\n")) << p.Name() << ":\n" << p.Last();
        p.Send("click " + button);
    }

    sim_test::KeyDir keys_;
    std::string keyPath_;
    std::unique_ptr<sim_test::PeerSimulator> servers_;
    test_support::ScratchFolder folder_;
    std::unique_ptr<RunningPortavo> holder_;
    std::unique_ptr<RunningPortavo> asker_;
};

TEST_F(TwoComputers, RequestRejectedThenAcceptedAndClaimedByTheAsker) {
    SelectPrinterAndPress(*holder_, "Connect", "SBtn_Connect");
    ASSERT_TRUE(ServerHolderBecomes("HOLDER-PC"));
    ASSERT_TRUE(asker_->Shows("MainFm", "Line Printer 1 [ Manually Connected by HOLDER-PC ]"))
        << asker_->Last();

    // The asker's request reaches the holder's request window.
    SelectPrinterAndPress(*asker_, "Request to Connect", "SBtn_Request");
    ASSERT_TRUE(asker_->Shows("RequestDlg", "Label Label_Title \"!!! Request to connect device !!!\""))
        << asker_->Last();
    EXPECT_TRUE(RunningPortavo::Has(asker_->Last(), "Label Label_RemoteUser \"HOLDER-PC\""));
    ASSERT_TRUE(holder_->Shows("RequestRecvDlg", "Label Label_RemoteUser \"ASKER-PC (10.77.0.1)\""))
        << holder_->Last();
    EXPECT_TRUE(RunningPortavo::Has(holder_->Last(), std::string("Label Label_Device \"") + kPrinterRow));

    // A rejection: the asker's window says so and the printer stays with the holder.
    holder_->Send("click Btn_Reject");
    ASSERT_TRUE(holder_->ShowsUntil("RequestRecvDlg", [](const std::string& s) { return s.empty(); }));
    ASSERT_TRUE(asker_->Shows("RequestDlg", "!!! The remote pc rejected the request !!!")) << asker_->Last();
    EXPECT_TRUE(RunningPortavo::Has(asker_->Last(), "Button \"Close\""));
    EXPECT_EQ(HolderAtServer(1), "HOLDER-PC");
    asker_->Send("click Btn_Close");
    ASSERT_TRUE(asker_->ShowsUntil("RequestDlg", [](const std::string& s) { return s.empty(); }));

    // Asked again, the holder accepts: it lets the printer go and the asker's poll claims it.
    SelectPrinterAndPress(*asker_, "Request to Connect", "SBtn_Request");
    ASSERT_TRUE(holder_->Shows("RequestRecvDlg", "ASKER-PC (10.77.0.1)")) << holder_->Last();
    holder_->Send("click Btn_Accept");
    ASSERT_TRUE(ServerHolderBecomes("ASKER-PC")) << "holder at the server: " << HolderAtServer(1);
    EXPECT_TRUE(holder_->Shows("MainFm", "Line Printer 1 [ Manually Connected by ASKER-PC ]"))
        << holder_->Last();
    EXPECT_TRUE(asker_->Shows("MainFm", "Line Printer 1 [ Manually Connected by ASKER-PC ]"))
        << asker_->Last();
}

}  // namespace
