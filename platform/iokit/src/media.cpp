// The disks of USB mass-storage devices: a bulk-only probe of the first block, and IOMedia objects for the
// whole disk and its partitions, registered below the device.

#include "iokit/media.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "iokit/kernel.h"
#include "iokit/usb_client.h"

// Finds USB devices with a bulk-only mass-storage interface, reads their first block with two SCSI
// commands, and publishes IOMedia objects for the whole disk and for each MBR partition.
// OnRegistered, a service-registered hook, starts a thread running Probe. Probe calls
// PublishDisksOf, which reads block 0 with no lock held and then lets Register number the disk and
// publish under the layer's lock. The process-wide Layer holds the published media and per-disk
// counts of open files; BeginDiskUse and EndDiskUse keep those counts and UnmountDisk checks them.
// DropOrphans runs before each lookup, so media whose device has gone are terminated lazily.
OSDefineMetaClassAndStructors(IOMedia, IOService);

namespace iokit {

namespace {

constexpr UInt8 kMassStorageClass = 0x08;
constexpr UInt8 kBulkOnlyProtocol = 0x50;
constexpr UInt32 kProbeTimeoutMs = 5000;
// 31 and 13 are the Bulk-Only Transport sizes of a command block and a status block. Block sizes
// from 512 to 4096 bytes are accepted.
constexpr std::size_t kCommandBlockSize = 31;
constexpr std::size_t kStatusBlockSize = 13;
constexpr std::uint32_t kMaxBlockSize = 4096;
// disk0 and disk1 stand for this computer's own disks.
constexpr int kFirstDiskNumber = 2;

// running gates publication: Register and Probe do nothing once StopMediaLayer has cleared it.
struct Layer {
    std::mutex mu;
    bool running = false;
    std::vector<OSRef<IOMedia>> media;  // registered, in the order they came
    std::map<int, int> uses;            // disk number: files open on its file systems
};

Layer& TheLayer() {
    static Layer& layer = *new Layer;
    return layer;
}

// The bulk endpoints of the device's bulk-only storage interface: {OUT, IN} endpoint numbers.
std::optional<std::pair<UInt8, UInt8>> StorageEndpoints(IOUSBDevice* device) {
    constexpr int kNone = -1;
    const std::vector<UInt8> config = device->GetFullConfigurationDescriptor(0);
    bool inStorage = false;
    int out = kNone;
    int in = kNone;
    // Endpoint descriptors count only inside a storage interface and only when they are bulk. The
    // address byte's top bit marks IN and its low four bits give the number, so 0x81 is IN
    // endpoint 1 and 0x02 is OUT endpoint 2.
    for (const USBDescriptorView& d : WalkDescriptors(config)) {
        // In an interface descriptor, byte 5 is the interface class and byte 7 the protocol.
        if (d.type == kUSBInterfaceDesc && d.bytes.size() >= 9) {
            // Reaching the next interface after a storage interface with both endpoints ends the
            // walk, so the first complete one wins. Any other interface resets the search.
            if (inStorage && out != kNone && in != kNone) {
                break;
            }
            inStorage = d.bytes[5] == kMassStorageClass && d.bytes[7] == kBulkOnlyProtocol;
            out = in = kNone;
        } else if (inStorage && d.type == kUSBEndpointDesc && d.bytes.size() >= 7 &&
                   (d.bytes[3] & 0x03) == kUSBBulk) {
            ((d.bytes[2] & 0x80) != 0 ? in : out) = d.bytes[2] & 0x0F;
        }
    }
    if (!inStorage || out == kNone || in == kNone) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<UInt8>(out), static_cast<UInt8>(in));
}

// Fields are little-endian: tag 1 and length 8 give bytes 4 to 7 as 01 00 00 00 and bytes 8 to 11
// as 08 00 00 00.
std::vector<UInt8> CommandBlock(std::uint32_t tag, std::uint32_t length, std::span<const UInt8> cdb) {
    std::vector<UInt8> b = {'U', 'S', 'B', 'C'};
    for (const std::uint32_t v : {tag, length}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<UInt8>(v >> (8 * i)));
        }
    }
    b.push_back(0x80);  // data in
    b.push_back(0);     // LUN 0
    b.push_back(static_cast<UInt8>(cdb.size()));
    b.insert(b.end(), cdb.begin(), cdb.end());
    b.resize(kCommandBlockSize, 0);
    return b;
}

