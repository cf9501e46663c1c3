#pragma once
// The headless window model of the Mac utility: application and delegate, windows and sheets, alert panels,
// text fields, buttons, tab views, menus, images by name, outline and table views with their data sources and
// cells, and the toolbar with its delegate and validation. Views have deterministic geometry (rows of 20
// points) and draw onto a recording canvas, so tests and the text renderer read what a user would see.
//
// Everything here runs on the main thread (appkit/main_queue.h hands work to it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/dictionary.h"

namespace appkit {

struct NSPoint {
    double x = 0;
    double y = 0;
};
struct NSSize {
    double width = 0;
    double height = 0;
};
struct NSRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class NSColor { black, white, red };

// An image: a bundle image by name, or one drawn in memory from other images.
class NSImage {
  public:
    NSImage() = default;
    explicit NSImage(NSSize size) : size_(size) {}
    // The bundle's image of that name; none when the bundle has no such image.
    static std::shared_ptr<NSImage> imageNamed(std::string_view name);

    const std::string& name() const { return name_; }
    NSSize size() const { return size_; }
    void setSize(NSSize size) { size_ = size; }
    // What a drawn image shows: the names of the images drawn into it since it was last cleared.
    const std::vector<std::string>& layers() const { return layers_; }

    // Drawing into the image: clearing it whole, then drawing another image at a point with source-over.
    void lockFocus() {}
    void unlockFocus() {}
    void clear() { layers_.clear(); }
    void drawImage(const NSImage& other) { layers_.push_back(other.name_.empty() ? "(drawn)" : other.name_); }

  private:
    std::string name_;
    NSSize size_{};
    std::vector<std::string> layers_;
};
using NSImageRef = std::shared_ptr<NSImage>;

// What a view drew: images at points and texts in rectangles with their colour.
struct DrawOp {
    enum class Kind { Image, Text } kind = Kind::Text;
    NSRect rect{};
    std::string text;  // the text, or the image's name (a drawn image: its layers joined by '+')
    NSColor colour = NSColor::black;  // texts only
};

class NSView {
  public:
    virtual ~NSView() = default;
    // Where the interface puts the view in its window's content: points from the content's top-left corner.
    // A view without a frame (zero size) is placed by the renderer.
    void setFrame(NSRect frame) { frame_ = frame; }
    const NSRect& frame() const { return frame_; }
    bool isFlipped() const { return flipped_; }
    void setFlipped(bool flipped) { flipped_ = flipped; }
    // The canvas of the last draw.
    std::vector<DrawOp>& canvas() { return canvas_; }
    const std::vector<DrawOp>& canvas() const { return canvas_; }
    void compositeImage(const NSImage& image, NSPoint at);
    void drawText(std::string_view text, NSRect rect, NSColor colour);

  private:
    NSRect frame_{};
    bool flipped_ = true;
    std::vector<DrawOp> canvas_;
};

// A cell draws one value with its image; a subclass overrides drawInteriorWithFrame.
class NSCell {
  public:
    virtual ~NSCell() = default;
    void setImage(NSImageRef image) { image_ = std::move(image); }
    const NSImageRef& image() const { return image_; }
    void setStringValue(std::string text) { text_ = std::move(text); }
    const std::string& stringValue() const { return text_; }
    virtual void drawInteriorWithFrame(NSRect frame, NSView& view);

