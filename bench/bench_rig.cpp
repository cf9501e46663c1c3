/*
 * Sets up what the benchmarks measure against, inside a network sandbox: a simulated device server
 * and the driver's bus to it, and a plain TCP peer with its client as the baseline. BusRig::Start
 * writes a key file and driver settings, builds a simulator configuration, starts the simulator on
 * a thread that entered the servers' namespace, loads the driver and claims each server's devices;
 * BusRig::Stop undoes this in reverse. TcpPeer serves a small store/fetch/ping protocol from one
 * thread on the servers' side, one connection at a time, and TcpPeerClient drives it from the host
 * side. Both ends move bytes through ReceiveAll and WriteAll, and a ReadState per connection
 * carries the socket's low-water mark and emptiness from one read to the next. ReadCpuSplit and
 * ReadCongestionControl report per-namespace facts for the results.
 */
#include "bench_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "iokit/host.h"
#include "iokit/printer_port.h"
#include "iokit/testing.h"
#include "kudsquillon/controller.h"
#include "kudsquillon/discovery_listener.h"
#include "kudsquillon/driver_threads.h"
#include "kudsquillon/settings.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/bus_handshake.h"
#include "sim/config.h"
#include "sim/simulator.h"
#include "test_support/sandbox.h"
#include "test_support/wait.h"

