#pragma once
// The text backend of the windows: while it runs, the application's main form is printed through RenderForm
// whenever what it shows has changed. A burst of changes (a tree rebuilt node by node, a list filled row by
// row) prints once, when the form has held still for a moment; a form that never holds still prints at most
// once per longest wait. Each print is one whole rendering after a separator line, written in one piece.
//
// The application runs the backend vcl/ui_backend.h chooses for as long as its Run lasts; nothing else knows
// which backend runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/message_loop.h"
#include "vcl/ui_backend.h"

namespace vcl {

class TForm;

struct TextBackendSettings {
    std::uint32_t pollMs = 100;          // how often the form is looked at, on the runtime clock
    std::uint32_t settleMs = 1000;       // a change prints once the form has held still this long
    std::uint32_t longestWaitMs = 2000;  // ... or once it has kept changing this long
    // Where a print goes (a separator line and the rendering); standard output when empty.
    std::function<void(const std::string&)> write;
};

class TextBackend : public UiBackend {
  public:
    // Watches the application's main form as it is at each look; on the UI thread, with a message loop.
    explicit TextBackend(TextBackendSettings settings = {});
    // Prints what the form shows now when that was not printed yet, marked as the last print.
    ~TextBackend() override;

    // Prints the form now when it shows something not printed yet.
    void Flush();
    int Prints() const { return prints_; }

  private:
    void Look();
    void Print(const std::string& rendering, bool last);

    TextBackendSettings settings_;
    std::uint64_t started_ = 0;
    std::string printed_;
    std::string seen_;      // the rendering of the last look
    bool pending_ = false;  // something not printed was shown since the last print
    std::uint64_t pendingSince_ = 0;
    std::uint64_t lastChange_ = 0;
    int prints_ = 0;
    runtime::Timer timer_;
};

}  // namespace vcl
