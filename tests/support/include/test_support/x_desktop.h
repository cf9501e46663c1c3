#pragma once
// What the tests of real windows need of the X server they run on (tests/support/x-desktop starts it): the
// desktop chosen for the test, what the server itself reports of a program's windows, the screen as the user
// sees it, and the user's mouse and keys, put in by the server's test extension so that they reach the
// program exactly as a person's input would.
//
// The program under test is a Qt program in the test's own process; the test looks at the server through a
// connection of its own, and at what the server reported to the program through a filter on the program's
// connection (XEventCount), so that nothing the program's widgets believe of themselves is taken on trust.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <QAbstractNativeEventFilter>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <functional>

class QWidget;
class QTreeWidget;
class QTreeWidgetItem;
struct xcb_connection_t;

namespace test_support {

// The desktop PORTAVO_TEST_DESKTOP names (the fixture's bare X server or the one with a window manager), made
// the process's display (DISPLAY, Qt's xcb platform). Empty when it is there; else what is wrong, for the
// test to fail with.
std::string UseTestDesktop();
// The name of that desktop ("bare", "openbox"), for pictures and messages.
std::string TestDesktopName();

// Counts what the X server reported to this process's Qt connection, window by window: maps, unmaps and
// property changes. Installed on the application from its construction to its end.
class XEventCount : public QAbstractNativeEventFilter {
  public:
    XEventCount();
    ~XEventCount() override;
    XEventCount(const XEventCount&) = delete;
    XEventCount& operator=(const XEventCount&) = delete;

    struct Counts {
        int maps = 0;
        int unmaps = 0;
        int properties = 0;
    };
    Counts Of(std::uint32_t window) const;
    // All windows together.
    Counts Total() const;
    // The last few presses and releases of the pointer the server sent the process (its input extension's
    // events, as Qt asks for them), each with the server's time and the window: for a failure's message.
    std::string LastButtons() const;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    std::map<std::uint32_t, Counts> counts_;
    std::deque<std::string> lastButtons_;
};

// The presses, releases and double clicks Qt gave a widget while the watch lives, each with the display
// server's time of it. A window manager that takes a window's click for itself (to raise or focus it) can,
// on a loaded machine, keep the first click of a double click from the program altogether: the widget is
// then given one click, and a user double-clicks again.
class MouseWatch : public QObject {
  public:
    explicit MouseWatch(QWidget& widget);
    ~MouseWatch() override;
    MouseWatch(const MouseWatch&) = delete;
    MouseWatch& operator=(const MouseWatch&) = delete;

    int presses = 0;
    int releases = 0;
    int doubles = 0;
    // What came, in order, for a message.
    std::string seen;
    // A double click given as a single click: one whole click came, no double click.
    bool SingleClickOnly() const { return doubles == 0 && presses >= 1 && releases >= presses; }
    void Clear();

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QPointer<QObject> widget_;  // a widget can go before the watch
};

// The test's own connection to the display of the process.
class XScreen {
  public:
    XScreen();
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    // Empty when connected (with the test extension); else why not.
    const std::string& Error() const { return error_; }

    // Whether the server shows the window (it and every window above it mapped).
    bool Viewable(std::uint32_t window);
    // What the screen shows in `area` (root co-ordinates; only the part on the screen), after every request
    // of this process's Qt connection has reached the server.
    QImage Grab(const QRect& area);

    // The user's input, through the server: the pointer moved to `at` (root co-ordinates) and a button
    // (1 left, 3 right) pressed and released there; twice for a double click. Keys by their X key symbol.
    void Click(QPoint at, int button = 1);
    void DoubleClick(QPoint at);
    void MoveTo(QPoint at);
    // The left button pressed at `from`, the pointer moved to `to` with it held, and released there.
    void Drag(QPoint from, QPoint to);
    void Key(std::uint32_t keysym, bool shift = false, bool control = false);
    void Type(const std::string& text);
    // The user's close of a top-level window, as a window manager passes on a click on its close box (or
    // Alt+F4): the window's WM_DELETE_WINDOW message.
    void Close(std::uint32_t window);
    // Who holds the pointer now, as the server answers a grab of it (which is let go at once): "free",
    // "grabbed by another client" or "frozen by another client's grab".
    std::string PointerHolder();

  private:
    std::uint8_t KeycodeOf(std::uint32_t keysym, bool& shifted);
    void Fake(std::uint8_t type, std::uint8_t detail, QPoint at = QPoint(0, 0));

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    int width_ = 0;
    int height_ = 0;
    std::string error_;
};

// Makes sure the server has everything the process's Qt connection sent so far.
void SyncWithServer();

// The share of pixels (0 to 1) in which two pictures of one size agree within `tolerance` on each colour.
double Agreement(const QImage& a, const QImage& b, int tolerance = 8);
// The number of pixels of `picture` inside `area` that are within `tolerance` of `colour`.
int PixelsNear(const QImage& picture, const QRect& area, QRgb colour, int tolerance);
// The number of distinct colours of a picture (a black or blank window has one).
int Colours(const QImage& picture);
// The pixels of `area` that stand out from its commonest colour: the strokes of a text.
int Ink(const QImage& picture, const QRect& area);

// The area of a widget on the screen, in root co-ordinates.
QRect ScreenArea(const QWidget& widget);

// Whether the server shows the window (viewable) as the window draws itself now.
bool ShownAsDrawn(XScreen& screen, QWidget& window);
// Watches a shown window while `watch` runs (a user looking at it): what went wrong, or empty when the server
// reported no map or unmap of it, at most `properties` changes of its properties (title, icon, frame), and it
// stayed viewable and in place.
std::string UnsteadyWhile(const XEventCount& events, XScreen& screen, QWidget& window,
                          const std::function<void()>& watch, int properties = 4);
// What is wrong with a picture of a window that should be painted (black or blank); empty when it looks
// painted: many colours, and black in less than a quarter of it.
std::string NotPainted(const QImage& shot);
// A tree row's area in `window`, and its middle on the screen.
QRect RowArea(const QTreeWidget& tree, QTreeWidgetItem* item, const QWidget& window);
QPoint RowOnScreen(const QTreeWidget& tree, QTreeWidgetItem* item);

// Where the tests keep their pictures: PORTAVO_SCREENSHOT_DIR when set (the README's pictures), else the
// test's scratch folder, which goes with it.
std::string PictureFolder();

}  // namespace test_support
