#pragma once
// A started fake controller with the standard function attached as a high-speed device, and a client that
// has opened that device: where the tests of what a client asks of the family begin.

#include <gtest/gtest.h>

#include <memory>

#include "iokit/usb_client.h"
#include "usb_fake_controller.h"

namespace usb_test {

class OpenedDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = FakeUsbController::Started();
        ASSERT_NE(controller_, nullptr);
        controller_->AddFunction(StandardFunction());
        device_ = iokit::OSRef<IOUSBDevice>(controller_->MakeDevice(&address_));
        ASSERT_TRUE(device_);
        ASSERT_EQ(controller_->CreateDevice(device_.get(), address_, 64, kUSBDeviceSpeedHigh, 500, 1, 1),
                  kIOReturnSuccess);
        client_ = std::make_unique<iokit::UsbClient>(device_.get());
        ASSERT_TRUE(client_->Opened());
    }
    void TearDown() override {
        client_.reset();
        if (device_) {
            device_->terminate();
            device_.reset();
        }
        FakeUsbController::Finish(controller_);
    }

    FakeUsbController* controller_ = nullptr;
    USBDeviceAddress address_ = 0;
    iokit::OSRef<IOUSBDevice> device_;
    std::unique_ptr<iokit::UsbClient> client_;
};

}  // namespace usb_test
