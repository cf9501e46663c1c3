// The management messages of a connected bus, both ways, byte for byte: what the driver writes for each
// request, and what it makes of each message from the server (device records, events, waiting calls), with
// the stream kept in step past over-long texts, unknown ops and device numbers out of range.

#include <arpa/inet.h>

#include "driver_fixture.h"
#include "kudsquillon/registration.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/ui_events.h"
#include "protocol/bus.h"
#include "runtime/trace.h"
#include "test_support/hex.h"

namespace driver_test {
namespace {

using kudsquillon::Ref;
using test_support::FromHex;
using test_support::Hex;

constexpr int kDev = 5;

std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::uint8_t> Text(std::size_t n, char c) {
    return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(c));
}

// The attach message of device 5 from a version-5 server: descriptors, four texts and the extra word.
std::vector<std::uint8_t> AttachDevice5() {
    return FromHex(
        "02 05 00"
        " 12 01 00 03 00 00 00 40 34 12 78 56 00 01 01 02 03 01"  // bcdUSB 3.00
        " 09 00 09 02 09 00 01 01 00 80 32"                       // L = 9, one configuration descriptor
        " 00 00 00 00"                                            // no claimer
        " 05 00 00 00 4D 61 6B 65 72"                             // "Maker"
        " 06 00 00 00 57 69 64 67 65 74"                          // "Widget"
        " 03 00 00 00 53 4E 31"                                   // "SN1"
        " EF BE AD DE");                                          // the extra word
}

class BusMessagesTest : public DriverTest {
  protected:
    // A connected bus whose server has sent the attach of device 5.
    void Connect(std::uint32_t capabilities) {
        ServerBehaviour behaviour;
        behaviour.capabilities = capabilities;
        behaviour.greeting = AttachDevice5();
        ConnectToTestServer(behaviour, server_, bus_);
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(Device()); }));
        // The attach's event is queued just after its device is in place: the bus-list events and it are
        // taken here, so that no test finds them among its own.
        bool attachEventTaken = false;
        ASSERT_TRUE(WaitUntil([&] {
            for (const std::string& e : Events()) {
                attachEventTaken = attachEventTaken || e == DeviceListEvent();
            }
            return attachEventTaken;
        }));
    }

    void TearDown() override {
        bus_.reset();
        DriverTest::TearDown();
        server_.reset();
    }

    Ref<USBDevice> Device(int devNO = kDev) { return bus_->getAndIncRefUsbDeviceByNo(devNO); }
    UsbDeviceState State(int devNO = kDev) { return Device(devNO)->state(); }

    // Every event queued so far, as "op:payload-hex".
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        while (auto e = kudsquillon::TakeUiEvent(0)) {
            out.push_back(std::to_string(e->op) + ":" + Hex(e->payload));
        }
        return out;
    }

    // Sends `bytes`, then a lock status of device 5 with counter `marker` and a request-to-use notice of
    // device 5 from a requester whose address ends in `marker`, and waits for the notice's event. The reader
    // takes the messages in order and queues each one's events before it reads the next, so when that event
    // is there everything before it has been read, in step, and its events are queued. lastEvents_ holds the
    // events of `bytes` alone.
    void SendAndSettle(const std::vector<std::uint8_t>& bytes) {
        const std::uint8_t marker = ++marker_;
        const std::vector<std::uint8_t> notice = {0x14,   0x01, kDev, 0x0A, 0x4D, 0x00,
                                                  marker, 0x01, 0x00, 0x00, 0x00, marker};
        ASSERT_TRUE(server_->Send(Cat(Cat(bytes, {0x13, kDev, 0x01, marker}), notice)));
        const std::string noticeEvent =
            "3:" + Hex(Cat(FromHex("01 00 00 00 05 00 00 00 7F 00 00 01 0A 4D 00"), {marker}));
        lastEvents_.clear();
        ASSERT_TRUE(WaitUntil([&] {
            for (std::string& e : Events()) {
                lastEvents_.push_back(std::move(e));
            }
            return !lastEvents_.empty() && lastEvents_.back().rfind(noticeEvent, 0) == 0;
        })) << "the message after "
            << Hex(bytes) << " was not read in step";
        ASSERT_EQ(State().lockCounter, marker);
        // The notice's event, and the lock status's before it.
        ASSERT_GE(lastEvents_.size(), 2u);
        EXPECT_EQ(lastEvents_[lastEvents_.size() - 2], DeviceListEvent());
        lastEvents_.resize(lastEvents_.size() - 2);
    }

    std::string DeviceListEvent() const { return "1:" + Hex(FromHex("7F 00 00 01")); }

    std::unique_ptr<TestBusServer> server_;
    Ref<TcpBus> bus_;
    std::vector<std::string> lastEvents_;
    std::uint8_t marker_ = 0x40;
};

