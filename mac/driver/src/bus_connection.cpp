// The connection of a bus to its server's port 20005: the handshake, the management messages both ways, the
// reader that dispatches what the server sends, and the keep-alive.

#include <algorithm>
#include <array>
#include <atomic>

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/registration.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "protocol/bus_handshake.h"
#include "protocol/bus_stream.h"
#include "runtime/clock.h"

using kudsquillon::Ref;

namespace {

std::atomic<kudsquillon::CompletionHandler> gCompletionHandler{nullptr};
std::atomic<kudsquillon::CompletionPlacer> gCompletionPlacer{nullptr};
std::atomic<kudsquillon::CompletionAbandoner> gCompletionAbandoner{nullptr};

// Until the transfer engine takes completions, one that arrives has no transfer to finish.
void DropCompletion(TcpBus& bus, protocol::BusDecodeStatus status, const protocol::UrbCompletion& completion,
                    protocol::ConstBytes /*head*/) {
    printd("TcpBus: %08X completion dev %d flags %02X dropped (%s)", bus.ipv4(), completion.devNO,
           completion.flags, protocol::BusDecodeStatusName(status));
}

}  // namespace

namespace kudsquillon {
void SetCompletionHandler(CompletionHandler handler) {
    gCompletionHandler.store(handler);
}
void SetCompletionPlacement(CompletionPlacer place, CompletionAbandoner abandon) {
    gCompletionAbandoner.store(abandon);
    gCompletionPlacer.store(place);
}
}  // namespace kudsquillon

// ---------------------------------------------------------------------------------------------------------------
// Writers

int TcpBus::sendMessage(const protocol::HostBusMessage& message) {
    const Ref<tcpClient> c = connection();  // taken first: the options are set before the connection
    if (!c) {
        return -1;
    }
    // A bulk OUT piece goes out from where it lies, behind its head, in one send.
    std::vector<std::uint8_t> head;
    protocol::ConstBytes data;
    if (protocol::EncodeHostMessageParts(message, head, data, wireOptions_) !=
        protocol::BusDecodeStatus::Ok) {
        return -1;
    }
    return c->writeSize(head, data) == 0 ? 0 : -1;
}

int TcpBus::sendKeepAlive() {
    return sendMessage(protocol::BusKeepAlive{});
}

int TcpBus::sendClaimOccupiedDeviceRequest(int devNO) {
    if (devNO < 0 || devNO > protocol::kMaxDeviceNumber) {
        return -1;
    }
    return sendMessage(protocol::BusClaimDevice{static_cast<std::uint8_t>(devNO)});
}

int TcpBus::sendReleaseDeviceRequest(int devNO) {
    const Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return -1;
    }
    // The registration a claim's answer started runs on its own thread, late on a loaded machine. A release
    // before it has nothing of the system to pull away (marked detached, the registration does not happen),
    // and refusing it would leave the device held by this host at its server for good.
    if (!device->state().registered && !device->registrationPending.load()) {
        return -2;
    }
    return sendMessage(protocol::BusReleaseDevice{static_cast<std::uint8_t>(devNO)});
}

int TcpBus::sendLockDeviceRequest(int devNO, std::uint32_t seconds, std::uint8_t lockType) {
    const Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return -1;
    }
    if (device->state().detached) {
        return -2;
    }
    return sendMessage(protocol::BusLockDevice{static_cast<std::uint8_t>(devNO), seconds, lockType});
}

int TcpBus::sendUnlockDeviceRequest(int devNO, std::uint32_t seconds, std::uint8_t lockType) {
    const Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return -1;
    }
    const UsbDeviceState s = device->state();
    if (!s.registered || s.detached) {
        return -2;
    }
    return sendMessage(protocol::BusUnlockDevice{static_cast<std::uint8_t>(devNO), seconds, lockType});
}

int TcpBus::sendRequestToUse(std::uint8_t command, int devNO, std::uint32_t remoteIpv4) {
    if ((command == protocol::REQUEST_REQUEST_EXT || command == protocol::REQUEST_CANCEL_EXT) &&
        !deviceMaster()) {
        return -3;
    }
    if (devNO < 0 || devNO > protocol::kMaxDeviceNumber) {
        return -1;
    }
    return sendMessage(protocol::BusRequestToUse{command, static_cast<std::uint8_t>(devNO), remoteIpv4});
}

