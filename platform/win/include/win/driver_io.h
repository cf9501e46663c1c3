#pragma once
// The calls through which a program finds and drives a kernel driver, in the shapes the product code uses:
// device-interface lookup by interface GUID, opening a device by its path, I/O controls, overlapped reads
// with their completion and cancellation. The only driver behind them is the Lanvio bus driver stand-in
// (win/lanvio_driver.h); with none installed, no interface is present and no path opens.
//
// Failures set the calling thread's last error (win::GetLastError).

#include <array>
#include <cstdint>
#include <span>

#include "win/registry_store.h"  // ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_NO_MORE_ITEMS
#include "win/types.h"

namespace runtime {
class Event;
}

namespace win {

using HANDLE = std::intptr_t;
using HDEVINFO = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr GUID GUID_MASTER_BUS_INTERFACE{
    0xB12306AC, 0x2B9C, 0x476B, {0xBF, 0x42, 0x39, 0x30, 0xB8, 0xE0, 0x47, 0xB8}};
inline constexpr GUID GUID_TCP_BUS_INTERFACE{
    0x2117BB80, 0xF8C4, 0x4852, {0x96, 0xB0, 0xB3, 0xDB, 0x97, 0x6E, 0x28, 0xAB}};

// System error numbers of these calls.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
// The bus driver's own last-error values.
inline constexpr DWORD kLanvioErrorServerMode = static_cast<DWORD>(-30);
inline constexpr DWORD kLanvioErrorNotHolder = static_cast<DWORD>(-32);

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// The bus driver's I/O controls (device type 0x22, buffered, any access).
inline constexpr DWORD IOCTL_GET_BUS_LIST = 0x222000;
inline constexpr DWORD IOCTL_BUILD_TCP_BUS = 0x222010;
inline constexpr DWORD IOCTL_ABORT = 0x222018;
inline constexpr DWORD IOCTL_SEND_UDP_PACKET = 0x22201C;
inline constexpr DWORD IOCTL_GET_VERSION = 0x222020;
inline constexpr DWORD IOCTL_DELETE_WAN_SERVER = 0x222030;
inline constexpr DWORD IOCTL_GET_DEVICE_LIST = 0x222044;
inline constexpr DWORD IOCTL_CLAIM_DEVICE = 0x222048;
inline constexpr DWORD IOCTL_RELEASE_DEVICE = 0x22204C;
inline constexpr DWORD IOCTL_GET_TCP_BUS_VERSION = 0x22205C;
inline constexpr DWORD IOCTL_LOCK_DEVICE = 0x222060;
inline constexpr DWORD IOCTL_UNLOCK_DEVICE = 0x222064;
inline constexpr DWORD IOCTL_REQUEST_DEVICE = 0x222068;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize = 0;
    GUID InterfaceClassGuid{};
    DWORD Flags = 0;
    std::uintptr_t Reserved = 0;
};

// The size field must be 5 (the size of its fixed part); the path holds at most 255 characters.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize = 0;
    std::array<char, 256> DevicePath{};
};

// An overlapped operation: the driver completes it by filling Internal (the error, 0 on success) and
// InternalHigh (the byte count), then setting hEvent.
struct OVERLAPPED {
    std::uintptr_t Internal = 0;
    std::uintptr_t InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    runtime::Event* hEvent = nullptr;
};

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, void* parentWindow, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo, const GUID* interfaceGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
// With `detail` null: fails with ERROR_INSUFFICIENT_BUFFER and gives the size needed.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void* deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
// Closing a handle with a read pending cancels the read.
BOOL CloseHandle(HANDLE handle);

// Buffered I/O control: the input is taken before the output is written, so both may be the same buffer.
// Without an OVERLAPPED it returns when the driver has answered.
BOOL DeviceIoControl(HANDLE device, DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                     DWORD* returned, OVERLAPPED* overlapped);
// On a handle opened for overlapped I/O: TRUE when the read completed at once, else FALSE with
// ERROR_IO_PENDING while the buffer stays the driver's until the read completes or is cancelled.
BOOL ReadFile(HANDLE device, std::span<BYTE> buffer, DWORD* read, OVERLAPPED* overlapped);
// With `wait`: waits on the operation's event; a runtime thread asked to terminate or pause is woken and gets
// ERROR_IO_INCOMPLETE with the read still pending.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
// Cancels the calling program's pending reads on the handle: they complete with ERROR_OPERATION_ABORTED
// before this returns, so their buffers are free again.
BOOL CancelIo(HANDLE device);

// The debugger output channel: one trace line.
void OutputDebugStringA(const char* text);

}  // namespace win
