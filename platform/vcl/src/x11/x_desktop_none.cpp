// A build without an X client: no other program's window is ever seen.
#include "x_desktop.h"

namespace vcl::x11 {

std::unique_ptr<Desktop> OpenDesktop() {
    return nullptr;
}

}  // namespace vcl::x11