  private:
    NSImageRef image_;
    std::string text_;
};

class NSTableColumn {
  public:
    explicit NSTableColumn(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string& identifier() const { return identifier_; }
    // The column's heading; none: the column has no heading.
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    // Its width in points; 0: it shares the table's width with the others.
    void setWidth(double width) { width_ = width; }
    double width() const { return width_; }
    void setDataCell(std::shared_ptr<NSCell> cell) { cell_ = std::move(cell); }
    NSCell& dataCell() { return *cell_; }

  private:
    std::string identifier_;
    std::string title_;
    double width_ = 0;
    std::shared_ptr<NSCell> cell_ = std::make_shared<NSCell>();
};

// --- menus
// -----------------------------------------------------------------------------------------------------

struct NSMenu;
struct NSMenuItem {
    std::string title;
    std::string action;  // the selector's name, sent along the responder chain; empty for a separator
    std::string keyEquivalent;
    bool separator = false;
    std::shared_ptr<NSMenu> submenu{};  // the menu the item opens (the main menu's items)
    static NSMenuItem separatorItem() { return NSMenuItem{{}, {}, {}, true}; }
};

struct NSMenu {
    std::string title;
    std::vector<NSMenuItem> items;
    void addItem(NSMenuItem item) { items.push_back(std::move(item)); }
    void addItemWithTitle(std::string itemTitle) {
        items.push_back(NSMenuItem{std::move(itemTitle), {}, {}});
    }
    // Removes the item at `index`; nothing when there is none.
    void removeItemAtIndex(int index);
    int numberOfItems() const { return static_cast<int>(items.size()); }
};

// --- events
// ----------------------------------------------------------------------------------------------------

struct NSEvent {
    enum class Type { LeftMouseDown, RightMouseDown, KeyDown, Other } type = Type::Other;
    NSPoint locationInWindow{};
};

// --- controls
// --------------------------------------------------------------------------------------------------

class NSTextField : public NSView {
  public:
    explicit NSTextField(bool secure = false) : secure_(secure) {}
    // A static text of the interface: a field the user cannot edit, showing `text`.
    static std::shared_ptr<NSTextField> labelWithString(std::string text);
    void setStringValue(std::string text) { text_ = std::move(text); }
    const std::string& stringValue() const { return text_; }
    bool isSecure() const { return secure_; }
    // What the window shows: bullets for a secure field.
    std::string displayedText() const;
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }
    // A field that is not editable shows its text as static text (a label or a message).
    void setEditable(bool editable) { editable_ = editable; }
    bool isEditable() const { return editable_; }
    // The delegate's text-change notification, sent after each edit by the user.
    void setTextDidChange(std::function<void(NSTextField&)> changed) { changed_ = std::move(changed); }
    // A user's edit: the field takes `text` (only when enabled and editable) and the delegate hears of it.
    void typeText(std::string text);

  private:
    bool secure_;
    bool enabled_ = true;
    bool editable_ = true;
    std::string text_;
    std::function<void(NSTextField&)> changed_;
};

// Radio cells, each with a tag and the action it sends; one of them is selected.
class NSMatrix : public NSView {
  public:
    void addCell(int tag, std::function<void()> action, std::string title = {});
    // The cells' tags and titles, in order.
    std::vector<std::pair<int, std::string>> cellTitles() const;
    // Selects the cell of `tag` without sending its action; false when there is none.
    bool selectCellWithTag(int tag);
    int selectedTag() const { return selected_; }
    // A user's click on the cell of `tag`: selects it and sends its action.
    void clickCellWithTag(int tag);

  private:
    struct Cell {
        int tag = 0;
        std::function<void()> action;
        std::string title;
    };
    std::vector<Cell> cells_;
    int selected_ = -1;
};

class NSButton : public NSView {
  public:
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isEnabled() const { return enabled_; }
    // A user's click: the action runs when the button is enabled; false when it is not.
    bool performClick();

  private:
    std::string title_;
    std::function<void()> action_;
    bool enabled_ = true;
};

class NSBox : public NSView {
  public:
    void setHidden(bool hidden) { hidden_ = hidden; }
    bool isHidden() const { return hidden_; }

  private:
    bool hidden_ = false;
};

class NSTabView : public NSView {
  public:
    void addTabViewItem(std::string label) { labels_.push_back(std::move(label)); }
    // Removes the tab at `index`; nothing when there is none.
    void removeTabViewItemAtIndex(std::size_t index);
    std::size_t numberOfTabViewItems() const { return labels_.size(); }
    const std::vector<std::string>& labels() const { return labels_; }

  private:
    std::vector<std::string> labels_;
};

// --- outline and table views
// ----------------------------------------------------------------------------------

class NSOutlineView;
class NSTableView;

// The questions an outline view asks of its data source. A null item is the root.
class NSOutlineViewDataSource {
  public:
    virtual ~NSOutlineViewDataSource() = default;
    virtual std::int64_t numberOfChildrenOfItem(NSOutlineView& view, const DictionaryRef& item) = 0;
    virtual DictionaryRef childOfItem(NSOutlineView& view, std::int64_t index, const DictionaryRef& item) = 0;
    virtual bool isItemExpandable(NSOutlineView& view, const DictionaryRef& item) = 0;
    virtual std::optional<std::string> objectValueForTableColumn(NSOutlineView& view, NSTableColumn& column,
                                                                 const DictionaryRef& item) = 0;
};

class NSTableViewDataSource {
  public:
    virtual ~NSTableViewDataSource() = default;
    virtual std::int64_t numberOfRowsInTableView(NSTableView& view) = 0;
    virtual std::string objectValueForTableColumn(NSTableView& view, const NSTableColumn& column,
                                                  std::int64_t row) = 0;
};

class NSTableView : public NSView {
  public:
    static constexpr double kRowHeight = 20;
    static constexpr double kWidth = 480;

