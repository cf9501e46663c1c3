// A claimed device becomes a system USB device on the root hub, and stops being one when it is released,
// removed or its bus ends. Registrations and removals run one at a time in the whole driver.

#include <string_view>

#include "iokit/kernel.h"
#include "iokit/usb_controller.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/printd.h"
#include "kudsquillon/registration.h"
#include "kudsquillon/transfers.h"
#include "runtime/clock.h"

using kudsquillon::Ref;

IOLock* CreateDeviceSerializeLock() {
    static iokit::IOLockPtr lock(IOLockAlloc());  // gCreateDeviceSerializeLock
    return lock.get();
}

namespace {

// The root hub's driver, found as the system finds it: the hub service whose provider is the root hub.
AppleUSBHub* FindRootHubDriver(qn_uds_lanvio_controller& controller) {
    IOUSBRootHubDevice* rootHub = controller.GetRootHubDevice();
    OSDictionary* matching = IOService::serviceMatching("AppleUSBHub");
    if (matching == nullptr || rootHub == nullptr) {
        if (matching != nullptr) {
            matching->release();
        }
        return nullptr;
    }
    AppleUSBHub* found = nullptr;
    if (OSIterator* it = IOService::getMatchingServices(matching)) {
        while (OSObject* o = it->getNextObject()) {
            auto* hub = static_cast<AppleUSBHub*>(o);
            if (hub->getParentEntry(gIOServicePlane) == rootHub) {
                found = hub;
                printd("Found a target roothub device:%s.", hub->getName());
                break;
            }
        }
        it->release();
    }
    matching->release();
    return found;
}

void RegisterLocked(const Ref<TcpBus>& bus, const Ref<USBDevice>& device, int devNO);

void Register(std::uint32_t ipv4, int devNO) {
    // The references outlive the lock: the last one of a bus ends the bus, which removes its devices under
    // the same lock.
    Ref<TcpBus> bus;
    Ref<USBDevice> device;
    iokit::IOLockHolder serial(CreateDeviceSerializeLock());
    bus = getAndIncRefBusByIP(ipv4);
    if (!bus) {
        printd("tcpBus:regDeviceToKernel thread: bus %08X not found", ipv4);
        return;
    }
    device = bus->getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        printd("tcpBus:regDeviceToKernel thread: dev %d not found", devNO);
        return;
    }
    RegisterLocked(bus, device, devNO);
    device->registrationPending.store(false);
}

void RegisterLocked(const Ref<TcpBus>& bus, const Ref<USBDevice>& device, int devNO) {
    if (device->systemDevice != nullptr) {
        // A second claim answer, or a master notice after the claim: the device stands here already.
        printd("tcpBus:regDeviceToKernel thread: dev %d registered already", devNO);
        return;
    }
    if (device->detached()) {
        printd("tcpBus:regDeviceToKernel thread: dev %d released before its registration", devNO);
        return;
    }
    qn_uds_lanvio_controller* controller = bus->controller();
    device->claimTimeMs = runtime::NowMs();
    USBDeviceAddress address = 0;
    IOUSBDevice* systemDevice = controller != nullptr ? controller->MakeDevice(&address) : nullptr;
    if (systemDevice == nullptr) {
        printd("TcpBus: dbg: MakeDevice() NULL");
        return;
    }
    // From here on the family's requests at `address` reach this device, unless a release or a removal came
    // first (the claim answer cleared the detached flag; only they set it again).
    device->usbAddress.store(address);
    device->systemDevice = systemDevice;
    bool released = false;
    device->update([&released](UsbDeviceState& s) {
        released = s.detached;
        s.registered = !s.detached;
    });
    if (released) {
        printd("tcpBus:regDeviceToKernel thread: dev %d released during its registration", devNO);
        controller->FreeAddress(address);
        systemDevice->release();
        device->systemDevice = nullptr;
        device->usbAddress.store(0);
        return;
    }
    const std::uint8_t port = device->state().portNumber;
    IOUSBRootHubDevice* rootHub = controller->GetRootHubDevice();
    const USBDeviceAddress hubAddress = rootHub != nullptr ? rootHub->GetAddress() : 0;
    const IOReturn created = controller->CreateDevice(systemDevice, address, device->deviceDescriptor[7],
                                                      kUSBDeviceSpeedHigh, 500, hubAddress, port);
    if (created != kIOReturnSuccess) {
        printd("tcpBus:regDeviceToKernel thread: CreateDevice %08X", static_cast<unsigned>(created));
        return;  // the device stays without a working system device; its removal cleans up
    }
    if (rootHub != nullptr) {
        systemDevice->attachToParent(rootHub, gIOUSBPlane);
    }
    systemDevice->setProperty("PortNum", port, 32);
    systemDevice->registerService();
    if (AppleUSBHub* hub = FindRootHubDriver(*controller)) {
        systemDevice->SetHubParent(hub);
    }
    printd("tcpBus:regDeviceToKernel thread end");
}

}  // namespace

