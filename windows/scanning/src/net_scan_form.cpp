// The scan window of the TWAIN road, its preview and picture information, and the save thread.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "core/lang_strings.h"
#include "core/main_window.h"
#include "core/program.h"
#include "link/uds_function.h"
#include "runtime/trace.h"
#include "scan_window_helpers.h"
#include "scanner_windows.h"
#include "scanning/scan_fonts.h"
#include "scanning/scan_forms.h"
#include "win/known_folders.h"

// Set from the source by SvTwainScanStart before each batch and read again by SvTwainScanReady for
// every saved page; ScanResolution is then handed by value to the save thread, which never reads
// these globals itself.
win::TW_IMAGEINFO ScanImageInfo;
int ScanResolution = 0;
int ScanBitDepth = 24;

using scan_windows::Box;
using scan_windows::kLongestTarget;
using scan_windows::kMostCounters;
using scan_windows::Lower;

TNetScanFm* NetScanFm = nullptr;
TSaveFileFm* SaveFileFm = nullptr;

namespace {

// Three minutes idle: Idle arms TimeoutTimer with this interval, and TimeoutTimerTimer then
// unlocks the scanner that ScanBtnClick locked.
constexpr std::uint32_t kIdleUnlockMs = 180000;
// SaveFileTimer checks the save thread this often, so the thread is joined at most this long after
// it has finished.
constexpr std::uint32_t kSavePollMs = 400;
constexpr int kScanLockType = 1;
// Lock type and seconds passed to LockDevice when a scan starts; the unlock passes the same type
// with 0 seconds.
constexpr int kScanLockSeconds = 1200;
// MainPanel keeps this size; MainPanelResize fits pages into it less a 16-pixel margin, for
// example a 420 x 400 area.
constexpr int kPreviewPanelWidth = 436;  // the preview panel's design size
constexpr int kPreviewPanelHeight = 416;

// The trailing extension, dot included, of the last path part only; '/' is the only separator
// looked at. "/p/Pic.jpg" gives ".jpg", while "/p.d/Pic" gives "" because that dot lies before the
// last slash.
std::string Extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string()
                                                                                   : path.substr(dot);
}

// Page 1 (and any k below 1) takes the bare base; later pages get "_k". For example, base
// "/p/Pic", page 3 and ".jpg" give "/p/Pic_3.jpg". The window and the save thread both name pages
// through this, so they always agree.
std::string PageFile(const std::string& base, int k, const std::string& ext) {
    return k <= 1 ? base + ext : base + "_" + std::to_string(k) + ext;
}

// Default stream formatting: up to six significant digits with no trailing zeros, so 20.9 prints
// "20.9" and 21.0 prints "21".
std::string Number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

// The extension is stripped by length, so "/p/Pic.pdf" gives "/p/Pic" and a target without an
// extension comes back unchanged.
std::string ScanTargetBase(const std::string& target) {
    const std::string ext = Extension(target);
    return target.substr(0, target.size() - ext.size());
}

// Rejects empty names, "." and "..", and any name holding '/', '\\' or an embedded NUL. The name
// is appended straight to the folder, so any of these would let the target leave the chosen folder
// or be cut short.
bool PlainPictureName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Every control is made and owned here, its events bound to the member handlers, and only then
// laid out; the captions are language texts set later by FormShow.
TNetScanFm::TNetScanFm(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "NetScanFm", "TNetScanFm") {
    SvTwain = Own<TSVTWAIN>("SvTwain");
    FileNameEdit = Own<vcl::TEdit>("FileNameEdit");
    FileNameEdit->MaxLength = 64;
    FileNameEdit->SetText("Picture");
    FileFmtComboBox1 = Own<vcl::TEdit>("FileFmtComboBox1");
    FileFmtComboBox1->SetText("JPG");
    FilePathEdit = Own<vcl::TEdit>("FilePathEdit");
    FilePathEdit->ReadOnly = true;
    BrowseBtn = Own<vcl::TButton>("BrowseBtn");
    ScanBtn = Own<vcl::TButton>("ScanBtn");
    CloseBtn = Own<vcl::TButton>("CloseBtn");
    CloseBtn->ModalResult = vcl::mrCancel;
    PBtn = Own<vcl::TButton>("PBtn");
    NBtn = Own<vcl::TButton>("NBtn");
    SrcLabel = Own<vcl::TLabel>("SrcLabel");
    NoteSText = Own<vcl::TLabel>("NoteSText");
    IndexLabel = Own<vcl::TLabel>("IndexLabel");
    TotalLabel = Own<vcl::TLabel>("TotalLabel");
    PageLabel = Own<vcl::TLabel>("PageLabel");
    LocationEdit = Own<vcl::TEdit>("LocationEdit");
    InfoSText_FileName = Own<vcl::TLabel>("InfoSText_FileName");
    InfoSText_Pixel = Own<vcl::TLabel>("InfoSText_Pixel");
    InfoSText_CM = Own<vcl::TLabel>("InfoSText_CM");
    InfoSText_Res = Own<vcl::TLabel>("InfoSText_Res");
    InfoSText_Bits = Own<vcl::TLabel>("InfoSText_Bits");
    InfoSText_FSize = Own<vcl::TLabel>("InfoSText_FSize");
    ScaleLabel = Own<vcl::TLabel>("ScaleLabel");
    // Each pair holds the address of a label member, so the loop fills the member itself.
    for (auto [label, name] : {std::pair{&Label12, "Label12"},
                               {&Label8, "Label8"},
                               {&StaticText1, "StaticText1"},
                               {&StaticText2, "StaticText2"},
                               {&StaticText4, "StaticText4"},
                               {&Label11, "Label11"},
                               {&Label5, "Label5"},
                               {&StaticText5, "StaticText5"},
                               {&Label1, "Label1"},
                               {&Label2, "Label2"},
                               {&Label9, "Label9"},
                               {&Label10, "Label10"},
                               {&Label6, "Label6"},
                               {&Label13, "Label13"}}) {
        *label = Own<vcl::TLabel>(name);
    }
    MainPanel = Own<vcl::TPanel>("MainPanel");
    MainPanel->SetBounds(0, 0, kPreviewPanelWidth, kPreviewPanelHeight);
    ScanImage = Own<vcl::TImage>("ScanImage");
    ActualTBtn = Own<vcl::TButton>("ActualTBtn");
    ZInTBtn = Own<vcl::TButton>("ZInTBtn");
    ZOutTBtn = Own<vcl::TButton>("ZOutTBtn");
    OPSizeTBtn = Own<vcl::TButton>("OPSizeTBtn");
    ActualTBtn->OnClick = [this](vcl::TObject*) { ActualTBtnClick(); };
    ZInTBtn->OnClick = [this](vcl::TObject*) { ZInTBtnClick(); };
    ZOutTBtn->OnClick = [this](vcl::TObject*) { ZOutTBtnClick(); };
    OPSizeTBtn->OnClick = [this](vcl::TObject*) { OPSizeTBtnClick(); };
    TimeoutTimer = Own<vcl::TTimer>("TimeoutTimer");
    SaveFileTimer = Own<vcl::TTimer>("SaveFileTimer");
    PBtn->SetEnabled(false);
    NBtn->SetEnabled(false);
    ScanBtn->OnClick = [this](vcl::TObject*) { ScanBtnClick(); };
    CloseBtn->OnClick = [this](vcl::TObject*) { CloseBtnClick(); };
    BrowseBtn->OnClick = [this](vcl::TObject*) { BrowseBtnClick(); };
    LocationEdit->OnClick = [this](vcl::TObject*) { LocationEditClick(); };
    InfoSText_FileName->OnClick = [this](vcl::TObject*) { InfoSText_FileNameClick(); };
    NBtn->OnClick = [this](vcl::TObject*) { NBtnClick(); };
    PBtn->OnClick = [this](vcl::TObject*) { PBtnClick(); };
    TimeoutTimer->OnTimer = [this](vcl::TObject*) { TimeoutTimerTimer(); };
    SaveFileTimer->OnTimer = [this](vcl::TObject*) { SaveFileTimerTimer(); };
    SvTwain->OnScanStart = [this](vcl::TObject*) { SvTwainScanStart(); };
    SvTwain->OnScanReady = [this](vcl::TObject*) { SvTwainScanReady(); };
    SvTwain->OnScanCancel = [this](vcl::TObject*) { SvTwainScanCancel(); };
    SvTwain->OnScanClose = [this](vcl::TObject*) { SvTwainScanClose(); };
    OnCreate = [this](vcl::TObject*) { FormCreate(); };
    OnShow = [this](vcl::TObject*) { FormShow(); };
    OnClose = [this](vcl::TObject*, vcl::TCloseAction& action) { FormClose(action); };
    LayOut();
}

