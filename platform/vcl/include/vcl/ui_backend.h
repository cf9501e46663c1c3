#pragma once
// The backends that show the application's windows: none (the headless model alone), the text backend (prints
// the main window, vcl/text_backend.h) and, in builds with Qt 6, the Qt backend (real windows,
// vcl/qt_backend.h). The model stays the only state: a backend shows it and hands the user's input to it as
// the events of vcl/input.h, so nothing else can tell which one runs.
//
// The choice itself is runtime/ui_choice.h, shared with the Mac utility's window model.

#include <memory>
#include <string>

#include "runtime/ui_choice.h"

namespace vcl {

inline constexpr const char* kUiBackendVariable = runtime::kUiVariable;

class UiBackend {
  public:
    UiBackend() = default;
    virtual ~UiBackend() = default;
    UiBackend(const UiBackend&) = delete;
    UiBackend& operator=(const UiBackend&) = delete;
};

using UiBackendKind = runtime::UiKind;
using UiBackendChoice = runtime::UiChoice;
using UiEnvironment = runtime::UiEnvironment;
UiBackendChoice ChooseUiBackend(const UiEnvironment& environment);
// The same for this process's environment and build, with the display asked whether it answers.
UiBackendChoice ChooseUiBackend();
bool QtBackendBuilt();

// A backend of that kind on the UI thread (nullptr for none, and for qt in a build without Qt).
std::unique_ptr<UiBackend> MakeUiBackend(UiBackendKind kind);

}  // namespace vcl
