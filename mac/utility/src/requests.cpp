// Both ends of a request to use a device: the asking side (the request sheet and the request thread) and the
// holding side (the incoming-request sheet), with the steps the driver event thread hands to the main thread.

#include <algorithm>

#include "appkit/foundation.h"
#include "appkit/main_queue.h"
#include "controller_threads.h"
#include "portavo_mac/app_controller.h"
#include "portavo_mac/eject_disk.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

namespace {

// The lock type used when a device is handed over by request. It is a separate constant from the
// one the scan uses.
constexpr std::uint32_t kHandLockType = 2;

// The device record a request points to: found by server and device number, held by this Mac. Caller holds
// the records lock.
Record DeviceOfRequest(const Record& request) {
    const std::string server = request->Text("ServerIP");
    const std::int64_t devNo = request->Number("DevNo");
    // A request whose server and device number match no device record gets null, and callers then
    // skip the server calls for it.
    const auto it = std::find_if(DeviceRecords.begin(), DeviceRecords.end(), [&](const Record& d) {
        return d->Text("ServerIP") == server && d->Number("DevNo") == devNo;
    });
    return it == DeviceRecords.end() ? nullptr : *it;
}

}  // namespace

// --- the asking side

void AppController::MvRequestToUse() {
    const Record device = SelectedItem();
    // Only rows at level 1 or deeper are acted on; a level-0 row and an item not shown (level -1)
    // are ignored.
    if (!device || MvServerView->levelForItem(device) < 1) {
        return;
    }
    RequestedDevice requested;
    requested.owner = device->Text("Owner");
    requested.serverIP = device->Text("ServerIP");
    requested.type = device->Text("Type");
    requested.devNo = device->Number("DevNo");
    const std::string serverText = device->Text("ServerName") + " - " + requested.serverIP;
    const std::string deviceText = TextBefore(device->Text("ShowStr"), "[");
    // The requested device is stored before the request is sent, so the request thread and
    // MvRequestCancel read the same server and device number.
    SetRequested(requested);
    // Any result but 1 ends here with no thread started and no sheet shown.
    if (LanvioRequestToUseDevice(Ipv4Of(requested.serverIP), static_cast<std::uint32_t>(requested.devNo)) !=
        1) {
        return;
    }
    requestThread.reset();  // a previous request's thread has been told to end by its sheet
    requestThread = runtime::MakeThread<RequestThread>(*this);
    requestThread->Start();
    ReqUserTextField->setStringValue(requested.owner);
    ReqServerTextField->setStringValue(serverText);
    ReqDeviceTextField->setStringValue(deviceText);
    ReqMsgTextField->setStringValue(Text("RequestStr1"));
    ReqMsg2TextField->setStringValue(Text("RequestStr2"));
    MvRequestBtn->setTitle(Text("CancelBtnStr"));
    appkit::NSApplication::shared().beginSheet(*MvRequestWindow, *MvWindow);
}

void AppController::RequestToUseThreadStart() {
    for (;;) {
        // Polls once per second until Requested().owner reads empty, checking DoTerminate after
        // each sleep, so a cancel stops the thread within about a second. An owner that is already
        // empty skips the wait.
        if (Requested().owner.empty()) {
            break;
        }
        runtime::Sleep(1000);
        if (DoTerminate()) {
            ::DebugLog("RequestToUseThread End");
            return;
        }
    }
    // A further two-second wait before connecting. A termination during it still ends the thread
    // without connecting.
    runtime::Sleep(2000);
    if (DoTerminate()) {
        ::DebugLog("RequestToUseThread End");
        return;
    }
    // Requested is read again after the waits, so it reflects any change made meanwhile.
    const RequestedDevice requested = Requested();
    const std::uint32_t ip = Ipv4Of(requested.serverIP);
    const auto devNo = static_cast<std::uint32_t>(requested.devNo);
    bool granted = false;
    // Any nonzero connect result is taken as connected, whereas the lock below needs exactly 1.
    if (LanvioConnectDevice(ip, devNo) != 0) {
        ::DebugLog("[Lanvio] Connect Device (Request)");
        // The toolbar state and the outline view are changed on the main thread, and this thread
        // waits for that to finish before locking.
        appkit::PerformOnMainAndWait([this] {
            toolbarState.connectToolItem = toolbarState.disconnectToolItem = toolbarState.requestToolItem =
                false;
            MvServerView->deselectAll();
            MvServerView->drawRows();
            UpdateWindow();
        });
        // Mass storage is locked for 259200 seconds (72 hours), and every other type for 3600 (one
        // hour).
        const std::uint32_t seconds = EqualsIgnoringCase(requested.type, "MASS STORAGE") ? 259200 : 3600;
        granted = LanvioLockDevice(ip, devNo, seconds, kHandLockType) == 1;
        if (granted) {
            ::DebugLog("[Lanvio] Lock Device 3");
        }
    }
    // A failed connect and a failed lock end in the same alert, and the sheet keeps its Cancel
    // button.
    appkit::PerformOnMainAndWait([this, granted] {
        if (granted) {
            ReqMsgTextField->setStringValue(Text("RequestStr5"));
            ReqMsg2TextField->setStringValue(Text("RequestStr3"));
            MvRequestBtn->setTitle(Text("CloseBtnStr"));
        } else {
            appkit::NSRunAlertPanel(UtilityName, Text("ConnectFailedStr"), Text("OKBtnStr"));
        }
    });
    ::DebugLog("RequestToUseThread End");
}

