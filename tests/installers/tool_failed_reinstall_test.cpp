// A reinstallation that fails leaves the earlier installation working: something of the earlier one that
// cannot be removed, and a new copy that cannot take its place after the other one has.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "installer_fixture.h"
#include "runtime/clock.h"

namespace {

using namespace installer_test;

// Makes `file` impossible for this process to remove, as a user's machine does: for the administrator the
// file system's immutable flag (taken off again when the object goes), for anyone else a folder without the
// right to write to it.
class Unremovable {
  public:
    explicit Unremovable(fs::path file) : file_(std::move(file)) {
        if (::geteuid() != 0) {
            folder_ = file_.parent_path();
            if (::chmod(folder_.c_str(), 0555) != 0) {
                error_ = "cannot take the write right from " + folder_.string() + ": " + std::strerror(errno);
            }
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int flags = 0;
        if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
            (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
            error_ = "cannot make " + file_.string() + " immutable (the administrator can remove anything " +
                     "else): " + std::strerror(errno);
        } else {
            immutable_ = true;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~Unremovable() { Release(); }
    Unremovable(const Unremovable&) = delete;
    Unremovable& operator=(const Unremovable&) = delete;

    // Empty when it holds.
    const std::string& error() const { return error_; }

    void Release() {
        if (!folder_.empty()) {
            ::chmod(folder_.c_str(), 0755);
            folder_.clear();
        }
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) {
                ::close(fd);
            }
            immutable_ = false;
        }
    }

  private:
    fs::path file_;
    fs::path folder_;
    bool immutable_ = false;
    std::string error_;
};

class ToolFailedReinstallTest : public ::testing::Test {
  protected:
    int Run(const StagedInstall& staged) {
        tool::ToolServices services{applications_, user_, false};
        user_.posts.clear();
        return tool::ToolMain(staged.Args("10.9"), services);
    }

    static void NewBundle(StagedInstall& staged, const std::string& edition) {
        fs::remove_all(staged.bundle);
        staged.bundle = MakeInstallerBundle(staged.scratch / "dmg", "Portavo Installer.app", edition);
    }

    // The earlier installation, edition 1, is there and whole: its programs, the link to it, and nothing of
    // a new copy beside it (but what the test planted there).
    static void ExpectTheFirstInstallation(const StagedInstall& staged, const fs::path& planted = {}) {
        const fs::path app = staged.InRoot(kAppInRoot);
        EXPECT_EQ(test_support::ReadText(app / "Contents/MacOS/portavo-mac"), "utility 1");
        EXPECT_EQ(test_support::ReadText(staged.InRoot("/Applications/Quillon/portavo")),
                  "windows utility 1");
        EXPECT_TRUE(fs::is_symlink(app / "Contents/Resources/info-link"));
        EXPECT_EQ(test_support::ReadText(
                      staged.InRoot("/Library/Extensions/kudsquillon.kext/Contents/MacOS/kudsquillon-host")),
                  "kext_109 1");
        EXPECT_EQ(fs::read_symlink(staged.desktop / "Quillon ZOZ Orozu Zedire Portavo"), app);
        for (const char* folder : {"/Applications", "/Library/Extensions", "/System/Library/Extensions"}) {
            if (!fs::is_directory(staged.InRoot(folder))) {
                continue;
            }
            for (const auto& entry : fs::directory_iterator(staged.InRoot(folder))) {
                if (planted.string().rfind(entry.path().string() + "/", 0) != 0) {
                    EXPECT_EQ(entry.path().filename().string().find(".portavo-"), std::string::npos)
                        << entry.path();
                }
            }
        }
    }

