/*
 * Answers the Gestalt system-version selectors from the ProductVersion of a system version
 * property list beneath a configurable root folder. MacRoot picks the root: a value set through
 * SetMacRoot, else an absolute path from kMacRootVariable, else "/". SystemVersionUnder opens the
 * file beneath that root and parses it with ParseSystemVersion. On any failure it falls back to
 * default numbers and gives a notice once per run. Gestalt rereads the file on every call, and
 * GestaltSystemVersion combines the packed and per-field selectors into three numbers.
 */
#include "appkit/core_services.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "appkit/plist.h"
#include "runtime/files.h"
#include "runtime/notice.h"

namespace appkit {

namespace {

// Cap on the bytes read from the version file.
constexpr std::size_t kLargestVersionFile = 64 * 1024;

std::mutex& RootLock() {
    // Never freed, like the root string below, so both outlive static destruction.
    static std::mutex& mu = *new std::mutex;
    return mu;
}
std::string& SetRoot() {
    static std::string& root = *new std::string;
    return root;
}

// Accepts one to four decimal digits filling the whole text: "10" gives 10, while "12345", "1a"
// and "-1" give nullopt.
std::optional<int> Number(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.size() > 4 || ec != std::errc() || end != text.data() + text.size() ||
        value < 0) {
        return std::nullopt;
    }
    return value;
}

// Why the file gives no version, said once for the whole run.
void Unusable(const std::string& file, const std::string& why) {
    // exchange lets exactly one caller across all threads print. Later problems, even different
    // ones, stay silent.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        runtime::Notice(file + " " + why + ": the system is taken as 10.9.0");
    }
}

}  // namespace

