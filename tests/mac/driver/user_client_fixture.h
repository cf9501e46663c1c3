#pragma once
// What the user-client tests share: a user client object called the way the transport calls it, with the
// argument shapes of each selector, and a bus connected to a small test server with devices attached.

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "iokit/IOUserClient.h"
#include "kudsquillon/tcp_bus.h"
#include "kudsquillon/user_client.h"
#include "protocol/lanvio_user_client.h"
#include "test_support/hex.h"

namespace driver_test {

struct CallResult {
    IOReturn code = kIOReturnError;
    std::vector<std::uint8_t> out;  // the bytes the selector reported as written
};

inline std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `text` then zeros to `width` bytes.
inline std::vector<std::uint8_t> Padded(const std::string& text, std::size_t width) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.resize(width, 0);
    return out;
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An attach message from a version-5 server with the four texts given (without NULs, as servers send them).
std::vector<std::uint8_t> AttachMessage(std::uint8_t devNO, const std::string& claimer,
                                        const std::string& maker, const std::string& product,
                                        const std::string& serial, std::uint32_t extraWord = 0);

class UserClientTest : public DriverTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The selector with the shape its table entry wants (scalars as given).
    CallResult Call(std::uint32_t selector, std::vector<std::uint64_t> scalars = {},
                    std::vector<std::uint8_t> in = {});
    // Any shape.
    CallResult CallShaped(std::uint32_t selector, std::vector<std::uint64_t> scalars,
                          std::vector<std::uint8_t> in, std::uint32_t scalarOut, std::uint32_t structOut);

    // A bus added by address connected to a test server whose greeting is `greeting`.
    void Connect(std::uint32_t capabilities, const std::vector<std::uint8_t>& greeting);
    // Sends `bytes` and then a lock status of `devNO` with a marker counter, and waits until the marker came.
    void SendAndSettle(const std::vector<std::uint8_t>& bytes, std::uint8_t devNO);

    std::uint32_t ip() const { return server_->ipv4(); }

    iokit::OSRef<qn_uds_lanvio_userclient> client_;
    std::unique_ptr<TestBusServer> server_;
    kudsquillon::Ref<TcpBus> bus_;
    std::uint8_t marker_ = 0x40;
};

// A selector call on its own thread (for the calls that wait).
class SelectorCall {
  public:
    explicit SelectorCall(std::function<CallResult()> call)
        : thread_([this, c = std::move(call)] {
              result_ = c();
              done_ = true;
          }) {}
    ~SelectorCall() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const CallResult& Join() {
        thread_.join();
        return result_;
    }
    bool done() const { return done_.load(); }

  private:
    CallResult result_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace driver_test
