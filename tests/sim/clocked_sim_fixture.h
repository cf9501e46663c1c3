#pragma once
// Simulated servers on a virtual clock, with one socket on each host adapter of the sandbox to speak to them.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_socket.h"
#include "runtime/clock.h"
#include "test_support/sandbox.h"

namespace sim_test {

class ClockedSimFixture : public ::testing::Test {
  protected:
    virtual const char* ServersConfig() const = 0;

    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        // The clock goes in before the servers start, so every delay they wait out is virtual.
        clock_ = std::make_unique<runtime::VirtualClock>();
        sim_ = std::make_unique<PeerSimulator>(ParseOrDie(ServersConfig()));
        std::string error;
        ASSERT_TRUE(sim_->Start(error)) << error;
        for (std::size_t i = 0; i < host_.size(); ++i) {
            host_[i] = HostSocket::Open(test_support::kSandboxAdapters[i].name, 0, error);
            ASSERT_TRUE(host_[i]) << error;
        }
    }

    void TearDown() override {
        sim_.reset();  // the servers stop before the clock goes
        clock_.reset();
    }

    sim::Simulator& Sim() { return **sim_; }
    sim::Journal& Journal() { return Sim().GetJournal(); }

    // Everything adapter `i`'s socket got, once the simulator has handled all that it was sent.
    std::vector<Datagram> Settle(int i) {
        EXPECT_TRUE(Barrier(Sim(), *host_[i], test_support::kSandboxAdapters[i].peerIp));
        return host_[i]->Drain();
    }

    std::unique_ptr<runtime::VirtualClock> clock_;
    std::unique_ptr<PeerSimulator> sim_;
    std::array<std::unique_ptr<HostSocket>, 2> host_;
};

}  // namespace sim_test
