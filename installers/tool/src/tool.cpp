#include "tool/tool.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "minikit/foundation.h"
#include "runtime/clock.h"

namespace tool {

namespace fs = std::filesystem;
using minikit::NSLog;

namespace {

constexpr mode_t kInstalledMode = 0755;

gid_t WheelGroup() {
    const group* g = ::getgrnam("wheel");
    return g != nullptr ? g->gr_gid : 0;
}

std::string Why(const std::error_code& ec) {
    return ec.message();
}

// Owner and modes of a copied tree: every entry but links, which are neither followed nor changed.
class TreeSettings {
  public:
    TreeSettings(bool staged, const std::string& root) : staged_(staged), root_(root) {}

    // The tree at `path` (to be found at `finalPath`) to the administrator and the wheel group. A staged
    // installation that may not change an owner records the change for the administrator to make.
    bool Own(const fs::path& path, const std::string& finalPath, std::string& failure) {
        const gid_t wheel = WheelGroup();
        bool denied = false;
        const auto own = [&](const fs::path& p) {
            if (::fchownat(AT_FDCWD, p.c_str(), 0, wheel, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == EPERM && staged_) {
                    denied = true;
                    return true;
                }
                failure = "cannot give " + p.string() + " to the administrator: " + std::strerror(errno);
                return false;
            }
            return true;
        };
        if (!ForEach(path, own, failure)) {
            return false;
        }
        if (denied) {
            pending_ += "root:wheel\t" + finalPath + "\trecursive\n";
        }
        return true;
    }

    bool Mode(const fs::path& path, mode_t mode, std::string& failure) {
        return ForEach(
            path,
            [&](const fs::path& p) {
                struct stat st {};
                if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                    return true;
                }
                if (::chmod(p.c_str(), mode) != 0) {
                    failure = "cannot set the mode of " + p.string() + ": " + std::strerror(errno);
                    return false;
                }
                return true;
            },
            failure);
    }

    // What a staged installation left for the administrator, kept under the root (removed when nothing is
    // left).
    void Record() {
        if (!staged_) {
            return;
        }
        const fs::path file = UnderRoot(root_, kPendingOwnership);
        std::error_code ec;
        if (pending_.empty()) {
            fs::remove(file, ec);
            return;
        }
        fs::create_directories(file.parent_path(), ec);
        if (!minikit::WriteFileAtomically(file, pending_, 0644, ec)) {
            NSLog("Cannot record the owners still to set in %s: %s", file.c_str(), Why(ec).c_str());
            return;
        }
        NSLog("Owners still to set by the administrator are recorded in %s", file.c_str());
    }

  private:
    template <class Step>
    static bool ForEach(const fs::path& top, Step step, std::string& failure) {
        if (!step(top)) {
            return false;
        }
        std::error_code ec;
        for (fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!step(it->path())) {
                return false;
            }
        }
        if (ec) {
            failure = "cannot walk " + top.string() + ": " + Why(ec);
            return false;
        }
        return true;
    }

    bool staged_;
    std::string root_;
    std::string pending_;
};

