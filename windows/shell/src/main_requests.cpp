// Requests for a device between computers. The asker sends a request through the server, shows its wait
// window and polls the tree every 2 s until the device is free, then claims and locks it. The holder queues
// incoming requests in RequestList and shows the oldest in its answer window. One timer serves both sides;
// its interval is the mode of its next tick.
#include <string>

#include "core/lang_strings.h"
#include "link/uds_function.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "shell/forms.h"
#include "shell/main_form.h"
#include "shell/win_main.h"

// Ticks of the current wait; together with RequestServerIP and RequestDevNo, which
// Action_RequestExecute sets before it enables the timer, it is the only state the poll carries
// from tick to tick. Because both sides share Timer_Request, each SetInterval replaces the pending
// mode, so a rejection or an incoming request that is deferred to the timer ends a poll that is
// running. Incoming requests live only in RequestList, in RequestColumn order, and
// ShowRequestOfLastItem copies the last item into the answer window whenever it needs showing.
std::int32_t RequestPollCount = 0;

namespace {

// Timer intervals in milliseconds that double as modes: 1 shows the answer window at once, 1000
// shows a rejection after a second, and 2000 polls every 2 s.
constexpr std::uint32_t kShowRecvMode = 1;
constexpr std::uint32_t kRejectedMode = 1000;
constexpr std::uint32_t kPollMode = 2000;
// 50 polls at 2 s, about 100 s, in which the server or device is not found end the wait.
constexpr std::int32_t kDisappearedTicks = 50;

// RequestList's sub-items of an item, in order.
enum RequestColumn { kRequesterIP = 0, kServerText = 1, kDeviceText = 2, kServerIP = 3, kDevNo = 4 };

// Gives empty text for a column the item lacks instead of indexing past its sub-items.
std::string Column(const vcl::TListItem& item, RequestColumn column) {
    return column < item.SubItems.Count() ? item.SubItems[column] : std::string();
}

}  // namespace

// When the class reads as UNKNOWN the text is only manufacturer and product, as "M - P"; otherwise
// the class leads, as "C - M - P".
std::string RequestDeviceText(const DeviceData& device) {
    if (UpperText(device.devClass) == "UNKNOWN") {
        return device.manufacturer + " - " + device.product;
    }
    return device.devClass + " - " + device.manufacturer + " - " + device.product;
}

// Returns the first top-level server with this IP; that handle can itself be INVALID_HANDLE_VALUE
// when the server has no open bus.
win::HANDLE TMainFm::BusHandleOfServer(const std::string& serverIP) const {
    for (const auto* node : UDSTreeView->TopLevel()) {
        const ServerData* data = ServerOf(node);
        if (data != nullptr && data->serverIP == serverIP) {
            return data->tcpBusHandle;
        }
    }
    return win::INVALID_HANDLE_VALUE;
}

