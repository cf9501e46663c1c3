// The adapter broadcast sockets, the self-tests, the configuration TCP connection and the checks about this
// computer's network.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "link/host_info.h"
#include "link/network.h"
#include "protocol/discovery.h"
#include "runtime/message_loop.h"
#include "runtime/notice.h"
#include "runtime/trace.h"
#include "win/ip_helper.h"

namespace {

constexpr win::DWORD kAdapterReceiveTimeoutMs = 700;
constexpr win::DWORD kTcpReceiveTimeoutMs = 1000;
constexpr int kListenBacklog = 5;
// The loop in CloseAllSockets stops before those two slots, so the values of sk_max and
// CurrentSocketIndex are never passed to closesocket; sk_max is zeroed on its own after the loop.
constexpr std::size_t kClosableSlots = 30;  // 30 and 31 hold sk_max and CurrentSocketIndex
// How many times CheckUDPPort reads the UDP table again while it keeps answering
// ERROR_INSUFFICIENT_BUFFER.
constexpr int kUdpTableReadTries = 5;
// How many times OpenBroadcastSockets tries the discovery port while that port turns out to be
// free.
constexpr int kPortOpeningTries = 3;
// The trailing zero is sent and compared with the rest: sendto sends all 9 bytes and IsTestText
// checks 9. A reply reading "test_udpX" therefore fails, because byte 8 is 'X' and not zero.
constexpr std::array<char, 9> kUdpTestText = {'t', 'e', 's', 't', '_', 'u', 'd', 'p', '\0'};
constexpr std::array<char, 9> kTcpTestText = {'t', 'e', 's', 't', '_', 't', 'c', 'p', '\0'};

// Closes the socket it holds when it goes, unless the socket was handed on.
class SocketGuard {
  public:
    // Defaults to INVALID_SOCKET, which the destructor and valid() treat as holding nothing.
    explicit SocketGuard(win::SOCKET s = win::INVALID_SOCKET) : s_(s) {}
    ~SocketGuard() {
        if (s_ != win::INVALID_SOCKET) {
            win::closesocket(s_);
        }
    }
    // Not copyable, so two guards can never close the same socket.
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    win::SOCKET get() const { return s_; }
    bool valid() const { return s_ != win::INVALID_SOCKET; }
    // Hands the socket to the caller and leaves INVALID_SOCKET behind, so the destructor no longer
    // closes it. OpenTcpListener and ConnectConfigPort return their socket this way.
    win::SOCKET release() { return std::exchange(s_, win::INVALID_SOCKET); }

  private:
    win::SOCKET s_;
};

// The address must already be in network order (from inet_addr or htonl); only the port is
// converted here. For example, Ipv4(htonl(INADDR_ANY), 0) lets the system pick both the local
// address and the port.
sockaddr_in Ipv4(in_addr_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

const sockaddr* AsSockaddr(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}
sockaddr* AsSockaddr(sockaddr_in& a) {
    return reinterpret_cast<sockaddr*>(&a);
}

template <typename T>
bool SetOption(win::SOCKET s, int name, const T& value) {
    return win::setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// strnlen is bounded by the field size, so a field filled to the end without a zero is taken whole
// rather than read past its end.
std::string IpText(std::size_t i) {
    const auto& field = AdapterTable.ipText[i];
    return std::string(field.data(), strnlen(field.data(), field.size()));
}

// inet_ntoa returns a buffer shared by later calls, so its text is copied into the string at once.
std::string Dotted(const sockaddr_in& a) {
    return inet_ntoa(a.sin_addr);
}

// What a received test datagram shows in a trace: its text up to the first zero byte, within what was read.
std::string ReceivedText(const std::array<char, 64>& buffer, int length) {
    // The length is clamped to 0..64 before strnlen. For example, recvfrom returning 9 for
    // "test_udp\0" gives n=9, and strnlen stops at the zero, giving "test_udp".
    const auto n = static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(buffer.size())));
    return std::string(buffer.data(), strnlen(buffer.data(), n));
}

// Only the first 9 bytes of the buffer are compared, including the zero, so the rest of the
// datagram is ignored.
bool IsTestText(const std::array<char, 64>& buffer, const std::array<char, 9>& text) {
    return std::equal(text.begin(), text.end(), buffer.begin());
}

// The error is read first, before formatting and tracing run any other calls.
void TraceSocketError(const char* what) {
    const int err = win::WSAGetLastError();
    DebugPrint("%s %d %s", what, err, std::string(WsaErrorName(err)).c_str());
}

}  // namespace