// A good status block for `tag`: signature "USBS", the tag, status 0.
bool GoodStatus(std::span<const UInt8> b, std::uint32_t tag) {
    if (b.size() != kStatusBlockSize || b[0] != 'U' || b[1] != 'S' || b[2] != 'B' || b[3] != 'S') {
        return false;
    }
    const std::uint32_t got = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                              (static_cast<std::uint32_t>(b[6]) << 16) |
                              (static_cast<std::uint32_t>(b[7]) << 24);
    return got == tag && b[12] == 0;
}

// One data-in command; the data when the device answered it in full with a good status.
std::optional<std::vector<UInt8>> CommandIn(UsbClient& client, UInt8 out, UInt8 in, std::uint32_t tag,
                                            std::span<const UInt8> cdb, std::uint32_t length) {
    // Command, data and status go in that order, and a failed transfer at any stage abandons the
    // rest.
    const std::vector<UInt8> command = CommandBlock(tag, length, cdb);
    if (client.Write(out, command, 0, kProbeTimeoutMs).status != kIOReturnSuccess) {
        return std::nullopt;
    }
    UsbTransferResult data = client.Read(in, length, 0, kProbeTimeoutMs);
    if (data.status != kIOReturnSuccess) {
        return std::nullopt;
    }
    const UsbTransferResult status = client.Read(in, kStatusBlockSize, 0, kProbeTimeoutMs);
    // A short data read fails only after the status block has been read, so that block is still
    // taken from the device.
    if (status.status != kIOReturnSuccess || !GoodStatus(status.data, tag) || data.data.size() != length) {
        return std::nullopt;
    }
    return std::move(data.data);
}

// The first block of the disk, when it can be read.
std::optional<std::vector<UInt8>> ReadFirstBlock(IOUSBDevice* device) {
    const auto endpoints = StorageEndpoints(device);
    if (!endpoints) {
        return std::nullopt;
    }
    UsbClient client(device);
    if (!client.Opened()) {
        return std::nullopt;
    }
    // READ CAPACITY(10) is opcode 0x25 with the rest zero. Its 8-byte reply holds the last block
    // address and then the block length, both big-endian, so bytes 00 00 02 00 give 512.
    const UInt8 readCapacity[10] = {0x25};
    const auto capacity = CommandIn(client, endpoints->first, endpoints->second, 1, readCapacity, 8);
    if (!capacity) {
        return std::nullopt;
    }
    const std::uint32_t blockSize = (static_cast<std::uint32_t>((*capacity)[4]) << 24) |
                                    (static_cast<std::uint32_t>((*capacity)[5]) << 16) |
                                    (static_cast<std::uint32_t>((*capacity)[6]) << 8) | (*capacity)[7];
    if (blockSize < 512 || blockSize > kMaxBlockSize) {
        return std::nullopt;
    }
    const UInt8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // one block from block 0
    return CommandIn(client, endpoints->first, endpoints->second, 2, read10, blockSize);
}

// disk3s1 gives 3. A name not of the form disk followed by a number leaves -1, since sscanf stores
// nothing then.
int DiskNumberOf(const std::string& bsdName) {
    int number = -1;
    std::sscanf(bsdName.c_str(), "disk%d", &number);
    return number;
}

// Media objects whose device has gone leave the registry. Under the layer's lock.
void DropOrphans(Layer& layer) {
    std::erase_if(layer.media, [](const OSRef<IOMedia>& m) {
        IOService* device = m->getProvider();
        if (device != nullptr && !device->isInactive()) {
            return false;
        }
        m->terminate();
        return true;
    });
    // A file open on a disk that has gone closes with it: a later disk of the same number starts unused.
    std::erase_if(layer.uses, [&](const auto& use) {
        return std::none_of(layer.media.begin(), layer.media.end(), [&](const OSRef<IOMedia>& m) {
            return DiskNumberOf(m->getPropertyText("BSD Name")) == use.first;
        });
    });
}

