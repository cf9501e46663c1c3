#pragma once
// The configuration client of the Mac utility: one dialogue with one server at a time, over one UDP socket.
// For each local interface (with that interface's MAC as the sender) a request goes out once by broadcast on
// that interface's link and twice to the server's address, by the way the system's routes choose. A request
// that carries secrets (the login, the wireless settings) goes only one way: when the subnet of some
// interface holds the server's address, twice to that address over each such interface and nowhere else;
// when none does, once by broadcast on the link of every interface. A reply counts only when it comes from
// the server's address, has exactly the length the request calls for and echoes the request's identity,
// opcode and get/set word.
//
// The login name and password travel in the login request only: they are wiped from the request header once
// the login has been answered (or has failed), and whenever the dialogue ends. Nothing here logs them.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "portavo_mac/addresses.h"
#include "protocol/config.h"

// The receive time-out and the restart wait of a server model.
struct ModelTimeouts {
    int RecvTimeout = 5;
    int RestartTimeout = 30;
};
// The time-outs a model and firmware version call for: the slow models (protocol/server_models.h) wait
// longer.
ModelTimeouts TimeoutsForModel(const std::string& model, const std::string& firmware);

// Whether a datagram counts as the reply to `request`: it comes from `targetIP` (port 7443), its length is
// `expected` and bytes 0..13 echo the request.
bool ReplyCounts(const protocol::ConfigRequest& request, const sockaddr_in& from, const std::string& targetIP,
                 std::span<const std::uint8_t> datagram, std::size_t expected);

// How long one read of a reply wait may block: the smaller of the receive time-out and the time left until
// `limitSec` seconds after `startMs`; 0 once that moment has passed.
std::int64_t ReadWaitMs(std::uint64_t startMs, int limitSec, std::uint64_t nowMs, int recvTimeoutSec);

class ConfigDialogue {
  public:
    ConfigDialogue() = default;
    ~ConfigDialogue();
    ConfigDialogue(const ConfigDialogue&) = delete;
    ConfigDialogue& operator=(const ConfigDialogue&) = delete;

    // 1 when the socket is open and set up; 0 otherwise (a later send then fails).
    int openSocket();
    void closeSocket();
    // The fan-out of one request: false when every send failed.
    bool sendToServer(std::span<std::uint8_t> packet);
    // The first datagram that counts as the reply to `request` within `limitSec` seconds of `startMs`.
    std::optional<std::vector<std::uint8_t>> waitForReply(std::size_t length, std::uint64_t startMs,
                                                          int limitSec);

    // Opening: the interface list, preMac, the socket. False when the list is empty (the caller alerts).
    bool Open();
    // At login: the list read again; a changed first interface renews the socket. False when it is empty.
    bool RefreshInterfaces();
    // Ending: the socket closed, the list released, the login texts wiped.
    void End();
    bool IsOpen() const { return mySocket >= 0 || mybase != nullptr; }

    // Sends `myReq` (and `block` behind it for a set) with the fan-out.
    bool SendRequest(protocol::ConfigOpcode opcode, protocol::ConfigMode mode,
                     std::span<const std::uint8_t> block = {});
    void WipeCredentials();
    // One transaction: the request sent with the fan-out, then its reply of `replyLength` bytes awaited for
    // `limitSec` seconds from `startMs` (0: from the end of this fan-out). Nothing when every send failed or
    // no reply came in time.
    std::optional<std::vector<std::uint8_t>> Exchange(protocol::ConfigOpcode opcode,
                                                      protocol::ConfigMode mode,
                                                      std::span<const std::uint8_t> block,
                                                      std::size_t replyLength, int limitSec,
                                                      std::uint64_t startMs = 0);

    int mySocket = -1;
    std::string targetIP;
    protocol::ConfigRequest myReq{};
    std::unique_ptr<baseParser> mybase;
    std::string preMac;
    std::string alertStr2;
    int RecvTimeout = 5;
    int RestartTimeout = 30;
    // The local port of the socket, for tests that look at the traffic.
    std::uint16_t LocalPort() const;
};
