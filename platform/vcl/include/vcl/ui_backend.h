#pragma once
// The backends that show the application's windows: none (the headless model alone), the text backend (prints
// the main window, vcl/text_backend.h) and, in builds with Qt 6, the Qt backend (real windows,
// vcl/qt_backend.h). The model stays the only state: a backend shows it and hands the user's input to it as
// the events of vcl/input.h, so nothing else can tell which one runs.
//
// PORTAVO_UI=qt|text|none chooses. Without it: qt when the build has Qt and a display is there (DISPLAY,
// WAYLAND_DISPLAY, or QT_QPA_PLATFORM naming a platform of its own), else text. qt asked for where the build
// has no Qt, or where no display is there, gives text with a notice; a value of no backend gives none with a
// notice.

#include <memory>
#include <string>

namespace vcl {

inline constexpr const char* kUiBackendVariable = "PORTAVO_UI";

class UiBackend {
  public:
    UiBackend() = default;
    virtual ~UiBackend() = default;
    UiBackend(const UiBackend&) = delete;
    UiBackend& operator=(const UiBackend&) = delete;
};

enum class UiBackendKind { None, Text, Qt };

// What the environment's values ask for (nullptr: not set), and the notice to give when the choice is not
// what was asked.
struct UiBackendChoice {
    UiBackendKind kind = UiBackendKind::None;
    std::string notice;
};
struct UiEnvironment {
    const char* ui = nullptr;
    const char* display = nullptr;
    const char* waylandDisplay = nullptr;
    const char* qpaPlatform = nullptr;
    bool qtBuilt = false;
};
UiBackendChoice ChooseUiBackend(const UiEnvironment& environment);
// The same for this process's environment and build.
UiBackendChoice ChooseUiBackend();
bool QtBackendBuilt();

// A backend of that kind on the UI thread (nullptr for none, and for qt in a build without Qt).
std::unique_ptr<UiBackend> MakeUiBackend(UiBackendKind kind);

}  // namespace vcl
