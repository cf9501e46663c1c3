/*
 * Mirrors the library's model of forms, controls, menus, popups and tray icons into Qt widgets,
 * and sends the user's input back to that model. Impl is the UiHost. Its Sync walks every form,
 * makes or reuses one View per control, places the children as the library aligns them, copies the
 * model's state into each widget, and deletes the widgets of controls that are gone; then it does
 * the same for popup menus and tray icons. Input goes the other way. The event filter and the
 * widgets' signals never change the model themselves: they post closures to the model's message
 * loop, and each closure first checks, by comparing pointers, that its control, node, menu item or
 * popup still exists. Message boxes and modal forms wait by running that loop until they are
 * answered.
 */
#include "vcl/qt_backend.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "../internal.h"
#include "qtui/session.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "vcl/forms.h"
#include "vcl/input.h"
#include "vcl/std_controls.h"
#include "vcl/tray.h"
#include "vcl/tree_view.h"

namespace vcl {

namespace {

// Item data of the tree rows.
constexpr int kNodeRole = Qt::UserRole + 1;        // the model's node (compared, never followed)
// Set on every tree item whenever the tree has an OnCustomDrawItem handler. TreeDelegate then
// stops Qt from drawing its own selection highlight.
constexpr int kOwnColoursRole = Qt::UserRole + 2;  // the colours come from the program's drawing
constexpr int kExtraTextRole = Qt::UserRole + 3;   // what the program drew after the label
constexpr int kExtraForeRole = Qt::UserRole + 4;
constexpr int kExtraBackRole = Qt::UserRole + 5;
// SyncTree compares the name stored here, so a row's icon is set again only when its picture's
// name changes.
constexpr int kImageNameRole = Qt::UserRole + 6;  // the picture the row shows, by name

// The length is passed along with the data, so the whole string is converted, including any zero
// bytes inside it.
QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QStringList TextsOf(const TStrings& strings) {
    QStringList texts;
    for (const std::string& s : strings.Items()) {
        texts << Q(s);
    }
    return texts;
}

// A TColor holds red in its low byte, green in the next and blue in the third; anything above
// these is ignored. For example, 0x00FF8000 gives red 0, green 128, blue 255.
QColor ColorOf(TColor c) {
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                  static_cast<int>((c >> 16) & 0xFF));
}

// Runs `call` on the model's loop after everything posted before it, as the program's own handlers run.
void PostToModel(std::function<void()> call) {
    // With no current loop, the call is dropped and nothing runs. Otherwise the call runs later,
    // through Guarded.
    if (runtime::MessageLoop* loop = runtime::MessageLoop::Current(); loop != nullptr) {
        loop->Post([call = std::move(call)] { Guarded(call); });
    }
}

// Whether an object the window system still names is part of the model now. Pointers are only compared:
// what they named may be gone by the time the input comes up.
bool Holds(const TWinControl& parent, const TControl* control) {
    // A depth-first search through the children and, for windowed children, their own children in
    // turn.
    for (const TControl* child : parent.Controls()) {
        if (child == control) {
            return true;
        }
        if (const auto* w = dynamic_cast<const TWinControl*>(child); w != nullptr && Holds(*w, control)) {
            return true;
        }
    }
    return false;
}

// Every form counts as alive, as does anything under one. The cost grows with the number of
// controls on all forms, and it is paid for each posted input.
bool ControlAlive(const TControl* control) {
    for (TForm* form : detail::AllForms()) {
        if (form == control || Holds(*form, control)) {
            return true;
        }
    }
    return false;
}

// Walks the nodes in GetNext order. A node that is collapsed away still counts, since visibility
// is checked separately.
bool NodeAlive(const TTreeView& tree, const TTreeNode* node) {
    for (const TTreeNode* n = tree.GetFirstNode(); n != nullptr; n = n->GetNext()) {
        if (n == node) {
            return true;
        }
    }
    return false;
}

// Matches only the items below `root`, at any depth; `root` itself never matches.
bool ItemUnder(const TMenuItem& root, const TMenuItem* item) {
    for (int i = 0; i < root.Count(); ++i) {
        const TMenuItem* sub = root.Items(i);
        if (sub == item || ItemUnder(*sub, item)) {
            return true;
        }
    }
    return false;
}

// Looks only at the components each form owns directly. The visitor gets the form, the root item
// to walk, and the popup, which is null for a main menu.
template <class Visit>
void ForEachMenu(Visit visit) {
    for (TForm* form : detail::AllForms()) {
        for (std::size_t i = 0; i < form->ComponentCount(); ++i) {
            TComponent* c = form->Components(i);
            if (auto* main = dynamic_cast<TMainMenu*>(c); main != nullptr) {
                visit(*form, &main->Items, nullptr);
            } else if (auto* popup = dynamic_cast<TPopupMenu*>(c); popup != nullptr) {
                visit(*form, &popup->Items, popup);
            }
        }
    }
}

bool MenuItemAlive(const TMenuItem* item) {
    bool alive = false;
    ForEachMenu([&](TForm&, TMenuItem* root, TPopupMenu*) { alive = alive || ItemUnder(*root, item); });
    return alive;
}

bool PopupAlive(const TPopupMenu* popup) {
    bool alive = false;
    ForEachMenu([&](TForm&, TMenuItem*, TPopupMenu* p) { alive = alive || p == popup; });
    return alive;
}

// The model's key of a key press: its virtual-key number and the character it types (0: none).
struct ModelKey {
    // The virtual-key number, the typed character (0 when nothing is typed) and the Shift, Ctrl
    // and Alt state.
    WORD key = 0;
    char character = 0;
    TShiftState shift = 0;
};

// Returns no value for a key the model has no name for, such as a function key, an accented letter
// or a bare modifier. The caller then leaves that key to Qt.
std::optional<ModelKey> KeyOf(const QKeyEvent& e) {
    ModelKey k;
    const Qt::KeyboardModifiers m = e.modifiers();
    // Only Shift, Ctrl and Alt are carried; other modifiers, such as the keypad flag, are dropped
    // here.
    k.shift = ((m & Qt::ShiftModifier) != 0 ? TShiftState{ssShift} : 0) |
              ((m & Qt::ControlModifier) != 0 ? TShiftState{ssCtrl} : 0) |
              ((m & Qt::AltModifier) != 0 ? TShiftState{ssAlt} : 0);
    // The keys that type no printable character.
    static const struct {
        int qt;
        WORD key;
        char character;
    } named[] = {
        {Qt::Key_Backspace, VK_BACK, '\b'}, {Qt::Key_Tab, VK_TAB, 0},       {Qt::Key_Return, VK_RETURN, 0},
        {Qt::Key_Enter, VK_RETURN, 0},      {Qt::Key_Escape, VK_ESCAPE, 0}, {Qt::Key_End, VK_END, 0},
        {Qt::Key_Home, VK_HOME, 0},         {Qt::Key_Left, VK_LEFT, 0},     {Qt::Key_Up, VK_UP, 0},
        {Qt::Key_Right, VK_RIGHT, 0},       {Qt::Key_Down, VK_DOWN, 0},     {Qt::Key_Delete, VK_DELETE, 0},
    };
    // The table is checked first, so Backspace gets its '\b' character and Return gets VK_RETURN
    // with no character, whatever text Qt attached to them.
    for (const auto& n : named) {
        if (e.key() == n.qt) {
            k.key = n.key;
            k.character = n.character;
            return k;
        }
    }
    // A letter with Ctrl or Alt types no character, but it is still the letter's key (Ctrl+A, Ctrl+Z).
    if ((k.shift & (ssCtrl | ssAlt)) != 0 && e.key() >= Qt::Key_A && e.key() <= Qt::Key_Z) {
        // Qt's codes for the letters A to Z equal their upper-case ASCII codes, so the cast yields
        // the virtual key directly. With Ctrl+C, for example, the key is 'C' and the character is
        // 0.
        k.key = static_cast<WORD>(e.key());
        return k;
    }
    const QString text = e.text();
    // Only one printable ASCII character, 0x20 to 0x7E, is accepted; anything longer or outside
    // that range gets no key.
    if (text.size() != 1 || text[0].unicode() < 0x20 || text[0].unicode() > 0x7E) {
        return std::nullopt;
    }
    const char c = static_cast<char>(text[0].unicode());
    // With Ctrl or Alt held, the key stays but the character is cleared, so nothing is typed.
    k.character = (k.shift & (ssCtrl | ssAlt)) != 0 ? 0 : c;
    // A lower-case letter maps to the upper-case virtual key: 'q' gives 'Q'. Digits, upper-case
    // letters and other punctuation keep their ASCII code as the key, so '5' gives 0x35.
    if (c >= 'a' && c <= 'z') {
        k.key = static_cast<WORD>(c - 'a' + 'A');
    } else if (c == '.') {
        // The same '.' character maps to two virtual keys, depending on whether it came from the
        // keypad.
        k.key = (e.modifiers() & Qt::KeypadModifier) != 0 ? VK_DECIMAL : VK_OEM_PERIOD;
    } else {
        k.key = static_cast<WORD>(c);
    }
    return k;
}

// A caption on lines that fit the width, broken between words; lines the program broke stay as they are.
QString Wrapped(const QString& text, const QFontMetrics& metrics, int width) {
    // Each line the program broke is wrapped on its own, greedily. With a width of 50, "Add" at 25
    // and "Add server" at 70, the result is "Add\nserver". A single word wider than the width
    // stays whole on its own line, and an empty line stays empty.
    QStringList out;
    for (const QString& line : text.split('\n')) {
        QString current;
        for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
            const QString longer = current.isEmpty() ? word : current + ' ' + word;
            if (!current.isEmpty() && metrics.horizontalAdvance(longer) > width) {
                out << current;
                current = word;
            } else {
                current = longer;
            }
        }
        out << current;
    }
    return out.join('\n');
}

// Anything other than the right or middle button counts as the left button, including the NoButton
// that move events carry.
TMouseButton ButtonOf(Qt::MouseButton b) {
    return b == Qt::RightButton    ? TMouseButton::mbRight
           : b == Qt::MiddleButton ? TMouseButton::mbMiddle
                                   : TMouseButton::mbLeft;
}

// ---- widgets with the window system's own behaviour held back

// A top-level window of a form: closing, minimising, moving and resizing by the user are asked of the model.
class FormWindow : public QWidget {
  public:
    // Closing never deletes the window; only the backend deletes it.
    explicit FormWindow(HWND wnd) : wnd_(wnd) { setAttribute(Qt::WA_DeleteOnClose, false); }
    // `client` holds the form's controls and is placed below the menu bar. `bar` becomes null once
    // the bar is deleted.
    QWidget* client = nullptr;
    QPointer<QMenuBar> bar;

