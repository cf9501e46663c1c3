/*
 * Decides whether the program shows a Qt window, prints the window as text or shows nothing, from
 * the UI variable, the display variables and whether Qt was built in. ProcessUiEnvironment reads
 * the environment and probes the display only when Qt might start, by connecting to the X or
 * Wayland socket. ChooseUi then turns that snapshot into a UiKind plus an explanatory message. The
 * probes only connect, sending nothing, and Socket closes each one on every return.
 */
#include "runtime/ui_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace runtime {

namespace {

// A variable counts as set only when it is present and non-empty.
bool Set(const char* value) {
    return value != nullptr && *value != '\0';
}

// A socket that is closed however the probe ends.
struct Socket {
    int fd;
    // fd is -1 when socket creation fails, and callers check it before connect. SOCK_CLOEXEC keeps
    // the probe socket out of spawned programs.
    explicit Socket(int domain) : fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// A local socket by path; `abstractName` puts it in the abstract namespace (a leading zero byte).
bool LocalAnswers(std::string_view path, bool abstractName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstractName ? 1 : 0;
    // sun_path must leave room for one more byte: the trailing NUL of a file path, or the leading
    // zero byte of an abstract name.
    if (path.empty() || path.size() + offset >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // A file path's length counts its terminating NUL, while an abstract name is its zero byte
    // plus its bytes. For "/tmp/.X11-unix/X0" (17 bytes), both forms give offsetof plus 18.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                               (abstractName ? 0 : 1));
    Socket s(AF_UNIX);
    return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool LoopbackAnswers(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Socket s(AF_INET);
    return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool WaylandAnswers(std::string_view name) {
    // Callers pass only set values, so name is non-empty. An absolute name is used as is; any
    // other is resolved under XDG_RUNTIME_DIR, so "wayland-0" with "/run/user/1000" becomes
    // "/run/user/1000/wayland-0".
    if (name.front() == '/') {
        return LocalAnswers(name, false);
    }
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return Set(runtimeDir) && LocalAnswers(std::string(runtimeDir) + "/" + std::string(name), false);
}

// DISPLAY is [host]:number[.screen]; an empty host or "unix" is a local socket, "localhost" or 127.0.0.1
// the X port on the loopback.
bool XAnswers(std::string_view display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos || display.front() == '/') {
        return true;  // a form of another system's: left to the window system's own client
    }
    const std::string_view host = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    // For example, "localhost:10.0" gives host "localhost" and number "10", which is probed on
    // port 6010. More than five digits, or any non-digit, makes the display unreachable.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const int n = std::atoi(std::string(number).c_str());
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::string(number);
        // The abstract name is tried first, then the socket file at the same path.
        return LocalAnswers(path, true) || LocalAnswers(path, false);
    }
    if (host == "localhost" || host == "127.0.0.1") {
        // Capping n at 59535 keeps 6000 + n within the 16-bit port range.
        return n <= 59535 && LoopbackAnswers(6000 + n);
    }
    // A remote host is not probed and counts as reachable.
    return true;
}

}  // namespace

// Without QT_QPA_PLATFORM, whichever of DISPLAY and WAYLAND_DISPLAY is set gets probed. With it,
// only the X or Wayland entries it names are probed.
bool DisplayReachable(const char* display, const char* waylandDisplay, const char* qpaPlatform) {
    bool wantX = Set(display);
    bool wantWayland = Set(waylandDisplay);
    if (Set(qpaPlatform)) {
        // A list of platforms is tried in order; one that draws without a display always answers.
        wantX = wantWayland = false;
        std::string_view rest = qpaPlatform;
        while (!rest.empty()) {
            const std::string_view platform = rest.substr(0, rest.find(';'));
            // Entries split on ';', and an entry's options after ':' are ignored: "wayland;xcb"
            // asks for both, and empty entries from ";;" are skipped. Any other named platform
            // returns true at once, even after xcb or wayland entries.
            rest = platform.size() < rest.size() ? rest.substr(platform.size() + 1) : std::string_view();
            const std::string_view name = platform.substr(0, platform.find(':'));
            if (name == "xcb") {
                wantX = true;
            } else if (name.rfind("wayland", 0) == 0) {
                wantWayland = true;
            } else if (!name.empty()) {
                return true;
            }
        }
    }
    return (wantX && Set(display) && XAnswers(display)) ||
           (wantWayland && Set(waylandDisplay) && WaylandAnswers(waylandDisplay));
}

UiChoice ChooseUi(const UiEnvironment& environment) {
    // Qt's offscreen and minimal platforms need no display; a platform list names one that does.
    const bool display =
        Set(environment.display) || Set(environment.waylandDisplay) || Set(environment.qpaPlatform);
    // Only an explicit qt request gets a message for a missing Qt build or a missing display. An
    // unreachable display is reported either way, with the prefix only when asked.
    const auto qtOrText = [&](bool asked) -> UiChoice {
        const std::string prefix = asked ? "PORTAVO_UI=qt: " : "";
        if (!environment.qtBuilt) {
            return {UiKind::Text,
                    asked ? prefix + "this build has no Qt; the window is printed as text" : std::string()};
        }
        if (!display) {
            return {UiKind::Text, asked ? prefix +
                                              "no display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM); the "
                                              "window is printed as text"
                                        : std::string()};
        }
        if (!environment.displayReachable) {
            std::string named;
            for (const auto& [variable, value] : {std::pair{"DISPLAY", environment.display},
                                                  {"WAYLAND_DISPLAY", environment.waylandDisplay},
                                                  {"QT_QPA_PLATFORM", environment.qpaPlatform}}) {
                if (Set(value)) {
                    // Names each set variable, for example "DISPLAY=:0,
                    // WAYLAND_DISPLAY=wayland-0".
                    named += (named.empty() ? "" : ", ") + std::string(variable) + "=" + value;
                }
            }
            return {UiKind::Text,
                    prefix + "the display cannot be reached (" + named + "); the window is printed as text"};
        }
        return {UiKind::Qt, {}};
    };
    if (!Set(environment.ui)) {
        return qtOrText(false);
    }
    const std::string_view ui = environment.ui;
    if (ui == "qt") {
        return qtOrText(true);
    }
    if (ui == "text") {
        return {UiKind::Text, {}};
    }
    if (ui == "none") {
        return {UiKind::None, {}};
    }
    // An unknown value shows no window, rather than falling back to text, and says so.
    return {UiKind::None, std::string(kUiVariable) + "=" + std::string(ui) +
                              " names no backend (qt, text or none); no window is shown"};
}

UiEnvironment ProcessUiEnvironment(bool qtBuilt) {
    UiEnvironment environment;
    environment.ui = std::getenv(kUiVariable);
    environment.display = std::getenv("DISPLAY");
    environment.waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    environment.qpaPlatform = std::getenv("QT_QPA_PLATFORM");
    environment.qtBuilt = qtBuilt;
    // Only a choice that would start Qt asks the display: text and none never open it.
    const bool mayStartQt = !Set(environment.ui) || std::string_view(environment.ui) == "qt";
    // When the probe is skipped, the display counts as reachable. ChooseUi never consults it in
    // those cases, since a missing Qt build or a text, none or unknown choice is decided first.
    environment.displayReachable =
        !qtBuilt || !mayStartQt ||
        DisplayReachable(environment.display, environment.waylandDisplay, environment.qpaPlatform);
    return environment;
}

}  // namespace runtime
