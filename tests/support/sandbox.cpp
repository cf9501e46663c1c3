/*
 * Tells whether the tests run inside the network sandbox that the PORTAVO_ environment variables
 * describe, and moves work into that sandbox's other network namespaces. Env treats an empty
 * variable as unset, so every check here fails on one. The helpers enter a namespace on a
 * short-lived thread of their own, because setns moves only the calling thread; the test's own
 * thread stays where it was.
 */
#include "test_support/sandbox.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

namespace {

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// Both variables are needed, and the flag must be exactly "1". The process counts as sandboxed
// only when the inode of its own network namespace differs from the number in PORTAVO_OUTER_NETNS,
// so a process still in the outer namespace reads false.
bool InNetworkSandbox() {
    const char* flag = Env("PORTAVO_NETSANDBOX");
    const char* outer = Env("PORTAVO_OUTER_NETNS");
    if (flag == nullptr || outer == nullptr || std::string(flag) != "1") {
        return false;
    }
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0) {
        return false;
    }
    return std::to_string(st.st_ino) != outer;
}

namespace {

// setns moves the calling thread for good, so the helpers below call this on a thread they throw
// away.
bool EnterNamespaceOf(const char* variable) {
    const char* path = Env(variable);
    if (path == nullptr) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool EnterPeerNamespace() {
    return EnterNamespaceOf("PORTAVO_PEER_NETNS");
}

bool SecondHostAvailable() {
    return InNetworkSandbox() && Env("PORTAVO_SECOND_HOST_NETNS") != nullptr;
}

bool EnterSecondHostNamespace() {
    return EnterNamespaceOf("PORTAVO_SECOND_HOST_NETNS");
}

std::string SandboxGateway() {
    const char* gateway = Env("PORTAVO_NETSANDBOX_GATEWAY");
    return InNetworkSandbox() && gateway != nullptr ? gateway : "";
}

bool OtherSubnetsAvailable() {
    const char* flag = Env("PORTAVO_NETSANDBOX_OTHER_SUBNETS");
    return InNetworkSandbox() && flag != nullptr && std::string(flag) == "1";
}

bool SetPeerLinkUp(const std::string& adapter, bool up) {
    bool ok = false;
    std::thread t([&] {
        if (!EnterPeerNamespace()) {
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        ifreq request{};
        // request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always
        // stays terminated.
        std::strncpy(request.ifr_name, adapter.c_str(), IFNAMSIZ - 1);
        // The flags are read first so that only IFF_UP changes. ok stays false when any step
        // fails.
        if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags =
                static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
            ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        close(fd);
    });
    t.join();
    return ok;
}

void RunInPeerNamespace(const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        // The body runs only once the thread has entered the peer namespace; the assertion after
        // join reports when it could not.
        entered = EnterPeerNamespace();
        if (entered) {
            body();
        }
    });
    t.join();
    ASSERT_TRUE(entered) << "could not enter the servers' side of the sandbox: " << std::strerror(errno);
}

}  // namespace test_support
