/*
 * Mirrors the model's windows, tool bars, menus, controls and outline views as Qt widgets.
 * Impl::Sync runs through the session callback or QtRenderer::Sync. It drops widgets whose model
 * objects are gone, then syncs each window (parents before sheets), and each window syncs its tool
 * bar, menu bar, controls and trees. Widget input never changes the model directly: each signal
 * posts a closure with PostToMain, which first checks by pointer comparison that the model object
 * still exists. Impl keeps widgets in maps keyed by model pointers, with trees held apart from
 * windows so that they survive a move between windows. Alert answers modal panels by running the
 * message loop until a button is clicked.
 */
#include "appkit/qt_renderer.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appkit/main_queue.h"
#include "qtui/session.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/trace.h"

namespace appkit {

namespace {

QString Q(const std::string& s) {
    // The explicit length keeps any embedded NUL bytes.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor ColourOf(NSColor c) {
    // black, and any value not listed, ends as Qt::black.
    switch (c) {
        case NSColor::white:
            return Qt::white;
        case NSColor::red:
            return Qt::red;
        case NSColor::black:
            break;
    }
    return Qt::black;
}

// Whether what the window system still names is part of the model now. Pointers are only compared: what
// they named may be gone by the time the input comes up.
bool WindowAlive(const NSWindow* window) {
    const std::vector<NSWindow*> all = AllWindows();
    return std::find(all.begin(), all.end(), window) != all.end();
}

bool OutlineAlive(const NSOutlineView* outline) {
    // Same pointer-only check as WindowAlive, against the model's outline views.
    const std::vector<NSOutlineView*> all = AllOutlineViews();
    return std::find(all.begin(), all.end(), outline) != all.end();
}

bool ControlAlive(const NSView* control) {
    // A control counts only while some window lists it in controls(); an outline shown only as
    // main content is not found here.
    for (const NSWindow* w : AllWindows()) {
        for (const auto& [name, view] : w->controls()) {
            if (view == control) {
                return true;
            }
        }
    }
    return false;
}

// The row that shows `item` now; -1 when none does.
std::int64_t RowOf(const NSOutlineView& outline, const Dictionary* item) {
    const auto& rows = outline.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].item.get() == item) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

// The picture a row's cell drew: an image by name, or one drawn from others (the last layer is on top).
std::string RowImage(const NSOutlineView::Row& row) {
    // The first Image op decides. A combined name keeps its part after the last '+': "base+badge"
    // gives "badge".
    for (const DrawOp& op : row.drawn) {
        if (op.kind == DrawOp::Kind::Image) {
            const std::size_t plus = op.text.rfind('+');
            return plus == std::string::npos ? op.text : op.text.substr(plus + 1);
        }
    }
    return {};
}

NSColor RowColour(const NSOutlineView::Row& row) {
    NSColor colour = NSColor::black;
    // The last Text op's colour wins; a row with no text op is black.
    for (const DrawOp& op : row.drawn) {
        if (op.kind == DrawOp::Kind::Text) {
            colour = op.colour;
        }
    }
    return colour;
}

// A top-level window of the model: closing by the user is asked of the model. A desktop here has no Dock to
// bring a closed main window back from: closing the main window quits the application, as desktop programs
// end with their last window.
class ModelWindow : public QWidget {
  public:
    // window_ may outlive the model window it names; it is only used after WindowAlive confirms
    // it.
    explicit ModelWindow(NSWindow* window) : window_(window) {}

  protected:
    void closeEvent(QCloseEvent* e) override {
        // Qt never closes the widget itself; the next Sync hides it if the model window became
        // invisible.
        e->ignore();
        NSWindow* window = window_;
        PostToMain([window] {
            if (!WindowAlive(window)) {
                return;
            }
            // Whether the window is main is read before close(), which may change the main window.
            const bool main = NSApplication::shared().mainWindow() == window;
            window->close();
            // Quits only if the model really hid the window, so a model that refuses the close
            // keeps the application running.
            if (main && !window->isVisible()) {
                NSApplication::shared().terminate();
            }
        });
    }

  private:
    NSWindow* window_;
};

struct OutlineWidget {
    QPointer<QTreeWidget> tree;
    // The (item, level) pairs the tree was last built from. `items` runs parallel by index, so
    // ItemAt can map a tree item back to the model's item.
    std::vector<std::pair<const Dictionary*, int>> structure;
    std::vector<QTreeWidgetItem*> items;
    bool afterDouble = false;  // the release that ends a double click was already given
};

// The model's item of the row at a point of the tree's viewport; none off the rows.
const Dictionary* ItemAt(const OutlineWidget& v, QPoint point) {
    // itemAt gives null off the rows. The index is read only when the item was found and still
    // lies within `structure`.
    QTreeWidgetItem* at = v.tree->itemAt(point);
    const auto it = std::find(v.items.begin(), v.items.end(), at);
    const auto index = static_cast<std::size_t>(it - v.items.begin());
    return at != nullptr && it != v.items.end() && index < v.structure.size() ? v.structure[index].first
                                                                              : nullptr;
}

struct ToolbarButton {
    std::string identifier;
    // The tool bar owns the action; this only points at it.
    QAction* action = nullptr;
};

// The menu of the model in a Qt menu: each item's action goes along the responder chain when chosen.
void FillMenu(QMenu& into, const NSMenu& menu) {
    // Recurses into submenus; separators and submenu titles get no action. Each leaf's triggered
    // signal posts its selector to the main thread. A key equivalent "s" becomes Ctrl+S.
    for (const NSMenuItem& item : menu.items) {
        if (item.separator) {
            into.addSeparator();
            continue;
        }
        if (item.submenu) {
            FillMenu(*into.addMenu(Q(item.title)), *item.submenu);
            continue;
        }
        QAction* action = into.addAction(Q(item.title));
        action->setObjectName(Q(item.action));
        if (!item.keyEquivalent.empty()) {
            action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + Q(item.keyEquivalent).toUpper()));
        }
        const std::string selector = item.action;
        // With the action as the context object, the connection ends when the action is deleted.
        QObject::connect(action, &QAction::triggered, action, [selector] {
            PostToMain([selector] { NSApplication::shared().sendAction(selector); });
        });
    }
}