void TMainFm::Action_RequestExecute(vcl::TObject*) {
    vcl::TTreeNode* node = UDSTreeView->Selected();
    const DeviceData* device = DeviceOf(node);
    // Only a device node whose parent is a server with an open bus can be requested; anything else
    // returns with the button unchanged.
    const ServerData* server = device != nullptr ? ServerOf(node->Parent()) : nullptr;
    if (server == nullptr || server->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    // The button stays disabled after a successful send and is re-enabled only when the send
    // fails.
    SBtn_Request->SetEnabled(false);
    // The send may run nested events that replace the records: what is needed afterwards is copied first.
    const std::string owner = device->owner;
    const std::string serverText = server->displayText;
    const std::string deviceText = RequestDeviceText(*device);
    const std::string serverIP = server->serverIP;
    const std::string devNo = device->devNo;
    if (!RequestDevice(server->tcpBusHandle, devNo, protocol::REQUEST_REQUEST, "")) {
        SBtn_Request->SetEnabled(true);
        return;
    }
    RequestDlg->SetRequestInfo(owner, serverText, deviceText);
    // The wait window starts in state 0; the timer later moves it to 1 after a claim or to 2 after
    // a rejection.
    RequestDlg->SetRequestState(0);
    RequestDlg->Show();
    // The device is remembered by server IP and number, not by node, because PollRequestedDevice
    // searches the tree again on each tick.
    RequestServerIP = serverIP;
    RequestDevNo = devNo;
    // Each request counts its own poll ticks: one that follows a rejection must not give up at its first
    // miss because the count of the one before it ran on.
    RequestPollCount = 0;
    Timer_Request->SetInterval(kPollMode);
    Timer_Request->SetEnabled(true);
}

void TMainFm::Timer_RequestTimer(vcl::TObject*) {
    if (bClosing != 0) {
        return;
    }
    // Show and reject modes fire once and stop the timer; the poll mode keeps ticking until
    // PollRequestedDevice stops it, and any other interval does nothing and leaves the timer
    // running.
    switch (Timer_Request->Interval()) {
        case kShowRecvMode:
            Timer_Request->SetEnabled(false);
            RequestRecvDlg->Show();
            return;
        case kRejectedMode:
            Timer_Request->SetEnabled(false);
            if (RequestDlg->Visible()) {
                RequestDlg->SetRequestState(2);
            }
            return;
        case kPollMode:
            PollRequestedDevice();
            return;
        default:
            return;
    }
}

void TMainFm::PollRequestedDevice() {
    // Counted on every tick, but the count only ends the wait while the device is missing, so a
    // device that stays owned is polled with no limit.
    ++RequestPollCount;
    bool found = false;
    bool free = false;
    win::HANDLE bus = win::INVALID_HANDLE_VALUE;
    std::string devClass;
    {
        UDSTreeView->SetEnabled(false);
        for (const auto* node : UDSTreeView->TopLevel()) {
            const ServerData* server = ServerOf(node);
            // A matching device that still has an owner sets found but not free, and the search
            // goes on to later servers with the same IP.
            if (server == nullptr || server->serverIP != RequestServerIP ||
                server->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
                continue;
            }
            for (int i = 0; i < node->Count(); ++i) {
                const DeviceData* device = DeviceOf(node->Item(i));
                if (device == nullptr || device->devNo != RequestDevNo) {
                    continue;
                }
                found = true;
                if (device->owner.empty()) {
                    free = true;
                    bus = server->tcpBusHandle;
                    devClass = device->devClass;
                    break;
                }
            }
            if (free) {
                break;
            }
        }
        UDSTreeView->SetEnabled(true);
    }
    // The wait window is left as it is when the timer stops for a missing device.
    if (!found) {
        DebugPrint("Line %d Server or device disappear \n", __LINE__);
        if (RequestPollCount >= kDisappearedTicks) {
            RequestPollCount = 0;
            Timer_Request->SetEnabled(false);
        }
        return;
    }
    if (!free) {
        return;
    }
    DebugPrint("Line %d Device is no owner now\n", __LINE__);
    // A failed claim stops polling and shows a message; the wait window keeps its state 0.
    if (!ClaimDevice(bus, RequestDevNo)) {
        RequestPollCount = 0;
        Timer_Request->SetEnabled(false);
        vcl::Application->MessageBox(LangStrings[LangNo("Device connection failed !")], AppTitle.Get(),
                                     vcl::MB_OK);
        return;
    }
    // Mass storage is locked for 259200 s, which is three days, and other classes for 3600 s, one
    // hour; DeviceCommandsFor offers Request only for a device with lock type 2.
    const int seconds = UpperText(devClass) == "MASS STORAGE" ? 259200 : 3600;
    LockDevice(bus, RequestDevNo, 2, seconds);
    RequestPollCount = 0;
    Timer_Request->SetEnabled(false);
    if (RequestDlg->Visible()) {
        RequestDlg->SetRequestState(1);
    }
}

void TMainFm::ShowRequestOfLastItem(bool showNow) {
    // The last item is the oldest pending request; a null item leaves the window unchanged.
    const vcl::TListItem* item = RequestList->Item(RequestList->Count() - 1);
    if (item == nullptr) {
        return;
    }
    RequestRecvDlg->SetRequestInfo(item->Caption + " (" + Column(*item, kRequesterIP) + ")",
                                   Column(*item, kServerText), Column(*item, kDeviceText));
    // The bus is looked up by server IP when the window is filled, so it is INVALID_HANDLE_VALUE
    // if that server has since left the tree.
    RequestRecvDlg->BusHandle = BusHandleOfServer(Column(*item, kServerIP));
    RequestRecvDlg->DeviceNumber = Column(*item, kDevNo);
    RequestRecvDlg->RequesterIP = Column(*item, kRequesterIP);
    // Shown at once, or deferred to the timer's next tick in kShowRecvMode, as RequestToUseArrived
    // asks for.
    if (showNow) {
        RequestRecvDlg->Show();
        return;
    }
    Timer_Request->SetInterval(kShowRecvMode);
    Timer_Request->SetEnabled(true);
}

void TMainFm::RequestToUseArrived(int command, const std::string& devNo, const std::string& serverIP,
                                  const std::string& otherIP, const std::string& hostName) {
    std::string serverText;
    std::string deviceText;
    bool found = false;
    for (const auto* node : UDSTreeView->TopLevel()) {
        const ServerData* server = ServerOf(node);
        if (server == nullptr || server->serverIP != serverIP ||
            server->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
            continue;
        }
        for (int i = 0; i < node->Count() && !found; ++i) {
            const DeviceData* device = DeviceOf(node->Item(i));
            if (device == nullptr || device->devNo != devNo) {
                continue;
            }
            // An extended request matches any owner of the device; a plain one matches only a
            // device that this computer holds.
            if (command == protocol::REQUEST_REQUEST_EXT ||
                (command == protocol::REQUEST_REQUEST && device->owner == ComputerName)) {
                serverText = server->displayText;
                deviceText = RequestDeviceText(*device);
                found = true;
            }
        }
        if (found) {
            break;
        }
    }

    switch (command) {
        case protocol::REQUEST_REQUEST:
        case protocol::REQUEST_REQUEST_EXT: {
            DebugPrint("REQUEST_REQUEST\n");
            // A request for a device not found this way, including a plain one for a device this
            // computer does not hold, is dropped.
            if (!found) {
                return;
            }
            // New requests go on top; the window shows the last item, the oldest one pending.
            vcl::TListItem* item = RequestList->Insert(0);
            item->Caption = hostName;
            // Sub-items go in RequestColumn order, on which Column and ShowRequestOfLastItem
            // depend.
            item->SubItems.Add(otherIP);
            item->SubItems.Add(serverText);
            item->SubItems.Add(deviceText);
            item->SubItems.Add(serverIP);
            item->SubItems.Add(devNo);
            // A visible answer window keeps its request; the new one waits in the list.
            if (!RequestRecvDlg->Visible()) {
                ShowRequestOfLastItem(false);
            }
            return;
        }
        case protocol::REQUEST_REJECT:
            // The rejection replaces any running poll, so the wait ends when it is shown.
            Timer_Request->SetInterval(kRejectedMode);
            Timer_Request->SetEnabled(true);
            return;
        case protocol::REQUEST_CANCEL:
        case protocol::REQUEST_CANCEL_EXT: {
            DebugPrint("REQUEST_CANCEL\n");
            bool deleted = false;
            bool deletedShown = false;
            // Removes only the first item from this requester IP.
            for (int i = 0; i < RequestList->Count(); ++i) {
                if (Column(*RequestList->Item(i), kRequesterIP) == otherIP) {
                    deletedShown = i == RequestList->Count() - 1;
                    RequestList->Delete(i);
                    deleted = true;
                    break;
                }
            }
            // A removed request that was not on show needs nothing more; when the shown one was
            // removed, or none matched, the window is closed and the next oldest is shown.
            if (deleted && !deletedShown) {
                return;
            }
            if (RequestRecvDlg->Visible()) {
                RequestRecvDlg->ClosedByButton = true;
                RequestRecvDlg->Close();
            }
            if (RequestList->Count() > 0) {
                ShowRequestOfLastItem(true);
            }
            return;
        }
        default:
            return;
    }
}
