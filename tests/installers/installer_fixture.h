#pragma once
// What the installer tests share: a fake installer's bundle with every variant of the kernel extension, a
// staged root and Desktop, and doubles of the services Tool and the front end call.

#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "appkit/notifications.h"
#include "appkit/workspace.h"
#include "test_support/scratch.h"
#include "tool/invoking_user.h"
#include "tool/tool.h"

namespace installer_test {

namespace fs = std::filesystem;

inline constexpr const char* kAppInRoot = "/Applications/Quillon/Quillon ZOZ Orozu Zedire Portavo.app";

using test_support::WriteBundleInfo;

// "<folder>/<name>" laid out as the installer's bundle: the utility's folder and the three kernel-extension
// variants, each with a program whose text says which one it is (`edition` tells installations apart).
inline fs::path MakeInstallerBundle(const fs::path& folder, const std::string& name = "Portavo Installer.app",
                                    const std::string& edition = "1") {
    const fs::path bundle = folder / name;
    WriteBundleInfo(bundle, "com.quillon.Portavo_Installer", "portavo-installer");
    const fs::path quillon = bundle / "Root/Applications/Quillon";
    const fs::path app = quillon / "Quillon ZOZ Orozu Zedire Portavo.app";
    WriteBundleInfo(app, "com.morvane.portavo", "portavo-mac");
    test_support::WriteText(app / "Contents/MacOS/portavo-mac", "utility " + edition);
    test_support::WriteText(quillon / "portavo", "windows utility " + edition);
    fs::create_directories(app / "Contents/Resources");
    fs::create_symlink("../Info.plist", app / "Contents/Resources/info-link");
    ::chmod((app / "Contents/MacOS/portavo-mac").c_str(), 0700);
    for (const std::string variant : {"", "_105", "_109"}) {
        const fs::path kext = bundle / ("Root/System/Library/Extensions/kudsquillon" + variant + ".kext");
        WriteBundleInfo(kext, "com.quillon.driver.kudsquillon", "kudsquillon-host");
        test_support::WriteText(kext / "Contents/MacOS/kudsquillon-host", "kext" + variant + " " + edition);
    }
    return bundle;
}

inline mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

inline uid_t OwnerOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
}

// Answers the running applications from a script: each call takes the next answer; the last one stays.
class ScriptedApplications : public appkit::RunningApplications {
  public:
    explicit ScriptedApplications(std::deque<std::vector<std::string>> answers = {{}})
        : answers_(std::move(answers)) {}
    std::vector<std::string> bundleIdentifiers() override {
        std::lock_guard lock(mu_);
        ++calls_;
        std::vector<std::string> answer = answers_.front();
        if (answers_.size() > 1) {
            answers_.pop_front();
        }
        return answer;
    }
    void Script(std::deque<std::vector<std::string>> answers) {
        std::lock_guard lock(mu_);
        answers_ = std::move(answers);
    }
    int calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

  private:
    mutable std::mutex mu_;
    std::deque<std::vector<std::string>> answers_;
    int calls_ = 0;
};

// The user's side of Tool, as the user running the test: the link is made for real, posts are kept.
class RecordingUser : public tool::ToolUser {
  public:
    std::string MakeDesktopLink(const std::string& desktop, const std::string& name,
                                const std::string& target) override {
        links.push_back(name);
        const int r = tool::MakeDesktopLinkHere(desktop, name, target);
        return r == 0 ? std::string() : std::string(std::strerror(r));
    }
    void Post(const appkit::NSNotification& note) override { posts.push_back(note); }

    std::vector<std::string> links;
    std::vector<appkit::NSNotification> posts;
};

// A root to install into, a Desktop and a bundle, and Tool's arguments for them.
struct StagedInstall {
    test_support::ScratchFolder scratch;
    fs::path root = scratch / "root";
    fs::path desktop = scratch / "home/Desktop";
    fs::path bundle;

    StagedInstall() {
        fs::create_directories(root);
        fs::create_directories(desktop);
        bundle = MakeInstallerBundle(scratch / "dmg");
    }

    std::vector<std::string> Args(const std::string& version) const {
        return {"--root", root.string(), "--system-version", version, bundle.string(), desktop.string()};
    }

    fs::path InRoot(const std::string& absolute) const { return root.string() + absolute; }
};

}  // namespace installer_test
