// Simulated device servers made from a configuration text and started on the servers' side of the sandbox.
// Only for test programs that link the simulator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"

namespace test_support {

// Fails the test (fatally) when the text does not parse or the servers do not start.
inline void StartServersInPeer(std::string_view text, std::unique_ptr<sim::Simulator>& simulator) {
    sim::SimConfig config;
    std::vector<std::string> errors;
    ASSERT_TRUE(sim::ParseConfig(text, "servers", config, errors)) << errors.front();
    simulator = std::make_unique<sim::Simulator>(std::move(config));
    std::string error;
    bool started = false;
    RunInPeerNamespace([&] { started = simulator->Start(error); });
    ASSERT_TRUE(started) << error;
}

}  // namespace test_support
