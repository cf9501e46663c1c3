#pragma once
// Other programs' top-level windows on the X server named by DISPLAY (the library's own use; see
// vcl/desktop_windows.h). Each call makes its own short connection: nothing is kept between calls, so a
// server that went away, or a window manager that came or went, is seen at once.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vcl::x11 {

using Window = std::uint32_t;

class Desktop {
  public:
    virtual ~Desktop() = default;

    // The top-level windows of every program but this one, from the bottom of the stacking order to the
    // top, and the lowest position of one of this program's windows among all of them (nullopt: it shows
    // none on this server).
    struct Stack {
        std::vector<Window> others;
        std::optional<std::size_t> lowestOwn;  // an index into `others`: the first window above it
    };
    virtual Stack Windows() = 0;
    // The title as UTF-8 (_NET_WM_NAME, else WM_NAME; Latin-1 made UTF-8), at most a bound's worth.
    virtual std::string Title(Window w) = 0;
    // The process, when the window says it is one of this computer's.
    virtual std::optional<pid_t> Process(Window w) = 0;
    virtual bool Close(Window w) = 0;
    virtual bool KeepAbove(Window w) = 0;
};

// The desktop of DISPLAY; nullptr when there is no X server to talk to (or the build has no X client).
std::unique_ptr<Desktop> OpenDesktop();

}  // namespace vcl::x11
