#pragma once
// The record of one USB device of a server, kept in the slot of its device number on its bus. It is made
// from the server's attach message and follows the server's claim, lock and master notices; it caches the
// descriptors (what the endpoints are, what kind of device it is, the audio rate) and owns the device's
// transfer queues. While this computer holds the device a system USB device stands for it on the root hub.
//
// Descriptor walks never leave the bytes that came: each step needs a whole descriptor header, a length of
// 0 or one past the end stops the walk.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "iokit/locks.h"
#include "kudsquillon/ep_queue.h"
#include "kudsquillon/ref.h"

class IOUSBCommand;
class IOUSBDevice;
class qn_uds_lanvio_controller;
namespace protocol {
struct BusDeviceAttached;
}

inline constexpr std::size_t kUsbStringSize = 64;

// A text of the record: at most 63 bytes and a NUL, its length counting the NUL (0 when none was sent), or,
// for the master ID, up to 64 bytes as sent and no NUL.
struct UsbDeviceString {
    std::array<char, kUsbStringSize> text{};
    std::uint32_t length = 0;

    std::string_view view() const;  // the text without its NUL
};

// What the bus connection knows of a device, copied out under the record's lock.
struct UsbDeviceState {
    bool detached = true;
    bool claimed = false;
    bool registered = false;  // a system device stands for it on this computer
    std::uint8_t lockType = 0;
    std::uint8_t lockCounter = 0;
    UsbDeviceString claimer;
    UsbDeviceString manufacturer;
    UsbDeviceString product;
    UsbDeviceString serialNumber;
    UsbDeviceString masterId;
    std::uint32_t extraWord = 0;
    std::uint8_t portNumber = 0;
};

// Transfer types of endpoints, as bmAttributes & 3 gives them.
enum UsbEndpointType : std::uint8_t {
    kUsbEndpointControl = 0,
    kUsbEndpointIsoc = 1,
    kUsbEndpointBulk = 2,
    kUsbEndpointInterrupt = 3,
};

// The device types a record can have.
inline constexpr const char* kDeviceTypeUnknown = "Unknown";
inline constexpr const char* kDeviceTypeMFP = "MFP";
inline constexpr const char* kDeviceTypeMassStorage = "Mass Storage";
inline constexpr const char* kDeviceTypeAudio = "Audio";
inline constexpr const char* kDeviceTypeHID = "HID";
inline constexpr const char* kDeviceTypeCOMM = "COMM";
inline constexpr const char* kDeviceTypePrinter = "Printer";

inline constexpr int kUsbEndpointNumbers = 16;

// Where the INQUIRY emulation of a disk stands.
enum InquiryState : std::uint8_t {
    kInquiryIdle = 0,
    kInquiryTaken = 1,     // the command block was answered
    kInquiryAnswered = 2,  // the (empty) data was answered; the status block comes next
};

class USBDevice {
  public:
    // A zeroed record with its queues, one reference.
    static USBDevice* newUsbDevice();

    void incRef();
    void decRef();

    // --- fixed once the record is in its slot
    std::array<std::uint8_t, 18> deviceDescriptor{};
    // Entry 0 of the configuration table: all configuration descriptors the server sent (as filtered).
    std::vector<std::uint8_t> configDescriptors;
    // Entries of the configuration table: one per configuration of the device descriptor, at least one.
    std::uint8_t configEntries = 1;
    // Transfer type by direction (0 OUT, 1 IN) and endpoint number.
    std::array<std::array<std::uint8_t, kUsbEndpointNumbers>, 2> endpointTypes{};
    const char* deviceType = kDeviceTypeUnknown;
    std::uint32_t audioOutSampleRate = 0;

    std::uint16_t vendorId() const;
    std::uint16_t productId() const;
    // The transfer type of (endpoint number, direction); 0 (control) for numbers outside 0 to 15.
    std::uint8_t endpointType(int endpoint, int direction) const;

