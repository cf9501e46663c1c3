/*
 * Runs the discovery search on a runtime thread. While any socket exists, the thread repeatedly
 * waits for datagrams, forwards each one to the driver and tells the view when a server reports
 * boot-up, then stores deferred server records and sends owed probes. Start sends a first probe
 * round before the thread begins. Stop sets bStopSearch, asks the thread to end and waits for it.
 * All view updates go through Synchronize.
 */
#include "link/find_thread.h"

#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "runtime/clock.h"

// Set by StopFindMorvaneThread; the search loop checks it only after a pass that handled at least
// one datagram.
std::atomic<bool> bStopSearch{false};

std::string NoNetworkTrayTip(std::string_view appTitle, std::string_view noNetworkText) {
    std::string tip = std::string(appTitle) + " - \n" + std::string(noNetworkText);
    // Truncates to kTrayTipChars characters, which can cut off the end of the no-network text.
    if (tip.size() > kTrayTipChars) {
        tip.resize(kTrayTipChars);
    }
    return tip;
}

TFindMorvaneThread::TFindMorvaneThread(SearchThreadView& view) : view_(view) {}

void TFindMorvaneThread::Execute() {
    const auto handOver = [this](int, in_addr sender, const DiscoveryDatagramResult& result) {
        HandDiscoveryToDriver(sender, result);
        if (result.kind == protocol::DatagramKind::BootUp) {
            Synchronize([this, sender] { view_.ServerStarted(sender); });
        }
    };
    // Every wait below is a runtime wait, so a pause or terminate request wakes it at once; the pause itself
    // is taken at the top of each pass, where no socket is in use.
    while (PausePoint()) {
        // With no socket, the view shows the no-network state and the thread sleeps for up to
        // kNoNetworkSleeps intervals before checking again, stopping early on terminate or pause.
        if (sk_max.load() == 0) {
            Synchronize([this] { view_.ShowNoNetworkState(); });
            for (int i = 0; i < kNoNetworkSleeps && !Terminated() && !Paused(); ++i) {
                runtime::Sleep(kNoNetworkSleepMs);
            }
            continue;
        }
        Synchronize([this] { view_.ShowNetworkReadyState(); });
        for (;;) {
            const int handled = ReceiveDiscoveryDatagrams(kSearchWaitMs, handOver);
            // These two steps run after every receive, whether it failed, timed out or handled
            // datagrams.
            StoreDeferredServerRecords();
            SendOwedProbeBatch();
            if (handled < 0) {
                if (!Terminated() && !Paused()) {
                    runtime::Sleep(kFailedWaitPauseMs);
                }
                break;
            }
            // A timeout ends the inner loop, so the next outer pass rechecks the sockets and shows
            // the ready state again.
            if (handled == 0) {
                break;
            }
            if (bStopSearch.load() || Terminated()) {
                return;
            }
            if (Paused()) {
                break;
            }
        }
    }
}

std::unique_ptr<TFindMorvaneThread> StartFindMorvaneThread(SearchThreadView& view) {
    FindMorvaneSend();
    auto thread = runtime::MakeThread<TFindMorvaneThread>(view);
    thread->Start();
    return thread;
}

void StopFindMorvaneThread(TFindMorvaneThread& thread) {
    bStopSearch = true;
    thread.Terminate();
    thread.WaitFor();
}
