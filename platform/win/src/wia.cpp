/*
 * Serves Windows Image Acquisition style objects over a table of devices, which are either
 * installed by hand or taken from the held network scanners. CoCreateInstance yields a device
 * manager. Its CreateDevice makes a root item carrying a new Session. The root's DeviceDlg picks
 * the scan source and hands out child items, and every object reached from that root shares the
 * one Session. A child's property storage must set TYMED_FILE (and optionally the format) before
 * its data transfer's idtGetData scans a page and writes it as BMP or JPEG. Device records, the
 * transfer journal and the last callback sit under one mutex, while the live-object count and the
 * Cancel flag are atomics.
 */
#include "win/wia.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/bytes.h"
#include "win/jpeg_codec.h"
#include "win/lanvio_driver.h"
#include "win/scanner_device.h"

namespace win {

namespace {

// One device's record. The counters in it outlive sessions and are reset only when the record is
// replaced.
struct Device {
    WiaDeviceSpec spec;
    // Raised before each page is checked, so the first transfer of a device is page 1; it is
    // compared with the spec's cancelAtPage and failAtPage.
    int pagesAsked = 0;
    bool ofDevice = false;      // installed with a scanner's device node, not set up by hand
    int emptyReadsReady = 0;    // reads of the empty feeder that said "ready" so far
    bool dialogChosen = false;  // what its dialog does was set (SetWiaDialogChoice)
};

// The single shared state. mu guards all three containers; the atomics below live outside it.
struct State {
    std::mutex mu;
    std::map<std::string, Device> devices;
    // One entry per idtGetData call that passed its medium checks, failures included, in call
    // order.
    std::vector<WiaTransferCall> journal;
    // Weak, so recording the callback never keeps it alive; WiaLastCallbackAlive reports whether
    // the caller still holds it.
    std::weak_ptr<IWiaDataCallback> lastCallback;
};

// A function-local static, built on first use with thread-safe initialisation.
State& S() {
    static State state;
    return state;
}

std::atomic<std::size_t> gAlive{0};

// The device's progress dialog of a page transfer; its Cancel comes from any thread.
std::atomic<bool> gTransferring{false};
// Set only while gTransferring is true; the page's progress function reads it and stops the scan.
std::atomic<bool> gCancelPressed{false};

// Every object handed out counts while it lives.
class Counted {
  public:
    // Each constructor and destructor moves gAlive, and copying is deleted so the count matches
    // the objects that exist.
    Counted() { ++gAlive; }
    ~Counted() { --gAlive; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// What the objects of one created device share: the device's name and the settings made through them.
struct Session {
    // Root, child items, property and transfer objects of one CreateDevice hold the same Session.
    // tymed starts at 0, so a transfer is refused until TYMED_FILE is written; selection stays 0
    // (flatbed) until DeviceDlg runs.
    std::string deviceId;
    LONG selection = 0;
    LONG tymed = 0;
    GUID format = WiaImgFmt_BMP;
};

// A device by its ID, under the lock. The device of a scanner held here exists while its node does; one set
// up by hand under the same ID stands for it.
Device* FindDeviceLocked(const std::string& id) {
    // An entry installed by hand wins at once. Otherwise the ID must match a held scanner: with
    // none, a leftover device-node entry is erased and null returned; with a changed vendor or
    // product ID the entry is rebuilt. For example, the same ID with a new productId gives
    // pagesAsked 0 and dialogChosen false again.
    auto it = S().devices.find(id);
    if (it != S().devices.end() && !it->second.ofDevice) {
        return &it->second;
    }
    const auto held = LanvioHeldScanners();
    const auto h = std::find_if(held.begin(), held.end(), [&](const LanvioHeldScanner& s) {
        // An empty ID never matches a held scanner.
        return !id.empty() && s.wiaDeviceId == id;
    });
    if (h == held.end()) {
        if (it != S().devices.end()) {
            S().devices.erase(it);
        }
        return nullptr;
    }
    if (it == S().devices.end() || it->second.spec.vendorId != h->vendorId ||
        it->second.spec.productId != h->productId) {
        WiaDeviceSpec spec;
        spec.deviceId = id;
        spec.vendorId = h->vendorId;
        spec.productId = h->productId;
        // Fresh counters: no pages asked, no empty-feeder reads used, dialog unchosen.
        it = S().devices.insert_or_assign(id, Device{spec, 0, true}).first;
    }
    return &it->second;
}

// Returns a copy taken under the lock, so callers can talk to the scanner afterwards without
// holding it.
std::optional<WiaDeviceSpec> SpecOf(const std::string& id) {
    std::lock_guard lock(S().mu);
    const Device* device = FindDeviceLocked(id);
    return device == nullptr ? std::nullopt : std::optional(device->spec);
}

// Whether the device is a held scanner's own, not one set up by hand, whose dialog nobody chose for.
bool OwnDialogUnchosen(const std::string& id) {
    std::lock_guard lock(S().mu);
    const Device* device = FindDeviceLocked(id);
    return device != nullptr && device->ofDevice && !device->dialogChosen;
}

// Whether this read of the device's empty feeder says "ready" all the same.
bool EmptyFeederReadsReady(const std::string& id) {
    std::lock_guard lock(S().mu);
    Device* device = FindDeviceLocked(id);
    // Each true answer uses up one of spec.emptyFeederReadsReady; with 2, the first two reads say
    // ready and every later one does not.
    if (device == nullptr || device->emptyReadsReady >= device->spec.emptyFeederReadsReady) {
        return false;
    }
    ++device->emptyReadsReady;
    return true;
}

// Built anew from the vendor and product IDs on each call; nothing about the scanner is kept here.
NetworkScannerDevice ScannerOf(const WiaDeviceSpec& spec) {
    return NetworkScannerDevice(spec.vendorId, spec.productId);
}

PROPVARIANT Long(LONG v) {
    PROPVARIANT p;
    p.vt = VT_I4;
    p.lVal = v;
    return p;
}

PROPVARIANT ClassId(const GUID& g) {
    PROPVARIANT p;
    p.vt = VT_CLSID;
    p.puuid = g;
    return p;
}

class PropertyObject : public IWiaPropertyStorage,
                       Counted,
                       public std::enable_shared_from_this<PropertyObject> {
  public:
    PropertyObject(std::shared_ptr<Session> session, bool root) : session_(std::move(session)), root_(root) {}

    HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = iid == IID_IUnknown || iid == IID_IWiaPropertyStorage ? shared_from_this() : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }

    // values must be at least as long as specs. Unknown IDs come back VT_EMPTY, and the result is
    // S_FALSE when no ID at all was known.
    HRESULT ReadMultiple(std::span<const PROPSPEC> specs, std::span<PROPVARIANT> values) override {
        if (values.size() < specs.size()) {
            return E_INVALIDARG;
        }
        const auto spec = SpecOf(session_->deviceId);
        if (!spec) {
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        bool any = false;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            values[i] = Read(*spec, specs[i].propid);
            any = any || values[i].vt != VT_EMPTY;
        }
        return any ? S_OK : S_FALSE;
    }

    // Root items take no writes. All values are checked into a copy first, so one bad value leaves
    // the session as it was.
    HRESULT WriteMultiple(std::span<const PROPSPEC> specs, std::span<const PROPVARIANT> values,
                          PROPID) override {
        if (values.size() < specs.size() || root_) {
            return E_INVALIDARG;
        }
        const auto spec = SpecOf(session_->deviceId);
        if (!spec) {
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        Session next = *session_;
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const PROPVARIANT& v = values[i];
            // TYMED_FILE is the only medium taken; BMP is always accepted, JPEG only when the spec
            // offers it.
            if (specs[i].propid == WIA_IPA_TYMED && v.vt == VT_I4 && v.lVal == TYMED_FILE) {
                next.tymed = v.lVal;
            } else if (specs[i].propid == WIA_IPA_FORMAT && v.vt == VT_CLSID &&
                       (v.puuid == WiaImgFmt_BMP || (v.puuid == WiaImgFmt_JPEG && spec->offersJpeg))) {
                next.format = v.puuid;
            } else {
                return E_INVALIDARG;  // nothing of the request is taken
            }
        }
        *session_ = next;
        return S_OK;
    }

  private:
    // The root answers source selection, page count (always 1) and feeder status; a child answers
    // medium, format and both resolutions.
    PROPVARIANT Read(const WiaDeviceSpec& spec, PROPID id) const {
        if (root_) {
            switch (id) {
                case WIA_DPS_DOCUMENT_HANDLING_SELECT:
                    return Long(session_->selection);
                case WIA_DPS_PAGES:
                    return Long(1);
                case WIA_DPS_DOCUMENT_HANDLING_STATUS: {
                    const auto status = ScannerOf(spec).Status();
                    if (!status) {
                        return {};
                    }
                    // Short-circuit order matters: an empty-feeder allowance is used up only when
                    // a feeder exists and reports zero pages.
                    const bool ready = status->feeder &&
                                       (status->feederPages > 0 || EmptyFeederReadsReady(session_->deviceId));
                    return Long(ready ? FEED_READY : 0);
                }
                default:
                    return {};
            }
        }
        switch (id) {
            case WIA_IPA_TYMED:
                return Long(session_->tymed);
            case WIA_IPA_FORMAT:
                return ClassId(session_->format);
            case WIA_IPS_XRES:
            case WIA_IPS_YRES:
                return Long(spec.dpi);
            default:
                return {};
        }
    }

    std::shared_ptr<Session> session_;
    bool root_;
};

class FormatEnumObject : public IEnumWIA_FORMAT_INFO,
                         Counted,
                         public std::enable_shared_from_this<FormatEnumObject> {
  public:
    explicit FormatEnumObject(std::vector<WIA_FORMAT_INFO> formats) : formats_(std::move(formats)) {}

    HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = iid == IID_IUnknown ? shared_from_this() : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }

