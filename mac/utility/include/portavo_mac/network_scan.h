#pragma once
// Scanning through the system's image capture program: the device is connected to this Mac (when another
// computer does not hold it) and locked, the program started, and a watcher thread gives the device back once
// the program has ended: its disk (a multifunction device's card reader) unmounted first, then unlocked and
// disconnected. A disk that will not unmount keeps the device, after the user's answer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portavo_mac/lanvio.h"

class AppController;

// What a scan does to a device and its disk; the driver client and EjectDisk by default.
struct ScanDeviceCalls {
    std::function<int(std::uint32_t, std::uint32_t)> connect = LanvioConnectDevice;
    std::function<int(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> lock = LanvioLockDevice;
    std::function<int(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> unlock =
        LanvioUnlockDevice;
    std::function<int(std::uint32_t, std::uint32_t)> disconnect = LanvioDisconnectDevice;
    std::function<int(const std::string&, const std::string&, const std::string&)> ejectDisk;
};

class NetworkScan {
  public:
    explicit NetworkScan(AppController& app, ScanDeviceCalls calls = {});
    ~NetworkScan();
    NetworkScan(const NetworkScan&) = delete;
    NetworkScan& operator=(const NetworkScan&) = delete;

    void MvNetworkScan();
    // The first device record with these four keys, or none.
    Record CheckDevice(const std::string& serverMac, const std::string& vid, const std::string& pid,
                       const std::string& sno);
    // The image capture program's bundle identifier.
    std::string ImageCaptureIdentifier() const;
    // Watchers still waiting for the program to end.
    std::size_t RunningWatchers();

  private:
    class Watcher;
    void ICAThreadStart(Watcher& self, const appkit::Dictionary& scanned);
    void Alert(const char* key);

    AppController& app_;
    ScanDeviceCalls calls_;
    std::mutex mu_;
    Record DeviceRecord;
    std::vector<std::unique_ptr<Watcher>> watchers_;
};
