// Queued commands on the wire: sending a queue's head, finishing it from the server's completion (piece by
// piece for large bulk transfers), aborting a queue, and the expiry scan.

#include <algorithm>
#include <vector>

#include "iokit/kernel.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/transfers.h"
#include "runtime/clock.h"

namespace kudsquillon {

namespace {

std::uint64_t Now() {
    return runtime::NowMs();
}

std::uint8_t EndpointAddress(int endpoint, int direction) {
    return static_cast<std::uint8_t>((direction != 0 ? 0x80 : 0x00) | (endpoint & 0x0F));
}

// What a command reports as not moved when it ends without moving anything.
std::uint32_t FullCount(const IOUSBCommand* command) {
    return command->GetType() == kUSBBulk ? static_cast<std::uint32_t>(command->GetReqCount())
                                          : getBufferLength(command);
}

// The bytes of `buffer` from `offset`, at most `n` (fewer when the buffer ends first).
std::vector<std::uint8_t> ReadBuffer(const IOMemoryDescriptor* buffer, std::size_t offset, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    const IOByteCount got = buffer != nullptr ? buffer->readBytes(offset, bytes.data(), n) : 0;
    bytes.resize(got);
    return bytes;
}

// The same into a buffer of the calling thread that keeps its room from one piece to the next, so that a
// large transfer's pieces do not each take and give back memory. The view lasts until the thread's next call.
std::span<const std::uint8_t> ReadPiece(const IOMemoryDescriptor* buffer, std::size_t offset, std::size_t n) {
    thread_local std::vector<std::uint8_t> piece;
    if (piece.size() < n) {
        piece.resize(n);
    }
    const IOByteCount got = buffer != nullptr ? buffer->readBytes(offset, piece.data(), n) : 0;
    return {piece.data(), static_cast<std::size_t>(got)};
}

void SyncDma(IOUSBCommand* command, IOOptionBits direction) {
    if (IODMACommand* dma = command->GetDMACommand()) {
        dma->synchronize(direction);
    }
}

// What a transfer reports as not moved when it fails on the wire after `command` went out in part.
std::uint32_t CountLeft(const IOUSBCommand* command, std::uint32_t piece) {
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    if (command->GetType() == kUSBBulk && reqCount > piece) {
        return command->GetDataRemaining();
    }
    return FullCount(command);
}

int SendBulkInPiece(TcpBus& bus, int devNO, USBDevice& /*device*/, int endpoint, IOUSBCommand* command) {
    const std::uint32_t piece = bus.bulkInPieceSize();
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    if (reqCount != 0 && getCmdBuffer(command) == nullptr) {
        printd("Warning BulkIn datalen %u bufferMemDesc NULL dmaCommand:%p dmabuf:%p", reqCount,
               static_cast<void*>(command->GetDMACommand()), static_cast<void*>(nullptr));
        return kIOReturnInternalError;
    }
    if (reqCount <= piece) {
        return sendBulkIn(bus, devNO, endpoint, reqCount);
    }
    // `sendBulkIn_NextSmallPiece` as well: the remaining count says where the transfer stands.
    const std::uint32_t remaining = command->GetDataRemaining();
    return sendBulkIn(bus, devNO, endpoint, std::min(piece, remaining));
}

// A piece goes out from the command's own memory, mapped, with no copy of its own: the command is held by
// the sender meanwhile, so that an abort cannot hand the memory back to its client while it is read. A
// command whose memory cannot be mapped has its piece copied out first.
int SendBulkOutPiece(TcpBus& bus, int devNO, USBDevice& device, int endpoint, IOUSBCommand* command) {
    const std::uint32_t piece = bus.bulkOutPieceSize();
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    IOMemoryDescriptor* buffer = getCmdBuffer(command);
    if (reqCount != 0 && buffer == nullptr) {
        printd("Warning BulkOut datalen %u bufferMemDesc NULL dmaCommand:%p dmabuf:%p", reqCount,
               static_cast<void*>(command->GetDMACommand()), static_cast<void*>(nullptr));
        return kIOReturnInternalError;
    }
    SyncDma(command, IODMACommand::kIODirectionOut);
    // `sendBulkOut_NextSmallPiece` as well: the remaining count says where a split transfer stands.
    const std::uint32_t offset = reqCount <= piece ? 0 : reqCount - command->GetDataRemaining();
    const std::uint32_t n = reqCount <= piece ? reqCount : std::min(piece, command->GetDataRemaining());
    EndpointQueue& queue = device.queue(endpoint, 0);
    if (!queue.holdForSend(command)) {
        return 0;  // an abort took it off the wire and completed it: nothing to send
    }
    int result = -1;
    const iokit::OSRef<IOMemoryMap> map(buffer != nullptr ? buffer->map() : nullptr);
    if (map && map->getLength() >= static_cast<IOByteCount>(offset) + n) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(map->getVirtualAddress());
        result = sendBulkOut(bus, devNO, endpoint, std::span<const std::uint8_t>(bytes + offset, n));
    } else {
        result = sendBulkOut(bus, devNO, endpoint, ReadPiece(buffer, offset, n));
    }
    if (!queue.sent(command)) {
        // Aborted while it went out: the abort left its completion to the sender.
        CompleteCommand(command, kIOReturnAborted, CountNotAnswered(command, FullCount(command)));
        return 0;
    }
    return result;
}

int SendControlHead(TcpBus& bus, int devNO, IOUSBCommand* command, const char* who) {
    const IOUSBDevRequest* request = command->GetRequest();
    if (request == nullptr) {
        return -1;
    }
    if (request->bmRequestType == 2 && request->bRequest == kUSBRqClearFeature) {
        printd("lanvioController:%s send reset pipe to epID:%02X", who, request->wIndex & 0xFF);
        return sendPipeReset(bus, devNO, static_cast<std::uint8_t>(request->wIndex & 0x8F));
    }
    if (request->bmRequestType == 1 && request->bRequest == kUSBRqSetInterface) {
        printd("lanvioController:%s set interface %02X to Alt %02X", who, request->wIndex, request->wValue);
        return sendSetInterface(bus, devNO, static_cast<std::uint8_t>(request->wIndex),
                                static_cast<std::uint8_t>(request->wValue));
    }
    if (request->bmRequestType == 0 && request->bRequest == kUSBRqSetConfig) {
        printd("lanvioController:%s set Config %d", who, request->wValue);
        return sendSetConfig(bus, devNO, static_cast<std::uint8_t>(request->wValue));
    }
    const std::uint32_t length = getBufferLength(command);
    if (length > 0xFFFF) {
        return -1;  // refused at submission; never cut short on the wire
    }
    if ((request->bmRequestType & 0x80) != 0) {
        return sendControlRequest(bus, devNO, *request, {}, static_cast<std::uint16_t>(length));
    }
    const std::vector<std::uint8_t> data = ReadBuffer(getCmdBuffer(command), 0, length);
    return sendControlRequest(bus, devNO, *request, data, static_cast<std::uint16_t>(data.size()));
}

}  // namespace

