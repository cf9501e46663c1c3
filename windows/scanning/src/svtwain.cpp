/*
 * TSVTWAIN drives a TWAIN scan from start to end. It loads TWAIN_32.DLL, resolves DSM_Entry, opens
 * the source manager and then the chosen source, sets native transfer and enables the source. From
 * there on, the application's message hook passes every message to ProcessSourceMessage, which
 * runs the page loop when the source reports a page ready. The flags FManagerOpen, FSourceOpen and
 * FSourceEnabled fix the order of calls: InitTWAIN first, then manager, source and enable, closed
 * again in reverse. Each layer's open or close Requires the one below it, and breaking that order
 * throws.
 */
#include "scanning/svtwain.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "runtime/trace.h"
#include "win/known_folders.h"

// A global shared by every instance. fLoadTwain sets it and fUnloadTwain clears it; while it is
// null, CallDataSourceManager throws instead of calling.
win::DSMENTRYPROC DSM_Entry = nullptr;

namespace {

using namespace win;

// Pairs the component's language enum with the TW_UINT16 code kept in
// FAppIdentity.Version.Language.
struct LanguageCode {
    TLanguageType language;
    TW_UINT16 code;
};
// Searched front to back by Language and SetLanguage; each enum value and each code appears once.
constexpr std::array<LanguageCode, 16> kLanguages{{
    {TLanguageType::lgDutch, 1},
    {TLanguageType::lgEnglish, 2},
    {TLanguageType::lgFrench, 5},
    {TLanguageType::lgGerman, 6},
    {TLanguageType::lgAmerican, 13},
    {TLanguageType::lgItalian, 8},
    {TLanguageType::lgSpanish, 11},
    {TLanguageType::lgNorwegian, 9},
    {TLanguageType::lgFinnish, 4},
    {TLanguageType::lgDanish, 0},
    {TLanguageType::lgRussian, 78},
    {TLanguageType::lgPortuguese, 10},
    {TLanguageType::lgSwedish, 12},
    {TLanguageType::lgPolish, 75},
    {TLanguageType::lgGreek, 63},
    {TLanguageType::lgTurkish, 85},
}};
// Pairs the country enum with the code kept in FAppIdentity.Version.Country.
struct CountryCode {
    TCountryType country;
    TW_UINT16 code;
};
constexpr std::array<CountryCode, 16> kCountries{{
    {TCountryType::ctNetherlands, 31},
    {TCountryType::ctEngland, 6},
    {TCountryType::ctFrance, 33},
    {TCountryType::ctGermany, 49},
    {TCountryType::ctUSA, 1},
    {TCountryType::ctSpain, 34},
    {TCountryType::ctItaly, 39},
    {TCountryType::ctDenmark, 45},
    {TCountryType::ctFinland, 358},
    {TCountryType::ctNorway, 47},
    {TCountryType::ctRussia, 7},
    {TCountryType::ctPortugal, 351},
    {TCountryType::ctSweden, 46},
    {TCountryType::ctPoland, 48},
    {TCountryType::ctGreece, 30},
    {TCountryType::ctTurkey, 90},
}};

// Copies characters until keep, the array's end or the first NUL, whichever comes first. A field
// filled with no NUL still yields its first 32 characters.
std::string Text(const TW_STR32& field, std::size_t keep = 32) {
    std::string out;
    for (std::size_t i = 0; i < keep && i < field.size() && field[i] != '\0'; ++i) {
        out.push_back(field[i]);
    }
    return out;
}

// Zero-fills first, so no tail of an earlier, longer text survives. At most 32 characters are
// copied: a 40-character text keeps only its first 32.
void Put(TW_STR32& field, const std::string& text) {
    field.fill('\0');
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 32), field.begin());
}

