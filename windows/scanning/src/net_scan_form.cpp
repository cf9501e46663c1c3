// The scan window of the TWAIN road, its preview and picture information, and the save thread.

#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "runtime/trace.h"
#include "scanning/scan_forms.h"
#include "shell/lang_strings.h"
#include "shell/win_main.h"
#include "win/known_folders.h"

win::TW_IMAGEINFO ScanImageInfo;
int ScanResolution = 0;
int ScanBitDepth = 24;

namespace {

constexpr std::uint32_t kIdleUnlockMs = 180000;
constexpr std::uint32_t kSavePollMs = 400;
constexpr int kScanLockType = 1;
constexpr int kScanLockSeconds = 1200;
constexpr std::size_t kLongestTarget = 250;
constexpr int kMostCounters = 1000;

void Box(int text, const std::string& more = {}) {
    vcl::Application->MessageBox(LangStrings[text] + more, AppTitle.Get(), vcl::MB_OK);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string Lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string Extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string()
                                                                                   : path.substr(dot);
}

std::string PageFile(const std::string& base, int k, const std::string& ext) {
    return k <= 1 ? base + ext : base + "_" + std::to_string(k) + ext;
}

std::string Number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

std::string ScanTargetBase(const std::string& target) {
    const std::string ext = Extension(target);
    return target.substr(0, target.size() - ext.size());
}

bool PlainPictureName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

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
    TimeoutTimer = Own<vcl::TTimer>("TimeoutTimer");
    SaveFileTimer = Own<vcl::TTimer>("SaveFileTimer");
    PBtn->SetEnabled(false);
    NBtn->SetEnabled(false);
    ScanBtn->OnClick = [this](vcl::TObject*) { ScanBtnClick(); };
    BrowseBtn->OnClick = [this](vcl::TObject*) { BrowseBtnClick(); };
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
}

TNetScanFm::~TNetScanFm() {
    if (saveThread_) {
        saveThread_->WaitFor();
    }
    DeleteTempPages();
}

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

void TNetScanFm::FormShow() {
    TempJpegsPending = false;
    LastPdfPath.clear();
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
        std::string pattern =
            std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/portavo-scan-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            ::chmod(pattern.c_str(), 0700);
            tempFolder_ = pattern;
        }
    }
    ScanJob.tempBase = tempFolder_.empty() ? std::string() : tempFolder_ + "/" + FileNameEdit->Text();
    ClearScanInfo();
}

void TNetScanFm::FormClose(vcl::TCloseAction&) {
    if (saveThread_) {
        saveThread_->WaitFor();
        saveThread_.reset();
    }
    Preview.reset();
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
    TimeoutTimer->SetEnabled(false);
    DeleteTempPages();
}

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

