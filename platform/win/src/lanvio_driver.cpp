/*
 * Gives Windows-style device calls (SetupDi enumeration, CreateFileA, DeviceIoControl, overlapped
 * ReadFile) over USB devices that network servers share, all reaching one installed driver object.
 * The driver keeps a server list fed by discovery datagrams, one TCP bus per server with its own
 * thread, and an event queue drained by reads on the master handle. Each bus thread runs the key
 * handshake and then passes server messages to Handle. Handle updates device states, stores
 * answers and transfer completions, and wakes waiters on one condition variable. Control calls
 * send claims, releases, locks and bulk transfers through Send and wait a bounded time for their
 * answers. A claimed device is added to the device model, scanner sources and print spooler, and
 * removed again when it is released, claimed elsewhere or its bus goes.
 */
#include "win/lanvio_driver.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/bus.h"
#include "protocol/bus_key_file.h"
#include "protocol/bus_stream.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/thread.h"
#include "runtime/trace.h"
#include "win/device_model.h"
#include "win/driver_io.h"
#include "win/print_spooler.h"
#include "win/processes.h"
#include "win/registry_store.h"
#include "win/twain.h"

namespace win {

namespace {

using protocol::Ipv4Octets;
using Clock = std::chrono::steady_clock;

// Returned when a handle's server has no bus, or its bus is neither connecting nor ready.
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr const char* kMasterBusPath =
    "\\\\?\\root#lanvio#0000#{b12306ac-2b9c-476b-bf42-3930b8e047b8}";
// How long the driver waits for a server to answer a claim, release or lock before it fails the call.
inline constexpr auto kAnswerBound = std::chrono::seconds(5);
inline constexpr int kConnectBoundMs = 3000;
inline constexpr int kHandshakeReceiveBoundMs = 5000;

std::uint32_t LE32Of(const Ipv4Octets& ip) {
    return static_cast<std::uint32_t>(ip[0]) | (static_cast<std::uint32_t>(ip[1]) << 8) |
           (static_cast<std::uint32_t>(ip[2]) << 16) | (static_cast<std::uint32_t>(ip[3]) << 24);
}

Ipv4Octets OctetsOf(std::uint32_t le) {
    return {static_cast<std::uint8_t>(le), static_cast<std::uint8_t>(le >> 8),
            static_cast<std::uint8_t>(le >> 16), static_cast<std::uint8_t>(le >> 24)};
}

in_addr InAddrOf(const Ipv4Octets& ip) {
    in_addr a{};
    // The octets are copied as they are, so s_addr holds them in network order.
    std::memcpy(&a.s_addr, ip.data(), 4);
    return a;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A sender in the subnet of one of this computer's adapters is a local server (location 1).
bool InLocalSubnet(const Ipv4Octets& sender) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // If the interfaces cannot be read, every sender counts as non-local.
        return false;
    }
    const std::uint32_t s = InAddrOf(sender).s_addr;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in addr{};
        sockaddr_in mask{};
        std::memcpy(&addr, i->ifa_addr, sizeof addr);
        std::memcpy(&mask, i->ifa_netmask, sizeof mask);
        // Loopback is skipped, and so is a zero mask, which would match any sender.
        if (addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK) || mask.sin_addr.s_addr == 0) {
            continue;
        }
        found = (addr.sin_addr.s_addr & mask.sin_addr.s_addr) == (s & mask.sin_addr.s_addr);
    }
    freeifaddrs(list);
    return found;
}

struct DeviceState {
    UsbDeviceFacts facts;
    std::string deviceClass;
    // Host name of the claimer as the server reports it, or empty when unclaimed. It is compared
    // with settings.hostName to tell whether this computer holds the device.
    std::string holder;
    std::uint8_t lockType = 0;
    std::uint8_t lockCount = 0;
    // Set only by a successful claim made from here, and cleared by RemoveHereLocked.
    std::optional<PnpDevice> connectedHere;
    // The bulk OUT endpoint of its printer interface (0: none), where the spooler's jobs go while it is held
    // here, and the printing ports this computer gave it.
    std::uint8_t printerOut = 0;
    std::vector<std::string> printPorts;
    std::uint8_t bulkOut = 0;  // the first bulk endpoints of its configuration; 0 none
    std::uint8_t bulkIn = 0;
    std::optional<LanvioHeldScanner> scanner;  // while its node is here, for a still-image device
    std::string scannerSourceFile;             // the ".ds" file of its TWAIN source
};

// A still-image device with a bulk pair is a scanner: Windows installs its still-image driver, and with it
// the device's WIA device and TWAIN source, when its node appears.
void InstallScannerDriverLocked(DeviceModel& model, DeviceState& d) {
    // USB class 0x06 (still image) on the device or on any of its interfaces.
    const bool stillImage =
        d.facts.deviceClass == 0x06 || std::any_of(d.facts.interfaces.begin(), d.facts.interfaces.end(),
                                                   [](const auto& i) { return i.interfaceClass == 0x06; });
    if (!stillImage || d.bulkOut == 0 || d.bulkIn == 0 || !d.connectedHere) {
        return;
    }
    const std::string product = d.facts.product.empty() ? std::string("USB Scanner") : d.facts.product;
    // If the device model refuses the source, no scanner is recorded and the device stays
    // connected without one.
    if (!model.AddScannerSource(d.connectedHere->instancePath,
                                {1, product + " WIA", product + " TWAIN", "usbscan"})) {
        return;
    }
    LanvioHeldScanner s;
    s.wiaDeviceId = model.DriverOf(d.connectedHere->instancePath);
    s.twainSource = product + " TWAIN";
    s.manufacturer = d.facts.manufacturer;
    s.vendorId = d.facts.vendorId;
    s.productId = d.facts.productId;
    // The source file written here is removed by RemoveHereLocked, which also drops the scanner.
    d.scannerSourceFile = WriteDeviceSourceFile(s.twainSource);
    d.scanner = std::move(s);
}

// The first bulk OUT and bulk IN endpoint addresses of alternate setting 0; the walk stops at a descriptor
// that is empty or runs past the end.
std::pair<std::uint8_t, std::uint8_t> BulkPairOf(protocol::ConstBytes c) {
    // Walks the configuration descriptor. An interface descriptor (type 4) sets whether the
    // following endpoints belong to alternate setting 0, and a bulk endpoint (type 5, attributes &
    // 3 == 2) there fills the empty slot for its direction. For example, endpoints 0x02 and 0x81
    // give {0x02, 0x81}.
    std::uint8_t out = 0;
    std::uint8_t in = 0;
    bool alternateZero = false;
    for (std::size_t at = 0; at + 2 <= c.size();) {
        const std::size_t len = c[at];
        // A length under 2 would never advance the walk, and one past the end would read beyond
        // the buffer, so either stops it.
        if (len < 2 || len > c.size() - at) {
            break;
        }
        if (c[at + 1] == 4 && len >= 9) {
            alternateZero = c[at + 3] == 0;
        } else if (c[at + 1] == 5 && len >= 7 && alternateZero && (c[at + 3] & 3) == 2) {
            const std::uint8_t address = c[at + 2];
            std::uint8_t& slot = (address & protocol::kEndpointIn) != 0 ? in : out;
            // Only the first endpoint of each direction is kept, and endpoint number 0 is never
            // taken.
            if (slot == 0 && (address & 0x0F) != 0) {
                slot = address;
            }
        }
        at += len;
    }
    return {out, in};
}

// A transfer's completion as it came, kept until its caller takes it.
struct KeptCompletion {
    std::int16_t status = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;
};

// The first bulk OUT endpoint of the first printer-class interface of a configuration descriptor; 0 when
// there is none. The walk stops at a malformed descriptor.
std::uint8_t PrinterBulkOut(protocol::ConstBytes c) {
    // Interface class 7 (printer) turns the search on, and any other interface turns it off. The
    // first OUT bulk endpoint found returns only its number, the low four bits. For an OUT
    // endpoint that equals its address, e.g. 0x03 gives 3.
    bool inPrinter = false;
    for (std::size_t at = 0; at + 2 <= c.size();) {
        const std::size_t len = c[at];
        if (len < 2 || len > c.size() - at) {
            break;
        }
        if (c[at + 1] == 4 && len >= 9) {
            inPrinter = c[at + 5] == 7;
        } else if (c[at + 1] == 5 && len >= 7 && inPrinter && (c[at + 2] & 0x80) == 0 &&
                   (c[at + 3] & 3) == 2) {
            return c[at + 2] & 0x0F;
        }
        at += len;
    }
    return 0;
}

// Uses the interface classes, or the device class when no interface was recorded. The order
// matters: printer first (with class 6 or 0xFF as well it is "MFP"), then scanner, mass storage,
// audio, HID.
std::string ClassTextOf(const UsbDeviceFacts& facts) {
    std::set<std::uint8_t> classes;
    for (const auto& i : facts.interfaces) {
        classes.insert(i.interfaceClass);
    }
    if (classes.empty() && facts.deviceClass != 0) {
        classes.insert(facts.deviceClass);
    }
    const auto has = [&classes](std::uint8_t c) { return classes.count(c) != 0; };
    if (has(7)) {
        return has(6) || has(0xFF) ? "MFP" : "PRINTER";
    }
    if (has(6)) {
        return "SCANNER";
    }
    if (has(8)) {
        return "MASS STORAGE";
    }
    if (has(1)) {
        return "AUDIO";
    }
    if (has(3)) {
        return "HID";
    }
    return "UNKNOWN";
}

