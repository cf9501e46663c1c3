#pragma once
// The configuration transactions of portavo and the request builders on top of them: one request-reply
// exchange with a device server, by UDP broadcast over every adapter or over the TCP connection to its port
// 7305 that the caller keeps in slot 10 of SocketTable.
//
// Transport. The caller sets CurrentSocketIndex before each transaction: below 10 broadcasts over the adapter
// sockets (attempt i goes out on adapter i mod macn, ten passes over the adapters); 10 uses the TCP socket of
// slot 10, with the same number of attempts. With no adapter every transaction fails at once, sending
// nothing. The server's address is the one the caller chose (ConfigServerAddress), else the address at which
// discovery last heard a server of the request's identity. A request that carries secrets (the login, the
// wireless settings) goes to that address instead of the broadcast from each adapter whose subnet holds it;
// from the other adapters it is broadcast too. Every wait follows the runtime clock: a UDP attempt waits 1 s
// for its first datagram and 700 ms for each further one, and never longer than 1.7 s in all, so a steady
// flow of other traffic cannot hold it open; a TCP attempt waits 1 s for its reply.
//
// Which reply counts. A reply is taken only when it answers the request (protocol::CheckConfigReply: the
// serverId over all six bytes, a zero identity matching nothing, the opcode and mode, not our own request
// looped back; of its data the caller's block takes what it holds) and, over UDP, when it comes from the
// server's address (when none is known, the sender is not checked) and answers a sending of this transaction.
// Over UDP that is told by the sendings still owed an answer, per adapter: an answer is booked against the
// oldest sending of its server, opcode and mode, so the answers to an earlier transaction's sendings, however
// late they come, are passed over; and whatever waits on the adapter sockets before the first sending is no
// answer to it (configuration answers are dropped, discovery traffic is handled as the search thread handles
// it). A sending whose answer never came stops being owed after kConfigAnswerLifeMs, and the sendings of a
// transaction that got no answer at all are not owed (that server is not answering them).
//
// TCP framing. A reply header carries no length, so the stream is cut by what each request is answered with:
// the 22-byte header, and for a get the whole block of its opcode behind it (protocol::ExpectedReplyLength).
// The link relies on the server answering the requests of one connection in the order they came, each at most
// once, with whole blocks (devserver-sim does exactly that, see sim/README.md); no reader could tell where a
// reply with part of a block ends. On that basis the link keeps, per connection, the requests still owed a
// reply, gets and sets alike; it reads each reply whole however its bytes arrive within the attempt's wait,
// and matches it to the oldest owed request of the same opcode and mode, dropping the requests before that
// one, which will never be answered. A reply is taken for a transaction only when it matches a request that
// this transaction sent, so a reply left in the stream by an earlier set, or by a get that gave up waiting,
// is read and dropped and never taken for a later request's answer. Bytes behind a reply that begin no owed
// reply of its server belong to that reply (a server whose blocks grew sends more than the block we know, and
// the length of its replies is no longer ours to tell): they are passed over up to the next owed reply's
// header. Before the first reply of a connection, a header with an unknown opcode or mode, or part of a reply
// still without its rest when the wait ends, leaves the stream without framing, as do the peer's close, a
// receive error or a request sent only in part at any time: every later transaction on that connection fails
// at once until the caller closes it and connects again.
//
// Traces name the function and show requests and replies through protocol::DescribeConfigRequest and
// DescribeConfigReply only: never the login name, the password or any byte of a settings block.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/config.h"
#include "protocol/config_blocks.h"
#include "win/sockets.h"

