#pragma once
// The opening of a bus connection: the connection key, AES-128 on single blocks, the challenges, and one
// state machine for each side of the handshake. The machines only turn bytes into bytes; the Mac driver, the
// simulated server and the Windows bus driver stand-in run them over their own sockets, with their own
// time-outs.
//
// The key material (a key-encryption key and a wrapped key, 16 bytes each) is always a parameter: it comes
// from settings (bus_key_file.h), never from the program. Nothing here logs it, the key, a challenge or an
// answer, and the blocks that hold them are wiped when they go.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bus.h"

struct evp_cipher_ctx_st;

namespace protocol {

inline constexpr std::size_t kBusBlockSize = 16;

// Sixteen secret bytes: key material, the connection key, a challenge. Wiped when dropped or overwritten.
class SecretBlock {
  public:
    SecretBlock() = default;
    explicit SecretBlock(std::span<const std::uint8_t, kBusBlockSize> bytes);
    SecretBlock(const SecretBlock& other) = default;
    SecretBlock& operator=(const SecretBlock& other);
    ~SecretBlock();

    std::span<const std::uint8_t, kBusBlockSize> bytes() const { return bytes_; }
    std::span<std::uint8_t, kBusBlockSize> bytes() { return bytes_; }

  private:
    std::array<std::uint8_t, kBusBlockSize> bytes_{};
};

// The two values the connection key is made from; they must equal the device servers' values.
struct BusKeyMaterial {
    SecretBlock keyEncryptionKey;
    SecretBlock wrappedKey;
};

// AES-128, the block cipher of FIPS-197, on single 16-byte blocks (libcrypto underneath).
class Aes128 {
  public:
    Aes128();
    ~Aes128();
    Aes128(const Aes128&) = delete;
    Aes128& operator=(const Aes128&) = delete;

    bool SetKey(std::span<const std::uint8_t, kBusBlockSize> key);
    // False before a key was set or when the library fails.
    bool EncryptBlock(std::span<const std::uint8_t, kBusBlockSize> in,
                      std::span<std::uint8_t, kBusBlockSize> out);
    bool DecryptBlock(std::span<const std::uint8_t, kBusBlockSize> in,
                      std::span<std::uint8_t, kBusBlockSize> out);

  private:
    struct ContextFree {
        void operator()(evp_cipher_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> encrypt_;
    std::unique_ptr<evp_cipher_ctx_st, ContextFree> decrypt_;
    bool keyed_ = false;
};

// The connection key: the wrapped key decrypted (one block) under the key-encryption key.
std::optional<SecretBlock> MakeConnectionKey(const BusKeyMaterial& material);

// Fills `out` from a source of random bytes; false when it has none to give. The default is the operating
// system's cryptographic generator through libcrypto; tests pass their own to get known challenges.
using BusRandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool SystemRandom(std::span<std::uint8_t> out);

// Whether two blocks are equal, in a time that does not depend on where they differ.
bool SameBlock(std::span<const std::uint8_t, kBusBlockSize> a,
               std::span<const std::uint8_t, kBusBlockSize> b);

// Results of building a connection, as the host's driver answers them.
inline constexpr int kBuildConnected = 0;
inline constexpr int kBuildFailed = -1;
inline constexpr int kBuildNoAnswer =
    -2;  // the server's answer to the host's challenge never came (version 3)
inline constexpr int kBuildOtherSubnet =
    -3;  // decided by the caller before any connection; never by a machine

// What a machine waits for its caller to do.
enum class HandshakeStep {
    Send,       // write Outgoing() in one write, then call Sent()
    Receive,    // read up to Wanted() bytes and hand them to Receive(), or call ReceiveFailed()
    Reconnect,  // (host) close the connection, open a new one, then call Reconnected()
    Done,
};

// ---------------------------------------------------------------------------------------------------------------
// Host side. Version 5 first: hello, challenge R, the server's answer (R encrypted, checked), the server's
// challenge C, the reply (C encrypted), the host name, then the capability request and the server's
// capabilities. A failure to send R or to receive the answer or the capabilities at version 5 asks the caller
// for a new connection and starts over at version 3; at version 3 a missing answer ends with kBuildNoAnswer.
// A wrong answer and every other failure end with kBuildFailed at once.

enum class HostHandshakeFailure {
    None,
    Key,                // the key could not be made
    Random,             // no random bytes for the challenge
    Hello,              // sending the hello failed
    Challenge,          // sending R failed
    Answer,             // the answer did not arrive
    AnswerMismatch,     // the answer was not R encrypted under our key
    ServerChallenge,    // the server's challenge did not arrive
    Reply,              // sending the reply failed
    HostName,           // sending the host name failed
    CapabilityRequest,  // sending the capability request failed
    Capabilities,       // the capabilities did not arrive
    Connect,            // the new connection for version 3 could not be made
};
const char* HostHandshakeFailureName(HostHandshakeFailure failure);

namespace detail {

// Clears `bytes` that may have held a secret, then empties the vector.
void WipeBytes(std::vector<std::uint8_t>& bytes);

// What either side of the handshake keeps between calls: the bytes it sends next, wiped whenever they are
// replaced, and the message it is receiving, of at most InSize bytes.
template <std::size_t InSize>
class HandshakeIo {
  protected:
    // Waits for a message of `n` bytes (at most InSize), with nothing to send meanwhile.
    void AwaitBytes(std::size_t n) {
        inHave_ = 0;
        inWant_ = n;
        DropOutput();
    }
    void Output(ConstBytes bytes) {
        DropOutput();
        out_.assign(bytes.begin(), bytes.end());
    }
    void DropOutput() { WipeBytes(out_); }
    std::size_t Missing() const { return inWant_ - inHave_; }
    std::size_t Awaited() const { return inWant_; }
    // Takes bytes while `receiving()` holds, at most what the message still misses each time, and calls
    // `arrived()` whenever the message is whole; answers how many it took.
    template <class Receiving, class Arrived>
    std::size_t Take(ConstBytes bytes, Receiving receiving, Arrived arrived) {
        std::size_t taken = 0;
        while (receiving() && taken < bytes.size()) {
            const std::size_t n = std::min(Missing(), bytes.size() - taken);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n,
                        in_.begin() + static_cast<std::ptrdiff_t>(inHave_));
            inHave_ += n;
            taken += n;
            if (inHave_ == inWant_) {
                arrived();
            }
        }
        return taken;
    }

