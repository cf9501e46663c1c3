// The WIA road of a scan: the device manager and the scan's objects, the settings page and the scan-to-file
// page with its progress callback.

#include "scanning/net_wia.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <tuple>

#include "core/lang_strings.h"
#include "core/program.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "scan_window_helpers.h"
#include "scanning/scan_fonts.h"
#include "scanning/scan_forms.h"
#include "win/known_folders.h"

// Drives a WIA scan from choosing a device to saved picture files, with two modal wizard pages and
// a progress callback. InitWIA creates the device manager. ScanWIA then opens the chosen device
// and runs its dialog, shows the settings page that fills the file-name globals, settles the
// transfer format and resolution in further globals, and shows the save page. One second after
// that page shows, its timer runs ScanToFile, which transfers pages one at a time into files and
// afterwards turns BMP pages into JPEGs when JPEG was wanted but not delivered. The callback
// reports scan progress and stops the transfer through the shared WiaStop flag once the page is
// being left.
win::ComPtr<win::IWiaDevMgr> WiaDevMgr;
// Set by CreateDevice in ScanPass; its property storage gives the feeder status and the document
// handling selection.
win::ComPtr<win::IWiaItem> WiaRootItem;
// The first item the device dialog returned; its storage receives the format and medium and gives
// the resolution.
win::ComPtr<win::IWiaItem> WiaScanItem;
// Taken from WiaScanItem and used by ScanToFile for every page; ScanToFile ends the pass at once
// when it is empty.
win::ComPtr<win::IWiaDataTransfer> WiaTransfer;
win::ComPtr<win::IWiaDataCallback> WiaCallback;
win::ComPtr<win::IEnumWIA_FORMAT_INFO> WiaFormatEnum;
// Horizontal resolution, 0 when the item does not report a VT_I4; written as the JPEG density when
// BMP pages are converted.
std::int32_t WiaXRes = 0;
std::int32_t WiaYRes = 0;
// Document handling selection read from the root item; when its flatbed bit is set, ScanToFile
// stops after one page.
std::int32_t WiaDocHandlingSelect = 0;
// True only when the scan item reports BMP as its format after the format was set.
bool WiaBmpFormat = false;
bool WiaJpegFormat = false;
// Folder ending in '/', name prefix and extension (".jpg" or ".bmp"), all written only by the
// settings page's Next button.
std::string WiaFolder;
std::string WiaNamePrefix;
std::string WiaExt;
// True only when the user agreed to overwrite after every counter up to kMostCounters was taken.
bool WiaMayReplace = false;

// Set by the callback or by ScanToFile once the page is being left or a transfer fails; the page
// loop and the callback both stop on it.
bool WiaStop = false;
// Lets the first status message of each page reset the scan bar to 0%; cleared after every
// transfer.
bool ProgressStarted = false;
// Pages saved in this pass; they always hold page indexes 0 to WiaPagesDone - 1, which the
// conversion loop relies on.
int WiaPagesDone = 0;
// Index of the page being requested; the name suffix comes from it.
int WiaPageIndex = 0;

using scan_windows::Box;
using scan_windows::Exists;
using scan_windows::kLongestTarget;
using scan_windows::kMostCounters;
using scan_windows::Lower;

// Both pages are reached through these pointers; when one is null, ScanPass treats its answer as
// Cancel.
TNetWIASaveFm* NetWIASaveFm = nullptr;
TNetWIASetFm* NetWIASetFm = nullptr;

namespace {

// The preview panel is 8 pixels larger so the image sits with a 4-pixel border.
constexpr int kPreviewWidth = 320;  // the preview image's design size
constexpr int kPreviewHeight = 240;
// A BMP preview waits at most 30 × 500 ms = 15 seconds for the file to open.
constexpr int kOpenTries = 30;
constexpr std::uint32_t kOpenPauseMs = 500;

// Only an initialisation that succeeded is balanced: a thread already in the other mode keeps it.
bool gComInitialised = false;

// Wraps a property id so that specs arrays can be written inline.
win::PROPSPEC Spec(win::PROPID id) {
    win::PROPSPEC s;
    s.propid = id;
    return s;
}

// Empty when the item is null or does not give the storage interface; each caller checks for that.
win::ComPtr<win::IWiaPropertyStorage> StorageOf(const win::ComPtr<win::IWiaItem>& item) {
    win::ComPtr<win::IWiaPropertyStorage> storage;
    if (item) {
        win::QueryInterfaceAs(*item, win::IID_IWiaPropertyStorage, &storage);
    }
    return storage;
}

// The item's format and medium: a file of the format.
win::HRESULT SetFormat(win::IWiaPropertyStorage& storage, const win::GUID& format) {
    // Both properties are written in one call, so the medium and the format change together.
    const win::PROPSPEC specs[] = {Spec(win::WIA_IPA_TYMED), Spec(win::WIA_IPA_FORMAT)};
    win::PROPVARIANT values[2];
    values[0].vt = win::VT_I4;
    values[0].lVal = win::TYMED_FILE;
    values[1].vt = win::VT_CLSID;
    values[1].puuid = format;
    return storage.WriteMultiple(specs, values, 4098);
}

}  // namespace

// The file-name suffix of page p: 0 gives "", 1 gives "_001", 12 gives "_012", so the first page
// carries the bare prefix.
std::string WiaPageSuffix(int p) {
    if (p <= 0) {
        return {};
    }
    char text[16];
    std::snprintf(text, sizeof text, "_%03d", p);
    return text;
}

