#pragma once
// Simulated servers with bus keys on the servers' side of the sandbox, and hosts connected to them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_host.h"
#include "host_socket.h"
#include "keyed_servers.h"
#include "runtime/clock.h"
#include "sim/simulator.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"

namespace sim_test {

class BusFixture : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_NETWORK_SANDBOX(); }

    void TearDown() override { sim_.reset(); }

    // Starts servers of this configuration; "@KEY@" in it stands for the path of a key file of TestKey(0).
    void Serve(std::string config) {
        std::string keyPath;
        std::string error;
        sim_ = StartKeyedServers(keys_, std::move(config), keyPath, error);
        ASSERT_NE(sim_, nullptr) << error;
    }

    sim::Simulator& Sim() { return **sim_; }
    sim::Journal& Journal() { return Sim().GetJournal(); }
    sim::BusServer& Bus() { return Sim().Bus(); }

    // A host that has passed its handshake with the server at `ip`.
    std::unique_ptr<BusHost> Connect(const std::string& name, const std::string& ip = "10.77.0.10") {
        auto host = std::make_unique<BusHost>(name, TestKey(0));
        const int result = host->Build(ip);
        EXPECT_EQ(result, protocol::kBuildConnected)
            << name << ": " << protocol::HostHandshakeFailureName(host->Handshake().failure());
        return host;
    }

    // The next message of `host`, which must be a T.
    template <class T>
    std::optional<T> Expect(BusHost& host, BusHost::Message& keep) {
        auto m = host.Next();
        if (!m) {
            ADD_FAILURE() << "no message: " << (host.Ended() ? "the connection ended" : "none came");
            return std::nullopt;
        }
        keep = std::move(*m);
        auto t = As<T>(keep, host.Options());
        if (!t) {
            ADD_FAILURE() << "another message: " << test_support::Hex(keep.bytes) << " ("
                          << protocol::BusDecodeStatusName(keep.status) << ")";
        }
        return t;
    }
    template <class T>
    std::optional<T> Expect(BusHost& host) {
        BusHost::Message keep;
        return Expect<T>(host, keep);
    }

    // The next message of `host` as bytes.
    std::vector<std::uint8_t> NextBytes(BusHost& host) {
        auto m = host.Next();
        return m ? m->bytes : std::vector<std::uint8_t>{};
    }

    KeyDir keys_;
    std::unique_ptr<PeerSimulator> sim_;
};

// The servers of ServersConfig() started on a virtual clock, put in before they start so that every time of
// theirs (locks, keep-alives) runs on it.
class VirtualClockBusFixture : public BusFixture {
  protected:
    virtual std::string ServersConfig() const = 0;

    void SetUp() override {
        clock_ = std::make_unique<runtime::VirtualClock>();
        BusFixture::SetUp();
        if (!IsSkipped()) {
            Serve(ServersConfig());
        }
    }
    void TearDown() override {
        BusFixture::TearDown();
        clock_.reset();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
};

}  // namespace sim_test
