/*
 * Simulates the TWAIN data source manager. Once it is installed, LoadLibraryA of TWAIN_32.DLL
 * returns a fixed module handle and GetDsmEntryAddress gives DsmEntry. Each DsmEntry call runs
 * under one recursive mutex, is logged to a journal and goes to ManagerCall when there is no
 * destination, or to SourceCall for a named source. Sources come from hand-added specs or from
 * held scanners that FollowHeldScanners tracks, and they reach the program by posting window
 * messages that MSG_PROCESSEVENT turns back into TWAIN messages. A page transfer scans from the
 * device while pumping the program's messages, and an atomic flag lets a Cancel stop it.
 */
#include "win/twain.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <list>
#include <mutex>

#include "protocol/bytes.h"
#include "runtime/files.h"
#include "win/known_folders.h"
#include "win/lanvio_driver.h"
#include "win/scanner_device.h"

namespace win {

namespace {

// A fixed handle value that GetDsmEntryAddress and FreeLibrary compare against to recognize the
// manager.
constexpr HMODULE kManagerModule = 0x7D500000;

struct Source {
    TwainSourceSpec spec;
    // Zero until the first open, then assigned from nextId and kept across close and reopen.
    TW_UINT32 id = 0;
    bool open = false;
    bool enabled = false;
    // Set from spec.dpi on each open and changed by resolution capability sets.
    std::uint16_t dpi = 0;
    // The window given at enable; posted messages go to it.
    std::uint32_t parent = 0;
    int page = 0;               // pages transferred in this batch
    bool ofDevice = false;      // installed with a scanner's device node, not set up by hand
    bool transferring = false;  // a page comes now: the source stays, whatever happens meanwhile
};

struct State {
    // Recursive because a page transfer pumps the program's messages while DsmEntry holds this
    // lock, and those messages may call DsmEntry again on the same thread.
    std::recursive_mutex mu;
    bool installed = false;
    bool loaded = false;
    bool managerOpen = false;
    // A list: a page's transfer serves the program's messages, whose manager calls may add sources meanwhile,
    // and the transferring source must stay where it is.
    std::list<Source> sources;
    // Index of the next source for MSG_GETNEXT; MSG_GETFIRST resets it.
    std::size_t enumAt = 0;
    std::vector<TwainCall> journal;
    WindowMessagePoster poster;
    WindowMessagePump pump;
    // Handed out both to applications that open the manager with id 0 and to sources on their
    // first open.
    TW_UINT32 nextId = 1;
};

State& S() {
    static State state;
    return state;
}

// The progress dialog of a page transfer. Its Cancel comes from outside the manager's lock, which the
// transfer holds.
std::atomic<bool> gTransferring{false};
std::atomic<bool> gCancelPressed{false};

// Texts longer than 32 characters are cut by SetTwainText, so only the first 32 of the product
// name reach the program.
TW_IDENTITY IdentityOf(const Source& s) {
    TW_IDENTITY id;
    id.Id = s.id;
    id.Version.MajorNum = 1;
    id.Version.Language = 13;
    id.Version.Country = 1;
    SetTwainText(id.Version.Info, "Network scanner source");
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    SetTwainText(id.Manufacturer, s.spec.manufacturer);
    SetTwainText(id.ProductFamily, s.spec.productFamily);
    SetTwainText(id.ProductName, s.spec.productName);
    return id;
}

Source* FindSource(const std::string& name) {
    for (auto& s : S().sources) {
        // Only the first 32 characters are compared, since that is all an identity carries; when
        // two sources share them, the first in the list wins.
        if (s.spec.productName.substr(0, 32) == name) {
            return &s;
        }
    }
    return nullptr;
}

// The sources of the scanners held here follow their device nodes: one appears with its node, and one whose
// node went is dropped once it is closed (an open one fails its scans, as a real source of an unplugged
// scanner does). A source set up by hand under the same name stands for it.
void FollowHeldScanners(State& st) {
    const auto held = LanvioHeldScanners();
    // A device source is dropped only when it is closed, not transferring, and no held scanner
    // matches its name, vendor id and product id.
    std::erase_if(st.sources, [&](const Source& s) {
        return s.ofDevice && !s.open && !s.transferring &&
               std::none_of(held.begin(), held.end(), [&](const LanvioHeldScanner& h) {
                   return h.twainSource == s.spec.productName && h.vendorId == s.spec.vendorId &&
                          h.productId == s.spec.productId;
               });
    });
    for (const auto& h : held) {
        // Any source already under that name, set up by hand or from a device, keeps a second one
        // from being added.
        if (FindSource(h.twainSource.substr(0, 32)) == nullptr) {
            Source s;
            s.spec.productName = h.twainSource;
            // Without a manufacturer the spec's default stays.
            if (!h.manufacturer.empty()) {
                s.spec.manufacturer = h.manufacturer;
            }
            s.spec.vendorId = h.vendorId;
            s.spec.productId = h.productId;
            s.ofDevice = true;
            st.sources.push_back(std::move(s));
        }
    }
}

bool Post(Source& s, TW_UINT16 message) {
    // With no poster nothing can be delivered, and the caller sees false.
    if (!S().poster) {
        return false;
    }
    MSG m;
    m.hwnd = s.parent;
    m.message = kTwainSourceMessage;
    m.wParam = message;
    // The source id goes in lParam so that MSG_PROCESSEVENT can tell this source's messages from
    // those of others.
    m.lParam = static_cast<std::intptr_t>(s.id);
    return S().poster(m);
}

// The picture's DIB in a global memory block, as a native transfer hands it over.
HGLOBAL DibOf(const ScannedPicture& p) {
    const std::vector<std::uint8_t> bytes = PackedDibOf(p);
    // An empty DIB yields a null handle, which the transfer reports as failure.
    if (bytes.empty()) {
        return 0;
    }
    const HGLOBAL h = GlobalAlloc(GHND, bytes.size());
    std::span<BYTE> dib = GlobalLock(h);
    // A lock that gives a span of a different size than requested is treated as failure, and the
    // block is freed.
    if (dib.size() != bytes.size()) {
        GlobalFree(h);
        return 0;
    }
    std::copy(bytes.begin(), bytes.end(), dib.begin());
    GlobalUnlock(h);
    return h;
}

// Dispatches one operation addressed to a source; each branch returns on its own, and any triplet
// that matches no branch fails.
TW_UINT16 SourceCall(Source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Every call to a closed source fails, events included.
    if (!s.open) {
        return TWRC_FAILURE;
    }
    // Built on each call from the spec's ids, so each query below asks the device afresh.
    const NetworkScannerDevice scanner(s.spec.vendorId, s.spec.productId);
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS && data != nullptr) {
        const auto* ui = static_cast<TW_USERINTERFACE*>(data);
        // Enable fails if the spec refuses it, no poster can deliver the source's messages, or the
        // scanner is not connected.
        if (s.spec.refuseEnable || !S().poster || !scanner.Connected()) {
            return TWRC_FAILURE;
        }
        s.enabled = true;
        s.parent = ui->hParent;
        s.page = 0;
        // With no UI, or a dialog set to scan, a transfer is announced at once; a Close dialog
        // asks to be closed; any other dialog waits for PressTwainSourceScan or
        // CloseTwainSourceDialog.
        if (ui->ShowUI == 0 || s.spec.dialog == TwainSourceDialog::Scan) {
            Post(s, MSG_XFERREADY);
        } else if (s.spec.dialog == TwainSourceDialog::Close) {
            Post(s, MSG_CLOSEDSREQ);
        }
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS) {
        s.enabled = false;
        return TWRC_SUCCESS;
    }
    if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT && data != nullptr) {
        auto* event = static_cast<TW_EVENT*>(data);
        // Cleared first, so a message not meant for this source leaves MSG_NULL.
        event->TWMessage = MSG_NULL;
        const MSG* m = event->pEvent;
        if (m == nullptr || m->message != kTwainSourceMessage ||
            m->lParam != static_cast<std::intptr_t>(s.id)) {
            return TWRC_NOTDSEVENT;
        }
        event->TWMessage = static_cast<TW_UINT16>(m->wParam);
        return TWRC_DSEVENT;
    }
    if (dg == DG_CONTROL && dat == DAT_CAPABILITY && msg == MSG_SET && data != nullptr) {
        const auto* cap = static_cast<TW_CAPABILITY*>(data);
        TW_UINT16 type = 0;
        TW_UINT32 item = 0;
        const std::span<BYTE> container = GlobalLock(cap->hContainer);
        // Only one-value containers are understood, and the container is unlocked before any
        // return.
        const bool decoded = cap->ConType == TWON_ONEVALUE && DecodeOneValue(container, type, item);
        GlobalUnlock(cap->hContainer);
        if (!decoded) {
            return TWRC_FAILURE;
        }
        if (cap->Cap == ICAP_XFERMECH) {
            // Only native transfer is accepted.
            return type == TWTY_UINT16 && item == TWSX_NATIVE ? TWRC_SUCCESS : TWRC_FAILURE;
        }
        if ((cap->Cap == ICAP_XRESOLUTION || cap->Cap == ICAP_YRESOLUTION) && type == TWTY_FIX32) {
            // The low 16 bits of the FIX32 are its whole part and the fraction is ignored; a value
            // below the minimum or above spec.maxDpi fails and leaves dpi unchanged.
            const auto whole = static_cast<std::int16_t>(item & 0xFFFF);
            if (whole < static_cast<int>(protocol::kScanMinDpi) || whole > s.spec.maxDpi) {
                return TWRC_FAILURE;
            }
            s.dpi = static_cast<std::uint16_t>(whole);
            return TWRC_SUCCESS;
        }
        return TWRC_FAILURE;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGEINFO && msg == MSG_GET && data != nullptr) {
        auto* info = static_cast<TW_IMAGEINFO*>(data);
        const auto status = scanner.Status();
        if (!status) {
            return TWRC_FAILURE;
        }
        *info = TW_IMAGEINFO{};
        // The sizes are the scanner's current page size in millimetres converted at the source's
        // dpi.
        info->XResolution.Whole = static_cast<TW_INT16>(s.dpi);
        info->YResolution.Whole = static_cast<TW_INT16>(s.dpi);
        info->ImageWidth = static_cast<TW_INT32>(protocol::ScanPixels(status->widthMm, s.dpi));
        info->ImageLength = static_cast<TW_INT32>(protocol::ScanPixels(status->heightMm, s.dpi));
        // Depth 24 gives three samples and pixel type 2, depth 8 gives pixel type 1, and any other
        // depth gives pixel type 0.
        info->SamplesPerPixel = s.spec.depth == 24 ? 3 : 1;
        info->BitsPerPixel = s.spec.depth;
        info->PixelType = s.spec.depth == 24 ? 2 : (s.spec.depth == 8 ? 1 : 0);
        return TWRC_SUCCESS;
    }
    if (dg == DG_IMAGE && dat == DAT_IMAGENATIVEXFER && msg == MSG_GET && data != nullptr) {
        auto* handle = static_cast<TW_HANDLE*>(data);
        *handle = 0;
        // The count rises before the test checks, so cancelAtPage 2 lets the first page through
        // and cancels the second; when both settings name the same page, cancel wins.
        ++s.page;
        if (s.page == s.spec.cancelAtPage) {
            return TWRC_CANCEL;
        }
        if (s.page == s.spec.failAtPage) {
            return TWRC_FAILURE;
        }
        ScannedPicture picture;
        const auto source = s.spec.feeder ? protocol::kScanSourceFeeder : protocol::kScanSourceFlatbed;
        // The source's progress dialog is up while the page comes: it serves the program's messages between
        // its looks at the scanner, as a modal dialog does, and its Cancel stops the page.
        const WindowMessagePump pump = S().pump;
        // Set before the scan so that a Cancel pressed during it is seen by the callback, and
        // cleared after it so that a later Cancel returns false.
        gCancelPressed = false;
        gTransferring = true;
        s.transferring = true;
        const ScanOutcome outcome =
            scanner.ScanPage(source, s.dpi, s.spec.depth, picture, [&pump](std::uint64_t, std::uint64_t) {
                if (pump) {
                    pump();
                }
                return !gCancelPressed;
            });
        // Cleared so that FollowHeldScanners may drop this source again once it is closed.
        s.transferring = false;
        gTransferring = false;
        gCancelPressed = false;
        if (outcome == ScanOutcome::Cancelled) {
            return TWRC_CANCEL;
        }
        if (outcome != ScanOutcome::Scanned) {
            return TWRC_FAILURE;
        }
        *handle = DibOf(picture);
        return *handle != 0 ? TWRC_XFERDONE : TWRC_FAILURE;
    }
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS && data != nullptr) {
        auto* pending = static_cast<TW_PENDINGXFERS*>(data);
        pending->Count = 0;
        // Only an end of transfer on a feeder source reports pages left: the feeder's count, e.g.
        // 3, or 0xFFFF when the spec marks the count unknown.
        if (msg == MSG_ENDXFER && s.spec.feeder) {
            const auto status = scanner.Status();
            if (status && status->feederPages > 0) {
                pending->Count = s.spec.unknownPending ? 0xFFFF : status->feederPages;
            }
        }
        // MSG_RESET succeeds with Count 0; any other message fails with Count 0.
        return msg == MSG_ENDXFER || msg == MSG_RESET ? TWRC_SUCCESS : TWRC_FAILURE;
    }
    return TWRC_FAILURE;
}