// The same bytes in the form Hex() prints them.
std::string Wire(const char* hex) {
    return Hex(FromHex(hex));
}

TEST_F(BusMessagesTest, AnAttachMessageMakesTheDeviceRecord) {
    Connect(0);
    const UsbDeviceState s = State();
    EXPECT_EQ(s.manufacturer.view(), "Maker");
    EXPECT_EQ(s.manufacturer.length, 6u);  // counted with its NUL
    EXPECT_EQ(s.product.view(), "Widget");
    EXPECT_EQ(s.serialNumber.view(), "SN1");
    EXPECT_EQ(s.claimer.length, 0u);
    EXPECT_EQ(s.extraWord, 0xDEADBEEFu);
    EXPECT_TRUE(s.detached);
    EXPECT_FALSE(s.claimed);
    const Ref<USBDevice> d = Device();
    // bcdUSB 3.00 reaches the system as 2.00.
    EXPECT_EQ(Hex(d->deviceDescriptor), Wire("12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 03 01"));
    EXPECT_EQ(Hex(d->configDescriptors), Wire("09 02 09 00 01 01 00 80 32"));
}

// --- host -> server

struct RequestCase {
    const char* name;
    std::function<int(TcpBus&)> send;
    const char* wire;
};

class BusRequestTest : public BusMessagesTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BusRequestTest, GoesOutByteForByte) {
    Connect(4);
    // The device claimed by this host: every request has what it needs.
    SendAndSettle(FromHex("06 05 01"));
    ASSERT_FALSE(State().detached);
    // Registered as the system device's making would leave it (no USB family is loaded here).
    Device()->update([](UsbDeviceState& s) { s.registered = true; });
    EXPECT_EQ(GetParam().send(*bus_), 0);
    const std::vector<std::uint8_t> expected = FromHex(GetParam().wire);
    EXPECT_EQ(Hex(server_->Read(expected.size())), Hex(expected));
    EXPECT_TRUE(server_->QuietFor(50));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BusRequestTest,
    ::testing::Values(
        RequestCase{"KeepAlive", [](TcpBus& b) { return b.sendKeepAlive(); }, "00"},
        RequestCase{"Release", [](TcpBus& b) { return b.sendReleaseDeviceRequest(kDev); }, "05 05"},
        RequestCase{"Claim", [](TcpBus& b) { return b.sendClaimOccupiedDeviceRequest(kDev); }, "06 05 06"},
        RequestCase{"Lock", [](TcpBus& b) { return b.sendLockDeviceRequest(kDev, 3600, 2); },
                    "09 05 10 0E 00 00 02"},
        RequestCase{"Unlock", [](TcpBus& b) { return b.sendUnlockDeviceRequest(kDev, 1200, 1); },
                    "0A 05 B0 04 00 00 01"},
        RequestCase{
            "RequestToUse",
            [](TcpBus& b) { return b.sendRequestToUse(protocol::REQUEST_REQUEST, kDev, Ipv4("10.77.0.20")); },
            "0B 01 05 0A 4D 00 14"},
        RequestCase{"RequestToUseExt",
                    [](TcpBus& b) { return b.sendRequestToUse(protocol::REQUEST_CANCEL_EXT, kDev, 0); },
                    "0B 05 05 00 00 00 00"},
        RequestCase{"SetDeviceMaster", [](TcpBus& b) { return b.sendSetDeviceMasterRequest(kDev, 60); },
                    "0C 05 3C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusalCase {
    const char* name;
    std::uint32_t capabilities;
    std::function<int(TcpBus&)> send;
    int result;
};

class BusRequestRefusalTest : public BusMessagesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BusRequestRefusalTest, SendsNothing) {
    Connect(GetParam().capabilities);
    EXPECT_EQ(GetParam().send(*bus_), GetParam().result);
    EXPECT_TRUE(server_->QuietFor(50));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BusRequestRefusalTest,
    ::testing::Values(
        RefusalCase{"LockNoDevice", 4, [](TcpBus& b) { return b.sendLockDeviceRequest(9, 1, 1); }, -1},
        RefusalCase{"LockDetached", 4, [](TcpBus& b) { return b.sendLockDeviceRequest(kDev, 1, 1); }, -2},
        RefusalCase{"UnlockNotRegistered", 4, [](TcpBus& b) { return b.sendUnlockDeviceRequest(kDev, 1, 1); },
                    -2},
        RefusalCase{"ReleaseNoDevice", 4, [](TcpBus& b) { return b.sendReleaseDeviceRequest(63); }, -1},
        RefusalCase{"ReleaseNotRegistered", 4, [](TcpBus& b) { return b.sendReleaseDeviceRequest(kDev); },
                    -2},
        RefusalCase{"MasterWithoutCapability", 0,
                    [](TcpBus& b) { return b.sendSetDeviceMasterRequest(kDev, 1); }, -3},
        RefusalCase{"MasterNoDevice", 4, [](TcpBus& b) { return b.sendSetDeviceMasterRequest(9, 1); }, -1},
        RefusalCase{"RequestExtWithoutCapability", 0,
                    [](TcpBus& b) { return b.sendRequestToUse(protocol::REQUEST_REQUEST_EXT, kDev, 0); }, -3},
        RefusalCase{"CancelExtWithoutCapability", 0,
                    [](TcpBus& b) { return b.sendRequestToUse(protocol::REQUEST_CANCEL_EXT, kDev, 0); }, -3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(BusMessagesTest, APlainRequestToUseGoesToAServerWithoutTheCapability) {
    Connect(0);
    EXPECT_EQ(bus_->sendRequestToUse(protocol::REQUEST_REJECT, kDev, 0), 0);
    EXPECT_EQ(Hex(server_->Read(7)), Wire("0B 02 05 00 00 00 00"));
}

// --- server -> host

TEST_F(BusMessagesTest, ClaimAnswersMarkTheDeviceAndSetTheResult) {
    Connect(0);
    runtime::TraceCapture trace;
    SendAndSettle(FromHex("08 05 01"));  // the other op of a claim answer
    EXPECT_FALSE(State().detached);
    // The registration starts; without a USB family (none is loaded here) no system device is made.
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("TcpBus: dbg: MakeDevice() NULL"); }));
    EXPECT_FALSE(State().registered);
    EXPECT_EQ(bus_->busResult(), 0);
    // The registration's thread may queue the device-list event after the marker's.
    std::vector<std::string> events = lastEvents_;
    EXPECT_TRUE(WaitUntil([&] {
        for (std::string& e : Events()) {
            events.push_back(std::move(e));
        }
        return !events.empty();
    }));
    EXPECT_EQ(events, std::vector<std::string>{DeviceListEvent()});

