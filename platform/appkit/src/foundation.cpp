/*
 * Supplies Foundation-style services on a POSIX system: bundles read from a .app folder's
 * Info.plist and Localizable.strings, NSLog, a preferred-language list from locale variables, the
 * home folder, and per-domain user defaults. Defaults are kept as escaped key-tab-value text
 * files. Bundle::AtPath uses PreferredLanguages to choose which .lproj table LoadStrings reads, in
 * either property-list or text .strings form. UserDefaults caches each domain on first read and
 * writes only the changed ones on Synchronize. ScopedPreferredLanguages overrides the language
 * list for tests through the same mutex-guarded setting that PreferredLanguages reads.
 */
#include "appkit/foundation.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "appkit/plist.h"
#include "runtime/files.h"
#include "runtime/notice.h"
#include "runtime/trace.h"

namespace appkit {
namespace {

// The trailing ';' is stripped too, so a .strings entry loses its terminator: '  "a" = "b";\r'
// trims to '"a" = "b"'.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == ';')) {
        text.remove_suffix(1);
    }
    return text;
}

// Removes one pair of enclosing quotes, then turns \n into a newline and any other backslashed
// character into itself, so \" becomes a quote. A lone trailing backslash is kept.
std::string Unquote(std::string_view text) {
    text = Trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// One value per line: key, a tab, the value; backslash escapes keep tabs, line breaks and backslashes apart.
std::string Escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        ++i;
        out += text[i] == 't' ? '\t' : text[i] == 'n' ? '\n' : text[i];
    }
    return out;
}

// The text values of a dictionary node.
std::map<std::string, std::string> TextsOf(plist_t dict) {
    std::map<std::string, std::string> values;
    // A null or non-dictionary node gives an empty map.
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) {
        return values;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        // Iteration ends when no item is returned. The library allocates the key on each step, so
        // it is freed every time, and non-string values are skipped.
        plist_dict_next_item(dict, it, &key, &item);
        if (item == nullptr) {
            std::free(key);
            break;
        }
        if (plist_get_node_type(item) == PLIST_STRING) {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(item, &length);
            values[key] = std::string(text, length);
        }
        std::free(key);
    }
    std::free(it);
    return values;
}

// languages holds a test override; while it is empty, PreferredLanguages reads the environment on
// each call.
struct LanguageSetting {
    std::mutex mu;
    std::optional<std::vector<std::string>> languages;
};

LanguageSetting& TheLanguageSetting() {
    static LanguageSetting& s = *new LanguageSetting;
    return s;
}

