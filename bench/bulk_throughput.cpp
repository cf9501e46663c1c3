// Bulk throughput and control round trips of a loopback device through a bus, each against TCP over the same
// veth link measured in the same run, interleaved with it so that both see the same machine load; and the Mac
// print path against a bulk write of the same bytes. Runs inside tools/netsandbox (it starts itself there)
// and ends by itself: fixed iteration counts, a bound on each transfer and a bound on the whole run.
//
//   bulk_throughput [--quick] [--round-trips] [--print] [--time-bound SECONDS] [--summary FILE]
//   bulk_throughput --summarize FILE...
//
// --quick: small sizes, a few iterations (a smoke run). --round-trips: the round trips alone. --print: the
// print path alone. --summary FILE: the run's figures also go to FILE, one line per row; --summarize sums
// such files of several runs up into a table (scripts/bench --runs). Exit status: 0 done, 1 a transfer failed
// or came back different, 2 bad arguments, 3 the time bound passed, 77 no sandbox can be made here.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_rig.h"
#include "iokit/IOKitLib.h"
#include "iokit/user_client_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr unsigned kTransferBoundMs = 60000;
constexpr std::uint16_t kPeerPort = 20100;

struct Options {
    bool quick = false;
    bool roundTripsOnly = false;
    bool printOnly = false;
    int timeBoundSeconds = 600;
    std::string summaryPath;                 // --summary FILE
    std::vector<std::string> summarizeRuns;  // --summarize FILE...
};

// Where a run writes its figures for scripts/bench to gather over several runs; none without --summary.
std::FILE* gSummary = nullptr;

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--round-trips") {
            o.roundTripsOnly = true;
        } else if (arg == "--print") {
            o.printOnly = true;
        } else if (arg == "--summary" && i + 1 < argc) {
            o.summaryPath = argv[++i];
        } else if (arg == "--summarize" && i + 1 < argc) {
            o.summarizeRuns.assign(argv + i + 1, argv + argc);
            return true;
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
    return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes / 1024) + " KiB";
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

// The paths compared: the bus, one TCP stream, and TCP doing the bus's stop-and-wait with its pieces; each
// TCP path written twice, tuned as the bus's ends are and plain as the benchmark wrote it before
// (bench_rig.h). Neither form is the faster everywhere: the bus is judged against the faster one of each row.
// The twin is the tuned stop-and-wait once more, measured as the others are: against the tuned stop-and-wait
// it is the rig's A/A check, whose ratio should stay near 1 in every row.
enum Path {
    kBus = 0,
    kStream = 1,
    kStopWait = 2,
    kStreamUntuned = 3,
    kStopWaitUntuned = 4,
    kStopWaitTwin = 5,
    kPaths = 6
};
const char* const kPathNames[kPaths] = {"bus",          "tcp", "tcp-sw", "tcp (plain)", "tcp-sw (plain)",
                                        "tcp-sw (twin)"};