// Releases the dependents before the items they came from. The device manager is kept, so the next
// ScanWIA can reuse it.
void ReleaseWiaObjects() {
    WiaFormatEnum.reset();
    WiaCallback.reset();
    WiaTransfer.reset();
    WiaScanItem.reset();
    WiaRootItem.reset();
}

// Creates the device manager out of process in a single-threaded apartment. When COM or the
// manager fails, WiaDevMgr stays empty, and ScanPass then returns -1.
void InitWIA() {
    DebugPrint("Line %d NetWIAScan : InitWIA()\n", __LINE__);
    const win::HRESULT init = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
    gComInitialised = win::SUCCEEDED(init);
    const win::HRESULT hr =
        win::FAILED(init) ? init
                          : win::CoCreateInstance(win::CLSID_WiaDevMgr, nullptr, win::CLSCTX_LOCAL_SERVER,
                                                  win::IID_IWiaDevMgr, &WiaDevMgr);
    if (win::SUCCEEDED(hr)) {
        DebugPrint("Line %d NetWIAScan : InitWIA() End\n", __LINE__);
    } else {
        DebugPrint("Line %d NetWIAScan : InitWIA() Error\n", __LINE__);
        ReleaseWiaObjects();
    }
}

// Releases every WIA object, then uninitialises COM only when InitWIA initialised it.
void CloseWIA() {
    DebugPrint("Line %d CloseWIA() \n", __LINE__);
    ReleaseWiaObjects();
    WiaDevMgr.reset();
    if (gComInitialised) {
        win::CoUninitialize();
        gComInitialised = false;
    }
}

// The root item's feeder status, or 0 when there is no root item, the read fails or the value is
// not a VT_I4.
std::int32_t GetDocumentHandlingStatus() {
    const auto storage = StorageOf(WiaRootItem);
    if (!storage) {
        return 0;
    }
    const win::PROPSPEC specs[] = {Spec(win::WIA_DPS_DOCUMENT_HANDLING_STATUS)};
    win::PROPVARIANT values[1];
    if (storage->ReadMultiple(specs, values) != win::S_OK || values[0].vt != win::VT_I4) {
        return 0;
    }
    return values[0].lVal;
}