// What a menu shows, to tell whether it changed since it was last made.
std::string MenuSignature(const NSMenu& menu) {
    std::string out;
    for (const NSMenuItem& item : menu.items) {
        // Fields are split by \x1f, items are ended by \x1e, and submenus are wrapped in braces.
        // SyncMenuBar rebuilds the bar only when this string differs from the last one shown.
        out += item.title + '\x1f' + item.action + '\x1f' + item.keyEquivalent + (item.separator ? "-" : "");
        if (item.submenu) {
            out += '{' + MenuSignature(*item.submenu) + '}';
        }
        out += '\x1e';
    }
    return out;
}

QRect RectOf(const NSRect& frame) {
    // Fractions are truncated toward zero; the frame is used as the widget's geometry within the
    // content.
    return QRect(static_cast<int>(frame.x), static_cast<int>(frame.y), static_cast<int>(frame.width),
                 static_cast<int>(frame.height));
}

struct WindowWidgets {
    QPointer<ModelWindow> window;
    QToolBar* toolbar = nullptr;
    QMenuBar* menuBar = nullptr;
    // Signature of the menu last built into this window's bar; empty while the window is not main.
    std::string menuShown;
    bool laidOut = false;  // the interface places the controls by their frames
    QWidget* content = nullptr;
    std::vector<ToolbarButton> buttons;
    std::vector<const NSView*> shown;  // the content's views in order, as last laid out
    // QPointer reads null once a widget has been deleted elsewhere, so a dead widget is never
    // touched.
    std::map<const NSView*, QPointer<QWidget>> controls;
    // The sheet parent last applied, so the window is reparented only on a change.
    const NSWindow* parent = nullptr;
    bool refused = false;  // this showing of the window was refused (appkit::ShowFault)
};

}  // namespace

// A QObject so that it can filter mouse events on the trees' viewports.
struct QtRenderer::Impl : public QObject {
    std::unique_ptr<qtui::Session> session;
    std::map<const NSWindow*, WindowWidgets> windows;
    std::map<const NSOutlineView*, OutlineWidget> outlines;
    QPointer<QMessageBox> alert;
    // Set while Sync runs; a Sync entered from inside it, for example through Alert, returns at
    // once.
    bool syncing = false;
    // The user's edits posted to the model and not yet run there, by field; shared with the posted calls,
    // which may outlive the renderer.
    std::shared_ptr<std::map<const NSTextField*, int>> pendingEdits =
        std::make_shared<std::map<const NSTextField*, int>>();

    // Looks the icon up through the session by name.
    const QIcon& Icon(const std::string& name) { return session->Icon(name); }

    int Alert(const AlertPanel& panel);
    void Sync();
    void SyncWindow(NSWindow& model, WindowWidgets& view, const std::vector<NSOutlineView*>& content);
    void SyncToolbar(NSWindow& model, WindowWidgets& view);
    void SyncMenuBar(WindowWidgets& view, bool main);
    void SyncContent(NSWindow& model, WindowWidgets& view, const std::vector<NSOutlineView*>& outlinesShown);
    QWidget* MakeControl(NSView& control);
    void SyncControl(const NSView& control, QWidget& widget);
    QTreeWidget& OutlineTree(NSOutlineView& outline);
    void SyncOutline(NSOutlineView& outline, OutlineWidget& view);
    void ShowContextMenu(OutlineWidget& v, NSOutlineView* model, const QMouseEvent& e);
    bool eventFilter(QObject* object, QEvent* event) override;
};

