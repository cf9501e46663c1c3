/*
 * Shows the installer controller's main window as text and drives the controller, either on its
 * own (automatic mode) or from lines typed on an input descriptor. A background Input thread reads
 * the descriptor, splits it into lines, queues them under a mutex, sets an event and posts a
 * callback to the message loop captured when the Console was built, so Command runs on that loop's
 * thread. Alerts go to RunAlert. In interactive mode RunAlert blocks in NextLine on the same queue
 * and event, without going back to the loop. Look is run by the timer and after every command: it
 * prints changes, makes the automatic clicks and quits once the state has settled.
 */
#include "frontend/console.h"

#include <poll.h>
#include <unistd.h>

#include "runtime/thread.h"

namespace frontend {

// Reads raw bytes on its own thread and hands whole lines to the loop thread; the queue and event
// are the only state both threads touch.
struct Console::Input : runtime::Thread {
    Input(int fd, runtime::MessageLoop* loop, std::function<void()> onLine)
        : fd_(fd), loop_(loop), onLine_(std::move(onLine)) {}
    // Ask the thread to stop, then wait for Execute to end, so nothing still uses fd_, loop_ or
    // the queue when these members are destroyed.
    ~Input() override {
        Terminate();
        WaitFor();
    }

    void Execute() override {
        std::string pending;
        char buffer[256];
        while (!Terminated()) {
            pollfd p{fd_, POLLIN, 0};
            // The wait has no timeout. Failed ends reading; any other result that is not Ready
            // goes round again and checks Terminated first.
            const runtime::WaitResult r = runtime::WaitFds(std::span(&p, 1), -1);
            if (r == runtime::WaitResult::Failed) {
                break;
            }
            if (r != runtime::WaitResult::Ready) {
                continue;
            }
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // End of file (0) or a read error stops reading, but the partial line and the end
            // marker below are still pushed.
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            // Example: pending "ab\ncd" pushes "ab" and keeps "cd" for the next read; only '\n' is
            // removed, so a "\r" before it stays in the line.
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                Push(pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
        }
        if (!pending.empty()) {
            Push(pending);
        }
        // An empty optional marks the end of the input for Take and NextLine.
        Push(std::nullopt);
    }

    // Queue first, then wake NextLine through the event, then post onLine_: one post for each
    // pushed entry, so the loop callback runs once for each line or end marker.
    void Push(std::optional<std::string> line) {
        {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
        }
        arrived_.Set();
        loop_->Post(onLine_);
    }

    // The next line when one has arrived (an empty optional inside: the end of the input).
    std::optional<std::optional<std::string>> Take() {
        std::lock_guard lock(mu_);
        if (lines_.empty()) {
            return std::nullopt;
        }
        // Example: queue ["a", end] returns "a" and leaves [end]; a later call returns the end and
        // puts it back, so the queue never empties again.
        std::optional<std::string> line = std::move(lines_.front());
        lines_.pop_front();
        if (!line) {
            lines_.push_back(std::nullopt);  // the end stays
        }
        return line;
    }

    int fd_;
    runtime::MessageLoop* loop_;
    std::function<void()> onLine_;
    std::mutex mu_;
    std::deque<std::optional<std::string>> lines_;
    // Set by each Push; NextLine waits on it when the queue has nothing to take.
    runtime::Event arrived_{false, false};
};

// Example: hidden window "Setup" with field "Ready", enabled "Install" and disabled "Cancel" gives
// "[window] Setup (hidden)\n  Ready\n  [Install]\n  (Cancel)\n". Views that are neither fields nor
// buttons are left out.
std::string RenderWindow(const appkit::NSWindow& window, const appkit::NSMenu* menu) {
    std::string text = "[window] " + window.title() + (window.isVisible() ? "" : " (hidden)") + "\n";
    for (const auto& [name, view] : window.controls()) {
        if (const auto* field = dynamic_cast<const appkit::NSTextField*>(view)) {
            text += "  " + field->stringValue() + "\n";
        } else if (const auto* button = dynamic_cast<const appkit::NSButton*>(view)) {
            text += button->isEnabled() ? "  [" + button->title() + "]\n" : "  (" + button->title() + ")\n";
        }
    }
    if (menu != nullptr) {
        text += "  menu:";
        for (const appkit::NSMenuItem& item : menu->items) {
            text += " " + item.title;
        }
        text += "\n";
    }
    return text;
}

Console::Console(appkit::NSApplication& application, AppController& controller, ConsoleSettings settings)
    : application_(application),
      controller_(controller),
      settings_(std::move(settings)),
      timer_([this] { Look(); }, 100, true) {
    // Registered before anything is printed or read, so every alert from then on is answered
    // through this console.
    appkit::SetAlertResponder([this](const appkit::AlertPanel& alert) { return RunAlert(alert); });
    Print();
    if (!settings_.automatic) {
        // The callback runs on the loop that was current here. Take finds nothing when NextLine
        // has already taken the line this post was for. The end of input sets quitWhenDone_ and
        // calls Look, so the program quits as soon as the state settles.
        input_ = std::make_unique<Input>(settings_.input, runtime::MessageLoop::Current(), [this] {
            if (std::optional<std::optional<std::string>> line = input_->Take()) {
                if (*line) {
                    Command(**line);
                } else {
                    quitWhenDone_ = true;
                    Look();
                }
            }
        });
        input_->Start();
    }
}

// The alert responder is cleared first, so no alert reaches a half-destroyed console. Resetting
// input_ joins the thread before the last print.
Console::~Console() {
    appkit::SetAlertResponder(nullptr);
    input_.reset();
    Print();
}

void Console::Write(const std::string& text) {
    if (settings_.write) {
        settings_.write(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void Console::Print() {
    if (controller_.MainWindow != nullptr) {
        const std::string rendering = RenderWindow(*controller_.MainWindow, controller_.MainMenu);
        // Only a changed rendering is written, so the repeated calls from the timer and Look print
        // nothing new.
        if (rendering != printed_) {
            printed_ = rendering;
            Write("==== portavo-installer ====\n" + rendering);
        }
    }
}

void Console::Look() {
    Print();
    const InstallerState state = controller_.state();
    // Automatic mode clicks Install once, the first time the state is Ready. It clicks the same
    // button again on a restart offer only when the restart is just recorded. Any other pass marks
    // the run to quit.
    if (settings_.automatic) {
        if (!installClicked_ && state == InstallerState::Ready && controller_.InstallBtn != nullptr) {
            installClicked_ = true;
            Write("> install\n");
            controller_.InstallBtn->performClick();
            return;
        }
        if (state == InstallerState::RestartOffered && settings_.restartIsRecorded) {
            Write("> restart\n");
            controller_.InstallBtn->performClick();
            return;
        }
        quitWhenDone_ = true;
    }
    // Automatic mode leaves Ready out because the install has not happened yet; a run that goes
    // back to Ready keeps waiting.
    const bool settled = state == InstallerState::RestartOffered ||
                         state == InstallerState::RestartRequested || state == InstallerState::Failed ||
                         (state == InstallerState::Ready && !settings_.automatic);
    // Checking terminated() keeps terminate from being called a second time by later passes.
    if (quitWhenDone_ && settled && !application_.terminated()) {
        application_.terminate();
    }
}

void Console::Command(const std::string& line) {
    appkit::NSButton* button = nullptr;
    // "install" and "restart" both click InstallBtn. An empty line does nothing but run Look, and
    // unknown words print the command list.
    if (line == "install" || line == "restart") {
        button = controller_.InstallBtn;
    } else if (line == "cancel") {
        button = controller_.CancelBtn;
    } else if (line == "close") {
        controller_.MainWindow->close();
    } else if (line == "reopen") {
        application_.reopen();
    } else if (line == "quit") {
        const InstallerState state = controller_.state();
        // In these states the quit is only deferred; Look terminates once a settled state is
        // reached.
        if (state == InstallerState::WaitingForUtility || state == InstallerState::Authorising ||
            state == InstallerState::ToolRunning) {
            // Quitting now would leave a half-made installation with nobody to tell how it ended.
            Write("The installation is under way: the installer quits once it has ended.\n");
            quitWhenDone_ = true;
        } else {
            application_.terminate();
        }
    } else if (!line.empty()) {
        Write("commands: install, cancel, restart, close, reopen, quit\n");
    }
    // performClick answers false for a disabled button, which is reported instead of ignored.
    if (button != nullptr && !button->performClick()) {
        Write("\"" + button->title() + "\" is not enabled now\n");
    }
    // Run after every command so a deferred quit and a changed window take effect at once.
    Look();
}

// Blocks the calling thread, which is the loop thread while an alert is shown, until the queue has
// an entry. It loops because the event may have been set for a line that the posted callback
// already took.
std::optional<std::string> Console::NextLine() {
    for (;;) {
        if (std::optional<std::optional<std::string>> line = input_->Take()) {
            return *line;
        }
        input_->arrived_.Wait();
    }
}

int Console::RunAlert(const appkit::AlertPanel& alert) {
    Write("==== alert: " + alert.title + " ====\n  " + alert.message + "\n  [" + alert.defaultButton +
          "] (ok)  [" + alert.alternateButton + "] (cancel)\n");
    if (settings_.automatic) {
        Write("> ok\n");
        return appkit::NSAlertDefaultReturn;
    }
    // The end of input or "cancel" answers with the alternate button; "ok" or an empty line
    // answers with the default; anything else asks again.
    for (;;) {
        const std::optional<std::string> line = NextLine();
        if (!line || *line == "cancel") {
            return appkit::NSAlertAlternateReturn;
        }
        if (*line == "ok" || line->empty()) {
            return appkit::NSAlertDefaultReturn;
        }
        Write("answer ok or cancel\n");
    }
}

int Console::ExitCode() const {
    const InstallerState state = controller_.state();
    // Only the two restart states count as installed (0); every other state, Ready included, gives
    // 1.
    return state == InstallerState::RestartOffered || state == InstallerState::RestartRequested ? 0 : 1;
}

}  // namespace frontend