namespace bench {
namespace {

// Every wait of the set-up is bounded; these are generous for a loaded machine.
constexpr int kStepTimeoutMs = 10000;
// Bounds every blocking send and receive through SO_RCVTIMEO and SO_SNDTIMEO, and every low-water
// poll in ReceiveAll (60 000 ms).
constexpr int kSocketTimeoutSeconds = 60;

// Polls `done` through the shared test helper; false means it never became true within the bound,
// and callers turn that into an error.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kStepTimeoutMs) {
    return test_support::WaitUntil(done, std::chrono::milliseconds(timeoutMs));
}

// The address comes back in network byte order, as inet_pton writes it, so it goes straight into
// sin_addr.s_addr and into the driver's bus lookup.
std::uint32_t Ipv4(const std::string& text) {
    in_addr a{};
    ::inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

// Reads errno when called, so call it before any other library call that could change errno.
std::string Errno() {
    return std::strerror(errno);
}

// Runs `body` on a thread that has entered the servers' side of the sandbox; threads it starts stay there.
bool OnServersSide(const std::function<bool()>& body) {
    // Entering a namespace affects only the calling thread, so the body runs on a fresh thread and
    // the caller stays on the host side; `body` runs only when entering succeeded, and the join
    // keeps `ok` and the captured references valid.
    bool ok = false;
    std::thread t([&] { ok = test_support::EnterPeerNamespace() && body(); });
    t.join();
    return ok;
}

// Sets the socket's receive low-water mark when it differs from the one it has.
bool SetMark(int fd, ReadState& state, std::size_t bytes) {
    // The mark is at least 1 (a request of 0 bytes sets 1). state.mark caches what the socket has,
    // so repeated reads of one size cost no setsockopt; the state must belong to this same fd.
    const int want = static_cast<int>(std::max<std::size_t>(bytes, 1));
    if (want == state.mark) {
        return true;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof(want)) != 0) {
        return false;
    }
    state.mark = want;
    return true;
}

// Fills `first` and then `second` whole.
//
// Untuned, with receives that the kernel completes whole (MSG_WAITALL, bounded by the socket's receive
// time-out); such a receive is woken for every batch of segments that arrives.
//
// Tuned, a read of more than `smallRead` bytes first takes what has come without waiting (unless the last
// receive left the socket empty), and then waits in a poll with the receive low-water mark at the rest (at
// most the tuning's chunk), so that it is woken once, when all of that has come, as the bus's host reader
// does. The wait is a poll and not a blocking receive: a receive that has taken part of what it asks waits
// until the mark's bytes are there on top of that, which never happens at the end of a message. A small read
// (an answer's head, which comes in one segment) is one blocking receive with a mark of 1.
bool ReceiveAll(int fd, const TcpTuning& tuning, ReadState& state, std::span<std::uint8_t> first,
                std::span<std::uint8_t> second = {}) {
    const std::size_t total = first.size() + second.size();
    std::size_t got = 0;
    while (got < total) {
        // Under low water a read is cut into chunks: 300 KiB with a 128 KiB chunk becomes reads of
        // 128, 128 and 44 KiB.
        std::size_t want = total - got;
        if (tuning.lowWater && tuning.lowWaterChunk > 0) {
            want = std::min(want, tuning.lowWaterChunk);
        }
        iovec iov[2];
        int count = 0;
        // `at` is the offset into first and second taken as one buffer. With first 8 bytes, second
        // 100 and got 8, the first part is skipped whole and the iovec starts at second[0].
        std::size_t at = got;
        std::size_t left = want;
        for (const std::span<std::uint8_t> part : {first, second}) {
            if (left == 0) {
                break;
            }
            if (at >= part.size()) {
                at -= part.size();
                continue;
            }
            const std::size_t n = std::min(part.size() - at, left);
            iov[count++] = {part.data() + at, n};
            left -= n;
            at = 0;
        }
        // Only low-water tuning makes a read large; untuned reads always take the MSG_WAITALL
        // path.
        const bool large = tuning.lowWater && want > tuning.smallRead;
        // A small read puts the mark back to 1: a mark left high by a large read would make the
        // blocking receive wait for more bytes than an answer's head has.
        if (tuning.lowWater && !large && !SetMark(fd, state, 1)) {
            return false;
        }
        // With takeWhatHasCome and a socket not known to be empty, the poll is skipped and the
        // non-blocking receive goes first; if that finds nothing (EAGAIN), drained is set and the
        // loop comes back here to wait.
        if (large && (state.drained || !tuning.takeWhatHasCome)) {
            if (!SetMark(fd, state, want)) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, kSocketTimeoutSeconds * 1000);
            // An interrupted poll retries the same chunk; got is unchanged, so the iovecs are
            // rebuilt the same.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero is the 60-second poll running out; the read fails rather than waiting on.
            if (n <= 0) {
                return false;
            }
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(count);
        // Large reads take what is there without blocking; other reads block until `want` bytes
        // came or the receive time-out ends them.
        const ssize_t r = ::recvmsg(fd, &m, large ? MSG_DONTWAIT : MSG_WAITALL);
        // r == 0 is the other end closing, which fails the read.
        if (r <= 0) {
            if (r < 0 && large && errno == EAGAIN) {
                state.drained = true;
                continue;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        // Fewer bytes than asked: the socket is empty now, and the next large read waits first.
        state.drained = static_cast<std::size_t>(r) < want;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Head and data leave in one sendmsg, so a small head and its payload are handed to the kernel
// together; MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
bool WriteAll(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data = {}) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(data.data()), data.size()}};
    std::size_t sent = 0;
    const std::size_t total = head.size() + data.size();
    while (sent < total) {
        // Skip what went already; the iovecs are adjusted in place.
        std::size_t skip = sent;
        int first = 0;
        iovec rest[2];
        int count = 0;
        // Finds the first iovec not fully sent. With head 5 and data 1000: after 3 bytes the rest
        // is head+3 (2) and data (1000); after 700 it is data+695 (305).
        for (; first < 2; ++first) {
            if (skip < iov[first].iov_len) {
                break;
            }
            skip -= iov[first].iov_len;
        }
        for (int i = first; i < 2; ++i) {
            rest[count] = iov[i];
            if (i == first) {
                rest[count].iov_base = static_cast<std::uint8_t*>(rest[count].iov_base) + skip;
                rest[count].iov_len -= skip;
            }
            ++count;
        }
        msghdr m{};
        m.msg_iov = rest;
        m.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        // A send time-out (SO_SNDTIMEO) or a closed connection ends the write with false; only
        // EINTR is retried.
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

// Threads on the servers' side of the sandbox are those whose network namespace differs from the main
// thread's.
std::string NamespaceOf(const std::string& task) {
    // readlink does not terminate the text, so its length is used; an empty string comes back when
    // the link cannot be read.
    char link[256];
    const ssize_t n = ::readlink((task + "/ns/net").c_str(), link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The first field of schedstat is the task's time on the CPU in nanoseconds; 0 when the file
// cannot be read or parsed.
std::uint64_t TaskCpuNs(const std::string& task) {
    std::FILE* f = std::fopen((task + "/schedstat").c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) != 1) {
        ns = 0;
    }
    std::fclose(f);
    return ns;
}

// Least significant byte first, whatever the host's byte order: 0x12345678 is written 78 56 34 12.
void PutLE32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The inverse of PutLE32.
std::uint32_t GetLE32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// TCP_NODELAY sends each small message at once; the 60-second time-outs make a stuck blocking send
// or receive fail instead of hanging.
void SetNoDelayAndTimeouts(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval tv{};
    tv.tv_sec = kSocketTimeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Buffer sizes, set before the connection is made (a listener's are inherited by what it accepts).
void SetBuffers(int fd, int sendBuffer, int receiveBuffer) {
    // Only positive sizes are applied; 0 keeps the kernel's sizing.
    if (sendBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    }
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
}

// BENCH_TCP_TUNING="lw=CHUNK,small=N,psnd=N,csnd=N,rcv=N,block,one,nopl,first" replaces the tuned form, so
// that another choice can be measured against the plain one (bench/README.md).
TcpTuning TuningFromEnvironment(TcpTuning t) {
    // Once the variable is set, the tuning starts from the plain defaults, not from `t`:
    // "lw=65536,first" gives lowWater with 64 KiB chunks and takeWhatHasCome, and every other
    // field keeps its default value.
    const char* spec = std::getenv("BENCH_TCP_TUNING");
    if (spec == nullptr) {
        return t;
    }
    t = TcpTuning{};
    std::string text = spec;
    std::size_t at = 0;
    // `at <= size` lets an empty item after a final comma be parsed; it matches no key and is
    // ignored, as are unknown keys.
    while (at <= text.size()) {
        const std::size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // A missing or non-numeric value reads as 0; the flag keys ignore any value.
        const long value = eq == std::string::npos ? 0 : std::atol(item.c_str() + eq + 1);
        if (key == "lw") {
            t.lowWater = true;
            t.lowWaterChunk = static_cast<std::size_t>(value);
        } else if (key == "psnd") {
            t.peerSendBuffer = static_cast<int>(value);
        } else if (key == "csnd") {
            t.clientSendBuffer = static_cast<int>(value);
        } else if (key == "rcv") {
            t.receiveBuffer = static_cast<int>(value);
        } else if (key == "block") {
            t.peerBlocks = true;
        } else if (key == "small") {
            t.smallRead = static_cast<std::size_t>(value);
        } else if (key == "nopl") {
            t.peerLowWater = false;
        } else if (key == "one") {
            t.oneReceivePerAnswer = true;
        } else if (key == "first") {
            t.takeWhatHasCome = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return t;
}

}  // namespace

// The process clock includes threads that have ended, while the task list has only live ones, so
// the host side is the remainder: ended threads count as host-side time.
CpuSplit ReadCpuSplit() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    const std::uint64_t total = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
    // The main thread's task id is the process id.
    const std::string self = "/proc/self/task/" + std::to_string(::getpid());
    const std::string hostSide = NamespaceOf(self);
    CpuSplit split;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            if (NamespaceOf(task) != hostSide) {
                split.serverNs += TaskCpuNs(task);
            }
        }
        ::closedir(dir);
    }
    // The two readings come from different clocks at different moments, so the servers' sum can
    // exceed the total; the host side is then 0, not a wrapped value.
    split.hostNs = total > split.serverNs ? total - split.serverNs : 0;
    return split;
}

CongestionControl ReadCongestionControl() {
    // The net sysctls under /proc/sys/net follow the network namespace of the thread that reads
    // them, so the same read gives each side's default.
    const auto read = [] {
        std::ifstream in("/proc/sys/net/ipv4/tcp_congestion_control");
        std::string name;
        return std::getline(in, name) && !name.empty() ? name : std::string("unknown");
    };
    CongestionControl c;
    c.hostSide = read();
    c.serversSide = "unknown";
    // When entering the servers' side fails, the body does not run and serversSide stays
    // "unknown".
    OnServersSide([&] {
        c.serversSide = read();
        return true;
    });
    return c;
}

// On success execv replaces this process and never returns, so the code after it runs only when
// execv failed.
bool EnsureNetworkSandbox(int argc, char** argv, const char* sandboxTool) {
    if (test_support::InNetworkSandbox()) {
        return true;
    }
    if (std::getenv("PORTAVO_NETSANDBOX") != nullptr) {
        // Started by the sandbox, yet not inside one: never go on, and never loop.
        std::fprintf(stderr, "not inside a private network namespace; refusing to run\n");
        return false;
    }
    std::vector<char*> args;
    args.push_back(const_cast<char*>(sandboxTool));
    char self[4096];
    // The program's own path comes from /proc/self/exe, so the new run does not depend on argv[0]
    // or the current folder.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        std::fprintf(stderr, "cannot find this program's path: %s\n", Errno().c_str());
        return false;
    }
    // readlink does not terminate the path.
    self[n] = '\0';
    args.push_back(self);
    // The arguments are the tool, this program's path, the original arguments after argv[0] and
    // the null that execv needs at the end.
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    ::execv(sandboxTool, args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", sandboxTool, Errno().c_str());
    return false;
}

BusRig::BusRig() = default;

// stopped_ starts true, so destroying a rig that never started, or was already stopped, does
// nothing.
BusRig::~BusRig() {
    std::string report;
    Stop(report);
}

// mkdtemp makes a new folder with a unique name; the file is created new (O_EXCL) with mode 0600
// and holds two lines of lowercase hex, one per block. The variable then points the driver at the
// file, and each server's configuration names the same path.
bool BusRig::WriteKeyFile(std::string& error) {
    char tmpl[] = "/tmp/portavo-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        error = "no temporary folder: " + Errno();
        return false;
    }
    // The paths are kept before writing, so Stop removes the folder even when writing fails.
    keyDir_ = tmpl;
    keyPath_ = keyDir_ + "/bus.key";
    protocol::BusKeyMaterial material;
    protocol::SystemRandom(material.keyEncryptionKey.bytes());
    protocol::SystemRandom(material.wrappedKey.bytes());
    std::string text;
    for (const protocol::SecretBlock* b : {&material.keyEncryptionKey, &material.wrappedKey}) {
        char hex[3];
        for (std::uint8_t v : b->bytes()) {
            std::snprintf(hex, sizeof(hex), "%02x", v);
            text += hex;
        }
        text += '\n';
    }
    const int fd = ::open(keyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    if (!written) {
        error = "cannot write the bus key file";
        return false;
    }
    ::setenv(kudsquillon::kKeyFileVariable, keyPath_.c_str(), 1);
    return true;
}

// Order matters: the key file comes before the configuration that names it, the settings before
// the driver reloads them, the simulator before the driver, and the discovery listener before any
// announcement.
bool BusRig::Start(const std::vector<LoopbackServer>& servers, std::string& error) {
    if (!test_support::InNetworkSandbox()) {
        error = "not inside the network sandbox";
        return false;
    }
    // Cleared at once, so a Start that fails part-way is still undone by Stop or the destructor.
    stopped_ = false;
    if (!WriteKeyFile(error)) {
        return false;
    }
    // The sandbox is a private host: the standard ports are free. The liveness probe stays out of the way.
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"discovery_port", "7443"},
                                      {"debug_log_port", "20005"},
                                      {"monitor_period_ms", "600000"}}) {
        // Each setting is held for the rig's life and given back when Stop clears settings_.
        settings_.push_back(std::make_unique<iokit::testing::ScopedSetting>(name, value));
    }
    // Cleared before the driver loads; Stop raises it only while it joins the driver threads.
    gModuleTerminate.store(false);
    kudsquillon::ReloadDriverSettings();

    // Device numbers 1, 2 and 3 match what Claim claims. For a product 0x0123, the loopback's pid
    // is "0123", the interrupt device's "0223" and the printer's "0323".
    std::string config;
    for (const LoopbackServer& s : servers) {
        char product[8];
        std::snprintf(product, sizeof(product), "%04x", s.product);
        config += "[server " + s.name + "]\naddress = " + s.address + "\nmac = " + s.mac + "\nname = BENCH-" +
                  s.name + "\nmodel = " + s.model + "\nbus_key_file = " + keyPath_ + "\n[device loop-" +
                  s.name + "]\nserver = " + s.name + "\nnumber = 1\nvid = 7a11\npid = " + product +
                  "\nmanufacturer = Simulated\nproduct = Loopback\nserial = B-" + s.name +
                  "\nfunction = loopback\n";
        if (s.printerDevice) {
            std::snprintf(product, sizeof(product), "%04x", s.product + 0x200);
            config += "[device printer-" + s.name + "]\nserver = " + s.name +
                      "\nnumber = 3\nvid = 7a11\npid = " + product +
                      "\nclass = 7\nsubclass = 1\nprotocol = 2\nmanufacturer = Simulated\nproduct = Printer"
                      "\nserial = P-" +
                      s.name + "\nfunction = printer\n";
        }
        if (s.interruptDevice) {
            std::snprintf(product, sizeof(product), "%04x", s.product + 0x100);
            config += "[device intr-" + s.name + "]\nserver = " + s.name +
                      "\nnumber = 2\nvid = 7a11\npid = " + product +
                      "\nclass = 3\nproduct = Reports\nfunction = interrupt\n";
        }
    }
    sim::SimConfig parsed;
    std::vector<std::string> errors;
    // Only the first parse error goes into the message.
    if (!sim::ParseConfig(config, "bench.conf", parsed, errors)) {
        error = "simulator configuration refused: " + (errors.empty() ? std::string() : errors.front());
        return false;
    }
    sim_ = std::make_unique<sim::Simulator>(parsed);
    std::string simError;
    // Started on the servers' side, so the simulator's sockets and threads live in that namespace.
    if (!OnServersSide([&] { return sim_->Start(simError); })) {
        error = "simulator did not start: " + simError;
        return false;
    }

    iokit::HostOptions options;
    options.create = []() -> IOService* { return OSTypeAlloc(qn_uds_lanvio_controller); };
    host_ = std::make_unique<iokit::KernelHost>(std::move(options));
    if (!host_->Load()) {
        error = "the driver did not load";
        return false;
    }
    // The driver must listen for discovery before Claim makes a server announce itself.
    if (!WaitUntil([] { return kudsquillon::DiscoveryListeningPort() != 0; })) {
        error = "the driver's discovery listener did not start";
        return false;
    }
    // Servers are claimed one after another; the first failure ends Start, and servers already
    // claimed stay in devices_ until Stop.
    for (const LoopbackServer& s : servers) {
        if (!Claim(s, error)) {
            return false;
        }
    }
    return true;
}

// Three waits in turn: the device attached to the bus, the claim answered with result 0, then a
// USB client opened on it with bulk IN pipe 1. The client is opened only while it is still null
// and kept across tries, and it stays with the caller.
bool BusRig::ClaimDevice(TcpBus& bus, int devNO, std::uint16_t product, const std::string& where,
                         std::unique_ptr<iokit::UsbClient>& client, std::string& error) {
    if (!WaitUntil([&] { return static_cast<bool>(bus.getAndIncRefUsbDeviceByNo(devNO)); })) {
        error = "device " + std::to_string(devNO) + " was not attached" + where;
        return false;
    }
    BusAnswer answer;
    if (bus.claimDeviceAndWait(devNO, answer) != 0 || !answer.answered() || answer.result != 0) {
        error = "the claim of device " + std::to_string(devNO) + " was not accepted" + where;
        return false;
    }
    // Registered with the system: the family enumerated it through the root hub and a client can open it.
    const iokit::UsbMatch match{0x7A11, product, std::nullopt};
    if (!WaitUntil([&] {
            if (!client) {
                client = iokit::UsbClient::Open(match);
            }
            IOUSBDevice* d = client ? client->Device() : nullptr;
            return d != nullptr && d->FindPipe(1, kUSBIn) != nullptr;
        })) {
        error = "device " + std::to_string(devNO) + " was not registered with its pipes" + where;
        return false;
    }
    return true;
}

// The announcement makes the driver create a bus keyed by the server's IPv4 address; the bus is
// then connected and its devices claimed. devices_ gets the entry only when every step succeeded.
bool BusRig::Claim(const LoopbackServer& server, std::string& error) {
    const std::string where = " (" + server.name + " at " + server.address + ")";
    // The announce call's arguments and errors are the simulator's; any failure comes back through
    // `error`.
    if (!sim_->Announce(server.name, 173, error)) {
        return false;
    }
    const std::uint32_t ip = Ipv4(server.address);
    if (!WaitUntil([ip] { return static_cast<bool>(getAndIncRefBusByIP(ip)); })) {
        error = "no bus after the announcement" + where;
        return false;
    }
    const kudsquillon::Ref<TcpBus> bus = getAndIncRefBusByIP(ip);
    if (const int r = bus->buildConnection(); r != 0) {
        error = "building the bus answered " + std::to_string(r) + where;
        return false;
    }
    ClaimedLoopback claimed;
    claimed.server = server;
    if (!ClaimDevice(*bus, 1, server.product, where, claimed.client, error)) {
        return false;
    }
    if (claimed.client->Device()->FindPipe(1, kUSBOut) == nullptr) {
        error = "the loopback device has no bulk OUT pipe" + where;
        return false;
    }
    // The interrupt device (number 2) is claimed only when the server has one; its client stays
    // open in the entry.
    if (server.interruptDevice && !ClaimDevice(*bus, 2, static_cast<std::uint16_t>(server.product + 0x100),
                                               where, claimed.interruptClient, error)) {
        return false;
    }
    if (server.printerDevice) {
        const auto product = static_cast<std::uint16_t>(server.product + 0x200);
        std::unique_ptr<iokit::UsbClient> client;
        if (!ClaimDevice(*bus, 3, product, where, client, error)) {
            return false;
        }
        const std::optional<UInt8> out =
            iokit::PrinterOutEndpoint(client->Device()->GetFullConfigurationDescriptor(0));
        if (!out) {
            error = "the printer has no printer interface" + where;
            return false;
        }
        // Left closed: the print path opens it itself.
        claimed.printer = true;
        claimed.printerProduct = product;
        claimed.printerSerial = "P-" + server.name;
        claimed.printerOut = *out;
    }
    // Piece sizes are read after the claims, as the driver chose them for this bus.
    claimed.bulkOutPiece = bus->bulkOutPieceSize();
    claimed.bulkInPiece = bus->bulkInPieceSize();
    devices_.push_back(std::move(claimed));
    return true;
}

// 0 when the simulator has no state for the server's printer.
std::uint64_t BusRig::PrintedTotal(const std::string& server) const {
    const auto state = sim_->Bus().UsbState(server, "printer-" + server);
    return state ? state->printedTotal : 0;
}

// Each report is zero except byte 0, the low byte of its index, so `size` must be at least 1.
// Reports queued before a failure stay queued.
bool BusRig::QueueReports(const std::string& server, int count, std::size_t size, std::string& error) {
    std::vector<std::uint8_t> report(size);
    for (int i = 0; i < count; ++i) {
        report[0] = static_cast<std::uint8_t>(i);
        if (!sim_->Bus().QueueReport(server, "intr-" + server, report, error)) {
            return false;
        }
    }
    return true;
}

// A second call returns true at once. The clients close first, before the driver unloads; then any
// buses are deleted, driver threads are joined for up to 10 s, and the simulator, settings and key
// file go last. Only the driver's leftovers make the result false.
bool BusRig::Stop(std::string& report) {
    if (stopped_) {
        return true;
    }
    stopped_ = true;
    devices_.clear();
    bool clean = true;
    if (host_) {
        const iokit::UnloadReport unloaded = host_->Unload();
        if (!unloaded.clean()) {
            clean = false;
            report += std::to_string(unloaded.threads_left.size()) + " kernel threads and " +
                      std::to_string(unloaded.sockets_left) + " sockets left; ";
        }
        host_.reset();
    }
    // What the controller's stop does, in case it left anything: every bus ends and every thread is joined.
    deleteAllBuses();
    gModuleTerminate.store(true);
    kudsquillon::TerminateDriverThreads();
    const std::vector<std::string> left = kudsquillon::JoinDriverThreads(10000);
    gModuleTerminate.store(false);
    if (!left.empty()) {
        clean = false;
        report += std::to_string(left.size()) + " driver threads left; ";
    }
    if (sim_) {
        sim_->Stop();
        sim_.reset();
    }
    settings_.clear();
    if (!keyPath_.empty()) {
        ::unsetenv(kudsquillon::kKeyFileVariable);
        ::unlink(keyPath_.c_str());
        ::rmdir(keyDir_.c_str());
        keyPath_.clear();
    }
    return clean;
}

// Chunks of 128 KiB, small reads up to 16 KiB and a 1 MiB peer send buffer; BENCH_TCP_TUNING
// replaces all of these when set.
TcpTuning TcpTuning::Tuned() {
    TcpTuning t;
    t.lowWater = true;
    t.lowWaterChunk = 128 * 1024;
    t.smallRead = 16 * 1024;
    t.peerSendBuffer = 1 << 20;
    t.peerBlocks = true;
    t.oneReceivePerAnswer = true;
    t.peerLowWater = false;
    t.takeWhatHasCome = true;
    return TuningFromEnvironment(t);
}

TcpPeer::~TcpPeer() {
    Stop();
}

// The wake pipe is made on the calling thread. The listener is created on the servers' side so it
// belongs to that namespace, and Serve's thread, started there too, stays in it. Buffer sizes set
// on the listener pass to each accepted connection.
bool TcpPeer::Start(const std::string& address, std::uint16_t port, const TcpTuning& tuning,
                    std::string& error) {
    tuning_ = tuning;
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error = "pipe: " + Errno();
        return false;
    }
    const bool ok = OnServersSide([&] {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        SetBuffers(listen_, tuning_.peerSendBuffer, tuning_.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = Ipv4(address);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_, 4) != 0) {
            error = "TCP peer cannot listen on " + address + ": " + Errno();
            return false;
        }
        thread_ = std::thread([this] { Serve(); });
        return true;
    });
    // An empty error here means entering the servers' side failed before the body ran.
    if (!ok && error.empty()) {
        error = "cannot enter the servers' side of the sandbox";
    }
    return ok;
}