// The form resource's places: the preview with its zoom buttons and scale on the left; on the right the name,
// format and folder of the pictures, the information of the page shown with its page buttons, the note, and
// Scan and Close at the bottom.
void TNetScanFm::LayOut() {
    BorderStyle = vcl::TFormBorderStyle::bsSingle;
    Position = vcl::TPosition::poMainFormCenter;
    SetBounds(0, 0, 890, 484);
    // Puts a control on the form, or on `parent` when one is given, at fixed design coordinates.
    const auto place = [this](vcl::TControl* c, int left, int top, int width, int height,
                              vcl::TWinControl* parent = nullptr) {
        c->SetParent(parent != nullptr ? parent : this);
        c->SetBounds(left, top, width, height);
    };
    place(MainPanel, 12, 12, kPreviewPanelWidth, kPreviewPanelHeight);
    // Starts with no size; MainPanelResize and the zoom handlers size it once a page is shown.
    place(ScanImage, 0, 0, 0, 0, MainPanel);
    int x = 12;
    for (auto [button, caption] :
         {std::pair{ActualTBtn, "1:1"}, {ZInTBtn, "+"}, {ZOutTBtn, "-"}, {OPSizeTBtn, "Fit"}}) {
        place(button, x, 436, 36, 25);
        // A caption the button already has is kept; the symbols are only a fallback, since
        // FormShow gives these four buttons no language text.
        if (button->Caption().empty()) {
            button->SetCaption(caption);
        }
        x += 40;
    }
    place(Label13, 190, 440, 60, 18);
    place(ScaleLabel, 252, 440, 80, 18);

    const int left = 460;
    const int indent = 476;
    place(Label12, left, 12, 420, 20);
    place(Label8, left, 34, 420, 18);
    place(StaticText1, indent, 58, 400, 18);
    place(FileNameEdit, indent, 78, 250, 21);
    place(StaticText2, indent, 106, 400, 18);
    place(FileFmtComboBox1, indent, 126, 100, 21);
    place(StaticText4, indent, 154, 400, 18);
    place(FilePathEdit, indent, 176, 300, 21);
    place(BrowseBtn, 784, 174, 90, 25);
    place(Label11, left, 212, 420, 20);
    place(PageLabel, indent, 236, 160, 18);
    place(IndexLabel, 640, 236, 24, 18);
    place(TotalLabel, 668, 236, 24, 18);
    place(PBtn, 700, 232, 80, 25);
    place(NBtn, 790, 232, 80, 25);
    const std::pair<vcl::TControl*, vcl::TControl*> rows[] = {
        {Label5, LocationEdit},    {StaticText5, InfoSText_FileName}, {Label1, InfoSText_Pixel},
        {Label2, InfoSText_CM},    {Label9, InfoSText_Res},           {Label10, InfoSText_Bits},
        {Label6, InfoSText_FSize},
    };
    int top = 262;
    // The seven caption and value rows step down by 24 pixels from 262, so the last one sits at
    // 406. The LocationEdit value is an edit box, which is why it is raised by 2 pixels and made
    // 21 pixels tall.
    for (const auto& [caption, value] : rows) {
        place(caption, indent, top, 110, 18);
        place(value, 590, value == LocationEdit ? top - 2 : top, 284, value == LocationEdit ? 21 : 18);
        top += 24;
    }
    place(SrcLabel, left, 436, 230, 18);
    place(NoteSText, left, 414, 420, 18);
    place(ScanBtn, 700, 446, 80, 25);
    place(CloseBtn, 790, 446, 80, 25);
}

// The save thread refers back to this window and writes into the private folder, so it must finish
// before that folder is removed.
TNetScanFm::~TNetScanFm() {
    if (saveThread_) {
        saveThread_->WaitFor();
    }
    DeleteTempPages();
}

// TwainReady reports that a driver was found even when InitTWAIN throws; that exception is only
// logged, so creating the window never fails on it.
void TNetScanFm::FormCreate() {
    TwainReady = false;
    BusHandle = win::INVALID_HANDLE_VALUE;
    DeviceNumber = "-1";
    DeviceLocked = false;
    TimeoutTimer->SetInterval(kIdleUnlockMs);
    TimeoutTimer->SetEnabled(false);
    SaveFileTimer->SetInterval(kSavePollMs);
    SaveFileTimer->SetEnabled(false);
    if (SvTwain->IsTwainDriverAvailable()) {
        TwainReady = true;
        try {
            SvTwain->InitTWAIN();
        } catch (const std::exception& e) {
            DebugLog(std::string("Auto-Scan : ") + e.what());
        }
    }
}

