// Where the print system's back end writes: the first bulk OUT endpoint of a printer interface (class 7) in a
// device's configuration, never an endpoint of another interface, and nothing from a configuration whose
// descriptors are cut short. And what each write of a job learns when a transfer that carried several of them
// ends part way.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "iokit/printer_port.h"
#include "usb_fake_controller.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Interface(std::uint8_t number, std::uint8_t cls) {
    return {9, 4, number, 0, 2, cls, 1, 2, 0};
}
Bytes Endpoint(std::uint8_t address, std::uint8_t attributes = 2) {
    return {7, 5, address, attributes, 0x00, 0x02, 0};
}
Bytes Configuration(std::initializer_list<Bytes> parts) {
    Bytes c = {9, 2, 0, 0, 1, 1, 0, 0xC0, 50};
    for (const Bytes& p : parts) {
        c.insert(c.end(), p.begin(), p.end());
    }
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

TEST(PrinterEndpointTest, TheFirstBulkOutOfAPrinterInterface) {
    struct Case {
        const char* name;
        Bytes configuration;
        std::optional<std::uint8_t> endpoint;
    };
    const Case cases[] = {
        {"a printer", Configuration({Interface(0, 7), Endpoint(0x01), Endpoint(0x81)}), 1},
        {"the IN endpoint listed first", Configuration({Interface(0, 7), Endpoint(0x82), Endpoint(0x03)}), 3},
        {"a printer behind a disk",
         Configuration({Interface(0, 8), Endpoint(0x01), Endpoint(0x81), Interface(1, 7), Endpoint(0x02),
                        Endpoint(0x82)}),
         2},
        {"a disk before a printer interface without OUT",
         Configuration({Interface(0, 8), Endpoint(0x01), Interface(1, 7), Endpoint(0x82)}), std::nullopt},
        {"an interrupt OUT of a printer", Configuration({Interface(0, 7), Endpoint(0x01, 3)}), std::nullopt},
        {"no printer interface", Configuration({Interface(0, 0xff), Endpoint(0x01), Endpoint(0x81)}),
         std::nullopt},
        {"only the configuration", Configuration({}), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iokit::PrinterOutEndpoint(c.configuration), c.endpoint) << c.name;
    }
}

TEST(PrinterEndpointTest, DescriptorsCutShortGiveNothing) {
    const Bytes whole = Configuration({Interface(0, 7), Endpoint(0x01)});
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(iokit::PrinterOutEndpoint(cut), std::nullopt) << "cut at " << n;
    }
    // An endpoint descriptor whose length says 3 is not read as one, though a whole one's bytes follow.
    const Bytes odd = Configuration({Interface(0, 7), {3, 5, 0x01, 0x02, 0x00, 0x02, 0x00}});
    EXPECT_EQ(iokit::PrinterOutEndpoint(odd), std::nullopt);
}

// A printer on the fake controller (the standard function with a printer interface), registered as the
// system registers a device this computer holds.
class PrinterOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = usb_test::FakeUsbController::Started();
        ASSERT_NE(controller_, nullptr);
        usb_test::FakeFunction printer = usb_test::StandardFunction();
        printer.configuration[9 + 5] = 7;  // interface 0 becomes a printer: its bulk OUT is 0x02
        controller_->AddFunction(printer);
        USBDeviceAddress address = 0;
        device_ = iokit::OSRef<IOUSBDevice>(controller_->MakeDevice(&address));
        ASSERT_TRUE(device_);
        ASSERT_EQ(controller_->CreateDevice(device_.get(), address, 64, kUSBDeviceSpeedHigh, 500, 1, 1),
                  kIOReturnSuccess);
        device_->registerService();
    }
    void TearDown() override {
        output_.reset();
        if (device_) {
            device_->terminate();
            device_.reset();
        }
        usb_test::FakeUsbController::Finish(controller_);
    }

    struct Answer {
        IOReturn result;
        UInt32 taken;
    };
    // Writes `size` bytes as one write of the job; its answer lands in answers_[index].
    void Write(std::size_t index, std::size_t size) {
        output_->Write(0x1111, 0x2222, "", std::vector<UInt8>(size, static_cast<UInt8>(index)),
                       [this, index](IOReturn result, UInt32 taken) {
                           std::lock_guard lock(mu_);
                           answers_.resize(std::max(answers_.size(), index + 1));
                           answers_[index] = Answer{result, taken};
                       });
    }

    usb_test::FakeUsbController* controller_ = nullptr;
    iokit::OSRef<IOUSBDevice> device_;
    std::unique_ptr<iokit::PrinterOutput> output_ = std::make_unique<iokit::PrinterOutput>();
    std::mutex mu_;
    std::vector<std::optional<Answer>> answers_;
};

// The third transfer carries three writes and ends aborted after the first of them and half the second
// reached the printer (the device was released meanwhile). The back end reads the answers in order up to
// the first that is not a success, adding up what each took: that sum must be what the printer got, so a
// write the printer took whole is a success although its transfer failed later.
TEST_F(PrinterOutputTest, AWriteThePrinterTookWholeIsASuccessThoughItsTransferFailedAfterIt) {
    controller_->Defer(true);
    Write(0, 1000);  // the first two transfers go out at once, one write each
    Write(1, 1000);
    Write(2, 4000);  // gathered into the third, which goes out once the first is done
    Write(3, 4000);
    Write(4, 4000);
    ASSERT_EQ(output_->Transfers(), 2);
    controller_->CutNextBulkOut(4000 + 2000, kIOReturnAborted);
    ASSERT_EQ(controller_->RunDeferred(), 2);
    ASSERT_EQ(output_->Transfers(), 3);
    ASSERT_EQ(controller_->RunDeferred(), 1);
    std::lock_guard lock(mu_);
    ASSERT_EQ(answers_.size(), 5u);
    std::size_t told = 0;
    for (const std::optional<Answer>& a : answers_) {
        ASSERT_TRUE(a);
        told += a->taken;
        if (a->result != kIOReturnSuccess) {
            break;
        }
    }
    const std::size_t got = controller_->BulkOutData(device_->GetAddress()).size();
    EXPECT_EQ(got, 1000u + 1000u + 4000u + 2000u);
    EXPECT_EQ(told, got) << "the back end is told another count than the printer got";
    EXPECT_EQ(answers_[2]->result, kIOReturnSuccess);
    EXPECT_EQ(answers_[3]->result, kIOReturnAborted);
    EXPECT_EQ(answers_[3]->taken, 2000u);
    EXPECT_EQ(answers_[4]->taken, 0u);
}

}  // namespace
