// Without a network adapter, or without the socket that the transport names, a configuration transaction
// fails at once and sends nothing.

#include <gtest/gtest.h>

#include <array>

#include "link/config_protocol.h"
#include "link/network.h"
#include "link_state.h"
#include "protocol/config.h"
#include "runtime/clock.h"

namespace {

using link_test::LinkStateTest;

using ConfigWithoutNetwork = LinkStateTest;

// Slot 0 and the TCP slot are both tried, since CurrentSocketIndex picks the transport; each call
// must return -1, and a virtual clock still at 0 afterwards shows that no call waited on it.
TEST_F(ConfigWithoutNetwork, EveryTransactionFailsAtOnce) {
    runtime::VirtualClock clock;
    protocol::ConfigRequest request;
    request.serverId = {'A', '7', '7', '0', '1', '0'};
    request.opcode = protocol::ConfigOpcode::REQUEST_ID_GENERAL;
    std::array<std::uint8_t, protocol::kGeneralSettingsSize> block{};
    // Filled with 0x11 so that any write by a failed query would show in block[0].
    block.fill(0x11);
    for (const win::SOCKET index : {win::SOCKET{0}, win::SOCKET{kConfigSocketSlot}}) {
        SCOPED_TRACE(index);
        CurrentSocketIndex = index;
        protocol::ConfigReply header;
        // A status of 42 that survives the call shows that no reply header was copied in.
        header.status = 42;
        EXPECT_EQ(ConfigQuery(request, header, block), -1);
        EXPECT_EQ(header.status, 42) << "nothing was accepted";
        EXPECT_EQ(block[0], 0x11) << "the block is not touched";
        // The set goes out on the same request, and the mode is put back to Get so the next pass
        // starts as the first did.
        request.mode = protocol::ConfigMode::Set;
        EXPECT_EQ(ConfigCommand(request, block, header), -1);
        request.mode = protocol::ConfigMode::Get;
        EXPECT_EQ(ServerLogin(request.serverId, "name", "password"), -1);
        protocol::GeneralSettings general;
        // A nonzero code page makes the zeroing of the block on failure visible.
        general.codePage = 3;
        EXPECT_EQ(QueryGeneral(request.serverId, general), -1);
        EXPECT_TRUE(general == protocol::GeneralSettings{}) << "a failed read leaves a zero block";
    }
    EXPECT_EQ(clock.Now(), 0u) << "nothing was waited for";
}

TEST_F(ConfigWithoutNetwork, AnEmptyTcpSlotFailsAtOnce) {
    runtime::VirtualClock clock;
    // With an adapter counted, the failure can only come from the empty TCP slot; empty spans are
    // passed, since nothing may be read or written.
    AdapterTable.macn = 1;  // an adapter, but no TCP socket in slot 10
    CurrentSocketIndex = kConfigSocketSlot;
    protocol::ConfigRequest request;
    request.serverId = {'A', '7', '7', '0', '1', '0'};
    request.opcode = protocol::ConfigOpcode::REQUEST_ID_USER_PASSWORD;
    protocol::ConfigReply header;
    EXPECT_EQ(ConfigQuery(request, header, {}), -1);
    EXPECT_EQ(ConfigCommand(request, {}, header), -1);
    EXPECT_EQ(clock.Now(), 0u);
}

}  // namespace
