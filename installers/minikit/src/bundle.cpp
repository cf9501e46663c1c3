/*
 * Reads application bundles laid out as X.app/Contents. The Info.plist gives a map of string
 * values for info lookups, and the first Localizable.strings found for the preferred languages
 * gives the localized strings. mainBundle() finds the running program's bundle by walking up from
 * its executable path with BundlePathOfExecutable.
 */
#include "minikit/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "minikit/foundation.h"
#include "minikit/plist.h"

namespace minikit {

namespace {

// Keeps only the string values of a top-level dictionary; an unreadable file or a root that is not
// a dictionary yields an empty map.
std::map<std::string, std::string> StringsOf(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    PlistFile read = ReadPlistFile(file);
    if (read.state != PlistFileState::Read || plist_get_node_type(read.value.get()) != PLIST_DICT) {
        return values;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(read.value.get(), &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(read.value.get(), it, &key, &item);
        // A null item marks the end of the dictionary; the key is freed on that round too.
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

}  // namespace

std::optional<NSBundle> NSBundle::bundleWithPath(const std::filesystem::path& path) {
    const std::filesystem::path info = path / "Contents" / "Info.plist";
    PlistFile read = ReadPlistFile(info);
    // The Info.plist must parse, but a root that is not a dictionary still gives a bundle, one
    // with no info keys.
    if (read.state != PlistFileState::Read) {
        return std::nullopt;
    }
    NSBundle bundle;
    bundle.path_ = path.string();
    bundle.info_ = StringsOf(info);
    const std::filesystem::path resources = path / "Contents" / "Resources";
    std::vector<std::string> candidates = PreferredLanguages();
    // With preferred languages {"fr","de"} the tables tried are fr, de, then en; the first that
    // exists wins, and when none exists strings_ stays empty and localization_ is not set.
    candidates.push_back("en");
    for (const std::string& language : candidates) {
        const std::filesystem::path table = resources / (language + ".lproj") / "Localizable.strings";
        std::error_code ec;
        if (std::filesystem::is_regular_file(table, ec)) {
            bundle.strings_ = StringsOf(table);
            bundle.localization_ = language;
            break;
        }
    }
    return bundle;
}

std::optional<NSBundle> NSBundle::mainBundle() {
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    // Failure or an empty result gives no bundle; readlink writes no terminator, hence the resize
    // to the n bytes it returned.
    if (n <= 0) {
        return std::nullopt;
    }
    exe.resize(static_cast<std::size_t>(n));
    const std::optional<std::filesystem::path> path = BundlePathOfExecutable(exe);
    if (!path) {
        return std::nullopt;
    }
    return bundleWithPath(*path);
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string NSBundle::localizedStringForKey(const std::string& key) const {
    auto it = strings_.find(key);
    // A missing key is returned unchanged as its own text.
    return it == strings_.end() ? key : it->second;
}

std::optional<std::filesystem::path> BundlePathOfExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    // /A/X.app/Contents/MacOS/prog gives /A/X.app; any other layout, such as a program in
    // Contents/Resources, gives nothing.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
        return std::nullopt;
    }
    return bundle;
}

}  // namespace minikit