    std::vector<std::uint8_t> out_;
    std::array<std::uint8_t, InSize> in_{};

  private:
    std::size_t inHave_ = 0;
    std::size_t inWant_ = 0;
};

}  // namespace detail

class HostHandshake : detail::HandshakeIo<kBusBlockSize> {
  public:
    // `hostName` is what the server will show as holder of this host's devices: its first 63 characters are
    // sent, up to a NUL if it holds one. The caller has already connected; the machine starts with the hello.
    HostHandshake(const BusKeyMaterial& material, std::string_view hostName,
                  BusRandomSource random = SystemRandom);

    HandshakeStep Step() const;
    ConstBytes Outgoing() const;
    void Sent(bool ok);
    std::size_t Wanted() const;
    // Takes at most what the handshake still needs and answers how many bytes it took; the rest belong to the
    // messages that follow the handshake.
    std::size_t Receive(ConstBytes bytes);
    // The connection closed, failed or timed out while the machine waited for bytes.
    void ReceiveFailed();
    void Reconnected(bool ok);

    // When Done: kBuildConnected, kBuildFailed or kBuildNoAnswer.
    int result() const { return result_; }
    HostHandshakeFailure failure() const { return failure_; }
    std::uint8_t version() const { return version_; }
    // Present after a version-5 handshake.
    const std::optional<ServerCapabilities>& capabilities() const { return capabilities_; }
    // The options the message streams of this connection need.
    BusWireOptions wireOptions() const;
    // Connections the handshake used: 1, or 2 after a retry at version 3.
    int connections() const { return connections_; }

  private:
    enum class Stage {
        SendHello,
        SendChallenge,
        ReceiveAnswer,
        ReceiveServerChallenge,
        SendReply,
        SendHostName,
        SendCapabilityRequest,
        ReceiveCapabilities,
        Reconnect,
        Done,
    };

    void Begin(std::uint8_t version);
    void Finish(int result, HostHandshakeFailure failure);
    void Expect(Stage stage, std::size_t n);
    void Arrived();

    Aes128 aes_;
    BusRandomSource random_;
    std::string hostName_;
    std::uint8_t version_ = kTcpBusVersion5;
    Stage stage_ = Stage::Done;
    SecretBlock challenge_;
    int result_ = kBuildFailed;
    HostHandshakeFailure failure_ = HostHandshakeFailure::None;
    std::optional<ServerCapabilities> capabilities_;
    int connections_ = 1;
};

// ---------------------------------------------------------------------------------------------------------------
// Server side: the hello, R and its answer, the server's challenge C and the host's reply (checked), the host
// name, and at version 5 the host's word and the capabilities. A server that speaks only version 3 refuses a
// version-5 hello; its caller closes the connection and the host comes back at version 3.

struct ServerHandshakeSettings {
    bool speaksVersion5 = true;
    ServerCapabilities capabilities{};
};

enum class ServerHandshakeOutcome {
    Pending,
    Accepted,
    BadHello,            // the first byte was not 0x56
    UnsupportedVersion,  // a version this server does not speak
    WrongAnswer,         // the host's reply was not C encrypted under our key
    HostNameTooLong,     // a host name length above 64
    ConnectionLost,      // a receive or send failed
    Failed,              // no key or no random bytes
};
const char* ServerHandshakeOutcomeName(ServerHandshakeOutcome outcome);

class ServerHandshake : detail::HandshakeIo<kMaxBusHostNameLength> {
  public:
    ServerHandshake(const BusKeyMaterial& material, ServerHandshakeSettings settings,
                    BusRandomSource random = SystemRandom);

    HandshakeStep Step() const;
    ConstBytes Outgoing() const;
    void Sent(bool ok);
    std::size_t Wanted() const;
    std::size_t Receive(ConstBytes bytes);
    void ReceiveFailed();

    ServerHandshakeOutcome outcome() const { return outcome_; }
    std::uint8_t version() const { return version_; }
    // The host's name without its NUL (at most 64 bytes).
    const std::string& hostName() const { return hostName_; }
    // The LE32 a version-5 host sends before it reads the capabilities (4 from every host we know).
    std::uint32_t hostWord() const { return hostWord_; }
    BusWireOptions wireOptions() const;

  private:
    enum class Stage {
        ReceiveHello,
        ReceiveChallenge,
        SendAnswer,
        SendChallenge,
        ReceiveReply,
        ReceiveNameLength,
        ReceiveName,
        ReceiveHostWord,
        SendCapabilities,
        Done,
    };

    void Finish(ServerHandshakeOutcome outcome);
    void Expect(Stage stage, std::size_t n);
    void Arrived();
    void AfterName();

    Aes128 aes_;
    ServerHandshakeSettings settings_;
    BusRandomSource random_;
    Stage stage_ = Stage::Done;
    SecretBlock challenge_;
    ServerHandshakeOutcome outcome_ = ServerHandshakeOutcome::Pending;
    std::uint8_t version_ = 0;
    std::string hostName_;
    std::uint32_t hostWord_ = 0;
};

}  // namespace protocol
