// The fault switches of the simulated servers' bus connections (an unknown op, a device number above 63,
// over-long names, a connection dropped mid-message), malformed messages from hosts, hosts that go away in
// the middle of a message, keep-alives, and the commands that drive all this.

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "runtime/clock.h"
#include "server_sections.h"
#include "sim/commands.h"

namespace {

using protocol::BusDecodeStatus;
using sim::EntryKind;
using sim_test::BusHost;
using test_support::FromHex;
using test_support::Hex;

// Server alpha carries one printer, numbered 1, whose function is left at none. Every test here
// connects its hosts to it.
const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::Device("printer", "alpha", 1,
                     {"vid = 7a11", "pid = 0001", "class = 7", "product = Line Printer 1"});

// The virtual-clock fixture starts the servers on clock_, so keep-alive times follow
// clock_->Advance instead of wall time.
class SimBusFaults : public sim_test::VirtualClockBusFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    // Command runs one command line on the simulator and requires exactly one output line equal to
    // said. An ASSERT failure here returns only from this helper.
    void Command(const std::string& line, const std::string& said) {
        const auto out = sim::RunCommand(Sim(), line);
        ASSERT_EQ(out.lines.size(), 1u) << line;
        EXPECT_EQ(out.lines[0], said);
    }

    // The host's next message is the answer to a claim of nothing: the stream is in step.
    void InStep(BusHost& host) {
        // There is no device 9, so the claim gets this fixed three-byte answer. If any earlier
        // message had been left unread or read only in part, these bytes would not come next.
        ASSERT_TRUE(host.Send(protocol::BusClaimDevice{9}));
        EXPECT_EQ(Hex(NextBytes(host)), "06 09 03");
    }
};

// With either fault set, the server sends one extra message before the attach. The host must
// decode it with the given status and its whole size, then still find the real attach for device
// 1.
TEST_F(SimBusFaults, AGreetingThatBeginsWithWhatAHostMustSkip) {
    struct Case {
        const char* fault;
        BusDecodeStatus status;
        std::size_t size;  // of the message to skip
    };
    const Case cases[] = {
        {"unknown-op 0x7e", BusDecodeStatus::UnknownOp, 1},
        // a copy of the printer's attach (23 fixed, 32 of configuration, four texts, the extra word)
        {"high-devno 70", BusDecodeStatus::BadDevice, 23 + 32 + 16 + 14 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The command's answer echoes it. "busfault alpha none" at the end of each case clears the
        // fault so the next case starts clean.
        Command(std::string("busfault alpha ") + c.fault, std::string("ok busfault alpha ") + c.fault);
        auto host = Connect("mac-a");
        const auto skipped = host->Next();
        ASSERT_TRUE(skipped);
        EXPECT_EQ(skipped->status, c.status);
        EXPECT_EQ(skipped->bytes.size(), c.size);
        // Expect stores the raw message in keep while returning the decoded attach.
        BusHost::Message keep;
        const auto attach = Expect<protocol::BusDeviceAttached>(*host, keep);
        ASSERT_TRUE(attach);
        EXPECT_EQ(attach->devNO, 1);
        InStep(*host);
        Command("busfault alpha none", "ok busfault alpha none");
    }
}

// With long-names 100, names go out announced at 100 bytes. The claimed notice to b is 8 + 100
// bytes, but the decoder keeps only kClaimerNameKept of them: the five of "mac-a", then '#'
// padding up to that bound.
TEST_F(SimBusFaults, OverLongNamesAreSentWholeAndTheHostKeepsItsBound) {
    Command("busfault alpha long-names 100", "ok busfault alpha long-names 100");
    auto a = Connect("mac-a");
    auto b = Connect("mac-b");
    // Each host's first Next reads the printer's attach.
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(b->Next());
    ASSERT_TRUE(a->Send(protocol::BusClaimDevice{1}));
    BusHost::Message keep;
    const auto claimed = Expect<protocol::BusDeviceClaimed>(*b, keep);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(keep.bytes.size(), 8u + 100u);
    EXPECT_EQ(claimed->claimer.announced, 100u);
    EXPECT_EQ(claimed->claimer.bytes, "mac-a" + std::string(protocol::kClaimerNameKept - 5, '#'));
    // The request relay names the asker the same way.
    ASSERT_TRUE(b->Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    ASSERT_EQ(Hex(NextBytes(*a)), "06 01 01");
    ASSERT_TRUE(a->Next());  // claimed
    const auto request = Expect<protocol::BusRequestToUseNotice>(*a, keep);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->requesterName.announced, 100u);
    // Both streams end in step, which shows the 100-byte names were read whole.
    InStep(*a);
    InStep(*b);
}

// drop-after 30 makes the server write 30 bytes of its first message after the handshake and then
// close. The host sees no whole message, only 30 partial bytes. 89 is the printer's attach size
// from the greeting test: 23 + 32 + 16 + 14 + 4.
TEST_F(SimBusFaults, AConnectionDroppedInTheMiddleOfAMessage) {
    Command("busfault alpha drop-after 30", "ok busfault alpha drop-after 30");
    // from is taken before connecting, so WaitFor looks only at entries of this connection.
    const std::uint64_t from = Journal().NextSeq();
    auto host = Connect("mac-a");
    EXPECT_FALSE(host->Next());
    EXPECT_TRUE(host->Ended());
    EXPECT_EQ(host->Partial(), 30u);
    const auto sent = Journal().WaitFor(sim::BusMessage(EntryKind::BusSent, "alpha", 0x02), from);
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->detail.find("(fault drop-after: cut after 30 of 89 bytes)"), std::string::npos)
        << sent->detail;
    const auto closed = Journal().WaitFor(sim::OfKind(EntryKind::BusClosed, "alpha"), from);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->detail, "fault drop-after: closed after 30 bytes past the handshake");
}

