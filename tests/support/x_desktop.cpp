/*
 * Supports tests that put the programs' Qt windows on a test X server. UseTestDesktop points the
 * process at a server that a ctest fixture started. XScreen opens a second xcb connection of its
 * own: it reads pixels from the root and puts in pointer and key input through XTEST. XEventCount
 * counts what the application's own connection receives, and MouseWatch records what one widget
 * receives. The picture helpers compare a screen grab with what Qt drew, and ShownAsDrawn,
 * UnsteadyWhile and NotPainted build on them: each returns a reason, or an empty or false result
 * when nothing is wrong.
 */
#include "test_support/x_desktop.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputEvent>
#include <QTreeWidget>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace test_support {

namespace {

constexpr std::uint32_t kShift = 0xffe1;    // XK_Shift_L
constexpr std::uint32_t kControl = 0xffe3;  // XK_Control_L

// xcb hands out replies from malloc and leaves the caller to free them; Reply owns one, so every
// early return frees it.
template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

// Returns an empty string on success and otherwise the reason the test cannot run. The display
// name is the first line of "<named>.display", so a PORTAVO_TEST_DESKTOP of /tmp/d/plain reads
// /tmp/d/plain.display. Qt reads these variables when the application is made, so this only takes
// effect when it runs first.
std::string UseTestDesktop() {
    const char* named = std::getenv("PORTAVO_TEST_DESKTOP");
    if (named == nullptr || *named == '\0') {
        return "PORTAVO_TEST_DESKTOP names no desktop: run this test through ctest, whose fixture "
               "x_desktop_start "
               "starts the X servers (tests/support/x-desktop)";
    }
    const std::filesystem::path file = std::string(named) + ".display";
    std::ifstream in(file);
    std::string display;
    if (!std::getline(in, display) || display.empty()) {
        return "no X server for this desktop (" + file.string() +
               " is missing): the fixture x_desktop_start failed; see its output";
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // The test makes its windows' backend itself: the programs choose none of their own.
    ::setenv("PORTAVO_UI", "none", 1);
    // The pictures of Qt's own style and fonts, whatever the desktop of whoever runs the tests asks for.
    ::unsetenv("QT_STYLE_OVERRIDE");
    ::unsetenv("QT_SCALE_FACTOR");
    ::setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
    return {};
}

// Gives the last component of the path, for example "plain" for /tmp/d/plain, or an empty string
// when the variable is unset.
std::string TestDesktopName() {
    const char* named = std::getenv("PORTAVO_TEST_DESKTOP");
    return named != nullptr ? std::filesystem::path(named).filename().string() : std::string();
}

// ---- XEventCount

XEventCount::XEventCount() {
    // Dereferences the instance, so the application must already exist.
    QCoreApplication::instance()->installNativeEventFilter(this);
}

XEventCount::~XEventCount() {
    // The application may already be gone, and then there is nothing left to unregister from.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

XEventCount::Counts XEventCount::Of(std::uint32_t window) const {
    // A window never seen gets zero counts, without adding an entry for it.
    const auto it = counts_.find(window);
    return it != counts_.end() ? it->second : Counts{};
}

XEventCount::Counts XEventCount::Total() const {
    Counts all;
    for (const auto& [window, c] : counts_) {
        all.maps += c.maps;
        all.unmaps += c.unmaps;
        all.properties += c.properties;
    }
    return all;
}

// Lists the kept button events oldest first, joined with commas, or gives "none".
std::string XEventCount::LastButtons() const {
    std::string all;
    for (const std::string& b : lastButtons_) {
        all += (all.empty() ? "" : ", ") + b;
    }
    return all.empty() ? "none" : all;
}

bool XEventCount::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    // Only xcb events are counted. Every path returns false, so Qt still handles each event.
    if (type != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The mask drops the high bit, which marks an event that a client sent; that bit is still
    // tested below for unmaps.
    switch (event->response_type & 0x7F) {
        case XCB_MAP_NOTIFY:
            ++counts_[reinterpret_cast<const xcb_map_notify_event_t*>(event)->window].maps;
            break;
        case XCB_UNMAP_NOTIFY: {
            const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
            // A withdrawn window tells the window manager with a copy of the event sent to the root: counted
            // once, as the server's own.
            if ((event->response_type & 0x80) == 0) {
                ++counts_[unmap->window].unmaps;
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY:
            ++counts_[reinterpret_cast<const xcb_property_notify_event_t*>(event)->window].properties;
            break;
        case XCB_GE_GENERIC: {
            // An input extension device event: its type at byte 8, its device at 10, its time at 12, its
            // button at 16, its window at 24 and the physical device it came from at 52.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
            std::uint16_t kind = 0;
            std::uint16_t device = 0;
            std::uint32_t time = 0;
            std::uint32_t button = 0;
            std::uint32_t window = 0;
            std::uint16_t source = 0;
            std::uint32_t length = 0;
            std::memcpy(&length, bytes + 4, sizeof length);
            // length counts 4-byte units beyond the 32-byte base, and the fields read reach byte
            // 54. For example, length 6 gives 56 bytes and is read, while length 5 gives 52 and is
            // skipped. The 64-bit sum cannot overflow for any length.
            if (32 + std::uint64_t{length} * 4 < 56) {
                break;
            }
            std::memcpy(&kind, bytes + 8, sizeof kind);
            std::memcpy(&device, bytes + 10, sizeof device);
            std::memcpy(&time, bytes + 12, sizeof time);
            std::memcpy(&button, bytes + 16, sizeof button);
            std::memcpy(&window, bytes + 24, sizeof window);
            std::memcpy(&source, bytes + 52, sizeof source);
            constexpr std::uint16_t kPress = 4;
            constexpr std::uint16_t kRelease = 5;
            if (kind == kPress || kind == kRelease) {
                const std::string seen = std::string(kind == kPress ? "press " : "release ") +
                                         std::to_string(button) + " at " + std::to_string(time) +
                                         " ms on window " + std::to_string(window) + " from device " +
                                         std::to_string(device) + "/" + std::to_string(source);
                lastButtons_.push_back(seen);
                // Only the 12 most recent presses and releases are kept.
                if (lastButtons_.size() > 12) {
                    lastButtons_.pop_front();
                }
            }
            break;
        }
        default:
            break;
    }
    return false;
}

// ---- MouseWatch

MouseWatch::MouseWatch(QWidget& widget) : widget_(&widget) {
    // Watches only events sent to this widget; the filter stays until destruction.
    widget_->installEventFilter(this);
}

MouseWatch::~MouseWatch() {
    if (widget_ != nullptr) {
        widget_->removeEventFilter(this);
    }
}

void MouseWatch::Clear() {
    // Resets the counts and the text; the filter stays installed.
    presses = releases = doubles = 0;
    seen.clear();
}

bool MouseWatch::eventFilter(QObject*, QEvent* event) {
    // Other event types pass through uncounted. Returning false lets the widget still handle every
    // event.
    const char* kind = event->type() == QEvent::MouseButtonPress      ? "press"
                       : event->type() == QEvent::MouseButtonRelease  ? "release"
                       : event->type() == QEvent::MouseButtonDblClick ? "double click"
                                                                      : nullptr;
    if (kind == nullptr) {
        return false;
    }
    presses += event->type() == QEvent::MouseButtonPress ? 1 : 0;
    releases += event->type() == QEvent::MouseButtonRelease ? 1 : 0;
    doubles += event->type() == QEvent::MouseButtonDblClick ? 1 : 0;
    seen += std::string(seen.empty() ? "" : ", ") + kind + " at " +
            std::to_string(static_cast<QInputEvent*>(event)->timestamp()) + " ms";
    return false;
}

// ---- XScreen

XScreen::XScreen() {
    // On any failure, error_ holds the reason. A missing XTEST still keeps the connection, so Grab
    // and Viewable go on working. xcb_connect takes DISPLAY, and the screen number it returns
    // picks the root.
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) {
        const char* display = std::getenv("DISPLAY");
        error_ = std::string("cannot connect to the X server ") + (display != nullptr ? display : "(none)");
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    root_ = it.data->root;
    width_ = it.data->width_in_pixels;
    height_ = it.data->height_in_pixels;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
        error_ = "the X server has no test extension (XTEST): no input can be put in";
    }
}

XScreen::~XScreen() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

// True only for a window that is mapped along with all its ancestors; a window that no longer
// exists gets no reply and reads false.
bool XScreen::Viewable(std::uint32_t window) {
    Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr));
    return reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

QImage XScreen::Grab(const QRect& wanted) {
    // The round trip on Qt's own connection makes the server process the application's pending
    // drawing before the pixels are read.
    SyncWithServer();
    // The server shows nothing beyond its screen: a window partly off it gives a smaller picture.
    const QRect area = wanted.intersected(QRect(0, 0, width_, height_));
    if (area.isEmpty()) {
        return {};
    }
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(area.x()),
                      static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                      static_cast<std::uint16_t>(area.height()), ~0u),
        nullptr));
    // Only 24-bit depth is laid out as expected below; any other depth, or data shorter than width
    // times height times 4 bytes, gives an empty picture.
    if (reply == nullptr || reply->depth != 24) {
        return {};
    }
    const int length = xcb_get_image_data_length(reply.get());
    if (length < area.width() * area.height() * 4) {
        return {};
    }
    // 24-bit pixels come four bytes each, blue first, as Qt keeps its RGB32 pictures.
    QImage picture(area.size(), QImage::Format_RGB32);
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    for (int y = 0; y < area.height(); ++y) {
        std::memcpy(picture.scanLine(y), data + static_cast<std::ptrdiff_t>(y) * area.width() * 4,
                    static_cast<std::size_t>(area.width()) * 4);
    }
    return picture;
}

