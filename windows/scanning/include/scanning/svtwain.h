#pragma once
// TSVTWAIN: the program's TWAIN acquisition component. It loads the data source manager at run time, opens
// it against the application window, opens and enables one source with the source's own dialog, takes the
// source's events from the application's message loop through a hook, transfers every page of a batch as a
// native DIB and tells each step through four events.

#include <stdexcept>
#include <string>

#include "vcl/classes.h"
#include "vcl/forms.h"
#include "win/twain.h"

class ETwainError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class TTransferType : std::uint8_t { xfNative, xfMemory, xfFile };
enum class TImageType {
    ffTIFF,
    ffPICT,
    ffBMP,
    ffXBM,
    ffJFIF,
    ffFPX,
    ffTIFFMULTI,
    ffPNG,
    ffSPIFF,
    ffEXIF,
    ffUNKNOWN
};
enum class TLanguageType {
    lgDutch,
    lgEnglish,
    lgFrench,
    lgGerman,
    lgAmerican,
    lgItalian,
    lgSpanish,
    lgNorwegian,
    lgFinnish,
    lgDanish,
    lgRussian,
    lgPortuguese,
    lgSwedish,
    lgPolish,
    lgGreek,
    lgTurkish
};
enum class TCountryType {
    ctNetherlands,
    ctEngland,
    ctFrance,
    ctGermany,
    ctUSA,
    ctSpain,
    ctItaly,
    ctDenmark,
    ctFinland,
    ctNorway,
    ctRussia,
    ctPortugal,
    ctSweden,
    ctPoland,
    ctGreece,
    ctTurkey
};

// The manager's entry while the library is loaded; nullptr otherwise.
extern win::DSMENTRYPROC DSM_Entry;

class TSVTWAIN : public vcl::TComponent {
  public:
    explicit TSVTWAIN(vcl::TComponent* AOwner, std::string name = "SvTwain");
    ~TSVTWAIN() override;

    bool IsTwainDriverAvailable() const;
    void InitTWAIN();
    win::TW_UINT16 CallDataSourceManager(win::TW_IDENTITY* destination, win::TW_UINT32 dg, win::TW_UINT16 dat,
                                         win::TW_UINT16 msg, win::TW_MEMREF data);
    win::TW_UINT16 CallDataSource(win::TW_UINT32 dg, win::TW_UINT16 dat, win::TW_UINT16 msg,
                                  win::TW_MEMREF data);
    void SetDataSource(const win::TW_IDENTITY& identity);
    const win::TW_IDENTITY& SourceIdentity() const { return FSourceIdentity; }
    win::TW_UINT16 Acquire(vcl::TObject* bitmap);
    win::TW_UINT16 OpenDataSourceManager();
    void CloseDataSourceManager();
    win::TW_UINT16 OpenDataSource();
    void CloseDataSource();
    win::TW_UINT16 EnableDataSource();
    void DisableDataSource();
    bool IsDataSourceOpen() const { return FSourceOpen; }
    bool IsDataSourceEnabled() const { return FSourceEnabled; }
    bool IsLastPage() const { return FLastPage; }
    // The DIB of the last page; whoever takes it frees it.
    win::HGLOBAL GetBmpHandle() const { return FNativeImage; }
    void SetCanel(bool cancel) { FCancel = cancel; }
    // Whether a batch's page loop runs now, and whether a page is being transferred in it.
    bool InBatch() const { return FInBatch; }
    bool IsTransferring() const { return FTransferring; }
    // The user leaves the scan: the page being transferred is cancelled in the source's progress dialog (the
    // batch then ends as after a cancel there, keeping the pages so far), and no further page is begun.
    void CancelTransfer();
    // The return code of the last native transfer: TWRC_XFERDONE, TWRC_CANCEL, or a failure.
    win::TW_UINT16 LastTransferResult() const { return FTransferResult; }
    win::TW_UINT16 GetImageInfo(win::TW_IMAGEINFO& info);
    bool SetImageInfo(const win::TW_IMAGEINFO& info);
    void XferMech();
    bool ProcessSourceMessage(win::MSG& msg);
    virtual void fNewOnMessageHandler(vcl::tagMSG& msg, bool& handled);

    // Properties.
    bool TwainDriverFound() const { return IsTwainDriverAvailable(); }
    std::string Productname() const;
    void SetProductname(const std::string& text);
    std::string Manufacturer() const;
    void SetManufacturer(const std::string& text);
    std::string ProductFamily() const;
    void SetProductFamily(const std::string& text);
    std::string VersionInfo() const;
    void SetVersionInfo(const std::string& text);
    TLanguageType Language() const;
    void SetLanguage(TLanguageType language);
    TCountryType Country() const;
    void SetCountry(TCountryType country);
    TImageType FileFormat() const;
    void SetFileFormat(TImageType format);
    std::string Filename() const { return FFileName; }
    void SetFilename(const std::string& name) { FFileName = name.substr(0, 255); }
    TTransferType Destination() const { return FDestination; }
    void SetDestination(TTransferType t) { FDestination = t; }
    bool ShowUI() const { return FShowUI; }
    void SetShowUI(bool show) { FShowUI = show; }
    win::TW_UINT16 VersionMajor() const { return FAppIdentity.Version.MajorNum; }
    win::TW_UINT16 VersionMinor() const { return FAppIdentity.Version.MinorNum; }
    void SetVersionMajor(win::TW_UINT16 v) { FAppIdentity.Version.MajorNum = v; }
    void SetVersionMinor(win::TW_UINT16 v) { FAppIdentity.Version.MinorNum = v; }
    // Tests: the application identity's raw codes.
    const win::TW_IDENTITY& AppIdentity() const { return FAppIdentity; }
    void SetLanguageCode(win::TW_UINT16 code) { FAppIdentity.Version.Language = code; }

    vcl::TNotifyEvent OnScanReady;
    vcl::TNotifyEvent OnScanStart;
    vcl::TNotifyEvent OnScanCancel;
    vcl::TNotifyEvent OnScanClose;

  protected:
    virtual void ScanReady();
    virtual void ScanStart();
    virtual void ScanCancel();
    virtual void ScanClose();

  private:
    // Serves the program's messages while the source transfers a page; see InitTWAIN.
    void ServeWhileTransferring();
    bool fLoadTwain();
    void fUnloadTwain();
    void fNativeXfer();
    void TwainCheckDataSourceManager(win::TW_UINT16, const char*) {}
    void TwainCheckDataSource(win::TW_UINT16, const char*) {}

    vcl::TObject* FTargetBitmap = nullptr;
    win::HMODULE FTwainLibrary = 0;
    win::TW_IDENTITY FAppIdentity;
    win::TW_IDENTITY FSourceIdentity;
    std::uint32_t FParentWindow = 0;
    TTransferType FDestination = TTransferType::xfNative;
    bool FManagerOpen = false;
    bool FSourceOpen = false;
    bool FSourceEnabled = false;
    bool FLastPage = false;
    bool FCancel = false;
    bool FTransferFailed = false;
    win::HGLOBAL FNativeImage = 0;
    vcl::TMessageEvent FPrevOnMessage;
    bool FHooked = false;
    bool FInBatch = false;
    bool FTransferring = false;
    win::TW_UINT16 FTransferResult = win::TWRC_SUCCESS;
    bool FShowUI = true;
    std::string FFileName;
    win::TW_UINT16 FFileFormat = 2;
};
