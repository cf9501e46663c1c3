// The connection of a bus to its server's port 20005: the handshake, the management messages both ways, the
// reader that dispatches what the server sends, and the keep-alive.

#include <array>
#include <atomic>

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "protocol/bus_handshake.h"
#include "protocol/bus_stream.h"
#include "runtime/clock.h"

using kudsquillon::Ref;

namespace {

std::atomic<kudsquillon::CompletionHandler> gCompletionHandler{nullptr};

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
}  // namespace kudsquillon

// ---------------------------------------------------------------------------------------------------------------
// Writers

int TcpBus::sendMessage(const protocol::HostBusMessage& message) {
    const Ref<tcpClient> c = connection();  // taken first: the options are set before the connection
    if (!c) {
        return -1;
    }
    std::vector<std::uint8_t> bytes;
    if (protocol::EncodeHostMessage(message, bytes, wireOptions_) != protocol::BusDecodeStatus::Ok) {
        return -1;
    }
    return c->writeSize(bytes) == 0 ? 0 : -1;
}

int TcpBus::sendAnswered(const protocol::HostBusMessage& message) {
    // Counted before the request leaves: its answer may arrive before the caller reaches waitForAnswer, and
    // must then still be kept for it.
    pendingAnswers_.fetch_add(1);
    const int result = sendMessage(message);
    if (result != 0) {
        pendingAnswers_.fetch_sub(1);
    }
    return result;
}

int TcpBus::sendKeepAlive() {
    return sendMessage(protocol::BusKeepAlive{});
}

int TcpBus::sendClaimOccupiedDeviceRequest(int devNO) {
    if (devNO < 0 || devNO > protocol::kMaxDeviceNumber) {
        return -1;
    }
    return sendAnswered(protocol::BusClaimDevice{static_cast<std::uint8_t>(devNO)});
}

int TcpBus::sendReleaseDeviceRequest(int devNO) {
    const Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return -1;
    }
    if (!device->state().registered) {
        return -2;
    }
    return sendAnswered(protocol::BusReleaseDevice{static_cast<std::uint8_t>(devNO)});
}

int TcpBus::sendLockDeviceRequest(int devNO, std::uint32_t seconds, std::uint8_t lockType) {
    const Ref<USBDevice> device = getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return -1;
    }
    if (device->state().detached) {
        return -2;
    }
    return sendAnswered(protocol::BusLockDevice{static_cast<std::uint8_t>(devNO), seconds, lockType});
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
    return sendAnswered(protocol::BusUnlockDevice{static_cast<std::uint8_t>(devNO), seconds, lockType});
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
    return sendAnswered(protocol::BusSetDeviceMaster{static_cast<std::uint8_t>(devNO), seconds});
}

// ---------------------------------------------------------------------------------------------------------------
// Waiting calls

int TcpBus::waitForAnswer() {
    waitingCount_.fetch_add(1);
    // Counted before the flag is looked at: an end of the connection after this point signals this call too.
    if (answersFailed_.load()) {
        waitingCount_.fetch_sub(1);
        return -1;
    }
    const kern_return_t kr = semaphore_wait(semaphore_.get());
    waitingCount_.fetch_sub(1);
    return kr == KERN_SUCCESS && !answersFailed_.load() ? 0 : -1;
}

void TcpBus::wakeOneWaiter() {
    // An answer to a request sent here is kept for its caller even when it comes before the caller waits; an
    // answer nobody asked for or waits for must not wake the next call that starts waiting.
    int pending = pendingAnswers_.load();
    while (pending > 0 && !pendingAnswers_.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0 || waitingCount_.load() != 0) {
        semaphore_signal(semaphore_.get());
    }
}

