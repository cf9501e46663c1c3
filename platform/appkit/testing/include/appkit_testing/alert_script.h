#pragma once
// Scripted answers to alert panels for tests: each expected panel names its message and the button to press;
// a panel that comes when none is expected, or with another message, fails the test (and answers the default
// button so the program goes on).

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "appkit/appkit.h"

namespace appkit_testing {

class AlertScript {
  public:
    AlertScript();
    ~AlertScript();
    AlertScript(const AlertScript&) = delete;
    AlertScript& operator=(const AlertScript&) = delete;

    // The next panel must carry `message`; it is answered with `answer` (NSAlertDefaultReturn ...).
    void Expect(std::string message, int answer = appkit::NSAlertDefaultReturn);
    // Every panel shown so far.
    std::vector<appkit::AlertPanel> Shown() const;
    // Expected panels that have not come.
    std::size_t Pending() const;

  private:
    struct Step {
        std::string message;
        int answer;
    };
    mutable std::mutex mu_;
    std::deque<Step> expected_;
    std::vector<appkit::AlertPanel> shown_;
};

}  // namespace appkit_testing
