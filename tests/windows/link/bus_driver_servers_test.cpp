// The bus driver stand-in against simulated servers in the sandbox: the search hands discovery datagrams to
// it, TCP buses are built and opened, device lists come from the servers, and claims, locks, releases and
// requests reach them; a second computer with a driver of its own, in a namespace of its own, sees what this
// one does and asks it for a device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus_driver_fixture.h"
#include "second_host.h"

namespace {

using namespace std::chrono_literals;
using link_test::BusDriverWithServers;
using link_test::Eventually;

// The second computer, in its own namespace with a driver of its own under its own name.
std::unique_ptr<link_test::SecondHost> StartSecondHost() {
    // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a
    // value; on failure a host is still made and returned, and the caller's Build then fails.
    EXPECT_TRUE(test_support::SecondHostAvailable())
        << "runs in tools/netsandbox --second-host (CTest does that)";
    auto host = std::make_unique<link_test::SecondHost>(SECOND_HOST_PROGRAM, "SECOND-PC");
    EXPECT_TRUE(host->Started()) << host->Problem();
    return host;
}

// The server address is captured by value, so the predicate stays valid after the braced
// Ipv4Octets argument at the call site is gone.
std::function<bool(const protocol::DriverEvent&)> IsDeviceListOf(protocol::Ipv4Octets server) {
    return [server](const protocol::DriverEvent& e) {
        return e.kind == protocol::UPDATE_DEVICE_LIST && e.serverIpv4 == server;
    };
}

TEST_F(BusDriverWithServers, SearchListsBothServersAndTheirBusesOpen) {
    // Search returns once at least two servers are listed, so checking for exactly 2 also shows
    // that no third entry appeared.
    ASSERT_EQ(Search(), 2);
    // Keyed by address, so the checks do not depend on which slot each server's answer landed in.
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (int i = 0; i < 2; ++i) {
        seen[ips_[i]] = {names_[i], locations_[i]};
    }
    EXPECT_EQ(seen["10.77.0.10"], std::make_pair(std::string("SIM-ALPHA"), std::string("1")));
    EXPECT_EQ(seen["10.77.0.11"], std::make_pair(std::string("SIM-BETA"), std::string("1")));
    // Only alpha's bus is opened; the version check below needs nothing from beta.
    const auto alpha = OpenBus("10.77.0.10");
    std::string version;
    std::string third;
    GetTcpBusVersion(alpha, version, third);
    EXPECT_EQ(version, "2.1.7");
    EXPECT_EQ(third, "7");
}

TEST_F(BusDriverWithServers, DeviceListsMatchTheServersDevices) {
    const auto alpha = OpenBus("10.77.0.10");
    const auto beta = OpenBus("10.77.0.11");
    const auto a = Devices(alpha, 2);
    // Devices returns once it has at least two entries; exactly two shows that the unplugged spare
    // on alpha is not listed.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (protocol::DeviceListEntry{1, 0x7a11, 0x0001, 0, 0, "PRINTER", "", "Simulated Printers",
                                               "Line Printer 1", "P-0001"}));
    EXPECT_EQ(a[1], (protocol::DeviceListEntry{2, 0x7a11, 0x0020, 0, 0, "SCANNER", "", "Simulated Scanners",
                                               "Flatbed 1", "S-0001"}));
    const auto b = Devices(beta, 2);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].deviceClass, "MASS STORAGE");
    EXPECT_EQ(b[1].deviceClass, "AUDIO");
    // The speaker's configuration gives no serial, so its entry carries an empty string.
    EXPECT_EQ(b[1].serial, "");
}

