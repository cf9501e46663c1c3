#pragma once
// Which backend shows a program's windows: none (the headless model alone), text (printed to the terminal) or
// Qt (real windows). PORTAVO_UI=qt|text|none chooses. Without it: qt when the build has Qt and a display is
// there (DISPLAY, WAYLAND_DISPLAY, or QT_QPA_PLATFORM naming a platform of its own), else text. qt asked for
// where the build has no Qt or where no display is there gives text with a notice; a display that is named
// but cannot be reached gives text with a notice whether qt was asked for or not (Qt would end the program);
// a value of no backend gives none with a notice. Both window models choose through this.

#include <string>

namespace runtime {

inline constexpr const char* kUiVariable = "PORTAVO_UI";

enum class UiKind { None, Text, Qt };

// What the environment's values ask for (nullptr: not set), and the notice to give when the choice is not
// what was asked.
struct UiChoice {
    UiKind kind = UiKind::None;
    std::string notice;
};
struct UiEnvironment {
    const char* ui = nullptr;
    const char* display = nullptr;
    const char* waylandDisplay = nullptr;
    const char* qpaPlatform = nullptr;
    bool qtBuilt = false;
    // Whether a display the values name answers; a display that is not named is not asked about.
    bool displayReachable = true;
};
UiChoice ChooseUi(const UiEnvironment& environment);

// This process's values, with the display asked whether it answers.
UiEnvironment ProcessUiEnvironment(bool qtBuilt);

// Whether a window system the values name takes connections: a Wayland socket (a name under
// $XDG_RUNTIME_DIR, or a path), an X server on this computer (":N", "unix:N", "localhost:N"), or a Qt
// platform that needs no display. An X server on another computer is not asked (true): the program's own
// connection is the first to go there.
bool DisplayReachable(const char* display, const char* waylandDisplay, const char* qpaPlatform);

}  // namespace runtime