    runtime::VirtualClock clock_;
    ScriptedApplications applications_;
    RecordingUser user_;
};

TEST_F(ToolFailedReinstallTest, SomethingOfTheEarlierInstallationThatCannotGoLeavesItWorking) {
    const struct {
        const char* what;
        const char* planted;  // made impossible to remove
        const char* named;    // what the failure names
    } cases[] = {
        {"the older extension", "/System/Library/Extensions/udsquillon.kext/Contents/Info.plist",
         "cannot remove the earlier /System/Library/Extensions/udsquillon.kext/Contents"},
        {"a file put into the utility's folder", "/Applications/Quillon/notes/kept",
         "cannot remove the earlier /Applications/Quillon/notes"},
        {"the installed extension", "/Library/Extensions/kudsquillon.kext/Contents/Resources/notes",
         "cannot remove the earlier /Library/Extensions/kudsquillon.kext/Contents/Resources"},
        {"the extension where an older system kept it",
         "/System/Library/Extensions/kudsquillon.kext/Contents/Info.plist",
         "cannot remove the earlier /System/Library/Extensions/kudsquillon.kext/Contents"},
        {"a copy an interrupted installation left", "/Applications/.Quillon.portavo-new/Contents/x",
         "cannot remove what an earlier installation left: /Applications/.Quillon.portavo-new/Contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StagedInstall staged;
        ASSERT_EQ(Run(staged), tool::kInstalled);
        const fs::path planted = staged.InRoot(c.planted);
        test_support::WriteText(planted, "kept");
        Unremovable unremovable(planted);
        ASSERT_EQ(unremovable.error(), "");
        NewBundle(staged, "2");

        EXPECT_EQ(Run(staged), tool::kFailed);
        ExpectTheFirstInstallation(staged, planted);
        EXPECT_TRUE(fs::exists(planted));
        ASSERT_EQ(user_.posts.size(), 1u);
        EXPECT_EQ(user_.posts[0].userInfo.at("status"), "1");
        const std::string reason = user_.posts[0].userInfo.at("reason");
        const std::string named(c.named);
        const std::size_t slash = named.find(" /");
        const std::string expected =
            named.substr(0, slash + 1) + staged.root.string() + named.substr(slash + 1);
        EXPECT_EQ(reason.rfind(expected, 0), 0u) << reason;

        // Once it can go, the next installation goes through and nothing of the failed one is in its way.
        unremovable.Release();
        ASSERT_EQ(Run(staged), tool::kInstalled);
        EXPECT_EQ(test_support::ReadText(staged.InRoot(kAppInRoot) / "Contents/MacOS/portavo-mac"),
                  "utility 2");
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    }
}

// Runs Tool on `args` with a file system of its own mounted on `mountPoint` (in a mount namespace of the
// run's own, as the user or, unprivileged, as the user namespace's administrator), so that the place cannot
// be renamed, as a mount point cannot. The exit status, or -1 with `why` when it could not be run.
int RunToolOverMountPoint(const std::vector<std::string>& args, const fs::path& mountPoint,
                          const fs::path& scratch, std::string& why) {
    std::vector<std::string> argStore{TOOL_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Nothing of the caller's user: the run posts into its scratch folder and acts as itself.
    std::string runtimeDir = "XDG_RUNTIME_DIR=" + scratch.string();
    std::string home = "HOME=" + scratch.string();
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {runtimeDir.data(), home.data(), path.data(), nullptr};
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
    const std::string log = (scratch / "tool.log").string();
    const bool administrator = ::geteuid() == 0;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: the test's process may have had threads.
        const auto fail = [&](const char* step) {
            const int error = errno;
            ssize_t ignored = ::write(report[1], step, std::strlen(step));
            ignored = ::write(report[1], ": ", 2);
            const char* text = std::strerror(error);
            ignored = ::write(report[1], text, std::strlen(text));
            (void)ignored;
            ::_exit(127);
        };
        const auto put = [&](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                fail(file);
            }
            ::close(fd);
        };
        if (!administrator) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                fail("unshare (user and mount namespaces)");
            }
            put("/proc/self/setgroups", "deny");
            put("/proc/self/uid_map", uidMap);
            put("/proc/self/gid_map", gidMap);
        } else if (::unshare(CLONE_NEWNS) != 0) {
            fail("unshare (mount namespace)");
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("making the mounts private");
        }
        if (::mount("portavo-test", mountPoint.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            fail("mount");
        }
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
            fail(log.c_str());
        }
        ::execve(TOOL_PROGRAM, argv.data(), envp);
        fail(TOOL_PROGRAM);
    }
    ::close(report[1]);
    char text[512];
    const ssize_t n = pid > 0 ? ::read(report[0], text, sizeof text) : 0;
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (n > 0) {
        why = std::string(text, static_cast<std::size_t>(n));
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The utility's folder has taken its new place when the extension's cannot be taken: the utility goes back.
TEST_F(ToolFailedReinstallTest, ANewCopyThatCannotTakeItsPlaceLeavesTheEarlierInstallationWorking) {
    StagedInstall staged;
    ASSERT_EQ(Run(staged), tool::kInstalled);
    NewBundle(staged, "2");
    const fs::path kext = staged.InRoot("/Library/Extensions/kudsquillon.kext");
    std::string why;
    const int status = RunToolOverMountPoint(staged.Args("10.9"), kext, staged.scratch.path(), why);
    ASSERT_EQ(why, "") << "the test needs a mount namespace of its own (as the administrator, or in a user "
                          "namespace)";

    EXPECT_EQ(status, tool::kFailed);
    const std::string log = test_support::ReadText(staged.scratch / "tool.log");
    EXPECT_NE(log.find("Installation failed: cannot put " + kext.string() + " in place: "), std::string::npos)
        << log;
    ExpectTheFirstInstallation(staged);
}

}  // namespace
