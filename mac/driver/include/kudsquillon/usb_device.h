#pragma once
// The record of one USB device of a server, kept in the slot of its device number on its bus. It is made
// from the server's attach message and follows the server's claim, lock and master notices. This is the part
// of the record the bus connection fills; the system device, the transfer queues and the descriptor parsing
// come with the transfer engine.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "iokit/locks.h"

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

class USBDevice {
  public:
    static USBDevice* newUsbDevice();

    void incRef();
    void decRef();

    std::array<std::uint8_t, 18> deviceDescriptor{};
    std::vector<std::uint8_t> configDescriptors;  // all configuration descriptors the server sent

    UsbDeviceState state() const;
    // Applies `change` to the state under the record's lock.
    template <class Change>
    void update(Change&& change) {
        iokit::IOLockHolder hold(lock_.get());
        change(state_);
    }

  private:
    USBDevice();
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    std::atomic<std::int32_t> refCount_{1};
    iokit::IOLockPtr lock_;
    UsbDeviceState state_;
};

// Stores `bytes` as a NUL-terminated text of at most 63 bytes (length with its NUL; 0 stays 0).
void SetUsbText(UsbDeviceString& out, std::string_view bytes);
// Stores `bytes` as a master ID: at most 64 bytes, no NUL.
void SetUsbMasterId(UsbDeviceString& out, std::string_view bytes);
