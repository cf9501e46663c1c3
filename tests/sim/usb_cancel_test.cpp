// Cancels of transfers: a waiting transfer is answered once, as cancelled, and never again; a cancel with
// nothing waiting is not answered at all.

#include <gtest/gtest.h>

#include "server_sections.h"
#include "usb_fixture.h"

namespace {

using sim::EntryKind;
using sim_test::H;

const std::string kServers =
    sim_test::AlphaServer() + sim_test::Device("loop", "alpha", 1, {sim_test::kLoopback}) +
    sim_test::Device("keys", "alpha", 2, {"vid = 7a11", "pid = 0301", "class = 3", "function = interrupt"});

class SimUsbCancel : public sim_test::UsbFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }
};

TEST_F(SimUsbCancel, AWaitingTransferIsAnsweredOnceAsCancelledAndNeverAgain) {
    auto host = Holder(1);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{1, 1, 512}));
    NothingBefore(*host, 1);
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(Send(*host, protocol::UrbCancel{1, 0x81}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x91, -2, 0)));
    const auto note = Journal().WaitFor(sim::OfKind(EntryKind::BusTransfer, "alpha"), from);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->detail, "loop (dev 1): cancel 0x81: the waiting transfer is answered cancelled");

    // Data that comes now is not sent for the cancelled read: only the write is answered.
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{1, 1, test_support::FromHex("5a 5b")}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x21, 0, 2)));
    NothingBefore(*host, 1);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{1, 1, 512}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x91, 0, 2) + "5a 5b"));
}

TEST_F(SimUsbCancel, ACancelWithNothingWaitingIsNotAnswered) {
    auto host = Holder(1);
    ASSERT_TRUE(Send(*host, protocol::UrbBulkOut{1, 1, test_support::FromHex("01")}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x21, 0, 1)));
    ASSERT_TRUE(Send(*host, protocol::UrbBulkIn{1, 1, 512}));
    EXPECT_EQ(NextCompletion(*host), H(Header(1, 0x91, 0, 1) + "01"));
    // The read was answered before the cancel came: nothing more is sent for it.
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(Send(*host, protocol::UrbCancel{1, 0x81}));
    ASSERT_TRUE(Send(*host, protocol::UrbCancel{1, 0x01}));
    NothingBefore(*host, 1);
    const auto notes = Journal().Matching(sim::OfKind(EntryKind::BusTransfer, "alpha"), from);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].detail,
              "loop (dev 1): cancel 0x81: no transfer waits there (answered already): nothing is sent");
}

TEST_F(SimUsbCancel, ACancelEndsOnlyTheTransferOfItsEndpoint) {
    auto loop = Holder(1);
    auto keys = Holder(2, "mac-b");
    ASSERT_TRUE(Send(*keys, protocol::UrbInterrupt{2, 0x81, 8}));
    ASSERT_TRUE(Send(*loop, protocol::UrbBulkIn{1, 1, 512}));
    NothingBefore(*keys, 2);
    ASSERT_TRUE(Send(*keys, protocol::UrbCancel{2, 0x81}));
    EXPECT_EQ(NextCompletion(*keys), H(Header(2, 0x91, -2, 0)));
    EXPECT_EQ(State("keys").outstanding, 0u);
    EXPECT_EQ(State("loop").outstanding, 1u) << "another device's transfer waits on";
    // A report now waits for the next transfer instead of answering the cancelled one.
    std::string error;
    ASSERT_TRUE(Bus().QueueReport("alpha", "keys", test_support::FromHex("04"), error)) << error;
    NothingBefore(*keys, 2);
    EXPECT_EQ(State("keys").reportsQueued, 1u);
}

}  // namespace
