// portavo-discover: what portavo's device-server link finds on this computer's networks. It opens one
// broadcast socket per adapter, sends a probe batch, listens for a while, and prints every reply,
// announcement and boot-up notice it recognises, then the servers it keeps.
//
//   portavo-discover [--seconds N]     (1..60, default 4)
//
// Run it only inside tools/netsandbox: outside a sandbox the broadcast guard refuses to send.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/discovery_receive.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "protocol/discovery.h"

namespace {

std::string MacText(const std::uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

std::string AddressText(in_addr a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

const char* KindText(protocol::DatagramKind kind) {
    switch (kind) {
        case protocol::DatagramKind::Reply:
            return "reply";
        case protocol::DatagramKind::Announcement:
            return "announcement";
        case protocol::DatagramKind::BootUp:
            return "boot-up notice";
        case protocol::DatagramKind::Other:
            break;
    }
    return "other";
}

int Seconds(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) {
        const int n = std::atoi(argv[2]);
        if (n >= 1 && n <= 60) {
            return n;
        }
    } else if (argc == 1) {
        return 4;
    }
    std::fprintf(stderr, "usage: portavo-discover [--seconds N]   (N from 1 to 60)\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = Seconds(argc, argv);
    NetInit();
    std::printf("adapters: %d\n", AdapterTable.macn.load());
    for (int i = 0; i < AdapterTable.macn.load(); ++i) {
        const auto index = static_cast<std::size_t>(i);
        std::printf("  [%d] %-15s %s\n", i, AdapterTable.ipText[index].data(),
                    MacText(AdapterTable.mac[index].data()).c_str());
    }
    if (!OpenBroadcastSockets()) {
        std::printf("no broadcast socket could be opened: no network\n");
        return 1;
    }
    std::printf("probing on every adapter, listening for %d s\n", seconds);
    std::fflush(stdout);
    FindMorvaneSend();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ReceiveDiscoveryDatagrams(200, [](int adapter, in_addr from, const DiscoveryDatagramResult& r) {
            if (r.kind == protocol::DatagramKind::Other) {
                return;  // our own probes, other traffic
            }
            std::printf("  adapter %d: %-14s from %-15s%s%s\n", adapter, KindText(r.kind),
                        AddressText(from).c_str(), r.stored ? "  (record kept)" : "",
                        r.probeStarted ? "  (new server: probing again)" : "");
            std::fflush(stdout);
        });
    }

    std::printf("servers found: %d\n", ServerRecordCount);
    std::printf("  %-15s %-17s %-15s %-12s %-8s %s\n", "address", "MAC", "name", "model", "firmware",
                "configd");
    for (int i = 0; i < ServerRecordCount; ++i) {
        const auto& record = ServerRecordTable[static_cast<std::size_t>(i)];
        const auto r = protocol::DecodeReply(record);
        in_addr address{};
        std::memcpy(&address.s_addr, r.senderIpv4.data(), 4);
        std::printf("  %-15s %-17s %-15s %-12s %-8s %s\n", AddressText(address).c_str(),
                    MacText(r.mac.data()).c_str(), protocol::TextOf(r.name).c_str(),
                    protocol::TextOf(r.model).c_str(), protocol::TextOf(r.firmware).c_str(),
                    protocol::TextOf(r.configdVersion).c_str());
    }
    CloseAllSockets();
    NetCleanup();
    return 0;
}
