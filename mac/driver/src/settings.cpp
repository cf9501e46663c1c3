/*
 * Keeps one process-wide DriverSettings object, which ReloadDriverSettings rebuilds from named
 * settings with each value clamped to a range, and which Settings() returns by reference. It also
 * finds the bus key file from environment variables and loads it, reporting each distinct failure
 * once through a notice.
 */
#include "kudsquillon/settings.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "iokit/settings.h"
#include "protocol/bus_key_file.h"
#include "runtime/notice.h"

namespace kudsquillon {

namespace {

// Initialized on first use. Until the first reload it holds the struct's defaults plus the default
// small-piece model list.
DriverSettings& Current() {
    static DriverSettings settings = [] {
        DriverSettings s;
        s.smallPieceModels = DefaultSmallPieceModels();
        return s;
    }();
    return settings;
}

std::uint16_t Port(std::string_view name, std::uint16_t fallback) {
    return static_cast<std::uint16_t>(iokit::SettingNumber(name, fallback, 0, 65535));
}

// Clamped from `min` up to one day: 24 × 3600 × 1000 = 86,400,000 ms.
std::uint32_t Ms(std::string_view name, std::uint32_t fallback, std::uint32_t min = 1) {
    return static_cast<std::uint32_t>(iokit::SettingNumber(name, fallback, min, 24 * 3600 * 1000));
}

// Items are split on commas, only spaces are trimmed, and empty items are dropped. For example, "
// MV935 , ,X," gives {"MV935", "X"}.
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            out.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& DefaultSmallPieceModels() {
    // The server models whose USB engine cannot take a 128 KiB bulk piece.
    static const std::vector<std::string> models = {
        "MV935",  "MV935W", "MV935N",  "MV935G",  "MV935E",   "MV935P",
        "MV935S", "MV935U", "MV935-2", "MV935-4", "MV935W-2", "MV935W-4",
    };
    return models;
}

// Each fallback comes from a fresh DriverSettings, so an absent setting returns to the built-in
// default instead of keeping the last reload's value.
void ReloadDriverSettings() {
    DriverSettings s;
    s.serverPort = Port("server_port", s.serverPort);
    s.probePort = Port("probe_port", s.probePort);
    s.discoveryPort = Port("discovery_port", s.discoveryPort);
    s.debugLogAddress = iokit::SettingText("debug_log_address", s.debugLogAddress);
    s.debugLogPort = Port("debug_log_port", s.debugLogPort);
    s.debugLogSendTimeoutMs = Ms("debug_log_send_timeout_ms", s.debugLogSendTimeoutMs);
    s.debugLogKeepAliveMs = Ms("debug_log_keep_alive_ms", s.debugLogKeepAliveMs, 100);
    s.connectTimeoutMs = Ms("connect_timeout_ms", s.connectTimeoutMs, 100);
    s.sendTimeoutMs = Ms("send_timeout_ms", s.sendTimeoutMs);
    s.handshakeReceiveTimeoutMs = Ms("handshake_receive_timeout_ms", s.handshakeReceiveTimeoutMs);
    s.keepAliveMs = Ms("keep_alive_ms", s.keepAliveMs, 100);
    s.monitorPeriodMs = Ms("monitor_period_ms", s.monitorPeriodMs, 500);
    s.announcelessRounds = static_cast<std::uint32_t>(
        iokit::SettingNumber("announceless_rounds", s.announcelessRounds, 0, 1000));
    s.maxAnnouncedBuses =
        static_cast<std::uint32_t>(iokit::SettingNumber("max_announced_buses", s.maxAnnouncedBuses, 0, 4096));
    s.threadJoinTimeoutMs = Ms("thread_join_timeout_ms", s.threadJoinTimeoutMs);
    s.answerTimeoutMs = Ms("answer_timeout_ms", s.answerTimeoutMs, 100);
    // A zero grace period is allowed here; every other timeout has a minimum of at least 1 ms.
    s.cancelGraceMs = Ms("cancel_grace_ms", s.cancelGraceMs, 0);
    const std::string models = iokit::SettingText("small_piece_models", "");
    // An absent or empty setting keeps the default list. Text made only of commas and spaces
    // splits into an empty list, so no model gets the small bulk piece.
    s.smallPieceModels = models.empty() ? DefaultSmallPieceModels() : SplitList(models);
    // The whole struct is replaced in one assignment, after every setting has been read.
    Current() = std::move(s);
}

const DriverSettings& Settings() {
    return Current();
}

std::string BusKeyFilePath() {
    // A non-empty value of the variable named by kKeyFileVariable wins outright.
    if (const char* path = std::getenv(kKeyFileVariable); path != nullptr && *path != '\0') {
        return path;
    }
    std::string folder;
    // XDG_CONFIG_HOME is used only when it is absolute. Otherwise HOME=/h gives
    // "/h/.config/kudsquillon/bus.key", and with neither set the result is empty.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        folder = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folder = std::string(home) + "/.config";
    } else {
        return {};
    }
    return folder + "/kudsquillon/bus.key";
}

namespace {

// Each fault once: a driver asked for its key by every announcement and every bus build would otherwise
// repeat it. Few kinds exist; past the bound nothing more is said.
void SayOnce(const std::string& problem) {
    static std::mutex mu;
    static std::set<std::string> said;
    constexpr std::size_t kMaxSaid = 16;
    {
        std::lock_guard lock(mu);
        if (said.size() >= kMaxSaid || !said.insert(problem).second) {
            return;
        }
    }
    runtime::Notice(problem + "; no server's devices can be reached");
}

}  // namespace

// `problem` is filled and announced through SayOnce on each failure, and cleared on success, so
// callers can always read it after the call.
std::optional<protocol::BusKeyMaterial> LoadBusKeyMaterial(std::string& problem) {
    const std::string path = BusKeyFilePath();
    if (path.empty()) {
        problem = std::string("no bus key file: neither ") + kKeyFileVariable + " nor HOME is set";
        SayOnce(problem);
        return std::nullopt;
    }
    protocol::BusKeyFileResult r = protocol::LoadBusKeyFile(path);
    if (!r.material) {
        problem = r.error;
        SayOnce(problem);
        return std::nullopt;
    }
    problem.clear();
    return std::move(r.material);
}

}  // namespace kudsquillon
