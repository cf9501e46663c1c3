/*
 * Chooses and builds the user interface backend; the Qt backend exists only in builds with
 * PORTAVO_HAVE_QT defined.
 */
#include "vcl/ui_backend.h"

#include "vcl/text_backend.h"
#ifdef PORTAVO_HAVE_QT
#include "vcl/qt_backend.h"
#endif

namespace vcl {

bool QtBackendBuilt() {
#ifdef PORTAVO_HAVE_QT
    return true;
#else
    return false;
#endif
}

UiBackendChoice ChooseUiBackend(const UiEnvironment& environment) {
    return runtime::ChooseUi(environment);
}

UiBackendChoice ChooseUiBackend() {
    // Reads the process's own environment and tells the chooser whether Qt can be offered.
    return runtime::ChooseUi(runtime::ProcessUiEnvironment(QtBackendBuilt()));
}

// Returns nullptr for None, and for Qt in a build without it, so callers must check the result.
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
