// The transfer fault switches: each strikes the next transfer of its device and endpoint once, as the journal
// shows: a status instead of the answer, short and over-long answers, a transfer never answered, an answer
// held until the device's release.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "sim/commands.h"
#include "usb_fixture.h"

namespace {

using sim::EntryKind;
using sim_test::H;
using test_support::FromHex;

const std::string kServers = sim_test::AlphaServer({"bus_fault = urb-status 1 0 -304"}) +
                             sim_test::Device("loop", "alpha", 1, {sim_test::kLoopback});

class SimUsbFaults : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    void SetUp() override {
        UsbFixture::SetUp();
        if (!IsSkipped()) {
            host_ = Holder(1);
        }
    }

    void Write(const std::string& hex) {
        const auto data = FromHex(hex);
        ASSERT_TRUE(Send(*host_, protocol::UrbBulkOut{1, 1, data}));
        ASSERT_EQ(NextCompletion(*host_), H(Header(1, 0x21, 0, static_cast<std::uint32_t>(data.size()))));
    }

    std::string Read(std::uint32_t length) {
        EXPECT_TRUE(Send(*host_, protocol::UrbBulkIn{1, 1, length}));
        return NextCompletion(*host_);
    }

    // The detail of the last message sent to the host.
    std::string LastSent() {
        const auto sent = Journal().Matching(sim::OfKind(EntryKind::BusSent, "alpha"));
        return sent.empty() ? std::string() : sent.back().detail;
    }

    std::unique_ptr<sim_test::BusHost> host_;
};

TEST_F(SimUsbFaults, TheConfiguredSwitchStrikesTheFirstControlTransferOnce) {
    EXPECT_EQ(ControlIn(*host_, 1, "80 06 00 01 00 00 12 00", 18), H(Header(1, 0x90, -304, 0)));
    EXPECT_EQ(LastSent(), "completion dev 1 flags 0x90 status -304 length 0 (fault urb-status -304)");
    EXPECT_EQ(ControlIn(*host_, 1, "80 06 00 01 00 00 08 00", 8),
              H(Header(1, 0x90, 0, 8) + "12 01 00 02 00 00 00 40"));
    EXPECT_TRUE(Bus().Faults("alpha")->transfers.empty()) << "struck once, then gone";
}

TEST_F(SimUsbFaults, EachSwitchShapesTheNextTransferOfItsEndpointOnly) {
    ASSERT_TRUE(Send(*host_, protocol::UrbSetConfiguration{1, 1}));  // takes the configured switch away
    ASSERT_EQ(NextCompletion(*host_), H(Header(1, 0x20, -304, 0)));
    Write("01 02 03 04 05 06");

    // A status instead of the answer; the device never saw the read, so the data is still there.
    Arm("urb-status 1 0x81 -263");
    Arm("urb-status 1 0x02 -1");  // another endpoint: it waits
    EXPECT_EQ(Read(512), H(Header(1, 0x91, -263, 0)));
    // Short: the device gives at most 2 bytes.
    Arm("urb-short 1 0x81 2");
    EXPECT_EQ(Read(512), H(Header(1, 0x91, 0, 2) + "01 02"));
    EXPECT_EQ(LastSent(), "completion dev 1 flags 0x91 status 0 length 2 (fault urb-short 2)");
    // Over-long: four filler bytes more than the device has, and more than was asked for.
    Arm("urb-long 1 0x81 4");
    EXPECT_EQ(Read(3), H(Header(1, 0x91, 0, 7) + "03 04 05 ee ee ee ee"));
    EXPECT_EQ(Read(512), H(Header(1, 0x91, 0, 1) + "06"));

    // On OUT: short takes part of the data, long claims more was written than was sent.
    Arm("urb-short 1 0x01 3");
    ASSERT_TRUE(Send(*host_, protocol::UrbBulkOut{1, 1, FromHex("a1 a2 a3 a4 a5")}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(1, 0x21, 0, 3)));
    Arm("urb-long 1 0x01 100");
    ASSERT_TRUE(Send(*host_, protocol::UrbBulkOut{1, 1, FromHex("b1")}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(1, 0x21, 0, 101)));
    EXPECT_EQ(Read(512), H(Header(1, 0x91, 0, 4) + "a1 a2 a3 b1"));
    ASSERT_EQ(Bus().Faults("alpha")->transfers.size(), 1u);
    EXPECT_EQ(Bus().Faults("alpha")->transfers[0].endpoint, 0x02);
}

