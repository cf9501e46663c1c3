#include "tool/tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "appkit/core_services.h"
#include "appkit/foundation.h"
#include "places.h"
#include "restart_request.h"
#include "runtime/clock.h"
#include "runtime/files.h"

namespace tool {

using appkit::NSLog;

namespace {

constexpr unsigned kInstalledMode = 0755;

// What an earlier installation may have left: removed once the new one is ready to take its place. The
// name udsquillon.kext is an older kernel extension's.
constexpr const char* kEarlier[] = {
    kUtilityFolder,
    "/System/Library/Extensions/kudsquillon.kext",
    "/System/Library/Extensions/udsquillon.kext",
    "/Library/Extensions/udsquillon.kext",
    "/Library/Extensions/kudsquillon.kext",
};

gid_t WheelGroup() {
    const group* g = ::getgrnam("wheel");
    return g != nullptr ? g->gr_gid : 0;
}

// The kernel extension's owner: the administrator and the wheel group. A staged installation that may not
// change an owner records the change for the administrator to make.
class Ownership {
  public:
    explicit Ownership(bool staged) : staged_(staged), wheel_(WheelGroup()) {}

    // One entry of the copied extension; links are changed themselves, never what they name.
    bool Own(const runtime::CopiedEntry& entry, std::string& failure) {
        const int r = entry.fd >= 0
                          ? ::fchown(entry.fd, 0, wheel_)
                          : ::fchownat(entry.folder, entry.name.c_str(), 0, wheel_, AT_SYMLINK_NOFOLLOW);
        if (r == 0) {
            return true;
        }
        if (errno == EPERM && staged_) {
            denied_ = true;
            return true;
        }
        failure = "cannot give " + entry.name + " to the administrator: " + std::strerror(errno);
        return false;
    }

    // The tree to be found at `finalPath` kept an owner it should not have.
    void Pend(const std::string& finalPath) {
        if (denied_) {
            pending_ += "root:wheel\t" + finalPath + "\trecursive\n";
            denied_ = false;
        }
    }

    // What a staged installation left for the administrator, kept under the root (removed when nothing is
    // left).
    void Record(int root, const std::string& rootPath) {
        if (!staged_) {
            return;
        }
        const Place place = PlaceOf(kPendingOwnership);
        const std::string shown = runtime::PathBeneath(rootPath, kPendingOwnership);
        std::string failure;
        const runtime::UniqueFd folder = Reach(root, rootPath, place.folder, !pending_.empty(), failure);
        if (pending_.empty()) {
            if (folder) {
                ::unlinkat(folder.get(), place.name.c_str(), 0);
            }
            return;
        }
        if (!folder || !runtime::WriteFileAtomicallyAt(folder.get(), place.name, pending_, 0644, failure,
                                                       runtime::PathBeneath(rootPath, place.folder))) {
            NSLog("Cannot record the owners still to set in %s: %s", shown.c_str(), failure.c_str());
            return;
        }
        NSLog("Owners still to set by the administrator are recorded in %s", shown.c_str());
    }

  private:
    bool staged_;
    gid_t wheel_;
    bool denied_ = false;
    std::string pending_;
};

std::string Beside(const std::string& name) {
    return "." + name + ".portavo-new";
}

// Where an earlier installation is set aside on a file system that cannot exchange two names.
std::string Aside(const std::string& name) {
    return "." + name + ".portavo-old";
}

// A file system that cannot exchange names, or rename without replacing, says so with one of these.
bool Unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

class Installation {
  public:
    Installation(const Arguments& a, const Modes& modes, int root)
        : a_(a), modes_(modes), place_(ExtensionPlaceFor(modes)), root_(root), ownership_(a.staged) {}

    // Every folder the installation changes something in, walked before anything is changed: a link on the
    // way to one stops it here. Empty when none is in the way.
    std::string Check() const {
        std::set<std::string> folders;
        for (const char* path : kEarlier) {
            folders.insert(PlaceOf(path).folder);
        }
        folders.insert(PlaceOf(place_.folder + "kudsquillon.kext").folder);
        folders.insert(modes_.OS105 ? PlaceOf(kLoginwindowPreferences).folder
                                    : PlaceOf(std::string(kAutostartFolder) + "/" + kAutostartEntry).folder);
        if (a_.staged) {
            folders.insert(PlaceOf(kPendingOwnership).folder);
        }
        for (const std::string& folder : folders) {
            std::string failure;
            Reach(root_, a_.root, folder, false, failure);
            if (!failure.empty()) {
                return failure;
            }
        }
        return {};
    }

