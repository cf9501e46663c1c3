#pragma once
// Small helpers the scan windows share: their message boxes, a file's existence, lower-case text, the limits
// of a group's name, and the names a group's pages take.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/lang_strings.h"
#include "core/program.h"
#include "vcl/forms.h"

namespace scan_windows {

inline constexpr std::size_t kLongestTarget = 250;
inline constexpr int kMostCounters = 1000;

// A message box of the language text `text` (and `more`), captioned with the application's title.
inline void Box(int text, const std::string& more = {}) {
    vcl::Application->MessageBox(LangStrings[text] + more, AppTitle.Get(), vcl::MB_OK);
}

// Why a page brought no picture when the scanner's page failed to come: a page the program refused (its
// header announced what no page can be), or one that did not arrive in the time a page may take. The
// program's text table has no text for it.
inline constexpr const char* kPageNotReadText =
    "No picture came from the scanner: the page it sent could not be read, or did not arrive in time. "
    "Nothing was saved of that page.";

inline void PageNotReadBox() {
    vcl::Application->MessageBox(kPageNotReadText, AppTitle.Get(), vcl::MB_OK | vcl::MB_ICONWARNING);
}

inline bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

inline std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The names in a folder, read once for a search of a free group name.
inline std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Whether `names` hold a page of the group `prefix` with one of `exts`: its first page prefix + ext, or, when
// `laterPages`, a later one prefix + "_" + its number + ext (the numbers the roads give: "_2", "_001" ...).
inline bool GroupMeetsAName(const std::vector<std::string>& names, const std::string& prefix,
                            const std::vector<std::string>& exts, bool laterPages) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        if (n.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        const std::string rest = n.substr(prefix.size());
        return std::any_of(exts.begin(), exts.end(), [&](const std::string& ext) {
            if (rest == ext) {
                return true;
            }
            if (!laterPages || rest.size() <= ext.size() + 1 || rest[0] != '_' ||
                rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) {
                return false;
            }
            const std::string number = rest.substr(1, rest.size() - 1 - ext.size());
            return std::all_of(number.begin(), number.end(),
                               [](unsigned char c) { return std::isdigit(c) != 0; });
        });
    });
}

}  // namespace scan_windows
