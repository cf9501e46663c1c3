// The Qt backend on Qt's offscreen platform: forms become windows placed as the model places them, controls
// the matching widgets showing the model's state; the user's input on the widgets reaches the model as the
// library's events, once each and in the documented order; message boxes and modal forms are answered through
// their widgets; a worker's Synchronize wakes a loop that waits in Qt's queue.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "test_support/stderr_capture.h"
#include "test_support/wait.h"
#include "vcl/qt_backend.h"
#include "vcl/render.h"
#include "vcl/vcl.h"

namespace {

// One QApplication for the whole program, on the offscreen platform whatever display the machine has.
class QtEnvironment : public ::testing::Environment {
  public:
    // Runs once before any test. The platform variable has to be set before the QApplication is
    // built, because Qt picks its platform at construction; the overwrite flag 1 replaces whatever
    // display the machine's environment names.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps the argc and argv it is given for its whole life, so both are members
        // of this environment rather than locals of SetUp.
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    // The application is destroyed after the last test, at a point gtest chooses, rather than at
    // static destruction.
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    // A writable buffer, because argv's entries are char*, not pointers to constant characters.
    char name_[8] = "test";
    // A single program name followed by the null pointer that ends an argv array.
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
// gtest takes ownership of the environment at static initialisation; the returned pointer is kept
// only so the call runs.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Each test gets a fresh application model and a new backend. It also gets a main form named Main,
// captioned Portavo, placed at (40, 30) with size 400 x 300. Tests build controls on it, call
// Show, then read the widgets the backend made.
class QtBackendTest : public ::testing::Test {
  protected:
    // Members are initialised before this body runs, so app exists here; CreateForm fills main
    // through its reference, which is why main can be dereferenced on the next line.
    QtBackendTest() {
        app.CreateForm(main);
        main->Name = "Main";
        main->SetCaption("Portavo");
        main->SetBounds(40, 30, 400, 300);
    }
    // Clears the library's tray after each test, so tray state one test leaves does not reach the
    // next.
    ~QtBackendTest() override { vcl::ClearTray(); }

    // Serves the loop once: posted input runs, then the windows follow the model.
    void Serve() {
        // Input first, then Sync. If the order were reversed, the widgets would show the model as
        // it was before the posted input until the following turn.
        app.ProcessMessages();
        backend->Sync();
    }
    // Syncs before the lookup, so the widget reflects the current model. The dynamic_cast gives
    // null when the control's widget is not a W, which is why callers assert non-null.
    template <class W>
    W* Widget(const vcl::TControl& c) {
        backend->Sync();
        return dynamic_cast<W*>(backend->WidgetOf(c));
    }

    vcl::TApplication app;
    vcl::TForm* main = nullptr;
    // Declared after app, so the backend is destroyed before the application model it mirrors.
    std::unique_ptr<vcl::QtBackend> backend = std::make_unique<vcl::QtBackend>();
};

TEST_F(QtBackendTest, FormsAreWindowsWithTheModelsCaptionPlaceAndAlignedControls) {
    auto* status = main->Own<vcl::TStatusBar>("Status");
    status->SetParent(main);
    status->SimpleText = "2 servers";
    auto* panel = main->Own<vcl::TPanel>("Client");
    panel->SetParent(main);
    panel->Align = vcl::TAlign::alClient;
    auto* label = main->Own<vcl::TLabel>("Label");
    label->SetParent(panel);
    label->SetBounds(10, 12, 120, 16);
    label->SetCaption("Name:");
    main->Show();
    // A single Sync after Show creates the window and its widgets; nothing is read from the
    // backend before it.
    backend->Sync();

    QWidget* window = backend->WindowOf(*main);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Portavo");
    EXPECT_EQ(window->size(), QSize(400, 300));
    EXPECT_EQ(window->pos(), QPoint(40, 30));

    auto* bar = Widget<QLabel>(*status);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->text(), "2 servers");
    // With a 300-high form and a 19-high bar, the bar runs from y 281 down to 300 across the full
    // width of 400.
    EXPECT_EQ(bar->geometry(), QRect(0, 300 - 19, 400, 19)) << "a status bar sits at the bottom";
    QWidget* client = backend->WidgetOf(*panel);
    ASSERT_NE(client, nullptr);
    // What the bar leaves is 400 x 281 from the top, which the alClient panel fills.
    EXPECT_EQ(client->geometry(), QRect(0, 0, 400, 300 - 19))
        << "the client-aligned panel takes what is left";
    auto* text = Widget<QLabel>(*label);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Name:");
    EXPECT_EQ(text->geometry(), QRect(10, 12, 120, 16));
    // The model parents the label to the panel, so its QLabel is the panel widget's child, and its
    // geometry (10, 12) is relative to the panel.
    EXPECT_EQ(text->parentWidget(), client);

