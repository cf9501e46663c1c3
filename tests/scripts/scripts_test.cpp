// The scripts a newcomer runs (scripts/demo, test, bench, bench-scale, screenshot, fuzz, setup): what they
// answer to --help and to arguments they do not know, the presets they configure a build folder with and
// nothing more, the number of jobs, and the lock that makes a second build in a folder wait for the first.
// cmake and dpkg-query are fakes first in PATH: the fake cmake records each call, and its build waits until
// the test lets it end and then fails, so that no script goes on past its build.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "test_support/run_program.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProgramRun;
using test_support::ReadLines;
using test_support::ReadText;
using test_support::WriteText;

const fs::path kSource = PORTAVO_SOURCE_DIR;

// Each call as one line of the log: "TAG configure ARGS...", "TAG build-start ARGS..." and "TAG build-end". A
// build of the folder FAKE_PASS succeeds; every other one fails.
constexpr const char* kFakeCmake = R"(#!/usr/bin/env bash
log=$FAKE_LOG
if [[ "$1" != --build ]]; then
    echo "${FAKE_TAG:-?} configure $*" >>"$log"
    exit 0
fi
echo "${FAKE_TAG:-?} build-start $*" >>"$log"
for _ in $(seq 1200); do
    [[ -e "$FAKE_GO" ]] && break
    sleep 0.05
done
echo "${FAKE_TAG:-?} build-end" >>"$log"
[[ "$2" == "${FAKE_PASS:-}" ]]
)";

// scripts/test runs the optimised build's tests while its sanitizer build runs: this one waits until that
// build has started, then fails.
constexpr const char* kFakeCtest = R"(#!/usr/bin/env bash
for _ in $(seq 1200); do
    grep -qF -- "build-start --build $PORTAVO_SANITIZE_BUILD " "$FAKE_LOG" && break
    sleep 0.05
done
exit 1
)";

// Every package counts as installed: the scripts' setup installs nothing.
constexpr const char* kFakeDpkgQuery = "#!/bin/sh\nprintf 'install ok installed'\n";

class ScriptsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        fs::create_directories(scratch_ / "bin");
        for (const auto& [name, text] : {std::pair{"cmake", kFakeCmake}, std::pair{"ctest", kFakeCtest},
                                         std::pair{"dpkg-query", kFakeDpkgQuery}}) {
            WriteText(scratch_ / "bin" / name, text);
            fs::permissions(scratch_ / "bin" / name, fs::perms::owner_all);
        }
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", ((scratch_ / "bin").string() + ":" + savedPath_).c_str(), 1);
        ::unsetenv("PORTAVO_JOBS");
    }
    void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

    fs::path Release() const { return scratch_ / "release"; }
    fs::path Sanitize() const { return scratch_ / "sanitize"; }
    fs::path Log() const { return scratch_ / "cmake.log"; }
    void LetBuildsEnd() const { WriteText(scratch_ / "go", ""); }

    // The script with its arguments, its build folders in the scratch folder, and its calls of cmake tagged.
    // With `errFile`, its standard error goes there as it writes it.
    ProgramRun Run(const std::string& script, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const std::string& tag = "",
                   const fs::path& errFile = {}) const {
        std::vector<std::string> all = {"FAKE_LOG=" + Log().string(), "FAKE_GO=" + (scratch_ / "go").string(),
                                        "FAKE_TAG=" + (tag.empty() ? script : tag),
                                        "PORTAVO_BUILD=" + Release().string(),
                                        "PORTAVO_SANITIZE_BUILD=" + Sanitize().string()};
        all.insert(all.end(), env.begin(), env.end());
        const std::string program = (kSource / "scripts" / script).string();
        if (errFile.empty()) {
            return test_support::RunProgram(program, args, all, 120s);
        }
        std::vector<std::string> wrapped = {"-c", "exec \"$0\" \"$@\" 2>\"$ERR_FILE\"", program};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        all.push_back("ERR_FILE=" + errFile.string());
        return test_support::RunProgram("/bin/bash", wrapped, all, 120s);
    }

    std::vector<std::string> Logged() const {
        return fs::exists(Log()) ? ReadLines(Log()) : std::vector<std::string>{};
    }

    test_support::ScratchFolder scratch_;
    std::string savedPath_;
};

