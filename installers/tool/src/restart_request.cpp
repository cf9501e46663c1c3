/*
 * Handles the restart request file beneath the root. ClearRestartRequest removes whatever is at
 * its name before the front end is told, so only a later request counts. WaitForRestartRequest
 * then looks once a second, up to kRestartRequestLooks times; each look opens the file without
 * following a link, accepts only a regular file owned by the tool's effective user that group and
 * others cannot write, and needs its first three bytes. Failures are logged with the file
 * manager's error numbers through FileManagerError. RestartForRequest then restarts the system, or
 * for a staged installation records the restart.
 */
#include "restart_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "appkit/foundation.h"
#include "places.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/restart.h"

namespace tool {

using appkit::NSLog;

namespace {

// The file manager's error numbers, as the log has always given them.
constexpr int kFileNotFound = -43;
constexpr int kNoPermission = -54;
constexpr int kEndOfFile = -39;
constexpr int kInputOutput = -36;

// ENOENT and ENOTDIR map to kFileNotFound; EACCES, EPERM and ELOOP map to kNoPermission; anything
// else, EIO for one, maps to kInputOutput.
int FileManagerError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return kFileNotFound;
        case EACCES:
        case EPERM:
        case ELOOP:
            return kNoPermission;
        default:
            return kInputOutput;
    }
}

// One look: the file's first three bytes, or nothing with the reason logged.
std::optional<std::string> LookAtRestartRequest(int root, const std::string& rootPath) {
    const Place place = PlaceOf(kRestartRequestFile);
    const std::string shown = runtime::PathBeneath(rootPath, kRestartRequestFile);
    std::string failure;
    // Without `make`, a missing folder leaves `failure` empty and is logged only as a missing
    // file.
    const runtime::UniqueFd folder = Reach(root, rootPath, place.folder, false, failure);
    if (!folder) {
        if (!failure.empty()) {
            NSLog("%s", failure.c_str());
        }
        NSLog("FSPathMakeRef Error: %d", kFileNotFound);
        return std::nullopt;
    }
    // Never through a link, and a pipe planted there must not hold the look.
    const runtime::UniqueFd fd(
        ::openat(folder.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // ELOOP here means a link sits at the file's name.
    if (!fd) {
        const int error = errno;
        if (error == ENOENT) {
            NSLog("FSPathMakeRef Error: %d", kFileNotFound);
        } else {
            NSLog("%s: %s", shown.c_str(),
                  error == ELOOP ? "is a link, which is never followed" : std::strerror(error));
            NSLog("FSOpenFork Error: %d", FileManagerError(error));
        }
        return std::nullopt;
    }
    struct stat st {};
    // The checks use the descriptor that is read from, so they describe the very file that is
    // read.
    if (::fstat(fd.get(), &st) != 0) {
        NSLog("FSOpenFork Error: %d", FileManagerError(errno));
        return std::nullopt;
    }
    // The folder is everybody's: a request counts only from an account that could restart the computer
    // itself, the one this tool runs as.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // The message tells a file of another kind apart from one with the wrong owner or mode.
        NSLog("%s: %s", shown.c_str(),
              !S_ISREG(st.st_mode) ? "is not a regular file"
                                   : "may be written by another account than this tool's; it is not taken");
        NSLog("FSOpenFork Error: %d", kNoPermission);
        return std::nullopt;
    }
    // pread at the running offset repeats until three bytes are in; a two-byte file gives two,
    // then zero, which is logged as end of file, and bytes after the third are never read.
    std::array<char, 3> bytes{};
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            NSLog("FSReadFork Error: %d", n == 0 ? kEndOfFile : FileManagerError(errno));
            return std::nullopt;
        }
        have += static_cast<std::size_t>(n);
    }
    return std::string(bytes.data(), bytes.size());
}

}  // namespace

// No folder means no file, so this counts as cleared; when this returns false, ToolMain does not
// wait for a request.
bool ClearRestartRequest(int root, const std::string& rootPath) {
    const Place place = PlaceOf(kRestartRequestFile);
    std::string failure;
    const runtime::UniqueFd folder = Reach(root, rootPath, place.folder, false, failure);
    if (!folder) {
        if (failure.empty()) {
            return true;  // no such folder: nothing there to remove
        }
        NSLog("Restart requests are not taken: %s", failure.c_str());
        return false;
    }
    std::string where;
    std::error_code ec;
    // RemoveTreeAt removes a whole tree at the name, and on failure `where` gives the part left
    // behind.
    if (!runtime::RemoveTreeAt(folder.get(), place.name, where, ec)) {
        // What stays there was not written after "toolRet": it must not be taken for a request.
        NSLog("Restart requests are not taken: cannot remove %s: %s",
              runtime::PathBeneath(runtime::PathBeneath(rootPath, place.folder), where).c_str(),
              ec.message().c_str());
        return false;
    }
    return true;
}

bool WaitForRestartRequest(int root, const std::string& rootPath) {
    // Each look comes after a one-second sleep, and the first readable request ends the wait.
    for (int look = 0; look < kRestartRequestLooks; ++look) {
        runtime::Sleep(1000);
        if (const std::optional<std::string> bytes = LookAtRestartRequest(root, rootPath)) {
            NSLog("FSReadFork: %s", bytes->c_str());
            return true;
        }
    }
    return false;
}

void RestartForRequest(const std::string& rootPath, bool staged) {
    std::string failure;
    // Without staging, a failed system restart is logged and nothing else is done.
    if (!staged) {
        if (!runtime::RequestSystemRestart(failure)) {
            NSLog("Cannot restart: %s", failure.c_str());
        }
        return;
    }
    // For a staged installation, the restart is recorded beneath the root under var/lib/portavo
    // with "Tool", and only logged.
    if (const std::optional<std::string> record =
            runtime::RecordRestart(rootPath, "var/lib/portavo", "Tool", failure)) {
        NSLog("Restart recorded in %s (a staged installation does not restart the computer)",
              record->c_str());
    } else {
        NSLog("Cannot record the restart: %s", failure.c_str());
    }
}

}  // namespace tool
