// The kernel host loads a controller in the order the object model promises and unloads it in reverse, and
// reports what the controller left behind: kernel threads still running, sockets still open.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iokit/host.h"
#include "iokit/kernel.h"
#include "iokit/kpi_socket.h"
#include "iokit/usb_controller.h"
#include "runtime/clock.h"

namespace {

// Each controller override appends its name here, so a test can check the order the host called
// them in. SetUp clears it, together with the flags below.
std::vector<std::string> g_calls;
// When set, start returns false before the base class is started.
bool g_fail_start = false;
// When set, stop leaves g_terminate false, so PollingThread is still running when the host
// unloads.
bool g_forget_thread = false;
// When set, stop leaves g_socket open for the host to count.
bool g_forget_socket = false;
// PollingThread reads this each round, and TearDown sets it so any thread left running ends.
std::atomic<bool> g_terminate{false};
socket_t g_socket = nullptr;

// Names itself so the host's report can name it, then wakes every 500 ms to check g_terminate.
void PollingThread(void* /*parameter*/, wait_result_t /*result*/) {
    iokit::SetKernelThreadName("pollingThread");
    while (!g_terminate) {
        IOSleep(500);
    }
}

// A controller with the shape of the driver's: threads and a socket started in start, stopped in stop.
class TestController : public IOUSBControllerV2 {
    OSDeclareDefaultStructors(TestController);

  public:
    // Records the IOClass property the host passed in, or an empty name when it is missing.
    // Options sets it to TestController.
    bool init(OSDictionary* dictionary) override {
        g_calls.push_back("init " +
                          std::string(dictionary != nullptr && dictionary->getValue("IOClass") != nullptr
                                          ? std::get<std::string>(*dictionary->getValue("IOClass"))
                                          : ""));
        return IOUSBControllerV2::init(dictionary);
    }
    // Records the provider's name. When g_fail_start is set it returns false right away, so the
    // expected calls go straight from start to free.
    bool start(IOService* provider) override {
        g_calls.push_back(std::string("start below ") + provider->getName());
        if (g_fail_start || !IOUSBControllerV2::start(provider)) {
            return false;
        }
        // Registers the service, then joins the provider's power tree with the two states below
        // and asks for state 1, which gives the "power 1" the test expects.
        registerService();
        PMinit();
        provider->joinPMtree(this);
        registerPowerDriver(this, states_, 2);
        changePowerStateTo(1);
        thread_t thread = nullptr;
        // The thread keeps running after its handle is deallocated, and only the host's thread
        // accounting finds it at unload.
        kernel_thread_start(PollingThread, nullptr, &thread);
        thread_deallocate(thread);
        // The socket is kept in g_socket so that stop, or TearDown as a fallback, can close it.
        sock_socket(PF_INET, SOCK_DGRAM, 0, nullptr, nullptr, &g_socket);
        return true;
    }
    void stop(IOService* provider) override {
        g_calls.push_back("stop");
        if (!g_forget_socket) {
            sock_close(g_socket);
            g_socket = nullptr;
        }
        // With g_forget_thread set this stays false, so unload finds the polling thread still
        // running.
        g_terminate = !g_forget_thread;
        PMstop();
        IOUSBControllerV2::stop(provider);
    }
    IOReturn setPowerState(unsigned long state, IOService* /*device*/) override {
        g_calls.push_back("power " + std::to_string(state));
        // IOPMAckImplied tells the power code the change is complete when this returns.
        return IOPMAckImplied;
    }

  protected:
    void free() override {
        g_calls.push_back("free");
        IOUSBControllerV2::free();
    }

