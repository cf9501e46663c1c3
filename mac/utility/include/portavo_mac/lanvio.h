#pragma once
// The Mac utility's road to the driver: plain functions over one connection to the driver's user client
// (kudsquillon in its kernel host, reached through the IOKit client calls), and the record stores that the
// rest of the utility reads: ServerRecords, DeviceRecords and RequestRecords. Functions answer 1 for success
// and 0 for failure (LanvioConnectDevice also -1 when the server's storage is in Server mode); list reads
// answer a count; none throws.
//
// The stores are guarded by one records lock. No function holds it across a call into the driver, a sleep, a
// program run or a wait for the main thread: readers take a snapshot, blocking work runs outside, changes are
// swapped in under the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appkit/dictionary.h"
#include "iokit/IOKitLib.h"

using Record = appkit::DictionaryRef;

// --- connection state
inline constexpr const char* kDriverClassName = "qn_uds_lanvio_controller";
extern std::atomic<io_connect_t> dataPort;
extern std::atomic<bool> LanvioInitOK;
// Why LanvioInit could not open the driver's connection: kIOReturnBusy when kudsquillon-host serves as many
// connections as it takes; kIOReturnSuccess when it opened (or LanvioInit has not run).
extern std::atomic<kern_return_t> LanvioOpenResult;
extern std::atomic<bool> ignoreEvent;
// The driver's version as "%d.%d"; empty until LanvioInit read it.
std::string DriverVersion();

// This Mac's host name, cut at its first '.': the identity the driver reports as a device's holder. Set by
// the program entry before any thread starts.
extern std::string HostName;
// This Mac's IPv4 address text, "0.0.0.0" while it has none. Replaced whole under a lock.
std::string MacIPAddress();
void SetMacIPAddress(std::string address);

// --- the records and their lock
std::recursive_mutex& RecordsLock();
extern std::vector<Record> ServerRecords;
extern std::vector<Record> DeviceRecords;
extern std::vector<Record> RequestRecords;

// The asking side of a request to use a device (one request at a time).
struct RequestedDevice {
    std::string serverIP;
    std::int64_t devNo = -1;
    std::string type;
    std::string owner;
};
RequestedDevice Requested();
void SetRequested(RequestedDevice requested);
// The requester address text of the last incoming cancellation.
std::string RemoteIP();

// Sort orders of the stores.
void SortServerRecords(std::vector<Record>& records);
void SortDeviceRecords(std::vector<Record>& records);

// --- what the driver client needs of the rest of the utility
struct LanvioHooks {
    // The localized text of a key (ServerStatus1 ...).
    std::function<std::string(std::string_view)> text;
    // The user's scanner marks: {Vid, Pid} pairs in the device record's form. Read once per device-list read.
    std::function<std::vector<std::pair<std::string, std::string>>()> scannerIds;
    // The auto-connect fields of a device ({PrinterID, ScannerID, ScannerType}), empty texts when it has no
    // record; the hook updates the auto-connect record itself.
    std::function<std::vector<std::string>(const std::string& serverMac, const std::string& serverIP,
                                           const appkit::Dictionary& device)>
        autoConnect;
    // The eject-failure question for a device record: true keeps the device. Asked on the main thread.
    std::function<bool(const Record&)> keepAfterEjectFailure;
    // The alert on a change of this Mac's address to none.
    std::function<void()> noNetworkAlert;
};
LanvioHooks& Hooks();

// --- the functions
int LanvioInit();
int LanvioRelease();
int LanvioBuildBus(std::uint32_t serverIpv4);
int LanvioGetBusList();
// Appends the devices of one server. With `replace`, the server's old records are swapped for the new ones in
// one step under the records lock (dropped when the read fails), so no reader sees the server without them.
int LanvioGetDeviceList(const std::string& serverIP, const std::string& serverName,
                        const std::string& serverMac, bool replace = false);
int LanvioConnectDevice(std::uint32_t serverIpv4, std::uint32_t devNo);
int LanvioDisconnectDevice(std::uint32_t serverIpv4, std::uint32_t devNo);
int LanvioLockDevice(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t seconds,
                     std::uint32_t lockType);
int LanvioUnlockDevice(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t seconds,
                       std::uint32_t lockType);
int LanvioRequestToUseDevice(std::uint32_t serverIpv4, std::uint32_t devNo);
int LanvioRejectRequestToUse(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t requesterIpv4);
int LanvioCancelRequestToUse(std::uint32_t serverIpv4, std::uint32_t devNo);
// The event code of the next driver event; for code 1 `serverIP` names the server.
int LanvioGetEvent(std::string& serverIP);
// Drops the device records of `serverIP` (all when empty); with `disconnect`, releases this Mac's devices
// first (disks ejected, the user asked when one will not unmount).
void DelDeviceFromView(const std::string& serverIP, bool disconnect);

// --- helpers
// The value inet_addr gives for a dotted address; 0xffffffff for a text that is not one.
std::uint32_t Ipv4Of(std::string_view text);
std::string Ipv4Text(std::uint32_t ipv4);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool IsOwn(const appkit::Dictionary& device);
// The device text of a row: `showStr` before the first occurrence of `marker` (all of it without one).
std::string TextBefore(const std::string& showStr, std::string_view marker);

// The records made from the driver's output (exposed for tests).
Record MakeServerRecord(std::uint32_t ipv4, std::uint32_t location, std::uint32_t networkType,
                        std::string_view name, std::string_view model, const std::uint8_t (&mac)[6],
                        std::string_view firmware);

// The auto-connect fields of `device` ({PrinterID, ScannerID, ScannerType}) from the first of `records` made
// for the same server MAC, Vid, Pid and Sno (compared exactly); empty texts without one. That record learns
// the server's address (ServerIP) and its list text (StrForList). The caller holds the records' own lock.
std::vector<std::string> AutoConnectFieldsOf(std::vector<Record>& records, const std::string& serverMac,
                                             const std::string& serverIP, const appkit::Dictionary& device);

// Makes every output device of the system named `product` the default output in turn (the last in the
// system's order stays); answers how many matched. The driver gives a USB audio device of a server the name
// "product@server address" ("Net Audio@..." without a product), so with `serverIP` that name matches too.
int MakeDefaultOutput(const std::string& product, const std::string& serverIP = {});

// Requests whose device this Mac no longer holds are dropped (no reject: the device is not ours to refuse).
// Answers whether the first (shown) request was among them.
bool DropRequestsNotHeld(const std::string& serverIP);

// A fresh state for tests that run several lives in one process.
void ResetLanvioState();
