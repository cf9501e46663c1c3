// Files written, made and removed without following links planted in their way: the atomic writer, the walk
// beneath a root, and the copy and removal of trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/files.h"
#include "test_support/scratch.h"
#include "test_support/sync_faults.h"
#include "test_support/wait.h"

namespace {

namespace fs = std::filesystem;

// Opens the folder with runtime::OpenFolder and records a non-fatal failure with the error text if
// no descriptor comes back, so the calling test goes on and its later expectations show what went
// wrong.
runtime::UniqueFd Open(const fs::path& folder) {
    std::error_code ec;
    runtime::UniqueFd fd = runtime::OpenFolder(folder, ec);
    EXPECT_TRUE(fd) << folder << ": " << ec.message();
    return fd;
}

// Uses lstat so a link reports its own mode, not its target's; the mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// What a link planted in the folder names: a file and a folder outside it, whose state the tests compare.
struct Outside {
    test_support::ScratchFolder scratch;
    // Both paths are built from scratch, which is declared first so that it exists when these
    // initializers run; folder is where the code under test works, elsewhere its sibling that
    // planted links point into.
    fs::path folder = scratch / "folder";
    fs::path elsewhere = scratch / "elsewhere";
    Outside() {
        fs::create_directories(folder);
        test_support::WriteText(elsewhere / "victim", "untouched");
    }
    fs::path victim() const { return elsewhere / "victim"; }
};

TEST(AtomicFileTest, PlantedLinksAreReplacedOrRemovedNeverWrittenThrough) {
    // The name the writer would give its temporary beside "settings"; planting a link there checks
    // that the temporary is not opened through a link either.
    const std::string temporary = runtime::TemporaryNameOf("settings");
    const struct {
        const char* where;
        std::vector<std::string> planted;
        bool throughFolder;  // the descriptor form
    } cases[] = {
        {"at the file", {"settings"}, false},
        {"at the temporary file", {temporary}, false},
        {"at both", {"settings", temporary}, false},
        {"at both, written in an open folder", {"settings", temporary}, true},
    };
    // Each case gets its own Outside, so links planted for one case never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        Outside o;
        for (const std::string& name : c.planted) {
            fs::create_symlink(o.victim(), o.folder / name);
        }
        // The tree outside is recorded before the write and compared after it, so any file
        // written, made or removed through a link shows as a difference.
        const std::vector<std::string> before = test_support::SnapshotTree(o.elsewhere);
        std::string failure;
        // throughFolder picks the form that takes an open folder descriptor and a bare name
        // instead of a full path.
        if (c.throughFolder) {
            const runtime::UniqueFd folder = Open(o.folder);
            EXPECT_TRUE(runtime::WriteFileAtomicallyAt(folder.get(), "settings", "new", 0640, failure))
                << failure;
        } else {
            EXPECT_TRUE(runtime::WriteFileAtomically(o.folder / "settings", "new", 0640, failure)) << failure;
        }
        EXPECT_EQ(test_support::SnapshotTree(o.elsewhere), before);
        EXPECT_FALSE(fs::is_symlink(o.folder / "settings"));
        EXPECT_EQ(test_support::ReadText(o.folder / "settings"), "new");
        EXPECT_EQ(ModeOf(o.folder / "settings"), 0640u);
        // Entries read "name mode type: content", with the mode in decimal: 416 is 0640. Only this
        // entry is left, so a planted link at the temporary's name was taken away, not written
        // through or left behind.
        EXPECT_EQ(test_support::SnapshotTree(o.folder), (std::vector<std::string>{"settings 416 file: new"}));
    }
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNothingBesideIt) {
    Outside o;
    std::string failure;
    ASSERT_TRUE(runtime::WriteFileAtomically(o.folder / "settings", "old", 0600, failure)) << failure;
    // A folder where the temporary file would go cannot be taken away: the write fails and says where.
    const fs::path temporary = o.folder / runtime::TemporaryNameOf("settings");
    // A folder at the temporary's name makes the write fail before the old file is touched.
    fs::create_directory(temporary);
    EXPECT_FALSE(runtime::WriteFileAtomically(o.folder / "settings", "new", 0600, failure));
    // The failure text must carry the temporary's full path.
    EXPECT_NE(failure.find(temporary.string()), std::string::npos) << failure;
    EXPECT_EQ(test_support::ReadText(o.folder / "settings"), "old");
    // Removed so that the final snapshot shows only what the failed writes themselves left.
    fs::remove(temporary);
    // A folder at the file's own name is never replaced.
    fs::create_directory(o.folder / "taken");
    ::chmod((o.folder / "taken").c_str(), 0755);
    // Asking for a file at a name that is a folder fails, and the folder stays.
    EXPECT_FALSE(runtime::WriteFileAtomically(o.folder / "taken", "new", 0600, failure));
    EXPECT_TRUE(fs::is_directory(o.folder / "taken"));
    // 384 is 0600 and 493 is 0755; no temporary is left by either failed write.
    EXPECT_EQ(test_support::SnapshotTree(o.folder),
              (std::vector<std::string>{"settings 384 file: old", "taken 493 folder"}));
}

