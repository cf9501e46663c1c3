/*
 * Works out which account started the tool when it runs with raised rights, and does work as that
 * account. FromEnvironment starts from the effective ids; when they are root's, it takes
 * PKEXEC_UID, or else SUDO_UID and SUDO_GID, then looks up the account's name and primary group.
 * RunAs runs a step directly for the current account; for any other account it runs the step in a
 * forked child that first drops to that account's groups, group and user. MakeDesktopLink and Post
 * go through RunAs, so the Desktop link and the notification are made with the user's own rights.
 */
#include "tool/invoking_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "appkit/foundation.h"
#include "appkit/notifications.h"

namespace tool {

namespace {

// Parses the whole variable as an unsigned decimal: "1000" gives 1000, while unset, empty,
// "1000x", "-1" or an out-of-range value give nothing.
std::optional<unsigned> NumberFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

InvokingUser InvokingUser::FromEnvironment() {
    InvokingUser user{::geteuid(), ::getegid(), {}};
    if (user.uid == 0) {
        std::optional<unsigned> uid = NumberFromEnvironment("PKEXEC_UID");
        std::optional<unsigned> gid;
        // PKEXEC_UID wins, and the SUDO variables are read only when it is absent; a group number
        // comes only from SUDO_GID.
        if (!uid) {
            uid = NumberFromEnvironment("SUDO_UID");
            gid = NumberFromEnvironment("SUDO_GID");
        }
        if (uid) {
            user.uid = *uid;
            user.gid = gid ? *gid : user.gid;
        }
    }
    if (const passwd* pw = ::getpwuid(user.uid); pw != nullptr) {
        user.name = pw->pw_name;
        // For a changed account known to the password database, its primary group replaces any
        // SUDO_GID.
        if (user.uid != ::geteuid()) {
            user.gid = pw->pw_gid;
        }
    }
    return user;
}

int RunAs(const InvokingUser& user, const std::function<int()>& step) {
    if (user.uid == ::geteuid()) {
        return step();
    }
    // Flushes stdio buffers before forking, so that output still pending is not written by both
    // processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return errno;
    }
    if (child == 0) {
        // Groups are set first, then the group, and the user last, since after setuid the child
        // can no longer change groups; an account without a name gets no supplementary groups.
        const bool groups =
            user.name.empty() ? ::setgroups(0, nullptr) == 0 : ::initgroups(user.name.c_str(), user.gid) == 0;
        if (!groups || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 || ::geteuid() != user.uid ||
            ::getegid() != user.gid) {
            ::_exit(EPERM);
        }
        // Only the low eight bits of the step's result survive as the child's exit status.
        const int result = step();
        std::fflush(nullptr);
        ::_exit(result & 0xff);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    // A child ended by a signal is reported as EINTR.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// The folder is opened without following a link, the link is made under a temporary name and
// renamed onto `name` in one step; returns 0 or the errno.
int MakeDesktopLinkHere(const std::string& desktop, const std::string& name, const std::string& target) {
    const int folder = ::open(desktop.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return errno;
    }
    const std::string temp = "." + name + ".portavo-" + std::to_string(::getpid());
    ::unlinkat(folder, temp.c_str(), 0);
    int result = 0;
    if (::symlinkat(target.c_str(), folder, temp.c_str()) != 0) {
        result = errno;
    } else if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        // A folder of that name is the user's own: it is never replaced.
        result = errno;
        ::unlinkat(folder, temp.c_str(), 0);
    }
    ::close(folder);
    return result;
}

std::string InvokingUserActions::MakeDesktopLink(const std::string& desktop, const std::string& name,
                                                 const std::string& target) {
    // Runs as the user, so the link is theirs; an empty string means success.
    const int result = RunAs(user_, [&] { return MakeDesktopLinkHere(desktop, name, target); });
    if (result == 0) {
        return {};
    }
    if (result == ELOOP || result == ENOTDIR) {
        return desktop + " is a link or no folder";
    }
    if (result == EISDIR || result == ENOTEMPTY || result == EEXIST) {
        return "a folder named \"" + name + "\" is in the way on the Desktop";
    }
    return std::strerror(result);
}

void InvokingUserActions::Post(const appkit::NSNotification& note) {
    // In the child, NotificationDirectory(false) and geteuid refer to the user's account; RunAs's
    // result is not used.
    RunAs(user_, [&] {
        const std::optional<std::filesystem::path> folder = appkit::NotificationDirectory(false);
        if (!folder) {
            appkit::NSLog("No folder for notifications of user %u", static_cast<unsigned>(::geteuid()));
            return ENOENT;
        }
        appkit::PostDistributedNotification(note, *folder);
        return 0;
    });
}

}  // namespace tool
