/*
 * Talks to the kernel driver through one user-client connection and keeps the lists the window
 * shows: servers, their devices and pending use requests. LanvioInit opens the connection and
 * stores it in dataPort, which every later driver call reads; LanvioRelease swaps it back to zero.
 * LanvioGetEvent drives the refreshes. A bus-list event rebuilds ServerRecords and builds or drops
 * each server's bus. A device-list event hands the caller a server address, and
 * LanvioGetDeviceList then merges that server's devices into DeviceRecords. The three record lists
 * share one recursive lock, while the driver version, local address, requested device and remote
 * address sit behind a separate mutex.
 */
#include "portavo_mac/lanvio.h"

#include "portavo_mac/auto_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "appkit/core_audio.h"
#include "portavo_mac/addresses.h"
#include "portavo_mac/eject_disk.h"
#include "protocol/lanvio_user_client.h"
#include "runtime/clock.h"
#include "runtime/trace.h"

// Zero while no connection is open; the exchange in LanvioRelease resets it so a second release
// returns kIOReturnNotOpen.
std::atomic<io_connect_t> dataPort{0};
std::atomic<bool> LanvioInitOK{false};
std::atomic<kern_return_t> LanvioOpenResult{kIOReturnSuccess};
// Raised while DelDeviceFromView releases devices; LanvioGetEvent returns -1 for every event it
// reads meanwhile.
std::atomic<bool> ignoreEvent{false};
std::string HostName;
// ServerRecords, DeviceRecords and RequestRecords are read and replaced only under RecordsLock.
std::vector<Record> ServerRecords;
std::vector<Record> DeviceRecords;
std::vector<Record> RequestRecords;

namespace {

// Every struct buffer exchanged with the driver has this size; output is cut back to the byte
// count the driver reports.
constexpr std::size_t kOut = protocol::kLanvioStructSize;
// A GetEvent status equal to this is returned as a failure without the second read.
constexpr kern_return_t kDriverAborted = -1;
// Claim status that LanvioConnectDevice reports as -1 rather than 0.
constexpr int kClaimServerMode = 226;

// Texts shared between threads, each read and write under mu; the getters below return copies,
// never references.
struct SharedTexts {
    std::mutex mu;
    std::string driverVersion;
    std::string macIPAddress = "0.0.0.0";
    RequestedDevice requested;
    std::string remoteIP;
};

SharedTexts& Shared() {
    static SharedTexts& shared = *new SharedTexts;
    return shared;
}

// Formats into a 512-byte line, so longer messages are cut; with no arguments the format is logged
// as it stands and a % in it is not expanded.
void Log(const char* format, auto... args) {
    if constexpr (sizeof...(args) == 0) {
        ::DebugLog(format);
    } else {
        char line[512];
        std::snprintf(line, sizeof(line), format, args...);
        ::DebugLog(line);
    }
}

// Without a text hook the key itself is shown, e.g. "ServerStatus4".
std::string Text(std::string_view key) {
    return Hooks().text ? Hooks().text(key) : std::string(key);
}

// Zeroes a full-size buffer, lets the driver fill it and shrinks it to the reported size, never
// above kOut, even on error; with scalars nonzero the one scalar, e.g. a server address, goes in
// as input.
kern_return_t StructOut(std::uint32_t selector, std::vector<std::uint8_t>& out, int scalars = 0,
                        std::uint32_t scalar = 0) {
    out.assign(kOut, 0);
    IOByteCount size = out.size();
    const kern_return_t kr =
        scalars == 0 ? IOConnectMethodScalarIStructureO(dataPort.load(), selector, 0, &size, out.data())
                     : IOConnectMethodScalarIStructureO(dataPort.load(), selector, 1, &size,
                                                        static_cast<int>(scalar), out.data());
    out.resize(std::min<std::size_t>(size, kOut));
    return kr;
}

// Sends up to four scalar inputs and reads none back, returning the driver's status; callers pass
// at most four values and unused slots stay zero.
int Scalars(std::uint32_t selector, std::initializer_list<std::uint32_t> in) {
    std::array<int, 4> v{};
    std::size_t i = 0;
    for (const std::uint32_t x : in) {
        v[i++] = static_cast<int>(x);
    }
    return IOConnectMethodScalarIScalarO(dataPort.load(), selector, static_cast<IOItemCount>(in.size()), 0,
                                         v[0], v[1], v[2], v[3]);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// High byte then low byte, each as two lowercase hex digits: 0x1a2b gives "1a2b", 0x0005 gives
// "0005".
std::string Hex4(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02x%02x", id >> 8, id & 0xff);
    return text;
}

// The records lock is recursive: DelDeviceFromView runs inside the bus-list swap.
std::recursive_mutex& Lock() {
    static std::recursive_mutex& mu = *new std::recursive_mutex;
    return mu;
}

// Orders by the current C locale's collation rather than by bytes.
bool LocaleLess(const std::string& a, const std::string& b) {
    return std::strcoll(a.c_str(), b.c_str()) < 0;
}

}  // namespace

std::string DriverVersion() {
    std::lock_guard<std::mutex> lock(Shared().mu);
    return Shared().driverVersion;
}

std::string MacIPAddress() {
    std::lock_guard<std::mutex> lock(Shared().mu);
    return Shared().macIPAddress;
}

void SetMacIPAddress(std::string address) {
    std::lock_guard<std::mutex> lock(Shared().mu);
    Shared().macIPAddress = std::move(address);
}

RequestedDevice Requested() {
    std::lock_guard<std::mutex> lock(Shared().mu);
    return Shared().requested;
}

void SetRequested(RequestedDevice requested) {
    std::lock_guard<std::mutex> lock(Shared().mu);
    Shared().requested = std::move(requested);
}

std::string RemoteIP() {
    std::lock_guard<std::mutex> lock(Shared().mu);
    return Shared().remoteIP;
}

std::recursive_mutex& RecordsLock() {
    return Lock();
}

LanvioHooks& Hooks() {
    static LanvioHooks& hooks = *new LanvioHooks;
    return hooks;
}

std::uint32_t Ipv4Of(std::string_view text) {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) {
        return INADDR_NONE;
    }
    return a.s_addr;
}

