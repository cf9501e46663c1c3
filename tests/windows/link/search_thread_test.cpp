// The server search thread in the sandbox: it hands the servers' datagrams to the bus driver, starts a probe
// batch for a boot-up notice from an unknown server, pauses at once and goes on with rebuilt sockets, shows
// the no-network state without sockets, and is stopped and joined before the sockets close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "link/find_thread.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"
#include "win/lanvio_driver.h"

namespace {

using namespace std::chrono_literals;

// Runs the server search thread against a simulator serving alpha and gamma. It watches the
// thread's effects through the master bus driver's list, the simulator's journal of probes, and a
// view that counts state changes. SetUp resets the shared network and server-record state and
// bStopSearch, starts the simulator from a thread that enters the peer namespace, and opens the
// master bus handle; TearDown undoes these after dropping the thread. Serve pumps the message loop
// while waiting, for up to 10 seconds. Where sockets are used, they are opened before the thread
// starts and closed only after it is stopped.
constexpr const char* kServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = SIM-ALPHA

[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
name = SIM-GAMMA
)";

// Counts each state the thread shows. The counters are atomic because the search thread bumps them
// while the test reads them. shownAt keeps the clock time of each no-network show, so the gap
// between two shows can be measured.
class CountingView : public SearchThreadView {
  public:
    void ShowNoNetworkState() override {
        shownAt.push_back(runtime::NowMs());
        ++noNetwork;
    }
    void ShowNetworkReadyState() override { ++ready; }
    std::atomic<int> noNetwork{0};
    std::atomic<int> ready{0};
    std::vector<std::uint64_t> shownAt;
};

class SearchThread : public testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        bStopSearch = false;
        sim::SimConfig config;
        std::vector<std::string> errors;
        ASSERT_TRUE(sim::ParseConfig(kServers, "servers", config, errors)) << errors.front();
        simulator_ = std::make_unique<sim::Simulator>(std::move(config));
        std::string error;
        bool started = false;
        // The simulator starts from a short-lived thread that enters the peer namespace, which
        // leaves the test thread where it was. The join finishes before started is read.
        std::thread([&] { started = test_support::EnterPeerNamespace() && simulator_->Start(error); }).join();
        ASSERT_TRUE(started) << error;
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        GetMasterBus(h);
        ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
        masterBusHandle = h;
    }

    void TearDown() override {
        // The thread goes first, before the bus handle and the simulator it may still be using.
        thread_.reset();
        win::CloseHandle(masterBusHandle);
        masterBusHandle = win::INVALID_HANDLE_VALUE;
        simulator_.reset();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        bStopSearch = false;
    }

    // Handles pending messages on this loop between checks, so that work queued for the test
    // thread is done while waiting.
    bool Serve(const std::function<bool()>& done) {
        return test_support::WaitUntil(
            [&] {
                if (done()) {
                    return true;
                }
                loop_.ProcessMessages();
                return false;
            },
            10s);
    }

    int Listed() {
        std::string ips[kBusListSlots];
        std::string names[kBusListSlots];
        std::string locations[kBusListSlots];
        // GetBusList fills up to kBusListSlots entries and returns how many. listed_ is rebuilt on
        // each call, with the ip, name and location of each entry joined by spaces.
        const int n = GetBusList(masterBusHandle, ips, names, locations);
        listed_.clear();
        for (int i = 0; i < n; ++i) {
            listed_.push_back(ips[i] + " " + names[i] + " " + locations[i]);
        }
        return n;
    }

    std::size_t Probes() {
        return simulator_->GetJournal().Matching(sim::OfKind(sim::EntryKind::Probe), 0).size();
    }

    runtime::MessageLoop loop_;
    win::LanvioDriver driver_{{}};
    std::unique_ptr<sim::Simulator> simulator_;
    CountingView view_;
    std::unique_ptr<TFindMorvaneThread> thread_;
    std::vector<std::string> listed_;
};