// Runs on each show. It sets the language texts and fonts, picks the default folder, makes the
// private folder if there is none, and then clears the page information.
void TNetScanFm::FormShow() {
    const std::string language = CurrentLanguage.Get();
    // Moves the path edit and Browse button lower only for French (195) and Spanish (186).
    if (language == "French" || language == "Spanish") {
        const int top = language == "French" ? 195 : 186;
        FilePathEdit->SetTop(top);
        BrowseBtn->SetTop(top);
    }
    LocationEdit->Font.Size = 8;
    SetCaption(LangStrings[LangNo("Welcome to the Rizo-Zavurud Ovadive")]);
    const std::pair<vcl::TControl*, int> captions[] = {
        {Label12, LangNo("          Image Name and Destination")},
        {Label8, LangNo("Select a name and destination for your pictures.")},
        {StaticText1, LangNo("1. Type a name for this image set :")},
        {StaticText2, LangNo("2. Select a file format :")},
        {StaticText4, LangNo("3. Choose a place to save this image set :")},
        {BrowseBtn, LangNo("Browse...")},
        {Label11, LangNo("          Picture Information")},
        {Label5, LangNo("Location :")},
        {StaticText5, LangNo("Picture :")},
        {Label1, LangNo("Width * Height :")},
        {Label2, LangNo("Dimensions :")},
        {Label9, LangNo("Resolution :")},
        {Label10, LangNo("Bit Depth :")},
        {Label6, LangNo("File Size :")},
        {ScanBtn, LangNo("Scan")},
        {CloseBtn, LangNo("Close")},
        {PBtn, LangNo("< Back")},
        {NBtn, LangNo("Next >")},
        {Label13, LangNo("Scale :")},
    };
    for (const auto& [control, text] : captions) {
        control->SetCaption(LangStrings[text]);
    }
    SetScanCharset({Label12, Label8, Label11, PageLabel, Label5, StaticText5, Label1, Label2, Label9, Label10,
                    Label6, ScanBtn, Label13});
    SetScanFontSize({Label12, Label8, StaticText1, StaticText2, StaticText4, BrowseBtn, Label11, ScanBtn,
                     CloseBtn, Label13, NoteSText});
    if (language == "Japanese") {
        for (vcl::TControl* c :
             {static_cast<vcl::TControl*>(PageLabel), static_cast<vcl::TControl*>(Label5),
              static_cast<vcl::TControl*>(StaticText5), static_cast<vcl::TControl*>(Label1),
              static_cast<vcl::TControl*>(Label2), static_cast<vcl::TControl*>(Label9),
              static_cast<vcl::TControl*>(Label10), static_cast<vcl::TControl*>(Label6)}) {
            c->Font.Size = 8;
        }
    }
    TempJpegsPending = false;
    LastPdfPath.clear();
    // The user's Pictures folder, with a trailing '/' so that folder + name is a path. When it is
    // absent, DefaultFolder keeps whatever it held before.
    if (const std::string pictures = win::SHGetFolderPathA(win::CSIDL_MYPICTURES);
        !pictures.empty() && std::filesystem::is_directory(pictures)) {
        DefaultFolder = pictures + "/";
    }
    if (FilePathEdit->Text().empty()) {
        FilePathEdit->SetText(DefaultFolder);
    }
    // The pages of a PDF are assembled in a folder of this window only; nothing of the user's is touched.
    if (tempFolder_.empty()) {
        const char* base = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path; otherwise "/tmp" is used. mkdtemp
        // replaces the X's in place and makes the folder.
        std::string pattern =
            std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/portavo-scan-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            ::chmod(pattern.c_str(), 0700);
            tempFolder_ = pattern;
        }
    }
    // The PDF page base is fixed from the name typed when the window shows, not from the name used
    // for the scan later. It stays empty when no private folder could be made.
    ScanJob.tempBase = tempFolder_.empty() ? std::string() : tempFolder_ + "/" + FileNameEdit->Text();
    ClearScanInfo();
}

// Outside a batch, the close waits for any save, ends the source session and deletes the private
// folder. A later show then makes a fresh one.
void TNetScanFm::FormClose(vcl::TCloseAction&) {
    if (SvTwain->InBatch()) {
        // Closed from within the batch's own page loop (a window shown without a modal run): the page is
        // cancelled, and the source is closed by the batch's end, never under its transfer.
        SvTwain->CancelTransfer();
        TimeoutTimer->SetEnabled(false);
        return;
    }
    if (saveThread_) {
        saveThread_->WaitFor();
        saveThread_.reset();
    }
    Preview.reset();
    DisableAndCloseSource();
    TimeoutTimer->SetEnabled(false);
    DeleteTempPages();
}

// The source's session ends: disabled when enabled, closed when open. The component asserts its states, which
// must not escape a handler of this window.
void TNetScanFm::DisableAndCloseSource() {
    try {
        if (SvTwain->IsDataSourceEnabled()) {
            SvTwain->DisableDataSource();
        }
        if (SvTwain->IsDataSourceOpen()) {
            SvTwain->CloseDataSource();
        }
    } catch (const std::exception& e) {
        DebugLog(std::string("Auto-Scan : ") + e.what());
    }
}

// Removes the whole private folder with every PDF page in it and forgets the pending PDF. Errors
// are swallowed, and the cleared path makes the next FormShow create a new folder.
void TNetScanFm::DeleteTempPages() {
    if (!tempFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(tempFolder_, ec);
        tempFolder_.clear();
    }
    TempJpegsPending = false;
    LastPdfPath.clear();
    pdfPages_ = 0;
}

// Finds the server by the MAC text among the tree's top-level nodes, then the device under it by
// vid, pid and serial, because the tree's records are rebuilt and earlier pointers do not last.
// For example, a device that moved to another server is no longer found, and the result is empty.
std::string TNetScanFm::CurrentOwner() const {
    if (MainWindow == nullptr || MainWindow->ServerTree() == nullptr) {
        return {};
    }
    for (vcl::TTreeNode* server : MainWindow->ServerTree()->TopLevel()) {
        const ServerData* s = ServerOf(server);
        if (s == nullptr || s->macText != DeviceServerMac) {
            continue;
        }
        for (int i = 0; i < server->Count(); ++i) {
            const DeviceData* d = DeviceOf(server->Item(i));
            if (d != nullptr && d->vid == Device.vid && d->pid == Device.pid && d->serial == Device.serial) {
                return d->owner;
            }
        }
    }
    return {};
}

// Gives the window back after a scan ends or fails and starts the three-minute countdown to
// unlocking the scanner.
void TNetScanFm::Idle() {
    ScanBtn->SetEnabled(true);
    BrowseBtn->SetEnabled(true);
    CloseBtn->SetEnabled(true);
    SetEnabled(true);
    TimeoutTimer->SetEnabled(true);
}

// Outside a batch the click does nothing here; the button's mrCancel modal result closes a modal
// window.
void TNetScanFm::CloseBtnClick() {
    if (SvTwain->InBatch()) {
        SvTwain->CancelTransfer();
    }
}