std::string Ipv4Text(std::uint32_t ipv4) {
    in_addr a{};
    a.s_addr = ipv4;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Lengths are compared first, so strings of different length never pay for the lowercase copies.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Lower(a) == Lower(b);
}

// A device counts as this Mac's only when a host name is known and equals the claimer the driver
// reported; with an empty HostName nothing is own.
bool IsOwn(const appkit::Dictionary& device) {
    return !HostName.empty() && device.Text("Owner") == HostName;
}

std::string TextBefore(const std::string& showStr, std::string_view marker) {
    if (marker.empty()) {
        return showStr;
    }
    const auto at = showStr.find(marker);
    return at == std::string::npos ? showStr : showStr.substr(0, at);
}

void SortServerRecords(std::vector<Record>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        const std::string an = Lower(a->Text("ServerName"));
        const std::string bn = Lower(b->Text("ServerName"));
        if (an != bn) {
            return an < bn;
        }
        return Lower(a->Text("ServerIP")) < Lower(b->Text("ServerIP"));
    });
}

void SortDeviceRecords(std::vector<Record>& records) {
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        const std::string at = a->Text("Type");
        const std::string bt = b->Text("Type");
        // Types equal in collation fall through to maker and product even if their bytes differ.
        if (LocaleLess(at, bt) || LocaleLess(bt, at)) {
            return LocaleLess(at, bt);
        }
        for (const char* key : {"Manu", "Product"}) {
            const std::string ak = Lower(a->Text(key));
            const std::string bk = Lower(b->Text(key));
            if (ak != bk) {
                return ak < bk;
            }
        }
        // Last tie-breaker, so two identical products on one server list by device number.
        return a->Number("DevNo") < b->Number("DevNo");
    });
}

