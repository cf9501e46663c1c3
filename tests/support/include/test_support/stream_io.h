#pragma once
// Whole reads and writes on a stream socket for the peers that tests and benchmarks play. Header only and
// free of the test framework, so that a benchmark can use it too.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace test_support {

// Reads exactly `n` bytes into `out`. False when the peer ends the stream or an error comes, and, with a
// `timeout_ms` of 0 or more, when a wait for more bytes lasts longer than that; -1 waits for as long as it
// takes.
inline bool ReadAll(int fd, std::uint8_t* out, std::size_t n, int timeout_ms = -1) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Writes all `n` bytes of `data`; false when the peer has gone. No SIGPIPE is raised for that.
inline bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace test_support
