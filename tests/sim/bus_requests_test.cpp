// Requests to use a device, relayed by a simulated server between the asker and the holder, and the device
// master of servers that have the capability.

#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "server_sections.h"

namespace {

using sim::EntryKind;
using sim_test::BusHost;
using test_support::FromHex;
using test_support::Hex;

const std::string kServers =
    sim_test::AlphaServer({"device_master = on"}) +
    sim_test::Device("printer", "alpha", 1, {"vid = 7a11", "pid = 0001", "class = 7"}) +
    sim_test::KeyedServer("beta", "10.77.0.11", "02:5a:00:77:00:11") +
    sim_test::Device("printer2", "beta", 1, {"vid = 7a11", "pid = 0001", "class = 7"});

// The hosts all sit at 10.77.0.1; its address as messages carry it.
constexpr std::uint32_t kHostAddress = 10u | (77u << 8) | (0u << 16) | (1u << 24);

// Appends the raw characters of `name` to the hex bytes and prints the result again through Hex.
// For example, Named("05 00 00 00", "mac-b") adds the five bytes of "mac-b" after the length 5.
std::string Named(const std::string& hex, const std::string& name) {
    auto bytes = FromHex(hex);
    for (const char c : name) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return Hex(bytes);
}

// Hex as test_support::Hex prints it (16 bytes a line).
std::string Shown(const std::string& hex) {
    // The round trip yields Hex's own spacing and 16-byte line breaks, so the expected text
    // matches what NextBytes prints.
    return Hex(FromHex(hex));
}

// Each zero byte carries its own leading space so it can follow a string ending in a byte;
// Zeros(16) adds sixteen bytes.
std::string Zeros(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += " 00";
    }
    return out;
}

class SimBusRequests : public sim_test::BusFixture {
  protected:
    // Servers start only when the sandbox check has not skipped the test.
    void SetUp() override {
        BusFixture::SetUp();
        if (!IsSkipped()) {
            Serve(kServers);
        }
    }

    // Host a holds the device on the server at `ip`; b is connected too; both past every notice so far.
    void AHoldsIt(const std::string& ip = "10.77.0.10") {
        // The first Next on each host takes the message every host gets once connected, so the
        // messages that follow are the claim's.
        a_ = Connect("mac-a", ip);
        b_ = Connect("mac-b", ip);
        ASSERT_TRUE(a_->Next());
        ASSERT_TRUE(b_->Next());
        // a claims device 1; after a's answer, both hosts take the notice of the claim, so each
        // test starts with nothing pending.
        ASSERT_TRUE(a_->Send(protocol::BusClaimDevice{1}));
        ASSERT_EQ(Hex(NextBytes(*a_)), "06 01 01");
        ASSERT_TRUE(a_->Next());
        ASSERT_TRUE(b_->Next());
    }

    // b's next message is the answer to a claim of nothing: nothing else came to b before it.
    void NothingMoreFor(BusHost& host) {
        // No server has a device 9, so this answer arrives only after anything already queued. If
        // something else came first, NextBytes returns that instead and the comparison fails.
        ASSERT_TRUE(host.Send(protocol::BusClaimDevice{9}));
        EXPECT_EQ(Hex(NextBytes(host)), "06 09 03");
    }

    std::string LastIgnored(std::uint64_t from) {
        // Looks only at entries from `from` on, so an earlier ignored request cannot pass the
        // check; "(none)" keeps a failure readable.
        const auto e = Journal().WaitFor(sim::OfKind(EntryKind::BusIgnored), from);
        return e ? e->detail : "(none)";
    }

    std::unique_ptr<BusHost> a_;
    std::unique_ptr<BusHost> b_;
};

TEST_F(SimBusRequests, ARequestReachesTheHolderAndItsRefusalTheAsker) {
    AHoldsIt();
    // 14, command, dev, the asker's address 10.77.0.1, LE32 name length, the asker's name
    ASSERT_TRUE(b_->Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST, 1, 0}));
    EXPECT_EQ(Hex(NextBytes(*a_)), Named("14 01 01 0a 4d 00 01 05 00 00 00", "mac-b"));
    ASSERT_TRUE(b_->Send(protocol::BusRequestToUse{protocol::REQUEST_CANCEL, 1, 0}));
    EXPECT_EQ(Hex(NextBytes(*a_)), Named("14 03 01 0a 4d 00 01 05 00 00 00", "mac-b"));
    // The refusal names the asker by its address, so the server can relay it to b.
    ASSERT_TRUE(a_->Send(protocol::BusRequestToUse{protocol::REQUEST_REJECT, 1, kHostAddress}));
    EXPECT_EQ(Hex(NextBytes(*b_)), Named("14 02 01 0a 4d 00 01 05 00 00 00", "mac-a"));
    NothingMoreFor(*a_);
    NothingMoreFor(*b_);
}

