/*
 * Gives tests the host's end of the bus: a temporary folder for key files, fixed key material, and
 * BusHost, which runs the protocol handshake and then reads the server's messages over one TCP
 * socket. Build connects and drives protocol::HostHandshake through its Send, Receive, Reconnect
 * and Done steps until Done. On success it creates a ServerMessageStream with the negotiated wire
 * options. Bytes from the socket collect in inbox_. The handshake takes only what it asks for, and
 * Next passes the rest to the stream in pieces, gathering each message in current_ until the
 * stream reports it whole. Build must run before Send, Options or Next.
 */
#include "bus_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim_test {

namespace {

// How often a host waiting in the handshake looks whether the server has gone silent. It only paces the
// looking; no outcome depends on it.
constexpr int kLookMs = 20;
// Wall-clock cap on the waiting in Build: once passed, an empty receive ends the handshake with
// ReceiveFailed instead of looping forever.
constexpr auto kHandshakeBound = 20s;

// Each byte becomes two lowercase hex digits with no separator, so the line has twice as many
// characters as the block has bytes.
std::string HexLine(std::span<const std::uint8_t, protocol::kBusBlockSize> bytes) {
    std::string out;
    // Two digits plus the terminator snprintf always writes.
    char hex[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

}  // namespace

// mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; on failure dir_
// stays empty and ok() reports false.
KeyDir::KeyDir() {
    char path[] = "/tmp/sim-bus-keys-XXXXXX";
    if (mkdtemp(path) != nullptr) {
        dir_ = path;
    }
}

// Only files that Write created are unlinked first, because rmdir removes only an empty folder.
KeyDir::~KeyDir() {
    for (const auto& f : files_) {
        unlink(f.c_str());
    }
    if (!dir_.empty()) {
        rmdir(dir_.c_str());
    }
}

// The old file is removed first so that O_EXCL can create it anew. It is created as 0600 and then
// set with fchmod, which the umask does not touch, so the file ends with exactly `mode`. If open
// fails, the path is still returned but nothing is recorded for removal.
std::string KeyDir::Write(const std::string& name, std::string_view text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return path;
    }
    [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    fchmod(fd, mode);
    close(fd);
    // Recorded for the destructor; writing the same name twice records it twice, and the second
    // unlink simply fails.
    files_.push_back(path);
    return path;
}

std::string KeyDir::WriteKey(const std::string& name, const protocol::BusKeyMaterial& key) {
    // The key-encryption key goes on the first line and the wrapped key on the second, each ended
    // by a newline.
    return Write(name, HexLine(key.keyEncryptionKey.bytes()) + "\n" + HexLine(key.wrappedKey.bytes()) + "\n");
}

// Each byte comes from its index and `variant`, wrapping modulo 256 in the cast. For example, at
// index 0 variant 0 gives kek 0x10 and wrapped 0xC0, while variant 1 gives 0x41 and 0xD7.
// Different variants therefore give different pairs, and the same variant always gives the same
// pair.
protocol::BusKeyMaterial TestKey(int variant) {
    std::array<std::uint8_t, protocol::kBusBlockSize> kek{};
    std::array<std::uint8_t, protocol::kBusBlockSize> wrapped{};
    for (std::size_t i = 0; i < kek.size(); ++i) {
        kek[i] = static_cast<std::uint8_t>(0x10 + i + 0x31 * variant);
        wrapped[i] = static_cast<std::uint8_t>(0xC0 - 3 * i + 0x17 * variant);
    }
    return protocol::BusKeyMaterial{protocol::SecretBlock(kek), protocol::SecretBlock(wrapped)};
}

BusHost::BusHost(std::string hostName, protocol::BusKeyMaterial key)
    : hostName_(std::move(hostName)), key_(std::move(key)) {}

BusHost::~BusHost() {
    Close();
}

// Can be called any number of times; fd_ of -1 is what SendBytes, Next and LocalPort read as "not
// connected".
void BusHost::Close() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Returns 0 when there is no socket or getsockname fails; otherwise the port is converted from
// network byte order.
std::uint16_t BusHost::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// Each new socket starts with empty inbox_ and current_ and with ended_ cleared, so bytes of an
// old connection never reach the handshake or the stream. connections_ counts only connects that
// succeed, and Build passes that count to `silenced`.
bool BusHost::Connect() {
    Close();
    inbox_.clear();
    current_.clear();
    ended_ = false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    const int on = 1;
    // Turns off Nagle's coalescing, so each small handshake message is sent at once.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    // ip_ must be a dotted IPv4 address; a parse failure and a failed connect both leave no socket
    // and return false.
    if (inet_pton(AF_INET, ip_.c_str(), &to.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        Close();
        return false;
    }
    ++connections_;
    return true;
}

// Loops until every byte is sent and retries on EINTR. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would end the test process. A send of zero or less
// counts as failure.
bool BusHost::WriteAll(protocol::ConstBytes bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool BusHost::Fill(int wait_ms, std::size_t most) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out, and also a poll error, count as "nothing yet" and return true; only recv decides
    // that the connection has ended.
    if (poll(&p, 1, wait_ms) <= 0) {
        return true;
    }
    // At least one byte, so a `most` of 0 still reads and can still detect the end of the
    // connection.
    std::vector<std::uint8_t> buf(std::max<std::size_t>(most, 1));
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A recv of 0 (orderly close) or an error marks the connection ended for good; Next and
    // WaitClosed read ended_.
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    inbox_.insert(inbox_.end(), buf.begin(), buf.begin() + n);
    return true;
}

// Each call resets the connection count and starts a fresh handshake machine, then loops until the
// machine reports Done.
int BusHost::Build(const std::string& ip, std::uint16_t port, const std::function<bool(int)>& silenced) {
    ip_ = ip;
    port_ = port;
    connections_ = 0;
    handshake_ = std::make_unique<protocol::HostHandshake>(key_, hostName_);
    if (!Connect()) {
        return protocol::kBuildFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeBound;
    for (;;) {
        switch (handshake_->Step()) {
            case protocol::HandshakeStep::Send:
                // The machine is told whether the whole of its outgoing bytes went out.
                handshake_->Sent(WriteAll(handshake_->Outgoing()));
                break;
            case protocol::HandshakeStep::Receive: {
                // Only what the handshake still wants is read, so messages after it stay in the socket.
                if (inbox_.empty() && !Fill(kLookMs, handshake_->Wanted())) {
                    // The connection ended before the handshake got the bytes it was waiting for.
                    handshake_->ReceiveFailed();
                    break;
                }
                if (!inbox_.empty()) {
                    // Receive returns how many bytes it used; only those are erased, and any extra
                    // bytes wait for its next Receive step.
                    const std::size_t taken = handshake_->Receive(inbox_);
                    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(taken));
                } else if ((silenced && silenced(connections_)) ||
                           std::chrono::steady_clock::now() > deadline) {
                    // Nothing came in kLookMs. The test's `silenced` callback, given the current
                    // connection number, or the passed deadline ends the wait the way a receive
                    // time-out would.
                    handshake_->ReceiveFailed();
                }
                break;
            }
            case protocol::HandshakeStep::Reconnect:
                // The machine learns whether the new socket came up; Connect has already emptied
                // the inbox.
                handshake_->Reconnected(Connect());
                break;
            case protocol::HandshakeStep::Done:
                // Only a connected result keeps the socket and gets a message stream; any other
                // result closes the socket before returning.
                if (handshake_->result() == protocol::kBuildConnected) {
                    stream_ = std::make_unique<protocol::ServerMessageStream>(handshake_->wireOptions());
                } else {
                    Close();
                }
                return handshake_->result();
        }
    }
}

// Encoded with the wire options the handshake negotiated; if encoding fails, nothing is written.
bool BusHost::Send(const protocol::HostBusMessage& message) {
    std::vector<std::uint8_t> bytes;
    if (protocol::EncodeHostMessage(message, bytes, Options()) != protocol::BusDecodeStatus::Ok) {
        return false;
    }
    return SendBytes(bytes);
}

bool BusHost::SendBytes(const std::vector<std::uint8_t>& bytes) {
    return fd_ >= 0 && WriteAll(bytes);
}

std::optional<BusHost::Message> BusHost::Next(std::chrono::milliseconds bound) {
    if (!stream_) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Pieces of at most what the stream wants, so at most one message ends in each.
        while (!inbox_.empty() && !stream_->Broken()) {
            // The piece is the smaller of what the stream wants and what the inbox holds; for
            // example, if the stream wants 3 bytes and the inbox holds 10, then 3 are fed and 7
            // stay.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(stream_->Wanted(), inbox_.size()));
            std::optional<Message> done;
            // Copied before Feed, so that the returned message holds all of its bytes, including
            // those fed in earlier calls.
            current_.insert(current_.end(), inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
            stream_->Feed(protocol::ConstBytes(inbox_.data(), n), [&](const auto& item) {
                // The whole message is moved out; clearing current_ afterwards leaves it empty for
                // the next message.
                done = Message{item.status, std::move(current_)};
            });
            // Fed bytes are dropped whether or not a message ended in them.
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(n));
            if (done) {
                current_.clear();
                return done;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Stops on an ended or closed connection, on a used-up bound, or when Fill sees the end;
        // otherwise it waits for more bytes, at most 65536 per read, for the rest of the bound.
        if (ended_ || fd_ < 0 || left.count() <= 0 || !Fill(static_cast<int>(left.count()), 65536)) {
            return std::nullopt;
        }
    }
}

// True only when the connection ended with no message first; if the bound passes, ended_ is still
// false, so the result is false.
bool BusHost::WaitClosed(std::chrono::milliseconds bound) {
    const auto m = Next(bound);
    return !m && ended_;
}

}  // namespace sim_test