// Checks the typed name and format, picks a free group name, locks the scanner if it is not yet
// locked, and starts the acquisition. The pages then arrive through the SvTwain events.
void TNetScanFm::ScanBtnClick() {
    const std::string folder = FilePathEdit->Text();
    if (folder.empty()) {
        Box(LangNo("Please choose a place to save this group of pictures !"));
        return;
    }
    const std::string fmt = Lower(FileFmtComboBox1->Text());
    const std::string name = FileNameEdit->Text();
    // The folder ends in '/' (BrowseBtnClick and DefaultFolder both add it), so this is for
    // example "/home/u/Pictures/Picture.jpg".
    const std::string target = folder + name + "." + fmt;
    // A typed name names a file in the chosen folder, never a path of its own.
    if (!PlainPictureName(name) || (fmt != "jpg" && fmt != "bmp" && fmt != "pdf") ||
        target.size() > kLongestTarget) {
        Box(LangNo("Can't save file :"), "\n\n" + target);
        return;
    }
    // The group's name is free when no page of it would meet a file that is there: its first page under any
    // of the three names, and its later pages where they lie next to the target (a PDF's do not).
    const std::vector<std::string> names = scan_windows::NamesIn(folder);
    const std::vector<std::string> exts = {"." + fmt, ".bmp", ".jpg"};
    const bool laterPagesHere = fmt != "pdf";
    std::string stem = name;
    bool mayReplace = false;
    // Tries "Picture", then "Picture1", "Picture2" and so on up to the kMostCounters suffix. Only
    // when every one of them meets an existing file does the user decide: No abandons the scan,
    // Yes reuses the bare name with replacement allowed.
    for (int n = 0; scan_windows::GroupMeetsAName(names, stem, exts, laterPagesHere);) {
        ++n;
        if (n > kMostCounters) {
            if (vcl::Application->MessageBox(LangStrings[LangNo("File existed already ! Overwirte?")],
                                             Caption(), vcl::MB_YESNO) != vcl::IDYES) {
                return;
            }
            stem = name;
            mayReplace = true;
            break;
        }
        stem = name + std::to_string(n);
    }
    const std::string chosen = folder + stem + "." + fmt;
    ScanJob.target = chosen;
    ScanJob.mayReplace = mayReplace;
    DebugLog("Auto-Scan : SaveFileName : " + chosen);
    // The lock is taken once and kept across scans until the idle timer releases it. The scanner
    // must still be held by this computer, as the main window's current records show, before it is
    // locked.
    if (!DeviceLocked) {
        const std::string owner = CurrentOwner();
        if (MainWindow == nullptr || owner != MainWindow->ThisComputerName()) {
            DebugLog(">>> Lock Before : Owner change to : " + owner);
            Box(LangNo("This scanner is currently in use !"));
            Close();
            return;
        }
        DebugLog(">>> Lock");
        if (!LockDevice(BusHandle, DeviceNumber, kScanLockType, kScanLockSeconds)) {
            Close();
            return;
        }
        DeviceLocked = true;
    }
    // Pages of an earlier PDF still in the private folder share the page names a new PDF would
    // use. They are deleted below only once the new scan has really started, so a scan that fails
    // to start leaves them to preview.
    const int earlierPdfPages = pdfPages_;
    TimeoutTimer->SetEnabled(false);
    // Close stays usable while the pages come: it ends the scan at any time (CloseBtnClick). Nothing else
    // of the window may start anything meanwhile.
    ScanBtn->SetEnabled(false);
    BrowseBtn->SetEnabled(false);
    PBtn->SetEnabled(false);
    NBtn->SetEnabled(false);
    ScanJob.pageCount = 0;
    ScanJob.currentPage = 0;
    unwrittenPage_.clear();
    pageNotRead_ = false;
    IndexLabel->SetCaption("0");
    TotalLabel->SetCaption("0");
    // An exception from Acquire is shown to the user; whether the source came up enabled then
    // decides between waiting for pages and restoring the window.
    try {
        SvTwain->Acquire(this);
    } catch (const std::exception& e) {
        vcl::Application->ShowException(e);
    }
    if (SvTwain->IsDataSourceEnabled()) {
        NoteSText->SetCaption(LangStrings[LangNo("Please wait while the wizard scans your pictures.")]);
        if (TempJpegsPending) {
            for (int k = 1; k <= earlierPdfPages; ++k) {
                std::error_code ec;
                std::filesystem::remove(PageFile(ScanJob.tempBase, k, ".jpg"), ec);
            }
            TempJpegsPending = false;
            LastPdfPath.clear();
            pdfPages_ = 0;
        }
        // The window stays disabled, except Close, until a ready, cancel or close event from the
        // source.
        scan_windows::RaiseScannerSoftwareWindows();
        return;
    }
    // The source did not come up, so whatever part of its session was opened is ended and the
    // window is given back at once.
    DisableAndCloseSource();
    ClearScanInfo();
    Idle();
}

// Before each batch it reads the source's image information and holds the resolution at 600 dpi at
// most. Values are stepped down by 50 until the source keeps one exactly.
void TNetScanFm::SvTwainScanStart() {
    DebugPrint("-----SvTwainScanStart-----\n");
    if (SvTwain->GetImageInfo(ScanImageInfo) != win::TWRC_SUCCESS) {
        return;
    }
    ScanResolution = Fix32ToInt(ScanImageInfo.XResolution);
    ScanBitDepth = ScanImageInfo.BitsPerPixel;
    const bool plainDepth = ScanBitDepth == 1 || ScanBitDepth == 8 || ScanBitDepth == 24;
    // For 1, 8 and 24 bits only resolutions above 600 are capped; for any other depth 600 itself
    // also runs the loop, which tries 600 first.
    const bool capped = plainDepth ? ScanResolution > 600 : ScanResolution >= 600;
    if (!capped) {
        return;
    }
    ScanResolution = 600;
    int x = 0;
    int y = 0;
    // Each try writes the resolution and reads it back. For example, a source that keeps only 500
    // rejects 600 and 550, then accepts 500 and the loop stops. If even 100 is refused, the value
    // drops to 50 and the loop ends.
    do {
        ScanImageInfo.XResolution = IntToFix32(ScanResolution);
        ScanImageInfo.YResolution = IntToFix32(ScanResolution);
        SvTwain->SetImageInfo(ScanImageInfo);
        SvTwain->GetImageInfo(ScanImageInfo);
        x = Fix32ToInt(ScanImageInfo.XResolution);
        y = Fix32ToInt(ScanImageInfo.YResolution);
        if (x != ScanResolution || y != ScanResolution) {
            ScanResolution -= 50;
        }
    } while ((x != ScanResolution || y != ScanResolution) && ScanResolution >= 100);
    if (x == ScanResolution && y == ScanResolution) {
        return;
    }
    // No tried resolution was kept exactly, so the batch is cancelled and the user told.
    SvTwain->SetCanel(true);
    vcl::Application->MessageBox(
        LangStrings[LangNo("Sorry, this resolution can not be supported by this application.")], Caption(),
        vcl::MB_OK | vcl::MB_ICONINFORMATION);
    Idle();
}

