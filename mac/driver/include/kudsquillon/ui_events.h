#pragma once
// The two queues through which the driver tells its clients what changed: the event queue (idle ticks, device
// and bus list changes, requests to use, local address changes) and the audio-data queue. Both are
// driver-wide; every element goes to exactly one reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/lanvio_user_client.h"

class IOPendingCall;

// The codes clients read (their values are the records' in protocol/lanvio_user_client.h).
enum LanvioEvent : std::int32_t {
    LANVIO_EVENT_NULL = protocol::LANVIO_EVENT_NULL,
    LANVIO_EVENT_UPDATE_DEVICE_LIST = protocol::LANVIO_EVENT_UPDATE_DEVICE_LIST,
    LANVIO_EVENT_UPDATE_BUS_LIST = protocol::LANVIO_EVENT_UPDATE_BUS_LIST,
    LANVIO_EVENT_REQUEST_TO_USE = protocol::LANVIO_EVENT_REQUEST_TO_USE,
    LANVIO_EVENT_IP_CHANGE = protocol::LANVIO_EVENT_IP_CHANGE,
    LANVIO_EVENT_AUDIO_DATA = protocol::LANVIO_EVENT_AUDIO_DATA,
};

inline constexpr std::size_t kUiEventQueueLimit = 100;
inline constexpr std::size_t kUiAudioQueueLimit = 1000;
inline constexpr std::size_t kUiIdleEventLimit = 6;

// Queues one event: a bus-list change only when none waits, an idle tick only while fewer than 6 wait,
// nothing while 100 wait (logged).
void addEventToUiEventList(std::int32_t op, std::span<const std::uint8_t> payload = {});
// Queues audio data: nothing after an abort, an idle tick only while fewer than 6 wait, nothing while 1000
// wait.
void addEventToUiAudioDataList(std::int32_t op, std::span<const std::uint8_t> payload = {});
void cleanAudioEvents();

// A device-list change of the bus of `serverIpv4`.
void addDeviceListEvent(std::uint32_t serverIpv4);

namespace kudsquillon {

struct UiEventRecord {
    std::int32_t op = 0;
    std::vector<std::uint8_t> payload;
};

// Takes the oldest event, waiting up to `timeout_ms` on the runtime clock (negative: no time-out) while none
// waits; none when nothing came or the queue was aborted.
std::optional<UiEventRecord> TakeUiEvent(std::int64_t timeout_ms);
std::optional<UiEventRecord> TakeUiAudioData(std::int64_t timeout_ms);

// A read that waits without a thread: the oldest element when one waits (Taken, in `event`); else the call
// is parked with the queue and the next element queued completes it (result 0 and the element in its output,
// -1 when it does not fit), or an abort or reset with -1. Aborted: the queue was aborted. Busy: the host
// parks no more calls.
enum class UiRead { Taken, Parked, Aborted, Busy };
UiRead TakeUiEventOrPark(const std::shared_ptr<IOPendingCall>& call, UiEventRecord& event);
UiRead TakeUiAudioDataOrPark(const std::shared_ptr<IOPendingCall>& call, UiEventRecord& event);
// Calls parked with the event queue and not yet completed.
std::size_t UiEventParkedCount();
std::size_t UiEventCount();
std::size_t UiAudioDataCount();

// Wakes the readers of both queues with nothing from now on (the abort of a client; parked calls are
// completed with -1), or lets them wait again.
void SetUiQueuesAborted(bool aborted);
// Empties both queues, completes their parked calls with -1 and clears the abort flags (the queues live as
// long as the driver).
void ResetUiQueues();

}  // namespace kudsquillon
