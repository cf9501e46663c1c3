// Tool in a staged root: the tree, modes, owner, Desktop link and login item of each system band; a second
// installation over the first; the report to the front end; the wait for the front end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "appkit/plist.h"
#include "installer_fixture.h"
#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/trace.h"

namespace {

using namespace installer_test;

// Collects the "Path" string of each entry in the AutoLaunchedApplicationDictionary array of a
// loginwindow property list, in file order. Any entry that has "Hide" must have it set to true. A
// file that is absent or not a readable property list gives an empty vector, so comparing against
// an expected list also fails in that case.
std::vector<std::string> LoginwindowPaths(const fs::path& file) {
    std::vector<std::string> paths;
    appkit::PlistFile read = appkit::ReadPlistFile(file);
    // Every state other than Read returns the empty list, so a missing file and an unparsable file
    // cannot be told apart here.
    if (read.state != appkit::PlistFileState::Read) {
        return paths;
    }
    plist_t items = plist_dict_get_item(read.value.get(), "AutoLaunchedApplicationDictionary");
    // The nullptr check runs on each pass, so a dictionary without the key gives an empty list
    // rather than a size call on a null node.
    for (uint32_t i = 0; items != nullptr && i < plist_array_get_size(items); ++i) {
        plist_t item = plist_array_get_item(items, i);
        // An entry without a string Path is still counted, as "?". A stray item therefore makes
        // the comparison fail instead of being dropped silently.
        paths.push_back(appkit::DictString(item, "Path").value_or("?"));
        // "Hide" is optional. It is checked only when present, and then it must be true.
        if (plist_t hide = plist_dict_get_item(item, "Hide"); hide != nullptr) {
            EXPECT_TRUE(plist_bool_val_is_true(hide));
        }
    }
    return paths;
}

// One system band. It holds the version given to staged_.Args, the folder that must receive the
// extension, the suffix that marks which extension variant was copied, and whether the login item
// goes into the loginwindow preferences (true) or into the autostart entry (false).
struct BandCase {
    const char* name;
    const char* version;
    const char* extensionFolder;
    const char* variant;
    bool dictionaryLoginItem;
};

// Lets gtest show only the band name in failure messages, instead of a byte dump of the pointers.
void PrintTo(const BandCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

// Run builds fresh ToolServices over the same applications_ and user_ on each call. Posts from
// several runs in one test therefore pile up in user_ unless a test clears them. The tool's waits
// are read back from clock_ after ToolMain, although clock_ is never passed to it.
class ToolTest : public ::testing::Test {
  protected:
    int Run(const std::vector<std::string>& args) {
        tool::ToolServices services{applications_, user_, false};
        return tool::ToolMain(args, services);
    }

    runtime::VirtualClock clock_;
    StagedInstall staged_;
    ScriptedApplications applications_;
    RecordingUser user_;
};

class ToolBandTest : public ToolTest, public ::testing::WithParamInterface<BandCase> {};

// Installs once into an empty staged root and checks every place the band writes to.
TEST_P(ToolBandTest, InstallsTheTreeOfTheBand) {
    const BandCase& c = GetParam();
    ASSERT_EQ(Run(staged_.Args(c.version)), tool::kInstalled);

    const fs::path app = staged_.InRoot(kAppInRoot);
    EXPECT_EQ(test_support::ReadText(app / "Contents/MacOS/portavo-mac"), "utility 1");
    // The second utility file is installed next to the application in every band.
    EXPECT_EQ(test_support::ReadText(staged_.InRoot("/Applications/Quillon/portavo")), "windows utility 1");
    EXPECT_TRUE(fs::is_symlink(app / "Contents/Resources/info-link"));
    // For the System109 row this is "/Library/Extensions/" + "kudsquillon.kext", and the host
    // binary must read "kext_109 1". For System106 the suffix is empty, so it must read "kext 1".
    const fs::path kext = staged_.InRoot(std::string(c.extensionFolder) + "kudsquillon.kext");
    EXPECT_EQ(test_support::ReadText(kext / "Contents/MacOS/kudsquillon-host"),
              std::string("kext") + c.variant + " 1");
    // Whichever extension folder the band does not use must stay without the extension, so a band
    // never installs into both folders.
    const std::string otherFolder = std::string(c.extensionFolder) == "/Library/Extensions/"
                                        ? "/System/Library/Extensions/"
                                        : "/Library/Extensions/";
    EXPECT_FALSE(fs::exists(staged_.InRoot(otherFolder + "kudsquillon.kext")));

    // 755 everywhere, the application folder included (never group-writable).
    for (const fs::path& p :
         {staged_.InRoot("/Applications/Quillon"), app, app / "Contents/MacOS/portavo-mac",
          app / "Contents/Info.plist", kext, kext / "Contents/MacOS/kudsquillon-host"}) {
        // Checked on the folder and on the files. This way both a too-strict mode and a
        // group-writable mode fail.
        EXPECT_EQ(ModeOf(p), 0755u) << p;
    }
    // The extension belongs to the administrator, or the change is recorded for them.
    const std::string pending = test_support::ReadText(staged_.InRoot(tool::kPendingOwnership));
    // A non-zero owner means the test ran without the right to chown. In that case the
    // pending-ownership file must hold a tab-separated "root:wheel", path, "recursive" line for
    // the extension. When the owner is already root, nothing may be pending.
    if (OwnerOf(kext) != 0) {
        EXPECT_NE(pending.find("root:wheel\t" + kext.string() + "\trecursive"), std::string::npos) << pending;
    } else {
        EXPECT_EQ(pending, "");
    }

    // The Desktop entry must be a link, and its target must equal the installed application path
    // exactly. A copy or a relative target both fail this check.
    const fs::path link = staged_.desktop / "Quillon ZOZ Orozu Zedire Portavo";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), app);