// For identity calls that find a source, name receives its full product name so the journal can
// record it.
TW_UINT16 ManagerCall(State& st, TW_IDENTITY& origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                      TW_MEMREF data, std::string& name) {
    // The manager answers only control operations.
    if (dg != DG_CONTROL) {
        return TWRC_FAILURE;
    }
    if (dat == DAT_PARENT && msg == MSG_OPENDSM) {
        st.managerOpen = true;
        // An application opening with id 0 gets the next id; a nonzero id is kept.
        origin.Id = origin.Id == 0 ? st.nextId++ : origin.Id;
        return TWRC_SUCCESS;
    }
    if (dat == DAT_PARENT && msg == MSG_CLOSEDSM) {
        st.managerOpen = false;
        return TWRC_SUCCESS;
    }
    // Everything except opening and closing the manager needs it open and an identity to work on.
    if (!st.managerOpen || dat != DAT_IDENTITY || data == nullptr) {
        return TWRC_FAILURE;
    }
    auto* identity = static_cast<TW_IDENTITY*>(data);
    if (msg != MSG_GETNEXT) {
        // GETNEXT skips the refresh, so the list that enumAt walks stays the same between calls.
        FollowHeldScanners(st);
    }
    if (msg == MSG_GETFIRST || msg == MSG_GETNEXT) {
        st.enumAt = msg == MSG_GETFIRST ? 0 : st.enumAt;
        if (st.enumAt >= st.sources.size()) {
            return TWRC_ENDOFLIST;
        }
        *identity = IdentityOf(*std::next(st.sources.begin(), static_cast<std::ptrdiff_t>(st.enumAt++)));
        return TWRC_SUCCESS;
    }
    Source* s = FindSource(TwainText(identity->ProductName));
    if (s == nullptr) {
        return TWRC_FAILURE;
    }
    name = s->spec.productName;
    if (msg == MSG_OPENDS) {
        if (s->id == 0) {
            s->id = st.nextId++;
        }
        if (s->ofDevice) {
            // The scanner's own source scans from its feeder when it has one, else from its flatbed.
            const auto status = NetworkScannerDevice(s->spec.vendorId, s->spec.productId).Status();
            // Decided on each open from the scanner's current status; if the status query fails,
            // the flatbed is used.
            s->spec.feeder = status && status->feeder;
        }
        s->open = true;
        // Each open starts from the spec's dpi, dropping any resolution set in an earlier session.
        s->dpi = s->spec.dpi;
        identity->Id = s->id;
        return TWRC_SUCCESS;
    }
    if (msg == MSG_CLOSEDS) {
        s->open = false;
        s->enabled = false;
        return TWRC_SUCCESS;
    }
    return TWRC_FAILURE;
}