    SendAndSettle(FromHex("06 05 E2"));  // 226: the server's storage is in Server mode
    EXPECT_EQ(bus_->busResult(), 226);
    EXPECT_TRUE(trace.Contains("*** error claim device failed 226!***"));
}

// The registration a claim's answer starts runs on a thread of its own, late on a loaded machine (held here
// behind the registrations' lock). A release that comes first still goes to the server, so that the device is
// not left held by this computer, and the registration then finds the device released and makes nothing.
TEST_F(BusMessagesTest, AReleaseBeforeTheClaimsRegistrationRanGoesToTheServer) {
    Connect(0);
    runtime::TraceCapture trace;
    {
        const iokit::IOLockHolder registrations(CreateDeviceSerializeLock());
        SendAndSettle(FromHex("06 05 01"));
        ASSERT_FALSE(State().registered);
        Device()->detachBeforeRelease();
        EXPECT_EQ(bus_->sendReleaseDeviceRequest(kDev), 0);
        EXPECT_EQ(Hex(server_->Read(2)), Wire("05 05"));
    }
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("dev 5 released before its registration"); }));
    EXPECT_FALSE(State().registered);
    EXPECT_EQ(Device()->systemDevice, nullptr);
}

TEST_F(BusMessagesTest, ReleaseAnswersDetachTheDeviceAndKeepItsRecord) {
    Connect(0);
    SendAndSettle(FromHex("06 05 01"));
    for (const char* answer : {"07 05", "0C 05"}) {
        SendAndSettle(FromHex("06 05 01"));
        SendAndSettle(FromHex(answer));
        EXPECT_TRUE(State().detached) << answer;
        EXPECT_FALSE(State().registered) << answer;
        EXPECT_TRUE(lastEvents_.empty()) << answer;
    }
}