    const fs::path loginwindow = staged_.InRoot(tool::kLoginwindowPreferences);
    const fs::path autostart =
        staged_.InRoot(std::string(tool::kAutostartFolder) + "/" + tool::kAutostartEntry);
    // Exactly one of the two login-item mechanisms is used per band. The other one's file must not
    // be created at all.
    if (c.dictionaryLoginItem) {
        EXPECT_EQ(LoginwindowPaths(loginwindow), std::vector<std::string>{app.string()});
        EXPECT_FALSE(fs::exists(autostart));
    } else {
        // The autostart entry must run the application's binary, with the path in double quotes
        // and the line ending in a newline.
        EXPECT_NE(test_support::ReadText(autostart).find("Exec=\"" + app.string() +
                                                         "/Contents/MacOS/portavo-mac\"\n"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(loginwindow));
    }

    // A successful run reports exactly once, as "toolRet" with status "0".
    ASSERT_EQ(user_.posts.size(), 1u);
    EXPECT_EQ(user_.posts[0].name, "toolRet");
    EXPECT_EQ(user_.posts[0].userInfo.at("status"), "0");
}

// Bands as the rows show them: 10.4 and 10.5 use the _105 variant in /System/Library/Extensions
// with a loginwindow item. 10.6 to 10.8 use the unsuffixed variant there with an autostart entry.
// 10.9 and later, 11.2 included, use _109 in /Library/Extensions. The test name is the row's name
// field.
INSTANTIATE_TEST_SUITE_P(
    Bands, ToolBandTest,
    ::testing::Values(BandCase{"System104", "10.4.11", "/System/Library/Extensions/", "_105", true},
                      BandCase{"System105", "10.5.8", "/System/Library/Extensions/", "_105", true},
                      BandCase{"System106", "10.6.8", "/System/Library/Extensions/", "", false},
                      BandCase{"System108", "10.8", "/System/Library/Extensions/", "", false},
                      BandCase{"System109", "10.9", "/Library/Extensions/", "_109", false},
                      BandCase{"System1015", "10.15.7", "/Library/Extensions/", "_109", false},
                      // A later major version starts its minor versions at 0 again: it is no 10.5.
                      BandCase{"System11", "11.2", "/Library/Extensions/", "_109", false}),
    [](const ::testing::TestParamInfo<BandCase>& p) { return std::string(p.param.name); });

// Its own fixture type, so it can be instantiated over a smaller set of bands.
class ToolReinstallTest : public ToolTest, public ::testing::WithParamInterface<BandCase> {};

// Runs a version-1 installation over leftovers, then a version-2 installation. Afterwards the
// second must have replaced the first without nesting copies inside the old folders or duplicating
// login items.
TEST_P(ToolReinstallTest, SecondInstallationReplacesTheFirstWithoutNesting) {
    const BandCase& c = GetParam();
    // What an earlier installation and other programs left.
    test_support::WriteText(staged_.InRoot("/Applications/Quillon/only-in-the-old-one"), "old");
    // Old extensions under both names in both extension folders. Only the band's own folder may
    // end up holding kudsquillon.kext, and no udsquillon.kext may survive anywhere.
    for (const char* old : {"/System/Library/Extensions/udsquillon.kext/Contents/Info.plist",
                            "/Library/Extensions/udsquillon.kext/Contents/Info.plist",
                            "/System/Library/Extensions/kudsquillon.kext/Contents/Info.plist",
                            "/Library/Extensions/kudsquillon.kext/Contents/Info.plist"}) {
        test_support::WriteText(staged_.InRoot(old), "old");
    }
    // For loginwindow bands, another application's login item and an unrelated key (OtherSetting =
    // 7) are planted first. Both must survive, and Tool's item must be appended exactly once.
    if (c.dictionaryLoginItem) {
        appkit::Plist domain = appkit::Plist::NewDict();
        plist_t items = plist_new_array();
        plist_t other = plist_new_dict();
        plist_dict_set_item(other, "Path", plist_new_string("/Applications/Other.app"));
        plist_array_append_item(items, other);
        plist_dict_set_item(domain.get(), "AutoLaunchedApplicationDictionary", items);
        plist_dict_set_item(domain.get(), "OtherSetting", plist_new_uint(7));
        // The preferences folder does not exist in a fresh root, and it must exist before the
        // atomic write.
        fs::create_directories(staged_.InRoot("/Library/Preferences"));
        std::string failure;
        ASSERT_TRUE(
            appkit::WritePlistFileAtomically(staged_.InRoot(tool::kLoginwindowPreferences), domain, failure))
            << failure;
    }

    // The first run installs version 1. The bundle is then removed and rebuilt at the same place
    // as version 2, so the second run copies different contents over the installed ones.
    ASSERT_EQ(Run(staged_.Args(c.version)), tool::kInstalled);
    fs::remove_all(staged_.bundle);
    staged_.bundle = MakeInstallerBundle(staged_.scratch / "dmg", "Portavo Installer.app", "2");
    // Captures only the second run's trace, so the removal and "Found!" lines checked below come
    // from the reinstall.
    runtime::TraceCapture trace;
    ASSERT_EQ(Run(staged_.Args(c.version)), tool::kInstalled);

    const fs::path app = staged_.InRoot(kAppInRoot);
    const fs::path kext = staged_.InRoot(std::string(c.extensionFolder) + "kudsquillon.kext");
    EXPECT_EQ(test_support::ReadText(app / "Contents/MacOS/portavo-mac"), "utility 2");
    EXPECT_EQ(test_support::ReadText(kext / "Contents/MacOS/kudsquillon-host"),
              std::string("kext") + c.variant + " 2");
    // Each of these paths would appear if a copy landed inside the existing target instead of
    // replacing it: the folder inside itself, the variant inside the extension, and Contents
    // inside Contents.
    EXPECT_FALSE(fs::exists(staged_.InRoot("/Applications/Quillon/Quillon")));
    EXPECT_FALSE(fs::exists(staged_.InRoot("/Applications/Quillon/only-in-the-old-one")));
    EXPECT_FALSE(fs::exists(kext / ("kudsquillon" + std::string(c.variant) + ".kext")));
    EXPECT_FALSE(fs::exists(kext / "Contents/Contents"));
    for (const char* gone :
         {"/System/Library/Extensions/udsquillon.kext", "/Library/Extensions/udsquillon.kext"}) {
        EXPECT_FALSE(fs::exists(staged_.InRoot(gone))) << gone;
    }
    // The old-name extension in /Library/Extensions is removed by Tool itself and traced, even in
    // bands that install into /System/Library/Extensions.
    EXPECT_TRUE(trace.Contains("Remove " + staged_.InRoot("/Library/Extensions/udsquillon.kext").string()));
    // The Desktop link is replaced, never followed into the application.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / "Quillon ZOZ Orozu Zedire Portavo")));
    EXPECT_EQ(fs::read_symlink(staged_.desktop / "Quillon ZOZ Orozu Zedire Portavo"), app);
    // Nothing is left beside the targets.
    for (const auto& entry : fs::directory_iterator(staged_.InRoot("/Applications"))) {
        EXPECT_EQ(entry.path().filename(), "Quillon");
    }
    // The login item once.
    if (c.dictionaryLoginItem) {
        EXPECT_EQ(LoginwindowPaths(staged_.InRoot(tool::kLoginwindowPreferences)),
                  (std::vector<std::string>{"/Applications/Other.app", app.string()}));
        EXPECT_TRUE(trace.Contains("Found!"));
        appkit::PlistFile read = appkit::ReadPlistFile(staged_.InRoot(tool::kLoginwindowPreferences));
        EXPECT_NE(plist_dict_get_item(read.value.get(), "OtherSetting"), nullptr);
    } else {
        // After two installations the autostart folder must still hold a single entry.
        int entries = 0;
        for ([[maybe_unused]] const auto& e :
             fs::directory_iterator(staged_.InRoot(tool::kAutostartFolder))) {
            ++entries;
        }
        EXPECT_EQ(entries, 1);
    }
}

// One band of each kind. "10.5" has no third component and must still select the _105 band.
INSTANTIATE_TEST_SUITE_P(
    Bands, ToolReinstallTest,
    ::testing::Values(BandCase{"System105", "10.5", "/System/Library/Extensions/", "_105", true},
                      BandCase{"System107", "10.7", "/System/Library/Extensions/", "", false},
                      BandCase{"System109", "10.9", "/Library/Extensions/", "_109", false}),
    [](const ::testing::TestParamInfo<BandCase>& p) { return std::string(p.param.name); });

// Without --system-version the system beneath the root tells its version (its SystemVersion.plist), as
// portavo-mac reads it; without one it is 10.9.
TEST_F(ToolTest, TheSystemBeneathTheRootChoosesTheBand) {
    // Each row gives the SystemVersion.plist version, the version line Tool must log (a missing
    // third component is logged as .0, so "10.5" logs as "10.5.0"), the extension path, and
    // whether the loginwindow file is written.
    const struct {
        const char* version;  // nullptr: the root has no SystemVersion.plist
        const char* logged;
        const char* extension;
        bool dictionaryLoginItem;
    } cases[] = {
        {"10.3.9", "Mac Version: 10.3.9", "/System/Library/Extensions/kudsquillon.kext", true},
        {"10.5", "Mac Version: 10.5.0", "/System/Library/Extensions/kudsquillon.kext", true},
        {"10.6.8", "Mac Version: 10.6.8", "/System/Library/Extensions/kudsquillon.kext", false},
        {nullptr, "Mac Version: 10.9.0", "/Library/Extensions/kudsquillon.kext", false},
    };
    // Each row gets a fresh StagedInstall. The fixture's applications_ and user_ are shared across
    // rows, and their posts are not checked here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        StagedInstall staged;
        if (c.version != nullptr) {
            test_support::WriteSystemVersion(staged.root, c.version);
        }
        runtime::TraceCapture trace;
        tool::ToolServices services{applications_, user_, false};
        // The arguments name the root, bundle and Desktop but no version, so the band can only
        // come from the root's SystemVersion.plist or from the default.
        ASSERT_EQ(
            tool::ToolMain({"--root", staged.root.string(), staged.bundle.string(), staged.desktop.string()},
                           services),
            tool::kInstalled);
        EXPECT_TRUE(trace.Contains(c.logged)) << ::testing::PrintToString(trace.Lines());
        const std::string variant =
            test_support::ReadText(staged.InRoot(c.extension) / "Contents/MacOS/kudsquillon-host");
        // Traced per row: 10.3.9 and 10.5 use loginwindow items, so "kext_105 1". 10.6.8 has a
        // version but no loginwindow item, so "kext 1". The row without a plist falls to 10.9, so
        // "kext_109 1".
        EXPECT_EQ(variant, c.dictionaryLoginItem  ? "kext_105 1"
                           : c.version != nullptr ? "kext 1"
                                                  : "kext_109 1");
        EXPECT_EQ(fs::exists(staged.InRoot(tool::kLoginwindowPreferences)), c.dictionaryLoginItem);
    }
}

