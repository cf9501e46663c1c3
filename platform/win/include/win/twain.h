#pragma once
// The TWAIN 1.x data source manager and its sources, as a program loads and calls them: the library
// "TWAIN_32.DLL" (loadable only while a manager is installed), its entry "DSM_Entry", the records and
// constants of the triplets the program uses, and the sources of the network scanners. A source scans its
// pages from its scanner through the bus driver (win/scanner_device.h), so it works only while the scanner is
// connected to this computer; its events reach the program as window messages posted to the parent window
// given when it was enabled, and the program hands them back through MSG_PROCESSEVENT.
//
// What a source's own dialog would do (scan, or be closed) is chosen when the source is installed; tests
// read what the sources were asked (TwainJournal).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "win/global_memory.h"
#include "win/processes.h"  // HMODULE
#include "win/types.h"

namespace win {

using TW_UINT16 = std::uint16_t;
using TW_UINT32 = std::uint32_t;
using TW_INT16 = std::int16_t;
using TW_INT32 = std::int32_t;
using TW_BOOL = std::uint16_t;
using TW_HANDLE = HGLOBAL;
using TW_MEMREF = void*;  // the triplet's data; its type follows from DG, DAT and MSG
using TW_STR32 = std::array<char, 34>;
// The text of a string field, up to its first NUL.
std::string TwainText(const TW_STR32& field);
// `text` into a string field, cut at 32 characters, NULs after it.
void SetTwainText(TW_STR32& field, std::string_view text);

struct TW_FIX32 {
    TW_INT16 Whole = 0;
    TW_UINT16 Frac = 0;
};

struct TW_VERSION {
    TW_UINT16 MajorNum = 0;
    TW_UINT16 MinorNum = 0;
    TW_UINT16 Language = 0;
    TW_UINT16 Country = 0;
    TW_STR32 Info{};
};

struct TW_IDENTITY {
    TW_UINT32 Id = 0;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor = 0;
    TW_UINT16 ProtocolMinor = 0;
    TW_UINT32 SupportedGroups = 0;
    TW_STR32 Manufacturer{};
    TW_STR32 ProductFamily{};
    TW_STR32 ProductName{};
};

struct TW_USERINTERFACE {
    TW_BOOL ShowUI = 0;
    TW_BOOL ModalUI = 0;
    std::uint32_t hParent = 0;  // a window handle
};

// A window message as the program's message loop takes it.
struct MSG {
    std::uint32_t hwnd = 0;
    UINT message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

struct TW_EVENT {
    MSG* pEvent = nullptr;
    TW_UINT16 TWMessage = 0;
};

struct TW_PENDINGXFERS {
    TW_UINT16 Count = 0;
    TW_UINT32 Reserved = 0;
};

struct TW_CAPABILITY {
    TW_UINT16 Cap = 0;
    TW_UINT16 ConType = 0;
    TW_HANDLE hContainer = 0;
};

struct TW_IMAGEINFO {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth = 0;
    TW_INT32 ImageLength = 0;
    TW_INT16 SamplesPerPixel = 0;
    std::array<TW_INT16, 8> BitsPerSample{};
    TW_INT16 BitsPerPixel = 0;
    TW_BOOL Planar = 0;
    TW_INT16 PixelType = 0;
    TW_UINT16 Compression = 0;
};

// The 6 bytes of a one-value container in global memory: item type (LE16), then the item (LE32).
inline constexpr std::size_t kOneValueSize = 6;
void EncodeOneValue(std::span<BYTE> container, TW_UINT16 itemType, TW_UINT32 item);
bool DecodeOneValue(std::span<const BYTE> container, TW_UINT16& itemType, TW_UINT32& item);

inline constexpr TW_UINT32 DG_CONTROL = 0x0001;
inline constexpr TW_UINT32 DG_IMAGE = 0x0002;

inline constexpr TW_UINT16 DAT_CAPABILITY = 0x0001;
inline constexpr TW_UINT16 DAT_EVENT = 0x0002;
inline constexpr TW_UINT16 DAT_IDENTITY = 0x0003;
inline constexpr TW_UINT16 DAT_PARENT = 0x0004;
inline constexpr TW_UINT16 DAT_PENDINGXFERS = 0x0005;
inline constexpr TW_UINT16 DAT_USERINTERFACE = 0x0009;
inline constexpr TW_UINT16 DAT_IMAGEINFO = 0x0101;
inline constexpr TW_UINT16 DAT_IMAGENATIVEXFER = 0x0104;

inline constexpr TW_UINT16 MSG_GET = 0x0001;
inline constexpr TW_UINT16 MSG_GETFIRST = 0x0004;
inline constexpr TW_UINT16 MSG_GETNEXT = 0x0005;
inline constexpr TW_UINT16 MSG_SET = 0x0006;
inline constexpr TW_UINT16 MSG_RESET = 0x0007;
inline constexpr TW_UINT16 MSG_XFERREADY = 0x0101;
inline constexpr TW_UINT16 MSG_CLOSEDSREQ = 0x0102;
inline constexpr TW_UINT16 MSG_CLOSEDSOK = 0x0103;
inline constexpr TW_UINT16 MSG_OPENDSM = 0x0301;
inline constexpr TW_UINT16 MSG_CLOSEDSM = 0x0302;
inline constexpr TW_UINT16 MSG_OPENDS = 0x0401;
inline constexpr TW_UINT16 MSG_CLOSEDS = 0x0402;
inline constexpr TW_UINT16 MSG_DISABLEDS = 0x0501;
inline constexpr TW_UINT16 MSG_ENABLEDS = 0x0502;
inline constexpr TW_UINT16 MSG_PROCESSEVENT = 0x0601;
inline constexpr TW_UINT16 MSG_ENDXFER = 0x0701;
inline constexpr TW_UINT16 MSG_NULL = 0x0000;

inline constexpr TW_UINT16 TWRC_SUCCESS = 0;
inline constexpr TW_UINT16 TWRC_FAILURE = 1;
inline constexpr TW_UINT16 TWRC_CANCEL = 3;
inline constexpr TW_UINT16 TWRC_DSEVENT = 4;
inline constexpr TW_UINT16 TWRC_NOTDSEVENT = 5;
inline constexpr TW_UINT16 TWRC_XFERDONE = 6;
inline constexpr TW_UINT16 TWRC_ENDOFLIST = 7;

inline constexpr TW_UINT16 ICAP_XFERMECH = 0x0103;
inline constexpr TW_UINT16 ICAP_XRESOLUTION = 0x1118;
inline constexpr TW_UINT16 ICAP_YRESOLUTION = 0x1119;
inline constexpr TW_UINT16 TWON_ONEVALUE = 5;
inline constexpr TW_UINT16 TWTY_UINT16 = 4;
inline constexpr TW_UINT16 TWTY_FIX32 = 7;
inline constexpr TW_UINT16 TWSX_NATIVE = 0;
inline constexpr TW_UINT16 TWSX_FILE = 1;
inline constexpr TW_UINT16 TWSX_MEMORY = 2;

// The window message a source posts to its parent; wParam the TWAIN message, lParam the source's Id.
inline constexpr UINT kTwainSourceMessage = 0x8000 + 0x7A0;

using DSMENTRYPROC = TW_UINT16 (*)(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT,
                                   TW_UINT16 MSG, TW_MEMREF pData);

// Only "TWAIN_32.DLL" (any case) loads, and only while a manager is installed.
HMODULE LoadLibraryA(const char* name);
// "DSM_Entry" of a loaded manager; nullptr for any other name or module.
DSMENTRYPROC GetDsmEntryAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// How a source posts its events: to the parent window's message queue. The program's class library puts its
// poster in place; without one the source cannot tell anything and refuses to enable.
using WindowMessagePoster = std::function<bool(const MSG& message)>;
void SetWindowMessagePoster(WindowMessagePoster poster);
// How a source's progress dialog keeps the program's windows alive while a page comes: as a modal dialog, it
// serves the thread's messages between its looks at the scanner. The program's class library puts its pump
// in place; without one the program's windows wait for the page.
using WindowMessagePump = std::function<void()>;
void SetWindowMessagePump(WindowMessagePump pump);

// --- installing the manager and sources (set-up and tests)

// What the source's own dialog does once the source is enabled with it.
enum class TwainSourceDialog { Scan, Close, Wait };

struct TwainSourceSpec {
    std::string productName;  // at most 32 characters are kept
    std::string manufacturer = "Simulated Scanners";
    std::string productFamily = "Network Scanner";
    std::uint16_t vendorId = 0;  // the scanner it scans from
    std::uint16_t productId = 0;
    bool feeder = true;  // feeder pages, else one flatbed page a pass
    std::uint16_t dpi = 150;
    std::uint16_t maxDpi = 600;  // the highest resolution it takes; a higher one keeps its own
    std::uint8_t depth = 24;
    TwainSourceDialog dialog = TwainSourceDialog::Scan;
    bool refuseEnable = false;
    int failAtPage = 0;           // the page (1-based, of a batch) whose transfer fails; 0 none
    int cancelAtPage = 0;         // the page at which the user cancels in the source's progress dialog
    bool unknownPending = false;  // reports 0xFFFF while more pages follow
};

// Installs a manager (present) or takes it away; sources stay. Writes "TWAIN_32.DLL" into the Windows folder
// and each source's ".ds" file below its "TWAIN_32" folder.
void InstallTwainManager(bool present);
void AddTwainSource(const TwainSourceSpec& spec);
void RemoveTwainSources();
// The ".ds" file of a scanner's own source: written when the scanner's device node appears (the manager then
// lists the source while the node is here) and removed when it goes. Writing gives the file's path, which
// removing takes: the Windows folder may have moved meanwhile.
std::string WriteDeviceSourceFile(const std::string& productName);
void RemoveDeviceSourceFile(const std::string& file);
// What the dialog of the enabled source does now, for TwainSourceDialog::Wait: scan, or be closed.
bool PressTwainSourceScan();
bool CloseTwainSourceDialog();
// The user's Cancel in the progress dialog of the page transfer running now (the transfer then ends with
// TWRC_CANCEL); false when no transfer runs. Callable from any thread and from a timer during the transfer,
// and by the program, which closes that dialog as its Cancel would when the user leaves the scan.
bool CancelTwainSourceTransfer();

// A triplet a source or the manager was sent, for tests.
struct TwainCall {
    TW_UINT32 dg = 0;
    TW_UINT16 dat = 0;
    TW_UINT16 msg = 0;
    TW_UINT16 result = 0;
    std::string source;        // the destination's product name; empty for the manager
    TW_UINT16 capability = 0;  // the capability a DAT_CAPABILITY call names
};
std::vector<TwainCall> TwainJournal();
void ClearTwainJournal();
// Whether the named source is open or enabled now.
bool TwainSourceOpen(const std::string& productName);
bool TwainSourceEnabled(const std::string& productName);

}  // namespace win