int TcpBus::sendSetDeviceMasterRequest(int devNO, std::uint32_t seconds) {
    if (!deviceMaster()) {
        return -3;
    }
    if (!getAndIncRefUsbDeviceByNo(devNO)) {
        return -1;
    }
    return sendMessage(protocol::BusSetDeviceMaster{static_cast<std::uint8_t>(devNO), seconds});
}

// ---------------------------------------------------------------------------------------------------------------
// Waiting calls

// One call waiting for its answer. Its semaphore is signalled once, by whoever ends the wait first (the
// answer, the end of the bus or of the device); `done` and `answer` are guarded by the bus's waiter lock.
struct TcpBus::AnswerWaiter {
    BusAnswerKind kind = BusAnswerKind::Claim;
    int devNO = 0;
    iokit::SemaphorePtr wake;
    bool done = false;
    BusAnswer answer;
};

namespace {

const char* AnswerKindName(BusAnswerKind kind) {
    switch (kind) {
        case BusAnswerKind::Claim:
            return "claim";
        case BusAnswerKind::Release:
            return "release";
        case BusAnswerKind::Lock:
            return "lock";
        case BusAnswerKind::Unlock:
            return "unlock";
        case BusAnswerKind::DeviceMaster:
            return "device master";
    }
    return "?";
}

}  // namespace

int TcpBus::waitingCount() const {
    iokit::IOLockHolder hold(waitersLock_.get());
    return static_cast<int>(waiters_.size());
}

int TcpBus::sendAndWait(BusAnswerKind kind, int devNO, const std::function<int()>& send, BusAnswer& answer) {
    answer = BusAnswer{};
    auto me = std::make_shared<AnswerWaiter>();
    me->kind = kind;
    me->devNO = devNO;
    semaphore_t sem = nullptr;
    if (semaphore_create(current_task(), &sem, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
        return -1;
    }
    me->wake.reset(sem);
    // The deadline is fixed when the call registers, however late it reaches its wait.
    const std::uint64_t deadline = runtime::NowMs() + kudsquillon::Settings().answerTimeoutMs;
    {
        iokit::IOLockHolder hold(waitersLock_.get());
        if (answersFailed_) {
            return -1;  // the bus has ended: nothing can be sent
        }
        waiters_.push_back(me);
    }
    const auto unregister = [&] {
        iokit::IOLockHolder hold(waitersLock_.get());
        waiters_.remove(me);
    };
    const int sent = send();
    if (sent != 0) {
        unregister();
        return sent;
    }
    for (;;) {
        const std::uint64_t now = runtime::NowMs();
        const std::uint64_t left = deadline > now ? deadline - now : 0;
        const kern_return_t kr = semaphore_timedwait(
            me->wake.get(),
            mach_timespec_t{static_cast<unsigned>(left / 1000), static_cast<int>((left % 1000) * 1000000)});
        iokit::IOLockHolder hold(waitersLock_.get());
        if (me->done) {
            answer = me->answer;
            break;
        }
        if (kr == KERN_OPERATION_TIMED_OUT || kr != KERN_SUCCESS) {
            // Gone from the list under the lock, so an answer from now on goes to another call or nowhere.
            waiters_.remove(me);
            answer.end = kr == KERN_OPERATION_TIMED_OUT ? BusWaitEnd::TimedOut : BusWaitEnd::BusEnded;
            answer.result = -1;
            break;
        }
    }
    if (!answer.answered()) {
        printd("TcpBus: %08X %s answer for dev %d did not come (%s)", ipv4_, AnswerKindName(kind), devNO,
               answer.end == BusWaitEnd::TimedOut        ? "timed out"
               : answer.end == BusWaitEnd::DeviceRemoved ? "device removed"
                                                         : "bus ended");
    }
    return 0;
}

void TcpBus::deliverAnswer(BusAnswerKind kind, int devNO, bool anyDevice, int result) {
    std::shared_ptr<AnswerWaiter> to;
    {
        iokit::IOLockHolder hold(waitersLock_.get());
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const std::shared_ptr<AnswerWaiter>& w) {
            return w->kind == kind && w->devNO == devNO;
        });
        if (it == waiters_.end() && anyDevice) {
            it = std::find_if(waiters_.begin(), waiters_.end(),
                              [&](const std::shared_ptr<AnswerWaiter>& w) { return w->kind == kind; });
        }
        if (it == waiters_.end()) {
            return;  // an answer nobody waits for wakes nobody, now or later
        }
        to = *it;
        waiters_.erase(it);
        to->done = true;
        to->answer = BusAnswer{BusWaitEnd::Answered, result};
    }
    semaphore_signal(to->wake.get());
}

