/*
 * Wraps the device-control calls made on two kinds of driver handle: the master bus, found by
 * enumerating present interfaces of its class, and a TCP bus per server, opened by a path built
 * from the server's address. Each wrapper fills a fixed buffer, passes it to DeviceIoControl as
 * both input and output, and decodes the reply through the protocol helpers. Device numbers travel
 * as one byte, and addresses as four octets in dotted order. A message-box callback is shared
 * under a mutex and is shown only when a claim fails with the server-mode error.
 */
#include "link/uds_function.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/clock.h"
#include "runtime/trace.h"
#include "win/registry_store.h"

using namespace win;

// Holds INVALID_HANDLE_VALUE until a caller stores an opened handle; being atomic, it can be read
// and replaced from different threads.
std::atomic<HANDLE> masterBusHandle{INVALID_HANDLE_VALUE};

namespace {

std::mutex g_boxMutex;
BusMessageBox g_box;

protocol::Ipv4Octets OctetsOfText(const std::string& ip) {
    const in_addr_t a = inet_addr(ip.c_str());
    protocol::Ipv4Octets o{};
    std::memcpy(o.data(), &a, 4);
    return o;
}

// The low byte of the decimal device-number text.
std::uint8_t DevNoByte(const std::string& devNo) {
    // For example "7" gives 7, "300" gives 44 (300 mod 256), and text atol cannot read gives 0.
    return static_cast<std::uint8_t>(std::atol(devNo.c_str()));
}

// Reads bytes 4 to 6 as signed numbers: bytes 2, 1, 7 give "2.1.7", or "2.7" with skipMiddle; 0xFF
// prints as -1.
std::string VersionOf(std::span<const std::uint8_t> buffer, bool skipMiddle) {
    const int a = static_cast<std::int8_t>(buffer[4]);
    const int b = static_cast<std::int8_t>(buffer[5]);
    const int c = static_cast<std::int8_t>(buffer[6]);
    return skipMiddle ? std::to_string(a) + "." + std::to_string(c)
                      : std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Callers pass one buffer as both in and out, so the driver's reply lands in it; name only labels
// the log line.
bool DeviceCall(const char* name, HANDLE handle, DWORD code, std::span<const BYTE> in, std::span<BYTE> out) {
    DWORD n = 0;
    const BOOL result = DeviceIoControl(handle, code, in, out, &n, nullptr);
    char line[160];
    std::snprintf(line, sizeof line, "\n%s() : _tcpBusHandle = %08X result(%d) nBytes(%d)\n", name,
                  static_cast<unsigned>(handle), result, static_cast<int>(n));
    DebugLog(line);
    return result != FALSE;
}

}  // namespace

void SetBusMessageBox(BusMessageBox show) {
    std::lock_guard lock(g_boxMutex);
    g_box = std::move(show);
}

// Tries interface indexes 0 to 63 and takes the first whose detail can be read, then opens it for
// overlapped read and write. handle is assigned only by CreateFileA, so it keeps the caller's
// value when nothing is found and becomes INVALID_HANDLE_VALUE when opening fails; the device-info
// set is destroyed on every later path.
void GetMasterBus(HANDLE& handle) {
    const HDEVINFO set = SetupDiGetClassDevsA(&GUID_MASTER_BUS_INTERFACE, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    char line[160];
    if (set == INVALID_HANDLE_VALUE) {
        std::snprintf(line, sizeof line, "GetMasterBus() : Fail to get hardwareDeviceInfo err = %08X\n",
                      GetLastError());
        DebugLog(line);
        return;
    }
    std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A> detail;
    for (DWORD index = 0; index < 64 && !detail; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        // Any other enumeration error skips just this index, while ERROR_NO_MORE_ITEMS ends the
        // search.
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_MASTER_BUS_INTERFACE, index, &data)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) {
                DebugLog("GetMasterBus() : SetupDiEnumDeviceInterfaces failed : No More Items !\n");
                SetupDiDestroyDeviceInfoList(set);
                return;
            }
            DebugLog(
                "GetMasterBus() : SetupDiEnumDeviceInterfaces failed : Failed but might have more items ? "
                "\n");
            continue;
        }
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        auto candidate = std::make_unique<SP_DEVICE_INTERFACE_DETAIL_DATA_A>();
        candidate->cbSize = 5;
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, candidate.get(), sizeof *candidate, &required,
                                             nullptr)) {
            detail = std::move(candidate);
        } else {
            std::snprintf(line, sizeof line,
                          "GetMasterBus() : SetupDiGetDeviceInterfaceDetail failed err = %08X\n",
                          GetLastError());
            DebugLog(line);
        }
    }
    if (!detail) {
        SetupDiDestroyDeviceInfoList(set);
        return;
    }
    const std::string path(detail->DevicePath.data());
    DebugLog("GetMasterBus() : funcClassDeviceData->DevicePath : " + path);
    handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        DebugLog("GetMasterBus() : Fail to CreateFile : " + std::to_string(error) +
                 (error == ERROR_FILE_NOT_FOUND ? " : ERROR_FILE_NOT_FOUND" : ""));
    }
    SetupDiDestroyDeviceInfoList(set);
}

