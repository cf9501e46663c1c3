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
#include "test_support/sandbox.h"
#include "test_support/scratch.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// One portavo, its standard input a pipe of the test, its standard output read into a buffer as it comes.
class RunningPortavo {
  public:
    RunningPortavo(const std::string& computerName, const std::string& folder,
                   const std::vector<std::string>& env)
        : name_(computerName) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> envStore;
        // The settings below replace what the test's own environment says for them (the first entry of a
        // name is the one a program reads).
        const auto setHere = [](std::string_view entry) {
            for (const std::string_view name : {"PORTAVO_UI=", "PORTAVO_REGISTRY_DIR=", "XDG_RUNTIME_DIR="}) {
                if (entry.starts_with(name)) {
                    return true;
                }
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!setHere(*e)) {
                envStore.emplace_back(*e);
            }
        }
        envStore.insert(envStore.end(), env.begin(), env.end());
        envStore.push_back("PORTAVO_UI=text");
        envStore.push_back("PORTAVO_REGISTRY_DIR=" + folder + "/registry");
        envStore.push_back("XDG_RUNTIME_DIR=" + folder);
        std::vector<char*> envp;
        for (auto& e : envStore) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string program = PORTAVO_BINARY;
        char* argv[] = {program.data(), nullptr};
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test process runs threads.
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name_.data(), name_.size()) != 0 ||
                ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(devNull, 2) < 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~RunningPortavo() {
        if (input_ >= 0) {
            ::close(input_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // A bound against a program that does not end; its orderly end is not what these tests check.
            for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(100ms);
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    RunningPortavo(const RunningPortavo&) = delete;
    RunningPortavo& operator=(const RunningPortavo&) = delete;

    bool Started() const { return pid_ > 0 && input_ >= 0; }
    const std::string& Name() const { return name_; }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())) << name_;
    }

    // The window `form` as the program prints it now ("" while it is hidden).
    std::string Show(const std::string& form) {
        const std::size_t mark = output_text_.size();
        Send("show " + form);
        Send("show end-of-show");
        const std::string sentinel = "input: show end-of-show: no such form\n";
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (output_text_.find(sentinel, mark) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || !ReadSome(200)) {
                return "(no answer from " + name_ + ")";
            }
        }
        const std::size_t header = output_text_.find("---- " + form + " ----\n", mark);
        if (header == std::string::npos) {
            return "";
        }
        // Up to the sentinel, less any print of the main window the backend made meanwhile.
        std::string block;
        std::size_t at = header;
        const std::size_t end = output_text_.find(sentinel, mark);
        bool skipping = false;
        while (at < end) {
            const std::size_t nl = output_text_.find('\n', at);
            const std::string line = output_text_.substr(at, nl - at + 1);
            if (line.rfind("==== ", 0) == 0) {
                skipping = true;
            } else if (line.rfind("---- ", 0) == 0) {
                skipping = false;
            }
            if (!skipping) {
                block += line;
            }
            at = nl + 1;
        }
        return block;
    }

    // Asks for the window until what it shows holds `done`; false once `bound` of real time has passed (a
    // bound against a hang, never a measurement).
    bool ShowsUntil(const std::string& form, const std::function<bool(const std::string&)>& done,
                    std::chrono::seconds bound = 60s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            last_ = Show(form);
            if (done(last_)) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    bool Shows(const std::string& form, const std::string& text) {
        return ShowsUntil(form, [&](const std::string& shown) { return Has(shown, text); });
    }
    static bool Has(const std::string& shown, const std::string& text) {
        return shown.find(text) != std::string::npos;
    }
    const std::string& Last() const { return last_; }

  private:
    // Reads what has come within `ms`; false when the output has ended.
    bool ReadSome(int ms) {
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) {
            return true;
        }
        char buffer[8192];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_text_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string name_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
    std::string last_;
};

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
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (HolderAtServer(1) != name) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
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