// Clears sk_max and bNetReady before starting, so any early return leaves the network marked not
// ready. Each adapter gets a UDP socket bound to its own address, on the discovery port or, when
// ephemeral, on a port the system chooses. On failure the sockets already opened stay in
// SocketTable for the caller to close.
bool OpenSocket(bool ephemeral) {
    sk_max = 0;
    bNetReady = false;
    // Capping at kMaxAdapters keeps i inside the socket and address tables.
    const std::int32_t count = std::min<std::int32_t>(AdapterTable.macn, kMaxAdapters);
    if (count <= 0) {
        return false;
    }
    const std::uint16_t port = ephemeral ? 0 : protocol::kDiscoveryPort;
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        const std::string ip = IpText(i);
        BindAddrTable[i] = Ipv4(inet_addr(ip.c_str()), port);
        // The broadcast destination is always the discovery port, even when the socket is bound to
        // an ephemeral port.
        BroadcastAddrTable[i] = Ipv4(htonl(INADDR_BROADCAST), protocol::kDiscoveryPort);

        const win::SOCKET s = win::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == win::INVALID_SOCKET) {
            // A zero slot is what CloseAllSockets skips.
            SocketTable[i] = 0;
            return false;
        }
        SocketTable[i] = s;
        // Winsock refuses sendto to the broadcast address on a socket without SO_BROADCAST.
        if (!SetOption(s, SO_BROADCAST, 1)) {
            win::closesocket(s);
            SocketTable[i] = 0;
            return false;
        }
        if (win::bind(s, AsSockaddr(BindAddrTable[i]), sizeof(sockaddr_in)) == win::SOCKET_ERROR) {
            const int err = win::WSAGetLastError();
            DebugPrint("OpenSocket(%u) : bind call failed! [broadcast] ! %s", static_cast<unsigned>(port),
                       std::string(WsaErrorName(err)).c_str());
            win::closesocket(s);
            SocketTable[i] = 0;
            return false;
        }
        // These two results are ignored; neither option is required for the opening to succeed.
        SetOption(s, SO_DEBUG, 1);
        SetOption(s, SO_RCVTIMEO, kAdapterReceiveTimeoutMs);
        // sk_max keeps the largest socket value among the adapters.
        if (s > sk_max) {
            sk_max = s;
        }
        sockaddr_in bound{};
        int len = sizeof bound;
        // getsockname gives the port actually bound, which in the ephemeral case only the system
        // knows.
        win::getsockname(s, AsSockaddr(bound), &len);
        DebugPrint("OpenSocket(%s:%u) : sb[%zu] : %u sk_max : %u", ip.c_str(), ntohs(bound.sin_port), i, s,
                   sk_max.load());
    }
    // Set only once every adapter has opened; OpenTcpListener and ConnectConfigPort return -1
    // until then.
    bNetReady = true;
    return true;
}

// exchange(0) empties each slot atomically, so a socket can be taken by only one caller and is
// closed once.
void CloseAllSockets() {
    for (std::size_t i = 0; i < kClosableSlots; ++i) {
        const win::SOCKET s = SocketTable[i].exchange(0);
        if (s != 0) {
            win::closesocket(s);
        }
    }
    // Nothing may wait on, or send through, descriptors that are closed and may already belong to someone
    // else.
    bNetReady = false;
    sk_max = 0;
}