void XScreen::Fake(std::uint8_t type, std::uint8_t detail, QPoint at) {
    // Flushed each time, so the input reaches the server at once. The position matters only for
    // motion.
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(at.x()),
                        static_cast<std::int16_t>(at.y()), 0);
    xcb_flush(connection_);
}

void XScreen::MoveTo(QPoint at) {
    Fake(XCB_MOTION_NOTIFY, 0, at);
    // A round trip: the pointer is there before anything comes next.
    Reply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XScreen::Click(QPoint at, int button) {
    // The button goes down and up wherever MoveTo left the pointer.
    MoveTo(at);
    Fake(XCB_BUTTON_PRESS, static_cast<std::uint8_t>(button));
    Fake(XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
}

void XScreen::DoubleClick(QPoint at) {
    MoveTo(at);
    // The server stamps each event with its time when it reads the request: the four go in one write, so
    // that a test held back between them on a loaded machine does not stretch them into two single clicks.
    for (int i = 0; i < 2; ++i) {
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
    }
    xcb_flush(connection_);
}

// Finds out whether another client holds the pointer by trying to grab it itself. A successful
// probe is undone at once, so the check leaves the pointer free.
std::string XScreen::PointerHolder() {
    Reply<xcb_grab_pointer_reply_t> reply(
        xcb_grab_pointer_reply(connection_,
                               xcb_grab_pointer(connection_, 0, root_, 0, XCB_GRAB_MODE_ASYNC,
                                                XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                               nullptr));
    if (reply == nullptr) {
        return "unknown (no answer)";
    }
    switch (reply->status) {
        case XCB_GRAB_STATUS_SUCCESS:
            xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
            xcb_flush(connection_);
            return "free";
        case XCB_GRAB_STATUS_ALREADY_GRABBED:
            return "grabbed by another client";
        case XCB_GRAB_STATUS_FROZEN:
            return "frozen by another client's grab";
        default:
            return "unknown (status " + std::to_string(reply->status) + ")";
    }
}

// Searches the first two levels of each keycode in the server's keymap, level 1 being the shifted
// one. On a keymap that puts '!' at level 1 of the '1' key, it returns that key with shifted set.
// It returns 0 when no key carries the symbol or no mapping came, and then leaves shifted
// untouched.
std::uint8_t XScreen::KeycodeOf(std::uint32_t keysym, bool& shifted) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const std::uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, first, static_cast<std::uint8_t>(count)),
        nullptr));
    if (map == nullptr) {
        return 0;
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        for (int level = 0; level < std::min(per, 2); ++level) {
            if (syms[code * per + level] == keysym) {
                shifted = level == 1;
                return static_cast<std::uint8_t>(first + code);
            }
        }
    }
    return 0;
}

