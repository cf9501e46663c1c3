/*
 * Holds the record of a USB device on a bus: a reference count, lock-guarded state and inquiry
 * fields, per-endpoint types and queues, and an observer called before a command joins a queue.
 * When an attach message arrives, BuildAttachedDevice copies its descriptors into a new record,
 * caps bcdUSB at 2.0, strips SuperSpeed companion descriptors and reads endpoint types and the
 * audio sample rate. It then fills the strings and port number and guesses a device type.
 * Descriptor parsing walks bLength-prefixed descriptors bounded by both wTotalLength and the bytes
 * received, and filtering runs before parsing and type guessing so that both see the rewritten
 * configuration.
 */
#include "kudsquillon/usb_device.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "kudsquillon/controller.h"
#include "kudsquillon/printd.h"
#include "protocol/bus.h"

// length counts the NUL that SetUsbText writes, so "abc" stored with length 4 views as "abc". A
// length larger than the buffer is capped at its size, and only one trailing NUL is removed.
std::string_view UsbDeviceString::view() const {
    const std::size_t n = std::min<std::size_t>(length, text.size());
    std::string_view v(text.data(), n);
    if (!v.empty() && v.back() == '\0') {
        v.remove_suffix(1);
    }
    return v;
}

// Stores at most kUsbStringSize - 1 bytes plus a NUL and counts the NUL in length, so "abc" gives
// length 4. Empty input gives length 0 and an all-zero buffer.
void SetUsbText(UsbDeviceString& out, std::string_view bytes) {
    out.text.fill('\0');
    if (bytes.empty()) {
        out.length = 0;
        return;
    }
    const std::size_t n = std::min(bytes.size(), kUsbStringSize - 1);
    std::copy_n(bytes.begin(), n, out.text.begin());
    out.length = static_cast<std::uint32_t>(n + 1);
}

// Unlike SetUsbText, this neither reserves nor counts a NUL. Up to kUsbStringSize bytes are copied
// and length equals their count, so a full-size value has no terminator in text.
void SetUsbMasterId(UsbDeviceString& out, std::string_view bytes) {
    out.text.fill('\0');
    const std::size_t n = std::min(bytes.size(), kUsbStringSize);
    std::copy_n(bytes.begin(), n, out.text.begin());
    out.length = static_cast<std::uint32_t>(n);
}

USBDevice::USBDevice() : lock_(IOLockAlloc()), wireLock_(IOLockAlloc()) {}
USBDevice::~USBDevice() = default;

USBDevice* USBDevice::newUsbDevice() {
    return new USBDevice();
}

void USBDevice::incRef() {
    refCount_.fetch_add(1);
}

