#include "kudsquillon/usb_device.h"

#include <algorithm>

std::string_view UsbDeviceString::view() const {
    const std::size_t n = std::min<std::size_t>(length, text.size());
    std::string_view v(text.data(), n);
    if (!v.empty() && v.back() == '\0') {
        v.remove_suffix(1);
    }
    return v;
}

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

void SetUsbMasterId(UsbDeviceString& out, std::string_view bytes) {
    out.text.fill('\0');
    const std::size_t n = std::min(bytes.size(), kUsbStringSize);
    std::copy_n(bytes.begin(), n, out.text.begin());
    out.length = static_cast<std::uint32_t>(n);
}

USBDevice::USBDevice() : lock_(IOLockAlloc()) {}
USBDevice::~USBDevice() = default;

USBDevice* USBDevice::newUsbDevice() {
    return new USBDevice();
}

void USBDevice::incRef() {
    refCount_.fetch_add(1);
}

void USBDevice::decRef() {
    if (refCount_.fetch_sub(1) == 1) {
        delete this;
    }
}

UsbDeviceState USBDevice::state() const {
    iokit::IOLockHolder hold(lock_.get());
    return state_;
}