// Runs once per page of a batch. It writes the page's DIB as a BMP (in the private folder for a
// PDF, next to the target otherwise), updates the preview, and at the batch's end starts the save
// thread.
void TNetScanFm::SvTwainScanReady() {
    const win::HGLOBAL img = SvTwain->GetBmpHandle();
    const std::string ext = Extension(ScanJob.target);
    const std::string base = ScanTargetBase(ScanJob.target);
    const bool pdf = Lower(ext) == ".pdf";
    if (img != 0) {
        const int n = ScanJob.pageCount + 1;
        // For example, target "/p/Pic.jpg" and page 2 give "/p/Pic_2.bmp", which the save thread
        // later turns into "/p/Pic_2.jpg".
        const std::string file = PageFile(pdf ? ScanJob.tempBase : base, n, ".bmp");
        DebugPrint("Line %d : SvTwainScanReady, PageN=%d\n", __LINE__, n);
        DebugLog("Auto-Scan : MFileName : " + file);
        // The value stays -4 when the file cannot be created, for example with NewOnly when a file
        // of that name already exists.
        int result = -4;
        // A page file next to the target is made new: a file that came to its name since the group was named
        // stays the user's. The window's own folder of a PDF's pages holds nothing of the user's.
        const FileCreation how = pdf || ScanJob.mayReplace ? FileCreation::MayReplace : FileCreation::NewOnly;
        if (std::FILE* f = CreateScanFile(file, how); f != nullptr) {
            result = SaveDibToBmpFile(img, f);
            // A failed close turns even a complete write into a failure, since the data may not
            // all have reached the file.
            result = std::fclose(f) == 0 ? result : -4;
            if (result < 0) {
                std::error_code ec;
                std::filesystem::remove(file, ec);  // what this scan made of it
            }
        }
        // The window took the page's DIB from the component, so it frees it on every path.
        win::GlobalFree(img);
        if (result < 0) {
            // The batch ends here: the pages before it are saved, and the user learns which page was lost.
            unwrittenPage_ = file;
            // Asks the source to stop after this page; the check below ends the batch now rather
            // than waiting for a last page.
            if (!SvTwain->IsLastPage()) {
                SvTwain->SetCanel(true);
            }
        } else {
            // The page is counted only once its file is written, so page numbers 1..pageCount
            // always name files that exist.
            ScanJob.pageCount = n;
            Preview = LoadBmpFile(file);
            PreviewWidth = Preview ? Preview->width : 0;
            PreviewHeight = Preview ? Preview->height : 0;
            IndexLabel->SetCaption(std::to_string(n));
            TotalLabel->SetCaption(std::to_string(n));
            ScanResolution = Fix32ToInt(ScanImageInfo.XResolution);
            ScanBitDepth = ScanImageInfo.BitsPerPixel;
            ShowImageInfo(ScanBitDepth, ScanResolution);
            // The name shown is the file the user will end up with: the BMP page itself, the JPEG
            // the save thread will write, or the PDF target.
            const std::string shown =
                Lower(ext) == ".bmp" ? file : (pdf ? ScanJob.target : PageFile(base, n, ".jpg"));
            ShowSavedFile(n, shown);
        }
    } else {
        // No picture: the user cancelled it, or it failed to come (refused, or not in time), which the user
        // is told when the batch has ended.
        pageNotRead_ = pageNotRead_ || SvTwain->LastTransferResult() != win::TWRC_CANCEL;
        if (ScanJob.pageCount == 0) {
            Preview.reset();
            ClearScanInfo();
        }
    }
    const bool stopped = !unwrittenPage_.empty();
    // More pages are coming and none failed to be written: wait for the next event.
    if (!SvTwain->IsLastPage() && !stopped) {
        return;
    }
    // No page was saved, so there is nothing for the save thread to do.
    if (ScanJob.pageCount == 0) {
        if (stopped) {
            // No cancel event follows a transfer that worked: the window is given back here.
            Preview.reset();
            ClearScanInfo();
            NoteSText->SetCaption(LangStrings[LangNo("Can't save file :")] + " " + ScanJob.target);
            Box(LangNo("Can't save file :"), "\n\n" + ScanJob.target);
            Idle();
        }
        return;  // nothing to save; the cancel or close event gives the window back
    }
    // The notice shows while the thread converts the pages. Its pageCount and resolution are fixed
    // now, and SaveFileTimer watches for its end.
    if (SaveFileFm != nullptr) {
        SaveFileFm->Show();
    }
    try {
        saveThread_ = runtime::MakeThread<TSaveScanningThread>(*this, ScanJob.pageCount, ScanResolution);
        saveThread_->Priority = vcl::TThreadPriority::tpHigher;
        saveThread_->Resume();
        SaveFileTimer->SetEnabled(true);
    } catch (const std::exception& e) {
        // The thread could not be started, so the notice is hidden and the window given back; the
        // page files stay as written.
        saveThread_.reset();
        if (SaveFileFm != nullptr) {
            SaveFileFm->Hide();
        }
        Box(LangNo("Can't save file :"), "\n\n" + ScanJob.target);
        Idle();
    }
}

// Stays true from the thread's start until SaveFileTimerTimer joins it, even after the thread has
// already finished.
bool TNetScanFm::Saving() const {
    return saveThread_ != nullptr;
}

void TNetScanFm::SaveFileTimerTimer() {
    // The thread's completion runs on this thread through Synchronize before the thread finishes,
    // so the window is already restored when the join below happens.
    if (saveThread_ && !saveThread_->Finished()) {
        return;
    }
    if (saveThread_) {
        saveThread_->WaitFor();
        saveThread_.reset();
    }
    if (SaveFileFm != nullptr) {
        SaveFileFm->Hide();
    }
    SaveFileTimer->SetEnabled(false);
    DisableAndCloseSource();
}

// Outside a save, the page buttons come back for multi-page results. A page that failed to come is
// reported here only when no page was saved; with saved pages, RestoreScanWindow reports it.
void TNetScanFm::SvTwainScanCancel() {
    // While the pages received are being saved, the save's completion gives the window back.
    if (Saving()) {
        return;
    }
    if (ScanJob.pageCount > 1) {
        PBtn->SetEnabled(true);
        NBtn->SetEnabled(true);
    }
    if (pageNotRead_ && ScanJob.pageCount == 0) {
        NoteSText->SetCaption(scan_windows::kPageNotReadText);
        scan_windows::PageNotReadBox();
    }
    Idle();
}