TEST_F(SimBusFaults, AHostGoneInTheMiddleOfAMessageFreesWhatItHeld) {
    auto a = Connect("mac-a");
    auto b = Connect("mac-b");
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(b->Next());
    ASSERT_TRUE(a->Send(protocol::BusClaimDevice{1}));
    // a reads the answer to its claim and then its claimed notice, and b reads its copy of the
    // notice. Only then is the stream quiet before the partial lock.
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(b->Next());
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(a->SendBytes(FromHex("09 01 10")));  // the first 3 of a lock's 7 bytes
    a->Close();
    // Closing mid-message must still free a's claim: b is told with this two-byte message, and the
    // three partial bytes are never logged as received.
    EXPECT_EQ(Hex(NextBytes(*b)), "0a 01");
    const auto closed = Journal().WaitFor(sim::OfKind(EntryKind::BusClosed, "alpha"), from);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->detail, "closed by the host in the middle of a message");
    EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::BusReceived, "alpha"), from).empty());
}

// Each malformed message is read whole by its known size and logged once as BusBadMessage with its
// bytes. Nothing answers it, and InStep shows the next claim's answer comes next.
TEST_F(SimBusFaults, MalformedHostMessagesAreRefusedWholeAndTheStreamStaysInStep) {
    auto host = Connect("mac-a");
    ASSERT_TRUE(host->Next());
    struct Case {
        const char* bytes;
        const char* detail;
    };
    const Case cases[] = {
        {"33", "refused: unknown op (first byte 0x33)"},
        {"06 46 06", "refused: device number above 63 (first byte 0x06)"},
        {"0c 01 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "refused: bad field (first byte 0x0c)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::uint64_t from = Journal().NextSeq();
        ASSERT_TRUE(host->SendBytes(FromHex(c.bytes)));
        InStep(*host);
        const auto bad = Journal().Matching(sim::OfKind(EntryKind::BusBadMessage, "alpha"), from);
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0].detail, c.detail);
        EXPECT_EQ(Hex(bad[0].bytes), Hex(FromHex(c.bytes)));
    }
    // A transfer kind of unknown size: nothing after it can be read, so the server lets the host go.
    const std::uint64_t from = Journal().NextSeq();
    // A transfer kind whose size cannot be known leaves no way to find where the next message
    // starts, so the server closes the connection instead of guessing.
    ASSERT_TRUE(host->SendBytes(FromHex("81 05 00 00")));
    EXPECT_TRUE(host->WaitClosed());
    const auto closed = Journal().WaitFor(sim::OfKind(EntryKind::BusClosed, "alpha"), from);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->detail, "a transfer message of unknown size: nothing after it can be read");
}

TEST_F(SimBusFaults, KeepAlivesAreCountedWithTheirTimeAndNeverAnswered) {
    auto host = Connect("mac-a");
    ASSERT_TRUE(host->Next());
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(host->Send(protocol::BusKeepAlive{}));
    // Waiting until the first keep-alive is journaled makes sure it is read before the clock
    // moves.
    ASSERT_TRUE(Journal().WaitFor(sim::BusMessage(EntryKind::BusReceived, "alpha", 0x00), from));
    clock_->Advance(5000);
    ASSERT_TRUE(host->Send(protocol::BusKeepAlive{}));
    InStep(*host);  // the claim's answer is next: no answer to the keep-alives
    const auto connections = Bus().Connections("alpha");
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].keepAlives, 2u);
    // The count covers both keep-alives, and the time is the clock reading when the second one
    // arrived, after Advance(5000).
    EXPECT_EQ(connections[0].lastKeepAliveMs, std::optional<std::uint64_t>(5000));
}

