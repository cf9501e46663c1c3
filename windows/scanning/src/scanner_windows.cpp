#include "scanner_windows.h"

#include <string_view>
#include <vector>

#include "runtime/trace.h"
#include "vcl/desktop_windows.h"
#include "vcl/forms.h"

namespace scan_windows {

namespace {

// More windows than a desktop holds: the walk ends there whatever the windows do meanwhile.
constexpr std::size_t kMostWindows = 4096;

}  // namespace

void RaiseScannerSoftwareWindows() {
    if (vcl::Application == nullptr) {
        return;
    }
    // The walk is done before anything is raised: a raised window would move within it.
    std::vector<vcl::HWND> above;
    for (vcl::HWND w = vcl::GetWindow(vcl::Application->Handle(), vcl::GW_HWNDPREV);
         w != 0 && above.size() < kMostWindows; w = vcl::GetWindow(w, vcl::GW_HWNDPREV)) {
        above.push_back(w);
    }
    for (const vcl::HWND w : above) {
        char caption[256];
        vcl::GetWindowTextA(w, caption, 255);
        DebugPrint("WindowText: %s \n", caption);
        const std::string_view text(caption);
        if (text.find("Fuji Xerox") != std::string_view::npos &&
            text.find("TWAIN") != std::string_view::npos) {
            vcl::SetWindowPos(w, vcl::HWND_TOPMOST, 0, 0, 0, 0, vcl::SWP_NOMOVE | vcl::SWP_NOSIZE);
        }
    }
}

}  // namespace scan_windows