// The flag comes first, then the wake byte ends Serve's poll (and a waiting poll in
// ServeConnection), and the shutdown wakes a blocking receive. A second call finds no thread to
// join and every descriptor at -1.
void TcpPeer::Stop() {
    if (thread_.joinable()) {
        stopping_.store(true);
        const char byte = 0;
        [[maybe_unused]] const ssize_t w = ::write(wake_[1], &byte, 1);
        if (const int fd = connection_.load(); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);  // wakes a peer that waits in its receive
        }
        thread_.join();
    }
    for (int* fd : {&listen_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// Serves one connection at a time: the next accept comes only after the current connection ends. A
// poll error or the wake byte ends the thread; a failed accept is retried.
void TcpPeer::Serve() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) {
            return;
        }
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        SetNoDelayAndTimeouts(fd);
        if (tuning_.peerBlocks) {
            // A connection waits idle while the other paths and rows take their turns, for minutes on a
            // loaded machine: its wait for the next message has no time-out (Stop wakes it, the run's own
            // bound ends everything else).
            const timeval none{};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
        }
        // Stop sets stopping_ before reading connection_, and this code stores connection_ before
        // reading stopping_, so a connection stored after Stop looked is never served.
        connection_.store(fd);
        if (!stopping_.load()) {
            ServeConnection(fd);
        }
        connection_.store(-1);
        ::close(fd);
    }
}

