// The selectors that act on servers: claim, release, lock, unlock, request to use, device master, build, add
// and remove a server, with what goes on the wire and each result; the event queue's rules; the abort, also
// as the death of a client, waking a blocked event read.

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kudsquillon/controller.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/ui_events.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "user_client_fixture.h"

namespace driver_test {
namespace {

using test_support::FromHex;
using test_support::Hex;

constexpr std::uint8_t kDev = 5;
// The server's notice that this host ("testpc") holds device 5, lock type 0, counter 0.
const std::vector<std::uint8_t> kClaimedByUs = FromHex("09 05 06 00 00 00 00 00 74 65 73 74 70 63");

class UserClientCallsTest : public UserClientTest {
  protected:
    void ConnectWithDevice(std::uint32_t capabilities, const std::string& claimer = "") {
        Connect(capabilities, Cat(AttachMessage(kDev, claimer, "Maker", "Widget", "SN1"),
                                  AttachMessage(9, "", "Marker", "Marker", "M")));
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus_->getAndIncRefUsbDeviceByNo(9)); }));
    }
    // Starts a selector that waits for the server and waits until its request has come whole.
    std::unique_ptr<SelectorCall> Start(std::uint32_t selector, std::vector<std::uint64_t> scalars,
                                        const char* wire) {
        auto call =
            std::make_unique<SelectorCall>([this, selector, scalars] { return Call(selector, scalars); });
        const std::vector<std::uint8_t> expected = FromHex(wire);
        EXPECT_EQ(Hex(server_->Read(expected.size())), Hex(expected)) << "selector " << selector;
        return call;
    }
};

TEST_F(UserClientCallsTest, AClaimAnswersTheServersResult) {
    ConnectWithDevice(0);
    struct Case {
        const char* answer;
        IOReturn result;
    };
    for (const Case& c :
         {Case{"06 05 E2", 226}, Case{"06 05 02", 2}, Case{"06 05 00", -1}, Case{"06 05 01", 0}}) {
        auto call = Start(4, {ip(), kDev}, "06 05 06");
        ASSERT_TRUE(server_->Send(FromHex(c.answer)));
        EXPECT_EQ(call->Join().code, c.result) << c.answer;
    }
    EXPECT_FALSE(bus_->getAndIncRefUsbDeviceByNo(kDev)->state().detached);
}

TEST_F(UserClientCallsTest, AClaimOfADeviceThisHostHoldsAsksNothing) {
    ConnectWithDevice(0, "testpc");
    EXPECT_EQ(Call(4, {ip(), kDev}).code, kIOReturnSuccess);
    EXPECT_TRUE(server_->QuietFor(50));
}

TEST_F(UserClientCallsTest, ClaimRefusalsBeforeTheServer) {
    ConnectWithDevice(0);
    EXPECT_EQ(Call(4, {Ipv4("127.0.9.9"), kDev}).code, kIOReturnBadArgument);
    EXPECT_EQ(Call(4, {ip(), 7}).code, -1);
    EXPECT_EQ(Call(4, {ip(), 64}).code, -1);
    EXPECT_EQ(Call(4, {ip(), 0x105}).code, -1);
    EXPECT_TRUE(server_->QuietFor(50));
}

TEST_F(UserClientCallsTest, AClaimWhoseBusEndsFailsAndIsNotMade) {
    ConnectWithDevice(0);
    auto call = Start(4, {ip(), kDev}, "06 05 06");
    server_->CloseOpen();
    EXPECT_EQ(call->Join().code, -1);
}

TEST_F(UserClientCallsTest, LockUnlockAndReleaseOfAClaimedDevice) {
    ConnectWithDevice(0);
    EXPECT_EQ(Call(6, {ip(), kDev, 60, 2}).code, -2);  // detached until claimed
    EXPECT_EQ(Call(6, {ip(), 8, 60, 2}).code, -1);
    EXPECT_EQ(Call(7, {ip(), kDev, 0, 2}).code, -2);
    EXPECT_EQ(Call(5, {ip(), kDev}).code, -1);  // not registered
    EXPECT_TRUE(server_->QuietFor(50));
    // The claim answer, then the notice every host gets of the new holder.
    SendAndSettle(Cat(FromHex("06 05 01"), kClaimedByUs), 9);
    // What the registration with the system leaves: a device that unlocks and releases.
    bus_->getAndIncRefUsbDeviceByNo(kDev)->update([](UsbDeviceState& s) { s.registered = true; });

    auto lock = Start(6, {ip(), kDev, 3600, 2}, "09 05 10 0E 00 00 02");
    ASSERT_TRUE(server_->Send(FromHex("11 05 01")));
    EXPECT_EQ(lock->Join().code, kIOReturnSuccess);
    auto unlock = Start(7, {ip(), kDev, 0, 2}, "0A 05 00 00 00 00 02");
    ASSERT_TRUE(server_->Send(FromHex("12 05 01")));
    EXPECT_EQ(unlock->Join().code, kIOReturnSuccess);
    auto release = Start(5, {ip(), kDev}, "05 05");
    ASSERT_TRUE(server_->Send(FromHex("07 05")));
    EXPECT_EQ(release->Join().code, kIOReturnSuccess);
}

