/*
 * Connects the runtime loop to Qt. The constructor makes a QApplication when none exists and
 * installs the session as the current loop's waiter, keeping the waiter it replaced. Wait runs
 * sync and then blocks in Qt's queue, with a single-shot timer set for the deadline. Pump handles
 * Qt events without blocking and runs sync at most once per 40 ms. Wake breaks the blocked
 * dispatcher out of its wait from any thread.
 */
#include "qtui/session.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "runtime/clock.h"

namespace qtui {

namespace {

// QApplication keeps references to argc and argv, so they are static and outlive every session.
int g_argc = 1;
char g_program[] = "portavo";
char* g_argv[] = {g_program, nullptr};

}  // namespace

Session::Session(std::function<void()> sync) : sync_(std::move(sync)) {
    if (QApplication::instance() == nullptr) {
        ownApplication_ = std::make_unique<QApplication>(g_argc, g_argv);
    }
    QApplication::setQuitOnLastWindowClosed(false);
    dispatcher_ = QAbstractEventDispatcher::instance();
    deadline_ = std::make_unique<QTimer>();
    deadline_->setSingleShot(true);
    loop_ = runtime::MessageLoop::Current();
    if (loop_ != nullptr) {
        previous_ = loop_->SetWaiter(this);
        installed_ = true;
    }
}

Session::~Session() {
    Uninstall();
    icons_.clear();
    deadline_.reset();
    dispatcher_ = nullptr;
    // The application goes last, after the timer and the icons made under it.
    ownApplication_.reset();
}

void Session::Uninstall() {
    // Only the loop's own thread, with that loop still current, puts the earlier waiter back.
    // installed_ is cleared either way, so the destructor's second call does nothing.
    if (installed_ && loop_ != nullptr && runtime::MessageLoop::Current() == loop_) {
        loop_->SetWaiter(previous_);
    }
    installed_ = false;
}

const QIcon& Session::Icon(const std::string& name) {
    auto it = icons_.find(name);
    if (it == icons_.end()) {
        QIcon icon;
        for (const int size : {16, 24, 32, 48}) {
            icon.addPixmap(QPixmap::fromImage(ResourceImage(name, size)));
        }
        // std::map keeps element references valid across later insertions, so a returned icon
        // stays valid for the session's life.
        it = icons_.emplace(name, icon).first;
    }
    return it->second;
}

void Session::Pump() {
    // A program that keeps its loop busy (a slide, a long rebuild) is still shown as it goes.
    if (std::chrono::steady_clock::now() - lastSync_ > std::chrono::milliseconds(40)) {
        lastSync_ = std::chrono::steady_clock::now();
        sync_();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Session::Wait(std::optional<std::uint64_t> deadlineMs) {
    lastSync_ = std::chrono::steady_clock::now();
    sync_();
    if (deadlineMs) {
        const std::uint64_t now = runtime::NowMs();
        if (*deadlineMs <= now) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
        // QTimer takes an int of milliseconds, hence the clamp. The timer firing is itself an
        // event, and that event ends the wait.
        deadline_->start(static_cast<int>(std::min<std::uint64_t>(*deadlineMs - now, INT_MAX)));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Stopped so that a timer that did not fire cannot end a later wait early.
    deadline_->stop();
}

void Session::Wake() {
    if (dispatcher_ != nullptr) {
        dispatcher_->wakeUp();
    }
}

}  // namespace qtui