std::string TcpBusPath(const std::string& serverIP) {
    const in_addr_t a = inet_addr(serverIP.c_str());
    std::uint32_t value = 0;
    std::memcpy(&value, &a, 4);  // printed as the little-endian integer it is in memory
    const GUID& g = GUID_TCP_BUS_INTERFACE;
    char path[128];
    std::snprintf(
        path, sizeof path,
        "\\\\.\\usb#vid_1597&pid_1001&rev_0000#%08X4e25#{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        static_cast<unsigned>(value), static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0],
        g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return path;
}

// path is set even when opening fails, so callers can log it; returns 1 when opened, 0 otherwise.
int GetTcpBus(const std::string& serverIP, HANDLE& handle, std::string& path) {
    path = TcpBusPath(serverIP);
    handle = CreateFileA(path.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        DebugPrint("GetTcpBus CreateFile Error: %d\n", static_cast<int>(GetLastError()));
        return 0;
    }
    return 1;
}

// Returns -1 on failure, 0 for an empty list, otherwise the count written, each entry's address,
// name and location at the same index of the three arrays.
int GetBusList(HANDLE handle, std::string (&ipTexts)[kBusListSlots], std::string (&names)[kBusListSlots],
               std::string (&locations)[kBusListSlots]) {
    std::array<BYTE, protocol::kBusListBufferSize> buffer{};
    DWORD n = 0;
    BOOL result = FALSE;
    bool ok = false;
    // A try counts only when the call succeeds with a non-zero first word; each failed try waits a
    // second, the last one included.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        buffer.fill(0);
        result = DeviceIoControl(handle, IOCTL_GET_BUS_LIST, buffer, buffer, &n, nullptr);
        ok = result && protocol::GetLE32(buffer, 0) != 0;
        if (!ok) {
            runtime::Sleep(1000);
        }
    }
    if (!ok) {
        DebugPrint("Get Bus List Fail 1 ! %d %02X %d", result,
                   static_cast<int>(static_cast<std::int8_t>(buffer[0])), static_cast<int>(n));
        return -1;
    }
    if (n > protocol::kBusListBufferSize) {
        DebugPrint("Get Bus List Fail 2 ! %d", static_cast<int>(protocol::kBusListBufferSize));
        return -1;
    }
    const auto list = protocol::DecodeBusListReply(std::span<const BYTE>(buffer).first(n));
    if (list.count <= 0) {
        return 0;
    }
    int filled = 0;
    for (const auto& e : list.entries) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", e.ipv4[0], e.ipv4[1], e.ipv4[2], e.ipv4[3]);
        ipTexts[filled] = ip;
        names[filled] = e.name;
        locations[filled] = std::to_string(static_cast<int>(e.location));
        ++filled;
    }
    return filled;
}

// The 64-byte reply is not read; only whether the call succeeded matters.
bool IOCTL_BUILD_TCP_BUS(HANDLE handle, const std::string& serverIP) {
    const auto ip = OctetsOfText(serverIP);
    std::array<BYTE, 64> out{};
    DWORD n = 0;
    if (!DeviceIoControl(handle, win::IOCTL_BUILD_TCP_BUS, ip, out, &n, nullptr)) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "IOCTL_BUILD_TCP_BUS() : Build TCP Bus Fail _mBusHandle = %08X -----------------",
                      static_cast<unsigned>(handle));
        DebugLog(line);
        return false;
    }
    return true;
}