int QtRenderer::Impl::Alert(const AlertPanel& panel) {
    // Off the main thread, the panel runs on the main thread while this thread blocks; the default
    // answer remains if none is given.
    if (!IsMainThread()) {
        int answer = NSAlertDefaultReturn;
        PerformOnMainAndWait([&] { answer = Alert(panel); });
        return answer;
    }
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    QMessageBox box;
    box.setWindowTitle(Q(panel.title));
    box.setText(Q(panel.message));
    box.setIcon(QMessageBox::Warning);
    std::vector<std::pair<QAbstractButton*, int>> answers;
    QPushButton* defaultButton = box.addButton(Q(panel.defaultButton), QMessageBox::AcceptRole);
    answers.emplace_back(defaultButton, NSAlertDefaultReturn);
    box.setDefaultButton(defaultButton);
    // Escape falls to the default button unless an alternate exists.
    QAbstractButton* escape = defaultButton;
    if (!panel.alternateButton.empty()) {
        escape = box.addButton(Q(panel.alternateButton), QMessageBox::RejectRole);
        answers.emplace_back(escape, NSAlertAlternateReturn);
    }
    if (!panel.otherButton.empty()) {
        answers.emplace_back(box.addButton(Q(panel.otherButton), QMessageBox::DestructiveRole),
                             NSAlertOtherReturn);
    }
    // Escape is the alternate button (a panel's "Cancel" side), or the only one.
    box.setEscapeButton(escape);
    box.setWindowModality(Qt::ApplicationModal);
    std::optional<int> answer;
    // A click records the button's answer and quits one Run, so the loop below checks again.
    QObject::connect(&box, &QMessageBox::buttonClicked, &box, [&](QAbstractButton* b) {
        for (const auto& [button, value] : answers) {
            if (button == b) {
                answer = value;
            }
        }
        if (loop != nullptr) {
            loop->Quit();
        }
    });
    // Kept so ShownAlert can reach the box while it is open.
    alert = &box;
    box.open();
    // Brings the widgets up to date with the model while the modal box is shown.
    Sync();
    // Runs until a button answers, or until there is no loop or the application has terminated.
    while (!answer && loop != nullptr && !NSApplication::shared().terminated()) {
        loop->Run();
    }
    alert = nullptr;
    box.hide();
    // With no answer, the panel counts as having chosen its default button.
    return answer.value_or(NSAlertDefaultReturn);
}