// Builds the display record of one server; ServerIdentify is the last three MAC bytes in uppercase
// hex, so a MAC ending 12:ab:cd gives "12ABCD".
Record MakeServerRecord(std::uint32_t ipv4, std::uint32_t location, std::uint32_t networkType,
                        std::string_view name, std::string_view model, const std::uint8_t (&mac)[6],
                        std::string_view firmware) {
    auto r = std::make_shared<appkit::Dictionary>();
    const std::string ip = Ipv4Text(ipv4);
    char macText[18];
    std::snprintf(macText, sizeof(macText), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    char ident[7];
    std::snprintf(ident, sizeof(ident), "%02X%02X%02X", mac[3], mac[4], mac[5]);
    r->Set("ServerIP", ip);
    r->Set("ServerName", std::string(name));
    r->Set("ServerModelName", std::string(model));
    r->Set("ServerMac", macText);
    r->Set("ServerFWVersion", std::string(firmware));
    r->Set("ServerIdentify", ident);
    r->Set("ServerLocation", std::to_string(location));
    r->Set("ServerNetType", std::to_string(networkType));
    std::string show = std::string(name) + " - " + ip;
    // Any location other than 1 appends the ServerStatus4 text to the shown line; LanvioGetBusList
    // likewise builds a bus only for location "1".
    if (location != 1) {
        show += Text("ServerStatus4");
    }
    r->Set("ServerShowStr", show);
    r->SetNumber("ServerStorageMode", 1);
    return r;
}

// Failures before the open only log; a failed open stores its status in LanvioOpenResult and
// returns 0. After a good open it returns 1 even when the version or host-name call fails.
int LanvioInit() {
    mach_port_t master = MACH_PORT_NULL;
    if (const kern_return_t kr = IOMasterPort(MACH_PORT_NULL, &master); kr != KERN_SUCCESS) {
        Log("[Lanvio] IOMasterPort err: %d\n", kr);
    }
    const io_service_t service = IOServiceGetMatchingService(master, IOServiceMatching(kDriverClassName));
    if (service == 0) {
        Log("[Lanvio] no service %s\n", kDriverClassName);
    }
    io_connect_t connect = 0;
    // Tried even when no service was found; the failed open is then what ends the call.
    const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connect);
    LanvioOpenResult = opened;
    if (const kern_return_t kr = opened; kr != kIOReturnSuccess) {
        Log("[Lanvio] IOServiceOpen err: %d\n", kr);
        if (service != 0) {
            IOObjectRelease(service);
        }
        return 0;
    }
    // Stored before the version and host-name calls, which read dataPort.
    dataPort = connect;
    IOObjectRelease(service);
    std::vector<std::uint8_t> out;
    if (const kern_return_t kr = StructOut(protocol::IoLanvioCmdGetVersion, out); kr == kIOReturnSuccess) {
        if (const auto v = protocol::DecodeLanvioVersion(out)) {
            const std::string text = std::to_string(v->major) + "." + std::to_string(v->minor);
            {
                std::lock_guard<std::mutex> lock(Shared().mu);
                Shared().driverVersion = text;
            }
            Log("[Info] Driver Version: %s\n", text.c_str());
        }
    } else {
        Log("[Lanvio] IoLanvioCmdGetVersion failed err: %d\n", kr);
    }
    // At most kOut-1 bytes are copied into a zeroed buffer, so the driver always receives a
    // terminating zero byte.
    std::vector<std::uint8_t> name(kOut, 0);
    std::copy_n(HostName.begin(), std::min(HostName.size(), kOut - 1), name.begin());
    std::vector<std::uint8_t> nothing(kOut, 0);
    IOByteCount nothingSize = nothing.size();
    if (const kern_return_t kr = IOConnectMethodStructureIStructureO(
            dataPort.load(), protocol::IoLanvioCmdSetHostname, static_cast<IOItemCount>(kOut), &nothingSize,
            name.data(), nothing.data());
        kr == kIOReturnSuccess) {
        Log("[Info] Hostname: %s\n", HostName.c_str());
    } else {
        Log("[Lanvio] IoLanvioCmdSetHostname failed err: %d\n", kr);
    }
    return 1;
}

