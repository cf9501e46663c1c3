/*
 * Runs a scan on the device picked in the server view: it connects the device when another host
 * owns it, locks it, launches Image Capture and starts a Watcher thread that waits for Image
 * Capture to quit before handing the device back. The Watcher carries its own copy of the scanned
 * record and runs ICAThreadStart on its thread. Device records are read under the recursive
 * records lock, while the watcher list and DeviceRecord are guarded by mu_. The destructor takes
 * the watchers out under mu_ and terminates them after releasing it.
 */
#include "portavo_mac/network_scan.h"

#include <algorithm>

#include "appkit/main_queue.h"
#include "appkit/workspace.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/eject_disk.h"
#include "runtime/clock.h"
#include "runtime/thread.h"
#include "runtime/trace.h"

namespace {

constexpr std::uint32_t kLockSeconds = 1200;
constexpr std::uint32_t kLockType = 1;
// The watcher checks once per second whether Image Capture still runs, so the device is handed
// back about one second after Image Capture quits.
constexpr std::uint32_t kLookMs = 1000;

}  // namespace

// A thread that only forwards to its owner's ICAThreadStart with its own copy of the scanned
// record, so later changes to the device list do not alter what it releases. owner_ is a
// reference, so the NetworkScan must outlive every watcher.
class NetworkScan::Watcher : public runtime::Thread {
  public:
    Watcher(NetworkScan& owner, appkit::Dictionary scanned) : owner_(owner), scanned_(std::move(scanned)) {}

  protected:
    void Execute() override { owner_.ICAThreadStart(*this, scanned_); }

  private:
    NetworkScan& owner_;
    appkit::Dictionary scanned_;
};

// Only ejectDisk gets a fallback; the other calls are used as given.
NetworkScan::NetworkScan(AppController& app, ScanDeviceCalls calls) : app_(app), calls_(std::move(calls)) {
    if (!calls_.ejectDisk) {
        calls_.ejectDisk = EjectDisk;
    }
}

NetworkScan::~NetworkScan() {
    std::vector<std::unique_ptr<Watcher>> watchers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping under mu_ and terminating outside it leaves mu_ free for a watcher that still
        // locks it to set DeviceRecord while being stopped.
        watchers.swap(watchers_);
    }
    for (auto& w : watchers) {
        w->Terminate();
    }
    watchers.clear();
}

std::string NetworkScan::ImageCaptureIdentifier() const {
    // The same identifier is used both to launch the app and to find it among running
    // applications, so both places follow OS106 alike.
    return app_.OS106 ? "com.apple.Image_Capture" : "com.apple.ImageCaptureApp";
}

// Linear search for the record matching all four keys, or null when none matches. The lock is
// recursive, so a caller already holding it can call this.
Record NetworkScan::CheckDevice(const std::string& serverMac, const std::string& vid, const std::string& pid,
                                const std::string& sno) {
    std::lock_guard<std::recursive_mutex> lock(RecordsLock());
    for (const Record& d : DeviceRecords) {
        if (d->Text("ServerMac") == serverMac && d->Text("Vid") == vid && d->Text("Pid") == pid &&
            d->Text("Sno") == sno) {
            return d;
        }
    }
    return nullptr;
}

// Finished watchers stay in the list until the next scan prunes them, so only started, unfinished
// ones are counted.
std::size_t NetworkScan::RunningWatchers() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        watchers_.begin(), watchers_.end(), [](const auto& w) { return w->Started() && !w->Finished(); }));
}

void NetworkScan::Alert(const char* key) {
    appkit::NSRunAlertPanel(app_.UtilityName, app_.Text(key), app_.Text("OKBtnStr"));
}