TW_UINT16 DsmEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                   TW_MEMREF data) {
    State& st = S();
    std::lock_guard lock(st.mu);
    // Starts as failure, so calls that reach neither manager nor source are journaled as failed.
    TwainCall call{dg, dat, msg, TWRC_FAILURE, {}};
    if (dat == DAT_CAPABILITY && data != nullptr) {
        call.capability = static_cast<const TW_CAPABILITY*>(data)->Cap;
    }
    // Before the manager is installed and loaded, or without an origin, calls fail without effect.
    if (st.installed && st.loaded && origin != nullptr) {
        if (dest == nullptr) {
            call.result = ManagerCall(st, *origin, dg, dat, msg, data, call.source);
        } else if (Source* s = FindSource(TwainText(dest->ProductName)); s != nullptr && st.managerOpen) {
            call.source = s->spec.productName;
            call.result = SourceCall(*s, dg, dat, msg, data);
        }
    }
    // The event of every message of the loop would flood the journal: only the source's own are kept.
    if (!(dat == DAT_EVENT && call.result == TWRC_NOTDSEVENT)) {
        st.journal.push_back(call);
    }
    return call.result;
}

// Case-insensitive equality, so the library name matches in any case.
bool SameName(const char* a, std::string_view b) {
    std::string_view x(a);
    return x.size() == b.size() && std::equal(x.begin(), x.end(), b.begin(), [](char p, char q) {
               return std::toupper(static_cast<unsigned char>(p)) ==
                      std::toupper(static_cast<unsigned char>(q));
           });
}

