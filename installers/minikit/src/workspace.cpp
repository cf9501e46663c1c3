/*
 * Lists the bundle identifiers of running programs by scanning /proc: each numeric entry's exe
 * link is resolved, mapped to its enclosing .app bundle, and that bundle's Info.plist read for its
 * identifier. isRunning takes a fresh list on each call.
 */
#include "minikit/workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "minikit/bundle.h"

namespace minikit {

bool RunningApplications::isRunning(const std::string& identifier) {
    const std::vector<std::string> ids = bundleIdentifiers();
    return std::find(ids.begin(), ids.end(), identifier) != ids.end();
}

std::vector<std::string> ProcessTable::bundleIdentifiers() {
    std::vector<std::string> ids;
    std::map<std::string, std::optional<std::string>> seen;  // bundle path -> identifier
    std::error_code ec;
    // An error while iterating ends the scan with the identifiers found so far.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            continue;
        }
        std::string exe(4096, '\0');
        const ssize_t n = ::readlink((it->path() / "exe").c_str(), exe.data(), exe.size());
        if (n <= 0) {
            continue;  // gone, or another user's
        }
        exe.resize(static_cast<std::size_t>(n));
        const std::optional<std::filesystem::path> bundle = BundlePathOfExecutable(exe);
        if (!bundle) {
            continue;
        }
        // Each bundle is read once per scan; a bundle without an identifier is remembered as empty
        // so it is not read again.
        auto found = seen.find(bundle->string());
        if (found == seen.end()) {
            std::optional<std::string> id;
            if (std::optional<NSBundle> b = NSBundle::bundleWithPath(*bundle)) {
                id = b->bundleIdentifier();
            }
            found = seen.emplace(bundle->string(), id).first;
        }
        // Every process of a bundle adds its identifier, so two processes of one application give
        // two entries.
        if (found->second) {
            ids.push_back(*found->second);
        }
    }
    return ids;
}

}  // namespace minikit