std::optional<SystemVersionNumbers> ParseSystemVersion(std::string_view text) {
    SystemVersionNumbers v;
    const std::size_t dot1 = text.find('.');
    if (dot1 == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t dot2 = text.find('.', dot1 + 1);
    const std::optional<int> major = Number(text.substr(0, dot1));
    const std::optional<int> minor = Number(
        text.substr(dot1 + 1, dot2 == std::string_view::npos ? std::string_view::npos : dot2 - dot1 - 1));
    const std::optional<int> bugFix = dot2 == std::string_view::npos ? 0 : Number(text.substr(dot2 + 1));
    if (!major || !minor || !bugFix) {
        return std::nullopt;
    }
    v.major = *major;
    v.minor = *minor;
    v.bugFix = *bugFix;
    return v;
}

std::string MacRoot() {
    {
        std::lock_guard lock(RootLock());
        if (!SetRoot().empty()) {
            return SetRoot();
        }
    }
    const char* root = std::getenv(kMacRootVariable);
    // A relative value is ignored: "mac" gives "/".
    return root != nullptr && *root == '/' ? std::string(root) : std::string("/");
}

void SetMacRoot(std::string root) {
    std::lock_guard lock(RootLock());
    SetRoot() = std::move(root);
}

namespace {

// The version of the system beneath `root`, as Gestalt answers it.
SystemVersionNumbers SystemVersionUnder(const std::string& root) {
    // Default-constructed numbers, returned on every failure below.
    const SystemVersionNumbers standard;
    const std::string file = runtime::PathBeneath(root, kSystemVersionFile);
    const std::string_view relative(kSystemVersionFile);
    const std::string folderPath(relative.substr(0, relative.rfind('/')));
    const std::string name(relative.substr(relative.rfind('/') + 1));
    std::error_code ec;
    const runtime::UniqueFd top = runtime::OpenFolder(root, ec);
    std::string reached;
    const runtime::UniqueFd folder =
        top ? runtime::OpenFolderBeneath(top.get(), folderPath, false, 0755, reached, ec)
            : runtime::UniqueFd();
    // If root itself cannot be opened, folder stays empty and ec holds the reason.
    if (!folder) {
        // A missing folder or file is an expected case and falls back silently; other errors are
        // reported once.
        if (ec != std::errc::no_such_file_or_directory) {
            Unusable(file, "cannot be reached (" + runtime::WhyNotReached(root, reached, ec) + ")");
        }
        return standard;
    }
    const std::optional<std::string> bytes = runtime::ReadFileAt(folder.get(), name, kLargestVersionFile, ec);
    if (!bytes) {
        if (ec != std::errc::no_such_file_or_directory) {
            Unusable(file, runtime::WhyNotRead(ec, kLargestVersionFile));
        }
        return standard;
    }
    const PlistFile read = PlistFromBytes(*bytes);
    // Needs a property list whose top node is a dictionary holding a ProductVersion string.
    const std::optional<std::string> text =
        read.state == PlistFileState::Read && plist_get_node_type(read.value.get()) == PLIST_DICT
            ? DictString(read.value.get(), "ProductVersion")
            : std::nullopt;
    const std::optional<SystemVersionNumbers> version = text ? ParseSystemVersion(*text) : std::nullopt;
    if (!version) {
        Unusable(file, text ? "names no system version (ProductVersion \"" + *text + "\")"
                            : "is no property list with a ProductVersion");
        return standard;
    }
    return *version;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
    if (response == nullptr) {
        return gestaltUndefSelectorErr;
    }
    const SystemVersionNumbers v = SystemVersionUnder(MacRoot());
    if (selector == gestaltSystemVersion) {
        // Packed one hex digit each as major tens, major units, minor and bug-fix, so 10.9.5 gives
        // 0x1095. Fields are clamped first, so 10.12.3 packs as 0x1093; the separate selectors
        // carry the unclamped values.
        const int major = std::min(v.major, 99);
        const int minor = std::min(v.minor, 9);
        const int bugFix = std::min(v.bugFix, 9);
        *response = ((major / 10) << 12) | ((major % 10) << 8) | (minor << 4) | bugFix;
    } else if (selector == gestaltSystemVersionMajor) {
        *response = v.major;
    } else if (selector == gestaltSystemVersionMinor) {
        *response = v.minor;
    } else if (selector == gestaltSystemVersionBugFix) {
        *response = v.bugFix;
    } else {
        return gestaltUndefSelectorErr;
    }
    return noErr;
}

SystemVersionNumbers SystemVersionFromPacked(std::uint32_t sysv) {
    SystemVersionNumbers v;
    // Inverse of Gestalt's packing: 0x1039 gives major 0 + 10*1 = 10, minor 3, bug-fix 9.
    v.major = static_cast<int>(((sysv >> 8) & 0xf) + 10 * ((sysv >> 12) & 0xf));
    v.minor = static_cast<int>((sysv >> 4) & 0xf);
    v.bugFix = static_cast<int>(sysv & 0xf);
    return v;
}

SystemVersionNumbers GestaltSystemVersion() {
    // Returned unchanged when Gestalt fails.
    SystemVersionNumbers v{10, 0, 0};
    SInt32 sysv = 0;
    if (Gestalt(gestaltSystemVersion, &sysv) != noErr) {
        return v;
    }
    // Packed values up to 0x103F, that is 10.3.x and earlier, are decoded directly. From 10.4
    // (0x1040) on, the per-field selectors are asked, each rereading the file.
    if (sysv <= 0x103F) {
        return SystemVersionFromPacked(static_cast<std::uint32_t>(sysv));
    }
    SInt32 n = 0;
    // Nested so that a failing selector leaves its field and the later ones at their defaults.
    if (Gestalt(gestaltSystemVersionMajor, &n) == noErr) {
        v.major = n;
        if (Gestalt(gestaltSystemVersionMinor, &n) == noErr) {
            v.minor = n;
            if (Gestalt(gestaltSystemVersionBugFix, &n) == noErr) {
                v.bugFix = n;
            }
        }
    }
    return v;
}

}  // namespace appkit
