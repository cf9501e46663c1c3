#pragma once
// The TWAIN source chooser and the roads of the main window's scan command.

#include <array>
#include <string>
#include <vector>

#include "core/portavo_window.h"
#include "vcl/vcl.h"
#include "win/twain.h"

class TDataSrcDlg : public TPortavoWindow {
  public:
    explicit TDataSrcDlg(vcl::TComponent* AOwner);
    std::string DeviceVid;        // the scanner's vendor ID, set by the caller
    std::string ChosenName;       // the source chosen with OK
    std::string RecommendedName;  // the best match of SelectMatchingSource: that row is marked
    std::uint8_t ChooseOnly = 0;  // 0: OK also makes the source the scan window's

    // The rows in their order: caption and identity.
    struct Row {
        std::string caption;
        win::TW_IDENTITY identity;
    };
    std::vector<Row> Rows;
    int Selected = -1;
    // The rows as the user sees and picks them: one item per row, in the same order.
    vcl::TListView* SrcListView = nullptr;
    vcl::TButton* BtnOK = nullptr;
    vcl::TButton* BtnCancel = nullptr;
    vcl::TLabel* DataSrcLabel = nullptr;

    int ListTwainSources();
    void SelectMatchingSource(const std::string& savedName, const std::string& twainName,
                              const std::string& wiaName);
    void SelectRow(int index);
    // Draws row `index` in `bounds` of a list `listWidth` wide: the selected row on green, the recommended
    // one marked.
    void SrcListViewCustomDrawItem(vcl::TCanvas& canvas, int index, const vcl::TRect& bounds,
                                   int listWidth) const;
    void BtnOKClick();
    // A press on the list: OK follows whether the row under the pointer (if any) is the selected one.
    void SrcListViewMouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y);
    // A double click on a selected row is the same as OK.
    void SrcListViewDblClick();
    // Takes out the rows of sources whose names the vendor table gives to vendors other than DeviceVid.
    void DropOtherVendorsSources();
    // Puts Rows and the selection into the list.
    void ShowRows();

  private:
    void FormShow();
};

inline constexpr std::size_t kMaxListedSources = 32;

// Where the scan command sends a scan once the device is held: WIA first, the TWAIN chooser, or nothing
// (TWAIN is not ready).
enum class ScanRoad { Wia, Chooser, None };
ScanRoad ChooseScanRoad(const std::string& vendorId, std::uint32_t winVersionFlags, int scanIndex,
                        bool twainReady);
// Whether the source chosen in the chooser hands the scan to WIA.
bool ChosenSourceTakesWia(const std::string& vendorId, const std::string& chosenName);

// The main window's Network Scanner command on the device selected in `tree`: the device is claimed and
// locked for scanning, the scan runs through WIA or the TWAIN chooser and scan window, and the device is
// unlocked again once the scan windows have closed. `button` shows the busy cursor meanwhile; `programFolder`
// is the scan window's default folder.
void RunNetworkScanner(vcl::TTreeView& tree, vcl::TSpeedButton* button, const std::string& computerName,
                       const std::string& programFolder);

// The chooser the program's start makes; it lives until the process ends.
extern TDataSrcDlg* DataSrcDlg;