    void setDataSource(NSTableViewDataSource* source) { source_ = source; }
    void addTableColumn(std::shared_ptr<NSTableColumn> column) { columns_.push_back(std::move(column)); }
    std::vector<std::shared_ptr<NSTableColumn>>& tableColumns() { return columns_; }
    NSTableColumn* tableColumnWithIdentifier(std::string_view identifier);

    // Asks the data source again for every row and cell.
    virtual void reloadData();
    std::int64_t numberOfRows() const { return static_cast<std::int64_t>(cells_.size()); }
    // The cell texts of the last reload, one vector per row in column order.
    const std::vector<std::vector<std::string>>& cells() const { return cells_; }

    std::int64_t selectedRow() const { return selected_; }
    void selectRow(std::int64_t row);
    void deselectAll() { selected_ = -1; }
    // The row under a point of the view, -1 when none.
    std::int64_t rowAtPoint(NSPoint point) const;
    NSPoint convertPointFromWindow(NSPoint point) const { return point; }
    virtual std::optional<NSMenu> menuForEvent(const NSEvent& event);

  protected:
    std::int64_t selected_ = -1;

  private:
    NSTableViewDataSource* source_ = nullptr;
    std::vector<std::shared_ptr<NSTableColumn>> columns_;
    std::vector<std::vector<std::string>> cells_;
};

class NSOutlineView : public NSTableView {
  public:
    NSOutlineView();
    ~NSOutlineView() override;
    NSOutlineView(const NSOutlineView&) = delete;
    NSOutlineView& operator=(const NSOutlineView&) = delete;

    struct Row {
        DictionaryRef item;
        int level = 0;
        bool expanded = false;
        std::string text;           // the value the data source gave for the outline column
        std::vector<DrawOp> drawn;  // what the cell drew for the row
    };

    void setDataSource(NSOutlineViewDataSource* source) { source_ = source; }
    void setOutlineTableColumn(std::shared_ptr<NSTableColumn> column);
    NSTableColumn& outlineTableColumn() { return *column_; }

    // Rebuilds the rows from the data source, keeping expanded items expanded and the selected row index
    // when they are still there, then draws every row.
    void reloadData() override;
    // Expands `item` (null: the root) and, with `children`, all items below it; then draws again.
    void expandItem(const DictionaryRef& item, bool children);

    const std::vector<Row>& rows() const { return rows_; }
    DictionaryRef itemAtRow(std::int64_t row) const;
    // The level of `item` among the rows, -1 when it is not shown (or null).
    int levelForItem(const DictionaryRef& item) const;
    std::int64_t rowForItem(const DictionaryRef& item) const;
    std::int64_t numberOfRowsShown() const { return static_cast<std::int64_t>(rows_.size()); }
    std::int64_t rowAtPoint(NSPoint point) const;
    // Draws every row through the column's data cell (the data source sets the cell's image per row).
    void drawRows();

    // The user's click on a row: selects it (or nothing for a row beyond the last) and sends the action.
    void clickRow(std::int64_t row);
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setDoubleAction(std::function<void()> action) { double_action_ = std::move(action); }
    // The user's double click on a row: the click, then the double action.
    void doubleClickRow(std::int64_t row);

  private:
    void AddChildren(const DictionaryRef& item, int level, const std::vector<Dictionary*>& expanded);