UsbDeviceFacts FactsOf(const protocol::BusDeviceAttached& a, const Ipv4Octets& server) {
    UsbDeviceFacts f;
    const auto& d = a.deviceDescriptor;
    // Offsets follow the standard device descriptor: class at 4, vendor, product and release as
    // little-endian 16-bit values at 8, 10 and 12.
    f.deviceClass = d[4];
    f.deviceSubClass = d[5];
    f.deviceProtocol = d[6];
    f.vendorId = protocol::GetLE16(d, 8);
    f.productId = protocol::GetLE16(d, 10);
    f.release = protocol::GetLE16(d, 12);
    const auto c = a.configuration;
    for (std::size_t at = 0; at + 2 <= c.size();) {
        const std::size_t len = c[at];
        if (len < 2 || len > c.size() - at) {
            break;
        }
        // Only interfaces of alternate setting 0 are recorded: number, class, subclass and
        // protocol at offsets 2, 5, 6 and 7.
        if (c[at + 1] == 4 && len >= 9 && c[at + 3] == 0) {
            f.interfaces.push_back(UsbInterfaceFacts{c[at + 2], c[at + 5], c[at + 6], c[at + 7]});
        }
        at += len;
    }
    // c_str() stops at the first NUL, so each fixed-size wire field gives only its text.
    f.manufacturer = std::string(a.manufacturer.bytes.c_str());
    f.product = std::string(a.product.bytes.c_str());
    f.serial = std::string(a.serialNumber.bytes.c_str());
    char where[48];
    std::snprintf(where, sizeof where, "%u.%u.%u.%u:%u", server[0], server[1], server[2], server[3], a.devNO);
    f.location = where;
    return f;
}

// A bus is Connecting from creation until its handshake ends. It is then Ready, or Failed if the
// handshake did not build it. When its thread ends it becomes Closed if stopped, otherwise Lost.
enum class BusState { Connecting, Ready, Failed, Lost, Closed };

struct TcpBus {
    Ipv4Octets ip{};
    std::string path;
    BusState state = BusState::Connecting;
    // -1 until the handshake succeeds and again after the thread closes it. It is written under
    // sendMutex, and Send checks it there.
    int fd = -1;
    // An eventfd. Writing to it makes the bus thread's polls return, and that is how StopBus ends
    // the thread.
    int stopFd = -1;
    std::mutex sendMutex;
    protocol::BusWireOptions options;
    std::map<std::uint8_t, DeviceState> devices;
    // A result waits here until AwaitAnswer takes and erases it. Callers erase any stale entry
    // before they send.
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> answers;  // (op, devNO) -> result
    // (devNO, endpoint address) -> the completions of transfers that came for it
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::deque<KeptCompletion>> completions;
    // The devices whose release went out on this bus: nothing more is sent for them (no transfer, no lock)
    // until a claim goes out, so that nothing of this computer's reaches a device it gave up, nor lands after
    // another computer's claim. Guarded by releasedMutex, which is taken under sendMutex or mu and takes
    // nothing itself.
    std::mutex releasedMutex;
    std::set<std::uint8_t> released;
    // Takes releasedMutex itself, so it can be called under mu, as BulkTransfer's wait does.
    bool Released(std::uint8_t devNo) {
        std::lock_guard lock(releasedMutex);
        return released.count(devNo) != 0;
    }
    // Counted under mu by the bus thread and read by BusStatistics.
    int keepAlivesSent = 0;
    // What the server had acknowledged at the last keep-alive, and for how many keep-alives in a row it has
    // acknowledged nothing while something was waiting for its acknowledgement.
    std::uint64_t ackedAtLastKeepAlive = 0;
    int silentKeepAlives = 0;
    // Runs Run for this bus. StopBus joins it, and every bus is stopped before the driver's
    // destructor finishes.
    std::thread thread;

    ~TcpBus() {
        // Only the stop descriptor is closed here. The socket belongs to the thread, which closes
        // it when it ends.
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }
};

struct Opened {
    // A master handle reads events and takes master controls. Any other handle is bound to the bus
    // of server.
    bool master = false;
    bool overlapped = false;
    Ipv4Octets server{};
};

// The one read waiting for an event. Its buffer and OVERLAPPED belong to the caller and are
// written once, when it completes.
struct PendingRead {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::span<BYTE> buffer;
    OVERLAPPED* overlapped = nullptr;
};

std::mutex g_noticeMutex;
LanvioNoticeHandler g_noticeHandler;

}  // namespace

void SetLanvioNoticeHandler(LanvioNoticeHandler handler) {
    std::lock_guard lock(g_noticeMutex);
    // Notice calls the handler while holding this same mutex.
    g_noticeHandler = std::move(handler);
}

namespace {

std::string AddressText(const Ipv4Octets& ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

}  // namespace

// The shared ownership lets print-port writers hold weak references, so a writer that outlives the
// driver fails instead of reaching it.
struct LanvioDriver::Impl : std::enable_shared_from_this<LanvioDriver::Impl> {
    LanvioDriverSettings settings;
    // Guards everything in Impl except the notice set, the notice count and bulkMutex, and also
    // bus state, devices, answers and completions inside the buses.
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<protocol::BusListEntry> servers;
    // Compared with runtime::NowMs() to age servers out of the list and to choose which server to
    // forget when the list is full.
    std::map<std::uint32_t, std::uint64_t> lastHeard;  // by server address: when its last datagram came
    struct QueuedEvent {
        protocol::DriverEvent event;
        // The encoded bytes are kept so a read can hand them out without encoding again. The event
        // is kept so later change events can be compared with it.
        std::vector<std::uint8_t> bytes;
    };
    std::deque<QueuedEvent> events;
    std::optional<PendingRead> pending;
    // Each counts how many coming IOCTL_ABORT calls or reads fail with ERROR_GEN_FAILURE before
    // normal behaviour returns.
    int failAborts = 0;
    int failReads = 0;
    // When set, CreateFileA opens no TCP bus path.
    bool hideTcpBuses = false;
    int readsIssued = 0;
    std::map<HANDLE, Opened> handles;
    // Handles step by 4 from 0x104.
    HANDLE nextHandle = 0x104;
    // Keyed by LE32Of of the server address. A bus stays in the map after it fails or is lost,
    // until a new build replaces it.
    std::map<std::uint32_t, std::unique_ptr<TcpBus>> buses;
    // Servers (by address) that refused the key, with the runtime-clock time of the refusal.
    std::map<std::uint32_t, std::uint64_t> keyRefusedAt;
    // The notices already given, so that each is said once; few kinds exist (one per server at most).
    std::set<std::string> noticesGiven;
    std::mutex noticeMutex;
    // Counts notices actually said, and can be read without any lock.
    std::atomic<std::size_t> noticesSaid{0};

    // Says `notice` once: standard error and the installed handler. Call it without holding mu.
    void Notice(const std::string& notice) {
        {
            std::lock_guard lock(noticeMutex);
            // Repeats are silent, and once kMaxNotices different notices have been given, every
            // further one is silent too.
            if (noticesGiven.size() >= kMaxNotices || !noticesGiven.insert(notice).second) {
                return;
            }
        }
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, notice.c_str());
        std::fflush(stderr);
        {
            std::lock_guard lock(g_noticeMutex);
            if (g_noticeHandler) {
                g_noticeHandler(notice);
            }
        }
        ++noticesSaid;
    }
    static constexpr std::size_t kMaxNotices = 256;

    // Completes the pending read with `error` and these bytes. Caller holds mu.
    void CompleteLocked(DWORD error, std::span<const std::uint8_t> bytes) {
        // pending is cleared before the event is signalled, so a reader woken by it finds no read
        // pending and may start another.
        auto p = *pending;
        pending.reset();
        // Bytes beyond the caller's buffer are dropped, and InternalHigh holds the count actually
        // copied.
        const std::size_t n = std::min(bytes.size(), p.buffer.size());
        std::copy_n(bytes.begin(), n, p.buffer.begin());
        p.overlapped->Internal = error;
        p.overlapped->InternalHigh = n;
        if (p.overlapped->hEvent != nullptr) {
            p.overlapped->hEvent->Set();
        }
    }

    static bool IsLost(const protocol::DriverEvent& e) {
        return e.kind == protocol::OP_UBUS_ERROR_CODE_EVENT && e.subCode == protocol::kErrorConnectionLost;
    }

