#pragma once
// The server search thread: listens on every adapter's broadcast socket for the servers' replies,
// announcements and boot-up notices, keeps their records (link/server_records.h), hands them to the bus
// driver, and switches the main window between its no-network and ready states.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/thread.h"

// The main window's side of the search thread; every call runs on the user-interface thread.
class SearchThreadView {
  public:
    virtual ~SearchThreadView() = default;
    virtual void ShowNoNetworkState() = 0;
    virtual void ShowNetworkReadyState() = 0;
    // A server sent its boot-up notice: it has just started (again), after the driver was handed the notice.
    virtual void ServerStarted(in_addr /*sender*/) {}
};

inline constexpr std::string_view kNoNetworkText =
    "This computer is not connected to the network or the network is not ready.";
inline constexpr std::size_t kTrayTipChars = 127;
// The tray tip while there is no network: the title, " - ", a line break and the no-network text, cut to what
// the tip holds.
std::string NoNetworkTrayTip(std::string_view appTitle, std::string_view noNetworkText = kNoNetworkText);

// Set by the shutdown before the sockets close; the thread ends after its next batch of datagrams.
extern std::atomic<bool> bStopSearch;

inline constexpr std::uint32_t kSearchWaitMs = 5000;
inline constexpr int kNoNetworkSleeps = 10;
inline constexpr std::uint32_t kNoNetworkSleepMs = 500;
// After a failed wait the thread rests this long before it waits again, so a socket closed under it never
// makes it spin.
inline constexpr std::uint32_t kFailedWaitPauseMs = 500;

class TFindMorvaneThread : public runtime::Thread {
  public:
    explicit TFindMorvaneThread(SearchThreadView& view);

  protected:
    void Execute() override;

  private:
    SearchThreadView& view_;
};

// One probe batch, then the thread, started.
std::unique_ptr<TFindMorvaneThread> StartFindMorvaneThread(SearchThreadView& view);
// What the shutdown does for this thread: the stop flag, then terminate and join, all before the caller
// closes the sockets.
void StopFindMorvaneThread(TFindMorvaneThread& thread);