// The family finishes enumerating a device in its first seconds here: a release asked for 1 s after the
// claim leaves a little more than 3 s after it, on the runtime clock.
TEST_F(UserClientCallsTest, AReleaseLeavesOnlyMoreThanThreeSecondsAfterTheClaim) {
    runtime::VirtualClock clock;
    clock.Advance(1000);
    ConnectWithDevice(0);
    EXPECT_EQ(Call(5, {ip(), kDev}).code, -1);  // not claimed: refused before any wait
    EXPECT_EQ(Call(5, {ip(), 7}).code, -1);     // no such device
    EXPECT_TRUE(server_->QuietFor(50));

    runtime::TraceCapture trace;
    SendAndSettle(Cat(FromHex("06 05 01"), kClaimedByUs), 9);
    // Without a controller the registration stops at once, the claim time taken.
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("MakeDevice() NULL"); }));
    const std::uint64_t claimed = clock.Now();
    bus_->getAndIncRefUsbDeviceByNo(kDev)->update([](UsbDeviceState& s) { s.registered = true; });

    clock.Advance(1000);
    SelectorCall release([&] { return Call(5, {ip(), kDev}); });
    EXPECT_TRUE(server_->QuietFor(100));
    clock.Advance(claimed + 3000 - clock.Now());  // exactly 3 s: not yet
    EXPECT_TRUE(server_->QuietFor(100));
    EXPECT_FALSE(release.done());
    EXPECT_TRUE(bus_->getAndIncRefUsbDeviceByNo(kDev)->state().registered);
    clock.Advance(200);  // the next look
    EXPECT_EQ(Hex(server_->Read(2)), Hex(FromHex("05 05")));
    EXPECT_TRUE(bus_->getAndIncRefUsbDeviceByNo(kDev)->state().detached);
    EXPECT_FALSE(release.done()) << "the call waits for the server's answer";
    ASSERT_TRUE(server_->Send(FromHex("07 05")));
    // The answer takes the system device away first, which pauses on the clock.
    EXPECT_TRUE(AdvanceTo(
        clock, clock.Now() + 100, [&] { return release.done(); }, 100, 50));
    EXPECT_EQ(release.Join().code, kIOReturnSuccess);
}

TEST_F(UserClientCallsTest, ARequestToUseIsSentWithoutWaiting) {
    ConnectWithDevice(0);
    EXPECT_EQ(Call(8, {ip(), kDev, protocol::REQUEST_REQUEST, 0}).code, kIOReturnSuccess);
    EXPECT_EQ(Hex(server_->Read(7)), Hex(FromHex("0B 01 05 00 00 00 00")));
    EXPECT_EQ(Call(8, {ip(), kDev, protocol::REQUEST_REJECT, Ipv4("10.77.0.20")}).code, kIOReturnSuccess);
    EXPECT_EQ(Hex(server_->Read(7)), Hex(FromHex("0B 02 05 0A 4D 00 14")));
    // The extended commands need the device-master capability.
    EXPECT_EQ(Call(8, {ip(), kDev, protocol::REQUEST_REQUEST_EXT, 0}).code, -3);
    EXPECT_TRUE(server_->QuietFor(50));
}