  protected:
    // The window stays open. The model gets SC_CLOSE and decides for itself whether the form
    // closes.
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        PostMessage(wnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    // A key that no control of the window took. Esc closes a modal window as its close box does: where no
    // window manager draws a close box, a dialog without buttons has no other way out.
    void keyPressEvent(QKeyEvent* e) override {
        // Only a bare Esc counts. Whether the form is modal is checked when the post runs, against
        // the form found by its handle at that time.
        if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
            const HWND wnd = wnd_;
            PostToModel([wnd] {
                if (TForm* form = FindForm(wnd); form != nullptr && form->IsModal()) {
                    form->Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
                }
            });
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void changeEvent(QEvent* e) override {
        // Only minimising by the user is reported. A showMinimized from SyncForm is not
        // spontaneous, so it does not echo back to the model.
        if (e->type() == QEvent::WindowStateChange && e->spontaneous() && isMinimized()) {
            PostMessage(wnd_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        }
        QWidget::changeEvent(e);
    }
    void moveEvent(QMoveEvent* e) override {
        // As with minimising, only the user's moves are reported; a move made by SyncForm's own
        // move() call is not spontaneous.
        if (e->spontaneous()) {
            Placed();
        }
        QWidget::moveEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override {
        if (e->spontaneous()) {
            Placed();
        }
        QWidget::resizeEvent(e);
    }

  private:
    // Sends the window's whole place. A form that has gone by the time the post runs is not found
    // by its handle, and nothing happens.
    void Placed() {
        const QRect r(pos(), size());
        const HWND wnd = wnd_;
        PostToModel([wnd, r] {
            if (TForm* form = FindForm(wnd); form != nullptr) {
                form->SetBounds(r.x(), r.y(), r.width(), r.height());
            }
        });
    }
    // A handle rather than a form pointer, so that posts reach a form only through FindForm.
    HWND wnd_;
};

// Tree rows in the colours the program's drawing chose, with what it drew after a label.
class TreeDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        // Only items marked by SyncTree lose the selected state, and only for this painting; the
        // item itself stays selected.
        if (index.data(kOwnColoursRole).toBool()) {
            // The program's colours show the selection themselves.
            o.state &= ~QStyle::State_Selected;
        }
        QStyledItemDelegate::paint(painter, o, index);
        const QString extra = index.data(kExtraTextRole).toString();
        if (extra.isEmpty()) {
            return;
        }
        QStyleOptionViewItem text(o);
        initStyleOption(&text, index);
        // The extra text starts just after the label: the row's left edge, plus the icon's width,
        // plus 8, plus the label's width. With left 20, an icon of 16 and a label of 60, it starts
        // at 104.
        const int x =
            o.rect.left() + o.decorationSize.width() + 8 + text.fontMetrics.horizontalAdvance(text.text);
        // The box is as wide as the extra text plus 4, and the text is inset 2 from its left edge.
        const QRect r(x, o.rect.top(), text.fontMetrics.horizontalAdvance(extra) + 4, o.rect.height());
        painter->fillRect(r, index.data(kExtraBackRole).value<QColor>());
        painter->setPen(index.data(kExtraForeRole).value<QColor>());
        painter->drawText(r.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, extra);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        // Every row is exactly the model's ItemHeight tall. This keeps SyncTree's row index (a Top
        // divided by ItemHeight) and PostTreeInput's points below the last row in step with what
        // is drawn.
        s.setHeight(TTreeView::ItemHeight);
        return s;
    }
};

// What shows one control.
struct View {
    // One View exists per control in a FormView. `kind` is the string MakeWidget chose; every
    // later dispatch switches on it.
    TControl* control = nullptr;
    std::string kind;
    QPointer<QWidget> widget;
    // ViewFor sets this to the widget itself. A page control's widget also holds its tab bar, and
    // its pages are placed under the tabs.
    QWidget* inner = nullptr;  // where its children go (the widget itself, or a page area)
    // Set by a double click and cleared by the next release or press, so the release that ends a
    // double click produces no second click.
    bool afterDouble = false;  // the release that ends a double click was already given
    // Tree: the structure the items were made for, and node -> item.
    std::vector<std::pair<const TTreeNode*, const TTreeNode*>> structure;
    // The tree item made for each node, used to find the node's row when syncing expansion,
    // selection and colours.
    std::map<const TTreeNode*, QTreeWidgetItem*> items;
    std::vector<TTabSheet*> pages;  // page control: the tabs as last shown
    // Starts at (-1, -1) so that the first move is never taken for a repeat.
    QPoint lastMove{-1, -1};
    // For an image, the name carries the size as well, so a resize renders the picture again.
    std::string image;  // the picture a tool button or an image shows, by name and side, as last given
};

struct FormView {
    QPointer<FormWindow> window;
    std::map<const TControl*, View> views;
    // MenuSignature of the menu the bar was last built from; while it is unchanged the bar is
    // kept.
    std::string menuSignature;
    std::map<const TMenuItem*, QAction*> menuActions;
    // Emptied when the frame changes, so the next comparison fails and the bounds are applied
    // again to the re-created window.
    QRect placed;  // the model's bounds last given to the window
    bool shownModal = false;
    // The frame and icon last given to the window, as the model asked for them. Qt adds hints of its own to
    // the flags it keeps (a title, a system menu, buttons), so the window's flags are never compared; and
    // every change of either is a request to the window system (a new frame unmaps and maps the window).
    std::optional<Qt::WindowFlags> frame;
    std::string icon;
    // Cleared whenever the model hides the form, so each new showing that fails is reported once.
    bool refused = false;  // this showing of the form was refused (vcl::ShowFault)
};

struct PopupView {
    QPointer<QMenu> menu;
    // The model's PopupCount when this menu was last shown. A different count means a new showing,
    // and the menu is built again.
    int shownCount = 0;
};

struct TrayView {
    std::unique_ptr<QSystemTrayIcon> icon;
    // The model's icon handle last given, so that setIcon runs only when the handle changes or no
    // icon has been set yet.
    HICON shownIcon = 0;
};

// Puts each item's address, caption, enabled, visible and checked flags, and its sub-items in
// braces, into one string. A change in any of these, or in their order, changes the string, and
// SyncMenuBar rebuilds the bar.
std::string MenuSignature(const TMenuItem& root) {
    std::string s;
    for (int i = 0; i < root.Count(); ++i) {
        const TMenuItem* m = root.Items(i);
        s += std::to_string(reinterpret_cast<std::uintptr_t>(m)) + ":" + m->Caption() +
             (m->Enabled() ? "e" : "d") + (m->Visible() ? "v" : "h") + (m->Checked ? "c" : "u") + "{" +
             MenuSignature(*m) + "}";
    }
    return s;
}

}  // namespace

// ---- the backend

struct QtBackend::Impl : public QObject, public UiHost {
    // Holds the callback that runs Sync, and serves named icons.
    std::unique_ptr<qtui::Session> session;
    // The host that was set before this one; it is put back in the destructor.
    UiHost* previousHost = nullptr;
    std::map<const TForm*, FormView> forms;
    std::map<const TPopupMenu*, PopupView> popups;
    std::map<std::pair<HWND, UINT>, TrayView> trays;
    bool syncing = false;
    // A counter rather than a flag. Every open box keeps the count it saw when opening, so a
    // single EndMessageBoxes ends all boxes open at that moment, nested ones included.
    std::uint64_t boxEnds = 0;  // EndMessageBoxes calls so far: a box open before one ends

