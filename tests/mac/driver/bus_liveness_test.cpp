// The liveness monitor of each bus, round by round on the clock: a same-subnet server whose probe port stops
// answering goes, an other-subnet server that stops announcing goes at its fourth round, a server added by
// address is neither probed nor counted, and a monitor never takes over the next bus of its address.

#include <arpa/inet.h>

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

// A refused probe is a server that stopped answering; an accepted one is alive.
TEST_F(BusLivenessTest, ASameSubnetBusGoesWhenItsServerStopsAnsweringTheProbePort) {
    ProbePort probe("127.0.0.10", probePort_);
    ASSERT_TRUE(probe.listening());
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    ASSERT_EQ(BusAt("127.0.0.10")->location(), kBusSameSubnet);
    // A round is over when its probe was accepted and the probe's socket is closed again; before that the
    // clock must not move, or the probe's connect would time out on it.
    const int idleSockets = iokit::OpenSocketCount();
    ASSERT_TRUE(Round(1, [&] { return probe.Accepted() == 1 && iokit::OpenSocketCount() == idleSockets; }));
    ASSERT_TRUE(Round(2, [&] { return probe.Accepted() == 2 && iokit::OpenSocketCount() == idleSockets; }));
    EXPECT_TRUE(BusAt("127.0.0.10"));
    runtime::TraceCapture trace;
    probe.Close();
    EXPECT_TRUE(Round(3, [] { return kudsquillon::BusCount() == 0; }));
    EXPECT_TRUE(trace.Contains("moniterServerStatusThread ip=0A00007F connect failed end (no bus)"));
}

// With a connection, the failed probe ends the connection and the reader then ends the bus.
TEST_F(BusLivenessTest, AFailedProbeOfAConnectedBusEndsItThroughItsConnection) {
    TestBusServer server(keys_->material(), {}, "127.0.0.10");
    Set("server_port", std::to_string(server.port()));
    Load();
    Announce("127.0.0.10");
    ASSERT_TRUE(WaitUntil([] { return static_cast<bool>(BusAt("127.0.0.10")); }));
    ASSERT_EQ(BusAt("127.0.0.10")->buildConnection(), 0);
    ASSERT_TRUE(server.WaitOpen());
    // Nothing listens on the probe port.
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