TEST_F(SimBusRequests, RequestsWithNobodyToTellAreDropped) {
    AHoldsIt();
    struct Case {
        BusHost* sender;
        protocol::BusRequestToUse request;
        const char* why;
    };
    const Case cases[] = {
        {a_.get(), {protocol::REQUEST_REQUEST, 1, 0}, "a request from the device's own holder"},
        {b_.get(),
         {protocol::REQUEST_REJECT, 1, kHostAddress},
         "a refusal from a host that does not hold the device"},
        {a_.get(),
         {protocol::REQUEST_REJECT, 1, 10u | (77u << 8) | (99u << 24)},
         "a refusal for 10.77.0.99, where no host is connected"},
        {b_.get(), {protocol::REQUEST_REQUEST, 7, 0}, "request for a device that is not plugged"},
        {b_.get(), {9, 1, 0}, "unknown request command 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Taken before each send, so each case checks its own journal entry only.
        const std::uint64_t from = Journal().NextSeq();
        ASSERT_TRUE(c.sender->Send(c.request));
        EXPECT_EQ(LastIgnored(from), c.why);
    }
    NothingMoreFor(*a_);
    NothingMoreFor(*b_);
}

TEST_F(SimBusRequests, ExtendedRequestsNeedTheDeviceMasterCapability) {
    struct Case {
        const char* ip;
        bool relayed;
    };
    // One body for both servers; each pass connects new hosts, replacing a_ and b_.
    for (const Case& c : {Case{"10.77.0.10", true}, Case{"10.77.0.11", false}}) {
        SCOPED_TRACE(c.ip);
        AHoldsIt(c.ip);
        const std::uint64_t from = Journal().NextSeq();
        ASSERT_TRUE(b_->Send(protocol::BusRequestToUse{protocol::REQUEST_REQUEST_EXT, 1, 0}));
        if (c.relayed) {
            EXPECT_EQ(Hex(NextBytes(*a_)), Named("14 04 01 0a 4d 00 01 05 00 00 00", "mac-b"));
        } else {
            EXPECT_EQ(LastIgnored(from), "request command 4 needs the device-master capability");
        }
        NothingMoreFor(*a_);
    }
}

TEST_F(SimBusRequests, ADeviceMasterHoldsTheDeviceAndEveryHostIsTold) {
    auto a = Connect("mac-a");
    auto b = Connect("mac-b");
    ASSERT_TRUE(a->Next());
    ASSERT_TRUE(b->Next());
    // Setting the master gives a four messages in order: the answer, the claim notice, then two
    // more. b gets only the claim notice and the master notice.
    ASSERT_TRUE(a->Send(protocol::BusSetDeviceMaster{1, 30}));
    EXPECT_EQ(Hex(NextBytes(*a)), Shown("15 01 01" + Zeros(16)));
    const std::string claimed = Named("09 01 05 00 00 00 00 00", "mac-a");
    EXPECT_EQ(Hex(NextBytes(*a)), claimed);
    EXPECT_EQ(Hex(NextBytes(*a)), Shown("16 01" + Zeros(16)));
    const std::string master = Named("17 01 05 00 00 00" + Zeros(16), "mac-a");
    EXPECT_EQ(Hex(NextBytes(*a)), master);
    EXPECT_EQ(Hex(NextBytes(*b)), claimed);
    EXPECT_EQ(Hex(NextBytes(*b)), master);
    // The device's master is the host that holds it.
    EXPECT_EQ(Bus().Devices("alpha")[0].master, Bus().Devices("alpha")[0].holder);

    // Released, the device has no master any more.
    ASSERT_TRUE(a->Send(protocol::BusReleaseDevice{1}));
    // Releasing tells the other hosts of the release and that the master is cleared.
    EXPECT_EQ(Hex(NextBytes(*b)), "0a 01");
    EXPECT_EQ(Hex(NextBytes(*b)), Shown("17 01 00 00 00 00" + Zeros(16)));

    // Without the capability the server refuses.
    auto c = Connect("mac-c", "10.77.0.11");
    ASSERT_TRUE(c->Next());
    ASSERT_TRUE(c->Send(protocol::BusSetDeviceMaster{1, 30}));
    EXPECT_EQ(Hex(NextBytes(*c)), Shown("15 01 00" + Zeros(16)));
    NothingMoreFor(*c);
}

}  // namespace