int LanvioRelease() {
    // Taking and clearing in one step means two concurrent releases close the connection only
    // once.
    const io_connect_t connect = dataPort.exchange(0);
    if (connect == 0) {
        return kIOReturnNotOpen;
    }
    // The abort is sent before the close and its status is ignored.
    IOConnectMethodScalarIScalarO(connect, protocol::IoLanvioCmdAbortIo, 0, 0);
    return IOServiceClose(connect);
}

int LanvioBuildBus(std::uint32_t serverIpv4) {
    int result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            runtime::Sleep(2000);
        }
        result = Scalars(protocol::IoLanvioCmdBuildBus, {serverIpv4});
        if (result == 0 || result == -2 || result == -3 || MacIPAddress() == "0.0.0.0") {
            break;
        }
    }
    return result;
}

// Returns the number of buses the driver listed, or 0 when the list call fails, leaving the
// records untouched.
int LanvioGetBusList() {
    Log("LanvioGetBusList");
    std::vector<std::uint8_t> out;
    if (StructOut(protocol::IoLanvioCmdGetBusList, out) != kIOReturnSuccess) {
        return 0;
    }
    const std::vector<protocol::IoBusRecord> buses = protocol::DecodeBusListInformation(out);
    std::vector<Record> fresh;
    for (const protocol::IoBusRecord& bus : buses) {
        std::uint8_t mac[6];
        std::copy(bus.mac.begin(), bus.mac.end(), mac);
        fresh.push_back(MakeServerRecord(bus.ipv4, bus.location, bus.networkType, protocol::TextOf(bus.name),
                                         protocol::TextOf(bus.model), mac, protocol::TextOf(bus.firmware)));
    }
    SortServerRecords(fresh);
    std::vector<std::pair<std::string, std::string>> toBuild;  // address, location
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        // Servers missing from the fresh list lose their devices before the list is replaced.
        for (const Record& old : ServerRecords) {
            const std::string ip = old->Text("ServerIP");
            const bool listed = std::any_of(fresh.begin(), fresh.end(),
                                            [&](const Record& r) { return r->Text("ServerIP") == ip; });
            if (!listed) {
                DelDeviceFromView(ip, false);
            }
        }
        ServerRecords = fresh;
        for (const Record& r : fresh) {
            toBuild.emplace_back(r->Text("ServerIP"), r->Text("ServerLocation"));
        }
    }
    // The bus builds block on the server's handshake: they run outside the records lock.
    for (const auto& [ip, location] : toBuild) {
        // Only a location-1 server gets a bus: -1 or -3 from the build removes its devices while
        // -2 keeps them; a server at any other location loses its devices.
        if (location == "1") {
            const int built = LanvioBuildBus(Ipv4Of(ip));
            if (built == -1 || built == -3) {
                DelDeviceFromView(ip, false);
            }
        } else {
            DelDeviceFromView(ip, false);
        }
    }
    return static_cast<int>(buses.size());
}