// After a refusal the button reads OK, so a later MvRequestCancel skips the cancel call to the
// server.
void AppController::RefusedStep() {
    ReqMsgTextField->setStringValue(Text("RequestStr5"));
    ReqMsg2TextField->setStringValue(Text("RequestStr4"));
    MvRequestBtn->setTitle(Text("OKBtnStr"));
}

void AppController::MvRequestCancel() {
    if (requestThread) {
        requestThread->Terminate();
    }
    // The cancel call goes out only while the button still reads Cancel, that is, before a grant
    // or refusal has retitled it.
    if (MvRequestBtn->title() == Text("CancelBtnStr")) {
        const RequestedDevice requested = Requested();
        LanvioCancelRequestToUse(Ipv4Of(requested.serverIP), static_cast<std::uint32_t>(requested.devNo));
    }
    MvServerView->deselectAll();
    MvServerView->drawRows();
    appkit::NSApplication::shared().endSheet(*MvRequestWindow);
    MvRequestWindow->close();
    // The thread ends within its next second; joined here so that no request thread outlives its sheet.
    requestThread.reset();
}

// --- the holding side

void AppController::ShowRequestedSheetFromFirst() {
    Record request;
    Record device;
    {
        // Request and device are taken under the records lock, and the sheet's fields are set
        // after it is released.
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        if (RequestRecords.empty()) {
            return;
        }
        request = RequestRecords.front();
        device = DeviceOfRequest(request);
    }
    ReqedUserTextField->setStringValue(request->Text("remoteHostname"));
    // With no matching device, the server and device fields keep whatever text they last had.
    if (device) {
        ReqedServerTextField->setStringValue(device->Text("ServerName") + " - " + device->Text("ServerIP"));
        ReqedDeviceTextField->setStringValue(TextBefore(device->Text("ShowStr"), Text("ForRange")));
    }
    appkit::NSApplication::shared().beginSheet(*MvRequestedWindow, *MvWindow);
}

void AppController::CloseRequestedSheet() {
    appkit::NSApplication::shared().endSheet(*MvRequestedWindow);
    MvRequestedWindow->close();
}

void AppController::IncomingRequestStep() {
    bool one = false;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        // Only the first waiting request opens the sheet. Later ones queue in RequestRecords and
        // are answered together by Accept or Reject.
        one = RequestRecords.size() == 1;
    }
    if (one) {
        ShowRequestedSheetFromFirst();
    }
}

void AppController::CancelledStep() {
    const std::string remote = RemoteIP();
    bool firstRemoved = false;
    bool noneThere = false;
    // Removes the request from RemoteIP(). The sheet is closed only when the removed request was
    // the first (the one shown) or the list was already empty, and it reopens for the next if any
    // remain. Example: with requests from A then B, B cancelling leaves A's sheet open; A
    // cancelling closes it and reopens it for B.
    bool remain = false;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        noneThere = RequestRecords.empty();
        const auto it = std::find_if(RequestRecords.begin(), RequestRecords.end(),
                                     [&](const Record& r) { return r->Text("remoteIP") == remote; });
        if (it != RequestRecords.end()) {
            firstRemoved = it == RequestRecords.begin();
            RequestRecords.erase(it);
        }
        remain = !RequestRecords.empty();
    }
    if (firstRemoved || noneThere) {
        CloseRequestedSheet();
        if (remain) {
            ShowRequestedSheetFromFirst();
        }
    }
}

