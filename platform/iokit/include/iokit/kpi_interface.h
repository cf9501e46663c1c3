#pragma once
// The list of network interfaces and their addresses, from getifaddrs (or a test's fixture,
// iokit::testing::ScopedInterfaces). Each list is a snapshot taken when it is asked for; lists are arrays
// that end with a null entry and are given back with their free calls, in any order.

#include <sys/socket.h>

#include <cstdint>

#include "iokit/types.h"

struct iokit_ifnet;
struct iokit_ifaddr;
using ifnet_t = iokit_ifnet*;
using ifaddr_t = iokit_ifaddr*;
using ifnet_family_t = std::uint32_t;

inline constexpr ifnet_family_t IFNET_FAMILY_ANY = 0;

// Every interface (family IFNET_FAMILY_ANY), in the order the system lists them.
errno_t ifnet_list_get(ifnet_family_t family, ifnet_t** interfaces, std::uint32_t* count);
void ifnet_list_free(ifnet_t* interfaces);
// The interface's IPv4 and IPv6 addresses.
errno_t ifnet_get_address_list(ifnet_t interface, ifaddr_t** addresses);
void ifnet_free_address_list(ifaddr_t* addresses);
// The interface's name (for instance "eth0").
const char* ifnet_name(ifnet_t interface);
sa_family_t ifaddr_address_family(ifaddr_t ifaddr);
// Copy the address or its netmask into `out_addr`; EMSGSIZE when `addr_size` is too small for it.
errno_t ifaddr_address(ifaddr_t ifaddr, sockaddr* out_addr, std::uint32_t addr_size);
errno_t ifaddr_netmask(ifaddr_t ifaddr, sockaddr* out_addr, std::uint32_t addr_size);