// Each read of this connection goes through the peer's own tuning, whose low-water use also needs
// peerLowWater.
void TcpPeer::ServeConnection(int fd) {
    // Stored bytes are store[front, end); the vector only grows, so that a store never pays for zeroing
    // memory it had already.
    std::vector<std::uint8_t> store;
    std::size_t front = 0;
    std::size_t end = 0;
    std::vector<std::uint8_t> out;
    ReadState state;
    TcpTuning reads = tuning_;
    reads.lowWater = tuning_.lowWater && tuning_.peerLowWater;
    for (;;) {
        std::uint8_t head[5];
        // Without peerBlocks, every message is waited for in a poll that also watches the wake
        // pipe; the mark is set to 1 so the poll reports the first byte.
        if (!tuning_.peerBlocks) {
            // A poll reports the socket readable only once the low-water mark's bytes are there.
            if (reads.lowWater && !SetMark(fd, state, 1)) {
                return;
            }
            pollfd q[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(q, 2, -1) < 0 || (q[1].revents & POLLIN) != 0) {
                return;
            }
        }
        if (stopping_.load() || !ReceiveAll(fd, reads, state, head)) {
            return;
        }
        // Bytes 1-4 of the head are the length for 'O' and 'I'; a 'P' head does not use them.
        const std::uint32_t n = GetLE32(head + 1);
        std::uint8_t answer[8] = {0x81, 0x00, 0, 0, 0, 0, 0, 0};
        bool ok = false;
        // Data is received straight into the store. With an empty store, O 100 sets end 100; I 60
        // answers 60 (front 60); I 60 answers the remaining 40, and the store resets to empty.
        if (head[0] == 'O') {
            if (end + n > store.size()) {
                store.resize(end + n);
            }
            answer[1] = 0x21;
            PutLE32(answer + 4, n);
            ok = ReceiveAll(fd, reads, state, std::span<std::uint8_t>(store.data() + end, n)) &&
                 WriteAll(fd, answer);
            end += n;
        } else if (head[0] == 'I') {
            // An 'I' asks for up to n bytes and gets fewer when less is stored; the count sent
            // says how many.
            const std::size_t m = std::min<std::size_t>(n, end - front);
            answer[1] = 0x91;
            PutLE32(answer + 4, static_cast<std::uint32_t>(m));
            ok = WriteAll(fd, answer, std::span<const std::uint8_t>(store.data() + front, m));
            front += m;
            if (front == end) {
                front = 0;
                end = 0;
            }
        } else if (head[0] == 'P') {
            // The rest of a 12-byte request; its last two bytes say how long the answer is.
            std::uint8_t rest[7];
            ok = ReceiveAll(fd, reads, state, rest);
            // rest[5] and rest[6] are bytes 10 and 11 of the 12-byte request, since the 5-byte
            // head came first.
            const std::size_t m = static_cast<std::size_t>(rest[5]) | static_cast<std::size_t>(rest[6]) << 8;
            out.assign(sizeof(answer) + m, 0x5A);
            std::copy(answer, answer + sizeof(answer), out.begin());
            out[1] = 0x90;
            PutLE32(out.data() + 4, static_cast<std::uint32_t>(m));
            ok = ok && WriteAll(fd, out);
        }
        // A failed transfer or an unknown message type ends the connection; Serve then closes it.
        if (!ok) {
            return;
        }
    }
}

