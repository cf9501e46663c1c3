// The liveness monitor of each bus, round by round on the clock: a same-subnet server whose probe gets no
// answer goes (a refused probe is an answer), an other-subnet server that stops announcing goes at its fourth
// round, a server added by address is neither probed nor counted, and a monitor never takes over the next bus
// of its address.

#include <arpa/inet.h>

#include <optional>

#include "controller_fixture.h"
#include "iokit/kpi_socket.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/tcp_bus.h"
#include "runtime/trace.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;

Ref<TcpBus> BusAt(const char* ip) {
    return getAndIncRefBusByIP(Ipv4(ip));
}

int RunningMonitors() {
    int n = 0;
    for (const std::string& name : kudsquillon::RunningDriverThreads()) {
        n += name == "moniterServerStatusThread" ? 1 : 0;
    }
    return n;
}

class BusLivenessTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        UseVirtualClock();
    }
    // Moves the clock to the end of monitor round `round` (buses made at time 0) and waits for `seen`.
    bool Round(std::uint64_t round, const std::function<bool()>& seen) {
        return AdvanceTo(Clock(), 10000 * round, seen, 500, 18);
    }
};

TEST_F(BusLivenessTest, AnOtherSubnetBusWithoutAnnouncementsGoesAtItsFourthRound) {
    Load();
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    Ref<TcpBus> bus = BusAt("127.0.1.10");
    runtime::TraceCapture trace;
    for (std::uint64_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(Round(round, [&] { return bus->announceLessCount() == static_cast<int>(round); }));
        EXPECT_FALSE(bus->ending());
    }
    EXPECT_TRUE(Round(4, [&] { return bus->ending(); }));
    EXPECT_TRUE(trace.Contains("moniterServerStatusThread ip=0A01007F end (diff subnet)"));
    bus.reset();
    EXPECT_TRUE(WaitUntil([] { return kudsquillon::BusCount() == 0; }));
}

// A server that accepts the probe is alive, and so is one that refuses it: the host answered, it only has no
// web page. Only a probe that gets no answer at all says the server went away.
TEST_F(BusLivenessTest, ASameSubnetBusStaysWhileItsServerAnswersTheProbeAndGoesWhenItDoesNot) {
    Set("connect_timeout_ms", "2000");
    std::optional<ProbePort> probe(std::in_place, "127.0.0.10", probePort_);
    ASSERT_TRUE(probe->listening());
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    ASSERT_EQ(BusAt("127.0.0.10")->location(), kBusSameSubnet);
    const std::uint64_t serial = BusAt("127.0.0.10")->serial();
    // A round is over when its probe was answered and the probe's socket is closed again; before that the
    // clock must not move, or the probe's connect would time out on it.
    const int idleSockets = iokit::OpenSocketCount();
    ASSERT_TRUE(Round(1, [&] { return probe->Accepted() == 1 && iokit::OpenSocketCount() == idleSockets; }));
    ASSERT_TRUE(Round(2, [&] { return probe->Accepted() == 2 && iokit::OpenSocketCount() == idleSockets; }));
    runtime::TraceCapture trace;
    probe.reset();  // nothing listens: each probe is refused
    ASSERT_TRUE(
        Round(3, [&] { return ConnectRefusals(trace) == 1 && iokit::OpenSocketCount() == idleSockets; }));
    ASSERT_TRUE(
        Round(4, [&] { return ConnectRefusals(trace) == 2 && iokit::OpenSocketCount() == idleSockets; }));
    ASSERT_TRUE(BusAt("127.0.0.10"));
    EXPECT_EQ(BusAt("127.0.0.10")->serial(), serial);
    EXPECT_FALSE(trace.Contains("connect failed end"));
    SilentPort silent("127.0.0.10", probePort_);
    ASSERT_TRUE(silent.silent());
    // The fifth probe waits out its connect time-out.
    EXPECT_TRUE(Round(5, [] { return kudsquillon::BusCount() == 0; }));
    EXPECT_TRUE(trace.Contains("tcpClient: connect timeout."));
    EXPECT_TRUE(trace.Contains("moniterServerStatusThread ip=0A00007F connect failed end (no bus)"));
}

// With a connection, a probe that gets no answer ends the connection and the reader then ends the bus.
TEST_F(BusLivenessTest, AnUnansweredProbeOfAConnectedBusEndsItThroughItsConnection) {
    Set("connect_timeout_ms", "2000");
    TestBusServer server(keys_->material(), {}, "127.0.0.10");
    Set("server_port", std::to_string(server.port()));
    SilentPort silent("127.0.0.10", probePort_);
    ASSERT_TRUE(silent.silent());
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    ASSERT_EQ(BusAt("127.0.0.10")->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    EXPECT_TRUE(Round(1, [] { return !BusAt("127.0.0.10"); }));
    EXPECT_TRUE(server.WaitClosedByHost());
    // The keep-alive thread lets go of the bus at its next step.
    EXPECT_TRUE(AdvanceTo(
        Clock(), Clock().Now() + 100, [] { return kudsquillon::BusCount() == 0; }, 100, 10));
}

TEST_F(BusLivenessTest, ABusAddedByAddressIsNeitherProbedNorCounted) {
    Load();
    BusDetails details;
    details.location = kBusAddedByAddress;
    Ref<TcpBus> near = newBus(Ipv4("127.0.0.20"), htons(20005), "Server", {}, nullptr, 1, 0, details);
    Ref<TcpBus> far = newBus(Ipv4("127.0.1.20"), htons(20005), "Server", {}, nullptr, 1, 0, details);
    // An announced bus on another subnet next to them shows when five rounds have been seen.
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    ASSERT_TRUE(Round(4, [] { return !BusAt("127.0.1.10"); }));
    for (const Ref<TcpBus>& bus : {near, far}) {
        EXPECT_FALSE(bus->ending());
        EXPECT_EQ(bus->location(), kBusAddedByAddress);
        EXPECT_EQ(bus->announceLessCount(), 0);
    }
}

// The monitor of a bus that is ending must not watch the fresh bus of the same server: it would count that
// bus's rounds twice and delete it early.
TEST_F(BusLivenessTest, AMonitorNeverTakesOverTheNextBusOfItsAddress) {
    Load();
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    Ref<TcpBus> old = BusAt("127.0.1.10");
    deleteBus(old.get());  // ending, but still alive while this test holds it
    Announce("127.0.1.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.1.10")); }));
    ASSERT_TRUE(WaitUntil([] { return RunningMonitors() == 2; }));
    EXPECT_TRUE(AdvanceTo(
        Clock(), 500, [] { return RunningMonitors() == 1; }, 500, 10));
    Ref<TcpBus> fresh = BusAt("127.0.1.10");
    for (std::uint64_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(Round(round, [&] { return fresh->announceLessCount() == static_cast<int>(round); }));
    }
    EXPECT_FALSE(fresh->ending());
}

}  // namespace
}  // namespace driver_test
