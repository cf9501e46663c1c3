/*
 * Gives a view of the X11 desktop through XCB: the top-level windows in stacking order, split into
 * this process's windows and the others, their titles and process numbers, and requests to close a
 * window or keep it above the rest. OpenDesktop connects to the display named by DISPLAY and hands
 * the connection to XcbDesktop. The constructor interns the atoms and decides once whether an EWMH
 * window manager runs. That decision sets where window lists come from, and whether requests go
 * through the root to the manager or straight to the window or the server. Requests are sent in
 * batches before any reply is read, so a whole list costs one round trip, and Synced waits until
 * the server has handled what was sent.
 */
#include "x_desktop.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vcl::x11 {

namespace {

// What is read of a property at most: a title or a client list this long is cut there, whatever a client
// set.
constexpr std::uint32_t kLongestTitle = 4096;    // in 32-bit units: 16 KiB
// GetProperty's length counts 32-bit units, one per window id, so this allows 65536 windows.
constexpr std::uint32_t kMostWindows = 1 << 16;  // windows of a client list

template <class T>
struct FreeReply {
    // XCB replies are allocated with malloc and must be released with free.
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

struct Disconnect {
    // Closes the connection when the desktop object that holds it is destroyed.
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Indexes both kAtomNames and atoms_, so the order here must match kAtomNames.
enum AtomName {
    kUtf8String,
    kNetWmName,
    kNetWmPid,
    kNetClientList,
    kNetClientListStacking,
    kNetSupportingWmCheck,
    kNetCloseWindow,
    kNetWmState,
    kNetWmStateAbove,
    kWmProtocols,
    kWmDeleteWindow,
    kAtomCount
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {"UTF8_STRING",
                                                            "_NET_WM_NAME",
                                                            "_NET_WM_PID",
                                                            "_NET_CLIENT_LIST",
                                                            "_NET_CLIENT_LIST_STACKING",
                                                            "_NET_SUPPORTING_WM_CHECK",
                                                            "_NET_CLOSE_WINDOW",
                                                            "_NET_WM_STATE",
                                                            "_NET_WM_STATE_ABOVE",
                                                            "WM_PROTOCOLS",
                                                            "WM_DELETE_WINDOW"};

std::string ThisHost() {
    std::array<char, 256> name{};
    // One byte is held back and the array starts zeroed, so a name that is cut short still ends in
    // a zero byte. An empty result makes every process lookup fail.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return {};
    }
    return name.data();
}

std::string Latin1ToUtf8(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 bytes are the code points below 256, and those from 0x80 up take two UTF-8
            // bytes: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class XcbDesktop : public Desktop {
  public:
    // Takes ownership of the connection.
    XcbDesktop(xcb_connection_t* c, xcb_window_t root)
        : c_(c), root_(root), self_(::getpid()), host_(ThisHost()) {
        // All intern requests go out before any reply is read, so the eleven atoms cost one round
        // trip.
        std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
        for (std::size_t i = 0; i < kAtomCount; ++i) {
            // only_if_exists is 0, so a missing atom is created and every name gets an atom unless
            // its request fails.
            cookies[i] = xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                         kAtomNames[i]);
        }
        for (std::size_t i = 0; i < kAtomCount; ++i) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_.get(), cookies[i], nullptr));
            // A failed reply leaves XCB_ATOM_NONE, which Property treats as an absent property.
            atoms_[i] = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
        // Decided once; a window manager started or stopped later is not noticed.
        manager_ = ManagerRuns();
    }