namespace {

// One pass from the device to the saved pages: the device and its dialog, the settings page, the formats and
// properties the transfer needs, the save page. 1 when the user went back, -1 otherwise; the caller releases
// the objects whatever comes back.
int ScanPass(const std::string& deviceId) {
    // A failed InitWIA leaves no manager, so every pass fails at once.
    if (!WiaDevMgr) {
        return -1;
    }
    if (win::FAILED(WiaDevMgr->CreateDevice(deviceId, &WiaRootItem)) || !WiaRootItem) {
        return -1;
    }
    win::LONG count = 0;
    std::vector<win::ComPtr<win::IWiaItem>> items;
    const win::HRESULT dialog =
        WiaRootItem->DeviceDlg(static_cast<std::uint32_t>(vcl::Application->Handle()), 0, 0, &count, &items);
    // Only S_OK with at least one item goes on; a cancelled dialog ends the pass.
    if (dialog != win::S_OK || count < 1 || items.empty()) {
        return -1;
    }
    // Only the first item is scanned; the others go when `items` does.
    WiaScanItem = items.front();
    items.clear();

    // Cleared so that only a Next on the settings page can supply the destination the rest of the
    // pass uses.
    WiaFolder.clear();
    WiaNamePrefix.clear();
    WiaExt.clear();
    WiaMayReplace = false;
    // mrBack comes from the settings page's Back button and ends the pass with 1; anything other
    // than OK ends it with -1.
    const int settings = NetWIASetFm != nullptr ? NetWIASetFm->ShowModal() : vcl::mrCancel;
    if (settings == TNetWIASetFm::mrBack) {
        return 1;
    }
    if (settings != vcl::mrOk) {
        return -1;
    }
    // Reset before probing so that nothing from an earlier pass leaks into this one.
    WiaDocHandlingSelect = 0;
    WiaBmpFormat = false;
    WiaJpegFormat = false;
    if (win::FAILED(win::QueryInterfaceAs(*WiaScanItem, win::IID_IWiaDataTransfer, &WiaTransfer))) {
        return -1;
    }
    // An offline device here means another program holds the scanner, and the user is told so.
    if (const win::HRESULT hr = WiaTransfer->idtEnumWIA_FORMAT_INFO(&WiaFormatEnum); win::FAILED(hr)) {
        if (hr == win::WIA_ERROR_OFFLINE) {
            Box(LangNo("This scanner is currently in use !"));
        }
        return -1;
    }
    win::ULONG formats = 0;
    if (win::FAILED(WiaFormatEnum->GetCount(&formats)) || formats == 0) {
        return -1;
    }
    // Reads one format at a time; S_FALSE with nothing fetched ends the list early, and any other
    // short read fails the pass.
    for (win::ULONG i = 0; i < formats; ++i) {
        win::WIA_FORMAT_INFO format[1];
        win::ULONG fetched = 0;
        const win::HRESULT hr = WiaFormatEnum->Next(1, format, &fetched);
        if (hr == win::S_FALSE && fetched == 0) {
            break;
        }
        if (win::FAILED(hr) || fetched != 1) {
            return -1;
        }
        // Only JPEG is looked for; BMP is assumed and is checked later by reading the format back.
        if (format[0].guidFormatID == win::WiaImgFmt_JPEG) {
            WiaJpegFormat = true;
        }
    }
    const auto root = StorageOf(WiaRootItem);
    const auto item = StorageOf(WiaScanItem);
    if (!root || !item) {
        return -1;
    }
    {
        const win::PROPSPEC specs[] = {Spec(win::WIA_DPS_PAGES), Spec(win::WIA_DPS_DOCUMENT_HANDLING_SELECT)};
        win::PROPVARIANT values[2];
        if (win::FAILED(root->ReadMultiple(specs, values))) {
            return -1;
        }
        // A non-VT_I4 value counts as 0, so the flatbed bit is clear and the feeder status alone
        // decides in ScanToFile.
        WiaDocHandlingSelect = values[1].vt == win::VT_I4 ? values[1].lVal : 0;
    }
    // BMP is set first as the baseline every device is asked for; failing it fails the pass.
    if (win::FAILED(SetFormat(*item, win::WiaImgFmt_BMP))) {
        return -1;
    }
    // JPEG replaces BMP only when the user chose .jpg and the device listed JPEG. The flag is then
    // cleared so that the read-back below alone says whether JPEG took.
    if (WiaExt == ".jpg" && WiaJpegFormat) {
        if (win::FAILED(SetFormat(*item, win::WiaImgFmt_JPEG))) {
            return -1;
        }
        WiaJpegFormat = false;
    }
    {
        // The format is read back because the device decides what it actually kept.
        const win::PROPSPEC specs[] = {Spec(win::WIA_IPA_TYMED), Spec(win::WIA_IPA_FORMAT)};
        win::PROPVARIANT values[2];
        if (win::FAILED(item->ReadMultiple(specs, values))) {
            return -1;
        }
        // Example: JPEG was asked for and accepted, so the item reads JPEG, WiaBmpFormat is false
        // and WiaJpegFormat is true; had BMP been kept, the reverse would hold.
        WiaBmpFormat = values[1].vt == win::VT_CLSID && values[1].puuid == win::WiaImgFmt_BMP;
        WiaJpegFormat =
            WiaJpegFormat || (values[1].vt == win::VT_CLSID && values[1].puuid == win::WiaImgFmt_JPEG);
    }
    {
        const win::PROPSPEC specs[] = {Spec(win::WIA_IPS_XRES), Spec(win::WIA_IPS_YRES)};
        win::PROPVARIANT values[2];
        if (win::FAILED(item->ReadMultiple(specs, values))) {
            return -1;
        }
        WiaXRes = values[0].vt == win::VT_I4 ? values[0].lVal : 0;
        WiaYRes = values[1].vt == win::VT_I4 ? values[1].lVal : 0;
    }
    // Neither format took, so no transfer is attempted.
    if (!WiaBmpFormat && !WiaJpegFormat) {
        return -1;
    }
    const int saved = NetWIASaveFm != nullptr ? NetWIASaveFm->ShowModal() : vcl::mrCancel;
    // Only the save page's Back returns 1; Close or any other end returns -1.
    return saved == TNetWIASetFm::mrBack ? 1 : -1;
}

}  // namespace

// Objects are released whatever ScanPass returns, so each pass starts from a fresh device; the
// manager stays for the next call.
int ScanWIA(const std::string& deviceId) {
    DebugPrint("Line %d ScanWIA() Start\n", __LINE__);
    const int result = ScanPass(deviceId);
    ReleaseWiaObjects();
    return result;
}

// ---- the settings page

TNetWIASetFm::TNetWIASetFm(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "NetWIASetFm", "TNetWIASetFm") {
    Label_Topic = Own<vcl::TLabel>("Label_Topic");
    Label_Note = Own<vcl::TLabel>("Label_Note");
    StaticText1 = Own<vcl::TLabel>("StaticText1");
    StaticText2 = Own<vcl::TLabel>("StaticText2");
    StaticText4 = Own<vcl::TLabel>("StaticText4");
    FileNameEdit = Own<vcl::TEdit>("FileNameEdit");
    // Caps the typed name at 64 characters; NextBtnClick also checks the whole target's length.
    FileNameEdit->MaxLength = 64;
    FileNameEdit->SetText("Picture");
    FileFmtComboBox = Own<vcl::TComboBox>("FileFmtComboBox");
    // The item order must match kFormats in FileFmtComboBoxChange, which maps index 0 to JPG and
    // index 1 to BMP.
    FileFmtComboBox->Items.Add("JPG (JPEG Image)");
    FileFmtComboBox->Items.Add("BMP (Bitmap Image)");
    FileFmtComboBox->SetItemIndex(0);
    FileFmtComboBox->OnChange = [this](vcl::TObject*) { FileFmtComboBoxChange(); };
    // A hidden edit that mirrors the chosen format ("JPG" or "BMP"); NextBtnClick reads the
    // extension from it, lower-cased.
    FileFmtComboBox1 = Own<vcl::TEdit>("FileFmtComboBox1");
    FileFmtComboBox1->SetText("JPG");
    FileFmtComboBox1->SetVisible(false);
    FilePathEdit = Own<vcl::TEdit>("FilePathEdit");
    FilePathEdit->ReadOnly = true;
    BrowseBtn = Own<vcl::TButton>("BrowseBtn");
    BackBtn = Own<vcl::TButton>("BackBtn");
    // mrBack is returned by ShowModal, and ScanPass turns it into 1.
    BackBtn->ModalResult = mrBack;
    NextBtn = Own<vcl::TButton>("NextBtn");
    // Next has no ModalResult: NextBtnClick closes the page with mrOk itself, and only after its
    // checks pass.
    NextBtn->Default = true;
    CancelBtn = Own<vcl::TButton>("CancelBtn");
    CancelBtn->ModalResult = vcl::mrCancel;
    CancelBtn->Cancel = true;
    BrowseBtn->OnClick = [this](vcl::TObject*) { BrowseBtnClick(); };
    NextBtn->OnClick = [this](vcl::TObject*) { NextBtnClick(); };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    LayOut();
}