TEST_F(BusMessagesTest, AClaimedNoticeKeeps63BytesOfALongNameAndStaysInStep) {
    Connect(0);
    // 0x09 devNO, LE32 n = 100, lock type 2, counter 3, then 100 name bytes.
    SendAndSettle(Cat(FromHex("09 05 64 00 00 00 02 03"), Text(100, 'h')));
    const UsbDeviceState s = State();
    EXPECT_TRUE(s.claimed);
    EXPECT_EQ(s.lockType, 1);  // the marker's lock status came after it
    EXPECT_EQ(s.claimer.view(), std::string(63, 'h'));
    EXPECT_EQ(s.claimer.length, 64u);
    EXPECT_EQ(lastEvents_, std::vector<std::string>{DeviceListEvent()});

    SendAndSettle(FromHex("0A 05"));
    EXPECT_FALSE(State().claimed);
    EXPECT_EQ(State().claimer.length, 0u);
}

TEST_F(BusMessagesTest, AClaimedNoticeForAMissingDeviceEndsTheBus) {
    Connect(0);
    const std::uint64_t serial = bus_->serial();
    ASSERT_TRUE(server_->Send(FromHex("09 07 02 00 00 00 01 01 61 62")));
    EXPECT_TRUE(server_->WaitClosedByHost());
    EXPECT_TRUE(WaitUntil([&] { return bus_->ending(); }));
    const Ref<TcpBus> again = getAndIncRefBusByIP(server_->ipv4());
    EXPECT_FALSE(again && again->serial() == serial);
}

TEST_F(BusMessagesTest, ARequestToUseBecomesAnEventWithTheRequesterAndTheFirst64Bytes) {
    Connect(0);
    // command 1, dev 5, requester 10.77.0.20, n = 70, then the name.
    SendAndSettle(Cat(FromHex("14 01 05 0A 4D 00 14 46 00 00 00"), Text(70, 'r')));
    ASSERT_EQ(lastEvents_.size(), 1u);
    const std::string expected = "3:" + Hex(Cat(Cat(FromHex("01 00 00 00 05 00 00 00 7F 00 00 01 0A 4D 00 14"
                                                            " 46 00 00 00"),
                                                    Text(64, 'r')),
                                                std::vector<std::uint8_t>(32, 0)));
    EXPECT_EQ(lastEvents_[0], expected);
}

TEST_F(BusMessagesTest, ARequestToUseForAMissingDeviceIsDropped) {
    Connect(0);
    SendAndSettle(Cat(FromHex("14 01 09 0A 4D 00 14 03 00 00 00"), Text(3, 'r')));
    EXPECT_TRUE(lastEvents_.empty());
}

TEST_F(BusMessagesTest, MasterMessagesSetTheResultTheOwnershipAndTheMasterId) {
    Connect(4);
    SendAndSettle(Cat(FromHex("15 05 01"), std::vector<std::uint8_t>(16, 0)));
    EXPECT_EQ(bus_->busResult(), 0);
    SendAndSettle(Cat(FromHex("15 05 07"), std::vector<std::uint8_t>(16, 0)));
    EXPECT_EQ(bus_->busResult(), 7);

    SendAndSettle(Cat(FromHex("16 05"), std::vector<std::uint8_t>(16, 0)));
    EXPECT_FALSE(State().detached);
    EXPECT_TRUE(lastEvents_.empty());

    // devNO, LE32 n = 70, 16 bytes not read, then 70 bytes of master ID of which 64 are kept.
    SendAndSettle(Cat(Cat(FromHex("17 05 46 00 00 00"), std::vector<std::uint8_t>(16, 0xEE)), Text(70, 'm')));
    EXPECT_EQ(State().masterId.length, 64u);
    EXPECT_EQ(std::string(State().masterId.text.data(), 64), std::string(64, 'm'));
    EXPECT_EQ(lastEvents_, std::vector<std::string>{DeviceListEvent()});
}

