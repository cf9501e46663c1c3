#pragma once
// The two queues through which the driver tells its clients what changed: the event queue (idle ticks, device
// and bus list changes, requests to use, local address changes) and the audio-data queue. Both are
// driver-wide; every element goes to exactly one reader.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

enum LanvioEvent : std::int32_t {
    LANVIO_EVENT_NULL = 0,
    LANVIO_EVENT_UPDATE_DEVICE_LIST = 1,
    LANVIO_EVENT_UPDATE_BUS_LIST = 2,
    LANVIO_EVENT_REQUEST_TO_USE = 3,
    LANVIO_EVENT_IP_CHANGE = 4,
    LANVIO_EVENT_AUDIO_DATA = 5,
};

inline constexpr std::size_t kUiEventQueueLimit = 100;
inline constexpr std::size_t kUiAudioQueueLimit = 1000;
inline constexpr std::size_t kUiIdleEventLimit = 6;
inline constexpr std::size_t kRequestToUseInformationSize = 116;
inline constexpr std::size_t kRequestToUseNameSize = 64;

// Queues one event: a bus-list change only when none waits, an idle tick only while fewer than 6 wait,
// nothing while 100 wait (logged).
void addEventToUiEventList(std::int32_t op, std::span<const std::uint8_t> payload = {});
// Queues audio data: nothing after an abort, an idle tick only while fewer than 6 wait, nothing while 1000
// wait.
void addEventToUiAudioDataList(std::int32_t op, std::span<const std::uint8_t> payload = {});
void cleanAudioEvents();

// A device-list change of the bus of `serverIpv4`.
void addDeviceListEvent(std::uint32_t serverIpv4);

// `IoRequestToUseInformation`: u32 command, u32 device number, u32 server IPv4, u32 requester IPv4, u32 name
// length, 64 bytes of name, 32 zero bytes.
std::vector<std::uint8_t> EncodeRequestToUseInformation(std::uint32_t command, std::uint32_t devNO,
                                                        std::uint32_t serverIpv4, std::uint32_t requesterIpv4,
                                                        std::uint32_t nameLength,
                                                        std::span<const std::uint8_t> name);

namespace kudsquillon {

struct UiEventRecord {
    std::int32_t op = 0;
    std::vector<std::uint8_t> payload;
};

// Takes the oldest event, waiting up to `timeout_ms` on the runtime clock (negative: no time-out) while none
// waits; none when nothing came or the queue was aborted.
std::optional<UiEventRecord> TakeUiEvent(std::int64_t timeout_ms);
std::optional<UiEventRecord> TakeUiAudioData(std::int64_t timeout_ms);
std::size_t UiEventCount();
std::size_t UiAudioDataCount();

// Wakes the readers of both queues with nothing from now on (the abort of a client), or lets them wait again.
void SetUiQueuesAborted(bool aborted);
// Empties both queues and clears the abort flags (the queues live as long as the driver).
void ResetUiQueues();

}  // namespace kudsquillon
