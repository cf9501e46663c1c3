#pragma once
// Simulated servers that read a bus key file, started on the servers' side of the sandbox: the one set-up
// shared by the tests of the servers and of the host programs that talk to them.

#include <memory>
#include <string>

#include "bus_host.h"
#include "host_socket.h"

namespace sim_test {

// Writes the key file of TestKey(0) as "bus.key" into `keys`, puts its path (also returned in `keyPath`)
// where
// "@KEY@" stands in `config`, and starts servers of that configuration. Null, with `error` set, when they did
// not start or the key file could not be written.
inline std::unique_ptr<PeerSimulator> StartKeyedServers(KeyDir& keys, std::string config,
                                                        std::string& keyPath, std::string& error) {
    if (!keys.ok()) {
        error = "no folder for the key file";
        return nullptr;
    }
    keyPath = keys.WriteKey("bus.key", TestKey(0));
    for (auto at = config.find("@KEY@"); at != std::string::npos; at = config.find("@KEY@")) {
        config.replace(at, 5, keyPath);
    }
    auto servers = std::make_unique<PeerSimulator>(ParseOrDie(config));
    if (!servers->Start(error)) {
        return nullptr;
    }
    return servers;
}

}  // namespace sim_test
