#pragma once
// One pass of listening on the adapter sockets for discovery traffic: wait until a socket is readable, then
// read one datagram from each readable socket, in adapter order, and handle it (link/server_records.h).

#include <netinet/in.h>

#include <cstdint>
#include <functional>

#include "link/server_records.h"

inline constexpr int kDiscoveryReceiveBuffer = 1024;

using DiscoveryDatagramSink =
    std::function<void(int adapter, in_addr sender, const DiscoveryDatagramResult& result)>;

// Waits at most `timeoutMs` (on the runtime clock). Returns the number of datagrams handled, 0 when the wait
// timed out or there is no adapter socket, and -1 when the wait itself failed (traced). Receive errors are
// traced and skip that socket. Each handled datagram is passed to `sink` when one is given.
int ReceiveDiscoveryDatagrams(std::int64_t timeoutMs, const DiscoveryDatagramSink& sink = {});

// Hands what a handled datagram left for the bus driver to it (BusUdpExchange on the master bus), when the
// driver is there.
void HandDiscoveryToDriver(in_addr sender, const DiscoveryDatagramResult& result);
