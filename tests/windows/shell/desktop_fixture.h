#pragma once
// portavo's windows on a real X server (the desktops of the x_desktop fixture, bare and with a window
// manager) against the simulated servers, as a user sees and works them: the program's windows made by the Qt
// backend from the program's start, what the server reported to the program counted on the program's own
// connection, what the screen shows read from the server, and the user's clicks and keys put in through the
// server. Pictures go to the test's scratch folder, or PORTAVO_SCREENSHOT_DIR (scripts/screenshot).

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_host.h"
#include "protocol/bus.h"
#include "scanning/scan_command.h"
#include "scanning/scan_forms.h"
#include "server_sections.h"
#include "settings/settings_forms.h"
#include "sharing/printer_forms.h"
#include "test_support/scratch.h"
#include "test_support/wait.h"
#include "test_support/x_desktop.h"
#include "tree_test_support.h"
#include "vcl/qt_backend.h"
#include "win/known_folders.h"
#include "win/twain.h"

namespace shell_test {

using namespace std::chrono_literals;

inline constexpr const char* kLoginName = "admin";
inline constexpr const char* kLoginPassword = "Pw-7x";
inline constexpr QRgb kNavy = 0x000080;    // a server of this computer's subnets
inline constexpr QRgb kMaroon = 0x800000;  // a device

class DesktopWindows : public TreeFixture {
  protected:
    // The demo's servers, as in the README's pictures; alpha takes a login.
    std::string ServersConfig() const override {
        return sim_test::DemoServers(
            SIM_EXAMPLES_DIR "/demo-servers.conf",
            {std::string("login_name = ") + kLoginName, std::string("login_password = ") + kLoginPassword});
    }

    void SetUp() override {
        const std::string error = test_support::UseTestDesktop();
        desktop_ = test_support::TestDesktopName();
        ASSERT_TRUE(error.empty()) << error;
        TreeFixture::SetUp();
    }
    void TearDown() override {
        steps_.clear();
        events_.reset();
        screen_.reset();
        backend_.reset();
        win::RemoveTwainSources();
        win::InstallTwainManager(false);
        win::SetKnownFoldersForTest("", "", "");
        TreeFixture::TearDown();
    }