void NetworkScan::MvNetworkScan() {
    const auto& tree = *app_.MvServerView;
    // No selected row, or a row with no item, ends the scan without a message.
    const Record item = tree.itemAtRow(tree.selectedRow());
    if (!item) {
        return;
    }
    const Record found =
        CheckDevice(item->Text("ServerMac"), item->Text("Vid"), item->Text("Pid"), item->Text("Sno"));
    if (!found) {
        return;
    }
    appkit::Dictionary scanned;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        // The record is copied under the records lock, so the watcher and DeviceRecord get a
        // snapshot that later list updates leave unchanged.
        scanned = *found;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        DeviceRecord = std::make_shared<appkit::Dictionary>(scanned);
    }
    const auto devNo = static_cast<std::uint32_t>(scanned.Number("DevNo"));
    const std::uint32_t ip = Ipv4Of(scanned.Text("ServerIP"));
    // A device this host owns needs no connect. Otherwise 1 is success, -1 selects the second
    // failure message and any other result the general one.
    if (scanned.Text("Owner") != HostName) {
        switch (calls_.connect(ip, devNo)) {
            case 1:
                ::DebugLog("[Lanvio] Connect Device 2");
                break;
            case -1:
                Alert("ConnectFailedStr2");
                return;
            default:
                Alert("ConnectFailedStr");
                return;
        }
    }
    // Only a result of 1 counts as locked; anything else alerts and stops before Image Capture is
    // launched, so no watcher runs for an unlocked device.
    if (calls_.lock(ip, devNo, kLockSeconds, kLockType) != 1) {
        Alert("ConnectFailedStr");
        return;
    }
    ::DebugLog("[Lanvio] Lock Device 2");
    ::DebugLog("--------Call Image Capture--------");
    // Whether it started is not examined: a program that never runs is seen gone at the watcher's first look.
    appkit::NSWorkspace::sharedWorkspace().launchApplication(ImageCaptureIdentifier());
    // The reference is taken before the thread is moved into watchers_, so Start can be called
    // after mu_ is released.
    auto watcher = runtime::MakeThread<Watcher>(*this, scanned);
    Watcher& w = *watcher;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Pruning finished watchers on each scan keeps the list from growing with threads that
        // have ended.
        std::erase_if(watchers_, [](const auto& old) { return old->Finished(); });
        watchers_.push_back(std::move(watcher));
    }
    w.Start();
}

void NetworkScan::ICAThreadStart(Watcher& self, const appkit::Dictionary& scanned) {
    ::DebugLog("ICAThreadStart Start");
    const std::string id = ImageCaptureIdentifier();
    for (;;) {
        runtime::Sleep(kLookMs);
        // Termination is checked after every sleep, so stopping a watcher takes at most about one
        // kLookMs.
        if (self.Terminated()) {
            return;  // the utility quits: the device stays as it is
        }
        const auto running = appkit::NSWorkspace::sharedWorkspace().runningApplications();
        if (std::find(running.begin(), running.end(), id) == running.end()) {
            break;
        }
    }
    const std::string serverIP = scanned.Text("ServerIP");
    const auto devNo = static_cast<std::uint32_t>(scanned.Number("DevNo"));
    // The record is looked up again because its owner may have changed while Image Capture ran; a
    // device no longer listed is left alone.
    const Record fresh =
        CheckDevice(scanned.Text("ServerMac"), scanned.Text("Vid"), scanned.Text("Pid"), scanned.Text("Sno"));
    if (!fresh) {
        return;
    }
    std::string owner;
    std::string type;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        owner = fresh->Text("Owner");
        type = fresh->Text("Type");
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        DeviceRecord = std::make_shared<appkit::Dictionary>(*fresh);
    }
    // Only a device this host still owns is released; one now held by another host is not touched.
    if (owner != HostName) {
        return;
    }
    // A device with a disk (a card reader) gives its disk up first; one that will not unmount keeps the
    // device when the user says so.
    if (EqualsIgnoringCase(type, "MFP") || EqualsIgnoringCase(type, "MASS STORAGE")) {
        if (calls_.ejectDisk(scanned.Text("Vid"), scanned.Text("Pid"), scanned.Text("Sno")) == -1) {
            ::DebugLog("[Lanvio] EjectDisk Failed!");
            bool keep = true;
            // The question is asked on the main thread and this thread waits for the answer. If
            // that call returns false, keep stays true and the device is held.
            if (!appkit::PerformOnMainAndWait([&] { keep = app_.KeepAfterEjectFailure(fresh); })) {
                keep = true;
            }
            if (keep) {
                return;
            }
        }
    }
    ::DebugLog(calls_.unlock(Ipv4Of(serverIP), devNo, 0, kLockType) == 1 ? "[Lanvio] Unlock Device 2"
                                                                         : "[Lanvio] Unlock Device Failed!");
    // An unlock failure is only logged, but a disconnect failure alerts the user. The alert is
    // posted to the main thread because this runs on the watcher.
    if (calls_.disconnect(Ipv4Of(serverIP), devNo) == 1) {
        ::DebugLog("[Lanvio] Disconnect Device 2");
    } else {
        appkit::PostToMain([this] { Alert("DisconnectFailedStr"); });
    }
    ::DebugLog("ICAThreadStart End");
}