// Builds a display record for each device on one server and merges them into DeviceRecords. With
// replace, that server's old records are dropped first, otherwise the new ones are added beside
// them. Returns the device count, or 0 when the driver call fails.
int LanvioGetDeviceList(const std::string& serverIP, const std::string& serverName,
                        const std::string& serverMac, bool replace) {
    std::vector<std::uint8_t> out;
    const kern_return_t kr = StructOut(protocol::IoLanvioCmdGetDeviceList, out, 1, Ipv4Of(serverIP));
    if (kr != kIOReturnSuccess) {
        Log("[Lanvio] IoLanvioCmdGetDeviceList Failed (%s:%d)\n", serverIP.c_str(), kr);
        if (replace) {
            DelDeviceFromView(serverIP, false);
        }
        return 0;
    }
    const std::vector<protocol::IoDeviceRecord> devices = protocol::DecodeDeviceListInformation(out);
    // The scanner marks are read once for the whole list.
    const auto scanners =
        Hooks().scannerIds ? Hooks().scannerIds() : std::vector<std::pair<std::string, std::string>>{};
    const auto isScanner = [&](const std::string& vid, const std::string& pid) {
        return ScannerIdListed(scanners, vid, pid);
    };
    const RequestedDevice requested = Requested();
    std::vector<Record> made;
    std::vector<std::string> ownAudio;  // products of this Mac's audio devices on this server
    for (const protocol::IoDeviceRecord& d : devices) {
        auto r = std::make_shared<appkit::Dictionary>();
        const std::string vid = Hex4(d.vendorId);
        const std::string pid = Hex4(d.productId);
        std::string manu(protocol::WithoutNul(d.manufacturer));
        // A maker that is empty or only spaces becomes a single space.
        if (manu.find_first_not_of(' ') == std::string::npos) {
            manu = " ";
        }
        std::string type(protocol::WithoutNul(d.deviceType));
        // Types outside this list, compared ignoring case, become UNKNOWN; a listed type keeps the
        // driver's spelling, so "audio" stays "audio".
        static constexpr const char* kKnown[] = {"AUDIO", "MASS STORAGE", "PRINTER", "SCANNER", "MFP"};
        if (std::none_of(std::begin(kKnown), std::end(kKnown),
                         [&](const char* k) { return EqualsIgnoringCase(type, k); })) {
            type = "UNKNOWN";
        }
        if (EqualsIgnoringCase(type, "UNKNOWN") && isScanner(vid, pid)) {
            type = "SCANNER";
        }
        const std::string owner(protocol::WithoutNul(d.claimer));
        r->Set("ServerName", serverName);
        r->Set("ServerIP", serverIP);
        r->Set("ServerMac", serverMac);
        r->SetNumber("DevNo", d.devNO);
        r->Set("Type", type);
        r->Set("Manu", manu);
        r->Set("Product", std::string(protocol::WithoutNul(d.product)));
        r->Set("Owner", owner);
        r->Set("Vid", vid);
        r->Set("Pid", pid);
        r->Set("Sno", std::string(protocol::WithoutNul(d.serialNumber)));
        r->SetNumber("LockType", d.lockType);
        r->SetNumber("LockCount", d.lockCounter);
        std::vector<std::string> ac =
            Hooks().autoConnect ? Hooks().autoConnect(serverMac, serverIP, *r) : std::vector<std::string>{};
        // Padded to three, so a hook returning fewer fields, or none, leaves the missing IDs
        // empty.
        ac.resize(3);
        r->Set("PrinterID", ac[0]);
        r->Set("ScannerID", ac[1]);
        r->Set("ScannerType", ac[2]);
        // Scanners are marked by the id list, every other type by having a printer id.
        const bool marked = EqualsIgnoringCase(type, "SCANNER") ? isScanner(vid, pid) : !ac[0].empty();
        std::string suffix;
        const std::string status = d.lockType == 2 ? Text("ServerStatus3") : Text("ServerStatus2");
        // Lock types 1 and 2 add the holder in brackets: lockType 2, owner "mac1" and a marked
        // device give " [<ServerStatus3> mac1] <ServerStatus1>".
        if (d.lockType == 1 || d.lockType == 2) {
            suffix = " [" + status + " " + owner + "]";
            if (marked) {
                suffix += " " + Text("ServerStatus1");
            }
        } else if (marked) {
            suffix = " " + Text("ServerStatus1");
        }
        r->Set("ShowStr", type + " - " + manu + " - " + r->Text("Product") + suffix);
        // The requested device's owner is refreshed with the current claimer.
        if (serverIP == requested.serverIP && d.devNO == requested.devNo) {
            RequestedDevice now = requested;
            now.owner = owner;
            SetRequested(now);
        }
        if (EqualsIgnoringCase(type, "AUDIO") && IsOwn(*r)) {
            ownAudio.push_back(r->Text("Product"));
        }
        made.push_back(std::move(r));
    }
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        if (replace) {
            std::erase_if(DeviceRecords, [&](const Record& r) { return r->Text("ServerIP") == serverIP; });
        }
        DeviceRecords.insert(DeviceRecords.end(), made.begin(), made.end());
        SortDeviceRecords(DeviceRecords);
    }
    // Runs after the lock is released, since each product first waits two seconds.
    for (const std::string& product : ownAudio) {
        // The system's audio device appears a moment after the USB device is registered.
        runtime::Sleep(2000);
        MakeDefaultOutput(product, serverIP);
    }
    return static_cast<int>(devices.size());
}