void TcpBus::failWaiters(int devNO, BusWaitEnd why) {
    std::list<std::shared_ptr<AnswerWaiter>> ended;
    {
        iokit::IOLockHolder hold(waitersLock_.get());
        if (devNO < 0) {
            answersFailed_ = true;
            ended.swap(waiters_);
        } else {
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                if ((*it)->devNO == devNO) {
                    ended.push_back(*it);
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const std::shared_ptr<AnswerWaiter>& w : ended) {
            w->done = true;
            w->answer = BusAnswer{why, -1};
        }
    }
    for (const std::shared_ptr<AnswerWaiter>& w : ended) {
        semaphore_signal(w->wake.get());
    }
}

int TcpBus::claimDeviceAndWait(int devNO, BusAnswer& answer) {
    return sendAndWait(
        BusAnswerKind::Claim, devNO, [&] { return sendClaimOccupiedDeviceRequest(devNO); }, answer);
}

int TcpBus::releaseDeviceAndWait(int devNO, BusAnswer& answer) {
    return sendAndWait(
        BusAnswerKind::Release, devNO, [&] { return prepareReleaseDeviceRequest(*this, devNO); }, answer);
}

int TcpBus::lockDeviceAndWait(int devNO, std::uint32_t seconds, std::uint8_t lockType, BusAnswer& answer) {
    return sendAndWait(
        BusAnswerKind::Lock, devNO, [&] { return sendLockDeviceRequest(devNO, seconds, lockType); }, answer);
}

int TcpBus::unlockDeviceAndWait(int devNO, std::uint32_t seconds, std::uint8_t lockType, BusAnswer& answer) {
    return sendAndWait(
        BusAnswerKind::Unlock, devNO, [&] { return sendUnlockDeviceRequest(devNO, seconds, lockType); },
        answer);
}

int TcpBus::setDeviceMasterAndWait(int devNO, std::uint32_t seconds, BusAnswer& answer) {
    return sendAndWait(
        BusAnswerKind::DeviceMaster, devNO, [&] { return sendSetDeviceMasterRequest(devNO, seconds); },
        answer);
}

// ---------------------------------------------------------------------------------------------------------------
// The reader

class BusReader {
  public:
    explicit BusReader(Ref<TcpBus> bus) : bus_(std::move(bus)) {}

    void Run();

  private:
    // False when the message ends the reader.
    bool Dispatch(const protocol::ServerMessageStream::Item& item);
    bool Handle(const protocol::BusDeviceAttached& m);
    bool Handle(const protocol::BusDeviceRemoved& m);
    bool Handle(const protocol::BusClaimDeviceResponse& m);
    bool Handle(const protocol::BusReleaseDeviceResponse& m);
    bool Handle(const protocol::BusDeviceClaimed& m);
    bool Handle(const protocol::BusDeviceReleased& m);
    bool Handle(const protocol::BusLockDeviceResponse& m);
    bool Handle(const protocol::BusUnlockDeviceResponse& m);
    bool Handle(const protocol::BusLockStatus& m);
    bool Handle(const protocol::BusRequestToUseNotice& m);
    bool Handle(const protocol::BusSetDeviceMasterResponse& m);
    bool Handle(const protocol::BusDeviceMasterOwnDevice& m);
    bool Handle(const protocol::BusCurrentDeviceMaster& m);
    bool Handle(const protocol::UrbCompletion& m);
    // This host now holds the device (claimed, or named its master): it stands for a local device from now.
    void Owned(int devNO);

    TcpBus& bus() { return *bus_; }
    std::uint32_t ip() const { return bus_->ipv4(); }

    Ref<TcpBus> bus_;
};

namespace {

// What one read of the reader takes at most: a burst of small messages, or a completion's head with the
// first part of its data.
constexpr std::size_t kReaderBuffer = 16384;

}  // namespace

void BusReader::Run() {
    const Ref<tcpClient> connection = bus_->connection();
    protocol::BusWireOptions options = bus_->wireOptions_;
    options.pieceSize = bus_->bulkInPieceSize();
    protocol::ServerMessageStream stream(options);
    // A read takes whatever has arrived, several messages or part of one, and the stream sorts them out. The
    // rest of a completion's data, once its head is in, goes straight where the stream keeps it, in one read
    // that waits for all of it.
    std::vector<std::uint8_t> buffer(kReaderBuffer);
    bool go = static_cast<bool>(connection);
    // The field of the message in progress (where it begins) that was looked at, and whether the transfer
    // engine was asked where the message's data belongs.
    std::size_t lookedAt = 0;
    bool offered = false;
    const protocol::ServerMessageStream::Handler handler =
        [&](const protocol::ServerMessageStream::Item& item) {
            lookedAt = 0;
            offered = false;
            if (go && !Dispatch(item)) {
                go = false;
            }
        };
    const kudsquillon::CompletionPlacer placer = gCompletionPlacer.load();
    while (go) {
        // The data of an IN completion is received where its transfer wants it, once its header is in.
        if (placer != nullptr && !offered) {
            if (const auto field = stream.Waiting(); field && field->before.size() != lookedAt) {
                lookedAt = field->before.size();
                if (const auto header = protocol::DecodeCompletionHeader(field->before);
                    header && header->kind() == protocol::kCompletionInData) {
                    offered = true;
                    const std::span<std::uint8_t> where = placer(bus(), *header, field->size);
                    if (!where.empty()) {
                        stream.Place(where);
                    }
                }
            }
        }
        const std::span<std::uint8_t> room = stream.Room(buffer.size());
        if (!room.empty()) {
            if (connection->readSize(room) != 0) {
                break;
            }
            stream.Filled(room.size(), handler);
            continue;
        }
        const int n = connection->readSome(buffer);
        if (n <= 0) {
            break;
        }
        stream.Feed(std::span<std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), handler);
        if (stream.Broken()) {
            printd("TcpBus: %08X stream out of step", ip());
            break;
        }
    }
    if (offered) {
        if (const auto abandon = gCompletionAbandoner.load()) {
            abandon(bus());
        }
    }
    printd("TcpBus: dispatchThread end");
    // Every call still waiting for an answer learns that none will come before the bus goes.
    bus_->failWaiters(-1, BusWaitEnd::BusEnded);
    deleteBus(bus_.get());
}