    // A change event says only that something changed and the reader fetches what is now true, so one queued
    // is as good as many. The queue has a bound: a full queue loses its oldest event, but never a lost
    // connection, which nothing would report again.
    void PostLocked(const protocol::DriverEvent& e) {
        auto bytes = protocol::EncodeDriverEvent(e);
        if (pending) {
            // A waiting read takes the event at once and nothing is queued.
            CompleteLocked(0, bytes);
            return;
        }
        const bool change = e.kind == protocol::UPDATE_DEVICE_LIST || e.kind == protocol::UPDATE_BUS_LIST ||
                            e.kind == protocol::UPDATE_IP;
        // A change event equal to one already queued is dropped. For example, two
        // UPDATE_DEVICE_LIST events for the same server queue as one.
        if (change &&
            std::any_of(events.begin(), events.end(), [&e](const QueuedEvent& q) { return q.event == e; })) {
            return;
        }
        // When the queue is full, the oldest event that is not a lost connection makes room. If
        // every queued event is a lost connection, a new event is dropped unless it is also one,
        // and then it is appended beyond the bound.
        if (events.size() >= kLanvioMaxQueuedEvents) {
            const auto oldest = std::find_if(events.begin(), events.end(),
                                             [](const QueuedEvent& q) { return !IsLost(q.event); });
            if (oldest != events.end()) {
                DebugPrint("Lanvio: event queue full, the oldest event (kind %d) dropped",
                           oldest->event.kind);
                events.erase(oldest);
            } else if (!IsLost(e)) {
                DebugPrint("Lanvio: event queue full of lost connections, event (kind %d) dropped", e.kind);
                return;
            }
        }
        events.push_back({e, std::move(bytes)});
    }

    void DeviceListChangedLocked(const TcpBus& bus) {
        protocol::DriverEvent e;
        e.kind = protocol::UPDATE_DEVICE_LIST;
        e.serverIpv4 = bus.ip;
        PostLocked(e);
    }

    void RemoveHereLocked(DeviceState& d) {
        // Undoes what a claim set up: the device-model node, the scanner source and file, and the
        // print ports. On a device never connected here it only clears fields that are already
        // empty.
        if (d.connectedHere && settings.deviceModel != nullptr) {
            settings.deviceModel->RemoveDevice(*d.connectedHere);
        }
        d.connectedHere.reset();
        if (d.scanner) {
            RemoveDeviceSourceFile(d.scannerSourceFile);
        }
        d.scanner.reset();
        d.scannerSourceFile.clear();
        if (PrintSpooler* spooler = CurrentSpooler(); spooler != nullptr) {
            for (const auto& port : d.printPorts) {
                spooler->RemovePortWriter(port);
            }
        }
        d.printPorts.clear();
    }

    // A device just connected here: its printing ports get the spooler's jobs through bulk OUT transfers.
    void OfferPrintPortsLocked(const Ipv4Octets& ip, std::uint8_t devNo, DeviceState& d);
    // One bulk transfer on a bulk endpoint (its address) of a device this computer holds, answered by its
    // completion; none when the device is not held here, the endpoint is none of its bulk endpoints, the bus
    // went, or no answer came in time (the transfer is then cancelled).
    std::optional<KeptCompletion> BulkTransfer(const Ipv4Octets& ip, std::uint8_t devNo,
                                               std::uint8_t endpoint, protocol::ConstBytes data,
                                               std::uint32_t length);
    // A whole print job, piece by piece; true when the device took every byte.
    bool PrintOut(const Ipv4Octets& ip, std::uint8_t devNo, std::uint8_t endpoint,
                  protocol::ConstBytes bytes);
    // The rule is bulkMutex first and mu after it, never the reverse.
    std::mutex bulkMutex;  // one bulk transfer on the wire at a time: completions are kept per endpoint

    bool HasLiveBusLocked(const Ipv4Octets& ip) const {
        const auto it = buses.find(LE32Of(ip));
        // Failed, Lost and Closed buses count as gone, so their servers can age out of the list.
        return it != buses.end() &&
               (it->second->state == BusState::Connecting || it->second->state == BusState::Ready);
    }

    // Puts a server heard from into the list, or refreshes it; whether the list changed. Servers without a
    // TCP bus that have been silent too long go first. The list keeps no more than its answer carries, so
    // that every server kept is one the program can show. A full list makes room by forgetting the server
    // without a TCP bus that has been quiet longest, and only one quiet for kLanvioServerQuietMs: with more
    // servers than the answer holds, each of their replies to a probe would otherwise push out another
    // server that is just as alive, and the list would change with every reply.
    bool RememberServerLocked(const protocol::BusListEntry& entry) {
        const std::uint64_t now = runtime::NowMs();
        bool changed = false;
        std::erase_if(servers, [&](const protocol::BusListEntry& s) {
            const std::uint64_t heard = lastHeard[LE32Of(s.ipv4)];
            // First pass: forget servers that have not been heard from for kLanvioServerAgeMs and
            // have no live bus, but never the entry being remembered.
            if (s.ipv4 == entry.ipv4 || now - heard < kLanvioServerAgeMs || HasLiveBusLocked(s.ipv4)) {
                return false;
            }
            lastHeard.erase(LE32Of(s.ipv4));
            changed = true;
            return true;
        });
        auto it = std::find_if(servers.begin(), servers.end(),
                               [&entry](const auto& s) { return s.ipv4 == entry.ipv4; });
        // A server heard again with the same entry only gets its time refreshed, and the result
        // reports just the pruning.
        if (it != servers.end() && *it == entry) {
            lastHeard[LE32Of(entry.ipv4)] = now;
            return changed;
        }
        // The list as it would be with the entry in it.
        std::vector<protocol::BusListEntry> wanted = servers;
        if (it != servers.end()) {
            wanted[static_cast<std::size_t>(it - servers.begin())] = entry;
        } else {
            wanted.push_back(entry);
        }
        // Each round removes the server heard from least recently among those quiet for at least
        // kLanvioServerQuietMs and without a live bus, until the list fits.
        while (!FitsAnswer(wanted)) {
            auto quiet = wanted.end();
            for (auto s = wanted.begin(); s != wanted.end(); ++s) {
                const std::uint64_t heard = lastHeard[LE32Of(s->ipv4)];
                if (s->ipv4 != entry.ipv4 && !HasLiveBusLocked(s->ipv4) &&
                    now - heard >= kLanvioServerQuietMs &&
                    (quiet == wanted.end() || heard < lastHeard[LE32Of(quiet->ipv4)])) {
                    quiet = s;
                }
            }
            // If nothing can be removed, the new server stays out. A known server's old entry is
            // kept and its time refreshed, so it is not aged out for being renamed.
            if (quiet == wanted.end()) {
                DebugPrint("Lanvio: server list full, %s left out",
                           it == servers.end() ? "a new server" : "a server's new name");
                if (it != servers.end()) {
                    lastHeard[LE32Of(entry.ipv4)] = now;
                }
                return changed;
            }
            lastHeard.erase(LE32Of(quiet->ipv4));
            wanted.erase(quiet);
        }
        servers = std::move(wanted);
        lastHeard[LE32Of(entry.ipv4)] = now;
        return true;
    }

    static bool FitsAnswer(std::span<const protocol::BusListEntry> list) {
        // The limit counts both entries and the size of the encoded reply, so long names can fill
        // the answer before the entry count does.
        return list.size() <= static_cast<std::size_t>(protocol::kMaxBusListEntries) &&
               protocol::BusListReplySize(list) <= protocol::kBusListBufferSize;
    }

    void Handle(TcpBus& bus, const protocol::ServerBusMessage& m);
    void Run(TcpBus& bus, protocol::BusKeyMaterial key);
    bool Send(TcpBus& bus, const protocol::HostBusMessage& m);
    // At a keep-alive: true when the server has now acknowledged nothing for kLanvioSilentKeepAlives
    // keep-alives in a row although data waited for it.
    bool ServerSilent(TcpBus& bus);
    void StopBus(TcpBus& bus);
};