TEST_F(UserClientCallsTest, TheDeviceMasterAnswersTheServersResult) {
    ConnectWithDevice(0);
    EXPECT_EQ(Call(13, {ip(), kDev, 60}).code, -3);
    EXPECT_TRUE(server_->QuietFor(50));
    bus_.reset();
    StopDriverThreads();
    ConnectWithDevice(4);
    EXPECT_EQ(Call(13, {ip(), 8, 60}).code, -1);
    for (const auto& [answer, result] :
         {std::pair{"15 05 07", 7}, std::pair{"15 05 00", -1}, std::pair{"15 05 01", 0}}) {
        auto call = Start(13, {ip(), kDev, 60}, "0C 05 3C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
        ASSERT_TRUE(server_->Send(Cat(FromHex(answer), std::vector<std::uint8_t>(16, 0))));
        EXPECT_EQ(call->Join().code, result) << answer;
    }
}

TEST_F(UserClientCallsTest, BuildingABus) {
    EXPECT_EQ(Call(2, {Ipv4("127.0.9.9")}).code, kIOReturnBadArgument);
    ConnectWithDevice(0);
    EXPECT_EQ(Call(2, {ip()}).code, kIOReturnSuccess);  // connected already
}

TEST_F(UserClientCallsTest, AServerAddedByAddress) {
    // No server listens at this address: the handshake fails and the bus stays listed without a connection.
    const std::uint32_t nobody = Ipv4("127.0.9.9");
    Set("server_port", std::to_string(FreeLocalPort(SOCK_STREAM)));
    Set("connect_timeout_ms", "1000");
    EXPECT_EQ(Call(14, {nobody}).code, -1);
    const kudsquillon::Ref<TcpBus> added = getAndIncRefBusByIP(nobody);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->location(), kBusAddedByAddress);
    EXPECT_EQ(added->name(), "Server");
    EXPECT_EQ(added->model(), "name");
    EXPECT_EQ(added->firmware(), "1.0");
    EXPECT_EQ(added->networkType(), 1);
    EXPECT_EQ(Hex(added->mac()), Hex(FromHex("11 11 11 11 11 11")));
    EXPECT_EQ(Call(14, {nobody}).code, -10);
    EXPECT_EQ(Call(15, {nobody}).code, -1);
    EXPECT_EQ(Call(15, {Ipv4("127.0.9.10")}).code, kIOReturnSuccess);

    // A server that answers: the bus connects, and removing it ends the bus.
    ServerBehaviour behaviour;
    server_ = std::make_unique<TestBusServer>(keys_->material(), behaviour, "127.0.0.3");
    Set("server_port", std::to_string(server_->port()));
    EXPECT_EQ(Call(14, {server_->ipv4()}).code, kIOReturnSuccess);
    ASSERT_TRUE(server_->WaitOpen());
    const kudsquillon::Ref<TcpBus> connected = getAndIncRefBusByIP(server_->ipv4());
    ASSERT_TRUE(connected && connected->connected());
    EXPECT_EQ(Call(15, {server_->ipv4()}).code, kIOReturnSuccess);
    EXPECT_TRUE(server_->WaitClosedByHost());
    EXPECT_TRUE(WaitUntil([&] { return connected->ending(); }));
}

// --- the event queue and the abort

TEST_F(UserClientCallsTest, TheEventQueueKeepsOneBusListChangeAndFewIdleTicks) {
    addEventToUiEventList(LANVIO_EVENT_UPDATE_BUS_LIST);
    addEventToUiEventList(LANVIO_EVENT_UPDATE_BUS_LIST);
    EXPECT_EQ(kudsquillon::UiEventCount(), 1u);
    for (int i = 0; i < 10; ++i) {
        addEventToUiEventList(LANVIO_EVENT_NULL);
    }
    EXPECT_EQ(kudsquillon::UiEventCount(), 6u);
    for (int i = 0; i < 200; ++i) {
        addDeviceListEvent(Ipv4("10.77.0.10"));
    }
    EXPECT_EQ(kudsquillon::UiEventCount(), 100u);
    runtime::TraceCapture trace;
    addDeviceListEvent(Ipv4("10.77.0.10"));
    EXPECT_TRUE(trace.Contains("Warning: UiEventQueue full, skip event op:1"));
    EXPECT_EQ(kudsquillon::UiEventCount(), 100u);
    // Read in the order queued.
    EXPECT_EQ(Hex(Call(10).out), Hex(FromHex("02 00 00 00")));
    EXPECT_EQ(Hex(Call(10).out), Hex(FromHex("00 00 00 00")));
}

