#pragma once
// The Qt side of a renderer: the application object (made when none exists) and the runtime loop's wait in
// Qt's event queue. While a session is installed, the UI thread's loop waits in Qt's queue, so Qt's input and
// the loop's posts, timers and Synchronize calls are served by one thread in the order they come; a post from
// a worker wakes the queue. Window-system calls happen only on that thread.
//
// The renderer brings its widgets up to its model in `sync`, called whenever the loop goes idle and, while a
// program keeps its loop busy, at least every 40 ms of its turns.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QSize>

#include "runtime/message_loop.h"

class QApplication;
class QAbstractEventDispatcher;
class QImage;
class QTimer;

namespace qtui {

class Session : public runtime::LoopWaiter {
  public:
    // On the UI thread, with the program's loop (when one exists).
    explicit Session(std::function<void()> sync);
    // Uninstalls first, then ends the application object when this session made it.
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Gives the loop back its earlier waiter: from here on nothing calls `sync`. The renderer does this
    // before it takes its widgets down.
    void Uninstall();

    // The icon of a picture by name (qtui::ResourceImage) in the sizes windows, tool bars and trees ask for,
    // made once per name for as long as the session lives.
    const QIcon& Icon(const std::string& name);

    // runtime::LoopWaiter
    void Pump() override;
    void Wait(std::optional<std::uint64_t> deadlineMs) override;
    void Wake() override;

  private:
    std::function<void()> sync_;
    std::unique_ptr<QApplication> ownApplication_;
    std::unique_ptr<QTimer> deadline_;
    std::map<std::string, QIcon> icons_;
    QAbstractEventDispatcher* dispatcher_ = nullptr;
    runtime::MessageLoop* loop_ = nullptr;
    runtime::LoopWaiter* previous_ = nullptr;
    bool installed_ = false;
    std::chrono::steady_clock::time_point lastSync_{};
};

// The picture of an image or icon a program names (tree images, window and tray icons, tool-bar buttons),
// `size` pixels square; an unknown name gives a plain device picture. Names may carry an image file's
// extension (".tif", ".tiff", ".png"), which is not part of what is drawn.
QImage ResourceImage(const std::string& name, int size);
// The same drawn to a width and a height of its own: a picture made to fill an area (a window's backdrop, a
// title bar) is drawn to it, any other one stretched.
QImage ResourceImage(const std::string& name, QSize size);

}  // namespace qtui