namespace {

std::mutex g_installMutex;
std::shared_ptr<LanvioDriver::Impl> g_driver;

std::shared_ptr<LanvioDriver::Impl> Driver() {
    std::lock_guard lock(g_installMutex);
    return g_driver;
}

bool WriteAll(int fd, protocol::ConstBytes bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE. Bytes already sent
        // before a failure stay sent.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits until `fd` is readable; false on the stop descriptor, a time-out or an error.
bool WaitReadable(int fd, int stopFd, int timeoutMs) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    // The stop descriptor wins even when data is waiting, and a time-out gives r == 0 and so
    // false.
    return r > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

// A non-blocking connect bounded by kConnectBoundMs and the stop descriptor. The socket is
// returned in blocking mode.
int ConnectTo(const Ipv4Octets& ip, std::uint16_t port, int stopFd) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = InAddrOf(ip);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // EINPROGRESS is the expected answer of a non-blocking connect, and the poll below waits for
    // its outcome.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{stopFd, POLLIN, 0}};
    int error = 0;
    socklen_t len = sizeof error;
    // SO_ERROR gives the outcome of the pending connect. A stop, a time-out or any error closes
    // the socket.
    if (::poll(fds.data(), fds.size(), kConnectBoundMs) <= 0 || fds[1].revents != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

}  // namespace

namespace {

// The sending side's view of the connection; none when the socket is gone.
std::optional<tcp_info> TcpInfoOf(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // A closed bus (fd -1) gives no information rather than an error from getsockopt.
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
        return std::nullopt;
    }
    return info;
}

}  // namespace

bool LanvioDriver::Impl::ServerSilent(TcpBus& bus) {
    std::lock_guard send(bus.sendMutex);
    const auto info = TcpInfoOf(bus.fd);
    if (!info) {
        return false;
    }
    // The server answers no keep-alive: only its acknowledgements tell that it is still there.
    const bool waiting = info->tcpi_unacked > 0 || info->tcpi_notsent_bytes > 0;
    // For example, with data waiting and tcpi_bytes_acked stuck at the same value over successive
    // keep-alives, the count rises by one each time. Any progress, or nothing waiting, resets it
    // to 0.
    if (waiting && info->tcpi_bytes_acked == bus.ackedAtLastKeepAlive) {
        ++bus.silentKeepAlives;
    } else {
        bus.silentKeepAlives = 0;
    }
    bus.ackedAtLastKeepAlive = info->tcpi_bytes_acked;
    return bus.silentKeepAlives >= kLanvioSilentKeepAlives;
}

namespace {

// The device a message is about, and what it does to the bus's list of released devices.
enum class DeviceEffect { None, Uses, Releases, Claims };
// URBs, locks and unlocks use a device, a release marks it released, a claim clears the mark, and
// other messages leave the set alone.
std::pair<DeviceEffect, std::uint8_t> EffectOf(const protocol::HostBusMessage& m) {
    using namespace protocol;
    if (const auto* urb = std::get_if<UrbMessage>(&m)) {
        return {DeviceEffect::Uses, std::visit([](const auto& u) { return u.devNO; }, *urb)};
    }
    if (const auto* l = std::get_if<BusLockDevice>(&m)) {
        return {DeviceEffect::Uses, l->devNO};
    }
    if (const auto* u = std::get_if<BusUnlockDevice>(&m)) {
        return {DeviceEffect::Uses, u->devNO};
    }
    if (const auto* r = std::get_if<BusReleaseDevice>(&m)) {
        return {DeviceEffect::Releases, r->devNO};
    }
    if (const auto* c = std::get_if<BusClaimDevice>(&m)) {
        return {DeviceEffect::Claims, c->devNO};
    }
    return {DeviceEffect::None, 0};
}

}  // namespace

bool LanvioDriver::Impl::Send(TcpBus& bus, const protocol::HostBusMessage& m) {
    std::vector<std::uint8_t> bytes;
    // Encoding happens before any lock is taken. A message that cannot be encoded is not sent.
    if (protocol::EncodeHostMessage(m, bytes, bus.options) != protocol::BusDecodeStatus::Ok) {
        return false;
    }
    const auto [effect, devNo] = EffectOf(m);
    std::lock_guard lock(bus.sendMutex);
    // Decided under the send lock, so that what one thread sends for a device cannot slip in behind the
    // release another thread sends.
    {
        std::lock_guard released(bus.releasedMutex);
        switch (effect) {
            case DeviceEffect::Uses:
                // Once a release has gone out, every transfer, lock or unlock for that device is
                // refused here until a claim goes out.
                if (bus.released.count(devNo) != 0) {
                    DebugPrint("Lanvio: device %u of %s was released here: nothing more is sent for it",
                               static_cast<unsigned>(devNo), AddressText(bus.ip).c_str());
                    return false;
                }
                break;
            case DeviceEffect::Releases:
                bus.released.insert(devNo);
                break;
            case DeviceEffect::Claims:
                bus.released.erase(devNo);
                break;
            case DeviceEffect::None:
                break;
        }
    }
    // Fails while the bus is not yet built or already closed, because fd is -1 then.
    return bus.fd >= 0 && WriteAll(bus.fd, bytes);
}

// Runs on the bus thread with mu held for the whole message, then wakes every waiter for answers,
// completions and state.
void LanvioDriver::Impl::Handle(TcpBus& bus, const protocol::ServerBusMessage& m) {
    using namespace protocol;
    std::lock_guard lock(mu);
    if (const auto* a = std::get_if<BusDeviceAttached>(&m)) {
        DeviceState& d = bus.devices[a->devNO];
        // An attach for a device number already known undoes any local connection and starts a
        // fresh state, so nothing of the old device remains.
        RemoveHereLocked(d);
        d = DeviceState{};
        d.facts = FactsOf(*a, bus.ip);
        d.deviceClass = ClassTextOf(d.facts);
        d.holder = std::string(a->claimer.bytes.c_str());
        d.printerOut = PrinterBulkOut(a->configuration);
        std::tie(d.bulkOut, d.bulkIn) = BulkPairOf(a->configuration);
        DeviceListChangedLocked(bus);
    } else if (const auto* r = std::get_if<BusDeviceRemoved>(&m)) {
        if (auto it = bus.devices.find(r->devNO); it != bus.devices.end()) {
            RemoveHereLocked(it->second);
            bus.devices.erase(it);
        }
        DeviceListChangedLocked(bus);
    } else if (const auto* c = std::get_if<BusClaimDeviceResponse>(&m)) {
        bus.answers[{OpByte(TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE), c->devNO}] = c->result;
    } else if (const auto* rr = std::get_if<BusReleaseDeviceResponse>(&m)) {
        // A release answer carries no result, so it is recorded as 1.
        bus.answers[{OpByte(TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE), rr->devNO}] = 1;
    } else if (const auto* cl = std::get_if<BusDeviceClaimed>(&m)) {
        if (auto it = bus.devices.find(cl->devNO); it != bus.devices.end()) {
            it->second.holder = std::string(cl->claimer.bytes.c_str());
            it->second.lockType = cl->lockType;
            it->second.lockCount = cl->lockCounter;
            // A claim by another computer undoes this computer's connection to the device.
            if (it->second.holder != settings.hostName) {
                RemoveHereLocked(it->second);
            }
        }
        DeviceListChangedLocked(bus);
    } else if (const auto* rel = std::get_if<BusDeviceReleased>(&m)) {
        if (auto it = bus.devices.find(rel->devNO); it != bus.devices.end()) {
            it->second.holder.clear();
            it->second.lockType = 0;
            it->second.lockCount = 0;
            RemoveHereLocked(it->second);
        }
        DeviceListChangedLocked(bus);
    } else if (const auto* l = std::get_if<BusLockDeviceResponse>(&m)) {
        // The body holds the device number first and the result second.
        bus.answers[{OpByte(TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE), l->body[0]}] = l->body[1];
    } else if (const auto* u = std::get_if<BusUnlockDeviceResponse>(&m)) {
        bus.answers[{OpByte(TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE), u->body[0]}] = u->body[1];
    } else if (const auto* s = std::get_if<BusLockStatus>(&m)) {
        if (auto it = bus.devices.find(s->devNO); it != bus.devices.end()) {
            it->second.lockType = s->lockType;
            it->second.lockCount = s->lockCounter;
        }
        DeviceListChangedLocked(bus);
    } else if (const auto* q = std::get_if<BusRequestToUseNotice>(&m)) {
        DriverEvent e;
        e.kind = OP_UBUS_REQUEST_TO_USE_DEVICE;
        e.command = q->command;
        e.devNo = static_cast<std::int8_t>(q->devNO);
        e.serverIpv4 = bus.ip;
        e.otherIpv4 = OctetsOf(q->requesterIpv4);
        e.otherHostName = std::string(q->requesterName.bytes.c_str());
        PostLocked(e);
    } else if (const auto* urb = std::get_if<UrbCompletion>(&m)) {
        // The key keeps the direction bit and the endpoint number, which is the same form as the
        // endpoint address BulkTransfer waits on. For example, flags 0x81 map to endpoint 0x81.
        const auto key = std::make_pair(urb->devNO, static_cast<std::uint8_t>(urb->flags & 0x8F));
        auto& kept = bus.completions[key];
        // Nobody waits for more than one at a time; a flood from a broken server must not grow the list.
        if (kept.size() < 16) {
            kept.push_back(KeptCompletion{urb->status, urb->length,
                                          std::vector<std::uint8_t>(urb->data.begin(), urb->data.end())});
        }
    }
    cv.notify_all();
}

void LanvioDriver::Impl::Run(TcpBus& bus, protocol::BusKeyMaterial key) {
    using namespace protocol;
    int fd = ConnectTo(bus.ip, settings.busPort, bus.stopFd);
    HostHandshake handshake(key, settings.hostName);
    std::vector<std::uint8_t> early;
    std::array<std::uint8_t, 4096> buffer{};
    // Drives the handshake state machine until it is done. A failed connect leaves fd negative and
    // skips the loop.
    while (fd >= 0 && handshake.Step() != HandshakeStep::Done) {
        switch (handshake.Step()) {
            case HandshakeStep::Send:
                handshake.Sent(WriteAll(fd, handshake.Outgoing()));
                break;
            case HandshakeStep::Receive: {
                const std::size_t want = std::min(handshake.Wanted(), buffer.size());
                ssize_t n = -1;
                // Waits up to kHandshakeReceiveBoundMs. A stop, a time-out, an error or a closed
                // peer all count as a failed receive.
                if (WaitReadable(fd, bus.stopFd, kHandshakeReceiveBoundMs)) {
                    n = ::recv(fd, buffer.data(), want, 0);
                }
                if (n <= 0) {
                    handshake.ReceiveFailed();
                } else {
                    handshake.Receive(ConstBytes(buffer.data(), static_cast<std::size_t>(n)));
                }
                break;
            }
            case HandshakeStep::Reconnect:
                ::close(fd);
                fd = ConnectTo(bus.ip, settings.busPort, bus.stopFd);
                handshake.Reconnected(fd >= 0);
                if (fd < 0) {
                    // -2 stands apart from ConnectTo's -1 only to leave the loop. The check after
                    // the loop treats it as a failure all the same.
                    fd = -2;  // the machine is done; leave the loop below
                }
                break;
            case HandshakeStep::Done:
                break;
        }
        if (fd == -2) {
            break;
        }
    }
    // A bus that was not built is marked Failed and its thread ends without touching devices.
    if (fd < 0 || handshake.Step() != HandshakeStep::Done || handshake.result() != kBuildConnected) {
        DebugPrint("Lanvio: TCP bus %u.%u.%u.%u not built: %s", bus.ip[0], bus.ip[1], bus.ip[2], bus.ip[3],
                   HostHandshakeFailureName(handshake.failure()));
        if (fd >= 0) {
            ::close(fd);
        }
        // The server's answer to our challenge was made with another key: the two sides hold different keys.
        const bool refused = handshake.failure() == HostHandshakeFailure::AnswerMismatch;
        {
            std::lock_guard lock(mu);
            bus.state = BusState::Failed;
            if (refused) {
                // Starts the pause during which IOCTL_BUILD_TCP_BUS refuses this server with
                // ERROR_ACCESS_DENIED.
                keyRefusedAt[LE32Of(bus.ip)] = runtime::NowMs();
            }
            cv.notify_all();
        }
        if (refused) {
            const char* file = std::getenv(kBusKeyFileVariable);
            // The key file is named only when the key came from the file rather than from
            // settings.
            Notice("the server " + AddressText(bus.ip) + " refused the bus key" +
                   (settings.key || file == nullptr ? std::string() : std::string(" of ") + file) +
                   ": it holds another key, so its devices cannot be reached");
        }
        return;
    }
    ServerMessageStream stream(handshake.wireOptions());
    {
        // The socket and wire options are published together under sendMutex, so Send never sees
        // one without the other.
        std::lock_guard send(bus.sendMutex);
        bus.fd = fd;
        bus.options = handshake.wireOptions();
    }
    {
        std::lock_guard lock(mu);
        bus.state = BusState::Ready;
        cv.notify_all();
    }
    // Undecodable items are dropped, and the stream decides when it is broken.
    const auto handler = [this, &bus](const ServerMessageStream::Item& item) {
        if (item.status == BusDecodeStatus::Ok) {
            Handle(bus, item.message);
        }
    };
    bool stopped = false;
    // Keep-alives follow the runtime clock from the moment the bus was ready, not a count of waits.
    std::uint64_t nextKeepAlive = runtime::NowMs() + kLanvioKeepAliveMs;
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{bus.stopFd, POLLIN, 0}};
        const auto r = runtime::WaitFdsUntil(fds, nextKeepAlive);
        if (r == runtime::WaitResult::Ready) {
            if (fds[1].revents != 0) {
                stopped = true;
                break;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // recv returning 0 means the peer closed. A broken stream also ends the bus as lost.
            if (n <= 0 || stream.Broken()) {
                break;
            }
            stream.Feed(ConstBytes(buffer.data(), static_cast<std::size_t>(n)), handler);
            continue;
        }
        if (r == runtime::WaitResult::Failed) {
            break;
        }
        // A wake before the deadline that brought neither data nor failure just waits again.
        if (runtime::NowMs() < nextKeepAlive) {
            continue;
        }
        if (ServerSilent(bus)) {
            DebugPrint("Lanvio: TCP bus %u.%u.%u.%u: the server has acknowledged nothing for %d keep-alives",
                       bus.ip[0], bus.ip[1], bus.ip[2], bus.ip[3], kLanvioSilentKeepAlives);
            break;
        }
        if (!Send(bus, BusKeepAlive{})) {
            break;
        }
        {
            std::lock_guard lock(mu);
            ++bus.keepAlivesSent;
        }
        // The schedule keeps to fixed steps and skips missed slots. For example, with a 1000 ms
        // interval and the bus ready at 0, keep-alives fall due at 1000, 2000, …; if the thread
        // only gets to the one due at 3000 at 3500, the next is set to 4500 instead of 4000.
        nextKeepAlive += kLanvioKeepAliveMs;
        if (nextKeepAlive <= runtime::NowMs()) {
            nextKeepAlive = runtime::NowMs() + kLanvioKeepAliveMs;
        }
    }
    {
        // The socket is closed under sendMutex and fd set to -1, so no Send writes to it
        // afterwards.
        std::lock_guard send(bus.sendMutex);
        ::close(fd);
        bus.fd = -1;
    }
    std::lock_guard lock(mu);
    // Every device of the bus is forgotten and any local connection undone, because the server's
    // view is no longer known.
    for (auto& [number, device] : bus.devices) {
        RemoveHereLocked(device);
    }
    bus.devices.clear();
    bus.state = stopped ? BusState::Closed : BusState::Lost;
    // A stop raises no event. Only a lost connection posts kErrorConnectionLost.
    if (!stopped) {
        DriverEvent e;
        e.kind = OP_UBUS_ERROR_CODE_EVENT;
        e.subCode = kErrorConnectionLost;
        e.serverIpv4 = bus.ip;
        PostLocked(e);
    }
    cv.notify_all();
}