void regDeviceToKernel(std::uint32_t ipv4, int devNO) {
    if (!kudsquillon::StartDriverThread("regDeviceToKernel", [ipv4, devNO] { Register(ipv4, devNO); })) {
        printd("tcpBus: no registration thread for dev %d", devNO);
        if (const Ref<TcpBus> bus = getAndIncRefBusByIP(ipv4)) {
            if (const Ref<USBDevice> device = bus->getAndIncRefUsbDeviceByNo(devNO)) {
                device->registrationPending.store(false);
            }
        }
    }
}

void deRegOsUsbDevice(USBDevice& device) {
    // Every queued command ends here: nothing waits in the queues of a device that is going.
    for (int direction = 0; direction < 2; ++direction) {
        for (int endpoint = 0; endpoint < kUsbEndpointNumbers; ++endpoint) {
            if (endpoint == 0 && direction == 1) {
                continue;  // one control queue for both directions
            }
            bool onWire = false;
            const std::vector<EpQueue> removed =
                device.queue(endpoint, direction).removeAll(runtime::NowMs(), onWire);
            for (const EpQueue& e : removed) {
                kudsquillon::CompleteCommand(
                    e.command, kIOReturnAborted,
                    kudsquillon::CountNotAnswered(e.command, kudsquillon::getBufferLength(e.command)));
            }
        }
    }
    IOSleep(100);
    iokit::IOLockHolder serial(CreateDeviceSerializeLock());
    IOUSBDevice* systemDevice = device.systemDevice;
    if (systemDevice == nullptr) {
        device.update([](UsbDeviceState& s) { s.registered = false; });
        return;
    }
    if (IORegistryEntry* parent = systemDevice->getParentEntry(gIOUSBPlane)) {
        printd("deRegOsUsbDevice: detach");
        systemDevice->detachFromParent(parent, gIOUSBPlane);
    }
    printd("deRegOsUsbDevice: terminate");
    systemDevice->terminate();
    printd("deRegOsUsbDevice: release");
    if (IOUSBController* bus = systemDevice->GetBus()) {
        bus->FreeAddress(systemDevice->GetAddress());
    }
    systemDevice->release();
    device.systemDevice = nullptr;
    device.usbAddress.store(0);
    device.update([](UsbDeviceState& s) { s.registered = false; });
    printd("deRegOsUsbDevice: finish");
}

void deleteUsbDevice(Ref<USBDevice> device) {
    if (!device) {
        return;
    }
    device->setDetached(true);
    deRegOsUsbDevice(*device);
}

int prepareReleaseDeviceRequest(TcpBus& bus, int devNO) {
    const Ref<USBDevice> device = bus.getAndIncRefUsbDeviceByNo(devNO);
    if (!device) {
        printd("Releasing un-existed device !?");
        return -1;
    }
    if (!device->state().claimed) {
        printd("device not claimed!");
        return -1;
    }
    // The family finishes enumerating a device in the first seconds after its claim; a release before that
    // would pull it away mid-way.
    while (runtime::NowMs() <= device->claimTimeMs + 3000 && !gModuleTerminate.load()) {
        IOSleep(200);
    }
    // No transfer message of the device may follow the release on the wire: the server would take it from a
    // host that no longer holds the device.
    device->detachBeforeRelease();
    return bus.sendReleaseDeviceRequest(devNO) < 0 ? -1 : 0;
}