int LanvioConnectDevice(std::uint32_t serverIpv4, std::uint32_t devNo) {
    // 1 on a claim, -1 when the driver answers kClaimServerMode, 0 for any other status.
    const int r = Scalars(protocol::IoLanvioCmdClaimDevice, {serverIpv4, devNo});
    if (r == 0) {
        return 1;
    }
    return r == kClaimServerMode ? -1 : 0;
}

int LanvioDisconnectDevice(std::uint32_t serverIpv4, std::uint32_t devNo) {
    return Scalars(protocol::IoLanvioCmdReleaseDevice, {serverIpv4, devNo}) == 0 ? 1 : 0;
}

int LanvioLockDevice(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t seconds,
                     std::uint32_t lockType) {
    return Scalars(protocol::IoLanvioCmdLockDevice, {serverIpv4, devNo, seconds, lockType}) == 0 ? 1 : 0;
}

int LanvioUnlockDevice(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t seconds,
                       std::uint32_t lockType) {
    return Scalars(protocol::IoLanvioCmdUnlockDevice, {serverIpv4, devNo, seconds, lockType}) == 0 ? 1 : 0;
}

// The third scalar picks the action on the shared command: 1 asks, 2 rejects naming the requester,
// 3 cancels.
int LanvioRequestToUseDevice(std::uint32_t serverIpv4, std::uint32_t devNo) {
    return Scalars(protocol::IoLanvioCmdRequestToUse, {serverIpv4, devNo, 1, 0}) == 0 ? 1 : 0;
}

int LanvioRejectRequestToUse(std::uint32_t serverIpv4, std::uint32_t devNo, std::uint32_t requesterIpv4) {
    return Scalars(protocol::IoLanvioCmdRequestToUse, {serverIpv4, devNo, 2, requesterIpv4}) == 0 ? 1 : 0;
}

int LanvioCancelRequestToUse(std::uint32_t serverIpv4, std::uint32_t devNo) {
    return Scalars(protocol::IoLanvioCmdRequestToUse, {serverIpv4, devNo, 3, 0}) == 0 ? 1 : 0;
}