    // --- the bus connection's state (claim, lock, strings), copied out under the record's lock
    UsbDeviceState state() const;
    // Applies `change` to the state under the record's lock.
    template <class Change>
    void update(Change&& change) {
        iokit::IOLockHolder hold(lock_.get());
        change(state_);
    }
    bool detached() const { return state().detached; }
    void setDetached(bool detached);

    // --- the device's side of the wire: once this computer has released the device, nothing more may leave
    // for it, or the server would take a transfer from a host that no longer holds it (and, once another host
    // has claimed it, put it on that host's device).
    // Marks the device detached once no transfer message for it is being written: a release sent after this
    // leaves behind every transfer message sent for the device before it.
    void detachBeforeRelease();
    // Runs `send` (one transfer message's write) unless the device is detached, while a release cannot come
    // between the look and the write. Answers what `send` answered, or `refused` when nothing was sent.
    template <class Send>
    int sendWhileAttached(Send&& send, int refused) {
        iokit::IOLockHolder wire(wireLock_.get());
        if (detached()) {
            return refused;
        }
        return send();
    }

    // --- the system device (guarded by the registration lock)
    std::atomic<std::uint16_t> usbAddress{0};
    IOUSBDevice* systemDevice = nullptr;  // one reference while set
    std::uint64_t claimTimeMs = 0;        // when the registration started (system clock)
    // A claim's answer has started a registration that has not run yet: a release goes to the server all the
    // same.
    std::atomic<bool> registrationPending{false};

    // --- transfer queues: the control queue for endpoint 0, else one per (endpoint, direction)
    EndpointQueue& queue(int endpoint, int direction);

    // --- the disk INQUIRY emulation (guarded by the record's lock)
    InquiryState inquiryState() const;
    void setInquiry(InquiryState state, std::uint32_t tag);
    std::uint32_t inquiryTag() const;

    // --- the moment a command that passed its device check is about to join one of this device's queues:
    // a removal of the device that comes then has swept the queues without it. The driver sets no observer;
    // a test sets one on the device it submits to, to put a removal into that moment, and clears it after.
    using QueueJoinObserver = std::function<void(IOUSBCommand*)>;
    void setQueueJoinObserver(QueueJoinObserver observer);
    // Runs the observer, if one is set, with no lock of the record held.
    void beforeQueueJoin(IOUSBCommand* command) const;

  private:
    USBDevice();
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    std::atomic<std::int32_t> refCount_{1};
    iokit::IOLockPtr lock_;
    iokit::IOLockPtr wireLock_;  // held while a transfer message for the device is written; before lock_
    UsbDeviceState state_;
    InquiryState inquiry_ = kInquiryIdle;
    std::uint32_t inquiryTag_ = 0;
    std::shared_ptr<const QueueJoinObserver> queueJoinObserver_;  // guarded by the record's lock
    EndpointQueue controlQueue_;
    std::array<std::array<EndpointQueue, kUsbEndpointNumbers>, 2> queues_;
};

// Removes the SuperSpeed endpoint companion descriptors (type 0x30) from entry 0 and writes the new total
// into wTotalLength and the stored length.
void filterConfigDescriptor(USBDevice& device);
// Fills the endpoint types and the audio OUT sample rate from entry 0.
void parsingConfigDesc(USBDevice& device);
// Sets and answers the device type.
const char* guessDeviceType(USBDevice& device);
bool isUsbAudio(const USBDevice& device);

// `_getOneDevice`: a record made from an attach message: descriptors (bcdUSB above 2.x as 2.0), configuration
// filtered and parsed, strings, extra word, a root-hub port number from `controller` (0 without one or when
// none is free), the device type (an audio device's iProduct becomes 9). Empty when it cannot be made.
kudsquillon::Ref<USBDevice> BuildAttachedDevice(const protocol::BusDeviceAttached& message,
                                                qn_uds_lanvio_controller* controller);

// Stores `bytes` as a NUL-terminated text of at most 63 bytes (length with its NUL; 0 stays 0).
void SetUsbText(UsbDeviceString& out, std::string_view bytes);
// Stores `bytes` as a master ID: at most 64 bytes, no NUL.
void SetUsbMasterId(UsbDeviceString& out, std::string_view bytes);