bool BusReader::Dispatch(const protocol::ServerMessageStream::Item& item) {
    using protocol::BusDecodeStatus;
    const std::uint8_t first = item.head.empty() ? 0 : item.head[0];
    switch (item.status) {
        case BusDecodeStatus::Ok:
            return std::visit([this](const auto& m) { return Handle(m); }, item.message);
        case BusDecodeStatus::UnknownOp:
            printd("ERROR!!!   tcpBus:Dispatch OP error, op = 0x%02X!", first);
            return true;
        case BusDecodeStatus::Unframeable:
            return false;
        case BusDecodeStatus::NeedMore:
            return true;
        default:
            break;
    }
    if (first >= protocol::kUrbMark) {
        // A completion refused whole (its length over the piece size, say) still answers its transfer.
        const auto handler = gCompletionHandler.load();
        protocol::UrbCompletion header;
        header.devNO = first & 0x7F;
        header.flags = item.head.size() > 1 ? item.head[1] : 0;
        (handler != nullptr ? handler : &DropCompletion)(bus(), item.status, header, item.head);
        return true;
    }
    printd("TcpBus: %08X op 0x%02X ignored (%s)", ip(), first, protocol::BusDecodeStatusName(item.status));
    return true;
}

namespace {

// A claim or device-master result as callers read it: 0 when the server answered 1 (done), else the server's
// byte, except that a byte of 0 (a refusal too) reads as -1 so that it is never taken for a success.
int AcceptedOrRefused(std::uint8_t result) {
    if (result == 1) {
        return 0;
    }
    return result == 0 ? -1 : result;
}

}  // namespace

void BusReader::Owned(int devNO) {
    const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return;
    }
    device->setDetached(false);
    device->registrationPending.store(true);
    regDeviceToKernel(ip(), devNO);
}

bool BusReader::Handle(const protocol::BusDeviceAttached& m) {
    if (m.createFlag != 0) {
        printd("TcpBus: warning createNow not implement");
    }
    Ref<USBDevice> device = BuildAttachedDevice(m, bus().controller());
    if (!device) {
        return false;
    }
    bus().installDevice(m.devNO, std::move(device));
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusDeviceRemoved& m) {
    Ref<USBDevice> device = bus().takeDevice(m.devNO);
    if (!device) {
        printd("TcpBus: remove dev %d: no such device", m.devNO);
        return true;
    }
    const std::uint8_t port = device->state().portNumber;
    if (bus().controller() != nullptr && port != 0) {
        bus().controller()->freePortNumber(port);
    }
    deleteUsbDevice(device);
    // No answer about a device that is gone will come.
    bus().failWaiters(m.devNO, BusWaitEnd::DeviceRemoved);
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusClaimDeviceResponse& m) {
    if (m.result == 1) {
        Owned(m.devNO);
    } else {
        printd("*** error claim device failed %d!***", m.result);
    }
    const int result = AcceptedOrRefused(m.result);
    bus().busResult_.store(result);
    bus().deliverAnswer(BusAnswerKind::Claim, m.devNO, false, result);
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusReleaseDeviceResponse& m) {
    if (const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        deleteUsbDevice(device);  // the record stays in its slot
    }
    bus().deliverAnswer(BusAnswerKind::Release, m.devNO, false, 0);
    return true;
}