// The page as a wizard page lays it out: the topic and its note at the top, the three steps (name, format,
// folder with Browse) below, and Back, Next and Cancel at the bottom right; every text has room for its
// longest caption.
void TNetWIASetFm::LayOut() {
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 460, 300);
    for (auto [control, left, top, width, height] :
         {std::tuple<vcl::TControl*, int, int, int, int>{Label_Topic, 12, 10, 436, 20},
          {Label_Note, 12, 34, 436, 18},
          {StaticText1, 28, 64, 420, 18},
          {FileNameEdit, 44, 84, 260, 22},
          {StaticText2, 28, 116, 420, 18},
          {FileFmtComboBox, 44, 136, 200, 22},
          {FileFmtComboBox1, 252, 136, 60, 22},
          {StaticText4, 28, 168, 420, 18},
          {FilePathEdit, 44, 188, 300, 22},
          {BrowseBtn, 352, 186, 96, 26},
          {BackBtn, 188, 258, 84, 26},
          {NextBtn, 276, 258, 84, 26},
          {CancelBtn, 364, 258, 84, 26}}) {
        // Each control is parented to the form before it is placed, so its bounds are relative to
        // the page.
        control->SetParent(this);
        control->SetBounds(left, top, width, height);
    }
}

void TNetWIASetFm::FileFmtComboBoxChange() {
    static constexpr const char* kFormats[] = {"JPG", "BMP"};
    const int index = FileFmtComboBox->ItemIndex();
    // A cleared selection (-1) leaves the previous extension in place.
    if (index >= 0 && index < static_cast<int>(std::size(kFormats))) {
        FileFmtComboBox1->SetText(kFormats[index]);
    }
}

// Captions are set on every showing, so a change of language shows on the next visit.
void TNetWIASetFm::FormShow() {
    SetFilePath();
    SetCaption(LangStrings[LangNo("Network Scanner")]);
    Label_Topic->SetCaption(LangStrings[LangNo("          Image Name and Destination")]);
    Label_Note->SetCaption(LangStrings[LangNo("Select a name and destination for your pictures.")]);
    StaticText1->SetCaption(LangStrings[LangNo("1. Type a name for this image set :")]);
    StaticText2->SetCaption(LangStrings[LangNo("2. Select a file format :")]);
    StaticText4->SetCaption(LangStrings[LangNo("3. Choose a place to save this image set :")]);
    BrowseBtn->SetCaption(LangStrings[LangNo("Browse...")]);
    BackBtn->SetCaption(LangStrings[LangNo("< Back")]);
    NextBtn->SetCaption(LangStrings[LangNo("Next >")]);
    CancelBtn->SetCaption(LangStrings[LangNo("Cancel")]);
    SetScanCharset({Label_Topic, Label_Note});
    SetScanFontSize({Label_Topic, Label_Note, StaticText1, StaticText2, StaticText4, BrowseBtn, BackBtn,
                     NextBtn, CancelBtn});
}

// The Pictures folder becomes the default whenever it exists; the path field is filled only when
// empty, so a folder chosen earlier survives Back.
void TNetWIASetFm::SetFilePath() {
    if (const std::string pictures = win::SHGetFolderPathA(win::CSIDL_MYPICTURES);
        !pictures.empty() && std::filesystem::is_directory(pictures)) {
        DefaultFolder = pictures + "/";
    }
    if (FilePathEdit->Text().empty()) {
        FilePathEdit->SetText(DefaultFolder);
        FilePathEdit->SetSelStart(static_cast<int>(DefaultFolder.size()));
    }
}

// Browsing starts from the field's folder, or from the default when the field is empty.
void TNetWIASetFm::BrowseBtnClick() {
    const std::string initial = FilePathEdit->Text().empty() ? DefaultFolder : FilePathEdit->Text();
    std::string path;
    std::string display;
    if (BrowseForFolder(initial, path, display)) {
        // A trailing '/' is added so that NextBtnClick can append the name directly.
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        FilePathEdit->SetText(path);
        FilePathEdit->SetSelStart(static_cast<int>(path.size()));
    }
}

