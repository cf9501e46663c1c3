// The family's Read and Write of bulk and interrupt pipes, run through the driver's own gate action; pipe
// opening and the endpoint creations (endpoints exist per device without any state here); and the older UIM
// entry points, which only log and fail.

#include "iokit/kernel.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"

namespace {

// This is the gate action run for each bulk or interrupt command. readOrWrite passes it before its
// definition below, so it is declared here.
IOReturn UIMCreateTransfer(OSObject* owner, void* arg0, void*, void*, void*);

}  // namespace

// There is nothing to set up or tear down: both calls only log and report success.
IOReturn qn_uds_lanvio_controller::UIMInitialize(IOService* /*provider*/) {
    printd("lanvioController:UIMInitialize empty function");
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_controller::UIMFinalize() {
    printd("lanvioController:UIMFinalize empty function");
    return kIOReturnSuccess;
}

// Every descriptor is accepted as it is.
IOReturn qn_uds_lanvio_controller::CheckForDisjointDescriptor(IOUSBCommand* /*command*/,
                                                              UInt16 /*maxPacketSize*/) {
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------------------------
// Read and Write

IOReturn qn_uds_lanvio_controller::readOrWrite(bool read, IOMemoryDescriptor* buffer,
                                               USBDeviceAddress address, Endpoint* endpoint,
                                               IOUSBCompletion* completion, UInt32 noDataTimeout,
                                               UInt32 completionTimeout, IOByteCount reqCount) {
    // The checks and the command are the family's; only the gate action and the log are the driver's.
    const IOReturn err = CheckReadWriteArguments(read, buffer, endpoint, completion, noDataTimeout,
                                                 completionTimeout, reqCount, &printd);
    if (err != kIOReturnSuccess) {
        return err;
    }
    // A transfer counts as synchronous when its completion is the family's IOUSBSyncCompletion.
    // Here the flag only feeds the log lines.
    const int sync = completion->action == &IOUSBSyncCompletion ? 1 : 0;
    // Example: reading endpoint 2 gives epID 0x82, and writing it gives 0x02.
    const UInt8 epID = static_cast<UInt8>((read ? 0x80 : 0x00) | endpoint->number);
    if (read) {
        printd("%s:Read: epID:%02X addr:%d sync:%d", getName(), epID, address, sync);
    } else {
        printd("%s:Write epID:%02X reqCount = %llu sync:%d", getName(), epID,
               static_cast<unsigned long long>(reqCount), sync);
    }
    // UIMCreateTransfer is the action that the family's runner calls with the command, and the
    // runner's result is returned unchanged.
    return RunReadWriteCommand(read, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                               reqCount, &UIMCreateTransfer, &printd);
}

IOReturn qn_uds_lanvio_controller::Read(IOMemoryDescriptor* buffer, USBDeviceAddress address,
                                        Endpoint* endpoint, IOUSBCompletion* completion, UInt32 noDataTimeout,
                                        UInt32 completionTimeout, IOByteCount reqCount) {
    return readOrWrite(true, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                       reqCount);
}

IOReturn qn_uds_lanvio_controller::Write(IOMemoryDescriptor* buffer, USBDeviceAddress address,
                                         Endpoint* endpoint, IOUSBCompletion* completion,
                                         UInt32 noDataTimeout, UInt32 completionTimeout,
                                         IOByteCount reqCount) {
    return readOrWrite(false, buffer, address, endpoint, completion, noDataTimeout, completionTimeout,
                       reqCount);
}

// This is the completion set on each asynchronous command. It returns bulk and interrupt commands
// to the controller's pool, then calls the client's own completion with the status and the
// remaining byte count.
void qn_uds_lanvio_controller::SimpleCompleteion(void* target, void* parameter, IOReturn status,
                                                 UInt32 remaining) {
    auto* controller = static_cast<qn_uds_lanvio_controller*>(target);
    auto* command = static_cast<IOUSBCommand*>(parameter);
    // Without both pointers there is no command to read and no controller to return it to, so the
    // completion is dropped.
    if (controller == nullptr || command == nullptr) {
        return;
    }
    // The client completion, sync flag and type are copied before the command goes back to the
    // pool, because the command may be reused once it is returned.
    const IOUSBCompletion client = command->GetClientCompletion();
    const bool sync = command->GetIsSyncTransfer();
    const UInt8 type = command->GetType();
    // The command goes back before the client hears of it: the client may start the next transfer at once.
    if (!sync && (type == kUSBBulk || type == kUSBInterrupt)) {
        controller->_freeUSBCommandPool->returnCommand(command);
    }
    if (client.action != nullptr) {
        client.action(client.target, client.parameter, status, remaining);
    }
    // UIMCreateTransfer gives synchronous commands a different completion, so one arriving here is
    // only logged.
    if (sync) {
        printd("ERROR\n Dont use SimpleCompleteion() on sync transfer\n");
    }
}

namespace {

// Runs inside the command gate. It sets the completion the lower layer will call and starts the
// bulk or interrupt transfer. For a synchronous command it then sleeps on the gate until
// syncTarget.done is set, and returns the command's status.
IOReturn UIMCreateTransfer(OSObject* owner, void* arg0, void*, void*, void*) {
    auto* me = static_cast<qn_uds_lanvio_controller*>(owner);
    auto* command = static_cast<IOUSBCommand*>(arg0);
    // syncTarget lives on this stack. The sleep loop below keeps this frame in place until the
    // transfer is done or has been aborted.
    IOUSBSyncCompletionTarget syncTarget{me, command, false};
    const bool sync = command->GetIsSyncTransfer();
    if (sync) {
        IOUSBCompletion c = command->GetClientCompletion();
        // A client completion with no target gets this call's syncTarget, whose done flag the loop
        // below watches.
        if (c.target == nullptr) {
            c.target = &syncTarget;
        }
        command->SetUSLCompletion(c);
    } else {
        command->SetUSLCompletion(IOUSBCompletion{me, &qn_uds_lanvio_controller::SimpleCompleteion, command});
    }
    IOReturn err = kIOReturnBadArgument;
    // Only bulk and interrupt transfers are carried by this action. Any other type fails with
    // kIOReturnBadArgument before a transfer starts.
    switch (command->GetType()) {
        case kUSBBulk:
            err = me->UIMCreateBulkTransfer(command);
            break;
        case kUSBInterrupt:
            err = me->UIMCreateInterruptTransfer(command);
            break;
        default:
            printd("UIMCreateTransfer: type:%d not support", command->GetType());
            return kIOReturnBadArgument;
    }
    // An asynchronous command returns at once. So does a synchronous one that failed to start,
    // because there is then nothing to wait for.
    if (!sync || err != kIOReturnSuccess) {
        return err;
    }
    while (!syncTarget.done) {
        // commandSleep gives up the gate while asleep, so the completion can run. THREAD_ABORTSAFE
        // lets the wait be interrupted, which leads to the abort below.
        const wait_result_t woke = me->GetCommandGate()->commandSleep(&syncTarget.done, THREAD_ABORTSAFE);
        if (woke != THREAD_AWAKENED) {
            printd("UIMCreateTransfer - something wrong:%08X call AbortEp", static_cast<unsigned>(woke));
            me->UIMAbortEndpoint(static_cast<short>(command->GetAddress()), command->GetEndpoint(),
                                 command->GetDirection());
            // The abort completed the command (or it had completed just before): its status is final.
            break;
        }
    }
    return command->GetStatus();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Endpoints

IOReturn qn_uds_lanvio_controller::OpenPipe(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) {
    // Without the gate there is nothing to hold, so the call fails.
    if (_commandGate == nullptr) {
        return kIOReturnInternalError;
    }
    // DoCreateEP runs with the gate held, so it does not interleave with the gated transfer
    // actions.
    IOCommandGate::Hold hold(_commandGate);
    return DoCreateEP(address, speed, endpoint);
}

IOReturn qn_uds_lanvio_controller::DoCreateEP(USBDeviceAddress address, UInt8 speed, Endpoint* endpoint) {
    // The address is range-checked before it indexes the per-device hub and port tables.
    if (endpoint == nullptr || address >= kUSBMaxDevices) {
        return kIOReturnBadArgument;
    }
    const USBDeviceAddress hub = _highSpeedHub[address];
    const int port = _highSpeedPort[address];
    const char* name = getName();
    // Dispatches on the transfer type to the matching endpoint creation, passing the device's
    // high-speed hub and port.
    switch (endpoint->transferType) {
        case kUSBControl:
            return UIMCreateControlEndpoint(static_cast<UInt8>(address), endpoint->number,
                                            endpoint->maxPacketSize, speed, hub, port);
        case kUSBIsoc: {
            UInt8 interval = 1;
            // A high-speed bInterval is an exponent: the interval is 1 << (bInterval - 1).
            // Example: bInterval 4 gives 8.
            if (speed == kUSBDeviceSpeedHigh) {
                if (endpoint->interval < 1 || endpoint->interval > 16) {
                    printd(
                        "%s[%p]::DoCreateEP - The USB 2.0 spec only allows Isoch EP with bInterval values of "
                        "1 "
                        "through 16 (see Table 9-13), but the illegal interval %d [0x%x] was requested, "
                        "returning kIOReturnBadArgument",
                        name, static_cast<void*>(this), endpoint->interval, endpoint->interval);
                    return kIOReturnBadArgument;
                }
                interval = static_cast<UInt8>(1u << (endpoint->interval - 1));
                printd("%s[%p]::DoCreateEP - Creating a High-Speed Isoch EP with interval %u [raw %u]", name,
                       static_cast<void*>(this), interval, endpoint->interval);
            } else {
                // Full-speed isochronous endpoints always get interval 1, whatever the descriptor
                // says.
                printd("%s[%p]::DoCreateEP - Creating a Full-Speed Isoch EP with interval %u", name,
                       static_cast<void*>(this), interval);
            }
            return UIMCreateIsochEndpoint(static_cast<short>(address), endpoint->number,
                                          endpoint->maxPacketSize, endpoint->direction, hub, port, interval);
        }
        case kUSBBulk:
            return UIMCreateBulkEndpoint(static_cast<UInt8>(address), endpoint->number, endpoint->direction,
                                         speed, endpoint->maxPacketSize, hub, port);
        case kUSBInterrupt:
            return UIMCreateInterruptEndpoint(static_cast<short>(address), endpoint->number,
                                              endpoint->direction, speed, endpoint->maxPacketSize,
                                              endpoint->interval, hub, port);
        default:
            return kIOReturnBadArgument;
    }
}

// Control endpoints keep no state: creating one only logs its parameters and succeeds.
IOReturn qn_uds_lanvio_controller::UIMCreateControlEndpoint(UInt8 functionNumber, UInt8 endpointNumber,
                                                            UInt16 maxPacketSize, UInt8 speed,
                                                            USBDeviceAddress highSpeedHub,
                                                            int highSpeedPort) {
    printd("lanvio_roothub:UIMCreateControlEndpoint(addr:%d, epN:%d, %d, %d @(%d, %d))", functionNumber,
           endpointNumber, maxPacketSize, speed, highSpeedHub, highSpeedPort);
    return kIOReturnSuccess;
}

// Bulk and interrupt endpoint creation succeed without doing anything.
IOReturn qn_uds_lanvio_controller::UIMCreateBulkEndpoint(UInt8, UInt8, UInt8, UInt8, UInt16, USBDeviceAddress,
                                                         int) {
    return kIOReturnSuccess;
}

IOReturn qn_uds_lanvio_controller::UIMCreateInterruptEndpoint(short, short, UInt8, short, UInt16, short,
                                                              USBDeviceAddress, int) {
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------------------------
// The older entry points

IOReturn qn_uds_lanvio_controller::UIMCreateControlEndpoint(UInt8, UInt8, UInt16, UInt8) {
    // The older forms without the hub and port parameters are refused with kIOReturnInternalError.
    printd("lanvio_roothub:UIMCreateControlEndpoint old version not suppert");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateControlTransfer(short, short, IOUSBCompletion, void*, bool,
                                                            UInt32, short) {
    // Control transfers through these older forms fail with kIOReturnIPCError rather than the
    // internal error of the other old forms.
    printd("lanvioController:UIMCreateControlTransfer- calling the wrong method 1!");
    return kIOReturnIPCError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateControlTransfer(short, short, IOUSBCompletion,
                                                            IOMemoryDescriptor*, bool, UInt32, short) {
    printd("lanvioController:UIMCreateControlTransfer- calling the wrong method 2!");
    return kIOReturnIPCError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateControlTransfer(short, short, IOUSBCommand*, void*, bool, UInt32,
                                                            short) {
    printd("lanvioController:UIMCreateControlTransfer- calling the wrong method 3!");
    return kIOReturnIPCError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateBulkEndpoint(UInt8, UInt8, UInt8, UInt8, UInt8) {
    printd("UIMCreateBulkEndpoint not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateBulkTransfer(short, short, IOUSBCompletion, IOMemoryDescriptor*,
                                                         bool, UInt32, short) {
    printd("UIMCreateBulkTransfer not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateInterruptEndpoint(short, short, UInt8, short, UInt16, short) {
    printd("lanvioController:UIMCreateInterruptEndpoint - old version called with no split params");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateInterruptTransfer(short, short, IOUSBCompletion,
                                                              IOMemoryDescriptor*, bool, UInt32, short) {
    printd("UIMCreateInterruptTransfer- calling the wrong method!");
    return kIOReturnIPCError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateIsochEndpoint(short, short, UInt32, UInt8) {
    printd("UIMCreateIsochEndpoint not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateIsochEndpoint(short, short, UInt32, UInt8, USBDeviceAddress,
                                                          int) {
    printd("UIMCreateIsochEndpoint not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::UIMCreateIsochTransfer(short, short, IOUSBFullSpeedIsocCompletion, UInt8,
                                                          UInt64, IOMemoryDescriptor*, UInt32,
                                                          IOUSBIsocFrame*) {
    printd("UIMCreateIsochTransfer not implement");
    return kIOReturnInternalError;
}

void qn_uds_lanvio_controller::UIMRootHubStatusChange() {
    printd("UIMRootHubStatusChange not implement(0)");
}

void qn_uds_lanvio_controller::UIMRootHubStatusChange(bool /*abort*/) {
    printd("UIMRootHubStatusChange not implement(1)");
}

IOReturn qn_uds_lanvio_controller::SetRootHubDescriptor(OSData*) {
    printd("SetRootHubDescriptor not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::ClearRootHubFeature(UInt16) {
    printd("ClearRootHubFeature not implement");
    return kIOReturnInternalError;
}

IOReturn qn_uds_lanvio_controller::GetRootHubPortState(UInt8*, UInt16) {
    printd("GetRootHubPortState not implement");
    return kIOReturnInternalError;
}

// Both this and GetFrameNumber32 return the error code cast to UInt32.
UInt32 qn_uds_lanvio_controller::GetBandwidthAvailable() {
    printd("GetBandwidthAvailable not implement");
    return static_cast<UInt32>(kIOReturnInternalError);
}

UInt32 qn_uds_lanvio_controller::GetFrameNumber32() {
    printd("GetFrameNumber32 not implement");
    return static_cast<UInt32>(kIOReturnInternalError);
}

// Nothing is polled, and the given completion action is ignored.
void qn_uds_lanvio_controller::PollInterrupts(IOUSBCompletionAction) {
    printd("PollInterrupts not implement");
}