// Sets a flag for as long as it lives, however the scope is left.
class FlagWhile {
  public:
    // Copying is deleted so that no copy's destructor can clear the flag while the original still
    // holds it.
    explicit FlagWhile(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagWhile() { flag_ = false; }
    FlagWhile(const FlagWhile&) = delete;
    FlagWhile& operator=(const FlagWhile&) = delete;

  private:
    bool& flag_;
};

// Throws std::logic_error rather than aborting. The destructor catches std::exception, so a broken
// precondition during teardown is logged and not propagated.
void Require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(std::string("Assertion failed: ") + what);
    }
}

}  // namespace

// Defaults: Language 13 and Country 1 read back through the tables as lgAmerican and ctUSA. Id is
// set only by InitTWAIN, and OpenDataSourceManager requires that.
TSVTWAIN::TSVTWAIN(vcl::TComponent* AOwner, std::string name) : vcl::TComponent(AOwner, std::move(name)) {
    FFileName = "C:\\TWAIN.BMP";
    FFileFormat = 2;
    Put(FAppIdentity.Version.Info, "Twain component");
    FAppIdentity.Version.MajorNum = 1;
    FAppIdentity.Version.MinorNum = 0;
    FAppIdentity.Version.Language = 13;
    FAppIdentity.Version.Country = 1;
    Put(FAppIdentity.ProductName, "Network Scanning");
    Put(FAppIdentity.Manufacturer, "TWAIN");
    Put(FAppIdentity.ProductFamily, "MFP Server");
}

// Closes in reverse order of opening, because CloseDataSourceManager throws while a source is open
// and each close Requires the layer below. A throw is logged, so unloading and unhooking below
// still run.
TSVTWAIN::~TSVTWAIN() {
    try {
        if (FSourceEnabled) {
            DisableDataSource();
        }
        if (FSourceOpen) {
            CloseDataSource();
        }
        if (FManagerOpen) {
            CloseDataSourceManager();
        }
    } catch (const std::exception& e) {
        DebugLog(std::string("TSVTWAIN : ") + e.what());
    }
    fUnloadTwain();
    // The pump captured this; clearing it stops the transfer loop from calling into the destroyed
    // component. After that, the previous OnMessage handler is put back.
    if (FHooked) {
        SetWindowMessagePump({});
    }
    if (FHooked && vcl::Application != nullptr) {
        vcl::Application->OnMessage = FPrevOnMessage;
    }
    // FNativeImage is not freed here: a page's image belongs to whoever takes it with GetBmpHandle, and the
    // scan window frees every page it takes.
}

// True when any non-directory entry with a .DS extension, in any case, lies anywhere below the
// Windows folder's TWAIN_32. Trailing slashes are stripped, so "C:\Windows\" still yields
// "C:\Windows\TWAIN_32". A missing folder or an iteration error ends the walk and keeps what was
// found.
bool TSVTWAIN::IsTwainDriverAvailable() const {
    std::string windows = GetWindowsDirectoryA();
    while (!windows.empty() && (windows.back() == '\\' || windows.back() == '/')) {
        windows.pop_back();
    }
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(windows) / "TWAIN_32";
    bool found = false;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
        if (!it->is_directory(ec) && ext == ".DS") {
            found = true;
        }
    }
    return found;
}

// Must run before any open, since it sets the Id that OpenDataSourceManager Requires. FHooked
// keeps a second call from saving the component's own handler as the previous one, which would
// make the handler call itself.
void TSVTWAIN::InitTWAIN() {
    FAppIdentity.Id = 1;
    FParentWindow = vcl::Application != nullptr ? vcl::Application->Handle() : 0;
    fLoadTwain();
    if (vcl::Application != nullptr && !FHooked) {
        FPrevOnMessage = vcl::Application->OnMessage;
        vcl::Application->OnMessage = [this](vcl::tagMSG& m, bool& handled) {
            fNewOnMessageHandler(m, handled);
        };
        FHooked = true;
        // Sources post their events into the application's queue, and serve it while they transfer a page:
        // the windows stay drawn and usable, the user's Cancel and the program's end come through.
        SetWindowMessagePoster(
            [](const MSG& m) { return vcl::PostMessage(m.hwnd, m.message, m.wParam, m.lParam); });
        // ServeWhileTransferring runs on each pump call during a page transfer.
        SetWindowMessagePump([this] { ServeWhileTransferring(); });
    }
    OpenDataSourceManager();
}