TEST_F(SimBusFaults, TransfersAreJournaledAndLeftUnserved) {
    auto host = Connect("mac-a");
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Next());
    const std::uint64_t from = Journal().NextSeq();
    // The printer's function is none, so the bulk-in is journaled as received with its decoded
    // fields, marked ignored and never answered. InStep then confirms no reply came.
    ASSERT_TRUE(host->Send(protocol::UrbMessage{protocol::UrbBulkIn{1, 2, 512}}));
    const auto received = Journal().WaitFor(sim::BusMessage(EntryKind::BusReceived, "alpha", 0x81), from);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->detail, "urb bulk-in dev 1 ep 2 length 512");
    const auto ignored = Journal().WaitFor(sim::OfKind(EntryKind::BusIgnored, "alpha"), from);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->detail, "function 'none' serves no transfers");
    InStep(*host);
}

TEST_F(SimBusFaults, RawBytesAndADropOnCommand) {
    auto host = Connect("mac-a");
    ASSERT_TRUE(host->Next());
    Command("bussend alpha 13 01 02 01", "ok bussend alpha 4 bytes");
    EXPECT_EQ(Hex(NextBytes(*host)), "13 01 02 01");
    // bussend needs whole hex pairs, so the single digit "1" gets the usage text. "silent forever"
    // is refused with the same wording the configuration uses.
    Command("bussend alpha 1", "error: usage: bussend SERVER HEX (hex pairs, spaces allowed)");
    Command("busfault alpha silent forever",
            "error: silent needs a step: answer, challenge, capabilities or attach");
    // busdrop closes every connection of alpha, leaving Connections empty.
    Command("busdrop alpha", "ok busdrop alpha");
    EXPECT_TRUE(host->WaitClosed());
    EXPECT_TRUE(Bus().Connections("alpha").empty());
}

}  // namespace

// fault, busfault and configfault share the same server lookup. bussend, report and scanfeed share
// hex reading: odd digit counts, non-hex letters and signs all give the usage text. Only with
// valid hex does scanfeed go on to check the device and its function.
TEST_F(SimBusFaults, TheFaultAndByteCommandsReadTheirWordsAlike) {
    struct Case {
        const char* line;
        const char* said;
    };
    const Case cases[] = {
        {"fault nobody none", "error: no server 'nobody'"},
        {"busfault nobody none", "error: no server 'nobody'"},
        {"configfault nobody none", "error: no server 'nobody'"},
        {"fault alpha late 250", "ok fault alpha late 250"},
        {"fault alpha none", "ok fault alpha none"},
        {"busfault alpha drop-after 3", "ok busfault alpha drop-after 3"},
        {"busfault alpha none", "ok busfault alpha none"},
        {"configfault alpha refuse", "ok configfault alpha refuse"},
        {"configfault alpha none", "ok configfault alpha none"},
        {"bussend alpha", "error: usage: bussend SERVER HEX (hex pairs, spaces allowed)"},
        {"bussend alpha 1 2 3", "error: usage: bussend SERVER HEX (hex pairs, spaces allowed)"},
        {"bussend alpha 0g", "error: usage: bussend SERVER HEX (hex pairs, spaces allowed)"},
        {"bussend alpha -1", "error: usage: bussend SERVER HEX (hex pairs, spaces allowed)"},
        {"report alpha printer 1", "error: usage: report SERVER DEVICE HEX (hex pairs, spaces allowed)"},
        {"report alpha printer x1", "error: usage: report SERVER DEVICE HEX (hex pairs, spaces allowed)"},
        {"scanfeed alpha printer", "error: usage: scanfeed SERVER DEVICE HEX (hex pairs, spaces allowed)"},
        {"scanfeed alpha printer 5", "error: usage: scanfeed SERVER DEVICE HEX (hex pairs, spaces allowed)"},
        {"scanfeed alpha printer 53 4e", "error: device 'printer' has function none, which is fed no pages"},
        {"scanfeed alpha nobody 53", "error: server 'alpha' has no device 'nobody'"},
    };
    for (const auto& c : cases) {
        Command(c.line, c.said);
    }
}
