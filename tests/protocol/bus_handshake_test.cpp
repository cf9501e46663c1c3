// The opening of a bus connection: AES-128 and the connection key, the handshake messages byte for byte, and
// the host and server state machines talking to each other in memory.

#include "protocol/bus_handshake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/hex.h"

using namespace protocol;
using test_support::FromHex;
using test_support::Hex;

namespace {

// Parses hex into one block. A hex string of the wrong length is recorded as a failure by the
// EXPECT.
SecretBlock Block(const std::string& hex) {
    const auto bytes = FromHex(hex);
    EXPECT_EQ(bytes.size(), kBusBlockSize);
    return SecretBlock(std::span(bytes).first<kBusBlockSize>());
}

// Key material whose connection key is 00112233445566778899aabbccddeeff: the wrapped key is that block
// encrypted under the key-encryption key 000102..0f (the FIPS-197 example, read backwards).
BusKeyMaterial TestMaterial() {
    return {Block("000102030405060708090a0b0c0d0e0f"), Block("69c4e0d86a7b0430d8cdb78070b4c55a")};
}

// The wrapped key is the same as in TestMaterial, but the key-encryption key differs. The
// connection key therefore differs, and host and server stop agreeing.
BusKeyMaterial OtherMaterial() {
    return {Block("0f0e0d0c0b0a09080706050403020100"), Block("69c4e0d86a7b0430d8cdb78070b4c55a")};
}

// A random source that writes the same bytes on every call. It returns false for any request whose
// size differs from those bytes, so a mismatched request fails instead of getting partial output.
BusRandomSource Fixed(const std::string& hex) {
    return [bytes = FromHex(hex)](std::span<std::uint8_t> out) {
        if (out.size() != bytes.size()) {
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return true;
    };
}

}  // namespace

TEST(BusCipher, Aes128MatchesTheFips197Examples) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& v : vectors) {
        // Each vector is labelled by its key, so a failure shows which one.
        SCOPED_TRACE(v.key);
        Aes128 aes;
        ASSERT_TRUE(aes.SetKey(Block(v.key).bytes()));
        SecretBlock out;
        ASSERT_TRUE(aes.EncryptBlock(Block(v.plain).bytes(), out.bytes()));
        EXPECT_EQ(Hex(out.bytes()), Hex(FromHex(v.cipher)));
        // Twice in a row on one context: each block stands alone.
        ASSERT_TRUE(aes.DecryptBlock(Block(v.cipher).bytes(), out.bytes()));
        EXPECT_EQ(Hex(out.bytes()), Hex(FromHex(v.plain)));
        ASSERT_TRUE(aes.DecryptBlock(Block(v.cipher).bytes(), out.bytes()));
        EXPECT_EQ(Hex(out.bytes()), Hex(FromHex(v.plain)));
    }
}

TEST(BusCipher, NoBlockWithoutAKey) {
    Aes128 aes;
    SecretBlock out;
    // Without SetKey, both directions return false instead of producing a block.
    EXPECT_FALSE(aes.EncryptBlock(Block("00112233445566778899aabbccddeeff").bytes(), out.bytes()));
    EXPECT_FALSE(aes.DecryptBlock(Block("00112233445566778899aabbccddeeff").bytes(), out.bytes()));
}

TEST(BusCipher, ConnectionKeyIsTheWrappedKeyDecryptedUnderTheKeyEncryptionKey) {
    // The optional must be set; the key is then compared with the block stated above TestMaterial.
    const std::optional<SecretBlock> key = MakeConnectionKey(TestMaterial());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(Hex(key->bytes()), Hex(FromHex("00112233445566778899aabbccddeeff")));
}

