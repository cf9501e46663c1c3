#pragma once
// Settings of the kernel host. The driver names each setting with its default; a settings file can change
// it, so that tests can move ports, shorten time-outs and lower caps.
//
// The file is named by the environment variable KUDSQUILLON_SETTINGS and read on first use (ReloadSettings
// reads it again). It holds lines "name = value"; blank lines and lines starting with '#' are ignored, names
// are compared without regard to case, and a later line wins. A value that is missing, malformed or outside
// the range the driver gives reads as the driver's default (a malformed one is traced). Values set by
// iokit::testing::ScopedSetting take precedence over the file.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace iokit {

inline constexpr const char* kSettingsFileVariable = "KUDSQUILLON_SETTINGS";

// A decimal or 0x-hexadecimal number, within [min, max].
std::int64_t SettingNumber(std::string_view name, std::int64_t fallback,
                           std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t max = std::numeric_limits<std::int64_t>::max());
// The text after "=", without surrounding blanks.
std::string SettingText(std::string_view name, std::string_view fallback);
// 1/0, true/false, yes/no, on/off.
bool SettingFlag(std::string_view name, bool fallback);
// Reads the settings file again (or forgets it when the variable is unset).
void ReloadSettings();

// Reads a file that only its owner may read or write (a key file): it must be a regular file of the
// effective user with no permission bits for group or others, and at most `max_bytes` long. On failure
// `problem` says why, without the file's content.
bool ReadOwnerOnlyFile(const std::string& path, std::size_t max_bytes, std::vector<std::uint8_t>& content,
                       std::string& problem);

}  // namespace iokit
