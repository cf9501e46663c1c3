// The device commands of the main window: Connect claims the selected device for this computer and locks it,
// Disconnect ejects a disk from this computer first and then unlocks and releases it. The tree changes only
// when the driver reports the server's new device list.
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/lang_strings.h"
#include "link/uds_function.h"
#include "link/usb_eject.h"
#include "runtime/trace.h"
#include "scanning/scan_command.h"
#include "sharing/sharing_services.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"
#include "vcl/desktop_windows.h"
#include "win/processes.h"

namespace {

constexpr int kManualLockType = 2;
constexpr int kManualLockSeconds = 3600;
constexpr int kManualDiskLockSeconds = 259200;
constexpr std::string_view kSegClipProduct = "GV-SC400 SEGCLIP";

template <std::size_t N>
std::string FixedText(const std::array<std::uint8_t, N>& bytes) {
    std::string text;
    for (const auto b : bytes) {
        if (b == 0) {
            break;
        }
        text.push_back(static_cast<char>(b));
    }
    return text;
}

void ShowText(int number) {
    vcl::Application->MessageBox(LangStrings[number], AppTitle.Get(), vcl::MB_OK);
}

// Whether the server's storage access mode decides about disks: servers of configd type 0 or 2, and type 1
// from configd version "1.50" on.
bool StorageModeApplies(const ServerData& server) {
    if (server.configdType == 0 || server.configdType == 2) {
        return true;
    }
    return server.configdType == 1 && ConfigdVersionText(server).compare("1.50") >= 0;
}

// Copies of the selected device's record and its server's, when the device sits on a server whose bus is
// open. Copies: the driver calls that follow may run nested events that replace the records.
struct Selection {
    DeviceData device;
    ServerData server;
};
std::optional<Selection> SelectedDeviceOnBus(vcl::TTreeView& tree) {
    vcl::TTreeNode* node = tree.Selected();
    const DeviceData* device = DeviceOf(node);
    const ServerData* server = device != nullptr ? ServerOf(node->Parent()) : nullptr;
    if (server == nullptr || server->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    return Selection{*device, *server};
}

// The bound Windows printer of a printer or multifunction device is put online when the device comes here and
// paused (its jobs wait) when it goes.
void FollowBoundPrinter(const ServerData& server, const DeviceData& device, int pauseFlag) {
    const std::string upper = UpperText(device.devClass);
    if ((upper != "PRINTER" && upper != "MFP") || ACPrinterList.empty()) {
        return;
    }
    std::string printerName;
    if (FindAutoConnectEntry(server.macText, device.devKey, ACPrinterList, printerName) < 0) {
        return;
    }
    SetBoundPrinterOnline(printerName, pauseFlag);
}

// The driver calls of a device command, with device events kept out meanwhile. `calls` answers false on a
// failure: the button comes back and the failure's text shows once the events are on again. An exception ends
// the command quietly, with the button back.
void RunDeviceCalls(std::uint8_t& ignoreDeviceEvent, vcl::TSpeedButton& button, int failText,
                    std::string_view command, const std::function<bool()>& calls) {
    bool failed = false;
    try {
        ScopedFlag<std::uint8_t> ignore(ignoreDeviceEvent, 1);
        failed = !calls();
    } catch (const std::exception& e) {
        DebugLog(std::string(command) + " : " + e.what());
        button.SetEnabled(true);
        return;
    }
    if (failed) {
        button.SetEnabled(true);
        ShowText(failText);
    }
}

}  // namespace

std::string FirmwareText(const ServerData& data) {
    return FixedText(data.firmwareVersion);
}

std::string ConfigdVersionText(const ServerData& data) {
    return FixedText(data.configdVersion);
}

void TMainFm::Action_ConnectExecute(vcl::TObject*) {
    const std::optional<Selection> selection = SelectedDeviceOnBus(*UDSTreeView);
    if (!selection) {
        return;
    }
    const DeviceData& device = selection->device;
    const ServerData& server = selection->server;
    SBtn_Connect->SetEnabled(false);
    const bool disk = UpperText(device.devClass) == "MASS STORAGE";
    if (StorageModeApplies(server) && disk && server.storageMode == 0) {
        ShowText(
            LangNo("Can not connect because the storage access mode is currently in Server mode, not "
                   "Lanvio mode."));
        SBtn_Connect->SetEnabled(true);
        return;
    }
    RunDeviceCalls(bIgnoreDeviceEvent, *SBtn_Connect, LangNo("Device connection failed !"),
                   "Action_ConnectExecute", [&] {
                       if (!ClaimDevice(server.tcpBusHandle, device.devNo)) {
                           return false;
                       }
                       const int seconds = disk ? kManualDiskLockSeconds : kManualLockSeconds;
                       DebugLog(">>> Manual Connect device ok !");
                       DebugLog(">>> Lock Timeout : " + std::to_string(seconds));
                       // A failed lock leaves the claim in force; nothing is rolled back.
                       if (!LockDevice(server.tcpBusHandle, device.devNo, kManualLockType, seconds)) {
                           return false;
                       }
                       FollowBoundPrinter(server, device, 0);
                       return true;
                   });
}

void TMainFm::Action_DisconnectExecute(vcl::TObject*) {
    const std::optional<Selection> selection = SelectedDeviceOnBus(*UDSTreeView);
    if (!selection) {
        return;
    }
    const DeviceData& device = selection->device;
    const ServerData& server = selection->server;
    SBtn_Disconnect->SetEnabled(false);
    const bool segClip = device.product == kSegClipProduct;
    // The device's companion program ends with it; nothing else depends on whether it did.
    if (segClip) {
        if (const vcl::HWND window = vcl::FindWindowA(nullptr, "SEG CLIP"); window != 0) {
            vcl::DWORD processId = 0;
            vcl::GetWindowThreadProcessId(window, &processId);
            if (const win::HANDLE process = win::OpenProcess(win::PROCESS_TERMINATE, win::FALSE, processId);
                process != 0) {
                win::TerminateProcess(process, 4);
                win::CloseHandle(process);
                DebugLog("SEG CLIP ended");
            }
        }
    }
    if (UpperText(device.devClass) == "MASS STORAGE" && !segClip) {
        const auto vid = static_cast<std::uint32_t>(std::strtoul(device.vid.c_str(), nullptr, 16));
        const auto pid = static_cast<std::uint32_t>(std::strtoul(device.pid.c_str(), nullptr, 16));
        const int ejected = ejectDevice(vid, pid, device.serial);
        if (ejected != 0 && ejected != -2) {
            ShowText(
                LangNo("The USB Mass Storage Device cannot be stopped right now. Please try to disconnect it "
                       "later."));
            SBtn_Disconnect->SetEnabled(true);
            return;
        }
    }
    RunDeviceCalls(bIgnoreDeviceEvent, *SBtn_Disconnect, LangNo("Device disconnect failed !"),
                   "Action_DisconnectExecute", [&] {
                       if (!UnlockDevice(server.tcpBusHandle, device.devNo, kManualLockType, 0)) {
                           DebugLog("Unlock device failed !");
                       }
                       if (!ReleaseDevice(server.tcpBusHandle, device.devNo)) {
                           return false;
                       }
                       DebugLog(">>> Manual Disconnect device ok !");
                       FollowBoundPrinter(server, device, 1);
                       return true;
                   });
}

void TMainFm::Action_AConnectScanExecute(vcl::TObject*) {
    RunNetworkScanner(*UDSTreeView, SBtn_AConnectScan, ComputerName, ExeFolder);
}