std::string TNetScanFm::CurrentOwner() const {
    if (MainFm == nullptr || MainFm->UDSTreeView == nullptr) {
        return {};
    }
    for (vcl::TTreeNode* server : MainFm->UDSTreeView->TopLevel()) {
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

void TNetScanFm::Idle() {
    ScanBtn->SetEnabled(true);
    CloseBtn->SetEnabled(true);
    SetEnabled(true);
    TimeoutTimer->SetEnabled(true);
}

void TNetScanFm::ScanBtnClick() {
    const std::string folder = FilePathEdit->Text();
    if (folder.empty()) {
        Box(LangNo("Please choose a place to save this group of pictures !"));
        return;
    }
    const std::string fmt = Lower(FileFmtComboBox1->Text());
    const std::string name = FileNameEdit->Text();
    const std::string target = folder + name + "." + fmt;
    // A typed name names a file in the chosen folder, never a path of its own.
    if (!PlainPictureName(name) || (fmt != "jpg" && fmt != "bmp" && fmt != "pdf") ||
        target.size() > kLongestTarget) {
        Box(LangNo("Can't save file :"), "\n\n" + target);
        return;
    }
    std::string base = folder + name;
    std::string chosen = target;
    for (int n = 0; Exists(chosen) || Exists(base + ".bmp") || Exists(base + ".jpg");) {
        ++n;
        if (n > kMostCounters) {
            if (vcl::Application->MessageBox(LangStrings[LangNo("File existed already ! Overwirte?")],
                                             Caption(), vcl::MB_YESNO) != vcl::IDYES) {
                return;
            }
            chosen = target;
            break;
        }
        base = folder + name + std::to_string(n);
        chosen = base + "." + fmt;
    }
    ScanJob.target = chosen;
    DebugLog("Auto-Scan : SaveFileName : " + chosen);
    if (!DeviceLocked) {
        const std::string owner = CurrentOwner();
        if (MainFm == nullptr || owner != MainFm->ComputerName) {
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
    const int earlierPdfPages = pdfPages_;
    TimeoutTimer->SetEnabled(false);
    ScanBtn->SetEnabled(false);
    CloseBtn->SetEnabled(false);
    PBtn->SetEnabled(false);
    NBtn->SetEnabled(false);
    SetEnabled(false);
    ScanJob.pageCount = 0;
    ScanJob.currentPage = 0;
    batchFailed_ = false;
    IndexLabel->SetCaption("0");
    TotalLabel->SetCaption("0");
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
        return;
    }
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
    ClearScanInfo();
    Idle();
}

void TNetScanFm::SvTwainScanStart() {
    DebugPrint("-----SvTwainScanStart-----\n");
    if (SvTwain->GetImageInfo(ScanImageInfo) != win::TWRC_SUCCESS) {
        return;
    }
    ScanResolution = Fix32ToInt(ScanImageInfo.XResolution);
    ScanBitDepth = ScanImageInfo.BitsPerPixel;
    const bool plainDepth = ScanBitDepth == 1 || ScanBitDepth == 8 || ScanBitDepth == 24;
    const bool capped = plainDepth ? ScanResolution > 600 : ScanResolution >= 600;
    if (!capped) {
        return;
    }
    ScanResolution = 600;
    int x = 0;
    int y = 0;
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
    SvTwain->SetCanel(true);
    vcl::Application->MessageBox(
        LangStrings[LangNo("Sorry, this resolution can not be supported by this application.")], Caption(),
        vcl::MB_OK | vcl::MB_ICONINFORMATION);
    Idle();
}

void TNetScanFm::SvTwainScanReady() {
    const win::HGLOBAL img = SvTwain->GetBmpHandle();
    const std::string ext = Extension(ScanJob.target);
    const std::string base = ScanTargetBase(ScanJob.target);
    const bool pdf = Lower(ext) == ".pdf";
    if (img != 0) {
        const int n = ScanJob.pageCount + 1;
        const std::string file = PageFile(pdf ? ScanJob.tempBase : base, n, ".bmp");
        DebugPrint("Line %d : SvTwainScanReady, PageN=%d\n", __LINE__, n);
        DebugLog("Auto-Scan : MFileName : " + file);
        int result = -4;
        if (std::FILE* f = std::fopen(file.c_str(), "wb"); f != nullptr) {
            result = SaveDibToBmpFile(img, f);
            result = std::fclose(f) == 0 ? result : -4;
        }
        win::GlobalFree(img);
        if (result < 0) {
            // The pages already written stay; the next page takes this page's number.
            std::error_code ec;
            std::filesystem::remove(file, ec);
            batchFailed_ = true;
        } else {
            ScanJob.pageCount = n;
            Preview = LoadBmpFile(file);
            PreviewWidth = Preview ? Preview->width : 0;
            PreviewHeight = Preview ? Preview->height : 0;
            IndexLabel->SetCaption(std::to_string(n));
            TotalLabel->SetCaption(std::to_string(n));
            ScanResolution = Fix32ToInt(ScanImageInfo.XResolution);
            ScanBitDepth = ScanImageInfo.BitsPerPixel;
            ShowImageInfo(ScanBitDepth, ScanResolution);
            const std::string shown =
                Lower(ext) == ".bmp" ? file : (pdf ? ScanJob.target : PageFile(base, n, ".jpg"));
            ShowSavedFile(n, shown);
        }
    } else {
        batchFailed_ = true;
        if (ScanJob.pageCount == 0) {
            Preview.reset();
            ClearScanInfo();
        }
    }
    if (!SvTwain->IsLastPage()) {
        return;
    }
    if (ScanJob.pageCount == 0) {
        return;  // nothing to save; the cancel or close event gives the window back
    }
    if (SaveFileFm != nullptr) {
        SaveFileFm->Show();
    }
    try {
        saveThread_ = std::make_unique<TSaveScanningThread>(*this, ScanJob.pageCount, ScanResolution);
        saveThread_->Priority = vcl::TThreadPriority::tpHigher;
        saveThread_->Resume();
        SaveFileTimer->SetEnabled(true);
    } catch (const std::exception& e) {
        saveThread_.reset();
        if (SaveFileFm != nullptr) {
            SaveFileFm->Hide();
        }
        Box(LangNo("Can't save file :"), "\n\n" + ScanJob.target);
        Idle();
    }
}

bool TNetScanFm::Saving() const {
    return saveThread_ != nullptr;
}

void TNetScanFm::SaveFileTimerTimer() {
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

void TNetScanFm::SvTwainScanCancel() {
    // While the pages received are being saved, the save's completion gives the window back.
    if (Saving()) {
        return;
    }
    if (ScanJob.pageCount > 1) {
        PBtn->SetEnabled(true);
        NBtn->SetEnabled(true);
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
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        FilePathEdit->SetText(path);
    }
}

void TNetScanFm::LocationEditClick() {
    OpenScanFolder(LocationEdit->Text());
}

void TNetScanFm::InfoSText_FileNameClick() {
    OpenScanFile(LocationEdit->Text(), InfoSText_FileName->Caption());
}

// ---- preview and picture information

void TNetScanFm::ClearScanInfo() {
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

void TNetScanFm::ShowSavedFile(int pageNumber, const std::string& file) {
    PageLabel->SetCaption(LangStrings[LangNo("No. ")] + std::to_string(pageNumber) +
                          LangStrings[LangNo(" Page.")]);
    if (!file.empty()) {
        const auto slash = file.find_last_of('/');
        LocationEdit->SetText(slash == std::string::npos ? std::string() : file.substr(0, slash + 1));
        InfoSText_FileName->SetCaption(slash == std::string::npos ? file : file.substr(slash + 1));
    }
}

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
        file = PageFile(ext == ".jpg" ? base : ScanJob.tempBase, index + 1, ".jpg");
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
    ScanJob.fitScale = 0;
    ScanJob.scale = 0;
}

void TNetScanFm::ShowImageInfo(int bits, int dpi) {
    const std::uint32_t w = PreviewWidth;
    const std::uint32_t h = PreviewHeight;
    long wmm = 0;
    long hmm = 0;
    if (dpi > 0) {
        wmm = static_cast<long>(w / static_cast<double>(dpi) * 25.4);
        hmm = static_cast<long>(h / static_cast<double>(dpi) * 25.4);
    }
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
    if (dpi > 0 && wmm > 0) {
        InfoSText_CM->SetCaption(Number(wmm * 100 * 0.001) + " x " + Number(hmm * 100 * 0.001) + " cm");
        InfoSText_Res->SetCaption(std::to_string(dpi) + " dpi");
    } else {
        InfoSText_CM->SetCaption("");
        InfoSText_Res->SetCaption("");
    }
}

void TNetScanFm::NBtnClick() {
    ScanJob.currentPage = ScanJob.currentPage + 1 >= ScanJob.pageCount ? 0 : ScanJob.currentPage + 1;
    ShowScanPage(ScanJob.currentPage);
}

void TNetScanFm::PBtnClick() {
    ScanJob.currentPage = ScanJob.currentPage <= 0 ? ScanJob.pageCount - 1 : ScanJob.currentPage - 1;
    ShowScanPage(ScanJob.currentPage);
}

// ---- completion of the save

void TNetScanFm::ShowPageButtons() {
    PBtn->SetEnabled(true);
    NBtn->SetEnabled(true);
}

void TNetScanFm::RestoreScanWindow(int pageCount, bool saveFailed, const std::string& failedFile) {
    if (Lower(Extension(ScanJob.target)) == ".pdf") {
        TempJpegsPending = true;
        LastPdfPath = ScanJob.target;
        pdfPages_ = pageCount;
    }
    ScanJob.currentPage = 0;
    if (!saveFailed) {
        ShowScanPage(0);
        NoteSText->SetCaption(" " + std::to_string(pageCount) +
                              LangStrings[LangNo(" picture(s) were scanned.")]);
    } else {
        // Failure is told as such, never as pictures scanned.
        NoteSText->SetCaption(LangStrings[LangNo("Can't save file :")] + " " + failedFile);
        Box(LangNo("Can't save file :"), "\n\n" + failedFile);
    }
    Idle();
}

// ---- the save thread

TSaveScanningThread::TSaveScanningThread(TNetScanFm& form, int pageCount, int resolution)
    : FPageCount(pageCount), FResolution(resolution), form_(form) {}

TSaveScanningThread::~TSaveScanningThread() {
    Terminate();
    WaitFor();
}

std::string TSaveScanningThread::PageName(const std::string& base, int k, const std::string& ext) const {
    return PageFile(base, k, ext);
}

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
    std::vector<PdfPage> pages;
    if (FExt == ".bmp") {
        for (int k = 1; k <= FPageCount; ++k) {
            WriteBmpDensity(PageName(FBase, k, ".bmp"), FResolution);
        }
    } else {
        for (int k = 1; k <= FPageCount; ++k) {
            const std::string bmp = PageName(pageBase, k, ".bmp");
            const std::string jpg = PageName(pageBase, k, ".jpg");
            const auto picture = LoadBmpFile(bmp);
            bool written = picture && SaveJpegFile(*picture, jpg, 75);
            if (written) {
                WriteJfifDensity(jpg, FResolution);
                written = ReadJfifDensity(jpg) == FResolution;
            }
            if (!written) {
                if (!saveFailed_) {
                    failedFile_ = pdf ? FTarget : jpg;
                }
                saveFailed_ = true;
                continue;  // its BMP stays
            }
            std::error_code ec;
            std::filesystem::remove(bmp, ec);
            pages.push_back({jpg, picture->width, picture->height});
        }
        if (pdf && !saveFailed_ && !WritePdfOfJpegs(pages, FTarget)) {
            saveFailed_ = true;
            failedFile_ = FTarget;
        }
        if (pdf && saveFailed_) {
            KeepPagesNextToTarget(".jpg");
            KeepPagesNextToTarget(".bmp");
        }
    }
    const int count = FPageCount;
    const bool failed = saveFailed_;
    const std::string failedFile = failedFile_;
    Synchronize([this, count, failed, failedFile] {
        if (!failed && count > 1) {
            form_.ShowPageButtons();
        }
        form_.RestoreScanWindow(count, failed, failedFile);
    });
}

// The pages of a PDF that could not be made are copied next to the target, under names that are free.
void TSaveScanningThread::KeepPagesNextToTarget(const std::string& ext) {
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
