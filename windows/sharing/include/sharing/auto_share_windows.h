#pragma once
// The windows that bind Windows printers and fax printers to a server's devices for auto-connect printing:
// the binding window, the list of bindings with its Delete, and the notice shown while watchers stop and
// start. The main window fills them, shows them modally and restarts the changed entry's watcher.

#include <string>
#include <vector>

#include "core/portavo_window.h"
#include "sharing/sharing_services.h"
#include "vcl/vcl.h"

// The entry of the last change made by the binding or the list window (-1: nothing changed).
extern int AutoConnectIndex;

// Marks of a printer row in the binding window's second sub-item, and the rows' states.
inline constexpr int kMarkBoundPrinter = 90;
inline constexpr int kMarkNotRecommended = 91;
inline constexpr int kMarkBoundFax = 92;
inline constexpr int kRowSelectable = 0, kRowTicked = 1, kRowGreyed = 2;

// The notice shown while the main window or the list window stop and start watchers.
class TAutoConnectSavingFm : public TPortavoWindow {
  public:
    explicit TAutoConnectSavingFm(vcl::TComponent* AOwner);
    vcl::TLabel* Label1 = nullptr;
    vcl::TLabel* Label2 = nullptr;
};

// Shows the saving notice while it lives.
class SavingNotice {
  public:
    SavingNotice();
    ~SavingNotice();
    SavingNotice(const SavingNotice&) = delete;
    SavingNotice& operator=(const SavingNotice&) = delete;
};

class TAutoShareFm : public TPortavoWindow {
  public:
    explicit TAutoShareFm(vcl::TComponent* AOwner);

    // Set by the main window before ShowModal.
    bool PrinterMode = true;  // false: a fax printer (ACFaxList)
    std::string ServerIP, ServerName, ServerMAC, DeviceType, DeviceManufacturer, DeviceProduct, DeviceVid,
        DevicePid, DeviceSNo;
    std::string RecommendedPrinter;  // the printer the driver lookup names for this device, or empty

    // The device's entry in the list of the window's kind (-1 none) and its vendor's AFPrinter.ini section
    // (-1 none), found at every show.
    int OwnIndex = -1;
    int VendorSection = -1;

    vcl::TLabel* Label_List = nullptr;
    vcl::TListView* PrinterListView = nullptr;
    vcl::TLabel* Label_Note = nullptr;
    vcl::TButton* AddButton = nullptr;  // Apply
    vcl::TButton* CancelButton = nullptr;

    void FormShow();
    void PrinterListViewMouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
    void PrinterListViewCustomDrawItem(vcl::TListView* Sender, vcl::TListItem* Item, unsigned State,
                                       bool& DefaultDraw);
    void AddButtonClick();

  private:
    AutoConnectList& OwnList() const;
};

class TShowAutoConnectDlg : public TPortavoWindow {
  public:
    explicit TShowAutoConnectDlg(vcl::TComponent* AOwner);

    bool PrinterMode = true;  // false: ACFaxList

    vcl::TListView* ListView = nullptr;
    vcl::TButton* DeleteButton = nullptr;
    vcl::TButton* CloseButton = nullptr;

    void FormShow();
    void Action_DeleteExecute();
    void CloseButtonClick();

  private:
    // The entry each row shows, row by row: a delete finds its entry again by identity.
    std::vector<const AutoConnectPrinter*> rowEntries_;
};

// Stops the entry's watcher, pumping messages while it ends (its pop-up calls run on this thread). The entry
// is found by identity at every step, so a change of the list meanwhile never hits another entry; an entry
// that is gone is left alone.
void StopAutoConnectEntry(AutoConnectList& list, const AutoConnectPrinter* entry);
// Unbinds the entry: the binding's flag (printer or fax) cleared in the device's stored record (nothing
// written when the device has none), then its watcher stopped behind the saving notice, then the entry freed.
// A flag that cannot be cleared leaves the binding as it was, with its watcher running, and the user is told
// (false).
bool RemoveAutoConnectEntry(AutoConnectList& list, const AutoConnectPrinter* entry, bool printer);
// Tells the user, in a message box and the trace, that a change of the auto-connect settings could not be
// stored; `what` says what stayed as it was.
void TellAutoConnectNotSaved(const std::string& what);
// The index of the entry in `list`; -1 when it is not there.
int IndexOfEntry(const AutoConnectList& list, const AutoConnectPrinter* entry);

// The windows the program's start makes; they live until the process ends.
extern TShowAutoConnectDlg* ShowAutoConnectDlg;
extern TAutoConnectSavingFm* AutoConnectSavingFm;
extern TAutoShareFm* AutoShareFm;
