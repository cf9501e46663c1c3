// The bus list, the life of a bus and its liveness monitor.

#include "kudsquillon/tcp_bus.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/registration.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/ui_events.h"
#include "runtime/clock.h"

using kudsquillon::Ref;

namespace {

std::atomic<std::uint64_t> gNextBusSerial{1};

}  // namespace

// The list of all buses, newest first. Its lock is taken by every walk; a bus is destroyed only with the lock
// free, and takes it just to unlink itself.
class BusList {
  public:
    static BusList& Get() {
        static BusList list;
        return list;
    }

    IOLock* lock() const { return lock_.get(); }
    TcpBus* head = nullptr;  // guarded by lock()

    // Caller holds the lock.
    void Unlink(TcpBus* bus) {
        for (TcpBus** p = &head; *p != nullptr; p = &(*p)->next_) {
            if (*p == bus) {
                *p = bus->next_;
                bus->next_ = nullptr;
                return;
            }
        }
    }

    // Calls `visit` for every bus in list order, ending ones included, with the lock held.
    template <class Visit>
    void Walk(Visit&& visit) {
        iokit::IOLockHolder hold(lock());
        for (TcpBus* b = head; b != nullptr; b = b->next_) {
            visit(*b);
        }
    }

    // Counted references to every bus that is not ending, in list order.
    std::vector<Ref<TcpBus>> Live() {
        std::vector<Ref<TcpBus>> out;
        iokit::IOLockHolder hold(lock());
        for (TcpBus* b = head; b != nullptr; b = b->next_) {
            if (!b->ending()) {
                out.push_back(Ref<TcpBus>::Retain(b));
            }
        }
        return out;
    }

  private:
    iokit::IOLockPtr lock_{IOLockAlloc()};
};

TcpBus::TcpBus() : slotLock_(IOLockAlloc()), connectionLock_(IOLockAlloc()), waitersLock_(IOLockAlloc()) {}

// The end of a bus: it leaves the list first, so no walk meets it half torn down, then its devices go and its
// connection is given back.
TcpBus::~TcpBus() {
    if (!listed_) {
        return;  // refused before it was ever listed: nothing was started or announced for it
    }
    printd("TcpBus: IP:%08X dtor", ipv4_);
    {
        BusList& list = BusList::Get();
        iokit::IOLockHolder hold(list.lock());
        list.Unlink(this);
    }
    for (int devNO = 0; devNO < kMaxBusDevices; ++devNO) {
        Ref<USBDevice> device = takeDevice(devNO);
        if (device) {
            const std::uint8_t port = device->state().portNumber;
            if (controller_ != nullptr && port != 0) {
                controller_->freePortNumber(port);
            }
            deleteUsbDevice(std::move(device));
        }
    }
    Ref<tcpClient> connection;
    {
        iokit::IOLockHolder hold(connectionLock_.get());
        connection = std::move(connection_);
    }
    deleteTcpClient(connection);
    addEventToUiEventList(LANVIO_EVENT_UPDATE_BUS_LIST);
}

void TcpBus::incRef() {
    refCount_.fetch_add(1);
}

