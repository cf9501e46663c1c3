/*
 * Provides the Foundation-style helpers: logging with printf formats, %@ string formatting, a
 * preferred-language list taken from the locale variables, the home folder, and an atomic file
 * write through a temporary file and a rename. The preferred languages can be pinned by
 * testing::ScopedPreferredLanguages, which stores an override in a mutex-guarded singleton that
 * PreferredLanguages() consults before the environment.
 */
#include "minikit/foundation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "runtime/notice.h"
#include "runtime/trace.h"

namespace minikit {

namespace {

struct LanguageSetting {
    std::mutex mu;
    // Empty means no override, so PreferredLanguages reads the environment.
    std::optional<std::vector<std::string>> languages;
};

LanguageSetting& TheLanguageSetting() {
    static LanguageSetting s;
    return s;
}

bool TraceGoesToStandardError() {
    const char* v = std::getenv("PORTAVO_TRACE");
    // Any value but empty or "0" turns the trace on; PORTAVO_TRACE=1 does, PORTAVO_TRACE=0 does
    // not.
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string LanguageOf(std::string_view locale) {
    // Cuts at the first of _ . @ -, so "fr_FR.UTF-8" gives "fr"; "C.UTF-8" and "POSIX" give the
    // empty string, which callers skip.
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
    if (language == "C" || language == "POSIX") {
        return std::string();
    }
    return std::string(language);
}

}  // namespace

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf consumes args, so a copy is kept for the second pass that writes the
    // text.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative size from a format error leaves the message empty.
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    // Trailing newlines, carriage returns and spaces are trimmed; the standard error line adds its
    // own newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    DebugLog(text);
    // Only while PORTAVO_TRACE is off is the line also written to standard error, prefixed with
    // the program name and process id.
    if (!TraceGoesToStandardError()) {
        std::fprintf(stderr, "%s[%d] %s\n", program_invocation_short_name, static_cast<int>(::getpid()),
                     text.c_str());
    }
}

std::string StringWithFormat(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Each %@ takes the next argument, a %@ with no argument left produces nothing, %% gives
        // one %, and any other % stays literal: ("%@ is 100%%", {"x"}) gives "x is 100%".
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@') {
            if (next != args.end()) {
                out.append(*next++);
            }
            ++i;
        } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

std::vector<std::string> PreferredLanguages() {
    {
        LanguageSetting& s = TheLanguageSetting();
        std::lock_guard lock(s.mu);
        // An override is returned at once, without reading the environment.
        if (s.languages) {
            return *s.languages;
        }
    }
    std::vector<std::string> languages;
    // Adds a locale's language once, skipping duplicates and empty results.
    const auto add = [&](std::string_view locale) {
        std::string language = LanguageOf(locale);
        if (!language.empty() && std::find(languages.begin(), languages.end(), language) == languages.end()) {
            languages.push_back(std::move(language));
        }
    };
    // LANGUAGE is a colon-separated list; empty segments give empty languages, which add drops.
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // Only the first of these that is set and non-empty counts: with LANGUAGE=de:fr_CH and
    // LANG=de_DE.UTF-8 the result is {"de","fr"}.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            add(v);
            break;
        }
    }
    if (languages.empty()) {
        languages.push_back("en");
    }
    return languages;
}

std::string NSHomeDirectory() {
    const std::string home = runtime::HomeFolder();
    return home.empty() ? "/" : home;
}

bool WriteFileAtomically(const std::filesystem::path& file, std::string_view content, unsigned mode,
                         std::error_code& error) {
    error.clear();
    const std::filesystem::path temp =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + ".new");
    // O_EXCL and O_NOFOLLOW make an existing file or link at the temporary name fail the write
    // instead of being written through; the file is created 0600 and gets its mode only once
    // complete.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Interrupted writes are retried; a write of zero bytes is reported as EIO.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::error_code(n < 0 ? errno : EIO, std::generic_category());
            ok = false;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The content is synced to storage before the rename switches the name over to it.
    if (ok && (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0)) {
        error = std::error_code(errno, std::generic_category());
        ok = false;
    }
    ::close(fd);
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        error = std::error_code(errno, std::generic_category());
        ok = false;
    }
    // On any failure the target is left as it was and the temporary file is removed.
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

namespace testing {

ScopedPreferredLanguages::ScopedPreferredLanguages(std::vector<std::string> languages) {
    LanguageSetting& s = TheLanguageSetting();
    std::lock_guard lock(s.mu);
    // The previous override is saved and put back by the destructor, so nested scopes restore in
    // reverse order.
    hadPrevious_ = s.languages.has_value();
    if (hadPrevious_) {
        previous_ = *s.languages;
    }
    s.languages = std::move(languages);
}

ScopedPreferredLanguages::~ScopedPreferredLanguages() {
    LanguageSetting& s = TheLanguageSetting();
    std::lock_guard lock(s.mu);
    if (hadPrevious_) {
        s.languages = previous_;
    } else {
        s.languages.reset();
    }
}

}  // namespace testing

}  // namespace minikit