std::uint32_t CountNotAnswered(const IOUSBCommand* command, std::uint32_t full) {
    // The remaining count starts at the request count when the command is queued and drops with each piece
    // answered.
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    if (command->GetType() == kUSBBulk && command->GetDataRemaining() < reqCount) {
        return command->GetDataRemaining();
    }
    return full;
}

EpQueue MakeElement(const USBDevice& device, IOUSBCommand* command) {
    EpQueue e;
    e.command = command;
    e.completionTimeoutMs = command->GetCompletionTimeout();
    e.vendorId = device.vendorId();
    return e;
}

int SendHead(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction, EpQueue& element) {
    IOUSBCommand* command = element.command;
    if (endpoint == 0) {
        return SendControlHead(bus, devNO, command, "dispatch");
    }
    switch (device.endpointType(endpoint, direction)) {
        case kUsbEndpointBulk:
            if (specialProcessForTvAutoBulk_skipSendCmd(device, command)) {
                return 0;  // stays queued until it is aborted or expires
            }
            return direction != 0 ? SendBulkInPiece(bus, devNO, device, endpoint, command)
                                  : SendBulkOutPiece(bus, devNO, device, endpoint, command);
        case kUsbEndpointInterrupt: {
            std::uint32_t length = getBufferLength(command);
            if (getCmdBuffer(command) == nullptr) {
                printd("Warning! sendInterruptIn bufferMemDesc NULL");
            }
            if (length > 0xFFFF) {
                return -1;  // refused at submission
            }
            return sendInterruptIn(bus, devNO, EndpointAddress(endpoint, direction),
                                   static_cast<std::uint16_t>(length));
        }
        case kUsbEndpointIsoc:
            printd("dispatchThread: isoc endpoint %d queue head not sent", endpoint);
            return 0;
        default:
            // An endpoint the configuration does not name: the command's own type decides.
            if (command->GetType() == kUSBBulk) {
                return direction != 0 ? SendBulkInPiece(bus, devNO, device, endpoint, command)
                                      : SendBulkOutPiece(bus, devNO, device, endpoint, command);
            }
            if (command->GetType() == kUSBInterrupt) {
                const std::uint32_t length = getBufferLength(command);
                return length > 0xFFFF ? -1
                                       : sendInterruptIn(bus, devNO, EndpointAddress(endpoint, direction),
                                                         static_cast<std::uint16_t>(length));
            }
            return -1;
    }
}

