/*
 * Loads the two 16-byte bus secrets from a small text file: the key-encryption key on the first
 * line and the wrapped key on the second. The file must be a regular file owned by the effective
 * user with mode 0600 or 0400. At most one byte beyond the size limit is read into a buffer that
 * is wiped on every return. Each failure gives no material and a message naming the path and the
 * reason.
 */
#include "protocol/bus_key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace protocol {

namespace {

// Two lines of 32 digits, each with an optional CR, and a little slack; a longer file is not a key file.
constexpr std::size_t kMaxKeyFileSize = 256;

// Owns the descriptor so that every early return closes it; copying is deleted so it is closed
// only once.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A buffer that is wiped whatever way the loader leaves.
template <std::size_t N>
struct WipedBuffer {
    std::array<char, N> bytes{};
    // The wipe runs in the destructor, so key digits read into the buffer are cleared on success
    // and on every failure.
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Returns the value of one hexadecimal digit in either case, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool ParseBlock(std::string_view line, SecretBlock& out) {
    // One CR before the line end is allowed, so a file with CRLF line ends parses.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() != 2 * kBusBlockSize) {
        return false;
    }
    auto bytes = out.bytes();
    for (std::size_t i = 0; i < kBusBlockSize; ++i) {
        const int hi = HexValue(line[2 * i]);
        const int lo = HexValue(line[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        // High digit first: "7f" gives 7*16+15 = 127.
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

BusKeyFileResult Fail(const std::string& path, const std::string& why) {
    return {std::nullopt, "bus key file " + path + ": " + why};
}

std::string Octal(unsigned mode) {
    char buf[8];
    // A mode is at most 07777, four octal digits, which fit the 8-byte buffer with the NUL.
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

}  // namespace

BusKeyFileResult LoadBusKeyFile(const std::string& path) {
    // Never blocks in open: a FIFO or a device put where the key file belongs is refused below as not a
    // regular file instead of holding the caller until a writer comes.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        return Fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Fail(path, std::string("cannot inspect: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(path, "not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        return Fail(path, "owned by another user");
    }
    const unsigned mode = st.st_mode & 07777;
    // The mask keeps the setuid, setgid and sticky bits, so any of them fails this exact check, as
    // does 0640.
    if (mode != 0600 && mode != 0400) {
        return Fail(path, "must be readable by its owner only (mode 0600 or 0400), found " + Octal(mode));
    }
    // One byte past the limit is read, so a longer file is seen as too long instead of being cut
    // to 256 bytes.
    WipedBuffer<kMaxKeyFileSize + 1> buf;
    std::size_t have = 0;
    while (have < buf.bytes.size()) {
        const ssize_t n = ::read(fd.get(), buf.bytes.data() + have, buf.bytes.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Fail(path, std::string("cannot read: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    if (have > kMaxKeyFileSize) {
        return Fail(path, "too long for a key file");
    }
    std::string_view text(buf.bytes.data(), have);
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);  // the last line's end is optional
    }
    // After the optional last newline, exactly one newline must remain to split the two lines. For
    // example, 32 digits, newline, 32 digits and newline make 66 bytes and parse.
    const std::size_t nl = text.find('\n');
    BusKeyMaterial material;
    if (nl == std::string_view::npos || text.find('\n', nl + 1) != std::string_view::npos ||
        !ParseBlock(text.substr(0, nl), material.keyEncryptionKey) ||
        !ParseBlock(text.substr(nl + 1), material.wrappedKey)) {
        return Fail(path, "must hold exactly two lines of 32 hexadecimal digits");
    }
    return {std::move(material), {}};
}

}  // namespace protocol
