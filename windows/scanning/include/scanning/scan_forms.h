#pragma once
// The scan windows of the TWAIN road: the scan window with its preview and picture information, the save
// thread that turns the page files into the chosen result, and the wait notice shown meanwhile.

#include <memory>
#include <optional>
#include <string>

#include "core/portavo_window.h"
#include "core/records.h"
#include "scanning/scan_files.h"
#include "scanning/svtwain.h"
#include "vcl/std_controls.h"

// Shared by the scan window, its preview and the save thread.
extern win::TW_IMAGEINFO ScanImageInfo;
extern int ScanResolution;
extern int ScanBitDepth;

struct TScanJob {
    std::string target;    // folder + name [+ counter] + "." + format
    std::string tempBase;  // the window's private folder + "/" + name: the pages of a PDF
    int pageCount = 0;
    int currentPage = 0;
    int fitScale = 0;
    int scale = 0;
    bool mayReplace = false;  // the user agreed to write over the files of an existing group of the name
};

class TSaveScanningThread;

class TNetScanFm : public TPortavoWindow {
  public:
    explicit TNetScanFm(vcl::TComponent* AOwner);
    ~TNetScanFm() override;

    bool TwainReady = false;
    // The scanner, found again by its key (server MAC, vendor, product, serial) whenever its holder matters:
    // the main window rebuilds its device records as the server reports changes.
    DeviceData Device;
    std::string DeviceServerMac;
    win::HANDLE BusHandle = win::INVALID_HANDLE_VALUE;
    std::string DeviceNumber = "-1";
    bool DeviceLocked = false;
    std::string DefaultFolder;
    TScanJob ScanJob;
    bool TempJpegsPending = false;
    std::string LastPdfPath;

    TSVTWAIN* SvTwain = nullptr;
    vcl::TEdit* FileNameEdit = nullptr;
    vcl::TEdit* FileFmtComboBox1 = nullptr;  // "JPG", "BMP" or "PDF"
    vcl::TEdit* FilePathEdit = nullptr;
    vcl::TButton* BrowseBtn = nullptr;
    vcl::TButton* ScanBtn = nullptr;
    vcl::TButton* CloseBtn = nullptr;
    vcl::TButton* PBtn = nullptr;
    vcl::TButton* NBtn = nullptr;
    vcl::TLabel* SrcLabel = nullptr;
    vcl::TLabel* NoteSText = nullptr;
    vcl::TLabel* IndexLabel = nullptr;
    vcl::TLabel* TotalLabel = nullptr;
    vcl::TLabel* PageLabel = nullptr;
    vcl::TEdit* LocationEdit = nullptr;
    vcl::TLabel* InfoSText_FileName = nullptr;
    vcl::TLabel* InfoSText_Pixel = nullptr;
    vcl::TLabel* InfoSText_CM = nullptr;
    vcl::TLabel* InfoSText_Res = nullptr;
    vcl::TLabel* InfoSText_Bits = nullptr;
    vcl::TLabel* InfoSText_FSize = nullptr;
    vcl::TLabel* ScaleLabel = nullptr;
    // Texts of the window.
    vcl::TLabel* Label12 = nullptr;
    vcl::TLabel* Label8 = nullptr;
    vcl::TLabel* StaticText1 = nullptr;
    vcl::TLabel* StaticText2 = nullptr;
    vcl::TLabel* StaticText4 = nullptr;
    vcl::TLabel* Label11 = nullptr;
    vcl::TLabel* Label5 = nullptr;
    vcl::TLabel* StaticText5 = nullptr;
    vcl::TLabel* Label1 = nullptr;
    vcl::TLabel* Label2 = nullptr;
    vcl::TLabel* Label9 = nullptr;
    vcl::TLabel* Label10 = nullptr;
    vcl::TLabel* Label6 = nullptr;
    vcl::TLabel* Label13 = nullptr;
    // The preview's panel, the image in it (its bounds the shown size) and the zoom buttons.
    vcl::TPanel* MainPanel = nullptr;
    vcl::TImage* ScanImage = nullptr;
    vcl::TButton* ActualTBtn = nullptr;
    vcl::TButton* ZInTBtn = nullptr;
    vcl::TButton* ZOutTBtn = nullptr;
    vcl::TButton* OPSizeTBtn = nullptr;
    int ScrollRangeH = 0;  // the scroll box's ranges
    int ScrollRangeV = 0;
    vcl::TTimer* TimeoutTimer = nullptr;
    vcl::TTimer* SaveFileTimer = nullptr;
    // The preview picture: the page shown, as it was loaded (JPEG pages at an eighth of their size, drawn
    // stretched to the page's own size: the scale and the image's bounds follow PreviewWidth and Height).
    std::optional<ScanPicture> Preview;
    std::uint32_t PreviewWidth = 0;  // the page's own size in pixels
    std::uint32_t PreviewHeight = 0;