    // The model changes; the widgets follow at the next turn, and nothing else changes them.
    label->Hide();
    main->SetCaption("Portavo - 1 server");
    main->SetBounds(40, 30, 500, 320);
    backend->Sync();
    EXPECT_FALSE(text->isVisible());
    EXPECT_EQ(window->windowTitle(), "Portavo - 1 server");
    EXPECT_EQ(window->size(), QSize(500, 320));
    main->Hide();
    backend->Sync();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(QtBackendTest, AFormsBorderStyleGivesItsWindowsFrame) {
    struct Case {
        vcl::TFormBorderStyle border;
        vcl::TFormStyle style;
        bool frameless;
        bool onTop;
    };
    // Only the bsNone case is paired with fsStayOnTop, so it is the one case expected to carry
    // both hints; the sizeable and dialog borders keep a frame.
    const Case cases[] = {
        {vcl::TFormBorderStyle::bsSizeable, vcl::TFormStyle::fsNormal, false, false},
        {vcl::TFormBorderStyle::bsNone, vcl::TFormStyle::fsStayOnTop, true, true},
        {vcl::TFormBorderStyle::bsDialog, vcl::TFormStyle::fsNormal, false, false},
    };
    main->Show();
    for (const Case& c : cases) {
        // The enum's integer labels any failure with the case that produced it.
        SCOPED_TRACE(static_cast<int>(c.border));
        main->BorderStyle = c.border;
        main->FormStyle = c.style;
        backend->Sync();
        QWidget* window = backend->WindowOf(*main);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowFlags().testFlag(Qt::FramelessWindowHint), c.frameless);
        EXPECT_EQ(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.onTop);
        // Qt hides a shown window whose flags change, so this checks that the backend shows it
        // again and keeps it at (40, 30).
        EXPECT_TRUE(window->isVisible()) << "a new frame keeps the window shown";
        EXPECT_EQ(window->pos(), QPoint(40, 30));
    }
}

TEST_F(QtBackendTest, TreeRowsShowTheModelsTextsImagesColoursAndSelection) {
    auto* images = main->Own<vcl::TImageList>("Images");
    images->Add("server");
    images->Add("printer");
    auto* tree = main->Own<vcl::TTreeView>("Tree");
    tree->SetParent(main);
    tree->Align = vcl::TAlign::alClient;
    tree->Images = images;
    // A null parent makes a top-level node, which becomes the widget's only top-level item.
    vcl::TTreeNode* server = tree->Add(nullptr, "ALPHA - 10.77.0.10");
    server->ImageIndex = 0;
    vcl::TTreeNode* printer = tree->AddChild(server, "PRINTER - Line Printer");
    printer->ImageIndex = 1;
    vcl::TTreeNode* plain = tree->AddChild(server, "DEVICE - no image");
    server->Expand(false);
    // Only the printer row gets colours from the drawing handler: white text on red. The backend
    // is expected to carry the canvas colours set here onto that row's foreground and background.
    tree->OnCustomDrawItem = [&](vcl::TTreeView* sender, vcl::TTreeNode* node, vcl::TCustomDrawState, bool&) {
        if (node == printer) {
            sender->Canvas().Brush.Color = vcl::RGB(255, 51, 51);
            sender->Canvas().Font.Color = vcl::RGB(255, 255, 255);
        }
    };
    // Set in the model before Show; the first Sync is expected to make it the widget's current
    // item.
    tree->SetSelected(printer);
    main->Show();

    auto* widget = Widget<QTreeWidget>(*tree);
    ASSERT_NE(widget, nullptr);
    ASSERT_EQ(widget->topLevelItemCount(), 1);
    QTreeWidgetItem* top = widget->topLevelItem(0);
    ASSERT_EQ(top->childCount(), 2);
    EXPECT_EQ(top->text(0), "ALPHA - 10.77.0.10");
    EXPECT_TRUE(top->isExpanded());
    QTreeWidgetItem* row = top->child(0);
    EXPECT_EQ(row->text(0), "PRINTER - Line Printer");
    // ImageIndex 1 names the list's second entry, "printer". The icon is compared with the
    // backend's own 16-pixel rendering of that resource, so no pixel values are written into the
    // test.
    EXPECT_EQ(row->icon(0).pixmap(16).toImage(), vcl::QtBackend::ResourceImage("printer", 16));
    EXPECT_EQ(top->icon(0).pixmap(16).toImage(), vcl::QtBackend::ResourceImage("server", 16));
    // The DEVICE row was given no ImageIndex, and its icon is expected to be null.
    EXPECT_TRUE(top->child(1)->icon(0).isNull());
    EXPECT_EQ(row->foreground(0).color(), QColor(255, 255, 255));
    EXPECT_EQ(row->background(0).color(), QColor(255, 51, 51));
    EXPECT_EQ(top->foreground(0).color(), QColor(0, 0, 0)) << "rows the drawing leaves alone: window colours";
    EXPECT_EQ(widget->currentItem(), row);

    // A rebuild in the model: the rows follow, the selection too.
    tree->SetSelected(nullptr);
    // Deleting plain leaves one child under the server. With the selection cleared first, the
    // widget is expected to have no selected item after the rebuild.
    plain->Delete();
    server->Collapse(false);
    backend->Sync();
    ASSERT_EQ(widget->topLevelItem(0)->childCount(), 1);
    EXPECT_FALSE(widget->topLevelItem(0)->isExpanded());
    EXPECT_EQ(widget->selectedItems().size(), 0);
}

TEST_F(QtBackendTest, ClicksOnTheTreeReachTheModelOnceEachInTheLibrarysOrder) {
    auto* tree = main->Own<vcl::TTreeView>("Tree");
    tree->SetParent(main);
    tree->SetBounds(0, 0, 400, 300);
    vcl::TTreeNode* first = tree->Add(nullptr, "first");
    vcl::TTreeNode* second = tree->Add(nullptr, "second");
    std::vector<std::string> events;
    tree->OnMouseDown = [&](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int, int) {
        events.push_back(std::string("down") + (b == vcl::TMouseButton::mbRight ? " right" : "") +
                         ((s & vcl::ssDouble) != 0 ? " double" : ""));
    };
    tree->OnMouseUp = [&](vcl::TObject*, vcl::TMouseButton, vcl::TShiftState, int, int) {
        events.push_back("up");
    };
    tree->OnClick = [&](vcl::TObject*) { events.push_back("click"); };
    tree->OnDblClick = [&](vcl::TObject*) { events.push_back("dblclick"); };
    main->Show();
    auto* widget = Widget<QTreeWidget>(*tree);
    ASSERT_NE(widget, nullptr);
    // The centre of the second row in viewport coordinates, which is where a click on the viewport
    // is aimed.
    const QPoint onSecond = widget->visualItemRect(widget->topLevelItem(1)).center();

    // The click is only queued for the model. Neither the model's selection nor the widget's may
    // change before Serve, so the row is chosen by the model alone.
    QTest::mouseClick(widget->viewport(), Qt::LeftButton, {}, onSecond);
    EXPECT_EQ(tree->Selected(), nullptr) << "the widget selects nothing by itself";
    EXPECT_EQ(widget->currentItem(), nullptr);
    Serve();
    // The library's order puts OnClick between the press and the release, each reported once.
    EXPECT_EQ(events, (std::vector<std::string>{"down", "click", "up"}));
    EXPECT_EQ(tree->Selected(), second) << "the model's hit test chose the row";
    EXPECT_EQ(widget->currentItem(), widget->topLevelItem(1));

    events.clear();
    const QPoint onFirst = widget->visualItemRect(widget->topLevelItem(0)).center();
    // As Qt delivers a double click: the first click, then the second press reported as a double click.
    QTest::mouseClick(widget->viewport(), Qt::LeftButton, {}, onFirst);
    QTest::mouseDClick(widget->viewport(), Qt::LeftButton, {}, onFirst);
    Serve();
    // The first three entries come from the single click. The double-click press then gives
    // OnDblClick before the OnMouseDown that carries ssDouble, followed by the release, with no
    // second OnClick.
    EXPECT_EQ(events, (std::vector<std::string>{"down", "click", "up", "dblclick", "down double", "up"}));
    EXPECT_EQ(tree->Selected(), first);

    // After a double click a single click is a click of its own again.
    events.clear();
    QTest::mouseClick(widget->viewport(), Qt::RightButton, {}, onSecond);
    Serve();
    // A right button gives no OnClick, so only the press and the release are recorded, and the
    // earlier double click leaves no trace.
    EXPECT_EQ(events, (std::vector<std::string>{"down right", "up"}));
}

TEST_F(QtBackendTest, ButtonsFollowTheirActionsAndAClickRunsTheCommandOnce) {
    auto* action = main->Own<vcl::TAction>("Action_Connect");
    action->SetCaption("Connect");
    action->SetEnabled(false);
    int executed = 0;
    action->OnExecute = [&](vcl::TObject*) { ++executed; };
    auto* bar = main->Own<vcl::TToolBar>("Bar");
    bar->SetParent(main);
    bar->SetBounds(0, 0, 400, 85);
    auto* first = main->Own<vcl::TSpeedButton>("First");
    first->SetParent(bar);
    first->SetBounds(0, 0, 85, 85);
    first->SetCaption("Configure\nServer");
    auto* connect = main->Own<vcl::TSpeedButton>("Connect");
    connect->SetParent(bar);
    // Both buttons ask for left 0; the tool bar, not these bounds, decides where each one sits.
    connect->SetBounds(0, 0, 85, 85);
    connect->SetAction(action);
    // The command runs through OnClick calling Execute, so executed counts runs of the action, not
    // clicks on the widget.
    connect->OnClick = [&](vcl::TObject*) { action->Execute(); };
    main->Show();

    auto* button = Widget<QToolButton>(*connect);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Connect");
    EXPECT_FALSE(button->isEnabled());
    // The first button is 85 wide and takes x 0 to 85, so Connect starts at x 85 even though its
    // own bounds say 0.
    EXPECT_EQ(button->geometry(), QRect(85, 0, 85, 85)) << "a tool bar's buttons run from left to right";
    EXPECT_EQ(Widget<QToolButton>(*first)->text(), "Configure\nServer");

    // Qt delivers no click to a disabled widget, so this Serve finds no posted input and executed
    // stays 0.
    QTest::mouseClick(button, Qt::LeftButton);
    Serve();
    EXPECT_EQ(executed, 0) << "a disabled button takes no click";
    action->SetEnabled(true);
    // The button's enabled state comes from the action, so enabling the action and syncing is
    // enough to enable the widget.
    backend->Sync();
    EXPECT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    Serve();
    EXPECT_EQ(executed, 1);
}

TEST_F(QtBackendTest, ToolBarButtonsShowThePicturesOfTheirBarsImageList) {
    auto* images = main->Own<vcl::TImageList>("ImageList20");
    // The list's 32 x 32 size becomes each button's icon size.
    images->Width = images->Height = 32;
    images->Add("connect");
    images->Add("disconnect");
    auto* bar = main->Own<vcl::TToolBar>("Bar");
    bar->SetParent(main);
    bar->SetBounds(0, 0, 400, 85);
    bar->Images = images;
    struct Case {
        const char* name;
        int imageIndex;
        const char* image;  // nullptr: no picture
    };
    const Case cases[] = {
        {"Connect", 0, "connect"},
        {"Disconnect", 1, "disconnect"},
        {"NoImage", -1, nullptr},
        {"BeyondTheList", 5, nullptr},
    };
    std::vector<vcl::TSpeedButton*> buttons;
    for (const Case& c : cases) {
        auto* b = main->Own<vcl::TSpeedButton>(c.name);
        b->SetParent(bar);
        b->SetBounds(0, 0, 85, 85);
        b->SetCaption(c.name);
        b->ImageIndex = c.imageIndex;
        buttons.push_back(b);
    }
    main->Show();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto* button = Widget<QToolButton>(*buttons[i]);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), cases[i].name);
        if (cases[i].image == nullptr) {
            EXPECT_TRUE(button->icon().isNull());
        } else {
            EXPECT_EQ(button->iconSize(), QSize(32, 32));
            EXPECT_EQ(button->icon().pixmap(32).toImage(), vcl::QtBackend::ResourceImage(cases[i].image, 32));
        }
    }
    // A picture changed in the model is shown at the next turn.
    buttons[0]->ImageIndex = 1;
    // Changing ImageIndex and running one Sync is enough; the widget is looked up again afterwards
    // and shows the second picture.
    backend->Sync();
    EXPECT_EQ(Widget<QToolButton>(*buttons[0])->icon().pixmap(32).toImage(),
              vcl::QtBackend::ResourceImage("disconnect", 32));
}

