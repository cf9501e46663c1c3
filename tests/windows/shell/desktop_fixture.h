#pragma once
// portavo's windows on a real X server (the desktops of the x_desktop fixture, bare and with a window
// manager) against the simulated servers, as a user sees and works them: the program's windows made by the Qt
// backend from the program's start, what the server reported to the program counted on the program's own
// connection, what the screen shows read from the server, and the user's clicks and keys put in through the
// server. Pictures go to the test's scratch folder, or PORTAVO_SCREENSHOT_DIR (scripts/screenshot).

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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
    // text shows that text, and the screen has its ink in its place. Answers how many were looked at.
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
                EXPECT_GT(test_support::Ink(shot, place), 3)
                    << form.Name << "." << c->Name << " \"" << c->Caption()
                    << "\" has no ink on the screen at " << place.x() << "," << place.y();
                ++seen;
            }
        };
        walk(form);
        return seen;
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
    // the loop until it holds, then the next one (a bounded number of turns each). Each turn moves the
    // virtual clock 20 ms; with `clockWaitsForFirstStep` it stands still until the first step holds, so that
    // a gesture whose events are still on their way (the two clicks of a double click) is not split by the
    // program's timers, as real time would not split it.
    void Meanwhile(std::vector<std::function<bool()>> steps, bool clockWaitsForFirstStep = false) {
        auto state = std::make_shared<Steps>();
        state->steps = std::move(steps);
        state->clockWaitsForFirstStep = clockWaitsForFirstStep;
        steps_.push_back(state);
        vcl::Application->Loop().Post([this, state] { Turn(state); });
    }
    bool StepsDone() const {
        for (const auto& s : steps_) {
            if (s->next < s->steps.size() && !s->gaveUp) {
                return false;
            }
        }
        return true;
    }

    struct Steps {
        std::vector<std::function<bool()>> steps;
        std::size_t next = 0;
        int turns = 0;
        bool gaveUp = false;
        bool clockWaitsForFirstStep = false;
    };
    void Turn(const std::shared_ptr<Steps>& state) {
        if (state->next >= state->steps.size() || state->gaveUp) {
            return;
        }
        if (state->steps[state->next]()) {
            ++state->next;
            state->turns = 0;
        } else if (++state->turns > 15000) {
            state->gaveUp = true;
            ADD_FAILURE() << "step " << state->next + 1 << " of the user's never came about";
            return;
        }
        if (!state->clockWaitsForFirstStep || state->next > 0) {
            Clock().Advance(20);
        }
        std::this_thread::sleep_for(1ms);
        vcl::Application->Loop().Post([this, state] { Turn(state); });
    }

    std::string desktop_;
    std::unique_ptr<vcl::QtBackend> backend_;
    std::unique_ptr<test_support::XEventCount> events_;
    std::unique_ptr<test_support::XScreen> screen_;
    QWidget* window_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    std::vector<std::shared_ptr<Steps>> steps_;
};

}  // namespace shell_test