void TNetScanFm::SvTwainScanClose() {
    if (!Saving()) {
        Idle();
    }
}

void TNetScanFm::TimeoutTimerTimer() {
    DebugLog("Auto-Scan : TimeoutTimer OnTimer : " + std::to_string(TimeoutTimer->Interval()));
    // Unlocking is attempted only while locked; when it fails, DeviceLocked stays true and the
    // next scan skips locking. The timer stops either way.
    if (DeviceLocked && UnlockDevice(BusHandle, DeviceNumber, kScanLockType, 0)) {
        DeviceLocked = false;
    }
    TimeoutTimer->SetEnabled(false);
}

void TNetScanFm::BrowseBtnClick() {
    const std::string initial = FilePathEdit->Text().empty() ? DefaultFolder : FilePathEdit->Text();
    std::string path;
    std::string display;
    if (BrowseForFolder(initial, path, display)) {
        // A trailing '/' is ensured because ScanBtnClick joins folder and name with no separator.
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        FilePathEdit->SetText(path);
        FilePathEdit->SetSelStart(static_cast<int>(path.size()));
    }
}

void TNetScanFm::LocationEditClick() {
    // Opens the folder of the page shown, as ShowSavedFile put it into LocationEdit.
    OpenScanFolder(LocationEdit->Text());
}

void TNetScanFm::InfoSText_FileNameClick() {
    // Opens the shown file, by the folder in LocationEdit and the name in the caption.
    OpenScanFile(LocationEdit->Text(), InfoSText_FileName->Caption());
}

// ---- preview and picture information

void TNetScanFm::ClearScanInfo() {
    // Returns the preview and every information field to the no-page state: page 0, empty texts,
    // no scale.
    Preview.reset();
    PreviewWidth = 0;
    PreviewHeight = 0;
    ScaleLabel->SetCaption("");
    NoteSText->SetCaption("");
    IndexLabel->SetCaption("0");
    TotalLabel->SetCaption("0");
    PageLabel->SetCaption(LangStrings[LangNo("No. 0 Page.")]);
    LocationEdit->SetText("");
    for (vcl::TLabel* l : {InfoSText_FileName, InfoSText_Bits, InfoSText_Pixel, InfoSText_CM, InfoSText_FSize,
                           InfoSText_Res}) {
        l->SetCaption("");
    }
}

// Splits at the last '/': the folder with its slash goes into LocationEdit and the bare name into
// the caption. An empty file leaves both as they were.
void TNetScanFm::ShowSavedFile(int pageNumber, const std::string& file) {
    PageLabel->SetCaption(LangStrings[LangNo("No. ")] + std::to_string(pageNumber) +
                          LangStrings[LangNo(" Page.")]);
    if (!file.empty()) {
        const auto slash = file.find_last_of('/');
        LocationEdit->SetText(slash == std::string::npos ? std::string() : file.substr(0, slash + 1));
        InfoSText_FileName->SetCaption(slash == std::string::npos ? file : file.substr(slash + 1));
    }
}

// Shows page `index` (counted from 0) of the last result, reading it back from the file the save
// made; the page's number in the file names is index + 1.
void TNetScanFm::ShowScanPage(int index) {
    IndexLabel->SetCaption(std::to_string(index + 1));
    const std::string ext = Lower(Extension(ScanJob.target));
    const std::string base = ScanTargetBase(ScanJob.target);
    ScanResolution = 0;
    ScanBitDepth = Preview ? Preview->bitDepth : 24;
    std::string file;
    if (ext == ".bmp") {
        file = PageFile(base, index + 1, ".bmp");
        Preview = LoadBmpFile(file);
        if (!Preview) {
            vcl::Application->MessageBox("Can't open file :  : " + file + " .", AppTitle.Get(), vcl::MB_OK);
        } else {
            PreviewWidth = Preview->width;
            PreviewHeight = Preview->height;
            ScanResolution = ReadBmpDensity(file);
        }
    } else if (ext == ".jpg" || ext == ".pdf") {
        // A PDF's pages are previewed from the JPEG pages kept in the private folder.
        file = PageFile(ext == ".jpg" ? base : ScanJob.tempBase, index + 1, ".jpg");
        // The full decode only gives the page's true size; the preview itself is decoded at an
        // eighth and drawn stretched to that size.
        const auto full = LoadJpegFile(file);
        if (full) {
            PreviewWidth = full->width;
            PreviewHeight = full->height;
            Preview = LoadJpegFile(file, 8);
            ScanResolution = ReadJfifDensity(file);
        }
    }
    ShowSavedFile(index + 1, ext == ".pdf" ? ScanJob.target : file);
    ShowImageInfo(ScanBitDepth, ScanResolution);
    // Resetting fitScale makes MainPanelResize take this page's fitted scale as the lower limit of
    // zooming out.
    ScanJob.fitScale = 0;
    ScanJob.scale = 0;
    MainPanelResize();
}

// Centres the image with a margin of at least 8 pixels; a larger image keeps that margin on the
// left and top and scrolls.
void TNetScanFm::CentreImage() {
    ScanImage->SetLeft(std::max(8, (MainPanel->Width() - ScanImage->Width()) / 2));
    ScanImage->SetTop(std::max(8, (MainPanel->Height() - ScanImage->Height()) / 2));
}

// Fits the page into the panel less 16 pixels, keeping its ratio. For example, a 2480 x 3508 page
// in 436 x 416 becomes 420 x 594, then 282 x 400, so the scale is trunc(282 / 2480 x 100) = 11 %.
void TNetScanFm::MainPanelResize() {
    // The page's own size: a JPEG page's preview picture is decoded smaller and drawn stretched to it.
    const int pw = Preview ? static_cast<int>(PreviewWidth) : 0;
    const int ph = Preview ? static_cast<int>(PreviewHeight) : 0;
    if (pw > 0 && ph > 0) {
        const double ratio = static_cast<double>(ph) / pw;
        int w = pw;
        int h = ph;
        if (MainPanel->Width() - 16 < w) {
            w = MainPanel->Width() - 16;
            h = static_cast<int>(std::trunc(w * ratio));
        }
        if (MainPanel->Height() - 16 < h) {
            h = MainPanel->Height() - 16;
            w = static_cast<int>(std::trunc(h / ratio));
        }
        ScanImage->SetBounds(ScanImage->Left(), ScanImage->Top(), w, h);
        ScanJob.scale = static_cast<int>(std::trunc(static_cast<double>(w) / pw * 100));
        if (ScanJob.fitScale == 0) {
            ScanJob.fitScale = ScanJob.scale;
        }
        ScaleLabel->SetCaption(std::to_string(ScanJob.scale) + " %");
        ScrollRangeH = MainPanel->Width() - 16;
        ScrollRangeV = MainPanel->Height() - 16;
    }
    CentreImage();
}

