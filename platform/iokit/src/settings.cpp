/*
 * Reads named settings from a "name = value" file whose path comes from an environment variable,
 * with in-process overrides layered on top. Lookup lowercases the name, checks the overrides first
 * and then the file's map, which is loaded on the first lookup and again only by ReloadSettings;
 * all of it sits under one mutex. SettingNumber, SettingText and SettingFlag turn the found text
 * into a value, falling back to the caller's default when it is absent or does not parse.
 * ReadOwnerOnlyFile reads a whole file only if it is a regular file of this user with no group or
 * other access.
 */
#include "iokit/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "iokit/testing.h"
#include "runtime/trace.h"

namespace {

// overrides come from ScopedSetting and win over file; both maps are keyed by lowercased names.
struct SettingsState {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, std::string> file;
    std::map<std::string, std::string> overrides;
};

SettingsState& State() {
    static SettingsState& state = *new SettingsState;
    return state;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Caller holds the lock.
void LoadLocked(SettingsState& s) {
    // Marked loaded before reading, so a missing or unreadable file is not retried on every
    // lookup, only on ReloadSettings.
    s.loaded = true;
    s.file.clear();
    const char* path = std::getenv(iokit::kSettingsFileVariable);
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::ifstream in(path);
    if (!in) {
        DebugPrint("settings: cannot read %s", path);
        return;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::size_t equals = text.find('=');
        // A line without '=' gets an empty name and is reported, so the substr below only runs
        // when '=' was found.
        const std::string_view name = equals == std::string_view::npos ? "" : Trim(text.substr(0, equals));
        if (name.empty()) {
            DebugPrint("settings: %s line %d is not \"name = value\"", path, number);
            continue;
        }
        // A later line with the same name, in any letter case, replaces the earlier one; the value
        // keeps its case and may be empty.
        s.file[Lower(name)] = std::string(Trim(text.substr(equals + 1)));
    }
}

std::optional<std::string> Lookup(std::string_view name) {
    SettingsState& s = State();
    std::lock_guard lock(s.mu);
    const std::string key = Lower(name);
    if (const auto it = s.overrides.find(key); it != s.overrides.end()) {
        return it->second;
    }
    if (!s.loaded) {
        LoadLocked(s);
    }
    if (const auto it = s.file.find(key); it != s.file.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ParseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix counts only with a digit after it: "0x" alone stays decimal and then fails on the
    // 'x'. "-0x10" gives base 16, magnitude 16 and so -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // from_chars reads no sign, so "--5" fails here, as does a bare sign that leaves the text
    // empty, or trailing characters such as "12ms".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative value may reach one past the largest int64_t, which is the smallest int64_t and
    // is returned directly below, as negating it would overflow.
    if (magnitude > kMax + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    if (negative) {
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

namespace iokit {

std::int64_t SettingNumber(std::string_view name, std::int64_t fallback, std::int64_t min, std::int64_t max) {
    const std::optional<std::string> text = Lookup(name);
    if (!text) {
        return fallback;
    }
    const std::optional<std::int64_t> value = ParseNumber(*text);
    // The fallback is returned as given and is not checked against min and max.
    if (!value || *value < min || *value > max) {
        DebugPrint("settings: %.*s = \"%s\" is not a number in range; %lld stands",
                   static_cast<int>(name.size()), name.data(), text->c_str(),
                   static_cast<long long>(fallback));
        return fallback;
    }
    return *value;
}

std::string SettingText(std::string_view name, std::string_view fallback) {
    const std::optional<std::string> text = Lookup(name);
    return text ? *text : std::string(fallback);
}

bool SettingFlag(std::string_view name, bool fallback) {
    const std::optional<std::string> text = Lookup(name);
    if (!text) {
        return fallback;
    }
    const std::string value = Lower(*text);
    if (value == "1" || value == "true" || value == "yes" || value == "on") {
        return true;
    }
    if (value == "0" || value == "false" || value == "no" || value == "off") {
        return false;
    }
    DebugPrint("settings: %.*s = \"%s\" is not a flag", static_cast<int>(name.size()), name.data(),
               value.c_str());
    return fallback;
}

void ReloadSettings() {
    SettingsState& s = State();
    std::lock_guard lock(s.mu);
    LoadLocked(s);
}

bool ReadOwnerOnlyFile(const std::string& path, std::size_t max_bytes, std::vector<std::uint8_t>& content,
                       std::string& problem) {
    content.clear();
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link, and every check
    // below runs on this descriptor, so it applies to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        problem = "cannot open " + path;
        return false;
    }
    struct CloseOnExit {
        int fd;
        ~CloseOnExit() { ::close(fd); }
    } const keep{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = path + " is not a regular file";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        problem = path + " does not belong to this user";
        return false;
    }
    // Any group or other permission bit fails: a mode such as 0600 or 0400 passes, while 0640 does
    // not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        problem = path + " may be read or written by others (it must be mode 0600 or 0400)";
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        problem = path + " is longer than expected";
        return false;
    }
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        // A zero return before the expected size means the file got shorter after fstat; a read
        // error also lands here, and content is emptied as on every failure.
        if (n <= 0) {
            problem = "cannot read " + path;
            content.clear();
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

namespace testing {

// The name is lowercased as Lookup does, and any earlier override for it is kept, so nested scopes
// on one name restore in reverse order.
ScopedSetting::ScopedSetting(std::string name, std::string value) : name_(Lower(name)) {
    SettingsState& s = State();
    std::lock_guard lock(s.mu);
    if (const auto it = s.overrides.find(name_); it != s.overrides.end()) {
        previous_ = it->second;
    }
    s.overrides[name_] = std::move(value);
}

ScopedSetting::~ScopedSetting() {
    SettingsState& s = State();
    std::lock_guard lock(s.mu);
    if (previous_) {
        s.overrides[name_] = *previous_;
    } else {
        s.overrides.erase(name_);
    }
}

}  // namespace testing

}  // namespace iokit