inline constexpr int kConfigAttemptsPerAdapter = 10;
inline constexpr std::uint32_t kConfigFirstDatagramWaitMs = 1000;
inline constexpr std::uint32_t kConfigNextDatagramWaitMs = 700;
inline constexpr std::uint32_t kConfigTcpReplyWaitMs = 1000;
// A reply over TCP whose block is shorter than its opcode's (a server that answers the general and TCP/IP
// reads as far as the Mac client reads them) ends where the server's piece ended: when nothing more has come
// this long after part of a reply, the part in hand is the whole reply, its missing bytes read as zero.
inline constexpr std::uint32_t kConfigTcpPieceGapMs = 200;
inline constexpr std::size_t kConfigReceiveBuffer = 1024;
// How long a UDP sending is owed its answer: a server answers within seconds, and an answer that never comes
// must not keep later transactions passing over their own answers for long.
inline constexpr std::uint64_t kConfigAnswerLifeMs = 30000;
// More unanswered requests than this on one connection: the server is not answering in step with us, and the
// connection is given up rather than its bookkeeping cut short.
inline constexpr std::size_t kConfigMaxOwedReplies = 1024;

// The address (network order) of the server the user chose for the transactions that follow, set by the
// caller with CurrentSocketIndex, and 0 again when its window is done; 0: none chosen, and the address at
// which discovery last heard the request's identity is used. Two servers may share an identity: then only
// this tells which one is meant.
extern std::atomic<in_addr_t> ConfigServerAddress;

// One request-reply exchange on the transport that CurrentSocketIndex selects. `request` is the caller's
// copy: its senderMac is filled in here. Returns 0 when a matching reply arrived: its header in `replyHeader`
// and its data in `data`, zero past what the reply carried (an empty span for the login). Returns -1 when
// every attempt failed; `replyHeader` and `data` are then left as they were. The reply's status is not judged
// here.
int ConfigQuery(protocol::ConfigRequest request, protocol::ConfigReply& replyHeader,
                std::span<std::uint8_t> data);

// Sends a set: the request (mode 1) with `data` behind it, and does not wait for the reply. Over UDP it goes
// out once per attempt on every adapter in turn, and the result is that of the last send; over TCP the first
// complete send ends it. Returns 0 with `replyHeader` cleared once sent, -1 when not.
int ConfigCommand(protocol::ConfigRequest request, std::span<const std::uint8_t> data,
                  protocol::ConfigReply& replyHeader);

// Closes a socket that ConnectConfigPort opened and forgets what the transactions kept about its stream. A
// socket closed otherwise is recognised as a new connection when its handle comes back with another local
// address or port.
void CloseConfigPort(win::SOCKET socket);

// The request builders. Each runs one transaction (QueryServices two when opcode 48 gets no answer) and
// returns -1 when it got no matching reply (a read) or was not sent (a write), else the reply's status: 0
// success; for the login 1 a wrong name or password and 80 already logged in. A read clears the caller's
// block first, so that a failed read leaves it all zero, and tidies it only when the status is 0.
int ServerLogin(const protocol::ServerIdentify& serverId, std::string_view userName,
                std::string_view password);
int QueryGeneral(const protocol::ServerIdentify& serverId, protocol::GeneralSettings& general);
// Opcode 50 when the block's extFlag is exactly 1, else 2.
int SetGeneral(const protocol::ServerIdentify& serverId, const protocol::GeneralSettings& general);
int QueryTcpIp(const protocol::ServerIdentify& serverId, protocol::TcpIpSettings& tcpip);
// Opcode 51 when the block's extFlag is exactly 1, else 4.
int SetTcpIp(const protocol::ServerIdentify& serverId, const protocol::TcpIpSettings& tcpip);
// Opcode 48 first; opcode 6 only when 48 got no reply at all (a non-zero status of 48 is returned as it
// came).
int QueryServices(const protocol::ServerIdentify& serverId, protocol::ProtocolSettings& services);
// The printer names of USB ports 1 and 2 (opcode 3), each read within its 96-byte slot.
int QueryPortPrinters(const protocol::ServerIdentify& serverId, protocol::PortPrinterList& printers);
int QueryWireless(const protocol::ServerIdentify& serverId, protocol::WirelessSettings& wireless);