// The packet carries the sender's octets and at most the buffer size less the header of data, so
// longer datagrams are cut; only the encoded bytes are sent, and the reply is not read.
bool BusUdpExchange(HANDLE handle, in_addr sender, std::span<const std::uint8_t> datagram) {
    std::array<BYTE, protocol::kUdpPacketBufferSize> buffer{};
    protocol::Ipv4Octets from{};
    std::memcpy(from.data(), &sender.s_addr, 4);
    const auto length = datagram.size() > buffer.size() - protocol::kUdpPacketHeaderSize
                            ? buffer.size() - protocol::kUdpPacketHeaderSize
                            : datagram.size();
    const std::size_t used = protocol::EncodeUdpPacket(from, datagram.first(length), buffer);
    DWORD n = 0;
    if (!DeviceIoControl(handle, IOCTL_SEND_UDP_PACKET, std::span<const BYTE>(buffer).first(used), buffer, &n,
                         nullptr)) {
        DebugLog("Got UDP Packet Fail !");
        return false;
    }
    return true;
}

// Both strings stay unchanged when the call fails, the first word is zero or the count exceeds the
// buffer.
void GetDriverVersion(HANDLE handle, std::string& version, std::string& versionText) {
    std::array<BYTE, protocol::kDriverSmallBufferSize> buffer{};
    DWORD n = 0;
    if (!DeviceIoControl(handle, IOCTL_GET_VERSION, buffer, buffer, &n, nullptr) ||
        protocol::GetLE32(buffer, 0) == 0 || n > buffer.size()) {
        return;
    }
    version = VersionOf(buffer, false);
    versionText = VersionOf(buffer, true);
}

void GetTcpBusVersion(HANDLE handle, std::string& version, std::string& thirdNumber) {
    std::array<BYTE, protocol::kDriverSmallBufferSize> buffer{};
    DWORD n = 0;
    BOOL result = FALSE;
    // The driver answers "not ready" until its connection to the server stands; a server that never answers
    // must not hold the user-interface thread for ever, so the waiting is bounded.
    for (int attempt = 0; attempt < kTcpBusVersionTries; ++attempt) {
        buffer.fill(0);
        result = DeviceIoControl(handle, IOCTL_GET_TCP_BUS_VERSION, buffer, buffer, &n, nullptr);
        // Only ERROR_NOT_READY is retried, 100 ms apart; success or any other error ends the loop
        // at once.
        if (result || GetLastError() != ERROR_NOT_READY) {
            break;
        }
        runtime::Sleep(100);
    }
    char line[96];
    std::snprintf(line, sizeof line, "result=%d  buffer=%p", result, static_cast<const void*>(buffer.data()));
    OutputDebugStringA(line);
    if (!result || protocol::GetLE32(buffer, 0) == 0) {
        DebugPrint("Get TcpBus Version Fail ! result:%d err:%d\n", result, static_cast<int>(GetLastError()));
        return;
    }
    if (n > buffer.size()) {
        OutputDebugStringA("Get TcpBus Version error1 !");
        return;
    }
    version = VersionOf(buffer, false);
    // Byte 6 alone, signed: the last part of version.
    thirdNumber = std::to_string(static_cast<int>(static_cast<std::int8_t>(buffer[6])));
    OutputDebugStringA(thirdNumber.c_str());
}

bool ClaimDevice(HANDLE tcpBusHandle, const std::string& devNo) {
    std::array<BYTE, 1> buffer{DevNoByte(devNo)};
    const bool ok = DeviceCall("ClaimDevice", tcpBusHandle, IOCTL_CLAIM_DEVICE, buffer, buffer);
    // Only a failed claim's own error counts: after a success the last error may still hold an older call's
    // value.
    if (!ok && GetLastError() == kLanvioErrorServerMode) {
        // The callback is copied under the lock and called after it is released, so a callback
        // that calls SetBusMessageBox cannot deadlock on the mutex.
        BusMessageBox show;
        {
            std::lock_guard lock(g_boxMutex);
            show = g_box;
        }
        DebugLog(std::string(kServerModeText));
        if (show) {
            show(kServerModeText);
        }
    }
    return ok;
}

