// Another program's window on the X server of DISPLAY, for tests of what portavo does to other programs'
// windows: a top-level window with the given title, named as a program names its windows (WM_NAME and
// _NET_WM_NAME, its process in _NET_WM_PID with this computer in WM_CLIENT_MACHINE, WM_DELETE_WINDOW among
// its protocols unless --no-close).
//
//   x-window-program --title TITLE [--no-close] [--no-pid] [--seconds N]
//
// Once the window is shown (and, where a window manager runs, in its client list) it prints "window 0xID".
// Each time the window comes to the top of the stack after that it prints "on top", and each time another
// window comes above it (or is above it when it is shown) "covered": a test waits for that before it raises
// the window, or a raise that came before this program saw the other window would look as if the window had
// never left the top. Asked to close, it prints "closed" and ends with status 0. It ends by itself after N
// seconds (default 120) with status 3, and with status 4 when it loses the X server.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void Put(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
         const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, format,
                        static_cast<std::uint32_t>(count), data);
}

// Whether the root names a window manager that is there (it names itself on its own window too).
bool WindowManagerRuns(xcb_connection_t* c, xcb_window_t root, xcb_atom_t check) {
    const auto named = [&](xcb_window_t w) -> xcb_window_t {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        return r != nullptr && xcb_get_property_value_length(r.get()) == 4
                   ? *static_cast<xcb_window_t*>(xcb_get_property_value(r.get()))
                   : xcb_window_t{XCB_WINDOW_NONE};
    };
    const xcb_window_t wm = named(root);
    return wm != XCB_WINDOW_NONE && named(wm) == wm;
}

std::vector<xcb_window_t> WindowList(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (r == nullptr) {
        return {};
    }
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    return std::vector<xcb_window_t>(windows, windows + xcb_get_property_value_length(r.get()) / 4);
}

bool Listed(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list, xcb_window_t w) {
    const std::vector<xcb_window_t> windows = WindowList(c, root, list);
    return std::find(windows.begin(), windows.end(), w) != windows.end();
}

// Whether `w` is the top of the stack: of the window manager's stacking list, or of the root's shown children
// where none runs.
bool OnTop(xcb_connection_t* c, xcb_window_t root, bool managed, xcb_atom_t stacking, xcb_window_t w) {
    if (managed) {
        const std::vector<xcb_window_t> windows = WindowList(c, root, stacking);
        return !windows.empty() && windows.back() == w;
    }
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (tree == nullptr) {
        return false;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
        if (a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && a->override_redirect == 0) {
            return children[i] == w;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string title;
    bool closable = true;
    bool withPid = true;
    int seconds = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc) {
            title = argv[++i];
        } else if (arg == "--no-close") {
            closable = false;
        } else if (arg == "--no-pid") {
            withPid = false;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: x-window-program --title TITLE [--no-close] [--no-pid] [--seconds N]\n");
            return 2;
        }
    }
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "x-window-program: no X server\n");
        return 4;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    const xcb_window_t root = it.data->root;
    const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
    const xcb_atom_t clientList = Atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t stacking = Atom(c, "_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t wmCheck = Atom(c, "_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");

    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {it.data->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 40, 40, 240, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    Put(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), title.size());
    Put(c, w, Atom(c, "_NET_WM_NAME"), utf8, 8, title.data(), title.size());
    static const char kClass[] = "x-window-program\0XWindowProgram";
    Put(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, kClass, sizeof kClass);
    if (withPid) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        Put(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, host, std::strlen(host));
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        Put(c, w, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &pid, 1);
    }
    if (closable) {
        Put(c, w, protocols, XCB_ATOM_ATOM, 32, &deleteWindow, 1);
    }
    // The client lists change on the root, and where no window manager runs the root's children are stacked
    // there: both watched.
    const bool managed = WindowManagerRuns(c, root, wmCheck);
    const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &rootMask);
    xcb_map_window(c, w);
    xcb_flush(c);

    bool mapped = false;
    bool announced = false;
    bool onTop = false;
    bool restacked = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (!announced && mapped && (!managed || Listed(c, root, clientList, w))) {
            std::printf("window 0x%x\n", w);
            std::fflush(stdout);
            announced = true;
            onTop = OnTop(c, root, managed, stacking, w);
            if (!onTop) {
                std::printf("covered\n");
                std::fflush(stdout);
            }
        } else if (announced && restacked) {
            const bool now = OnTop(c, root, managed, stacking, w);
            if (now != onTop) {
                std::printf(now ? "on top\n" : "covered\n");
                std::fflush(stdout);
            }
            onTop = now;
        }
        restacked = false;
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (event == nullptr) {
            if (xcb_connection_has_error(c) != 0) {
                return 4;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                std::printf("timeout\n");
                return 3;
            }
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            continue;
        }
        const std::unique_ptr<xcb_generic_event_t, FreeReply<xcb_generic_event_t>> owned(event);
        switch (event->response_type & 0x7F) {
            case XCB_MAP_NOTIFY:
                mapped = mapped || reinterpret_cast<xcb_map_notify_event_t*>(event)->window == w;
                restacked = true;
                break;
            case XCB_UNMAP_NOTIFY:
            case XCB_CONFIGURE_NOTIFY:
                restacked = true;
                break;
            case XCB_PROPERTY_NOTIFY:
                restacked =
                    restacked || reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == stacking;
                break;
            case XCB_CLIENT_MESSAGE: {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->window == w && message->type == protocols && message->format == 32 &&
                    message->data.data32[0] == deleteWindow) {
                    std::printf("closed\n");
                    std::fflush(stdout);
                    xcb_disconnect(c);
                    return 0;
                }
                break;
            }
            default:
                break;
        }
    }
}