// A named way to damage a freshly built bundle before the second run.
struct Breakage {
    const char* name;
    // Spoils the new bundle; the installation must stop before the old one is touched.
    void (*spoil)(const fs::path& bundle);
};

// Installs version 1 for 10.9. Then, for each breakage, it rebuilds a version-2 bundle, damages it
// and reruns. The old application, the old extension and the Desktop link must stay, the extension
// folder must hold no partial copies, and the run must fail with a single report that gives a
// reason.
TEST_F(ToolTest, FailedSourceLeavesTheOldInstallationAndReportsTheFailure) {
    const Breakage breakages[] = {
        {"missing application", [](const fs::path& b) { fs::remove_all(b / "Root/Applications/Quillon"); }},
        {"missing kernel-extension variant",
         [](const fs::path& b) {
             // 10.9 selects the _109 variant, so removing only that variant is enough to stop the
             // run before any copying.
             fs::remove_all(b / "Root/System/Library/Extensions/kudsquillon_109.kext");
         }},
        // Something that cannot be copied, found only while copying.
        {"uncopyable file",
         [](const fs::path& b) {
             ::mkfifo(
                 (b / "Root/Applications/Quillon/Quillon ZOZ Orozu Zedire Portavo.app/Contents/pipe").c_str(),
                 0600);
         }},
    };
    // The first installation, against which every failed run is compared.
    ASSERT_EQ(Run(staged_.Args("10.9")), tool::kInstalled);
    const fs::path app = staged_.InRoot(kAppInRoot);
    const fs::path kext = staged_.InRoot("/Library/Extensions/kudsquillon.kext");
    for (const Breakage& b : breakages) {
        SCOPED_TRACE(b.name);
        // The bundle is rebuilt for each breakage, so one breakage's damage never carries over
        // into the next row.
        fs::remove_all(staged_.bundle);
        staged_.bundle = MakeInstallerBundle(staged_.scratch / "dmg", "Portavo Installer.app", "2");
        b.spoil(staged_.bundle);
        // Cleared so each row sees only its own report.
        user_.posts.clear();
        EXPECT_EQ(Run(staged_.Args("10.9")), tool::kFailed);
        EXPECT_EQ(test_support::ReadText(app / "Contents/MacOS/portavo-mac"), "utility 1");
        EXPECT_EQ(test_support::ReadText(kext / "Contents/MacOS/kudsquillon-host"), "kext_109 1");
        EXPECT_TRUE(fs::is_symlink(staged_.desktop / "Quillon ZOZ Orozu Zedire Portavo"));
        for (const auto& entry : fs::directory_iterator(staged_.InRoot("/Library/Extensions"))) {
            EXPECT_EQ(entry.path().filename(), "kudsquillon.kext");
        }
        ASSERT_EQ(user_.posts.size(), 1u);
        EXPECT_EQ(user_.posts[0].name, "toolRet");
        EXPECT_EQ(user_.posts[0].userInfo.at("status"), "1");
        EXPECT_FALSE(user_.posts[0].userInfo.at("reason").empty());
    }
}