    HRESULT GetCount(ULONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<ULONG>(formats_.size());
        return S_OK;
    }

    // Copies at most celt items and no more than the span holds, and the cursor only moves
    // forward. With two formats and celt 3, two come back with S_FALSE, and a later call returns
    // none.
    HRESULT Next(ULONG celt, std::span<WIA_FORMAT_INFO> formats, ULONG* fetched) override {
        ULONG n = 0;
        while (n < celt && n < formats.size() && at_ < formats_.size()) {
            formats[n++] = formats_[at_++];
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        return n == celt ? S_OK : S_FALSE;
    }

  private:
    std::vector<WIA_FORMAT_INFO> formats_;
    std::size_t at_ = 0;
};

bool WriteAll(std::FILE* f, std::span<const std::uint8_t> bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

// A 14-byte file header goes before the packed DIB. The pixel offset counts a 40-byte info header
// and 4 bytes per palette entry: 54 for 24-bit, 1078 for 8-bit, 62 for 1-bit.
bool WriteBmp(const ScannedPicture& picture, const std::string& path) {
    const std::vector<std::uint8_t> dib = PackedDibOf(picture);
    if (dib.empty()) {
        return false;
    }
    const std::uint32_t colours = picture.depth == 24 ? 0 : (picture.depth == 8 ? 256 : 2);
    std::array<std::uint8_t, 14> header{};
    protocol::PutLE16(header, 0, 0x4D42);
    protocol::PutLE32(header, 2, static_cast<std::uint32_t>(14 + dib.size()));
    protocol::PutLE32(header, 10, 14 + 40 + 4 * colours);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = WriteAll(f, header) && WriteAll(f, dib);
    // A failed close also counts as a failed write.
    return std::fclose(f) == 0 && written;
}

bool WriteJpeg(const ScannedPicture& picture, const std::string& path) {
    const auto bytes = protocol::ScanPageBytes(picture.width, picture.height, picture.depth);
    // Rows must be exactly the page size the protocol computes, padding included, before any
    // sample is read.
    if (!bytes || picture.rows.size() != *bytes) {
        return false;
    }
    const std::uint64_t inRow = protocol::ScanRowBytes(picture.width, picture.depth);
    const int components = picture.depth == 24 ? 3 : 1;
    // One-bit rows spread to a grey sample a pixel; grey and RGB rows go as they are.
    std::vector<std::uint8_t> spread;
    if (picture.depth == 1) {
        spread.resize(static_cast<std::size_t>(picture.width) * picture.height);
        for (std::uint32_t y = 0; y < picture.height; ++y) {
            // Rows are inRow bytes apart and pixels are packed most significant bit first; pixel x
            // = 10 is bit 5 of byte 1.
            const std::uint8_t* from = picture.rows.data() + y * inRow;
            for (std::uint32_t x = 0; x < picture.width; ++x) {
                spread[static_cast<std::size_t>(y) * picture.width + x] =
                    ((from[x / 8] >> (7 - x % 8)) & 1) != 0 ? 255 : 0;
            }
        }
    }
    const std::span<const std::uint8_t> samples = picture.depth == 1 ? spread : picture.rows;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    // Quality 90; the picture's dpi goes along to the encoder.
    const bool encoded = EncodeJpeg(samples, picture.width, picture.height, components, 90, picture.dpi, f);
    return std::fclose(f) == 0 && encoded;
}

class TransferObject : public IWiaDataTransfer, Counted, public std::enable_shared_from_this<TransferObject> {
  public:
    explicit TransferObject(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = iid == IID_IUnknown || iid == IID_IWiaDataTransfer ? shared_from_this() : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }

    // The output is cleared first, so every failure leaves it empty; BMP is listed first and JPEG
    // second when offered.
    HRESULT idtEnumWIA_FORMAT_INFO(ComPtr<IEnumWIA_FORMAT_INFO>* formats) override {
        if (formats == nullptr) {
            return E_POINTER;
        }
        formats->reset();
        const auto spec = SpecOf(session_->deviceId);
        if (!spec) {
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        if (!ScannerOf(*spec).Connected()) {
            return WIA_ERROR_OFFLINE;
        }
        std::vector<WIA_FORMAT_INFO> list{{WiaImgFmt_BMP, TYMED_FILE}};
        if (spec->offersJpeg) {
            list.push_back({WiaImgFmt_JPEG, TYMED_FILE});
        }
        *formats = std::make_shared<FormatEnumObject>(std::move(list));
        return S_OK;
    }

    // Media that fail the checks here return before the journal, so they are never recorded.
    HRESULT idtGetData(STGMEDIUM* medium, const ComPtr<IWiaDataCallback>& callback) override {
        if (medium == nullptr || medium->tymed != TYMED_FILE || medium->lpszFileName.empty()) {
            return E_INVALIDARG;
        }
        const HRESULT hr = Transfer(medium->lpszFileName, callback);
        std::lock_guard lock(S().mu);
        S().journal.push_back({medium->lpszFileName, hr});
        return hr;
    }

  private:
    HRESULT Transfer(const std::string& file, const ComPtr<IWiaDataCallback>& callback) {
        if (session_->tymed != TYMED_FILE) {
            return E_INVALIDARG;
        }
        int page = 0;
        std::optional<WiaDeviceSpec> spec;
        {
            std::lock_guard lock(S().mu);
            Device* device = FindDeviceLocked(session_->deviceId);
            if (device == nullptr) {
                return WIA_S_NO_DEVICE_AVAILABLE;
            }
            spec = device->spec;
            // The count is per device, not per session, and it advances even when this page then
            // fails or is cancelled.
            page = ++device->pagesAsked;
            S().lastCallback = callback;
        }
        // Both injected outcomes are checked before any scanning, so neither writes a file;
        // cancelAtPage is tested first.
        if (page == spec->cancelAtPage) {
            return S_FALSE;
        }
        if (page == spec->failAtPage) {
            return WIA_ERROR_GENERAL_ERROR;
        }
        bool cancelled = false;
        // The device's progress dialog is up while the page comes; its Cancel stops the page, as the
        // program's callback can.
        const auto progress = [&](std::uint64_t done, std::uint64_t total) {
            if (gCancelPressed) {
                cancelled = true;
                return false;
            }
            if (!callback) {
                return true;
            }
            const auto percent = static_cast<LONG>(total == 0 ? 0 : done * 100 / total);
            cancelled = callback->BandedDataCallback(IT_MSG_STATUS, IT_STATUS_TRANSFER_FROM_DEVICE, percent,
                                                     0, 0, 0, 0, {}) != S_OK;
            return !cancelled;
        };
        const auto source =
            (session_->selection & FEEDER) != 0 ? protocol::kScanSourceFeeder : protocol::kScanSourceFlatbed;
        ScannedPicture picture;
        // Cleared before and after the scan, so a press from an earlier page or one arriving after
        // this page ends cannot stop another page.
        gCancelPressed = false;
        gTransferring = true;
        const ScanOutcome outcome =
            ScannerOf(*spec).ScanPage(source, spec->dpi, spec->depth, picture, progress);
        gTransferring = false;
        gCancelPressed = false;
        switch (outcome) {
            case ScanOutcome::Scanned:
                break;
            case ScanOutcome::Cancelled:
                return S_FALSE;
            case ScanOutcome::FeederEmpty:
                return WIA_ERROR_PAPER_EMPTY;
            case ScanOutcome::NotConnected:
                return WIA_ERROR_OFFLINE;
            default:
                return WIA_ERROR_GENERAL_ERROR;
        }
        if (cancelled) {
            return S_FALSE;  // the last piece came in, but the program asked to stop
        }
        const bool written =
            session_->format == WiaImgFmt_JPEG ? WriteJpeg(picture, file) : WriteBmp(picture, file);
        if (!written) {
            // A partly written file is removed, and any write failure is reported as access
            // denied.
            std::remove(file.c_str());
            return HRESULT_FROM_WIN32(5);  // access denied
        }
        return S_OK;
    }

    std::shared_ptr<Session> session_;
};

class ItemObject : public IWiaItem, Counted, public std::enable_shared_from_this<ItemObject> {
  public:
    ItemObject(std::shared_ptr<Session> session, bool root) : session_(std::move(session)), root_(root) {}

    // Property and transfer objects are made fresh on each query but share this item's session;
    // only child items give a data transfer.
    HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        object->reset();
        if (iid == IID_IUnknown || iid == IID_IWiaItem) {
            *object = shared_from_this();
        } else if (iid == IID_IWiaPropertyStorage) {
            *object = std::make_shared<PropertyObject>(session_, root_);
        } else if (iid == IID_IWiaDataTransfer && !root_) {
            *object = std::make_shared<TransferObject>(session_);
        }
        return *object ? S_OK : E_NOINTERFACE;
    }

    // Outputs are cleared before any check. A Cancel choice returns S_FALSE with no items. A
    // device node's own unchosen dialog follows the scanner's feeder presence instead of the spec.
    // itemsReturned of 0 or below still yields one item.
    HRESULT DeviceDlg(std::uint32_t, LONG, LONG, LONG* itemCount,
                      std::vector<ComPtr<IWiaItem>>* items) override {
        if (itemCount == nullptr || items == nullptr) {
            return E_POINTER;
        }
        *itemCount = 0;
        items->clear();
        const auto spec = SpecOf(session_->deviceId);
        if (!root_ || !spec) {
            return E_INVALIDARG;
        }
        if (spec->dialog == WiaDialogChoice::Cancel) {
            return S_FALSE;
        }
        session_->selection = spec->dialog == WiaDialogChoice::Feeder ? FEEDER : FLATBED;
        if (OwnDialogUnchosen(session_->deviceId)) {
            // A scanner's own dialog scans from its feeder when it has one, else from its flatbed, as its
            // TWAIN source does.
            const auto status = ScannerOf(*spec).Status();
            session_->selection = status && status->feeder ? FEEDER : FLATBED;
        }
        for (int i = 0; i < std::max(1, spec->itemsReturned); ++i) {
            items->push_back(std::make_shared<ItemObject>(session_, false));
        }
        *itemCount = static_cast<LONG>(items->size());
        return S_OK;
    }

  private:
    std::shared_ptr<Session> session_;
    bool root_;
};

class DevMgrObject : public IWiaDevMgr, Counted, public std::enable_shared_from_this<DevMgrObject> {
  public:
    HRESULT QueryInterface(const IID& iid, ComPtr<IUnknown>* object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = iid == IID_IUnknown || iid == IID_IWiaDevMgr ? shared_from_this() : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }

    // Each call gets its own Session, so two roots of the same device never share settings.
    HRESULT CreateDevice(const std::string& deviceId, ComPtr<IWiaItem>* rootItem) override {
        if (rootItem == nullptr) {
            return E_POINTER;
        }
        rootItem->reset();
        if (!SpecOf(deviceId)) {
            return WIA_S_NO_DEVICE_AVAILABLE;
        }
        auto session = std::make_shared<Session>();
        session->deviceId = deviceId;
        *rootItem = std::make_shared<ItemObject>(std::move(session), true);
        return S_OK;
    }
};

}  // namespace

// Checks run in order: null output, COM initialised, class, then interface.
HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t, DWORD, const IID& iid,
                         ComPtr<IWiaDevMgr>* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    object->reset();
    if (ComInitCount() == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (!(clsid == CLSID_WiaDevMgr)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (!(iid == IID_IWiaDevMgr)) {
        return E_NOINTERFACE;
    }
    *object = std::make_shared<DevMgrObject>();
    return S_OK;
}

void InstallWiaDevice(const WiaDeviceSpec& spec) {
    std::lock_guard lock(S().mu);
    // Replaces any entry under that ID, counters included; ofDevice false makes it override a held
    // scanner with the same ID.
    S().devices[spec.deviceId] = Device{spec, 0};
}

void RemoveWiaDevices() {
    std::lock_guard lock(S().mu);
    // lastCallback and the atomics are left as they are.
    S().devices.clear();
    S().journal.clear();
}

void SetWiaDialogChoice(const std::string& deviceId, WiaDialogChoice choice) {
    std::lock_guard lock(S().mu);
    // An unknown ID is ignored; a known one stops DeviceDlg from following the scanner's feeder.
    if (Device* device = FindDeviceLocked(deviceId); device != nullptr) {
        device->spec.dialog = choice;
        device->dialogChosen = true;
    }
}

// Returns false, and latches nothing, when no page is being scanned.
bool CancelWiaTransfer() {
    if (!gTransferring) {
        return false;
    }
    gCancelPressed = true;
    return true;
}

std::size_t WiaObjectsAlive() {
    return gAlive.load();
}

bool WiaLastCallbackAlive() {
    std::lock_guard lock(S().mu);
    return !S().lastCallback.expired();
}

// Returns a copy, so the caller can read it while transfers go on.
std::vector<WiaTransferCall> WiaTransferJournal() {
    std::lock_guard lock(S().mu);
    return S().journal;
}

}  // namespace win
