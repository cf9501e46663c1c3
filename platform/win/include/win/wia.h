#pragma once
// Windows Image Acquisition 1.0 as a program reaches it through COM: the device manager, a device's root item
// and the device's own scan dialog, the items that dialog returns, their property storage, the format
// enumerator, and the transfer of a page into a file with the program's progress callback.
//
// The devices are the network scanners installed on this computer (InstallWiaDevice). Each one scans its
// pages from its scanner through the bus driver (win/scanner_device.h), so it works only while the scanner is
// connected to this computer: a scanner held elsewhere is offline (WIA_ERROR_OFFLINE). A page arrives as a
// BMP file, or as a JPEG file (with its JFIF density) on a device that offers JPEG and was set to it.
//
// What the device's own dialog does (scan from the feeder, from the flatbed, or cancel) is chosen when the
// device is installed; tests read how many WIA objects are still held and what was transferred.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "win/com.h"

namespace win {

using LONG = std::int32_t;
using PROPID = ULONG;
using VARTYPE = std::uint16_t;

inline constexpr CLSID CLSID_WiaDevMgr{
    0xA1F4E726, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};
inline constexpr IID IID_IWiaDevMgr{
    0x5EB2502A, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};
inline constexpr IID IID_IWiaItem{
    0x4DB1AD10, 0x3391, 0x11D2, {0x9A, 0x33, 0x00, 0xC0, 0x4F, 0xA3, 0x61, 0x45}};
inline constexpr IID IID_IWiaDataTransfer{
    0xA6CEF998, 0xA5B0, 0x11D2, {0xA0, 0x8F, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C}};
inline constexpr IID IID_IWiaPropertyStorage{
    0x98B5E8A0, 0x29CC, 0x491A, {0xAC, 0xC0, 0xE6, 0xDB, 0x4F, 0xDC, 0xCE, 0xB6}};
inline constexpr IID IID_IWiaDataCallback{
    0xA558A866, 0xA5B0, 0x11D2, {0xA0, 0x8F, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C}};
inline constexpr GUID WiaImgFmt_BMP{
    0xB96B3CAB, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
inline constexpr GUID WiaImgFmt_JPEG{
    0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

inline constexpr PROPID WIA_DPS_DOCUMENT_HANDLING_STATUS = 3087;
inline constexpr PROPID WIA_DPS_DOCUMENT_HANDLING_SELECT = 3088;
inline constexpr PROPID WIA_DPS_PAGES = 3096;
inline constexpr PROPID WIA_IPA_FORMAT = 4106;
inline constexpr PROPID WIA_IPA_TYMED = 4108;
inline constexpr PROPID WIA_IPS_XRES = 6147;
inline constexpr PROPID WIA_IPS_YRES = 6148;

inline constexpr LONG FEEDER = 0x001;
inline constexpr LONG FLATBED = 0x002;
inline constexpr LONG FEED_READY = 0x001;
inline constexpr LONG TYMED_FILE = 2;

inline constexpr LONG IT_MSG_STATUS = 3;
inline constexpr LONG IT_STATUS_TRANSFER_FROM_DEVICE = 0x1;

inline constexpr HRESULT WIA_ERROR_GENERAL_ERROR = static_cast<HRESULT>(0x80210001u);
inline constexpr HRESULT WIA_ERROR_PAPER_EMPTY = static_cast<HRESULT>(0x80210003u);
inline constexpr HRESULT WIA_ERROR_OFFLINE = static_cast<HRESULT>(0x80210005u);
inline constexpr HRESULT WIA_S_NO_DEVICE_AVAILABLE = static_cast<HRESULT>(0x80210015u);

inline constexpr ULONG PRSPEC_PROPID = 1;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_CLSID = 72;

struct PROPSPEC {
    ULONG ulKind = PRSPEC_PROPID;
    PROPID propid = 0;
};

// A property value: a 32-bit integer (VT_I4) or a class ID (VT_CLSID).
struct PROPVARIANT {
    VARTYPE vt = VT_EMPTY;
    LONG lVal = 0;
    GUID puuid;
};

struct WIA_FORMAT_INFO {
    GUID guidFormatID;
    LONG lTymed = 0;
};

// The medium of a transfer: the file the page goes to.
struct STGMEDIUM {
    DWORD tymed = 0;
    std::string lpszFileName;
};

class IWiaDataCallback : public IUnknown {
  public:
    // Called during a transfer; S_FALSE cancels it.
    virtual HRESULT BandedDataCallback(LONG lMessage, LONG lStatus, LONG lPercentComplete, LONG lOffset,
                                       LONG lLength, LONG lReserved, LONG lResLength,
                                       std::span<BYTE> pbBuffer) = 0;
};

class IEnumWIA_FORMAT_INFO : public IUnknown {
  public:
    virtual HRESULT GetCount(ULONG* count) = 0;
    // Up to `celt` formats into `formats` (at most its size); S_FALSE when fewer than `celt` were left.
    virtual HRESULT Next(ULONG celt, std::span<WIA_FORMAT_INFO> formats, ULONG* fetched) = 0;
};

class IWiaPropertyStorage : public IUnknown {
  public:
    virtual HRESULT ReadMultiple(std::span<const PROPSPEC> specs, std::span<PROPVARIANT> values) = 0;
    virtual HRESULT WriteMultiple(std::span<const PROPSPEC> specs, std::span<const PROPVARIANT> values,
                                  PROPID propidNameFirst) = 0;
};

class IWiaDataTransfer : public IUnknown {
  public:
    virtual HRESULT idtEnumWIA_FORMAT_INFO(ComPtr<IEnumWIA_FORMAT_INFO>* formats) = 0;
    // Scans one page into the medium's file: S_OK, S_FALSE when cancelled (by the callback or in the
    // device's progress), WIA_ERROR_PAPER_EMPTY, WIA_ERROR_OFFLINE or another failure.
    virtual HRESULT idtGetData(STGMEDIUM* medium, const ComPtr<IWiaDataCallback>& callback) = 0;
};

class IWiaItem : public IUnknown {
  public:
    // The device's own scan dialog (on the root item): the items the user chose, S_FALSE when cancelled.
    virtual HRESULT DeviceDlg(std::uint32_t hwndParent, LONG lFlags, LONG lIntent, LONG* itemCount,
                              std::vector<ComPtr<IWiaItem>>* items) = 0;
};

class IWiaDevMgr : public IUnknown {
  public:
    virtual HRESULT CreateDevice(const std::string& deviceId, ComPtr<IWiaItem>* rootItem) = 0;
};

// The device manager (CLSID_WiaDevMgr as IID_IWiaDevMgr) on a thread with COM initialised.
HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t, DWORD context, const IID& iid,
                         ComPtr<IWiaDevMgr>* object);

// --- installing devices (set-up and tests)

enum class WiaDialogChoice { Feeder, Flatbed, Cancel };

struct WiaDeviceSpec {
    std::string deviceId;  // as the device's driver key names it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool offersJpeg = false;  // else BMP only
    std::uint16_t dpi = 150;
    std::uint8_t depth = 24;
    WiaDialogChoice dialog = WiaDialogChoice::Feeder;
    int itemsReturned = 1;  // how many items the dialog gives back
    int cancelAtPage = 0;   // the page (1-based, of the device's life) the user cancels in its progress
    int failAtPage = 0;     // the page whose transfer fails
    // How many reads of an empty feeder's status still say it is ready, as a paper sensor that lags does.
    int emptyFeederReadsReady = 0;
};

void InstallWiaDevice(const WiaDeviceSpec& spec);
void RemoveWiaDevices();
// What the device's dialog does from now on.
void SetWiaDialogChoice(const std::string& deviceId, WiaDialogChoice choice);
// The user's Cancel in the device's progress dialog of the page transfer running now (the transfer then ends
// with S_FALSE); false when no transfer runs. Callable from any thread and from a timer during the transfer.
bool CancelWiaTransfer();
// WIA objects (manager, items, transfers, enumerators, property storages) not released yet.
std::size_t WiaObjectsAlive();
// Whether the last callback handed to a transfer is still held by anyone.
bool WiaLastCallbackAlive();

// A transfer a device was asked for, for tests.
struct WiaTransferCall {
    std::string file;
    HRESULT result = S_OK;
};
std::vector<WiaTransferCall> WiaTransferJournal();

}  // namespace win