// Any value other than empty or "0" makes NSLog leave the line to DebugLog rather than also
// printing it itself.
bool TraceGoesToStandardError() {
    const char* v = std::getenv("PORTAVO_TRACE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// Cuts at the first of _ . @ -, so "de_DE.UTF-8" gives "de" and "pt-BR" gives "pt". The C and
// POSIX locales give empty text, which PreferredLanguages skips.
std::string LanguageOf(std::string_view locale) {
    const std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
    if (language == "C" || language == "POSIX") {
        return std::string();
    }
    return std::string(language);
}

}  // namespace

std::string EscapeText(std::string_view text) {
    return Escape(text);
}

std::string UnescapeText(std::string_view text) {
    return Unescape(text);
}

Bundle& Bundle::Main() {
    // Default-constructed and never freed.
    static Bundle& bundle = *new Bundle;
    return bundle;
}

std::optional<Bundle> Bundle::AtPath(const std::filesystem::path& path) {
    // A folder without a readable Info.plist yields nullopt.
    PlistFile info = ReadPlistFile(path / "Contents" / "Info.plist");
    if (info.state != PlistFileState::Read) {
        return std::nullopt;
    }
    Bundle bundle;
    bundle.path_ = path.string();
    // Only the string values of Info.plist are kept.
    bundle.info_ = TextsOf(info.value.get());
    bundle.name_ = bundle.InfoValue("CFBundleName").value_or("");
    const std::filesystem::path resources = path / "Contents" / "Resources";
    // English is tried last. The first language with a Localizable.strings file is loaded and
    // recorded. With none, the bundle has no strings and LocalizedString returns the given value
    // or key.
    std::vector<std::string> candidates = PreferredLanguages();
    candidates.push_back("en");
    for (const std::string& language : candidates) {
        const std::filesystem::path table = resources / (language + ".lproj") / "Localizable.strings";
        std::error_code ec;
        if (std::filesystem::is_regular_file(table, ec)) {
            bundle.LoadStrings(table);
            bundle.localization_ = language;
            break;
        }
    }
    return bundle;
}

std::optional<Bundle> Bundle::OfThisProgram() {
    std::error_code ec;
    // Relies on /proc/self/exe; if it cannot be read, the result is nullopt.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    const std::optional<std::filesystem::path> path = BundlePathOfExecutable(self);
    return path ? AtPath(*path) : std::nullopt;
}

std::optional<std::string> Bundle::InfoValue(const std::string& key) const {
    const auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Bundle::LoadStrings(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A property-list table is tried first, and its string values are merged over any loaded
    // earlier.
    if (const PlistFile table = PlistFromBytes(bytes); table.state == PlistFileState::Read) {
        for (auto& [key, value] : TextsOf(table.value.get())) {
            strings_[key] = std::move(value);
        }
        return true;
    }
    // Otherwise the text .strings form is read, one entry per line; blank lines and lines starting
    // with # or // are skipped.
    std::istringstream lines(bytes);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#' || text.substr(0, 2) == "//") {
            continue;
        }
        // The key ends at the '=' outside its quotes.
        bool quoted = false;
        std::size_t eq = std::string_view::npos;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A backslash skips the next character so an escaped quote does not toggle quoting.
            // For the line "x=y" = "z", the first '=' is inside quotes, giving key x=y and value
            // z.
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                quoted = !quoted;
            } else if (text[i] == '=' && !quoted) {
                eq = i;
                break;
            }
        }
        if (eq == std::string_view::npos) {
            continue;
        }
        // A later line with the same key replaces the earlier one.
        strings_[Unquote(text.substr(0, eq))] = Unquote(text.substr(eq + 1));
    }
    // True once the file was read, even if no line held an entry.
    return true;
}

std::string Bundle::LocalizedString(std::string_view key, std::string_view value) const {
    if (const auto it = strings_.find(std::string(key)); it != strings_.end()) {
        return it->second;
    }
    // An empty value falls back to the key itself.
    return std::string(value.empty() ? key : value);
}

// Each %@ takes the next object and %% gives %. A %@ past the last object drops out, any other %
// is copied with the following character left to the loop, and a trailing % is kept: "%@ is %d%%"
// with {"x"} gives "x is %d%".
std::string FormatObjects(std::string_view format, std::initializer_list<std::string_view> objects) {
    std::string out;
    auto next = objects.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '@') {
            if (next != objects.end()) {
                out += *next++;
            }
            ++i;
        } else if (format[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += '%';
        }
    }
    return out;
}

std::optional<std::filesystem::path> BundlePathOfExecutable(const std::filesystem::path& executable) {
    // Expects Name.app/Contents/MacOS/executable: "/Apps/Foo.app/Contents/MacOS/Foo" gives
    // "/Apps/Foo.app", and any other layout gives nullopt.
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle;
}

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf only measures and consumes args, so a copy is kept for the second pass
    // that writes the text.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length from a bad format gives empty text.
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) {
        // size()+1 lets vsnprintf put its NUL in the string's terminator slot.
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    // Trailing newlines, returns and spaces are dropped because printing adds its own line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    DebugLog(text);
    if (!TraceGoesToStandardError()) {
        // Printed as name[pid] text on standard error.
        std::fprintf(stderr, "%s[%d] %s\n", program_invocation_short_name, static_cast<int>(::getpid()),
                     text.c_str());
    }
}

std::vector<std::string> PreferredLanguages() {
    {
        LanguageSetting& s = TheLanguageSetting();
        std::lock_guard lock(s.mu);
        // A test override wins; otherwise the list is rebuilt from the environment on each call.
        if (s.languages) {
            return *s.languages;
        }
    }
    std::vector<std::string> languages;
    const auto add = [&](std::string_view locale) {
        std::string language = LanguageOf(locale);
        if (!language.empty() && std::find(languages.begin(), languages.end(), language) == languages.end()) {
            languages.push_back(std::move(language));
        }
    };
    // LANGUAGE is a colon-separated list, used whole and in order: LANGUAGE="fr:de" with
    // LANG="de_DE.UTF-8" gives fr, de, since the repeated de is dropped.
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    // Only the first non-empty of these variables is used.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            add(v);
            break;
        }
    }
    // English is the last resort, so the list is never empty.
    if (languages.empty()) {
        languages.push_back("en");
    }
    return languages;
}

