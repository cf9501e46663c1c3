#pragma once
// Small helpers the scan windows share: their message box, a file's existence, lower-case text, and the
// limits of a group's name.

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>

#include "shell/lang_strings.h"
#include "shell/win_main.h"
#include "vcl/forms.h"

namespace scan_windows {

inline constexpr std::size_t kLongestTarget = 250;
inline constexpr int kMostCounters = 1000;

// A message box of the language text `text` (and `more`), captioned with the application's title.
inline void Box(int text, const std::string& more = {}) {
    vcl::Application->MessageBox(LangStrings[text] + more, AppTitle.Get(), vcl::MB_OK);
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

}  // namespace scan_windows
