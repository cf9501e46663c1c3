#pragma once
// The Foundation calls of the installer pair: the system log, "%@" formats, the user's preferred languages
// and home folder.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace minikit {

// One line to standard error, with the program's name and process number, and to the trace (tests read it
// through runtime::TraceCapture). The text is formatted without a size limit.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `format` with each "%@" replaced by the next of `args` (an empty text when they run out) and "%%" by "%".
// Nothing else in the format or the arguments is interpreted.
std::string StringWithFormat(std::string_view format, std::initializer_list<std::string_view> args);

// The user's preferred languages, the most preferred first ("AppleLanguages"): the language part of each
// entry of LANGUAGE, then of LC_ALL, LC_MESSAGES and LANG ("ja_JP.UTF-8" gives "ja"); "en" when none names
// one. "C" and "POSIX" name none.
std::vector<std::string> PreferredLanguages();

// The user's home folder: HOME, else the account's.
std::string NSHomeDirectory();

// Writes `content` to a new file beside `file` (never following a link there), flushes it to disk and renames
// it over `file`, which then has `mode`. On failure `file` is as it was.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content, unsigned mode,
                         std::error_code& error);

namespace testing {
// What PreferredLanguages answers while it lives.
class ScopedPreferredLanguages {
  public:
    explicit ScopedPreferredLanguages(std::vector<std::string> languages);
    ~ScopedPreferredLanguages();
    ScopedPreferredLanguages(const ScopedPreferredLanguages&) = delete;
    ScopedPreferredLanguages& operator=(const ScopedPreferredLanguages&) = delete;

  private:
    std::vector<std::string> previous_;
    bool hadPrevious_ = false;
};
}  // namespace testing

}  // namespace minikit
