/*
 * Prints a text rendering of the application's main form once it has changed and settled. A timer
 * calls Look every pollMs, and Look compares each rendering with the last one seen and the last
 * one printed. Print writes a header with the main form's name and the seconds since start,
 * followed by the rendering. Flush prints a difference at once, and the destructor prints a final
 * one marked as the end.
 */
#include "vcl/text_backend.h"

#include <cstdio>

#include "runtime/clock.h"
#include "vcl/forms.h"
#include "vcl/render.h"

namespace vcl {

namespace {

void WriteStandardOutput(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Tenths are truncated, not rounded: 12345 ms gives "12.3".
std::string Seconds(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%01llu", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000 / 100));
    return text;
}

std::string RenderMainForm() {
    if (Application == nullptr || Application->MainForm() == nullptr) {
        return {};
    }
    return RenderForm(*Application->MainForm());
}

}  // namespace

TextBackend::TextBackend(TextBackendSettings settings)
    : settings_(std::move(settings)), started_(runtime::NowMs()), timer_([this] { Look(); }) {
    if (!settings_.write) {
        settings_.write = WriteStandardOutput;
    }
    // An interval of 0 is raised to 1 ms.
    if (settings_.pollMs == 0) {
        settings_.pollMs = 1;
    }
    timer_.SetInterval(settings_.pollMs);
    timer_.SetEnabled(true);
}

TextBackend::~TextBackend() {
    // The timer stops first so that Look cannot fire while the final rendering is printed.
    timer_.SetEnabled(false);
    if (const std::string now = RenderMainForm(); now != printed_) {
        Print(now, true);
    }
}

// lastChange_ is when the rendering last differed from the one before, and pendingSince_ is when
// an unprinted difference was first seen. A difference prints once it has held for settleMs, or
// after longestWaitMs even if it keeps changing. For example, with 200 and 1000, a counter ticking
// every 100 ms prints at about 1000 ms.
void TextBackend::Look() {
    const std::string now = RenderMainForm();
    const std::uint64_t t = runtime::NowMs();
    if (now != seen_) {
        seen_ = now;
        lastChange_ = t;
    }
    if (now == printed_) {
        // Back to what was printed: nothing to show, unless it moves on again before it has settled (a
        // spinner passing its printed state), which keeps the wait going.
        if (t - lastChange_ >= settings_.settleMs) {
            pending_ = false;
        }
        return;
    }
    if (!pending_) {
        pending_ = true;
        pendingSince_ = t;
    }
    if (t - lastChange_ >= settings_.settleMs || t - pendingSince_ >= settings_.longestWaitMs) {
        Print(now, false);
    }
}

void TextBackend::Flush() {
    // This skips the settle wait.
    if (const std::string now = RenderMainForm(); now != printed_) {
        Print(now, false);
    }
}

void TextBackend::Print(const std::string& rendering, bool last) {
    // Clearing pending_ means the next difference starts a new wait.
    pending_ = false;
    printed_ = rendering;
    ++prints_;
    const std::string name = Application != nullptr && Application->MainForm() != nullptr
                                 ? Application->MainForm()->Name
                                 : std::string("(no main window)");
    settings_.write("==== " + name + " at " + Seconds(runtime::NowMs() - started_) + " s" +
                    (last ? ", as the program ends" : "") + " ====\n" + rendering);
}

}  // namespace vcl
