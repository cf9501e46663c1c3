// The fault switches of the simulated servers' answers: silence, a late answer on the runtime clock, a wrong
// length, and a configured configd type other than 1.

#include <gtest/gtest.h>

#include <algorithm>

#include "clocked_sim_fixture.h"
#include "host_socket.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"

namespace {

using sim::EntryKind;
using sim_test::HostSocket;

// Three servers: the tests expect a probe from adapter 0 to draw answers from alpha and beta only,
// and a probe from adapter 1 to draw gamma's answer, which carries configd_type 2.
constexpr const char* kConfig = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11

# an older kind of server, which the host software does not take
[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
configd_type = 2
)";

class SimFaults : public sim_test::ClockedSimFixture {
  protected:
    const char* ServersConfig() const override { return kConfig; }

    // Starts from the server's current faults, so a switch changes only its own field and switches
    // set earlier stay in force; an ASSERT here fails the test but returns only from this helper.
    void SetFault(const char* server, const char* text) {
        sim::ReplyFaults f = *Sim().Faults(server);
        std::string error;
        ASSERT_TRUE(sim::ApplyFault(text, f, error)) << error;
        ASSERT_TRUE(Sim().SetFaults(server, f, error)) << error;
    }

    // Broadcasts the probe of sandbox adapter i to the discovery port; false when the send fails
    // or when broadcasts are not allowed.
    bool SendProbe(int i) {
        return host_[i]->SendTo("255.255.255.255", protocol::kDiscoveryPort, sim_test::ProbeFrom(i));
    }

    // The unfaulted answer of a server, as a reference for the faulted one.
    std::vector<std::uint8_t> ReplyOf(const char* server) {
        // Encodes the record that MakeRecord builds from the server's configuration entry, giving
        // the bytes an unfaulted server is expected to send.
        const auto r =
            protocol::EncodeReply(sim::MakeRecord(*Sim().Config().Find(server), protocol::kReplyTag));
        return {r.begin(), r.end()};
    }
};

TEST_F(SimFaults, SilentServerWithholdsItsAnswerUntilTheFaultIsCleared) {
    SetFault("alpha", "silent");
    // The journal queries below start at this seq, so entries from the fixture's start-up or
    // earlier steps are not counted.
    const std::uint64_t from = Journal().NextSeq();
    ASSERT_TRUE(SendProbe(0));
    // With alpha silent, the first answer can only come from beta.
    auto got = host_[0]->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(sim::FormatIpv4(got->from.address), "10.77.0.11");
    EXPECT_TRUE(Settle(0).empty()) << "alpha must not answer";
    // The withheld answer is journaled exactly once, and no send for alpha appears after it.
    EXPECT_EQ(Journal().Matching(sim::OfKind(EntryKind::ReplyWithheld, "alpha"), from).size(), 1u);
    EXPECT_TRUE(Journal().Matching(sim::OfKind(EntryKind::ReplySent, "alpha"), from).empty());

    // "none" resets every switch, so both servers must answer the next probe.
    SetFault("alpha", "none");
    ASSERT_TRUE(SendProbe(0));
    std::vector<std::string> sources;
    for (int n = 0; n < 2; ++n) {
        got = host_[0]->Receive();
        ASSERT_TRUE(got);
        sources.push_back(sim::FormatIpv4(got->from.address));
    }
    // The two answers may arrive in either order, so the sources are sorted before they are
    // compared.
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"10.77.0.10", "10.77.0.11"}));
}

TEST_F(SimFaults, LateAnswerWaitsOnTheRuntimeClockWithoutHoldingBackTheOthers) {
    SetFault("alpha", "late 500");
    const std::uint64_t from = Journal().NextSeq();
    // Read before the probe while the clock stands still, so this is both the time beta answers
    // and the time from which alpha's 500 ms delay counts.
    const std::uint64_t probed_at = runtime::NowMs();
    ASSERT_TRUE(SendProbe(0));
    // beta answers while the clock stands still
    auto got = host_[0]->Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(sim::FormatIpv4(got->from.address), "10.77.0.11");
    ASSERT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::ReplyDelayed, "alpha"), from));
    // The journal notes beta's send only once it returned; let that happen before the clock moves.
    ASSERT_TRUE(Journal().WaitFor(sim::OfKind(EntryKind::ReplySent, "beta"), from));

    // 499 of the 500 ms: alpha is not yet due.
    clock_->Advance(499);
    EXPECT_TRUE(Settle(0).empty());
    // The loop reads the clock to compute its wait and then waits, so an advance that falls in between
    // lengthens that one wait; enough further advances end it whatever the interleaving.
    clock_->Advance(1);
    std::optional<sim_test::Datagram> late;
    // At most 20 receives: the first waits 2 s of wall time and each later one 200 ms, and each
    // miss moves the runtime clock another 100 ms, up to 1900 ms past the due time.
    for (int i = 0; i < 20 && !late; ++i) {
        late = host_[0]->Receive(i == 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(200));
        if (!late) {
            clock_->Advance(100);
        }
    }
    ASSERT_TRUE(late);
    EXPECT_EQ(sim::FormatIpv4(late->from.address), "10.77.0.10");
    EXPECT_EQ(late->bytes, ReplyOf("alpha")) << "the late answer is the whole record";
    // The journal notes a send once it returned, which may be after the datagram arrived.
    const auto sent = Journal().WaitFor(sim::OfKind(EntryKind::ReplySent, "alpha"), from);
    ASSERT_TRUE(sent);
    // The entry time is on the runtime clock; the extra advances above can put it past probed_at +
    // 500, but never short of it.
    EXPECT_GE(sent->timeMs, probed_at + 500) << "never before its delay has passed on the runtime clock";
    const auto beta = Journal().Matching(sim::OfKind(EntryKind::ReplySent, "beta"), from);
    ASSERT_EQ(beta.size(), 1u);
    // Beta answered before any advance, so its send carries the probe time exactly.
    EXPECT_EQ(beta[0].timeMs, probed_at);
}