TEST_F(QtBackendTest, KeysTypeIntoEditsAndEnterPressesTheDefaultButton) {
    auto* edit = main->Own<vcl::TEdit>("Name");
    edit->SetParent(main);
    edit->SetBounds(10, 10, 200, 22);
    // With a limit of 4, typing "abcdef" leaves "abcd": the model refuses "e" and "f", and the
    // widget shows the model's text.
    edit->MaxLength = 4;
    auto* ok = main->Own<vcl::TButton>("OK");
    ok->SetParent(main);
    ok->SetBounds(10, 40, 75, 25);
    ok->SetCaption("OK");
    ok->Default = true;
    int pressed = 0;
    ok->OnClick = [&](vcl::TObject*) { ++pressed; };
    main->Show();
    auto* line = Widget<QLineEdit>(*edit);
    ASSERT_NE(line, nullptr);

    QTest::keyClicks(line, "abcdef");
    Serve();
    EXPECT_EQ(edit->Text(), "abcd") << "the model's length limit holds, not the widget's";
    EXPECT_EQ(line->text(), "abcd");
    // Backspace at the end removes one character, so "abcd" becomes "abc" in the model.
    QTest::keyClick(line, Qt::Key_Backspace);
    Serve();
    EXPECT_EQ(edit->Text(), "abc");
    // Return in the edit is expected to reach the OnClick of the button marked Default, exactly
    // once.
    QTest::keyClick(line, Qt::Key_Return);
    Serve();
    EXPECT_EQ(pressed, 1);
}

