// The server and device tree of the main window: the server level follows the driver's server list, each
// server with an open TCP bus lists its devices with their holders.
//
// Every rebuild here pumps messages while it waits (for the server-list lock, between bus-build tries, for a
// server's MAC), so driver events, timers and clicks run inside it. Nothing therefore keeps a node across a
// wait: a server is found again by its name and address, a device by its number, before it is touched.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/lang_strings.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "protocol/lanvio_records.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "sharing/sharing_services.h"
#include "shell/main_form.h"

namespace {

// Up to three BuildTcpBus calls per server per pass; TryBuildTcpBus stops sooner when the node is
// gone, its busAllowed is no longer 1, or the driver refused the build.
constexpr int kBusBuildAttempts = 3;
// Each failed open is followed by ten message-pumping pauses of 100 ms, the last failure too, so a
// bus that never opens holds one build for about 4 × 10 × 100 ms = 4 s of pauses.
constexpr int kTcpBusOpenTries = 4;
constexpr int kTcpBusPauseSteps = 10;
constexpr std::uint32_t kTcpBusPauseStepMs = 100;
// A device list waits for the server's MAC for up to ten pauses of 300 ms. Once the MAC is there,
// later devices pass the wait at once; while it is missing, each device waits about 3 s.
constexpr int kMacWaitPauses = 10;
constexpr std::uint32_t kMacWaitPauseMs = 300;
// Each text taken from the device list is cut to at most 63 characters; shorter texts stay as they
// are.
constexpr std::size_t kDeviceTextChars = 63;

// The location as a number; -1 for a text that is none.
int LocationNumber(const std::string& location) {
    // from_chars must use up the whole text: "3" gives 3, while "3a", "", " 3" (no space is
    // skipped) or a number beyond int's range all give -1.
    int value = -1;
    const auto* end = location.data() + location.size();
    const auto [at, ec] = std::from_chars(location.data(), end, value);
    return ec == std::errc() && at == end ? value : -1;
}

// Each byte is cast to unsigned char before toupper, so bytes above 127 (UTF-8 text) never reach
// it as negative values, which toupper does not accept.
std::string Upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// High byte, then low byte, each as two upper-case hex digits, so 0x1A2B gives "1A2B". The
// eight-byte buffer holds the four digits and the terminator.
std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X", static_cast<unsigned>(value >> 8),
                  static_cast<unsigned>(value & 0xFF));
    return text;
}

std::string DeviceText(const std::string& text) {
    return text.substr(0, kDeviceTextChars);
}

// An exact compare: only "1" and "3" let TryBuildTcpBus build a bus, so "01" or " 3" are skipped.
bool BusLocation(const std::string& location) {
    return location == "1" || location == "3";
}