struct BulkRow {
    std::uint32_t piece = 0;
    std::size_t size = 0;  // of one transfer
    int batch = 1;         // transfers timed together as one sample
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
                  Clock::duration& took, std::string& error, UInt8 endpoint = 1) {
    IOUSBPipe* pipe = client.Device()->FindPipe(endpoint, direction);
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

// The TCP paths of one device's rows, each on a connection of its own (none for the bus): the bus has a
// connection to each server, which carries that server's rows alone, and so does each baseline. A connection
// shared between paths would carry one path's history into another's figures (a 64 MiB stream teaches the
// congestion control a pacing rate that then slows the stop-and-wait on the same connection).
struct Baselines {
    std::array<bench::TcpPeerClient*, kPaths> client{};
};

bool IsStopAndWait(Path path) {
    return path == kStopWait || path == kStopWaitUntuned || path == kStopWaitTwin;
}

// `batch` bus OUTs of `size` bytes each, then as many INs, the same over the TCP stream and with TCP's
// stop-and-wait in the bus's pieces, each direction timed as one sample; false (with the reason) when
// anything failed or the data that came back differs. The paths follow each other in a fixed circle, entered
// at another place in each round (`turn`), so that each path takes every place in the order in turn.
bool MeasureBulkOnce(iokit::UsbClient& client, const Baselines& tcp, std::size_t size, int batch,
                     std::uint32_t piece, std::uint32_t seed, int turn, Buffers& buffers, BulkRow& row,
                     std::string& error) {
    const std::size_t total = size * static_cast<std::size_t>(batch);
    FillPattern(buffers.sent, total, seed);
    buffers.in.assign(total, 0);
    const auto slice = [size](std::vector<std::uint8_t>& v, int i) {
        return std::span<std::uint8_t>(v.data() + size * static_cast<std::size_t>(i), size);
    };
    Clock::duration took{};
    const auto busAll = [&](UInt8 direction, std::vector<std::uint8_t>& v) {
        for (int i = 0; i < batch; ++i) {
            if (!BulkTransfer(client, direction, slice(v, i), took, error)) {
                return false;
            }
        }
        return true;
    };
    const auto bus = [&] {
        buffers.in.assign(total, 0);
        if (!Timed(row.out[kBus], total, [&] { return busAll(kUSBOut, buffers.sent); }) ||
            !Timed(row.in[kBus], total, [&] { return busAll(kUSBIn, buffers.in); })) {
            return false;
        }
        if (buffers.in != buffers.sent) {
            error = "bus IN differs from what was written";
            return false;
        }
        return true;
    };
    const auto overTcp = [&](Path path) {
        bench::TcpPeerClient& peer = *tcp.client[path];
        const std::size_t p = IsStopAndWait(path) ? piece : 0;
        buffers.in.assign(total, 0);
        const auto tcpAll = [&](bool out) {
            for (int i = 0; i < batch; ++i) {
                if (out ? !peer.Store(slice(buffers.sent, i), p) : !peer.Fetch(slice(buffers.in, i), p)) {
                    return false;
                }
            }
            return true;
        };
        if (!Timed(row.out[path], total, [&] { return tcpAll(true); }) ||
            !Timed(row.in[path], total, [&] { return tcpAll(false); })) {
            error = std::string(kPathNames[path]) + " transfer failed";
            return false;
        }
        if (buffers.in != buffers.sent) {
            error = std::string(kPathNames[path]) + " data differs";
            return false;
        }
        return true;
    };
    for (int i = 0; i < kPaths; ++i) {
        const auto path = static_cast<Path>((turn + i) % kPaths);
        if (!(path == kBus ? bus() : overTcp(path))) {
            return false;
        }
    }
    return true;
}

// The Mac's print path against a bulk write of the same bytes to the same printer: a job handed to the kernel
// host as the print system's back end hands it over (iokit::WriteToUsbPrinter: through the host's local
// socket, which writes it to the printer's bulk OUT endpoint), and the same bytes written by a client of the
// printer in one transfer, as a class driver in the same process would. MiB/s of each sample.
struct PrintRow {
    std::size_t size = 0;
    std::vector<double> print;
    std::vector<double> bulk;
};

bool MeasurePrintOnce(const bench::ClaimedLoopback& device, std::uint32_t seed, bool printFirst,
                      std::vector<std::uint8_t>& job, PrintRow& row, std::string& error) {
    FillPattern(job, row.size, seed);
    const double mib = static_cast<double>(row.size) / kMiB;
    const auto bulk = [&] {
        // The print path has let go of the printer when its write returned.
        const std::unique_ptr<iokit::UsbClient> client =
            iokit::UsbClient::Open(iokit::UsbMatch{0x7A11, device.printerProduct, std::nullopt});
        if (!client) {
            error = "the printer could not be opened for the bulk write";
            return false;
        }
        Clock::duration took{};
        if (!BulkTransfer(*client, kUSBOut, job, took, error, device.printerOut)) {
            return false;
        }
        row.bulk.push_back(mib / Seconds(took));
        return true;  // closed here, before the print path opens it
    };
    const auto print = [&] {
        std::size_t taken = 0;
        const Clock::time_point t0 = Clock::now();
        const kern_return_t kr =
            iokit::WriteToUsbPrinter(0x7A11, device.printerProduct, device.printerSerial, job, taken);
        const double took = Seconds(Clock::now() - t0);
        if (kr != KERN_SUCCESS || taken != job.size()) {
            error = "the print path failed: " + std::to_string(kr) + ", " + std::to_string(taken) +
                    " bytes taken";
            return false;
        }
        row.print.push_back(mib / took);
        return true;
    };
    return printFirst ? print() && bulk() : bulk() && print();
}

bool MeasurePrinting(bench::BusRig& rig, const Options& o, std::string& error) {
    const bench::ClaimedLoopback* device = nullptr;
    for (const bench::ClaimedLoopback& d : rig.Devices()) {
        if (d.printer && device == nullptr) {
            device = &d;
        }
    }
    if (device == nullptr) {
        error = "no printer";
        return false;
    }
    // The kernel host's user clients, on a socket of this run's own.
    char tmpl[] = "/tmp/portavo-bench-uc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error = "no temporary folder";
        return false;
    }
    const std::string folder = std::string(tmpl) + "/host";
    ::setenv(iokit::kUserClientSocketVariable, (folder + "/uc.sock").c_str(), 1);
    bool ok = true;
    {
        iokit::UserClientServer userClients{iokit::UserClientServerOptions()};
        ok = userClients.Start(error);
        PrintRow row;
        row.size = o.quick ? kMiB : 5 * kMiB;
        std::vector<std::uint8_t> job;
        // The simulated printer keeps the first 16 MiB it is sent and then only counts: the warm-up of a full
        // run fills it, so that no measured job pays for growing it.
        const int warmUp = o.quick ? 1 : static_cast<int>(16 * kMiB / (2 * row.size)) + 1;
        const int iterations = o.quick ? 2 : 8;
        // The printer's count is read once at the end: a look at the simulated device copies all it keeps.
        const std::uint64_t before = rig.PrintedTotal(device->server.name);
        for (int i = 0; ok && i < warmUp + iterations; ++i) {
            ok = MeasurePrintOnce(*device, 9000 + static_cast<std::uint32_t>(i), i % 2 == 1, job, row, error);
            if (i < warmUp) {
                row.print.clear();
                row.bulk.clear();
            }
        }
        userClients.Stop();
        if (ok && rig.PrintedTotal(device->server.name) != before + 2 * row.size * (warmUp + iterations)) {
            error = "the printer did not receive every byte of every job";
            ok = false;
        }
        if (ok) {
            std::vector<double> ratios;
            for (std::size_t i = 0; i < std::min(row.print.size(), row.bulk.size()); ++i) {
                ratios.push_back(row.print[i] / row.bulk[i]);
            }
            std::printf(
                "\nthe Mac print path (the job through the kernel host's local socket to the printer's bulk "
                "OUT "
                "endpoint)\n"
                "against a bulk write of the same bytes to the same printer, MiB/s; piece %u\n",
                device->bulkOutPiece);
            std::printf("%-8s %5s %8s %-11s %8s %-11s %10s %-11s\n", "job", "iters", "print", "(min-max)",
                        "bulk", "(min-max)", "print/bulk", "(min-max)");
            std::printf("%-8s %5zu %8.1f %-11s %8.1f %-11s %10.3f %-11s\n", SizeText(row.size).c_str(),
                        row.print.size(), Median(row.print), Spread(row.print, "%.0f-%.0f").c_str(),
                        Median(row.bulk), Spread(row.bulk, "%.0f-%.0f").c_str(), Median(ratios),
                        Spread(ratios, "%.2f-%.2f").c_str());
            if (gSummary != nullptr) {
                std::fprintf(gSummary, "print %zu-byte-job %.6f %.6f\n", row.size, Median(row.print),
                             Median(row.bulk));
            }
        }
    }
    ::unsetenv(iokit::kUserClientSocketVariable);
    ::rmdir(folder.c_str());
    ::rmdir(tmpl);
    return ok;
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
                BENCH_BUILD_TYPE,
                o.roundTripsOnly ? "round-trips" : (o.printOnly ? "print" : (o.quick ? "quick" : "full")));
    const bench::CongestionControl cc = bench::ReadCongestionControl();
    std::printf(
        "path: client -> USB family -> driver -> bus (TCP, veth h0 -> p0) -> simulated server -> "
        "loopback device; baselines: TCP over the same veth link, a connection for each path and server\n"
        "TCP congestion control: %s on the host's side, %s on the servers' side\n\n",
        cc.hostSide.c_str(), cc.serversSide.c_str());
    if (gSummary != nullptr) {
        std::fprintf(gSummary, "cc %s %s\n", cc.hostSide.c_str(), cc.serversSide.c_str());
    }
}