void XScreen::Drag(QPoint from, QPoint to) {
    MoveTo(from);
    Fake(XCB_BUTTON_PRESS, 1);
    // In a few steps, as a hand moves it.
    constexpr int kSteps = 4;
    // From (0,0) to (100,40) the pointer passes (25,10), (50,20) and (75,30) and stops at (100,40)
    // before the release.
    for (int i = 1; i <= kSteps; ++i) {
        MoveTo(from + (to - from) * i / kSteps);
    }
    Fake(XCB_BUTTON_RELEASE, 1);
}

void XScreen::Key(std::uint32_t keysym, bool shift, bool control) {
    bool shifted = false;
    const std::uint8_t code = KeycodeOf(keysym, shifted);
    bool unused = false;
    const std::uint8_t shiftCode = KeycodeOf(kShift, unused);
    const std::uint8_t controlCode = KeycodeOf(kControl, unused);
    // An unknown symbol sends nothing at all.
    if (code == 0) {
        return;
    }
    // A symbol found only on the shifted level gets Shift even when the caller did not ask for it.
    // Control goes down first and comes up last.
    shift = shift || shifted;
    if (control) {
        Fake(XCB_KEY_PRESS, controlCode);
    }
    if (shift) {
        Fake(XCB_KEY_PRESS, shiftCode);
    }
    Fake(XCB_KEY_PRESS, code);
    Fake(XCB_KEY_RELEASE, code);
    if (shift) {
        Fake(XCB_KEY_RELEASE, shiftCode);
    }
    if (control) {
        Fake(XCB_KEY_RELEASE, controlCode);
    }
}

