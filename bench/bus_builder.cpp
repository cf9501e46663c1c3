// Connects the driver's buses of the given servers, as a client program does: opens the driver through the
// kernel host's local socket, hands over a host name, builds the bus of each address and closes again (the
// buses stay connected). scripts/bench-scale runs it inside its sandbox, next to kudsquillon-host, to measure
// the host's idle cost with connected buses.
//
//   bus_builder [--name HOST] ADDRESS...
//
// Prints how many buses are connected. Exit status: 0 at least one bus connected, 1 none (or the driver
// could not be reached), 2 bad arguments.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iokit/IOKitLib.h"
#include "protocol/lanvio_user_client.h"

namespace {

// The build answers 0 once the bus is connected (or was already); it fails for a server the driver has no
// bus for (over its cap of announced buses, say).
bool Build(io_connect_t connect, std::uint32_t ipv4) {
    return IOConnectMethodScalarIScalarO(connect, protocol::IoLanvioCmdBuildBus, 1, 0,
                                         static_cast<int>(ipv4)) == kIOReturnSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "BENCH-MAC";
    std::vector<std::uint32_t> addresses;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
            continue;
        }
        in_addr a{};
        if (::inet_pton(AF_INET, argv[i], &a) != 1) {
            std::fprintf(stderr, "usage: bus_builder [--name HOST] ADDRESS...\n");
            return 2;
        }
        addresses.push_back(a.s_addr);
    }
    if (addresses.empty() || name.size() >= protocol::kLanvioStructSize) {
        std::fprintf(stderr, "usage: bus_builder [--name HOST] ADDRESS...\n");
        return 2;
    }
    mach_port_t master = MACH_PORT_NULL;
    IOMasterPort(MACH_PORT_NULL, &master);
    const io_service_t service =
        IOServiceGetMatchingService(master, IOServiceMatching("qn_uds_lanvio_controller"));
    io_connect_t connect = 0;
    if (service == 0 || IOServiceOpen(service, mach_task_self(), 0, &connect) != kIOReturnSuccess) {
        std::fprintf(stderr, "bus_builder: the driver cannot be reached\n");
        return 1;
    }
    IOObjectRelease(service);
    std::vector<std::uint8_t> host(protocol::kLanvioStructSize, 0);
    std::memcpy(host.data(), name.data(), name.size());
    std::vector<std::uint8_t> nothing(protocol::kLanvioStructSize);
    IOByteCount nothingSize = nothing.size();
    IOConnectMethodStructureIStructureO(connect, protocol::IoLanvioCmdSetHostname,
                                        static_cast<IOItemCount>(host.size()), &nothingSize, host.data(),
                                        nothing.data());
    int built = 0;
    for (const std::uint32_t ipv4 : addresses) {
        built += Build(connect, ipv4) ? 1 : 0;
    }
    IOServiceClose(connect);
    std::printf("%d of %zu buses connected\n", built, addresses.size());
    return built > 0 ? 0 : 1;
}