// fetch_sub returns the old value, so only the caller that drops the count from 1 to 0 deletes the
// record. Records therefore have to live on the heap, as newUsbDevice creates them.
void USBDevice::decRef() {
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

UsbDeviceState USBDevice::state() const {
    iokit::IOLockHolder hold(lock_.get());
    return state_;
}

void USBDevice::setDetached(bool detached) {
    iokit::IOLockHolder hold(lock_.get());
    state_.detached = detached;
}

// Takes wireLock_ first and then lock_ inside setDetached, so marking the device detached waits
// until the current holder of wireLock_ lets go.
void USBDevice::detachBeforeRelease() {
    iokit::IOLockHolder wire(wireLock_.get());
    setDetached(true);
}

// Reads idVendor little-endian from bytes 8 and 9 of the device descriptor, so bytes 0xBB 0x04
// give 0x04BB.
std::uint16_t USBDevice::vendorId() const {
    return static_cast<std::uint16_t>(deviceDescriptor[8] | (deviceDescriptor[9] << 8));
}

std::uint16_t USBDevice::productId() const {
    return static_cast<std::uint16_t>(deviceDescriptor[10] | (deviceDescriptor[11] << 8));
}

// A negative or too-large endpoint reads as a control endpoint, and any nonzero direction selects
// the IN row.
std::uint8_t USBDevice::endpointType(int endpoint, int direction) const {
    if (endpoint < 0 || endpoint >= kUsbEndpointNumbers) {
        return kUsbEndpointControl;
    }
    return endpointTypes[direction != 0 ? 1 : 0][static_cast<std::size_t>(endpoint)];
}

// Endpoint 0 and out-of-range numbers all use the single control queue, whatever the direction.
EndpointQueue& USBDevice::queue(int endpoint, int direction) {
    if (endpoint <= 0 || endpoint >= kUsbEndpointNumbers) {
        return controlQueue_;
    }
    return queues_[direction != 0 ? 1 : 0][static_cast<std::size_t>(endpoint)];
}

InquiryState USBDevice::inquiryState() const {
    iokit::IOLockHolder hold(lock_.get());
    return inquiry_;
}

std::uint32_t USBDevice::inquiryTag() const {
    iokit::IOLockHolder hold(lock_.get());
    return inquiryTag_;
}

void USBDevice::setInquiry(InquiryState state, std::uint32_t tag) {
    iokit::IOLockHolder hold(lock_.get());
    inquiry_ = state;
    inquiryTag_ = tag;
}

void USBDevice::setQueueJoinObserver(QueueJoinObserver observer) {
    // The observer is wrapped before the lock is taken, so the allocation is not done under it. An
    // empty observer sets the slot to null.
    auto held = observer ? std::make_shared<const QueueJoinObserver>(std::move(observer)) : nullptr;
    iokit::IOLockHolder hold(lock_.get());
    queueJoinObserver_ = std::move(held);
}

void USBDevice::beforeQueueJoin(IOUSBCommand* command) const {
    std::shared_ptr<const QueueJoinObserver> observer;
    {
        iokit::IOLockHolder hold(lock_.get());
        // Copying the shared pointer keeps the observer alive through the call below, even if
        // setQueueJoinObserver replaces it meanwhile.
        observer = queueJoinObserver_;
    }
    // Unlocked: the observer may change the record (a removal marks it detached).
    if (observer) {
        (*observer)(command);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors

namespace {

constexpr std::uint8_t kDescConfiguration = 0x02;
constexpr std::uint8_t kDescInterface = 0x04;
constexpr std::uint8_t kDescEndpoint = 0x05;
constexpr std::uint8_t kDescClassInterface = 0x24;
constexpr std::uint8_t kDescSuperSpeedCompanion = 0x30;
constexpr std::size_t kConfigHeaderSize = 9;

// Reads a little-endian 16-bit value, so callers must make sure that at + 1 lies inside b.
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The bytes a configuration says it spans (wTotalLength), never more than those that came. 0 without a whole
// configuration header.
std::size_t TotalLength(std::span<const std::uint8_t> config) {
    if (config.size() < kConfigHeaderSize) {
        return 0;
    }
    // A header claiming 100 bytes with 80 received gives 80. One claiming 60 with 80 received
    // gives 60, so the trailing bytes are ignored.
    return std::min<std::size_t>(Le16(config, 2), config.size());
}

// Walks the descriptors in [from, end) by their bLength: `visit(offset, descriptor)` for each whole one. A
// length below 2 (no type) or one that passes the end stops the walk.
template <class Visit>
void WalkDescriptors(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t end, Visit&& visit) {
    // Example: starting at 0 with bLength 9, 9 and 7 at offsets 0, 9 and 18 and end 25, the first
    // two are visited and the walk stops at 18, because 18 + 7 passes 25.
    std::size_t at = from;
    while (at + 2 <= end) {
        const std::size_t length = bytes[at];
        if (length < 2 || at + length > end) {
            return;
        }
        visit(at, bytes.subspan(at, length));
        at += length;
    }
}

// Maps a USB class code to a type name: 1 audio, 2 communications, 3 HID, 7 printer, 8 mass
// storage. Any other code, including 0, is unknown.
const char* TypeOfClass(std::uint8_t cls) {
    switch (cls) {
        case 1:
            return kDeviceTypeAudio;
        case 2:
            return kDeviceTypeCOMM;
        case 3:
            return kDeviceTypeHID;
        case 7:
            return kDeviceTypePrinter;
        case 8:
            return kDeviceTypeMassStorage;
        default:
            return kDeviceTypeUnknown;
    }
}

// The vendor whose composite communication devices are multi-function printers.
constexpr std::uint16_t kMfpCommVendor = 0x08A6;

}  // namespace

// Rewrites the configuration without its SuperSpeed endpoint companion descriptors (type 0x30) and
// stores the new size in wTotalLength. Example: 60 bytes holding one 6-byte companion become 54,
// with bytes 2 and 3 set to 54 and 0. Bytes past wTotalLength are dropped, and fewer than 9 bytes
// leave the configuration unchanged.
void filterConfigDescriptor(USBDevice& device) {
    std::vector<std::uint8_t>& config = device.configDescriptors;
    const std::size_t total = TotalLength(config);
    if (total == 0) {
        return;
    }
    std::vector<std::uint8_t> kept;
    kept.reserve(total);
    std::size_t walked = 0;
    WalkDescriptors(config, 0, total, [&](std::size_t at, std::span<const std::uint8_t> d) {
        // The configuration descriptor itself always stays.
        if (at == 0 || d[1] != kDescSuperSpeedCompanion) {
            kept.insert(kept.end(), d.begin(), d.end());
        }
        // walked ends up at the end of the last whole descriptor, which is where the walk stopped
        // if it stopped early.
        walked = at + d.size();
    });
    // Bytes after a malformed descriptor are kept as they are; the walk only removes what it could see.
    kept.insert(kept.end(), config.begin() + static_cast<std::ptrdiff_t>(walked),
                config.begin() + static_cast<std::ptrdiff_t>(total));
    const auto newTotal = static_cast<std::uint16_t>(kept.size());
    kept[2] = static_cast<std::uint8_t>(newTotal & 0xFF);
    kept[3] = static_cast<std::uint8_t>(newTotal >> 8);
    config = std::move(kept);
}

// Reads endpoint types, and the sample rate of audio output, from the configuration. The walk
// starts at config[0], the configuration descriptor's own bLength, so the header is skipped.
void parsingConfigDesc(USBDevice& device) {
    const std::span<const std::uint8_t> config(device.configDescriptors);
    const std::size_t total = TotalLength(config);
    if (total == 0) {
        return;
    }
    std::uint32_t chosenRate = 0;
    bool audioStreaming = false;
    WalkDescriptors(config, config[0], total, [&](std::size_t, std::span<const std::uint8_t> d) {
        const std::uint8_t type = d[1];
        if (type == kDescInterface && d.size() >= 7) {
            // Interface class 1 with subclass 2 is a USB audio streaming interface. The flag stays
            // set until an isochronous OUT endpoint takes a rate.
            if (d[5] == 1 && d[6] == 2) {
                audioStreaming = true;
            }
        } else if (type == kDescClassInterface && d.size() >= 4 && d[2] == 2 && audioStreaming) {
            if (d[3] != 1) {
                printd("Unknown format type:%02X", d[3]);
                return;
            }
            if (d.size() < 8) {
                return;
            }
            const std::uint8_t count = d[7];
            if (count != 1) {
                printd("warning: bSamFreqType=%d", count);
            }
            if (d[4] != 2) {
                printd("warning: bNrChannels=%d", d[4]);
            }
            if (d[5] != 2) {
                printd("warning: bSubframeSize=%d", d[5]);
            }
            if (d[6] != 16) {
                printd("warning: bBitResolution=%d", d[6]);
            }
            // Only the entries that lie inside the descriptor are read, whatever bSamFreqType claims.
            for (std::size_t i = 0; i < count && 8 + 3 * (i + 1) <= d.size(); ++i) {
                const std::size_t at = 8 + 3 * i;
                const std::uint32_t rate = d[at] | (d[at + 1] << 8) | (d[at + 2] << 16);
                printd("found samplerate: %u", rate);
                // The highest rate read wins, but reading stops at 44100. So rates 32000, 44100,
                // 48000 give 44100 and 48000 is never read, while 48000, 44100 give 48000.
                chosenRate = std::max(chosenRate, rate);
                if (rate == 44100) {
                    break;
                }
            }
        } else if (type == kDescEndpoint && d.size() >= 4) {
            const std::uint8_t address = d[2];
            const int direction = (address & 0x80) != 0 ? 1 : 0;
            const std::uint8_t kind = d[3] & 0x03;
            // Records the transfer type by direction and endpoint number for every endpoint, audio
            // or not.
            device.endpointTypes[static_cast<std::size_t>(direction)][address & 0x0F] = kind;
            // Only an isochronous OUT endpoint takes the rate, and after it does, both the rate
            // and the streaming flag reset. Each rate therefore goes to at most one endpoint.
            if (kind == kUsbEndpointIsoc && direction == 0) {
                if (chosenRate != 0) {
                    device.audioOutSampleRate = chosenRate;
                    printd("set isoc ep out samplerate:%u", chosenRate);
                    chosenRate = 0;
                    audioStreaming = false;
                } else {
                    printd("warning : no samplerate");
                }
            }
        }
    });
}

// Picks a type name from the descriptors, stores it in deviceType and returns it. The result is
// Unknown when the configuration is short or its second byte is not the configuration type.
const char* guessDeviceType(USBDevice& device) {
    const std::span<const std::uint8_t> config(device.configDescriptors);
    const std::size_t total = TotalLength(config);
    const char* type = kDeviceTypeUnknown;
    if (total != 0 && config[1] == kDescConfiguration) {
        std::vector<std::uint8_t> classes;
        WalkDescriptors(config, 0, total, [&](std::size_t, std::span<const std::uint8_t> d) {
            if (d[1] == kDescInterface && d.size() >= 6) {
                classes.push_back(d[5]);
            }
        });
        const auto has = [&](std::uint8_t c) {
            return std::find(classes.begin(), classes.end(), c) != classes.end();
        };
        // Byte 4 of the configuration is bNumInterfaces. With fewer than two interfaces the device
        // class decides, or the first interface's class when the device class is 0. With two or
        // more, the first class present in the order printer, mass storage, audio, HID,
        // communications decides, and a printer interface makes the device an MFP; none of these
        // leaves Unknown.
        if (config[4] < 2) {
            std::uint8_t cls = device.deviceDescriptor[4];
            if (cls == 0) {
                cls = classes.empty() ? 0 : classes.front();
            }
            type = TypeOfClass(cls);
        } else if (has(7)) {
            type = kDeviceTypeMFP;
        } else if (has(8)) {
            type = kDeviceTypeMassStorage;
        } else if (has(1)) {
            type = kDeviceTypeAudio;
        } else if (has(3)) {
            type = kDeviceTypeHID;
        } else if (has(2)) {
            // Communications interfaces make an MFP only for kMfpCommVendor, and every other
            // vendor gets COMM.
            type = device.vendorId() == kMfpCommVendor ? kDeviceTypeMFP : kDeviceTypeCOMM;
        }
    }
    device.deviceType = type;
    printd("TcpBus::guessDeviceType:%s.", type);
    return type;
}

bool isUsbAudio(const USBDevice& device) {
    return std::string_view(device.deviceType) == kDeviceTypeAudio;
}

// ---------------------------------------------------------------------------------------------------------------
// The attach message

kudsquillon::Ref<USBDevice> BuildAttachedDevice(const protocol::BusDeviceAttached& m,
                                                qn_uds_lanvio_controller* controller) {
    using kudsquillon::Ref;
    // Adopts the new record's first reference. The steps below run in order because each reads
    // what the one before wrote: descriptors, filtering, parsing, strings, then type.
    Ref<USBDevice> device = Ref<USBDevice>::Adopt(USBDevice::newUsbDevice());
    if (!device) {
        printd("Cannot allocate USBDevice's configDescs!");
        return {};
    }
    device->deviceDescriptor = m.deviceDescriptor;
    // bcdUSB above 2.x reaches the system as 2.0: this controller is a USB 2.0 one.
    if ((device->deviceDescriptor[2] | (device->deviceDescriptor[3] << 8)) > 0x02FF) {
        // Example: bcdUSB 0x0310 (bytes 0x10 0x03) becomes 0x0200 (bytes 0x00 0x02), while 0x0200
        // and 0x0110 are left alone.
        device->deviceDescriptor[2] = 0x00;
        device->deviceDescriptor[3] = 0x02;
    }
    // Byte 17 is bNumConfigurations, and a reported 0 is raised to 1.
    device->configEntries = std::max<std::uint8_t>(1, device->deviceDescriptor[17]);
    device->configDescriptors.assign(m.configuration.begin(), m.configuration.end());
    filterConfigDescriptor(*device);
    parsingConfigDesc(*device);
    const std::uint8_t port =
        controller != nullptr ? controller->allocPortNumber() : static_cast<std::uint8_t>(0);
    device->update([&](UsbDeviceState& s) {
        SetUsbText(s.claimer, m.claimer.bytes);
        SetUsbText(s.manufacturer, m.manufacturer.bytes);
        SetUsbText(s.product, m.product.bytes);
        SetUsbText(s.serialNumber, m.serialNumber.bytes);
        s.extraWord = m.extraWord;
        s.portNumber = port;
    });
    if (std::string_view(guessDeviceType(*device)) == kDeviceTypeAudio) {
        // The system then asks for string 9, which the driver answers with the product and the server.
        device->deviceDescriptor[15] = 9;
    }
    // The strings are printed with %s from a snapshot of the state, relying on the NUL that
    // SetUsbText stores after each text.
    const UsbDeviceState s = device->state();
    printd("TcpBus:DevNO=%d Device Strings ", m.devNO);
    printd("TcpBus:  Manufacturer(%u) : %s", s.manufacturer.length, s.manufacturer.text.data());
    printd("TcpBus:  Product(%u) : %s", s.product.length, s.product.text.data());
    printd("TcpBus:  SerialNumber(%u) : %s", s.serialNumber.length, s.serialNumber.text.data());
    printd("TcpBus:  portnum:%d", port);
    return device;
}
