// Whether the display the environment names takes connections, asked before Qt is started (Qt ends the
// program when it cannot reach its display): Wayland sockets by name or path, local X servers, and Qt
// platforms that need no display. Local sockets only; no X server is needed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/ui_choice.h"

namespace {

// A folder with a listening local socket "wayland-7" in it, standing for a running compositor.
class DisplayProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/portavo-display-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "wayland-7").string();
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        oldRuntimeDir_ = old != nullptr ? old : "";
        hadRuntimeDir_ = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (listener_ >= 0) {
            ::close(listener_);
        }
        if (hadRuntimeDir_) {
            ::setenv("XDG_RUNTIME_DIR", oldRuntimeDir_.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // An X display number with no server on this computer (neither its socket file nor its abstract name
    // answers).
    static std::string FreeXDisplay() {
        for (int n = 4242; n < 4300; ++n) {
            const std::string display = ":" + std::to_string(n);
            if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !runtime::DisplayReachable(display.c_str(), nullptr, nullptr)) {
                return display;
            }
        }
        return {};
    }

    std::filesystem::path dir_;
    int listener_ = -1;
    std::string oldRuntimeDir_;
    bool hadRuntimeDir_ = false;
};

TEST_F(DisplayProbe, AnswersOnlyForADisplayThatTakesConnections) {
    const std::string freeX = FreeXDisplay();
    ASSERT_FALSE(freeX.empty());
    const std::string socketPath = (dir_ / "wayland-7").string();
    const std::string missingPath = (dir_ / "wayland-9").string();
    struct Case {
        const char* name;
        const char* display;
        const char* wayland;
        const char* platform;
        bool reachable;
    };
    const Case cases[] = {
        {"a Wayland socket by name", nullptr, "wayland-7", nullptr, true},
        {"a Wayland socket by path", nullptr, socketPath.c_str(), nullptr, true},
        {"a Wayland name with no socket", nullptr, "wayland-9", nullptr, false},
        {"a Wayland path with no socket", nullptr, missingPath.c_str(), nullptr, false},
        {"an X display with no server", freeX.c_str(), nullptr, nullptr, false},
        {"an X display of no number", ":x", nullptr, nullptr, false},
        {"either of two, one answering", freeX.c_str(), "wayland-7", nullptr, true},
        {"Qt's offscreen platform", nullptr, nullptr, "offscreen", true},
        {"Qt's X platform with no server", freeX.c_str(), "wayland-7", "xcb", false},
        {"Qt's Wayland platform", freeX.c_str(), "wayland-7", "wayland", true},
        {"a list falling back to offscreen", freeX.c_str(), nullptr, "xcb;offscreen", true},
        {"nothing named", nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtime::DisplayReachable(c.display, c.wayland, c.platform), c.reachable);
    }
}

TEST_F(DisplayProbe, AnUnreachableDisplayGivesTheTextBackendWithANotice) {
    const std::string freeX = FreeXDisplay();
    ASSERT_FALSE(freeX.empty());
    ::setenv("DISPLAY", freeX.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    for (const char* ui : {"qt", ""}) {
        SCOPED_TRACE(std::string("PORTAVO_UI=") + ui);
        ::setenv(runtime::kUiVariable, ui, 1);
        const runtime::UiChoice choice = runtime::ChooseUi(runtime::ProcessUiEnvironment(true));
        EXPECT_EQ(choice.kind, runtime::UiKind::Text);
        EXPECT_NE(choice.notice.find("DISPLAY=" + freeX), std::string::npos) << choice.notice;
    }
    // The same display answering (a Wayland one here) starts Qt.
    ::setenv("WAYLAND_DISPLAY", "wayland-7", 1);
    ::setenv(runtime::kUiVariable, "qt", 1);
    EXPECT_EQ(runtime::ChooseUi(runtime::ProcessUiEnvironment(true)).kind, runtime::UiKind::Qt);
    // Text and none never ask the display.
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv(runtime::kUiVariable, "text", 1);
    EXPECT_TRUE(runtime::ProcessUiEnvironment(true).displayReachable);
}

}  // namespace