void QtRenderer::Impl::Sync() {
    if (syncing) {
        return;
    }
    syncing = true;
    struct Done {
        bool& flag;
        // Clears the flag on every way out of Sync, exceptions included.
        ~Done() { flag = false; }
    } done{syncing};

    const std::vector<NSWindow*> all = AllWindows();
    const std::vector<NSOutlineView*> allOutlines = AllOutlineViews();
    for (auto it = outlines.begin(); it != outlines.end();) {
        if (std::find(allOutlines.begin(), allOutlines.end(), it->first) == allOutlines.end()) {
            // Deleting a tree also takes it out of whatever window holds it; windows' QPointers to
            // it then read null.
            delete it->second.tree.data();
            it = outlines.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = windows.begin(); it != windows.end();) {
        if (std::find(all.begin(), all.end(), it->first) == all.end()) {
            // The trees it showed live on, for another window to take.
            for (auto& [outline, v] : outlines) {
                // Trees are taken out first, because deleting the window deletes its children.
                if (v.tree != nullptr && v.tree->window() == it->second.window) {
                    v.tree->setParent(nullptr);
                }
            }
            delete it->second.window.data();
            it = windows.erase(it);
        } else {
            ++it;
        }
    }
    // Outline views that no window names are the main window's content.
    std::set<const NSView*> placed;
    for (const NSWindow* w : all) {
        for (const auto& [name, view] : w->controls()) {
            placed.insert(view);
        }
    }
    std::vector<NSOutlineView*> unplaced;
    for (NSOutlineView* o : allOutlines) {
        if (placed.count(o) == 0) {
            unplaced.push_back(o);
        }
    }
    const NSWindow* main = NSApplication::shared().mainWindow();
    // Parents before their sheets, so that a sheet finds its parent's window.
    std::vector<NSWindow*> order = all;
    // The comparator puts windows without a sheet parent before sheets; stable_sort keeps the
    // model's order within each group.
    std::stable_sort(order.begin(), order.end(), [](const NSWindow* a, const NSWindow* b) {
        return a->sheetParent() == nullptr && b->sheetParent() != nullptr;
    });
    for (NSWindow* w : order) {
        // windows[w] adds empty widgets on first sight, and SyncWindow builds them. Only the main
        // window receives the unplaced outlines; with no main window they are shown nowhere.
        SyncWindow(*w, windows[w], w == main ? unplaced : std::vector<NSOutlineView*>{});
    }
}

void QtRenderer::Impl::SyncWindow(NSWindow& model, WindowWidgets& view,
                                  const std::vector<NSOutlineView*>& content) {
    // Built once per model window: a hidden menu bar, a tool bar with 32-pixel icons, and a
    // content widget.
    if (view.window == nullptr) {
        auto* window = new ModelWindow(&model);
        window->setObjectName(Q(model.name()));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        view.menuBar = new QMenuBar(window);
        view.menuBar->setNativeMenuBar(false);
        view.menuBar->hide();
        layout->setMenuBar(view.menuBar);
        view.toolbar = new QToolBar(window);
        view.toolbar->setMovable(false);
        view.toolbar->setIconSize(QSize(32, 32));
        layout->addWidget(view.toolbar);
        view.content = new QWidget(window);
        const NSSize size = model.contentSize();
        // Both sizes positive means fixed layout: controls at their frames. Otherwise the content
        // gets a vertical layout with 8-pixel margins and a default size of NSTableView::kWidth+40
        // by 420.
        view.laidOut = size.width > 0 && size.height > 0;
        if (view.laidOut) {
            // The interface's layout: the content as large as it says, each control at its frame.
            view.content->setFixedSize(static_cast<int>(size.width), static_cast<int>(size.height));
            layout->addWidget(view.content);
            // The window takes its layout's size and the user cannot resize it.
            layout->setSizeConstraint(QLayout::SetFixedSize);
        } else {
            auto* inner = new QVBoxLayout(view.content);
            inner->setContentsMargins(8, 8, 8, 8);
            layout->addWidget(view.content, 1);
            window->resize(static_cast<int>(NSTableView::kWidth) + 40, 420);
        }
        view.window = window;
    }
    ModelWindow& window = *view.window;

    // A sheet sits on its parent's window and holds it until it ends.
    const NSWindow* parent = model.sheetParent();
    if (parent != view.parent) {
        view.parent = parent;
        // A parent without widgets yet, or one no longer present, makes the window a top-level
        // one.
        const auto p = parent != nullptr ? windows.find(parent) : windows.end();
        const bool wasVisible = window.isVisible();
        if (p != windows.end() && p->second.window != nullptr) {
            // A sheet has no close box: its own buttons end it.
            window.setParent(p->second.window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
            window.setWindowModality(Qt::WindowModal);
        } else {
            window.setParent(nullptr, Qt::Window);
            window.setWindowModality(Qt::NonModal);
        }
        if (wasVisible) {
            window.hide();  // shown again below, with its new frame
        }
    }
    // An empty title falls back to the window's name; the title is set only when it differs.
    const QString title = Q(model.title().empty() ? model.name() : model.title());
    if (window.windowTitle() != title) {
        window.setWindowTitle(title);
    }
    SyncToolbar(model, view);
    SyncMenuBar(view, &model == NSApplication::shared().mainWindow());
    SyncContent(model, view, content);

    const bool wanted = model.isVisible();
    if (!wanted) {
        // Hiding the window clears the refusal, so a later showing is checked and reported again.
        view.refused = false;
    }
    if (wanted && !window.isVisible()) {
        // A window the user could not see, or not whole, is refused, loudly.
        if (const std::string fault = ShowFault(model); !fault.empty()) {
            // Reports once per showing, not on every Sync that finds the same fault.
            if (!std::exchange(view.refused, true)) {
                const std::string text = "the window " + model.name() + " cannot be shown: " + fault;
                runtime::Notice(text);
                DebugLog(text);
            }
            return;
        }
        // A sheet comes down from under its parent's tool bar, centred on it, and leaves the parent's
        // tree in sight below it.
        if (const auto p = parent != nullptr ? windows.find(parent) : windows.end();
            p != windows.end() && p->second.window != nullptr) {
            QWidget& under = *p->second.window;
            window.adjustSize();
            const QPoint origin = under.mapToGlobal(QPoint(0, 0));
            // The sheet's top sits just under the parent's tool bar when that is visible.
            // Horizontally it is centred and kept from reaching past the parent's left edge: a
            // parent 600 wide and a sheet 400 wide give an offset of 100.
            const int top = p->second.toolbar->isVisible() ? p->second.toolbar->geometry().bottom() + 1 : 0;
            window.move(origin.x() + std::max(0, (under.width() - window.width()) / 2), origin.y() + top);
        }
        window.show();
        // Only the key window is raised and given focus.
        if (model.isKeyWindow()) {
            window.raise();
            window.activateWindow();
        }
    } else if (!wanted && window.isVisible()) {
        window.hide();
    }
}

void QtRenderer::Impl::SyncMenuBar(WindowWidgets& view, bool main) {
    // The application's main menu sits in its main window: a desktop here has no menu bar of its own.
    const NSMenu& menu = NSApplication::shared().mainMenu();
    // A non-main window's signature is empty, so a window that stops being main has its bar
    // cleared once and then left alone.
    const std::string shown = main ? MenuSignature(menu) : std::string();
    if (shown == view.menuShown) {
        return;
    }
    view.menuShown = shown;
    view.menuBar->clear();
    for (const NSMenuItem& item : main ? menu.items : std::vector<NSMenuItem>{}) {
        // Only top-level items with submenus become menus; top-level leaf items are not shown in
        // the bar.
        if (item.submenu) {
            FillMenu(*view.menuBar->addMenu(Q(item.title)), *item.submenu);
        }
    }
    // A bar with no menus is hidden.
    view.menuBar->setVisible(!view.menuBar->actions().isEmpty());
}

void QtRenderer::Impl::SyncToolbar(NSWindow& model, WindowWidgets& view) {
    NSToolbar* toolbar = model.toolbar();
    view.toolbar->setVisible(toolbar != nullptr);
    if (toolbar == nullptr) {
        return;
    }
    // The platform asks the delegate whenever it updates the window.
    toolbar->validateVisibleItems();
    // An item without a label, image or action (an identifier the delegate has no prototype for) is left out.
    std::vector<NSToolbarItemRef> shown;
    for (const NSToolbarItemRef& item : toolbar->items()) {
        if (!item->label.empty() || item->image != nullptr || item->action) {
            shown.push_back(item);
        }
    }
    // Actions are rebuilt only when the identifiers differ in count or order; otherwise the
    // existing actions are updated in place below.
    bool same = shown.size() == view.buttons.size();
    for (std::size_t i = 0; same && i < shown.size(); ++i) {
        same = shown[i]->itemIdentifier() == view.buttons[i].identifier;
    }
    if (!same) {
        view.toolbar->clear();
        view.buttons.clear();
        for (const NSToolbarItemRef& item : shown) {
            const std::string identifier = item->itemIdentifier();
            QAction* action = view.toolbar->addAction(Q(item->label));
            action->setObjectName(Q(identifier));
            NSWindow* window = &model;
            // A click posts the identifier; it is dropped if the window or its tool bar is gone by
            // the time it runs.
            QObject::connect(action, &QAction::triggered, action, [window, identifier] {
                PostToMain([window, identifier] {
                    if (WindowAlive(window) && window->toolbar() != nullptr) {
                        window->toolbar()->clickItem(identifier);
                    }
                });
            });
            view.buttons.push_back({identifier, action});
        }
    }
    switch (toolbar->displayMode()) {
        case NSToolbar::DisplayMode::IconOnly:
            view.toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
            break;
        case NSToolbar::DisplayMode::LabelOnly:
            view.toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
            break;
        case NSToolbar::DisplayMode::IconAndLabel:
            view.toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            break;
    }
    // `shown` and `buttons` match one to one here, having just been compared or rebuilt.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const NSToolbarItem& item = *shown[i];
        QAction& action = *view.buttons[i].action;
        action.setText(Q(item.label));
        action.setToolTip(Q(item.toolTip));
        action.setIcon(item.image != nullptr ? Icon(item.image->name()) : QIcon());
        action.setEnabled(item.enabled);
    }
}

// Creates the tree on first request, with no parent; SyncContent places it in a window, and Sync
// or the destructor deletes it.
QTreeWidget& QtRenderer::Impl::OutlineTree(NSOutlineView& outline) {
    OutlineWidget& v = outlines[&outline];
    if (v.tree == nullptr) {
        auto* tree = new QTreeWidget();
        tree->setHeaderHidden(true);
        tree->setColumnCount(1);
        tree->setUniformRowHeights(true);
        tree->setExpandsOnDoubleClick(false);
        tree->setRootIsDecorated(true);
        tree->setIconSize(QSize(16, 16));
        // Mouse input on the viewport goes through eventFilter, so the model, not the widget,
        // handles clicks.
        tree->viewport()->installEventFilter(this);
        // Clears structure and items as well, so that SyncOutline builds the rows anew.
        v = OutlineWidget{};
        v.tree = tree;
    }
    return *v.tree;
}

QWidget* QtRenderer::Impl::MakeControl(NSView& control) {
    // The first matching test decides the widget kind, and SyncControl later tells the kinds apart
    // by the widget's type.
    if (auto* outline = dynamic_cast<NSOutlineView*>(&control); outline != nullptr) {
        return &OutlineTree(*outline);
    }
    if (auto* field = dynamic_cast<NSTextField*>(&control); field != nullptr && !field->isEditable()) {
        auto* label = new QLabel();
        // A message of more than one line wraps in its frame; a user may copy what it says.
        label->setWordWrap(field->frame().height > 24);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    }
    if (auto* table = dynamic_cast<NSTableView*>(&control); table != nullptr) {
        auto* grid = new QTableWidget();
        grid->setSelectionBehavior(QAbstractItemView::SelectRows);
        grid->setSelectionMode(QAbstractItemView::SingleSelection);
        grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
        grid->verticalHeader()->hide();
        grid->horizontalHeader()->setStretchLastSection(true);
        // A click asks the model to select the row; SyncControl then shows the model's selection.
        QObject::connect(grid, &QTableWidget::cellClicked, grid, [table](int row, int) {
            PostToMain([table, row] {
                if (ControlAlive(table)) {
                    table->selectRow(row);
                }
            });
        });
        return grid;
    }
    if (auto* matrix = dynamic_cast<NSMatrix*>(&control); matrix != nullptr) {
        auto* cells = new QWidget();
        auto* layout = new QVBoxLayout(cells);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* group = new QButtonGroup(cells);
        for (const auto& [tag, title] : matrix->cellTitles()) {
            auto* radio = new QRadioButton(Q(title), cells);
            // The tag is stored on the radio button so that SyncControl can compare it with
            // selectedTag().
            radio->setProperty("tag", tag);
            group->addButton(radio);
            layout->addWidget(radio);
            const int cell = tag;
            QObject::connect(radio, &QRadioButton::clicked, radio, [matrix, cell] {
                PostToMain([matrix, cell] {
                    if (ControlAlive(matrix)) {
                        matrix->clickCellWithTag(cell);
                    }
                });
            });
        }
        return cells;
    }
    if (dynamic_cast<NSTabView*>(&control) != nullptr) {
        return new QTabWidget();
    }
    if (auto* field = dynamic_cast<NSTextField*>(&control); field != nullptr) {
        auto* line = new QLineEdit();
        // Counts edits typed but not yet applied, per field. The count goes up here and down when
        // the posted call runs; the shared map outlives the renderer if such calls are still
        // pending.
        std::shared_ptr<std::map<const NSTextField*, int>> pending = pendingEdits;
        QObject::connect(line, &QLineEdit::textEdited, line, [field, pending](const QString& text) {
            ++(*pending)[field];
            const std::string typed = text.toStdString();
            PostToMain([field, pending, typed] {
                if (ControlAlive(field)) {
                    field->typeText(typed);
                }
                --(*pending)[field];
            });
        });
        return line;
    }
    if (auto* button = dynamic_cast<NSButton*>(&control); button != nullptr) {
        auto* push = new QPushButton();
        QObject::connect(push, &QPushButton::clicked, push, [button] {
            PostToMain([button] {
                if (ControlAlive(button)) {
                    button->performClick();
                }
            });
        });
        return push;
    }
    return nullptr;  // the model's other views have no widget here
}

// Model values are copied into the widget made by MakeControl, and text is written only when it
// differs.
void QtRenderer::Impl::SyncControl(const NSView& control, QWidget& widget) {
    if (auto* label = dynamic_cast<QLabel*>(&widget); label != nullptr) {
        const auto& field = static_cast<const NSTextField&>(control);
        if (label->text() != Q(field.stringValue())) {
            label->setText(Q(field.stringValue()));
        }
        label->setEnabled(field.isEnabled());
    } else if (auto* grid = dynamic_cast<QTableWidget*>(&widget); grid != nullptr) {
        auto& table = const_cast<NSTableView&>(static_cast<const NSTableView&>(control));
        // Signals are blocked while the model's state is written in, so connected slots never see
        // these changes.
        const QSignalBlocker quiet(grid);
        const auto& columns = table.tableColumns();
        // Headers and widths are applied when the column count changes; a width of 0 or less keeps
        // Qt's width.
        if (grid->columnCount() != static_cast<int>(columns.size())) {
            grid->setColumnCount(static_cast<int>(columns.size()));
            QStringList titles;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                titles << Q(columns[c]->title());
                if (columns[c]->width() > 0) {
                    grid->setColumnWidth(static_cast<int>(c), static_cast<int>(columns[c]->width()));
                }
            }
            grid->setHorizontalHeaderLabels(titles);
        }
        const auto& cells = table.cells();
        if (grid->rowCount() != static_cast<int>(cells.size())) {
            grid->setRowCount(static_cast<int>(cells.size()));
        }
        for (std::size_t r = 0; r < cells.size(); ++r) {
            // Cells beyond the table's column count are not shown.
            for (std::size_t c = 0; c < cells[r].size() && c < columns.size(); ++c) {
                const auto row = static_cast<int>(r);
                const auto col = static_cast<int>(c);
                if (grid->item(row, col) == nullptr) {
                    grid->setItem(row, col, new QTableWidgetItem());
                }
                if (grid->item(row, col)->text() != Q(cells[r][c])) {
                    grid->item(row, col)->setText(Q(cells[r][c]));
                }
            }
        }
        const std::int64_t selected = table.selectedRow();
        // A negative or out-of-range selection clears the grid's selection.
        if (selected >= 0 && selected < grid->rowCount()) {
            if (grid->currentRow() != static_cast<int>(selected) || grid->selectedItems().isEmpty()) {
                grid->selectRow(static_cast<int>(selected));
            }
        } else if (!grid->selectedItems().isEmpty()) {
            grid->clearSelection();
        }
    } else if (const auto* matrix = dynamic_cast<const NSMatrix*>(&control); matrix != nullptr) {
        for (QRadioButton* radio : widget.findChildren<QRadioButton*>()) {
            const bool on = radio->property("tag").toInt() == matrix->selectedTag();
            if (radio->isChecked() != on) {
                radio->setChecked(on);
            }
        }
    } else if (auto* tabs = dynamic_cast<QTabWidget*>(&widget); tabs != nullptr) {
        const auto& labels = static_cast<const NSTabView&>(control).labels();
        bool same = tabs->count() == static_cast<int>(labels.size());
        for (int i = 0; same && i < tabs->count(); ++i) {
            same = tabs->tabText(i) == Q(labels[static_cast<std::size_t>(i)]);
        }
        if (!same) {
            while (tabs->count() > 0) {
                QWidget* page = tabs->widget(0);
                tabs->removeTab(0);
                // Tab pages are empty widgets deleted with their tabs; controls stand on the
                // content widget, not on the pages.
                delete page;
            }
            for (const std::string& tab : labels) {
                tabs->addTab(new QWidget(), Q(tab));
            }
        }
    } else if (const auto* field = dynamic_cast<const NSTextField*>(&control); field != nullptr) {
        auto& line = static_cast<QLineEdit&>(widget);
        line.setEchoMode(field->isSecure() ? QLineEdit::Password : QLineEdit::Normal);
        line.setEnabled(field->isEnabled());
        // While the user's typing is on its way to the model, the field shows what was typed.
        if ((*pendingEdits)[field] <= 0 && line.text() != Q(field->stringValue())) {
            line.setText(Q(field->stringValue()));
        }
    } else if (const auto* button = dynamic_cast<const NSButton*>(&control); button != nullptr) {
        auto& push = static_cast<QPushButton&>(widget);
        push.setText(Q(button->title()));
        push.setEnabled(button->isEnabled());
    }
}

