#include "test_support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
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

bool EnterPeerNamespace() {
    const char* path = Env("PORTAVO_PEER_NETNS");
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

void RunInPeerNamespace(const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        entered = EnterPeerNamespace();
        if (entered) {
            body();
        }
    });
    t.join();
    ASSERT_TRUE(entered) << "could not enter the servers' side of the sandbox: " << std::strerror(errno);
}

}  // namespace test_support
