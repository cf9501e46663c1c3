#pragma once
// The worker that keeps one read of driver events pending on the master bus and hands every completed record,
// with its byte count, to the main window on the user-interface thread.

#include <array>
#include <cstdint>
#include <span>

#include "protocol/lanvio_records.h"
#include "runtime/sync.h"
#include "runtime/thread.h"
#include "win/driver_io.h"

// What the main window does with a driver event (on the user-interface thread). The buffer is the reader's
// and is reused once the call returns.
class DriverEventSink {
  public:
    virtual ~DriverEventSink() = default;
    virtual void GetReadInfo(std::span<const std::uint8_t> buffer, int length) = 0;
};

// A read that fails at once is tried again after this pause, so a driver that refuses reads does not make the
// thread spin.
inline constexpr std::uint32_t kEventReadRetryPauseMs = 100;

class TReadThread : public runtime::Thread {
  public:
    explicit TReadThread(DriverEventSink& sink);

  protected:
    void Execute() override;

  private:
    void GetReadInfoSync();
    // Waits for the pending read; when the thread is told to end while the read stays pending (the abort
    // failed), it cancels the read itself.
    void AwaitRead(win::DWORD& count);

    DriverEventSink& sink_;
    std::array<std::uint8_t, protocol::kDriverEventBufferSize> DriverEventBuffer{};
    std::int32_t DriverEventLength = 0;
    runtime::Event readDone_{true, false};
    win::OVERLAPPED DriverEventOverlapped{};
};

// The shutdown order: terminate, abort the pending read, wait for the thread.
void StopReadThread(TReadThread& thread);
