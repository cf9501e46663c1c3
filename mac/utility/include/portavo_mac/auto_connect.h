#pragma once
// Auto-connect: a USB printer on a server bound to one of this Mac's print queues. For each binding an
// auto-print thread looks at the queue every 2 seconds; while the queue prints it connects the printer to
// this Mac and locks it (1200 s, lock type 1); once the queue is idle again it unlocks it (the printer stays
// connected). The bindings live in the utility's preferences domain under "Auto-Connect Device".
//
// A binding names its device by the server's MAC, the vendor and product IDs and the serial number: the
// device is looked for on that server only, so two identical printers on two servers each keep their own
// binding.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "portavo_mac/lanvio.h"
#include "portavo_mac/print_system.h"

// The bindings in the preferences. Every read-modify-write holds one process-wide lock and replaces the
// domain's file in one step; readers never write.
std::vector<Record> ReadAutoConnectDevices(const std::string& domain);
bool ChangeAutoConnectDevices(const std::string& domain,
                              const std::function<bool(std::vector<Record>&)>& change);
// Removing a device's binding from the stored list: the list itself may be missing (nothing was ever stored,
// or another program took it away), or hold no entry for the device, which is not the same thing.
enum class StoredRemoval { NoList, NotListed, Removed, NotWritten };
StoredRemoval RemoveAutoConnectDevice(const std::string& domain, const appkit::Dictionary& device);
// The text a record list is kept as, and back (exposed for tests).
std::string EncodeRecordList(const std::vector<Record>& records);
std::vector<Record> DecodeRecordList(const std::string& text);
// The scanner marks of the preferences ("ScannerId": a list of records with `Vid` and `Pid`, as the device
// records write them), which the device-list refresh reads; the utility never writes them.
std::vector<std::pair<std::string, std::string>> ReadScannerIds(const std::string& domain);
// The text the marks are kept as (for whoever writes them: the user, a tool, a test).
std::string EncodeScannerIds(const std::vector<std::pair<std::string, std::string>>& ids);
bool ScannerIdListed(const std::vector<std::pair<std::string, std::string>>& ids, const std::string& vid,
                     const std::string& pid);
// Whether the marks of the utility's own domain list this vendor and product ID (exact texts).
bool GetScannerId(const std::string& vid, const std::string& pid);
inline constexpr const char* kPreferencesDomain = "com.quillon.portavo";

// Whether two records name the same device (server MAC, vendor, product, serial).
bool SameDevice(const appkit::Dictionary& a, const appkit::Dictionary& b);

// What the auto-print threads do to a device; the driver client by default.
struct AutoConnectDeviceCalls {
    std::function<int(std::uint32_t, std::uint32_t)> connect = LanvioConnectDevice;
    std::function<int(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> lock = LanvioLockDevice;
    std::function<int(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> unlock =
        LanvioUnlockDevice;
};

class AutoConnectController {
  public:
    // The records live in `records` under `apMutex` (the list sheet reads them there).
    AutoConnectController(std::vector<Record>& records, std::mutex& apMutex,
                          std::unique_ptr<PrintSystem> printSystem, AutoConnectDeviceCalls calls = {});
    ~AutoConnectController();
    AutoConnectController(const AutoConnectController&) = delete;
    AutoConnectController& operator=(const AutoConnectController&) = delete;

    void initAndAutoPrint(const std::string& domain);
    void GetAutoConnectDeviceFromPList(std::vector<Record>& into);
    void AutoPrintThreadStartEx(const Record& record);
    // Returns once the thread of the record naming the same device has ended (at once without one).
    void AutoPrintThreadStopEx(const appkit::Dictionary& device);
    void AutoPrintThreadStopAllEx();
    void GetPrinterList(std::vector<Record>& into);
    // 0 idle, 1 processing, 2 stopped, 3 another state, 4 unreadable, -1 no such queue.
    int CheckPrinterState(const std::string& printerId);
    // The device number, 1002 without a server of that MAC, 1003 without such a device on it.
    int CheckDeviceStatus(const std::string& serverMac, const std::string& vid, const std::string& pid,
                          const std::string& sno, std::string& serverIP, std::string& owner);

    // The auto-connect fields the device-list refresh shows for a device ({PrinterID, ScannerID,
    // ScannerType}); the matching record takes the device's current address.
    std::vector<std::string> FieldsFor(const std::string& serverIP, const appkit::Dictionary& device);

    const std::string& PListPath() const { return _PListPath; }
    // Auto-print threads still running.
    std::size_t RunningThreads();

  private:
    class AutoPrintThread;
    void AutoPrintThreadStart(AutoPrintThread& self, const Record& record);
    void StartThread(const Record& record);

    std::string _PListPath;
    std::mutex Mutex;
    std::mutex& APMutex;
    std::vector<Record>& AutoConnectRecords;
    std::unique_ptr<PrintSystem> printSystem_;
    AutoConnectDeviceCalls calls_;
    std::mutex threadsMu_;
    std::map<const appkit::Dictionary*, std::unique_ptr<AutoPrintThread>> threads_;
};