    Stack Windows() override {
        std::vector<Window> all;
        if (manager_) {
            // The stacking list runs from bottom to top; a manager that does not publish it falls
            // back to the client list, which is in mapping order.
            all = WindowsOf(root_, atoms_[kNetClientListStacking]);
            if (all.empty()) {
                all = WindowsOf(root_, atoms_[kNetClientList]);
            }
        } else {
            // The query tree reply also lists the children from bottom to top.
            all = MappedChildren();
        }
        // Every window's process asked at once: one round trip for the whole list.
        std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> asked;
        asked.reserve(all.size());
        for (const Window w : all) {
            // Every question is sent before any answer is read, and each one's replies are taken
            // in the loop below, in the same order.
            asked.push_back(AskProcess(w));
        }
        Stack stack;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Window w = all[i];
            // A window with no readable process number, or one from another host, counts as
            // someone else's.
            if (ProcessOf(asked[i]) == self_) {
                if (!stack.lowestOwn) {
                    // Records how many other windows lie below this process's lowest window: for
                    // A, own, B, own, the others are A and B and lowestOwn is 1.
                    stack.lowestOwn = stack.others.size();
                }
            } else {
                // This process's own windows are left out of others.
                stack.others.push_back(w);
            }
        }
        return stack;
    }

    std::string Title(Window w) override {
        // _NET_WM_NAME in UTF-8 comes first; an empty or missing one falls through to WM_NAME.
        if (Reply<xcb_get_property_reply_t> name =
                Property(w, atoms_[kNetWmName], atoms_[kUtf8String], kLongestTitle);
            name != nullptr && name->format == 8 && xcb_get_property_value_length(name.get()) > 0) {
            return TextOf(*name);
        }
        Reply<xcb_get_property_reply_t> name =
            Property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kLongestTitle);
        // A reply in any other format, including the 0 of a missing property, gives no title.
        if (name == nullptr || name->format != 8) {
            return {};
        }
        const std::string text = TextOf(*name);
        // Only STRING is Latin-1 and converted; any other type is returned as its bytes.
        return name->type == XCB_ATOM_STRING ? Latin1ToUtf8(text) : text;
    }

    // A question about a single window, which costs its own round trip.
    std::optional<pid_t> Process(Window w) override { return ProcessOf(AskProcess(w)); }

    bool Close(Window w) override {
        // A window that is already gone gives false without anything being sent.
        if (!Exists(w)) {
            return false;
        }
        if (manager_) {
            // Source 2: a program acting for the user, as a pager does.
            Send(root_, w, atoms_[kNetCloseWindow], {0, 2, 0, 0, 0}, true);
        } else if (TakesDelete(w)) {
            // Only a client that lists WM_DELETE_WINDOW in WM_PROTOCOLS is asked to close, with
            // the current time as its timestamp.
            Send(w, w, atoms_[kWmProtocols], {atoms_[kWmDeleteWindow], XCB_CURRENT_TIME, 0, 0, 0}, false);
        } else {
            // With no manager and no delete protocol, the window is not closed by force.
            return false;
        }
        // True means the request reached the server over a working connection, not that the window
        // closed.
        return Synced();
    }

    bool KeepAbove(Window w) override {
        if (!Exists(w)) {
            return false;
        }
        if (manager_) {
            // The data are the add action, the above state, no second state, and the same source 2
            // that Close uses.
            constexpr std::uint32_t kAdd = 1;
            Send(root_, w, atoms_[kNetWmState], {kAdd, atoms_[kNetWmStateAbove], 0, 2, 0}, true);
        }
        // Raised among its siblings: done by the server where no window manager runs, asked of the manager
        // where one does.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_.get(), w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        return Synced();
    }

  private:
    using ProcessQuestion = std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>;

    ProcessQuestion AskProcess(Window w) {
        // The pid is one CARDINAL. The client machine name is read up to 64 units, which is 256
        // bytes; a longer name is cut and then does not match the host.
        return {xcb_get_property(c_.get(), 0, w, atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property(c_.get(), 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, 64)};
    }

    std::optional<pid_t> ProcessOf(const ProcessQuestion& asked) {
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c_.get(), asked.first, nullptr));
        // Both replies are taken before any check, so neither is left waiting on the connection.
        Reply<xcb_get_property_reply_t> host(xcb_get_property_reply(c_.get(), asked.second, nullptr));
        // A process number means something only on the computer the window's client runs on.
        if (pid == nullptr || host == nullptr || pid->format != 32 ||
            xcb_get_property_value_length(pid.get()) != 4 || host->format != 8 || host_.empty() ||
            TextOf(*host) != host_) {
            return std::nullopt;
        }
        const std::uint32_t value = *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
        // 0 and values above 0x7FFFFFFF are refused, so the number fits a positive pid_t.
        if (value == 0 || value > 0x7FFFFFFF) {
            return std::nullopt;
        }
        return static_cast<pid_t>(value);
    }

    Reply<xcb_get_property_reply_t> Property(Window w, xcb_atom_t property, xcb_atom_t type,
                                             std::uint32_t units) {
        // An atom that failed to intern sends no request.
        if (property == XCB_ATOM_NONE) {
            return nullptr;
        }
        // A missing property comes back with format 0, and a property of another type comes back
        // with no value; callers check the format and the length.
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            c_.get(), xcb_get_property(c_.get(), 0, w, property, type, 0, units), nullptr));
    }

    static std::string TextOf(xcb_get_property_reply_t& reply) {
        std::string text(static_cast<const char*>(xcb_get_property_value(&reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(&reply)));
        // A list of texts ends each with a zero byte: the first is the title.
        return text.substr(0, text.find('\0'));
    }

    std::vector<Window> WindowsOf(Window w, xcb_atom_t property) {
        std::vector<Window> windows;
        Reply<xcb_get_property_reply_t> reply = Property(w, property, XCB_ATOM_WINDOW, kMostWindows);
        if (reply == nullptr || reply->format != 32) {
            return windows;
        }
        const auto* data = static_cast<const Window*>(xcb_get_property_value(reply.get()));
        // The value length counts bytes, four per window id.
        windows.assign(data, data + xcb_get_property_value_length(reply.get()) / 4);
        return windows;
    }

    // A window manager that is there names itself on the root and on its own window.
    bool ManagerRuns() {
        // The root names the manager's check window, and that window must name itself, so a
        // property left behind by a manager that has exited does not count.
        const std::vector<Window> named = WindowsOf(root_, atoms_[kNetSupportingWmCheck]);
        if (named.size() != 1) {
            return false;
        }
        const std::vector<Window> again = WindowsOf(named[0], atoms_[kNetSupportingWmCheck]);
        return again.size() == 1 && again[0] == named[0];
    }

    // Without a window manager: the root's children as the server stacks them, those shown and not the
    // short-lived ones that keep out of a manager's way (menus, tips).
    std::vector<Window> MappedChildren() {
        std::vector<Window> shown;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c_.get(), xcb_query_tree(c_.get(), root_), nullptr));
        if (tree == nullptr) {
            return shown;
        }
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        cookies.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            // All attribute requests go out before any reply is read, so all the children cost one
            // round trip.
            cookies.push_back(xcb_get_window_attributes(c_.get(), children[i]));
        }
        for (int i = 0; i < n; ++i) {
            Reply<xcb_get_window_attributes_reply_t> a(
                xcb_get_window_attributes_reply(c_.get(), cookies[static_cast<std::size_t>(i)], nullptr));
            // A child destroyed in the meantime gives no reply and is skipped.
            if (a != nullptr && a->map_state != XCB_MAP_STATE_UNMAPPED && a->override_redirect == 0) {
                shown.push_back(children[i]);
            }
        }
        return shown;
    }

    bool Exists(Window w) {
        // An error, as for a destroyed window, comes back as a null reply; the check costs one
        // round trip.
        return Reply<xcb_get_window_attributes_reply_t>(xcb_get_window_attributes_reply(
                   c_.get(), xcb_get_window_attributes(c_.get(), w), nullptr)) != nullptr;
    }

    bool TakesDelete(Window w) {
        // Reads up to 64 protocol atoms.
        Reply<xcb_get_property_reply_t> reply = Property(w, atoms_[kWmProtocols], XCB_ATOM_ATOM, 64);
        if (reply == nullptr || reply->format != 32) {
            return false;
        }
        const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        // The byte length divided by four gives the number of atoms.
        const int n = xcb_get_property_value_length(reply.get()) / 4;
        for (int i = 0; i < n; ++i) {
            if (data[i] == atoms_[kWmDeleteWindow]) {
                return true;
            }
        }
        return false;
    }

    // A client message about `about`, to `to`: to the root for the window manager, to the window itself
    // for its own protocols.
    void Send(Window to, Window about, xcb_atom_t type, const std::array<std::uint32_t, 5>& data,
              bool toManager) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        // The window field names the window the message is about, whichever window receives it.
        event.window = about;
        event.type = type;
        for (std::size_t i = 0; i < data.size(); ++i) {
            event.data.data32[i] = data[i];
        }
        // A message to the root needs both substructure masks to reach the manager; mask 0
        // delivers the event to the client that created the destination window.
        const std::uint32_t mask =
            toManager ? XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
        // With propagate 0, the event is not passed on to ancestor windows.
        xcb_send_event(c_.get(), 0, to, mask, reinterpret_cast<const char*>(&event));
    }

    // Everything asked has reached the server (one round trip).
    bool Synced() {
        // GetInputFocus is a cheap request whose reply can only come after the server has handled
        // everything sent before it.
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
        // The error check catches a connection that has broken.
        return reply != nullptr && xcb_connection_has_error(c_.get()) == 0;
    }

    std::unique_ptr<xcb_connection_t, Disconnect> c_;
    xcb_window_t root_;
    // Compared with each window's _NET_WM_PID.
    pid_t self_;
    // Compared with each window's WM_CLIENT_MACHINE; empty when gethostname failed.
    std::string host_;
    std::array<xcb_atom_t, kAtomCount> atoms_{};
    bool manager_ = false;
};

}  // namespace

std::unique_ptr<Desktop> OpenDesktop() {
    const char* display = std::getenv("DISPLAY");
    // No DISPLAY, or an empty one, means there is no X desktop.
    if (display == nullptr || *display == '\0') {
        return nullptr;
    }
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display, &screen);
    // On failure xcb_connect returns a connection in an error state rather than nullptr, and that
    // connection must be disconnected too.
    if (c == nullptr || xcb_connection_has_error(c) != 0) {
        if (c != nullptr) {
            xcb_disconnect(c);
        }
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // screen holds the screen number taken from DISPLAY, and the iterator steps forward to it.
    for (int i = 0; i < screen && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    // A screen number beyond the server's screens gives no desktop.
    if (it.rem == 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::make_unique<XcbDesktop>(c, it.data->root);
}

}  // namespace vcl::x11