void LanvioDriver::Impl::OfferPrintPortsLocked(const Ipv4Octets& ip, std::uint8_t devNo, DeviceState& d) {
    PrintSpooler* spooler = CurrentSpooler();
    // Needs a spooler, a connection from here, and a printer OUT endpoint.
    if (spooler == nullptr || !d.connectedHere || d.printerOut == 0) {
        return;
    }
    // The writer holds a weak reference, so jobs written after the driver is gone fail instead of
    // reaching it.
    std::weak_ptr<Impl> self = weak_from_this();
    const std::uint8_t endpoint = d.printerOut;
    for (const auto& function : d.connectedHere->printFunctions) {
        spooler->AddPort(function.portName, kUsbMonitor, kUsbPortDescription);
        // Each print function of the node gets its port and a writer, which sends the bytes to the
        // printer endpoint on this bus.
        spooler->SetPortWriter(function.portName,
                               [self, ip, devNo, endpoint](std::span<const std::uint8_t> bytes) {
                                   const auto driver = self.lock();
                                   return driver != nullptr && driver->PrintOut(ip, devNo, endpoint, bytes);
                               });
        d.printPorts.push_back(function.portName);
    }
}

bool LanvioDriver::Impl::PrintOut(const Ipv4Octets& ip, std::uint8_t devNo, std::uint8_t endpoint,
                                  protocol::ConstBytes bytes) {
    // The job goes out in pieces of at most kBusPieceSize, one waited-for transfer at a time. An
    // empty job sends nothing and succeeds.
    for (std::size_t at = 0; at < bytes.size();) {
        const auto piece =
            bytes.subspan(at, std::min<std::size_t>(protocol::kBusPieceSize, bytes.size() - at));
        const auto done = BulkTransfer(ip, devNo, endpoint, piece, 0);
        // A piece fails unless it completed with status 0 and its full length, and the rest of the
        // job is then abandoned.
        if (!done || done->status != 0 || done->length != piece.size()) {
            return false;
        }
        at += piece.size();
    }
    return true;
}

std::optional<KeptCompletion> LanvioDriver::Impl::BulkTransfer(const Ipv4Octets& ip, std::uint8_t devNo,
                                                               std::uint8_t endpoint,
                                                               protocol::ConstBytes data,
                                                               std::uint32_t length) {
    using namespace protocol;
    const bool in = (endpoint & kEndpointIn) != 0;
    // Endpoint 0 and data or lengths over kBusPieceSize are refused before any lock is taken.
    if (endpoint == 0 || length > kBusPieceSize || data.size() > kBusPieceSize) {
        return std::nullopt;
    }
    std::lock_guard transfer(bulkMutex);
    std::unique_lock lock(mu);
    const auto it = buses.find(LE32Of(ip));
    if (it == buses.end() || it->second->state != BusState::Ready) {
        return std::nullopt;
    }
    TcpBus& bus = *it->second;
    const auto dev = bus.devices.find(devNo);
    // Held here: connected to this computer by a claim, or listed by the server with this computer as holder.
    if (dev == bus.devices.end() || (!dev->second.connectedHere && dev->second.holder != settings.hostName)) {
        return std::nullopt;
    }
    const DeviceState& d = dev->second;
    // An IN transfer must use the device's bulk IN endpoint. An OUT transfer may use its bulk OUT
    // or its printer endpoint.
    if (in ? endpoint != d.bulkIn : (endpoint != d.bulkOut && endpoint != d.printerOut)) {
        return std::nullopt;
    }
    const auto key = std::make_pair(devNo, endpoint);
    // Completions left from an earlier transfer are dropped so the wait below sees only this
    // one's.
    bus.completions.erase(key);
    // mu is released while Send takes sendMutex and writes to the network, so other calls and the
    // bus thread keep going. bulkMutex still keeps other transfers out.
    lock.unlock();
    const auto number = static_cast<std::uint8_t>(endpoint & 0x0F);
    const bool sent = in ? Send(bus, UrbMessage{UrbBulkIn{devNo, number, length}})
                         : Send(bus, UrbMessage{UrbBulkOut{devNo, number, data}});
    lock.lock();
    if (!sent) {
        return std::nullopt;
    }
    // The wait ends on a completion, on the bus leaving Ready, on the device being released, or
    // after kAnswerBound.
    cv.wait_for(lock, kAnswerBound, [&] {
        const auto c = bus.completions.find(key);
        return (c != bus.completions.end() && !c->second.empty()) || bus.state != BusState::Ready ||
               bus.Released(devNo);
    });
    const auto c = bus.completions.find(key);
    if (c == bus.completions.end() || c->second.empty()) {
        // A device released meanwhile dropped the transfer at the server with its release: it ends aborted.
        if (bus.state == BusState::Ready && !bus.Released(devNo)) {
            lock.unlock();
            Send(bus, UrbMessage{UrbCancel{devNo, endpoint}});
        }
        return std::nullopt;
    }
    KeptCompletion answer = std::move(c->second.front());
    // The whole queue for the endpoint is erased, any extra completions with it.
    bus.completions.erase(c);
    return answer;
}