// The page at ScanJob.scale, its scroll ranges around it, centred; the label says the scale with `unit`.
void TNetScanFm::ShowAtScale(const char* unit) {
    // Width and height are trunc(size x scale / 100), and the scroll ranges are the image plus 16.
    ActualTBtn->SetEnabled(true);
    OPSizeTBtn->SetEnabled(true);
    ScanImage->AutoSize = false;
    ScanImage->SetBounds(ScanImage->Left(), ScanImage->Top(),
                         static_cast<int>(std::trunc(PreviewWidth * ScanJob.scale * 0.01)),
                         static_cast<int>(std::trunc(PreviewHeight * ScanJob.scale * 0.01)));
    ScrollRangeH = ScanImage->Width() + 16;
    ScrollRangeV = ScanImage->Height() + 16;
    CentreImage();
    ScaleLabel->SetCaption(std::to_string(ScanJob.scale) + unit);
}

void TNetScanFm::ZInTBtnClick() {
    // Steps up to the next multiple of ten: 11 becomes 20 and 20 becomes 30. Nothing happens above
    // 299, so 300 % is the largest scale.
    if (ScanJob.scale > 299 || !Preview) {
        return;
    }
    ScanJob.scale = ScanJob.scale - ScanJob.scale % 10 + 10;
    ShowAtScale(" % ");
}

void TNetScanFm::ZOutTBtnClick() {
    // Steps down by ten, never below the fitted scale. For example, 30 becomes 20, and with
    // fitScale 11, 20 becomes max(11, 10) = 11.
    if (ScanJob.fitScale >= ScanJob.scale || !Preview) {
        return;
    }
    ScanJob.scale = std::max(ScanJob.fitScale, ScanJob.scale + ScanJob.scale % 10 - 10);
    ShowAtScale(" %");
}

void TNetScanFm::OPSizeTBtnClick() {
    // Refits the page; fitScale is not zero here, so it stays the scale found when the page was
    // loaded.
    ActualTBtn->SetEnabled(true);
    OPSizeTBtn->SetEnabled(false);
    ScanImage->AutoSize = false;
    MainPanelResize();
}

void TNetScanFm::ActualTBtnClick() {
    OPSizeTBtn->SetEnabled(true);
    ActualTBtn->SetEnabled(false);
    // Shows the page at its true size in pixels, even though a JPEG page's preview was decoded at
    // an eighth of it.
    ScanJob.scale = 100;
    ScanImage->AutoSize = true;
    if (Preview) {
        ScanImage->SetBounds(ScanImage->Left(), ScanImage->Top(), static_cast<int>(PreviewWidth),
                             static_cast<int>(PreviewHeight));
    }
    ScrollRangeH = ScanImage->Width() + 16;
    ScrollRangeV = ScanImage->Height() + 16;
    CentreImage();
    ScaleLabel->SetCaption("100 %");
}

// Fills the information from the page's true size. The size shown is the uncompressed w x h x bits
// / 8, not the size of the file on disk.
void TNetScanFm::ShowImageInfo(int bits, int dpi) {
    const std::uint32_t w = PreviewWidth;
    const std::uint32_t h = PreviewHeight;
    long wmm = 0;
    long hmm = 0;
    if (dpi > 0) {
        // Millimetres are truncated. For example, 2480 pixels at 300 dpi give 209.97, which
        // becomes 209 and is shown as "20.9" cm.
        wmm = static_cast<long>(w / static_cast<double>(dpi) * 25.4);
        hmm = static_cast<long>(h / static_cast<double>(dpi) * 25.4);
    }
    // For example, 2480 x 3508 at 24 bits is 26,099,520 bytes, shown as trunc(24.89 x 10 + 0.5) x
    // 0.1 = "24.9 MB".
    const auto bytes = static_cast<std::uint64_t>(static_cast<double>(w) * h * bits * 0.125);
    std::string size;
    if (bytes <= 1024) {
        size = std::to_string(bytes) + " Bytes";
    } else if (bytes < 1048576) {
        size = Number(std::trunc(bytes / 1024.0 * 10 + 0.5) * 0.1) + " KB";
    } else {
        size = Number(std::trunc(bytes / 1048576.0 * 10 + 0.5) * 0.1) + " MB";
    }
    InfoSText_Bits->SetCaption(std::to_string(bits) + " bit(s)");
    InfoSText_Pixel->SetCaption(std::to_string(w) + " x " + std::to_string(h) + " pixels");
    InfoSText_FSize->SetCaption(size);
    // Without a known resolution, or for a page less than a millimetre wide, dimensions and
    // resolution stay blank.
    if (dpi > 0 && wmm > 0) {
        InfoSText_CM->SetCaption(Number(wmm * 100 * 0.001) + " x " + Number(hmm * 100 * 0.001) + " cm");
        InfoSText_Res->SetCaption(std::to_string(dpi) + " dpi");
    } else {
        InfoSText_CM->SetCaption("");
        InfoSText_Res->SetCaption("");
    }
}

void TNetScanFm::NBtnClick() {
    // Wraps from the last page back to the first.
    ScanJob.currentPage = ScanJob.currentPage + 1 >= ScanJob.pageCount ? 0 : ScanJob.currentPage + 1;
    ShowScanPage(ScanJob.currentPage);
}

void TNetScanFm::PBtnClick() {
    // Wraps from the first page to the last.
    ScanJob.currentPage = ScanJob.currentPage <= 0 ? ScanJob.pageCount - 1 : ScanJob.currentPage - 1;
    ShowScanPage(ScanJob.currentPage);
}

// ---- completion of the save

void TNetScanFm::ShowPageButtons() {
    PBtn->SetEnabled(true);
    NBtn->SetEnabled(true);
}

// Runs on this thread through the save thread's Synchronize. It records a PDF's pages still in the
// private folder, so the next scan clears them and the preview can read them, then shows page 1
// and the outcome, and gives the window back.
void TNetScanFm::RestoreScanWindow(int pageCount, bool saveFailed, const std::string& failedFile) {
    if (Lower(Extension(ScanJob.target)) == ".pdf") {
        TempJpegsPending = true;
        LastPdfPath = ScanJob.target;
        pdfPages_ = pageCount;
    }
    ScanJob.currentPage = 0;
    if (!saveFailed) {
        ShowScanPage(0);
        const std::string scanned =
            " " + std::to_string(pageCount) + LangStrings[LangNo(" picture(s) were scanned.")];
        // Three outcomes of a save that worked: a page failed to come, every page came, or a page
        // could not be written and ended the batch.
        if (unwrittenPage_.empty() && pageNotRead_) {
            // The pages before the one that failed to come are saved; the user learns why there are no more.
            NoteSText->SetCaption(scanned + " " + scan_windows::kPageNotReadText);
            scan_windows::PageNotReadBox();
        } else if (unwrittenPage_.empty()) {
            NoteSText->SetCaption(scanned);
        } else {
            // The pages saved, and the page that ended the batch because it could not be written there.
            NoteSText->SetCaption(scanned + " " + LangStrings[LangNo("Can't save file :")] + " " +
                                  unwrittenPage_);
            Box(LangNo("Can't save file :"), "\n\n" + unwrittenPage_);
        }
    } else {
        // Failure is told as such, never as pictures scanned.
        NoteSText->SetCaption(LangStrings[LangNo("Can't save file :")] + " " + failedFile);
        Box(LangNo("Can't save file :"), "\n\n" + failedFile);
    }
    Idle();
}