TcpPeerClient::~TcpPeerClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The socket options are set before connect, so the buffer sizes already apply to the connection's
// handshake. The socket lives in the namespace of the calling thread.
bool TcpPeerClient::Connect(const std::string& address, std::uint16_t port, const TcpTuning& tuning,
                            std::string& error) {
    tuning_ = tuning;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetNoDelayAndTimeouts(fd_);
    SetBuffers(fd_, tuning_.clientSendBuffer, tuning_.receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ipv4(address);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        error = "cannot connect to the TCP peer at " + address + ": " + Errno();
        return false;
    }
    return true;
}

// With piece 0 the whole span is one message. The do-while sends one 0-byte message for empty
// data. 300 KiB in 128 KiB pieces becomes 128, 128 and 44 KiB, each waiting for an answer that
// echoes its size.
bool TcpPeerClient::Store(std::span<const std::uint8_t> data, std::size_t piece) {
    if (piece == 0) {
        piece = data.size();
    }
    do {
        const std::span<const std::uint8_t> now = data.first(std::min(piece, data.size()));
        std::uint8_t head[5] = {'O'};
        PutLE32(head + 1, static_cast<std::uint32_t>(now.size()));
        std::uint8_t answer[8];
        if (!WriteAll(fd_, head, now) || !ReceiveAll(fd_, tuning_, state_, answer) ||
            GetLE32(answer + 4) != now.size()) {
            return false;
        }
        data = data.subspan(now.size());
    } while (!data.empty());
    return true;
}