// Each attempt closes everything and opens on the discovery port. After a failure it closes the
// partial opening and checks the UDP table. If someone else holds the port, it announces this once
// and opens on ephemeral ports, and that result is final. If the port is free, it tries again, up
// to three times, then returns false.
bool OpenBroadcastSockets() {
    // Port 7443 can be held at our bind and free when we look who holds it: a second portavo of this network
    // namespace closes its self-test sockets before it opens its own. Taken for "no network", that would
    // leave the program without sockets until this computer's addresses change; the port is free, so it is
    // tried again.
    for (int attempt = 0; attempt < kPortOpeningTries; ++attempt) {
        NetInit();
        CloseAllSockets();
        if (OpenSocket(false)) {
            return true;
        }
        // A partial opening holds port 7443 on the adapters before the one that failed: let it go before
        // looking at who else holds the port, and before opening on other ports.
        CloseAllSockets();
        if (CheckUDPPort(protocol::kDiscoveryPort)) {
            DebugLog("Port : " + std::to_string(protocol::kDiscoveryPort) +
                     " be used by others. sk_max : " + std::to_string(sk_max.load()));
            SayDiscoveryPortHeld();
            NetInit();
            // Not retried: if opening on ephemeral ports fails, the whole call fails.
            return OpenSocket(true);
        }
    }
    return false;
}

// exchange(true) lets only the first caller in the process show the notice, however many attempts
// or threads arrive here.
void SayDiscoveryPortHeld() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        // The servers answer a search at the port it came from, so searching from other ports still finds
        // them; what only ever goes to 7443 is lost.
        const std::string port = std::to_string(protocol::kDiscoveryPort);
        runtime::Notice(
            "UDP port " + port +
            " is held by another program in this network namespace (kudsquillon-host listens "
            "there too): portavo searches from other ports and finds the servers that answer, but "
            "their announcements and boot-up notices go to port " +
            port +
            " and do not reach it, so a server that starts or restarts later is not seen until "
            "portavo searches again, nor does one that restarted get its devices back. End that "
            "program and start portavo again, or run each in a network namespace of its own.");
    }
}

// Returns true only when a row of the UDP table has this local port; any error from GetUdpTable
// returns false.
bool CheckUDPPort(std::uint16_t port) {
    win::ULONG size = 0;
    win::DWORD count = 0;
    std::vector<win::MIB_UDPROW> rows;
    // The first call, with no buffer, only reports the size needed.
    win::DWORD rc = win::GetUdpTable(nullptr, &size, &count, 0);
    // asked keeps the size offered to the last read, for the trace when the table grew again.
    win::ULONG asked = size;
    // Another program opening sockets meanwhile (a second portavo starting beside this one) grows the table
    // between the size and the read: it is read again, a few times, rather than taken for "nobody holds it".
    for (int tries = 0; tries < kUdpTableReadTries && rc == win::ERROR_INSUFFICIENT_BUFFER; ++tries) {
        asked = size;
        // Each read is sized from the size the previous call reported.
        rows.resize(size / sizeof(win::MIB_UDPROW));
        rc = win::GetUdpTable(rows.data(), &size, &count, 0);
    }
    switch (rc) {
        case win::NO_ERROR:
            break;
        case win::ERROR_INSUFFICIENT_BUFFER:
            DebugPrint("CheckUDPPort() : Error : ERROR_INSUFFICIENT_BUFFER ! %u < %u", asked, size);
            return false;
        case win::ERROR_INVALID_PARAMETER:
            DebugLog("CheckUDPPort() : Error : ERROR_INVALID_PARAMETER !");
            return false;
        case win::ERROR_NOT_SUPPORTED:
            DebugLog("CheckUDPPort() : Error : ERROR_NOT_SUPPORTED !");
            return false;
        default:
            DebugLog("CheckUDPPort() : Error : Other !");
            return false;
    }
    // Never walks past the rows actually allocated, even if count says more.
    const auto n = std::min<std::size_t>(count, rows.size());
    return std::any_of(
        rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n),
        [&](const win::MIB_UDPROW& r) { return ntohs(static_cast<std::uint16_t>(r.dwLocalPort)) == port; });
}

