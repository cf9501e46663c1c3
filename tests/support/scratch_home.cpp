// Every test process runs with a scratch home (test_support/scratch.h), made before its tests and removed
// when it ends, so that what the programs keep for the user never reaches the real home. A process started
// by a test (a death test's re-run of the program, a program under test) keeps the home it was given: it
// would otherwise make a home of its own that, ending by a signal, it could not remove.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support/scratch.h"

namespace {

constexpr const char* kMarker = "PORTAVO_TEST_SCRATCH_HOME";

class ProcessHome {
  public:
    ProcessHome() {
        const char* marker = std::getenv(kMarker);
        const char* home = std::getenv("HOME");
        std::error_code ec;
        if (marker != nullptr && home != nullptr && std::string(marker) == home &&
            std::filesystem::is_directory(marker, ec)) {
            return;  // the home of the test that started this process
        }
        home_.emplace();
        ::setenv(kMarker, home_->home().c_str(), 1);
    }
    ~ProcessHome() {
        if (home_) {
            ::unsetenv(kMarker);
        }
    }
    ProcessHome(const ProcessHome&) = delete;
    ProcessHome& operator=(const ProcessHome&) = delete;

  private:
    std::optional<test_support::ScratchHome> home_;
};

const ProcessHome kProcessHome;

}  // namespace