// Looks the device up in the printer list and in the fax list by the server's MAC text and the
// device key, keeping each index returned.
void BindAutoConnect(const std::string& macText, DeviceData& device) {
    device.acPrinterIndex = FindAutoConnectEntry(macText, device.devKey, ACPrinterList, device.acPrinterName);
    device.acFaxIndex = FindAutoConnectEntry(macText, device.devKey, ACFaxList, device.acFaxName);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Captions, images and the decoded device list

std::string TMainFm::ServerCaption(const ServerData& data) {
    std::string caption = data.busName + " - " + data.serverIP;
    switch (LocationNumber(data.location)) {
        case 3:
            caption += data.wanState == 1 ? " [Online]" : " [Offline]";
            break;
        case 0:
        case 2:
            caption += LangStrings[LangNo(" [Please double-click the server to change the IP address]")];
            break;
        default:
            break;
    }
    return caption;
}

// A class of "unknown", in any letter case, is left out. A holder adds a bracket telling how the
// device was taken: lockType 2 reads as manual, any other value as auto, e.g. "Printer - maker -
// model [ Auto-Connected by <holder> ]", in the current language.
std::string TMainFm::DeviceCaption(const DeviceData& data) {
    std::string caption = Upper(data.devClass) != "UNKNOWN"
                              ? data.devClass + " - " + data.manufacturer + " - " + data.product
                              : data.manufacturer + " - " + data.product;
    if (!data.owner.empty()) {
        const std::string how = data.lockType == 2 ? LangStrings[LangNo("Manually Connected by")]
                                                   : LangStrings[LangNo("Auto-Connected by")];
        caption += " [ " + how + " " + data.owner + " ]";
    }
    return caption;
}

int TMainFm::ServerImageIndex(const std::string& location) {
    return location == "3" ? 9 : 0;
}

// The class is compared without regard to letter case. Printers, MFPs and unknown classes share
// one image, and every class not named here gets the last one.
int TMainFm::DeviceImageIndex(const std::string& devClass) {
    const std::string c = Upper(devClass);
    if (c == "PRINTER" || c == "MFP" || c == "UNKNOWN") {
        return 1;
    }
    if (c == "SCANNER") {
        return 2;
    }
    if (c == "MASS STORAGE") {
        return 3;
    }
    if (c == "AUDIO") {
        return 4;
    }
    if (c == "HID") {
        return 5;
    }
    return 6;
}

// Each decoded entry becomes a record with its number as decimal text, four-hex-digit IDs and
// texts cut to 63 characters. devKey joins vendor, product and serial, e.g. "1A2B - 3C4D - SN1",
// and the auto-connect lookups match on it.
std::vector<DeviceData> TMainFm::DecodeDevList(std::span<const std::uint8_t> returned) {
    std::vector<DeviceData> out;
    for (const auto& e : protocol::DecodeDeviceListReply(returned).entries) {
        DeviceData d;
        d.devNo = std::to_string(static_cast<int>(e.devNo));
        d.vid = Hex4(e.vendorId);
        d.pid = Hex4(e.productId);
        d.lockType = static_cast<std::int8_t>(e.lockType);
        d.lockCount = static_cast<std::int8_t>(e.lockCount);
        d.devClass = DeviceText(e.deviceClass);
        d.owner = DeviceText(e.holder);
        d.manufacturer = DeviceText(e.manufacturer);
        // An empty or all-space manufacturer becomes one space before the caption is made from it.
        if (d.manufacturer.find_first_not_of(' ') == std::string::npos) {
            d.manufacturer.assign(1, ' ');
        }
        d.product = DeviceText(e.product);
        d.serial = DeviceText(e.serial);
        d.devKey = d.vid + " - " + d.pid + " - " + d.serial;
        // The caption is made here, before the auto-connect binding, so it rests only on the
        // decoded fields.
        d.displayText = DeviceCaption(d);
        out.push_back(std::move(d));
    }
    return out;
}

// A server matches only when both its address and its bus name are equal. The first such top-level
// node is returned; nodes with no server record are skipped.
vcl::TTreeNode* TMainFm::FindServerNode(const std::string& serverIP, const std::string& busName) const {
    for (auto* node : UDSTreeView->TopLevel()) {
        const ServerData* data = ServerOf(node);
        if (data != nullptr && data->serverIP == serverIP && data->busName == busName) {
            return node;
        }
    }
    return nullptr;
}

// Spins on try_lock, pumping messages, logging failTrace and sleeping 1 ms between tries, so the
// window keeps working while another holder has the list. On true the caller owns the lock and
// must release it; the callers do this by adopting it into a lock_guard. On false nothing is held.
bool TMainFm::TakeServerListMutex(const std::string& failTrace) {
    while (!ServerListMutex.try_lock()) {
        vcl::Application->ProcessMessages();
        DebugLog(failTrace);
        runtime::Sleep(1);
        if (bClosing != 0) {
            return false;
        }
    }
    // A close that began while the lock was being taken still wins: the lock is given back and the
    // caller gives up.
    if (bClosing != 0) {
        ServerListMutex.unlock();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The server level

void TMainFm::RefreshServerList() {
    // Without the master bus handle no list can be read, so nothing is done.
    if (masterBusHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    // A rebuild asked for by an event or a timer inside a running one is carried out by the running one once
    // it is through, so the nodes it walks are never deleted under it.
    if (bRefreshRunning) {
        bRefreshAgain = true;
        DebugLog("RefreshServerList() : runs already; once more when it ends");
        return;
    }
    ScopedFlag<bool> running(bRefreshRunning, true);
    NestedWork work(*this);
    // Each pass clears the repeat request before it runs, so a request that comes in during that
    // pass brings one more pass. Closing ends the loop.
    do {
        bRefreshAgain = false;
        RefreshServerListOnce();
    } while (bRefreshAgain && bClosing == 0);
}

// One pass: take the list lock, read the driver's server list, delete the nodes it no longer
// names, then update or add one node per listed server and try to build its TCP bus. A count of -1
// leaves the tree and LastBusCount as they are.
void TMainFm::RefreshServerListOnce() {
    if (!TakeServerListMutex("RefreshServerList(*__*) : WaitForSingleObject Fail !!!")) {
        return;
    }
    // adopt_lock takes over the lock that TakeServerListMutex already holds, so it is released on
    // every return and on an exception.
    std::lock_guard<runtime::RecursiveMutex> hold(ServerListMutex, std::adopt_lock);
    try {
        const int count = GetBusList(masterBusHandle, LastBusIP, LastBusName, LastBusLocation);
        if (count == -1) {
            return;
        }
        LastBusCount = count;
        // The list as it was read: the rebuild below pumps messages and must not see it change.
        const std::vector<std::string> ips(LastBusIP, LastBusIP + count);
        const std::vector<std::string> names(LastBusName, LastBusName + count);
        const std::vector<std::string> locations(LastBusLocation, LastBusLocation + count);

        // Set when a deleted server is the selected node or the parent of the selected device. The
        // selection is cleared only once the whole pass is over.
        bool selectionLost = false;
        const auto noteSelection = [this, &selectionLost](vcl::TTreeNode* node) {
            const vcl::TTreeNode* selected = UDSTreeView->Selected();
            if (selected != nullptr && (selected == node || selected->Parent() == node)) {
                selectionLost = true;
            }
        };
        // With servers listed, only nodes that match no (name, address) pair are deleted, after
        // their TCP bus handle is closed. A node without a server record matches nothing and is
        // deleted too.
        if (count > 0) {
            MainPanel->SetEnabled(true);
            for (auto* node : UDSTreeView->TopLevel()) {
                ServerData* data = ServerOf(node);
                bool listed = false;
                for (int i = 0; i < count && data != nullptr && !listed; ++i) {
                    listed = names[static_cast<std::size_t>(i)] == data->busName &&
                             ips[static_cast<std::size_t>(i)] == data->serverIP;
                }
                if (listed) {
                    continue;
                }
                if (data != nullptr && data->tcpBusHandle != win::INVALID_HANDLE_VALUE) {
                    win::CloseHandle(data->tcpBusHandle);
                    data->tcpBusHandle = win::INVALID_HANDLE_VALUE;
                }
                noteSelection(node);
                node->Delete();
            }
        } else {
            // An empty list removes every server node.
            DeleteAllTcpBus();
            for (auto* node : UDSTreeView->TopLevel()) {
                noteSelection(node);
                node->Delete();
            }
        }

        // Servers are handled in the order read, and the loop stops early once closing begins.
        // Each step can pump messages during the bus build, so the node is looked up again by
        // address and name for each server.
        for (std::size_t i = 0; i < ips.size() && bClosing == 0; ++i) {
            const std::string& ip = ips[i];
            const std::string& name = names[i];
            const std::string& location = locations[i];
            vcl::TTreeNode* node = FindServerNode(ip, name);
            if (node != nullptr) {
                ServerData& data = *ServerOf(node);
                data.location = location;
                // A server still without a MAC gets its information request again on each pass, so
                // the MAC that the device-list wait needs can still come.
                if (data.macText.empty()) {
                    StartServerInfoRequest(ip, location, data);
                }
                data.displayText = ServerCaption(data);
                node->Text = data.displayText;
                UDSTreeView->AlphaSort();
            } else {
                // A new server's record holds its name, address and location, and its information
                // request is started before the node is added. The node keeps the record as its
                // shared data.
                auto made = std::make_shared<ServerData>();
                made->busName = name;
                made->serverIP = ip;
                made->location = location;
                StartServerInfoRequest(ip, location, *made);
                made->displayText = ServerCaption(*made);
                DebugPrint("[%d] AddObject: %s", __LINE__, made->displayText.c_str());
                node = UDSTreeView->Add(nullptr, made->displayText);
                node->Data = made;
                UDSTreeView->AlphaSort();
            }
            // The selected image is the same as the normal one, so selecting a server does not
            // change its picture.
            node->ImageIndex = ServerImageIndex(location);
            node->SelectedIndex = node->ImageIndex;
            // Called for every listed server. TryBuildTcpBus returns at once for one that already
            // has a bus or may not have one.
            TryBuildTcpBus(ip, name);
        }

        if (selectionLost) {
            UDSTreeView->ClearSelection();
        }
    } catch (const std::exception& e) {
        DebugPrint("RefreshServerList() : %s", e.what());
    }
}

// Builds only for a listed server that has no bus yet, a nonzero softwareBus and location "1" or
// "3". If no try succeeded, busAllowed becomes 0, and later passes skip the server until
// busAllowed is 1 again.
void TMainFm::TryBuildTcpBus(const std::string& serverIP, const std::string& busName) {
    ScopedFlag<std::uint8_t> ignore(bIgnoreBusListEvent, std::uint8_t{1});
    vcl::TTreeNode* node = FindServerNode(serverIP, busName);
    const ServerData* data = ServerOf(node);
    if (data == nullptr || data->tcpBusHandle != win::INVALID_HANDLE_VALUE || data->softwareBus == 0 ||
        !BusLocation(data->location)) {
        return;
    }
    bool built = false;
    for (int attempt = 0; attempt < kBusBuildAttempts && !built; ++attempt) {
        node = FindServerNode(serverIP, busName);
        if (node == nullptr || ServerOf(node)->busAllowed != 1) {
            break;
        }
        built = BuildTcpBus(node);
        if (busBuildRefused_) {
            break;  // the driver said why (its key); trying again at once only repeats it
        }
    }
    node = FindServerNode(serverIP, busName);
    if (!built && node != nullptr) {
        ServerOf(node)->busAllowed = 0;
    }
}

// Returns true while closing (no build is wanted then) or once the server has a bus, even one a
// nested build opened. Returns false on a refusal, on a bus that never opens, on a node that
// vanished, or on an exception.
bool TMainFm::BuildTcpBus(vcl::TTreeNode* serverNode) {
    if (bClosing != 0) {
        return true;
    }
    const ServerData* data = ServerOf(serverNode);
    if (data == nullptr) {
        return false;
    }
    NestedWork work(*this);
    // Address and name are copied because the record behind data can be deleted during the waits
    // below.
    const std::string ip = data->serverIP;
    const std::string name = data->busName;
    // Cleared on each call, so TryBuildTcpBus sees only this build's refusal.
    busBuildRefused_ = false;
    try {
        DebugPrint("BuildTcpBus() : %s\n", ip.c_str());
        // A build the driver refuses (no usable key, a key the server refused) never opens: waiting for its
        // bus would only hold the window for seconds per server.
        if (!IOCTL_BUILD_TCP_BUS(masterBusHandle, ip)) {
            busBuildRefused_ = true;
            DebugPrint("[%d] BuildTcpBus refused by the driver. %s", __LINE__, ip.c_str());
            return false;
        }
        win::HANDLE handle = win::INVALID_HANDLE_VALUE;
        std::string path;
        bool opened = false;
        // Up to four opens. After each failure bBuildingTcpBus is 1 while ten message-pumping
        // pauses of 100 ms run.
        for (int t = 0; t < kTcpBusOpenTries && bClosing == 0 && !opened; ++t) {
            opened = GetTcpBus(ip, handle, path) == 1;
            if (!opened) {
                ScopedFlag<std::uint8_t> building(bBuildingTcpBus, std::uint8_t{1});
                for (int s = 0; s < kTcpBusPauseSteps; ++s) {
                    vcl::Application->ProcessMessages();
                    runtime::Sleep(kTcpBusPauseStepMs);
                }
            }
        }
        if (!opened) {
            DebugPrint("[%d] BuildTcpBus failed 1. %s", __LINE__, ip.c_str());
            DebugLog("BuildTcpBus failed!");
            return false;
        }
        // The pauses above ran events and clicks: the node may be gone, or a nested build opened its bus.
        vcl::TTreeNode* node = FindServerNode(ip, name);
        // When another build already stored a handle, this call's handle is closed and the stored
        // bus is kept; the call still counts as a success.
        if (node == nullptr || ServerOf(node)->tcpBusHandle != win::INVALID_HANDLE_VALUE) {
            win::CloseHandle(handle);
            return node != nullptr;
        }
        ServerOf(node)->tcpBusHandle = handle;
        ServerOf(node)->busPath = path;
        DebugPrint("BuildTcpBus(O) : tcpBusHd = %08X", static_cast<unsigned>(handle));
        // The version is read from the first bus that opens. The third part is appended to
        // DriverVersionText, e.g. "1.2" and "7" make "1.2.7".
        if (bTcpBusVersionRead == 0) {
            std::string third;
            GetTcpBusVersion(handle, TcpBusVersion, third);
            // A bus that does not tell its version yet is asked again at the next build.
            if (!third.empty()) {
                DriverVersionText += "." + third;
                win::OutputDebugStringA(DriverVersionText.c_str());
                bTcpBusVersionRead = 1;
            }
            node = FindServerNode(ip, name);
        }
        ServerData* built = ServerOf(node);
        // A WAN server (location "3") reads Online once its bus is open. This is the same caption
        // ServerCaption gives for wanState 1.
        if (built != nullptr && built->location == "3") {
            built->wanState = 1;
            built->displayText = built->busName + " - " + built->serverIP + " [Online]";
            node->Text = built->displayText;
            UDSTreeView->Repaint();
        }
        return true;
    } catch (const std::exception& e) {
        DebugPrint("BuildTcpBus() : %s", e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The device level

void TMainFm::getDevList(vcl::TTreeNode* serverNode) {
    // devListRunning_ holds the addresses whose list is being read. A call for one of them only
    // queues a single repeat in devListAgain_ and returns.
    const ServerData* data = ServerOf(serverNode);
    if (data == nullptr || data->tcpBusHandle == win::INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string ip = data->serverIP;
    const std::string name = data->busName;
    // A list read inside the running rebuild of the same server (an event during its MAC wait) is read again
    // by that rebuild once it is through, so an older answer never overwrites a newer one.
    const auto contains = [](const std::vector<std::string>& list, const std::string& text) {
        return std::find(list.begin(), list.end(), text) != list.end();
    };
    const auto remove = [](std::vector<std::string>& list, const std::string& text) {
        list.erase(std::remove(list.begin(), list.end(), text), list.end());
    };
    if (contains(devListRunning_, ip)) {
        if (!contains(devListAgain_, ip)) {
            devListAgain_.push_back(ip);
        }
        return;
    }
    devListRunning_.push_back(ip);
    // Done's destructor takes the address off both lists on every way out, so a later call is not
    // taken for a nested one.
    struct Done {
        std::function<void()> end;
        ~Done() { end(); }
    } done{[this, &remove, &ip] {
        remove(devListRunning_, ip);
        remove(devListAgain_, ip);
    }};
    NestedWork work(*this);
    // Each pass drops the repeat request before reading, so a request that comes in during the
    // read brings one more pass.
    do {
        remove(devListAgain_, ip);
        GetDevListOnce(ip, name);
    } while (contains(devListAgain_, ip) && bClosing == 0);
}

// Reads the list into the shared DevListBuffer over the server's bus, decodes it and binds
// auto-connect entries. Then it brings the server's children in line: devices no longer listed are
// deleted, listed ones are updated in place, new ones are added, and the server is expanded.
void TMainFm::GetDevListOnce(const std::string& serverIP, const std::string& busName) {
    vcl::TTreeNode* node = FindServerNode(serverIP, busName);
    if (node == nullptr || ServerOf(node)->tcpBusHandle == win::INVALID_HANDLE_VALUE ||
        DevListBuffer.size() < kDevListBufferSize) {
        return;
    }
    std::fill(DevListBuffer.begin(), DevListBuffer.end(), std::uint8_t{0});
    const std::span<std::uint8_t> buffer(DevListBuffer.data(), kDevListBufferSize);
    win::DWORD returned = 0;
    const bool ok = win::DeviceIoControl(ServerOf(node)->tcpBusHandle, win::IOCTL_GET_DEVICE_LIST, buffer,
                                         buffer, &returned, nullptr) != 0;
    // A failed call, or an answer whose first byte is 0, is only logged. The pass goes on; after a
    // failed call it has no bytes to decode.
    if (!ok || buffer[0] == 0) {
        DebugLog("Get Device List Fail ! " + node->Text);
    }
    // A returned count larger than the buffer ends the pass without touching the tree, since the
    // copy below would read past the buffer.
    if (returned > kDevListBufferSize) {
        return;
    }
    // The answer is decoded from a copy of the bytes the driver returned: the waits below run other readers
    // of the shared buffer.
    const std::vector<std::uint8_t> answer =
        ok ? std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + returned)
           : std::vector<std::uint8_t>{};

    if (!TakeServerListMutex("getDevList(*_" + node->Text + "_*) : WaitForSingleObject Fail !!!")) {
        return;
    }
    std::lock_guard<runtime::RecursiveMutex> hold(ServerListMutex, std::adopt_lock);
    try {
        std::vector<DeviceData> devices = DecodeDevList(answer);
        for (auto& device : devices) {
            // The auto-connect entries are keyed by the server's MAC, which its information request brings.
            for (int i = 0; i < kMacWaitPauses; ++i) {
                node = FindServerNode(serverIP, busName);
                if (node == nullptr) {
                    return;
                }
                if (!ServerOf(node)->macText.empty()) {
                    break;
                }
                runtime::Sleep(kMacWaitPauseMs);
                vcl::Application->ProcessMessages();
            }
            node = FindServerNode(serverIP, busName);
            if (node == nullptr) {
                return;
            }
            // Binding uses the MAC as it stands after the wait, which is empty if the MAC never
            // came.
            BindAutoConnect(ServerOf(node)->macText, device);
        }
        node = FindServerNode(serverIP, busName);
        if (node == nullptr) {
            return;
        }

        const auto decodedOf = [&devices](const std::string& devNo) -> DeviceData* {
            auto it = std::find_if(devices.begin(), devices.end(),
                                   [&devNo](const DeviceData& d) { return d.devNo == devNo; });
            return it != devices.end() ? &*it : nullptr;
        };
        // The children are collected first because deleting one while walking node->Item(i) by
        // index would skip the child after it.
        std::vector<vcl::TTreeNode*> children;
        for (int i = 0; i < node->Count(); ++i) {
            children.push_back(node->Item(i));
        }
        std::set<std::string> kept;
        for (auto* child : children) {
            DeviceData* record = DeviceOf(child);
            const DeviceData* decoded = record != nullptr ? decodedOf(record->devNo) : nullptr;
            if (decoded == nullptr) {
                child->Delete();
                continue;
            }
            const std::string devNo = record->devNo;
            *record = *decoded;
            record->devNo = devNo;
            child->Text = record->displayText;
            child->ImageIndex = DeviceImageIndex(record->devClass);
            child->SelectedIndex = child->ImageIndex;
            kept.insert(devNo);
        }
        // A decoded device that matched no existing child gets a new child holding its own copy of
        // the record. kept also keeps a devNo that is listed twice from being added twice.
        for (const auto& device : devices) {
            if (kept.count(device.devNo) != 0) {
                continue;
            }
            kept.insert(device.devNo);
            vcl::TTreeNode* child = UDSTreeView->AddChild(node, device.displayText);
            child->Data = std::make_shared<DeviceData>(device);
            child->ImageIndex = DeviceImageIndex(device.devClass);
            child->SelectedIndex = child->ImageIndex;
            UDSTreeView->Repaint();
        }
        // A server the user collapsed is expanded again by every list read that leaves it with
        // children.
        if (!node->Expanded() && node->HasChildren()) {
            bProgramExpand = 1;
            node->Expand(false);
            UDSTreeView->Repaint();
        }
        DebugPrint("getDevList(%s) : %d devices", node->Text.c_str(), node->Count());
    } catch (const std::exception&) {
        DebugPrint("Line%d catch~~~~~~~~~~\n", __LINE__);
    }
}