TEST_F(SearchThread, RepliesReachTheDriverAndTheStopComesBeforeTheSocketsClose) {
    NetInit();
    ASSERT_TRUE(OpenBroadcastSockets());
    thread_ = StartFindMorvaneThread(view_);
    ASSERT_TRUE(Serve([&] { return Listed() == 2; }));
    // Replies arrive in no fixed order, so the list is sorted before comparing.
    std::sort(listed_.begin(), listed_.end());
    EXPECT_EQ(listed_, (std::vector<std::string>{"10.77.0.10 SIM-ALPHA 1", "10.78.0.10 SIM-GAMMA 1"}));
    EXPECT_GE(view_.ready.load(), 1);
    EXPECT_EQ(view_.noNetwork.load(), 0);
    // The thread is stopped and confirmed finished before CloseAllSockets, so the sockets close
    // only after it has ended.
    StopFindMorvaneThread(*thread_);
    EXPECT_TRUE(thread_->Finished());
    CloseAllSockets();
}

TEST_F(SearchThread, BootUpFromAnUnknownServerStartsAProbeBatch) {
    std::string error;
    sim::ReplyFaults silent;
    silent.silent = true;
    // Gamma stays silent so that it remains unknown to the link. That is what makes its later
    // boot-up notice start a batch.
    ASSERT_TRUE(simulator_->SetFaults("gamma", silent, error)) << error;
    NetInit();
    ASSERT_TRUE(OpenBroadcastSockets());
    thread_ = StartFindMorvaneThread(view_);
    // Six probes: three sends on each of the two adapters.
    ASSERT_TRUE(Serve([&] { return Probes() >= 6 && Listed() == 1; })) << "alpha answers, gamma keeps silent";
    const auto before = Probes();
    ASSERT_TRUE(simulator_->BootUp("gamma", error)) << error;
    EXPECT_TRUE(Serve([&] { return Probes() >= before + 6; })) << "a new batch: 3 sends on each adapter";
    StopFindMorvaneThread(*thread_);
    CloseAllSockets();
}

TEST_F(SearchThread, PauseWakesAtOnceAndTheThreadGoesOnWithRebuiltSockets) {
    runtime::VirtualClock clock;  // the 5 s wait never ends by itself
    NetInit();
    ASSERT_TRUE(OpenBroadcastSockets());
    thread_ = StartFindMorvaneThread(view_);
    ASSERT_TRUE(Serve([&] { return view_.ready.load() >= 1; }));
    thread_->Pause();  // returns only once the thread is parked
    EXPECT_TRUE(thread_->Paused());
    // The sockets are rebuilt while it is parked, as on an address change.
    ASSERT_TRUE(OpenBroadcastSockets());
    thread_->Resume();
    std::string error;
    // A notice from gamma sent after resuming can only be listed if the thread reads the rebuilt
    // sockets.
    ASSERT_TRUE(simulator_->Announce("gamma", 173, error)) << error;
    EXPECT_TRUE(Serve([&] { return Listed() >= 1; })) << "the new sockets are read";
    StopFindMorvaneThread(*thread_);
    EXPECT_TRUE(thread_->Finished());
    CloseAllSockets();
}

TEST_F(SearchThread, WithoutSocketsItShowsNoNetworkAndEndsWhenTerminated) {
    runtime::VirtualClock clock;
    // With no NetInit and no sockets, the thread must go to the no-network state.
    thread_ = std::make_unique<TFindMorvaneThread>(view_);
    thread_->Start();
    ASSERT_TRUE(Serve([&] { return view_.noNetwork.load() >= 1; }));
    // Each of its sleeps needs the clock moved past it.
    EXPECT_TRUE(Serve([&] {
        // Moving the clock by a fifth of one sleep per poll carries it past the thread's sleeps
        // step by step.
        clock.Advance(kNoNetworkSleepMs / 5);
        return view_.noNetwork.load() >= 2;
    }));
    ASSERT_GE(view_.shownAt.size(), 2u);
    // The second show comes only after all kNoNetworkSleeps sleeps of kNoNetworkSleepMs each.
    EXPECT_GE(view_.shownAt[1] - view_.shownAt[0], std::uint64_t{kNoNetworkSleeps} * kNoNetworkSleepMs)
        << "shown again after 5 s";
    EXPECT_EQ(view_.ready.load(), 0);
    // Terminate asks the thread to end, and WaitFor blocks until it has.
    thread_->Terminate();
    thread_->WaitFor();
    EXPECT_TRUE(thread_->Finished());
    EXPECT_EQ(NoNetworkTrayTip("portavo"),
              "portavo - \nThis computer is not connected to the network or the network is not ready.");
    // A 120-character name is cut so that the tip is exactly kTrayTipChars long.
    EXPECT_EQ(NoNetworkTrayTip(std::string(120, 'T')).size(), kTrayTipChars);
}

}  // namespace