// A write whose sync takes long (a busy disk) holds no other write of the program, of that file or another;
// each write has a temporary of its own, so that the one renamed last is the file's content.
TEST(AtomicFileTest, AWriteHeldInItsSyncHoldsNoOtherWrite) {
    Outside o;
    const runtime::UniqueFd folder = Open(o.folder);
    // Syncs of paths containing "/held.tmp-", the temporaries of "held", are held until Release.
    test_support::HeldSync sync(
        [](const std::string& path) { return path.find("/held.tmp-") != std::string::npos; });
    const auto write = [&](const std::string& name, const std::string& content) {
        std::string failure;
        const bool written = runtime::WriteFileAtomicallyAt(folder.get(), name, content, 0600, failure);
        return written ? std::string("written") : failure;
    };
    std::string first, second, beside;
    std::thread held([&] { first = write("held", "first"); });
    // Tells whether the first write was actually caught in its sync; if not, wentOn is false
    // without waiting.
    const bool wasHeld = sync.WaitHeld();
    std::atomic<bool> done{false};
    // A second write of the same name and a write of another name, from another thread, while the
    // first is still held.
    std::thread other([&] {
        second = write("held", "second");
        beside = write("other", "beside");
        done = true;
    });
    const bool wentOn = wasHeld && test_support::WaitUntil([&] { return done.load(); });
    // Released before the joins, so the held thread can finish whatever the expectations above
    // found.
    sync.Release();
    held.join();
    other.join();
    EXPECT_TRUE(wasHeld);
    EXPECT_TRUE(wentOn) << "a write waited for another's sync";
    EXPECT_EQ(first, "written");
    EXPECT_EQ(second, "written");
    EXPECT_EQ(beside, "written");
    // "held" keeps "first": the held write's rename came last, after "second" had been renamed
    // into place.
    EXPECT_EQ(test_support::SnapshotTree(o.folder),
              (std::vector<std::string>{"held 384 file: first", "other 384 file: beside"}));
}

// The rename reaches the disk only with its folder: a folder that cannot be synced fails the write, which
// says that the new content may not outlast a crash.
TEST(AtomicFileTest, AFolderThatCannotBeSyncedFailsTheWriteAndSaysSo) {
    Outside o;
    // The fault matcher compares exact strings, so the folder is compared in its canonical form.
    const std::string folder = fs::canonical(o.folder).string();
    const test_support::FailedSync sync([&](const std::string& path) { return path == folder; }, EIO);
    std::string failure;
    EXPECT_FALSE(runtime::WriteFileAtomically(o.folder / "settings", "new", 0600, failure));
    // Exactly one sync of the folder was tried and failed.
    EXPECT_EQ(sync.Failed(), 1);
    EXPECT_NE(failure.find("cannot sync the folder of " + (o.folder / "settings").string()),
              std::string::npos)
        << failure;
    // The failure also carries the system's text for EIO.
    EXPECT_NE(failure.find(std::strerror(EIO)), std::string::npos) << failure;
}

