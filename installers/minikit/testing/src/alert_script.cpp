/*
 * Answers alert panels for tests: while it lives the script is the alert host, and it restores the
 * previous host when destroyed.
 */
#include "minikit/alert_script.h"

#include <gtest/gtest.h>

namespace minikit::testing {

AlertScript::AlertScript() : previous_(SetAlertHost(this)) {}

AlertScript::~AlertScript() {
    // The previous host is restored before leftover steps are reported.
    SetAlertHost(previous_);
    std::lock_guard lock(mu_);
    for (const Step& step : steps_) {
        ADD_FAILURE() << "expected alert never shown: " << step.fragment;
    }
}

AlertScript& AlertScript::Expect(std::string fragment, int answer) {
    std::lock_guard lock(mu_);
    steps_.push_back({std::move(fragment), answer});
    return *this;
}

std::vector<std::string> AlertScript::Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

int AlertScript::RunAlert(const AlertRequest& alert) {
    std::lock_guard lock(mu_);
    shown_.push_back(alert.title + " | " + alert.message + " | " + alert.defaultButton + " | " +
                     alert.alternateButton);
    // Only the front step is checked, by a substring of the message, so expected alerts must
    // arrive in order; every alert is recorded in shown_, unexpected ones included.
    if (steps_.empty() || alert.message.find(steps_.front().fragment) == std::string::npos) {
        ADD_FAILURE() << "unexpected alert: " << alert.title << ": " << alert.message;
        return NSAlertAlternateReturn;
    }
    const int answer = steps_.front().answer;
    steps_.pop_front();
    return answer;
}

}  // namespace minikit::testing
