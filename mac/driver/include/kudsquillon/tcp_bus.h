#pragma once
// One bus per device server: the server's identity and location, its devices in 64 slots, the connection to
// its port 20005 once a client builds it, and the threads that serve it (liveness monitor, reader,
// keep-alive). All buses live in one list, newest first; lookups answer counted references.
//
// The bus ends in one way, whatever the cause (a dropped connection, a failed probe, silence on another
// subnet, a boot-up notice, the controller's stop): it is marked ending, its connection is shut down, the
// list's reference goes, and it is destroyed with its last reference: devices removed, unlinked, bus list
// changed.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iokit/locks.h"
#include "iokit/semaphore.h"
#include "kudsquillon/ref.h"
#include "kudsquillon/tcp_client.h"
#include "kudsquillon/usb_device.h"
#include "protocol/bus.h"
#include "protocol/discovery.h"

class qn_uds_lanvio_controller;

// The answers a waiting call can wait for.
enum class BusAnswerKind { Claim, Release, Lock, Unlock, DeviceMaster };
// How a waiting call's wait ended.
enum class BusWaitEnd { Answered, BusEnded, DeviceRemoved, TimedOut };

struct BusAnswer {
    BusWaitEnd end = BusWaitEnd::BusEnded;
    // Answered: for a claim or a device master 0 accepted, else the server's result byte; 0 for the others.
    // Any other end: -1, so that a failed wait never reads as an accepted claim.
    int result = -1;

    bool answered() const { return end == BusWaitEnd::Answered; }
};

enum BusLocation : int {
    kBusSameSubnet = 1,
    kBusOtherSubnet = 2,
    kBusAddedByAddress = 3,
};

inline constexpr int kMaxBusDevices = 64;
inline constexpr std::uint32_t kBulkPieceSize = 131072;
inline constexpr std::uint32_t kSmallBulkPieceSize = 65536;
// What a transfer message's send answers when nothing was sent because this computer has released the device
// (or the device is gone): no write failed, and the bus stays.
inline constexpr int kUrbDeviceReleased = -4;
inline constexpr std::size_t kBusNameSize = 64;
inline constexpr std::size_t kBusModelSize = 20;
inline constexpr std::size_t kBusFirmwareSize = 8;

// What a bus is made with beyond the server's address, name and MAC.
struct BusDetails {
    std::string_view model;     // at most 19 characters are kept
    std::string_view firmware;  // at most 7 characters are kept
    // kBusAddedByAddress for a server added by address; otherwise the location follows the local subnets.
    int location = 0;
    // Made from an announcement: counted against the cap of announced buses.
    bool announced = false;
};

class TcpBus {
  public:
    void incRef();
    void decRef();  // the last release destroys the bus

    // --- identity (fixed once the bus is in the list)
    std::uint64_t serial() const { return serial_; }  // unique for the driver's lifetime
    std::uint32_t ipv4() const { return ipv4_; }      // as inet_addr gives it
    std::uint16_t port() const { return port_; }      // network byte order
    std::string name() const;
    std::string model() const;
    std::string firmware() const;
    const protocol::MacAddress& mac() const { return mac_; }
    std::int32_t networkType() const { return networkType_; }
    std::int32_t storage() const { return storage_; }
    bool announced() const { return announced_; }
    // The fields of a bus-list record: name (64), model (20) and firmware (8) as stored, NUL padded.
    const std::array<char, kBusNameSize>& nameField() const { return name_; }
    const std::array<char, kBusModelSize>& modelField() const { return model_; }
    const std::array<char, kBusFirmwareSize>& firmwareField() const { return firmware_; }

    // --- state
    bool ending() const { return ending_.load(); }
    int location() const { return location_.load(); }
    int announceLessCount() const { return announceLess_.load(); }
    void resetAnnounceLessCount() { announceLess_.store(0); }
    // One liveness round without an announcement; answers the rounds counted so far.
    int countAnnounceLessRound() { return announceLess_.fetch_add(1) + 1; }
    bool version5() const { return version5_.load(); }
    bool deviceMaster() const { return deviceMaster_.load(); }
    std::uint32_t bulkOutPieceSize() const { return bulkOutPiece_; }
    std::uint32_t bulkInPieceSize() const { return bulkInPiece_; }
    qn_uds_lanvio_controller* controller() const { return controller_; }

    // The connection, counted; empty while the bus has none.
    kudsquillon::Ref<tcpClient> connection() const;
    bool connected() const;
    // Shuts the connection down when there is one; the reader then ends and deletes the bus.
    void disconnect();

    // --- devices
    kudsquillon::Ref<USBDevice> getAndIncRefUsbDeviceByNo(int devNO) const;
    // The device of the lowest slot from `fromDevNO` on whose USB address is `address`, counted, with its
    // slot in `devNO`; empty (and -1) when none has it. One look at the slots, for the lookup every transfer
    // makes.
    kudsquillon::Ref<USBDevice> nextUsbDeviceWithAddress(std::uint16_t address, int fromDevNO,
                                                         int& devNO) const;