TEST(BusCipher, SameBlockComparesEveryByte) {
    const SecretBlock a = Block("00112233445566778899aabbccddeeff");
    EXPECT_TRUE(SameBlock(a.bytes(), Block("00112233445566778899aabbccddeeff").bytes()));
    // Blocks that differ only in the first byte, and then only in the last, both count as
    // different, so the comparison covers both ends.
    EXPECT_FALSE(SameBlock(a.bytes(), Block("01112233445566778899aabbccddeeff").bytes()));
    EXPECT_FALSE(SameBlock(a.bytes(), Block("00112233445566778899aabbccddeefe").bytes()));
}

TEST(BusHandshakeMessages, ByteForByte) {
    // A hello is two bytes, a fixed first byte then the version. Decoding refuses a hello whose
    // first byte differs.
    EXPECT_EQ(Hex(EncodeTcpBusHello({kTcpBusVersion5})), "56 05");
    EXPECT_EQ(Hex(EncodeTcpBusHello({kTcpBusVersion3})), "56 03");
    const auto hello = FromHex("56 03");
    ASSERT_TRUE(DecodeTcpBusHello(std::span(hello).first<2>()).has_value());
    EXPECT_EQ(DecodeTcpBusHello(std::span(hello).first<2>())->version, 3);
    const auto notHello = FromHex("57 05");
    EXPECT_FALSE(DecodeTcpBusHello(std::span(notHello).first<2>()).has_value());

    // A host name is a four-byte little-endian length counting the trailing NUL, then the name,
    // then the NUL. For example, 63 characters give 4 + 64 bytes, while 64 characters or an
    // embedded NUL give an empty result.
    EXPECT_EQ(Hex(EncodeBusHostName("testpc")), "07 00 00 00 74 65 73 74 70 63 00");
    EXPECT_EQ(EncodeBusHostName(std::string(63, 'a')).size(), 4u + 64u);
    EXPECT_TRUE(EncodeBusHostName(std::string(64, 'a')).empty());
    EXPECT_TRUE(EncodeBusHostName(std::string("te\0st", 5)).empty());
    const auto len64 = FromHex("40 00 00 00");
    const auto len65 = FromHex("41 00 00 00");
    // Decoded lengths of up to 64 are accepted and 65 is refused, matching 63 characters plus the
    // NUL.
    EXPECT_EQ(DecodeBusHostNameLength(std::span(len64).first<4>()), 64u);
    EXPECT_FALSE(DecodeBusHostNameLength(std::span(len65).first<4>()).has_value());
    // Decoding stops at the first NUL; with no NUL it keeps every byte.
    EXPECT_EQ(DecodeBusHostName(FromHex("74 65 73 74 70 63 00 78")), "testpc");
    EXPECT_EQ(DecodeBusHostName(FromHex("61 62")), "ab");

    EXPECT_EQ(Hex(EncodeBusWord(kCapabilityRequest)), "04 00 00 00");
    EXPECT_EQ(Hex(EncodeServerCapabilities({ServerCapabilities::kDeviceMaster})), "04 00 00 00");
    const auto caps = FromHex("05 00 00 80");
    // Capability words are little-endian. deviceMaster() is true for 0x80000005 and false for 0x3,
    // the bit that kDeviceMaster encodes as 04.
    EXPECT_EQ(DecodeServerCapabilities(std::span(caps).first<4>()).word, 0x80000005u);
    EXPECT_TRUE(DecodeServerCapabilities(std::span(caps).first<4>()).deviceMaster());
    EXPECT_FALSE(ServerCapabilities{0x3}.deviceMaster());
}

namespace {

// Two handshakes joined by in-memory connections. A send always succeeds, as a first send into a connection
// whose peer has closed does; a receive with nothing left to come fails, as a closed connection or a receive
// time-out does.
struct Pair {
    // Both ends get the same material by default, so their connection keys agree.
    BusKeyMaterial hostMaterial = TestMaterial();
    BusKeyMaterial serverMaterial = TestMaterial();
    ServerHandshakeSettings settings{};
    int serverSends = -1;  // sends a server makes on each connection before it falls silent (-1: all of them)
    // The transcript test replaces these with Fixed sources to make the challenges known.
    BusRandomSource hostRandom = SystemRandom;
    BusRandomSource serverRandom = SystemRandom;
    // When true, every Reconnect the host asks for is answered as failed.
    bool reconnectFails = false;