// The caret and the selection the user sets in a box, by the mouse and by keys, reach the model as the user's
// input and stay there: the box shows them as the model has them, and typing then replaces what is selected.
TEST_F(QtBackendTest, AnEditKeepsTheCaretAndTheSelectionTheUserSetAndTypingReplacesThem) {
    auto* edit = main->Own<vcl::TEdit>("ServerNameEdit");
    edit->SetParent(main);
    edit->SetBounds(10, 10, 200, 22);
    edit->MaxLength = 15;
    main->Show();
    auto* line = Widget<QLineEdit>(*edit);
    ASSERT_NE(line, nullptr);
    // A point of the box on the boundary before character `position`, as the box draws its text.
    const auto at = [&](int position) {
        for (int x = 0; x < line->width(); ++x) {
            if (line->cursorPositionAt(QPoint(x, line->height() / 2)) == position) {
                return QPoint(x, line->height() / 2);
            }
        }
        ADD_FAILURE() << "no point of the box is at " << position;
        return QPoint();
    };
    // Serves, checks the model's selection start, length and caret, then checks that the box shows
    // the same values after two more Syncs.
    const auto shown = [&](int start, int length, int caret) {
        Serve();
        EXPECT_EQ(edit->SelStart(), start);
        EXPECT_EQ(edit->SelLength(), length);
        EXPECT_EQ(edit->CaretPosition(), caret);
        // Shown as the model has it, however often the windows follow the model.
        backend->Sync();
        backend->Sync();
        EXPECT_EQ(line->cursorPosition(), caret);
        EXPECT_EQ(line->selectedText().size(), length);
    };

    edit->SetText("NEW-SERVER");
    backend->Sync();
    // "NEW-SERVER" has 10 characters; a click at boundary 3 puts the caret just before the hyphen
    // with nothing selected.
    QTest::mouseClick(line, Qt::LeftButton, {}, at(3));
    shown(3, 0, 3);
    // Shift+End from 3 selects the remaining 7 characters, "-SERVER", and moves the caret to 10.
    QTest::keyClick(line, Qt::Key_End, Qt::ShiftModifier);
    shown(3, 7, 10);
    EXPECT_EQ(line->selectedText(), "-SERVER");
    // Ctrl+A selects all 10 characters, and the caret stays at 10.
    QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
    shown(0, 10, 10);
    // The 9 typed characters replace the whole selection, leaving the caret at 9; the limit of 15
    // leaves room for them.
    QTest::keyClicks(line, "SIM-GAMMA");
    shown(9, 0, 9);
    EXPECT_EQ(edit->Text(), "SIM-GAMMA");

    // A drag from right to left selects with the caret at its left end.
    edit->SetText("OFFICE LASER");
    backend->Sync();
    // "OFFICE LASER" has 12 characters. Pressing at 9 and releasing at 2 selects the 7 characters
    // between them, with the caret at 2.
    QTest::mousePress(line, Qt::LeftButton, {}, at(9));
    QTest::mouseMove(line, at(5));
    QTest::mouseMove(line, at(2));
    QTest::mouseRelease(line, Qt::LeftButton, {}, at(2));
    shown(2, 7, 2);
    // Shift-click at 12 extends from the drag's anchor at 9: start 9, length 3, caret 12.
    QTest::mouseClick(line, Qt::LeftButton, Qt::ShiftModifier, at(12));
    shown(9, 3, 12);
    // A double click selects the word, and typing replaces it.
    QTest::mouseDClick(line, Qt::LeftButton, {}, at(8));
    shown(7, 5, 12);
    QTest::keyClicks(line, "JET");
    Serve();
    EXPECT_EQ(edit->Text(), "OFFICE JET");
    EXPECT_EQ(line->text(), "OFFICE JET");
}

// A form that has no size, or a control in no window, is refused by the renderer: it says so on standard
// error and in the trace, once per showing, and a modal run on it ends with Cancel instead of waiting for a
// window the user never sees.
TEST_F(QtBackendTest, AFormWithoutASizeOrWithAControlInNoWindowIsRefusedLoudly) {
    struct Case {
        const char* name;
        std::function<void(vcl::TForm&)> make;
        const char* why;
    };
    // NoSizeForm never sets bounds, and the expected reason reads "0 x 0". OrphanForm gives the
    // panel an owned button but no parent.
    const Case cases[] = {
        {"NoSizeForm", [](vcl::TForm&) {}, "it has no size (0 x 0)"},
        {"FlatForm", [](vcl::TForm& f) { f.SetBounds(10, 10, 300, 0); }, "it has no size (300 x 0)"},
        {"OrphanForm",
         [](vcl::TForm& f) {
             f.SetBounds(10, 10, 300, 200);
             auto* panel = f.Own<vcl::TPanel>("Page");
             panel->SetParent(&f);
             panel->SetBounds(0, 0, 300, 200);
             // A button made by the panel's owner without a parent: in no window.
             panel->Own<vcl::TButton>("CloseBtn")->SetBounds(10, 10, 75, 25);
         },
         "its Button CloseBtn has no parent: it is in no window"},
    };
    main->Show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcl::TForm* form = nullptr;
        app.CreateForm(form);
        form->Name = c.name;
        c.make(*form);
        // Both captures are made anew for each case, so the line counts below start from zero for
        // each form.
        test_support::StderrCapture stderrText;
        runtime::TraceCapture trace;
        // The refused form makes ShowModal return mrCancel at once instead of blocking the test.
        EXPECT_EQ(form->ShowModal(), vcl::mrCancel) << "the modal run did not end";
        Serve();
        QWidget* window = backend->WindowOf(*form);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(window->isVisible());
        // Exactly one standard-error line per refusal, with the form's name, its class and the
        // reason.
        EXPECT_EQ(
            stderrText.LinesWith(std::string("the window ") + c.name + " (TForm) cannot be shown: " + c.why),
            1)
            << stderrText.Text();
        EXPECT_TRUE(trace.Contains(c.why));
        // Shown again without a modal run: refused again, once.
        form->Show();
        // Three turns after one Show, and the total reaches only 2: the refusal is reported once
        // per showing, not once per turn.
        for (int i = 0; i < 3; ++i) {
            Serve();
        }
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(stderrText.LinesWith("cannot be shown"), 2);
        // Hiding ends this showing before the next case creates its own form.
        form->Hide();
    }
    // A sound form shows.
    vcl::TForm* sound = nullptr;
    app.CreateForm(sound);
    sound->SetBounds(10, 10, 300, 200);
    // The button is created with the form as its parent, so ShowFault finds nothing to report.
    vcl::NewControl<vcl::TButton>(*sound, sound, "OK", 10, 10, 75, 25);
    EXPECT_EQ(vcl::ShowFault(*sound), "");
    sound->Show();
    Serve();
    EXPECT_TRUE(backend->WindowOf(*sound)->isVisible());
}