// Must be called without mu, because the thread takes mu as it ends and the join would then wait
// forever.
void LanvioDriver::Impl::StopBus(TcpBus& bus) {
    if (bus.stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(bus.stopFd, &one, sizeof one);
    }
    if (bus.thread.joinable()) {
        bus.thread.join();
    }
}

std::string LanvioTcpBusPath(const Ipv4Octets& server) {
    const GUID& g = GUID_TCP_BUS_INTERFACE;
    char path[128];
    std::snprintf(
        path, sizeof path,
        "\\\\.\\usb#vid_1597&pid_1001&rev_0000#%08X4e25#{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        static_cast<unsigned>(LE32Of(server)), static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0],
        g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return path;
}

LanvioDriver::LanvioDriver(LanvioDriverSettings settings) : impl_(std::make_shared<Impl>()) {
    impl_->settings = std::move(settings);
    std::lock_guard lock(g_installMutex);
    // The most recently constructed driver becomes the one every call reaches.
    g_driver = impl_;
}

LanvioDriver::~LanvioDriver() {
    {
        std::lock_guard lock(g_installMutex);
        // Uninstalls only itself, so a newer driver stays installed.
        if (g_driver == impl_) {
            g_driver.reset();
        }
    }
    // The bus pointers are collected under mu and stopped without it, since StopBus joins threads
    // that take mu. The buses stay owned by the map.
    std::vector<TcpBus*> buses;
    {
        std::lock_guard lock(impl_->mu);
        for (auto& [key, bus] : impl_->buses) {
            buses.push_back(bus.get());
        }
    }
    for (auto* bus : buses) {
        impl_->StopBus(*bus);
    }
    std::lock_guard lock(impl_->mu);
    // A read still pending ends aborted, so its caller is not left waiting.
    if (impl_->pending) {
        impl_->CompleteLocked(ERROR_OPERATION_ABORTED, {});
    }
}

void LanvioDriver::PostAddressChange() {
    std::lock_guard lock(impl_->mu);
    protocol::DriverEvent e;
    e.kind = protocol::UPDATE_IP;
    impl_->PostLocked(e);
}

void LanvioDriver::FailAborts(int count) {
    std::lock_guard lock(impl_->mu);
    impl_->failAborts = count;
}

void LanvioDriver::FailReads(int count) {
    std::lock_guard lock(impl_->mu);
    impl_->failReads = count;
}

void LanvioDriver::HideTcpBuses(bool hide) {
    std::lock_guard lock(impl_->mu);
    impl_->hideTcpBuses = hide;
}

int LanvioDriver::ReadsIssued() const {
    std::lock_guard lock(impl_->mu);
    return impl_->readsIssued;
}

void LanvioDriver::PostEvent(const protocol::DriverEvent& event) {
    std::lock_guard lock(impl_->mu);
    impl_->PostLocked(event);
}

std::size_t LanvioDriver::QueuedEvents() const {
    std::lock_guard lock(impl_->mu);
    return impl_->events.size();
}

bool LanvioDriver::BusReady(const Ipv4Octets& server) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->buses.find(LE32Of(server));
    return it != impl_->buses.end() && it->second->state == BusState::Ready;
}

std::size_t LanvioDriver::NoticesSaid() const {
    return impl_->noticesSaid.load();
}

std::optional<LanvioBusStatistics> LanvioDriver::BusStatistics(const Ipv4Octets& server) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->buses.find(LE32Of(server));
    if (it == impl_->buses.end()) {
        return std::nullopt;
    }
    TcpBus& bus = *it->second;
    LanvioBusStatistics out;
    out.keepAlivesSent = bus.keepAlivesSent;
    // sendMutex is taken under mu here, the same order Handle and Send's callers use, so the
    // socket cannot close while it is read.
    std::lock_guard send(bus.sendMutex);
    if (const auto info = TcpInfoOf(bus.fd)) {
        out.unacknowledged = info->tcpi_unacked;
    }
    return out;
}

