// A second computer for the tests of the bus driver: a bus driver stand-in of its own, under the host name
// given on its command line, in the second host's namespace of tools/netsandbox --second-host. The link keeps
// its tables per process, so the second computer is a process of its own.
//
//   link_second_host HOSTNAME
//
// It reads one command a line from standard input and answers each with one line:
//   build IP                            ok | failed          builds and opens the server's TCP bus
//   devices IP                          devices HEX | failed the device list as the driver returns it
//   claim IP DEVNO, release IP DEVNO    ok | failed ERROR
//   request IP DEVNO COMMAND [OTHERIP]  ok | failed ERROR
//   quit                                (also the end of input)
// Its driver's events come as lines of their own whenever they happen: "event HEX", the record as read.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "link/uds_function.h"
#include "protocol/lanvio_records.h"
#include "runtime/sync.h"
#include "test_support/hex.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"
#include "win/lanvio_driver.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The bytes as hex on one line.
std::string HexLine(std::span<const std::uint8_t> bytes) {
    std::string text = test_support::Hex(bytes);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string Failed() {
    return "failed " + std::to_string(static_cast<std::int32_t>(win::GetLastError()));
}

// Keeps one read pending on the master bus and reports each record, as the event reader of the product does.
class EventLines {
  public:
    EventLines() : thread_([this] { Run(); }) {}
    ~EventLines() {
        stop_ = true;
        // A read issued after one cancel is cancelled by the next.
        test_support::WaitUntil(
            [&] {
                win::CancelIo(masterBusHandle);
                return done_.load();
            },
            test_support::kWaitBound, 5ms);
        thread_.join();
    }
    EventLines(const EventLines&) = delete;
    EventLines& operator=(const EventLines&) = delete;

  private:
    void Run() {
        while (!stop_) {
            std::array<std::uint8_t, protocol::kDriverEventBufferSize> buffer{};
            runtime::Event completed(true, false);
            win::OVERLAPPED ov{};
            ov.hEvent = &completed;
            win::DWORD n = 0;
            win::BOOL ok = win::ReadFile(masterBusHandle, buffer, &n, &ov);
            if (!ok && win::GetLastError() == win::ERROR_IO_PENDING) {
                ok = win::GetOverlappedResult(masterBusHandle, &ov, &n, win::TRUE);
                if (!ok && win::GetLastError() == win::ERROR_IO_INCOMPLETE) {
                    // The buffer must be the driver's no longer before it goes.
                    win::CancelIo(masterBusHandle);
                }
            }
            if (!ok) {
                if (!stop_) {
                    std::this_thread::sleep_for(20ms);
                }
                continue;
            }
            Say("event " + HexLine(std::span(buffer).first(n)));
        }
        done_ = true;
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Computer {
  public:
    explicit Computer(win::LanvioDriver& driver) : driver_(driver) {}
    ~Computer() {
        for (const auto& [ip, h] : buses_) {
            win::CloseHandle(h);
        }
    }
    Computer(const Computer&) = delete;
    Computer& operator=(const Computer&) = delete;

    std::string Run(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        std::string ip;
        in >> verb >> ip;
        if (verb == "build") {
            return Build(ip) ? "ok" : "failed";
        }
        const auto bus = buses_.find(ip);
        if (bus == buses_.end()) {
            return "failed no bus";
        }
        if (verb == "devices") {
            const auto list = ReadDeviceList(bus->second);
            if (!list) {
                return Failed();
            }
            std::array<std::uint8_t, protocol::kDeviceListBufferSize> bytes{};
            const std::size_t n = protocol::EncodeDeviceListReply(list->entries, bytes);
            return "devices " + HexLine(std::span(bytes).first(n));
        }
        std::string devNo;
        in >> devNo;
        if (verb == "claim") {
            return ClaimDevice(bus->second, devNo) ? "ok" : Failed();
        }
        if (verb == "release") {
            return ReleaseDevice(bus->second, devNo) ? "ok" : Failed();
        }
        if (verb == "request") {
            int command = 0;
            std::string other;
            in >> command >> other;
            return RequestDevice(bus->second, devNo, command, other) ? "ok" : Failed();
        }
        return "failed unknown command";
    }

  private:
    bool Build(const std::string& ip) {
        if (!IOCTL_BUILD_TCP_BUS(masterBusHandle, ip)) {
            return false;
        }
        win::HANDLE h = win::INVALID_HANDLE_VALUE;
        std::string path;
        if (GetTcpBus(ip, h, path) != 1) {
            return false;
        }
        buses_[ip] = h;
        protocol::Ipv4Octets octets{};
        std::istringstream dotted(ip);
        for (auto& o : octets) {
            int v = 0;
            char dot = 0;
            dotted >> v;
            dotted >> dot;
            o = static_cast<std::uint8_t>(v);
        }
        // The handshake runs on the driver's own thread; bounded in real time against a server that hangs.
        return test_support::WaitUntil([&] { return driver_.BusReady(octets); }, 10s, 10ms);
    }

    win::LanvioDriver& driver_;
    std::map<std::string, win::HANDLE> buses_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: link_second_host HOSTNAME\n", stderr);
        return 2;
    }
    // Before any thread starts, so that every thread of the process lives in the second host's namespace.
    if (!test_support::EnterSecondHostNamespace()) {
        Say("failed not in the second host's namespace");
        return 1;
    }
    win::LanvioDriverSettings settings;
    settings.hostName = argv[1];
    win::LanvioDriver driver(settings);
    win::HANDLE master = win::INVALID_HANDLE_VALUE;
    GetMasterBus(master);
    masterBusHandle = master;
    if (master == win::INVALID_HANDLE_VALUE) {
        Say("failed no master bus");
        return 1;
    }
    {
        EventLines events;
        Computer computer(driver);
        Say("ready");
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") {
            Say(computer.Run(line));
        }
    }
    win::CloseHandle(master);
    masterBusHandle = win::INVALID_HANDLE_VALUE;
    return 0;
}