// Broadcasts the test text from adapter 0 and reads on the same socket. It returns true once a
// datagram whose first 9 bytes match kUdpTestText arrives. Other datagrams are traced and skipped.
// There are up to three sends; each read loop ends on its second receive timeout or any other
// error.
bool CheckUDPSocket() {
    const win::SOCKET s = SocketTable[0];
    const sockaddr_in to = BroadcastAddrTable[0];
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (win::sendto(s, kUdpTestText.data(), kUdpTestText.size(), 0, AsSockaddr(to), sizeof to) ==
            win::SOCKET_ERROR) {
            TraceSocketError("CheckUDPSocket() : sendto : call failed !");
            return false;
        }
        int timeouts = 0;
        for (int read = 0; read < 1000; ++read) {
            runtime::ProcessMessages();
            std::array<char, 64> buffer{};
            sockaddr_in from{};
            int fromlen = sizeof from;
            const int n = win::recvfrom(s, buffer.data(), buffer.size(), 0, AsSockaddr(from), &fromlen);
            if (n == win::SOCKET_ERROR) {
                // The first timeout only counts; the second, with timeouts reaching 2, breaks out
                // to the next send.
                if (win::WSAGetLastError() == win::WSAETIMEDOUT && ++timeouts < 2) {
                    continue;
                }
                break;
            }
            DebugPrint("CheckUDPSocket() : %s:%u : %s", Dotted(from).c_str(), ntohs(from.sin_port),
                       ReceivedText(buffer, n).c_str());
            if (IsTestText(buffer, kUdpTestText)) {
                return true;
            }
        }
    }
    return false;
}

// Each failing step has its own negative result: -1 means not ready, -2 socket, -3 and -4 options,
// -6 bind or listen. The guard closes the socket on each of them. On success the listening socket
// on the configuration port, on all addresses, is returned as an int.
int OpenTcpListener() {
    if (!bNetReady) {
        return -1;
    }
    SocketGuard s(win::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s.valid()) {
        return -2;
    }
    if (!SetOption(s.get(), SO_DEBUG, 1)) {
        return -3;
    }
    if (!SetOption(s.get(), SO_REUSEADDR, 1)) {
        return -4;
    }
    const sockaddr_in any = Ipv4(htonl(INADDR_ANY), protocol::kConfigTcpPort);
    if (win::bind(s.get(), AsSockaddr(any), sizeof any) == win::SOCKET_ERROR ||
        win::listen(s.get(), kListenBacklog) == win::SOCKET_ERROR) {
        return -6;
    }
    // Set after listen; its result is ignored.
    SetOption(s.get(), SO_RCVTIMEO, kTcpReceiveTimeoutMs);
    return static_cast<int>(s.release());
}

