#pragma once
// The WIA road of a scan: the device's own scan dialog, the settings page (name, format, folder) and the
// scan-to-file page, which transfers page after page from the scan item into files, previews each one and
// converts BMP pages to JPEG when JPEG was wanted and the device gave BMP. "< Back" on either page returns to
// the device dialog.

#include <optional>
#include <string>

#include "core/portavo_window.h"
#include "scanning/scan_files.h"
#include "vcl/std_controls.h"
#include "win/wia.h"

// The scan's WIA objects and settings, one scan at a time.
extern win::ComPtr<win::IWiaDevMgr> WiaDevMgr;
extern win::ComPtr<win::IWiaItem> WiaRootItem;
extern win::ComPtr<win::IWiaItem> WiaScanItem;
extern win::ComPtr<win::IWiaDataTransfer> WiaTransfer;
extern win::ComPtr<win::IWiaDataCallback> WiaCallback;
extern win::ComPtr<win::IEnumWIA_FORMAT_INFO> WiaFormatEnum;
extern std::int32_t WiaXRes;
extern std::int32_t WiaYRes;
extern std::int32_t WiaDocHandlingSelect;
extern bool WiaBmpFormat;
extern bool WiaJpegFormat;
extern std::string WiaFolder;
extern std::string WiaNamePrefix;
extern std::string WiaExt;
// The user agreed to write over the files of an existing prefix (no free one was left).
extern bool WiaMayReplace;

// Initialises COM and creates the device manager; a failure is traced and leaves no objects.
void InitWIA();
// One pass through the dialogs for the device: 1 another pass is wanted (Back), -1 finished, cancelled or
// failed.
int ScanWIA(const std::string& deviceId);
// Releases every WIA object and uninitialises COM.
void CloseWIA();
// Releases the scan's objects but the device manager.
void ReleaseWiaObjects();
// The device's document handling status; 0 when it cannot be read.
std::int32_t GetDocumentHandlingStatus();

// The file name suffix of page p of a pass: none for the first, "_001", "_002" ... after.
std::string WiaPageSuffix(int p);

// The settings page: a name, a format and a folder for the pictures.
class TNetWIASetFm : public TPortavoWindow {
  public:
    static constexpr int mrBack = 4;
    explicit TNetWIASetFm(vcl::TComponent* AOwner);

    std::string DefaultFolder;
    vcl::TLabel* Label_Topic = nullptr;
    vcl::TLabel* Label_Note = nullptr;
    vcl::TLabel* StaticText1 = nullptr;
    vcl::TLabel* StaticText2 = nullptr;
    vcl::TLabel* StaticText4 = nullptr;
    vcl::TEdit* FileNameEdit = nullptr;
    vcl::TComboBox* FileFmtComboBox = nullptr;  // "JPG (JPEG Image)", "BMP (Bitmap Image)"
    vcl::TEdit* FileFmtComboBox1 = nullptr;     // hidden: "JPG" or "BMP", the format chosen
    vcl::TEdit* FilePathEdit = nullptr;
    vcl::TButton* BrowseBtn = nullptr;
    vcl::TButton* BackBtn = nullptr;
    vcl::TButton* NextBtn = nullptr;
    vcl::TButton* CancelBtn = nullptr;

    void SetFilePath();
    void FileFmtComboBoxChange();
    void BrowseBtnClick();
    void NextBtnClick();

  private:
    void LayOut();
    void FormShow();
};

// The scan-to-file page.
class TNetWIASaveFm : public TPortavoWindow {
  public:
    explicit TNetWIASaveFm(vcl::TComponent* AOwner);

    vcl::TLabel* Label_Topic = nullptr;
    vcl::TLabel* Label_Note = nullptr;
    vcl::TLabel* Label_Location = nullptr;
    vcl::TLabel* Label_Picture = nullptr;
    vcl::TLabel* Label_Progress = nullptr;
    vcl::TLabel* Label_Percent = nullptr;
    vcl::TLabel* Label1 = nullptr;
    vcl::TLabel* Label2 = nullptr;
    vcl::TLabel* Label_Cancel = nullptr;
    vcl::TProgressBar* ProgressBar_Scan = nullptr;
    vcl::TProgressBar* ProgressBar_Save = nullptr;
    vcl::TPanel* Panel_Image = nullptr;
    vcl::TImage* ScanImage = nullptr;  // the preview; its bounds are the size the last page is shown at
    vcl::TEdit* Edit_Location = nullptr;
    vcl::TEdit* Edit_FileName = nullptr;
    vcl::TButton* BackBtn = nullptr;
    vcl::TButton* CancelBtn = nullptr;
    vcl::TTimer* Timer = nullptr;
    // The preview: the last page as loaded (JPEG pages at an eighth of their size), and the size the
    // preview image takes to fit its design size.
    std::optional<ScanPicture> Preview;
    int ScanImageWidth = 0;
    int ScanImageHeight = 0;

    void SaveFmInit();
    void ScanToFile();
    void Edit_LocationClick();
    void Edit_FileNameClick();
    void ScanImageClick();
    // Whether the user has left the page (Back, Close, its close box, the end of the program): the pages
    // are no longer waited for.
    bool Leaving() const;
    // Whether this showing's pass has ended: its pages came or stopped, and were converted.
    bool PassEnded() const { return passEnded_; }

  private:
    void LayOut();
    void FormShow();
    void ShowPreview(const std::string& file, bool jpeg);
    std::string TakenPageFile(const std::string& name, const std::string& extUsed,
                              const std::string& shownExt) const;
    bool passEnded_ = false;
};

// The progress callback of a transfer: shows the page's progress and lets the page repaint.
class CWiaDataCallback : public win::IWiaDataCallback, public std::enable_shared_from_this<CWiaDataCallback> {
  public:
    win::HRESULT QueryInterface(const win::IID& iid, win::ComPtr<win::IUnknown>* object) override;
    win::HRESULT BandedDataCallback(win::LONG lMessage, win::LONG lStatus, win::LONG lPercentComplete,
                                    win::LONG lOffset, win::LONG lLength, win::LONG lReserved,
                                    win::LONG lResLength, std::span<win::BYTE> pbBuffer) override;
};

// State of the scan-to-file page shared with the callback.
extern bool WiaStop;
extern bool ProgressStarted;
extern int WiaPagesDone;
extern int WiaPageIndex;

// The WIA pages the program's start makes; they live until the process ends.
extern TNetWIASaveFm* NetWIASaveFm;
extern TNetWIASetFm* NetWIASetFm;