void XScreen::Close(std::uint32_t window) {
    // Interning with only_if_exists 0 makes the atom when the server lacks it.
    const auto atom = [&](const char* name) -> xcb_atom_t {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask sends the message to the client that made the window, as a window
    // manager asks a window to close.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
}

void XScreen::Type(const std::string& text) {
    for (const char c : text) {
        // Printable ASCII characters are their own key symbols.
        Key(static_cast<std::uint8_t>(c));
    }
}

// A round trip on the application's connection: once the reply is in, the server has handled every
// request the application sent before it. Without a Qt GUI application on X11 this does nothing.
void SyncWithServer() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    Reply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// Returns the fraction of pixels whose red, green and blue each differ by at most tolerance. For
// example, 150 differing pixels out of 100x100 give 0.985. Pictures of different sizes, or a null
// one, give 0.
double Agreement(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size() || a.isNull()) {
        return 0;
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    long same = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            if (std::abs(qRed(p[col]) - qRed(q[col])) <= tolerance &&
                std::abs(qGreen(p[col]) - qGreen(q[col])) <= tolerance &&
                std::abs(qBlue(p[col]) - qBlue(q[col])) <= tolerance) {
                ++same;
            }
        }
    }
    return static_cast<double>(same) / (static_cast<double>(x.width()) * x.height());
}

int PixelsNear(const QImage& picture, const QRect& area, QRgb colour, int tolerance) {
    int n = 0;
    // Only the part of area inside the picture is counted; alpha plays no part in the comparison.
    const QRect inside = area.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = picture.pixel(x, y);
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance &&
                std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(colour)) <= tolerance) {
                ++n;
            }
        }
    }
    return n;
}

int Colours(const QImage& picture) {
    std::set<QRgb> seen;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // Alpha is masked off, so only distinct RGB values count.
            seen.insert(picture.pixel(x, y) & 0xFFFFFF);
        }
    }
    return static_cast<int>(seen.size());
}

