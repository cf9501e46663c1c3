/*
 * Implements a virtual USB controller service and the driver-wide state around it. init reloads
 * settings, allocates the locks and publishes the instance in gLanvioController. start launches
 * the kernel network-event watcher, the command-timeout monitor, the null-event generator and the
 * UDP discovery listener, then joins power management. stop shuts the sockets, deletes buses,
 * raises gModuleTerminate and joins the threads, and free then clears the global pointer. A table
 * of local IPv4 address/netmask pairs is rebuilt on start and after every address event, and is
 * read under its lock by isSameSubnet and SystemIpTable.
 */
#include "kudsquillon/controller.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

#include "iokit/kernel.h"
#include "iokit/kpi_interface.h"
#include "kudsquillon/discovery_listener.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/transfers.h"
#include "kudsquillon/ui_events.h"

OSDefineMetaClassAndStructors(qn_uds_lanvio_controller, IOUSBControllerV2);

std::atomic<qn_uds_lanvio_controller*> gLanvioController{nullptr};
std::atomic<bool> gModuleTerminate{false};
const FakeFrameNumber gFakeFrameNumber{};

std::uint64_t FakeFrameNumber::load() const {
    clock_sec_t secs = 0;
    clock_nsec_t nsecs = 0;
    clock_get_system_nanotime(&secs, &nsecs);
    // Milliseconds of system uptime rather than a real USB frame count; for example secs=3 and
    // nsecs=250000000 give 3000+250=3250.
    return static_cast<std::uint64_t>(secs) * 1000 + nsecs / 1000000;
}

namespace {

// Entries are filled contiguously from index 0, and the first zero address marks the end, which
// isSameSubnet relies on to stop scanning.
struct SystemIpTableState {
    iokit::IOLockPtr lock{IOLockAlloc()};                     // gAllSystemIpTableLock
    std::array<SystemIpEntry, kLocalAddressSlots> entries{};  // gAllSystemIpTable
};

// Built on first use; if IOLockAlloc fails here, init sees a null lock and returns false.
SystemIpTableState& IpTable() {
    static SystemIpTableState table;
    return table;
}

struct KernelEvents {
    std::mutex mu;
    socket_t socket = nullptr;  // gKernelEventRecvSocket
};

KernelEvents& TheKernelEvents() {
    static KernelEvents events;
    return events;
}

struct HostName {
    std::mutex mu;
    std::string name = "testpc";  // gHostname, without its NUL
};

HostName& TheHostName() {
    static HostName host;
    return host;
}

// Polls every 500 ms until gModuleTerminate is set, which stop does before terminating and joining
// the driver threads.
void timeoutCommandMoniterThread() {
    printd("timeoutCommandMoniterThread");
    while (!gModuleTerminate.load()) {
        kudsquillon::terminateTimeoutCommand();
        IOSleep(500);
    }
    printd("timeoutCommandMoniterThread end");
}

void nullEventGenerateThread() {
    printd("nullEventGenerateThread");
    while (!gModuleTerminate.load()) {
        addEventToUiEventList(LANVIO_EVENT_NULL);
        addEventToUiAudioDataList(LANVIO_EVENT_NULL);
        IOSleep(1000);
    }
    printd("nullEventGenerateThread end");
}

// The thread owns the socket and closes it on exit, clearing the shared pointer under the mutex
// first so that stop never shuts down a socket that has already been closed.
void kernelEventRecvThread(socket_t so) {
    kev_request filter{KEV_VENDOR_APPLE, KEV_NETWORK_CLASS, KEV_INET_SUBCLASS};
    errno_t err = sock_ioctl(so, SIOCSKEVFILT, &filter);
    if (err != 0) {
        printd("SIOCSKEVFILT error......(Error Number: %d)", err);
    } else {
        for (;;) {
            std::array<std::uint8_t, sizeof(kern_event_msg)> buffer{};
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            std::size_t n = 0;
            err = sock_receive(so, &msg, 0, &n);
            // A zero-byte receive is what follows stop's sock_shutdown, so it is turned into an
            // error and ends the loop.
            if (err == 0 && n == 0) {
                err = ESHUTDOWN;
            }
            if (err != 0) {
                printd("kernel event sock_receive error......(Error Number: %d)", err);
                break;
            }
            // Too-short messages are skipped, because the event code is read from a full
            // kern_event_msg copy.
            if (n < sizeof(kern_event_msg)) {
                continue;
            }
            kern_event_msg event{};
            std::memcpy(&event, buffer.data(), sizeof(event));
            if (event.event_code == KEV_INET_NEW_ADDR || event.event_code == KEV_INET_CHANGED_ADDR ||
                event.event_code == KEV_INET_ADDR_DELETED) {
                // Loaded once, because the controller may not be published yet or may already have
                // been cleared by free.
                if (qn_uds_lanvio_controller* c = gLanvioController.load()) {
                    c->getAllSystemIP();
                }
                updateBusLocation();
                addEventToUiEventList(LANVIO_EVENT_IP_CHANGE);
            }
        }
    }
    KernelEvents& k = TheKernelEvents();
    {
        std::lock_guard lock(k.mu);
        k.socket = nullptr;
    }
    sock_close(so);
    printd("kernelEventRecvThread end");
}

std::uint32_t AddressOf(const sockaddr_storage& s) {
    sockaddr_in in{};
    std::memcpy(&in, &s, sizeof(in));
    return in.sin_addr.s_addr;
}

}  // namespace

