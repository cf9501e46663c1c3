#pragma once
// portavo's interface to the Lanvio bus driver: finding and opening the master bus and a server's TCP bus,
// and one plain function per I/O control. Failures are results and traces; nothing throws.

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/lanvio_records.h"
#include "win/driver_io.h"

// The master bus of this computer; -1 while the driver is absent.
extern std::atomic<win::HANDLE> masterBusHandle;

inline constexpr int kBusListSlots = 64;
inline constexpr std::string_view kServerModeText = "The mode is currently in Server mode, not Lanvio mode.";

// How ClaimDevice shows its Server-mode message (the main window puts up its message box here; without one
// the message is only traced). Any thread may call it.
using BusMessageBox = std::function<void(std::string_view text)>;
void SetBusMessageBox(BusMessageBox show);

// Finds and opens the master bus; writes `handle` only when an interface was found.
void GetMasterBus(win::HANDLE& handle);
// The device path of the server's TCP bus (always 86 characters for a dotted IPv4 text).
std::string TcpBusPath(const std::string& serverIP);
int GetTcpBus(const std::string& serverIP, win::HANDLE& handle, std::string& path);
// The number of servers (0 when the list counts none), or -1. Fills entries 0..count-1 of the arrays.
int GetBusList(win::HANDLE handle, std::string (&ipTexts)[kBusListSlots], std::string (&names)[kBusListSlots],
               std::string (&locations)[kBusListSlots]);
bool IOCTL_BUILD_TCP_BUS(win::HANDLE handle, const std::string& serverIP);
// `sender` is the datagram's source address (network order); at most 2040 bytes are handed over.
bool BusUdpExchange(win::HANDLE handle, in_addr sender, std::span<const std::uint8_t> datagram);
void GetDriverVersion(win::HANDLE handle, std::string& version, std::string& versionText);
// Retries while the driver is not ready, at most kTcpBusVersionTries times, 100 ms apart.
inline constexpr int kTcpBusVersionTries = 50;
void GetTcpBusVersion(win::HANDLE handle, std::string& version, std::string& thirdNumber);
bool ClaimDevice(win::HANDLE tcpBusHandle, const std::string& devNo);
bool ReleaseDevice(win::HANDLE tcpBusHandle, const std::string& devNo);
bool LockDevice(win::HANDLE tcpBusHandle, const std::string& devNo, int lockType, int seconds);
bool UnlockDevice(win::HANDLE tcpBusHandle, const std::string& devNo, int lockType, int seconds);
// False, and nothing sent, when `otherIP` is neither empty nor a dotted IPv4 address.
bool RequestDevice(win::HANDLE tcpBusHandle, const std::string& devNo, int command,
                   const std::string& otherIP);
void Abort(win::HANDLE handle);

// The device list of a TCP bus as the driver returns it, decoded within the bytes returned; none when the
// call fails.
std::optional<protocol::DeviceListDecode> ReadDeviceList(win::HANDLE tcpBusHandle);
