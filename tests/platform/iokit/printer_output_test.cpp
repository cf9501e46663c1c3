// A print stream on the printers of a controller whose transfers end only when the test says so: a stream
// that turns to another printer while the transfers to the last one hang never lets the last one's bytes, or
// its own, reach the other printer; and what each write of a job learns when a transfer that carried several
// of them ends part way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "iokit/printer_port.h"
#include "iokit/testing.h"
#include "runtime/clock.h"
#include "test_support/wait.h"
#include "usb_fake_controller.h"

namespace usb_test {
namespace {

// A printer (class 7) with bulk OUT 0x02 and IN 0x81, of vendor 0x7A11 and product `productId`.
FakeFunction Printer(UInt8 productId) {
    FakeFunction f;
    f.device = {0x12, 0x01,      0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x11,
                0x7A, productId, 0x00, 0x00, 0x01, 0,    0,    0,    1};
    f.configuration = {
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1, one interface
        0x09, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,  // interface 0: printer
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // 0x02 bulk OUT 512
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // 0x81 bulk IN 512
    };
    return f;
}

// The answers of a stream's writes, by the write's number.
class Answers {
  public:
    iokit::PrinterOutput::Answer For(int write) {
        return [this, write](IOReturn result, UInt32 taken) {
            std::lock_guard lock(mu_);
            got_.push_back({write, result, taken});
        };
    }
    struct Got {
        int write;
        IOReturn result;
        UInt32 taken;
    };
    std::vector<Got> All() {
        std::lock_guard lock(mu_);
        return got_;
    }
    std::optional<Got> Of(int write) {
        for (const Got& g : All()) {
            if (g.write == write) {
                return g;
            }
        }
        return std::nullopt;
    }

  private:
    std::mutex mu_;
    std::vector<Got> got_;
};

class PrinterOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_ = FakeUsbController::Started();
        ASSERT_NE(controller_, nullptr);
        for (const UInt8 product : {UInt8{1}, UInt8{2}}) {
            controller_->AddFunction(Printer(product));
            USBDeviceAddress address = 0;
            iokit::OSRef<IOUSBDevice> device(controller_->MakeDevice(&address));
            ASSERT_TRUE(device);
            ASSERT_EQ(controller_->CreateDevice(device.get(), address, 64, kUSBDeviceSpeedHigh, 500),
                      kIOReturnSuccess);
            device->registerService();
            addresses_.push_back(address);
            devices_.push_back(std::move(device));
        }
    }
    void TearDown() override {
        for (auto& device : devices_) {
            device->terminate();
        }
        devices_.clear();
        FakeUsbController::Finish(controller_);
    }

    FakeUsbController* controller_ = nullptr;
    std::vector<USBDeviceAddress> addresses_;
    std::vector<iokit::OSRef<IOUSBDevice>> devices_;
};

TEST_F(PrinterOutputTest, AStreamThatTurnsToAPrinterWhileTheLastOnesTransfersHangEndsThere) {
    runtime::VirtualClock clock;
    controller_->Defer(true);  // the first printer takes its bytes and never says so
    Answers answers;
    const std::vector<UInt8> first(1000, 0xA1);
    const std::vector<UInt8> second(1000, 0xA2);
    const std::vector<UInt8> gathered(1000, 0xA3);
    const std::vector<UInt8> other(1000, 0xB1);
    {
        iokit::PrinterOutput out;
        out.Write(0x7A11, 1, "", first, answers.For(1));
        out.Write(0x7A11, 1, "", second, answers.For(2));
        out.Write(0x7A11, 1, "", gathered, answers.For(3));  // waits behind the two under way
        ASSERT_EQ(out.Transfers(), iokit::PrinterOutput::kTransfersUnderWay);

        // The stream turns to the other printer: that write waits for the first printer's transfers, on the
        // clock, and outlives them.
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            out.Write(0x7A11, 2, "", other, answers.For(4));
            returned = true;
        });
        const auto waitsUntil = [&](std::uint64_t t) {
            return test_support::WaitUntil([&] { return returned.load() || clock.WaitsEndingAt(t) == 1; });
        };
        ASSERT_TRUE(waitsUntil(40000));
        clock.Advance(40000);
        // The transfers that hang are aborted, and what the controller then says of them ends them.
        ASSERT_TRUE(waitsUntil(50000));
        ASSERT_TRUE(test_support::WaitUntil([&] {
            controller_->RunDeferred();
            return returned.load() || answers.All().size() >= 3;
        }));
        ASSERT_TRUE(test_support::WaitUntil([&] {
            controller_->RunDeferred();
            return returned.load();
        })) << "the write for the other printer never came back";
        writer.join();
        while (controller_->RunDeferred() > 0) {
        }
    }
    EXPECT_TRUE(controller_->BulkOutData(addresses_[1]).empty())
        << controller_->BulkOutData(addresses_[1]).size() << " bytes reached the other printer";
    const std::vector<UInt8> reached = controller_->BulkOutData(addresses_[0]);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), 0xB1), 0) << "the other printer's bytes went here";
    const auto answer = answers.Of(4);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->result, kIOReturnSuccess);
    EXPECT_EQ(answer->taken, 0u);
    EXPECT_EQ(answers.All().size(), 4u) << "every write is answered";
}