std::filesystem::path SourcesFolder() {
    return std::filesystem::path(GetWindowsDirectoryA()) / "TWAIN_32";
}

// Where the manager finds a source: one ".ds" file below its folder, named after the source.
std::filesystem::path SourceFileOf(std::string_view folder, const std::string& productName) {
    std::string file;
    for (const char c : productName) {
        // Each non-alphanumeric character becomes '_', so "Scan Pro 2" gives "Scan_Pro_2.ds", and
        // different names can share one file.
        file.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return SourcesFolder() / folder / (file + ".ds");
}

void WriteSourceFile(std::string_view folder, const std::string& productName) {
    const auto file = SourceFileOf(folder, productName);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::string failure;
    runtime::WriteFileAtomically(file, productName + "\n", 0644, failure);
}

// The sources of scanners' own drivers, apart from those set up by hand.
constexpr std::string_view kDeviceSourcesFolder = "Scanners";

}  // namespace

void EncodeOneValue(std::span<BYTE> c, TW_UINT16 itemType, TW_UINT32 item) {
    // Little-endian: item type in bytes 0 to 1 and item in bytes 2 to 5; a shorter container is
    // left untouched.
    if (c.size() >= kOneValueSize) {
        protocol::PutLE16(c, 0, itemType);
        protocol::PutLE32(c, 2, item);
    }
}