std::string NSHomeDirectory() {
    const std::string home = runtime::HomeFolder();
    return home.empty() ? "/" : home;
}

namespace testing {

ScopedPreferredLanguages::ScopedPreferredLanguages(std::vector<std::string> languages) {
    LanguageSetting& s = TheLanguageSetting();
    std::lock_guard lock(s.mu);
    // The previous override is saved, so nested scopes restore in reverse order.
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

std::filesystem::path UserDefaults::Folder() {
    // Any non-empty override is used as is; XDG_CONFIG_HOME is used only when it is absolute.
    if (const char* dir = std::getenv("PORTAVO_MAC_DEFAULTS_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::filesystem::path(xdg) / "portavo-mac" / "defaults";
    }
    // Without HOME, the account's home folder: never relative to wherever the program was started.
    const std::string home = runtime::HomeFolder();
    return std::filesystem::path(home.empty() ? "/" : home) / ".config" / "portavo-mac" / "defaults";
}

UserDefaults& UserDefaults::Standard() {
    // Never freed, so it stays usable during static destruction.
    static UserDefaults& defaults = *new UserDefaults;
    return defaults;
}

std::filesystem::path UserDefaults::PathOf(const std::string& name) const {
    // A domain name is a reverse-DNS identifier; anything that could leave the folder is replaced.
    std::string file;
    // "com.example.App" stays as is. "../x" becomes ".._x" and then "_.._x" because a leading dot
    // gets a prefix, and an empty name becomes "_".
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        file += plain ? c : '_';
    }
    if (file.empty() || file.front() == '.') {
        file.insert(file.begin(), '_');
    }
    return Folder() / (file + ".defaults");
}

void UserDefaults::Load(const std::string& name) const {
    // Each domain is read from disk at most once. A missing or unreadable file is cached as
    // nullopt until SetPersistentDomain replaces it.
    if (domains_.count(name) != 0) {
        return;
    }
    std::ifstream in(PathOf(name));
    if (!in) {
        domains_[name] = std::nullopt;
        return;
    }
    Domain domain;
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first raw tab, which is the separator because Escape writes tabs inside
        // keys as \t. Lines without a tab are skipped, and a repeated key keeps its last value.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        domain[Unescape(std::string_view(line).substr(0, tab))] =
            Unescape(std::string_view(line).substr(tab + 1));
    }
    domains_[name] = std::move(domain);
}

std::optional<UserDefaults::Domain> UserDefaults::PersistentDomainForName(const std::string& name) const {
    Load(name);
    // Returns a copy; nullopt if the domain has no file and was not set.
    return domains_[name];
}

void UserDefaults::SetPersistentDomain(const Domain& domain, const std::string& name) {
    // Kept only in memory until Synchronize writes it.
    domains_[name] = domain;
    changed_.insert(name);
}

void UserDefaults::RemovePersistentDomain(const std::string& name) {
    // nullopt marks the domain's file for deletion at Synchronize.
    domains_[name] = std::nullopt;
    changed_.insert(name);
}

bool UserDefaults::Synchronize() {
    bool ok = true;
    for (const std::string& name : changed_) {
        const std::filesystem::path path = PathOf(name);
        std::error_code ec;
        const std::optional<Domain>& domain = domains_[name];
        if (!domain) {
            // A removal error is ignored and does not affect the result.
            std::filesystem::remove(path, ec);
            continue;
        }
        // A failure here shows up as the write failing below.
        std::filesystem::create_directories(path.parent_path(), ec);
        std::ostringstream text;
        for (const auto& [key, value] : *domain) {
            text << Escape(key) << '\t' << Escape(value) << '\n';
        }
        std::string failure;
        // Written atomically with owner-only permissions. A failure produces a notice and makes
        // the result false.
        if (!runtime::WriteFileAtomically(path, text.str(), 0600, failure)) {
            runtime::Notice("user defaults " + name + " not stored: " + failure);
            ok = false;
        }
    }
    // Cleared even after a failure, so a later call writes only domains changed since then.
    changed_.clear();
    return ok;
}

}  // namespace appkit