// The third transfer carries three writes and ends aborted after the first of them and half the second
// reached the printer (the device was released meanwhile). The back end reads the answers in order up to
// the first that is not a success, adding up what each took: that sum must be what the printer got, so a
// write the printer took whole is a success although its transfer failed later.
TEST_F(PrinterOutputTest, AWriteThePrinterTookWholeIsASuccessThoughItsTransferFailedAfterIt) {
    controller_->Defer(true);
    iokit::PrinterOutput out;
    Answers answers;
    const auto write = [&](int n, std::size_t size) {
        out.Write(0x7A11, 1, "", std::vector<UInt8>(size, static_cast<UInt8>(n)), answers.For(n));
    };
    write(0, 1000);  // the first two transfers go out at once, one write each
    write(1, 1000);
    write(2, 4000);  // gathered into the third, which goes out once the first is done
    write(3, 4000);
    write(4, 4000);
    ASSERT_EQ(out.Transfers(), 2);
    controller_->CutNextBulkOut(4000 + 2000, kIOReturnAborted);
    ASSERT_EQ(controller_->RunDeferred(), 2);
    ASSERT_EQ(out.Transfers(), 3);
    ASSERT_EQ(controller_->RunDeferred(), 1);
    ASSERT_EQ(answers.All().size(), 5u);
    std::size_t told = 0;
    for (int n = 0; n < 5; ++n) {
        const std::optional<Answers::Got> a = answers.Of(n);
        ASSERT_TRUE(a) << n;
        told += a->taken;
        if (a->result != kIOReturnSuccess) {
            break;
        }
    }
    const std::size_t got = controller_->BulkOutData(addresses_[0]).size();
    EXPECT_EQ(got, 1000u + 1000u + 4000u + 2000u);
    EXPECT_EQ(told, got) << "the back end is told another count than the printer got";
    EXPECT_EQ(answers.Of(2)->result, kIOReturnSuccess);
    EXPECT_EQ(answers.Of(3)->result, kIOReturnAborted);
    EXPECT_EQ(answers.Of(3)->taken, 2000u);
    EXPECT_EQ(answers.Of(4)->taken, 0u);
}

// The writer counts the second transfer as under way and is held back before it hands it to the pipe;
// meanwhile the printer takes only part of the first. Nothing of the second may reach the printer after that
// gap, and the second write learns that it was refused.
TEST_F(PrinterOutputTest, ATransferHeldBackWhileTheOneBeforeLeavesAGapNeverFollowsIt) {
    controller_->Defer(true);
    iokit::PrinterOutput out;
    Answers answers;
    controller_->CutNextBulkOut(400, kIOReturnSuccess);
    out.Write(0x7A11, 1, "", std::vector<UInt8>(1000, 0xA1), answers.For(1));
    bool held = false;
    {
        iokit::testing::ScopedPrinterHandOverPause pause([&] {
            if (!std::exchange(held, true)) {
                ASSERT_EQ(controller_->RunDeferred(), 1);  // the first transfer's end, on another thread
            }
        });
        out.Write(0x7A11, 1, "", std::vector<UInt8>(1000, 0xA2), answers.For(2));
    }
    ASSERT_TRUE(held);
    while (controller_->RunDeferred() > 0) {
    }
    const std::vector<UInt8> reached = controller_->BulkOutData(addresses_[0]);
    EXPECT_TRUE(reached == std::vector<UInt8>(400, 0xA1)) << reached.size() << " bytes reached the printer";
    ASSERT_TRUE(answers.Of(1));
    EXPECT_EQ(answers.Of(1)->taken, 400u);
    ASSERT_TRUE(answers.Of(2)) << "the held write was never answered";
    EXPECT_EQ(answers.Of(2)->result, kIOReturnAborted);
    EXPECT_EQ(answers.Of(2)->taken, 0u);
}

}  // namespace
}  // namespace usb_test