TEST_F(SimUsbFaults, AnAnswerLongerThanAPieceIsSentWholeAndTheStreamStaysInStep) {
    Arm("urb-status 1 0 0");  // use up the configured switch with a harmless one
    Arm("urb-long 1 0x81 200000");
    NothingBefore(*host_, 1);
    NothingBefore(*host_, 1);
    Write("42");
    ASSERT_TRUE(Send(*host_, protocol::UrbBulkIn{1, 1, 512}));
    const auto m = host_->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, protocol::BusDecodeStatus::TooLong);
    EXPECT_EQ(m->bytes.size(), 8u + 200001u) << "the host's stream took the whole message";
    EXPECT_EQ(test_support::Hex(std::span(m->bytes).first(9)), H(Header(1, 0x91, 0, 200001) + "42"));
    NothingBefore(*host_, 1);
}

TEST_F(SimUsbFaults, ASilentTransferIsNeverAnsweredUntilItIsCancelled) {
    Arm("urb-silent 1 0x81");
    Write("77");
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(Send(*host_, protocol::UrbBulkIn{1, 1, 512}));
    ControlIn(*host_, 1, "80 08 00 00 00 00 01 00", 1);  // the configured switch stalls this one
    NothingBefore(*host_, 1);
    const auto note = Journal().WaitFor(sim::OfKind(EntryKind::BusTransfer, "alpha"), from);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->detail,
              "loop (dev 1): fault urb-silent: the transfer on 0x81 is never answered (a cancel still is)");
    EXPECT_EQ(State("loop").loopbackStored, 1u) << "the device never saw the read";
    ASSERT_TRUE(Send(*host_, protocol::UrbCancel{1, 0x81}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(1, 0x91, -2, 0)));
    EXPECT_EQ(Read(512), H(Header(1, 0x91, 0, 1) + "77"));
}

// A held answer: the device takes the transfer at once, and the answer reaches the host only once the host
// has released the device, just before the release is answered.
TEST_F(SimUsbFaults, AHeldAnswerGoesOutJustBeforeTheReleaseIsAnswered) {
    Arm("urb-hold 1 0x01");
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(Send(*host_, protocol::UrbBulkOut{1, 1, FromHex("11 22 33")}));
    NothingBefore(*host_, 1);
    EXPECT_EQ(State("loop").loopbackStored, 3u) << "the device took the data";
    const auto note = Journal().WaitFor(sim::OfKind(EntryKind::BusTransfer, "alpha"), from);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->detail,
              "loop (dev 1): fault urb-hold: the answer waits for the host's release of the device");
    ASSERT_TRUE(host_->Send(protocol::BusReleaseDevice{1}));
    EXPECT_EQ(NextCompletion(*host_), H(Header(1, 0x21, 0, 3)));
    EXPECT_TRUE(Expect<protocol::BusReleaseDeviceResponse>(*host_));
    EXPECT_TRUE(Expect<protocol::BusDeviceReleased>(*host_));
}

TEST_F(SimUsbFaults, TheSwitchesAreSetAndShownByCommand) {
    const auto ok = sim::RunCommand(Sim(), "busfault alpha urb-short 1 0x81 16");
    ASSERT_FALSE(ok.lines.empty());
    EXPECT_EQ(ok.lines[0], "ok busfault alpha urb-status 1 0x00 -304 urb-short 1 0x81 16");
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"busfault alpha urb-status 1 0x81",
         "error: urb-status takes DEV EP STATUS (EP: 0 control, 1 to 15 OUT, "
         "0x81 to 0x8f IN)"},
        {"busfault alpha urb-status 1 0x81 40000", "error: urb-status needs a status of -32768 to 32767"},
        {"busfault alpha urb-short 64 0x81 1",
         "error: urb-short takes DEV EP BYTES (EP: 0 control, 1 to 15 OUT, "
         "0x81 to 0x8f IN)"},
        {"busfault alpha urb-long 1 0x80 1",
         "error: urb-long takes DEV EP EXTRA (EP: 0 control, 1 to 15 OUT, "
         "0x81 to 0x8f IN)"},
        {"busfault alpha urb-long 1 0x81 0", "error: urb-long needs 1 to 1048576 extra bytes"},
        {"busfault alpha urb-silent 1 0x81 5",
         "error: urb-silent takes DEV EP (EP: 0 control, 1 to 15 OUT, "
         "0x81 to 0x8f IN)"},
        {"busfault alpha urb-hold 1 0x01 5",
         "error: urb-hold takes DEV EP (EP: 0 control, 1 to 15 OUT, "
         "0x81 to 0x8f IN)"},
    };
    for (const auto& c : cases) {
        const auto outcome = sim::RunCommand(Sim(), c.line);
        ASSERT_FALSE(outcome.lines.empty());
        EXPECT_EQ(outcome.lines[0], c.error) << c.line;
    }
    EXPECT_EQ(Bus().Faults("alpha")->transfers.size(), 2u) << "a refused switch changes nothing";
    EXPECT_EQ(sim::RunCommand(Sim(), "busfault alpha none").lines[0], "ok busfault alpha none");
}

}  // namespace
