#pragma once
// The Qt 6 Widgets renderer of the Mac utility's window model (in builds with Qt only), on the same Qt side
// as the Windows program's backend (platform/qtui): every window of the model is a real window, its toolbar a
// tool bar of buttons with their images and tool tips, enabled as the delegate validates them; the outline
// view a tree with the rows, icons and colours its cell drew, whose right click pops up the menu the view
// answers; a sheet a window-modal window that comes down from under its parent's tool bar, its controls
// (static texts, fields, buttons, tables, radio cells, a tab view) at the frames the interface gives them;
// the application's main menu a menu bar in its main window; an alert panel a Qt message box. A menu item's
// choice goes along the responder chain (NSApplication::sendAction).
//
// The renderer only shows. It reads the model whenever the main thread's loop goes idle and brings the
// widgets up to it; the user's input goes back as the calls tests make (a row clicked, a toolbar item
// clicked, a button pressed, a field typed into), posted to the main thread's loop so that they run in the
// order they came and never inside Qt's own dispatch. A click on a row selects nothing until the model has.
// An alert panel is a nested run of the main thread's loop around a modal box.

#include <memory>
#include <string_view>

#include "appkit/appkit.h"

class QWidget;
class QTreeWidget;
class QToolButton;
class QMessageBox;

namespace appkit {

class QtRenderer {
  public:
    // On the main thread, with its loop: makes the QApplication when none exists, waits in Qt's event queue,
    // and answers alert panels (replacing any other responder until it ends).
    QtRenderer();
    ~QtRenderer();
    QtRenderer(const QtRenderer&) = delete;
    QtRenderer& operator=(const QtRenderer&) = delete;

    // Brings every window up to the model now (the loop does it whenever it goes idle).
    void Sync();

    // The widgets that show a part of the model, as of the last Sync; nullptr when none does.
    QWidget* WindowOf(const NSWindow& window) const;
    QTreeWidget* OutlineOf(const NSOutlineView& outline) const;
    QToolButton* ToolbarButtonOf(const NSWindow& window, std::string_view identifier) const;
    QWidget* ControlOf(const NSView& control) const;
    // The alert panel now shown.
    QMessageBox* ShownAlert() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace appkit