bool DecodeOneValue(std::span<const BYTE> c, TW_UINT16& itemType, TW_UINT32& item) {
    if (c.size() < kOneValueSize) {
        return false;
    }
    itemType = protocol::GetLE16(c, 0);
    item = protocol::GetLE32(c, 2);
    return true;
}

HMODULE LoadLibraryA(const char* name) {
    std::lock_guard lock(S().mu);
    // Loading succeeds only while installed and marks the manager loaded, which DsmEntry requires.
    if (name == nullptr || !SameName(name, "TWAIN_32.DLL") || !S().installed) {
        return 0;
    }
    S().loaded = true;
    return kManagerModule;
}

DSMENTRYPROC GetDsmEntryAddress(HMODULE module, const char* name) {
    // Only the manager's handle and the exact, case-sensitive entry name resolve.
    if (module != kManagerModule || name == nullptr || std::string_view(name) != "DSM_Entry") {
        return nullptr;
    }
    return &DsmEntry;
}

BOOL FreeLibrary(HMODULE module) {
    std::lock_guard lock(S().mu);
    if (module != kManagerModule || !S().loaded) {
        return 0;
    }
    S().loaded = false;
    // Unloading also closes the manager, so after a reload it must be opened again with
    // MSG_OPENDSM.
    S().managerOpen = false;
    return 1;
}

