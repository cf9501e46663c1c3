#pragma once
// The link and simulated device servers in the sandbox, for the configuration protocol: alpha and beta on the
// link of adapter h0, gamma on the link of h1, each with its own login; a virtual clock, so that no time-out
// is waited out in real time.
//
// The clock's real grace (how long a wait of the link first looks at its socket in real time before the
// virtual time-out passes) only decides in which attempt a reply is read: a reply that misses one attempt's
// wait is still in the socket for the next one. Nothing a test checks depends on it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/config_protocol.h"
#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "runtime/clock.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"
#include "test_support/servers_in_sandbox.h"
#include "test_support/wait.h"

namespace link_test {

inline constexpr const char* kConfigServers = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
server_id = A77010
login_name = cfg-operator-7
login_password = Pw-9f3k-Alpha
wireless_ssid = alpha-ssid-x1
wireless_key = wpa-Key-Zq81x-alpha

[server beta]
address = 10.77.0.11
mac = 02:5a:00:77:00:11
server_id = B77011
login_name = cfg-operator-7
login_password = Pw-2b-Beta

[server gamma]
address = 10.78.0.10
mac = 02:5a:00:78:00:10
server_id = C78010
login_name = gamma-admin
login_password = Pw-77-Gamma
)";

inline protocol::ServerIdentify Id(const char* text) {
    protocol::ServerIdentify id{};
    std::copy_n(text, id.size(), id.begin());
    return id;
}

// The sandbox addresses and identities of the servers above.
struct ServerUnderTest {
    const char* label;
    const char* address;
    const char* id;
    const char* user;
    const char* password;
};
inline constexpr ServerUnderTest kAlpha{"alpha", "10.77.0.10", "A77010", "cfg-operator-7", "Pw-9f3k-Alpha"};
inline constexpr ServerUnderTest kBeta{"beta", "10.77.0.11", "B77011", "cfg-operator-7", "Pw-2b-Beta"};
inline constexpr ServerUnderTest kGamma{"gamma", "10.78.0.10", "C78010", "gamma-admin", "Pw-77-Gamma"};

enum class Transport { Udp, Tcp };
// What the link reads of a held block that a server sent only the first `sent` bytes of: those, and zeros
// after them.
inline std::vector<std::uint8_t> AsRead(std::vector<std::uint8_t> held, std::size_t sent) {
    std::fill(held.begin() + static_cast<std::ptrdiff_t>(sent), held.end(), std::uint8_t{0});
    return held;
}

inline const char* TransportName(Transport t) {
    return t == Transport::Udp ? "udp" : "tcp";
}

class ConfigWithServers : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
        // The clock goes in before the servers start, so that every delay they wait out is virtual too.
        clock_ = std::make_unique<runtime::VirtualClock>();
        clock_->SetUiWaitGrace(kGraceMs);
        ASSERT_NO_FATAL_FAILURE(test_support::StartServersInPeer(ServersText(), simulator_));
        NetInit();
        ASSERT_EQ(AdapterTable.macn.load(), 2);
        ASSERT_TRUE(OpenBroadcastSockets());
        CurrentSocketIndex = 0;
    }

    // The servers' configuration; a fixture of its own may change it.
    virtual std::string ServersText() const { return kConfigServers; }

    void TearDown() override {
        if (SocketTable[kConfigSocketSlot] != 0) {
            CloseConfigPort(SocketTable[kConfigSocketSlot].exchange(0));
        }
        simulator_.reset();  // the servers stop before the clock goes
        clock_.reset();
        ResetNetworkStateForTest();
        ResetServerRecordsForTest();
    }

    // The transport of the next transactions, as the configure command chooses it.
    void Use(Transport transport, const ServerUnderTest& server) {
        if (SocketTable[kConfigSocketSlot] != 0) {
            CloseConfigPort(SocketTable[kConfigSocketSlot].exchange(0));
        }
        if (transport == Transport::Udp) {
            CurrentSocketIndex = 0;
            return;
        }
        const int s = ConnectConfigPort(server.address, 5);
        ASSERT_GT(s, 0) << "connect to " << server.address;
        SocketTable[kConfigSocketSlot] = static_cast<win::SOCKET>(s);
        CurrentSocketIndex = kConfigSocketSlot;
    }

    // Lets the search side hear every server once, so that the link knows their addresses.
    void Discover() {
        FindMorvaneSend();
        test_support::WaitUntil(
            [] {
                if (ServerRecordCount >= 3) {
                    return true;
                }
                ReceiveDiscoveryDatagrams(100);
                return ServerRecordCount >= 3;
            },
            std::chrono::seconds(20));
        ASSERT_EQ(ServerRecordCount, 3);
    }

    sim::ConfigService& Side() { return simulator_->ConfigSide(); }
    sim::Journal& Journal() { return simulator_->GetJournal(); }

    void SetFault(const char* server, const char* text) {
        sim::ConfigFaults f = *Side().Faults(server);
        std::string error;
        ASSERT_TRUE(sim::ApplyConfigFault(text, f, error)) << error;
        ASSERT_TRUE(Side().SetFaults(server, f, error)) << error;
    }

    std::vector<std::uint8_t> Held(const char* server, sim::SettingsBlock block) {
        return *Side().Block(server, block);
    }

    void Hold(const char* server, sim::SettingsBlock block, std::span<const std::uint8_t> bytes) {
        std::string error;
        ASSERT_TRUE(Side().SetBlock(server, block, bytes, error)) << error;
    }

    // Requests of `opcode` that a server took in since `from`.
    std::vector<sim::JournalEntry> Requests(const char* server, protocol::ConfigOpcode opcode,
                                            std::uint64_t from = 0) {
        return Journal().Matching(
            [&](const sim::JournalEntry& e) {
                return e.kind == sim::EntryKind::ConfigRequest && e.server == server &&
                       e.bytes.size() >= protocol::kConfigRequestSize &&
                       protocol::DecodeConfigRequest(e.bytes)->opcode == opcode;
            },
            from);
    }

    // For exchanges that no answer may end: their attempts pass quickly.
    void ExpectNoAnswer() { clock_->SetUiWaitGrace(kNoAnswerGraceMs); }
    void ExpectAnswers() { clock_->SetUiWaitGrace(kGraceMs); }

    static constexpr std::uint32_t kGraceMs = 200;
    static constexpr std::uint32_t kNoAnswerGraceMs = 20;
    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<sim::Simulator> simulator_;
};

}  // namespace link_test
