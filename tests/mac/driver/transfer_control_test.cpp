// Control transfers of a server's device: the requests answered by the driver itself (SET_ADDRESS, the
// descriptors, an audio device's product string), the ones that go to the server byte for byte, one
// completion per stage, and the transfers that cannot go anywhere.

#include "kudsquillon/transfers.h"
#include "test_support/hex.h"
#include "transfer_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

// Every stage's completion of a control command, as "status/remaining".
std::vector<std::string> Stages(const TestCommand& c) {
    std::vector<std::string> out;
    for (const CompletionLog::Call& call : c.log.Calls()) {
        // 32 bytes hold the 8 hex digits, the slash, up to 10 decimal digits and the terminator.
        char text[32];
        std::snprintf(text, sizeof(text), "%08X/%u", static_cast<unsigned>(call.status), call.remaining);
        out.emplace_back(text);
    }
    return out;
}

// Each test calls Start itself, so the configuration and the product can differ from test to test.
class TransferControlTest : public TransferTest {};

TEST_F(TransferControlTest, DescriptorsAreAnsweredFromTheRecordAndNeverReachTheServer) {
    Start(DiskConfiguration());
    // A wValue of 0x0100 asks for the device descriptor, 8 bytes of it.
    auto device = Control(0x80, kUSBRqGetDescriptor, 0x0100, 0, 8);
    SubmitControl(*device);
    ASSERT_TRUE(WaitUntil([&] { return device->log.Count() == 3; }));
    const std::vector<std::uint8_t> descriptor = DeviceDescriptor();
    EXPECT_EQ(Hex(device->Data(8)), Hex(std::span(descriptor).first(8)));
    EXPECT_TRUE(device->GuardIntact(8));
    // There is one completion per stage: the first carries 8, and the data and status stages carry
    // 0.
    EXPECT_EQ(Stages(*device), (std::vector<std::string>{"00000000/8", "00000000/0", "00000000/0"}));

    const std::vector<std::uint8_t> config = DiskConfiguration();
    // A wValue of 0x0200 asks for the configuration descriptor, with 255 bytes of room against its
    // 39.
    auto whole = Control(0x80, kUSBRqGetDescriptor, 0x0200, 0, 255);
    SubmitControl(*whole);
    ASSERT_TRUE(WaitUntil([&] { return whole->log.Count() == 3; }));
    EXPECT_EQ(Hex(whole->Data(config.size())), Hex(config));
    // The data stage reports what the record could not fill: 255 − 39 = 216.
    EXPECT_EQ(whole->log.Calls()[1].remaining, 255u - config.size());
    EXPECT_TRUE(server_->QuietFor(100));
}

TEST_F(TransferControlTest, SetAddressIsAnsweredAtOnceAndItsStatusStageLater) {
    Start(DiskConfiguration());
    auto c = Control(0x00, kUSBRqSetAddress, 7, 0, 0);
    SubmitControl(*c);
    // The new address is on the command as soon as the stages are submitted, before any
    // completion.
    EXPECT_EQ(c->get()->GetAddress(), 7);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 2; }));  // setup, then status 50 ms later
    EXPECT_TRUE(server_->QuietFor(100));
}

struct WireCase {
    const char* name;
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    std::size_t length;
    const char* wire;  // what the server gets (OUT data follows for host-to-device requests)
};

// Runs each WireCase through Start, SubmitControl and one answer from the server.
class ControlWireTest : public TransferTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ControlWireTest, GoesToTheServerAsItsMessage) {
    Start(DiskConfiguration());
    const WireCase& w = GetParam();
    auto c = Control(w.bmRequestType, w.bRequest, w.wValue, w.wIndex, w.length);
    SubmitControl(*c);
    const std::vector<std::uint8_t> expected = FromHex(w.wire);
    // The server must get exactly these bytes, then nothing more for 50 ms, and no stage may
    // complete before it answers.
    EXPECT_EQ(Hex(Wire(expected.size())), Hex(expected));
    EXPECT_TRUE(server_->QuietFor(50));
    EXPECT_EQ(c->log.Count(), 0) << "completed before the server answered";
    // Bit 7 of bmRequestType marks device-to-host. An IN gets two bytes back, and an OUT gets a
    // report that its whole length was written.
    if ((w.bmRequestType & 0x80) != 0) {
        AnswerIn(0, FromHex("01 00"));
    } else {
        AnswerOut(0, static_cast<std::uint32_t>(w.length));
    }
    // SubmitControl adds a data stage only when the buffer is non-empty, so a zero-length request
    // completes twice.
    const int stages = w.length > 0 ? 3 : 2;
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == stages; }));
    for (const CompletionLog::Call& call : c->log.Calls()) {
        EXPECT_EQ(call.status, kIOReturnSuccess);
    }
}

// Each wire starts with a two-byte header. The three short cases carry only some of the request's
// fields. The others carry the eight setup bytes low byte first (wValue 0x1234 as 34 12), then the
// length again in two bytes, and for VendorOut the data 00 07 0E from MakeCommand's i*7 pattern.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlWireTest,
    ::testing::Values(WireCase{"SetConfiguration", 0x00, kUSBRqSetConfig, 1, 0, 0, "81 30 01 00"},
                      WireCase{"SetInterface", 0x01, kUSBRqSetInterface, 2, 1, 0, "81 60 01 02"},
                      WireCase{"ClearHalt", 0x02, kUSBRqClearFeature, 0, 0x81, 0, "81 70 81"},
                      WireCase{"GetStatus", 0x80, 0, 0, 0, 2, "81 40 80 00 00 00 00 00 02 00 02 00"},
                      WireCase{"VendorOut", 0x40, 0x33, 0x1234, 0x0001, 3,
                               "81 50 40 33 34 12 01 00 03 00 03 00 00 07 0E"},
                      WireCase{"StringDescriptor", 0x80, kUSBRqGetDescriptor, 0x0302, 0x0409, 255,
                               "81 40 80 06 02 03 09 04 FF 00 FF 00"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TransferControlTest, AFailedInRequestReportsTheWholeBufferOnEveryStage) {
    Start(DiskConfiguration());
    auto c = Control(0x80, kUSBRqGetDescriptor, 0x0303, 0x0409, 64);
    SubmitControl(*c);
    // 12 wire bytes: a 2-byte header, 8 setup bytes and a 2-byte length.
    Wire(12);
    AnswerIn(0, {}, -304);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 3; }));
    // After the stall, every stage reports kIOUSBPipeStalled with the full 64 bytes as not having
    // come.
    EXPECT_EQ(Stages(*c), (std::vector<std::string>{"E000404F/64", "E000404F/64", "E000404F/64"}));
}

