#pragma once
// A UDP port held for a test as another program would hold it: on every address, or on one adapter only
// (SO_BINDTODEVICE), sharing it (SO_REUSEADDR) or not. Only inside a network sandbox. Header only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace test_support {

class HeldUdpPort {
  public:
    HeldUdpPort(std::uint16_t port, bool shared, const std::string& adapter = {}) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd_ < 0) {
            return;
        }
        const int on = 1;
        if (shared) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        if (!adapter.empty()) {
            ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, adapter.c_str(),
                         static_cast<socklen_t>(adapter.size()));
        }
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        held_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    }
    ~HeldUdpPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;

    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace test_support