    // Empty on success, else what failed. The new copies are made beside their places and exchanged with
    // what is there; only then is the earlier installation removed. A failure before that puts everything
    // back as it was, so that a failed installation leaves the earlier one working.
    std::string Run() {
        const std::string appSource = a_.bundle + "/Root" + kUtilityFolder;
        const std::string kextSource =
            a_.bundle + "/Root/System/Library/Extensions/kudsquillon" + place_.suffix + ".kext";
        for (const std::string& source : {appSource + "/" + kApplicationName + ".app", kextSource}) {
            std::error_code ec;
            if (!std::filesystem::is_directory(source, ec)) {
                return "the installer's bundle lacks " + source;
            }
        }
        const Place app = PlaceOf(kUtilityFolder);
        const Place kext = PlaceOf(place_.folder + "kudsquillon.kext");
        const std::string kextTarget = runtime::PathBeneath(a_.root, place_.folder + "kudsquillon.kext");
        std::string failure;
        appFolder_ = Reach(root_, a_.root, app.folder, true, failure);
        if (!appFolder_) {
            return failure;
        }
        kextFolder_ = Reach(root_, a_.root, kext.folder, true, failure);
        if (!kextFolder_) {
            return failure;
        }
        targets_ = {
            {appFolder_.get(), app.name, runtime::PathBeneath(a_.root, kUtilityFolder), Target::Copied, {}},
            {kextFolder_.get(), kext.name, kextTarget, Target::Copied, {}}};
        // What a run that ended half-way left beside the places goes first; what will not go stops the
        // installation before anything else is changed.
        for (const Target& t : targets_) {
            for (const std::string& name : {Beside(t.name), Aside(t.name)}) {
                if (std::string why = Remove(t.folder, name); !why.empty()) {
                    return "cannot remove what an earlier installation left: " + why;
                }
            }
        }
        // Everything the installation removes must be able to go, or the earlier installation stays whole.
        for (const char* old : kEarlier) {
            const Place place = PlaceOf(old);
            const runtime::UniqueFd folder = Reach(root_, a_.root, place.folder, false, failure);
            if (!failure.empty()) {
                return failure;
            }
            std::string where;
            std::error_code ec;
            if (folder && !runtime::RemovableTreeAt(folder.get(), place.name, where, ec)) {
                return "cannot remove the earlier " + Shown(place.folder, where) + ": " + ec.message();
            }
        }
        if (!Copy(appSource, targets_[0], {}, failure)) {
            return Abandon(failure);
        }
        NSLog("Copy %s to %s", kextSource.c_str(), kextTarget.c_str());
        const auto own = [&](const runtime::CopiedEntry& entry) { return ownership_.Own(entry, failure); };
        if (!Copy(kextSource, targets_[1], own, failure)) {
            return Abandon(failure);
        }
        ownership_.Pend(kextTarget);
        for (Target& t : targets_) {
            if (std::string why = PutInPlace(t); !why.empty()) {
                return Abandon("cannot put " + t.shown + " in place: " + why);
            }
        }
        // The earlier installation's other pieces: the older extension, and this extension where another
        // system version keeps it.
        for (const char* old : kEarlier) {
            const Place place = PlaceOf(old);
            const std::string shown = runtime::PathBeneath(a_.root, old);
            if (IsTarget(shown)) {
                continue;
            }
            if (std::string_view(old).find("/udsquillon") != std::string_view::npos) {
                NSLog("Remove %s", shown.c_str());
            }
            const runtime::UniqueFd folder = Reach(root_, a_.root, place.folder, false, failure);
            if (!failure.empty()) {
                return Abandon(failure);
            }
            std::string where;
            std::error_code ec;
            if (folder && !runtime::RemoveTreeAt(folder.get(), place.name, where, ec)) {
                return Abandon("cannot remove the earlier " + Shown(place.folder, where) + ": " +
                               ec.message());
            }
        }
        // The new installation is complete: what it took the place of goes. What will not go stays beside it,
        // said, and is removed by the next installation.
        for (Target& t : targets_) {
            if (!t.earlier.empty()) {
                if (std::string why = Remove(t.folder, t.earlier); !why.empty()) {
                    NSLog("The earlier %s stays beside it: cannot remove %s", t.shown.c_str(), why.c_str());
                }
            }
            t.state = Target::Final;
        }
        ownership_.Record(root_, a_.root);
        return {};
    }