TEST(FolderWalkTest, ALinkOnTheWayStopsTheWalkWhereItIs) {
    const struct {
        const char* link;  // beneath the root, to a folder outside
        const char* walked;
        bool make;
        const char* reached;
    } cases[] = {
        {"a", "a/b/c", true, "a"},
        {"a/b", "a/b/c", true, "a/b"},
        {"a/b/c", "a/b/c", true, "a/b/c"},
        {"a/b", "a/b/c", false, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Outside o;
        const fs::path link = o.folder / c.link;
        fs::create_directories(link.parent_path());
        // Each case's link names the folder outside, so following it would put "b" or "c" there.
        fs::create_symlink(o.elsewhere, link);
        const std::vector<std::string> before = test_support::SnapshotTree(o.elsewhere);
        const runtime::UniqueFd root = Open(o.folder);
        std::string reached;
        std::error_code ec;
        EXPECT_FALSE(runtime::OpenFolderBeneath(root.get(), c.walked, c.make, 0755, reached, ec));
        // A link anywhere on the way gives too_many_symbolic_link_levels, and reached is the path
        // up to and including the link.
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << ec.message();
        EXPECT_EQ(reached, c.reached);
        // WhyNotReached joins the given display root with reached and says the entry is a link.
        EXPECT_EQ(runtime::WhyNotReached("/r", reached, ec),
                  "/r/" + std::string(c.reached) +
                      " is a link: nothing is made, written or removed through a link");
        EXPECT_EQ(test_support::SnapshotTree(o.elsewhere), before);
    }
}

TEST(FolderWalkTest, MissingFoldersAreMadeOnlyWhenAsked) {
    Outside o;
    const runtime::UniqueFd root = Open(o.folder);
    std::string reached;
    std::error_code ec;
    // Without making, the walk stops at the first missing component: reached is "a" and nothing is
    // created.
    EXPECT_FALSE(runtime::OpenFolderBeneath(root.get(), "a/b", false, 0755, reached, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(reached, "a");
    EXPECT_FALSE(fs::exists(o.folder / "a"));
    // Leading, doubled and trailing slashes are accepted and lead to "a/b".
    const runtime::UniqueFd made = runtime::OpenFolderBeneath(root.get(), "/a//b/", true, 0750, reached, ec);
    ASSERT_TRUE(made) << ec.message();
    // Only checks that the asked bits 0750 are all set.
    EXPECT_EQ(ModeOf(o.folder / "a/b") & 0750, 0750u);
    std::string failure;
    // The returned descriptor serves as the folder for a write by name.
    ASSERT_TRUE(runtime::WriteFileAtomicallyAt(made.get(), "f", "x", 0600, failure)) << failure;
    EXPECT_EQ(test_support::ReadText(o.folder / "a/b/f"), "x");
    // Nothing climbs out of the root, nor reaches a file as if it were a folder.
    for (const char* bad : {"a/../..", "..", "a/./b"}) {
        EXPECT_FALSE(runtime::OpenFolderBeneath(root.get(), bad, true, 0755, reached, ec)) << bad;
        EXPECT_EQ(ec, std::errc::invalid_argument) << bad;
    }
    // "f" is a file, so the walk fails with not_a_directory instead of opening it.
    EXPECT_FALSE(runtime::OpenFolderBeneath(root.get(), "a/b/f", false, 0755, reached, ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
}

TEST(TreeTest, RemovalTakesLinksAwayNeverWhatTheyName) {
    Outside o;
    test_support::WriteText(o.folder / "old/Contents/Info.plist", "old");
    fs::create_symlink(o.elsewhere, o.folder / "old/Contents/to-folder");
    fs::create_symlink(o.victim(), o.folder / "old/to-file");
    fs::create_symlink(o.elsewhere, o.folder / "linked-old");
    const std::vector<std::string> before = test_support::SnapshotTree(o.elsewhere);
    const runtime::UniqueFd root = Open(o.folder);
    std::string where;
    std::error_code ec;
    // A tree holding links, a link at the top and a name that does not exist all count as removed.
    for (const char* name : {"old", "linked-old", "never-there"}) {
        EXPECT_TRUE(runtime::RemoveTreeAt(root.get(), name, where, ec)) << name << ": " << ec.message();
    }
    // The root is empty, so the links themselves went, not only what lies beside them.
    EXPECT_TRUE(fs::is_empty(o.folder));
    EXPECT_EQ(test_support::SnapshotTree(o.elsewhere), before);
}

TEST(TreeTest, CopyKeepsLinksAsLinksAndGivesTheModeAsked) {
    Outside o;
    const fs::path from = o.scratch / "from";
    test_support::WriteText(from / "Contents/MacOS/program", "program");
    ::chmod((from / "Contents/MacOS/program").c_str(), 0700);
    // Points at "Info.plist" beside Contents, which is never written: a dangling link that is
    // still copied as it is.
    fs::create_symlink("../Info.plist", from / "Contents/info-link");
    fs::create_symlink(o.victim(), from / "Contents/outside-link");
    const runtime::UniqueFd root = Open(o.folder);
    std::vector<std::string> told;
    // Called for each entry made; fd is negative for a link. Returning true lets the copy go on.
    const auto made = [&](const runtime::CopiedEntry& e) {
        told.push_back(e.name + (e.fd >= 0 ? "" : " (link)"));
        return true;
    };
    std::string where;
    std::error_code ec;
    ASSERT_TRUE(runtime::CopyTreeAt(from, root.get(), "to", 0755, made, where, ec))
        << where << ": " << ec.message();
    // With 0755 asked (493), the folders and the 0700 program all get 493; links keep 511 (0777)
    // and their targets word for word.
    EXPECT_EQ(test_support::SnapshotTree(o.folder / "to"),
              (std::vector<std::string>{"Contents 493 folder", "Contents/MacOS 493 folder",
                                        "Contents/MacOS/program 493 file: program",
                                        "Contents/info-link 511 link -> ../Info.plist",
                                        "Contents/outside-link 511 link -> " + o.victim().string()}));
    EXPECT_EQ(told.back(), "to");  // the top, once everything in it is there
    // Six entries: to, Contents, MacOS, program and the two links.
    EXPECT_EQ(told.size(), 6u);
    // The link to the outside file was copied, not followed.
    EXPECT_EQ(test_support::ReadText(o.victim()), "untouched");

    // Without a mode each keeps its own.
    ASSERT_TRUE(runtime::CopyTreeAt(from, root.get(), "own", std::nullopt, {}, where, ec)) << ec.message();
    EXPECT_EQ(ModeOf(o.folder / "own/Contents/MacOS/program"), 0700u);
    // A pipe cannot be copied, and the failure says where it is.
    ::mkfifo((from / "Contents/pipe").c_str(), 0600);
    EXPECT_FALSE(runtime::CopyTreeAt(from, root.get(), "again", std::nullopt, {}, where, ec));
    EXPECT_EQ(ec, std::errc::not_supported);
    // where gives the failing entry as its destination path beneath the root.
    EXPECT_EQ(where, "again/Contents/pipe");
    // A name already there is not copied into.
    EXPECT_FALSE(runtime::CopyTreeAt(from, root.get(), "to", 0755, {}, where, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
}

}  // namespace
