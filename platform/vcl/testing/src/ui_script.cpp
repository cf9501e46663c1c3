/*
 * Becomes the UI host on construction and hands the role back on destruction, reporting each step
 * never consumed. Steps queue under mu_, and each MessageBox or RunModal call takes the front step
 * only if it matches, logging every showing in shown_. A left-open box drops the lock and serves
 * application messages until EndMessageBoxes raises boxEnds_, and a modal act also runs unlocked,
 * so both can lead to further showings.
 */
#include "vcl/ui_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vcl::testing {

UiScript::UiScript() : previous_(SetUiHost(this)) {}

// The previous host comes back first; each step still queued is one the test expected but never
// saw.
UiScript::~UiScript() {
    SetUiHost(previous_);
    std::lock_guard lock(mu_);
    for (const Step& s : steps_) {
        ADD_FAILURE() << "expected " << (s.modal ? "modal window " : "message box containing ") << '"'
                      << s.match << "\" never came";
    }
}

UiScript& UiScript::MessageBox(std::string text_fragment, int answer) {
    std::lock_guard lock(mu_);
    steps_.push_back({false, std::move(text_fragment), answer, {}});
    return *this;
}

UiScript& UiScript::MessageBoxLeftOpen(std::string text_fragment) {
    std::lock_guard lock(mu_);
    // The IDOK here is never returned: a left-open box answers with what EndedAnswer gives for the
    // request's flags.
    steps_.push_back({false, std::move(text_fragment), IDOK, {}, true});
    return *this;
}

UiScript& UiScript::Modal(std::string form_name, int modal_result) {
    std::lock_guard lock(mu_);
    steps_.push_back({true, std::move(form_name), modal_result, {}});
    return *this;
}

UiScript& UiScript::Modal(std::string form_name, std::function<void(TForm&)> act) {
    std::lock_guard lock(mu_);
    steps_.push_back({true, std::move(form_name), mrNone, std::move(act)});
    return *this;
}

std::vector<std::string> UiScript::Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

bool UiScript::Done() const {
    std::lock_guard lock(mu_);
    return steps_.empty();
}

int UiScript::MessageBox(const MessageBoxRequest& request) {
    std::unique_lock lock(mu_);
    shown_.push_back("box [" + request.Caption + "] " + request.Text);
    // Only the front step may match: a box lacking its fragment fails even when a later step would
    // fit, and the front step stays queued.
    if (steps_.empty() || steps_.front().modal ||
        request.Text.find(steps_.front().match) == std::string::npos) {
        ADD_FAILURE() << "unexpected message box [" << request.Caption << "] \"" << request.Text << "\""
                      << (steps_.empty()
                              ? std::string(" (no step left)")
                              : " (next step expects " +
                                    std::string(steps_.front().modal ? "modal window " : "box with ") + '"' +
                                    steps_.front().match + "\")");
        return IDCANCEL;
    }
    const int answer = steps_.front().answer;
    const bool leftOpen = steps_.front().leftOpen;
    steps_.pop_front();
    if (!leftOpen) {
        return answer;
    }
    lock.unlock();
    // The counter is read after the lock is released; any EndMessageBoxes call after this read
    // ends the box.
    const std::uint64_t endsAtOpen = boxEnds_;
    // Each pass serves pending messages and sleeps 1 ms; the 30-second bound is on the steady
    // clock, so a change of system time does not move it.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (boxEnds_ == endsAtOpen) {
        if (Application == nullptr || Application->Terminated()) {
            // A program that ends has to close its boxes first, not end under them.
            ADD_FAILURE() << "the program ended under the open message box \"" << request.Text << "\"";
            return IDCANCEL;
        }
        if (std::chrono::steady_clock::now() > bound) {
            ADD_FAILURE() << "message box \"" << request.Text << "\" was never ended";
            return IDCANCEL;
        }
        Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return EndedAnswer(request.Flags);
}

void UiScript::EndMessageBoxes() {
    // No lock is taken, so message handlers served by a waiting MessageBox can call this.
    ++boxEnds_;
}

void UiScript::RunModal(TForm& form) {
    Step step;
    {
        std::lock_guard lock(mu_);
        shown_.push_back("modal " + form.Name);
        if (steps_.empty() || !steps_.front().modal || steps_.front().match != form.Name) {
            ADD_FAILURE() << "unexpected modal window " << form.Name << " \"" << form.Caption() << "\""
                          << (steps_.empty() ? std::string(" (no step left)")
                                             : " (next step expects \"" + steps_.front().match + "\")");
            form.SetModalResult(mrCancel);
            return;
        }
        // The step leaves the queue under the lock, so a showing from within the act is matched
        // against the step after it.
        step = std::move(steps_.front());
        steps_.pop_front();
    }
    // The act runs without the lock: it may show message boxes and modal windows of its own.
    if (step.act) {
        step.act(form);
        // An act that sets no result fails the test, and the run ends with mrCancel.
        if (form.ModalResult() == mrNone) {
            ADD_FAILURE() << "modal window " << form.Name << " still open after its scripted step";
            form.SetModalResult(mrCancel);
        }
    } else {
        form.SetModalResult(step.answer);
    }
}

}  // namespace vcl::testing