// Microseconds one transfer of `size` bytes took at `mibps`.
double MicrosPerTransfer(std::size_t size, double mibps) {
    return mibps > 0 ? static_cast<double>(size) / kMiB / mibps * 1e6 : 0.0;
}

// The bus against a baseline sample by sample: both were measured back to back, so that each pair saw the
// same load.
std::vector<double> PairedRatios(const PathStats& bus, const PathStats& base) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(bus.mibps.size(), base.mibps.size()); ++i) {
        if (base.mibps[i] > 0) {
            ratios.push_back(bus.mibps[i] / base.mibps[i]);
        }
    }
    return ratios;
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

// The faster of the two forms of a TCP path in one row and direction, by the median of its samples.
Path Faster(const PathStats* p, Path tuned, Path plain) {
    return Median(p[plain].mibps) > Median(p[tuned].mibps) ? plain : tuned;
}
const char* FormName(Path path) {
    return path == kStopWaitUntuned || path == kStreamUntuned ? "plain" : "tuned";
}

void PrintBulkTables(const std::vector<BulkRow>& rows) {
    if (rows.empty()) {
        return;
    }
    std::printf(
        "bulk throughput, MiB/s (median of the samples; every IN checked byte for byte against the OUT).\n"
        "tcp: one TCP stream; tcp-sw: TCP doing the bus's stop-and-wait (a piece, its answer, the next), "
        "the\n"
        "protocol's own limit; each the faster of its two forms (tuned as the bus's ends are, or plain; "
        "form).\n"
        "bus/sw: the median and range of the bus against that tcp-sw sample by sample. us: one transfer's "
        "time.\n"
        "A/A: the tuned tcp-sw's twin (the same path on a connection of its own) against it, sample by "
        "sample.\n"
        "Below 1 MiB a sample is a batch of transfers moving 1 MiB.\n");
    std::printf("%-6s %-7s %-3s %5s %8s %-11s %8s %8s %-11s %-5s %7s %6s %-11s %8s %8s %5s %-11s\n", "piece",
                "size", "dir", "iters", "bus", "(min-max)", "tcp", "tcp-sw", "(min-max)", "form", "bus/tcp",
                "bus/sw", "(min-max)", "bus-us", "sw-us", "A/A", "(min-max)");
    for (const BulkRow& row : rows) {
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            const Path sw = Faster(p, kStopWait, kStopWaitUntuned);
            const double bus = Median(p[kBus].mibps);
            const double swMibps = Median(p[sw].mibps);
            const double stream = Median(p[Faster(p, kStream, kStreamUntuned)].mibps);
            const std::vector<double> ratios = PairedRatios(p[kBus], p[sw]);
            const std::vector<double> aa = PairedRatios(p[kStopWaitTwin], p[kStopWait]);
            std::printf(
                "%-6u %-7s %-3s %5zu %8.1f %-11s %8.1f %8.1f %-11s %-5s %7.3f %6.3f %-11s %8.1f %8.1f %5.2f "
                "%-11s\n",
                row.piece, SizeText(row.size).c_str(), out ? "OUT" : "IN", p[kBus].mibps.size(), bus,
                Spread(p[kBus].mibps, "%.0f-%.0f").c_str(), stream, swMibps,
                Spread(p[sw].mibps, "%.0f-%.0f").c_str(), FormName(sw), Ratio(bus, stream), Median(ratios),
                Spread(ratios, "%.2f-%.2f").c_str(), MicrosPerTransfer(row.size, bus),
                MicrosPerTransfer(row.size, swMibps), Median(aa), Spread(aa, "%.2f-%.2f").c_str());
        }
    }
    std::printf(
        "\nboth forms of the TCP paths, MiB/s: tuned (the client waits with low-water marks, the server has "
        "a 1 "
        "MiB\n"
        "send buffer and waits in its receive, an answer's head and data come in one receive) and plain (as "
        "the\n"
        "benchmark wrote them before); the bus against each stop-and-wait\n");
    std::printf("%-6s %-7s %-3s %10s %10s %10s %10s %10s %10s %10s\n", "piece", "size", "dir", "sw-tuned",
                "sw-twin", "sw-plain", "bus/sw-tun", "bus/sw-pla", "tcp-tuned", "tcp-plain");
    for (const BulkRow& row : rows) {
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            std::printf("%-6u %-7s %-3s %10.1f %10.1f %10.1f %10.3f %10.3f %10.1f %10.1f\n", row.piece,
                        SizeText(row.size).c_str(), out ? "OUT" : "IN", Median(p[kStopWait].mibps),
                        Median(p[kStopWaitTwin].mibps), Median(p[kStopWaitUntuned].mibps),
                        Median(PairedRatios(p[kBus], p[kStopWait])),
                        Median(PairedRatios(p[kBus], p[kStopWaitUntuned])), Median(p[kStream].mibps),
                        Median(p[kStreamUntuned].mibps));
        }
    }
    std::printf(
        "\nCPU per MiB, ms (summed over the samples). host: this process's driver, family and client side "
        "for the\n"
        "bus, the TCP client of the faster tcp-sw; server: the simulator for the bus, that tcp-sw's peer; "
        "sim "
        "%%core:\n"
        "the simulator's CPU over the bus transfers' time (100 would make it the bottleneck)\n");
    std::printf("%-6s %-7s %-3s %9s %9s %10s %9s %9s %10s %9s\n", "piece", "size", "dir", "bus-host",
                "sw-host", "host-ratio", "sim", "sw-peer", "sim-ratio", "sim%core");
    for (const BulkRow& row : rows) {
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            const Path sw = Faster(p, kStopWait, kStopWaitUntuned);
            const double bh = p[kBus].hostMsPerMiB();
            const double sh = p[sw].hostMsPerMiB();
            const double bs = p[kBus].serverMsPerMiB();
            const double ss = p[sw].serverMsPerMiB();
            const double share = p[kBus].seconds > 0 ? p[kBus].serverNs / 1e9 / p[kBus].seconds * 100 : 0;
            std::printf("%-6u %-7s %-3s %9.3f %9.3f %10.2f %9.3f %9.3f %10.2f %9.1f\n", row.piece,
                        SizeText(row.size).c_str(), out ? "OUT" : "IN", bh, sh, Ratio(bh, sh), bs, ss,
                        Ratio(bs, ss), share);
        }
    }
    // One line per row for scripts/bench to gather over several runs (bulk_throughput --summarize).
    for (const BulkRow& row : rows) {
        if (gSummary == nullptr) {
            break;
        }
        for (const bool out : {true, false}) {
            const PathStats* p = out ? row.out : row.in;
            const Path swPath = Faster(p, kStopWait, kStopWaitUntuned);
            const double bus = Median(p[kBus].mibps);
            const double sw = Median(p[swPath].mibps);
            std::fprintf(gSummary, "bulk %u %zu %s %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n", row.piece,
                         row.size, out ? "OUT" : "IN", Median(PairedRatios(p[kBus], p[swPath])),
                         Ratio(p[kBus].hostMsPerMiB(), p[swPath].hostMsPerMiB()),
                         MicrosPerTransfer(row.size, bus), MicrosPerTransfer(row.size, sw), bus, sw,
                         Median(PairedRatios(p[kBus], p[kStopWait])),
                         Median(PairedRatios(p[kStopWaitTwin], p[kStopWait])));
        }
    }
}

