/*
 * Keeps the model's own side of the window kit: a registry of live windows and outline views, the
 * draw operations views and cells record, the behaviour of controls, tables, outlines and
 * toolbars, the window, sheet and application life cycle, alert panels, and the renderer chosen to
 * show it all. Windows and outline views enter the registry when made and leave it when destroyed;
 * AllWindows and AllOutlineViews hand copies of it to the renderers. Showing a window, beginning a
 * sheet, finishing launching or a first alert without a responder starts the chosen renderer once,
 * on the main thread; terminate stops it unless an alert panel is still on the stack. RenderWindow
 * turns a window into the text the text printer writes out.
 */
#include "appkit/appkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/ui_choice.h"
#ifdef PORTAVO_HAVE_QT
#include "appkit/qt_renderer.h"
#endif

namespace appkit {

namespace {

// What exists for the renderers to show, in the order it was made.
struct Registry {
    // Guards both lists; readers get copies, so they iterate without holding it.
    std::mutex mu;
    std::vector<NSWindow*> windows;
    std::vector<NSOutlineView*> outlines;
};

// Allocated with new and never deleted, so it stays valid for destructors that run at process
// exit.
Registry& Made() {
    static Registry& registry = *new Registry;
    return registry;
}

template <class T>
void Forget(std::vector<T*>& list, T* what) {
    // Erase-remove drops every occurrence of the pointer and does nothing when it is absent.
    list.erase(std::remove(list.begin(), list.end(), what), list.end());
}

}  // namespace

std::vector<NSWindow*> AllWindows() {
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.windows;
}

// An empty result means no fault was found; only the first faulty control, in controls() order, is
// reported. A window of no size is a fault only when it is a sheet. Example: content 400 by 300
// and a control at x 350 with width 60 gives 410 > 400, so it "reaches out of its content".
std::string ShowFault(const NSWindow& window) {
    const NSSize content = window.contentSize();
    const bool laidOut = content.width > 0 && content.height > 0;
    if (!laidOut) {
        return window.sheetParent() != nullptr ? "it is a sheet of no size" : std::string();
    }
    for (const auto& [name, view] : window.controls()) {
        const NSRect& f = view->frame();
        // Unnamed controls are the static texts, as RenderControls treats them too.
        const std::string what = name.empty() ? "a static text" : name;
        if (f.width <= 0 || f.height <= 0) {
            return "its control " + what + " has no size";
        }
        if (f.x < 0 || f.y < 0 || f.x + f.width > content.width || f.y + f.height > content.height) {
            return "its control " + what + " reaches out of its content";
        }
    }
    return {};
}

std::vector<NSOutlineView*> AllOutlineViews() {
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.outlines;
}

// Each call makes a new 32 by 32 image carrying only its name; nullptr when the main bundle has no
// image of that name.
std::shared_ptr<NSImage> NSImage::imageNamed(std::string_view name) {
    if (!Bundle::Main().HasImage(name)) {
        return nullptr;
    }
    auto image = std::make_shared<NSImage>(NSSize{32, 32});
    image->name_ = std::string(name);
    return image;
}

// Records the operation instead of pixels. An unnamed image is recorded by its layers joined with
// '+', so layers "base" and "badge" give "base+badge".
void NSView::compositeImage(const NSImage& image, NSPoint at) {
    std::string name = image.name();
    if (name.empty()) {
        for (const std::string& layer : image.layers()) {
            name += (name.empty() ? "" : "+") + layer;
        }
    }
    canvas_.push_back(
        DrawOp{DrawOp::Kind::Image, NSRect{at.x, at.y, image.size().width, image.size().height}, name, {}});
}

void NSView::drawText(std::string_view text, NSRect rect, NSColor colour) {
    canvas_.push_back(DrawOp{DrawOp::Kind::Text, rect, std::string(text), colour});
}

// The image goes at the frame's origin; the text takes the whole frame and is always black.
void NSCell::drawInteriorWithFrame(NSRect frame, NSView& view) {
    if (image_) {
        view.compositeImage(*image_, NSPoint{frame.x, frame.y});
    }
    view.drawText(text_, frame, NSColor::black);
}

std::string NSTextField::displayedText() const {
    if (!secure_) {
        return text_;
    }
    // One '*' per byte of the text, so a multibyte character shows as several.
    return std::string(text_.size(), '*');
}

std::shared_ptr<NSTextField> NSTextField::labelWithString(std::string text) {
    auto label = std::make_shared<NSTextField>();
    // Not editable, so typeText leaves a label unchanged.
    label->setEditable(false);
    label->setStringValue(std::move(text));
    return label;
}

// Ignored without calling the change handler when the field is disabled or not editable; otherwise
// the whole text is replaced, not appended to.
void NSTextField::typeText(std::string text) {
    if (!enabled_ || !editable_) {
        return;
    }
    text_ = std::move(text);
    if (changed_) {
        changed_(*this);
    }
}

void NSMatrix::addCell(int tag, std::function<void()> action, std::string title) {
    cells_.push_back(Cell{tag, std::move(action), std::move(title)});
    // The first cell added becomes the selection. A first cell with a negative tag leaves
    // selected_ negative, so the next cell takes the selection.
    if (selected_ < 0) {
        selected_ = tag;
    }
}

std::vector<std::pair<int, std::string>> NSMatrix::cellTitles() const {
    std::vector<std::pair<int, std::string>> out;
    for (const Cell& c : cells_) {
        out.emplace_back(c.tag, c.title);
    }
    return out;
}

// Selects the first cell with the tag without running its action; false leaves the selection as it
// was.
bool NSMatrix::selectCellWithTag(int tag) {
    for (const Cell& c : cells_) {
        if (c.tag == tag) {
            selected_ = tag;
            return true;
        }
    }
    return false;
}

// An unknown tag changes nothing; with duplicate tags only the first cell's action runs.
void NSMatrix::clickCellWithTag(int tag) {
    for (const Cell& c : cells_) {
        if (c.tag == tag) {
            selected_ = tag;
            if (c.action) {
                c.action();
            }
            return;
        }
    }
}

// False only when disabled; an enabled button without an action still reports true.
bool NSButton::performClick() {
    if (!enabled_) {
        return false;
    }
    if (action_) {
        action_();
    }
    return true;
}

void NSMenu::removeItemAtIndex(int index) {
    // Out-of-range indexes are ignored.
    if (index >= 0 && index < numberOfItems()) {
        items.erase(items.begin() + index);
    }
}

void NSTabView::removeTabViewItemAtIndex(std::size_t index) {
    // The index is unsigned, so only a too-large index is ignored.
    if (index < labels_.size()) {
        labels_.erase(labels_.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

// --- table view

NSTableColumn* NSTableView::tableColumnWithIdentifier(std::string_view identifier) {
    for (const auto& column : columns_) {
        if (column->identifier() == identifier) {
            return column.get();
        }
    }
    return nullptr;
}

void NSTableView::reloadData() {
    // cells_ caches every cell's text as the data source gave it; with no source the table becomes
    // empty.
    cells_.clear();
    if (source_ == nullptr) {
        return;
    }
    // A negative row count from the source counts as zero.
    const std::int64_t rows = std::max<std::int64_t>(0, source_->numberOfRowsInTableView(*this));
    for (std::int64_t r = 0; r < rows; ++r) {
        std::vector<std::string> row;
        for (const auto& column : columns_) {
            row.push_back(source_->objectValueForTableColumn(*this, *column, r));
        }
        cells_.push_back(std::move(row));
    }
    // The selection stays as a row index; it is cleared only when that row no longer exists.
    if (selected_ >= rows) {
        selected_ = -1;
    }
}

void NSTableView::selectRow(std::int64_t row) {
    selected_ = row;
}

std::int64_t NSTableView::rowAtPoint(NSPoint point) const {
    // Points left of, above or beyond the table's width hit no row.
    if (point.y < 0 || point.x < 0 || point.x >= kWidth) {
        return -1;
    }
    // Truncating division: a y of 2.5 row heights gives row 2.
    const auto row = static_cast<std::int64_t>(point.y / kRowHeight);
    return row < numberOfRows() ? row : -1;
}

// A table never offers a contextual menu.
std::optional<NSMenu> NSTableView::menuForEvent(const NSEvent&) {
    return std::nullopt;
}

// --- outline view

NSOutlineView::NSOutlineView() {
    // Registered for the renderers; the destructor takes it out again.
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    r.outlines.push_back(this);
}

NSOutlineView::~NSOutlineView() {
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    Forget(r.outlines, this);
}

void NSOutlineView::setOutlineTableColumn(std::shared_ptr<NSTableColumn> column) {
    column_ = std::move(column);
}

DictionaryRef NSOutlineView::itemAtRow(std::int64_t row) const {
    // Rows outside the shown ones give no item.
    if (row < 0 || row >= static_cast<std::int64_t>(rows_.size())) {
        return nullptr;
    }
    return rows_[static_cast<std::size_t>(row)].item;
}

int NSOutlineView::levelForItem(const DictionaryRef& item) const {
    const std::int64_t row = rowForItem(item);
    // -1 when the item is not shown, such as under a collapsed parent.
    return row < 0 ? -1 : rows_[static_cast<std::size_t>(row)].level;
}

// Items are compared by identity, not by content; a linear scan returns the first matching row.
std::int64_t NSOutlineView::rowForItem(const DictionaryRef& item) const {
    if (!item) {
        return -1;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].item == item) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::int64_t NSOutlineView::rowAtPoint(NSPoint point) const {
    if (point.y < 0 || point.x < 0 || point.x >= kWidth) {
        return -1;
    }
    const auto row = static_cast<std::int64_t>(point.y / kRowHeight);
    return row < numberOfRowsShown() ? row : -1;
}

// Builds rows depth first: a child's open descendants follow it directly. A child opens only when
// it was open before and the source still calls it expandable; null children are skipped, and the
// next index is still asked for.
void NSOutlineView::AddChildren(const DictionaryRef& item, int level,
                                const std::vector<Dictionary*>& expanded) {
    if (source_ == nullptr) {
        return;
    }
    const std::int64_t count = source_->numberOfChildrenOfItem(*this, item);
    for (std::int64_t i = 0; i < count; ++i) {
        DictionaryRef child = source_->childOfItem(*this, i, item);
        if (!child) {
            continue;
        }
        const bool open = std::find(expanded.begin(), expanded.end(), child.get()) != expanded.end() &&
                          source_->isItemExpandable(*this, child);
        rows_.push_back(Row{child, level, open, {}, {}});
        if (open) {
            AddChildren(child, level + 1, expanded);
        }
    }
}

void NSOutlineView::reloadData() {
    std::vector<Dictionary*> expanded;
    // Open rows are remembered by item pointer, so an item the source returns again stays open.
    for (const Row& row : rows_) {
        if (row.expanded) {
            expanded.push_back(row.item.get());
        }
    }
    rows_.clear();
    AddChildren(nullptr, 0, expanded);
    // The selection is a row index: it stays where it was while that row exists.
    if (selected_ >= numberOfRowsShown()) {
        selected_ = -1;
    }
    drawRows();
}

// Adds the item, and with `children` every expandable descendant, to the open set. A null item
// opens the top level's expandable children, and with `children` the whole tree. An item under a
// collapsed parent is added but shows only once that parent opens.
void NSOutlineView::expandItem(const DictionaryRef& item, bool children) {
    std::vector<Dictionary*> expanded;
    for (const Row& row : rows_) {
        if (row.expanded) {
            expanded.push_back(row.item.get());
        }
    }
    const auto expandBelow = [&](auto&& self, const DictionaryRef& parent) -> void {
        if (source_ == nullptr) {
            return;
        }
        const std::int64_t count = source_->numberOfChildrenOfItem(*this, parent);
        for (std::int64_t i = 0; i < count; ++i) {
            DictionaryRef child = source_->childOfItem(*this, i, parent);
            if (child && source_->isItemExpandable(*this, child)) {
                expanded.push_back(child.get());
                if (children) {
                    self(self, child);
                }
            }
        }
    };
    if (item) {
        expanded.push_back(item.get());
        if (children) {
            expandBelow(expandBelow, item);
        }
    } else {
        expandBelow(expandBelow, nullptr);
    }
    // Unlike reloadData, the selection follows its item; it becomes -1 when that item is no longer
    // shown.
    const DictionaryRef selected = itemAtRow(selected_);
    rows_.clear();
    AddChildren(nullptr, 0, expanded);
    selected_ = rowForItem(selected);
    drawRows();
}

// Clears the canvas and redraws every row through the outline column's one shared data cell, so
// column_ must be set first. Each row keeps the slice of operations its cell drew. Row 3 at level
// 2 gets the frame x 32, y 3 row heights, width kWidth minus 32.
void NSOutlineView::drawRows() {
    canvas().clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        const std::optional<std::string> value =
            source_ != nullptr ? source_->objectValueForTableColumn(*this, *column_, row.item) : std::nullopt;
        row.text = value.value_or("");
        NSCell& cell = column_->dataCell();
        cell.setStringValue(row.text);
        const std::size_t before = canvas().size();
        const NSRect frame{16.0 * row.level, kRowHeight * static_cast<double>(i), kWidth - 16.0 * row.level,
                           kRowHeight};
        cell.drawInteriorWithFrame(frame, *this);
        row.drawn.assign(canvas().begin() + static_cast<std::ptrdiff_t>(before), canvas().end());
    }
}

// The single click comes first, so the double action sees the new selection and the action has
// already run.
void NSOutlineView::doubleClickRow(std::int64_t row) {
    clickRow(row);
    if (double_action_) {
        double_action_();
    }
}

void NSOutlineView::clickRow(std::int64_t row) {
    // A click outside the shown rows clears the selection; the action runs either way.
    selected_ = row >= 0 && row < numberOfRowsShown() ? row : -1;
    drawRows();
    if (action_) {
        action_();
    }
}

// --- toolbar

void NSToolbar::populate() {
    // Rebuilt from the delegate's default identifiers; without a delegate the toolbar is empty.
    items_.clear();
    if (delegate_ == nullptr) {
        return;
    }
    for (const std::string& identifier : delegate_->toolbarDefaultItemIdentifiers(*this)) {
        NSToolbarItemRef item = delegate_->itemForItemIdentifier(*this, identifier, true);
        // A placeholder item has no action, so clicking it returns false.
        items_.push_back(item ? item : std::make_shared<NSToolbarItem>(identifier));
    }
}

NSToolbarItemRef NSToolbar::itemWithIdentifier(std::string_view identifier) const {
    for (const auto& item : items_) {
        if (item->itemIdentifier() == identifier) {
            return item;
        }
    }
    return nullptr;
}

void NSToolbar::validateVisibleItems() {
    if (delegate_ == nullptr) {
        return;
    }
    for (const auto& item : items_) {
        // The delegate decides each item's enabled state afresh on every validation.
        item->enabled = delegate_->validateToolbarItem(*item);
    }
}

bool NSToolbar::clickItem(std::string_view identifier) {
    // Validating first means the click sees the current state, not the one of the last redraw.
    validateVisibleItems();
    const NSToolbarItemRef item = itemWithIdentifier(identifier);
    if (!item || !item->enabled || !item->action) {
        return false;
    }
    item->action();
    return true;
}

// --- windows and the application

NSWindow::NSWindow(std::string name) : name_(std::move(name)) {
    // Registered for the renderers; the destructor takes it out again.
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    r.windows.push_back(this);
}

NSWindow::~NSWindow() {
    NSApplication& app = NSApplication::shared();
    if (app.main_window_ == this) {
        app.main_window_ = nullptr;
    }
    // Runs before the lock below is taken: AllWindows locks the same non-recursive mutex, so
    // holding it here would deadlock.
    for (NSWindow* w : AllWindows()) {
        if (w->sheet_ == this) {
            w->sheet_ = nullptr;
        }
        if (w->parent_ == this) {
            w->parent_ = nullptr;
        }
    }
    Registry& r = Made();
    std::lock_guard<std::mutex> lock(r.mu);
    Forget(r.windows, this);
}

void NSWindow::makeKeyAndOrderFront() {
    visible_ = key_ = true;
    // Only a window without a parent becomes the main window; a sheet does not.
    if (parent_ == nullptr) {
        NSApplication::shared().main_window_ = this;
    }
    StartChosenRenderer();
}

void NSWindow::setToolbar(std::shared_ptr<NSToolbar> toolbar) {
    toolbar_ = std::move(toolbar);
    if (toolbar_) {
        toolbar_->populate();
        toolbar_->validateVisibleItems();
    }
}

void NSWindow::close() {
    // The handler runs while the window still shows; the window stays registered after closing.
    if (will_close_) {
        will_close_();
    }
    visible_ = key_ = false;
}

void NSWindow::update() {
    if (toolbar_) {
        toolbar_->validateVisibleItems();
    }
}

NSApplication& NSApplication::shared() {
    // Never deleted, like the registry.
    static NSApplication& app = *new NSApplication;
    return app;
}

bool NSApplication::beginSheet(NSWindow& sheet, NSWindow& window) {
    // A window holds one sheet; beginning the sheet it already has again succeeds.
    if (window.sheet_ != nullptr && window.sheet_ != &sheet) {
        return false;
    }
    window.sheet_ = &sheet;
    sheet.parent_ = &window;
    sheet.visible_ = true;
    StartChosenRenderer();
    return true;
}

void NSApplication::endSheet(NSWindow& sheet) {
    // The parent's link is cleared only while it still points at this sheet; the sheet's
    // visibility is left as it is.
    if (sheet.parent_ != nullptr && sheet.parent_->sheet_ == &sheet) {
        sheet.parent_->sheet_ = nullptr;
    }
    sheet.parent_ = nullptr;
}

void NSApplication::finishLaunching() {
    StartChosenRenderer();
    if (delegate_ != nullptr) {
        delegate_->applicationDidFinishLaunching();
    }
}

bool NSApplication::reopen(bool hasVisibleWindows) {
    return delegate_ != nullptr && delegate_->applicationShouldHandleReopen(hasVisibleWindows);
}

bool NSApplication::terminate() {
    // A second call succeeds at once, without asking the delegate again.
    if (terminated_) {
        return true;
    }
    if (delegate_ != nullptr && !delegate_->applicationShouldTerminate()) {
        return false;
    }
    terminated_ = true;
    if (delegate_ != nullptr) {
        delegate_->applicationWillTerminate();
    }
    StopChosenRenderer();
    // Quits the loop only while run() is inside it.
    if (runtime::MessageLoop* loop = runtime::MessageLoop::Current(); running_ && loop != nullptr) {
        loop->Quit();
    }
    return true;
}

void NSApplication::run() {
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (loop == nullptr) {
        return;
    }
    running_ = true;
    // Run may return before termination, for example after a nested quit, so the loop is entered
    // again until terminated_ is set.
    while (!terminated_) {
        loop->Run();
    }
    running_ = false;
}

bool NSApplication::sendAction(std::string_view action) {
    // "terminate:" is answered here; every other action goes to the delegate and fails without
    // one.
    if (action == "terminate:") {
        return terminate();
    }
    return delegate_ != nullptr && delegate_->performAction(action);
}

bool NSApplication::hasVisibleWindows() const {
    const std::vector<NSWindow*> windows = AllWindows();
    return std::any_of(windows.begin(), windows.end(), [](const NSWindow* w) { return w->isVisible(); });
}

// --- alerts

namespace {

std::mutex& ResponderMutex() {
    static std::mutex& mu = *new std::mutex;
    return mu;
}

// Alert panels on the stack now: a renderer is not taken down under one of them.
std::atomic<int>& AlertsShown() {
    // Counted around each responder call in NSRunAlertPanel.
    static std::atomic<int>& shown = *new std::atomic<int>(0);
    return shown;
}

AlertResponder& Responder() {
    static AlertResponder& responder = *new AlertResponder;
    return responder;
}

}  // namespace

void SetAlertResponder(AlertResponder responder) {
    std::lock_guard<std::mutex> lock(ResponderMutex());
    Responder() = std::move(responder);
}

int NSRunAlertPanel(std::string_view title, std::string_view message, std::string_view defaultButton,
                    std::string_view alternateButton, std::string_view otherButton) {
    const AlertPanel panel{std::string(title), std::string(message), std::string(defaultButton),
                           std::string(alternateButton), std::string(otherButton)};
    AlertResponder responder;
    // The first pass reads the installed responder; when there is none, the second starts the
    // renderer, which may install one, and reads again. The lock is taken only after starting, per
    // pass.
    for (int pass = 0; pass < 2 && !responder; ++pass) {
        if (pass == 1) {
            StartChosenRenderer();  // the renderer answers from now on
        }
        std::lock_guard<std::mutex> lock(ResponderMutex());
        // Copied out, so the responder runs without the lock and may itself replace the responder.
        responder = Responder();
    }
    if (responder) {
        ++AlertsShown();
        const int answer = responder(panel);
        --AlertsShown();
        return answer;
    }
    // Without any responder the panel is printed to standard error and answered with the default
    // button.
    std::fprintf(stderr, "[alert] %s: %s [%s]\n", panel.title.c_str(), panel.message.c_str(),
                 panel.defaultButton.c_str());
    return NSAlertDefaultReturn;
}

// --- the chosen renderer

namespace {

// The main window as text on standard output whenever what it shows has changed.
class TextPrinter {
  public:
    // Print runs from timer_, so changes appear only on its ticks.
    TextPrinter() : timer_([this] { Print(); }, 200, true) {}

  private:
    void Print() {
        NSWindow* main = NSApplication::shared().mainWindow();
        if (main == nullptr) {
            return;
        }
        NSOutlineView* outline = nullptr;
        // Picks the first registered outline view that no window holds among its controls.
        for (NSOutlineView* o : AllOutlineViews()) {
            bool placed = false;
            for (const NSWindow* w : AllWindows()) {
                for (const auto& [name, view] : w->controls()) {
                    placed = placed || view == o;
                }
            }
            if (!placed) {
                outline = o;
                break;
            }
        }
        const std::string now = RenderWindow(*main, outline);
        // Prints only when the text differs from what was last printed.
        if (now != shown_) {
            shown_ = now;
            std::fputs(now.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    std::string shown_;
    runtime::Timer timer_;
};

struct ChosenRenderer {
    bool started = false;
    std::unique_ptr<TextPrinter> text;
#ifdef PORTAVO_HAVE_QT
    std::unique_ptr<QtRenderer> qt;
#endif
};

ChosenRenderer& Chosen() {
    static ChosenRenderer& chosen = *new ChosenRenderer;
    return chosen;
}

}  // namespace

void StartChosenRenderer() {
    ChosenRenderer& chosen = Chosen();
    // Window-system calls only on the main thread, the one thread of the loop.
    if (chosen.started || !IsMainThread()) {
        return;
    }
    // Set before choosing, so even a choice of no renderer is made only once per process.
    chosen.started = true;
#ifdef PORTAVO_HAVE_QT
    const bool qtBuilt = true;
#else
    const bool qtBuilt = false;
#endif
    const runtime::UiEnvironment environment = runtime::ProcessUiEnvironment(qtBuilt);
    const runtime::UiChoice choice = runtime::ChooseUi(environment);
    if (!choice.notice.empty()) {
        runtime::Notice(choice.notice);
    }
    // PORTAVO_UI=text is the program's own printing (it prints its main window and reads the user's
    // commands); where the choice falls to text otherwise, the window is printed here.
    const char* asked = environment.ui;
    // The printer is made only when text was chosen without PORTAVO_UI being "text".
    if (choice.kind == runtime::UiKind::Text && (asked == nullptr || std::string_view(asked) != "text")) {
        chosen.text = std::make_unique<TextPrinter>();
    }
#ifdef PORTAVO_HAVE_QT
    if (choice.kind == runtime::UiKind::Qt) {
        chosen.qt = std::make_unique<QtRenderer>();
    }
#endif
}

void KeepRendererOff() {
    // Marks the renderer as started, so every later StartChosenRenderer call does nothing.
    Chosen().started = true;
}

void StopChosenRenderer() {
    // Quit from within an alert panel's run (a signal, a line on standard input) leaves the renderer to the
    // end of the process: the panel's box and loop are still on the stack.
    if (!IsMainThread() || AlertsShown() > 0) {
        return;
    }
    // `started` stays true, so a stopped renderer is never started again.
    Chosen().text.reset();
#ifdef PORTAVO_HAVE_QT
    Chosen().qt.reset();
#endif
}

// --- text renderer

namespace {

void RenderControls(std::ostringstream& out, const NSWindow& window, const std::string& indent) {
    for (const auto& [name, view] : window.controls()) {
        // The unnamed-field test comes first; a named field shows its displayed, masked text;
        // controls other than fields and buttons are skipped.
        if (const auto* text = dynamic_cast<const NSTextField*>(view); text != nullptr && name.empty()) {
            out << indent << text->stringValue() << '\n';  // a static text of the interface
        } else if (const auto* field = dynamic_cast<const NSTextField*>(view)) {
            out << indent << name << ": " << field->displayedText()
                << (field->isEnabled() ? "" : " (disabled)") << '\n';
        } else if (const auto* button = dynamic_cast<const NSButton*>(view)) {
            out << indent << '[' << button->title() << "]" << (button->isEnabled() ? "" : " (disabled)")
                << '\n';
        }
    }
}

}  // namespace

// Validates the toolbar first, refreshing every item's enabled state as a side effect. Enabled
// items print in brackets and disabled ones in parentheses; unlabelled items are left out.
std::string RenderWindow(NSWindow& window, NSOutlineView* outline) {
    std::ostringstream out;
    out << "== " << window.title() << " ==\n";
    if (NSToolbar* toolbar = window.toolbar()) {
        toolbar->validateVisibleItems();
        out << "toolbar:";
        for (const auto& item : toolbar->items()) {
            if (item->label.empty()) {
                continue;
            }
            out << (item->enabled ? " [" : " (") << item->label << (item->enabled ? "]" : ")");
        }
        out << '\n';
    }
    if (outline != nullptr) {
        for (std::int64_t i = 0; i < outline->numberOfRowsShown(); ++i) {
            const NSOutlineView::Row& row = outline->rows()[static_cast<std::size_t>(i)];
            // A selected row at level 1 with the image "folder" and red text "Docs" prints as ">
            // ", two spaces, "<folder> Docs  {red}".
            out << (i == outline->selectedRow() ? "> " : "  ") << std::string(2 * row.level, ' ');
            for (const DrawOp& op : row.drawn) {
                if (op.kind == DrawOp::Kind::Image) {
                    out << '<' << op.text << "> ";
                }
            }
            NSColor colour = NSColor::black;
            // The colour of the row's last text operation decides it; a row without text counts as
            // black.
            for (const DrawOp& op : row.drawn) {
                if (op.kind == DrawOp::Kind::Text) {
                    colour = op.colour;
                }
            }
            out << row.text << (colour == NSColor::red ? "  {red}" : "") << '\n';
        }
    }
    RenderControls(out, window, "  ");
    // The attached sheet follows its parent's controls, indented one level deeper.
    if (NSWindow* sheet = window.attachedSheet()) {
        out << "  -- sheet " << sheet->name() << " --\n";
        RenderControls(out, *sheet, "    ");
    }
    return out.str();
}

}  // namespace appkit