void TNetWIASetFm::NextBtnClick() {
    // Example: "JPG" becomes "jpg", and with path "C:/Pics/" and name "Picture" the target is
    // "C:/Pics/Picture.jpg".
    const std::string fmt = Lower(FileFmtComboBox1->Text());
    const std::string path = FilePathEdit->Text();
    const std::string name = FileNameEdit->Text();
    // Without a folder the pages would go wherever the program happens to run.
    if (path.empty()) {
        Box(LangNo("Please choose a place to save this group of pictures !"));
        return;
    }
    std::string target = path + name + "." + fmt;
    // A typed name names a file in the chosen folder, never a path of its own.
    if (!PlainPictureName(name) || (fmt != "jpg" && fmt != "bmp") || target.size() > kLongestTarget) {
        Box(LangNo("Can't save file :"), "\n\n" + target);
        return;
    }
    // The prefix is free when no page of the pass would meet a file that is there, under either format: the
    // first page's name and every later page's ("_001" ...).
    const std::vector<std::string> names = scan_windows::NamesIn(path);
    std::string suffix;
    bool mayReplace = false;
    // Tries "Picture", then "Picture 001", "Picture 002", and so on, using a space counter
    // distinct from the pages' "_001" suffix. The first name whose group meets no file wins.
    for (int n = 0; scan_windows::GroupMeetsAName(names, name + suffix, {".bmp", ".jpg"}, true);) {
        ++n;
        // Once every counter up to kMostCounters is taken, the user chooses between overwriting
        // under the last suffix tried and staying on the page.
        if (n > kMostCounters) {
            if (vcl::Application->MessageBox(LangStrings[LangNo("File existed already ! Overwirte?")],
                                             Caption(), vcl::MB_YESNO) != vcl::IDYES) {
                return;
            }
            mayReplace = true;
            break;
        }
        char counter[16];
        std::snprintf(counter, sizeof counter, " %03d", n);
        suffix = counter;
    }
    // The globals are written only here and only on success, so a Cancel or Back leaves them
    // cleared as ScanPass set them.
    WiaFolder = path;
    WiaNamePrefix = name + suffix;
    WiaExt = "." + fmt;
    WiaMayReplace = mayReplace;
    SetModalResult(vcl::mrOk);
}

// ---- the scan-to-file page

TNetWIASaveFm::TNetWIASaveFm(vcl::TComponent* AOwner)
    : TPortavoWindow(AOwner, "NetWIASaveFm", "TNetWIASaveFm") {
    Label_Topic = Own<vcl::TLabel>("Label_Topic");
    Label_Note = Own<vcl::TLabel>("Label_Note");
    Label_Location = Own<vcl::TLabel>("Label_Location");
    Label_Picture = Own<vcl::TLabel>("Label_Picture");
    Label_Progress = Own<vcl::TLabel>("Label_Progress");
    Label_Percent = Own<vcl::TLabel>("Label_Percent");
    Label1 = Own<vcl::TLabel>("Label1");
    Label2 = Own<vcl::TLabel>("Label2");
    Label_Cancel = Own<vcl::TLabel>("Label_Cancel");
    Label_Cancel->SetVisible(false);
    ProgressBar_Scan = Own<vcl::TProgressBar>("ProgressBar_Scan");
    ProgressBar_Save = Own<vcl::TProgressBar>("ProgressBar_Save");
    Panel_Image = Own<vcl::TPanel>("Panel_Image");
    ScanImage = Own<vcl::TImage>("ScanImage");
    ScanImage->OnClick = [this](vcl::TObject*) { ScanImageClick(); };
    Edit_Location = Own<vcl::TEdit>("Edit_Location");
    Edit_Location->ReadOnly = true;
    Edit_FileName = Own<vcl::TEdit>("Edit_FileName");
    Edit_FileName->ReadOnly = true;
    Edit_Location->OnClick = [this](vcl::TObject*) { Edit_LocationClick(); };
    Edit_FileName->OnClick = [this](vcl::TObject*) { Edit_FileNameClick(); };
    BackBtn = Own<vcl::TButton>("BackBtn");
    // Uses the settings page's mrBack, because ScanPass compares this page's result with that
    // value too.
    BackBtn->ModalResult = TNetWIASetFm::mrBack;
    CancelBtn = Own<vcl::TButton>("CancelBtn");
    CancelBtn->ModalResult = vcl::mrCancel;
    CancelBtn->Cancel = true;
    Timer = Own<vcl::TTimer>("Timer");
    // The timer is off until FormShow enables it through SaveFmInit; it runs ScanToFile one second
    // after the page shows.
    Timer->SetInterval(1000);
    Timer->SetEnabled(false);
    Timer->OnTimer = [this](vcl::TObject*) {
        // Disabled first so that ScanToFile runs once per showing, even though it pumps messages
        // while it works.
        Timer->SetEnabled(false);
        ScanToFile();
    };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    // A page left before its first second has passed scans nothing.
    OnHide = [this](vcl::TObject*) { Timer->SetEnabled(false); };
    LayOut();
}

// The page laid out as the settings page before it: the topic and its note at the top, the preview on the
// left, where the pages go and the two progresses on the right, and Back and Close at the bottom right.
void TNetWIASaveFm::LayOut() {
    BorderStyle = vcl::TFormBorderStyle::bsDialog;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 620, 340);
    const auto place = [this](vcl::TControl* c, int left, int top, int width, int height,
                              vcl::TWinControl* parent = nullptr) {
        c->SetParent(parent != nullptr ? parent : this);
        c->SetBounds(left, top, width, height);
    };
    place(Label_Topic, 12, 10, 596, 20);
    place(Label_Note, 12, 34, 596, 18);
    // The panel frames the preview with a 4-pixel border; ShowPreview shrinks the image within it.
    place(Panel_Image, 12, 62, kPreviewWidth + 8, kPreviewHeight + 8);
    place(ScanImage, 4, 4, kPreviewWidth, kPreviewHeight, Panel_Image);
    const int left = 356;
    const int width = 252;
    place(Label_Location, left, 62, width, 18);
    place(Edit_Location, left, 82, width, 22);
    place(Label_Picture, left, 112, width, 18);
    place(Edit_FileName, left, 132, width, 22);
    place(Label_Progress, left, 166, width, 18);
    place(ProgressBar_Scan, left, 186, 196, 18);
    place(Label_Percent, 558, 186, 50, 18);
    place(Label1, left, 214, width, 18);
    place(ProgressBar_Save, left, 234, 196, 18);
    place(Label2, 558, 234, 50, 18);
    place(Label_Cancel, left, 262, width, 18);
    place(BackBtn, 432, 302, 84, 26);
    place(CancelBtn, 524, 302, 84, 26);
}