void TcpBus::wakeAllWaitersWithFailure() {
    answersFailed_.store(true);
    // One signal for every call counted as waiting, also one that has not reached its wait yet. A bus whose
    // connection has ended is never connected again, so a signal left over wakes no later call.
    for (int n = waitingCount_.load(); n > 0; --n) {
        semaphore_signal(semaphore_.get());
    }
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

void BusReader::Run() {
    const Ref<tcpClient> connection = bus_->connection();
    protocol::BusWireOptions options = bus_->wireOptions_;
    options.pieceSize = bus_->bulkInPieceSize();
    protocol::ServerMessageStream stream(options);
    std::vector<std::uint8_t> buffer(16384);
    bool go = static_cast<bool>(connection);
    while (go) {
        // Never more than the stream still needs: the rest of the connection belongs to the next message.
        const std::size_t want =
            static_cast<std::size_t>(std::clamp<std::uint64_t>(stream.Wanted(), 1, buffer.size()));
        const std::span<std::uint8_t> piece(buffer.data(), want);
        if (connection->readSize(piece) != 0) {
            break;
        }
        stream.Feed(piece, [&](const protocol::ServerMessageStream::Item& item) {
            if (go && !Dispatch(item)) {
                go = false;
            }
        });
        if (stream.Broken()) {
            printd("TcpBus: %08X stream out of step", ip());
            break;
        }
    }
    printd("TcpBus: dispatchThread end");
    // Every call still waiting for an answer learns that none will come before the bus goes.
    bus_->wakeAllWaitersWithFailure();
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

void BusReader::Owned(int devNO) {
    const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        return;
    }
    // Until the USB family is modelled, the system device that would stand for it is only recorded.
    device->update([](UsbDeviceState& s) {
        s.detached = false;
        s.registered = true;
    });
    printd("tcpBus:regDeviceToKernel thread: %08X dev %d", ip(), devNO);
}

bool BusReader::Handle(const protocol::BusDeviceAttached& m) {
    if (m.createFlag != 0) {
        printd("TcpBus: warning createNow not implement");
    }
    Ref<USBDevice> device = Ref<USBDevice>::Adopt(USBDevice::newUsbDevice());
    device->deviceDescriptor = m.deviceDescriptor;
    // bcdUSB above 2.x reaches the system as 2.0: this controller is a USB 2.0 one.
    if ((device->deviceDescriptor[2] | (device->deviceDescriptor[3] << 8)) > 0x02FF) {
        device->deviceDescriptor[2] = 0x00;
        device->deviceDescriptor[3] = 0x02;
    }
    device->configDescriptors.assign(m.configuration.begin(), m.configuration.end());
    const std::uint8_t port =
        bus().controller() != nullptr ? bus().controller()->allocPortNumber() : static_cast<std::uint8_t>(0);
    device->update([&](UsbDeviceState& s) {
        SetUsbText(s.claimer, m.claimer.bytes);
        SetUsbText(s.manufacturer, m.manufacturer.bytes);
        SetUsbText(s.product, m.product.bytes);
        SetUsbText(s.serialNumber, m.serialNumber.bytes);
        s.extraWord = m.extraWord;
        s.portNumber = port;
    });
    const UsbDeviceState s = device->state();
    printd("TcpBus:DevNO=%d Device Strings ", m.devNO);
    printd("TcpBus:  Manufacturer(%u) : %s", s.manufacturer.length, s.manufacturer.text.data());
    printd("TcpBus:  Product(%u) : %s", s.product.length, s.product.text.data());
    printd("TcpBus:  SerialNumber(%u) : %s", s.serialNumber.length, s.serialNumber.text.data());
    printd("TcpBus:  portnum:%d", port);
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
    device->update([](UsbDeviceState& s) {
        s.detached = true;
        s.registered = false;
    });
    bus().wakeOneWaiter();
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusClaimDeviceResponse& m) {
    if (m.result == 1) {
        Owned(m.devNO);
    } else {
        printd("*** error claim device failed %d!***", m.result);
    }
    bus().busResult_.store(m.result == 1 ? 0 : m.result);
    bus().wakeOneWaiter();
    addDeviceListEvent(ip());
    return true;
}

bool BusReader::Handle(const protocol::BusReleaseDeviceResponse& m) {
    if (const Ref<USBDevice> device = bus().getAndIncRefUsbDeviceByNo(m.devNO)) {
        device->update([](UsbDeviceState& s) {
            s.detached = true;
            s.registered = false;
        });
    }
    bus().wakeOneWaiter();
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

bool BusReader::Handle(const protocol::BusLockDeviceResponse& /*m*/) {
    bus().wakeOneWaiter();
    return true;
}

bool BusReader::Handle(const protocol::BusUnlockDeviceResponse& /*m*/) {
    bus().wakeOneWaiter();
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
    const std::string& name = m.requesterName.bytes;
    const std::vector<std::uint8_t> info = EncodeRequestToUseInformation(
        m.command, m.devNO, ip(), m.requesterIpv4, m.requesterName.announced,
        std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    addEventToUiEventList(LANVIO_EVENT_REQUEST_TO_USE, info);
    return true;
}

bool BusReader::Handle(const protocol::BusSetDeviceMasterResponse& m) {
    bus().busResult_.store(m.result() == 1 ? 0 : m.result());
    bus().wakeOneWaiter();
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
