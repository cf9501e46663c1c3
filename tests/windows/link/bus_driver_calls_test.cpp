// The link's calls into the bus driver over its master bus: finding it, the version, the server list built
// from handed-over discovery datagrams, and the TCP-bus path of a server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/uds_function.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/sync.h"
#include "runtime/trace.h"
#include "win/lanvio_driver.h"

namespace {

in_addr Address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// A server's record as the search thread hands it over (the forwarded announcement).
std::array<std::uint8_t, protocol::kReplySize> Forwarded(const std::string& name) {
    protocol::DiscoveryReply reply;
    protocol::SetText(reply.tag, "THIS IS MV417");
    protocol::SetText(reply.name, name);
    reply.configdType = 1;
    const auto record = protocol::EncodeReply(reply);
    return protocol::MakeForwardedAnnouncement(record);
}

class BusDriverCalls : public testing::Test {
  protected:
    win::HANDLE Open() {
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        GetMasterBus(h);
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
        return h;
    }
};

TEST_F(BusDriverCalls, MasterBusIsFoundOnlyWhileTheDriverOffersIt) {
    runtime::TraceCapture trace;
    win::HANDLE h = win::INVALID_HANDLE_VALUE;
    GetMasterBus(h);
    EXPECT_EQ(h, win::INVALID_HANDLE_VALUE) << "no driver installed";
    EXPECT_TRUE(trace.Contains("No More Items"));
    {
        win::LanvioDriverSettings absent;
        absent.present = false;
        win::LanvioDriver driver(absent);
        GetMasterBus(h);
        EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
    }
    win::LanvioDriver driver({});
    GetMasterBus(h);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(trace.Contains("GetMasterBus() : funcClassDeviceData->DevicePath : "));
    EXPECT_TRUE(win::CloseHandle(h));
}

TEST_F(BusDriverCalls, DriverVersionReadsThreeNumbers) {
    win::LanvioDriverSettings s;
    s.driverVersion = {1, 0, 35};
    win::LanvioDriver driver(s);
    const auto h = Open();
    std::string version = "unchanged";
    std::string text = "unchanged";
    GetDriverVersion(h, version, text);
    EXPECT_EQ(version, "1.0.35");
    EXPECT_EQ(text, "1.35");
    std::string v2 = "unchanged";
    std::string t2 = "unchanged";
    GetDriverVersion(h + 400, v2, t2);  // no such handle: the call fails, outputs stay
    EXPECT_EQ(v2, "unchanged");
    EXPECT_EQ(t2, "unchanged");
    win::CloseHandle(h);
}

TEST_F(BusDriverCalls, ServerListComesFromHandedOverDatagrams) {
    win::LanvioDriver driver({});
    const auto h = Open();
    const auto alpha = Forwarded("SIM-ALPHA");
    const auto gamma = Forwarded("SIM-GAMMA");
    ASSERT_TRUE(BusUdpExchange(h, Address("192.0.2.10"), alpha));
    ASSERT_TRUE(BusUdpExchange(h, Address("198.51.100.7"), gamma));
    ASSERT_TRUE(BusUdpExchange(h, Address("192.0.2.10"), alpha)) << "the same server again";
    const std::array<std::uint8_t, 7> bootUp{'Q', 'B', 'O', 'O', 'T', 'U', 'P'};
    ASSERT_TRUE(BusUdpExchange(h, Address("203.0.113.5"), bootUp)) << "a notice names no server";

    std::string ips[kBusListSlots];
    std::string names[kBusListSlots];
    std::string locations[kBusListSlots];
    ASSERT_EQ(GetBusList(h, ips, names, locations), 2);
    EXPECT_EQ(ips[0], "192.0.2.10");
    EXPECT_EQ(names[0], "SIM-ALPHA");
    EXPECT_TRUE(locations[0] == "1" || locations[0] == "2") << locations[0];
    EXPECT_EQ(ips[1], "198.51.100.7");
    EXPECT_EQ(names[1], "SIM-GAMMA");
    EXPECT_EQ(driver.QueuedEvents(), 1u) << "server-list events wait as one";
    win::CloseHandle(h);
}

TEST_F(BusDriverCalls, BusListFailsAfterTwoTriesOneSecondApart) {
    runtime::VirtualClock clock;
    runtime::TraceCapture trace;
    std::string ips[kBusListSlots];
    std::string names[kBusListSlots];
    std::string locations[kBusListSlots];
    const auto start = runtime::NowMs();
    EXPECT_EQ(GetBusList(win::INVALID_HANDLE_VALUE, ips, names, locations), -1);
    EXPECT_EQ(runtime::NowMs() - start, 2000u);
    EXPECT_TRUE(trace.Contains("Get Bus List Fail 1 ! 0"));
}

TEST_F(BusDriverCalls, TcpBusPathsFollowTheServerAddress) {
    struct Case {
        const char* ip;
        const char* tail;
    };
    const std::vector<Case> cases{
        {"192.168.1.10", "#0A01A8C04e25#{2117BB80-F8C4-4852-96B0-B3DB976E28AB}"},
        {"10.77.0.10", "#0A004D0A4e25#{2117BB80-F8C4-4852-96B0-B3DB976E28AB}"},
        {"255.255.255.254", "#FEFFFFFF4e25#{2117BB80-F8C4-4852-96B0-B3DB976E28AB}"},
        {"1.2.3.4", "#040302014e25#{2117BB80-F8C4-4852-96B0-B3DB976E28AB}"},
    };
    for (const auto& c : cases) {
        const std::string path = TcpBusPath(c.ip);
        EXPECT_EQ(path.size(), 86u) << c.ip;
        EXPECT_EQ(path.substr(0, 34), "\\\\.\\usb#vid_1597&pid_1001&rev_0000") << c.ip;
        EXPECT_EQ(path.substr(path.size() - std::string(c.tail).size()), c.tail) << c.ip;
        protocol::Ipv4Octets octets{};
        const in_addr a = Address(c.ip);
        std::memcpy(octets.data(), &a, 4);
        EXPECT_EQ(path, win::LanvioTcpBusPath(octets)) << "the driver names its device the same way";
    }
}

TEST_F(BusDriverCalls, TcpBusOfAServerNeverBuiltDoesNotOpen) {
    win::LanvioDriver driver({});
    runtime::TraceCapture trace;
    win::HANDLE h = 7;
    std::string path;
    EXPECT_EQ(GetTcpBus("192.0.2.10", h, path), 0);
    EXPECT_EQ(h, win::INVALID_HANDLE_VALUE);
    EXPECT_EQ(path, TcpBusPath("192.0.2.10")) << "the path is stored anyway";
    EXPECT_TRUE(trace.Contains("GetTcpBus CreateFile Error: 2"));
}

// The events the driver holds now, read as the event reader reads them until a read would wait.
std::vector<protocol::DriverEvent> EventsNow(win::HANDLE master) {
    std::vector<protocol::DriverEvent> out;
    for (;;) {
        std::array<std::uint8_t, protocol::kDriverEventBufferSize> buffer{};
        runtime::Event done{true, false};
        win::OVERLAPPED ov{};
        ov.hEvent = &done;
        win::DWORD n = 0;
        if (!win::ReadFile(master, buffer, &n, &ov)) {
            win::CancelIo(master);
            return out;
        }
        if (auto e = protocol::DecodeDriverEvent(std::span(buffer).first(n))) {
            out.push_back(*e);
        }
    }
}

protocol::DriverEvent Event(std::uint8_t kind, std::uint8_t server, std::int8_t devNo = 0) {
    protocol::DriverEvent e;
    e.kind = kind;
    if (server != 0) {
        e.serverIpv4 = {192, 0, 2, server};
    }
    if (kind == protocol::OP_UBUS_ERROR_CODE_EVENT) {
        e.subCode = protocol::kErrorConnectionLost;
    }
    if (kind == protocol::OP_UBUS_REQUEST_TO_USE_DEVICE) {
        e.devNo = devNo;
        e.otherHostName = "OTHER-PC";
    }
    return e;
}

// Change events wait as one each (the reader fetches what is true when it reads one); requests do not. A
// full queue loses its oldest events but keeps every lost connection.
TEST_F(BusDriverCalls, TheEventQueueCoalescesChangesAndKeepsLostConnectionsWhenFull) {
    using protocol::OP_UBUS_ERROR_CODE_EVENT;
    using protocol::OP_UBUS_REQUEST_TO_USE_DEVICE;
    using protocol::UPDATE_BUS_LIST;
    using protocol::UPDATE_DEVICE_LIST;
    using protocol::UPDATE_IP;
    {
        win::LanvioDriver driver({});
        const auto h = Open();
        const protocol::DriverEvent posted[] = {
            Event(UPDATE_DEVICE_LIST, 1),
            Event(UPDATE_BUS_LIST, 0),
            Event(UPDATE_DEVICE_LIST, 1),
            Event(UPDATE_DEVICE_LIST, 2),
            Event(UPDATE_IP, 0),
            Event(UPDATE_BUS_LIST, 0),
            Event(UPDATE_IP, 0),
            Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 1, 3),
            Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 1, 3),
        };
        for (const auto& e : posted) {
            driver.PostEvent(e);
        }
        const std::vector<protocol::DriverEvent> expected = {
            Event(UPDATE_DEVICE_LIST, 1),
            Event(UPDATE_BUS_LIST, 0),
            Event(UPDATE_DEVICE_LIST, 2),
            Event(UPDATE_IP, 0),
            Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 1, 3),
            Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 1, 3),
        };
        EXPECT_EQ(EventsNow(h), expected);
        driver.PostEvent(Event(UPDATE_DEVICE_LIST, 1));  // read already: a new change is queued again
        EXPECT_EQ(driver.QueuedEvents(), 1u);
        win::CloseHandle(h);
    }
    win::LanvioDriver driver({});
    const auto h = Open();
    driver.PostEvent(Event(OP_UBUS_ERROR_CODE_EVENT, 1));
    const int requests = static_cast<int>(win::kLanvioMaxQueuedEvents) + 10;
    for (int i = 0; i < requests; ++i) {
        driver.PostEvent(Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 2, static_cast<std::int8_t>(i % 100)));
        if (i == 5) {
            driver.PostEvent(Event(OP_UBUS_ERROR_CODE_EVENT, 3));
        }
    }
    EXPECT_EQ(driver.QueuedEvents(), win::kLanvioMaxQueuedEvents);
    const auto events = EventsNow(h);
    ASSERT_EQ(events.size(), win::kLanvioMaxQueuedEvents);
    EXPECT_EQ(events[0], Event(OP_UBUS_ERROR_CODE_EVENT, 1));
    EXPECT_EQ(events[1], Event(OP_UBUS_ERROR_CODE_EVENT, 3)) << "older than most requests, kept";
    // The requests kept are the newest.
    EXPECT_EQ(events[2].devNo,
              static_cast<std::int8_t>((requests - static_cast<int>(win::kLanvioMaxQueuedEvents) + 2) % 100));
    EXPECT_EQ(events.back(),
              Event(OP_UBUS_REQUEST_TO_USE_DEVICE, 2, static_cast<std::int8_t>((requests - 1) % 100)));
    win::CloseHandle(h);
}