// True once a button with a ModalResult (Back, Close) or the close box has ended the modal loop.
// ScanToFile runs inside that loop, so the page is still open while this holds.
bool TNetWIASaveFm::Leaving() const {
    return IsModal() && ModalResult() != vcl::mrNone;
}

void TNetWIASaveFm::FormShow() {
    SaveFmInit();
    SetCaption(LangStrings[LangNo("Network Scanner")]);
    Label_Topic->SetCaption(LangStrings[LangNo("          Scanning Picture")]);
    Label_Note->SetCaption(LangStrings[LangNo("Please wait while the wizard scans your pictures.")]);
    Label_Location->SetCaption(LangStrings[LangNo("Location :")]);
    Label_Picture->SetCaption(LangStrings[LangNo("Picture :")]);
    Label_Progress->SetCaption(LangStrings[LangNo("Picture scan progress :")]);
    Label1->SetCaption(LangStrings[LangNo("Picture save progress :")]);
    BackBtn->SetCaption(LangStrings[LangNo("< Back")]);
    CancelBtn->SetCaption(LangStrings[LangNo("Close")]);
    SetScanCharset(
        {Label_Topic, Label_Note, Label_Location, Label_Picture, Label_Progress, Label_Percent, Label1});
    SetScanFontSize({Label_Topic, Label_Note, Label_Location, Label_Picture, Label_Progress, Label_Percent,
                     Label1, BackBtn, CancelBtn});
}

// Clears every trace of an earlier pass and starts the one-second timer that leads to ScanToFile.
void TNetWIASaveFm::SaveFmInit() {
    Edit_Location->SetText("");
    Edit_FileName->SetText("");
    ProgressBar_Scan->Position = 0;
    ProgressBar_Save->Position = 0;
    Label_Percent->SetCaption("0%");
    Label2->SetCaption("0%");
    Preview.reset();
    ScanImageWidth = 0;
    ScanImageHeight = 0;
    // Back and Close stay usable while the pages come: either ends the page coming now, at any time.
    BackBtn->SetEnabled(true);
    CancelBtn->SetEnabled(true);
    WiaStop = false;
    WiaPagesDone = 0;
    WiaPageIndex = 0;
    // Marks that this showing's pass has not finished; ScanToFile sets it at each of its ends.
    passEnded_ = false;
    Timer->SetEnabled(true);
}

// Loads the saved page as the preview and sizes the image to the preview area, keeping the page's
// aspect ratio.
void TNetWIASaveFm::ShowPreview(const std::string& file, bool jpeg) {
    Preview.reset();
    ScanImageWidth = kPreviewWidth;
    ScanImageHeight = kPreviewHeight;
    if (jpeg) {
        Preview = LoadJpegFile(file, 8);
    } else {
        // The device may still hold the file for a moment after the transfer.
        for (int attempt = 0; attempt < kOpenTries; ++attempt) {
            if (std::FILE* f = std::fopen(file.c_str(), "rb"); f != nullptr) {
                std::fclose(f);
                DebugPrint("open OK \n");
                Preview = LoadBmpFile(file);
                break;
            }
            DebugPrint("open fail: %d \n", errno);
            runtime::Sleep(kOpenPauseMs);
        }
    }
    // A failed load leaves no preview, so ScanImageClick does nothing; a width of 0 would also
    // break the ratio below.
    if (!Preview || Preview->width == 0) {
        Preview.reset();
        DebugPrint("Line %d NetWIASaveFm catch error: %d", __LINE__, errno);
        return;
    }
    const double ratio = static_cast<double>(Preview->height) / Preview->width;
    const int q = ScanImageHeight / ScanImageWidth;
    if (q >= ratio) {
        ScanImageHeight = static_cast<int>(std::trunc(ratio * ScanImageWidth));
    } else {
        ScanImageWidth = static_cast<int>(std::trunc(ScanImageHeight / ratio));
    }
    ScanImage->SetBounds(ScanImage->Left(), ScanImage->Top(), ScanImageWidth, ScanImageHeight);
}

// The file of a page's name that is there already, when the user did not agree to replace it: the file the
// device delivers, or the JPEG a delivered BMP becomes. Empty when both are free.
std::string TNetWIASaveFm::TakenPageFile(const std::string& name, const std::string& extUsed,
                                         const std::string& shownExt) const {
    // With replacing allowed, no file ever blocks a page.
    if (WiaMayReplace) {
        return {};
    }
    // Example: JPEG wanted from a BMP-only device gives extUsed ".bmp" and shownExt ".jpg", so
    // both "Picture_001.bmp" and "Picture_001.jpg" are checked.
    for (const std::string& ext : {extUsed, shownExt}) {
        if (Exists(WiaFolder + name + ext)) {
            return WiaFolder + name + ext;
        }
    }
    return {};
}