void Register(IOUSBDevice* device, std::vector<std::string>& names,
              std::optional<std::vector<UInt8>> block0) {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    DropOrphans(layer);
    // The device may have gone, or the layer stopped, during the probe's I/O, so both are checked
    // again under the lock. names stays empty in that case.
    if (!layer.running || device->isInactive()) {
        return;
    }
    // Picks the lowest free number from kFirstDiskNumber: with disk2 and disk4 published, the next
    // disk is disk3.
    int number = kFirstDiskNumber;
    while (std::any_of(layer.media.begin(), layer.media.end(), [&](const OSRef<IOMedia>& m) {
        return DiskNumberOf(m->getPropertyText("BSD Name")) == number;
    })) {
        ++number;
    }
    // A media whose attach fails is dropped and its name is not reported. Partition media also
    // attach to the device, not to the whole-disk media.
    const auto publish = [&](const std::string& name, bool whole, bool open) {
        OSRef<IOMedia> media(OSTypeAlloc(IOMedia));
        media->init();
        media->setProperty("BSD Name", name.c_str());
        media->setProperty("Whole", whole);
        media->setProperty("Open", open);
        if (!media->attach(device)) {
            return;
        }
        media->registerService();
        layer.media.push_back(std::move(media));
        names.push_back(name);
    };
    const std::string disk = "disk" + std::to_string(number);
    // An unreadable disk gets only its whole-disk media, marked not open. Partitions 1 and 3 in
    // the table give disk2, disk2s1 and disk2s3.
    const std::vector<int> partitions = block0 ? PartitionsOfFirstBlock(*block0) : std::vector<int>{};
    // A readable disk is mounted as it comes: its partitions' file systems, or the whole disk's.
    publish(disk, true, block0.has_value());
    for (const int p : partitions) {
        publish(disk + "s" + std::to_string(p), false, true);
    }
}

void Probe(void* parameter, wait_result_t) {
    // Takes back the heap OSRef handed over by OnRegistered; the unique_ptr deletes it on every
    // path out.
    const std::unique_ptr<OSRef<IOUSBDevice>> device(static_cast<OSRef<IOUSBDevice>*>(parameter));
    {
        Layer& layer = TheLayer();
        std::lock_guard lock(layer.mu);
        if (!layer.running) {
            return;
        }
    }
    PublishDisksOf(device->get());
}

void OnRegistered(IOService* service) {
    if (!service->getMetaClass()->isKindOf(&IOUSBDevice::gMetaClass) ||
        !StorageEndpoints(static_cast<IOUSBDevice*>(service))) {
        return;
    }
    // The probe talks to the device: never on the registering thread, which may hold the family's locks.
    service->retain();
    auto device = std::make_unique<OSRef<IOUSBDevice>>(static_cast<IOUSBDevice*>(service));
    thread_t thread = nullptr;
    if (kernel_thread_start(&Probe, device.get(), &thread) == KERN_SUCCESS) {
        device.release();  // the probe owns it now
        thread_deallocate(thread);
    } else {
        IOLog("media: no probe thread for device %u", static_cast<IOUSBDevice*>(service)->GetAddress());
    }
}

bool IsOpen(const IOMedia& media) {
    const auto open = media.getPropertyValue("Open");
    return open && std::holds_alternative<bool>(*open) && std::get<bool>(*open);
}

}  // namespace

// Reads an MBR: the signature bytes 0x55 and 0xAA at offsets 510 and 511, and four 16-byte entries
// from offset 446, each with a status byte and a type byte at offset 4. Returns the 1-based
// numbers of entries with a nonzero type, so types nonzero, zero, nonzero, zero give {1, 3}.
std::vector<int> PartitionsOfFirstBlock(std::span<const std::uint8_t> block0) {
    constexpr std::size_t kTable = 446;
    constexpr std::size_t kEntry = 16;
    std::vector<int> out;
    if (block0.size() < 512 || block0[510] != 0x55 || block0[511] != 0xAA) {
        return out;
    }
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = kTable + static_cast<std::size_t>(i) * kEntry;
        const std::uint8_t status = block0[at];
        const std::uint8_t type = block0[at + 4];
        // A boot sector without a table has code here: only entries of a valid status count.
        if (status != 0x00 && status != 0x80) {
            // One bad status rejects the whole table, not just that entry.
            return {};
        }
        if (type != 0) {
            out.push_back(i + 1);
        }
    }
    return out;
}

void StartMediaLayer() {
    {
        Layer& layer = TheLayer();
        std::lock_guard lock(layer.mu);
        layer.running = true;
    }
    SetServiceRegisteredHook("media", OnRegistered);
}

void StopMediaLayer() {
    // Removing the hook first stops new probes. The media are taken out under the lock and
    // terminated after it is released. With media empty, the next DropOrphans also drops every use
    // count.
    SetServiceRegisteredHook("media", {});
    std::vector<OSRef<IOMedia>> media;
    {
        Layer& layer = TheLayer();
        std::lock_guard lock(layer.mu);
        layer.running = false;
        media.swap(layer.media);
    }
    for (const OSRef<IOMedia>& m : media) {
        m->terminate();
    }
}