// Unloads the driver and stops the servers: the run's exit status.
int Finish(bench::BusRig& rig) {
    std::string report;
    if (!rig.Stop(report)) {
        std::fprintf(stderr, "the driver did not end cleanly: %s\n", report.c_str());
        return 1;
    }
    std::printf("\ndone: driver unloaded clean\n");
    return 0;
}

int Run(const Options& o) {
    PrintMachine(o);
    CalibrateProbe();
    const std::vector<bench::LoopbackServer> servers = {
        {"alpha", "10.77.0.10", "02:5a:00:77:00:10", "SIM-USB4", 0x0B01, true, true},
        {"beta", "10.77.0.11", "02:5a:00:77:00:11", "SIM-LITE4", 0x0B02},
    };
    bench::BusRig rig;
    std::string error;
    if (!rig.Start(servers, error)) {
        std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
        return 1;
    }
    // Every TCP path of every device, and the ping of the round trips, on a connection of its own to a peer
    // at that device's server address.
    const bench::TcpTuning tuned = bench::TcpTuning::Tuned();
    const bench::TcpTuning untuned = bench::TcpTuning::Untuned();
    std::vector<std::unique_ptr<bench::TcpPeer>> peers;
    std::vector<std::unique_ptr<bench::TcpPeerClient>> connections;
    const auto connect = [&](const std::string& address, std::uint16_t port, const bench::TcpTuning& tuning) {
        peers.push_back(std::make_unique<bench::TcpPeer>());
        connections.push_back(std::make_unique<bench::TcpPeerClient>());
        return peers.back()->Start(address, port, tuning, error) &&
                       connections.back()->Connect(address, port, tuning, error)
                   ? connections.back().get()
                   : nullptr;
    };
    std::map<const bench::ClaimedLoopback*, Baselines> baselines;
    bench::TcpPeerClient* ping = connect(servers[0].address, kPeerPort, tuned);
    bool connected = ping != nullptr;
    std::uint16_t port = kPeerPort + 1;
    for (const bench::ClaimedLoopback& device : rig.Devices()) {
        Baselines& b = baselines[&device];
        for (const Path path : {kStream, kStopWait, kStreamUntuned, kStopWaitUntuned, kStopWaitTwin}) {
            const bool plain = path == kStreamUntuned || path == kStopWaitUntuned;
            b.client[path] =
                connected ? connect(device.server.address, port++, plain ? untuned : tuned) : nullptr;
            connected = b.client[path] != nullptr;
        }
    }
    if (!connected) {
        std::fprintf(stderr, "TCP baseline set-up failed: %s\n", error.c_str());
        return 1;
    }

    // Transfers of one piece or less are timed in batches that move 1 MiB, so that the reading of the CPU
    // counters around each sample stays small against it.
    struct Plan {
        std::size_t size;
        int batch;
        int iterations;
    };
    std::vector<Plan> plans =
        o.quick ? std::vector<Plan>{{16 * 1024, 64, 3}, {1 * kMiB, 1, 3}}
                : std::vector<Plan>{
                      {16 * 1024, 64, 30}, {64 * 1024, 16, 30}, {1 * kMiB, 1, 30}, {64 * kMiB, 1, 6}};
    if (o.roundTripsOnly || o.printOnly) {
        plans.clear();
    }
    Buffers buffers;
    std::uint32_t seed = 1;
    // Untimed rounds first, on every device before any is measured: the first transfers of a pipe pay for
    // its set-up, and for a second or two after the start every path runs slower (heaps, journals and socket
    // buffers growing to their steady size), which would fall on the device measured first alone.
    for (bench::ClaimedLoopback& device : rig.Devices()) {
        if (device.bulkInPiece != device.bulkOutPiece) {
            std::fprintf(stderr, "the bus's piece sizes differ (%u, %u)\n", device.bulkOutPiece,
                         device.bulkInPiece);
            return 1;
        }
        for (const Plan& plan : plans) {
            for (int i = 0; i < (o.quick ? 1 : 2); ++i) {
                BulkRow warm;
                if (!MeasureBulkOnce(*device.client, baselines[&device], plan.size, plan.batch,
                                     device.bulkInPiece, seed++, i, buffers, warm, error)) {
                    std::fprintf(stderr, "%s (warm-up, %s, %s)\n", error.c_str(), device.server.name.c_str(),
                                 SizeText(plan.size).c_str());
                    return 1;
                }
            }
        }
    }
    // Round after round, every row takes its next sample, so that a spell of load elsewhere on the machine
    // falls on every row alike.
    std::vector<BulkRow> rows;
    std::vector<std::pair<bench::ClaimedLoopback*, Plan>> order;
    for (bench::ClaimedLoopback& device : rig.Devices()) {
        for (const Plan& plan : plans) {
            BulkRow row;
            row.piece = device.bulkInPiece;
            row.size = plan.size;
            row.batch = plan.batch;
            rows.push_back(std::move(row));
            order.emplace_back(&device, plan);
        }
    }
    int rounds = 0;
    for (const Plan& plan : plans) {
        rounds = std::max(rounds, plan.iterations);
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto& [device, plan] = order[r];
            if (round >= plan.iterations) {
                continue;
            }
            if (!MeasureBulkOnce(*device->client, baselines[device], plan.size, plan.batch, rows[r].piece,
                                 seed++, round, buffers, rows[r], error)) {
                std::fprintf(stderr, "%s (%s, piece %u)\n", error.c_str(), SizeText(plan.size).c_str(),
                             rows[r].piece);
                return 1;
            }
        }
    }
    PrintBulkTables(rows);
    if (!o.roundTripsOnly && !MeasurePrinting(rig, o, error)) {
        std::fprintf(stderr, "print path: %s\n", error.c_str());
        return 1;
    }
    if (o.printOnly) {
        return Finish(rig);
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
            if (!ping->Ping(row.answerBytes)) {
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
            if (!MeasureControlOnce(client, *ping, *plan.setup, plan.expect, row, error)) {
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
        if (gSummary != nullptr && row.tcp.size() > 1) {
            std::string key = row.what.substr(0, row.what.find(','));
            std::replace(key.begin(), key.end(), ' ', '_');
            std::fprintf(gSummary, "rtt %s %.3f %.3f\n", key.c_str(), bus, base);
        }
    }

    return Finish(rig);
}

// The figures of several runs (their --summary files), one line per row: the median of the runs' medians
// and the range of those medians.
int Summarize(const std::vector<std::string>& files) {
    struct Gathered {
        std::vector<double> values[8];
    };
    std::vector<std::string> congestionControl;
    std::vector<std::string> order;
    std::map<std::string, Gathered> rows;
    int runs = 0;
    for (const std::string& file : files) {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        ++runs;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            std::string key;
            int count = 0;
            if (kind == "cc") {
                std::string host;
                std::string servers;
                words >> host >> servers;
                const std::string text = host == servers ? host : host + " (host), " + servers + " (servers)";
                if (std::find(congestionControl.begin(), congestionControl.end(), text) ==
                    congestionControl.end()) {
                    congestionControl.push_back(text);
                }
                continue;
            }
            if (kind == "bulk") {
                std::uint32_t piece = 0;
                std::size_t size = 0;
                std::string dir;
                words >> piece >> size >> dir;
                key = "bulk " + std::to_string(piece) + ", " + SizeText(size) + ", " + dir;
                count = 8;
            } else if (kind == "rtt" || kind == "print") {
                std::string what;
                words >> what;
                key = kind + " " + what;
                count = 2;
            } else {
                continue;
            }
            if (!rows.count(key)) {
                order.push_back(key);
            }
            Gathered& g = rows[key];
            for (int i = 0; i < count; ++i) {
                double v = 0;
                if (words >> v) {
                    g.values[i].push_back(v);
                }
            }
        }
    }
    const auto cell = [](const std::vector<double>& v, const char* format) {
        if (v.empty()) {
            return std::string("-");
        }
        char text[96];
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        const std::string f = std::string(format) + "-" + format + " (" + format + ")";
        std::snprintf(text, sizeof(text), f.c_str(), *lo, *hi, Median(v));
        return std::string(text);
    };
    std::string cc;
    for (const std::string& c : congestionControl) {
        cc += (cc.empty() ? "" : ", then ") + c;
    }
    std::printf(
        "%d runs; each cell: the range of the runs' medians (their median); TCP congestion control: %s\n\n",
        runs, cc.empty() ? "not recorded" : cc.c_str());
    std::printf(
        "| piece, size, dir | bus/sw | host CPU ratio | bus us | tcp-sw us | bus/sw (tuned form) | A/A |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const std::string& key : order) {
        if (key.rfind("bulk ", 0) != 0) {
            continue;
        }
        const Gathered& g = rows[key];
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", key.substr(5).c_str(),
                    cell(g.values[0], "%.2f").c_str(), cell(g.values[1], "%.2f").c_str(),
                    cell(g.values[2], "%.0f").c_str(), cell(g.values[3], "%.0f").c_str(),
                    cell(g.values[6], "%.2f").c_str(), cell(g.values[7], "%.2f").c_str());
    }
    // The rows of one kind whose figures are a pair: each with the ratio of the pair run by run.
    const auto pairTable = [&](const std::string& prefix, const char* header, const char* format) {
        bool first = true;
        for (const std::string& key : order) {
            if (key.rfind(prefix, 0) != 0) {
                continue;
            }
            if (std::exchange(first, false)) {
                std::printf("%s", header);
            }
            const Gathered& g = rows[key];
            std::vector<double> ratios;
            for (std::size_t i = 0; i < std::min(g.values[0].size(), g.values[1].size()); ++i) {
                if (g.values[1][i] > 0) {
                    ratios.push_back(g.values[0][i] / g.values[1][i]);
                }
            }
            std::printf("| %s | %s | %s | %s |\n", key.substr(prefix.size()).c_str(),
                        cell(g.values[0], format).c_str(), cell(g.values[1], format).c_str(),
                        cell(ratios, "%.2f").c_str());
        }
    };
    pairTable("print ", "\n| print path | print MiB/s | bulk write MiB/s | print/bulk |\n|---|---|---|---|\n",
              "%.0f");
    pairTable("rtt ", "\n| round trip | bus us | tcp us | bus/tcp |\n|---|---|---|---|\n", "%.1f");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bulk_throughput [--quick] [--round-trips] [--print] [--time-bound SECONDS] "
                     "[--summary FILE]\n"
                     "       bulk_throughput --summarize FILE...\n");
        return 2;
    }
    if (!options.summarizeRuns.empty()) {
        return Summarize(options.summarizeRuns);
    }
    if (!bench::EnsureNetworkSandbox(argc, argv, BENCH_NETSANDBOX)) {
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!options.summaryPath.empty()) {
        gSummary = std::fopen(options.summaryPath.c_str(), "w");
        if (gSummary == nullptr) {
            std::fprintf(stderr, "cannot write %s: %s\n", options.summaryPath.c_str(), std::strerror(errno));
            return 2;
        }
        std::setvbuf(gSummary, nullptr, _IOLBF, 0);
    }
    const Watchdog watchdog(options.timeBoundSeconds);
    const int status = Run(options);
    if (gSummary != nullptr) {
        std::fclose(gSummary);
    }
    return status;
}