// Transfers pages until the feeder runs out, an error happens or the page is left, then converts
// the BMPs when needed and sets the buttons. It always ends with passEnded_ set.
void TNetWIASaveFm::ScanToFile() {
    DebugPrint("Line %d ========== ScanToFile ======== \n", __LINE__);
    {
        const auto callback = std::make_shared<CWiaDataCallback>();
        // The page keeps the interface it asked for; the creator's own reference ends with this block.
        if (win::FAILED(win::QueryInterfaceAs(*callback, win::IID_IWiaDataCallback, &WiaCallback)) ||
            !WiaTransfer) {
            DebugPrint("Line %d NetWIASaveFm : error \n", __LINE__);
            ReleaseWiaObjects();
            BackBtn->SetEnabled(true);
            CancelBtn->SetEnabled(true);
            passEnded_ = true;
            return;
        }
    }
    // Example: .jpg wanted from a device that kept BMP gives extUsed ".bmp" and shownExt ".jpg":
    // files arrive as BMP, the page shows the JPEG name, and the conversion loop makes the JPEGs.
    const bool jpegWanted = WiaExt == ".jpg";
    const std::string extUsed = jpegWanted && WiaJpegFormat ? ".jpg" : ".bmp";
    const std::string shownExt = jpegWanted ? ".jpg" : extUsed;
    Edit_Location->SetText(WiaFolder);
    Edit_Location->SetSelStart(static_cast<int>(WiaFolder.size()));
    win::STGMEDIUM medium;
    medium.tymed = win::TYMED_FILE;
    bool feederEmptyShown = false;
    while (!WiaStop) {
        // Back or Close may have been pressed during the previous page's messages; the pass then
        // stops without requesting another page.
        if (Leaving()) {
            WiaStop = true;
            break;
        }
        const int p = WiaPageIndex;
        const std::string suffix = WiaPageSuffix(p);
        Edit_FileName->SetText(WiaNamePrefix + suffix + shownExt);
        medium.lpszFileName = WiaFolder + WiaNamePrefix + suffix + extUsed;
        DebugPrint("Line %d  %s \n", __LINE__, medium.lpszFileName.c_str());
        // A file that came to a page's name since the prefix was chosen stays the user's: the pass ends
        // before that page, and the user learns which file it is.
        if (const std::string taken = TakenPageFile(WiaNamePrefix + suffix, extUsed, shownExt);
            !taken.empty()) {
            Box(LangNo("Can't save file :"), "\n\n" + taken);
            break;
        }
        // Blocks until the page is written to lpszFileName; the callback pumps messages meanwhile
        // and returns S_FALSE to stop it once WiaStop is set.
        const win::HRESULT hr = WiaTransfer->idtGetData(&medium, WiaCallback);
        // The user left the page while the page came: no message about a transfer that was stopped for it.
        const bool left = Leaving();
        bool next = true;
        // Only a successful page counts and moves the index on, so saved pages always occupy
        // indexes 0 to WiaPagesDone - 1.
        if (hr == win::S_OK) {
            ++WiaPagesDone;
            ProgressBar_Scan->Position = 100;
            Label_Percent->SetCaption("100%");
            ProgressStarted = false;
            ShowPreview(medium.lpszFileName, extUsed == ".jpg");
        } else if (hr == win::S_FALSE) {
            if (!left) {
                Box(LangNo("The user canceled the scan job."));
            }
            ProgressStarted = false;
            break;
        } else if (hr == win::WIA_ERROR_PAPER_EMPTY) {
            DebugPrint("Line %d NetWIASaveFm : error: WIA_ERROR_PAPER_EMPTY\n", __LINE__);
            // The feeder ran out after some pages: the name field goes back to the last saved
            // page, and the pass ends normally.
            if (p > 0) {
                Edit_FileName->SetText(WiaNamePrefix + WiaPageSuffix(p - 1) + shownExt);
                DebugPrint("Line %d Edit_FileName->Text = %s \n", __LINE__, Edit_FileName->Text().c_str());
                ProgressStarted = false;
                break;
            }
            // An empty feeder at the first page is told once; the feeder's status below decides whether
            // the loop goes on, and a second empty answer ends it rather than asking again for ever.
            if (feederEmptyShown) {
                break;
            }
            feederEmptyShown = true;
            Box(LangNo("The user requested a scan and there are no documents left in the document feeder."));
            // The index stays at 0, so when the feeder becomes ready the same first name is tried
            // again.
            next = false;
        } else {
            // Any other failure stops the pass, and Back is disabled at the end.
            WiaStop = true;
            // The user learns why no picture came.
            if (!left && hr == win::WIA_ERROR_OFFLINE) {
                Box(LangNo("This scanner is currently in use !"));
            } else if (!left && hr == win::HRESULT_FROM_WIN32(5)) {
                Box(LangNo("Can't save file :"), "\n\n" + medium.lpszFileName);
            } else if (!left) {
                scan_windows::PageNotReadBox();
            }
        }
        if (next) {
            ++WiaPageIndex;
        }
        const std::int32_t status = GetDocumentHandlingStatus();
        DebugPrint("iStatus = %d \n", static_cast<int>(status));
        // Another page is requested only while the feeder reports FEED_READY and the flatbed was
        // not selected; a flatbed scan therefore yields one page.
        if (status != win::FEED_READY || (WiaDocHandlingSelect & win::FLATBED) != 0) {
            break;
        }
    }
    DebugPrint("Line %d SaveFileName=%s  total_pages = %d \n", __LINE__, medium.lpszFileName.c_str(),
               WiaPagesDone);
    if (WiaPagesDone > 0) {
        ProgressBar_Save->Min = 0;
        ProgressBar_Save->Max = WiaPagesDone;
        ProgressBar_Save->Position = 0;
        for (int j = 0; j < WiaPagesDone; ++j) {
            // Runs only when JPEG was wanted but the device delivered BMP; otherwise the loop just
            // advances the save bar.
            if (jpegWanted && !WiaJpegFormat) {
                const std::string bmp = WiaFolder + WiaNamePrefix + WiaPageSuffix(j) + ".bmp";
                const std::string jpg = WiaFolder + WiaNamePrefix + WiaPageSuffix(j) + ".jpg";
                DebugPrint("Line %d BFileName: %s\nJFileName: %s\n", __LINE__, bmp.c_str(), jpg.c_str());
                const auto picture = LoadBmpFile(bmp);
                bool converted =
                    picture && SaveJpegFile(*picture, jpg, 75,
                                            WiaMayReplace ? FileCreation::MayReplace : FileCreation::NewOnly);
                if (converted) {
                    // The density is written and read back; a mismatch counts as a failed
                    // conversion, so the BMP stays.
                    WriteJfifDensity(jpg, WiaXRes);
                    converted = ReadJfifDensity(jpg) == WiaXRes;
                }
                if (converted) {
                    // The BMP goes only once its JPEG is written.
                    std::error_code ec;
                    std::filesystem::remove(bmp, ec);
                } else {
                    DebugPrint("Line %d NetWIASaveFm catch\n", __LINE__);
                }
            }
            ProgressBar_Save->Position = j + 1;
            Label2->SetCaption("100%");
            // Pumps messages so the bar repaints between pages.
            vcl::Application->ProcessMessages();
        }
    }
    // A pass stopped by leaving or by an error disables Back; Close always stays usable.
    BackBtn->SetEnabled(!WiaStop);
    CancelBtn->SetEnabled(true);
    passEnded_ = true;
    DebugPrint("Line %d : ScanToFile() end \n", __LINE__);
}

