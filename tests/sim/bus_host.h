#pragma once
// A host's end of the bus connection for tests: the handshake machine and the message stream of protocol/
// over a plain TCP socket, and the key files both ends read.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bus.h"
#include "protocol/bus_handshake.h"
#include "protocol/bus_stream.h"

namespace sim_test {

using namespace std::chrono_literals;

// A private folder for key files, removed with what it holds.
class KeyDir {
  public:
    KeyDir();
    ~KeyDir();
    KeyDir(const KeyDir&) = delete;
    KeyDir& operator=(const KeyDir&) = delete;

    bool ok() const { return !dir_.empty(); }
    // Writes `text` to a file of that name with that mode, and returns its path.
    std::string Write(const std::string& name, std::string_view text, mode_t mode = 0600);
    // The key file of `key`: two lines of 32 hex digits.
    std::string WriteKey(const std::string& name, const protocol::BusKeyMaterial& key);

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

// Key material of the tests' own making; `variant` gives pairs that differ from each other.
protocol::BusKeyMaterial TestKey(int variant = 0);

// The host name of a connection, so a server can tell who holds a device.
class BusHost {
  public:
    struct Message {
        protocol::BusDecodeStatus status = protocol::BusDecodeStatus::NeedMore;
        std::vector<std::uint8_t> bytes;  // the whole message as it came
    };

    BusHost(std::string hostName, protocol::BusKeyMaterial key);
    ~BusHost();
    BusHost(const BusHost&) = delete;
    BusHost& operator=(const BusHost&) = delete;

    // Connects to ip:port and runs the handshake, retrying at version 3 on a new connection when the machine
    // asks for it. `silenced(n)` says whether the server has gone silent on the n-th connection (from 1): the
    // host then gives up waiting as its receive time-out would, so no test waits out a real time-out.
    // Returns the machine's result: 0 connected, -1 failed, -2 no answer to the challenge.
    int Build(const std::string& ip, std::uint16_t port = 20005,
              const std::function<bool(int)>& silenced = {});

    const protocol::HostHandshake& Handshake() const { return *handshake_; }
    protocol::BusWireOptions Options() const { return handshake_->wireOptions(); }
    int Connections() const { return connections_; }

    bool Send(const protocol::HostBusMessage& message);
    bool SendBytes(const std::vector<std::uint8_t>& bytes);
    // The next whole message from the server; none when the connection ended first (Ended() then says so) or
    // `bound`, wall-clock time against a hang, passed.
    std::optional<Message> Next(std::chrono::milliseconds bound = 10s);
    // Reads until the server closes the connection; false when a message came instead, or the bound passed.
    bool WaitClosed(std::chrono::milliseconds bound = 10s);
    bool Ended() const { return ended_; }
    // Bytes of a message the stream had begun when the connection ended.
    std::size_t Partial() const { return current_.size(); }
    void Close();
    std::uint16_t LocalPort() const;

  private:
    bool Connect();
    bool WriteAll(protocol::ConstBytes bytes);
    // Reads what is there (waiting up to `wait_ms`) into the inbox; false at the end of the connection.
    bool Fill(int wait_ms, std::size_t most);

    std::string hostName_;
    protocol::BusKeyMaterial key_;
    std::string ip_;
    std::uint16_t port_ = 0;
    int fd_ = -1;
    int connections_ = 0;
    std::unique_ptr<protocol::HostHandshake> handshake_;
    std::unique_ptr<protocol::ServerMessageStream> stream_;
    std::vector<std::uint8_t> inbox_;
    std::vector<std::uint8_t> current_;
    bool ended_ = false;
};

// The message decoded as T; none when it is another message or was refused. Byte views in T point into
// `message`, which must outlive it.
template <class T>
std::optional<T> As(const BusHost::Message& message, const protocol::BusWireOptions& options) {
    protocol::ServerBusMessage out;
    const auto r = protocol::DecodeServerMessage(message.bytes, out, options);
    if (r.status != protocol::BusDecodeStatus::Ok || !std::holds_alternative<T>(out)) {
        return std::nullopt;
    }
    return std::get<T>(out);
}

}  // namespace sim_test