    // --- the connection protocol
    // Runs the handshake: 0 connected (also when a connection exists already), -1 failure, -2 the server's
    // answer to our challenge never came (version 3), -3 the server lies on another subnet (nothing sent).
    int buildConnection();

    // Management messages to the server; 0 sent, -1 write failure or no such device, -2 the device is not in
    // a state the message needs, -3 the server lacks the capability.
    int sendKeepAlive();
    int sendClaimOccupiedDeviceRequest(int devNO);
    int sendReleaseDeviceRequest(int devNO);
    int sendLockDeviceRequest(int devNO, std::uint32_t seconds, std::uint8_t lockType);
    int sendUnlockDeviceRequest(int devNO, std::uint32_t seconds, std::uint8_t lockType);
    int sendRequestToUse(std::uint8_t command, int devNO, std::uint32_t remoteIpv4);
    int sendSetDeviceMasterRequest(int devNO, std::uint32_t seconds);

    // --- requests that wait for the server's answer
    // Each call is registered as the waiter of its answer, by the answer's kind and device number, before its
    // request leaves: an answer that comes at once is kept for it, and an answer of another kind or for
    // another device never wakes it. Calls waiting for the same answer are served in the order they began.
    // The end of the bus wakes every waiting call with a failure, a removal of the device every call waiting
    // on that device, and a call gives up after the answer time-out ("answer_timeout_ms"). Each answers the
    // send's refusal (-1, -2, -3, as the send functions above) when nothing was sent, else 0 with `answer`
    // saying how the wait ended.
    int claimDeviceAndWait(int devNO, BusAnswer& answer);
    // The release is prepared as the release selector does it (prepareReleaseDeviceRequest): it leaves only
    // once the device has stood here for more than 3 s, and a device not claimed is refused with -1.
    int releaseDeviceAndWait(int devNO, BusAnswer& answer);
    int lockDeviceAndWait(int devNO, std::uint32_t seconds, std::uint8_t lockType, BusAnswer& answer);
    int unlockDeviceAndWait(int devNO, std::uint32_t seconds, std::uint8_t lockType, BusAnswer& answer);
    int setDeviceMasterAndWait(int devNO, std::uint32_t seconds, BusAnswer& answer);
    // The last claim or set-device-master result the server sent: 0 accepted, else its result byte.
    int busResult() const { return busResult_.load(); }
    // Calls registered as waiting now.
    int waitingCount() const;

    // --- transfer messages (the transfer engine; transfers_wire.cpp): one locked write each, 0 sent, -1 not
    // encodable or the write failed, kUrbDeviceReleased when the device has been released (or has no record
    // any more): from the moment its release is on its way, nothing leaves for it.
    int sendUrb(const protocol::UrbMessage& message);

  private:
    friend kudsquillon::Ref<TcpBus> newBus(std::uint32_t, std::uint16_t, std::string_view,
                                           const protocol::MacAddress&, qn_uds_lanvio_controller*,
                                           std::int32_t, std::int32_t, const BusDetails&);
    friend void deleteBus(TcpBus* bus);
    friend void updateBusLocation();
    friend void terminateAllBus();
    friend kudsquillon::Ref<TcpBus> getAndIncRefBusByIP(std::uint32_t, const char*, int);
    friend class BusReader;
    friend class BusList;

    TcpBus();
    ~TcpBus();
    TcpBus(const TcpBus&) = delete;
    TcpBus& operator=(const TcpBus&) = delete;

    int sendMessage(const protocol::HostBusMessage& message);
    struct AnswerWaiter;
    // Registers the call, runs `send` (0: the request left) and waits for the answer.
    int sendAndWait(BusAnswerKind kind, int devNO, const std::function<int()>& send, BusAnswer& answer);
    // Hands an answer to the oldest call waiting for (kind, devNO); for kinds whose device byte the protocol
    // leaves open (`anyDevice`), to the oldest call of the kind when none waits for that device. An answer
    // nobody waits for is dropped.
    void deliverAnswer(BusAnswerKind kind, int devNO, bool anyDevice, int result);
    // Ends the waits of every call (devNO < 0) or of the calls on one device.
    void failWaiters(int devNO, BusWaitEnd why);
    void installDevice(int devNO, kudsquillon::Ref<USBDevice> device);
    kudsquillon::Ref<USBDevice> takeDevice(int devNO);
    void setLocation(int location) { location_.store(location); }
    void startThreads();

