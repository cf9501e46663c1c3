/*
 * Searches each PATH directory in order, or a fixed default list when PATH is unset, for an
 * executable xdg-open, returning its full path or an empty string when none qualifies.
 */
#include "runtime/web_address.h"

#include <unistd.h>

#include <cstdlib>

namespace runtime {

std::string DesktopOpenerPath() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // Empty and relative entries are skipped, so any returned path is absolute.
        if (dir.empty() || dir.front() != '/') {
            continue;
        }
        std::string candidate = std::string(dir) + "/xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace runtime
