// A control request reaches the controller stage by stage (setup, data when there is any, status), one
// UIM call each with the same command, and its client hears of it once, after every stage has come back.

#include <gtest/gtest.h>

#include "iokit/usb_client.h"
#include "test_support/hex.h"
#include "usb_client_fixture.h"

namespace usb_test {
namespace {

class ControlStages : public OpenedDeviceTest {
  protected:
    void SetUp() override {
        OpenedDeviceTest::SetUp();
        if (!HasFatalFailure()) {
            from_ = controller_->Calls().size();
        }
    }
    // The control calls made since the set-up, as "stage/direction/size/final".
    std::vector<std::string> StageCalls() const {
        std::vector<std::string> out;
        const std::vector<UimCall> calls = controller_->Calls();
        for (std::size_t i = from_; i < calls.size(); ++i) {
            const UimCall& c = calls[i];
            if (c.op == "control") {
                EXPECT_EQ(c.address, address_);
                out.push_back(std::to_string(c.stage) + "/" + std::to_string(c.direction) + "/" +
                              std::to_string(c.size) + (c.final ? "/final" : ""));
            }
        }
        return out;
    }

    std::size_t from_ = 0;
};

IOUSBDevRequest Request(UInt8 type, UInt8 request, UInt16 value, UInt16 length) {
    IOUSBDevRequest r;
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wLength = length;
    return r;
}

struct StageCase {
    const char* name;
    IOUSBDevRequest request;
    std::vector<UInt8> out;
    std::vector<std::string> calls;  // stage flags / direction (0 out, 1 in, 2 setup) / size [/final]
    IOReturn status;
    UInt32 remaining;
    std::string in;  // hex of the bytes read
};

TEST_F(ControlStages, EachStageIsOneCallAndTheClientHearsOnce) {
    const StageCase cases[] = {
        {"vendor IN of 8 bytes answered with 3",
         Request(0xC0, 0x01, 0x3412, 8),
         {},
         {"1/2/8", "3/1/8", "7/0/0/final"},
         kIOReturnSuccess,
         5,
         "12 34 08"},
        {"vendor OUT of 4 bytes",
         Request(0x40, 0x02, 0, 4),
         {0xAA, 0xBB, 0xCC, 0xDD},
         {"1/2/8", "3/0/4", "7/1/0/final"},
         kIOReturnSuccess,
         0,
         ""},
        {"no data stage",
         Request(0x00, kUSBRqSetConfig, 1, 0),
         {},
         {"1/2/8", "5/1/0/final"},
         kIOReturnSuccess,
         0,
         ""},
        {"a stalled request",
         Request(0xC0, 0x07, 0, 2),
         {},
         {"1/2/8", "3/1/2", "7/0/0/final"},
         kIOUSBPipeStalled,
         2,
         ""},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        from_ = controller_->Calls().size();
        if (c.request.bRequest == 0x07) {
            controller_->StallRequests(0x07);
        }
        const iokit::UsbTransferResult r = client_->Control(c.request, c.out);
        controller_->StallRequests(0xFF);
        EXPECT_EQ(StageCalls(), c.calls);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.remaining, c.remaining);
        EXPECT_EQ(test_support::Hex(r.data), test_support::Hex(test_support::FromHex(c.in)));
    }
    EXPECT_EQ(test_support::Hex(controller_->BulkOutData(address_)),
              test_support::Hex(test_support::FromHex("aa bb cc dd")));
}

TEST_F(ControlStages, AnAsynchronousRequestEndsOnceWhenTheLastStageComesBack) {
    controller_->Defer(true);
    auto pending = client_->ControlAsync(Request(0xC0, 0x01, 0xBEEF, 3));
    EXPECT_FALSE(pending->Done());
    // The controller completes setup, data and status on a thread of its own.
    EXPECT_EQ(controller_->RunDeferred(), 1);
    ASSERT_TRUE(pending->Wait(5000));
    const iokit::UsbTransferResult r = pending->Result();
    EXPECT_EQ(r.status, kIOReturnSuccess);
    EXPECT_EQ(r.completions, 1u);
    EXPECT_EQ(test_support::Hex(r.data), test_support::Hex(test_support::FromHex("ef be 03")));
}

TEST_F(ControlStages, AStageCompletedTwiceByAFaultyControllerDoesNotCompleteTheClientTwice) {
    controller_->CompleteStatusTwice(true);
    auto pending = client_->ControlAsync(Request(0xC0, 0x01, 0x0102, 3));
    ASSERT_TRUE(pending->Wait(5000));
    EXPECT_EQ(pending->Result().status, kIOReturnSuccess);
    EXPECT_EQ(pending->Result().completions, 1u);
    // The next request still works: the extra completion touched nothing of it.
    const iokit::UsbTransferResult again = client_->Control(Request(0xC0, 0x01, 0x0304, 3));
    EXPECT_EQ(test_support::Hex(again.data), test_support::Hex(test_support::FromHex("04 03 03")));
}

TEST_F(ControlStages, ASetupStageBackBeforeTheOthersAreSentEndsNothingYet) {
    controller_->CompleteSetupAtOnce(true);
    auto pending = client_->ControlAsync(Request(0xC0, 0x01, 0x0A0B, 3));
    ASSERT_TRUE(pending->Wait(5000));
    EXPECT_EQ(pending->Result().completions, 1u);
    // The later calls carry the setup stage's "back" flag (0x10) along with the stages sent.
    EXPECT_EQ(StageCalls(), (std::vector<std::string>{"1/2/8", "19/1/3", "23/0/0/final"}));
    EXPECT_EQ(test_support::Hex(pending->Result().data),
              test_support::Hex(test_support::FromHex("0b 0a 03")));
}

TEST_F(ControlStages, AStageTheControllerRefusesFailsTheRequestWithoutACompletion) {
    controller_->FailStageCall(kDataSent, kIOReturnNoResources);
    auto pending = client_->ControlAsync(Request(0xC0, 0x01, 0x0102, 3));
    ASSERT_TRUE(pending->Done());
    EXPECT_EQ(pending->Result().status, kIOReturnNoResources);
    EXPECT_EQ(pending->Result().completions, 0u);
    EXPECT_EQ(StageCalls(), (std::vector<std::string>{"1/2/8", "3/1/3"}));
    EXPECT_EQ(client_->Control(Request(0xC0, 0x01, 0x0102, 3)).status, kIOReturnNoResources);
}

}  // namespace
}  // namespace usb_test