    // ---- UiHost
    int MessageBox(const MessageBoxRequest& request) override {
        if (Application == nullptr) {
            // With no application, the answer comes from DefaultAnswer without showing anything.
            return DefaultAnswer(request.Flags);
        }
        QMessageBox box;
        box.setWindowTitle(Q(request.Caption));
        box.setText(Q(request.Text));
        // The icon is chosen from the flags' second nibble; the buttons are chosen from the low
        // nibble below.
        switch (request.Flags & 0xF0) {
            case MB_ICONSTOP:
                box.setIcon(QMessageBox::Critical);
                break;
            case MB_ICONQUESTION:
                box.setIcon(QMessageBox::Question);
                break;
            case MB_ICONWARNING:
                box.setIcon(QMessageBox::Warning);
                break;
            case MB_ICONINFORMATION:
                box.setIcon(QMessageBox::Information);
                break;
            default:
                break;
        }
        struct Choice {
            QMessageBox::StandardButton button;
            int answer;
        };
        std::vector<Choice> choices;
        // The answer that Esc or the close box gives, and the fallback when the wait ends without
        // a click.
        int escape = IDCANCEL;
        switch (request.Flags & 0xF) {
            case MB_OKCANCEL:
                choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
                break;
            case MB_YESNO:
                choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
                // With no escape button set, Esc does nothing. If the wait ends some other way,
                // the fallback below uses the preferred answer.
                escape = 0;  // no way out but an answer
                break;
            case MB_YESNOCANCEL:
                choices = {
                    {QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
                break;
            default:
                choices = {{QMessageBox::Ok, IDOK}};
                // A box with only OK treats Esc as OK.
                escape = IDOK;
                break;
        }
        // DefaultAnswer's answer becomes the default button when one of the choices carries it.
        const int preferred = DefaultAnswer(request.Flags);
        for (const Choice& c : choices) {
            box.addButton(c.button);
            if (c.answer == preferred) {
                box.setDefaultButton(c.button);
            }
            if (c.answer == escape) {
                box.setEscapeButton(c.button);
            }
        }
        box.setWindowModality(Qt::ApplicationModal);
        std::optional<int> answer;
        runtime::MessageLoop& loop = Application->Loop();
        // Maps the clicked button back to its answer, then quits the current Run so the waiting
        // loop below checks its condition again.
        QObject::connect(&box, &QMessageBox::buttonClicked, &box, [&](QAbstractButton* b) {
            const QMessageBox::StandardButton which = box.standardButton(b);
            for (const Choice& c : choices) {
                if (c.button == which) {
                    answer = c.answer;
                }
            }
            loop.Quit();
        });
        // open() rather than exec(): no Qt loop of its own runs. The box is served by the model's
        // loop below, and Sync runs first so the model's windows are up to date while it waits.
        box.open();
        Sync();
        const std::uint64_t endsAtOpen = boxEnds;
        // Each Run lasts until something quits it. The wait ends on a click, on the application
        // terminating, or on an EndMessageBoxes call made after this box opened.
        while (!answer && !Application->Terminated() && boxEnds == endsAtOpen) {
            Guarded([&] { loop.Run(); });
        }
        box.hide();
        // A box ended by EndMessageBoxes answers with EndedAnswer, not with any button.
        if (!answer && boxEnds != endsAtOpen) {
            return EndedAnswer(request.Flags);
        }
        // When the application terminated without a click, the answer is the escape answer. For
        // Yes/No, which has none, it is the preferred one.
        return answer.value_or(escape != 0 ? escape : preferred);
    }
    void EndMessageBoxes() override {
        // Quitting the loop wakes every waiting box, so each can compare its count and return.
        ++boxEnds;
        if (Application != nullptr) {
            Application->Loop().Quit();
        }
    }
    void RunModal(TForm& form) override {
        // Runs the model's loop until the form has a modal result, the application terminates, or
        // Application is gone.
        while (Application != nullptr && form.ModalResult() == mrNone && !Application->Terminated()) {
            Guarded([] { Application->Loop().Run(); });
        }
    }

    // ---- input from the widgets
    bool eventFilter(QObject* object, QEvent* event) override;
    // A linear search of every form's views. It matches the widget itself or a scroll area's
    // viewport, which is where trees and lists receive their mouse events.
    View* ViewOfObject(QObject* object, TForm** form = nullptr);
    void PostTreeInput(View& view, QEvent::Type type, QMouseEvent& e);
    void PostEditInput(View& view, QEvent::Type type, QMouseEvent& e);

    // ---- the model into the widgets
    void Sync();
    void SyncForm(TForm& form, FormView& view);
    void SyncMenuBar(TForm& form, FormView& view);
    void FillMenu(QMenu& menu, TMenuItem& root, std::map<const TMenuItem*, QAction*>& actions);
    void SyncChildren(TWinControl& parent, QWidget& container, FormView& form, QSize area,
                      std::set<const TControl*>& seen);
    View& ViewFor(FormView& form, TControl& control, QWidget& container);
    QWidget* MakeWidget(TControl& control, QWidget& container, View& view);
    void SyncControl(View& view);
    void SyncTree(TTreeView& tree, View& view);
    void SyncPopups();
    void SyncTray();
    const QIcon& Icon(const std::string& name);
};

namespace {

// The place of each child within its parent's client area, as the library aligns them: top, bottom, left and
// right edges in order of the children, then what is left to the client-aligned ones; unaligned children keep
// their bounds. A status bar sits at the bottom and a control bar at the top, as they do by default; a tool
// bar's buttons run from left to right.
// What a status bar shows: its simple text, or its panels side by side.
std::string StatusText(const TStatusBar& bar) {
    std::string text = bar.SimpleText;
    if (!bar.SimplePanel && bar.Panels.Count() > 0) {
        text.clear();
        for (int i = 0; i < bar.Panels.Count(); ++i) {
            text += (i > 0 ? "  |  " : "") + bar.Panels[i];
        }
    }
    return text;
}

// The height a status bar of no height of its own takes across `width`: one line, or as many as its text
// needs when it does not fit on one (a long notice is read whole, not cut at the window's edge).
int StatusHeight(const TStatusBar& bar, int width) {
    constexpr int kOneLine = 19;
    constexpr int kMargins = 2 * 4 + 2;  // the label's side margins and its frame
    const QString text = Q(StatusText(bar));
    if (text.isEmpty()) {
        return kOneLine;
    }
    const QFontMetrics metrics(QApplication::font());
    const QRect needed =
        metrics.boundingRect(QRect(0, 0, std::max(1, width - kMargins), 10000), Qt::TextWordWrap, text);
    // A line that fits keeps the bar at its one line; each further line adds its height.
    return kOneLine + std::max(0, needed.height() - metrics.height());
}

std::map<const TControl*, QRect> Arrange(const TWinControl& parent, QSize area) {
    std::map<const TControl*, QRect> out;
    if (dynamic_cast<const TToolBar*>(&parent) != nullptr) {
        int x = 0;
        for (const TControl* c : parent.Controls()) {
            out[c] = QRect(x, 0, c->Width(), c->Height() > 0 ? c->Height() : area.height());
            if (c->Visible()) {
                x += c->Width();
            }
        }
        return out;
    }
    const auto alignOf = [](const TControl* c) {
        if (c->Align == TAlign::alNone) {
            if (dynamic_cast<const TStatusBar*>(c) != nullptr) {
                return TAlign::alBottom;
            }
            if (dynamic_cast<const TControlBar*>(c) != nullptr) {
                return TAlign::alTop;
            }
        }
        return c->Align;
    };
    QRect rest(QPoint(0, 0), area);
    for (const TAlign pass :
         {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
        for (const TControl* c : parent.Controls()) {
            if (!c->Visible() || alignOf(c) != pass) {
                continue;
            }
            const auto* status = dynamic_cast<const TStatusBar*>(c);
            const int h = c->Height() > 0     ? c->Height()
                          : status != nullptr ? StatusHeight(*status, rest.width())
                                              : 0;
            switch (pass) {
                case TAlign::alTop:
                    out[c] = QRect(rest.left(), rest.top(), rest.width(), h);
                    rest.setTop(rest.top() + h);
                    break;
                case TAlign::alBottom:
                    out[c] = QRect(rest.left(), rest.bottom() + 1 - h, rest.width(), h);
                    rest.setBottom(rest.bottom() - h);
                    break;
                case TAlign::alLeft:
                    out[c] = QRect(rest.left(), rest.top(), c->Width(), rest.height());
                    rest.setLeft(rest.left() + c->Width());
                    break;
                case TAlign::alRight:
                    out[c] = QRect(rest.right() + 1 - c->Width(), rest.top(), c->Width(), rest.height());
                    rest.setRight(rest.right() - c->Width());
                    break;
                default:
                    out[c] = rest;
                    break;
            }
        }
    }
    for (const TControl* c : parent.Controls()) {
        if (out.find(c) == out.end()) {
            out[c] = QRect(c->Left(), c->Top(), c->Width(), c->Height());
        }
    }
    return out;
}

// The window's frame from the form's border style: none (a notification of its own, which takes no focus),
// a fixed frame, a dialog's or a tool window's.
Qt::WindowFlags FlagsOf(const TForm& form) {
    Qt::WindowFlags flags = Qt::Window;
    switch (form.BorderStyle) {
        case TFormBorderStyle::bsNone:
            flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
            break;
        case TFormBorderStyle::bsSingle:
            flags = Qt::Window | Qt::MSWindowsFixedSizeDialogHint;
            break;
        case TFormBorderStyle::bsDialog:
            flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint;
            break;
        case TFormBorderStyle::bsToolWindow:
        case TFormBorderStyle::bsSizeToolWin:
            flags = Qt::Tool;
            break;
        case TFormBorderStyle::bsSizeable:
            break;
    }
    if (form.FormStyle == TFormStyle::fsStayOnTop) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    return flags;
}

}  // namespace

const QIcon& QtBackend::Impl::Icon(const std::string& name) {
    return session->Icon(name);
}

View* QtBackend::Impl::ViewOfObject(QObject* object, TForm** form) {
    for (auto& [f, fv] : forms) {
        for (auto& [c, v] : fv.views) {
            QWidget* w = v.widget.data();
            if (w == nullptr) {
                continue;
            }
            const auto* area = dynamic_cast<QAbstractScrollArea*>(w);
            if (w == object || (area != nullptr && area->viewport() == object)) {
                if (form != nullptr) {
                    *form = const_cast<TForm*>(f);
                }
                return &v;
            }
        }
    }
    return nullptr;
}

void QtBackend::Impl::PostTreeInput(View& view, QEvent::Type type, QMouseEvent& e) {
    // Both casts rely on the caller passing only views of kind "tree".
    auto* widget = static_cast<QTreeWidget*>(view.widget.data());
    auto* tree = static_cast<TTreeView*>(view.control);
    QTreeWidgetItem* item = widget->itemAt(e.position().toPoint());
    // The node pointer is stored in the item as an integer and read back here; it is only
    // compared, never followed, until NodeAlive has found it in the tree.
    const TTreeNode* node =
        item != nullptr ? reinterpret_cast<const TTreeNode*>(item->data(0, kNodeRole).value<quintptr>())
                        : nullptr;
    const TMouseButton button = ButtonOf(e.button());
    // The model hit-tests by its own geometry: a row is pointed at on its label, a point off the rows below
    // the last of them.
    const auto point = [tree, node]() -> std::optional<TPoint> {
        // Evaluated when the post runs, not when the input arrives. It returns no point when the
        // tree is gone, or when the node is gone or hidden; the input is then dropped.
        if (!ControlAlive(tree)) {
            return std::nullopt;
        }
        if (node != nullptr) {
            if (!NodeAlive(*tree, node) || !node->IsVisible()) {
                return std::nullopt;
            }
            const TRect r = node->DisplayRect(true);
            return TPoint{r.Left + 2, r.Top + 2};
        }
        // A point off the rows lies just below the last visible row. With 5 visible rows and an
        // ItemHeight of 18, it is (2, 92).
        return TPoint{2, static_cast<int>(tree->VisibleNodes().size()) * TTreeView::ItemHeight + 2};
    };
    // A release becomes a click, a double click becomes the second click, and anything else
    // becomes a move. The event filter never passes a press to this method.
    switch (type) {
        case QEvent::MouseButtonRelease:
            PostToModel([tree, point, button] {
                if (const auto p = point()) {
                    input::ClickAt(*tree, p->X, p->Y, button);
                }
            });
            break;
        case QEvent::MouseButtonDblClick:
            PostToModel([tree, point] {
                if (const auto p = point()) {
                    input::SecondClickAt(*tree, p->X, p->Y);
                }
            });
            break;
        default:
            PostToModel([tree, point] {
                if (const auto p = point()) {
                    input::MouseMoveTo(*tree, p->X, p->Y);
                }
            });
            break;
    }
}

void QtBackend::Impl::PostEditInput(View& view, QEvent::Type type, QMouseEvent& e) {
    // The casts rely on the caller passing only views of kind "edit".
    auto& line = static_cast<QLineEdit&>(*view.widget);
    auto* edit = static_cast<TEdit*>(view.control);
    // x is the model's point of the text boundary nearest the mouse; y is passed through as Qt
    // gives it.
    const QPoint at = e.position().toPoint();
    // The model lays its text out in its own metrics: the boundary the user pointed at in the drawn text goes
    // to it as the model's point of that boundary.
    const int x = TEdit::PointOf(line.cursorPositionAt(at));
    const int y = at.y();
    const TMouseButton button = ButtonOf(e.button());
    switch (type) {
        case QEvent::MouseButtonPress: {
            // Only Shift travels with a press; it lets the model extend a selection.
            const TShiftState shift = (e.modifiers() & Qt::ShiftModifier) != 0 ? TShiftState{ssShift} : 0;
            PostToModel([edit, x, y, button, shift] {
                if (ControlAlive(edit)) {
                    input::PressAt(*edit, x, y, button, shift);
                }
            });
            break;
        }
        case QEvent::MouseMove:
            // A move counts as a drag only while the left button is held and the point has
            // changed, so repeated moves to the same point post nothing.
            if ((e.buttons() & Qt::LeftButton) != 0 && at != view.lastMove) {
                view.lastMove = at;
                PostToModel([edit, x, y] {
                    if (ControlAlive(edit)) {
                        input::DragTo(*edit, x, y);
                    }
                });
            }
            break;
        case QEvent::MouseButtonDblClick:
            view.afterDouble = true;
            PostToModel([edit, x, y] {
                if (ControlAlive(edit)) {
                    input::SecondClickAt(*edit, x, y);
                }
            });
            break;
        case QEvent::MouseButtonRelease: {
            // Swallows the release that ends a double click, and clears the flag for the next one.
            if (std::exchange(view.afterDouble, false)) {
                break;
            }
            // Released on the box it is a click there, wherever the text has scrolled to; beside it, none.
            const bool on = line.rect().contains(at);
            PostToModel([edit, x, y, button, on] {
                if (ControlAlive(edit)) {
                    // A point past the box's width is clamped to its last pixel: with a width of
                    // 100, x = 140 becomes 99. A release off the box sends x = -1.
                    input::ReleaseAt(*edit, on ? std::min(x, std::max(0, edit->Width() - 1)) : -1, y, button);
                }
            });
            break;
        }
        default:
            break;
    }
}

// Returning true keeps an event from the widget, so the widget changes only when Sync copies the
// model's state into it. Returning false lets Qt handle the event as usual.
bool QtBackend::Impl::eventFilter(QObject* object, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                       type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
    const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
    // Apart from mouse and key events, only FocusIn is looked at, and it is passed on to the
    // widget as well as being posted.
    if (!mouse && !key && type != QEvent::FocusIn) {
        return false;
    }
    View* view = ViewOfObject(object);
    if (view == nullptr || view->widget == nullptr) {
        return false;
    }
    TControl* control = view->control;
    // Buttons click themselves (their clicked signal); only their keys go to the model.
    const bool nativeClick = view->kind == "button";
    if (type == QEvent::FocusIn) {
        if (auto* w = dynamic_cast<TWinControl*>(control); w != nullptr) {
            PostToModel([w] {
                // Posts a SetFocus only when the model does not have that control focused already;
                // a focus the model gave itself is not set again.
                if (ControlAlive(w) && !w->Focused()) {
                    w->SetFocus();
                }
            });
        }
        return false;
    }
    if (view->kind == "combo") {
        return false;  // its list opens and is walked as Qt's own; only the pick goes to the model
    }
    if (key) {
        auto* w = dynamic_cast<TWinControl*>(control);
        if (w == nullptr) {
            return false;
        }
        if (type == QEvent::KeyPress) {
            const auto k = KeyOf(*static_cast<QKeyEvent*>(event));
            // A key with no model meaning is left to the widget.
            if (!k) {
                return false;
            }
            // Space on a button is left to Qt. Its clicked signal then reaches the model through
            // the connection made in MakeWidget.
            if (nativeClick && k->key == ' ') {
                return false;
            }
            PostToModel([w, k] {
                if (ControlAlive(w)) {
                    input::PressKey(*w, k->key, k->character, k->shift);
                }
            });
        }
        // Every other key press and release on a windowed control is swallowed; the model's answer
        // arrives at the next Sync.
        return true;
    }
    // Mouse events on buttons go to Qt, which clicks them through the clicked signal.
    if (nativeClick) {
        return false;
    }
    auto& e = *static_cast<QMouseEvent*>(event);
    // A new press starts afresh, even if the release of an earlier double click never came.
    if (type == QEvent::MouseButtonPress) {
        // The release of a press that follows is a click of its own again.
        view->afterDouble = false;
    }
    if (view->kind == "edit") {
        PostEditInput(*view, type, e);
        return true;
    }
    if (view->kind == "tree") {
        if (type == QEvent::MouseMove) {
            // Mouse tracking reports many moves to the same point; only a changed point is posted.
            if (e.position().toPoint() == view->lastMove) {
                return true;
            }
            view->lastMove = e.position().toPoint();
            PostTreeInput(*view, type, e);
        } else if (type == QEvent::MouseButtonDblClick) {
            view->afterDouble = true;
            PostTreeInput(*view, type, e);
        } else if (type == QEvent::MouseButtonRelease) {
            if (!std::exchange(view->afterDouble, false)) {
                PostTreeInput(*view, type, e);
            }
        }
        // Presses on the tree are swallowed as well, so Qt never selects or expands a row by
        // itself.
        return true;
    }
    if (view->kind == "listbox" || view->kind == "listview") {
        // Lists take only the release: the row under it, or -1 where there is no row.
        if (type == QEvent::MouseButtonRelease) {
            const QPoint at = e.position().toPoint();
            int row = -1;
            if (auto* list = dynamic_cast<QListWidget*>(view->widget.data()); list != nullptr) {
                row = list->row(list->itemAt(at));
            } else if (auto* table = dynamic_cast<QTreeWidget*>(view->widget.data()); table != nullptr) {
                row = table->indexOfTopLevelItem(table->itemAt(at));
            }
            const TMouseButton button = ButtonOf(e.button());
            // The row is checked against the item count when the post runs, since the items may
            // have changed in the meantime.
            PostToModel([control, row, at, button] {
                if (!ControlAlive(control)) {
                    return;
                }
                if (auto* box = dynamic_cast<TListBox*>(control); box != nullptr) {
                    if (row >= 0 && row < box->Items.Count()) {
                        box->ClickItem(row);
                    }
                } else if (auto* list = dynamic_cast<TListView*>(control); list != nullptr) {
                    if (row >= 0 && row < list->Count()) {
                        list->SetSelected(list->Item(row));
                    }
                    // A list view first selects the row, then gets the click at the point, even
                    // when no row was hit.
                    input::ClickAt(*list, at.x(), at.y(), button);
                }
            });
        }
        return true;
    }
    // Every other control: a click where it was pressed, and the second press of a double click.
    const QPoint at = e.position().toPoint();
    if (type == QEvent::MouseButtonDblClick) {
        view->afterDouble = true;
        PostToModel([control, at] {
            if (ControlAlive(control)) {
                input::SecondClickAt(*control, at.x(), at.y());
            }
        });
    } else if (type == QEvent::MouseButtonRelease && !std::exchange(view->afterDouble, false) &&
               view->widget->rect().contains(at)) {
        const TMouseButton button = ButtonOf(e.button());
        PostToModel([control, at, button] {
            if (ControlAlive(control)) {
                input::ClickAt(*control, at.x(), at.y(), button);
            }
        });
    }
    // Moves reach the widget so it can show hover effects; presses, releases and double clicks are
    // swallowed.
    return type != QEvent::MouseMove;
}

QWidget* QtBackend::Impl::MakeWidget(TControl& control, QWidget& container, View& view) {
    QWidget* w = nullptr;
    TControl* c = &control;
    // The first type that matches decides, so the order of these tests matters. A control that
    // matches none becomes a plain frame of kind "panel".
    if (dynamic_cast<TTreeView*>(c) != nullptr) {
        auto* tree = new QTreeWidget(&container);
        tree->setHeaderHidden(true);
        tree->setColumnCount(1);
        tree->setUniformRowHeights(true);
        tree->setItemDelegate(new TreeDelegate(tree));
        tree->setMouseTracking(true);
        tree->viewport()->setMouseTracking(true);
        // Expanding and collapsing come only from the model, through SyncTree.
        tree->setExpandsOnDoubleClick(false);
        // The viewport receives the mouse events and the tree receives the keys, so both are
        // filtered.
        tree->viewport()->installEventFilter(this);
        tree->installEventFilter(this);  // its keys
        view.kind = "tree";
        w = tree;
    } else if (dynamic_cast<TListView*>(c) != nullptr) {
        auto* table = new QTreeWidget(&container);
        table->setRootIsDecorated(false);
        // Only the viewports of list views and list boxes are filtered, so their keys stay with
        // Qt.
        table->viewport()->installEventFilter(this);
        view.kind = "listview";
        w = table;
    } else if (dynamic_cast<TListBox*>(c) != nullptr) {
        auto* list = new QListWidget(&container);
        list->viewport()->installEventFilter(this);
        view.kind = "listbox";
        w = list;
    } else if (auto* pages = dynamic_cast<TPageControl*>(c); pages != nullptr) {
        // A bare widget with a tab bar named "tabs" as its child; SyncControl and SyncChildren
        // find the bar again by that name.
        w = new QWidget(&container);
        auto* bar = new QTabBar(w);
        bar->setObjectName("tabs");
        // `view` is held by reference. As an element of a std::map it stays at one address for as
        // long as its entry exists, and ViewFor resets it in place. view.pages maps each tab's
        // index to the sheet it showed at the last sync.
        QObject::connect(bar, &QTabBar::tabBarClicked, bar, [&view, pages](int index) {
            if (index < 0 || index >= static_cast<int>(view.pages.size())) {
                return;
            }
            TTabSheet* page = view.pages[static_cast<std::size_t>(index)];
            PostToModel([pages, page] {
                if (ControlAlive(pages) && ControlAlive(page)) {
                    input::ChoosePage(*pages, *page);
                }
            });
        });
        view.kind = "pages";
    } else if (auto* combo = dynamic_cast<TComboBox*>(c); combo != nullptr) {
        auto* box = new QComboBox(&container);
        // A pick from the fixed list is the only input; Qt's current index is set back from the
        // model in SyncControl.
        box->setEditable(false);
        // The user's pick goes to the model; the box shows it once the model has it.
        QObject::connect(box, &QComboBox::activated, box, [combo](int index) {
            PostToModel([combo, index] {
                if (ControlAlive(combo)) {
                    input::ChooseItem(*combo, index);
                }
            });
        });
        w = box;
        view.kind = "combo";
    } else if (dynamic_cast<TGroupBox*>(c) != nullptr) {
        auto* group = new QGroupBox(&container);
        // The title sits on the frame's top line and the frame starts half a line down, as the window system
        // the layouts were made for draws it: controls placed under the title then clear both.
        group->setStyleSheet(QStringLiteral(
            "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
            "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px;"
            " padding: 0px 2px; background-color: palette(window); }"));
        w = group;
        view.kind = "group";
    } else if (dynamic_cast<TCheckBox*>(c) != nullptr) {
        w = new QCheckBox(&container);
        view.kind = "check";
    } else if (dynamic_cast<TRadioButton*>(c) != nullptr) {
        auto* radio = new QRadioButton(&container);
        // Otherwise Qt would clear other radio buttons on its own.
        radio->setAutoExclusive(false);  // the model keeps its group
        w = radio;
        view.kind = "radio";
    } else if (dynamic_cast<TEdit*>(c) != nullptr) {
        w = new QLineEdit(&container);
        view.kind = "edit";
    } else if (dynamic_cast<TMemo*>(c) != nullptr) {
        auto* memo = new QPlainTextEdit(&container);
        // The memo only shows the model's lines; SyncControl replaces the text whenever it
        // differs.
        memo->setReadOnly(true);
        w = memo;
        view.kind = "memo";
    } else if (dynamic_cast<TStatusBar*>(c) != nullptr) {
        auto* bar = new QLabel(&container);
        bar->setFrameShape(QFrame::StyledPanel);
        bar->setContentsMargins(4, 0, 4, 0);
        // Wrapping here matches StatusHeight, which makes the bar tall enough for the wrapped
        // lines.
        bar->setWordWrap(true);
        w = bar;
        view.kind = "status";
    } else if (dynamic_cast<TProgressBar*>(c) != nullptr) {
        w = new QProgressBar(&container);
        view.kind = "progress";
    } else if (dynamic_cast<TButton*>(c) != nullptr || dynamic_cast<TSpeedButton*>(c) != nullptr ||
               dynamic_cast<TToolButton*>(c) != nullptr) {
        QAbstractButton* b = nullptr;
        if (dynamic_cast<TButton*>(c) != nullptr) {
            b = new QPushButton(&container);
        } else {
            auto* tool = new QToolButton(&container);
            tool->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            tool->setAutoRaise(true);
            b = tool;
        }
        // The click is checked against ControlAlive when the post runs.
        QObject::connect(b, &QAbstractButton::clicked, b, [c] {
            PostToModel([c] {
                if (ControlAlive(c)) {
                    input::Click(*c);
                }
            });
        });
        w = b;
        view.kind = "button";
    } else if (dynamic_cast<TImage*>(c) != nullptr) {
        auto* image = new QLabel(&container);
        image->setAlignment(Qt::AlignCenter);
        w = image;
        view.kind = "image";
    } else if (dynamic_cast<TLabel*>(c) != nullptr || dynamic_cast<TStaticText*>(c) != nullptr) {
        auto* label = new QLabel(&container);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = label;
        view.kind = "label";
    } else {
        auto* frame = new QFrame(&container);
        if (dynamic_cast<TToolBar*>(c) != nullptr || dynamic_cast<TControlBar*>(c) != nullptr) {
            frame->setFrameShape(QFrame::NoFrame);
        }
        w = frame;
        view.kind = "panel";
    }
    // These three are filtered on their viewports above; installing the filter on the widget too
    // is skipped for them.
    if (view.kind != "tree" && view.kind != "listview" && view.kind != "listbox") {
        w->installEventFilter(this);
    }
    // The widget carries the control's Name as its object name.
    w->setObjectName(Q(control.Name));
    return w;
}

View& QtBackend::Impl::ViewFor(FormView& form, TControl& control, QWidget& container) {
    // The first use of a control makes an empty View, which is then seen as stale.
    View& v = form.views[&control];
    // A control made where another one was: its widget starts afresh.
    const bool stale = v.widget == nullptr || v.control != &control || v.widget->parentWidget() != &container;
    // A widget is made again when there is none yet, when it was deleted (QPointer cleared), or
    // when the control now sits in another container.
    if (stale) {
        // Deleting the old widget before resetting the View keeps no orphan behind; deleting null
        // does nothing.
        delete v.widget.data();
        v = View{};
        v.control = &control;
        v.widget = MakeWidget(control, container, v);
        v.inner = v.widget;
    }
    return v;
}

// A caption of "-" becomes a separator, an item with sub-items becomes a sub-menu filled
// recursively, and only leaf items get a triggered handler. Every item's action is recorded in
// `actions`.
void QtBackend::Impl::FillMenu(QMenu& menu, TMenuItem& root, std::map<const TMenuItem*, QAction*>& actions) {
    for (int i = 0; i < root.Count(); ++i) {
        TMenuItem* item = root.Items(i);
        QAction* action = nullptr;
        if (item->Caption() == "-") {
            action = menu.addSeparator();
        } else if (item->Count() > 0) {
            QMenu* sub = menu.addMenu(Q(item->Caption()));
            FillMenu(*sub, *item, actions);
            action = sub->menuAction();
        } else {
            action = menu.addAction(Q(item->Caption()));
            // Only a checked item is checkable, so an unchecked item shows no check box at all.
            action->setCheckable(item->Checked);
            action->setChecked(item->Checked);
            QObject::connect(action, &QAction::triggered, action, [item] {
                PostToModel([item] {
                    // The item is checked for existence when the post runs, since the menu may
                    // have been rebuilt or freed in the meantime.
                    if (MenuItemAlive(item)) {
                        input::ChooseMenuItem(*item);
                    }
                });
            });
        }
        action->setEnabled(item->Enabled());
        action->setVisible(item->Visible());
        actions[item] = action;
    }
}

void QtBackend::Impl::SyncMenuBar(TForm& form, FormView& view) {
    FormWindow& window = *view.window;
    if (form.Menu == nullptr) {
        // Deleting the bar clears the QPointer, and SyncForm then gives the client area the whole
        // window.
        if (view.window->bar != nullptr) {
            delete window.bar.data();
        }
        view.menuSignature.clear();
        return;
    }
    if (window.bar == nullptr) {
        window.bar = new QMenuBar(&window);
        // Keeping the bar inside the window lets SyncForm count its height when placing the client
        // area.
        window.bar->setNativeMenuBar(false);
    }
    const std::string signature = MenuSignature(form.Menu->Items);
    // A menu the user has open is left alone until it closes.
    if (signature == view.menuSignature || window.bar->activeAction() != nullptr) {
        return;
    }
    view.menuSignature = signature;
    view.menuActions.clear();
    window.bar->clear();
    TMenuItem& root = form.Menu->Items;
    for (int i = 0; i < root.Count(); ++i) {
        TMenuItem* top = root.Items(i);
        QAction* action = nullptr;
        if (top->Count() > 0) {
            QMenu* menu = window.bar->addMenu(Q(top->Caption()));
            FillMenu(*menu, *top, view.menuActions);
            action = menu->menuAction();
        } else {
            action = window.bar->addAction(Q(top->Caption()));
            QObject::connect(action, &QAction::triggered, action, [top] {
                PostToModel([top] {
                    if (MenuItemAlive(top)) {
                        input::ChooseMenuItem(*top);
                    }
                });
            });
        }
        action->setEnabled(top->Enabled());
        action->setVisible(top->Visible());
        view.menuActions[top] = action;
    }
}

void QtBackend::Impl::SyncTree(TTreeView& tree, View& view) {
    auto& widget = static_cast<QTreeWidget&>(*view.widget);
    // What the program's drawing gives each row: the colours of the label, and what it draws after it.
    tree.Paint();
    // The visible rows in display order; the index of each matches the row that the drawing's Top
    // divided by ItemHeight falls in.
    const std::vector<TTreeNode*> rows = tree.VisibleNodes();
    struct RowPaint {
        bool label = false;
        TColor brush = clWindow;
        TColor font = clWindowText;
        std::string extra;
        TColor extraBrush = clWindow;
        TColor extraFont = clWindowText;
    };
    std::vector<RowPaint> paint(rows.size());
    // Only text that was drawn counts. With an ItemHeight of 18, a Top of 40 falls in row 2. The
    // first text equal to the node's own text is its label and takes its colours; every other text
    // in that row is added to the extra text, and the last one drawn sets its colours.
    for (const TCanvasOp& op : tree.Canvas().Ops()) {
        if (op.kind != TCanvasOp::Kind::TextOut || op.rect.Top < 0) {
            continue;
        }
        const std::size_t row = static_cast<std::size_t>(op.rect.Top / TTreeView::ItemHeight);
        if (row >= rows.size()) {
            continue;
        }
        RowPaint& p = paint[row];
        if (!p.label && op.text == rows[row]->Text) {
            p.label = true;
            p.brush = op.brush;
            p.font = op.font;
        } else {
            p.extra += op.text;
            p.extraBrush = op.brush;
            p.extraFont = op.font;
        }
    }

    // The shape of the tree, as node and parent pairs in GetNext order; it is compared with the
    // shape the items were made for.
    std::vector<std::pair<const TTreeNode*, const TTreeNode*>> structure;
    for (const TTreeNode* n = tree.GetFirstNode(); n != nullptr; n = n->GetNext()) {
        structure.emplace_back(n, n->Parent());
    }
    // No signal fires while the items are changed, so nothing is sent back while syncing.
    const QSignalBlocker quiet(&widget);
    // Items are rebuilt only when the shape changes. The loop needs each parent listed before its
    // children: at() throws for a parent not made yet.
    if (structure != view.structure) {
        widget.clear();
        view.items.clear();
        for (const auto& [node, parent] : structure) {
            QTreeWidgetItem* item =
                parent == nullptr ? new QTreeWidgetItem(&widget) : new QTreeWidgetItem(view.items.at(parent));
            item->setData(0, kNodeRole, QVariant::fromValue(reinterpret_cast<quintptr>(node)));
            view.items[node] = item;
        }
        view.structure = std::move(structure);
    }
    // Every item is marked when the tree has a custom-draw handler, whether or not that item's row
    // was drawn.
    const bool ownColours = static_cast<bool>(tree.OnCustomDrawItem);
    for (const auto& [node, item] : view.items) {
        if (item->text(0) != Q(node->Text)) {
            item->setText(0, Q(node->Text));
        }
        // A selected node shows its SelectedIndex picture when that index is zero or more;
        // otherwise it shows its ImageIndex picture.
        const int index =
            node->Selected() && node->SelectedIndex >= 0 ? node->SelectedIndex : node->ImageIndex;
        const std::string image =
            tree.Images != nullptr && index >= 0 ? tree.Images->NameOf(index) : std::string();
        // A picture given again would repaint the row, and the repaint would bring the next sync.
        if (item->data(0, kImageNameRole).toString() != Q(image) || item->icon(0).isNull() != image.empty()) {
            // The icon is also set again when an item lost its icon while its stored name still
            // matches.
            item->setData(0, kImageNameRole, Q(image));
            item->setIcon(0, image.empty() ? QIcon() : Icon(image));
        }
        item->setData(0, kOwnColoursRole, ownColours);
    }
    // Colours are set only for visible rows; hidden rows keep whatever they had.
    for (std::size_t row = 0; row < rows.size(); ++row) {
        QTreeWidgetItem* item = view.items.at(rows[row]);
        // Colours are set only when they differ, for the same reason as the icon: setting them
        // again would repaint the row.
        if (item->foreground(0).color() != ColorOf(paint[row].font)) {
            item->setForeground(0, ColorOf(paint[row].font));
        }
        if (item->background(0).color() != ColorOf(paint[row].brush)) {
            item->setBackground(0, ColorOf(paint[row].brush));
        }
        item->setData(0, kExtraTextRole, Q(paint[row].extra));
        item->setData(0, kExtraForeRole, QVariant::fromValue(ColorOf(paint[row].extraFont)));
        item->setData(0, kExtraBackRole, QVariant::fromValue(ColorOf(paint[row].extraBrush)));
    }
    // Parents first, so that a child's expansion shows once its parent is open.
    for (const auto& [node, parent] : view.structure) {
        QTreeWidgetItem* item = view.items.at(node);
        if (item->isExpanded() != node->Expanded()) {
            item->setExpanded(node->Expanded());
        }
    }
    // The selected node must have an item, or at() throws.
    QTreeWidgetItem* selected = tree.Selected() != nullptr ? view.items.at(tree.Selected()) : nullptr;
    if (widget.currentItem() != selected || (selected != nullptr && !selected->isSelected())) {
        widget.setCurrentItem(selected);
    }
    // With no selection in the model, the widget shows none either.
    if (selected == nullptr) {
        widget.clearSelection();
    }
    widget.setRootIsDecorated(tree.ShowButtons);
    widget.setIndentation(tree.Indent);
    if (tree.Images != nullptr) {
        widget.setIconSize(QSize(tree.Images->Width, tree.Images->Height));
    }
    // The desktop's fonts read smaller than the system font the sizes were chosen for: one point more.
    if (tree.Font.Size > 0 && widget.font().pointSize() != tree.Font.Size + 1) {
        // The tree's font is one point larger than the model's size. For example, 8 becomes 9, and
        // the font is set only when the size differs.
        QFont font = widget.font();
        font.setPointSize(tree.Font.Size + 1);
        widget.setFont(font);
    }
    // The hint the program gives for the row under the mouse.
    std::string hint;
    // The hint is shown only while the application reports one for this tree; otherwise the
    // tooltip is cleared.
    if (Application != nullptr && tree.ShowHint) {
        const TShownHint shown = Application->ShowHintFor(tree);
        if (shown.Shown) {
            hint = shown.Text;
        }
    }
    widget.setToolTip(Q(hint));
}

// Copies the model's state into one widget, switching on its kind. Most steps compare before they
// set, so a sync with nothing new changes nothing.
void QtBackend::Impl::SyncControl(View& view) {
    TControl& c = *view.control;
    QWidget& w = *view.widget;
    w.setEnabled(c.Enabled());
    // The controls of dialogs in the size their layouts were made for: the model's font size in points.
    static const std::set<std::string> sized = {"label",   "check",    "radio", "group", "edit",
                                                "listbox", "listview", "combo", "memo"};
    // Only push buttons of TButton take the model's font size; tool and speed buttons keep the
    // widget's size.
    const bool pushButton = view.kind == "button" && dynamic_cast<const TButton*>(&c) != nullptr;
    if (sized.count(view.kind) != 0 || pushButton) {
        const auto* text = dynamic_cast<const TStaticText*>(&c);
        // A TStaticText gives its own FontSize; every other control gives its Font.Size. A size of
        // 0 or less leaves the widget's font as it is.
        const int points = text != nullptr ? text->FontSize : c.Font.Size;
        if (points > 0 && w.font().pointSize() != points) {
            QFont font = w.font();
            font.setPointSize(points);
            w.setFont(font);
        }
    }
    if (view.kind == "panel") {
        if (const auto* panel = dynamic_cast<const TPanel*>(&c); panel != nullptr) {
            auto& frame = static_cast<QFrame&>(w);
            // A bsSingle panel gets a sunken styled frame; any other style gets no frame.
            const int shape = panel->BorderStyle == TBorderStyle::bsSingle
                                  ? QFrame::StyledPanel | QFrame::Sunken
                                  : QFrame::NoFrame;
            if (frame.frameStyle() != shape) {
                frame.setFrameStyle(shape);
            }
            // Only a colour other than clBtnFace is painted. Otherwise the frame stops filling its
            // background and shows its parent through.
            const bool own = panel->Color != clBtnFace;
            if (frame.autoFillBackground() != own ||
                (own && frame.palette().color(QPalette::Window) != ColorOf(panel->Color))) {
                QPalette palette = frame.palette();
                if (own) {
                    palette.setColor(QPalette::Window, ColorOf(panel->Color));
                }
                frame.setPalette(palette);
                frame.setAutoFillBackground(own);
            }
        }
    }
    if (view.kind != "tree") {
        w.setToolTip(c.ShowHint ? Q(c.Hint) : QString());
    }
    if (view.kind == "tree") {
        SyncTree(static_cast<TTreeView&>(c), view);
    } else if (view.kind == "button") {
        auto& b = static_cast<QAbstractButton&>(w);
        // Wrapped to the button's width less 8: a button 75 wide breaks its caption at 67 pixels.
        b.setText(Wrapped(Q(c.Caption()), b.fontMetrics(), std::max(1, c.Width() - 8)));
        bool down = false;
        if (const auto* s = dynamic_cast<const TSpeedButton*>(&c); s != nullptr) {
            down = s->Down;
        } else if (const auto* t = dynamic_cast<const TToolButton*>(&c); t != nullptr) {
            down = t->Down;
        }
        // A button is checkable only while it is down, so an up button cannot be toggled on by Qt.
        b.setCheckable(down);
        b.setChecked(down);
        // Its picture, from its tool bar's image list, above the caption.
        if (auto* tool = dynamic_cast<QToolButton*>(&b); tool != nullptr) {
            const auto* bar = dynamic_cast<const TToolBar*>(c.Parent());
            // Only tool buttons reach this step, and those come only from speed and tool buttons,
            // so the static_cast to TToolButton applies when the control is not a speed button.
            const int index = dynamic_cast<const TSpeedButton*>(&c) != nullptr
                                  ? static_cast<const TSpeedButton&>(c).ImageIndex
                                  : static_cast<const TToolButton&>(c).ImageIndex;
            const std::string image = bar != nullptr && bar->Images != nullptr && index >= 0
                                          ? bar->Images->NameOf(index)
                                          : std::string();
            // The icon is set only when its name changes, but its size is set again on every sync.
            if (image != view.image) {
                view.image = image;
                tool->setIcon(image.empty() ? QIcon() : Icon(image));
            }
            if (!image.empty()) {
                tool->setIconSize(QSize(bar->Images->Width, bar->Images->Height));
            }
        }
        if (auto* push = dynamic_cast<QPushButton*>(&b); push != nullptr) {
            push->setDefault(static_cast<TButton&>(c).Default);
        }
    } else if (view.kind == "label") {
        auto& label = static_cast<QLabel&>(w);
        label.setText(Q(c.Caption()));
        const auto* model = dynamic_cast<const TLabel*>(&c);
        const TAlignment alignment = model != nullptr ? model->Alignment : TAlignment::taLeftJustify;
        const Qt::Alignment across = alignment == TAlignment::taRightJustify ? Qt::AlignRight
                                     : alignment == TAlignment::taCenter     ? Qt::AlignHCenter
                                                                             : Qt::AlignLeft;
        if (label.alignment() != (across | Qt::AlignTop)) {
            label.setAlignment(across | Qt::AlignTop);
        }
        QPalette palette = label.palette();
        const TColor color = dynamic_cast<const TStaticText*>(&c) != nullptr
                                 ? static_cast<const TStaticText&>(c).FontColor
                                 : c.Font.Color;
        palette.setColor(QPalette::WindowText, ColorOf(color));
        label.setPalette(palette);
        QFont font = label.font();
        font.setUnderline(c.Font.Underline);
        label.setFont(font);
    } else if (view.kind == "image") {
        const auto& image = static_cast<const TImage&>(c);
        // A stretched picture takes the image's whole place; any other one the largest square in it.
        const QSize size = image.Stretch ? w.size().expandedTo(QSize(1, 1))
                                         : QSize(1, 1) * std::max(8, std::min(c.Width(), c.Height()));
        // The size is part of the key, so a resize renders the picture again.
        const std::string shown = image.Picture.Empty()
                                      ? std::string()
                                      : image.Picture.ResourceName() + "@" + std::to_string(size.width()) +
                                            "x" + std::to_string(size.height());
        if (shown != view.image) {
            view.image = shown;
            const std::string& name = image.Picture.ResourceName();
            // A stretched picture is rendered at the whole size by qtui::ResourceImage; any other
            // picture uses the square renderer with its side.
            static_cast<QLabel&>(w).setPixmap(
                image.Picture.Empty() ? QPixmap()
                : image.Stretch       ? QPixmap::fromImage(qtui::ResourceImage(name, size))
                                      : QPixmap::fromImage(QtBackend::ResourceImage(name, size.width())));
        }
    } else if (view.kind == "group") {
        static_cast<QGroupBox&>(w).setTitle(Q(c.Caption()));
    } else if (view.kind == "check") {
        auto& box = static_cast<QCheckBox&>(w);
        box.setText(Q(c.Caption()));
        box.setChecked(static_cast<const TCheckBox&>(c).Checked());
    } else if (view.kind == "radio") {
        auto& radio = static_cast<QRadioButton&>(w);
        radio.setText(Q(c.Caption()));
        radio.setChecked(static_cast<const TRadioButton&>(c).Checked());
    } else if (view.kind == "edit") {
        const auto& edit = static_cast<const TEdit&>(c);
        auto& line = static_cast<QLineEdit&>(w);
        if (line.text() != Q(edit.Text())) {
            line.setText(Q(edit.Text()));
        }
        // Any nonzero PasswordChar hides the text; the character itself is not used.
        line.setEchoMode(edit.PasswordChar != 0 ? QLineEdit::Password : QLineEdit::Normal);
        // A box without an edge (the fields of an address) takes its text to its edges: its few characters
        // fit the small box they were laid out for.
        const bool edge = edit.BorderStyle != TBorderStyle::bsNone;
        if (line.hasFrame() != edge) {
            line.setFrame(edge);
            // A box without an edge also loses 2 pixels of margin on each side.
            line.setTextMargins(edge ? QMargins() : QMargins(-2, 0, -2, 0));
        }
        const Qt::Alignment across = edit.Alignment == TAlignment::taCenter         ? Qt::AlignHCenter
                                     : edit.Alignment == TAlignment::taRightJustify ? Qt::AlignRight
                                                                                    : Qt::AlignLeft;
        if (line.alignment() != (across | Qt::AlignVCenter)) {
            line.setAlignment(across | Qt::AlignVCenter);
        }
        // The caret and the selection as the model has them, the user's clicks and keys included: the box
        // never moves them by itself.
        if (edit.SelLength() > 0) {
            // The anchor is the end of the selection away from the caret, and a negative length
            // selects backwards. With SelStart 3, SelLength 4 and the caret at 3, the call is
            // setSelection(7, -4).
            const int caret = edit.CaretPosition();
            const int anchor =
                caret == edit.SelStart() ? edit.SelStart() + edit.SelLength() : edit.SelStart();
            if (line.selectionStart() != edit.SelStart() || line.selectedText().size() != edit.SelLength() ||
                line.cursorPosition() != caret) {
                line.setSelection(anchor, caret - anchor);
            }
        } else if (line.hasSelectedText() || line.cursorPosition() != edit.SelStart()) {
            // With nothing selected, only the caret is placed, at SelStart.
            line.setCursorPosition(edit.SelStart());
        }
        QPalette palette = line.palette();
        palette.setColor(QPalette::Text, ColorOf(edit.FontColor));
        line.setPalette(palette);
    } else if (view.kind == "memo") {
        const auto& memo = static_cast<const TMemo&>(c);
        QString text;
        for (const std::string& line : memo.Lines.Items()) {
            // Every line, the last one included, ends with a newline, so the comparison below is
            // made against the same shape of text.
            text += Q(line) + "\n";
        }
        auto& edit = static_cast<QPlainTextEdit&>(w);
        if (edit.toPlainText() != text) {
            edit.setPlainText(text);
        }
    } else if (view.kind == "status") {
        static_cast<QLabel&>(w).setText(Q(StatusText(static_cast<const TStatusBar&>(c))));
    } else if (view.kind == "progress") {
        const auto& bar = static_cast<const TProgressBar&>(c);
        auto& progress = static_cast<QProgressBar&>(w);
        progress.setRange(bar.Min, bar.Max);
        progress.setValue(bar.Position);
    } else if (view.kind == "listbox") {
        const auto& box = static_cast<const TListBox&>(c);
        auto& list = static_cast<QListWidget&>(w);
        const QSignalBlocker quiet(&list);
        const QStringList texts = TextsOf(box.Items);
        QStringList shown;
        for (int i = 0; i < list.count(); ++i) {
            shown << list.item(i)->text();
        }
        // The list is rebuilt only when its texts differ; the current row is set on every sync.
        if (shown != texts) {
            list.clear();
            list.addItems(texts);
        }
        list.setCurrentRow(box.ItemIndex());
    } else if (view.kind == "listview") {
        const auto& lv = static_cast<const TListView&>(c);
        auto& table = static_cast<QTreeWidget&>(w);
        const QSignalBlocker quiet(&table);
        QStringList headers;
        for (const std::string& s : lv.Columns.Items()) {
            headers << Q(s);
        }
        // The table always has at least one column, so the rows' captions have somewhere to go
        // when the model has no headings.
        table.setColumnCount(std::max<int>(1, static_cast<int>(headers.size())));
        table.setHeaderLabels(headers);
        table.setHeaderHidden(headers.isEmpty());
        // Each column as wide as its heading and its rows need, the last one taking the rest.
        QHeaderView& header = *table.header();
        header.setStretchLastSection(true);
        for (int i = 0; i + 1 < table.columnCount(); ++i) {
            if (header.sectionResizeMode(i) != QHeaderView::ResizeToContents) {
                header.setSectionResizeMode(i, QHeaderView::ResizeToContents);
            }
        }
        // Extra rows are removed from the end and missing ones are added, so existing rows are
        // reused.
        while (table.topLevelItemCount() > lv.Count()) {
            delete table.takeTopLevelItem(table.topLevelItemCount() - 1);
        }
        while (table.topLevelItemCount() < lv.Count()) {
            table.addTopLevelItem(new QTreeWidgetItem());
        }
        for (int i = 0; i < lv.Count(); ++i) {
            const TListItem* item = lv.Item(i);
            QTreeWidgetItem* row = table.topLevelItem(i);
            row->setText(0, Q(item->Caption));
            for (int s = 0; s < item->SubItems.Count(); ++s) {
                row->setText(s + 1, Q(item->SubItems[s]));
            }
            row->setSelected(item == lv.Selected());
        }
    } else if (view.kind == "combo") {
        const auto& combo = static_cast<const TComboBox&>(c);
        auto& box = static_cast<QComboBox&>(w);
        const QSignalBlocker quiet(&box);
        const QStringList texts = TextsOf(combo.Items);
        QStringList shown;
        for (int i = 0; i < box.count(); ++i) {
            shown << box.itemText(i);
        }
        if (shown != texts) {
            box.clear();
            box.addItems(texts);
        }
        box.setCurrentIndex(combo.ItemIndex());
    } else if (view.kind == "pages") {
        const auto& pages = static_cast<const TPageControl&>(c);
        auto* bar = w.findChild<QTabBar*>("tabs", Qt::FindDirectChildrenOnly);
        const QSignalBlocker quiet(bar);
        // The visible pages are stored here, and the tab bar's click handler maps a tab index
        // through them.
        view.pages = pages.VisiblePages();
        while (bar->count() > static_cast<int>(view.pages.size())) {
            bar->removeTab(bar->count() - 1);
        }
        for (std::size_t i = 0; i < view.pages.size(); ++i) {
            const QString caption = Q(view.pages[i]->Caption());
            if (static_cast<int>(i) >= bar->count()) {
                bar->addTab(caption);
            } else {
                bar->setTabText(static_cast<int>(i), caption);
            }
            if (view.pages[i] == pages.ActivePage()) {
                bar->setCurrentIndex(static_cast<int>(i));
            }
        }
        // The bar runs across the top of the control at its own height; SyncChildren places the
        // pages under it.
        bar->setGeometry(0, 0, w.width(), bar->sizeHint().height());
    }
}

// Recursive. Every control visited goes into `seen`, so SyncForm can delete the widgets of
// controls that no longer exist.
void QtBackend::Impl::SyncChildren(TWinControl& parent, QWidget& container, FormView& form, QSize area,
                                   std::set<const TControl*>& seen) {
    const std::map<const TControl*, QRect> places = Arrange(parent, area);
    const auto* pageControl = dynamic_cast<const TPageControl*>(&parent);
    // The tab bar already exists at this point: SyncControl made it for the page control before
    // its children are synced.
    const int tabHeight =
        pageControl != nullptr
            ? container.findChild<QTabBar*>("tabs", Qt::FindDirectChildrenOnly)->sizeHint().height()
            : 0;
    for (TControl* child : parent.Controls()) {
        View& v = ViewFor(form, *child, container);
        seen.insert(child);
        QRect place = places.at(child);
        bool visible = child->Visible();
        if (pageControl != nullptr) {
            // Pages fill the control under their tabs; only the active one shows.
            place = QRect(0, tabHeight, area.width(), std::max(0, area.height() - tabHeight));
            // Only the active page is shown; the others stay hidden even when the model calls them
            // visible.
            visible = visible && child == pageControl->ActivePage();
        }
        // Geometry is set only when it changes, so an unchanged layout causes no relayout.
        if (v.widget->geometry() != place) {
            v.widget->setGeometry(place);
        }
        // Each control is synced before its children, so a page control's tab bar has its height
        // before its pages are placed.
        SyncControl(v);
        if (auto* w = dynamic_cast<TWinControl*>(child); w != nullptr && v.inner != nullptr) {
            SyncChildren(*w, *v.inner, form, place.size(), seen);
        }
        // Visibility is set last, after the geometry and contents, and only when it differs from
        // the widget's own state.
        if (v.widget->isVisibleTo(&container) != visible) {
            v.widget->setVisible(visible);
        }
    }
}

// The window is made on the first sync of a form and keeps the form's handle. Everything is synced
// before the window is shown, so it appears with its content already in place.
void QtBackend::Impl::SyncForm(TForm& form, FormView& view) {
    if (view.window == nullptr) {
        auto* window = new FormWindow(form.Handle());
        window->client = new QWidget(window);
        window->setObjectName(Q(form.Name));
        view.window = window;
    }
    FormWindow& window = *view.window;
    const Qt::WindowFlags flags = FlagsOf(form);
    if (view.frame != flags) {
        view.frame = flags;
        window.setWindowFlags(flags);  // hides it: placed and shown again below as the model has it
        view.placed = QRect();
    }
    if (window.windowTitle() != Q(form.Caption())) {
        window.setWindowTitle(Q(form.Caption()));
    }
    // The form's own icon is used when it has one, then the application's icon. With neither, the
    // window keeps the icon it had.
    const std::string iconName = !form.Icon.Empty() ? form.Icon.ResourceName()
                                 : Application != nullptr && !Application->Icon.Empty()
                                     ? Application->Icon.ResourceName()
                                     : std::string();
    if (!iconName.empty() && iconName != view.icon) {
        view.icon = iconName;
        window.setWindowIcon(Icon(iconName));
    }
    window.setEnabled(form.Enabled());
    SyncMenuBar(form, view);

    // Bounds are at least 1×1. They are applied only when they differ from those last given, so
    // the user's own resize is not undone until the model's bounds change.
    const QRect bounds(form.Left(), form.Top(), std::max(1, form.Width()), std::max(1, form.Height()));
    if (bounds != view.placed) {
        view.placed = bounds;
        window.move(bounds.topLeft());
        window.resize(bounds.size());
    }
    // The bar's height, when there is a bar, is taken off the top of the client area.
    const int barHeight = window.bar != nullptr ? window.bar->sizeHint().height() : 0;
    if (window.bar != nullptr) {
        window.bar->setGeometry(0, 0, window.width(), barHeight);
    }
    const QRect client(0, barHeight, window.width(), std::max(0, window.height() - barHeight));
    window.client->setGeometry(client);
    std::set<const TControl*> seen;
    SyncChildren(form, *window.client, view, client.size(), seen);
    // Widgets of controls that this sync did not reach are deleted together with their views.
    for (auto it = view.views.begin(); it != view.views.end();) {
        if (seen.count(it->first) == 0) {
            delete it->second.widget.data();
            it = view.views.erase(it);
        } else {
            ++it;
        }
    }

    // Shown last, with its content in place.
    const bool wanted = form.Visible();
    if (!wanted) {
        // Hiding the form ends its showing, so a later refusal is reported again.
        view.refused = false;
    }
    if (wanted && !window.isVisible()) {
        // A window the user could not see or work is refused, loudly; a modal run on it ends as if closed,
        // so that the program does not wait for a window that never came.
        if (const std::string fault = ShowFault(form); !fault.empty()) {
            // The notice and the log entry come once per showing; later syncs of the same refused
            // showing stay silent.
            if (!std::exchange(view.refused, true)) {
                const std::string text =
                    "the window " + form.Name + " (" + form.WindowClass + ") cannot be shown: " + fault;
                runtime::Notice(text);
                DebugLog(text);
                const HWND wnd = form.Handle();
                PostToModel([wnd] {
                    if (TForm* f = FindForm(wnd);
                        f != nullptr && f->IsModal() && f->ModalResult() == mrNone) {
                        f->SetModalResult(mrCancel);
                    }
                });
            }
            // The window stays hidden; every later sync tries to show it again.
            return;
        }
        // Modality is set before showing, since it must be in place when the window appears.
        window.setWindowModality(form.IsModal() ? Qt::ApplicationModal : Qt::NonModal);
        if (form.WindowState() == TWindowState::wsMinimized) {
            window.showMinimized();
        } else {
            window.show();
        }
    } else if (!wanted && window.isVisible()) {
        window.hide();
    } else if (wanted && (form.WindowState() == TWindowState::wsMinimized) != window.isMinimized()) {
        if (form.WindowState() == TWindowState::wsMinimized) {
            window.showMinimized();
        } else {
            window.showNormal();
        }
    }
}

// One QMenu is kept per popup found on the forms. The menu is rebuilt each time the model opens
// the popup again, and it is hidden when the model closes it.
void QtBackend::Impl::SyncPopups() {
    std::set<const TPopupMenu*> seen;
    ForEachMenu([&](TForm& form, TMenuItem*, TPopupMenu* popup) {
        if (popup == nullptr) {
            return;
        }
        seen.insert(popup);
        PopupView& v = popups[popup];
        // A new showing is one where the model's popup count differs from the count last shown.
        if (popup->IsOpen() && popup->PopupCount() != v.shownCount) {
            v.shownCount = popup->PopupCount();
            // The previous menu of this popup is deleted before the new one is made.
            delete v.menu.data();
            auto it = forms.find(&form);
            QWidget* owner = it != forms.end() ? it->second.window.data() : nullptr;
            auto* menu = new QMenu(owner);
            menu->setObjectName(Q(popup->Name));
            std::map<const TMenuItem*, QAction*> actions;
            FillMenu(*menu, popup->Items, actions);
            const int count = v.shownCount;
            // A menu the user dismisses closes in the model too. Its item's command, when one was chosen,
            // is posted first: the close goes after it.
            QObject::connect(menu, &QMenu::aboutToHide, menu, [popup, count, menu] {
                // A hide that the model asked for is not reported back to the model.
                if (menu->property("closedByModel").toBool()) {
                    return;
                }
                // Posting from a zero timer puts the close behind whatever else handling the same
                // event posts.
                QTimer::singleShot(0, [popup, count] {
                    PostToModel([popup, count] {
                        // The close applies only to the same showing; a popup already opened again
                        // is left alone.
                        if (PopupAlive(popup) && popup->IsOpen() && popup->PopupCount() == count) {
                            popup->CloseMenu();
                        }
                    });
                });
            });
            v.menu = menu;
            // The menu opens at the mouse pointer, not at the point the model gives.
            menu->popup(QCursor::pos());
        } else if (!popup->IsOpen() && v.menu != nullptr && v.menu->isVisible()) {
            v.menu->setProperty("closedByModel", true);
            v.menu->hide();
        }
    });
    // Menus of popups no longer found on any form are deleted.
    for (auto it = popups.begin(); it != popups.end();) {
        if (seen.count(it->first) == 0) {
            delete it->second.menu.data();
            it = popups.erase(it);
        } else {
            ++it;
        }
    }
}

// One QSystemTrayIcon is kept per window handle and id the library lists; icons that are no longer
// listed are dropped.
void QtBackend::Impl::SyncTray() {
    std::set<std::pair<HWND, UINT>> seen;
    for (const TrayIcon& t : vcl::TrayIcons()) {
        const std::pair<HWND, UINT> key{t.Wnd, t.Id};
        seen.insert(key);
        TrayView& v = trays[key];
        if (v.icon == nullptr) {
            v.icon = std::make_unique<QSystemTrayIcon>();
            const HWND wnd = t.Wnd;
            const UINT id = t.Id;
            QObject::connect(v.icon.get(), &QSystemTrayIcon::activated, v.icon.get(),
                             [wnd, id](QSystemTrayIcon::ActivationReason reason) {
                                 // A double click becomes a left double click, a context request
                                 // becomes a right-button release, and any other activation
                                 // becomes a left-button release.
                                 UINT message = WM_LBUTTONUP;
                                 if (reason == QSystemTrayIcon::DoubleClick) {
                                     message = WM_LBUTTONDBLCLK;
                                 } else if (reason == QSystemTrayIcon::Context) {
                                     message = WM_RBUTTONUP;
                                 }
                                 PostToModel([wnd, id, message] { TrayIconMouse(wnd, id, message); });
                             });
        }
        if (v.shownIcon != t.Icon || v.icon->icon().isNull()) {
            v.shownIcon = t.Icon;
            const std::string name = IconResourceName(t.Icon);
            // An icon without a resource name shows MAINICON.
            v.icon->setIcon(Icon(name.empty() ? std::string("MAINICON") : name));
        }
        v.icon->setToolTip(Q(t.Tip));
        if (!v.icon->isVisible()) {
            v.icon->show();
        }
    }
    for (auto it = trays.begin(); it != trays.end();) {
        // Erasing destroys the unique_ptr, and with it the tray icon.
        it = seen.count(it->first) == 0 ? trays.erase(it) : std::next(it);
    }
}

// A sync started while one is running returns at once. Done clears the flag on every exit, an
// exception included.
void QtBackend::Impl::Sync() {
    if (syncing || Application == nullptr) {
        return;
    }
    syncing = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{syncing};
    const std::vector<TForm*> all = detail::AllForms();
    // Windows of forms that no longer exist are deleted first.
    for (auto it = forms.begin(); it != forms.end();) {
        if (std::find(all.begin(), all.end(), it->first) == all.end()) {
            delete it->second.window.data();
            it = forms.erase(it);
        } else {
            ++it;
        }
    }
    for (TForm* form : all) {
        // Each form's sync runs through Guarded on its own.
        Guarded([&] { SyncForm(*form, forms[form]); });
    }
    SyncPopups();
    SyncTray();
}

// ---- QtBackend

QtBackend::QtBackend() : impl_(std::make_unique<Impl>()) {
    // The session is given Sync as its callback.
    impl_->session = std::make_unique<qtui::Session>([impl = impl_.get()] { impl->Sync(); });
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        const QRect area = screen->availableGeometry();
        // QRect's right and bottom edges are inclusive, while the work area's are not: (0,
        // 0)–(1919, 1079) becomes (0, 0, 1920, 1080).
        SetWorkArea({area.left(), area.top(), area.right() + 1, area.bottom() + 1});
    }
    impl_->previousHost = SetUiHost(impl_.get());
    SetTrayQuestion([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
}

// The tray question is cleared, the session uninstalled and the previous host restored before any
// widget is deleted.
QtBackend::~QtBackend() {
    SetTrayQuestion(nullptr);
    impl_->session->Uninstall();
    SetUiHost(impl_->previousHost);
    impl_->trays.clear();
    for (auto& [popup, v] : impl_->popups) {
        delete v.menu.data();
    }
    impl_->popups.clear();
    for (auto& [form, v] : impl_->forms) {
        delete v.window.data();
    }
    impl_->forms.clear();
    impl_->session.reset();
}

// Renders through qtui::ResourceImage.
QImage QtBackend::ResourceImage(const std::string& name, int size) {
    return qtui::ResourceImage(name, size);
}

void QtBackend::Sync() {
    impl_->Sync();
}

QWidget* QtBackend::WindowOf(const TForm& form) const {
    const auto it = impl_->forms.find(&form);
    return it != impl_->forms.end() ? it->second.window.data() : nullptr;
}

// Searches every form's views; the first form that has a view for the control gives its widget.
QWidget* QtBackend::WidgetOf(const TControl& control) const {
    for (const auto& [form, v] : impl_->forms) {
        if (const auto it = v.views.find(&control); it != v.views.end()) {
            return it->second.widget.data();
        }
    }
    return nullptr;
}

QMenuBar* QtBackend::MenuBarOf(const TForm& form) const {
    const auto it = impl_->forms.find(&form);
    return it != impl_->forms.end() && it->second.window != nullptr ? it->second.window->bar.data() : nullptr;
}

// Only a menu that is visible right now is returned.
QMenu* QtBackend::ShownPopup(const TPopupMenu& popup) const {
    const auto it = impl_->popups.find(&popup);
    return it != impl_->popups.end() && it->second.menu != nullptr && it->second.menu->isVisible()
               ? it->second.menu.data()
               : nullptr;
}

// One entry per tray icon, keyed by window handle and id.
std::vector<QtBackend::TrayEntry> QtBackend::TrayIcons() const {
    std::vector<TrayEntry> out;
    for (const auto& [key, v] : impl_->trays) {
        out.push_back({key.first, key.second, v.icon.get()});
    }
    return out;
}

}  // namespace vcl