// Opens the folder shown, which is the destination of this pass.
void TNetWIASaveFm::Edit_LocationClick() {
    OpenScanFolder(Edit_Location->Text());
}

void TNetWIASaveFm::Edit_FileNameClick() {
    OpenScanFile(Edit_Location->Text(), Edit_FileName->Text());
}

// Opens the file named in the field only when a preview loaded, which means the page's file was
// read.
void TNetWIASaveFm::ScanImageClick() {
    if (Preview) {
        OpenScanFile(Edit_Location->Text(), Edit_FileName->Text());
    }
}

// ---- the progress callback

win::HRESULT CWiaDataCallback::QueryInterface(const win::IID& iid, win::ComPtr<win::IUnknown>* object) {
    // Hands out this object through shared_from_this, so it must already be owned by a shared_ptr,
    // as ScanToFile does.
    if (object == nullptr) {
        return win::E_POINTER;
    }
    if (iid == win::IID_IUnknown || iid == win::IID_IWiaDataCallback) {
        *object = shared_from_this();
        return win::S_OK;
    }
    // Unknown interfaces clear the output pointer and return E_NOINTERFACE.
    object->reset();
    return win::E_NOINTERFACE;
}

// Called by the transfer for each progress message. It returns S_FALSE to stop the transfer and
// S_OK to go on, and moves the scan bar only for status messages.
win::HRESULT CWiaDataCallback::BandedDataCallback(win::LONG lMessage, win::LONG, win::LONG lPercentComplete,
                                                  win::LONG, win::LONG, win::LONG, win::LONG,
                                                  std::span<win::BYTE>) {
    // The user has left the page (Back, Close, its close box, the end of the program): the page coming now
    // is not waited for.
    const auto left = [] { return NetWIASaveFm != nullptr && NetWIASaveFm->Leaving(); };
    // Checked before any work, so a page left between two messages stops the transfer at once.
    if (left()) {
        WiaStop = true;
    }
    if (WiaStop) {
        return win::S_FALSE;
    }
    // The first status message of each page resets the bar, because the previous page left it at
    // 100%.
    if (lMessage == win::IT_MSG_STATUS && NetWIASaveFm != nullptr) {
        if (!ProgressStarted) {
            NetWIASaveFm->ProgressBar_Scan->Position = 0;
            NetWIASaveFm->Label_Percent->SetCaption("0%");
            ProgressStarted = true;
        }
        NetWIASaveFm->ProgressBar_Scan->Position = lPercentComplete;
        NetWIASaveFm->Label_Percent->SetCaption(std::to_string(lPercentComplete) + "%");
        // Pumping messages lets Back and Close be clicked during the transfer; such a click is
        // caught by the check below.
        vcl::Application->ProcessMessages();
    }
    // Checked again because the pump above may have run Back or Close.
    if (left()) {
        WiaStop = true;
    }
    return WiaStop ? win::S_FALSE : win::S_OK;
}