void QtRenderer::Impl::SyncContent(NSWindow& model, WindowWidgets& view,
                                   const std::vector<NSOutlineView*>& outlinesShown) {
    // The window's named controls come first, then, for the main window, the unplaced outlines
    // with an empty name.
    std::vector<std::pair<std::string, NSView*>> wanted = model.controls();
    for (NSOutlineView* o : outlinesShown) {
        wanted.emplace_back(std::string(), o);
    }
    std::vector<const NSView*> order;
    for (const auto& [name, v] : wanted) {
        order.push_back(v);
    }
    // The content has no layout in fixed layout, and the cast then gives null. takeAt removes only
    // layout items; the widgets stay.
    auto* layout = static_cast<QVBoxLayout*>(view.content->layout());
    if (order != view.shown) {
        while (QLayoutItem* item = layout != nullptr ? layout->takeAt(0) : nullptr) {
            delete item;
        }
        std::map<const NSView*, QPointer<QWidget>> kept;
        for (const auto& [name, v] : wanted) {
            QWidget* w = nullptr;
            // Widgets are reused by model pointer, and new ones are made only for views not shown
            // before.
            if (const auto it = view.controls.find(v); it != view.controls.end() && it->second != nullptr) {
                w = it->second;
            } else {
                w = MakeControl(*v);
            }
            if (w == nullptr) {
                continue;
            }
            w->setParent(view.content);
            w->setObjectName(Q(name));
            if (view.laidOut) {
                w->setGeometry(RectOf(v->frame()));
            } else {
                // Trees get stretch 1 and other controls 0, so the trees take the spare height.
                layout->addWidget(w, dynamic_cast<NSOutlineView*>(v) != nullptr ? 1 : 0);
            }
            w->show();
            kept[v] = w;
        }
        for (auto& [v, w] : view.controls) {
            // Trees are not deleted here: the outlines map holds them, and Sync deletes them when
            // their outline goes.
            if (kept.count(v) == 0 && w != nullptr && dynamic_cast<QTreeWidget*>(w.data()) == nullptr) {
                delete w.data();
            }
        }
        // A tab view is the ground that its page's controls stand on.
        for (auto& [v, w] : kept) {
            if (dynamic_cast<const NSTabView*>(v) != nullptr && w != nullptr) {
                // Lowered below its siblings, so the controls drawn over its area stay visible and
                // clickable.
                w->lower();
            }
        }
        view.controls = std::move(kept);
        view.shown = std::move(order);
    }
    for (auto& [v, w] : view.controls) {
        if (w == nullptr) {
            continue;
        }
        if (const auto* outline = dynamic_cast<const NSOutlineView*>(v); outline != nullptr) {
            // The entry already exists, since MakeControl made the tree through OutlineTree.
            SyncOutline(*const_cast<NSOutlineView*>(outline), outlines[outline]);
        } else {
            SyncControl(*v, *w);
        }
    }
}