// Returns 1 with serverIP set for a device-list change, 2 after refreshing the bus list and 4
// after an address change. A request gives 3, -2 when rejected, or -3 with RemoteIP set when
// cancelled. Any failure, or a set ignoreEvent, gives -1, and other ops are returned as they are.
int LanvioGetEvent(std::string& serverIP) {
    serverIP.clear();
    std::vector<std::uint8_t> out;
    kern_return_t kr = StructOut(protocol::IoLanvioCmdGetEvent, out);
    // One failed read is retried, unless the driver returned kDriverAborted.
    if (kr != kIOReturnSuccess && kr != kDriverAborted) {
        kr = StructOut(protocol::IoLanvioCmdGetEvent, out);
    }
    if (kr != kIOReturnSuccess) {
        return -1;
    }
    // Checked after the read, so the event is consumed and dropped.
    if (ignoreEvent) {
        return -1;
    }
    const auto event = protocol::DecodeEventInformation(out);
    if (!event) {
        return -1;
    }
    switch (event->op) {
        case protocol::LANVIO_EVENT_UPDATE_DEVICE_LIST: {
            const auto ip = protocol::DecodeServerIpv4(event->payload);
            if (!ip) {
                return -1;
            }
            serverIP = Ipv4Text(*ip);
            return 1;
        }
        case protocol::LANVIO_EVENT_UPDATE_BUS_LIST:
            LanvioGetBusList();
            return 2;
        case protocol::LANVIO_EVENT_IP_CHANGE:
            IPChanged();
            return 4;
        case protocol::LANVIO_EVENT_REQUEST_TO_USE: {
            const auto info = protocol::DecodeRequestToUseInformation(event->payload);
            if (!info) {
                return 3;
            }
            if (info->command == 2) {
                return -2;
            }
            if (info->command == 3) {
                std::lock_guard<std::mutex> lock(Shared().mu);
                Shared().remoteIP = Ipv4Text(info->requesterIpv4);
                return -3;
            }
            if (info->command != 1) {
                return 3;
            }
            const std::string remote = Ipv4Text(info->requesterIpv4);
            const std::string server = Ipv4Text(info->serverIpv4);
            std::lock_guard<std::recursive_mutex> lock(Lock());
            // Only a device this Mac holds can be requested; a request for any other adds no
            // record and still returns 3.
            for (std::size_t i = 0; i < DeviceRecords.size(); ++i) {
                const Record& d = DeviceRecords[i];
                if (d->Text("ServerIP") == server && IsOwn(*d) &&
                    d->Number("DevNo") == static_cast<std::int64_t>(info->devNO)) {
                    auto request = std::make_shared<appkit::Dictionary>();
                    request->Set("remoteIP", remote);
                    request->Set("remoteHostname", info->nameText());
                    request->SetNumber("requestedIndex", static_cast<std::int64_t>(i));
                    // The store is rebuilt by every device-list event: the request keeps its device by server
                    // and number, never by the index alone.
                    request->Set("ServerIP", server);
                    request->SetNumber("DevNo", info->devNO);
                    RequestRecords.push_back(std::move(request));
                    break;
                }
            }
            return 3;
        }
        default:
            return event->op;
    }
}

// An empty serverIP matches every server. Without disconnect the matching records are simply
// erased. With disconnect, this Mac's own matching devices are released in the driver. Storage and
// MFP devices are ejected first, and one whose disks stay mounted is kept when the keep hook
// agrees.
void DelDeviceFromView(const std::string& serverIP, bool disconnect) {
    const auto matches = [&](const Record& r) { return serverIP.empty() || r->Text("ServerIP") == serverIP; };
    if (!disconnect) {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        std::erase_if(DeviceRecords, matches);
        return;
    }
    ignoreEvent = true;
    // Collected under the lock, then ejected and released outside it, so the disk utility and
    // driver calls never hold the records lock.
    std::vector<Record> own;
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        for (const Record& r : DeviceRecords) {
            if (matches(r) && IsOwn(*r)) {
                own.push_back(r);
            }
        }
    }
    std::vector<Record> kept;
    for (const Record& r : own) {
        const std::string type = r->Text("Type");
        if (EqualsIgnoringCase(type, "MASS STORAGE") || EqualsIgnoringCase(type, "MFP")) {
            if (EjectDisk(r->Text("Vid"), r->Text("Pid"), r->Text("Sno")) == -1 &&
                Hooks().keepAfterEjectFailure && Hooks().keepAfterEjectFailure(r)) {
                kept.push_back(r);
                continue;
            }
        }
        if (Scalars(protocol::IoLanvioCmdReleaseDevice,
                    {Ipv4Of(r->Text("ServerIP")), static_cast<std::uint32_t>(r->Number("DevNo"))}) == 0) {
            Log("[Lanvio] Disconnect Device");
        } else {
            Log("[Lanvio] Disconnect Device Failed!");
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        // Every matching record goes except the kept ones, including matching records this Mac
        // does not hold.
        std::erase_if(DeviceRecords, [&](const Record& r) {
            return matches(r) && std::find(kept.begin(), kept.end(), r) == kept.end();
        });
    }
    ignoreEvent = false;
}