TEST_F(ToolTest, ReportsBeforeWaitingWhileTheFrontEndRuns) {
    const std::vector<std::string> frontEnd{"com.quillon.Portavo_Installer"};
    // Four answers for four lookups. The first three still find the front end, and the empty
    // fourth ends the wait.
    ScriptedApplications applications({frontEnd, frontEnd, frontEnd, {}});
    tool::ToolServices services{applications, user_, false};
    runtime::TraceCapture trace;
    ASSERT_EQ(tool::ToolMain(staged_.Args("10.9"), services), tool::kInstalled);
    // The report is posted once, before the wait starts, not after the front end has gone.
    EXPECT_EQ(user_.posts.size(), 1u);
    EXPECT_EQ(applications.calls(), 4);
    // Four seconds of the front end, then 20 of looking for a restart request.
    EXPECT_EQ(clock_.Now(), 24000u);
    // The final trace line marks a normal end after the restart-request search.
    EXPECT_EQ(trace.Lines().back(), "Bye, World!");
}

// Plants something at the restart request file's place when the front end is told.
class PlantingUser : public RecordingUser {
  public:
    // Records the note first and then plants. The planted file therefore appears only after Tool
    // has cleared the request file's place and sent its report.
    explicit PlantingUser(std::function<void()> plant) : plant_(std::move(plant)) {}
    void Post(const appkit::NSNotification& note) override {
        RecordingUser::Post(note);
        plant_();
    }