bool MakeFolders(const fs::path& folder, std::string& failure) {
    std::error_code ec;
    fs::path walked;
    for (const auto& part : folder) {
        walked /= part;
        if (fs::is_directory(walked, ec)) {
            continue;
        }
        if (::mkdir(walked.c_str(), kInstalledMode) != 0 && errno != EEXIST) {
            failure = "cannot make the folder " + walked.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

fs::path Beside(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".portavo-new");
}

class Installation {
  public:
    Installation(const Arguments& a, const ExtensionPlace& place)
        : a_(a), place_(place), tree_(a.staged, a.root) {}

    // Empty on success, else what failed; nothing of the old installation is gone unless its successor is
    // complete.
    std::string Run() {
        const fs::path appSource = a_.bundle + "/Root" + kUtilityFolder;
        const fs::path kextSource =
            a_.bundle + "/Root/System/Library/Extensions/kudsquillon" + place_.suffix + ".kext";
        for (const fs::path& source : {appSource / (std::string(kApplicationName) + ".app"), kextSource}) {
            std::error_code ec;
            if (!fs::is_directory(source, ec)) {
                return "the installer's bundle lacks " + source.string();
            }
        }
        const fs::path appTarget = UnderRoot(a_.root, kUtilityFolder);
        const fs::path kextTarget = UnderRoot(a_.root, place_.folder + "kudsquillon.kext");
        std::string failure;
        if (!MakeFolders(appTarget.parent_path(), failure) ||
            !MakeFolders(kextTarget.parent_path(), failure)) {
            return failure;
        }
        temps_ = {Beside(appTarget), Beside(kextTarget)};
        RemoveTemps();
        if (!Copy(appSource, temps_[0], failure)) {
            return Abandon(failure);
        }
        NSLog("Copy %s to %s", kextSource.c_str(), kextTarget.c_str());
        if (!Copy(kextSource, temps_[1], failure)) {
            return Abandon(failure);
        }
        if (!tree_.Own(temps_[1], kextTarget.string(), failure) ||
            !tree_.Mode(temps_[0], kInstalledMode, failure) ||
            !tree_.Mode(temps_[1], kInstalledMode, failure)) {
            return Abandon(failure);
        }
        const char* earlier[] = {
            kUtilityFolder,
            "/System/Library/Extensions/kudsquillon.kext",
            "/System/Library/Extensions/udsquillon.kext",
            "/Library/Extensions/udsquillon.kext",
            "/Library/Extensions/kudsquillon.kext",
        };
        for (const char* old : earlier) {
            const fs::path path = UnderRoot(a_.root, old);
            if (std::string_view(old).find("/udsquillon") != std::string_view::npos) {
                NSLog("Remove %s", path.c_str());
            }
            std::error_code ec;
            fs::remove_all(path, ec);
            if (ec) {
                return Abandon("cannot remove the earlier " + path.string() + ": " + Why(ec));
            }
        }
        for (const auto& [from, to] : {std::pair{temps_[0], appTarget}, std::pair{temps_[1], kextTarget}}) {
            std::error_code ec;
            fs::rename(from, to, ec);
            if (ec) {
                return Abandon("cannot put " + to.string() + " in place: " + Why(ec));
            }
        }
        tree_.Record();
        return {};
    }

  private:
    bool Copy(const fs::path& from, const fs::path& to, std::string& failure) {
        std::error_code ec;
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            failure = "cannot copy " + from.string() + " to " + to.string() + ": " + Why(ec);
            return false;
        }
        return true;
    }

    void RemoveTemps() {
        for (const fs::path& t : temps_) {
            std::error_code ec;
            fs::remove_all(t, ec);
        }
    }

    std::string Abandon(std::string failure) {
        RemoveTemps();
        return failure;
    }

    const Arguments& a_;
    ExtensionPlace place_;
    TreeSettings tree_;
    std::vector<fs::path> temps_;
};

void Post(ToolServices& services, int status, const std::string& reason) {
    minikit::NSNotification note{kDoneNotification, {{"status", std::to_string(status)}}};
    if (!reason.empty()) {
        note.userInfo["reason"] = reason;
    }
    services.user.Post(note);
}

}  // namespace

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
        getSystemVersionMajor(&version.major, &version.minor, &version.bugFix);
    }
    NSLog("Mac Version: %d.%d.%d", version.major, version.minor, version.bugFix);
    const Modes modes = ModesFor(version);

    Installation installation(a, ExtensionPlaceFor(modes));
    if (const std::string failure = installation.Run(); !failure.empty()) {
        NSLog("Installation failed: %s", failure.c_str());
        Post(services, kFailed, failure);
        return kFailed;
    }

    const std::string application = UnderRoot(a.root, kApplicationPath);
    if (const std::string why = services.user.MakeDesktopLink(a.desktop, kApplicationName, application);
        !why.empty()) {
        NSLog("No link on the Desktop: %s", why.c_str());
    }
    if (modes.OS105) {
        AddLoginwindowItem(UnderRoot(a.root, kLoginwindowPreferences), application);
    } else {
        AddAutostartEntry(UnderRoot(a.root, kAutostartFolder), application);
    }

    Post(services, kInstalled, {});
    do {
        runtime::Sleep(1000);
    } while (services.workspace.isRunning(kFrontEndIdentifier));
    NSLog("Bye, World!");
    return kInstalled;
}

}  // namespace tool