  private:
    // State 0 is all zeros, meaning off. State 1 has kIOPMPowerOn in its capability, output and
    // input fields.
    IOPMPowerState states_[2] = {
        {}, {kIOPMPowerStateVersion1, kIOPMPowerOn, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, 0, 0, 0, 0, 0}};
};

OSDefineMetaClassAndStructors(TestController, IOUSBControllerV2);

iokit::HostOptions Options() {
    iokit::HostOptions options;
    options.create = [] { return OSTypeAlloc(TestController); };
    options.properties = {{"IOClass", std::string("TestController")}};
    options.thread_grace_ms = 3000;
    return options;
}

class KernelHostTest : public ::testing::Test {
  protected:
    // The globals outlive each test, so every flag is reset before the next one.
    void SetUp() override {
        g_calls.clear();
        g_fail_start = g_forget_thread = g_forget_socket = false;
        g_terminate = false;
    }
    void TearDown() override {
        g_terminate = true;
        if (g_socket != nullptr) {
            sock_close(g_socket);
            g_socket = nullptr;
        }
        // Waits up to 60 s for every kernel thread, including one a test left running, and fails
        // if any is still running.
        EXPECT_TRUE(iokit::JoinAllKernelThreads(60'000).empty());
    }
};

TEST_F(KernelHostTest, LoadsAndUnloadsInOrderAndLeavesNothingBehind) {
    runtime::VirtualClock clock;
    iokit::KernelHost host(Options());
    ASSERT_TRUE(host.Load());
    IOService* controller = host.Controller();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->getProvider(), host.Provider());
    EXPECT_TRUE(controller->isRegistered());
    EXPECT_TRUE(controller->inPowerTree());
    EXPECT_EQ(controller->getPowerState(), 1u);
    EXPECT_EQ(controller->getPropertyText("IOClass"), "TestController");
    // Only the polling thread started in start is running.
    EXPECT_EQ(iokit::RunningKernelThreads().size(), 1u);

    // Unload stops and frees the controller, so "stop" and "free" follow "power 1" in the calls.
    const iokit::UnloadReport report = host.Unload();
    EXPECT_TRUE(report.clean());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init TestController", "start below IOResources", "power 1",
                                                 "stop", "free"}));
    EXPECT_FALSE(host.Loaded());
}

TEST_F(KernelHostTest, NamesAThreadTheControllerDidNotStop) {
    runtime::VirtualClock clock;
    g_forget_thread = true;
    iokit::KernelHost host(Options());
    ASSERT_TRUE(host.Load());
    const iokit::UnloadReport report = host.Unload();
    EXPECT_FALSE(report.clean());
    // The leftover thread is reported by the name it set itself. The socket was closed, so none is
    // counted.
    EXPECT_EQ(report.threads_left, std::vector<std::string>{"pollingThread"});
    EXPECT_EQ(report.sockets_left, 0);
}

TEST_F(KernelHostTest, CountsASocketTheControllerDidNotClose) {
    runtime::VirtualClock clock;
    g_forget_socket = true;
    iokit::KernelHost host(Options());
    ASSERT_TRUE(host.Load());
    const iokit::UnloadReport report = host.Unload();
    EXPECT_TRUE(report.threads_left.empty());
    EXPECT_EQ(report.sockets_left, 1);
}

TEST_F(KernelHostTest, AFailedStartLeavesNothingLoaded) {
    g_fail_start = true;
    iokit::KernelHost host(Options());
    EXPECT_FALSE(host.Load());
    EXPECT_FALSE(host.Loaded());
    EXPECT_EQ(host.Controller(), nullptr);
    // After a failed start the host frees the controller without calling stop.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init TestController", "start below IOResources", "free"}));
}

// The host program: started, told to stop by a line on its standard input or by a signal.
struct StopCase {
    // The name becomes the test's suffix through the name generator of the instantiation.
    const char* name;
    bool by_signal;
};

// Prints only the name, so gtest shows QuitLine or Sigterm instead of the struct's bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class HostProgram : public KernelHostTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(HostProgram, StopsCleanlyWhenTold) {
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    std::fflush(stdout);  // the child must not write out what this process still buffers
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reads its commands from to_child, writes its report into from_child and closes the
    // pipe ends it does not use. It then exits with what RunKernelHost returns, and _exit skips
    // this process's exit handlers.
    if (child == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::_exit(iokit::RunKernelHost(Options()));
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string output;
    char buffer[256];
    // Reads until the first full line, which the host writes once it has loaded. A read of 0 or
    // less means the child ended or failed first.
    while (output.find('\n') == std::string::npos) {
        const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(output, "loaded TestController\n");
    if (GetParam().by_signal) {
        ::kill(child, SIGTERM);
    } else {
        // Twelve bytes, "status\n" then "quit\n". The expected output below holds only two lines,
        // with no text for the status request.
        ASSERT_EQ(::write(to_child[1], "status\nquit\n", 12), 12);
    }
    // End of file comes once the child has exited. This is reachable because this process closed
    // its own copy of the write end right after the fork.
    for (ssize_t n = 0; (n = ::read(from_child[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(to_child[1]);
    ::close(from_child[0]);
    // Both ways of stopping must end in a normal exit with status 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output, "loaded TestController\nunloaded clean\n");
}

// The lambda turns each case's name into the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Stops, HostProgram,
                         ::testing::Values(StopCase{"QuitLine", false}, StopCase{"Sigterm", true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