// Probes on the calling thread and returns the names it published. The list is empty for a device
// without a storage interface, for a stopped layer, or when every attach failed.
std::vector<std::string> PublishDisksOf(IOUSBDevice* device) {
    std::vector<std::string> names;
    if (device == nullptr || !StorageEndpoints(device)) {
        return names;
    }
    // ReadFirstBlock runs before Register takes the lock, so transfers of up to kProbeTimeoutMs
    // each never hold layer.mu.
    Register(device, names, ReadFirstBlock(device));
    for (const std::string& name : names) {
        IOLog("media: %s on device %u", name.c_str(), device->GetAddress());
    }
    return names;
}

std::vector<MediaRecord> CollectMedia() {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    DropOrphans(layer);
    std::vector<MediaRecord> out;
    for (const OSRef<IOMedia>& m : layer.media) {
        MediaRecord r;
        r.bsdName = m->getPropertyText("BSD Name");
        r.open = IsOpen(*m.get());
        // The count is kept per disk number, so the whole disk and its partitions report the same
        // inUse.
        const auto used = layer.uses.find(DiskNumberOf(r.bsdName));
        r.inUse = used != layer.uses.end() && used->second > 0;
        // The USB device above the media in the service plane.
        IOService* above = m->getProvider();
        while (above != nullptr && !above->getMetaClass()->isKindOf(&IOUSBDevice::gMetaClass)) {
            above = above->getProvider();
        }
        if (above != nullptr) {
            r.onUsbDevice = true;
            const auto vendor = above->getPropertyValue("idVendor");
            const auto product = above->getPropertyValue("idProduct");
            const auto serial = above->getPropertyValue("USB Serial Number");
            // IDs are filled only when all three properties exist with the expected types; vendor
            // and product are cut to 16 bits.
            r.hasIds = vendor && product && serial && std::holds_alternative<OSNumberValue>(*vendor) &&
                       std::holds_alternative<OSNumberValue>(*product) &&
                       std::holds_alternative<std::string>(*serial);
            if (r.hasIds) {
                r.vendorId = static_cast<std::uint16_t>(std::get<OSNumberValue>(*vendor).value);
                r.productId = static_cast<std::uint16_t>(std::get<OSNumberValue>(*product).value);
                r.serial = std::get<std::string>(*serial);
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

namespace {

// The media object of `bsdName`. Under the layer's lock.
const OSRef<IOMedia>* FindMedia(Layer& layer, const std::string& bsdName) {
    DropOrphans(layer);
    const auto it = std::find_if(layer.media.begin(), layer.media.end(), [&](const OSRef<IOMedia>& m) {
        return m->getPropertyText("BSD Name") == bsdName;
    });
    return it == layer.media.end() ? nullptr : &*it;
}

}  // namespace

IOReturn UnmountDisk(const std::string& bsdName) {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    if (FindMedia(layer, bsdName) == nullptr) {
        return kIOReturnNotFound;
    }
    // Unmounting any part of a disk unmounts every file system on it, and a file open on any of them keeps
    // them all.
    const int number = DiskNumberOf(bsdName);
    if (const auto used = layer.uses.find(number); used != layer.uses.end() && used->second > 0) {
        return kIOReturnBusy;
    }
    // Every media of that disk number is marked closed but stays registered, and BeginDiskUse then
    // refuses them.
    for (const OSRef<IOMedia>& m : layer.media) {
        if (DiskNumberOf(m->getPropertyText("BSD Name")) == number) {
            m->setProperty("Open", false);
        }
    }
    return kIOReturnSuccess;
}

IOReturn BeginDiskUse(const std::string& bsdName) {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    const OSRef<IOMedia>* media = FindMedia(layer, bsdName);
    if (media == nullptr) {
        return kIOReturnNotFound;
    }
    if (!IsOpen(*media->get())) {
        return kIOReturnNotOpen;
    }
    // The count is keyed by disk number, so a use of disk2s1 also keeps disk2 busy for
    // UnmountDisk.
    ++layer.uses[DiskNumberOf(bsdName)];
    return kIOReturnSuccess;
}

void EndDiskUse(const std::string& bsdName) {
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mu);
    const auto used = layer.uses.find(DiskNumberOf(bsdName));
    // An unknown name does nothing. A count reaching zero is erased, so only positive counts
    // remain.
    if (used != layer.uses.end() && --used->second <= 0) {
        layer.uses.erase(used);
    }
}

}  // namespace iokit