std::vector<std::string> LanvioDriver::ConnectedInstances() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (const auto& [key, bus] : impl_->buses) {
        for (const auto& [number, device] : bus->devices) {
            if (device.connectedHere) {
                out.push_back(device.connectedHere->instancePath);
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------------------------------------------------
// The calls.

namespace {

std::mutex g_setsMutex;
// Each set holds the bus paths found when it was made. Buses built or lost later do not change it.
std::map<HDEVINFO, std::vector<std::string>> g_sets;
HDEVINFO g_nextSet = 0x2000;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Needs a class GUID and DIGCF_DEVICEINTERFACE. Without an installed driver, or for another GUID,
// it still returns a set, but an empty one.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* /*enumerator*/, void* /*parentWindow*/,
                              DWORD flags) {
    if (classGuid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> paths;
    if (auto d = Driver()) {
        std::lock_guard lock(d->mu);
        if (*classGuid == GUID_MASTER_BUS_INTERFACE && d->settings.present) {
            paths.emplace_back(kMasterBusPath);
        } else if (*classGuid == GUID_TCP_BUS_INTERFACE) {
            for (const auto& [key, bus] : d->buses) {
                if (bus->state == BusState::Connecting || bus->state == BusState::Ready) {
                    paths.push_back(bus->path);
                }
            }
        }
    }
    std::lock_guard lock(g_setsMutex);
    const HDEVINFO set = g_nextSet++;
    g_sets[set] = std::move(paths);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* /*deviceInfo*/, const GUID* interfaceGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data) {
    std::lock_guard lock(g_setsMutex);
    auto it = g_sets.find(set);
    if (it == g_sets.end() || interfaceGuid == nullptr || data == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (index >= it->second.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = *interfaceGuid;
    data->Flags = 1;
    // Reserved holds the index, which the detail call uses to find the path.
    data->Reserved = index;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize,
                                      DWORD* requiredSize, void* /*deviceInfo*/) {
    std::lock_guard lock(g_setsMutex);
    auto it = g_sets.find(set);
    if (it == g_sets.end() || data == nullptr || data->Reserved >= it->second.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = it->second[data->Reserved];
    // The size counts a DWORD for cbSize, the path and its terminator. For example, a 40-character
    // path needs 45.
    const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + path.size() + 1);
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // cbSize must be 5, and any other value is refused after the size check.
    if (detail->cbSize != 5) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // The path is cut to DevicePath's capacity and always terminated.
    const std::size_t n = std::min(path.size(), detail->DevicePath.size() - 1);
    std::copy_n(path.begin(), n, detail->DevicePath.begin());
    detail->DevicePath[n] = '\0';
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    std::lock_guard lock(g_setsMutex);
    return g_sets.erase(set) != 0 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HANDLE CreateFileA(const char* path, DWORD /*access*/, DWORD /*share*/, void* /*security*/, DWORD disposition,
                   DWORD flags, HANDLE /*templateFile*/) {
    auto d = Driver();
    if (d == nullptr || path == nullptr || disposition != OPEN_EXISTING) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Paths are compared without regard to case, and only OPEN_EXISTING can open anything.
    const std::string wanted = Lower(path);
    std::lock_guard lock(d->mu);
    Opened opened;
    opened.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    bool found = false;
    if (d->settings.present && wanted == Lower(kMasterBusPath)) {
        opened.master = true;
        found = true;
    }
    for (const auto& [key, bus] : d->buses) {
        // A bus path opens only while its bus is connecting or ready and only when TCP buses are
        // not hidden.
        if (!found && !d->hideTcpBuses && Lower(bus->path) == wanted &&
            (bus->state == BusState::Connecting || bus->state == BusState::Ready)) {
            opened.server = bus->ip;
            found = true;
        }
    }
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE h = d->nextHandle;
    d->nextHandle += 4;
    d->handles[h] = opened;
    return h;
}

BOOL CloseHandle(HANDLE handle) {
    // Process handles are tried first, so they never reach the driver's handle table.
    if (detail::CloseProcessHandle(handle)) {
        return TRUE;
    }
    auto d = Driver();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::lock_guard lock(d->mu);
    if (d->handles.erase(handle) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Closing the handle of a pending read ends that read aborted.
    if (d->pending && d->pending->handle == handle) {
        d->CompleteLocked(ERROR_OPERATION_ABORTED, {});
    }
    return TRUE;
}

namespace {

using Impl = LanvioDriver::Impl;

BOOL MasterControl(Impl& d, DWORD code, const std::vector<BYTE>& in, std::span<BYTE> out, DWORD* returned) {
    // The lock is held across each case except where a case releases it around slow work.
    std::unique_lock lock(d.mu);
    switch (code) {
        case IOCTL_GET_BUS_LIST: {
            if (out.size() < protocol::kBusListBufferSize) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            *returned = static_cast<DWORD>(protocol::EncodeBusListReply(d.servers, out));
            return TRUE;
        }
        case IOCTL_GET_VERSION: {
            if (out.size() < protocol::kDriverSmallBufferSize) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            const auto& v = d.settings.driverVersion;
            protocol::EncodeVersionAnswer(v[0], v[1], v[2], out.first(protocol::kDriverSmallBufferSize));
            *returned = protocol::kDriverSmallBufferSize;
            return TRUE;
        }
        case IOCTL_ABORT:
            // Injected failures come before any pending read is touched.
            if (d.failAborts > 0) {
                --d.failAborts;
                return Fail(ERROR_GEN_FAILURE);
            }
            if (d.pending) {
                d.CompleteLocked(ERROR_OPERATION_ABORTED, {});
            }
            return TRUE;
        case IOCTL_SEND_UDP_PACKET: {
            const auto packet = protocol::DecodeUdpPacket(in);
            if (!packet) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const auto dg = packet->datagram;
            // Only a datagram at least kReplySize long that starts with the announce tag is taken
            // as a server announcement. Anything else is accepted and ignored.
            const bool record =
                dg.size() >= protocol::kReplySize &&
                std::equal(protocol::kAnnounceTag.begin(), protocol::kAnnounceTag.end(), dg.begin());
            if (record) {
                const auto reply = protocol::DecodeReply(dg.first<protocol::kReplySize>());
                protocol::BusListEntry entry;
                entry.ipv4 = packet->sender;
                entry.name = protocol::TextOf(reply.name);
                // The interface lookup runs without mu, so other calls are not held up by it.
                lock.unlock();
                const bool local = InLocalSubnet(packet->sender);
                lock.lock();
                entry.location = local ? protocol::kLocationThisSubnet : protocol::kLocationOtherSubnetRouted;
                if (d.RememberServerLocked(entry)) {
                    protocol::DriverEvent e;
                    e.kind = protocol::UPDATE_BUS_LIST;
                    d.PostLocked(e);
                }
            }
            *returned = 0;
            return TRUE;
        }
        case IOCTL_BUILD_TCP_BUS: {
            if (in.size() < 4) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const Ipv4Octets ip{in[0], in[1], in[2], in[3]};
            const std::uint32_t key = LE32Of(ip);
            if (auto it = d.buses.find(key); it != d.buses.end()) {
                // A bus that is connecting or ready is kept as it is.
                if (it->second->state == BusState::Connecting || it->second->state == BusState::Ready) {
                    // Whoever asks for a bus that stands already has not read its devices (a renamed server's
                    // new node, one back in the list answer), and no attach is coming to tell it: tell it
                    // as a new bus's attaches would. A connecting bus tells it with its attaches.
                    if (it->second->state == BusState::Ready) {
                        d.DeviceListChangedLocked(*it->second);
                    }
                    *returned = 0;
                    return TRUE;
                }
                // A failed, lost or closed bus is replaced. Its thread is stopped without mu, then
                // the build goes on as for a new server.
                auto old = std::move(it->second);
                d.buses.erase(it);
                lock.unlock();
                d.StopBus(*old);
                lock.lock();
            }
            if (auto refused = d.keyRefusedAt.find(key); refused != d.keyRefusedAt.end()) {
                // Within kLanvioRefusedKeyPauseMs of a key refusal the build is refused. After
                // that the record is dropped and a new attempt is made.
                if (runtime::NowMs() - refused->second < kLanvioRefusedKeyPauseMs) {
                    return Fail(ERROR_ACCESS_DENIED);
                }
                d.keyRefusedAt.erase(refused);
            }
            std::optional<protocol::BusKeyMaterial> material = d.settings.key;
            if (!material) {
                // The file is read without the lock: a slow file system must not hold every other call.
                lock.unlock();
                const char* file = std::getenv(kBusKeyFileVariable);
                if (file == nullptr || *file == '\0') {
                    d.Notice(
                        std::string("no bus key: ") + kBusKeyFileVariable +
                        " is not set; it names the key file the servers share, and without it no server's "
                        "devices can be reached");
                    return Fail(ERROR_GEN_FAILURE);
                }
                auto loaded = protocol::LoadBusKeyFile(file);
                if (!loaded.material) {
                    d.Notice(loaded.error + "; no server's devices can be reached");
                    return Fail(ERROR_GEN_FAILURE);
                }
                material = std::move(loaded.material);
                lock.lock();
                // While mu was released another caller may have built the bus. That bus is kept
                // and this call succeeds.
                if (auto again = d.buses.find(key); again != d.buses.end()) {
                    *returned = 0;
                    return TRUE;  // built meanwhile by another caller
                }
            }
            auto bus = std::make_unique<TcpBus>();
            bus->ip = ip;
            bus->path = LanvioTcpBusPath(ip);
            bus->stopFd = ::eventfd(0, EFD_CLOEXEC);
            if (bus->stopFd < 0) {
                return Fail(ERROR_GEN_FAILURE);
            }
            TcpBus* raw = bus.get();
            d.buses[key] = std::move(bus);
            // The thread gets its own copy of the key material. It refers to the Impl, which
            // outlives it because every bus is stopped before the driver goes.
            raw->thread = std::thread([&d, raw, m = *material]() { d.Run(*raw, m); });
            *returned = 0;
            return TRUE;
        }
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

// Waits for the server's answer to (op, devNO); none when the bus went or the server kept silent.
std::optional<std::uint8_t> AwaitAnswer(Impl& d, TcpBus& bus, std::uint8_t op, std::uint8_t devNo,
                                        std::unique_lock<std::mutex>& lock) {
    const auto key = std::make_pair(op, devNo);
    // The caller's lock is released while waiting and held again on return. The answer is erased
    // when taken, so each answer serves one call.
    d.cv.wait_for(lock, kAnswerBound,
                  [&] { return bus.answers.count(key) != 0 || bus.state != BusState::Ready; });
    auto it = bus.answers.find(key);
    if (it == bus.answers.end()) {
        return std::nullopt;
    }
    const std::uint8_t result = it->second;
    bus.answers.erase(it);
    return result;
}

BOOL TcpBusControl(Impl& d, const Ipv4Octets& server, DWORD code, const std::vector<BYTE>& in,
                   std::span<BYTE> out, DWORD* returned) {
    using namespace protocol;
    std::unique_lock lock(d.mu);
    auto it = d.buses.find(LE32Of(server));
    if (it == d.buses.end()) {
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    TcpBus& bus = *it->second;
    // A connecting bus gives ERROR_NOT_READY so callers can retry. Failed, lost and closed buses
    // give ERROR_DEVICE_NOT_CONNECTED.
    if (bus.state == BusState::Connecting) {
        return Fail(ERROR_NOT_READY);
    }
    if (bus.state != BusState::Ready) {
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
    }
    *returned = 0;
    const auto needIn = [&in](std::size_t n) { return in.size() >= n; };
    switch (code) {
        case IOCTL_GET_TCP_BUS_VERSION: {
            if (out.size() < kDriverSmallBufferSize) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            const auto& v = d.settings.tcpBusVersion;
            EncodeVersionAnswer(v[0], v[1], v[2], out.first(kDriverSmallBufferSize));
            *returned = kDriverSmallBufferSize;
            return TRUE;
        }
        case IOCTL_GET_DEVICE_LIST: {
            if (out.size() < kDeviceListBufferSize) {
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::vector<DeviceListEntry> list;
            for (const auto& [number, dev] : bus.devices) {
                DeviceListEntry e;
                e.devNo = static_cast<std::int8_t>(number);
                e.vendorId = dev.facts.vendorId;
                e.productId = dev.facts.productId;
                e.lockType = dev.lockType;
                e.lockCount = dev.lockCount;
                e.deviceClass = dev.deviceClass;
                e.holder = dev.holder;
                e.manufacturer = dev.facts.manufacturer;
                e.product = dev.facts.product;
                e.serial = dev.facts.serial;
                list.push_back(std::move(e));
            }
            *returned = static_cast<DWORD>(EncodeDeviceListReply(list, out));
            return TRUE;
        }
        case IOCTL_CLAIM_DEVICE: {
            if (!needIn(1)) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const std::uint8_t devNo = in[0];
            const std::uint8_t op = OpByte(TcpBusOp::USB_IN_CLAIM_DEVICE_RESPONSE);
            // An old answer for the same device is erased first, so it cannot pass for this
            // claim's.
            bus.answers.erase({op, devNo});
            lock.unlock();
            const bool sent = d.Send(bus, BusClaimDevice{devNo});
            lock.lock();
            const auto result = sent ? AwaitAnswer(d, bus, op, devNo, lock) : std::nullopt;
            if (!result) {
                return Fail(ERROR_GEN_FAILURE);
            }
            if (*result == 226) {
                return Fail(kLanvioErrorServerMode);
            }
            if (*result != 1) {
                return Fail(ERROR_GEN_FAILURE);
            }
            auto dev = bus.devices.find(devNo);
            // Only a device not yet connected here is added to the model, and then offered as a
            // scanner and as printing ports.
            if (dev != bus.devices.end() && !dev->second.connectedHere && d.settings.deviceModel != nullptr) {
                dev->second.connectedHere = d.settings.deviceModel->ConnectDevice(dev->second.facts);
                InstallScannerDriverLocked(*d.settings.deviceModel, dev->second);
                d.OfferPrintPortsLocked(bus.ip, devNo, dev->second);
            }
            return TRUE;
        }
        case IOCTL_RELEASE_DEVICE: {
            if (!needIn(1)) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const std::uint8_t devNo = in[0];
            auto dev = bus.devices.find(devNo);
            // Whether this computer holds the device is read before the release goes out.
            const bool holder = dev != bus.devices.end() && dev->second.holder == d.settings.hostName;
            const std::uint8_t op = OpByte(TcpBusOp::USB_IN_RELEASE_DEVICE_RESPONSE);
            bus.answers.erase({op, devNo});
            lock.unlock();
            const bool sent = d.Send(bus, BusReleaseDevice{devNo});
            lock.lock();
            // Send has already marked the device released, and this wakes a bulk transfer waiting
            // on it so it ends at once.
            d.cv.notify_all();  // a transfer waiting for its answer ends now
            if (!sent || !AwaitAnswer(d, bus, op, devNo, lock)) {
                return Fail(ERROR_GEN_FAILURE);
            }
            // A release from a non-holder is still sent and waited for, but the call then reports
            // kLanvioErrorNotHolder.
            if (!holder) {
                return Fail(kLanvioErrorNotHolder);
            }
            dev = bus.devices.find(devNo);
            if (dev != bus.devices.end()) {
                d.RemoveHereLocked(dev->second);
            }
            return TRUE;
        }
        case IOCTL_LOCK_DEVICE:
        case IOCTL_UNLOCK_DEVICE: {
            if (!needIn(kLockBufferSize)) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const auto lockBuffer =
                DecodeLockBuffer(std::span<const BYTE, kLockBufferSize>(in.data(), kLockBufferSize));
            const bool locking = code == IOCTL_LOCK_DEVICE;
            const std::uint8_t op = OpByte(locking ? TcpBusOp::USB_IN_LOCK_DEVICE_RESPONSE
                                                   : TcpBusOp::USB_IN_UNLOCK_DEVICE_RESPONSE);
            bus.answers.erase({op, lockBuffer.devNo});
            lock.unlock();
            const bool sent =
                locking
                    ? d.Send(bus, BusLockDevice{lockBuffer.devNo, lockBuffer.seconds, lockBuffer.lockType})
                    : d.Send(bus, BusUnlockDevice{lockBuffer.devNo, lockBuffer.seconds, lockBuffer.lockType});
            lock.lock();
            const auto result = sent ? AwaitAnswer(d, bus, op, lockBuffer.devNo, lock) : std::nullopt;
            return result && *result == 1 ? TRUE : Fail(ERROR_GEN_FAILURE);
        }
        case IOCTL_REQUEST_DEVICE: {
            if (!needIn(kRequestBufferSize)) {
                return Fail(ERROR_INVALID_PARAMETER);
            }
            const auto request =
                DecodeRequestBuffer(std::span<const BYTE, kRequestBufferSize>(in.data(), kRequestBufferSize));
            // A request to use is only sent. No answer is awaited, so success means only that the
            // bytes went out.
            lock.unlock();
            const bool sent =
                d.Send(bus, BusRequestToUse{request.command, request.devNo, LE32Of(request.otherIpv4)});
            return sent ? TRUE : Fail(ERROR_GEN_FAILURE);
        }
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, std::span<const BYTE> in, std::span<BYTE> out,
                     DWORD* returned, OVERLAPPED* /*overlapped*/) {
    auto d = Driver();
    if (d == nullptr || returned == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Opened opened;
    {
        std::lock_guard lock(d->mu);
        auto it = d->handles.find(device);
        if (it == d->handles.end()) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        opened = it->second;
    }
    // Input is copied, and the handle's binding is copied under mu, so the control call does not
    // depend on the caller's buffer or the table.
    const std::vector<BYTE> input(in.begin(), in.end());
    *returned = 0;
    return opened.master ? MasterControl(*d, code, input, out, returned)
                         : TcpBusControl(*d, opened.server, code, input, out, returned);
}

BOOL ReadFile(HANDLE device, std::span<BYTE> buffer, DWORD* read, OVERLAPPED* overlapped) {
    auto d = Driver();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::lock_guard lock(d->mu);
    auto it = d->handles.find(device);
    if (it == d->handles.end() || !it->second.master) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Only an overlapped master handle may read, and only one read may be pending at a time.
    if (overlapped == nullptr || !it->second.overlapped || d->pending) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ++d->readsIssued;
    if (d->failReads > 0) {
        --d->failReads;
        return Fail(ERROR_GEN_FAILURE);
    }
    // A queued event completes the read at once and gives TRUE. Otherwise the read waits and
    // ERROR_IO_PENDING is reported.
    if (!d->events.empty()) {
        const auto bytes = std::move(d->events.front().bytes);
        d->events.pop_front();
        d->pending = PendingRead{device, buffer, overlapped};
        d->CompleteLocked(0, bytes);
        if (read != nullptr) {
            *read = static_cast<DWORD>(overlapped->InternalHigh);
        }
        return TRUE;
    }
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) {
        // The event is reset so a waiter blocks until CompleteLocked sets it.
        overlapped->hEvent->Reset();
    }
    d->pending = PendingRead{device, buffer, overlapped};
    return Fail(ERROR_IO_PENDING);
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    auto d = Driver();
    if (overlapped == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto stillPending = [&]() {
        if (d == nullptr) {
            return false;
        }
        std::lock_guard lock(d->mu);
        return d->pending && d->pending->overlapped == overlapped && d->pending->handle == device;
    };
    if (stillPending()) {
        // Without wait, or without an event to wait on, a read still pending gives
        // ERROR_IO_INCOMPLETE.
        if (!wait || overlapped->hEvent == nullptr) {
            return Fail(ERROR_IO_INCOMPLETE);
        }
        overlapped->hEvent->Wait(-1);
        if (stillPending()) {
            return Fail(ERROR_IO_INCOMPLETE);
        }
    }
    if (transferred != nullptr) {
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    }
    // An aborted or failed read reports its error code, and the transferred count is filled either
    // way.
    if (overlapped->Internal != 0) {
        return Fail(static_cast<DWORD>(overlapped->Internal));
    }
    return TRUE;
}

BOOL CancelIo(HANDLE device) {
    auto d = Driver();
    if (d == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    std::lock_guard lock(d->mu);
    // Only a read pending on this handle is aborted. Otherwise the call succeeds and does nothing.
    if (d->pending && d->pending->handle == device) {
        d->CompleteLocked(ERROR_OPERATION_ABORTED, {});
    }
    return TRUE;
}

std::optional<LanvioHeldDevice> LanvioFindHeldDevice(std::uint16_t vendorId, std::uint16_t productId) {
    auto d = Driver();
    if (d == nullptr) {
        return std::nullopt;
    }
    std::lock_guard lock(d->mu);
    // Returns the first match on a ready bus whose holder is this computer's host name, in bus-map
    // and device-number order.
    for (const auto& [key, bus] : d->buses) {
        if (bus->state != BusState::Ready) {
            continue;
        }
        for (const auto& [devNo, dev] : bus->devices) {
            if (dev.facts.vendorId == vendorId && dev.facts.productId == productId &&
                dev.holder == d->settings.hostName) {
                return LanvioHeldDevice{bus->ip, devNo, dev.bulkOut, dev.bulkIn};
            }
        }
    }
    return std::nullopt;
}

std::vector<LanvioHeldScanner> LanvioHeldScanners() {
    std::vector<LanvioHeldScanner> out;
    auto d = Driver();
    if (d == nullptr) {
        return out;
    }
    std::lock_guard lock(d->mu);
    for (const auto& [key, bus] : d->buses) {
        for (const auto& [devNo, dev] : bus->devices) {
            // A scanner is listed only while the device is still connected here.
            if (dev.scanner && dev.connectedHere) {
                out.push_back(*dev.scanner);
            }
        }
    }
    return out;
}

bool LanvioBulkOut(const LanvioHeldDevice& device, protocol::ConstBytes data) {
    const auto d = Driver();
    const auto c =
        d != nullptr ? d->BulkTransfer(device.server, device.devNo, device.bulkOut, data, 0) : std::nullopt;
    // Success needs status 0 and every byte taken.
    return c && c->status == 0 && c->length == data.size();
}

std::optional<std::vector<std::uint8_t>> LanvioBulkIn(const LanvioHeldDevice& device, std::uint32_t length) {
    const auto d = Driver();
    auto c =
        d != nullptr ? d->BulkTransfer(device.server, device.devNo, device.bulkIn, {}, length) : std::nullopt;
    // A failed transfer, or data longer than was asked for, gives no result.
    if (!c || c->status != 0 || c->data.size() > length) {
        return std::nullopt;
    }
    return std::move(c->data);
}

void OutputDebugStringA(const char* text) {
    DebugLog(text == nullptr ? "" : text);
}

}  // namespace win