void QtRenderer::Impl::SyncOutline(NSOutlineView& outline, OutlineWidget& view) {
    QTreeWidget& tree = *view.tree;
    const auto& rows = outline.rows();
    std::vector<std::pair<const Dictionary*, int>> structure;
    for (const NSOutlineView::Row& row : rows) {
        structure.emplace_back(row.item.get(), row.level);
    }
    const QSignalBlocker quiet(&tree);
    // Items are rebuilt only when the sequence of (item, level) pairs changes; text, icon, colour,
    // expansion and selection are updated every time.
    if (structure != view.structure) {
        tree.clear();
        view.items.clear();
        std::vector<QTreeWidgetItem*> parents;  // the last item of each level above
        for (const NSOutlineView::Row& row : rows) {
            // A negative level counts as 0. `parents` is cut to `level` entries; the row becomes a
            // child of the last one when exactly that many remain, or top-level otherwise. Levels
            // 0,1,1,0 give r0 at top, r1 and r2 under r0, and r3 at top. A level 2 right after a
            // level 0 goes to the top.
            const auto level = static_cast<std::size_t>(std::max(0, row.level));
            parents.resize(std::min(parents.size(), level));
            QTreeWidgetItem* item = parents.empty() || parents.size() < level
                                        ? new QTreeWidgetItem(&tree)
                                        : new QTreeWidgetItem(parents.back());
            parents.push_back(item);
            view.items.push_back(item);
        }
        view.structure = std::move(structure);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const NSOutlineView::Row& row = rows[i];
        QTreeWidgetItem* item = view.items[i];
        if (item->text(0) != Q(row.text)) {
            item->setText(0, Q(row.text));
        }
        const std::string image = RowImage(row);
        item->setIcon(0, image.empty() ? QIcon() : Icon(image));
        const QColor colour = ColourOf(RowColour(row));
        if (item->foreground(0).color() != colour) {
            item->setForeground(0, colour);
        }
    }
    // Parents first, so that a child's expansion shows once its parent is open.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        QTreeWidgetItem* item = view.items[i];
        // Only an item with children can show as expanded.
        const bool open = rows[i].expanded && item->childCount() > 0;
        if (item->isExpanded() != open) {
            item->setExpanded(open);
        }
    }
    const std::int64_t selected = outline.selectedRow();
    QTreeWidgetItem* current = selected >= 0 && selected < static_cast<std::int64_t>(view.items.size())
                                   ? view.items[static_cast<std::size_t>(selected)]
                                   : nullptr;
    if (current == nullptr) {
        tree.clearSelection();
        tree.setCurrentItem(nullptr);
    } else if (tree.currentItem() != current || !current->isSelected()) {
        tree.setCurrentItem(current);
    }
}

