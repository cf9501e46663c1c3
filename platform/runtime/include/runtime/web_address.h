#pragma once
// What both utilities hand to the desktop's web browser: an http or https address of plain printable
// characters only, so that nothing in it can reach the opener as another argument, an option or a quote.

#include <string>
#include <string_view>

namespace runtime {

inline bool IsPlainWebAddress(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return false;
    }
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\'' || c == '\\') {
            return false;
        }
    }
    return true;
}

// The desktop's opener (xdg-open) from the absolute folders of PATH; empty when there is none. A relative
// PATH entry would make the program depend on the folder it runs in.
std::string DesktopOpenerPath();

}  // namespace runtime