TEST_F(QtBackendTest, DialogControlsShowTheModelAndTheirClicksChangeItOnlyThroughIt) {
    auto* check = main->Own<vcl::TCheckBox>("AutoRun");
    check->SetParent(main);
    check->SetBounds(10, 10, 150, 20);
    check->SetCaption("Start at logon");
    int checkClicks = 0;
    check->OnClick = [&](vcl::TObject*) { ++checkClicks; };
    auto* group = main->Own<vcl::TGroupBox>("Address");
    group->SetParent(main);
    group->SetBounds(10, 40, 200, 80);
    group->SetCaption("Address");
    auto* dhcp = main->Own<vcl::TRadioButton>("Dhcp");
    dhcp->SetParent(group);
    dhcp->SetBounds(10, 20, 150, 20);
    dhcp->SetCaption("Automatic");
    dhcp->SetChecked(true);
    auto* fixed = main->Own<vcl::TRadioButton>("Fixed");
    fixed->SetParent(group);
    fixed->SetBounds(10, 45, 150, 20);
    fixed->SetCaption("Fixed");
    auto* list = main->Own<vcl::TListBox>("Languages");
    list->SetParent(main);
    list->SetBounds(220, 10, 150, 100);
    list->Items.Add("English");
    list->Items.Add("Japanese");
    int listClicks = 0;
    list->OnClick = [&](vcl::TObject*) { ++listClicks; };
    main->Show();

    auto* checkWidget = Widget<QCheckBox>(*check);
    auto* dhcpWidget = Widget<QRadioButton>(*dhcp);
    auto* fixedWidget = Widget<QRadioButton>(*fixed);
    auto* listWidget = Widget<QListWidget>(*list);
    // One check for all four casts, so a missing widget stops the test before any of them is used.
    ASSERT_TRUE(checkWidget != nullptr && dhcpWidget != nullptr && fixedWidget != nullptr &&
                listWidget != nullptr);
    EXPECT_EQ(checkWidget->text(), "Start at logon");
    EXPECT_FALSE(checkWidget->isChecked());
    EXPECT_EQ(dynamic_cast<QGroupBox*>(backend->WidgetOf(*group))->title(), "Address");
    EXPECT_EQ(dhcpWidget->parentWidget(), backend->WidgetOf(*group));
    EXPECT_TRUE(dhcpWidget->isChecked());
    EXPECT_EQ(listWidget->count(), 2);
    EXPECT_EQ(listWidget->currentRow(), -1);

    // Three clicks are queued before a single Serve; each must reach its own control and be
    // counted once.
    QTest::mouseClick(checkWidget, Qt::LeftButton);
    QTest::mouseClick(fixedWidget, Qt::LeftButton);
    QTest::mouseClick(listWidget->viewport(), Qt::LeftButton, {},
                      listWidget->visualItemRect(listWidget->item(1)).center());
    Serve();
    EXPECT_TRUE(check->Checked());
    EXPECT_EQ(checkClicks, 1) << "one click, one toggle";
    EXPECT_TRUE(checkWidget->isChecked());
    EXPECT_TRUE(fixed->Checked());
    // The model unchecks the other radio button in the group, and the widget follows the model.
    EXPECT_FALSE(dhcp->Checked()) << "the model keeps the group";
    EXPECT_FALSE(dhcpWidget->isChecked());
    EXPECT_EQ(list->ItemIndex(), 1);
    EXPECT_EQ(listClicks, 1);
    EXPECT_EQ(listWidget->currentRow(), 1);

    // Disabled in the model: the widget takes no click.
    check->SetEnabled(false);
    backend->Sync();
    // The widget is disabled after the Sync, so the click delivers nothing: Checked and the click
    // count stay as they were.
    QTest::mouseClick(checkWidget, Qt::LeftButton);
    Serve();
    EXPECT_TRUE(check->Checked());
    EXPECT_EQ(checkClicks, 1);
}

// A drop-down list: the user's pick goes to the model, which decides what the box shows.
TEST_F(QtBackendTest, ADropDownListShowsTheModelsChoiceAndAPickReachesItOnce) {
    auto* format = main->Own<vcl::TComboBox>("FileFmtComboBox");
    format->SetParent(main);
    format->SetBounds(10, 10, 200, 22);
    for (const char* item : {"JPG (JPEG Image)", "BMP (Bitmap Image)", "PDF (Portable Document Format)"}) {
        format->Items.Add(item);
    }
    format->SetItemIndex(0);
    std::vector<int> changes;
    bool refusePdf = false;
    // Records each index OnChange sees, then may set the index back to 1. The program's own
    // SetItemIndex adds no entry of its own.
    format->OnChange = [&](vcl::TObject*) {
        changes.push_back(format->ItemIndex());
        if (refusePdf && format->ItemIndex() == 2) {
            format->SetItemIndex(1);  // the program takes the pick back
        }
    };
    main->Show();
    auto* box = Widget<QComboBox>(*format);
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(2).toStdString(), "PDF (Portable Document Format)");
    EXPECT_EQ(box->currentIndex(), 0);

    struct Step {
        const char* name;
        Qt::Key key;
        bool refuse;
        int index;  // in the model and in the box afterwards
        std::vector<int> changes;
    };
    // From 0, Down gives 1. Down again gives 2, which the handler records and replaces with 1, so
    // the box shows 1. Home gives 0. The recorded list grows to {1, 2, 0}.
    const Step steps[] = {
        {"the next item", Qt::Key_Down, false, 1, {1}},
        {"the last item, taken back by the program", Qt::Key_Down, true, 1, {1, 2}},
        {"the first item", Qt::Key_Home, false, 0, {1, 2, 0}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        refusePdf = step.refuse;
        box->setFocus();
        QTest::keyClick(box, step.key);
        Serve();
        EXPECT_EQ(format->ItemIndex(), step.index);
        EXPECT_EQ(box->currentIndex(), step.index);
        EXPECT_EQ(changes, step.changes);
    }

    // Set by the program: shown, with no OnChange.
    format->SetItemIndex(2);
    backend->Sync();
    EXPECT_EQ(box->currentIndex(), 2);
    EXPECT_EQ(changes.size(), 3u);
    // The model's text rendering is expected to show the chosen item in square brackets.
    EXPECT_NE(vcl::RenderForm(*main).find("[PDF (Portable Document Format)]"), std::string::npos)
        << vcl::RenderForm(*main);
}