TEST_F(SimFaults, WrongLengthAnswerIsTheRecordCutOrPadded) {
    // The reference record from which each wanted answer is derived.
    const std::vector<std::uint8_t> whole = ReplyOf("alpha");
    for (const std::size_t length :
         {std::size_t{172}, std::size_t{174}, std::size_t{200}, std::size_t{13}, std::size_t{0}}) {
        SCOPED_TRACE(length);
        // Each pass replaces only the length switch left by the pass before, since SetFault starts
        // from the current faults.
        SetFault("alpha", ("length " + std::to_string(length)).c_str());
        ASSERT_TRUE(SendProbe(0));
        std::vector<sim_test::Datagram> got;
        for (int n = 0; n < 2; ++n) {
            auto d = host_[0]->Receive();
            ASSERT_TRUE(d);
            got.push_back(std::move(*d));
        }
        EXPECT_TRUE(Settle(0).empty());
        // Arrival order is not fixed, so the two answers are found by their source address.
        const auto alpha = std::find_if(got.begin(), got.end(), [](const auto& d) {
            return sim::FormatIpv4(d.from.address) == "10.77.0.10";
        });
        const auto beta = std::find_if(got.begin(), got.end(), [](const auto& d) {
            return sim::FormatIpv4(d.from.address) == "10.77.0.11";
        });
        ASSERT_NE(alpha, got.end());
        ASSERT_NE(beta, got.end());
        std::vector<std::uint8_t> want = whole;
        // resize cuts the record to a shorter length or pads it with zero bytes to a longer one;
        // for 0 the wanted answer is an empty datagram.
        want.resize(length, 0);
        EXPECT_EQ(alpha->bytes, want) << test_support::Hex(alpha->bytes);
        EXPECT_EQ(beta->bytes.size(), protocol::kReplySize) << "beta keeps its length";
    }
}

TEST_F(SimFaults, ConfiguredConfigdTypeTravelsInTheReply) {
    // A probe from adapter 1, which gamma answers.
    ASSERT_TRUE(SendProbe(1));
    const auto got = host_[1]->Receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->bytes.size(), protocol::kReplySize);
    EXPECT_EQ(protocol::ClassifyDatagram(got->bytes), protocol::DatagramKind::Reply);
    // A span of fixed extent must be given a count equal to kReplySize, and the assertion above
    // has checked that the datagram has that size.
    const auto r =
        protocol::DecodeReply(std::span<const std::uint8_t, protocol::kReplySize>(got->bytes.data(), 173));
    // The 2 from gamma's configd_type line arrives unchanged in the decoded reply.
    EXPECT_EQ(r.configdType, 2);
}

TEST(SimFaultSwitches, ParseAndCombine) {
    struct Case {
        const char* text;
        bool ok;
        sim::ReplyFaults after;  // applied onto {silent: false, delay 0, length 10}
    };
    // Every case starts from the same faults, so each case is judged on its own and not on what
    // earlier cases left behind.
    const sim::ReplyFaults start{false, 0, 10};
    // Worked example: "late 250" applied to {false, 0, 10} changes only the delay, giving {false,
    // 250, 10}. "none" yields a default ReplyFaults from any start, and a refused text must leave
    // f exactly as it was.
    const Case cases[] = {
        {"silent", true, {true, 0, 10}},
        {"late 250", true, {false, 250, 10}},
        {"length 0", true, {false, 0, 0}},
        {"length 4096", true, {false, 0, 4096}},
        {"none", true, {}},
        {"length 4097", false, start},
        {"late", false, start},
        {"late -1", false, start},
        {"late 600001", false, start},
        {"silent 3", false, start},
        {"loud", false, start},
        {"", false, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sim::ReplyFaults f = start;
        std::string error;
        EXPECT_EQ(sim::ApplyFault(c.text, f, error), c.ok);
        EXPECT_EQ(f, c.after);
        // Success and an empty error go together: an accepted text leaves error empty, and a
        // refused one must set a message.
        EXPECT_EQ(error.empty(), c.ok);
    }
}

}  // namespace
