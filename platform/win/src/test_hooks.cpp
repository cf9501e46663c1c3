#include "win/test_hooks.h"

#include <mutex>
#include <utility>

#include "internal.h"

namespace win {

namespace {

struct Settings {
    std::mutex mu;
    std::optional<std::vector<testing::FixtureAdapter>> adapters;
    std::optional<std::optional<std::string>> computerName;
    std::optional<testing::VersionAnswer> version;
    std::optional<int> sendFailure;
};

Settings& TheSettings() {
    static Settings s;
    return s;
}

// Puts `value` in `slot` and hands back what was there.
template <typename T>
T Swap(T& slot, T value) {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mu);
    return std::exchange(slot, std::move(value));
}

template <typename T>
T Read(const T& slot) {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mu);
    return slot;
}

}  // namespace

namespace testing {

ScopedAdapters::ScopedAdapters(std::vector<FixtureAdapter> adapters)
    : previous_(Swap(TheSettings().adapters, std::optional(std::move(adapters)))) {}
ScopedAdapters::~ScopedAdapters() {
    Swap(TheSettings().adapters, std::move(previous_));
}

ScopedComputerName::ScopedComputerName(std::optional<std::string> name)
    : previous_(
          Swap(TheSettings().computerName, std::optional<std::optional<std::string>>(std::move(name)))) {}
ScopedComputerName::~ScopedComputerName() {
    Swap(TheSettings().computerName, std::move(previous_));
}

ScopedVersionAnswer::ScopedVersionAnswer(VersionAnswer answer)
    : previous_(Swap(TheSettings().version, std::optional(answer))) {}
ScopedVersionAnswer::~ScopedVersionAnswer() {
    Swap(TheSettings().version, previous_);
}

ScopedSendFailure::ScopedSendFailure(int wsaError)
    : previous_(Swap(TheSettings().sendFailure, std::optional(wsaError))) {}
ScopedSendFailure::~ScopedSendFailure() {
    Swap(TheSettings().sendFailure, previous_);
}

}  // namespace testing

namespace detail {

std::optional<std::vector<testing::FixtureAdapter>> AdapterFixture() {
    return Read(TheSettings().adapters);
}

std::optional<std::optional<std::string>> ComputerNameSetting() {
    return Read(TheSettings().computerName);
}

testing::VersionAnswer CurrentVersionAnswer() {
    return Read(TheSettings().version).value_or(testing::VersionAnswer{});
}

std::optional<int> SendFailureSetting() {
    return Read(TheSettings().sendFailure);
}

}  // namespace detail

}  // namespace win