TEST_F(QtBackendTest, AListViewShowsItsColumnsAndRowsAndARowClickSelectsThroughTheModel) {
    auto* list = main->Own<vcl::TListView>("RequestList");
    list->SetParent(main);
    list->Align = vcl::TAlign::alClient;
    list->Columns.Add("Computer");
    list->Columns.Add("Device");
    for (const char* computer : {"OTHER-PC", "THIRD-PC"}) {
        // The caption fills column 0 and the sub-item fills column 1, under the headers Computer
        // and Device.
        vcl::TListItem* item = list->Add();
        item->Caption = computer;
        item->SubItems.Add("Line Printer 1");
    }
    int changes = 0;
    list->OnChange = [&](vcl::TObject*) { ++changes; };
    main->Show();
    auto* table = Widget<QTreeWidget>(*list);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->headerItem()->text(1), "Device");
    ASSERT_EQ(table->topLevelItemCount(), 2);
    EXPECT_EQ(table->topLevelItem(1)->text(0), "THIRD-PC");
    EXPECT_EQ(table->topLevelItem(1)->text(1), "Line Printer 1");

    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualItemRect(table->topLevelItem(1)).center());
    Serve();
    EXPECT_EQ(list->Selected(), list->Item(1));
    EXPECT_EQ(changes, 1);
    // The click reaches the model. The model selects the row, OnChange runs once, and the widget
    // shows the model's selection.
    EXPECT_TRUE(table->topLevelItem(1)->isSelected());

    // After the first row is deleted in the model, one Sync leaves only THIRD-PC, now at row 0.
    list->Delete(0);
    backend->Sync();
    ASSERT_EQ(table->topLevelItemCount(), 1);
    EXPECT_EQ(table->topLevelItem(0)->text(0), "THIRD-PC");
}

TEST_F(QtBackendTest, ATreesHintIsTheOneTheApplicationLetsShow) {
    auto* tree = main->Own<vcl::TTreeView>("Tree");
    tree->SetParent(main);
    tree->Align = vcl::TAlign::alClient;
    tree->Add(nullptr, "ALPHA");
    tree->ShowHint = true;
    tree->Hint = "Model SIM-1000";
    bool allow = true;
    // The application's handler runs on the control's hint before it is shown: it appends text,
    // and the tooltip is shown only when canShow is left true.
    app.OnShowHint = [&](std::string& text, bool& canShow, vcl::THintInfo&) {
        text += " (firmware 2.1)";
        canShow = allow;
    };
    main->Show();
    auto* widget = Widget<QTreeWidget>(*tree);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->toolTip(), "Model SIM-1000 (firmware 2.1)");
    allow = false;
    // After allow is cleared, the next Sync is expected to leave the widget with an empty tooltip.
    backend->Sync();
    EXPECT_EQ(widget->toolTip(), "");
}

TEST_F(QtBackendTest, PageTabsShowTheVisiblePagesAndAClickChoosesOneThroughTheModel) {
    auto* pages = main->Own<vcl::TPageControl>("Pages");
    pages->SetParent(main);
    pages->Align = vcl::TAlign::alClient;
    const auto page = [&](const char* name, const char* caption) {
        auto* p = main->Own<vcl::TTabSheet>(name);
        p->SetParent(pages);
        p->SetCaption(caption);
        return p;
    };
    vcl::TTabSheet* general = page("General", "General");
    vcl::TTabSheet* wireless = page("Wireless", "Wireless");
    vcl::TTabSheet* storage = page("Storage", "Storage");
    wireless->TabVisible = false;
    pages->SetActivePage(general);
    int changes = 0;
    pages->OnChange = [&](vcl::TObject*) { ++changes; };
    main->Show();
    backend->Sync();

    QWidget* widget = backend->WidgetOf(*pages);
    ASSERT_NE(widget, nullptr);
    // The tab bar is found among the page control widget's children, not taken from the model.
    auto* tabs = widget->findChild<QTabBar*>();
    ASSERT_NE(tabs, nullptr);
    // Wireless has TabVisible off, so Storage is at tab index 1.
    ASSERT_EQ(tabs->count(), 2) << "a hidden page has no tab";
    EXPECT_EQ(tabs->tabText(1), "Storage");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(backend->WidgetOf(*general)->isVisible());
    EXPECT_FALSE(backend->WidgetOf(*storage)->isVisible());

    // Clicking tab 1 makes the model's ActivePage Storage. The pages' widgets then swap
    // visibility, and OnChange runs once.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
    Serve();
    EXPECT_EQ(pages->ActivePage(), storage);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(backend->WidgetOf(*storage)->isVisible());
    EXPECT_FALSE(backend->WidgetOf(*general)->isVisible());

    // The active page's tab again: no change.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
    Serve();
    EXPECT_EQ(changes, 1);
}

TEST_F(QtBackendTest, TheCloseBoxAsksTheModelWhichMayRefuse) {
    bool allow = false;
    int asked = 0;
    main->OnCloseQuery = [&](vcl::TObject*, bool& canClose) {
        ++asked;
        canClose = allow;
    };
    main->Show();
    backend->Sync();
    QWidget* window = backend->WindowOf(*main);
    ASSERT_NE(window, nullptr);

    // close() sends the window a close event. The model's OnCloseQuery is asked once and refuses,
    // so the program goes on and the window stays shown.
    window->close();
    Serve();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(app.Terminated());
    EXPECT_TRUE(window->isVisible()) << "refused: the window stays";

    allow = true;
    // Allowed this time; OnCloseQuery has now been asked twice, and closing the main form
    // terminates the application.
    window->close();
    Serve();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(app.Terminated()) << "the main form's close ends the program";
}

