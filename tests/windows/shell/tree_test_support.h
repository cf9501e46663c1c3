#pragma once
// What the tree and event tests share on top of the main window fixture: a first search that settles with
// both servers' buses open and their devices listed, and the tree's rows as the text renderer draws them.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bus_host.h"
#include "host_socket.h"
#include "link/find_thread.h"
#include "link/server_records.h"
#include "link/uds_function.h"
#include "main_window_fixture.h"
#include "protocol/discovery.h"
#include "sim/journal.h"
#include "vcl/render.h"

namespace shell_test {

class TreeFixture : public MainWindowFixture {
  protected:
    // Starts the program, shows its window and serves its loop through the first search, until both servers
    // have their information and their buses were built (or tried). A server's information may come after the
    // rebuild that ends the search; the driver's next server-list event then builds its bus, and such an
    // event is handed to the window here as the event reader would.
    void StartAndSettle(bool expectDevices = true, const ProgramSettings& settings = {}) {
        ASSERT_TRUE(StartProgram(settings));
        ShowMainWindow();
        ASSERT_TRUE(MainFm->Timer_MBusUpdate->Enabled());
        // The search timer runs on the virtual clock and the servers' answers on real time: when no answer
        // has reached the driver by its first tick it stops at once, and the servers come with the driver's
        // server-list events afterwards. So the window is waited for once the driver lists both.
        ASSERT_TRUE(WaitForDriverServers(2)) << "the driver never listed both servers";
        ASSERT_TRUE(PumpUntil([&] {
            return ServerNode(kAlphaIp) != nullptr && ServerNode(kBetaIp) != nullptr &&
                   !MainFm->Timer_MBusUpdate->Enabled();
        })) << "listed by the driver but not shown: "
            << vcl::RenderTree(*MainFm->UDSTreeView);
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 5) << "the servers' information never came";
            ASSERT_TRUE(PumpUntil([&] { return InfoSettled(kAlphaIp) && InfoSettled(kBetaIp); }));
            if (BusTried(kAlphaIp) && BusTried(kBetaIp)) {
                break;
            }
            DeliverEvent(protocol::UPDATE_BUS_LIST);
        }
        if (expectDevices) {
            ASSERT_TRUE(PumpUntil(
                [&] { return DeviceNode(kAlphaIp, "2") != nullptr && DeviceNode(kBetaIp, "2") != nullptr; }));
        }
    }

    bool InfoSettled(const char* ip) const {
        const ServerData* data = ServerOf(ServerNode(ip));
        return data != nullptr && data->infoBusy == 0;
    }
    bool BusTried(const char* ip) const {
        const ServerData* data = ServerOf(ServerNode(ip));
        return data != nullptr && !data->macText.empty() &&
               (data->tcpBusHandle != win::INVALID_HANDLE_VALUE || data->busAllowed != 1);
    }
    // A driver event of that kind without fields, handed to the window as the event reader hands it.
    void DeliverEvent(std::uint8_t kind) {
        protocol::DriverEvent e;
        e.kind = kind;
        const auto bytes = protocol::EncodeDriverEvent(e);
        MainFm->GetReadInfo(bytes, static_cast<int>(bytes.size()));
    }

    // The tree's rows as drawn, sorted: the order of two servers follows their answers.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        std::istringstream in(vcl::RenderTree(*MainFm->UDSTreeView));
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::size_t Probes() {
        return Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::Probe)).size();
    }
    std::size_t BusConnections(const std::string& label) {
        return Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusAccepted, label)).size();
    }
    // Who holds a device of the tree ("" when free, "<gone>" when the tree has no such device).
    std::string Owner(const char* devNo, const char* ip = kAlphaIp) const {
        const DeviceData* d = DeviceOf(DeviceNode(ip, devNo));
        return d != nullptr ? d->owner : "<gone>";
    }
    // What this computer sent the servers on their buses that begins with `prefix` ("lock dev", "claim dev",
    // "request-to-use" ...), in order.
    std::vector<std::string> SentByThisComputer(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& e : Servers()->GetJournal().Matching(sim::OfKind(sim::EntryKind::BusReceived))) {
            if (e.host == kComputerName && e.detail.rfind(prefix, 0) == 0) {
                lines.push_back(e.detail);
            }
        }
        return lines;
    }
    // The next request-to-use notice another computer's bus receives, or none.
    static std::optional<protocol::BusRequestToUseNotice> NextRequestNotice(sim_test::BusHost& host) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 50; ++i) {
            const auto m = host.Next(5s);
            if (!m) {
                return std::nullopt;
            }
            if (const auto notice = sim_test::As<protocol::BusRequestToUseNotice>(*m, host.Options())) {
                return notice;
            }
        }
        return std::nullopt;
    }

    // Keeps the search thread parked at its pause point for a scope: what reaches the adapter sockets
    // meanwhile waits there, and nothing but the test hands the driver a record.
    class SearchHeld {
      public:
        explicit SearchHeld(TFindMorvaneThread& thread) : thread_(&thread) { thread_->Pause(); }
        ~SearchHeld() {
            if (FindMorvaneThread.get() == thread_) {
                thread_->Resume();
            }
        }
        SearchHeld(const SearchHeld&) = delete;
        SearchHeld& operator=(const SearchHeld&) = delete;

      private:
        TFindMorvaneThread* thread_;
    };

    // Hands the driver the server's record under another name, as a renamed server's next announcement would.
    void RenameServer(const char* ip, const std::string& name) {
        in_addr address{};
        address.s_addr = inet_addr(ip);
        auto record = FindServerRecord(address);
        ASSERT_TRUE(record.has_value());
        std::fill_n(record->begin() + protocol::reply_offset::kName, 16, std::uint8_t{0});
        std::memcpy(record->data() + protocol::reply_offset::kName, name.data(),
                    std::min<std::size_t>(name.size(), 15));
        // The record goes the search thread's way: as the driver takes an announcement.
        std::copy(protocol::kAnnounceTag.begin(), protocol::kAnnounceTag.end(), record->begin());
        const auto result = HandleDiscoveryDatagram(*record, address);
        ASSERT_GT(result.handOverLength, 0u);
        ASSERT_TRUE(BusUdpExchange(masterBusHandle, address,
                                   std::span(result.handOver).first(result.handOverLength)));
    }
    std::size_t TraceCount(const std::string& fragment) {
        const auto lines = Trace().Lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        }));
    }
};

}  // namespace shell_test