    std::vector<std::uint8_t> hostSent;                  // every byte the host sent, over all connections
    std::vector<std::uint8_t> serverSent;                // every byte the servers sent
    std::vector<ServerHandshakeOutcome> serverOutcomes;  // per connection
    // Replaced by Connect on each new connection, so after Run it is the last connection's server.
    std::unique_ptr<ServerHandshake> server;

    // Builds the host and opens the first connection. Each round lets the server run as far as it
    // can, then serves the host's step. A send is queued for the server. A receive takes from the
    // host's queue, or fails when the queue is empty. A reconnect records the old server's outcome
    // and starts a new one. The guard caps the rounds at 100. A final RunServer lets the server
    // take the host's last bytes, so serverOutcomes gets one entry per connection.
    std::unique_ptr<HostHandshake> Run(std::string_view hostName = "testpc") {
        auto host = std::make_unique<HostHandshake>(hostMaterial, hostName, hostRandom);
        std::vector<std::uint8_t> toServer;
        std::vector<std::uint8_t> toHost;
        int sends = 0;
        Connect(toServer, toHost, sends);
        for (int guard = 0; guard < 100 && host->Step() != HandshakeStep::Done; ++guard) {
            RunServer(toServer, toHost, sends);
            switch (host->Step()) {
                case HandshakeStep::Send: {
                    const ConstBytes out = host->Outgoing();
                    toServer.insert(toServer.end(), out.begin(), out.end());
                    hostSent.insert(hostSent.end(), out.begin(), out.end());
                    host->Sent(true);
                    break;
                }
                case HandshakeStep::Receive:
                    if (toHost.empty()) {
                        // An empty queue means the server has fallen silent or has nothing more.
                        // The host sees this as a failed receive, as on a closed connection or a
                        // time-out.
                        host->ReceiveFailed();
                    } else {
                        // Receive returns how many bytes it took. Only those are removed; the rest
                        // stay for a later step.
                        const std::size_t n = host->Receive(toHost);
                        toHost.erase(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    break;
                case HandshakeStep::Reconnect:
                    // Records the outcome of the connection being dropped, before Connect replaces
                    // its server.
                    serverOutcomes.push_back(server->outcome());
                    if (reconnectFails) {
                        host->Reconnected(false);
                    } else {
                        Connect(toServer, toHost, sends);
                        host->Reconnected(true);
                    }
                    break;
                case HandshakeStep::Done:
                    break;
            }
        }
        RunServer(toServer, toHost, sends);
        serverOutcomes.push_back(server->outcome());
        return host;
    }

  private:
    // A new server with empty queues and a send count of 0, so the serverSends limit applies to
    // each connection separately.
    void Connect(std::vector<std::uint8_t>& toServer, std::vector<std::uint8_t>& toHost, int& sends) {
        server = std::make_unique<ServerHandshake>(serverMaterial, settings, serverRandom);
        toServer.clear();
        toHost.clear();
        sends = 0;
    }

    // The server sends until its limit, takes whatever host bytes are queued, and returns when it
    // needs bytes not yet sent or has nothing to do. Hitting the limit leaves it stuck in its Send
    // step; that silence is what the host sees.
    void RunServer(std::vector<std::uint8_t>& toServer, std::vector<std::uint8_t>& toHost, int& sends) {
        for (int guard = 0; guard < 100; ++guard) {
            if (server->Step() == HandshakeStep::Send) {
                // With serverSends 0 the server never sends, and with 1 it sends only its first
                // message.
                if (serverSends >= 0 && sends >= serverSends) {
                    return;
                }
                const ConstBytes out = server->Outgoing();
                toHost.insert(toHost.end(), out.begin(), out.end());
                serverSent.insert(serverSent.end(), out.begin(), out.end());
                server->Sent(true);
                ++sends;
            } else if (server->Step() == HandshakeStep::Receive && !toServer.empty()) {
                const std::size_t n = server->Receive(toServer);
                toServer.erase(toServer.begin(), toServer.begin() + static_cast<std::ptrdiff_t>(n));
            } else {
                return;
            }
        }
    }
};

}  // namespace

// With both challenges fixed, the host sends, in order: hello at version 5, its challenge (the
// host bytes), its answer to the server's challenge, its name, and the capability request. The
// server sends its answer to the host's challenge, its own challenge (the server bytes), and its
// capability word.
TEST(BusHandshake, TranscriptAtVersionFiveWithKnownChallenges) {
    Pair pair;
    pair.hostRandom = Fixed("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    pair.serverRandom = Fixed("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    pair.settings.capabilities = {ServerCapabilities::kDeviceMaster};
    const auto host = pair.Run();
    ASSERT_EQ(host->result(), kBuildConnected);
    // Under the connection key 00112233..ff: R -> cf08..8db3 and C -> eab6..8dde.
    EXPECT_EQ(Hex(pair.hostSent), Hex(FromHex("56 05"
                                              "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"
                                              "ea b6 82 2f e3 68 d5 bc 98 95 fb 25 58 b3 8d de"
                                              "07 00 00 00 74 65 73 74 70 63 00"
                                              "04 00 00 00")));
    EXPECT_EQ(Hex(pair.serverSent), Hex(FromHex("cf 08 6a 82 c0 b7 45 a7 49 da ab b2 8a 7a 8d b3"
                                                "b0 b1 b2 b3 b4 b5 b6 b7 b8 b9 ba bb bc bd be bf"
                                                "04 00 00 00")));
}

TEST(BusHandshake, HostAndServerAgree) {
    const struct {
        const char* name;
        bool speaksVersion5;
        std::uint32_t capabilities;
        int serverSends;
        int connections;
        std::uint8_t version;
        std::optional<std::uint32_t> hostSees;
    } cases[] = {
        {"version 5 with device master", true, ServerCapabilities::kDeviceMaster, -1, 1, 5, 4},
        {"version 5 without device master", true, 0, -1, 1, 5, 0},
        {"version 3 server: the version-5 hello is refused, the second connection speaks 3", false, 0, -1, 2,
         3, std::nullopt},
        {"capabilities never come: redone at version 3", true, ServerCapabilities::kDeviceMaster, 2, 2, 3,
         std::nullopt},
    };
    // Case 3: a server without version 5 refuses the first hello, and the host reconnects at 3.
    // Case 4: with serverSends 2, the server answers and challenges but never sends capabilities,
    // so the host redoes the handshake at 3. Capabilities are exchanged only at 5, so at 3 the
    // host sees none and the server's hostWord stays 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        // Settings are {speaks version 5, capability word}.
        pair.settings = {c.speaksVersion5, {c.capabilities}};
        pair.serverSends = c.serverSends;
        const auto host = pair.Run("testpc");
        ASSERT_EQ(host->Step(), HandshakeStep::Done);
        EXPECT_EQ(host->result(), kBuildConnected) << HostHandshakeFailureName(host->failure());
        EXPECT_EQ(host->connections(), c.connections);
        EXPECT_EQ(host->version(), c.version);
        EXPECT_EQ(host->capabilities().has_value(), c.hostSees.has_value());
        if (host->capabilities() && c.hostSees) {
            EXPECT_EQ(host->capabilities()->word, *c.hostSees);
            EXPECT_EQ(host->capabilities()->deviceMaster(), (*c.hostSees & 4) != 0);
        }
        EXPECT_EQ(host->wireOptions().version5, c.version == 5);

        ASSERT_EQ(pair.serverOutcomes.size(), static_cast<std::size_t>(c.connections));
        EXPECT_EQ(pair.serverOutcomes.back(), ServerHandshakeOutcome::Accepted);
        EXPECT_EQ(pair.server->version(), c.version);
        EXPECT_EQ(pair.server->hostName(), "testpc");
        EXPECT_EQ(pair.server->hostWord(), c.version == 5 ? kCapabilityRequest : 0u);
        EXPECT_EQ(pair.server->wireOptions().version5, c.version == 5);
        if (!c.speaksVersion5) {
            EXPECT_EQ(pair.serverOutcomes.front(), ServerHandshakeOutcome::UnsupportedVersion);
        }
    }
}

TEST(BusHandshake, FailuresEndAsTheDriverAnswersThem) {
    const struct {
        const char* name;
        bool otherKey;
        int serverSends;
        bool reconnectFails;
        int result;
        HostHandshakeFailure failure;
        int connections;
    } cases[] = {
        {"wrong answer: no retry", true, -1, false, kBuildFailed, HostHandshakeFailure::AnswerMismatch, 1},
        {"answer never comes, at 5 and then at 3", false, 0, false, kBuildNoAnswer,
         HostHandshakeFailure::Answer, 2},
        {"the server's challenge never comes: no retry", false, 1, false, kBuildFailed,
         HostHandshakeFailure::ServerChallenge, 1},
        {"no new connection for version 3", false, 0, true, kBuildFailed, HostHandshakeFailure::Connect, 1},
    };
    // A different server key means the server's answer does not match: AnswerMismatch, no retry.
    // serverSends 0 means no answer at 5 and again at 3: kBuildNoAnswer on two connections.
    // serverSends 1 means the answer comes but not the challenge: ServerChallenge. A failed
    // reconnect for version 3 ends with Connect after one connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.otherKey) {
            pair.serverMaterial = OtherMaterial();
        }
        pair.serverSends = c.serverSends;
        pair.reconnectFails = c.reconnectFails;
        const auto host = pair.Run();
        ASSERT_EQ(host->Step(), HandshakeStep::Done);
        EXPECT_EQ(host->result(), c.result);
        EXPECT_EQ(host->failure(), c.failure) << HostHandshakeFailureName(host->failure());
        EXPECT_EQ(host->connections(), c.connections);
        EXPECT_FALSE(host->capabilities().has_value());
    }
}