bool BusReader::Handle(const protocol::BusDeviceClaimed& m) {
    const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO);
    if (!device) {
        printd("TcpBus: claimed notice for dev %d without a device", m.devNO);
        return false;
    }
    device->update([&](UsbDeviceState& s) {
        s.claimed = true;
        s.lockType = m.lockType;
        s.lockCounter = m.lockCounter;
        SetUsbText(s.claimer, m.claimer.bytes);
    });
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusDeviceReleased& m) {
    if (const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        device->update([](UsbDeviceState& s) {
            s.claimed = false;
            s.lockType = 0;
            s.lockCounter = 0;
            SetUsbText(s.claimer, {});
        });
    }
    addDeviceListEvent(ip());
    return true;
}

// The two bytes of lock and unlock answers are left open by the protocol; our servers put the device number
// first, so an answer goes to the call on that device, else to the oldest call of its kind.
bool BusReader::Handle(const protocol::BusLockDeviceResponse& m) {
    bus().deliverAnswer(BusAnswerKind::Lock, m.body[0], true, 0);
    return true;
}

bool BusReader::Handle(const protocol::BusUnlockDeviceResponse& m) {
    bus().deliverAnswer(BusAnswerKind::Unlock, m.body[0], true, 0);
    return true;
}

bool BusReader::Handle(const protocol::BusLockStatus& m) {
    if (const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        device->update([&](UsbDeviceState& s) {
            s.lockType = m.lockType;
            s.lockCounter = m.lockCounter;
        });
    }
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusRequestToUseNotice& m) {
    if (!bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        return true;
    }
    protocol::IoRequestToUseInformation info;
    info.command = m.command;
    info.devNO = m.devNO;
    info.serverIpv4 = ip();
    info.requesterIpv4 = m.requesterIpv4;
    info.nameLength = m.requesterName.announced;
    const std::string& name = m.requesterName.bytes;
    std::copy_n(name.begin(), std::min(name.size(), info.name.size()), info.name.begin());
    addEventToUiEventList(LANVIO_EVENT_REQUEST_TO_USE, protocol::EncodeRequestToUseInformation(info));
    return true;
}

bool BusReader::Handle(const protocol::BusSetDeviceMasterResponse& m) {
    const int result = AcceptedOrRefused(m.result());
    bus().busResult_.store(result);
    bus().deliverAnswer(BusAnswerKind::DeviceMaster, m.body[0], true, result);
    return true;
}

bool BusReader::Handle(const protocol::BusDeviceMasterOwnDevice& m) {
    Owned(m.devNO);
    return true;
}

