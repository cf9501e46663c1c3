#pragma once
// Every link test starts from the program's initial network state and leaves nothing open behind it.

#include <gtest/gtest.h>

#include "link/network.h"
#include "test_support/sandbox.h"

namespace link_test {

class LinkStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetNetworkStateForTest(); }
    void TearDown() override { ResetNetworkStateForTest(); }
};

// The same, for tests that need the sandbox's two adapters.
class LinkSandboxTest : public LinkStateTest {
  protected:
    void SetUp() override {
        REQUIRE_NETWORK_SANDBOX();
        LinkStateTest::SetUp();
    }
};

}  // namespace link_test