TEST_F(UserClientCallsTest, AnAbortWakesABlockedEventReadAndLaterReadsAnswerAtOnce) {
    ConnectWithDevice(0);
    kudsquillon::ResetUiQueues();
    SelectorCall reader([this] { return Call(10); });
    // The reader has found the queue empty and waits.
    EXPECT_FALSE(WaitUntil([&] { return reader.done(); }, 100));
    addEventToUiAudioDataList(LANVIO_EVENT_AUDIO_DATA, std::vector<std::uint8_t>(20, 1));
    EXPECT_EQ(Call(11).code, kIOReturnSuccess);
    const CallResult r = reader.Join();
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(r.out.empty());
    // Every bus loses its connection; the audio data is dropped, the events stay.
    EXPECT_TRUE(server_->WaitClosedByHost());
    EXPECT_EQ(kudsquillon::UiAudioDataCount(), 0u);
    addEventToUiEventList(LANVIO_EVENT_IP_CHANGE);
    EXPECT_GE(kudsquillon::UiEventCount(), 1u);
    EXPECT_EQ(Call(10).code, -1);
    EXPECT_EQ(Call(12).code, -1);
}

TEST_F(UserClientCallsTest, AClientThatDiesAbortsLikeAnAbortCall) {
    SelectorCall reader([this] { return Call(10); });
    EXPECT_FALSE(WaitUntil([&] { return reader.done(); }, 100));
    EXPECT_EQ(client_->clientDied(), kIOReturnSuccess);
    EXPECT_EQ(reader.Join().code, -1);
    EXPECT_EQ(client_->clientClose(), kIOReturnSuccess);
}

// A call that the transport lets wait without a thread, as it hands one over: parked when the host takes it,
// answered at most once, gone when its client is.
class ParkableCall final : public IOPendingCall {
  public:
    explicit ParkableCall(bool hostTakesIt = true)
        : hostTakesIt_(hostTakesIt), out_(protocol::kLanvioStructSize) {}
    bool Park() override {
        parked_ = hostTakesIt_;
        return parked_;
    }
    std::span<std::uint8_t> structureOutput() override { return out_; }
    bool Complete(IOReturn result, std::uint32_t size) override {
        if (!Waiting()) {
            return false;
        }
        answered_ = true;
        result_ = result;
        out_.resize(size);
        return true;
    }
    bool Waiting() const override { return parked_ && !answered_ && !gone_; }
    // The method returned without parking it: its output is what the method wrote.
    void Returned(std::uint32_t size) {
        if (!parked_) {
            out_.resize(size);
        }
    }
    void ClientGone() { gone_ = true; }
    bool answered() const { return answered_; }
    IOReturn result() const { return result_; }
    std::string out() const { return Hex(out_); }

  private:
    const bool hostTakesIt_;
    std::vector<std::uint8_t> out_;
    std::atomic<bool> parked_{false};
    std::atomic<bool> answered_{false};
    std::atomic<bool> gone_{false};
    IOReturn result_ = kIOReturnError;
};

// A queue read with a call it may park: the method's answer when it does not park it.
IOReturn ReadParkable(qn_uds_lanvio_userclient* client, std::uint32_t selector,
                      const std::shared_ptr<ParkableCall>& call) {
    IOExternalMethodArguments a;
    a.selector = selector;
    a.structureOutput = call->structureOutput().data();
    a.structureOutputSize = static_cast<std::uint32_t>(call->structureOutput().size());
    a.pending = call;
    const IOReturn result = client->externalMethod(selector, &a);
    call->Returned(a.structureOutputSize);
    return result;
}

