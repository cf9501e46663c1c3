#pragma once
// The IP helper queries the product code asks about this computer's network: the adapter list, the interface
// table and the table of local UDP endpoints. Each is read into a buffer that the caller sizes in bytes; a
// buffer too small gets the size it needs back with an error, and the caller asks again.
//
// The answers come from the calling thread's network namespace (getifaddrs, /proc/thread-self/net/udp and
// udp6); tests can replace the adapters with a fixture (win/test_hooks.h).

#include <array>
#include <cstddef>

#include "win/types.h"

namespace win {

// Adapter and interface types.
inline constexpr UINT MIB_IF_TYPE_OTHER = 1;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
inline constexpr UINT MIB_IF_TYPE_TOKENRING = 9;
inline constexpr UINT MIB_IF_TYPE_FDDI = 15;
inline constexpr UINT MIB_IF_TYPE_PPP = 23;
inline constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
inline constexpr UINT MIB_IF_TYPE_SLIP = 28;
inline constexpr UINT IF_TYPE_IEEE80211 = 71;
inline constexpr UINT IF_TYPE_TUNNEL = 131;
inline constexpr UINT IF_TYPE_IEEE1394 = 144;
inline constexpr UINT IF_TYPE_INFINIBAND = 199;

// Operational states of an interface.
inline constexpr DWORD MIB_IF_OPER_STATUS_NON_OPERATIONAL = 0;
inline constexpr DWORD MIB_IF_OPER_STATUS_UNREACHABLE = 1;
inline constexpr DWORD MIB_IF_OPER_STATUS_DISCONNECTED = 2;
inline constexpr DWORD MIB_IF_OPER_STATUS_CONNECTING = 3;
inline constexpr DWORD MIB_IF_OPER_STATUS_CONNECTED = 4;
inline constexpr DWORD MIB_IF_OPER_STATUS_OPERATIONAL = 5;

inline constexpr std::size_t MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr std::size_t MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr std::size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct IP_ADDRESS_STRING {
    std::array<char, 16> String{};  // dotted text, NUL-terminated
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next = nullptr;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context = 0;
};

// Addresses an adapter entry can list: the first in IpAddressList, the further ones in MoreIpAddresses,
// linked from IpAddressList.Next in order. An adapter without an IPv4 address lists "0.0.0.0".
inline constexpr std::size_t kAdapterAddressSlots = 4;

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next = nullptr;  // the following entry of the caller's buffer, or nullptr after the last
    DWORD ComboIndex = 0;
    std::array<char, MAX_ADAPTER_NAME_LENGTH + 4> AdapterName{};
    std::array<char, MAX_ADAPTER_DESCRIPTION_LENGTH + 4> Description{};
    UINT AddressLength = 0;
    std::array<BYTE, MAX_ADAPTER_ADDRESS_LENGTH> Address{};
    DWORD Index = 0;
    UINT Type = 0;
    UINT DhcpEnabled = 0;
    IP_ADDR_STRING IpAddressList;
    std::array<IP_ADDR_STRING, kAdapterAddressSlots - 1> MoreIpAddresses{};
};

// The adapter list, one entry per network adapter in the system's order, into `info`, an array of
// *outBufLen / sizeof(IP_ADAPTER_INFO) entries. ERROR_BUFFER_OVERFLOW: *outBufLen now holds the size needed.
// ERROR_NO_DATA: the computer has no adapter.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, ULONG* outBufLen);

struct MIB_IFROW {
    DWORD dwIndex = 0;
    DWORD dwType = 0;
    DWORD dwMtu = 0;
    DWORD dwSpeed = 0;
    DWORD dwPhysAddrLen = 0;
    std::array<BYTE, MAX_ADAPTER_ADDRESS_LENGTH> bPhysAddr{};
    DWORD dwAdminStatus = 0;  // 1 up, 2 down
    DWORD dwOperStatus = 0;
    DWORD dwDescrLen = 0;
    std::array<BYTE, 256> bDescr{};
};

// The interface table into `rows`, an array of *size / sizeof(MIB_IFROW) rows; *numEntries receives the
// count. ERROR_INSUFFICIENT_BUFFER: *size now holds the size needed. `order` non-zero sorts by interface
// index.
DWORD GetIfTable(MIB_IFROW* rows, ULONG* size, DWORD* numEntries, BOOL order);

struct MIB_UDPROW {
    DWORD dwLocalAddr = 0;  // network byte order
    DWORD dwLocalPort = 0;  // network byte order, in the low 16 bits
};

// The local UDP endpoints into `rows`, an array of *size / sizeof(MIB_UDPROW) rows; *numEntries receives the
// count. A null `rows` with *size 0 asks for the size. ERROR_INSUFFICIENT_BUFFER: *size now holds the size
// needed. `order` non-zero sorts by address and port. IPv6 endpoints are listed too (address 0 unless
// IPv4-mapped), since a dual-stack socket holds the IPv4 port as well.
DWORD GetUdpTable(MIB_UDPROW* rows, ULONG* size, DWORD* numEntries, BOOL order);

}  // namespace win
