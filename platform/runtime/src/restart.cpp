/*
 * Appends a line naming who asked for a restart to a record file beneath a root folder, and starts
 * "systemctl reboot". RecordRestart creates the root, opens the subfolder through folder
 * descriptors and writes the line in one append. On any failure it fills `failure` and returns
 * nullopt; otherwise it returns the record's path.
 */
#include "runtime/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/files.h"
#include "runtime/process.h"

namespace runtime {

std::optional<std::string> RecordRestart(const std::filesystem::path& root, std::string_view folder,
                                         std::string_view who, std::string& failure) {
    const std::string record = PathBeneath(PathBeneath(root.string(), folder), kRestartRecordName);
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const UniqueFd top = OpenFolder(root, ec);
    std::string reached;
    const UniqueFd place = top ? OpenFolderBeneath(top.get(), folder, true, 0755, reached, ec) : UniqueFd();
    if (!place) {
        failure = top ? WhyNotReached(root.string(), reached, ec)
                      : "cannot open the folder " + root.string() + ": " + ec.message();
        return std::nullopt;
    }
    // O_NOFOLLOW refuses a symbolic link as the record, O_APPEND keeps earlier lines, and
    // O_NONBLOCK keeps the open from blocking on a FIFO.
    const UniqueFd fd(::openat(place.get(), kRestartRecordName,
                               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    const std::string line = "restart requested by " + std::string(who) + "\n";
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        failure = record + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return record;
}

bool RequestSystemRestart(std::string& failure) {
    std::error_code error;
    const ChildProcess child =
        ChildProcess::Start("/usr/bin/systemctl", {"/usr/bin/systemctl", "reboot"}, error);
    // True means only that systemctl was spawned; its exit status is never waited for.
    if (!child.Valid()) {
        failure = "cannot start /usr/bin/systemctl: " + error.message();
        return false;
    }
    return true;
}

}  // namespace runtime