    NSOutlineViewDataSource* source_ = nullptr;
    std::shared_ptr<NSTableColumn> column_ = std::make_shared<NSTableColumn>("");
    std::vector<Row> rows_;
    std::function<void()> action_;
    std::function<void()> double_action_;
};

// --- toolbar
// ---------------------------------------------------------------------------------------------------

class NSToolbarItem {
  public:
    explicit NSToolbarItem(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string& itemIdentifier() const { return identifier_; }
    std::string label, paletteLabel, toolTip;
    NSImageRef image;
    std::shared_ptr<NSView> view;
    NSSize minSize{}, maxSize{};
    std::function<void()> action;  // the target's action method
    std::optional<NSMenuItem> menuFormRepresentation;
    bool enabled = true;

  private:
    std::string identifier_;
};
using NSToolbarItemRef = std::shared_ptr<NSToolbarItem>;

class NSToolbar;
class NSToolbarDelegate {
  public:
    virtual ~NSToolbarDelegate() = default;
    virtual NSToolbarItemRef itemForItemIdentifier(NSToolbar& toolbar, const std::string& identifier,
                                                   bool willBeInserted) = 0;
    virtual std::vector<std::string> toolbarAllowedItemIdentifiers(NSToolbar& toolbar) = 0;
    virtual std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar& toolbar) = 0;
    virtual bool validateToolbarItem(const NSToolbarItem& item) = 0;
};

class NSToolbar {
  public:
    enum class DisplayMode { IconAndLabel, IconOnly, LabelOnly };
    explicit NSToolbar(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string& identifier() const { return identifier_; }
    void setDelegate(NSToolbarDelegate* delegate) { delegate_ = delegate; }
    void setAllowsUserCustomization(bool allow) { customizable_ = allow; }
    bool allowsUserCustomization() const { return customizable_; }
    void setAutosavesConfiguration(bool save) { autosaves_ = save; }
    bool autosavesConfiguration() const { return autosaves_; }
    void setDisplayMode(DisplayMode mode) { mode_ = mode; }
    DisplayMode displayMode() const { return mode_; }

    // The items of the default set, asked of the delegate when the toolbar is attached to a window (an
    // identifier the delegate answers with nothing gets an empty item of its own).
    void populate();
    const std::vector<NSToolbarItemRef>& items() const { return items_; }
    NSToolbarItemRef itemWithIdentifier(std::string_view identifier) const;
    // Asks the delegate to validate every item; the answers enable or disable them.
    void validateVisibleItems();
    // A user's click on the item of `identifier`: runs its action when it is enabled; false otherwise.
    bool clickItem(std::string_view identifier);

  private:
    std::string identifier_;
    NSToolbarDelegate* delegate_ = nullptr;
    bool customizable_ = false;
    bool autosaves_ = true;
    DisplayMode mode_ = DisplayMode::IconAndLabel;
    std::vector<NSToolbarItemRef> items_;
};

// --- windows
// ---------------------------------------------------------------------------------------------------

class NSWindow {
  public:
    explicit NSWindow(std::string name = {});
    ~NSWindow();
    NSWindow(const NSWindow&) = delete;
    NSWindow& operator=(const NSWindow&) = delete;
    const std::string& name() const { return name_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::string& title() const { return title_; }
    // The size of the window's content as the interface lays it out (its controls placed by their frames);
    // none (zero): the renderer sizes the window to what it shows.
    void setContentSize(NSSize size) { content_size_ = size; }
    NSSize contentSize() const { return content_size_; }
    void setToolbar(std::shared_ptr<NSToolbar> toolbar);
    NSToolbar* toolbar() const { return toolbar_.get(); }
    bool isVisible() const { return visible_; }
    bool isKeyWindow() const { return key_; }
    // Shows the window and makes it key; a window that is not a sheet becomes the application's main window.
    void makeKeyAndOrderFront();
    void orderOut() { visible_ = key_ = false; }
    // Closing a window hides it; its delegate hears of it.
    void close();
    void setWillClose(std::function<void()> willClose) { will_close_ = std::move(willClose); }
    NSWindow* attachedSheet() const { return sheet_; }
    // The window this one is attached to as a sheet; none once the sheet has ended.
    NSWindow* sheetParent() const { return parent_; }
    // Named controls of the window, for the text renderer and tests.
    void addControl(std::string name, NSView* view) { controls_.emplace_back(std::move(name), view); }
    void addControl(std::string name, NSView* view, NSRect frame) {
        view->setFrame(frame);
        addControl(std::move(name), view);
    }
    // A static text of the interface at `frame`, kept by the window (unnamed: nothing changes it).
    void addStaticText(std::string text, NSRect frame) {
        std::shared_ptr<NSTextField> label = NSTextField::labelWithString(std::move(text));
        addControl({}, label.get(), frame);
        owned_.push_back(std::move(label));
    }
    const std::vector<std::pair<std::string, NSView*>>& controls() const { return controls_; }
    // Updating the window validates its toolbar's items.
    void update();

  private:
    friend class NSApplication;
    std::string name_;
    std::string title_;
    NSSize content_size_{};
    std::shared_ptr<NSToolbar> toolbar_;
    bool visible_ = false;
    bool key_ = false;
    NSWindow* sheet_ = nullptr;
    NSWindow* parent_ = nullptr;
    std::function<void()> will_close_;
    std::vector<std::pair<std::string, NSView*>> controls_;
    std::vector<std::shared_ptr<NSView>> owned_;
};

// The application: its sheets and its life cycle. The delegate's calls are the application controller's.
class NSApplicationDelegate {
  public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
    virtual bool applicationShouldTerminate() = 0;
    virtual void applicationWillTerminate() = 0;
    // An action of a menu item that no object before the delegate in the responder chain answers: the
    // delegate performs the selector `action` and answers true, or false when it has no such method.
    virtual bool performAction(std::string_view action) {
        (void)action;
        return false;
    }
};

class NSApplication {
  public:
    static NSApplication& shared();
    void setDelegate(NSApplicationDelegate* delegate) { delegate_ = delegate; }
    NSApplicationDelegate* delegate() const { return delegate_; }