TEST_F(QtBackendTest, MenusShowTheModelsItemsAndChoosingOneRunsItsCommand) {
    main->Menu = main->Own<vcl::TMainMenu>("Menu");
    // The caption keeps its ampersand in the menu bar's action text, where Qt reads it as a
    // mnemonic.
    vcl::TMenuItem* file = main->Menu->Items.Add("File", "&System");
    vcl::TMenuItem* exit = file->Add("Exit", "Exit");
    vcl::TMenuItem* hidden = file->Add("Hidden", "Hidden");
    hidden->SetVisible(false);
    int exits = 0;
    exit->OnClick = [&](vcl::TObject*) { ++exits; };
    auto* popup = main->Own<vcl::TPopupMenu>("PopupMenu_ForDevice");
    vcl::TMenuItem* connect = popup->Items.Add("MItem_Connect", "Connect");
    vcl::TMenuItem* request = popup->Items.Add("MItem_Request", "Request");
    request->SetEnabled(false);
    int connects = 0;
    connect->OnClick = [&](vcl::TObject*) { ++connects; };
    main->Show();
    backend->Sync();

    QMenuBar* bar = backend->MenuBarOf(*main);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions()[0]->text(), "&System");
    QMenu* fileMenu = bar->actions()[0]->menu();
    ASSERT_NE(fileMenu, nullptr);
    // The hidden item still has an action, which is not visible; both items of the File menu are
    // counted.
    ASSERT_EQ(fileMenu->actions().size(), 2);
    EXPECT_FALSE(fileMenu->actions()[1]->isVisible());
    // trigger() stands in for the user's choice; the command runs only when the loop is served.
    fileMenu->actions()[0]->trigger();
    Serve();
    EXPECT_EQ(exits, 1);

    // No popup widget exists until the model opens the menu.
    EXPECT_EQ(backend->ShownPopup(*popup), nullptr);
    popup->Popup(100, 100);
    backend->Sync();
    QMenu* shown = backend->ShownPopup(*popup);
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->actions().size(), 2);
    EXPECT_FALSE(shown->actions()[1]->isEnabled());
    shown->actions()[0]->trigger();
    // The test hides the menu itself, as Qt does after a choice. The first Serve closes the
    // model's menu; after the second, the backend reports no shown popup.
    shown->hide();
    Serve();
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(popup->IsOpen());
    Serve();
    EXPECT_EQ(backend->ShownPopup(*popup), nullptr);

    // Dismissed without a choice: the model's menu closes too, and nothing runs.
    popup->Popup(100, 100);
    backend->Sync();
    ASSERT_NE(backend->ShownPopup(*popup), nullptr);
    backend->ShownPopup(*popup)->hide();
    // Up to three turns, each letting Qt deliver the hide before the model is served. The loop
    // stops as soon as the model's menu has closed.
    for (int i = 0; i < 3 && popup->IsOpen(); ++i) {
        QApplication::processEvents();
        Serve();
    }
    EXPECT_FALSE(popup->IsOpen());
    EXPECT_EQ(connects, 1);
}

// A message box is Qt's, modal, answered by the key its user presses; the answer comes back as the library's.
struct BoxCase {
    const char* name;
    // MB_ constants, OR-ed together as the cases do for buttons, icon and default button.
    vcl::UINT flags;
    Qt::Key key;
    // The ID value MessageBox is expected to return for that key.
    int answer;
};

TEST_F(QtBackendTest, MessageBoxesAreAnsweredThroughTheirWidgets) {
    const BoxCase cases[] = {
        {"OK by Enter", vcl::MB_OK, Qt::Key_Return, vcl::IDOK},
        {"OK/Cancel by Esc", vcl::MB_OKCANCEL, Qt::Key_Escape, vcl::IDCANCEL},
        {"Yes/No by Enter on the default Yes", vcl::MB_YESNO | vcl::MB_ICONQUESTION, Qt::Key_Return,
         vcl::IDYES},
        {"Yes/No by Enter on the second", vcl::MB_YESNO | vcl::MB_DEFBUTTON2, Qt::Key_Return, vcl::IDNO},
    };
    main->Show();
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shownText;
        bool modal = false;
        // The user comes once the box is up: a call of the loop, which the box's own run serves.
        app.Loop().Post([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = dynamic_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                    shownText = box->text().toStdString();
                    modal = box->isModal();
                    // Return presses the default button: Yes by default for MB_YESNO, and No when
                    // MB_DEFBUTTON2 is given. Esc answers Cancel.
                    QTest::keyClick(box, c.key);
                }
            }
        });
        EXPECT_EQ(app.MessageBox("Disconnect the printer?", "Portavo", c.flags), c.answer);
        EXPECT_EQ(shownText, "Disconnect the printer?");
        EXPECT_TRUE(modal);
    }
}

TEST_F(QtBackendTest, AModalFormIsANestedRunEndedThroughItsButton) {
    vcl::TForm* dialog = nullptr;
    app.CreateForm(dialog);
    dialog->Name = "Options";
    dialog->SetCaption("Options");
    dialog->SetBounds(100, 100, 300, 200);
    auto* ok = dialog->Own<vcl::TButton>("OK");
    ok->SetParent(dialog);
    ok->SetBounds(200, 160, 75, 25);
    ok->SetCaption("OK");
    ok->ModalResult = vcl::mrOk;
    bool wasModal = false;
    // Runs inside ShowModal's nested run. It syncs first so that the dialog's window and button
    // exist and show the model, then clicks OK.
    app.Loop().Post([&] {
        backend->Sync();
        QWidget* window = backend->WindowOf(*dialog);
        wasModal = window != nullptr && window->isVisible() && window->isModal();
        if (auto* button = dynamic_cast<QPushButton*>(backend->WidgetOf(*ok)); button != nullptr) {
            // The button's ModalResult of mrOk ends the nested run, and ShowModal returns that
            // result.
            QTest::mouseClick(button, Qt::LeftButton);
        }
    });
    EXPECT_EQ(dialog->ShowModal(), vcl::mrOk);
    EXPECT_TRUE(wasModal);
    backend->Sync();
    // After the run ends, the dialog's window is hidden.
    EXPECT_FALSE(backend->WindowOf(*dialog)->isVisible());
}