    std::uint64_t serial_ = 0;
    std::atomic<std::int32_t> refCount_{1};
    std::atomic<bool> ending_{false};
    std::uint32_t ipv4_ = 0;
    std::uint16_t port_ = 0;
    std::array<char, kBusNameSize> name_{};
    std::array<char, kBusModelSize> model_{};
    protocol::MacAddress mac_{};
    std::array<char, kBusFirmwareSize> firmware_{};
    std::int32_t networkType_ = 0;
    std::int32_t storage_ = 0;
    bool announced_ = false;
    bool listed_ = false;  // linked into the list (a bus refused by the cap never is)
    std::atomic<int> location_{kBusOtherSubnet};
    std::atomic<int> announceLess_{0};
    std::atomic<bool> version5_{false};
    std::atomic<bool> deviceMaster_{false};
    std::uint32_t bulkOutPiece_ = kBulkPieceSize;
    std::uint32_t bulkInPiece_ = kBulkPieceSize;
    qn_uds_lanvio_controller* controller_ = nullptr;

    iokit::IOLockPtr slotLock_;
    std::array<kudsquillon::Ref<USBDevice>, kMaxBusDevices> slots_{};

    iokit::IOLockPtr connectionLock_;
    kudsquillon::Ref<tcpClient> connection_;
    protocol::BusWireOptions wireOptions_{};

    iokit::IOLockPtr waitersLock_;
    std::list<std::shared_ptr<AnswerWaiter>> waiters_;  // oldest first, guarded by waitersLock_
    bool answersFailed_ = false;                        // the bus ended; guarded by waitersLock_
    std::atomic<int> busResult_{0};

    TcpBus* next_ = nullptr;  // the list's link, guarded by the list lock; not an owner
};

// Makes a bus for the server at `ipv4` (as inet_addr gives it) and `port` (network byte order), links it at
// the head of the list with one reference for the list, starts its liveness monitor and queues a bus-list
// change. Answers one more reference for the caller; empty when the bus was refused (announced buses over the
// cap) or could not be made.
kudsquillon::Ref<TcpBus> newBus(std::uint32_t ipv4, std::uint16_t port, std::string_view name,
                                const protocol::MacAddress& mac, qn_uds_lanvio_controller* controller,
                                std::int32_t networkType, std::int32_t storage,
                                const BusDetails& details = {});

// The first bus of that address that is not ending, counted; empty when none.
kudsquillon::Ref<TcpBus> getAndIncRefBusByIP(std::uint32_t ipv4, const char* caller = __builtin_FUNCTION(),
                                             int line = __builtin_LINE());

// Marks the bus ending, shuts its connection down and drops the list's reference (only the first call does).
void deleteBus(TcpBus* bus);
// Re-evaluates the location of every bus that is not ending and queues a bus-list change. A bus that is now
// on another subnet loses its connection; a bus added by address keeps its location.
void updateBusLocation();
// Shuts down the connection of every bus (each then ends).
void terminateAllBus();
// Deletes every bus of the list (the controller's stop).
void deleteAllBuses();

// Whether `model` is one of the models whose buses take 65536-byte bulk pieces.
int is935(std::string_view model);

// --- lookups of the transfer engine (transfers_wire.cpp)
// The first bus that is not ending and holds a device registered with the system, not detached, with that
// USB address; counted.
kudsquillon::Ref<TcpBus> getAndIncRefBusByAddress(std::uint16_t address);
// On `bus`: that device, counted, and its device number (-1 and empty when none).
kudsquillon::Ref<USBDevice> getAndIncRefUsbDeviceByAddress(TcpBus& bus, std::uint16_t address, int& devNO);

namespace kudsquillon {

// A copy of one bus's list record.
struct BusSnapshot {
    std::uint64_t serial = 0;
    std::uint32_t ipv4 = 0;
    int location = 0;
    bool ending = false;
    bool connected = false;
    std::string name;
    std::string model;
    std::string firmware;
    protocol::MacAddress mac{};
    std::int32_t networkType = 0;
};
// The buses in list order (newest first), ending ones included.
std::vector<BusSnapshot> BusListSnapshot();
// Counted references to every bus that is not ending, in list order (taken under the list lock).
std::vector<Ref<TcpBus>> LiveBuses();
std::size_t BusCount();

// The transfer engine's entry for a completion from the server (the bus's reader calls it); the record may
// be a refused one (see protocol::BusStreamItem).
using CompletionHandler = void (*)(TcpBus& bus, protocol::BusDecodeStatus status,
                                   const protocol::UrbCompletion& completion, protocol::ConstBytes head);
void SetCompletionHandler(CompletionHandler handler);
// Where the data of an IN completion whose header has come belongs (see PlaceCompletionData in
// transfers.h), and what ends a completion the reader could not finish; none: the reader keeps every
// completion's data itself.
using CompletionPlacer = std::span<std::uint8_t> (*)(TcpBus& bus, const protocol::UrbCompletion& header,
                                                     std::size_t n);
using CompletionAbandoner = void (*)(TcpBus& bus);
void SetCompletionPlacement(CompletionPlacer place, CompletionAbandoner abandon);

}  // namespace kudsquillon