// Settings are reloaded first so that values such as debugLogPort are current. It fails without
// publishing this if any lock is missing; otherwise it returns the base init result.
bool qn_uds_lanvio_controller::init(OSDictionary* dictionary) {
    kudsquillon::ReloadDriverSettings();
    printd("%s:init", getMetaClass()->getClassName());
    IOLog("%s:version %u.%u", getMetaClass()->getClassName(), MAJOR_VERSION, MINOR_VERSION);
    const bool ok = IOUSBControllerV2::init(dictionary);
    _controllerSpeed = kUSBDeviceSpeedHigh;
    rootHubLock_.reset(IOLockAlloc());
    portLock_.reset(IOLockAlloc());
    if (!rootHubLock_ || !portLock_ || !IpTable().lock) {
        return false;
    }
    gLanvioController.store(this);
    netDebugerServerInit(kudsquillon::Settings().debugLogPort);
    kudsquillon::ResetUiQueues();
    return ok;
}

bool qn_uds_lanvio_controller::start(IOService* provider) {
    const bool ok = IOUSBControllerV2::start(provider);
    if (!ok) {
        printd("%s:Start res=%d", getMetaClass()->getClassName(), ok ? 1 : 0);
        return false;
    }
    if (provider != nullptr) {
        provider->close(this);
    }
    registerService();
    gModuleTerminate.store(false);
    kudsquillon::InstallTransferEngine();
    // Filled before discovery starts, so isSameSubnet has data when the first announcement
    // arrives.
    getAllSystemIP();

    // If the event socket cannot be created or its thread cannot start, the driver runs without
    // tracking IP changes; the socket is closed here only when no thread took ownership of it.
    socket_t events = nullptr;
    const errno_t err = sock_socket(PF_SYSTEM, SOCK_RAW, SYSPROTO_EVENT, nullptr, nullptr, &events);
    if (err != 0) {
        printd("Creating Socket error......(Error Number: %d)", err);
    } else {
        {
            KernelEvents& k = TheKernelEvents();
            std::lock_guard lock(k.mu);
            k.socket = events;
        }
        if (!kudsquillon::StartDriverThread("kernelEventRecvThread",
                                            [events] { kernelEventRecvThread(events); })) {
            std::lock_guard lock(TheKernelEvents().mu);
            TheKernelEvents().socket = nullptr;
            sock_close(events);
        }
    }
    kudsquillon::StartDriverThread("timeoutCommandMoniterThread", &timeoutCommandMoniterThread);
    kudsquillon::StartDriverThread("nullEventGenerateThread", &nullEventGenerateThread);
    // Clears the stopping flag left by an earlier stop; without this, openUdpReceiveSocket would
    // refuse the socket and the receive loop would exit at its first timeout.
    kudsquillon::ResetDiscoveryListener();
    // Bound before start returns: the host reports the driver ready once start is through, and servers'
    // announcements sent from then on must find the port open.
    if (openUdpReceiveSocket() && !kudsquillon::StartDriverThread("udpReceiveThread", &udpReceiveThread)) {
        // stopUdpReceiveThread only sets the flag and shuts the socket down, so the socket is
        // closed here explicitly.
        stopUdpReceiveThread();
        closeUdpReceiveSocket();
    }

    // Two states, off at ordinal 0 and on at ordinal 1; state 1 is requested as soon as they are
    // registered.
    static IOPMPowerState powerStates[2] = {
        {kIOPMPowerStateVersion1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {kIOPMPowerStateVersion1, kIOPMPowerOn, kIOPMPowerOn, kIOPMPowerOn, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    PMinit();
    if (provider != nullptr) {
        provider->joinPMtree(this);
    }
    registerPowerDriver(this, powerStates, 2);
    changePowerStateTo(1);
    // Gates PMstop in stop, so a stop that follows a failed start skips it.
    started_ = true;
    return true;
}

IOReturn qn_uds_lanvio_controller::setPowerState(unsigned long powerStateOrdinal, IOService* /*whatDevice*/) {
    printd("%s::setPowerState to %lu", getMetaClass()->getClassName(), powerStateOrdinal);
    return IOPMAckImplied;
}

// The order matters: the UDP and kernel-event sockets are shut down first so that blocked receives
// return, then buses are deleted, then the flag is raised and the threads are joined.
void qn_uds_lanvio_controller::stop(IOService* provider) {
    printd("%s:stop", getMetaClass()->getClassName());
    stopUdpReceiveThread();
    {
        KernelEvents& k = TheKernelEvents();
        std::lock_guard lock(k.mu);
        if (k.socket != nullptr) {
            sock_shutdown(k.socket, SHUT_RDWR);
        }
    }
    deleteAllBuses();
    gModuleTerminate.store(true);
    // Every thread of the driver ends here, not at some later moment: threads sleeping out a period are
    // woken, and the stop waits until each has returned.
    kudsquillon::TerminateDriverThreads();
    // Names of threads that did not end within threadJoinTimeoutMs are only logged; stop continues
    // anyway.
    const std::vector<std::string> left =
        kudsquillon::JoinDriverThreads(kudsquillon::Settings().threadJoinTimeoutMs);
    for (const std::string& name : left) {
        IOLog("%s:stop: thread %s still running", getMetaClass()->getClassName(), name.c_str());
    }
    if (started_) {
        PMstop();
        started_ = false;
    }
    IOUSBControllerV2::stop(provider);
}

void qn_uds_lanvio_controller::free() {
    printd("%s::free", getMetaClass()->getClassName());
    qn_uds_lanvio_controller* self = this;
    // Cleared only if it still points to this instance, so a pointer stored by a newer init is
    // left intact.
    gLanvioController.compare_exchange_strong(self, nullptr);
    // The threads were joined by stop; only the debug log, started by init, is left to end.
    netDebugerServerStop();
    rootHubLock_.reset();
    portLock_.reset();
    IOUSBControllerV2::free();
}

// Rebuilds the whole table under its lock, keeping IPv4 addresses only and skipping loopback and
// duplicates. If the interface list cannot be read, the previous table stays as it was.
void qn_uds_lanvio_controller::getAllSystemIP() {
    ifnet_t* interfaces = nullptr;
    std::uint32_t count = 0;
    const errno_t err = ifnet_list_get(IFNET_FAMILY_ANY, &interfaces, &count);
    if (err != 0) {
        printd("ifnet_list_get err:%d", err);
        return;
    }
    SystemIpTableState& t = IpTable();
    {
        iokit::IOLockHolder hold(t.lock.get());
        t.entries.fill({});
        int filled = 0;
        for (std::uint32_t i = 0; i < count && interfaces[i] != nullptr; ++i) {
            ifaddr_t* addresses = nullptr;
            if (ifnet_get_address_list(interfaces[i], &addresses) != 0 || addresses == nullptr) {
                continue;
            }
            // At most 255 addresses are read per interface.
            for (int a = 0; a < 255 && addresses[a] != nullptr; ++a) {
                if (ifaddr_address_family(addresses[a]) != AF_INET) {
                    continue;
                }
                sockaddr_storage address{};
                sockaddr_storage netmask{};
                if (ifaddr_address(addresses[a], reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
                        0 ||
                    ifaddr_netmask(addresses[a], reinterpret_cast<sockaddr*>(&netmask), sizeof(netmask)) !=
                        0) {
                    continue;
                }
                const std::uint32_t ip = AddressOf(address);
                const std::uint32_t mask = AddressOf(netmask);
                // Once kLocalAddressSlots entries are stored, the remaining addresses are still
                // walked but dropped.
                if (ip == htonl(INADDR_LOOPBACK) || filled >= kLocalAddressSlots) {
                    continue;
                }
                bool known = false;
                for (int e = 0; e < filled; ++e) {
                    known = known || t.entries[static_cast<std::size_t>(e)].address == ip;
                }
                if (known) {
                    continue;
                }
                printd("ip=%08X mask=%08X index:%d", ip, mask, filled);
                t.entries[static_cast<std::size_t>(filled++)] = SystemIpEntry{ip, mask};
            }
            ifnet_free_address_list(addresses);
        }
    }
    ifnet_list_free(interfaces);
}

int qn_uds_lanvio_controller::isSameSubnet(std::uint32_t ipv4) {
    SystemIpTableState& t = IpTable();
    iokit::IOLockHolder hold(t.lock.get());
    for (const SystemIpEntry& e : t.entries) {
        if (e.address == 0) {
            break;
        }
        if (((ipv4 ^ e.address) & e.netmask) == 0) {
            return 1;
        }
    }
    return 0;
}

UInt64 qn_uds_lanvio_controller::GetFrameNumber() {
    return gFakeFrameNumber.load();
}

// Returns a 1-based port number; 0 means every slot is taken or the lock is missing.
std::uint8_t qn_uds_lanvio_controller::allocPortNumber() {
    if (!portLock_) {
        return 0;
    }
    iokit::IOLockHolder hold(portLock_.get());
    for (std::size_t i = 0; i < portInUse_.size(); ++i) {
        if (!portInUse_[i]) {
            portInUse_[i] = true;
            return static_cast<std::uint8_t>(i + 1);
        }
    }
    return 0;
}

void qn_uds_lanvio_controller::freePortNumber(std::uint8_t port) {
    // Port 0 and numbers beyond the slot count are ignored, matching what allocPortNumber can
    // return.
    if (!portLock_ || port == 0 || port > portInUse_.size()) {
        return;
    }
    iokit::IOLockHolder hold(portLock_.get());
    portInUse_[port - 1u] = false;
}

namespace kudsquillon {
// Returns a copy taken under the lock, so callers never hold the lock while they use it.
std::array<SystemIpEntry, kLocalAddressSlots> SystemIpTable() {
    SystemIpTableState& t = IpTable();
    iokit::IOLockHolder hold(t.lock.get());
    return t.entries;
}
}  // namespace kudsquillon

void setHostname(const char* text, std::size_t size) {
    // At most 63 characters are kept, stopping at any NUL, and the name is cut at the first dot,
    // so "pc.local" is stored as "pc". The name stays "testpc" until this is called.
    std::string name(text, strnlen(text, std::min<std::size_t>(size, 63)));
    if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
        name.resize(dot);
    }
    HostName& h = TheHostName();
    std::lock_guard lock(h.mu);
    h.name = std::move(name);
}

std::string currentHostname() {
    HostName& h = TheHostName();
    std::lock_guard lock(h.mu);
    return h.name;
}
