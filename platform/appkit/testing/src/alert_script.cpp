/*
 * Installs an alert responder for the script's lifetime, which checks each panel against a FIFO of
 * expected steps under one mutex; the destructor removes the responder and reports steps never
 * met.
 */
#include "appkit_testing/alert_script.h"

#include <gtest/gtest.h>

namespace appkit_testing {

AlertScript::AlertScript() {
    // The lambda captures this, so the responder must be cleared before the object ends, which the
    // destructor does first.
    appkit::SetAlertResponder([this](const appkit::AlertPanel& panel) {
        std::lock_guard<std::mutex> lock(mu_);
        shown_.push_back(panel);
        if (expected_.empty()) {
            ADD_FAILURE() << "unexpected alert: " << panel.title << ": " << panel.message;
            return appkit::NSAlertDefaultReturn;
        }
        // Copied rather than referenced, since pop_front would leave a reference dangling; the
        // scripted answer is returned even when the message check fails.
        const Step step = expected_.front();
        expected_.pop_front();
        EXPECT_EQ(panel.message, step.message) << "alert titled " << panel.title;
        return step.answer;
    });
}

AlertScript::~AlertScript() {
    // Cleared before the leftover check so later panels no longer reach this object.
    appkit::SetAlertResponder(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    for (const Step& step : expected_) {
        ADD_FAILURE() << "expected alert never shown: " << step.message;
    }
}

void AlertScript::Expect(std::string message, int answer) {
    std::lock_guard<std::mutex> lock(mu_);
    expected_.push_back(Step{std::move(message), answer});
}

std::vector<appkit::AlertPanel> AlertScript::Shown() const {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
}

std::size_t AlertScript::Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return expected_.size();
}

}  // namespace appkit_testing