int Ink(const QImage& picture, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect inside = area.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            ++counts[picture.pixel(x, y)];
        }
    }
    if (counts.empty()) {
        return 0;
    }
    // The ground is the most frequent pixel value in the area; on a tie, the smallest value in the
    // map's order wins.
    const QRgb ground = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first;
    int ink = 0;
    for (const auto& [colour, n] : counts) {
        const int distance = std::abs(qRed(colour) - qRed(ground)) +
                             std::abs(qGreen(colour) - qGreen(ground)) +
                             std::abs(qBlue(colour) - qBlue(ground));
        // Ink is every pixel whose channel differences from the ground sum past 150. On a white
        // ground, (200,200,200) is 165 away and counts, while (220,220,220) is 105 away and does
        // not.
        if (distance > 150) {
            ink += n;
        }
    }
    return ink;
}

QRect ScreenArea(const QWidget& widget) {
    // Covers the widget's own area in global coordinates, without the window manager's frame.
    return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

bool ShownAsDrawn(XScreen& screen, QWidget& window) {
    // Qt and the X server must both show the window, and more than 98% of the screen's pixels must
    // match the widget's own rendering. A window partly off the screen grabs a smaller picture,
    // which Agreement scores 0.
    if (!window.isVisible() || !screen.Viewable(static_cast<std::uint32_t>(window.winId()))) {
        return false;
    }
    return Agreement(screen.Grab(ScreenArea(window)), window.grab().toImage()) > 0.98;
}

std::string UnsteadyWhile(const XEventCount& events, XScreen& screen, QWidget& window,
                          const std::function<void()>& watch, int properties) {
    // Counts and frame geometry are taken before watch runs and compared after it. properties is
    // how many property changes are allowed: with 2 allowed, 3 changes give "set again 3 times".
    // An empty string means the window stayed steady.
    const auto id = static_cast<std::uint32_t>(window.winId());
    const XEventCount::Counts before = events.Of(id);
    const QRect placed = window.frameGeometry();
    watch();
    const XEventCount::Counts after = events.Of(id);
    std::string wrong;
    if (after.maps != before.maps) {
        wrong += "mapped again; ";
    }
    if (after.unmaps != before.unmaps) {
        wrong += "unmapped; ";
    }
    if (after.properties - before.properties > properties) {
        wrong += "its properties (title, icon, frame) were set again " +
                 std::to_string(after.properties - before.properties) + " times; ";
    }
    if (!screen.Viewable(id)) {
        wrong += "not viewable; ";
    }
    if (window.frameGeometry() != placed) {
        wrong += "it moved by itself; ";
    }
    return wrong;
}

std::string NotPainted(const QImage& shot) {
    // At most 30 distinct colours counts as blank. Otherwise, on a 200x100 shot, 5000 or more
    // pixels within 8 of black count as a black quarter.
    if (Colours(shot) <= 30) {
        return "blank: " + std::to_string(Colours(shot)) + " colours";
    }
    if (PixelsNear(shot, shot.rect(), 0x000000, 8) >= shot.width() * shot.height() / 4) {
        return "a quarter of it or more is black";
    }
    return {};
}

QRect RowArea(const QTreeWidget& tree, QTreeWidgetItem* item, const QWidget& window) {
    // visualItemRect is in the viewport's coordinates, so the mapping starts from the viewport
    // rather than the tree.
    const QRect r = tree.visualItemRect(item);
    return QRect(tree.viewport()->mapTo(&window, r.topLeft()), r.size());
}

// Gives the row's centre in global coordinates, as XScreen::Click takes it.
QPoint RowOnScreen(const QTreeWidget& tree, QTreeWidgetItem* item) {
    return tree.viewport()->mapToGlobal(tree.visualItemRect(item).center());
}

std::string PictureFolder() {
    // PORTAVO_SCREENSHOT_DIR wins when it is set and non-empty; otherwise HOME is used, and "."
    // when HOME is unset.
    if (const char* asked = std::getenv("PORTAVO_SCREENSHOT_DIR"); asked != nullptr && *asked != '\0') {
        return asked;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : ".";
}

}  // namespace test_support