TEST_F(BusMessagesTest, ARemovedNoticeEmptiesTheSlot) {
    Connect(0);
    ASSERT_TRUE(server_->Send(FromHex("03 05")));
    ASSERT_TRUE(WaitUntil([&] { return !Device(); }));
    EXPECT_TRUE(WaitUntil([&] { return kudsquillon::UiEventCount() > 0; }));
    EXPECT_EQ(Events(), std::vector<std::string>{DeviceListEvent()});
    // The slot is empty now: removing it again changes nothing.
    ASSERT_TRUE(server_->Send(Cat(FromHex("03 05"), AttachDevice5())));
    EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(Device()); }));
}

TEST_F(BusMessagesTest, AnUnknownOpConsumesOneByte) {
    Connect(0);
    runtime::TraceCapture trace;
    SendAndSettle(FromHex("30"));
    EXPECT_TRUE(trace.Contains("ERROR!!!   tcpBus:Dispatch OP error, op = 0x30!"));
}

TEST_F(BusMessagesTest, ADeviceNumberAbove63IsReadWholeAndIgnored) {
    Connect(0);
    std::vector<std::uint8_t> attach = AttachDevice5();
    attach[1] = 70;
    SendAndSettle(Cat(Cat(attach, FromHex("13 46 02 09")), FromHex("09 50 03 00 00 00 01 01 61 62 63")));
    EXPECT_TRUE(lastEvents_.empty());
    EXPECT_FALSE(bus_->ending());
}

// --- waiting calls

TEST_F(BusMessagesTest, AnAnswerWakesTheCallThatWaitsForIt) {
    Connect(0);
    SendAndSettle(FromHex("06 05 01"));  // claimed: the device may be locked
    BusAnswer answer;
    std::atomic<int> sent{1};
    std::thread caller([&] { sent = bus_->lockDeviceAndWait(kDev, 60, 1, answer); });
    ASSERT_TRUE(WaitUntil([&] { return bus_->waitingCount() == 1; }));
    EXPECT_EQ(Hex(server_->Read(7)), Wire("09 05 3C 00 00 00 01"));
    ASSERT_TRUE(server_->Send(FromHex("11 05 01")));
    caller.join();
    EXPECT_EQ(sent.load(), 0);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(answer.result, 0);
}

TEST_F(BusMessagesTest, AnAnswerNobodyWaitsForDoesNotWakeTheNextCall) {
    Connect(0);
    SendAndSettle(FromHex("06 05 01"));
    SendAndSettle(FromHex("11 05 01"));  // a lock answer while nobody waits
    BusAnswer answer;
    std::atomic<int> sent{1};
    std::thread caller([&] { sent = bus_->lockDeviceAndWait(kDev, 0, 1, answer); });
    ASSERT_TRUE(WaitUntil([&] { return bus_->waitingCount() == 1; }));
    EXPECT_FALSE(WaitUntil([&] { return sent.load() != 1; }, 100));
    ASSERT_TRUE(server_->Send(FromHex("11 05 01")));
    caller.join();
    EXPECT_EQ(sent.load(), 0);
    EXPECT_TRUE(answer.answered());
}

TEST_F(BusMessagesTest, TheEndOfTheConnectionWakesEveryWaitingCallWithAFailure) {
    Connect(0);
    SendAndSettle(FromHex("06 05 01"));
    BusAnswer first;
    BusAnswer second;
    std::thread a([&] { bus_->lockDeviceAndWait(kDev, 60, 1, first); });
    std::thread b([&] { bus_->claimDeviceAndWait(kDev, second); });
    ASSERT_TRUE(WaitUntil([&] { return bus_->waitingCount() == 2; }));
    server_->CloseOpen();
    a.join();
    b.join();
    EXPECT_EQ(first.end, BusWaitEnd::BusEnded);
    EXPECT_EQ(second.end, BusWaitEnd::BusEnded);
    EXPECT_EQ(second.result, -1);
    EXPECT_TRUE(WaitUntil([&] { return bus_->ending(); }));
}

}  // namespace
}  // namespace driver_test
