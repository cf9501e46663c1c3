// What the user is told when the bus key keeps the servers' devices away: no key file named, a file that is
// missing, readable by others or unreadable, or a key the servers refuse. Each is said once on standard error
// and in the window's status bar, the window never waits seconds per server for a bus that cannot open, and a
// refused server is not asked again at once.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "bus_host.h"
#include "link/uds_function.h"
#include "tree_test_support.h"
#include "win/lanvio_driver.h"

namespace shell_test {
namespace {

enum class KeyMistake { Unset, Missing, ReadableByOthers, Unreadable, AnotherKey };

struct MistakeCase {
    const char* name;
    KeyMistake mistake;
};

class BusKeyNotice : public TreeFixture, public testing::WithParamInterface<MistakeCase> {
  protected:
    // Names the key file of the mistake in the environment; returns the file's path ("" when none).
    std::string MakeMistake(KeyMistake mistake) {
        const auto good = sim_test::TestKey(0);
        switch (mistake) {
            case KeyMistake::Unset:
                ::unsetenv(win::kBusKeyFileVariable);
                return "";
            case KeyMistake::Missing:
                return Name(keys_.WriteKey("gone.key", good) + ".missing");
            case KeyMistake::ReadableByOthers:
                return Name(WithMode(keys_.WriteKey("open.key", good), 0644));
            case KeyMistake::Unreadable:
                return Name(WithMode(keys_.WriteKey("locked.key", good), 0));
            case KeyMistake::AnotherKey:
                return Name(keys_.WriteKey("other.key", sim_test::TestKey(1)));
        }
        return "";
    }
    static std::string WithMode(const std::string& path, mode_t mode) {
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string Name(const std::string& path) {
        ::setenv(win::kBusKeyFileVariable, path.c_str(), 1);
        return path;
    }
    static std::size_t Occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    sim_test::KeyDir keys_;
};

TEST_P(BusKeyNotice, IsSaidOnceAndNothingWaitsOrRetries) {
    const MistakeCase& c = GetParam();
    ASSERT_TRUE(keys_.ok());
    const std::string path = MakeMistake(c.mistake);
    testing::internal::CaptureStderr();
    StartAndSettle(false);
    // More server-list changes: each rebuild passes over the servers whose bus the key keeps shut.
    for (int i = 0; i < 3; ++i) {
        DeliverEvent(protocol::UPDATE_BUS_LIST);
        Pump(500);
    }
    std::vector<std::string> notices;
    if (c.mistake == KeyMistake::Unset) {
        notices = {"PORTAVO_BUS_KEY_FILE is not set"};
    } else if (c.mistake == KeyMistake::AnotherKey) {
        notices = {std::string("the server ") + kAlphaIp + " refused the bus key of " + path,
                   std::string("the server ") + kBetaIp + " refused the bus key of " + path};
    } else {
        notices = {"bus key file " + path + ": "};
    }
    // A refusal comes from the servers' side of a handshake, on the driver's own thread: wait until every
    // notice has been said before reading what was.
    EXPECT_TRUE(
        PumpUntil([&] { return Driver()->NoticesSaid() >= notices.size() && MainFm->StatusBar->Visible(); }));
    const std::string said = testing::internal::GetCapturedStderr();
    for (const auto& notice : notices) {
        EXPECT_EQ(Occurrences(said, notice), 1u) << notice << " in:\n" << said;
    }
    EXPECT_EQ(Occurrences(said, "bus key"), notices.size()) << "one line per notice:\n" << said;
    EXPECT_EQ(said.find("10111213"), std::string::npos) << "no key material";
    EXPECT_TRUE(MainFm->StatusBar->Visible());
    bool shown = false;
    for (const auto& notice : notices) {
        shown = shown || MainFm->StatusBar->SimpleText.find(notice) != std::string::npos;
    }
    EXPECT_TRUE(shown) << MainFm->StatusBar->SimpleText;
    EXPECT_EQ(MainFm->Caption(), vcl::Application->Title()) << "the search has ended";

    for (const char* ip : {kAlphaIp, kBetaIp}) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(ServerNode(ip)->Count(), 0) << "no devices";
    }
    const std::size_t connections = BusConnections("alpha");
    EXPECT_EQ(connections, c.mistake == KeyMistake::AnotherKey ? 1u : 0u);
    if (c.mistake == KeyMistake::AnotherKey) {
        // Asked again right away, the driver refuses at once instead of repeating the refused handshake.
        EXPECT_FALSE(IOCTL_BUILD_TCP_BUS(masterBusHandle, kAlphaIp));
        Pump(500);
        EXPECT_EQ(BusConnections("alpha"), connections);
        return;
    }
    // A rebuild that may try the buses again takes no time: the driver's refusal ends each try at once.
    for (const char* ip : {kAlphaIp, kBetaIp}) {
        ServerOf(ServerNode(ip))->busAllowed = 1;
    }
    const std::uint64_t before = Clock().Now();
    MainFm->RefreshServerList();
    EXPECT_LT(Clock().Now() - before, 1000u) << "the window waited for buses that cannot open";
}

INSTANTIATE_TEST_SUITE_P(Mistakes, BusKeyNotice,
                         testing::Values(MistakeCase{"Unset", KeyMistake::Unset},
                                         MistakeCase{"Missing", KeyMistake::Missing},
                                         MistakeCase{"ReadableByOthers", KeyMistake::ReadableByOthers},
                                         MistakeCase{"Unreadable", KeyMistake::Unreadable},
                                         MistakeCase{"AnotherKey", KeyMistake::AnotherKey}),
                         [](const testing::TestParamInfo<MistakeCase>& one) {
                             return std::string(one.param.name);
                         });

}  // namespace
}  // namespace shell_test