void SendClaimed(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction,
                 std::optional<EpQueue> element) {
    EndpointQueue& queue = device.queue(endpoint, direction);
    while (element) {
        const int sent = SendHead(bus, devNO, device, endpoint, direction, *element);
        if (sent == 0) {
            return;
        }
        IOUSBCommand* failed = element->command;
        std::optional<EpQueue> next;
        if (queue.dropUnsentHead(failed, Now(), next)) {
            CompleteCommand(failed, sent == kUrbDeviceReleased ? kIOReturnAborted : kIOUSBLinkErr,
                            FullCount(failed));
        }
        element = next;
    }
}

bool QueueAndSend(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction,
                  IOUSBCommand* command) {
    device.beforeQueueJoin(command);
    EndpointQueue& queue = device.queue(endpoint, direction);
    if (command->GetType() == kUSBBulk && command->GetReqCount() > 0) {
        // Large transfers travel piece by piece; the remaining count says where they stand.
        command->SetDataRemaining(static_cast<UInt32>(command->GetReqCount()));
    }
    std::optional<EpQueue> claimed = queue.add(MakeElement(device, command), Now());
    if (!claimed) {
        return true;  // it goes out when its turn comes
    }
    if (claimed->command != command) {
        SendClaimed(bus, devNO, device, endpoint, direction, claimed);
        return true;
    }
    const int sent = SendHead(bus, devNO, device, endpoint, direction, *claimed);
    if (sent == 0) {
        return true;
    }
    std::optional<EpQueue> next;
    const bool ours = queue.dropUnsentHead(command, Now(), next);
    if (ours && sent == kUrbDeviceReleased) {
        CompleteCommand(command, kIOReturnAborted, FullCount(command));
    }
    SendClaimed(bus, devNO, device, endpoint, direction, next);
    // When an abort took it meanwhile it has been completed already: no failure to answer.
    return !ours || sent == kUrbDeviceReleased;
}

int AbortQueue(USBDevice& device, int endpoint, int direction, bool& headWasOnWire) {
    const std::vector<EpQueue> removed = device.queue(endpoint, direction).removeAll(Now(), headWasOnWire);
    for (const EpQueue& e : removed) {
        const std::uint32_t count = CountNotAnswered(e.command, FullCount(e.command));
        printd("lanvioController::HandleEndpointAbort: complete command %p queue with Aborted bufleft:%u",
               static_cast<void*>(e.command), count);
        CompleteCommand(e.command, kIOReturnAborted, count);
    }
    return static_cast<int>(removed.size());
}

