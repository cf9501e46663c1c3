#pragma once
// The driver against simulated device servers in the network sandbox: the sandbox's own adapters decide the
// subnets, the real ports are free in it, and the servers run on its servers' side.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"

namespace driver_test {

class SimServersTest : public ControllerTest {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        ControllerTest::SetUp();
        interfaces_.reset();
        Set("discovery_port", "7443");
        Set("debug_log_port", "20005");
        Set("monitor_period_ms", "600000");
    }
    void TearDown() override {
        if (!test_support::InNetworkSandbox()) {
            return;
        }
        ControllerTest::TearDown();
        if (sim_) {
            sim_->Stop();
        }
    }

    // Starts the servers of `config` (`fileName` names it in parse errors) on the servers' side: the
    // simulator opens its sockets from a thread that has entered that namespace.
    void StartServers(const std::string& config, const std::string& fileName) {
        sim::SimConfig parsed;
        std::vector<std::string> errors;
        ASSERT_TRUE(sim::ParseConfig(config, fileName, parsed, errors)) << errors.front();
        sim_ = std::make_unique<sim::Simulator>(parsed);
        std::string error;
        bool ok = false;
        std::thread t([&] { ok = test_support::EnterPeerNamespace() && sim_->Start(error); });
        t.join();
        ASSERT_TRUE(ok) << error;
    }

    std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace driver_test
