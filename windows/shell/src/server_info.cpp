// The server information request: a worker fetches one server's discovery record, by a TCP probe to its
// configuration port or from the records the search thread keeps, and hands it to the main window, which
// stores it in the server's node.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "link/discovery_send.h"
#include "link/network.h"
#include "link/server_records.h"
#include "protocol/bytes.h"
#include "protocol/discovery.h"
#include "runtime/clock.h"
#include "runtime/message_loop.h"
#include "runtime/trace.h"
#include "shell/main_form.h"
#include "win/sockets.h"

namespace {

using Reply = std::array<std::uint8_t, protocol::kReplySize>;
constexpr std::size_t kInfoReceiveBuffer = 1024;

class SocketCloser {
  public:
    explicit SocketCloser(win::SOCKET s) : s_(s) {}
    ~SocketCloser() { win::closesocket(s_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

  private:
    win::SOCKET s_;
};

std::string MacText(const protocol::MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

}  // namespace

void DecodeServerInfo(std::span<const std::uint8_t, protocol::kReplySize> reply, ServerData& data) {
    const protocol::DiscoveryReply r = protocol::DecodeReply(reply);
    data.macText = MacText(r.mac);
    data.macRaw = r.serverId;
    data.modelName = protocol::TextOf(r.model);
    data.description = protocol::TextOf(r.description);
    std::memcpy(data.firmwareVersion.data(), r.firmware.data(), data.firmwareVersion.size());
    std::memcpy(data.configdVersion.data(), r.configdVersion.data(), data.configdVersion.size());
    data.networkType = r.networkType;
    data.softwareBus = r.softwareBus;
    data.configdType = r.configdType;
    data.usbPortCount = r.usbPorts;
    data.storageMode = r.storageMode;
    data.udpSocketIndex = 0;
    data.configSocket = 0;
}

TSendServerInfoRequestThread::TSendServerInfoRequestThread(TMainFm& form, std::string serverIP,
                                                           std::string location, std::uint64_t serial)
    : form_(form), serverIP_(std::move(serverIP)), location_(std::move(location)), serial_(serial) {}

bool TSendServerInfoRequestThread::TcpProbe(Reply& reply) {
    const int s = ConnectConfigPort(serverIP_, kInfoTcpConnectSeconds);
    if (s < 0) {
        DebugLog("ServerInfo " + serverIP_ + ": no connection to the configuration port (" +
                 std::to_string(s) + ")");
        return false;
    }
    const auto socket = static_cast<win::SOCKET>(s);
    SocketCloser closer(socket);
    protocol::DiscoveryProbe probe;  // over TCP the probe carries no MAC
    std::array<std::uint8_t, protocol::kTimeBlockSize> time{};
    MakeTimeBlock(time);
    probe.time = protocol::DecodeTimeBlock(time);
    const auto bytes = protocol::EncodeProbe(probe);
    if (win::send(socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0) !=
        static_cast<int>(bytes.size())) {
        return false;
    }
    std::array<std::uint8_t, kInfoReceiveBuffer> buffer{};
    // A peer that sends a byte now and then never lets a receive fail: the probe's whole time is bounded.
    const std::uint64_t deadline = runtime::NowMs() + kInfoTcpTotalMs;
    for (int failed = 0; failed < kInfoTcpFailedReceives && !Terminated() && runtime::NowMs() < deadline;) {
        buffer.fill(0);
        const int n =
            win::recv(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
        if (n < 0) {
            ++failed;
            continue;
        }
        if (n == 0) {
            return false;  // the server closed the connection
        }
        const auto got = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
        if (got.size() == protocol::kReplySize &&
            protocol::ContainsTextBeforeZero(got, protocol::kReplyTag) &&
            !protocol::ContainsTextBeforeZero(got, protocol::kProbeTag)) {
            std::copy(got.begin(), got.end(), reply.begin());
            return true;
        }
    }
    return false;
}

bool TSendServerInfoRequestThread::BroadcastRoad(Reply& reply) {
    in_addr wanted{};
    if (::inet_pton(AF_INET, serverIP_.c_str(), &wanted) != 1) {
        return false;
    }
    FindMorvaneSend();
    for (int poll = 0; poll < kInfoRecordPolls && !Terminated(); ++poll) {
        bool found = false;
        // Never waits for the lock: a rebuild of the tree holds it for a long time, and this poll just skips.
        if (ServerListMutex.try_lock()) {
            for (int i = 0; i < ServerRecordCount && i < kServerRecordCapacity; ++i) {
                const auto& record = ServerRecordTable[static_cast<std::size_t>(i)];
                if (std::memcmp(record.data() + protocol::reply_offset::kSenderIpv4, &wanted.s_addr, 4) ==
                    0) {
                    reply = record;
                    found = true;
                    break;
                }
            }
            ServerListMutex.unlock();
        }
        runtime::Sleep(kInfoRecordPollMs);
        if (found) {
            return true;
        }
    }
    return false;
}

void TSendServerInfoRequestThread::Execute() {
    Reply reply{};
    bool got = false;
    if (location_ == "1" || location_ == "3") {
        got = TcpProbe(reply);
        if (!got && !Terminated()) {
            got = BroadcastRoad(reply);
        }
    } else if (location_ == "0" || location_ == "2") {
        got = BroadcastRoad(reply);
    } else {
        return;  // no hand-over: the node keeps its busy mark and is not asked again
    }
    if (Terminated()) {
        return;
    }
    Synchronize([this, got, &reply] {
        handedOver_ = true;
        form_.ServerInfoArrived(serverIP_, serial_, got ? &reply : nullptr);
    });
}

void TMainFm::StartServerInfoRequest(const std::string& serverIP, const std::string& location,
                                     ServerData& data) {
    if (data.infoBusy != 0 || bClosing != 0) {
        return;
    }
    data.infoBusy = 1;
    ReapServerInfoThreads();
    // One request per address at a time: a server that keeps changing its name gets a new node each time,
    // and each node asking anew would pile up threads and connections. The running request's hand-over
    // reaches every node of the address; this one waits for it, unless it was already handed over (the thread
    // is then only on its way out and would never reach this node).
    for (const auto& running : infoThreads_) {
        if (running->ServerIP() == serverIP && !running->Finished() && !running->HandedOver()) {
            data.infoRequestSerial = running->Serial();
            return;
        }
    }
    try {
        const std::uint64_t serial = ++nextInfoSerial_;
        auto thread = vcl::NewThread<TSendServerInfoRequestThread>(true, *this, serverIP, location, serial);
        thread->Priority = vcl::TThreadPriority::tpHigher;
        data.infoRequestSerial = serial;
        thread->Resume();
        infoThreads_.push_back(std::move(thread));
    } catch (const std::exception& e) {
        DebugLog(std::string("ServerInfo thread not started: ") + e.what());
    }
}

void TMainFm::ServerInfoArrived(const std::string& serverIP, std::uint64_t serial, const Reply* reply) {
    if (bClosing != 0 || UDSTreeView == nullptr) {
        return;
    }
    DebugLog("ServerInfo " + serverIP + (reply != nullptr ? ": record arrived" : ": no record"));
    // The node is found again by the server's address: the one the request was made for may have been deleted
    // by a rebuild meanwhile, and then only a node made anew for the same server takes the record.
    bool busWanted = false;
    for (vcl::TTreeNode* node : UDSTreeView->TopLevel()) {
        ServerData* data = ServerOf(node);
        if (data == nullptr || data->serverIP != serverIP) {
            continue;
        }
        if (reply != nullptr) {
            DecodeServerInfo(*reply, *data);
        }
        if (data->infoRequestSerial == serial) {
            data->infoBusy = 0;
        }
        if (reply != nullptr && data->softwareBus != 0 && data->tcpBusHandle == win::INVALID_HANDLE_VALUE &&
            data->busAllowed == 1 && (data->location == "1" || data->location == "3")) {
            busWanted = true;
        }
    }
    if (busWanted) {
        RequestBusRebuild();
    }
}

void TMainFm::RequestBusRebuild() {
    // The driver reports a server-list change only when an entry changes, so nothing else would rebuild the
    // tree for a server whose record came after the rebuild that listed it: after the first search it would
    // stay without its bus, and during it the bus would wait for the search's end, seconds after the list
    // settled. One rebuild serves every record that comes before it runs. It runs from the message loop,
    // not inside this hand-over, which a worker thread waits for.
    if (busRebuildPosted_ || bClosing != 0) {
        return;
    }
    runtime::MessageLoop* loop = runtime::MessageLoop::Current();
    if (loop == nullptr) {
        return;
    }
    busRebuildPosted_ = true;
    loop->Post([this, alive = std::weak_ptr<char>(alive_)] {
        if (alive.expired()) {
            return;
        }
        busRebuildPosted_ = false;
        if (bClosing == 0) {
            RefreshServerList();
        }
    });
}

std::size_t TMainFm::ServerInfoRequestsRunning(const std::string& serverIP) const {
    return static_cast<std::size_t>(
        std::count_if(infoThreads_.begin(), infoThreads_.end(),
                      [&](const auto& t) { return t->ServerIP() == serverIP && !t->Finished(); }));
}

void TMainFm::ReapServerInfoThreads() {
    std::erase_if(infoThreads_, [](const auto& t) { return t->Finished(); });
}

void TMainFm::StopServerInfoThreads() {
    for (auto& t : infoThreads_) {
        t->Terminate();
    }
    for (auto& t : infoThreads_) {
        t->WaitFor();
    }
    infoThreads_.clear();
}