void QtRenderer::Impl::ShowContextMenu(OutlineWidget& v, NSOutlineView* model, const QMouseEvent& e) {
    // The item is captured now, because the rows may change before the posted call runs.
    const Dictionary* item = ItemAt(v, e.position().toPoint());
    const QPoint global = e.globalPosition().toPoint();
    QPointer<QTreeWidget> tree = v.tree;
    // The model answers the event with its menu (or none) at the row's place in the view; the menu pops up
    // where the user clicked, and its choice goes along the responder chain.
    PostToMain([model, item, global, tree] {
        if (!OutlineAlive(model) || tree == nullptr) {
            return;
        }
        const std::int64_t row = item != nullptr ? RowOf(*model, item) : -1;
        // The model gets a right click at x 1, halfway down the item's row: row 3 gives y = 3.5 ×
        // kRowHeight. No row gives y = -1.
        const double y = row < 0 ? -1 : (static_cast<double>(row) + 0.5) * NSTableView::kRowHeight;
        const std::optional<NSMenu> menu =
            model->menuForEvent(NSEvent{NSEvent::Type::RightMouseDown, NSPoint{1, y}});
        if (!menu || menu->items.empty()) {
            return;
        }
        // The menu is parented to the tree and deletes itself when closed.
        auto* popup = new QMenu(tree);
        popup->setObjectName(QStringLiteral("contextMenu"));
        popup->setAttribute(Qt::WA_DeleteOnClose);
        FillMenu(*popup, *menu);
        popup->popup(global);
    });
}