// ---- the wait notice of the save

TSaveFileFm::TSaveFileFm(vcl::TComponent* AOwner) : TPortavoWindow(AOwner, "SaveFileFm", "TSaveFileFm") {
    // The notice shows an hourglass cursor over it for as long as it is up.
    BorderStyle = vcl::TFormBorderStyle::bsSingle;
    Position = vcl::TPosition::poMainFormCenter;
    Cursor = vcl::TCursor::crHourGlass;
    SetBounds(0, 0, 300, 80);
    StaticText1 = vcl::NewControl<vcl::TLabel>(*this, this, "StaticText1", 16, 14, 268, 16);
    Label2 = vcl::NewControl<vcl::TLabel>(*this, this, "Label2", 16, 40, 268, 16);
    OnShow = [this](vcl::TObject*) { FormShow(); };
}

void TSaveFileFm::FormShow() {
    SetCaption(LangStrings[LangNo("Save to File...")]);
    StaticText1->SetCaption(LangStrings[LangNo("!!!  Saving Picture  !!!")]);
    Label2->SetCaption(LangStrings[LangNo("Please wait a moment !")]);
    // Japanese text gets its character set, a larger font and a taller label.
    if (CurrentLanguage.Get() == "Japanese") {
        Label2->Font.Charset = 128;
        Label2->Font.Size = 10;
        Label2->SetBounds(Label2->Left(), 40, Label2->Width(), 25);
    }
}

// ---- the save thread

TSaveScanningThread::TSaveScanningThread(TNetScanFm& form, int pageCount, int resolution)
    : FPageCount(pageCount), FResolution(resolution), form_(form) {}

std::string TSaveScanningThread::PageName(const std::string& base, int k, const std::string& ext) const {
    return PageFile(base, k, ext);
}

// Runs on the worker thread. It copies the job's names from the window once at the start, turns
// the BMP pages into the chosen format, and hands the outcome back through Synchronize.
void TSaveScanningThread::Execute() {
    FTempBase = form_.ScanJob.tempBase;
    FTarget = form_.ScanJob.target;
    FExt = Lower(Extension(FTarget));
    FBase = ScanTargetBase(FTarget);
    FPageFile = FTarget;
    saveFailed_ = false;
    failedFile_.clear();
    const bool pdf = FExt == ".pdf";
    const std::string pageBase = pdf ? FTempBase : FBase;
    // What the scan writes next to the target is new, unless the user agreed to replace a group of the name;
    // a PDF's pages lie in the window's own folder.
    const FileCreation how = form_.ScanJob.mayReplace ? FileCreation::MayReplace : FileCreation::NewOnly;
    std::vector<PdfPage> pages;
    // BMP pages are already final; only their resolution is stamped, and any failure there is
    // ignored.
    if (FExt == ".bmp") {
        for (int k = 1; k <= FPageCount; ++k) {
            WriteBmpDensity(PageName(FBase, k, ".bmp"), FResolution);
        }
    } else {
        for (int k = 1; k <= FPageCount; ++k) {
            const std::string bmp = PageName(pageBase, k, ".bmp");
            const std::string jpg = PageName(pageBase, k, ".jpg");
            const auto picture = LoadBmpFile(bmp);
            // Quality 75. A PDF's JPEG pages lie in the private folder, so they may replace
            // whatever is there.
            bool written = picture && SaveJpegFile(*picture, jpg, 75, pdf ? FileCreation::MayReplace : how);
            if (written) {
                WriteJfifDensity(jpg, FResolution);
                // The stamp is read back to confirm it. A JPEG without a JFIF block in its first
                // 64 bytes reads 0, and the page counts as failed.
                written = ReadJfifDensity(jpg) == FResolution;
            }
            if (!written) {
                if (!saveFailed_) {
                    // Only the first failure is named; for a PDF the target is named, since that
                    // is what the user asked for.
                    failedFile_ = pdf ? FTarget : jpg;
                }
                saveFailed_ = true;
                // The remaining pages are still converted, so one bad page does not cost the
                // others.
                continue;  // its BMP stays
            }
            std::error_code ec;
            // A BMP is removed only after its JPEG has been written and its stamp confirmed.
            std::filesystem::remove(bmp, ec);
            pages.push_back({jpg, picture->width, picture->height});
        }
        // The PDF is made only when every page converted.
        if (pdf && !saveFailed_ && !WritePdfOfJpegs(pages, FTarget, how)) {
            saveFailed_ = true;
            failedFile_ = FTarget;
        }
        // After a PDF failure, the pages in the private folder are copied where the user can find
        // them, before that folder is removed.
        if (pdf && saveFailed_) {
            KeepPagesNextToTarget(".jpg");
            KeepPagesNextToTarget(".bmp");
        }
    }
    const int count = FPageCount;
    const bool failed = saveFailed_;
    const std::string failedFile = failedFile_;
    // The values are captured by copy for the lambda; the completion touches the window only on
    // its own thread.
    Synchronize([this, count, failed, failedFile] {
        if (!failed && count > 1) {
            form_.ShowPageButtons();
        }
        form_.RestoreScanWindow(count, failed, failedFile);
    });
}

// The pages of a PDF that could not be made are copied next to the target, under names that are free.
void TSaveScanningThread::KeepPagesNextToTarget(const std::string& ext) {
    // Copies each page that still exists next to the target. copy_options::none fails when the
    // destination exists, so the names tried are the base, then "(1)", "(2)" and so on. For
    // example, "/p/Pic_2.jpg" is tried first, then "/p/Pic(1)_2.jpg". A page with no free name is
    // not copied.
    for (int k = 1; k <= FPageCount; ++k) {
        const std::string from = PageName(FTempBase, k, ext);
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) {
            continue;
        }
        for (int n = 0; n < kMostCounters; ++n) {
            const std::string base = n == 0 ? FBase : FBase + "(" + std::to_string(n) + ")";
            const std::string to = PageName(base, k, ext);
            if (std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec)) {
                break;
            }
        }
    }
}
