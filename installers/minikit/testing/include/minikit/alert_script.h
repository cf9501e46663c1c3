#pragma once
// Scripted answers to the alert panels a test expects, in order. While a script lives it shows the alerts;
// one it does not expect next fails the test (and is answered with the alternate button), and steps left
// when the script ends fail it too.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "minikit/app.h"

namespace minikit::testing {

class AlertScript : public AlertHost {
  public:
    AlertScript();
    ~AlertScript() override;
    AlertScript(const AlertScript&) = delete;
    AlertScript& operator=(const AlertScript&) = delete;

    // An alert whose message contains `fragment`, answered with `answer`.
    AlertScript& Expect(std::string fragment, int answer);
    // Every alert shown so far: "title | message | default | alternate".
    std::vector<std::string> Shown() const;

    int RunAlert(const AlertRequest& alert) override;

  private:
    struct Step {
        std::string fragment;
        int answer = NSAlertDefaultReturn;
    };
    mutable std::mutex mu_;
    std::deque<Step> steps_;
    std::vector<std::string> shown_;
    AlertHost* previous_ = nullptr;
};

}  // namespace minikit::testing
