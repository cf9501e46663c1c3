// Connect and Disconnect of the selected device, and the question asked when a disk will not unmount.

#include "appkit/foundation.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/eject_disk.h"
#include "runtime/trace.h"

namespace {

// The same lock type is passed when locking on connect and unlocking on disconnect, so both calls
// name the same lock.
constexpr std::uint32_t kHandLockType = 2;

// Mass storage devices are locked for 259200 seconds, three days; every other type for 3600
// seconds, one hour.
std::uint32_t LockSecondsFor(const std::string& type) {
    return EqualsIgnoringCase(type, "MASS STORAGE") ? 259200 : 3600;
}

}  // namespace

// Acts only on items below the tree's top level. A device this user already owns with a nonzero
// LockType is only logged. The toolbar switches to the connected state only when both the connect
// and the lock return 1; a connect result of -1 gets its own message, and any other result gets
// the general failure message.
void AppController::MvDeviceConnect() {
    const Record device = SelectedItem();
    if (!device || MvServerView->levelForItem(device) < 1) {
        return;
    }
    const std::string ip = device->Text("ServerIP");
    const std::string type = device->Text("Type");
    const auto devNo = static_cast<std::uint32_t>(device->Number("DevNo"));
    if (IsOwn(*device) && device->Number("LockType") != 0) {
        ::DebugPrint("Connect device(%s DevNo %u) but owner(%s) is self!", ip.c_str(), devNo,
                     device->Text("Owner").c_str());
        return;
    }
    switch (LanvioConnectDevice(Ipv4Of(ip), devNo)) {
        case 1:
            ::DebugLog("[Lanvio] Connect Device 1");
            if (LanvioLockDevice(Ipv4Of(ip), devNo, LockSecondsFor(type), kHandLockType) == 1) {
                ::DebugLog("[Lanvio] [MvConnect] Lock Device 1");
                toolbarState.connectToolItem = false;
                toolbarState.disconnectToolItem = true;
                toolbarState.requestToolItem = false;
                UpdateWindow();
            } else {
                appkit::NSRunAlertPanel(UtilityName, Text("ConnectFailedStr"), Text("OKBtnStr"));
            }
            break;
        case -1:
            appkit::NSRunAlertPanel(UtilityName, Text("ConnectFailedStr2"), Text("OKBtnStr"));
            break;
        default:
            appkit::NSRunAlertPanel(UtilityName, Text("ConnectFailedStr"), Text("OKBtnStr"));
            break;
    }
}

// Only a device this user owns is disconnected. The unlock result is only logged, and the
// disconnect goes ahead either way. connectToolItem and disconnectToolItem flip back, while
// requestToolItem is left as it is.
void AppController::MvDeviceDisconnect() {
    const Record device = SelectedItem();
    if (!device || MvServerView->levelForItem(device) < 1) {
        return;
    }
    const std::string ip = device->Text("ServerIP");
    const auto devNo = static_cast<std::uint32_t>(device->Number("DevNo"));
    if (!IsOwn(*device)) {
        ::DebugPrint("Disconnect device(%s DevNo %u) but owner(%s) is not self!", ip.c_str(), devNo,
                     device->Text("Owner").c_str());
        return;
    }
    const std::string type = device->Text("Type");
    // Disk-bearing types are ejected first; when the eject fails, the user decides whether the
    // disconnect goes on.
    if (EqualsIgnoringCase(type, "MASS STORAGE") || EqualsIgnoringCase(type, "MFP")) {
        if (EjectDisk(device->Text("Vid"), device->Text("Pid"), device->Text("Sno")) == -1) {
            ::DebugLog("[Lanvio] EjectDisk Failed!");
            if (KeepAfterEjectFailure(device)) {
                return;
            }
        }
    }
    ::DebugLog(LanvioUnlockDevice(Ipv4Of(ip), devNo, 0, kHandLockType) == 1
                   ? "[Lanvio] Unlock Device 1"
                   : "[Lanvio] Unlock Device Failed!");
    if (LanvioDisconnectDevice(Ipv4Of(ip), devNo) == 1) {
        ::DebugLog("[Lanvio] Disconnect Device 1 001");
        toolbarState.connectToolItem = true;
        toolbarState.disconnectToolItem = false;
        UpdateWindow();
    } else {
        appkit::NSRunAlertPanel(UtilityName, Text("DisconnectFailedStr"), Text("OKBtnStr"));
    }
}

// Returns true when the user keeps the default Cancel button. The disk name is the part of ShowStr
// after the first '-' up to the next '[': "1-USB Disk [x]" gives "USB Disk ". With no '-' the
// message gets an empty name.
bool AppController::KeepAfterEjectFailure(const Record& device) {
    const std::string show = device->Text("ShowStr");
    std::string text;
    if (const auto dash = show.find('-'); dash != std::string::npos) {
        text = show.substr(dash + 1);
        text = text.substr(0, text.find('['));
    }
    const std::string message = appkit::FormatObjects(Text("EjectDiskFailedStr"), {text});
    return appkit::NSRunAlertPanel(UtilityName, message, Text("CancelBtnStr"), Text("DisconnectBtnStr")) ==
           appkit::NSAlertDefaultReturn;
}
