/*
 * Parses Tool's command line and maps a system version to the install modes and the place of the
 * kernel extension. ParseArguments stops at the first problem with a reason, checking path
 * lengths, then form, then the folders on disk. ModesFor and ExtensionPlaceFor turn a version into
 * the folder and variant suffix the installation uses.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "appkit/core_services.h"
#include "tool/tool.h"

namespace tool {

namespace {

// The longest paths made under each argument.
constexpr std::string_view kLongestSourceTail = "/Root/System/Library/Extensions/kudsquillon_105.kext";
constexpr std::string_view kLongestTargetTail = "/System/Library/Extensions/.kudsquillon.kext.portavo-new";

// With linkAllowed false, lstat makes a link to a folder fail the check.
bool IsRealFolder(const std::string& path, bool linkAllowed) {
    struct stat st {};
    const int r = linkAllowed ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return r == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<SystemVersion> ParseSystemVersion(std::string_view text) {
    const std::optional<appkit::SystemVersionNumbers> v = appkit::ParseSystemVersion(text);
    if (!v) {
        return std::nullopt;
    }
    return SystemVersion{v->major, v->minor, v->bugFix};
}

void getSystemVersionMajor(int* major, int* minor, int* bugFix) {
    const appkit::SystemVersionNumbers v = appkit::GestaltSystemVersion();
    *major = v.major;
    *minor = v.minor;
    *bugFix = v.bugFix;
}

Modes ModesFor(const SystemVersion& version) {
    Modes modes;
    // A major version of 9 or less sets neither mode.
    if (version.major > 9) {
        // A later major version (11 and on) counts its minor versions from 0 again: it is a later system,
        // not a 10.5.
        modes.OS105 = version.major == 10 && version.minor < 6;
        // 10.5 gives OS105; 10.9 and 11.0 give OS109; 10.6 to 10.8 give neither.
        modes.OS109 = version.major > 10 || version.minor > 8;
    }
    return modes;
}

ExtensionPlace ExtensionPlaceFor(const Modes& modes) {
    ExtensionPlace place;
    // 10.9 and later use /Library/Extensions/ with _109, 10.5 and earlier
    // /System/Library/Extensions/ with _105, and 10.6 to 10.8 the system folder with no suffix;
    // ModesFor never sets both modes.
    place.folder = modes.OS109 ? "/Library/Extensions/" : "/System/Library/Extensions/";
    place.suffix = modes.OS105 ? "_105" : (modes.OS109 ? "_109" : "");
    return place;
}

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    Arguments a;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" every argument is positional, even one starting with '-'; a lone "-" is
        // positional in any case.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--root" || arg == "--system-version")) {
            if (i + 1 == args.size()) {
                parsed.refusal = arg + " needs a value";
                return parsed;
            }
            const std::string& value = args[++i];
            // A repeated option keeps its last value; --root marks the installation staged.
            if (arg == "--root") {
                a.root = value;
                a.staged = true;
            } else if (std::optional<SystemVersion> v = ParseSystemVersion(value)) {
                a.version = v;
            } else {
                parsed.refusal = "not a system version: " + value;
                return parsed;
            }
        } else if (!optionsEnded && arg.size() > 1 && arg.front() == '-') {
            parsed.refusal = "unknown option " + arg;
            return parsed;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        parsed.refusal = positional.size() < 2
                             ? "the installer's bundle and the Desktop folder are both needed"
                             : "too many arguments";
        return parsed;
    }
    a.bundle = positional[0];
    a.desktop = positional[1];
    // Each path is checked against the longest tail appended to it: the Desktop tail is "/" plus
    // the 32-character application name plus 32, so a Desktop path of 4031 characters reaches 4096
    // and is refused.
    const struct {
        const std::string& path;
        const char* what;
        std::size_t longestTail;
    } checks[] = {
        {a.bundle, "the installer's bundle", kLongestSourceTail.size()},
        {a.desktop, "the Desktop folder", 1 + std::string_view(kApplicationName).size() + 32},
        {a.root, "the root", kLongestTargetTail.size() + std::string_view(kApplicationPath).size()},
    };
    // Checks run in the order length, absolute form, zero character, so a path failing two of them
    // gets the first reason.
    for (const auto& c : checks) {
        if (c.path.size() + c.longestTail > kLongestPath) {
            parsed.refusal = std::string(c.what) + " has a path too long (" + std::to_string(c.path.size()) +
                             " characters)";
            return parsed;
        }
        if (c.path.empty() || c.path.front() != '/') {
            parsed.refusal = std::string(c.what) + " must be an absolute path: " + c.path;
            return parsed;
        }
        if (c.path.find('\0') != std::string::npos) {
            parsed.refusal = std::string(c.what) + " holds a zero character";
            return parsed;
        }
    }
    // The bundle may be reached through a link; the Desktop may not.
    if (!IsRealFolder(a.bundle, true)) {
        parsed.refusal = "the installer's bundle is not a folder: " + a.bundle;
        return parsed;
    }
    if (!IsRealFolder(a.desktop, false)) {
        parsed.refusal = "the Desktop is not a folder (a link is not taken): " + a.desktop;
        return parsed;
    }
    // The default root "/" is not checked on disk; only a root given with --root is.
    if (a.staged && !IsRealFolder(a.root, true)) {
        parsed.refusal = "the root is not a folder: " + a.root;
        return parsed;
    }
    parsed.arguments = std::move(a);
    return parsed;
}

}  // namespace tool