// Runs the application's queue once. If the owning form is modal and has been given a ModalResult,
// a transfer that is in progress is cancelled.
void TSVTWAIN::ServeWhileTransferring() {
    if (vcl::Application == nullptr) {
        return;
    }
    vcl::Application->ProcessMessages();
    // The window that holds the component has been left meanwhile (its Close, its close box, the end of the
    // program): its page is not waited for.
    const auto* form = dynamic_cast<const vcl::TForm*>(Owner());
    if (FTransferring && form != nullptr && form->IsModal() && form->ModalResult() != vcl::mrNone) {
        CancelTransfer();
    }
}

// During the native GET the source itself is told to cancel. Between pages of a batch only FCancel
// is set, and the page loop checks it after OnScanStart. At any other time the call does nothing.
void TSVTWAIN::CancelTransfer() {
    if (FTransferring) {
        CancelTwainSourceTransfer();
    } else if (FInBatch) {
        FCancel = true;
    }
}

// Loads the library only once. It returns true whenever the library is loaded, even if the
// DSM_Entry export was not found; the next call through CallDataSourceManager then throws.
bool TSVTWAIN::fLoadTwain() {
    if (FTwainLibrary == 0) {
        FTwainLibrary = LoadLibraryA("TWAIN_32.DLL");
        if (FTwainLibrary != 0) {
            DSM_Entry = GetDsmEntryAddress(FTwainLibrary, "DSM_Entry");
        }
    }
    return FTwainLibrary != 0;
}

void TSVTWAIN::fUnloadTwain() {
    if (FTwainLibrary != 0) {
        DSM_Entry = nullptr;
        FreeLibrary(FTwainLibrary);
        FTwainLibrary = 0;
    }
}

// Every call names the application identity as origin. A null destination addresses the manager
// itself rather than a source.
TW_UINT16 TSVTWAIN::CallDataSourceManager(TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat,
                                          TW_UINT16 msg, TW_MEMREF data) {
    Require(DSM_Entry != nullptr, "DSM_Entry <> nil");
    return DSM_Entry(&FAppIdentity, destination, dg, dat, msg, data);
}

// Addresses FSourceIdentity, which SetDataSource fills and MSG_OPENDS is given.
TW_UINT16 TSVTWAIN::CallDataSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return CallDataSourceManager(&FSourceIdentity, dg, dat, msg, data);
}

void TSVTWAIN::SetDataSource(const TW_IDENTITY& identity) {
    FSourceIdentity = identity;
}

// Opening the manager and the source returns early when they are already open, so Acquire can be
// repeated. Its result is the enable code, not checked here. Pages then arrive later as
// MSG_XFERREADY through the message hook, not from this call.
TW_UINT16 TSVTWAIN::Acquire(vcl::TObject* bitmap) {
    FTargetBitmap = bitmap;
    OpenDataSourceManager();
    OpenDataSource();
    XferMech();
    return EnableDataSource();
}

// Protocol version and supported groups are written into the identity just before MSG_OPENDSM. A
// failing code throws through TwainCheckDataSourceManager, leaving FManagerOpen false.
TW_UINT16 TSVTWAIN::OpenDataSourceManager() {
    if (FManagerOpen) {
        return TWRC_SUCCESS;
    }
    Require(FAppIdentity.Id != 0, "InitTWAIN has run");
    if (!fLoadTwain()) {
        throw ETwainError("Unable to load or find: TWAIN_32.DLL");
    }
    FAppIdentity.ProtocolMajor = 1;
    FAppIdentity.ProtocolMinor = 7;
    FAppIdentity.SupportedGroups = DG_CONTROL | DG_IMAGE;
    const TW_UINT16 rc = CallDataSourceManager(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &FParentWindow);
    TwainCheckDataSourceManager(rc, "OpenDataSourceManager");
    FManagerOpen = true;
    return rc;
}