    void ScanBtnClick();
    // Close while a batch runs: the page coming now is cancelled (the pages before it are saved) and the
    // window closes once the batch has ended.
    void CloseBtnClick();
    void BrowseBtnClick();
    void LocationEditClick();
    void InfoSText_FileNameClick();
    void TimeoutTimerTimer();
    void SaveFileTimerTimer();
    void SvTwainScanStart();
    void SvTwainScanReady();
    void SvTwainScanCancel();
    void SvTwainScanClose();

    // The preview and picture information.
    void ClearScanInfo();
    void ShowSavedFile(int pageNumber, const std::string& file);
    void ShowScanPage(int index);
    void ShowImageInfo(int bitDepth, int dpi);
    void NBtnClick();
    void PBtnClick();
    void ZInTBtnClick();
    void ZOutTBtnClick();
    void OPSizeTBtnClick();
    void ActualTBtnClick();
    void MainPanelResize();

    // The save thread's completion, on the user-interface thread.
    void ShowPageButtons();
    void RestoreScanWindow(int pageCount, bool saveFailed, const std::string& failedFile);
    bool Saving() const;

    // The device's holder as its current record shows it; empty when the device is gone.
    std::string CurrentOwner() const;

  private:
    void LayOut();
    void FormCreate();
    void FormShow();
    void FormClose(vcl::TCloseAction& Action);
    void DeleteTempPages();
    void DisableAndCloseSource();
    void CentreImage();
    void ShowAtScale(const char* unit);
    void Idle();
    std::string tempFolder_;  // private (0700), made when the window shows and removed when it closes
    std::unique_ptr<TSaveScanningThread> saveThread_;
    int pdfPages_ = 0;           // pages of the PDF whose temporary pages still exist
    std::string unwrittenPage_;  // the page file that could not be written and ended this batch
    bool pageNotRead_ = false;   // a page of this batch failed to come: refused, or not in time
};

// Turns the pages of a batch into the result: BMP stamped, JPEG (the BMP deleted once its JPEG is written)
// or one PDF of JPEG pages. Touches no window: the completion runs through Synchronize.
class TSaveScanningThread : public vcl::TThread {
  public:
    TSaveScanningThread(TNetScanFm& form, int pageCount, int resolution);
    int FPageCount = 0;
    int FResolution = 0;

  protected:
    void Execute() override;

  private:
    std::string PageName(const std::string& base, int k, const std::string& ext) const;
    void KeepPagesNextToTarget(const std::string& ext);
    TNetScanFm& form_;
    std::string FBase, FExt, FTempBase, FTarget, FPageFile;
    bool saveFailed_ = false;
    std::string failedFile_;
};

// The base of a target: the target without its trailing extension only.
std::string ScanTargetBase(const std::string& target);
// Whether a name typed for a group of pictures is a plain file name (no separator, not "." or "..").
bool PlainPictureName(const std::string& name);

// The notice shown while the scanned pages are saved.
class TSaveFileFm : public TPortavoWindow {
  public:
    explicit TSaveFileFm(vcl::TComponent* AOwner);
    vcl::TLabel* StaticText1 = nullptr;
    vcl::TLabel* Label2 = nullptr;

  private:
    void FormShow();
};

// The windows the program's start makes; they live until the process ends.
extern TNetScanFm* NetScanFm;
extern TSaveFileFm* SaveFileFm;
