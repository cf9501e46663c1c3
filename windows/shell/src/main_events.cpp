// The driver's events on the main window: device-list and server-list changes rebuild the tree, an address
// change reopens the sockets and searches again, a lost server is kept from having its bus built again, and
// requests for a device go to the request exchange. The first-search timer turns the spinner in the title
// until the server-list changes have settled.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "core/lang_strings.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/uds_function.h"
#include "protocol/discovery.h"
#include "protocol/lanvio_records.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "search_paused.h"
#include "sharing/sharing_services.h"
#include "shell/main_form.h"

namespace {

constexpr std::uint64_t kSearchSettledSeconds = 2;

std::string Dotted(const protocol::Ipv4Octets& ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string EventName(std::uint8_t kind) {
    switch (kind) {
        case protocol::UPDATE_DEVICE_LIST:
            return "UPDATE_DEVICE_LIST";
        case protocol::UPDATE_BUS_LIST:
            return "UPDATE_BUS_LIST";
        case protocol::UPDATE_IP:
            return "UPDATE_IP";
        case protocol::OP_UBUS_REQUEST_TO_USE_DEVICE:
            return "OP_UBUS_REQUEST_TO_USE_DEVICE";
        case protocol::OP_UBUS_ERROR_CODE_EVENT:
            return "OP_UBUS_ERROR_CODE_EVENT";
        default:
            return "kind " + std::to_string(kind);
    }
}

bool HandledKind(std::uint8_t kind) {
    return (kind >= 1 && kind <= 6) || kind == 8 || kind == 9;
}

// Disables a control for a scope and enables it on every way out.
class DisabledFor {
  public:
    explicit DisabledFor(vcl::TControl& control) : control_(control) { control_.SetEnabled(false); }
    ~DisabledFor() { control_.SetEnabled(true); }
    DisabledFor(const DisabledFor&) = delete;
    DisabledFor& operator=(const DisabledFor&) = delete;

  private:
    vcl::TControl& control_;
};

}  // namespace

void TMainFm::GetReadInfo(std::span<const std::uint8_t> buffer, int length) {
    if (bClosing != 0 || length <= 0 || buffer.empty()) {
        return;
    }
    const auto record = buffer.first(std::min(buffer.size(), static_cast<std::size_t>(length)));
    const std::uint8_t kind = record[0];
    if (!HandledKind(kind)) {
        return;
    }
    if (kind != protocol::OP_UBUS_AUDIO_DATA) {
        DebugLog("GetReadInfo() : ---> " + EventName(kind) + " <--- len : " + std::to_string(length));
    }
    try {
        const auto event = protocol::DecodeDriverEvent(record);
        if (!event) {
            return;
        }
        switch (kind) {
            case protocol::UPDATE_DEVICE_LIST:
                DeviceListChanged(Dotted(event->serverIpv4));
                break;
            case protocol::UPDATE_BUS_LIST:
                ServerListChanged();
                break;
            case protocol::UPDATE_IP:
                AddressChanged();
                break;
            case protocol::OP_UBUS_REQUEST_TO_USE_DEVICE: {
                if (event->command < 1 || event->command > 5) {
                    return;
                }
                const std::string devNo = std::to_string(static_cast<int>(event->devNo));
                const std::string serverIP = Dotted(event->serverIpv4);
                const std::string otherIP = Dotted(event->otherIpv4);
                DebugLog("Request To Connect!!! RemoteIP : " + otherIP + " RemoteHostName : =\"" +
                         event->otherHostName + "\" Command : " + std::to_string(event->command));
                DebugLog("Request To Connect!!! ServerIP : " + serverIP + " DeviceNo : " + devNo);
                RequestToUseArrived(event->command, devNo, serverIP, otherIP, event->otherHostName);
                break;
            }
            case protocol::OP_UBUS_ERROR_CODE_EVENT:
                if (event->subCode == protocol::kErrorConnectionLost) {
                    ServerConnectionLost(Dotted(event->serverIpv4));
                }
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        DebugPrint("GetReadInfo() : %s", e.what());
    }
}

void TMainFm::DeviceListChanged(const std::string& serverIP) {
    if (bIgnoreDeviceEvent != 0) {
        DebugPrint("bIgnoreDeviceEvent");
        return;
    }
    for (auto* node : UDSTreeView->TopLevel()) {
        const ServerData* data = ServerOf(node);
        if (data == nullptr || data->serverIP != serverIP) {
            continue;
        }
        if (data->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
            DebugPrint("tcpBusHd = INVALID_HANDLE_VALUE");
            return;
        }
        getDevList(node);
        break;
    }

    // The commands offered follow the selection, which the rebuild may have changed under it.
    vcl::TTreeNode* selected = UDSTreeView->Selected();
    if (selected == nullptr) {
        return;
    }
    vcl::TTreeNode* server = selected->Level() == 1 ? selected->Parent() : selected;
    const ServerData* data = ServerOf(server);
    if (data == nullptr || data->location == "0" || data->location == "2" || data->serverIP != serverIP ||
        data->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string busName = data->busName;
    std::optional<std::string> devNo;
    if (const DeviceData* device = DeviceOf(selected)) {
        devNo = device->devNo;
    }
    Action_UDSClickExecute(this);
    if (!devNo) {
        return;
    }
    server = FindServerNode(serverIP, busName);
    for (int i = 0; server != nullptr && i < server->Count(); ++i) {
        vcl::TTreeNode* child = server->Item(i);
        const DeviceData* device = DeviceOf(child);
        if (device != nullptr && device->devNo == *devNo) {
            UDSTreeView->SetSelected(child);
            Action_UDSClickExecute(this);
            break;
        }
    }
}

void TMainFm::ServerListChanged() {
    win::OutputDebugStringA("OP_MBUS_UPDATE_BUS_LIST");
    if (bIgnoreBusListEvent != 0) {
        DebugLog("Ignore Event ===> OP_MBUS_UPDATE_BUS_LIST");
        // The bus build that keeps the event out runs inside a rebuild, which reads the list once more when
        // it is through: the driver reports a change only once, and after the first search no timer rebuild
        // would pick it up.
        if (bRefreshRunning) {
            bRefreshAgain = true;
        }
        return;
    }
    LastBusListTime = static_cast<std::int64_t>(runtime::NowMs());
    DisabledFor tree(*UDSTreeView);
    RefreshServerList();
    Action_UDSClickExecute(this);
}

void TMainFm::AddressChanged() {
    DebugPrint("OP_MBUS_UPDATE_IP\r\n");
    // Pausing the search serves the worker threads' calls, so a second address change can arrive inside the
    // first: the first handles it again once it is through, and the sockets are never reopened under it.
    if (bAddressChangeRunning) {
        bAddressChangeAgain = true;
        return;
    }
    ScopedFlag<bool> running(bAddressChangeRunning, true);
    NestedWork work(*this);
    do {
        bAddressChangeAgain = false;
        AddressChangedOnce();
    } while (bAddressChangeAgain && bClosing == 0);
}

void TMainFm::AddressChangedOnce() {
    {
        SearchPaused paused;
        if (bClosing != 0) {
            return;
        }
        if (!OpenBroadcastSockets()) {
            DebugLog("Port : " + std::to_string(protocol::kDiscoveryPort) +
                     " maybe be network is not ready.");
        }
    }
    if (bClosing != 0) {
        return;
    }

    // The selection is remembered by what identifies it, not by its node: the rebuild below may replace it.
    std::string mac;
    std::optional<DeviceData> device;
    if (const vcl::TTreeNode* selected = UDSTreeView->Selected()) {
        if (const DeviceData* d = DeviceOf(selected)) {
            device = *d;
            mac = ServerOf(selected->Parent()) != nullptr ? ServerOf(selected->Parent())->macText : "";
        } else if (const ServerData* s = ServerOf(selected)) {
            mac = s->macText;
        }
    }
    UDSTreeView->ClearSelection();
    {
        DisabledFor tree(*UDSTreeView);
        FindMorvaneSend();
        RefreshServerList();
    }
    if (mac.empty()) {
        return;
    }
    for (auto* node : UDSTreeView->TopLevel()) {
        const ServerData* data = ServerOf(node);
        if (data == nullptr || data->macText != mac) {
            continue;
        }
        if (!device) {
            UDSTreeView->SetSelected(node);
            return;
        }
        for (int i = 0; i < node->Count(); ++i) {
            const DeviceData* d = DeviceOf(node->Item(i));
            if (d != nullptr && d->vid == device->vid && d->pid == device->pid &&
                d->serial == device->serial) {
                UDSTreeView->SetSelected(node->Item(i));
                return;
            }
        }
    }
}

void TMainFm::ServerConnectionLost(const std::string& serverIP) {
    for (auto* node : UDSTreeView->TopLevel()) {
        ServerData* data = ServerOf(node);
        if (data != nullptr && data->serverIP == serverIP) {
            data->busAllowed = -1;
            return;
        }
    }
}

void TMainFm::ServerStarted(in_addr sender) {
    if (bClosing != 0) {
        return;
    }
    protocol::Ipv4Octets octets{};
    std::memcpy(octets.data(), &sender.s_addr, octets.size());
    const std::string serverIP = Dotted(octets);
    const auto servers = UDSTreeView->TopLevel();
    const bool lost = std::any_of(servers.begin(), servers.end(), [&serverIP](const vcl::TTreeNode* node) {
        const ServerData* data = ServerOf(node);
        return data != nullptr && data->serverIP == serverIP && data->busAllowed == -1;
    });
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (!lost || loop == nullptr) {
        return;
    }
    // The search thread waits in this call, and a bus build pumps messages for seconds: the build follows.
    loop->Post([this, serverIP] { BuildBusOfStartedServer(serverIP); });
}

void TMainFm::BuildBusOfStartedServer(const std::string& serverIP) {
    if (bClosing != 0) {
        return;
    }
    for (auto* node : UDSTreeView->TopLevel()) {
        ServerData* data = ServerOf(node);
        if (data == nullptr || data->serverIP != serverIP || data->busAllowed != -1) {
            continue;
        }
        // The lost connection kept the rebuilds from fighting it; a server that has started again has none
        // to fight, and gets one new bus. Its old bus is gone with the connection.
        DebugLog("ServerStarted : " + serverIP + " has started again; its bus may be built once more");
        if (data->tcpBusHandle != win::INVALID_HANDLE_VALUE) {
            win::CloseHandle(data->tcpBusHandle);
            data->tcpBusHandle = win::INVALID_HANDLE_VALUE;
            data->busPath.clear();
        }
        data->busAllowed = 1;
        DisabledFor tree(*UDSTreeView);
        RefreshServerList();
        return;
    }
}

void TMainFm::Timer_MBusUpdateTimer(vcl::TObject* /*Sender*/) {
    const std::uint64_t now = runtime::NowMs();
    const bool quiet = LastBusListTime < 0 ||
                       (now - static_cast<std::uint64_t>(LastBusListTime)) / 1000 > kSearchSettledSeconds;
    ++SearchSpinCount;
    const std::string title = vcl::Application != nullptr ? vcl::Application->Title() : std::string();
    SetCaption(
        title +
        LangStrings[SearchSpinCount % 2 != 0 ? LangNo(" - Searching... \\") : LangNo(" - Searching... /")]);
    if (!quiet) {
        return;
    }
    Timer_MBusUpdate->SetEnabled(false);
    DebugLog("Timer_MBusUpdateTimer() : the server list has settled; the search ends");
    SBtn_FindServer->SetEnabled(true);
    RefreshServerList();
    UDSTreeView->SetEnabled(true);
    SetCaption(title);
    if (!bAutoConnectThreadsStarted) {
        bAutoConnectThreadsStarted = true;
        StartPrintThreads(true, 0);
        StartFaxThreads(true, 0);
    }
}
