#pragma once
// The network state of portavo: the IPv4 adapters, one broadcast UDP socket per adapter, the socket table
// shared with the configuration transactions, the start and stop of the socket library, the start-up
// self-tests, the TCP connection to a server's configuration port, and a few checks about this computer's
// network.
//
// All of it is global state written on the user-interface thread. Worker threads (search, configuration,
// server information, restart wait) only read it; they read the socket slots, the adapter count and the flags
// without a lock, so those are atomics.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "win/sockets.h"

inline constexpr int kMaxAdapters = 10;
inline constexpr std::size_t kConfigSocketSlot =
    10;  // the TCP socket to port 7305 of the server being configured
inline constexpr std::size_t kSocketSlots = 32;
inline constexpr std::size_t kAddressTableSize = 30;

struct AdapterTableData {
    std::array<std::array<char, 16>, kMaxAdapters> ipText{};  // dotted IPv4 text, NUL-terminated
    // The subnet mask of that address, dotted and NUL-terminated: which servers an adapter reaches directly.
    std::array<std::array<char, 16>, kMaxAdapters> ipMask{};
    std::array<std::array<std::uint8_t, 6>, kMaxAdapters> mac{};
    std::atomic<std::int32_t> macn{0};  // entries 0 .. macn-1 are valid; never more than 10
};
extern AdapterTableData AdapterTable;

// Slots 0..macn-1: adapter i's broadcast socket; 10: the configuration TCP socket; 30: sk_max; 31:
// CurrentSocketIndex; every other slot 0 (empty).
extern std::array<std::atomic<win::SOCKET>, kSocketSlots> SocketTable;
// The highest handle among the adapter sockets the last OpenSocket opened (0: none, which means no network).
extern std::atomic<win::SOCKET>& sk_max;
// Chosen before each configuration transaction: below 10 broadcasts over the adapter sockets, 10 uses
// slot 10.
extern std::atomic<win::SOCKET>& CurrentSocketIndex;

// Per adapter index: the address its socket is bound to, and where everything it sends goes
// (255.255.255.255:7443).
extern std::array<sockaddr_in, kAddressTableSize> BindAddrTable;
extern std::array<sockaddr_in, kAddressTableSize> BroadcastAddrTable;

extern std::atomic<bool> bWinsockStarted;
// True only after an OpenSocket that gave every adapter its socket, until the sockets are closed or reopened.
extern std::atomic<bool> bNetReady;

// Starts the socket library (2.2), stopping it first when it runs; true when it started.
bool NetStartup();
void NetCleanup();
// Starts the library when needed and enumerates the adapters afresh.
void NetInit();
// Enumerates by the interface table when `flags` has bit 4, else by the adapter list; returns macn.
int GetMacAddress(std::uint32_t flags);
void GetMacAddressFor98();
void GetMacAddressForNT();

// One broadcast socket per recorded adapter, bound to port 7443 or (ephemeral) a port the system picks. A
// failure leaves the sockets of the adapters before it open, with bNetReady false.
bool OpenSocket(bool ephemeral);
// Closes every socket of slots 0..29; afterwards bNetReady is false and sk_max 0.
void CloseAllSockets();
// The start-up and reopening order in one: closes what the table holds, opens on port 7443, and when that
// fails closes what it opened and, when another program holds port 7443, opens on ephemeral ports. When the
// port is free by then (its holder let it go meanwhile), the adapters are read and port 7443 tried again, a
// few times.
bool OpenBroadcastSockets();

// True when any local UDP endpoint, on any address, uses `port`.
bool CheckUDPPort(std::uint16_t port);
// Tells the person who started the program, once, that another program holds port 7443: the servers answer
// a search on that port, so the program, now on other ports, finds none while it is held.
void SayDiscoveryPortHeld();
// Self-tests at start-up: a broadcast to our own port 7443, and a TCP connection to our own port 7305. A send
// that fails makes the test fail.
bool CheckUDPSocket();
bool CheckTCPSocket();

// A listening socket on port 7305 of every local address, or -1 (network not ready), -2 (no socket), -3, -4
// (options refused), -6 (bind or listen failed).
int OpenTcpListener();
// A blocking TCP socket connected to port 7305 of `serverIp`, with a 1000 ms receive time-out, or -1 (network
// not ready), -2 (no socket), -3/-4/-5 (SO_DEBUG/SO_REUSEADDR/SO_LINGER refused), -6 (bind), -7 (connect
// failed at once), -8 (not connected within `timeoutSeconds`). The caller closes it. Touches no shared state.
int ConnectConfigPort(const std::string& serverIp, int timeoutSeconds);

// True when `address` (network order) lies in the subnet of adapter `index` (its address and mask), so that a
// datagram to it from that adapter goes straight onto the adapter's link and never to a router.
bool OnAdapterSubnet(int index, in_addr_t address);

// The name of a socket error number for traces; empty for a number without one.
std::string_view WsaErrorName(int code);

// True when the computer's name resolves to an address other than 127.0.0.1.
bool HasNetworkAddress();

// Closes every socket the tables hold and puts all of this state back to how the program starts (tests only).
void ResetNetworkStateForTest();