// ---------------------------------------------------------------------------------------------------------------
// Completions from the server

namespace {

bool IsDelayMarker(protocol::ConstBytes data) {
    if (data.size() != 16 || data[0] != 0x06 || data[1] != 0x06) {
        return false;
    }
    return std::all_of(data.begin() + 2, data.end(), [](std::uint8_t b) { return b == 0; });
}

struct Finished {
    bool done = true;  // false: the next piece went out and the command stays the head
};

// The head `e` of a bulk transfer that moved a whole piece and has `remaining` bytes to go: it goes back to
// the front of its queue and `sendPiece` puts its next piece on the wire. A queue aborted meanwhile ends it
// as aborted (done: the caller finishes the head). A device released meanwhile ends it as aborted too, with
// the pieces the server answered counted as moved, and nothing more goes out for it. A send that fails ends
// it (kIOUSBLinkErr) and the bus's connection with it; the queue has then moved on to the command behind
// already.
Finished SendNextPiece(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction,
                       const EpQueue& e, std::uint32_t remaining,
                       int (*sendPiece)(TcpBus&, int, USBDevice&, int, IOUSBCommand*)) {
    IOUSBCommand* command = e.command;
    EndpointQueue& queue = device.queue(endpoint, direction);
    if (!queue.putBackHead(e, Now())) {
        CompleteCommand(command, kIOReturnAborted, remaining);
        return {};
    }
    const int sent = sendPiece(bus, devNO, device, endpoint, command);
    if (sent != 0) {
        const bool released = sent == kUrbDeviceReleased;
        std::optional<EpQueue> next;
        if (queue.dropUnsentHead(command, Now(), next)) {
            CompleteCommand(command, released ? kIOReturnAborted : kIOUSBLinkErr, remaining);
        }
        SendClaimed(bus, devNO, device, endpoint, direction, next);
        if (!released) {
            bus.disconnect();
        }
    }
    return {false};
}

// An OUT completion of `n` bytes written for the head `e`.
Finished FinishOut(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction, const EpQueue& e,
                   IOReturn status, std::int16_t serverStatus, std::uint32_t n) {
    IOUSBCommand* command = e.command;
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    const std::uint32_t bufferLength = getBufferLength(command);
    const std::uint8_t type = command->GetType();
    const std::uint32_t piece = bus.bulkOutPieceSize();
    std::uint32_t total = n;
    if (type == kUSBBulk && reqCount > piece) {
        std::uint32_t remaining = command->GetDataRemaining();
        remaining -= std::min(n, remaining);  // a server that claims more than was sent never underflows it
        command->SetDataRemaining(remaining);
        if (remaining > 0 && n == piece && serverStatus == 0) {
            return SendNextPiece(bus, devNO, device, endpoint, direction, e, remaining, &SendBulkOutPiece);
        }
        total = reqCount - remaining;
    }
    const std::uint32_t expected = type == kUSBBulk ? reqCount : bufferLength;
    if (expected != total || bufferLength != reqCount) {
        printd("Warning:dispatch out:bufferMemDescLen=%u length=%u reqCount=%u epID:%02X", bufferLength,
               total, reqCount, EndpointAddress(endpoint, direction));
    }
    if (serverStatus != 0) {
        printd("dispatchThread Out: command=%p epID %02X length=%u status=%d", static_cast<void*>(command),
               EndpointAddress(endpoint, direction), total, serverStatus);
    }
    CompleteCommand(command, status, expected - std::min(total, expected));
    return {};
}

// An IN completion with `data` for the head `e`; `placed` when the reader received the data straight into
// the command's buffer, where it belongs.
Finished FinishIn(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction, const EpQueue& e,
                  IOReturn status, std::int16_t serverStatus, protocol::ConstBytes data, bool placed) {
    IOUSBCommand* command = e.command;
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    IOMemoryDescriptor* buffer = getCmdBuffer(command);
    const std::uint32_t bufferLength = getBufferLength(command);
    const std::uint8_t type = command->GetType();
    const std::uint32_t piece = bus.bulkInPieceSize();
    const auto n = static_cast<std::uint32_t>(data.size());
    if (buffer == nullptr && n > 0) {
        printd("***error! no buffer for data***");
    }
    std::uint32_t total = 0;
    if (type == kUSBBulk && reqCount > piece) {
        std::uint32_t remaining = command->GetDataRemaining();
        const std::uint32_t offset = reqCount - std::min(remaining, reqCount);
        // Never past the buffer, never more than the transfer still wants.
        const std::uint32_t room = bufferLength > offset ? bufferLength - offset : 0;
        const std::uint32_t take = std::min({n, remaining, room});
        if (buffer != nullptr && take > 0 && !placed) {
            buffer->writeBytes(offset, data.data(), take);
        }
        remaining -= take;
        command->SetDataRemaining(remaining);
        // A piece that did not fit whole ends the transfer: the buffer is full.
        if (remaining > 0 && n == piece && take == n && serverStatus == 0) {
            return SendNextPiece(bus, devNO, device, endpoint, direction, e, remaining, &SendBulkInPiece);
        }
        total = reqCount - remaining;
    } else {
        const std::uint32_t take = std::min(n, bufferLength);
        if (buffer != nullptr && take > 0 && !placed) {
            buffer->writeBytes(0, data.data(), take);
        }
        total = take;
    }
    SyncDma(command, IODMACommand::kIODirectionIn);
    if (IsDelayMarker(data)) {
        printd("Delay 500");
        IOSleep(500);
    }
    const std::uint32_t expected = type == kUSBBulk ? reqCount : bufferLength;
    std::uint32_t count = expected - std::min(total, expected);
    if (type == kUSBControl && serverStatus != 0) {
        count = bufferLength;
    }
    if (serverStatus != 0) {
        const IOUSBCompletion c = command->GetUSLCompletion();
        printd(
            "dispatchThread In: command=%p epID:%02X length=%u status=%d bufferMemDescLeft=%u comp=%p "
            "action=%p",
            static_cast<void*>(command), EndpointAddress(endpoint, direction), n, serverStatus, count,
            c.target, reinterpret_cast<void*>(c.action));
    }
    CompleteCommand(command, status, count);
    return {};
}

}  // namespace