  private:
    // One of the two places the installation fills, and how far its new copy has come.
    struct Target {
        int folder;
        std::string name;
        std::string shown;
        // Copied: the new copy waits beside the place. Exchanged: it took the place, the earlier one is
        // where the copy was. Moved: it took a free place. SetAside: the earlier one was moved aside first.
        // Final: nothing is undone any more.
        enum State { Copied, Exchanged, Moved, SetAside, Final } state = Copied;
        std::string earlier;  // the name the earlier installation has now, or empty
    };

    std::string Shown(const std::string& folder, const std::string& where) const {
        return runtime::PathBeneath(runtime::PathBeneath(a_.root, folder), where);
    }

    bool IsTarget(const std::string& shown) const {
        return std::any_of(targets_.begin(), targets_.end(),
                           [&](const Target& t) { return t.shown == shown; });
    }

    // Empty when `name` in `folder` is gone (or was never there), else what could not go and why.
    std::string Remove(int folder, const std::string& name) const {
        std::string where;
        std::error_code ec;
        if (runtime::RemoveTreeAt(folder, name, where, ec)) {
            return {};
        }
        std::string shown = where;
        for (const Target& t : targets_) {
            if (t.folder == folder) {
                shown = runtime::PathBeneath(t.shown.substr(0, t.shown.rfind('/')), where);
            }
        }
        return shown + ": " + ec.message();
    }

    // Copies the tree `from` beside its target, every folder and file with the installed mode.
    static bool Copy(const std::string& from, const Target& t,
                     const std::function<bool(const runtime::CopiedEntry&)>& made, std::string& failure) {
        std::string where;
        std::error_code ec;
        if (runtime::CopyTreeAt(from, t.folder, Beside(t.name), kInstalledMode, made, where, ec)) {
            return true;
        }
        if (failure.empty()) {
            const std::size_t inside = where.find('/');
            failure = "cannot copy " + from + (inside == std::string::npos ? "" : where.substr(inside)) +
                      ": " +
                      (ec == std::errc::not_supported ? "it is no folder, file or link" : ec.message());
        }
        return false;
    }

    // The new copy takes the place of the earlier one in one step: the two names are exchanged. A free
    // place is taken without replacing what may come meanwhile. Where the file system can do neither, the
    // earlier one is moved aside first. Empty on success, else why not (nothing changed then).
    static std::string PutInPlace(Target& t) {
        const std::string copy = Beside(t.name);
        if (::renameat2(t.folder, copy.c_str(), t.folder, t.name.c_str(), RENAME_EXCHANGE) == 0) {
            t.state = Target::Exchanged;
            t.earlier = copy;
            return {};
        }
        if (errno == ENOENT) {
            if (::renameat2(t.folder, copy.c_str(), t.folder, t.name.c_str(), RENAME_NOREPLACE) == 0 ||
                (Unsupported(errno) && ::renameat(t.folder, copy.c_str(), t.folder, t.name.c_str()) == 0)) {
                t.state = Target::Moved;
                return {};
            }
            return std::strerror(errno);
        }
        if (!Unsupported(errno)) {
            return std::strerror(errno);
        }
        const std::string aside = Aside(t.name);
        if (::renameat(t.folder, t.name.c_str(), t.folder, aside.c_str()) != 0) {
            return std::strerror(errno);
        }
        if (::renameat(t.folder, copy.c_str(), t.folder, t.name.c_str()) != 0) {
            const int error = errno;
            ::renameat(t.folder, aside.c_str(), t.folder, t.name.c_str());
            return std::strerror(error);
        }
        t.state = Target::SetAside;
        t.earlier = aside;
        return {};
    }

    // Puts the earlier installation back in its place and the new copy beside it again.
    static void TakeBack(Target& t) {
        const std::string copy = Beside(t.name);
        bool back = true;
        switch (t.state) {
            case Target::Exchanged:
                back = ::renameat2(t.folder, copy.c_str(), t.folder, t.name.c_str(), RENAME_EXCHANGE) == 0;
                break;
            case Target::Moved:
                back = ::renameat(t.folder, t.name.c_str(), t.folder, copy.c_str()) == 0;
                break;
            case Target::SetAside:
                back = ::renameat(t.folder, t.name.c_str(), t.folder, copy.c_str()) == 0 &&
                       ::renameat(t.folder, t.earlier.c_str(), t.folder, t.name.c_str()) == 0;
                break;
            case Target::Copied:
            case Target::Final:
                return;
        }
        if (!back) {
            NSLog("Cannot put the earlier %s back in place: %s", t.shown.c_str(), std::strerror(errno));
            return;
        }
        t.state = Target::Copied;
        t.earlier.clear();
    }

