#pragma once
// What the driver's tests share: a bus key file of their own, settings that hold for one test, a small bus
// server on a local address that speaks the server's side of the handshake (with faults to order), and a
// tear-down that ends and joins every thread the driver started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iokit/testing.h"
#include "kudsquillon/tcp_bus.h"
#include "protocol/bus_handshake.h"
#include "runtime/clock.h"

namespace driver_test {

// Waits in real time (at most `timeout_ms`) until `done` holds; answers whether it did.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000);

// Moves `clock` forward to `target` (when it is not there yet) and waits until `seen` holds. A driver thread
// that began a sleep just as the clock jumped sleeps from the new time, so while `seen` does not hold the
// clock is nudged by `nudge` at a time, at most `maxNudges` times (keep their sum below the period under
// test, so that a nudge never makes a second period pass).
bool AdvanceTo(runtime::VirtualClock& clock, std::uint64_t target, const std::function<bool()>& seen,
               std::uint32_t nudge, int maxNudges);

// A bus key file of fresh random values, named by KUDSQUILLON_KEY_FILE while it lives.
class KeyFile {
  public:
    KeyFile();
    ~KeyFile();
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    const protocol::BusKeyMaterial& material() const { return material_; }
    const std::string& path() const { return path_; }
    // Removes the file (a driver without its key).
    void Remove();

  private:
    std::string dir_;
    std::string path_;
    protocol::BusKeyMaterial material_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreeLocalPort(int type);

// The address as inet_addr gives it.
std::uint32_t Ipv4(const char* text);

enum class Silence { None, Answer, Capabilities };

struct ServerBehaviour {
    bool speaksVersion5 = true;
    std::uint32_t capabilities = 0;
    bool wrongAnswer = false;
    Silence silentAt = Silence::None;
    // Bytes sent as they are right after a handshake (attach messages, say).
    std::vector<std::uint8_t> greeting;
};

// The server's side of the bus connection on `address`, one connection after another. A connection that
// passes its handshake becomes the open one, which the test reads and writes directly.
class TestBusServer {
  public:
    TestBusServer(const protocol::BusKeyMaterial& material, ServerBehaviour behaviour,
                  const char* address = "127.0.0.1");
    ~TestBusServer();
    TestBusServer(const TestBusServer&) = delete;
    TestBusServer& operator=(const TestBusServer&) = delete;

    std::uint16_t port() const { return port_; }  // host byte order
    std::uint32_t ipv4() const { return ipv4_; }  // as inet_addr gives it

    int Connections() const { return connections_.load(); }
    std::vector<std::uint8_t> HelloVersions() const;
    // Waits until a connection has passed its handshake.
    bool WaitOpen(int timeout_ms = 5000);
    std::string HostName() const;
    std::uint32_t HostWord() const;
    std::uint8_t Version() const;

    // Exactly `n` bytes from the open connection, or fewer when they did not come in time.
    std::vector<std::uint8_t> Read(std::size_t n, int timeout_ms = 5000);
    // Whether nothing arrives on the open connection for `ms` (a check that can only pass wrongly).
    bool QuietFor(int ms);
    bool Send(const std::vector<std::uint8_t>& bytes);
    // Waits until the host has closed the open connection (its reading side ends).
    bool WaitClosedByHost(int timeout_ms = 5000);
    void CloseOpen();

  private:
    void Serve();
    void Handshake(int fd);

    ServerBehaviour behaviour_;
    protocol::BusKeyMaterial material_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::uint32_t ipv4_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::uint8_t> versions_;
    std::vector<int> held_;  // connections kept open and silent
    int open_ = -1;
    std::string hostName_;
    std::uint32_t hostWord_ = 0;
    std::uint8_t version_ = 0;
    std::thread thread_;
};

// Every driver test: settings that hold for the test, an empty event queue, and at the end no bus and no
// driver thread left.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Sets one setting for the rest of the test and reads the settings again.
    void Set(const std::string& name, const std::string& value);
    // Ends every bus and joins every driver thread (what the controller's stop does).
    static void StopDriverThreads();
    // A test server of `behaviour` on loopback and a bus to it, added by address and connected; the server
    // has its side open unless this failed the test.
    void ConnectToTestServer(const ServerBehaviour& behaviour, std::unique_ptr<TestBusServer>& server,
                             kudsquillon::Ref<TcpBus>& bus);

    std::unique_ptr<KeyFile> keys_ = std::make_unique<KeyFile>();

  private:
    std::vector<std::unique_ptr<iokit::testing::ScopedSetting>> settings_;
};

}  // namespace driver_test
