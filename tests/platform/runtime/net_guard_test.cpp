// The broadcast guard: in test builds broadcasts are allowed only inside the network sandbox, which it
// recognises by the flag together with a network namespace other than the one the sandbox was made from.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/net_guard.h"

namespace {

std::string OwnNetNamespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) != 0) {
        return "";
    }
    return std::to_string(st.st_ino);
}

// Sets the sandbox's variables for one case and puts back what was there.
class SandboxEnv {
  public:
    SandboxEnv(std::optional<std::string> flag, std::optional<std::string> outer) {
        Save("PORTAVO_NETSANDBOX", flag);
        Save("PORTAVO_OUTER_NETNS", outer);
    }
    ~SandboxEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    SandboxEnv(const SandboxEnv&) = delete;
    SandboxEnv& operator=(const SandboxEnv&) = delete;

  private:
    void Save(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class Outer { Unset, Empty, Same, Other };

struct GuardCase {
    const char* name;
    std::optional<std::string> flag;
    Outer outer;
    bool allowed_with_guards;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.name;
}

class BroadcastGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(BroadcastGuard, AllowsOnlyInsideTheSandbox) {
    const GuardCase& c = GetParam();
    std::optional<std::string> outer;
    switch (c.outer) {
        case Outer::Unset:
            break;
        case Outer::Empty:
            outer = "";
            break;
        case Outer::Same:
            outer = OwnNetNamespace();
            break;
        case Outer::Other:
            outer = OwnNetNamespace() + "1";  // some other namespace: as seen from inside the sandbox
            break;
    }
    SandboxEnv env(c.flag, outer);
#if defined(PORTAVO_TEST_GUARDS) && PORTAVO_TEST_GUARDS
    EXPECT_EQ(runtime::BroadcastAllowed(), c.allowed_with_guards);
#else
    EXPECT_TRUE(runtime::BroadcastAllowed());
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Environments, BroadcastGuard,
    ::testing::Values(GuardCase{"NoSandboxVariables", std::nullopt, Outer::Unset, false},
                      GuardCase{"FlagWithoutOuterNamespace", "1", Outer::Unset, false},
                      GuardCase{"FlagWithEmptyOuterNamespace", "1", Outer::Empty, false},
                      // The variables leaked out of a sandbox into a process of the outer namespace.
                      GuardCase{"FlagButStillInTheOuterNamespace", "1", Outer::Same, false},
                      GuardCase{"OtherNamespaceWithoutFlag", std::nullopt, Outer::Other, false},
                      GuardCase{"OtherNamespaceWithFlagOff", "0", Outer::Other, false},
                      GuardCase{"InsideTheSandbox", "1", Outer::Other, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