// Like Store: piece 0 means one request, and an empty span still sends one 0-byte request.
bool TcpPeerClient::Fetch(std::span<std::uint8_t> out, std::size_t piece) {
    if (piece == 0) {
        piece = out.size();
    }
    do {
        const std::size_t want = std::min(piece, out.size());
        std::uint8_t head[5] = {'I'};
        PutLE32(head + 1, static_cast<std::uint32_t>(want));
        std::uint8_t answer[8];
        if (!WriteAll(fd_, head)) {
            return false;
        }
        // Taken with the answer's head, the data must be what was asked for: a shorter answer fails the
        // read at the receive time-out instead (the peer never answers short here).
        const bool received = tuning_.oneReceivePerAnswer
                                  ? ReceiveAll(fd_, tuning_, state_, answer, out.first(want))
                                  : ReceiveAll(fd_, tuning_, state_, answer) && GetLE32(answer + 4) == want &&
                                        ReceiveAll(fd_, tuning_, state_, out.first(want));
        // The count in the answer is checked in both modes; in the one-receive mode it can only be
        // checked after the data came.
        if (!received || GetLE32(answer + 4) != want) {
            return false;
        }
        out = out.subspan(want);
    } while (!out.empty());
    return true;
}

// The answer's length goes in request bytes 10-11, least significant byte first (300 gives 0x2C,
// 0x01); bytes 1-9 stay zero. scratch_ is reused across pings and takes the 8-byte head and the
// data in one read.
bool TcpPeerClient::Ping(std::uint16_t answerBytes) {
    std::uint8_t request[12] = {'P'};
    request[10] = static_cast<std::uint8_t>(answerBytes);
    request[11] = static_cast<std::uint8_t>(answerBytes >> 8);
    scratch_.resize(8 + std::size_t{answerBytes});
    return WriteAll(fd_, request) && ReceiveAll(fd_, tuning_, state_, scratch_) &&
           GetLE32(scratch_.data() + 4) == answerBytes;
}

}  // namespace bench
