#pragma once
// The Qt 6 Widgets backend (in builds with Qt only): every form of the model is a real window and its
// controls the matching widgets, placed by the model's geometry and alignment; the main menu, pop-up menus,
// the tray icons and the message boxes are Qt's own.
//
// The backend only shows. At every turn of the UI loop it reads the model and brings the widgets up to it;
// the user's input goes back as the events of vcl/input.h, posted to the model's loop so that they run in
// the order they came and never inside Qt's own dispatch. Widgets never change state by themselves: a click
// on a tree row selects nothing until the model has selected it.
//
// One GUI thread: the UI thread that made the application. While the backend lives the loop waits in Qt's
// event queue (runtime::LoopWaiter), so a post or Synchronize from a worker wakes it. A message box and a
// modal form are nested runs of the model's loop with a modal Qt window, as the headless host runs them.

#include <memory>
#include <string>
#include <vector>

#include "vcl/classes.h"
#include "vcl/ui_backend.h"

class QWidget;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;
class QImage;

namespace vcl {

class TControl;
class TForm;
class TPopupMenu;

class QtBackend : public UiBackend {
  public:
    // On the UI thread, with the application's message loop. Makes the QApplication when none exists, takes
    // the work area from the primary screen, and installs itself as the loop's waiter and the UI host.
    QtBackend();
    ~QtBackend() override;

    // Brings every window up to the model now (the loop does it whenever it goes idle).
    void Sync();

    // The widgets that show a part of the model, as of the last Sync; nullptr when none does.
    QWidget* WindowOf(const TForm& form) const;
    QWidget* WidgetOf(const TControl& control) const;
    QMenuBar* MenuBarOf(const TForm& form) const;
    QMenu* ShownPopup(const TPopupMenu& popup) const;
    // The tray icons now shown, with the model's (window, id) of each.
    struct TrayEntry {
        HWND Wnd = 0;
        UINT Id = 0;
        QSystemTrayIcon* Icon = nullptr;
    };
    std::vector<TrayEntry> TrayIcons() const;

    // The picture of an image or icon the program names (tree images, window and tray icons), `size` pixels
    // square; an unknown name gives a plain device picture.
    static QImage ResourceImage(const std::string& name, int size);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
