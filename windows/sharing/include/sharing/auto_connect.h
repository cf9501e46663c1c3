#pragma once
// The auto-connect settings of a device in the registry: one key per device below the base key's
// "Auto-Connect" key, named by the device's server MAC, vendor and product IDs and serial, holding the 22
// values of its AutoConnectInfo as texts. None of these functions raises or tells the user anything.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sharing_services.h"

// The base key every caller passes, below HKEY_CURRENT_USER.
inline constexpr std::string_view kAutoConnectBaseKey = "Software\\Quillon\\USB Device Server";

// The name of the device's key. Characters that would make a path or a control character in a key name (a
// "\" in a serial, say) are escaped, so the name is always one key; a name without them is the plain join.
std::string AutoConnectKey(const AutoConnectInfo& info);

// Reads the device's key (named from the four key fields the caller filled) into `info`; false, `info`
// unchanged and nothing created when the key does not exist.
bool ReadDeviceReg(std::string_view baseKey, AutoConnectInfo& info);
// Creates "Auto-Connect" and the device's key when missing and writes all 22 values.
bool WriteDeviceReg(std::string_view baseKey, const AutoConnectInfo& info);
// The names of the keys below "Auto-Connect" (created when missing); `names` unchanged when it cannot be
// opened.
void ListAutoConnectKeys(std::string_view baseKey, std::vector<std::string>& names);
// Reads the index-th key of that list; false for an index out of range or a key that cannot be opened.
bool ReadAutoConnectByIndex(std::string_view baseKey, int index, AutoConnectInfo& info);
void ReadAutoConnectValues(std::string_view baseKey, std::string_view keyName, AutoConnectInfo& info);

// "AFPrinter.ini" next to the program as read at start: one list per section in file order, each holding the
// section's name and value pairs whose value is not empty. The first value is a vendor ID, the further ones
// fragments of that vendor's model names.
using AFPrinterSection = std::vector<std::pair<std::string, std::string>>;
extern std::vector<AFPrinterSection> AFIniStr;
// Reads the table from an INI text (sections "[name]", lines "name=value"; a repeated name, compared without
// regard to the case of ASCII letters, keeps its first value; ";" and "#" lines are comments). One pass over
// the text; `keyComparisons`, when given, gets how often two key names were compared to find repeats.
std::vector<AFPrinterSection> ParseAFPrinterIni(std::string_view text,
                                                std::uint64_t* keyComparisons = nullptr);
// The most of "AFPrinter.ini" that is read: a larger file is refused (the sample holds a few kilobytes).
inline constexpr std::size_t kMaxAFPrinterIniBytes = 1u << 20;
// The table of the file at `path`: empty when it is missing (traced), or is a link, not a regular file,
// larger than kMaxAFPrinterIniBytes or unreadable (traced and told on standard error). The file is opened
// without blocking, so a FIFO in its place holds nothing up.
std::vector<AFPrinterSection> ReadAFPrinterIniFrom(const std::string& path);

// The sort order of the auto-connect lists: server address, then manufacturer, then product, each without
// regard to the case of ASCII letters.
int CompareAutoConnectEntries(const AutoConnectPrinter& a, const AutoConnectPrinter& b);
