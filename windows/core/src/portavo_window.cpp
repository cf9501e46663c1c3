/*
 * Base form for the program's windows: stores the given window class and starts hidden.
 */
#include "core/portavo_window.h"

#include <utility>

TPortavoWindow::TPortavoWindow(vcl::TComponent* AOwner, std::string name, std::string windowClass)
    : vcl::TForm(AOwner, std::move(name)) {
    WindowClass = std::move(windowClass);
    SetVisible(false);
}
