#pragma once
// The driver's settings: ports, time-outs, caps and the models that take small bulk pieces. Each has the
// value the driver always used as its default; a settings file of the kernel host (iokit/settings.h) can
// change it, so that tests run several servers and the driver on one loopback or in a network sandbox.
//
// The bus key material is not a setting value: it lives in its own owner-only key file (BusKeyFilePath).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bus_handshake.h"

namespace kudsquillon {

struct DriverSettings {
    std::uint16_t serverPort = 20005;            // "server_port": the bus connection port of servers
    std::uint16_t probePort = 80;                // "probe_port": the liveness probe of same-subnet servers
    std::uint16_t discoveryPort = 7443;          // "discovery_port": announcements and boot-up notices
    std::string debugLogAddress = "127.0.0.1";   // "debug_log_address": where the debug-log server listens
    std::uint16_t debugLogPort = 20005;          // "debug_log_port"
    std::uint32_t debugLogSendTimeoutMs = 1000;  // "debug_log_send_timeout_ms"
    std::uint32_t debugLogKeepAliveMs = 5000;    // "debug_log_keep_alive_ms"
    std::uint32_t connectTimeoutMs = 10000;      // "connect_timeout_ms"
    std::uint32_t sendTimeoutMs = 20000;         // "send_timeout_ms"
    std::uint32_t handshakeReceiveTimeoutMs = 10000;  // "handshake_receive_timeout_ms"
    std::uint32_t keepAliveMs = 5000;                 // "keep_alive_ms": the bus keep-alive period
    std::uint32_t monitorPeriodMs = 10000;            // "monitor_period_ms": one liveness round
    std::uint32_t announcelessRounds = 3;       // "announceless_rounds": rounds an other-subnet bus survives
    std::uint32_t maxAnnouncedBuses = 64;       // "max_announced_buses": buses made from announcements
    std::uint32_t threadJoinTimeoutMs = 10000;  // "thread_join_timeout_ms": how long stop waits for threads
    std::vector<std::string> smallPieceModels;  // "small_piece_models": comma-separated model names
    std::uint32_t answerTimeoutMs =
        120000;                          // "answer_timeout_ms": how long a call waits for its server's answer
    std::uint32_t cancelGraceMs = 1000;  // "cancel_grace_ms": a queue's wait for a cancelled answer
};

// The models whose buses move bulk data in 65536-byte pieces unless the settings name others.
const std::vector<std::string>& DefaultSmallPieceModels();

// Reads every setting (at the controller's initialisation; tests call it after changing settings).
void ReloadDriverSettings();
// The settings read last (the defaults before the first read).
const DriverSettings& Settings();

// Where the bus key file is: KUDSQUILLON_KEY_FILE, else "kudsquillon/bus.key" in the user's configuration
// folder ($XDG_CONFIG_HOME, else $HOME/.config).
inline constexpr const char* kKeyFileVariable = "KUDSQUILLON_KEY_FILE";
std::string BusKeyFilePath();

// The bus key material from the key file; none, with a message that names the file and the fault (never any
// of its content), when it cannot be read. Without its key the driver reaches no server's devices: each fault
// is also said once on standard error (a notice), for the person who started the host.
std::optional<protocol::BusKeyMaterial> LoadBusKeyMaterial(std::string& problem);

}  // namespace kudsquillon