bool QtRenderer::Impl::eventFilter(QObject* object, QEvent* event) {
    const QEvent::Type type = event->type();
    // Only presses, releases and double clicks are looked at; every other event passes on.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick) {
        return false;
    }
    for (auto& [outline, v] : outlines) {
        if (v.tree == nullptr || v.tree->viewport() != object) {
            continue;
        }
        auto& e = *static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonPress && e.button() == Qt::RightButton) {
            ShowContextMenu(v, const_cast<NSOutlineView*>(outline), e);
            return true;
        }
        if (type == QEvent::MouseButtonPress) {
            // The release of a press that follows is a click of its own again.
            v.afterDouble = false;
            // Presses are consumed, so QTreeWidget never selects or expands on its own.
            return true;  // the model selects, not the widget
        }
        // Releases of other buttons are consumed without any action.
        if (e.button() != Qt::LeftButton) {
            return true;
        }
        // The row's item, compared when the click comes up: a point off the rows is a click on no row.
        const Dictionary* item = ItemAt(v, e.position().toPoint());
        auto* model = const_cast<NSOutlineView*>(outline);
        if (type == QEvent::MouseButtonDblClick) {
            v.afterDouble = true;
            PostToMain([model, item] {
                if (OutlineAlive(model)) {
                    model->doubleClickRow(item != nullptr ? RowOf(*model, item) : -1);
                }
            });
        } else if (!std::exchange(v.afterDouble, false)) {
            PostToMain([model, item] {
                if (OutlineAlive(model)) {
                    model->clickRow(item != nullptr ? RowOf(*model, item) : -1);
                }
            });
        }
        return true;
    }
    return false;
}

QtRenderer::QtRenderer() : impl_(std::make_unique<Impl>()) {
    // Both callbacks hold the raw Impl pointer, so the destructor removes them before Impl goes.
    impl_->session = std::make_unique<qtui::Session>([impl = impl_.get()] { impl->Sync(); });
    SetAlertResponder([impl = impl_.get()](const AlertPanel& panel) { return impl->Alert(panel); });
}

// A tree inside a window deleted here is deleted with it; its QPointer then reads null, and
// deleting null does nothing.
QtRenderer::~QtRenderer() {
    SetAlertResponder(nullptr);
    impl_->session->Uninstall();
    for (auto& [window, v] : impl_->windows) {
        delete v.window.data();
    }
    impl_->windows.clear();
    for (auto& [outline, v] : impl_->outlines) {
        delete v.tree.data();
    }
    impl_->outlines.clear();
    impl_->session.reset();
}

void QtRenderer::Sync() {
    impl_->Sync();
}

QWidget* QtRenderer::WindowOf(const NSWindow& window) const {
    const auto it = impl_->windows.find(&window);
    return it != impl_->windows.end() ? it->second.window.data() : nullptr;
}

QTreeWidget* QtRenderer::OutlineOf(const NSOutlineView& outline) const {
    const auto it = impl_->outlines.find(&outline);
    return it != impl_->outlines.end() ? it->second.tree.data() : nullptr;
}

QToolButton* QtRenderer::ToolbarButtonOf(const NSWindow& window, std::string_view identifier) const {
    const auto it = impl_->windows.find(&window);
    if (it == impl_->windows.end()) {
        return nullptr;
    }
    for (const ToolbarButton& b : it->second.buttons) {
        if (b.identifier == identifier) {
            // Null if the action's widget is not a QToolButton.
            return dynamic_cast<QToolButton*>(it->second.toolbar->widgetForAction(b.action));
        }
    }
    return nullptr;
}

QWidget* QtRenderer::ControlOf(const NSView& control) const {
    for (const auto& [window, v] : impl_->windows) {
        // The first window whose controls list the view answers.
        if (const auto it = v.controls.find(&control); it != v.controls.end()) {
            return it->second.data();
        }
    }
    return nullptr;
}

QMessageBox* QtRenderer::ShownAlert() const {
    return impl_->alert.data();
}

}  // namespace appkit
