#pragma once
// Scripted answers to the modal windows and message boxes a test expects, in order. While a script lives it
// is the library's UI host; a modal window or message box that the script does not expect next fails the
// test with its text (and is answered with Cancel), and steps left over when the script ends fail it too.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vcl/forms.h"

namespace vcl::testing {

class UiScript : public UiHost {
  public:
    UiScript();
    ~UiScript() override;
    UiScript(const UiScript&) = delete;
    UiScript& operator=(const UiScript&) = delete;

    // A message box whose text contains `text_fragment`, answered with `answer` (IDOK, IDYES ...).
    UiScript& MessageBox(std::string text_fragment, int answer = IDOK);
    // A message box whose text contains `text_fragment`, left open as a user away from the screen leaves it:
    // the application's messages are served until the program ends the box (EndMessageBoxes), whose answer
    // it then returns. A box still open after a bound of real time, or when the application ends, fails the
    // test.
    UiScript& MessageBoxLeftOpen(std::string text_fragment);
    // The modal run of the form named `form_name`, ended with `modal_result`.
    UiScript& Modal(std::string form_name, int modal_result);
    // The modal run of the form named `form_name`: `act` plays the user (fills fields, clicks buttons) and
    // has to end the run by setting the modal result.
    UiScript& Modal(std::string form_name, std::function<void(TForm&)> act);

    // Everything shown so far, one line each: "box [caption] text" or "modal Name".
    std::vector<std::string> Shown() const;
    bool Done() const;

    int MessageBox(const MessageBoxRequest& request) override;
    void RunModal(TForm& form) override;
    void EndMessageBoxes() override;

  private:
    struct Step {
        bool modal = false;
        std::string match;
        int answer = 0;
        std::function<void(TForm&)> act;
        bool leftOpen = false;
    };
    mutable std::mutex mu_;
    std::deque<Step> steps_;
    std::vector<std::string> shown_;
    std::atomic<std::uint64_t> boxEnds_{0};
    UiHost* previous_ = nullptr;
};

}  // namespace vcl::testing