    // Shows `sheet` attached to `window`; a window carries one sheet at a time, a second one waits its turn
    // in a real system and is refused here (false).
    bool beginSheet(NSWindow& sheet, NSWindow& window);
    void endSheet(NSWindow& sheet);

    // The platform's side of the life cycle: launching finished, a Dock click, and quit (asks the delegate,
    // then tells it that the application terminates; answers whether it did).
    void finishLaunching();
    bool reopen(bool hasVisibleWindows);
    // A Dock click, with whether a window is visible now.
    bool reopen() { return reopen(hasVisibleWindows()); }
    bool terminate();
    bool terminated() const { return terminated_; }
    // Runs the main thread's loop (runtime::MessageLoop::Current()) until the application terminates.
    void run();
    // The window last made key that is not a sheet; none before one is.
    NSWindow* mainWindow() const { return main_window_; }
    bool hasVisibleWindows() const;
    NSMenu& mainMenu() { return main_menu_; }
    // A menu item's action, sent along the responder chain: "terminate:" is the application's own (quit);
    // any other goes to the delegate. False when nobody performs it.
    bool sendAction(std::string_view action);

  private:
    friend class NSWindow;
    NSApplicationDelegate* delegate_ = nullptr;
    NSWindow* main_window_ = nullptr;
    NSMenu main_menu_;
    bool terminated_ = false;
    bool running_ = false;
};

// --- alerts
// ----------------------------------------------------------------------------------------------------

inline constexpr int NSAlertDefaultReturn = 1;
inline constexpr int NSAlertAlternateReturn = 0;
inline constexpr int NSAlertOtherReturn = -1;

struct AlertPanel {
    std::string title;
    std::string message;
    std::string defaultButton;
    std::string alternateButton;
    std::string otherButton;
};

// Who answers alert panels: the user (the text backend) or a test's script. Without one, the default button
// answers and the panel is written to standard error.
using AlertResponder = std::function<int(const AlertPanel&)>;
void SetAlertResponder(AlertResponder responder);

// Shows a modal alert and answers the button pressed. Runs on the main thread.
int NSRunAlertPanel(std::string_view title, std::string_view message, std::string_view defaultButton,
                    std::string_view alternateButton = {}, std::string_view otherButton = {});

// --- what the renderers show
// ------------------------------------------------------------------------------------------

// Every window and every outline view that exists, in the order they were made. The interface's placement:
// a window shows the controls it names; an outline view that no window names is the content of the
// application's main window.
std::vector<NSWindow*> AllWindows();
std::vector<NSOutlineView*> AllOutlineViews();
// What keeps a window from being shown as the interface lays it out, or empty when nothing does: a sheet of
// no size (it would come down as a sliver), or, in a window of a content size, a control of no size or one
// that reaches out of the content (where the user could not see it, or not whole). Renderers refuse such a
// window; tests walk the program's windows with it.
std::string ShowFault(const NSWindow& window);

// The renderer PORTAVO_UI chooses (runtime/ui_choice.h) starts at the application's first use of the window
// system (a window made key, a sheet, an alert panel, launching finished) on the main thread, and ends when
// the application terminates. Only the Qt renderer is started here: without it the windows stay headless
// (the program prints them itself when it wants text).
void StartChosenRenderer();
void StopChosenRenderer();
// For a program that shows its windows itself (a front end on a terminal): from now on no renderer starts.
void KeepRendererOff();

// --- text renderer
// ---------------------------------------------------------------------------------------------

// The window as text: its title, the toolbar's items (enabled ones marked), the outline's rows with their
// icons and colours, the named controls, and an attached sheet below it.
std::string RenderWindow(NSWindow& window, NSOutlineView* outline = nullptr);

}  // namespace appkit