TEST_F(TransferControlTest, AnAudioDevicesString9NamesItsServer) {
    // Start's third argument becomes the attached device's product string.
    Start(AudioConfiguration(), DeviceDescriptor(), "Speaker");
    auto c = Control(0x80, kUSBRqGetDescriptor, 0x0309, 0x0409, 255);
    SubmitControl(*c);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 3; }));
    // The product is followed by "@" and the server address that Start connects to.
    const std::string text = "Speaker@127.0.0.1";
    // A string descriptor: bLength 2 + 2×17 = 36, type 3, then each character as a UTF-16 unit,
    // low byte first.
    std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char ch : text) {
        expected.push_back(static_cast<std::uint8_t>(ch));
        expected.push_back(0);
    }
    EXPECT_EQ(Hex(c->Data(expected.size())), Hex(expected));
    EXPECT_TRUE(server_->QuietFor(100));
}

TEST_F(TransferControlTest, AnAudioDeviceWithoutAProductIsNetAudio) {
    Start(AudioConfiguration(), DeviceDescriptor(), "");
    // An 8-byte buffer gets only the first 8 bytes, while bLength still gives the size of the
    // whole descriptor.
    auto c = Control(0x80, kUSBRqGetDescriptor, 0x0309, 0x0409, 8);
    SubmitControl(*c);
    ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 3; }));
    // bLength of "Net Audio@127.0.0.1" (19 characters), type 3, "Ne" in UTF-16.
    EXPECT_EQ(Hex(c->Data(8)), WireHex("28 03 4E 00 65 00 74 00"));
}

// The wire carries 16 bits of a control transfer's length: a longer OUT is refused whole, each stage completed
// with the error, and nothing of it (not a cut-short first part) reaches the server.
TEST_F(TransferControlTest, AControlOutAbove65535BytesIsRefusedAndNeverSent) {
    Start(DiskConfiguration());
    for (const std::size_t length : {std::size_t{65536}, std::size_t{200000}}) {
        SCOPED_TRACE(length);
        // Control clamps wLength to 0xFFFF but keeps the full length as reqCount, so 65536 and
        // 200000 both read as 65535 in the setup packet.
        auto c = Control(0x40, 0x33, 0x1234, 0x0001, length);
        SubmitControl(*c);
        // SubmitControl's three submissions each return success, and the refusal arrives in the
        // completions instead.
        ASSERT_TRUE(WaitUntil([&] { return c->log.Count() == 3; }));
        for (const CompletionLog::Call& call : c->log.Calls()) {
            EXPECT_EQ(call.status, kIOReturnBadArgument);
        }
        EXPECT_TRUE(server_->QuietFor(100)) << "a refused transfer reached the server";
    }
}

TEST_F(TransferControlTest, TransfersThatCannotGoAnywhereStillCompleteEveryStage) {
    Start(DiskConfiguration());
    // No device at the address.
    auto lost = Control(0x80, 0, 0, 0, 2);
    lost->get()->SetAddress(kTestAddress + 3);
    IOUSBCommand* command = lost->get();
    // A single call with all three stage flags and no memory stands for the whole transfer.
    command->SetStage(kSetupSent | kDataSent | kStatusSent);
    command->SetFinalTransferInTransaction(true);
    ASSERT_EQ(Controller().UIMCreateControlTransfer(
                  kTestAddress + 3, 0, command, static_cast<IOMemoryDescriptor*>(nullptr), true, 0, kUSBOut),
              kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return lost->log.Count() == 3; }));
    // All three stages complete with the same error and the full 2-byte count.
    EXPECT_EQ(Stages(*lost), (std::vector<std::string>{"E00002EB/2", "E00002EB/2", "E00002EB/2"}));

    // The root hub's own address: an error, not a transfer left without its completion.
    auto hub = Control(0x80, 0, 0, 0, 2);
    const USBDeviceAddress hubAddress = Controller().rootHubAddress();
    ASSERT_NE(hubAddress, 0);
    hub->get()->SetAddress(hubAddress);
    // This transfer has setup and status stages only, so two completions are expected.
    hub->get()->SetStage(kSetupSent | kStatusSent);
    hub->get()->SetFinalTransferInTransaction(true);
    ASSERT_EQ(
        Controller().UIMCreateControlTransfer(static_cast<short>(hubAddress), 0, hub->get(),
                                              static_cast<IOMemoryDescriptor*>(nullptr), true, 0, kUSBIn),
        kIOReturnSuccess);
    ASSERT_TRUE(WaitUntil([&] { return hub->log.Count() == 2; }));
    // Only the first completion's status is checked, and any error passes.
    EXPECT_NE(hub->log.Calls()[0].status, kIOReturnSuccess);
    EXPECT_TRUE(server_->QuietFor(100));
}

}  // namespace
}  // namespace driver_test
