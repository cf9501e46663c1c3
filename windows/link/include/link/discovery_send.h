#pragma once
// Sending the discovery probe: one batch over every adapter socket.

#include <cstdint>
#include <span>

#include "protocol/discovery.h"

// The 28-byte time block of a probe from the local date and time.
void MakeTimeBlock(std::span<std::uint8_t, protocol::kTimeBlockSize> block);

// Sends the probe three times on each adapter's socket to its broadcast destination, each with that adapter's
// MAC and one time block for the whole batch. Does nothing while the network is not ready. A failed send is
// traced and the batch goes on.
void FindMorvaneSend();
