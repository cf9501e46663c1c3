#pragma once
// The user's commands for auto-connect bindings: the set/delete sheet of a device, the printer sheet that
// binds it to a print queue, and the list of every binding with its Delete button.

#include <memory>
#include <string>

#include "appkit/appkit.h"
#include "portavo_mac/lanvio.h"

class AppController;

class AutoPrintSheets {
  public:
    explicit AutoPrintSheets(AppController& app);

    void MvAutoPrint();
    void MvSetAuto();
    void MvAutoPrintApplyButton();
    void MvAutoPrintCancelButton();
    void MvDelAuto();
    void MvSetDelAutoClose();
    void MvOpenAutoList();
    void MvDelFromAutoList();
    void MvCloseAutoList();

    std::shared_ptr<appkit::NSWindow> MvSetDelAutoWindow;
    std::shared_ptr<appkit::NSButton> SetAutoBtn, DelAutoBtn, SetDelCloseBtn;
    std::shared_ptr<appkit::NSButton> AutoPrintApplyBtn, AutoPrintCancelBtn;
    std::shared_ptr<appkit::NSButton> DelAutoListBtn, CloseAutoListBtn;
    std::string SelectedPrinterID;

  private:
    Record SelectedDevice() const;
    void Open(appkit::NSWindow& sheet);
    void Close(appkit::NSWindow& sheet);
    // The row text after a binding was made (true) or removed (false).
    std::string RowText(const appkit::Dictionary& device, bool bound) const;
    // Whether the removal goes on to clear the device's mark: not when there is no stored list at all (or
    // it could not be written), but also when the list holds no entry for the device.
    bool RemoveStored(const appkit::Dictionary& device);

    AppController& app_;
};
