// Claims, releases, locks and unlocks at a simulated server: the answer each one gets, the notices every
// connected host hears, what a lock keeps from other hosts and when it runs out (on the virtual clock).

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "runtime/clock.h"
#include "server_sections.h"

namespace {

using sim::EntryKind;
using sim_test::BusHost;
using test_support::FromHex;
using test_support::Hex;

const std::string kServers =
    sim_test::AlphaServer() +
    sim_test::Device("printer", "alpha", 1, {"vid = 7a11", "pid = 0001", "class = 7"}) +
    // a server that serves its disks itself
    sim_test::KeyedServer("beta", "10.77.0.11", "02:5a:00:77:00:11", {"storage_mode = 0"}) +
    sim_test::Device("disk", "beta", 4, {sim_test::kDisk}) +
    sim_test::Device("camera", "beta", 6, {"vid = 7a11", "pid = 0043", "class = 6"});

// Fixed bytes in hex followed by a host name.
std::string Named(const char* hex, const std::string& name) {
    auto bytes = FromHex(hex);
    for (const char c : name) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return Hex(bytes);
}

class SimBusClaims : public sim_test::VirtualClockBusFixture {
  protected:
    std::string ServersConfig() const override { return kServers; }

    // Two hosts on server alpha, past their greetings.
    void TwoHosts() {
        a_ = Connect("mac-a");
        b_ = Connect("mac-b");
        ASSERT_TRUE(a_->Next());
        ASSERT_TRUE(b_->Next());
    }

    std::unique_ptr<BusHost> a_;
    std::unique_ptr<BusHost> b_;
};

TEST_F(SimBusClaims, AClaimIsAnsweredAndEveryHostHearsWhoHoldsTheDevice) {
    TwoHosts();
    ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "06 01 01");
    // 09, dev 1, LE32 name length, lock type 0, counter 0, the claiming host's name
    const std::string claimed = Named("09 01 05 00 00 00 00 00", "mac-a");
    EXPECT_EQ(Hex(NextBytes(*a_)), claimed);
    EXPECT_EQ(Hex(NextBytes(*b_)), claimed);
    const auto devices = Bus().Devices("alpha");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].holderName, "mac-a");

    // The holder's claim again: answered, nobody told anything new.
    ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "06 01 01");
    // A device number with no device behind it; the answer is also what b hears next.
    ASSERT_TRUE(b_->Send(protocol::BusClaimDevice{9}));
    EXPECT_EQ(Hex(NextBytes(*b_)), "06 09 03");
}

TEST_F(SimBusClaims, AReleaseIsAnsweredAndOnlyTheHoldersFreesTheDevice) {
    TwoHosts();
    ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
    ASSERT_EQ(Hex(NextBytes(*a_)), "06 01 01");
    ASSERT_TRUE(a_->Next());
    ASSERT_TRUE(b_->Next());

    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(b_->Send(protocol::BusReleaseDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*b_)), "07 01");
    const auto ignored = Journal().WaitFor(sim::OfKind(EntryKind::BusIgnored, "alpha"), from);
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->host, "mac-b");
    EXPECT_EQ(Bus().Devices("alpha")[0].holderName, "mac-a");

    ASSERT_TRUE(a_->Send(protocol::BusReleaseDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "07 01");
    EXPECT_EQ(Hex(NextBytes(*a_)), "0a 01");
    // b's next is the released notice: nothing came to it from b's own release or a's answer.
    EXPECT_EQ(Hex(NextBytes(*b_)), "0a 01");
    EXPECT_EQ(Bus().Devices("alpha")[0].holder, 0u);
}