// A client program's event read that finds the queue empty waits parked, holding no thread: the next event
// answers the oldest read whose client is still there and is not queued; a read that finds an event takes it
// at once; a read the host cannot park is answered busy; the abort answers parked reads of both queues -1.
TEST_F(UserClientCallsTest, AClientsEventReadWaitsParkedAndTheQueueAnswersIt) {
    kudsquillon::ResetUiQueues();
    const auto first = std::make_shared<ParkableCall>();
    const auto second = std::make_shared<ParkableCall>();
    EXPECT_EQ(ReadParkable(client_.get(), 10, first), kIOReturnSuccess);
    EXPECT_EQ(ReadParkable(client_.get(), 10, second), kIOReturnSuccess);
    EXPECT_TRUE(first->Waiting());
    EXPECT_TRUE(second->Waiting());
    EXPECT_EQ(kudsquillon::UiEventParkedCount(), 2u);
    EXPECT_EQ(ReadParkable(client_.get(), 10, std::make_shared<ParkableCall>(false)), kIOReturnBusy);

    first->ClientGone();
    addEventToUiEventList(LANVIO_EVENT_IP_CHANGE);
    EXPECT_FALSE(first->answered()) << "an event went to a client that is gone";
    ASSERT_TRUE(second->answered());
    EXPECT_EQ(second->result(), kIOReturnSuccess);
    EXPECT_EQ(second->out(), Hex(FromHex("04 00 00 00")));
    EXPECT_EQ(kudsquillon::UiEventCount(), 0u);
    EXPECT_EQ(kudsquillon::UiEventParkedCount(), 0u);

    // With nobody parked the event waits in the queue, and the next read takes it at once.
    addDeviceListEvent(Ipv4("10.77.0.10"));
    EXPECT_EQ(kudsquillon::UiEventCount(), 1u);
    const auto third = std::make_shared<ParkableCall>();
    EXPECT_EQ(ReadParkable(client_.get(), 10, third), kIOReturnSuccess);
    EXPECT_EQ(third->out(), Hex(FromHex("01 00 00 00 0A 4D 00 0A")));
    EXPECT_EQ(kudsquillon::UiEventCount(), 0u);

    const auto event = std::make_shared<ParkableCall>();
    const auto audio = std::make_shared<ParkableCall>();
    EXPECT_EQ(ReadParkable(client_.get(), 10, event), kIOReturnSuccess);
    EXPECT_EQ(ReadParkable(client_.get(), 12, audio), kIOReturnSuccess);
    ASSERT_TRUE(event->Waiting() && audio->Waiting());
    EXPECT_EQ(Call(11).code, kIOReturnSuccess);
    for (const auto& parked : {event, audio}) {
        ASSERT_TRUE(parked->answered());
        EXPECT_EQ(parked->result(), -1);
        EXPECT_EQ(parked->out(), "");
    }
    const auto late = std::make_shared<ParkableCall>();
    EXPECT_EQ(ReadParkable(client_.get(), 10, late), -1);
    EXPECT_FALSE(late->Waiting());
}

TEST_F(UserClientCallsTest, TheLegacyTableReachesTheSameMethods) {
    ConnectWithDevice(0);
    struct Case {
        std::uint32_t index;
        IOOptionBits kind;
        IOByteCount count0;
        IOByteCount count1;
    };
    const Case cases[] = {
        {0, kIOUCScalarIStructO, 0, 2048},  {1, kIOUCScalarIStructO, 0, 2048},
        {2, kIOUCScalarIScalarO, 1, 0},     {3, kIOUCScalarIStructO, 1, 2048},
        {4, kIOUCScalarIScalarO, 2, 0},     {5, kIOUCScalarIScalarO, 2, 0},
        {6, kIOUCScalarIScalarO, 4, 0},     {7, kIOUCScalarIScalarO, 4, 0},
        {8, kIOUCScalarIScalarO, 4, 0},     {9, kIOUCStructIStructO, 2048, 2048},
        {10, kIOUCScalarIStructO, 0, 2048}, {11, kIOUCScalarIScalarO, 0, 0},
        {12, kIOUCScalarIStructO, 0, 2048}, {13, kIOUCScalarIScalarO, 3, 0},
        {14, kIOUCScalarIScalarO, 1, 0},    {15, kIOUCScalarIScalarO, 1, 0},
    };
    for (const Case& c : cases) {
        IOService* target = nullptr;
        const IOExternalMethod* m = client_->getTargetAndMethodForIndex(&target, c.index);
        ASSERT_NE(m, nullptr) << c.index;
        EXPECT_EQ(target, client_.get());
        EXPECT_EQ(m->flags, c.kind) << c.index;
        EXPECT_EQ(m->count0, c.count0) << c.index;
        EXPECT_EQ(m->count1, c.count1) << c.index;
    }
    IOService* target = nullptr;
    EXPECT_EQ(client_->getTargetAndMethodForIndex(&target, 16), nullptr);

    // Through the base's legacy dispatch: the version and the device list come out as the table's calls give
    // them.
    std::array<std::uint8_t, 2048> out{};
    IOExternalMethodArguments a;
    a.structureOutput = out.data();
    a.structureOutputSize = 2048;
    EXPECT_EQ(client_->IOUserClient::externalMethod(0, &a), kIOReturnSuccess);
    EXPECT_EQ(a.structureOutputSize, 8u);
    EXPECT_EQ(Hex(std::span(out).first(8)), Hex(FromHex("01 00 00 00 3F 00 00 00")));
    const std::uint64_t address = ip();
    a.scalarInput = &address;
    a.scalarInputCount = 1;
    a.structureOutputSize = 2048;
    EXPECT_EQ(client_->IOUserClient::externalMethod(3, &a), kIOReturnSuccess);
    EXPECT_EQ(protocol::DecodeDeviceListInformation(std::span(out).first(a.structureOutputSize)).size(), 2u);
}

}  // namespace
}  // namespace driver_test
