// Bulk throughput and control round trip of a loopback device through a bus, each against a plain TCP
// connection over the same veth link measured in the same run, interleaved with it so that both see the same
// machine load. Runs inside tools/netsandbox (it starts itself there) and ends by itself: fixed iteration
// counts, a bound on each transfer and a bound on the whole run.
//
//   bulk_throughput [--quick] [--round-trips] [--time-bound SECONDS]
//
// --quick: 1 MiB only, a few iterations (a smoke run). --round-trips: the round trips alone. Exit status: 0
// done, 1 a transfer failed or came back different, 2 bad arguments, 3 the time bound passed, 77 no sandbox
// can be made here.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr unsigned kTransferBoundMs = 60000;
constexpr std::uint16_t kPeerPort = 20100;

struct Options {
    bool quick = false;
    bool roundTripsOnly = false;
    int timeBoundSeconds = 600;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--round-trips") {
            o.roundTripsOnly = true;
        } else if (arg == "--time-bound" && i + 1 < argc) {
            o.timeBoundSeconds = std::atoi(argv[++i]);
            if (o.timeBoundSeconds < 1 || o.timeBoundSeconds > 3600) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Ends the process when the run outlives its bound, whatever it is waiting for.
class Watchdog {
  public:
    explicit Watchdog(int seconds)
        : thread_([this, seconds] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "time bound of %d s passed; stopping\n", seconds);
                  std::fflush(stdout);
                  ::_exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// "min-max" of the samples, to show how much they spread.
std::string Spread(const std::vector<double>& v, const char* format) {
    if (v.empty()) {
        return "-";
    }
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof(text), format, *lo, *hi);
    return text;
}

// Different bytes for every transfer, so that data left from an earlier one can never pass the check.
void FillPattern(std::vector<std::uint8_t>& v, std::size_t size, std::uint32_t seed) {
    v.resize(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<std::uint8_t>(x >> 24);
    }
}

std::string SizeText(std::size_t bytes) {
    return std::to_string(bytes / kMiB) + " MiB";
}

std::string FirstLineOf(const char* path, const char* key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

// How one kind of transfer moved its bytes: the throughput of each iteration, and the CPU time of the two
// sides of the sandbox summed over the iterations.
struct PathStats {
    std::vector<double> mibps;
    double mib = 0;
    double seconds = 0;
    std::uint64_t hostNs = 0;
    std::uint64_t serverNs = 0;
    double hostMsPerMiB() const { return mib > 0 ? hostNs / 1e6 / mib : 0; }
    double serverMsPerMiB() const { return mib > 0 ? serverNs / 1e6 / mib : 0; }
};

// The paths compared: the bus, one plain TCP stream, and TCP doing the bus's stop-and-wait with its pieces.
enum Path { kBus = 0, kStream = 1, kStopWait = 2, kPaths = 3 };
const char* const kPathNames[kPaths] = {"bus", "tcp", "tcp-sw"};

struct BulkRow {
    std::uint32_t piece = 0;
    std::size_t size = 0;
    PathStats out[kPaths];
    PathStats in[kPaths];
};

// CPU the reading of the counters itself costs the host side, measured once and taken off every sample.
std::uint64_t gProbeHostNs = 0;

void CalibrateProbe() {
    std::vector<double> host;
    for (int i = 0; i < 21; ++i) {
        const bench::CpuSplit a = bench::ReadCpuSplit();
        const bench::CpuSplit b = bench::ReadCpuSplit();
        host.push_back(static_cast<double>(b.hostNs - a.hostNs));
    }
    std::sort(host.begin(), host.end());
    gProbeHostNs = static_cast<std::uint64_t>(host[host.size() / 2]);
}

// Runs `body` and adds its time and CPU to `stats` for `bytes` moved; false when `body` failed.
bool Timed(PathStats& stats, std::size_t bytes, const std::function<bool()>& body) {
    const bench::CpuSplit c0 = bench::ReadCpuSplit();
    const Clock::time_point t0 = Clock::now();
    if (!body()) {
        return false;
    }
    const double took = Seconds(Clock::now() - t0);
    const bench::CpuSplit c1 = bench::ReadCpuSplit();
    const double mib = static_cast<double>(bytes) / kMiB;
    stats.mibps.push_back(mib / took);
    stats.mib += mib;
    stats.seconds += took;
    const std::uint64_t host = c1.hostNs - c0.hostNs;
    stats.hostNs += host > gProbeHostNs ? host - gProbeHostNs : 0;
    stats.serverNs += c1.serverNs - c0.serverNs;
    return true;
}

// Waits for the completion of one asynchronous transfer at a time. The completion tells the waiter after it
// has given the lock back, so that the waiter does not wake only to wait for the lock; for that the object
// outlives every transfer it waits for (one per thread, reset before each).
class Completion {
  public:
    static Completion& OfThisThread() {
        thread_local Completion completion;
        return completion;
    }
    static void OnComplete(void* /*target*/, void* parameter, IOReturn status, UInt32 remaining) {
        auto* c = static_cast<Completion*>(parameter);
        {
            std::lock_guard lock(c->mu_);
            c->status_ = status;
            c->remaining_ = remaining;
            c->done_ = true;
        }
        c->cv_.notify_all();
    }
    void Reset() {
        std::lock_guard lock(mu_);
        done_ = false;
        status_ = kIOReturnNotReady;
        remaining_ = 0;
    }
    bool Wait(unsigned timeoutMs) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
    }
    IOReturn status() const {
        std::lock_guard lock(mu_);
        return status_;
    }
    UInt32 remaining() const {
        std::lock_guard lock(mu_);
        return remaining_;
    }

  private:
    Completion() = default;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    IOReturn status_ = kIOReturnNotReady;
    UInt32 remaining_ = 0;
};

// One transfer on endpoint 1 of the client's device (bulk, or interrupt IN), from or into `buffer`,
// asynchronously through the family's pipe (the call the client's asynchronous transfers make), with the
// buffer the caller keeps, as a class driver with buffers of its own would move it. Answers how long it took;
// false with the reason when it failed or moved less than the whole buffer.
bool BulkTransfer(iokit::UsbClient& client, UInt8 direction, std::span<std::uint8_t> buffer,
                  Clock::duration& took, std::string& error) {
    IOUSBPipe* pipe = client.Device()->FindPipe(1, direction);
    if (pipe == nullptr) {
        error = "the device has no bulk pipe";
        return false;
    }
    const iokit::OSRef<IOMemoryDescriptor> memory(IOMemoryDescriptor::withAddress(
        buffer.data(), buffer.size(), direction == kUSBIn ? kIODirectionIn : kIODirectionOut));
    Completion& done = Completion::OfThisThread();
    done.Reset();
    IOUSBCompletion completion{nullptr, &Completion::OnComplete, &done};
    const char* what = direction == kUSBIn ? "bus IN" : "bus OUT";
    const Clock::time_point t0 = Clock::now();
    const IOReturn err = direction == kUSBIn ? pipe->Read(memory.get(), 0, 0, buffer.size(), &completion)
                                             : pipe->Write(memory.get(), 0, 0, buffer.size(), &completion);
    if (err != kIOReturnSuccess) {
        error = std::string(what) + " refused: " + std::to_string(err);
        return false;
    }
    if (!done.Wait(kTransferBoundMs)) {
        // The buffer and the completion must outlive the transfer: abort it, and when even that is not
        // answered leave at once rather than free what the driver may still write.
        pipe->Abort();
        if (!done.Wait(kTransferBoundMs)) {
            std::fprintf(stderr, "%s neither completed nor aborted in time\n", what);
            ::_exit(1);
        }
        error = std::string(what) + " did not complete in time";
        return false;
    }
    took = Clock::now() - t0;
    if (done.status() != kIOReturnSuccess || done.remaining() != 0) {
        error = std::string(what) + " failed: status " + std::to_string(done.status()) + ", remaining " +
                std::to_string(done.remaining());
        return false;
    }
    return true;
}

// Buffers kept from one transfer to the next, so that neither path pays for fresh memory each time: on this
// kind of machine a transfer from or into newly mapped memory runs several times slower, whatever carries it.
struct Buffers {
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> in;
};

// One bus OUT then IN of `size` bytes, the same over the TCP stream and with TCP's stop-and-wait in the bus's
// pieces; false (with the reason) when anything failed or the data that came back differs.
bool MeasureBulkOnce(iokit::UsbClient& client, bench::TcpPeerClient& tcp, std::size_t size,
                     std::uint32_t piece, std::uint32_t seed, Buffers& buffers, BulkRow& row,
                     std::string& error) {
    FillPattern(buffers.sent, size, seed);
    buffers.in.assign(size, 0);
    Clock::duration took{};
    if (!Timed(row.out[kBus], size,
               [&] { return BulkTransfer(client, kUSBOut, buffers.sent, took, error); }) ||
        !Timed(row.in[kBus], size, [&] { return BulkTransfer(client, kUSBIn, buffers.in, took, error); })) {
        return false;
    }
    if (buffers.in != buffers.sent) {
        error = "bus IN differs from what was written";
        return false;
    }
    for (const Path path : {kStream, kStopWait}) {
        const std::size_t p = path == kStream ? 0 : piece;
        buffers.in.assign(size, 0);
        if (!Timed(row.out[path], size, [&] { return tcp.Store(buffers.sent, p); }) ||
            !Timed(row.in[path], size, [&] { return tcp.Fetch(buffers.in, p); })) {
            error = std::string(kPathNames[path]) + " transfer failed";
            return false;
        }
        if (buffers.in != buffers.sent) {
            error = std::string(kPathNames[path]) + " data differs";
            return false;
        }
    }
    return true;
}

struct ControlRow {
    std::string what;
    std::uint16_t answerBytes = 0;
    std::vector<double> bus;  // microseconds
    std::vector<double> tcp;
};

// One control request through the bus and one TCP ping-pong of the same sizes. `expect` checks the answer.
bool MeasureControlOnce(iokit::UsbClient& client, bench::TcpPeerClient& tcp, const IOUSBDevRequest& setup,
                        const std::function<bool(const std::vector<UInt8>&)>& expect, ControlRow& row,
                        std::string& error) {
    Clock::time_point t0 = Clock::now();
    const auto request = client.ControlAsync(setup);
    if (!request->Wait(kTransferBoundMs)) {
        error = row.what + " did not complete in time";
        return false;
    }
    const Clock::duration busTime = Clock::now() - t0;
    const iokit::UsbTransferResult r = request->Result();
    if (r.status != kIOReturnSuccess || !expect(r.data)) {
        error = row.what + " failed or answered wrongly: status " + std::to_string(r.status);
        return false;
    }
    t0 = Clock::now();
    if (!tcp.Ping(row.answerBytes)) {
        error = "TCP ping failed";
        return false;
    }
    const Clock::duration tcpTime = Clock::now() - t0;
    row.bus.push_back(std::chrono::duration<double, std::micro>(busTime).count());
    row.tcp.push_back(std::chrono::duration<double, std::micro>(tcpTime).count());
    return true;
}

void PrintMachine(const Options& o) {
    utsname u{};
    ::uname(&u);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("machine: %ld CPUs online (nproc), %s, Linux %s %s; load average %s; build %s; %s run\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), FirstLineOf("/proc/cpuinfo", "model name").c_str(),
                u.release, u.machine,
                load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str(),
                BENCH_BUILD_TYPE, o.roundTripsOnly ? "round-trips" : (o.quick ? "quick" : "full"));
    std::printf(
        "path: client -> USB family -> driver -> bus (TCP, veth h0 -> p0) -> simulated server -> "
        "loopback device; baseline: one TCP connection over the same veth link\n\n");
}

int Run(const Options& o) {
    PrintMachine(o);
    CalibrateProbe();
    const std::vector<bench::LoopbackServer> servers = {
        {"alpha", "10.77.0.10", "02:5a:00:77:00:10", "SIM-USB4", 0x0B01, true},
        {"beta", "10.77.0.11", "02:5a:00:77:00:11", "MV935", 0x0B02},
    };
    bench::BusRig rig;
    std::string error;
    if (!rig.Start(servers, error)) {
        std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
        return 1;
    }
    bench::TcpPeer peer;
    bench::TcpPeerClient tcp;
    if (!peer.Start(servers[0].address, kPeerPort, error) ||
        !tcp.Connect(servers[0].address, kPeerPort, error)) {
        std::fprintf(stderr, "TCP baseline set-up failed: %s\n", error.c_str());
        return 1;
    }

    struct Plan {
        std::size_t size;
        int iterations;
    };
    std::vector<Plan> plans =
        o.quick ? std::vector<Plan>{{1 * kMiB, 3}} : std::vector<Plan>{{1 * kMiB, 30}, {64 * kMiB, 5}};
    if (o.roundTripsOnly) {
        plans.clear();
    }
    std::vector<BulkRow> rows;
    Buffers buffers;
    std::uint32_t seed = 1;
    for (bench::ClaimedLoopback& device : rig.Devices()) {
        if (device.bulkInPiece != device.bulkOutPiece) {
            std::fprintf(stderr, "the bus's piece sizes differ (%u, %u)\n", device.bulkOutPiece,
                         device.bulkInPiece);
            return 1;
        }
        // One untimed round first: the first transfers of a pipe pay for its set-up.
        BulkRow warm;
        if (!MeasureBulkOnce(*device.client, tcp, 64 * 1024, device.bulkInPiece, seed++, buffers, warm,
                             error)) {
            std::fprintf(stderr, "%s (warm-up, %s)\n", error.c_str(), device.server.name.c_str());
            return 1;
        }
        for (const Plan& plan : plans) {
            BulkRow row;
            row.piece = device.bulkInPiece;
            row.size = plan.size;
            for (int i = 0; i < plan.iterations; ++i) {
                if (!MeasureBulkOnce(*device.client, tcp, plan.size, row.piece, seed++, buffers, row,
                                     error)) {
                    std::fprintf(stderr, "%s (%s, piece %u)\n", error.c_str(), SizeText(plan.size).c_str(),
                                 row.piece);
                    return 1;
                }
            }
            rows.push_back(std::move(row));
        }
    }

    std::printf(
        "bulk throughput, MiB/s (median of the iterations; every IN checked byte for byte against the OUT).\n"
        "tcp: one plain TCP stream; tcp-sw: TCP doing the bus's stop-and-wait (a piece, its answer, the "
        "next),\n"
        "the protocol's own limit; bus/sw is the bus against tcp-sw\n");
    std::printf("%-7s %-7s %-4s %5s %8s %-11s %8s %8s %-11s %8s %8s\n", "piece", "size", "dir", "iters",
                "bus", "(min-max)", "tcp", "tcp-sw", "(min-max)", "bus/tcp", "bus/sw");
    for (const BulkRow& row : rows) {
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            const double bus = Median(p[kBus].mibps);
            const double sw = Median(p[kStopWait].mibps);
            const double stream = Median(p[kStream].mibps);
            std::printf("%-7u %-7s %-4s %5zu %8.1f %-11s %8.1f %8.1f %-11s %8.3f %8.3f\n", row.piece,
                        SizeText(row.size).c_str(), out ? "OUT" : "IN", p[kBus].mibps.size(), bus,
                        Spread(p[kBus].mibps, "%.0f-%.0f").c_str(), stream, sw,
                        Spread(p[kStopWait].mibps, "%.0f-%.0f").c_str(), stream > 0 ? bus / stream : 0.0,
                        sw > 0 ? bus / sw : 0.0);
        }
    }
    std::printf(
        "\nCPU per MiB, ms (summed over the iterations). host: this process's driver, family and client "
        "side\n"
        "for the bus, the TCP client for tcp-sw; server: the simulator for the bus, the TCP peer for "
        "tcp-sw;\n"
        "sim %%core: the simulator's CPU over the bus transfers' time (100 would make it the bottleneck)\n");
    std::printf("%-7s %-7s %-4s %9s %9s %10s %9s %9s %10s %9s\n", "piece", "size", "dir", "bus-host",
                "sw-host", "host-ratio", "sim", "sw-peer", "sim-ratio", "sim%core");
    for (const BulkRow& row : rows) {
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            const double bh = p[kBus].hostMsPerMiB();
            const double sh = p[kStopWait].hostMsPerMiB();
            const double bs = p[kBus].serverMsPerMiB();
            const double ss = p[kStopWait].serverMsPerMiB();
            const double share = p[kBus].seconds > 0 ? p[kBus].serverNs / 1e9 / p[kBus].seconds * 100 : 0;
            std::printf("%-7u %-7s %-4s %9.3f %9.3f %10.2f %9.3f %9.3f %10.2f %9.1f\n", row.piece,
                        SizeText(row.size).c_str(), out ? "OUT" : "IN", bh, sh, sh > 0 ? bh / sh : 0.0, bs,
                        ss, ss > 0 ? bs / ss : 0.0, share);
        }
    }

    // Control round trips on the first device. The string request goes to the server; the device descriptor
    // is answered by the driver from its cache, its last stage completing after a fixed delay by design.
    iokit::UsbClient& client = *rig.Devices().front().client;
    const auto isProductString = [](const std::vector<UInt8>& d) {
        const std::string text = "Loopback";
        if (d.size() != 2 + 2 * text.size() || d[0] != d.size() || d[1] != kUSBStringDesc) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (d[2 + 2 * i] != static_cast<UInt8>(text[i]) || d[3 + 2 * i] != 0) {
                return false;
            }
        }
        return true;
    };
    const auto isDeviceDescriptor = [](const std::vector<UInt8>& d) {
        return d.size() == 18 && d[0] == 18 && d[1] == kUSBDeviceDesc;
    };
    IOUSBDevRequest productString;
    productString.bmRequestType = USBmakebmRequestType(kUSBIn, kUSBStandard, kUSBDevice);
    productString.bRequest = kUSBRqGetDescriptor;
    productString.wValue = (kUSBStringDesc << 8) | 2;
    productString.wIndex = 0x0409;
    productString.wLength = 255;
    IOUSBDevRequest deviceDescriptor = productString;
    deviceDescriptor.wValue = kUSBDeviceDesc << 8;
    deviceDescriptor.wIndex = 0;
    deviceDescriptor.wLength = 18;

    struct ControlPlan {
        const char* what;
        const IOUSBDevRequest* setup;
        std::function<bool(const std::vector<UInt8>&)> expect;
        std::uint16_t answerBytes;
        int warmUp;
        int iterations;
    };
    const std::vector<ControlPlan> controlPlans = {
        {"GET_DESCRIPTOR string (server)", &productString, isProductString, 18, 10, o.quick ? 20 : 500},
        {"GET_DESCRIPTOR device (driver)", &deviceDescriptor, isDeviceDescriptor, 18, 0, o.quick ? 1 : 5},
    };
    std::vector<ControlRow> controlRows;
    {
        // Interrupt IN: reports of 8 bytes queued on the server beforehand, so that every transfer is
        // answered at once; against a TCP ping answered with 8 + 8 bytes.
        bench::ClaimedLoopback& first = rig.Devices().front();
        ControlRow row;
        row.what = "interrupt IN, 8-byte report";
        row.answerBytes = 8;
        const int warmUp = 5;
        const int iterations = o.quick ? 10 : 200;
        if (!first.interruptClient || !rig.QueueReports(first.server.name, warmUp + iterations, 8, error)) {
            std::fprintf(stderr, "interrupt reports not queued: %s\n", error.c_str());
            return 1;
        }
        std::vector<std::uint8_t> report(8);
        for (int i = 0; i < warmUp + iterations; ++i) {
            Clock::duration took{};
            if (!BulkTransfer(*first.interruptClient, kUSBIn, report, took, error) ||
                report[0] != static_cast<std::uint8_t>(i)) {
                std::fprintf(stderr, "interrupt IN %d: %s\n", i,
                             error.empty() ? "wrong report" : error.c_str());
                return 1;
            }
            const Clock::time_point t0 = Clock::now();
            if (!tcp.Ping(row.answerBytes)) {
                std::fprintf(stderr, "TCP ping failed\n");
                return 1;
            }
            const Clock::duration tcpTime = Clock::now() - t0;
            if (i >= warmUp) {
                row.bus.push_back(std::chrono::duration<double, std::micro>(took).count());
                row.tcp.push_back(std::chrono::duration<double, std::micro>(tcpTime).count());
            }
        }
        controlRows.push_back(std::move(row));
    }
    for (const ControlPlan& plan : controlPlans) {
        ControlRow row;
        row.what = plan.what;
        row.answerBytes = plan.answerBytes;
        for (int i = 0; i < plan.warmUp + plan.iterations; ++i) {
            if (!MeasureControlOnce(client, tcp, *plan.setup, plan.expect, row, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            if (i < plan.warmUp) {
                row.bus.clear();
                row.tcp.clear();
            }
        }
        controlRows.push_back(std::move(row));
    }
    std::printf(
        "\nround trips, microseconds (median; TCP: a 12-byte request answered with 8 + the answer's "
        "bytes)\n");
    std::printf("%-31s %5s %8s %-15s %8s %-15s %8s\n", "request", "iters", "bus", "(min-max)", "tcp",
                "(min-max)", "bus/tcp");
    for (const ControlRow& row : controlRows) {
        const double bus = Median(row.bus);
        const double base = Median(row.tcp);
        std::printf("%-31s %5zu %8.1f %-15s %8.1f %-15s %8.1f\n", row.what.c_str(), row.bus.size(), bus,
                    Spread(row.bus, "%.0f-%.0f").c_str(), base, Spread(row.tcp, "%.0f-%.0f").c_str(),
                    base > 0 ? bus / base : 0.0);
    }

    std::string report;
    if (!rig.Stop(report)) {
        std::fprintf(stderr, "the driver did not end cleanly: %s\n", report.c_str());
        return 1;
    }
    std::printf("\ndone: driver unloaded clean\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bulk_throughput [--quick] [--round-trips] [--time-bound SECONDS]\n");
        return 2;
    }
    if (!bench::EnsureNetworkSandbox(argc, argv, BENCH_NETSANDBOX)) {
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Watchdog watchdog(options.timeBoundSeconds);
    return Run(options);
}