bool ReleaseDevice(HANDLE tcpBusHandle, const std::string& devNo) {
    std::array<BYTE, 1> buffer{DevNoByte(devNo)};
    const bool ok = DeviceCall("ReleaseDevice", tcpBusHandle, IOCTL_RELEASE_DEVICE, buffer, buffer);
    // A release the driver refuses with kLanvioErrorNotHolder still reports true.
    return ok || GetLastError() == kLanvioErrorNotHolder;
}

bool LockDevice(HANDLE tcpBusHandle, const std::string& devNo, int lockType, int seconds) {
    // seconds is cast to unsigned, so -1 becomes 4294967295, and lockType keeps only its low byte;
    // UnlockDevice sends the same layout.
    auto buffer = protocol::EncodeLockBuffer(
        {DevNoByte(devNo), static_cast<std::uint32_t>(seconds), static_cast<std::uint8_t>(lockType)});
    return DeviceCall("LockDevice", tcpBusHandle, IOCTL_LOCK_DEVICE, buffer, buffer);
}

bool UnlockDevice(HANDLE tcpBusHandle, const std::string& devNo, int lockType, int seconds) {
    auto buffer = protocol::EncodeLockBuffer(
        {DevNoByte(devNo), static_cast<std::uint32_t>(seconds), static_cast<std::uint8_t>(lockType)});
    return DeviceCall("UnlockDevice", tcpBusHandle, IOCTL_UNLOCK_DEVICE, buffer, buffer);
}

bool RequestDevice(HANDLE tcpBusHandle, const std::string& devNo, int command, const std::string& otherIP) {
    protocol::RequestBuffer request;
    request.devNo = DevNoByte(devNo);
    request.command = static_cast<std::uint8_t>(command);
    if (!otherIP.empty()) {
        // A text that is no dotted address would go out as 255.255.255.255 and answer every computer on the
        // server: such a request is not sent.
        in_addr parsed{};
        if (inet_pton(AF_INET, otherIP.c_str(), &parsed) != 1) {
            DebugLog("\nRequestDevice() : refused, the other computer's address is not an IPv4 address\n");
            return false;
        }
        std::memcpy(request.otherIpv4.data(), &parsed.s_addr, 4);
    }
    auto buffer = protocol::EncodeRequestBuffer(request);
    return DeviceCall("RequestDevice", tcpBusHandle, IOCTL_REQUEST_DEVICE, buffer, buffer);
}

// The caller gets no result; the reply is only logged by its byte count.
void Abort(HANDLE handle) {
    std::array<BYTE, protocol::kDriverSmallBufferSize> buffer{};
    DWORD n = 0;
    const BOOL result = DeviceIoControl(handle, IOCTL_ABORT, buffer, buffer, &n, nullptr);
    char line[128];
    std::snprintf(line, sizeof line, "\nAbort() : result(%d) nBytes(%d)\n", result, static_cast<int>(n));
    DebugLog(line);
    if (!result) {
        std::snprintf(line, sizeof line, "Abort() : Fail _mBusHandle = %08X : Buffer = %p\n",
                      static_cast<unsigned>(handle), static_cast<const void*>(buffer.data()));
        DebugLog(line);
    }
}

// nullopt only when the call fails; otherwise the first n bytes are decoded, with n clamped to the
// buffer size.
std::optional<protocol::DeviceListDecode> ReadDeviceList(HANDLE tcpBusHandle) {
    std::vector<BYTE> buffer(protocol::kDeviceListBufferSize, 0);
    DWORD n = 0;
    if (!DeviceIoControl(tcpBusHandle, IOCTL_GET_DEVICE_LIST, buffer, buffer, &n, nullptr)) {
        return std::nullopt;
    }
    return protocol::DecodeDeviceListReply(
        std::span<const BYTE>(buffer).first(std::min<std::size_t>(n, buffer.size())));
}