TEST_F(SimBusClaims, LocksKeepOtherHostsOutUntilUnlockedOrRunOut) {
    TwoHosts();
    ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
    ASSERT_EQ(Hex(NextBytes(*a_)), "06 01 01");
    ASSERT_TRUE(a_->Next());
    ASSERT_TRUE(b_->Next());

    ASSERT_TRUE(a_->Send(protocol::BusLockDevice{1, 60, 2}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "11 01 01");
    EXPECT_EQ(Hex(NextBytes(*a_)), "13 01 02 01");
    EXPECT_EQ(Hex(NextBytes(*b_)), "13 01 02 01");

    // Others can neither take nor lock it.
    ASSERT_TRUE(b_->Send(protocol::BusClaimDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*b_)), "06 01 02");
    ASSERT_TRUE(b_->Send(protocol::BusLockDevice{1, 60, 2}));
    EXPECT_EQ(Hex(NextBytes(*b_)), "11 01 00");

    // A second lock of another type, without time limit; the status shows the higher type and two locks.
    ASSERT_TRUE(a_->Send(protocol::BusLockDevice{1, 0, 1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "11 01 01");
    EXPECT_EQ(Hex(NextBytes(*a_)), "13 01 02 02");
    EXPECT_EQ(Hex(NextBytes(*b_)), "13 01 02 02");
    ASSERT_TRUE(a_->Send(protocol::BusUnlockDevice{1, 0, 1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "12 01 01");
    EXPECT_EQ(Hex(NextBytes(*a_)), "13 01 02 01");
    EXPECT_EQ(Hex(NextBytes(*b_)), "13 01 02 01");
    ASSERT_TRUE(a_->Send(protocol::BusUnlockDevice{1, 0, 1}));
    EXPECT_EQ(Hex(NextBytes(*a_)), "12 01 00");

    // The 60 s lock runs out on the clock, and every host hears it.
    clock_->Advance(60000);
    EXPECT_EQ(Hex(NextBytes(*a_)), "13 01 00 00");
    EXPECT_EQ(Hex(NextBytes(*b_)), "13 01 00 00");

    // Unlocked, the device goes to the next host that claims it; the former holder hears it go.
    ASSERT_TRUE(b_->Send(protocol::BusClaimDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*b_)), "06 01 01");
    const std::string claimed = Named("09 01 05 00 00 00 00 00", "mac-b");
    EXPECT_EQ(Hex(NextBytes(*a_)), "0a 01");
    EXPECT_EQ(Hex(NextBytes(*a_)), claimed);
    EXPECT_EQ(Hex(NextBytes(*b_)), "0a 01");
    EXPECT_EQ(Hex(NextBytes(*b_)), claimed);
}

TEST_F(SimBusClaims, AHostThatGoesAwayLeavesItsDevicesFree) {
    TwoHosts();
    ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
    ASSERT_TRUE(a_->Send(protocol::BusLockDevice{1, 3600, 2}));
    ASSERT_TRUE(b_->Next());  // claimed
    ASSERT_TRUE(b_->Next());  // lock status
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(a_->Next());  // read, so that its close is not a reset
    }
    const std::uint64_t from = Journal().NextSeq();
    a_->Close();
    EXPECT_EQ(Hex(NextBytes(*b_)), "0a 01");
    const auto closed = Journal().WaitFor(sim::OfKind(EntryKind::BusClosed, "alpha"), from);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->host, "mac-a");
    EXPECT_EQ(closed->detail, "closed by the host");
    const auto devices = Bus().Devices("alpha");
    EXPECT_EQ(devices[0].holder, 0u);
    EXPECT_EQ(devices[0].lockCounter, 0);
}

TEST_F(SimBusClaims, DisksOfAServerThatServesThemItselfCannotBeClaimed) {
    auto host = Connect("mac-a", "10.77.0.11");
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Send(protocol::BusClaimDevice{4}));
    EXPECT_EQ(Hex(NextBytes(*host)), "06 04 e2");  // 226
    ASSERT_TRUE(host->Send(protocol::BusClaimDevice{6}));
    EXPECT_EQ(Hex(NextBytes(*host)), "06 06 01");
}

TEST_F(SimBusClaims, TheAlternativeAnswerOpsOnAFaultSwitch) {
    std::string error;
    sim::BusFaults f;
    ASSERT_TRUE(sim::ApplyBusFault("alt-ops", f, error)) << error;
    ASSERT_TRUE(Bus().SetFaults("alpha", f, error)) << error;
    auto host = Connect("mac-a");
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Send(protocol::BusClaimDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*host)), "08 01 01");
    ASSERT_TRUE(host->Next());
    ASSERT_TRUE(host->Send(protocol::BusReleaseDevice{1}));
    EXPECT_EQ(Hex(NextBytes(*host)), "0c 01");
}

}  // namespace