namespace {

// An IN completion whose header the bus's reader has and whose data is still coming: its queue has been
// asked whose answer it is, and a transfer it answers belongs to the reader from then on. One per reader
// thread: a reader takes one message at a time.
struct HeldArrival {
    TcpBus* bus = nullptr;
    Ref<USBDevice> device;
    int devNO = 0;
    std::uint8_t flags = 0;
    EndpointQueue::Arrival arrival = EndpointQueue::Arrival::Stray;
    EpQueue taken;
    iokit::OSRef<IOMemoryMap> map;  // the command's buffer, while its data is received into it
    std::span<std::uint8_t> placed;
};
thread_local std::optional<HeldArrival> tHeld;

std::optional<HeldArrival> TakeHeld(const TcpBus& bus) {
    if (!tHeld || tHeld->bus != &bus) {
        return std::nullopt;
    }
    std::optional<HeldArrival> held = std::move(tHeld);
    tHeld.reset();
    return held;
}

// The transfer the reader held fails: the connection ended inside its data, or (never from our own reader)
// the message that came was not the one whose header was offered.
void FailHeld(TcpBus& bus, HeldArrival& held) {
    if (held.arrival != EndpointQueue::Arrival::Head) {
        return;
    }
    IOUSBCommand* command = held.taken.command;
    CompleteCommand(command, kIOUSBLinkErr, CountLeft(command, bus.bulkInPieceSize()));
    const int endpoint = held.flags & 0x0F;
    SendClaimed(bus, held.devNO, *held.device, endpoint, 1,
                held.device->queue(endpoint, 1).finishHead(Now()));
}

}  // namespace