void AppController::MvRequestedReject() {
    // The list is emptied under the lock first, and the reject calls are made outside it.
    std::vector<std::pair<Record, Record>> refused;  // request, device
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        for (const Record& request : RequestRecords) {
            refused.emplace_back(request, DeviceOfRequest(request));
        }
        RequestRecords.clear();
    }
    for (const auto& [request, device] : refused) {
        if (device) {
            // A request whose device is no longer listed is dropped without a reject.
            LanvioRejectRequestToUse(Ipv4Of(device->Text("ServerIP")),
                                     static_cast<std::uint32_t>(device->Number("DevNo")),
                                     Ipv4Of(request->Text("remoteIP")));
        }
    }
    CloseRequestedSheet();
}

void AppController::MvRequestedAccept() {
    Record first;
    Record device;
    std::vector<std::pair<Record, Record>> refused;
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        if (RequestRecords.empty()) {
            CloseRequestedSheet();
            return;
        }
        first = RequestRecords.front();
        device = DeviceOfRequest(first);
        for (std::size_t i = 1; i < RequestRecords.size(); ++i) {
            refused.emplace_back(RequestRecords[i], DeviceOfRequest(RequestRecords[i]));
        }
        // Only the first request is kept while the device is handed over; every other request is
        // rejected below.
        RequestRecords.resize(1);
    }
    for (const auto& [request, other] : refused) {
        if (other) {
            LanvioRejectRequestToUse(Ipv4Of(other->Text("ServerIP")),
                                     static_cast<std::uint32_t>(other->Number("DevNo")),
                                     Ipv4Of(request->Text("remoteIP")));
        }
    }
    if (device) {
        const std::string type = device->Text("Type");
        const std::uint32_t ip = Ipv4Of(device->Text("ServerIP"));
        const auto devNo = static_cast<std::uint32_t>(device->Number("DevNo"));
        // For types other than mass storage and MFP, unlock and disconnect failures are only
        // logged. For disk devices the disk is ejected first, and unlock or disconnect failures
        // alert the user.
        if (!EqualsIgnoringCase(type, "MASS STORAGE") && !EqualsIgnoringCase(type, "MFP")) {
            ::DebugLog(LanvioUnlockDevice(ip, devNo, 0, kHandLockType) == 1 ? "[Lanvio] Unlock Device"
                                                                            : "LanvioUnlockDevice Fail.");
            ::DebugLog(LanvioDisconnectDevice(ip, devNo) == 1 ? "[Lanvio] Disconnect Device"
                                                              : "LanvioDisconnectDevice Fail.");
        } else if (EjectDisk(device->Text("Vid"), device->Text("Pid"), device->Text("Sno")) == -1 &&
                   KeepAfterEjectFailure(device)) {
            // The holder keeps its disk: the asker is told so instead of being left waiting.
            LanvioRejectRequestToUse(ip, devNo, Ipv4Of(first->Text("remoteIP")));
        } else {
            // Ejecting failed and the user gave the disk up, or ejecting succeeded; either way the
            // device is released.
            if (LanvioUnlockDevice(ip, devNo, 0, kHandLockType) == 1) {
                ::DebugLog("[Lanvio] Unlock Device");
            } else {
                appkit::NSRunAlertPanel(UtilityName, Text("DisconnectFailedStr"), Text("OKBtnStr"));
            }
            if (LanvioDisconnectDevice(ip, devNo) == 1) {
                ::DebugLog("[Lanvio] Disconnect Device");
            } else {
                appkit::NSRunAlertPanel(UtilityName, Text("DisconnectFailedStr"), Text("OKBtnStr"));
            }
        }
    }
    toolbarState.connectToolItem = toolbarState.disconnectToolItem = toolbarState.requestToolItem = false;
    MvServerView->deselectAll();
    MvServerView->drawRows();
    {
        std::lock_guard<std::recursive_mutex> lock(RecordsLock());
        // The request is erased by value because the list may have changed while the server calls
        // ran without the lock. If first is already gone, the list is left as it is.
        std::erase(RequestRecords, first);
    }
    CloseRequestedSheet();
    UpdateWindow();
}