TEST_F(BusDriverWithServers, ClaimLockUnlockAndReleaseAsTheServerReportsThem) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    // The second host builds its own bus to alpha and waits until it sees both devices, so its
    // later events and claims rest on a working bus.
    auto second = StartSecondHost();
    ASSERT_TRUE(second->Build("10.77.0.10"));
    ASSERT_TRUE(Eventually([&] {
        const auto list = second->Devices("10.77.0.10");
        return list && list->entries.size() == 2;
    }));

    // The last error is seeded with the Server-mode code; a claim that succeeds must still open no
    // message box, so a stale error cannot trigger one.
    win::SetLastError(win::kLanvioErrorServerMode);  // a stale error must not bring the Server-mode message
    int boxes = 0;
    SetBusMessageBox([&boxes](std::string_view) { ++boxes; });
    ASSERT_TRUE(ClaimDevice(alpha, "1"));
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).holder == "THIS-PC"; }));
    ASSERT_EQ(driver_->ConnectedInstances().size(), 1u);
    const std::string instance = driver_->ConnectedInstances()[0];
    // The claim makes one connected instance, and the device model lists it as present until the
    // release below.
    EXPECT_TRUE(model_.IsPresent(instance)) << instance;
    // The second computer's driver hears of the claim through a device-list event and then lists this
    // computer as the holder.
    bool heard = false;
    // Loops over device-list events, because an event sent before the claim was listed would show
    // no holder. It stops once a list shows THIS-PC holding device 1 with device 2 free, or when
    // NextEvent finds nothing within its bound.
    while (!heard && second->NextEvent(IsDeviceListOf({10, 77, 0, 10}))) {
        const auto seen = second->Devices("10.77.0.10");
        heard = seen && seen->entries.size() == 2 && seen->entries[0].holder == "THIS-PC" &&
                seen->entries[1].holder.empty();
    }
    EXPECT_TRUE(heard);

    // Takes a lock of type 2 on device 1. The server then reports that lock type with a count of
    // 1, and the same type is used for the unlock.
    ASSERT_TRUE(LockDevice(alpha, "1", 2, 0));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).lockType == 2; }));
    EXPECT_EQ(DeviceAt(alpha, 0).lockCount, 1);
    // While the lock is held, the second host's claim is refused with code 31.
    EXPECT_EQ(second->Command("claim 10.77.0.10 1"), "failed 31") << "a live lock keeps the device here";
    ASSERT_TRUE(UnlockDevice(alpha, "1", 2, 0));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).lockType == 0; }));
    EXPECT_EQ(DeviceAt(alpha, 0).lockCount, 0);
    // The only type-2 lock is already gone, so a second unlock fails.
    EXPECT_FALSE(UnlockDevice(alpha, "1", 2, 0)) << "no lock of that type is left";

    ASSERT_TRUE(ReleaseDevice(alpha, "1"));
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 0).holder.empty(); }));
    // The release removes the instance that the claim added to the device model.
    EXPECT_FALSE(model_.IsPresent(instance));
    EXPECT_TRUE(Eventually([&] {
        const auto list = second->Devices("10.77.0.10");
        return list && !list->entries.empty() && list->entries[0].holder.empty();
    })) << "the second computer sees the device free again";
    // Releasing a device this computer does not hold returns true but leaves the not-holder code
    // as the last error.
    EXPECT_TRUE(ReleaseDevice(alpha, "1"))
        << "a release of a device not held answers -32, which counts as done";
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorNotHolder);
    // Clears the hook, whose lambda holds a reference to the local counter that goes out of scope
    // when the test ends.
    SetBusMessageBox({});
}

TEST_F(BusDriverWithServers, ServerModeClaimShowsItsMessage) {
    const auto beta = OpenBus("10.77.0.11");
    ASSERT_EQ(Devices(beta, 2).size(), 2u);
    std::vector<std::string> boxes;
    SetBusMessageBox([&boxes](std::string_view text) { boxes.emplace_back(text); });
    // Beta is configured with storage_mode = 0, so it refuses a claim of its disk (device 1). That
    // refusal, and only that one, opens the message box.
    EXPECT_FALSE(ClaimDevice(beta, "1"));
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorServerMode);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], kServerModeText);
    EXPECT_TRUE(ClaimDevice(beta, "2")) << "the speaker is no storage";
    // An unknown device number fails with a different error and opens no box, so the count stays
    // at 1.
    EXPECT_FALSE(ClaimDevice(beta, "9")) << "no device of that number";
    EXPECT_NE(win::GetLastError(), win::kLanvioErrorServerMode);
    EXPECT_EQ(boxes.size(), 1u) << "only a Server-mode refusal brings the message";
    SetBusMessageBox({});
}