TEST_F(ScriptsTest, HelpAndUnknownArgumentsAreAnsweredBeforeAnythingIsBuilt) {
    struct Case {
        const char* script;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* says;  // on standard output for status 0, else on standard error
    };
    const Case cases[] = {
        {"demo", {"--help"}, {}, 0, "scripts/demo [--mac]"},
        {"demo", {"--mac", "extra"}, {}, 2, "unknown argument 'extra'"},
        {"demo", {"--bogus"}, {}, 2, "usage: scripts/demo [--mac]"},
        {"demo", {}, {"PORTAVO_JOBS=0"}, 2, "PORTAVO_JOBS must be a whole number above 0"},
        {"demo", {"--mac"}, {"PORTAVO_JOBS=four"}, 2, "PORTAVO_JOBS must be a whole number above 0"},
        {"test", {"--help"}, {}, 0, "scripts/test"},
        {"test", {"release"}, {}, 2, "unknown argument 'release'"},
        {"bench", {"--help"}, {}, 0, "--cpus LIST"},
        {"bench", {"--time-bound"}, {}, 2, "--time-bound needs a value"},
        {"bench", {"--time-bound", "0"}, {}, 2, "--time-bound takes 1 to 3600 seconds"},
        {"bench", {"--quick", "--fast"}, {}, 2, "unknown argument '--fast'"},
        {"bench", {"--runs", "0"}, {}, 2, "--runs takes 1 to 50"},
        {"bench", {"--print", "--build"}, {}, 2, "--build needs a value"},
        {"bench", {"--build", "no-such-build"}, {}, 2, "no-such-build holds no built benchmark"},
        {"bench", {"--cpus", "two"}, {}, 2, "--cpus takes a CPU list"},
        {"bench-scale", {"--help"}, {}, 0, "--servers N"},
        {"bench-scale", {"--servers"}, {}, 2, "--servers needs a value"},
        {"bench-scale", {"--idle", "60", "x"}, {}, 2, "unknown argument 'x'"},
        {"bench-scale", {"--build", "no-such-build"}, {}, 2, "no-such-build holds no built"},
        {"bench-scale", {"--cpus", "0-"}, {}, 2, "--cpus takes a CPU list"},
        {"screenshot", {"--help"}, {}, 0, "docs/main-window.png"},
        {"screenshot", {"now"}, {}, 2, "unknown argument 'now'"},
        {"fuzz", {"--help"}, {}, 0, "scripts/fuzz [SECONDS]"},
        {"fuzz", {"0"}, {}, 2, "SECONDS is a whole number above 0"},
        {"fuzz", {"5", "6"}, {}, 2, "unknown argument '6'"},
        {"setup", {"--help"}, {}, 0, "Debian packages"},
        {"setup", {"--yes"}, {}, 2, "unknown argument '--yes'"},
    };
    for (const Case& c : cases) {
        std::string line = std::string("scripts/") + c.script;
        for (const std::string& a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE(line);
        const ProgramRun run = Run(c.script, c.args, c.env);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        const std::string& text = c.status == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << "out: " << run.out << "\nerr: " << run.err;
        EXPECT_TRUE(Logged().empty()) << "it configured or built: " << ReadText(Log());
    }
}

// What a configure call of a folder gives beyond its folder: "--preset NAME" and what follows "-B FOLDER".
std::string FlagsFor(const std::vector<std::string>& log, const std::string& tag, const fs::path& folder) {
    const std::string prefix = tag + " configure ";
    const std::string where = " -B " + folder.string();
    for (const std::string& l : log) {
        const std::size_t at = l.find(where);
        if (l.rfind(prefix, 0) == 0 && at != std::string::npos &&
            (at + where.size() == l.size() || l[at + where.size()] == ' ')) {
            return l.substr(prefix.size(), at - prefix.size()) + l.substr(at + where.size());
        }
    }
    return "<no configure of " + folder.string() + ">";
}

// The flags live in the presets alone: a folder that a developer configured with `cmake --preset` as the
// README says is the build the scripts make, and no script reconfigures it into another (which would
// recompile everything).
TEST_F(ScriptsTest, EveryScriptConfiguresABuildFolderWithItsPresetAloneAndThePresetsGiveCisFlags) {
    LetBuildsEnd();
    const std::vector<std::string> jobs = {"PORTAVO_JOBS=3"};
    // scripts/test goes on to its sanitizer build once its optimised build has passed.
    std::vector<std::string> passRelease = jobs;
    passRelease.push_back("FAKE_PASS=" + Release().string());
    EXPECT_EQ(Run("test", {}, passRelease).exitCode, 1) << "its tests fail";
    for (const char* script : {"demo", "bench", "bench-scale", "screenshot"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(Run(script, {}, jobs).exitCode, 1) << "the fake build fails";
    }
    EXPECT_EQ(Run("demo", {"--mac"}, jobs, "demo-mac").exitCode, 1);
    EXPECT_EQ(Run("fuzz", {"1"}, jobs).exitCode, 1);
    const std::vector<std::string> log = Logged();

    for (const char* script : {"test", "demo", "demo-mac", "bench", "bench-scale", "screenshot"}) {
        EXPECT_EQ(FlagsFor(log, script, Release()), "--preset release") << script;
    }
    for (const char* script : {"test", "fuzz"}) {
        EXPECT_EQ(FlagsFor(log, script, Sanitize()), "--preset sanitize") << script;
    }
    for (const std::string& l : log) {
        if (l.find(" build-start ") != std::string::npos) {
            EXPECT_NE(l.find(" -j 3"), std::string::npos) << "PORTAVO_JOBS=3: " << l;
        }
    }
    // What the presets give, as the real cmake reads them: CI's warnings as errors in both builds.
    for (const char* preset : {"release", "sanitize"}) {
        const ProgramRun run = test_support::RunProgram(
            "/bin/bash", {"-c", "PATH=\"$REAL_PATH\" exec cmake -S \"$SOURCE\" --preset \"$0\" -N", preset},
            {"REAL_PATH=" + savedPath_, "SOURCE=" + kSource.string()}, 120s);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("PORTAVO_WERROR=\"ON\""), std::string::npos) << preset << ": " << run.out;
    }
}

// --cpus pins the build too: pinned to one CPU, a build runs one job.
TEST_F(ScriptsTest, ABenchmarkPinnedToCpusBuildsOnThemWithAsManyJobs) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    ASSERT_LT(cpu, CPU_SETSIZE);
    LetBuildsEnd();
    for (const char* script : {"bench", "bench-scale"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(Run(script, {"--cpus", std::to_string(cpu)}).exitCode, 1) << "the fake build fails";
    }
    const std::vector<std::string> log = Logged();
    for (const char* script : {"bench", "bench-scale"}) {
        const auto start = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.rfind(std::string(script) + " build-start ", 0) == 0;
        });
        ASSERT_NE(start, log.end()) << script << " did not build: " << ReadText(Log());
        EXPECT_NE(start->find(" -j 1 "), std::string::npos) << *start;
    }
}

