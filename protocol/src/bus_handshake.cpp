/*
 * Runs the bus connection handshake at both ends as two state machines that the caller drives.
 * Step says whether to send Outgoing(), read Wanted() bytes, reconnect or stop, and the caller
 * reports back through Sent, Receive, ReceiveFailed and Reconnected. Both sides key AES-128 with a
 * connection key unwrapped from the key material, and each proves it holds the key by encrypting
 * the other side's random 16-byte challenge. The host sends hello, challenge, reply and name, and
 * at version 5 also a capability request, while the server mirrors these steps. Some version-5
 * host failures turn into Reconnect and restart the handshake at version 3.
 */
#include "protocol/bus_handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace protocol {

// ---------------------------------------------------------------------------------------------------------------
// Secrets and the cipher

SecretBlock::SecretBlock(std::span<const std::uint8_t, kBusBlockSize> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretBlock& SecretBlock::operator=(const SecretBlock& other) {
    // The old secret is wiped before it is overwritten. The self-check keeps a block assigned to
    // itself from wiping its own bytes before they are copied.
    if (this != &other) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBlock::~SecretBlock() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void Aes128::ContextFree::operator()(evp_cipher_ctx_st* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

// Either context may be null if allocation fails; SetKey then refuses, so no block call runs on a
// null context.
Aes128::Aes128() : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {}

Aes128::~Aes128() = default;

bool Aes128::SetKey(std::span<const std::uint8_t, kBusBlockSize> key) {
    // Cleared first, so a failed or partial rekey leaves both block calls refusing instead of
    // running with a half-set key.
    keyed_ = false;
    if (!encrypt_ || !decrypt_) {
        return false;
    }
    // One block at a time and no padding: each call is the bare cipher on 16 bytes.
    if (EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(encrypt_.get(), 0) != 1 ||
        EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(decrypt_.get(), 0) != 1) {
        return false;
    }
    keyed_ = true;
    return true;
}

bool Aes128::EncryptBlock(std::span<const std::uint8_t, kBusBlockSize> in,
                          std::span<std::uint8_t, kBusBlockSize> out) {
    int n = 0;
    // Succeeds only when keyed and when the update writes a whole 16-byte block.
    return keyed_ &&
           EVP_EncryptUpdate(encrypt_.get(), out.data(), &n, in.data(), static_cast<int>(kBusBlockSize)) ==
               1 &&
           n == static_cast<int>(kBusBlockSize);
}

bool Aes128::DecryptBlock(std::span<const std::uint8_t, kBusBlockSize> in,
                          std::span<std::uint8_t, kBusBlockSize> out) {
    // A decrypting context holds the last block back until it knows whether padding follows; with padding off
    // it still does, so a single block goes through an update and a final.
    int n = 0;
    int tail = 0;
    if (!keyed_ ||
        EVP_DecryptUpdate(decrypt_.get(), out.data(), &n, in.data(), static_cast<int>(kBusBlockSize)) != 1) {
        return false;
    }
    // When the update already gave the whole block, no final is needed.
    if (n == static_cast<int>(kBusBlockSize)) {
        return true;
    }
    // The final writes the held-back bytes after the n already written. Re-initialising with only
    // nullptrs keeps the key and readies the context for the next block.
    return EVP_DecryptFinal_ex(decrypt_.get(), out.data() + n, &tail) == 1 &&
           n + tail == static_cast<int>(kBusBlockSize) &&
           EVP_DecryptInit_ex(decrypt_.get(), nullptr, nullptr, nullptr, nullptr) == 1;
}

// The connection key is the wrapped key decrypted as one AES block under the key-encryption key.
// The result is nullopt if keying or decrypting fails.
std::optional<SecretBlock> MakeConnectionKey(const BusKeyMaterial& material) {
    Aes128 aes;
    SecretBlock key;
    if (!aes.SetKey(material.keyEncryptionKey.bytes()) ||
        !aes.DecryptBlock(material.wrappedKey.bytes(), key.bytes())) {
        return std::nullopt;
    }
    return key;
}

bool SystemRandom(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so a span longer than INT32_MAX is refused rather than cast
    // to a wrong length.
    return out.size() <= static_cast<std::size_t>(INT32_MAX) &&
           RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool SameBlock(std::span<const std::uint8_t, kBusBlockSize> a,
               std::span<const std::uint8_t, kBusBlockSize> b) {
    // CRYPTO_memcmp takes the same time wherever the blocks differ, so comparing secrets does not
    // show how many leading bytes matched.
    return CRYPTO_memcmp(a.data(), b.data(), kBusBlockSize) == 0;
}

namespace {

// Keys aes with the unwrapped connection key; false if unwrapping or keying fails.
bool KeyAes(Aes128& aes, const BusKeyMaterial& material) {
    const std::optional<SecretBlock> key = MakeConnectionKey(material);
    return key.has_value() && aes.SetKey(key->bytes());
}

}  // namespace

void detail::WipeBytes(std::vector<std::uint8_t>& bytes) {
    // clear() keeps the allocation, so the contents are wiped first; an empty vector has nothing
    // to wipe.
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    bytes.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Host side

const char* HostHandshakeFailureName(HostHandshakeFailure failure) {
    switch (failure) {
        case HostHandshakeFailure::None:
            return "none";
        case HostHandshakeFailure::Key:
            return "no connection key";
        case HostHandshakeFailure::Random:
            return "no random bytes";
        case HostHandshakeFailure::Hello:
            return "hello not sent";
        case HostHandshakeFailure::Challenge:
            return "challenge not sent";
        case HostHandshakeFailure::Answer:
            return "answer not received";
        case HostHandshakeFailure::AnswerMismatch:
            return "answer does not match";
        case HostHandshakeFailure::ServerChallenge:
            return "server challenge not received";
        case HostHandshakeFailure::Reply:
            return "reply not sent";
        case HostHandshakeFailure::HostName:
            return "host name not sent";
        case HostHandshakeFailure::CapabilityRequest:
            return "capability request not sent";
        case HostHandshakeFailure::Capabilities:
            return "capabilities not received";
        case HostHandshakeFailure::Connect:
            return "no connection for version 3";
    }
    // A value outside the listed ones gives "?".
    return "?";
}

HostHandshake::HostHandshake(const BusKeyMaterial& material, std::string_view hostName,
                             BusRandomSource random)
    : random_(random ? std::move(random) : BusRandomSource(SystemRandom)) {
    // Cuts the name at its first NUL and at kMaxBusHostNameChars: "abc", NUL, "de" keeps "abc".
    // With no NUL, find gives npos and the min leaves only the character limit.
    hostName = hostName.substr(0, std::min(hostName.find('\0'), kMaxBusHostNameChars));
    hostName_.assign(hostName);
    // Without a key the handshake ends at once, Done with kBuildFailed, and no hello is queued.
    if (!KeyAes(aes_, material)) {
        Finish(kBuildFailed, HostHandshakeFailure::Key);
        return;
    }
    // The first attempt offers version 5; version 3 is used only after Reconnected.
    Begin(kTcpBusVersion5);
}

void HostHandshake::Begin(std::uint8_t version) {
    version_ = version;
    // Cleared so that a restart at version 3 leaves wireOptions reporting version5 false.
    capabilities_.reset();
    stage_ = Stage::SendHello;
    Output(EncodeTcpBusHello({version}));
}

void HostHandshake::Finish(int result, HostHandshakeFailure failure) {
    result_ = result;
    failure_ = failure;
    stage_ = Stage::Done;
    // Queued output is dropped on every finish, success or failure.
    DropOutput();
}

void HostHandshake::Expect(Stage stage, std::size_t n) {
    stage_ = stage;
    AwaitBytes(n);
}

HandshakeStep HostHandshake::Step() const {
    switch (stage_) {
        case Stage::SendHello:
        case Stage::SendChallenge:
        case Stage::SendReply:
        case Stage::SendHostName:
        case Stage::SendCapabilityRequest:
            return HandshakeStep::Send;
        case Stage::ReceiveAnswer:
        case Stage::ReceiveServerChallenge:
        case Stage::ReceiveCapabilities:
            return HandshakeStep::Receive;
        case Stage::Reconnect:
            return HandshakeStep::Reconnect;
        case Stage::Done:
            break;
    }
    return HandshakeStep::Done;
}

ConstBytes HostHandshake::Outgoing() const {
    // Empty unless a send stage is current, so a caller reading it at another step sends nothing.
    return Step() == HandshakeStep::Send ? ConstBytes(out_) : ConstBytes();
}

std::size_t HostHandshake::Wanted() const {
    return Step() == HandshakeStep::Receive ? Missing() : 0;
}

void HostHandshake::Sent(bool ok) {
    // Only a version-5 attempt may fall back. After Reconnected, version_ is 3 and the same
    // failures finish the handshake.
    const bool retry = version_ == kTcpBusVersion5;
    switch (stage_) {
        case Stage::SendHello:
            if (!ok) {
                Finish(kBuildFailed, HostHandshakeFailure::Hello);
                return;
            }
            // The challenge is drawn only once the hello is confirmed sent, and it is kept to
            // check the server's answer.
            if (!random_(challenge_.bytes())) {
                Finish(kBuildFailed, HostHandshakeFailure::Random);
                return;
            }
            stage_ = Stage::SendChallenge;
            Output(challenge_.bytes());
            return;
        case Stage::SendChallenge:
            if (!ok) {
                // A failed challenge send at version 5 asks the caller to reconnect. The queued
                // challenge is dropped because the new attempt draws its own after its hello.
                if (retry) {
                    stage_ = Stage::Reconnect;
                    DropOutput();
                } else {
                    Finish(kBuildFailed, HostHandshakeFailure::Challenge);
                }
                return;
            }
            Expect(Stage::ReceiveAnswer, kBusBlockSize);
            return;
        case Stage::SendReply:
            if (!ok) {
                Finish(kBuildFailed, HostHandshakeFailure::Reply);
                return;
            }
            stage_ = Stage::SendHostName;
            Output(EncodeBusHostName(hostName_));
            return;
        case Stage::SendHostName:
            if (!ok) {
                Finish(kBuildFailed, HostHandshakeFailure::HostName);
            } else if (version_ == kTcpBusVersion5) {
                stage_ = Stage::SendCapabilityRequest;
                Output(EncodeBusWord(kCapabilityRequest));
            } else {
                Finish(kBuildConnected, HostHandshakeFailure::None);
            }
            return;
        case Stage::SendCapabilityRequest:
            if (!ok) {
                Finish(kBuildFailed, HostHandshakeFailure::CapabilityRequest);
                return;
            }
            Expect(Stage::ReceiveCapabilities, 4);
            return;
        // Reports outside send stages, including Reconnect and Done, are ignored.
        default:
            return;  // not waiting for a send
    }
}

std::size_t HostHandshake::Receive(ConstBytes bytes) {
    // Take is given the bytes, a check that the handshake still receives, and Arrived to run; its
    // count is returned.
    return Take(
        bytes, [this] { return Step() == HandshakeStep::Receive; }, [this] { Arrived(); });
}

void HostHandshake::Arrived() {
    switch (stage_) {
        case Stage::ReceiveAnswer: {
            SecretBlock plain;
            // The server proves the key by encrypting our challenge, so decrypting its answer must
            // give the challenge back exactly.
            if (!aes_.DecryptBlock(in_, plain.bytes())) {
                Finish(kBuildFailed, HostHandshakeFailure::Key);
            } else if (!SameBlock(plain.bytes(), challenge_.bytes())) {
                Finish(kBuildFailed, HostHandshakeFailure::AnswerMismatch);
            } else {
                Expect(Stage::ReceiveServerChallenge, kBusBlockSize);
            }
            break;
        }
        case Stage::ReceiveServerChallenge: {
            SecretBlock reply;
            // The server's challenge encrypted under the shared key is the reply that proves the
            // host holds the key too.
            if (!aes_.EncryptBlock(in_, reply.bytes())) {
                Finish(kBuildFailed, HostHandshakeFailure::Key);
            } else {
                stage_ = Stage::SendReply;
                Output(reply.bytes());
            }
            break;
        }
        case Stage::ReceiveCapabilities:
            // Only the first 4 bytes of in_ hold the capabilities field.
            capabilities_ = DecodeServerCapabilities(std::span(in_).first<4>());
            Finish(kBuildConnected, HostHandshakeFailure::None);
            break;
        default:
            break;
    }
    // in_ is wiped after every field, whatever the stage decided, so challenges and answers do not
    // stay in memory.
    OPENSSL_cleanse(in_.data(), in_.size());
}

void HostHandshake::ReceiveFailed() {
    const bool retry = version_ == kTcpBusVersion5;
    switch (stage_) {
        // A lost answer at version 5 falls back to version 3. At version 3 it ends with
        // kBuildNoAnswer, which is distinct from the other failures.
        case Stage::ReceiveAnswer:
            if (retry) {
                stage_ = Stage::Reconnect;
            } else {
                Finish(kBuildNoAnswer, HostHandshakeFailure::Answer);
            }
            return;
        case Stage::ReceiveServerChallenge:
            // A lost server challenge never falls back.
            Finish(kBuildFailed, HostHandshakeFailure::ServerChallenge);
            return;
        case Stage::ReceiveCapabilities:
            stage_ = Stage::Reconnect;  // only version 5 asks for capabilities
            return;
        default:
            return;  // not waiting for bytes
    }
}

void HostHandshake::Reconnected(bool ok) {
    // Ignored unless a reconnect was asked for.
    if (stage_ != Stage::Reconnect) {
        return;
    }
    if (!ok) {
        Finish(kBuildFailed, HostHandshakeFailure::Connect);
        return;
    }
    // connections_ counts the reconnections, and the new attempt speaks version 3 from its hello
    // onward.
    ++connections_;
    Begin(kTcpBusVersion3);
}

BusWireOptions HostHandshake::wireOptions() const {
    BusWireOptions o;
    // Version-5 framing follows only from received capabilities, which Begin clears and only the
    // version-5 path sets.
    o.version5 = capabilities_.has_value();
    return o;
}

// ---------------------------------------------------------------------------------------------------------------
// Server side

const char* ServerHandshakeOutcomeName(ServerHandshakeOutcome outcome) {
    switch (outcome) {
        case ServerHandshakeOutcome::Pending:
            return "pending";
        case ServerHandshakeOutcome::Accepted:
            return "accepted";
        case ServerHandshakeOutcome::BadHello:
            return "bad hello";
        case ServerHandshakeOutcome::UnsupportedVersion:
            return "unsupported version";
        case ServerHandshakeOutcome::WrongAnswer:
            return "wrong answer";
        case ServerHandshakeOutcome::HostNameTooLong:
            return "host name too long";
        case ServerHandshakeOutcome::ConnectionLost:
            return "connection lost";
        case ServerHandshakeOutcome::Failed:
            return "failed";
    }
    // A value outside the listed ones gives "?".
    return "?";
}

ServerHandshake::ServerHandshake(const BusKeyMaterial& material, ServerHandshakeSettings settings,
                                 BusRandomSource random)
    : settings_(settings), random_(random ? std::move(random) : BusRandomSource(SystemRandom)) {
    // A keying failure finishes with Failed before any byte is awaited.
    if (!KeyAes(aes_, material)) {
        Finish(ServerHandshakeOutcome::Failed);
        return;
    }
    // The server's first field is the host's hello of kTcpBusHelloSize bytes.
    Expect(Stage::ReceiveHello, kTcpBusHelloSize);
}

void ServerHandshake::Finish(ServerHandshakeOutcome outcome) {
    outcome_ = outcome;
    stage_ = Stage::Done;
    DropOutput();
}

void ServerHandshake::Expect(Stage stage, std::size_t n) {
    stage_ = stage;
    AwaitBytes(n);
}

HandshakeStep ServerHandshake::Step() const {
    // Every stage except the three send stages and Done is a receive stage.
    switch (stage_) {
        case Stage::SendAnswer:
        case Stage::SendChallenge:
        case Stage::SendCapabilities:
            return HandshakeStep::Send;
        case Stage::Done:
            return HandshakeStep::Done;
        default:
            return HandshakeStep::Receive;
    }
}

ConstBytes ServerHandshake::Outgoing() const {
    return Step() == HandshakeStep::Send ? ConstBytes(out_) : ConstBytes();
}

std::size_t ServerHandshake::Wanted() const {
    return Step() == HandshakeStep::Receive ? Missing() : 0;
}

void ServerHandshake::Sent(bool ok) {
    // Reports outside a send stage are ignored. Any failed send ends as ConnectionLost, with no
    // fallback.
    if (Step() != HandshakeStep::Send) {
        return;
    }
    if (!ok) {
        Finish(ServerHandshakeOutcome::ConnectionLost);
        return;
    }
    switch (stage_) {
        case Stage::SendAnswer:
            // The server's own challenge is drawn only after its answer has gone out, so the host
            // receives the answer first and then the challenge.
            if (!random_(challenge_.bytes())) {
                Finish(ServerHandshakeOutcome::Failed);
                return;
            }
            stage_ = Stage::SendChallenge;
            Output(challenge_.bytes());
            return;
        case Stage::SendChallenge:
            // The host must return this challenge encrypted.
            Expect(Stage::ReceiveReply, kBusBlockSize);
            return;
        default:  // SendCapabilities
            Finish(ServerHandshakeOutcome::Accepted);
            return;
    }
}

std::size_t ServerHandshake::Receive(ConstBytes bytes) {
    return Take(
        bytes, [this] { return Step() == HandshakeStep::Receive; }, [this] { Arrived(); });
}

// After the name, version 5 still expects the 4-byte word the host sends; version 3 is accepted at
// once.
void ServerHandshake::AfterName() {
    if (version_ == kTcpBusVersion5) {
        Expect(Stage::ReceiveHostWord, 4);
    } else {
        Finish(ServerHandshakeOutcome::Accepted);
    }
}

void ServerHandshake::Arrived() {
    // Each stage's field is the first Awaited() bytes of in_; the fixed-size stages narrow it
    // further.
    const ConstBytes got = std::span(in_).first(Awaited());
    switch (stage_) {
        case Stage::ReceiveHello: {
            const std::optional<TcpBusHello> hello = DecodeTcpBusHello(got.first<kTcpBusHelloSize>());
            if (!hello) {
                Finish(ServerHandshakeOutcome::BadHello);
            } else if (hello->version == kTcpBusVersion3 ||
                       (hello->version == kTcpBusVersion5 && settings_.speaksVersion5)) {
                version_ = hello->version;
                Expect(Stage::ReceiveChallenge, kBusBlockSize);
            } else {
                version_ = hello->version;
                Finish(ServerHandshakeOutcome::UnsupportedVersion);
            }
            break;
        }
        case Stage::ReceiveChallenge: {
            SecretBlock answer;
            // Answering the host's challenge with its encryption proves this side holds the
            // connection key.
            if (!aes_.EncryptBlock(got.first<kBusBlockSize>(), answer.bytes())) {
                Finish(ServerHandshakeOutcome::Failed);
            } else {
                stage_ = Stage::SendAnswer;
                Output(answer.bytes());
            }
            break;
        }
        case Stage::ReceiveReply: {
            SecretBlock expected;
            // The host's reply must equal our challenge encrypted under the same key; SameBlock
            // compares in constant time.
            if (!aes_.EncryptBlock(challenge_.bytes(), expected.bytes())) {
                Finish(ServerHandshakeOutcome::Failed);
            } else if (!SameBlock(expected.bytes(), got.first<kBusBlockSize>())) {
                Finish(ServerHandshakeOutcome::WrongAnswer);
            } else {
                Expect(Stage::ReceiveNameLength, 4);
            }
            break;
        }
        case Stage::ReceiveNameLength: {
            // A length the decoder refuses ends with HostNameTooLong. A zero length skips the name
            // stage, which would otherwise wait for zero bytes.
            const std::optional<std::uint32_t> n = DecodeBusHostNameLength(got.first<4>());
            if (!n) {
                Finish(ServerHandshakeOutcome::HostNameTooLong);
            } else if (*n == 0) {
                hostName_.clear();
                AfterName();
            } else {
                // The name stage awaits exactly n bytes, so got spans the whole name.
                Expect(Stage::ReceiveName, *n);
            }
            break;
        }
        case Stage::ReceiveName:
            hostName_ = DecodeBusHostName(got);
            AfterName();
            break;
        case Stage::ReceiveHostWord:
            // The word is stored as received, and the capabilities from settings are sent in
            // reply.
            hostWord_ = DecodeBusWord(got.first<4>());
            stage_ = Stage::SendCapabilities;
            Output(EncodeServerCapabilities(settings_.capabilities));
            break;
        default:
            break;
    }
    OPENSSL_cleanse(in_.data(), in_.size());
}

void ServerHandshake::ReceiveFailed() {
    // A lost connection while receiving always ends as ConnectionLost; the server never asks to
    // reconnect.
    if (Step() == HandshakeStep::Receive) {
        Finish(ServerHandshakeOutcome::ConnectionLost);
    }
}

BusWireOptions ServerHandshake::wireOptions() const {
    BusWireOptions o;
    // Version-5 framing applies only once a version-5 hello is accepted. A refused hello leaves
    // version_ set, but this stays false.
    o.version5 = outcome_ == ServerHandshakeOutcome::Accepted && version_ == kTcpBusVersion5;
    return o;
}

}  // namespace protocol