TEST(BusHandshake, HostSendFailuresFollowTheRetryRules) {
    // Drives a host alone: each case sends successfully up to one step, then fails that send.
    const struct {
        const char* name;
        int failingSend;  // 0 hello, 1 challenge, 2 reply, 3 host name, 4 capability request
        HandshakeStep step;
        int result;
    } cases[] = {
        {"hello", 0, HandshakeStep::Done, kBuildFailed},
        {"challenge at version 5: new connection", 1, HandshakeStep::Reconnect, 0},
        {"reply", 2, HandshakeStep::Done, kBuildFailed},
        {"host name", 3, HandshakeStep::Done, kBuildFailed},
        {"capability request", 4, HandshakeStep::Done, kBuildFailed},
    };
    Aes128 serverCipher;
    // The server side's cipher uses the connection key from the same material, so its answers are
    // the ones the host expects.
    ASSERT_TRUE(serverCipher.SetKey(MakeConnectionKey(TestMaterial())->bytes()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHandshake host(TestMaterial(), "testpc");
        int sends = 0;
        // The loop stops when the host reaches the case's step, or when it wants to receive with
        // nothing fed to it.
        for (int guard = 0; guard < 20 && host.Step() != c.step; ++guard) {
            if (host.Step() == HandshakeStep::Send) {
                std::vector<std::uint8_t> out(host.Outgoing().begin(), host.Outgoing().end());
                // The post-increment compares this send's 0-based index, then counts it. Right
                // after the challenge (index 1), sends is 2.
                const bool ok = sends++ != c.failingSend;
                host.Sent(ok);
                // Only a successful 16-byte second send, the challenge, is answered. When the
                // challenge send itself fails, nothing is fed and the host moves on to Reconnect.
                if (ok && out.size() == kBusBlockSize && sends == 2) {
                    // Answer the challenge as a server would, then send a challenge of zeros.
                    SecretBlock answer;
                    ASSERT_TRUE(
                        serverCipher.EncryptBlock(std::span(out).first<kBusBlockSize>(), answer.bytes()));
                    std::vector<std::uint8_t> in(answer.bytes().begin(), answer.bytes().end());
                    // 32 bytes: the server's answer, then a zero-filled server challenge. The host
                    // is expected to take all of them in one Receive.
                    in.resize(2 * kBusBlockSize, 0);
                    EXPECT_EQ(host.Receive(in), in.size());
                }
            } else {
                break;
            }
        }
        EXPECT_EQ(host.Step(), c.step);
        // The Reconnect row's result of 0 is never checked.
        if (c.step == HandshakeStep::Done) {
            EXPECT_EQ(host.result(), c.result);
        }
    }
}

TEST(BusHandshake, HostTakesOnlyTheHandshakesBytes) {
    HostHandshake host(TestMaterial(), "testpc");
    ServerHandshake server(TestMaterial(), {true, {ServerCapabilities::kDeviceMaster}});
    std::size_t lastTaken = 0;
    std::size_t lastSize = 0;
    for (int guard = 0; guard < 40 && host.Step() != HandshakeStep::Done; ++guard) {
        if (host.Step() == HandshakeStep::Send) {
            // Every host message is taken whole by the server.
            EXPECT_EQ(server.Receive(host.Outgoing()), host.Outgoing().size());
            host.Sent(true);
        } else if (server.Step() == HandshakeStep::Send) {
            std::vector<std::uint8_t> out(server.Outgoing().begin(), server.Outgoing().end());
            server.Sent(true);
            if (server.Step() == HandshakeStep::Done) {
                // Two bytes of whatever follows the handshake are appended to the server's last
                // message, the capability word.
                out.insert(out.end(), {0x03, 0x05});  // the first message right behind the capabilities
            }
            lastSize = out.size();
            lastTaken = host.Receive(out);
        } else {
            break;
        }
    }
    EXPECT_EQ(host.result(), kBuildConnected);
    EXPECT_EQ(server.outcome(), ServerHandshakeOutcome::Accepted);
    // The host took only the 4 capability bytes of the 6 given, leaving the 2 trailing bytes for
    // its caller.
    EXPECT_EQ(lastSize, 6u);
    EXPECT_EQ(lastTaken, 4u);
}

TEST(BusHandshake, HostNameIsCutTo63CharactersAndAtANul) {
    for (const auto& [given, sent] : std::vector<std::pair<std::string, std::string>>{
             {std::string(80, 'x'), std::string(63, 'x')},
             {std::string("mac\0mini", 8), "mac"},
             {"", ""},
         }) {
        Pair pair;
        // 80 characters are cut to 63 and "mac\0mini" to "mac". An empty name still connects and
        // reaches the server as empty.
        const auto host = pair.Run(given);
        EXPECT_EQ(host->result(), kBuildConnected);
        EXPECT_EQ(pair.server->hostName(), sent);
    }
}

namespace {

// Feeds a server the bytes a host would send, answering its sends as written, until it waits for more or
// ends.
void Feed(ServerHandshake& server, const std::vector<std::uint8_t>& bytes) {
    // at counts the bytes taken so far. Each Receive is given only the rest, and the guard caps
    // the rounds at 20.
    std::size_t at = 0;
    for (int guard = 0; guard < 20 && server.Step() != HandshakeStep::Done; ++guard) {
        if (server.Step() == HandshakeStep::Send) {
            server.Sent(true);
        } else if (at < bytes.size()) {
            at += server.Receive(std::span(bytes).subspan(at));
        } else {
            break;
        }
    }
}

// A host's bytes up to and including its reply to a server whose challenge is all zeros.
std::vector<std::uint8_t> HelloChallengeReply(std::uint8_t version, bool rightReply) {
    Aes128 aes;
    EXPECT_TRUE(aes.SetKey(MakeConnectionKey(TestMaterial())->bytes()));
    SecretBlock reply;
    // The reply is the zero block encrypted under the connection key, which is what a correct host
    // sends to an all-zero server challenge.
    EXPECT_TRUE(aes.EncryptBlock(SecretBlock().bytes(), reply.bytes()));
    if (!rightReply) {
        // Flipping the low bit of the last byte is enough to make the reply wrong.
        reply.bytes()[15] ^= 1;
    }
    std::vector<std::uint8_t> out = {kTcpBusHelloMagic, version};
    // 16 bytes of 0x11 serve as the host's challenge. Feed takes the server's answer to it without
    // checking it.
    out.resize(2 + kBusBlockSize, 0x11);
    out.insert(out.end(), reply.bytes().begin(), reply.bytes().end());
    return out;
}

}  // namespace

TEST(BusHandshake, ServerRefusesWhatNoHostSends) {
    // An all-zero server challenge, so the replies made by HelloChallengeReply match.
    const auto zeros = [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0);
        return true;
    };
    const auto withZeroChallenge = [&](const std::vector<std::uint8_t>& bytes, bool speaksVersion5 = true) {
        ServerHandshake server(TestMaterial(), {speaksVersion5, {}}, zeros);
        Feed(server, bytes);
        return std::make_pair(server.outcome(), server.hostName());
    };
    using O = ServerHandshakeOutcome;
    const auto good = HelloChallengeReply(5, true);
    // A length word built from n's low two bytes, then `bytes` bytes of 'h' with no NUL.
    auto name = [](std::uint32_t n, std::size_t bytes) {
        std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0};
        v.resize(4 + bytes, 'h');
        return v;
    };
    auto cat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Each case stops where the server decides. A wrong first byte gives BadHello, and version 4,
    // or 5 to a server without 5, gives UnsupportedVersion. A flipped reply gives WrongAnswer, and
    // a length of 65 gives HostNameTooLong. A length of 64 keeps all 64 bytes. Version 3 is
    // accepted after an empty name with no capability request, and version 5 after a name and that
    // request.
    EXPECT_EQ(withZeroChallenge(FromHex("57 05")).first, O::BadHello);
    EXPECT_EQ(withZeroChallenge(FromHex("56 04")).first, O::UnsupportedVersion);
    EXPECT_EQ(withZeroChallenge(FromHex("56 05"), false).first, O::UnsupportedVersion);
    EXPECT_EQ(withZeroChallenge(HelloChallengeReply(5, false)).first, O::WrongAnswer);
    EXPECT_EQ(withZeroChallenge(cat(good, name(65, 65))).first, O::HostNameTooLong);
    EXPECT_EQ(withZeroChallenge(cat(good, name(64, 64))).second, std::string(64, 'h'));
    EXPECT_EQ(withZeroChallenge(cat(HelloChallengeReply(3, true), name(0, 0))).first, O::Accepted);
    EXPECT_EQ(withZeroChallenge(cat(cat(good, name(4, 4)), FromHex("04 00 00 00"))).first, O::Accepted);
    // Stopped part way: the caller reports the lost connection.
    ServerHandshake server(TestMaterial(), {});
    Feed(server, FromHex("56 05"));
    // After the hello the server is left waiting for more bytes. ReceiveFailed then ends it as
    // ConnectionLost.
    EXPECT_EQ(server.Step(), HandshakeStep::Receive);
    server.ReceiveFailed();
    EXPECT_EQ(server.outcome(), O::ConnectionLost);
}