// Connects with a time limit. It makes the socket non-blocking, starts connect, waits up to
// timeoutSeconds for it to become writable, then makes it blocking again. It returns the same
// codes as OpenTcpListener plus -5 for linger, -7 when connect fails at once and -8 when select
// times out or fails.
int ConnectConfigPort(const std::string& serverIp, int timeoutSeconds) {
    if (!bNetReady) {
        return -1;
    }
    SocketGuard s(win::socket(AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) {
        return -2;
    }
    if (!SetOption(s.get(), SO_DEBUG, 1)) {
        return -3;
    }
    if (!SetOption(s.get(), SO_REUSEADDR, 1)) {
        return -4;
    }
    // Linger on with a zero time makes closesocket reset the connection rather than close it
    // gracefully.
    if (!SetOption(s.get(), SO_LINGER, win::linger{1, 0})) {
        return -5;
    }
    const sockaddr_in local = Ipv4(htonl(INADDR_ANY), 0);
    if (win::bind(s.get(), AsSockaddr(local), sizeof local) == win::SOCKET_ERROR) {
        return -6;
    }
    win::u_long nonblocking = 1;
    win::ioctlsocket(s.get(), FIONBIO, &nonblocking);
    const sockaddr_in server = Ipv4(inet_addr(serverIp.c_str()), protocol::kConfigTcpPort);
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect still in progress; any other
    // error ends the call.
    if (win::connect(s.get(), AsSockaddr(server), sizeof server) == win::SOCKET_ERROR &&
        win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
        return -7;
    }
    win::fd_set writable;
    win::FdZero(writable);
    win::FdSet(s.get(), writable);
    // select ignores its first argument on Windows. Only the time limit and the set matter;
    // CheckTCPSocket passes 2 seconds.
    const win::timeval limit{timeoutSeconds, 0};
    if (win::select(0, nullptr, &writable, nullptr, &limit) <= 0 || !win::FdIsSet(s.get(), writable)) {
        return -8;
    }
    win::u_long blocking = 0;
    // Back to blocking, so that SO_RCVTIMEO, and not non-blocking mode, governs later receives.
    win::ioctlsocket(s.get(), FIONBIO, &blocking);
    SetOption(s.get(), SO_RCVTIMEO, kTcpReceiveTimeoutMs);
    return static_cast<int>(s.release());
}

// Connects to its own listener through adapter 0's address and sends the test text. It then
// accepts that connection and reads until the text arrives. The listening, client and accepted
// sockets are each held by a guard, so every return closes them.
bool CheckTCPSocket() {
    const int listener = OpenTcpListener();
    // Zero is treated as failure as well as the negative codes.
    if (listener <= 0) {
        return false;
    }
    SocketGuard l(static_cast<win::SOCKET>(listener));
    const int client = ConnectConfigPort(IpText(0), 2);
    if (client <= 0) {
        return false;
    }
    SocketGuard c(static_cast<win::SOCKET>(client));
    // Sending before accept works: the system completes the connection in the backlog and buffers
    // the data until accept.
    if (win::send(c.get(), kTcpTestText.data(), kTcpTestText.size(), 0) == win::SOCKET_ERROR) {
        TraceSocketError("CheckTCPSocket() : send : call failed !");
        return false;
    }
    sockaddr_in peer{};
    int peerlen = sizeof peer;
    SocketGuard a(win::accept(l.get(), AsSockaddr(peer), &peerlen));
    if (!a.valid()) {
        DebugLog("ConfigdInit() : accept : call error!");
        return false;
    }
    int timeouts = 0;
    // Up to 10 reads. One timeout is tolerated; a second, or any other error, fails the check.
    for (int read = 0; read < 10; ++read) {
        runtime::ProcessMessages();
        std::array<char, 64> buffer{};
        const int n = win::recv(a.get(), buffer.data(), buffer.size(), 0);
        if (n == win::SOCKET_ERROR) {
            if (win::WSAGetLastError() == win::WSAETIMEDOUT && ++timeouts < 2) {
                continue;
            }
            return false;
        }
        DebugPrint("CheckTCPSocket() : %s:%u : %s", Dotted(peer).c_str(), ntohs(peer.sin_port),
                   ReceivedText(buffer, n).c_str());
        if (IsTestText(buffer, kTcpTestText)) {
            return true;
        }
    }
    return false;
}

// Unlisted codes give an empty name, so traces show only the number.
std::string_view WsaErrorName(int code) {
    switch (code) {
        case 10014:
            return "WSAEFAULT";
        case 10022:
            return "WSAEINVAL";
        case 10035:
            return "WSAEWOULDBLOCK";
        case 10036:
            return "WSAEINPROGRESS";
        case 10038:
            return "WSAENOTSOCK";
        case 10042:
            return "WSAENOPROTOOPT";
        case 10050:
            return "WSAENETDOWN";
        case 10052:
            return "WSAENETRESET";
        case 10054:
            return "WSAECONNRESET";
        case 10057:
            return "WSAENOTCONN";
        case 10060:
            return "WSAETIMEDOUT";
        case 10093:
            return "WSANOTINITIALISED";
        default:
            return "";
    }
}

// Resolves this computer's name and takes its first IPv4 address. It returns false when there is
// none or it is 127.0.0.1. WSAStartup and WSACleanup are paired, so Winsock is left as it was
// found.
bool HasNetworkAddress() {
    std::string name;
    GetComputerNameText(name);
    win::WSADATA data;
    const bool started = win::WSAStartup(win::MAKEWORD(2, 2), &data) == 0;
    std::string address;
    if (const hostent* host = win::gethostbyname(name.c_str());
        host != nullptr && host->h_length == sizeof(in_addr) && host->h_addr_list[0] != nullptr) {
        in_addr first{};
        std::memcpy(&first, host->h_addr_list[0], sizeof first);
        address = inet_ntoa(first);
    }
    if (started) {
        win::WSACleanup();
    }
    if (address.empty() || address == "127.0.0.1") {
        return false;
    }
    DebugLog("HasNetworkAddress() : " + name + " : " + address);
    return true;
}