  private:
    std::function<void()> plant_;
};

// The restart request file: what was there before the front end was told is removed (a link itself, never
// what it names); after that, 3 bytes in a regular file of Tool's own account that no other account may write
// restart the computer (a staged installation records it), within 20 s of the front end's end. Anything else
// is logged and passed over, and Tool ends.
TEST(ToolRestartRequestTest, OnlyARequestOfToolsOwnAccountWrittenAfterTheReportRestarts) {
    // One restart-request scenario. It gives what to plant, whether to plant it before Tool runs
    // or right after the report, whether a restart must be recorded, a trace line Tool must log,
    // and the expected final clock time. Rows that restart end at 2000, on the first look after
    // the front end's second.
    struct Case {
        const char* name;
        bool beforeTheReport;
        std::function<void(const fs::path& file, const fs::path& outside)> plant;
        bool restarts;
        const char* logged;
        std::uint64_t endsAt = 21000;  // ms: a second for the front end, then 20 looks
    };
    // Returns a planter that writes the bytes and then sets the mode explicitly, so the
    // write-permission checks see exactly the row's mode.
    const auto request = [](std::string bytes, mode_t mode) {
        return [bytes, mode](const fs::path& file, const fs::path&) {
            test_support::WriteText(file, bytes);
            ::chmod(file.c_str(), mode);
        };
    };
    // Outside the root lies a request that must never be taken, nor removed.
    const auto linkToRequest = [](const fs::path& file, const fs::path& outside) {
        fs::create_directories(file.parent_path());
        fs::create_symlink(outside / "toolRet.txt", file);
    };
    // "more bytes" shows that only the first three bytes are read ("res"). Rows planted before the
    // report must be removed before Tool looks, so they log the same lookup failure as "nothing".
    std::vector<Case> cases = {
        {"three bytes", false, request("yes", 0644), true, "FSReadFork: yes", 2000},
        {"more bytes", false, request("restart", 0600), true, "FSReadFork: res", 2000},
        {"two bytes", false, request("ye", 0644), false, "FSReadFork Error: -39"},
        {"left from before", true, request("yes", 0644), false, "FSPathMakeRef Error: -43"},
        {"nothing", false, [](const fs::path&, const fs::path&) {}, false, "FSPathMakeRef Error: -43"},
        {"others may write it", false, request("yes", 0666), false, "may be written by another account"},
        {"its group may write it", false, request("yes", 0664), false, "may be written by another account"},
        {"a link to a request", false, linkToRequest, false, "is a link, which is never followed"},
        {"a link left from before", true, linkToRequest, false, "FSPathMakeRef Error: -43"},
        {"a pipe", false,
         [](const fs::path& file, const fs::path&) {
             // A pipe in the request file's place. Tool must reject it as not a regular file.
             fs::create_directories(file.parent_path());
             ::mkfifo(file.c_str(), 0600);
         },
         false, "is not a regular file"},
        {"a folder", false, [](const fs::path& file, const fs::path&) { fs::create_directories(file / "x"); },
         false, "is not a regular file"},
        // Its folder a link: nothing is removed or read through it.
        {"var/tmp a link", true,
         [](const fs::path& file, const fs::path& outside) {
             // Replaces the request file's own folder with a link to the outside folder, which
             // holds a valid request. Tool must refuse to look at all, which is why this row ends
             // at 1000 with no looks.
             fs::create_directories(file.parent_path().parent_path());
             fs::create_symlink(outside, file.parent_path());
         },
         false, "Restart requests are not taken", 1000},
    };
    // Changing a file's owner to another account (65534 here) needs root, so this row is added
    // only when the test runs as root.
    if (::geteuid() == 0) {
        cases.push_back({"another account's", false,
                         [](const fs::path& file, const fs::path&) {
                             test_support::WriteText(file, "yes");
                             ::chmod(file.c_str(), 0644);
                             EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                         },
                         false, "may be written by another account"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::VirtualClock clock;
        StagedInstall staged;
        // Each row uses its own clock, staged root and outside folder, so no row can see another
        // row's files or time.
        const fs::path file = staged.InRoot(tool::kRestartRequestFile);
        const fs::path outside = staged.scratch / "outside";
        test_support::WriteText(outside / "toolRet.txt", "yes");
        if (c.beforeTheReport) {
            c.plant(file, outside);
        }
        ScriptedApplications applications;
        PlantingUser user([&] {
            if (!c.beforeTheReport) {
                c.plant(file, outside);
            }
        });
        tool::ToolServices services{applications, user, false};
        runtime::TraceCapture trace;

        ASSERT_EQ(tool::ToolMain(staged.Args("10.9"), services), tool::kInstalled);
        // A staged installation writes a line here instead of restarting. The file must be absent
        // whenever no restart is due.
        const fs::path record = staged.InRoot("/var/lib/portavo/restart-requests");
        if (c.restarts) {
            EXPECT_EQ(test_support::ReadLines(record), std::vector<std::string>{"restart requested by Tool"});
        } else {
            EXPECT_FALSE(fs::exists(record));
        }
        EXPECT_EQ(clock.Now(), c.endsAt);
        EXPECT_TRUE(trace.Contains(c.logged)) << ::testing::PrintToString(trace.Lines());
        // In every row the outside request must be neither removed nor changed, even where a link
        // to it was planted before the report.
        EXPECT_EQ(test_support::ReadText(outside / "toolRet.txt"), "yes");
        EXPECT_EQ(trace.Lines().back(), "Bye, World!");
    }
}

TEST_F(ToolTest, SystemInstallationNeedsTheAdministrator) {
    // Only the bundle and the Desktop are given, with no --root.
    std::vector<std::string> args{staged_.bundle.string(), staged_.desktop.string()};
    tool::ToolServices services{applications_, user_, false};
    // Refused before anything is reported or any Desktop link is made.
    EXPECT_EQ(tool::ToolMain(args, services), tool::kRefused);
    EXPECT_TRUE(user_.posts.empty());
    EXPECT_TRUE(user_.links.empty());
}

// What Tool removes, replaces or writes beneath the root: planted outside it behind a link, where a tool that
// followed the link would delete, replace or write over it.
constexpr const char* kTouchedByTool[] = {
    "/Applications/Quillon/only-in-the-old-one",
    "/System/Library/Extensions/kudsquillon.kext/Contents/Info.plist",
    "/System/Library/Extensions/udsquillon.kext/Contents/Info.plist",
    "/Library/Extensions/udsquillon.kext/Contents/Info.plist",
    "/Library/Extensions/kudsquillon.kext/Contents/Info.plist",
    "/etc/xdg/autostart/com.morvane.portavo.desktop",
    "/Library/Preferences/loginwindow.plist",
    "/var/lib/portavo/pending-ownership",
};

// For each folder on Tool's paths, the folder is replaced by a link to an outside folder. The run
// must fail before writing anything, leave the root and the outside folder as they were, and
// report the link. The version makes the band use that folder, for example 10.7 for
// /System/Library/Extensions and 10.5 for the loginwindow preferences.
TEST(ToolLinkTest, ALinkOnTheWayFailsTheInstallationAndNothingOutsideTheRootChanges) {
    const struct {
        const char* link;  // a folder of the root that is a link to a folder outside it
        const char* version;
    } cases[] = {
        {"Applications", "10.9"},
        {"Library", "10.9"},
        {"Library/Extensions", "10.9"},
        {"System", "10.9"},
        {"System/Library", "10.7"},
        {"System/Library/Extensions", "10.7"},
        {"etc", "10.9"},
        {"etc/xdg", "10.9"},
        {"etc/xdg/autostart", "10.9"},
        {"var", "10.9"},
        {"var/lib", "10.9"},
        {"var/lib/portavo", "10.9"},
        {"Library/Preferences", "10.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        runtime::VirtualClock clock;
        StagedInstall staged;
        const std::string link = std::string("/") + c.link;
        const fs::path outside = staged.scratch / "outside";
        fs::create_directories(outside);
        // Maps each touched path under the linked folder to the same relative place outside. For
        // link "/etc/xdg", "/etc/xdg/autostart/com.morvane.portavo.desktop" becomes
        // outside/"autostart/com.morvane.portavo.desktop".
        for (const std::string path : kTouchedByTool) {
            // The trailing "/" keeps a link like "/Library" from matching a path that only shares
            // the prefix.
            if (path.starts_with(link + "/")) {
                // Preferences that a tool going through the link could read, and so would write again.
                test_support::WriteText(
                    outside / path.substr(link.size() + 1),
                    path.ends_with(".plist") ? "<plist version=\"1.0\"><dict/></plist>\n" : "outside");
            }
        }
        // The link's parent must exist before the link. For "Applications" that parent is the root
        // itself.
        fs::create_directories(staged.InRoot(link).parent_path());
        fs::create_symlink(outside, staged.InRoot(link));
        const std::vector<std::string> outsideBefore = test_support::SnapshotTree(outside);
        const std::vector<std::string> rootBefore = test_support::SnapshotTree(staged.root);
        ScriptedApplications applications;
        RecordingUser user;
        tool::ToolServices services{applications, user, false};

        EXPECT_EQ(tool::ToolMain(staged.Args(c.version), services), tool::kFailed);
        EXPECT_EQ(test_support::SnapshotTree(outside), outsideBefore);
        EXPECT_EQ(test_support::SnapshotTree(staged.root), rootBefore);  // refused before anything changed
        EXPECT_TRUE(user.links.empty());
        ASSERT_EQ(user.posts.size(), 1u);
        // Looked up with find rather than at, so a report without a reason fails the comparison as
        // "(none)" instead of throwing.
        const auto reason = user.posts[0].userInfo.find("reason");
        EXPECT_EQ(user.posts[0].userInfo.at("status"), "1");
        EXPECT_EQ(
            reason == user.posts[0].userInfo.end() ? "(none)" : reason->second,
            staged.InRoot(link).string() + " is a link: nothing is made, written or removed through a link");
    }
}

// Links placed where Tool removes or replaces an entry must be replaced themselves, never
// followed, and each outside folder's "kept" file must stay. The loginwindow preferences link is
// the exception: it stays a link, and no login item is added through it.
TEST(ToolLinkTest, LinksWhereToolReplacesOrRemovesAreTakenAwayNeverFollowed) {
    const struct {
        const char* version;
        std::vector<std::string> links;  // each to a folder of its own outside the root
        bool installed;                  // the entry of each link is Tool's own afterwards
    } cases[] = {
        {"10.9",
         {"/Applications/Quillon", "/Library/Extensions/kudsquillon.kext",
          "/Library/Extensions/udsquillon.kext", "/System/Library/Extensions/udsquillon.kext",
          "/etc/xdg/autostart/com.morvane.portavo.desktop"},
         true},
        {"10.7",
         {"/System/Library/Extensions/kudsquillon.kext", "/Library/Extensions/kudsquillon.kext"},
         true},
        // A preferences file that is a link is not read through: the login item is not added there.
        {"10.5", {"/Library/Preferences/loginwindow.plist"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        runtime::VirtualClock clock;
        StagedInstall staged;
        const fs::path outside = staged.scratch / "outside";
        // Each link gets its own numbered outside folder, so a write through any single link would
        // show up in the snapshot.
        for (std::size_t i = 0; i < c.links.size(); ++i) {
            const fs::path target = outside / std::to_string(i);
            test_support::WriteText(target / "kept", "outside");
            fs::create_directories(staged.InRoot(c.links[i]).parent_path());
            fs::create_symlink(target, staged.InRoot(c.links[i]));
        }
        const std::vector<std::string> before = test_support::SnapshotTree(outside);
        ScriptedApplications applications;
        RecordingUser user;
        tool::ToolServices services{applications, user, false};
        runtime::TraceCapture trace;

        EXPECT_EQ(tool::ToolMain(staged.Args(c.version), services), tool::kInstalled);
        EXPECT_EQ(test_support::SnapshotTree(outside), before);
        for (const std::string& link : c.links) {
            // In rows where Tool installs, no entry may still be a link afterwards. In the
            // preferences row, the entry must still be a link.
            EXPECT_NE(fs::is_symlink(staged.InRoot(link)), c.installed) << link;
        }
        // In every row the application itself must be a real folder, not a link left in place.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(staged.InRoot(kAppInRoot))));
        if (!c.installed) {
            EXPECT_TRUE(trace.Contains("is no readable preferences file"));
        }
    }
}

// MakeDesktopLinkHere returns 0 on success. It must replace a dangling link or a regular file,
// refuse a folder and leave its contents alone, and refuse a Desktop path that is itself a link.
TEST(ToolDesktopLinkTest, ReplacesLinksAndFilesButNeverAFolderOrThroughALink) {
    test_support::ScratchFolder scratch;
    const fs::path desktop = scratch / "Desktop";
    const fs::path target = scratch / "App.app";
    fs::create_directories(desktop);
    fs::create_directories(target);
    const std::string name = "Quillon ZOZ Orozu Zedire Portavo";

    fs::create_symlink(scratch / "elsewhere", desktop / name);
    EXPECT_EQ(tool::MakeDesktopLinkHere(desktop.string(), name, target.string()), 0);
    EXPECT_EQ(fs::read_symlink(desktop / name), target);

    fs::remove(desktop / name);
    test_support::WriteText(desktop / name, "a file");
    EXPECT_EQ(tool::MakeDesktopLinkHere(desktop.string(), name, target.string()), 0);
    EXPECT_EQ(fs::read_symlink(desktop / name), target);

    fs::remove(desktop / name);
    test_support::WriteText(desktop / name / "kept", "the user's");
    EXPECT_NE(tool::MakeDesktopLinkHere(desktop.string(), name, target.string()), 0);
    EXPECT_EQ(test_support::ReadText(desktop / name / "kept"), "the user's");
    // After the refusal, the Desktop still holds only the user's folder, with no temporary entry
    // left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 1);

    // A Desktop that is a link to another folder is not gone through.
    const fs::path elsewhere = scratch / "system-folder";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, scratch / "LinkedDesktop");
    EXPECT_NE(tool::MakeDesktopLinkHere((scratch / "LinkedDesktop").string(), name, target.string()), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// As the administrator acting for another user: the link is that user's, made with that user's rights.
TEST(ToolDesktopLinkTest, MadeAsTheInvokingUser) {
    // Creating files as another account needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the administrator to act as another user";
    }
    test_support::ScratchFolder scratch;
    ::chmod(scratch.path().c_str(), 0755);
    // Account 65534, with an empty third field.
    const tool::InvokingUser nobody{65534, 65534, ""};
    const fs::path usersDesktop = scratch / "users-Desktop";
    const fs::path rootsFolder = scratch / "roots-folder";
    fs::create_directories(usersDesktop);
    fs::create_directories(rootsFolder);
    ASSERT_EQ(::chown(usersDesktop.c_str(), nobody.uid, nobody.gid), 0);
    tool::InvokingUserActions actions(nobody);

    // Success is an empty string, and the new link must belong to the acting account rather than
    // to root.
    EXPECT_EQ(actions.MakeDesktopLink(usersDesktop.string(), "Portavo", "/Applications/X.app"), "");
    EXPECT_EQ(OwnerOf(usersDesktop / "Portavo"), nobody.uid);
    // A folder the user may not write to stays untouched, though the tool itself could.
    EXPECT_NE(actions.MakeDesktopLink(rootsFolder.string(), "Portavo", "/Applications/X.app"), "");
    EXPECT_TRUE(fs::is_empty(rootsFolder));
}

TEST(ToolLoginItemTest, AutostartCommandIsQuotedAsItsFormatRequires) {
    const struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"/opt/portavo/bin/portavo-mac", "/opt/portavo/bin/portavo-mac"},
        {"/Applications/Q Z.app/x", "\"/Applications/Q Z.app/x\""},
        {"/a/$(touch x)/`y`", "\"/a/\\$(touch x)/\\`y\\`\""},
        {"/a/\"q\"/b\\c", "\"/a/\\\"q\\\"/b\\\\c\""},
        {"/100%/x", "/100%%/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tool::QuoteExecArgument(c.argument), c.quoted) << c.argument;
    }
}

// A preferences file that does not parse as a property list makes AddLoginwindowItem return false.
// The file keeps its exact bytes instead of being rewritten as a new dictionary.
TEST(ToolLoginItemTest, UnreadablePreferencesAreLeftAsTheyAre) {
    test_support::ScratchFolder scratch;
    const fs::path file = scratch.path().string() + tool::kLoginwindowPreferences;
    test_support::WriteText(file, "not a property list");
    std::error_code ec;
    // The item is added relative to the opened root folder's descriptor, together with the root's
    // path.
    const runtime::UniqueFd root = runtime::OpenFolder(scratch.path(), ec);
    EXPECT_FALSE(tool::AddLoginwindowItem(root.get(), scratch.path().string(), "/Applications/X.app"));
    EXPECT_EQ(test_support::ReadText(file), "not a property list");
}

}  // namespace
