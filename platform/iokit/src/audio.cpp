// The output devices of USB audio devices: one IOAudioDevice below each registered device that has an
// audio-streaming interface, named by the device's product string.

#include "iokit/audio.h"

#include <algorithm>
#include <mutex>

#include "iokit/kernel.h"
#include "iokit/usb_device.h"
#include "iokit/usb_types.h"

// Publishes an audio output for each USB device whose first configuration has an audio-streaming
// interface, and keeps a registry of those outputs for listing. Publication is triggered from a
// service-registered hook while the layer runs. It can also be triggered by a direct call to
// PublishAudioOutputOf. Each output is attached below its device, gets a fresh numeric id and the
// device's product name, and is registered. One mutex guards the running flag, the id counter and
// the registry. Outputs whose device is gone or inactive are pruned lazily, each time the registry
// is published to or read.
OSDefineMetaClassAndStructors(IOAudioDevice, IOService);

namespace iokit {

namespace {

constexpr UInt8 kAudioClass = 0x01;
constexpr UInt8 kAudioStreamingSubClass = 0x02;

// All fields are guarded by `mu`. Ids come from `nextId`, which only grows, so an id is never
// reused, even after its output is dropped or its attach fails.
struct Outputs {
    std::mutex mu;
    bool running = false;
    std::uint32_t nextId = kFirstUsbAudioOutput;
    std::vector<OSRef<IOAudioDevice>> outputs;  // in the order they came
};

Outputs& TheOutputs() {
    // Allocated once and never freed, so the registry stays usable even from code that runs during
    // static destruction.
    static Outputs& outputs = *new Outputs;
    return outputs;
}

bool StreamsAudio(const IOUSBDevice& device) {
    // Only configuration index 0 is examined; a device whose audio streaming lives in another
    // configuration gets no output.
    const std::vector<UInt8> config = device.GetFullConfigurationDescriptor(0);
    const std::vector<IOUSBInterfaceDescriptor> interfaces = FindInterfaces(config);
    return std::any_of(interfaces.begin(), interfaces.end(), [](const IOUSBInterfaceDescriptor& i) {
        return i.bInterfaceClass == kAudioClass && i.bInterfaceSubClass == kAudioStreamingSubClass;
    });
}

// Outputs whose device has gone leave the registry. Under the lock.
void DropOrphans(Outputs& o) {
    // An output stays only while it has a provider that is still active; any other output is
    // terminated and erased. Detached devices need no callback of their own, because every publish
    // and every listing prunes first.
    std::erase_if(o.outputs, [](const OSRef<IOAudioDevice>& a) {
        IOService* device = a->getProvider();
        if (device != nullptr && !device->isInactive()) {
            return false;
        }
        a->terminate();
        return true;
    });
}

void OnRegistered(IOService* service) {
    // The hook sees every registered service, so anything that is not an IOUSBDevice (or a
    // subclass) is ignored.
    if (service->getMetaClass()->isKindOf(&IOUSBDevice::gMetaClass)) {
        PublishAudioOutputOf(static_cast<IOUSBDevice*>(service));
    }
}

}  // namespace

void StartAudioLayer() {
    {
        Outputs& o = TheOutputs();
        std::lock_guard lock(o.mu);
        // Running is set before the hook is installed, so that a device registered right after
        // installation is not rejected.
        o.running = true;
    }
    SetServiceRegisteredHook("audio", OnRegistered);
}

void StopAudioLayer() {
    // The hook is removed first so that no new publication starts. `running = false` then rejects
    // any publication already past the hook. Outputs are swapped out so they can be terminated
    // without the lock held.
    SetServiceRegisteredHook("audio", {});
    std::vector<OSRef<IOAudioDevice>> outputs;
    {
        Outputs& o = TheOutputs();
        std::lock_guard lock(o.mu);
        o.running = false;
        outputs.swap(o.outputs);
    }
    for (const OSRef<IOAudioDevice>& a : outputs) {
        a->terminate();
    }
}

bool PublishAudioOutputOf(IOUSBDevice* device) {
    // Descriptors are read before the lock is taken. This slower work therefore does not block
    // listing.
    if (device == nullptr || !StreamsAudio(*device)) {
        return false;
    }
    Outputs& o = TheOutputs();
    std::lock_guard lock(o.mu);
    DropOrphans(o);
    // This refuses three cases: a stopped layer, a device that went inactive meanwhile, and a
    // device that already has an output. A device reported twice therefore gets one output.
    if (!o.running || device->isInactive() ||
        std::any_of(o.outputs.begin(), o.outputs.end(),
                    [&](const OSRef<IOAudioDevice>& a) { return a->getProvider() == device; })) {
        return false;
    }
    OSRef<IOAudioDevice> output(OSTypeAlloc(IOAudioDevice));
    output->init();
    // The first output gets kFirstUsbAudioOutput and the next one that value plus one. The id is
    // consumed even if the attach below fails.
    const std::uint32_t id = o.nextId++;
    output->setProperty("IOAudioDeviceID", id, 32);
    output->setProperty("IOAudioDeviceName", device->getPropertyText("USB Product Name").c_str());
    if (!output->attach(device)) {
        return false;
    }
    output->registerService();
    IOLog("audio: output %u \"%s\" on device %u", id, output->getPropertyText("IOAudioDeviceName").c_str(),
          device->GetAddress());
    o.outputs.push_back(std::move(output));
    return true;
}

std::vector<protocol::AudioOutputRecord> CollectAudioOutputs() {
    Outputs& o = TheOutputs();
    std::lock_guard lock(o.mu);
    DropOrphans(o);
    std::vector<protocol::AudioOutputRecord> out;
    for (const OSRef<IOAudioDevice>& a : o.outputs) {
        protocol::AudioOutputRecord r;
        const auto id = a->getPropertyValue("IOAudioDeviceID");
        if (id && std::holds_alternative<OSNumberValue>(*id)) {
            r.device = static_cast<std::uint32_t>(std::get<OSNumberValue>(*id).value);
        }
        // If the id property is missing or not a number, `device` keeps its default. Names are cut
        // to kMaxAudioNameLength characters.
        r.name = a->getPropertyText("IOAudioDeviceName").substr(0, protocol::kMaxAudioNameLength);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace iokit
