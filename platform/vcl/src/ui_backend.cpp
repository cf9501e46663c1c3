#include "vcl/ui_backend.h"

#include <cstdlib>
#include <string_view>

#include "vcl/text_backend.h"
#ifdef PORTAVO_HAVE_QT
#include "vcl/qt_backend.h"
#endif

namespace vcl {

namespace {

bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

bool QtBackendBuilt() {
#ifdef PORTAVO_HAVE_QT
    return true;
#else
    return false;
#endif
}

UiBackendChoice ChooseUiBackend(const UiEnvironment& environment) {
    // Qt's offscreen and minimal platforms need no display; a platform list names one that does.
    const bool display =
        Set(environment.display) || Set(environment.waylandDisplay) || Set(environment.qpaPlatform);
    const auto qtOrText = [&](bool asked) -> UiBackendChoice {
        if (!environment.qtBuilt) {
            return {
                UiBackendKind::Text,
                asked ? "PORTAVO_UI=qt: this build has no Qt; the window is printed as text" : std::string()};
        }
        if (!display) {
            return {UiBackendKind::Text, asked ? "PORTAVO_UI=qt: no display (DISPLAY, WAYLAND_DISPLAY or "
                                                 "QT_QPA_PLATFORM); the window is printed as text"
                                               : std::string()};
        }
        return {UiBackendKind::Qt, {}};
    };
    if (!Set(environment.ui)) {
        return qtOrText(false);
    }
    const std::string_view ui = environment.ui;
    if (ui == "qt") {
        return qtOrText(true);
    }
    if (ui == "text") {
        return {UiBackendKind::Text, {}};
    }
    if (ui == "none") {
        return {UiBackendKind::None, {}};
    }
    return {UiBackendKind::None,
            "PORTAVO_UI=" + std::string(ui) + " names no backend (qt, text or none); no window is shown"};
}

UiBackendChoice ChooseUiBackend() {
    UiEnvironment environment;
    environment.ui = std::getenv(kUiBackendVariable);
    environment.display = std::getenv("DISPLAY");
    environment.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    environment.qpaPlatform = std::getenv("QT_QPA_PLATFORM");
    environment.qtBuilt = QtBackendBuilt();
    return ChooseUiBackend(environment);
}

std::unique_ptr<UiBackend> MakeUiBackend(UiBackendKind kind) {
    switch (kind) {
        case UiBackendKind::Text:
            return std::make_unique<TextBackend>();
        case UiBackendKind::Qt:
#ifdef PORTAVO_HAVE_QT
            return std::make_unique<QtBackend>();
#else
            return nullptr;
#endif
        case UiBackendKind::None:
            break;
    }
    return nullptr;
}

}  // namespace vcl