// More servers than the list answer carries, with names of the longest kind (15 characters: 37 records fill
// the answer's bytes before 64 do). The servers first heard keep their places while they keep answering, so
// every reply of a probe leaves the list as it was; a server left out takes the place of one that has fallen
// quiet.
TEST_F(BusDriverCalls, AFullServerListStaysStillWhileItsServersAnswer) {
    runtime::VirtualClock clock;
    win::LanvioDriver driver({});
    const auto h = Open();
    const auto server = [](int n) { return "198.51.100." + std::to_string(n); };
    const auto name = [](int n) {
        char text[16];
        std::snprintf(text, sizeof text, "LONG-SERVER-%03d", n);
        return std::string(text);
    };
    constexpr int kServers = 70;
    const auto reply = [&](int n) {
        return BusUdpExchange(h, Address(server(n).c_str()), Forwarded(name(n)));
    };
    const auto listed = [&] {
        std::string ips[kBusListSlots];
        std::string names[kBusListSlots];
        std::string locations[kBusListSlots];
        const int count = GetBusList(h, ips, names, locations);
        std::vector<std::string> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(ips[i] + " " + names[i]);
        }
        return rows;
    };
    constexpr int kFit = 37;
    std::vector<std::string> first;
    for (int n = 1; n <= kFit; ++n) {
        first.push_back(server(n) + " " + name(n));
    }

    for (int n = 1; n <= kServers; ++n) {
        ASSERT_TRUE(reply(n));
    }
    EXPECT_EQ(listed(), first) << "the servers first heard, as many as the answer carries";
    // Every server answers the next probes, in one order and then in the other.
    for (int round = 0; round < 2; ++round) {
        clock.Advance(1000);
        for (int i = 1; i <= kServers; ++i) {
            ASSERT_TRUE(reply(round == 0 ? i : kServers + 1 - i));
        }
        EXPECT_EQ(listed(), first) << "round " << round;
    }

    // Server 5 falls quiet; the others answer on. Once it has been quiet long enough, the first server left
    // out takes its place.
    for (int step = 0; step < 3; ++step) {
        clock.Advance(win::kLanvioServerQuietMs / 2);
        for (int n = 1; n <= kServers; ++n) {
            if (n != 5) {
                ASSERT_TRUE(reply(n));
            }
        }
    }
    auto expected = first;
    expected.erase(expected.begin() + 4);
    expected.push_back(server(kFit + 1) + " " + name(kFit + 1));
    EXPECT_EQ(listed(), expected);
    win::CloseHandle(h);
}