// Looks up the saved auto-connect entry by server MAC, vid, pid and serial and rewrites its
// address and list text in place. It returns the entry's printer id, scanner id and scanner type,
// or three empty strings when none matches.
std::vector<std::string> AutoConnectFieldsOf(std::vector<Record>& records, const std::string& serverMac,
                                             const std::string& serverIP, const appkit::Dictionary& device) {
    for (const Record& a : records) {
        if (a->Text("ServerMac") != serverMac || a->Text("Vid") != device.Text("Vid") ||
            a->Text("Pid") != device.Text("Pid") || a->Text("Sno") != device.Text("Sno")) {
            continue;
        }
        a->Set("ServerIP", serverIP);
        a->Set("StrForList", serverIP + " - " + device.Text("Manu") + " " + device.Text("Product"));
        return {a->Text("PrinterID"), a->Text("ScannerID"), a->Text("ScannerType")};
    }
    return {"", "", ""};
}

int MakeDefaultOutput(const std::string& product, const std::string& serverIP) {
    const std::string onServer =
        serverIP.empty() ? std::string() : (product.empty() ? "Net Audio" : product) + "@" + serverIP;
    UInt32 size = 0;
    if (AudioHardwareGetPropertyInfo(kAudioHardwarePropertyDevices, &size, nullptr) !=
        kAudioHardwareNoError) {
        return 0;
    }
    // The first call gives the byte size, the second fills the list, and the resize keeps only
    // what the second call reported.
    std::vector<AudioDeviceID> devices(size / sizeof(AudioDeviceID));
    size = static_cast<UInt32>(devices.size() * sizeof(AudioDeviceID));
    if (devices.empty() || AudioHardwareGetProperty(kAudioHardwarePropertyDevices, &size, devices.data()) !=
                               kAudioHardwareNoError) {
        return 0;
    }
    devices.resize(size / sizeof(AudioDeviceID));
    int matched = 0;
    for (const AudioDeviceID device : devices) {
        char name[256] = {};
        UInt32 nameSize = sizeof(name);
        if (AudioDeviceGetProperty(device, 0, false, kAudioDevicePropertyDeviceName, &nameSize, name) !=
                kAudioHardwareNoError ||
            (product != name && (onServer.empty() || onServer != name))) {
            continue;
        }
        // Each match becomes the default output in turn, so the last one set stays; the return
        // value counts matches, not successful sets.
        ++matched;
        if (AudioHardwareSetProperty(kAudioHardwarePropertyDefaultOutputDevice, sizeof(device), &device) ==
            kAudioHardwareNoError) {
            Log("[Audio] default output: %s\n", name);
        }
    }
    return matched;
}

// For one server, keeps each request whose device this Mac still holds and points its
// requestedIndex at the device's current position; every other request of that server is erased.
// Returns true when the request at the front of the list was among those erased.
bool DropRequestsNotHeld(const std::string& serverIP) {
    std::lock_guard<std::recursive_mutex> lock(Lock());
    bool firstDropped = false;
    for (std::size_t i = 0; i < RequestRecords.size();) {
        const Record& q = RequestRecords[i];
        if (q->Text("ServerIP") != serverIP) {
            ++i;
            continue;
        }
        const auto device = std::find_if(DeviceRecords.begin(), DeviceRecords.end(), [&](const Record& d) {
            return d->Text("ServerIP") == serverIP && d->Number("DevNo") == q->Number("DevNo") && IsOwn(*d);
        });
        if (device != DeviceRecords.end()) {
            q->SetNumber("requestedIndex", device - DeviceRecords.begin());
            ++i;
            continue;
        }
        firstDropped = firstDropped || i == 0;
        RequestRecords.erase(RequestRecords.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return firstDropped;
}

// Returns every list, text and flag to its starting value; the connection handle is set to zero
// without LanvioRelease.
void ResetLanvioState() {
    {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        ServerRecords.clear();
        DeviceRecords.clear();
        RequestRecords.clear();
    }
    std::lock_guard<std::mutex> lock(Shared().mu);
    Shared().driverVersion.clear();
    Shared().macIPAddress = "0.0.0.0";
    Shared().requested = {};
    Shared().remoteIP.clear();
    dataPort = 0;
    LanvioInitOK = false;
    LanvioOpenResult = kIOReturnSuccess;
    ignoreEvent = false;
}
