/*
 * Holds process-wide test settings that override the simulated system calls, all guarded by one
 * mutex. Each Scoped object puts its value in a slot when built and puts the earlier value back
 * when destroyed, so scopes that end in the reverse order of their start each restore what came
 * before. The detail readers copy a slot under the lock, and an empty slot means no override.
 */
#include "win/test_hooks.h"

#include <mutex>
#include <utility>

#include "internal.h"

namespace win {

namespace {

struct Settings {
    std::mutex mu;
    std::optional<std::vector<testing::FixtureAdapter>> adapters;
    // Outer optional tells whether a name is set at all; the inner one is the name itself, or a
    // set absence of one.
    std::optional<std::optional<std::string>> computerName;
    std::optional<testing::VersionAnswer> version;
    std::optional<int> sendFailure;
    std::optional<std::pair<unsigned short, int>> portTakenAtBind;  // port, binds still to refuse
};

Settings& TheSettings() {
    static Settings s;
    return s;
}

// Puts `value` in `slot` and hands back what was there.
template <typename T>
T Swap(T& slot, T value) {
    // The slot is a member of this same Settings, so the exchange happens under its mutex.
    Settings& s = TheSettings();
    std::lock_guard lock(s.mu);
    return std::exchange(slot, std::move(value));
}

template <typename T>
T Read(const T& slot) {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mu);
    // Returns a copy, which the caller uses after the lock is released.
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

ScopedPortTakenAtBind::ScopedPortTakenAtBind(unsigned short port, int count)
    : previous_(Swap(TheSettings().portTakenAtBind, std::optional(std::pair(port, count)))) {}
ScopedPortTakenAtBind::~ScopedPortTakenAtBind() {
    Swap(TheSettings().portTakenAtBind, previous_);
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
    // With no override a value-initialized VersionAnswer is returned.
    return Read(TheSettings().version).value_or(testing::VersionAnswer{});
}

std::optional<int> SendFailureSetting() {
    return Read(TheSettings().sendFailure);
}

bool TakePortTakenAtBind(unsigned short port) {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mu);
    auto& taken = s.portTakenAtBind;
    // Counts down under the lock: e.g. ScopedPortTakenAtBind(8080, 2) makes the first two calls
    // for port 8080 return true and later ones false, while other ports are not affected.
    if (!taken || taken->first != port || taken->second <= 0) {
        return false;
    }
    --taken->second;
    return true;
}

}  // namespace detail

}  // namespace win