// Unloads the library even when the manager was already closed, so a repeated call is harmless.
void TSVTWAIN::CloseDataSourceManager() {
    if (FSourceOpen) {
        throw ETwainError("Unable to close the Data Source Manager. Maybe a source is still in use");
    }
    if (FManagerOpen) {
        const TW_UINT16 rc =
            CallDataSourceManager(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &FParentWindow);
        TwainCheckDataSourceManager(rc, "CloseDataSourceManager");
        FManagerOpen = false;
    }
    fUnloadTwain();
}

// The open request goes to the manager with the source identity as data; FSourceOpen becomes true
// only once the check has passed.
TW_UINT16 TSVTWAIN::OpenDataSource() {
    Require(FManagerOpen, "Data Source Manager must be open");
    if (FSourceOpen) {
        return TWRC_SUCCESS;
    }
    const TW_UINT16 rc =
        CallDataSourceManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &FSourceIdentity);
    TwainCheckDataSourceManager(rc, "OpenDataSource");
    FSourceOpen = true;
    return rc;
}

// Requires the manager even when no source is open, so calling it after the manager closed throws.
void TSVTWAIN::CloseDataSource() {
    Require(FManagerOpen, "Data Source Manager must be open");
    if (FSourceOpen) {
        const TW_UINT16 rc =
            CallDataSourceManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &FSourceIdentity);
        TwainCheckDataSourceManager(rc, "CloseDataSource");
        FSourceOpen = false;
    }
}

// The UI is always requested modal, and shown only when FShowUI is set. A failing code is
// returned, not thrown; FSourceEnabled stays false so a later call tries again.
TW_UINT16 TSVTWAIN::EnableDataSource() {
    Require(FSourceOpen, "Data Source must be open");
    if (FSourceEnabled) {
        return TWRC_SUCCESS;
    }
    TW_USERINTERFACE ui;
    ui.ShowUI = FShowUI ? 0xFFFF : 0;
    ui.ModalUI = 0xFFFF;
    ui.hParent = FParentWindow;
    const TW_UINT16 rc = CallDataSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    FSourceEnabled = rc == TWRC_SUCCESS;
    return rc;
}

// Throws when the source is closed, even with nothing to disable.
void TSVTWAIN::DisableDataSource() {
    Require(FSourceOpen, "Data Source must be open");
    if (FSourceEnabled) {
        TW_USERINTERFACE ui;
        ui.ShowUI = 0xFFFF;
        ui.hParent = FParentWindow;
        const TW_UINT16 rc = CallDataSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        TwainCheckDataSource(rc, "DisableDataSource");
        FSourceEnabled = false;
    }
}

// Builds a one-value container in global memory holding TWSX_NATIVE as UINT16, and sets it as
// ICAP_XFERMECH. The container is freed after the set, once the source has read it.
void TSVTWAIN::XferMech() {
    FDestination = TTransferType::xfNative;
    const HGLOBAL container = GlobalAlloc(GHND, kOneValueSize);
    const std::span<BYTE> bytes = GlobalLock(container);
    Require(container != 0 && bytes.size() == kOneValueSize, "the capability container");
    EncodeOneValue(bytes, TWTY_UINT16, TWSX_NATIVE);
    GlobalUnlock(container);
    TW_CAPABILITY cap{ICAP_XFERMECH, TWON_ONEVALUE, container};
    const TW_UINT16 rc = CallDataSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    TwainCheckDataSource(rc, "XferMech");
    GlobalFree(container);
}

// Reads into a local so that info is left untouched when the source fails.
TW_UINT16 TSVTWAIN::GetImageInfo(TW_IMAGEINFO& info) {
    TW_IMAGEINFO local;
    const TW_UINT16 rc = CallDataSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &local);
    if (rc == TWRC_SUCCESS) {
        info = local;
    }
    return rc;
}