TEST_F(ScriptsTest, ASecondBuildInTheSameFolderWaitsForTheFirstAndSaysSo) {
    auto first = std::async(std::launch::async, [&] { return Run("demo", {}, {}, "first"); });
    const auto logged = [&](const std::string& line) {
        const std::vector<std::string> log = Logged();
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    };
    ASSERT_TRUE(test_support::WaitUntil([&] { return logged("first build-start"); }, 60s, 20ms));

    const fs::path said = scratch_ / "second.err";
    auto second = std::async(std::launch::async, [&] { return Run("bench", {}, {}, "second", said); });
    const std::string waiting = "waiting for the build in " + Release().string();
    const bool waited = test_support::WaitUntil(
        [&] { return fs::exists(said) && ReadText(said).find(waiting) != std::string::npos; }, 60s, 20ms);
    // While the first build runs, the second has neither configured nor built.
    EXPECT_FALSE(logged("second ")) << ReadText(Log());
    LetBuildsEnd();
    const ProgramRun a = first.get();
    const ProgramRun b = second.get();
    EXPECT_TRUE(waited) << "the second script did not say that it waits: " << ReadText(said);
    EXPECT_EQ(a.exitCode, 1);
    EXPECT_EQ(b.exitCode, 1);
    EXPECT_EQ(a.err.find("waiting for the build"), std::string::npos) << a.err;

    const std::vector<std::string> log = Logged();
    const auto at = [&](const std::string& start) {
        return std::find_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.rfind(start, 0) == 0; }) -
               log.begin();
    };
    EXPECT_LT(at("first build-end"), at("second configure")) << ReadText(Log());
}

}  // namespace