bool BusReader::Handle(const protocol::BusCurrentDeviceMaster& m) {
    if (const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        device->update([&](UsbDeviceState& s) { SetUsbMasterId(s.masterId, m.masterId.bytes); });
    }
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::UrbCompletion& m) {
    const auto handler = gCompletionHandler.load();
    (handler != nullptr ? handler : &DropCompletion)(bus(), protocol::BusDecodeStatus::Ok, m, {});
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Keep-alive

namespace {

// Keep-alives follow the clock from the moment the connection was made, not a count of sleeps.
void keepAliveThread(const Ref<TcpBus>& bus, std::uint64_t connectedAt) {
    const std::uint64_t period = kudsquillon::Settings().keepAliveMs;
    std::uint64_t next = connectedAt + period;
    while (!bus->ending() && !gModuleTerminate.load()) {
        const std::uint64_t now = runtime::NowMs();
        if (now < next) {
            IOSleep(static_cast<unsigned>(std::min<std::uint64_t>(100, next - now)));
            continue;
        }
        if (bus->sendKeepAlive() != 0) {
            break;
        }
        next += period;
        if (next <= now) {
            next = now + period;
        }
    }
    printd("TcpBus: ack thread finish");
}

void dispatchThread(Ref<TcpBus> bus) {
    // No pause before the first read: the handshake is over when the reader starts, and a read that comes
    // early only waits for the server.
    BusReader reader(std::move(bus));
    reader.Run();
}

}  // namespace

void TcpBus::startThreads() {
    // Each thread gets its reference before it starts, so the bus cannot go between the start and the
    // thread's first step.
    Ref<TcpBus> forReader = Ref<TcpBus>::Retain(this);
    if (!kudsquillon::StartDriverThread("dispatchThread",
                                        [b = forReader]() mutable { dispatchThread(std::move(b)); })) {
        printd("TcpBus: %08X no reader", ipv4_);
        disconnect();
        deleteBus(this);
        return;
    }
    Ref<TcpBus> forKeepAlive = Ref<TcpBus>::Retain(this);
    const std::uint64_t now = runtime::NowMs();
    if (!kudsquillon::StartDriverThread("keepAliveThread",
                                        [b = forKeepAlive, now] { keepAliveThread(b, now); })) {
        printd("TcpBus: %08X no keep-alive", ipv4_);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The handshake

int TcpBus::buildConnection() {
    if (connection()) {
        return protocol::kBuildConnected;
    }
    if (ending()) {
        return protocol::kBuildFailed;
    }
    if (location() == kBusOtherSubnet) {
        printd("TcpBus:buildConnection: different subnet");
        return protocol::kBuildOtherSubnet;
    }
    std::string problem;
    std::optional<protocol::BusKeyMaterial> material = kudsquillon::LoadBusKeyMaterial(problem);
    if (!material) {
        printd("TcpBus::buildConnection(%08X ) failed: no bus key: %s", ipv4_, problem.c_str());
        return protocol::kBuildFailed;
    }
    const kudsquillon::DriverSettings& settings = kudsquillon::Settings();
    protocol::HostHandshake handshake(*material, currentHostname());
    material.reset();

    const auto open = [&]() -> Ref<tcpClient> {
        Ref<tcpClient> c = newTcpClient(ipv4_, port_);
        if (c->state() != tcpClient::TCP_CONNECT) {
            return {};
        }
        // A server that goes silent mid-handshake must not hold this caller (and every build behind it).
        c->setReceiveTimeout(settings.handshakeReceiveTimeoutMs);
        return c;
    };
    Ref<tcpClient> client = open();
    if (!client) {
        printd("TcpBus::buildConnection %08X failed.", ipv4_);
        return protocol::kBuildFailed;
    }
    std::array<std::uint8_t, protocol::kBusBlockSize> in{};
    for (;;) {
        const protocol::HandshakeStep step = handshake.Step();
        if (step == protocol::HandshakeStep::Done) {
            break;
        }
        switch (step) {
            case protocol::HandshakeStep::Send:
                handshake.Sent(client->writeSize(handshake.Outgoing()) == 0);
                break;
            case protocol::HandshakeStep::Receive: {
                const std::size_t n = std::min(handshake.Wanted(), in.size());
                const std::span<std::uint8_t> piece(in.data(), n);
                if (client->readSize(piece) == 0) {
                    handshake.Receive(piece);
                } else {
                    handshake.ReceiveFailed();
                }
                break;
            }
            case protocol::HandshakeStep::Reconnect:
                deleteTcpClient(client);
                client = open();
                handshake.Reconnected(static_cast<bool>(client));
                break;
            case protocol::HandshakeStep::Done:
                break;
        }
    }
    in.fill(0);
    const int result = handshake.result();
    if (result != protocol::kBuildConnected) {
        printd("buildConnection %08X err %s tryVersion:%d", ipv4_,
               protocol::HostHandshakeFailureName(handshake.failure()), handshake.version());
        printd("TcpBus::buildConnection(%08X ) failed", ipv4_);
        deleteTcpClient(client);
        return result;
    }
    client->setReceiveTimeout(0);
    if (handshake.capabilities()) {
        version5_.store(true);
        deviceMaster_.store(handshake.capabilities()->deviceMaster());
    }
    {
        iokit::IOLockHolder hold(connectionLock_.get());
        if (connection_ || ending()) {
            // Another build won, or the bus ended meanwhile: this connection is not needed.
            client->disconnect();
            return ending() ? protocol::kBuildFailed : protocol::kBuildConnected;
        }
        wireOptions_ = handshake.wireOptions();
        connection_ = client;
    }
    printd("TcpBus::buildConnection %08X connected, version %d", ipv4_, handshake.version());
    startThreads();
    return protocol::kBuildConnected;
}