// The server list holds as many servers as its answer can carry: a new server takes the place of the one
// silent longest once that one has been quiet for a while, and servers without a TCP bus that stay silent
// long enough are forgotten.
TEST_F(BusDriverCalls, TheServerListIsBoundedAndForgetsSilentServers) {
    runtime::VirtualClock clock;
    win::LanvioDriver driver({});
    const auto h = Open();
    const auto record = Forwarded("SIM");
    const auto server = [](int n) { return "198.51.100." + std::to_string(n); };
    const auto start = runtime::NowMs();
    // Server n is heard at (n - 1) * 500 ms, and server 1 again after server 2: the first server in the list
    // is not the one silent longest.
    for (int n = 1; n <= protocol::kMaxBusListEntries; ++n) {
        ASSERT_TRUE(BusUdpExchange(h, Address(server(n).c_str()), record));
        clock.Advance(500);
        if (n == 2) {
            ASSERT_TRUE(BusUdpExchange(h, Address(server(1).c_str()), record));
        }
    }
    std::string ips[kBusListSlots];
    std::string names[kBusListSlots];
    std::string locations[kBusListSlots];
    const auto has = [&](const std::string& ip) {
        const int count = GetBusList(h, ips, names, locations);
        return std::find(ips, ips + std::max(count, 0), ip) != ips + std::max(count, 0);
    };
    ASSERT_TRUE(BusUdpExchange(h, Address(server(99).c_str()), record));
    EXPECT_FALSE(has(server(99)))
        << "every server kept was heard within the quiet time: the new one is left out";

    // Servers 2, then 1 and 3, have now been quiet long enough.
    clock.Advance(start + win::kLanvioServerQuietMs + 1000 - runtime::NowMs());
    ASSERT_TRUE(BusUdpExchange(h, Address(server(100).c_str()), record));
    ASSERT_EQ(GetBusList(h, ips, names, locations), protocol::kMaxBusListEntries);
    EXPECT_TRUE(has(server(1)));
    EXPECT_FALSE(has(server(2))) << "silent longest: made room";
    EXPECT_TRUE(has(server(3)));
    EXPECT_TRUE(has(server(100)));

    ASSERT_TRUE(BusUdpExchange(h, Address(server(1).c_str()), record));  // heard again: now among the newest
    clock.Advance(win::kLanvioServerAgeMs - 2000);
    ASSERT_TRUE(BusUdpExchange(h, Address(server(101).c_str()), record));
    EXPECT_EQ(GetBusList(h, ips, names, locations), 3) << "1, 100 and 101 are recent enough";
    clock.Advance(win::kLanvioServerAgeMs);
    ASSERT_TRUE(BusUdpExchange(h, Address(server(101).c_str()), record));
    ASSERT_EQ(GetBusList(h, ips, names, locations), 1);
    EXPECT_EQ(ips[0], server(101));
    win::CloseHandle(h);
}

}  // namespace
