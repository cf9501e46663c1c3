#pragma once
// The transfer engine: USB transfers of the devices this computer holds, carried as transfer messages on the
// device's bus and finished by the server's completions.
//
// A command joins the queue of its endpoint (ep_queue.h) and goes on the wire when it is the head; the bus's
// reader hands each completion here, which finishes the head (or its next piece, for bulk transfers larger
// than the bus's piece size) and sends the command behind it. Commands whose completion time-out passes are
// cancelled on the wire and completed by the expiry scan. Every completion runs with no lock of the driver
// held.

#include <cstdint>
#include <optional>
#include <span>

#include "iokit/usb_command.h"
#include "kudsquillon/ref.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/usb_device.h"
#include "protocol/bus.h"

namespace kudsquillon {

// The IOKit result of a server's status (0 success, -2 cancelled, the rest USB errors).
IOReturn mapServerStatusToOsStatus(std::int16_t status);

// The command's buffer (its own, else its underlying command's); none without one.
IOMemoryDescriptor* getCmdBuffer(const IOUSBCommand* command);
std::uint32_t getBufferLength(const IOUSBCommand* command);

// Calls the command's completion: once for bulk, interrupt and isochronous commands, once per stage the
// family sent for control commands (setup, data when its stage flags hold kDataSent, status).
void CompleteCommand(IOUSBCommand* command, IOReturn status, std::uint32_t remaining);
// The same, 50 ms later on a short-lived thread of its own (answers given by the driver itself, and the
// expiry scan's completions, never run inside the caller).
void DelayComplete(IOUSBCompletion completion, IOReturn status, std::uint32_t remaining);
void DelayCompleteCommand(IOUSBCommand* command, IOReturn status, std::uint32_t remaining);
// The setup and data stages of a control command now, its status stage 50 ms later.
void CompleteControlNowAndLater(IOUSBCommand* command, IOReturn status, std::uint32_t remaining);

// A queue element for `command` on `device` (its completion time-out and the device's vendor).
EpQueue MakeElement(const USBDevice& device, IOUSBCommand* command);

// What a command that ends unanswered reports as not moved: `full`, what is reported for a command that has
// moved nothing, except for a bulk transfer travelling piece by piece that has moved pieces already: the
// bytes of it no answer of the server has counted.
std::uint32_t CountNotAnswered(const IOUSBCommand* command, std::uint32_t full);

// `addEpQueue`: appends `command` to its queue and puts whatever became sendable on the wire. Answers false
// only when `command` itself was to go out and could not be sent: it has then left its queue and was not
// completed (the caller answers the failure). A command that cannot go out because its device has been
// released is completed here (kIOReturnAborted).
bool QueueAndSend(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction,
                  IOUSBCommand* command);
// Sends the first message of a queue's head: a bulk IN request or OUT piece, an interrupt request, or the
// control request of the head's setup packet. 0 sent, -1 write failure, kIOReturnInternalError for a bulk
// command with a length but no buffer, kUrbDeviceReleased when the device has been released.
int SendHead(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction, EpQueue& element);
// Puts `element` (just claimed from its queue) on the wire, and whatever becomes sendable behind it when a
// send fails; commands that cannot be sent are completed with kIOUSBLinkErr, or with kIOReturnAborted when
// their device has been released.
void SendClaimed(TcpBus& bus, int devNO, USBDevice& device, int endpoint, int direction,
                 std::optional<EpQueue> element);

// Removes every queued command of (endpoint, direction) and completes each with kIOReturnAborted (count: the
// request count of bulk commands, else the buffer length; less the pieces answered of a transfer that went
// piece by piece). Answers the number removed and whether the head's transfer was on the wire.
int AbortQueue(USBDevice& device, int endpoint, int direction, bool& headWasOnWire);

// The bus reader's offer, once the header of an IN completion has come and before its `n` bytes of data
// have: the memory where the data belongs (the buffer of the transfer it answers, at the place the data
// goes), for the reader to receive it there with no copy of its own; empty when it goes through the reader's
// memory (a cancelled, stray or control answer, data that would not fit whole, memory that cannot be
// mapped). The queue is asked whose answer the completion is here, and a transfer it answers belongs to the
// reader until ProcessCompletion takes the completion (or AbandonCompletion fails it).
std::span<std::uint8_t> PlaceCompletionData(TcpBus& bus, const protocol::UrbCompletion& header,
                                            std::size_t n);
// The reader ends before the completion it offered to place has come whole: its transfer fails
// (kIOUSBLinkErr).
void AbandonCompletion(TcpBus& bus);
// The bus reader's entry for every completion from the server.
void ProcessCompletion(TcpBus& bus, protocol::BusDecodeStatus status,
                       const protocol::UrbCompletion& completion, protocol::ConstBytes head);
// Registers ProcessCompletion, PlaceCompletionData and AbandonCompletion with the bus reader (the
// controller's start does it; tests may too).
void InstallTransferEngine();

// `terminateTimeoutCommand`: the expiry scan. Collects the expired heads of every registered device under the
// locks, then cancels them on the wire and completes them (kIOUSBTransactionTimeout) with no lock held, and
// sends queues whose wait for a cancelled answer has passed its grace.
void terminateTimeoutCommand();

// Transfer messages. 0 sent, -1 write failure (or a message that cannot be encoded), kUrbDeviceReleased
// when nothing was sent because the device has been released.
int sendBulkIn(TcpBus& bus, int devNO, int endpoint, std::uint32_t length);
int sendBulkOut(TcpBus& bus, int devNO, int endpoint, std::span<const std::uint8_t> data);
int sendInterruptIn(TcpBus& bus, int devNO, std::uint8_t endpointAddress, std::uint16_t length);
int sendControlRequest(TcpBus& bus, int devNO, const IOUSBDevRequest& request,
                       std::span<const std::uint8_t> outData, std::uint16_t length);
int sendSetConfig(TcpBus& bus, int devNO, std::uint8_t configuration);
int sendSetInterface(TcpBus& bus, int devNO, std::uint8_t interfaceNumber, std::uint8_t alternate);
int sendPipeReset(TcpBus& bus, int devNO, std::uint8_t endpointAddress);
int sendCancelUrb(TcpBus& bus, int devNO, std::uint8_t endpointAddress);

// The bus and the device that hold USB address `address` (both empty when none does).
struct AddressedDevice {
    Ref<TcpBus> bus;
    Ref<USBDevice> device;
    int devNO = -1;
};
AddressedDevice FindByAddress(std::uint16_t address);

// Whether the device is the one tuner whose bulk IN on endpoints 1 and 2 is never sent, and whose aborts send
// no cancel (vendor 0x04BB, product 0x0523).
bool specialProcessForTvAutoBulk_skipSendCmd(const USBDevice& device, const IOUSBCommand* command);
bool specialProcessForTvAutoBulk_skipSendCancel(const USBDevice& device);

}  // namespace kudsquillon