void TcpBus::decRef() {
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

std::string TcpBus::name() const {
    return std::string(name_.data(), strnlen(name_.data(), name_.size()));
}
std::string TcpBus::model() const {
    return std::string(model_.data(), strnlen(model_.data(), model_.size()));
}
std::string TcpBus::firmware() const {
    return std::string(firmware_.data(), strnlen(firmware_.data(), firmware_.size()));
}

Ref<tcpClient> TcpBus::connection() const {
    iokit::IOLockHolder hold(connectionLock_.get());
    return connection_;
}

bool TcpBus::connected() const {
    const Ref<tcpClient> c = connection();
    return c && c->state() == tcpClient::TCP_CONNECT;
}

void TcpBus::disconnect() {
    const Ref<tcpClient> c = connection();
    if (c) {
        c->disconnect();
    }
}

Ref<USBDevice> TcpBus::getAndIncRefUsbDeviceByNo(int devNO) const {
    if (devNO < 0 || devNO >= kMaxBusDevices) {
        return {};
    }
    iokit::IOLockHolder hold(slotLock_.get());
    return slots_[static_cast<std::size_t>(devNO)];
}

Ref<USBDevice> TcpBus::nextUsbDeviceWithAddress(std::uint16_t address, int fromDevNO, int& devNO) const {
    devNO = -1;
    iokit::IOLockHolder hold(slotLock_.get());
    for (int n = std::max(fromDevNO, 0); n < kMaxBusDevices; ++n) {
        const Ref<USBDevice>& device = slots_[static_cast<std::size_t>(n)];
        if (device && device->usbAddress.load() == address) {
            devNO = n;
            return device;
        }
    }
    return {};
}

void TcpBus::installDevice(int devNO, Ref<USBDevice> device) {
    Ref<USBDevice> old;
    {
        iokit::IOLockHolder hold(slotLock_.get());
        old = std::exchange(slots_[static_cast<std::size_t>(devNO)], std::move(device));
    }
    if (old) {
        printd("TcpBus: warning: device exist on devNO:%d??", devNO);
        const std::uint8_t port = old->state().portNumber;
        if (controller_ != nullptr && port != 0) {
            controller_->freePortNumber(port);
        }
        deleteUsbDevice(std::move(old));
    }
}

Ref<USBDevice> TcpBus::takeDevice(int devNO) {
    iokit::IOLockHolder hold(slotLock_.get());
    return std::exchange(slots_[static_cast<std::size_t>(devNO)], {});
}

// ---------------------------------------------------------------------------------------------------------------
// The list

namespace {

void CopyText(std::span<char> field, std::string_view text, std::size_t maxChars) {
    std::fill(field.begin(), field.end(), '\0');
    const std::size_t n = std::min({text.size(), maxChars, field.size() - 1});
    std::copy_n(text.begin(), n, field.begin());
}

struct MonitorTarget {
    std::uint32_t ipv4 = 0;
    std::uint64_t serial = 0;
    std::uint64_t createdAt = 0;  // rounds count from the bus's creation, however late the thread starts
};

// The bus the monitor watches, counted, while it is in the list and not ending; never another bus of the
// same address.
Ref<TcpBus> FindWatched(const MonitorTarget& target) {
    Ref<TcpBus> bus = getAndIncRefBusByIP(target.ipv4);
    if (bus && bus->serial() != target.serial) {
        bus.reset();
    }
    return bus;
}

void moniterServerStatusThread(MonitorTarget target);

}  // namespace

Ref<TcpBus> newBus(std::uint32_t ipv4, std::uint16_t port, std::string_view name,
                   const protocol::MacAddress& mac, qn_uds_lanvio_controller* controller,
                   std::int32_t networkType, std::int32_t storage, const BusDetails& details) {
    const kudsquillon::DriverSettings& settings = kudsquillon::Settings();
    Ref<TcpBus> bus = Ref<TcpBus>::Adopt(new TcpBus());  // becomes the list's reference
    if (!bus->slotLock_ || !bus->connectionLock_ || !bus->waitersLock_) {
        return {};
    }
    bus->serial_ = gNextBusSerial.fetch_add(1);
    bus->ipv4_ = ipv4;
    bus->port_ = port;
    CopyText(bus->name_, name, kBusNameSize - 1);
    bus->mac_ = mac;
    CopyText(bus->model_, details.model, kBusModelSize - 1);
    CopyText(bus->firmware_, details.firmware, kBusFirmwareSize - 1);
    bus->networkType_ = networkType;
    bus->storage_ = storage;
    bus->announced_ = details.announced;
    bus->controller_ = controller;
    // A bus added by address has its location before anything can see it, so no monitor round ever takes it
    // for a bus of another subnet.
    if (details.location == kBusAddedByAddress) {
        bus->location_.store(kBusAddedByAddress);
    } else {
        bus->location_.store(controller != nullptr && controller->isSameSubnet(ipv4) ? kBusSameSubnet
                                                                                     : kBusOtherSubnet);
    }
    if (is935(bus->model()) != 0) {
        printd("Found 935, set max bulk size to 65536");
        bus->bulkOutPiece_ = kSmallBulkPieceSize;
        bus->bulkInPiece_ = kSmallBulkPieceSize;
    }
    bool linked = false;
    {
        BusList& list = BusList::Get();
        iokit::IOLockHolder hold(list.lock());
        std::uint32_t announced = 0;
        for (TcpBus* b = list.head; b != nullptr; b = b->next_) {
            announced += b->announced_ ? 1 : 0;
        }
        // Announcements are datagrams anyone can send: a flood of forged ones must not make buses (and their
        // threads) without end.
        if (!details.announced || announced < settings.maxAnnouncedBuses) {
            bus->next_ = list.head;
            list.head = bus.get();
            bus->listed_ = true;
            linked = true;
        }
    }
    if (!linked) {
        printd("newBus: %u announced buses already, %08X refused", settings.maxAnnouncedBuses, ipv4);
        return {};
    }
    Ref<TcpBus> caller = bus;
    static_cast<void>(bus.release());  // stays counted for the list until deleteBus
    const MonitorTarget target{ipv4, caller->serial_, runtime::NowMs()};
    if (!kudsquillon::StartDriverThread("moniterServerStatusThread",
                                        [target] { moniterServerStatusThread(target); })) {
        printd("newBus: no liveness monitor for %08X", ipv4);
    }
    addEventToUiEventList(LANVIO_EVENT_UPDATE_BUS_LIST);
    return caller;
}

Ref<TcpBus> getAndIncRefBusByIP(std::uint32_t ipv4, const char* /*caller*/, int /*line*/) {
    BusList& list = BusList::Get();
    iokit::IOLockHolder hold(list.lock());
    for (TcpBus* b = list.head; b != nullptr; b = b->next_) {
        if (b->ipv4_ == ipv4 && !b->ending()) {
            return Ref<TcpBus>::Retain(b);
        }
    }
    return {};
}

void deleteBus(TcpBus* bus) {
    if (bus == nullptr) {
        return;
    }
    const bool first = !bus->ending_.exchange(true);
    bus->disconnect();
    if (first) {
        printd("deleteBus");
        bus->decRef();  // the list's reference
    }
}

void updateBusLocation() {
    for (const Ref<TcpBus>& bus : BusList::Get().Live()) {
        // A server added by address was placed by the user; where the local networks lie says nothing about
        // it.
        if (bus->location() == kBusAddedByAddress) {
            continue;
        }
        qn_uds_lanvio_controller* controller = bus->controller_;
        if (controller != nullptr && controller->isSameSubnet(bus->ipv4_) != 0) {
            bus->setLocation(kBusSameSubnet);
            continue;
        }
        // The bus is marked before its connection is cut: whoever sees it end (its reader deletes it, a
        // build refuses it) sees it on the other subnet, and no build slips in between.
        bus->setLocation(kBusOtherSubnet);
        if (bus->connected()) {
            printd("TcpBus::updateBusLocation ip=%08X disconnect", bus->ipv4_);
            bus->disconnect();
        }
    }
    addEventToUiEventList(LANVIO_EVENT_UPDATE_BUS_LIST);
}

void terminateAllBus() {
    for (const Ref<TcpBus>& bus : BusList::Get().Live()) {
        bus->disconnect();
    }
}

void deleteAllBuses() {
    for (const Ref<TcpBus>& bus : BusList::Get().Live()) {
        deleteBus(bus.get());
    }
}

int is935(std::string_view model) {
    const std::vector<std::string>& models = kudsquillon::Settings().smallPieceModels;
    return std::find(models.begin(), models.end(), model) != models.end() ? 1 : 0;
}

namespace kudsquillon {

std::vector<BusSnapshot> BusListSnapshot() {
    std::vector<BusSnapshot> out;
    BusList::Get().Walk([&out](const TcpBus& b) {
        BusSnapshot s;
        s.serial = b.serial();
        s.ipv4 = b.ipv4();
        s.location = b.location();
        s.ending = b.ending();
        s.connected = b.connected();
        s.name = b.name();
        s.model = b.model();
        s.firmware = b.firmware();
        s.mac = b.mac();
        s.networkType = b.networkType();
        out.push_back(std::move(s));
    });
    return out;
}

std::vector<Ref<TcpBus>> LiveBuses() {
    return BusList::Get().Live();
}

std::size_t BusCount() {
    std::size_t n = 0;
    BusList::Get().Walk([&n](const TcpBus&) { ++n; });
    return n;
}

}  // namespace kudsquillon

// ---------------------------------------------------------------------------------------------------------------
// The liveness monitor

namespace {

bool Stopping() {
    return gModuleTerminate.load();
}

// Waits until `deadline` on the runtime clock in steps of at most 500 ms; false as soon as the watched bus is
// gone or ending, or the driver stops.
bool WaitRound(const MonitorTarget& target, std::uint64_t deadline) {
    for (;;) {
        const std::uint64_t now = runtime::NowMs();
        if (now >= deadline) {
            return true;
        }
        IOSleep(static_cast<unsigned>(std::min<std::uint64_t>(500, deadline - now)));
        if (Stopping() || !FindWatched(target)) {
            return false;
        }
    }
}

void moniterServerStatusThread(MonitorTarget target) {
    const kudsquillon::DriverSettings& settings = kudsquillon::Settings();
    std::uint64_t deadline = target.createdAt + settings.monitorPeriodMs;
    for (;;) {
        // Rounds follow the clock, not a count of sleeps, so a round is never lost or added however the
        // steps fall.
        if (!WaitRound(target, deadline)) {
            printd("moniterServerStatusThread ip=%08X end 3", target.ipv4);
            return;
        }
        deadline += settings.monitorPeriodMs;
        int location = 0;
        {
            const Ref<TcpBus> bus = FindWatched(target);
            if (!bus) {
                printd("moniterServerStatusThread ip=%08X end 3", target.ipv4);
                return;
            }
            location = bus->location();
            if (location == kBusOtherSubnet) {
                const int rounds = bus->countAnnounceLessRound();
                if (static_cast<std::uint32_t>(rounds) > settings.announcelessRounds) {
                    printd("moniterServerStatusThread ip=%08X end (diff subnet)", target.ipv4);
                    deleteBus(bus.get());
                    return;
                }
            }
        }  // no reference is held while probing or sleeping
        if (location != kBusSameSubnet) {
            continue;
        }
        Ref<tcpClient> probe = newTcpClient(target.ipv4, htons(settings.probePort));
        const int err = probe->lastError();
        // A server that refuses the connect has answered: it is there, only without a web page. Only no
        // answer at all (the connect timed out, the host is unreachable) says that it went away.
        const bool alive =
            probe->state() == tcpClient::TCP_CONNECT || err == ECONNREFUSED || err == ECONNRESET;
        deleteTcpClient(probe);
        if (alive) {
            continue;
        }
        if (Stopping()) {
            return;
        }
        const Ref<TcpBus> bus = FindWatched(target);
        if (!bus) {
            printd("moniterServerStatusThread ip=%08X connect failed end (bus already terminated)",
                   target.ipv4);
        } else if (bus->connected()) {
            printd("moniterServerStatusThread ip=%08X connect failed end err:%d(has bus)", target.ipv4, err);
            bus->disconnect();
        } else {
            printd("moniterServerStatusThread ip=%08X connect failed end (no bus)", target.ipv4);
            deleteBus(bus.get());
        }
        return;
    }
}

}  // namespace