TEST_F(BusDriverWithServers, RequestsBetweenComputersAndALostServer) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    // This computer holds the scanner (device 2), so the second host's requests for it arrive here
    // as events.
    ASSERT_TRUE(ClaimDevice(alpha, "2"));
    auto second = StartSecondHost();
    ASSERT_TRUE(second->Build("10.77.0.10"));
    const auto isRequest = [](const protocol::DriverEvent& e) {
        return e.kind == protocol::OP_UBUS_REQUEST_TO_USE_DEVICE;
    };
    // Every command the asker sends reaches the holder as it was sent (the server has the device-master
    // capability, so the extended ones pass too).
    for (const int command : {protocol::REQUEST_REQUEST, protocol::REQUEST_CANCEL,
                              protocol::REQUEST_REQUEST_EXT, protocol::REQUEST_CANCEL_EXT}) {
        // Each command number is sent unchanged, and the event read here must carry the same
        // number and the asker's address and name.
        ASSERT_EQ(second->Command("request 10.77.0.10 2 " + std::to_string(command)), "ok") << command;
        const auto request = NextEvent(isRequest);
        ASSERT_TRUE(request.has_value()) << command;
        EXPECT_EQ(request->command, command);
        EXPECT_EQ(request->devNo, 2);
        EXPECT_EQ(request->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
        EXPECT_EQ(request->otherIpv4, (protocol::Ipv4Octets{10, 77, 0, 3})) << "the asker's address";
        EXPECT_EQ(request->otherHostName, "SECOND-PC");
    }

    // The reply goes the other way: the second host receives the reject with this computer's
    // address and name.
    ASSERT_TRUE(RequestDevice(alpha, "2", protocol::REQUEST_REJECT, test_support::kSecondHostIp));
    const auto rejected = second->NextEvent(isRequest);
    ASSERT_TRUE(rejected.has_value()) << "the reject reaches the asker";
    EXPECT_EQ(rejected->command, protocol::REQUEST_REJECT);
    EXPECT_EQ(rejected->devNo, 2);
    EXPECT_EQ(rejected->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
    EXPECT_EQ(rejected->otherIpv4, (protocol::Ipv4Octets{10, 77, 0, 1})) << "the holder's address";
    EXPECT_EQ(rejected->otherHostName, "THIS-PC");

    std::string error;
    // Dropping alpha's connections must produce a lost-connection event on both hosts and remove
    // this computer's connected instance.
    ASSERT_TRUE((*sim_)->Bus().DropConnections("alpha", error)) << error;
    const auto isLost = [](const protocol::DriverEvent& e) {
        return e.kind == protocol::OP_UBUS_ERROR_CODE_EVENT;
    };
    const auto lost = NextEvent(isLost);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->subCode, protocol::kErrorConnectionLost);
    EXPECT_EQ(lost->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
    EXPECT_TRUE(driver_->ConnectedInstances().empty()) << "a lost server takes its connected devices with it";
    // On a lost bus the release fails outright, unlike the not-holder case, which counts as done.
    EXPECT_FALSE(ReleaseDevice(alpha, "2")) << "a release on a lost bus fails with an error other than -32";
    const auto lostThere = second->NextEvent(isLost);
    ASSERT_TRUE(lostThere.has_value());
    EXPECT_EQ(lostThere->subCode, protocol::kErrorConnectionLost);
    EXPECT_EQ(lostThere->serverIpv4, (protocol::Ipv4Octets{10, 77, 0, 10}));
}

TEST_F(BusDriverWithServers, ChangesOnTheServerComeAsDeviceListEvents) {
    const auto alpha = OpenBus("10.77.0.10");
    ASSERT_EQ(Devices(alpha, 2).size(), 2u);
    const auto isAlphaList = IsDeviceListOf({10, 77, 0, 10});
    std::string error;
    // The spare starts with plugged = no; plugging it in sends a device-list event, and the list
    // grows to three with devNo 5.
    ASSERT_TRUE((*sim_)->Bus().Plug("alpha", "spare", error)) << error;
    ASSERT_TRUE(NextEvent(isAlphaList).has_value());
    const auto plugged = Devices(alpha, 3);
    ASSERT_EQ(plugged.size(), 3u);
    EXPECT_EQ(plugged[2].devNo, 5);
    // Class 0xff is reported as UNKNOWN.
    EXPECT_EQ(plugged[2].deviceClass, "UNKNOWN");

    auto second = StartSecondHost();
    ASSERT_TRUE(second->Build("10.77.0.10"));
    ASSERT_EQ(second->Command("claim 10.77.0.10 2"), "ok");
    ASSERT_TRUE(NextEvent(isAlphaList).has_value());
    // The second host's claim of device 2 shows in this computer's list as held by SECOND-PC.
    EXPECT_TRUE(Eventually([&] { return DeviceAt(alpha, 1).holder == "SECOND-PC"; }));
    EXPECT_TRUE(ReleaseDevice(alpha, "2")) << "-32 from the driver: this computer does not hold it";
    EXPECT_EQ(win::GetLastError(), win::kLanvioErrorNotHolder);
    // The not-holder release left the other computer's hold on the device in place.
    EXPECT_EQ(DeviceAt(alpha, 1).holder, "SECOND-PC");

    ASSERT_TRUE((*sim_)->Bus().Unplug("alpha", "spare", error)) << error;
    // Devices(alpha, 2) already returns at two or more entries, so the size check is what waits
    // for the spare to drop out.
    EXPECT_TRUE(Eventually([&] { return Devices(alpha, 2).size() == 2u; }));
}

TEST_F(BusDriverWithServers, TcpBusVersionStopsAskingAServerThatNeverAnswers) {
    sim::BusFaults faults;
    faults.silentAt = sim::BusSilence::Answer;
    std::string error;
    // Beta is set to never answer; the bus still opens because the fault only affects answers.
    ASSERT_TRUE((*sim_)->Bus().SetFaults("beta", faults, error)) << error;
    const auto beta = OpenBus("10.77.0.11");
    // Created after OpenBus, so only the version query runs on the virtual clock, and its waits
    // add up exactly.
    runtime::VirtualClock clock;
    runtime::TraceCapture trace;
    // The version query gets no answer, so both outputs must keep their seeded values.
    std::string version = "unchanged";
    std::string third = "unchanged";
    const auto start = runtime::NowMs();
    GetTcpBusVersion(beta, version, third);
    EXPECT_EQ(version, "unchanged");
    EXPECT_EQ(third, "unchanged");
    // Each try waits 100 ms, so for example 3 tries would take exactly 300 ms.
    EXPECT_EQ(runtime::NowMs() - start, 100u * kTcpBusVersionTries) << "bounded, 100 ms apart";
    // The trace records the failure with result 0 and error 21.
    EXPECT_TRUE(trace.Contains("Get TcpBus Version Fail ! result:0 err:21"));
}

}  // namespace