std::span<std::uint8_t> PlaceCompletionData(TcpBus& bus, const protocol::UrbCompletion& header,
                                            std::size_t n) {
    tHeld.reset();
    // A cancelled transfer's data is drained; the control endpoint's stages are answered from the reader's
    // memory.
    if (header.kind() != protocol::kCompletionInData || !header.in() || header.status == -2 ||
        header.endpoint() == 0 || n == 0) {
        return {};
    }
    Ref<USBDevice> device = bus.getAndIncRefUsbDeviceByNo(header.devNO);
    if (!device) {
        return {};
    }
    HeldArrival& held = tHeld.emplace();
    held.bus = &bus;
    held.devNO = header.devNO;
    held.flags = header.flags;
    held.device = std::move(device);
    held.arrival = held.device->queue(header.endpoint(), 1).arrive(header.status, held.taken);
    if (held.arrival != EndpointQueue::Arrival::Head) {
        return {};
    }
    IOUSBCommand* command = held.taken.command;
    IOMemoryDescriptor* buffer = getCmdBuffer(command);
    if (buffer == nullptr) {
        return {};
    }
    // Where FinishIn would copy the data: placed only when all of it fits there.
    const auto reqCount = static_cast<std::uint32_t>(command->GetReqCount());
    const auto bufferLength = static_cast<std::uint32_t>(buffer->getLength());
    std::size_t offset = 0;
    std::size_t room = bufferLength;
    if (command->GetType() == kUSBBulk && reqCount > bus.bulkInPieceSize()) {
        const std::uint32_t remaining = command->GetDataRemaining();
        offset = reqCount - std::min(remaining, reqCount);
        room = std::min<std::size_t>(remaining, bufferLength > offset ? bufferLength - offset : 0);
    }
    if (n > room) {
        return {};
    }
    held.map = iokit::OSRef<IOMemoryMap>(buffer->map());
    if (!held.map || held.map->getLength() < offset + n) {
        held.map.reset();
        return {};
    }
    held.placed =
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(held.map->getVirtualAddress()) + offset, n);
    return held.placed;
}

void AbandonCompletion(TcpBus& bus) {
    if (std::optional<HeldArrival> held = TakeHeld(bus)) {
        FailHeld(bus, *held);
    }
}

void ProcessCompletion(TcpBus& bus, protocol::BusDecodeStatus decoded, const protocol::UrbCompletion& c,
                       protocol::ConstBytes head) {
    const int devNO = c.devNO;
    const int endpoint = c.endpoint();
    const int direction = c.in() ? 1 : 0;
    std::int16_t serverStatus = c.status;
    if (decoded != protocol::BusDecodeStatus::Ok && head.size() >= 4) {
        serverStatus = static_cast<std::int16_t>(head[2] | (head[3] << 8));
    }
    // The queue was asked already when the reader offered to receive this completion's data in place.
    std::optional<HeldArrival> held = TakeHeld(bus);
    if (held && (held->devNO != devNO || held->flags != c.flags)) {
        FailHeld(bus, *held);
        held.reset();
    }
    const Ref<USBDevice> device = held ? Ref<USBDevice>(held->device) : bus.getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        printd("***error devNO%d NULL***", devNO);  // its data, if any, was drained by the reader
        return;
    }
    EndpointQueue& queue = device->queue(endpoint, direction);
    if (serverStatus == -2) {
        printd("dispatchThread: transfer canceled, try receive all data");
    }
    EpQueue taken;
    const EndpointQueue::Arrival arrival = held ? held->arrival : queue.arrive(serverStatus, taken);
    if (held) {
        taken = held->taken;
    }
    switch (arrival) {
        case EndpointQueue::Arrival::Stray:
            if (serverStatus != -2) {
                printd(
                    "dispatchThread: error pQueue %02X NULL, maybe all transfer canceled? try receive all "
                    "data",
                    EndpointAddress(endpoint, direction));
            }
            return;
        case EndpointQueue::Arrival::Cancelled:
            SendClaimed(bus, devNO, *device, endpoint, direction, queue.sendNext(Now()));
            return;
        case EndpointQueue::Arrival::Head:
            break;
    }
    const IOReturn status = mapServerStatusToOsStatus(serverStatus);
    Finished finished;
    if (decoded != protocol::BusDecodeStatus::Ok) {
        // A completion refused whole (more data than any request asks for, an unknown kind): its data is
        // gone, and its command ends with what the server could not deliver.
        printd("ERROR!!!   funcEP %02X not mapped! (%s)", c.flags, protocol::BusDecodeStatusName(decoded));
        const IOReturn failure =
            decoded == protocol::BusDecodeStatus::TooLong ? kIOUSBBufferOverrunErr : kIOReturnInternalError;
        CompleteCommand(taken.command, failure, FullCount(taken.command));
    } else if (c.kind() == protocol::kCompletionOutDone) {
        finished = FinishOut(bus, devNO, *device, endpoint, direction, taken, status, serverStatus, c.length);
    } else {
        const bool placed = held && !held->placed.empty() && c.data.data() == held->placed.data() &&
                            c.data.size() == held->placed.size();
        finished =
            FinishIn(bus, devNO, *device, endpoint, direction, taken, status, serverStatus, c.data, placed);
    }
    if (finished.done) {
        SendClaimed(bus, devNO, *device, endpoint, direction, queue.finishHead(Now()));
    }
}