    // The program's windows on the X server from its start, as the program makes them, up with both servers
    // and their devices; then the main window painted there.
    void StartShown(const ProgramSettings& settings = {}) {
        backend_ = std::make_unique<vcl::QtBackend>();
        events_ = std::make_unique<test_support::XEventCount>();
        screen_ = std::make_unique<test_support::XScreen>();
        ASSERT_TRUE(screen_->Error().empty()) << screen_->Error();
        ASSERT_NO_FATAL_FAILURE(StartAndSettle(true, settings));
        backend_->Sync();
        window_ = backend_->WindowOf(*MainFm);
        ASSERT_NE(window_, nullptr);
        tree_ = dynamic_cast<QTreeWidget*>(backend_->WidgetOf(*MainFm->UDSTreeView));
        ASSERT_NE(tree_, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return OnScreen(*window_); }))
            << "the main window never showed on the screen as it draws itself";
    }

    // Whether the server shows the window, and shows it as the window draws itself now.
    bool OnScreen(QWidget& window) { return test_support::ShownAsDrawn(*screen_, window); }
    QImage Shot(QWidget& window) { return screen_->Grab(test_support::ScreenArea(window)); }

    // Serves the loop for `span` of real time, as a user looks at the window.
    void Watch(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, 20, span + 5s);
    }

    QTreeWidgetItem* ItemOf(const vcl::TTreeNode* node) const {
        for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
            if ((*it)->data(0, Qt::UserRole + 1).value<quintptr>() == reinterpret_cast<quintptr>(node)) {
                return *it;
            }
        }
        return nullptr;
    }
    // A row's area in the window, and its middle on the screen.
    QRect RowInWindow(QTreeWidgetItem* item) const { return test_support::RowArea(*tree_, item, *window_); }
    QPoint RowOnScreen(QTreeWidgetItem* item) const { return test_support::RowOnScreen(*tree_, item); }
    QPoint MiddleOf(QWidget& widget) const { return widget.mapToGlobal(widget.rect().center()); }
    QWidget* WidgetOf(vcl::TControl* control) {
        backend_->Sync();
        return backend_->WidgetOf(*control);
    }

    // The user's click on a device row, through the server, and the program's selection of it once no double
    // click follows.
    void ClickRow(const vcl::TTreeNode* node) {
        backend_->Sync();
        QTreeWidgetItem* item = ItemOf(node);
        ASSERT_NE(item, nullptr) << node->Text;
        screen_->Click(RowOnScreen(item));
        ASSERT_TRUE(PumpUntil([&] {
            return MainFm->UDSTreeView->Selected() == node && !MainFm->Timer_Click->Enabled();
        })) << "the click on "
            << node->Text << " never reached the program";
    }
    // The user's click on a tool button once the program offers it.
    void ClickButton(vcl::TSpeedButton* button) {
        ASSERT_TRUE(PumpUntil([&] {
            auto* b = dynamic_cast<QToolButton*>(WidgetOf(button));
            return b != nullptr && b->isEnabled() && OnScreen(*window_);
        })) << button->Name
            << " was never offered";
        screen_->Click(MiddleOf(*WidgetOf(button)));
    }

    // The labels of a window that the user sees (texts, and the texts of options): each visible one with a
    // text shows that text whole, below its group's title and frame, and the screen has its ink in its place;
    // each edit box shows its text whole. Answers how many labels were looked at.
    int ExpectLabelsShown(vcl::TForm& form, QWidget& window, const QImage& shot) {
        int seen = 0;
        std::function<void(vcl::TWinControl&)> walk = [&](vcl::TWinControl& parent) {
            for (vcl::TControl* c : parent.Controls()) {
                if (!c->Visible()) {
                    continue;
                }
                if (auto* w = dynamic_cast<vcl::TWinControl*>(c); w != nullptr) {
                    walk(*w);
                }
                if (auto* edit = dynamic_cast<vcl::TEdit*>(c); edit != nullptr && !edit->Text().empty()) {
                    auto* line = dynamic_cast<QLineEdit*>(backend_->WidgetOf(*c));
                    if (line != nullptr && line->isVisible()) {
                        EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), TextRoom(*line))
                            << form.Name << "." << c->Name << " \"" << edit->Text() << "\" is cut off";
                    }
                }
                const bool labelled = dynamic_cast<vcl::TLabel*>(c) != nullptr ||
                                      dynamic_cast<vcl::TRadioButton*>(c) != nullptr ||
                                      dynamic_cast<vcl::TCheckBox*>(c) != nullptr;
                if (!labelled || c->Caption().empty()) {
                    continue;
                }
                QWidget* label = backend_->WidgetOf(*c);
                if (label == nullptr || !label->isVisible()) {
                    ADD_FAILURE() << form.Name << "." << c->Name << " \"" << c->Caption()
                                  << "\" is not shown";
                    continue;
                }
                const auto* text = dynamic_cast<QLabel*>(label);
                const auto* option = dynamic_cast<QAbstractButton*>(label);
                const QString shown = text != nullptr     ? text->text()
                                      : option != nullptr ? option->text()
                                                          : QString();
                EXPECT_EQ(shown.toStdString(), c->Caption()) << form.Name << "." << c->Name;
                const QRect place(label->mapTo(&window, QPoint(0, 0)), label->size());
                // (A caption of one character, such as an address's dots, has a few pixels of ink at most.)
                EXPECT_GT(test_support::Ink(shot, place), c->Caption().size() == 1 ? 1 : 3)
                    << form.Name << "." << c->Name << " \"" << c->Caption()
                    << "\" has no ink on the screen at " << place.x() << "," << place.y();
                // The whole text fits its place: on one line, or wrapped in its lines; an option's with its
                // mark.
                const bool fits =
                    text != nullptr
                        ? (text->wordWrap() ? text->heightForWidth(place.width()) <= place.height()
                                            : text->sizeHint().width() <= place.width())
                        : option->sizeHint().width() <= place.width();
                EXPECT_TRUE(fits) << form.Name << "." << c->Name << " \"" << c->Caption()
                                  << "\" is cut off in " << place.width() << " x " << place.height();
                if (auto* group = dynamic_cast<QGroupBox*>(label->parentWidget()); group != nullptr) {
                    EXPECT_GT(label->geometry().top(), BelowTitleAndFrame(*group))
                        << form.Name << "." << c->Name << " \"" << c->Caption()
                        << "\" lies on its group's title or frame";
                }
                ++seen;
            }
        };
        walk(form);
        return seen;
    }
    // The width a box has for its text: inside its frame and its margins (the box's own 2 pixels each side).
    static int TextRoom(const QLineEdit& line) {
        QStyleOptionFrame option;
        option.initFrom(&line);
        option.lineWidth =
            line.hasFrame() ? line.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &line) : 0;
        const QRect contents = line.style()->subElementRect(QStyle::SE_LineEditContents, &option, &line);
        const QMargins margins = line.textMargins();
        return contents.width() - margins.left() - margins.right() - 2 * 2;
    }
    // The lowest row of a group box that its title or the top line of its frame takes.
    static int BelowTitleAndFrame(const QGroupBox& group) {
        QStyleOptionGroupBox option;
        option.initFrom(&group);
        option.text = group.title();
        option.lineWidth = 1;
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        option.textAlignment = group.alignment();
        const QStyle& style = *group.style();
        const QRect title =
            style.subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &group);
        const QRect frame =
            style.subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, &group);
        return std::max(title.bottom(), frame.top() + 1);
    }

    // Where a window stands: centred over the main window (a dialog), or at the bottom right of the screen's
    // work area (a notification).
    enum class Place { OverMainWindow, BottomRight };
    // The window on the screen as its Part draws it: its size (the client area, without a window manager's
    // frame), in its place, and wholly on the 1280 x 800 screen with its frame.
    void ExpectPlaced(const vcl::TForm& form, QWidget& window, QSize size, Place place) {
        SCOPED_TRACE(form.Name);
        EXPECT_EQ(QSize(form.Width(), form.Height()), size) << "the window's size in the program";
        EXPECT_EQ(window.size(), size) << "the window's size on the screen";
        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(frame))
            << "the window reaches off the screen: " << frame.x() << "," << frame.y() << " " << frame.width()
            << " x " << frame.height();
        const QRect area = test_support::ScreenArea(window);
        if (place == Place::OverMainWindow) {
            const QPoint offset = area.center() - test_support::ScreenArea(*window_).center();
            EXPECT_LE(offset.manhattanLength(), 40)
                << "not centred over the main window: " << offset.x() << "," << offset.y() << " off";
        } else {
            const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
            EXPECT_EQ(frame.bottom(), work.bottom()) << "not resting on the bottom of the work area";
            EXPECT_EQ(frame.right(), work.right() - 16) << "not 16 pixels from the right of the work area";
        }
    }
    // A window of the program, once it is shown and on the screen as it draws itself; nullptr until then.
    QWidget* Shown(const vcl::TForm& form) {
        // The program's own word first: a round trip to a display server that a loaded machine holds back
        // costs the program's thread, which the steps share, a good part of a second.
        if (!form.Visible()) {
            return nullptr;
        }
        backend_->Sync();
        QWidget* window = backend_->WindowOf(form);
        return window != nullptr && form.Visible() && OnScreen(*window) ? window : nullptr;
    }
    // The user's click in the main window's menu bar on `menu`, and, once it has opened, on its `item`.
    void ChooseFromMenuBar(const QString& menuText, const QString& itemText) {
        QMenuBar* bar = backend_->MenuBarOf(*MainFm);
        ASSERT_NE(bar, nullptr);
        const auto named = [](const QList<QAction*>& actions, const QString& text) -> QAction* {
            for (QAction* a : actions) {
                if (QString(a->text()).remove('&') == text) {
                    return a;
                }
            }
            return nullptr;
        };
        QAction* top = named(bar->actions(), menuText);
        ASSERT_NE(top, nullptr) << menuText.toStdString();
        QMenu* menu = top->menu();
        ASSERT_NE(menu, nullptr);
        // The user clicks once the window they closed is gone for the program too. On a desktop without a
        // window manager nobody takes the keyboard focus when a focused window goes away: Qt's X connection
        // then waits a moment for a focus of its own before it calls the whole program inactive, and that
        // closes whatever menu opened in the meantime.
        const bool settled = PumpUntil(
            [] {
                const QWindow* focus = QGuiApplication::focusWindow();
                return focus == nullptr || focus->isVisible();
            },
            20, 10s);
        test_support::MouseWatch clicks(*bar);
        int deactivations = 0;
        const QMetaObject::Connection watch = QObject::connect(
            qApp, &QGuiApplication::applicationStateChanged, [&deactivations](Qt::ApplicationState state) {
                deactivations += state != Qt::ApplicationActive ? 1 : 0;
            });
        const QPoint at = bar->mapToGlobal(bar->actionGeometry(top).center());
        screen_->Click(at);
        const auto open = [&] { return menu->isVisible() && OnScreen(*menu); };
        bool opened = PumpUntil(open, 20, 10s);
        // A click the X server never handed to the bar (no press came, nothing else open or modal), or a
        // menu the desktop closed by taking the focus from the whole program, is given again once, as a user
        // would click again, and said; a click that came and opened nothing else is the program's fault and
        // fails.
        const bool nothingElseOpen =
            QApplication::activePopupWidget() == nullptr && QApplication::activeModalWidget() == nullptr;
        if (!opened && nothingElseOpen && (clicks.presses == 0 || deactivations > 0)) {
            std::cerr << "the click on the " << menuText.toStdString()
                      << (clicks.presses == 0 ? " menu never reached the menu bar"
                                              : " menu came to nothing: the program was made inactive")
                      << "; clicking again: " << MenuState(*bar, *menu, clicks, deactivations, settled)
                      << std::endl;
            screen_->Click(at);
            opened = PumpUntil(open);
        }
        QObject::disconnect(watch);
        ASSERT_TRUE(opened) << "the " << menuText.toStdString() << " menu never opened: "
                            << MenuState(*bar, *menu, clicks, deactivations, settled);
        QAction* item = named(menu->actions(), itemText);
        ASSERT_NE(item, nullptr) << itemText.toStdString();
        ASSERT_TRUE(item->isEnabled() && item->isVisible()) << itemText.toStdString();
        screen_->Click(menu->mapToGlobal(menu->actionGeometry(item).center()));
    }

    // The user's double click on a row, through the server, while the virtual clock stands still. A double
    // click that the tree was never given as one is given again once, and said, as a user double-clicks
    // again when the first did nothing; one the tree was given is the program's to take.
    void DoubleClickRow(QTreeWidgetItem* item) {
        test_support::MouseWatch clicks(*tree_->viewport());
        const QPoint at = RowOnScreen(item);
        screen_->DoubleClick(at);
        if (!PumpUntil([&] { return clicks.doubles > 0; }, 0, 10s) &&
            QApplication::activeModalWidget() == nullptr) {
            std::cerr << "the double click on the row never reached the tree as one (" << clicks.seen
                      << "; the click timer " << (MainFm->Timer_Click->Enabled() ? "runs" : "stands")
                      << "; the pointer " << screen_->PointerHolder()
                      << "; the server's last presses and releases: " << events_->LastButtons()
                      << "); double-clicking again" << std::endl;
            clicks.Clear();
            screen_->DoubleClick(at);
            PumpUntil([&] { return clicks.doubles > 0; }, 0, 10s);
        }
        EXPECT_GT(clicks.doubles, 0) << "the tree was never given the double click: " << clicks.seen;
    }
    // What the program and the screen make of a menu that did not open: where the click went, and what
    // was open or active instead; a picture of the whole screen is saved beside the others.
    std::string MenuState(QMenuBar& bar, QMenu& menu, const test_support::MouseWatch& clicks,
                          int deactivations, bool settled) {
        const auto title = [](const QWidget* w) {
            return w == nullptr ? std::string("none")
                                : w->metaObject()->className() + std::string(" \"") +
                                      w->windowTitle().toStdString() + "\" " + w->objectName().toStdString();
        };
        std::string state =
            "the bar had " + std::to_string(clicks.presses) + " presses and " +
            std::to_string(clicks.releases) + " releases; its active item " +
            (bar.activeAction() != nullptr ? bar.activeAction()->text().toStdString() : std::string("none")) +
            "; the menu " + (menu.isVisible() ? "visible" : "hidden");
        if (menu.isVisible()) {
            const QImage shown = screen_->Grab(test_support::ScreenArea(menu));
            state += std::string(", viewable ") +
                     (screen_->Viewable(static_cast<std::uint32_t>(menu.winId())) ? "yes" : "no") +
                     ", agreeing with its drawing " +
                     std::to_string(test_support::Agreement(shown, menu.grab().toImage()));
        }
        state += "; the open pop-up " + title(QApplication::activePopupWidget()) + "; the modal " +
                 title(QApplication::activeModalWidget()) + "; the active window " +
                 title(QApplication::activeWindow()) + "; the program made inactive " +
                 std::to_string(deactivations) + " times since the click" +
                 (settled ? "" : ", and the focus was still in a hidden window when it came");
        const std::string path = test_support::PictureFolder() + "/menu-not-open-" + desktop_ + ".png";
        screen_->Grab(QRect(0, 0, 1280, 800)).save(QString::fromStdString(path), "PNG");
        return state + "; the screen: " + path;
    }

    // Saves what the screen shows of the windows (their frames included), under `name`.
    void SavePicture(const std::string& name, std::vector<QWidget*> windows) {
        QRect area;
        for (QWidget* w : windows) {
            area = area.united(w->frameGeometry());
        }
        area = area.intersected(QRect(0, 0, 1280, 800));
        const std::string path = test_support::PictureFolder() + "/" + name + "-" + desktop_ + ".png";
        EXPECT_TRUE(screen_->Grab(area).save(QString::fromStdString(path), "PNG")) << path;
    }

    // What the user does while a modal window runs the program's loop: each step is tried on every turn of
    // the loop until it holds, then the next one (until kStepBound of real time has passed without a
    // step of the user's held). Each turn moves the virtual clock 20 ms; with
    // `clockWaitsForFirstStep` it stands still until the first step holds, so that a gesture whose events are
    // still on their way (the two clicks of a double click) is not split by the program's timers, as real
    // time would not split it.
    void Meanwhile(std::vector<std::function<bool()>> steps, bool clockWaitsForFirstStep = false) {
        auto state = std::make_shared<Steps>();
        state->steps = std::move(steps);
        state->clockWaitsForFirstStep = clockWaitsForFirstStep;
        steps_.push_back(state);
        lastStep_ = std::chrono::steady_clock::now();
        vcl::Application->Loop().Post([this, state] { Turn(state); });
    }
    bool StepsGaveUp() const {
        return std::any_of(steps_.begin(), steps_.end(), [](const auto& s) { return s->gaveUp; });
    }
    bool StepsDone() const {
        for (const auto& s : steps_) {
            if (s->next < s->steps.size() && !s->gaveUp) {
                return false;
            }
        }
        return true;
    }
    // Serves the loop until the user's steps are through and then `done` holds. However many steps there
    // are, the bound is kStepBound, from the last step taken; a failure says where the
    // user was left.
    ::testing::AssertionResult PumpThroughSteps(const std::function<bool()>& done,
                                                std::uint32_t stepMs = 20) {
        const auto taken = [this] {
            std::size_t n = 0;
            for (const auto& s : steps_) {
                n += s->next;
            }
            return n;
        };
        const auto gaveUp = [this] { return StepsGaveUp(); };
        // One turn of the pump can run the modal windows the steps work in, for as long as they are open:
        // what decides is where the steps are when it returns, not how long it took.
        for (;;) {
            const std::size_t before = taken();
            PumpUntil([&] { return (StepsDone() && done()) || taken() != before || gaveUp(); }, stepMs,
                      kStepBound);
            if (StepsDone() && done()) {
                return ::testing::AssertionSuccess();
            }
            if (gaveUp() || std::chrono::steady_clock::now() - lastStep_ >= kStepBound) {
                break;
            }
        }
        std::string left;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            const Steps& s = *steps_[i];
            if (s.next < s.steps.size()) {
                left += "; the user's steps " + std::to_string(i + 1) + " stopped before step " +
                        std::to_string(s.next + 1) + " of " + std::to_string(s.steps.size());
            }
        }
        return ::testing::AssertionFailure()
               << "nothing came about for " << kStepBound.count() << " ms"
               << (left.empty() ? std::string(" after the user's last step") : left);
    }

    // The program's windows on the screen, the modal one first, and the end of its trace: what a step that
    // never came about was waiting for.
    std::string WhatTheUserSees() {
        std::string seen;
        const QWidget* modal = QApplication::activeModalWidget();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) {
                continue;
            }
            const QRect g = w->frameGeometry();
            seen += std::string(w == modal ? "modal " : "") + w->metaObject()->className() + " \"" +
                    w->windowTitle().toStdString() + "\" at " + std::to_string(g.x()) + "," +
                    std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
                    std::to_string(g.height()) + (OnScreen(*w) ? "" : " (not drawn on the screen)");
            if (const auto* box = qobject_cast<const QMessageBox*>(w)) {
                seen += ": " + box->text().toStdString();
            }
            seen += "\n";
        }
        seen += "the pointer " + screen_->PointerHolder() +
                "; the server's last presses and releases: " + events_->LastButtons() + "\n";
        const std::vector<std::string> lines = Trace().Lines();
        seen += "the program's trace, its last lines:\n";
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
            seen += "  " + lines[i] + "\n";
        }
        return seen;
    }

    // How long the user waits for a step without any step holding before the test calls it a hang. A step can
    // wait on the program's exchanges with the simulated servers, which run on threads of this process that a
    // loaded machine holds back for many seconds, and on the display server: more than the common bound.
    static constexpr std::chrono::milliseconds kStepBound = 2 * test_support::kWaitBound;

    struct Steps {
        std::vector<std::function<bool()>> steps;
        std::size_t next = 0;
        bool gaveUp = false;
        bool clockWaitsForFirstStep = false;
    };
    void Turn(const std::shared_ptr<Steps>& state) {
        if (state->next >= state->steps.size() || state->gaveUp) {
            return;
        }
        if (state->steps[state->next]()) {
            ++state->next;
            lastStep_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastStep_ > kStepBound) {
            state->gaveUp = true;
            ADD_FAILURE() << "step " << state->next + 1 << " of the user's never came about\n"
                          << WhatTheUserSees();
            CloseModalWindows(50);
            return;
        }
        if (!state->clockWaitsForFirstStep || state->next > 0) {
            Clock().Advance(20);
        }
        std::this_thread::sleep_for(1ms);
        vcl::Application->Loop().Post([this, state] { Turn(state); });
    }

    // A user who gave up closes the windows that hold the program's loop (the message boxes too), so that the
    // test ends with its failure instead of at the test runner's limit; a window that opens as another closes
    // is closed on a later turn.
    void CloseModalWindows(int turns) {
        if (!vcl::ModalRunning() || turns == 0) {
            return;
        }
        vcl::EndModalRuns();
        std::this_thread::sleep_for(100ms);
        vcl::Application->Loop().Post([this, turns] { CloseModalWindows(turns - 1); });
    }

    std::string desktop_;
    std::unique_ptr<vcl::QtBackend> backend_;
    std::unique_ptr<test_support::XEventCount> events_;
    std::unique_ptr<test_support::XScreen> screen_;
    QWidget* window_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    std::vector<std::shared_ptr<Steps>> steps_;
    std::chrono::steady_clock::time_point lastStep_;  // when a step of the user's last held
};

}  // namespace shell_test