    std::string Abandon(std::string failure) {
        for (auto t = targets_.rbegin(); t != targets_.rend(); ++t) {
            TakeBack(*t);
        }
        for (const Target& t : targets_) {
            if (t.state == Target::Copied) {
                Remove(t.folder, Beside(t.name));
            }
        }
        return failure;
    }

    const Arguments& a_;
    Modes modes_;
    ExtensionPlace place_;
    int root_;
    Ownership ownership_;
    runtime::UniqueFd appFolder_;
    runtime::UniqueFd kextFolder_;
    // The utility's folder and the kernel extension.
    std::vector<Target> targets_;
};

void Post(ToolServices& services, int status, const std::string& reason) {
    appkit::NSNotification note{kDoneNotification, {{"status", std::to_string(status)}}};
    if (!reason.empty()) {
        note.userInfo["reason"] = reason;
    }
    services.user.Post(note);
}

}  // namespace

Place PlaceOf(std::string_view absolute) {
    while (!absolute.empty() && absolute.front() == '/') {
        absolute.remove_prefix(1);
    }
    const std::size_t slash = absolute.rfind('/');
    if (slash == std::string_view::npos) {
        return {"", std::string(absolute)};
    }
    return {std::string(absolute.substr(0, slash)), std::string(absolute.substr(slash + 1))};
}

runtime::UniqueFd Reach(int root, const std::string& rootPath, const std::string& folder, bool make,
                        std::string& failure) {
    failure.clear();
    std::string reached;
    std::error_code error;
    runtime::UniqueFd fd = runtime::OpenFolderBeneath(root, folder, make, kInstalledMode, reached, error);
    if (!fd && (make || error != std::errc::no_such_file_or_directory)) {
        failure = runtime::WhyNotReached(rootPath, reached, error);
    }
    return fd;
}

int ToolMain(const std::vector<std::string>& args, ToolServices& services) {
    const ParsedArguments parsed = ParseArguments(args);
    if (!parsed.arguments) {
        NSLog("Nothing installed: %s", parsed.refusal.c_str());
        std::fprintf(stderr, "usage: Tool [--root PREFIX] [--system-version X.Y[.Z]] [--] BUNDLE DESKTOP\n");
        return kRefused;
    }
    const Arguments& a = *parsed.arguments;
    if (!a.staged && !services.administrator) {
        NSLog(
            "Nothing installed: installing into the system needs the administrator's rights (--root PREFIX "
            "stages an installation without them)");
        return kRefused;
    }
    NSLog("Hello, World!");
    NSLog("argv[1]: %s", a.bundle.c_str());
    NSLog("argv[2]: %s", a.desktop.c_str());
    SystemVersion version;
    if (a.version) {
        version = *a.version;
    } else {
        // The system installed on is the one beneath the root.
        appkit::SetMacRoot(a.root);
        getSystemVersionMajor(&version.major, &version.minor, &version.bugFix);
        appkit::SetMacRoot({});
    }
    NSLog("Mac Version: %d.%d.%d", version.major, version.minor, version.bugFix);
    const Modes modes = ModesFor(version);

    std::error_code ec;
    const runtime::UniqueFd root = runtime::OpenFolder(a.root, ec);
    std::string failure = root ? std::string() : "cannot open the root " + a.root + ": " + ec.message();
    if (failure.empty()) {
        Installation installation(a, modes, root.get());
        failure = installation.Check();
        if (failure.empty()) {
            failure = installation.Run();
        }
    }
    if (!failure.empty()) {
        NSLog("Installation failed: %s", failure.c_str());
        Post(services, kFailed, failure);
        return kFailed;
    }

    const std::string application = runtime::PathBeneath(a.root, kApplicationPath);
    if (const std::string why = services.user.MakeDesktopLink(a.desktop, kApplicationName, application);
        !why.empty()) {
        NSLog("No link on the Desktop: %s", why.c_str());
    }
    if (modes.OS105) {
        AddLoginwindowItem(root.get(), a.root, application);
    } else {
        AddAutostartEntry(root.get(), a.root, application);
    }

    // Only a request written after the front end was told counts.
    const bool takesRestartRequests = ClearRestartRequest(root.get(), a.root);
    Post(services, kInstalled, {});
    do {
        runtime::Sleep(1000);
    } while (services.workspace.isRunning(kFrontEndIdentifier));
    if (takesRestartRequests && WaitForRestartRequest(root.get(), a.root)) {
        RestartForRequest(a.root, a.staged);
    }
    NSLog("Bye, World!");
    return kInstalled;
}

}  // namespace tool