void InstallTransferEngine() {
    SetCompletionHandler(&ProcessCompletion);
    SetCompletionPlacement(&PlaceCompletionData, &AbandonCompletion);
}

// ---------------------------------------------------------------------------------------------------------------
// Expiry

void terminateTimeoutCommand() {
    struct Held {
        Ref<TcpBus> bus;
        Ref<USBDevice> device;
        int devNO = 0;
        int endpoint = 0;
        int direction = 0;
        std::optional<EpQueue> expired;
    };
    const std::uint64_t now = Now();
    std::vector<Held> work;
    // Collected under the locks (list, slot, queue), acted on with none held.
    for (Ref<TcpBus>& bus : LiveBuses()) {
        for (int devNO = 0; devNO < kMaxBusDevices; ++devNO) {
            Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(devNO);
            if (!device) {
                continue;
            }
            const UsbDeviceState s = device->state();
            if (!s.registered || s.detached) {
                continue;
            }
            for (int direction = 0; direction < 2; ++direction) {
                for (int endpoint = 0; endpoint < kUsbEndpointNumbers; ++endpoint) {
                    if (endpoint == 0 && direction == 1) {
                        continue;  // one control queue for both directions
                    }
                    EndpointQueue& queue = device->queue(endpoint, direction);
                    // The control queue does not expire; it only waits out a grace like any other.
                    std::optional<EpQueue> expired =
                        endpoint != 0 ? queue.takeExpiredHead(now) : std::nullopt;
                    if (expired || queue.awaitingCancelled()) {
                        work.push_back(Held{bus, device, devNO, endpoint, direction, expired});
                    }
                }
            }
        }
    }
    for (Held& h : work) {
        if (h.expired) {
            IOUSBCommand* command = h.expired->command;
            printd("cmd timeout! expireTime:%llu currSec:%llu",
                   static_cast<unsigned long long>(h.expired->expireSecond),
                   static_cast<unsigned long long>(now / 1000));
            sendCancelUrb(*h.bus, h.devNO, EndpointAddress(h.endpoint, h.direction));
            IOSleep(100);
            DelayCompleteCommand(command, kIOUSBTransactionTimeout, FullCount(command));
        }
        SendClaimed(*h.bus, h.devNO, *h.device, h.endpoint, h.direction,
                    h.device->queue(h.endpoint, h.direction).sendNext(Now()));
    }
}

}  // namespace kudsquillon