// An end of the program closes the boxes it finds open, innermost first, as Esc or the close box would: a
// Yes/No box says No, never Yes; the box under a modal form closes with the form.
TEST_F(QtBackendTest, EndedModalRunsCloseTheirBoxesWithoutAYes) {
    vcl::TForm* dialog = nullptr;
    app.CreateForm(dialog);
    dialog->Name = "Settings";
    main->Show();
    int inner = -1;
    int outer = -1;
    bool boxWidgetGone = false;
    // The outer posted call runs inside the dialog's modal run. The call it posts runs inside the
    // box's run, so EndModalRuns finds both runs open.
    app.Loop().Post([&] {
        // Under the form: a box, and in it (when it is up) the end of every run.
        app.Loop().Post([&] { vcl::EndModalRuns(); });
        inner = app.MessageBox("Save the settings?", "Portavo", vcl::MB_YESNO | vcl::MB_ICONQUESTION);
        // Checked after the box's run has returned: no visible QMessageBox may remain.
        boxWidgetGone = true;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = dynamic_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                boxWidgetGone = false;
            }
        }
    });
    outer = dialog->ShowModal();
    EXPECT_EQ(inner, vcl::IDNO);
    EXPECT_TRUE(boxWidgetGone);
    EXPECT_EQ(outer, vcl::mrCancel);
    EXPECT_FALSE(vcl::ModalRunning());
    // A box with no buttons to choose between is ended with its Esc answer. OK-only gives IDOK,
    // while the two boxes with a Cancel button give IDCANCEL.
    for (const auto& [flags, answer] :
         {std::pair{vcl::MB_OK, vcl::IDOK}, std::pair{vcl::MB_OKCANCEL, vcl::IDCANCEL},
          std::pair{vcl::MB_YESNOCANCEL, vcl::IDCANCEL}}) {
        app.Loop().Post([] { vcl::EndModalRuns(); });
        EXPECT_EQ(app.MessageBox("text", "Portavo", flags), answer) << flags;
    }
}

TEST_F(QtBackendTest, AWorkersSynchronizeWakesALoopWaitingInQtsQueue) {
    main->Show();
    // Both calls come from a thread other than the one running the loop. The first changes the
    // caption; the second ends app.Run.
    std::thread worker([&] {
        runtime::Synchronize([&] { main->SetCaption("from the worker"); });
        runtime::Synchronize([&] { app.Terminate(); });
    });
    {
        // The run ends only by the worker's second call: should a wake be lost, the guard says so.
        const test_support::HangGuard guard("a loop waiting in Qt's queue for a worker's Synchronize");
        app.Run();
        // The join sits inside the guard's scope, so a worker that never returns is caught by the
        // same guard.
        worker.join();
    }
    EXPECT_EQ(main->Caption(), "from the worker");
}

// A form that keeps the messages of its tray icon, as the program's main form handles them.
class TrayForm : public vcl::TForm {
  public:
    using vcl::TForm::TForm;
    // A message number above WM_USER, chosen by this form for its icon's callbacks.
    static constexpr vcl::UINT kCallback = vcl::WM_USER + 1;
    // The LParam of each callback in arrival order; for these callbacks it carries the mouse
    // message the icon received.
    std::vector<vcl::LPARAM> mouse;
    void WndProc(vcl::TMessage& m) override {
        if (m.Msg == kCallback) {
            mouse.push_back(m.LParam);
        }
        // Every message, callbacks included, is passed on, so the form's base handling is kept.
        vcl::TForm::WndProc(m);
    }
};

TEST_F(QtBackendTest, TrayIconsShowTheModelsIconAndTipAndTheirClicksComeBackAsMessages) {
    TrayForm* form = nullptr;
    app.CreateForm(form);
    vcl::AddIconResource("MAINICON");
    vcl::NOTIFYICONDATA data;
    data.cbSize = vcl::NOTIFYICONDATA_SIZE;
    data.hWnd = form->Handle();
    data.uID = 1;
    data.uFlags = vcl::NIF_MESSAGE | vcl::NIF_ICON | vcl::NIF_TIP;
    data.uCallbackMessage = TrayForm::kCallback;
    data.hIcon = vcl::FindIconResource("MAINICON");
    vcl::SetTip(data, "Portavo");
    // The backend asks the desktop for its notification area: Qt's offscreen desktop has none, and there an
    // icon cannot be added. A desktop that has one takes it.
    EXPECT_FALSE(vcl::TrayAvailable());
    EXPECT_FALSE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &data));
    EXPECT_TRUE(vcl::TrayIcons().empty());
    // A question answered true makes the tray count as available, so the same add then succeeds.
    vcl::SetTrayQuestion([] { return true; });
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_ADD, &data));
    backend->Sync();
    const auto icons = backend->TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].Wnd, form->Handle());
    EXPECT_EQ(icons[0].Icon->toolTip(), "Portavo");
    EXPECT_EQ(icons[0].Icon->icon().pixmap(16).toImage(), vcl::QtBackend::ResourceImage("MAINICON", 16));

    // Emitting the signal stands in for the user's clicks. A double click comes back as
    // WM_LBUTTONDBLCLK, and the context request as WM_RBUTTONUP.
    Q_EMIT icons[0].Icon->activated(QSystemTrayIcon::DoubleClick);
    Q_EMIT icons[0].Icon->activated(QSystemTrayIcon::Context);
    Serve();
    Serve();  // the posted message
    EXPECT_EQ(form->mouse, (std::vector<vcl::LPARAM>{vcl::WM_LBUTTONDBLCLK, vcl::WM_RBUTTONUP}));

    // Deleting with the same data removes the icon; after one Sync, the backend holds none.
    ASSERT_TRUE(vcl::Shell_NotifyIcon(vcl::NIM_DELETE, &data));
    backend->Sync();
    EXPECT_TRUE(backend->TrayIcons().empty());
}

}  // namespace
