#pragma once
// The driver against simulated device servers in the network sandbox: the sandbox's own adapters decide the
// subnets, the real ports are free in it, and the servers run on its servers' side.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_fixture.h"
#include "kudsquillon/tcp_bus.h"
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

    // Server `name` at `ip` announces itself; its bus is built once it shows, and device `devNO` claimed once
    // it is listed. The bus lands in `bus`.
    void AnnounceBuildAndClaim(const char* name, const char* ip, int devNO, kudsquillon::Ref<TcpBus>& bus) {
        std::string error;
        ASSERT_TRUE(sim_->Announce(name, 173, error)) << error;
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(getAndIncRefBusByIP(Ipv4(ip))); }));
        bus = getAndIncRefBusByIP(Ipv4(ip));
        ASSERT_EQ(bus->buildConnection(), 0);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(bus->getAndIncRefUsbDeviceByNo(devNO)); }));
        BusAnswer answer;
        ASSERT_EQ(bus->claimDeviceAndWait(devNO, answer), 0);
        ASSERT_TRUE(answer.answered());
    }

    std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace driver_test
