#pragma once
// The main window as the features built on the core see it. The main window implements it
// and MainWindow points at it while the window exists; features never reach the window's own class.

#include <string>

#include "vcl/vcl.h"

class MainWindowView {
  public:
    virtual ~MainWindowView() = default;

    // The server and device tree: server nodes at the top level, their devices below them.
    virtual vcl::TTreeView* ServerTree() const = 0;
    // This computer's name, as the servers list it as a device's holder.
    virtual const std::string& ThisComputerName() const = 0;
    virtual std::string WindowCaption() const = 0;
    // The orderly shutdown has begun: no new work may start.
    virtual bool Closing() const = 0;
    // Builds the TCP bus of that server node; false when the driver refused it or the node went meanwhile.
    virtual bool BuildTcpBus(vcl::TTreeNode* serverNode) = 0;
    // Reads that server's device list from the driver into the tree.
    virtual void getDevList(vcl::TTreeNode* serverNode) = 0;
    // The server node whose record carries that MAC text, the first in tree order; nullptr when none.
    virtual vcl::TTreeNode* FindServerNodeByMac(const std::string& macText) const = 0;
    // The binding window stored an entry: once the window closes, the main window starts the entry's watcher.
    virtual void AutoShareAdded() = 0;
    // The timer that closes the print dialog one printer model's software opens for each job
    // (Timer_DelPrintDialog): the starts and stops of the print watchers turn it on and off.
    virtual vcl::TTimer* PrintDialogTimer() const = 0;

    // Work that pumps messages while it waits runs inside a NestedWork scope: a close asked for meanwhile
    // waits until the last scope has ended, so nothing still in use on the stack below is freed under it.
    class NestedWork {
      public:
        explicit NestedWork(MainWindowView& window) : window_(window) { window_.NestedWorkBegins(); }
        ~NestedWork() { window_.NestedWorkEnds(); }
        NestedWork(const NestedWork&) = delete;
        NestedWork& operator=(const NestedWork&) = delete;

      private:
        MainWindowView& window_;
    };

  protected:
    virtual void NestedWorkBegins() = 0;
    virtual void NestedWorkEnds() = 0;
};

// The main window while it exists; nullptr before its creation and after it is gone.
extern MainWindowView* MainWindow;