void SetWindowMessagePoster(WindowMessagePoster poster) {
    std::lock_guard lock(S().mu);
    S().poster = std::move(poster);
}

void SetWindowMessagePump(WindowMessagePump pump) {
    std::lock_guard lock(S().mu);
    S().pump = std::move(pump);
}

void InstallTwainManager(bool present) {
    std::lock_guard lock(S().mu);
    S().installed = present;
    const std::filesystem::path windows(GetWindowsDirectoryA());
    std::error_code ec;
    // Installing writes a TWAIN_32.DLL file in the Windows directory and uninstalling removes it;
    // when that directory is empty, nothing is touched.
    if (present && !windows.empty()) {
        std::filesystem::create_directories(windows, ec);
        std::string failure;
        runtime::WriteFileAtomically(windows / "TWAIN_32.DLL", "data source manager\n", 0644, failure);
    } else if (!windows.empty()) {
        std::filesystem::remove(windows / "TWAIN_32.DLL", ec);
    }
}

void AddTwainSource(const TwainSourceSpec& spec) {
    std::lock_guard lock(S().mu);
    Source s;
    s.spec = spec;
    // A hand-added source keeps ofDevice false, so FollowHeldScanners never drops it.
    S().sources.push_back(s);
    WriteSourceFile("Simulated", spec.productName);
}

std::string WriteDeviceSourceFile(const std::string& productName) {
    WriteSourceFile(kDeviceSourcesFolder, productName);
    // The returned path is what RemoveDeviceSourceFile expects later.
    return SourceFileOf(kDeviceSourcesFolder, productName).string();
}

void RemoveDeviceSourceFile(const std::string& file) {
    const std::filesystem::path path(file);
    // Only a .ds file directly inside a Scanners folder is removed; any other path is ignored.
    if (path.extension() != ".ds" || path.parent_path().filename() != kDeviceSourcesFolder) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.parent_path(), ec);  // only when no other scanner's source is left
}

void RemoveTwainSources() {
    std::lock_guard lock(S().mu);
    // Drops every source and removes all source files under TWAIN_32, hand-added and device ones
    // alike; nextId keeps counting.
    S().sources.clear();
    std::error_code ec;
    std::filesystem::remove_all(SourcesFolder(), ec);
}

bool PressTwainSourceScan() {
    std::lock_guard lock(S().mu);
    // Acts only on the first enabled source in list order.
    for (auto& s : S().sources) {
        if (s.enabled) {
            return Post(s, MSG_XFERREADY);
        }
    }
    return false;
}

bool CancelTwainSourceTransfer() {
    // Returns false when no page is coming, so a press between pages has no effect.
    if (!gTransferring) {
        return false;
    }
    gCancelPressed = true;
    return true;
}

bool CloseTwainSourceDialog() {
    std::lock_guard lock(S().mu);
    for (auto& s : S().sources) {
        if (s.enabled) {
            return Post(s, MSG_CLOSEDSREQ);
        }
    }
    return false;
}

std::vector<TwainCall> TwainJournal() {
    std::lock_guard lock(S().mu);
    return S().journal;
}

void ClearTwainJournal() {
    std::lock_guard lock(S().mu);
    S().journal.clear();
}

bool TwainSourceOpen(const std::string& productName) {
    std::lock_guard lock(S().mu);
    const Source* s = FindSource(productName);
    return s != nullptr && s->open;
}

bool TwainSourceEnabled(const std::string& productName) {
    std::lock_guard lock(S().mu);
    const Source* s = FindSource(productName);
    return s != nullptr && s->enabled;
}

std::string TwainText(const TW_STR32& field) {
    // Text ends at the first zero byte or at the field's end, so an unterminated field yields all
    // its characters.
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

void SetTwainText(TW_STR32& field, std::string_view text) {
    field.fill('\0');
    // Longer text is cut to 32 characters, and the rest of the field stays zero.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 32), field.begin());
}

}  // namespace win