// Packs the TW_FIX32 as Whole in the low 16 bits and Frac in the high 16: Whole 300 with Frac 0
// gives 300. The same container sets X and then Y, and only the Y result decides the return.
bool TSVTWAIN::SetImageInfo(const TW_IMAGEINFO& info) {
    const HGLOBAL container = GlobalAlloc(GHND, kOneValueSize);
    const std::span<BYTE> bytes = GlobalLock(container);
    Require(container != 0 && bytes.size() == kOneValueSize, "the capability container");
    const auto fix = static_cast<TW_UINT32>(static_cast<std::uint16_t>(info.XResolution.Whole)) |
                     (static_cast<TW_UINT32>(info.XResolution.Frac) << 16);
    EncodeOneValue(bytes, TWTY_FIX32, fix);
    GlobalUnlock(container);
    TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_ONEVALUE, container};
    CallDataSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    cap.Cap = ICAP_YRESOLUTION;
    const TW_UINT16 rc = CallDataSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    GlobalFree(container);
    return rc == TWRC_SUCCESS;
}

// FTransferring is true only around the GET, so ServeWhileTransferring cancels only while a page
// is actually coming. The handle is kept only on TWRC_XFERDONE; any other code, cancel included,
// marks the page failed and leaves FNativeImage 0.
void TSVTWAIN::fNativeXfer() {
    FTransferFailed = false;
    FNativeImage = 0;
    TW_HANDLE handle = 0;
    TW_UINT16 rc = TWRC_FAILURE;
    {
        const FlagWhile transferring(FTransferring);
        rc = CallDataSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
    }
    FTransferResult = rc;
    if (rc == TWRC_XFERDONE) {
        FNativeImage = handle;
    } else {
        FTransferFailed = true;
    }
}

// While manager and source are open, each message goes to the source first. True means the source
// claimed it (anything but TWRC_NOTDSEVENT), and the hook stores that as handled.
bool TSVTWAIN::ProcessSourceMessage(MSG& msg) {
    if (!FManagerOpen || !FSourceOpen) {
        return false;
    }
    TW_EVENT event{&msg, 0};
    const TW_UINT16 rc = CallDataSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    switch (event.TWMessage) {
        case MSG_XFERREADY: {
            // The page loop serves the program's messages while a page comes; a second ready of the source
            // among them does not start a batch inside the batch.
            if (FInBatch) {
                break;
            }
            const FlagWhile batch(FInBatch);
            FLastPage = false;
            FCancel = false;
            FTransferFailed = false;
            FNativeImage = 0;
            bool stop = false;
            // Per page: OnScanStart, the transfer unless FCancel was set, then MSG_ENDXFER. With
            // two pages, Count is 1 after the first (continue) and 0 after the second (stop). On a
            // failure or cancel, the remaining pages are reset and the loop stops.
            while (!stop) {
                ScanStart();
                if (FCancel) {
                    FLastPage = true;
                    stop = true;
                } else {
                    fNativeXfer();
                }
                if (!stop) {
                    TW_PENDINGXFERS pending;
                    const TW_UINT16 end = CallDataSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
                    TwainCheckDataSource(end, "Check for Pending Transfers");
                    FLastPage = pending.Count == 0;
                    stop = FLastPage;
                }
                if (FTransferFailed || FCancel) {
                    FLastPage = true;
                    stop = true;
                    TW_PENDINGXFERS pending;
                    const TW_UINT16 reset = CallDataSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
                    TwainCheckDataSource(reset, "Abort Pending Transfers");
                }
                // OnScanReady also follows a failed page, with FNativeImage 0; only a cancel skips
                // it.
                if (!FCancel) {
                    ScanReady();
                }
            }
            // The source is disabled and closed after every batch, so the next scan must go
            // through Acquire again. ScanCancel runs once that is done, and only if the last page
            // failed.
            if (FSourceEnabled) {
                DisableDataSource();
            }
            if (FSourceOpen) {
                CloseDataSource();
            }
            if (FTransferFailed) {
                ScanCancel();
            }
            break;
        }
        // The source asks to be closed, for example from its own UI; after closing, the owner
        // hears of it through OnScanClose.
        case MSG_CLOSEDSREQ:
            DisableDataSource();
            CloseDataSource();
            ScanClose();
            break;
        case MSG_CLOSEDSOK:
            DisableDataSource();
            CloseDataSource();
            break;
        default:
            break;
    }
    return rc != TWRC_NOTDSEVENT;
}

// The previous handler still sees every message, with handled already set by the source, and may
// change it.
void TSVTWAIN::fNewOnMessageHandler(vcl::tagMSG& m, bool& handled) {
    MSG msg{m.hwnd, m.message, static_cast<std::uintptr_t>(m.wParam), static_cast<std::intptr_t>(m.lParam)};
    handled = ProcessSourceMessage(msg);
    if (FPrevOnMessage) {
        FPrevOnMessage(m, handled);
    }
}

// Each event is raised only when a handler is assigned.
void TSVTWAIN::ScanReady() {
    if (OnScanReady) {
        OnScanReady(this);
    }
}
void TSVTWAIN::ScanStart() {
    if (OnScanStart) {
        OnScanStart(this);
    }
}
void TSVTWAIN::ScanCancel() {
    if (OnScanCancel) {
        OnScanCancel(this);
    }
}
void TSVTWAIN::ScanClose() {
    if (OnScanClose) {
        OnScanClose(this);
    }
}

// These properties read and write FAppIdentity's strings through Text and Put, so their
// 32-character limit and NUL rules apply.
std::string TSVTWAIN::Productname() const {
    return Text(FAppIdentity.ProductName);
}
void TSVTWAIN::SetProductname(const std::string& text) {
    Put(FAppIdentity.ProductName, text);
}
std::string TSVTWAIN::Manufacturer() const {
    return Text(FAppIdentity.Manufacturer);
}
void TSVTWAIN::SetManufacturer(const std::string& text) {
    Put(FAppIdentity.Manufacturer, text);
}
std::string TSVTWAIN::ProductFamily() const {
    return Text(FAppIdentity.ProductFamily);
}
void TSVTWAIN::SetProductFamily(const std::string& text) {
    Put(FAppIdentity.ProductFamily, text);
}
std::string TSVTWAIN::VersionInfo() const {
    return Text(FAppIdentity.Version.Info);
}
void TSVTWAIN::SetVersionInfo(const std::string& text) {
    Put(FAppIdentity.Version.Info, text);
}

// A code missing from the table reads as lgDutch.
TLanguageType TSVTWAIN::Language() const {
    for (const auto& l : kLanguages) {
        if (l.code == FAppIdentity.Version.Language) {
            return l.language;
        }
    }
    return TLanguageType::lgDutch;
}
// A language missing from the table leaves the stored code as it was.
void TSVTWAIN::SetLanguage(TLanguageType language) {
    for (const auto& l : kLanguages) {
        if (l.language == language) {
            FAppIdentity.Version.Language = l.code;
        }
    }
}
// A code missing from the table reads as ctNetherlands.
TCountryType TSVTWAIN::Country() const {
    for (const auto& c : kCountries) {
        if (c.code == FAppIdentity.Version.Country) {
            return c.country;
        }
    }
    return TCountryType::ctNetherlands;
}
void TSVTWAIN::SetCountry(TCountryType country) {
    for (const auto& c : kCountries) {
        if (c.country == country) {
            FAppIdentity.Version.Country = c.code;
        }
    }
}
// A stored value above 9 reads as ffUNKNOWN.
TImageType TSVTWAIN::FileFormat() const {
    return FFileFormat > 9 ? TImageType::ffUNKNOWN : static_cast<TImageType>(FFileFormat);
}
// Setting ffUNKNOWN stores 2, the constructor's default.
void TSVTWAIN::SetFileFormat(TImageType format) {
    FFileFormat = format == TImageType::ffUNKNOWN ? 2 : static_cast<TW_UINT16>(format);
}
