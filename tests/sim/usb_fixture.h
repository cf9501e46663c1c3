#pragma once
// A host that holds a simulated USB device and talks to it in transfer messages, reading the completions as
// they come.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace sim_test {

class UsbFixture : public BusFixture {
  protected:
    // The servers every test of a fixture starts with; "@KEY@" in it stands for the key file's path. Empty:
    // the test starts its own.
    virtual std::string ServersConfig() const { return {}; }

    void SetUp() override {
        BusFixture::SetUp();
        const std::string config = ServersConfig();
        if (!IsSkipped() && !config.empty()) {
            Serve(config);
        }
    }

    // A host past its greeting: an attach message for each plugged device of server alpha, then a claimed
    // notice for each held one.
    std::unique_ptr<BusHost> Greeted(const std::string& name) {
        auto host = Connect(name);
        const auto devices = Bus().Devices("alpha");
        for (const auto& d : devices) {
            if (d.plugged) {
                EXPECT_TRUE(Expect<protocol::BusDeviceAttached>(*host))
                    << name << ": the attach of " << d.label;
            }
        }
        for (const auto& d : devices) {
            if (d.plugged && d.holder != 0) {
                EXPECT_TRUE(Expect<protocol::BusDeviceClaimed>(*host)) << name << ": who holds " << d.label;
            }
        }
        return host;
    }

    // A host that has claimed device `devNO` (its answer and the claimed notice read).
    std::unique_ptr<BusHost> Holder(std::uint8_t devNO, const std::string& name = "mac-a") {
        auto host = Greeted(name);
        EXPECT_TRUE(host->Send(protocol::BusClaimDevice{devNO}));
        const auto answer = Expect<protocol::BusClaimDeviceResponse>(*host);
        EXPECT_TRUE(answer && answer->result == 1);
        EXPECT_TRUE(Expect<protocol::BusDeviceClaimed>(*host));
        return host;
    }

    bool Send(BusHost& host, const protocol::UrbMessage& m) { return host.Send(protocol::HostBusMessage{m}); }

    // The next message as hex; it must be a completion.
    std::string NextCompletion(BusHost& host) {
        const auto bytes = NextBytes(host);
        EXPECT_TRUE(!bytes.empty() && bytes[0] >= protocol::kUrbMark)
            << "not a completion: " << test_support::Hex(bytes);
        return test_support::Hex(bytes);
    }

    // The data of the next completion, which must be a successful IN one of `flags`.
    std::vector<std::uint8_t> NextData(BusHost& host, std::uint8_t flags) {
        BusHost::Message keep;
        const auto c = Expect<protocol::UrbCompletion>(host, keep);
        if (!c) {
            return {};
        }
        EXPECT_EQ(c->flags, flags);
        EXPECT_EQ(c->status, 0);
        return std::vector<std::uint8_t>(c->data.begin(), c->data.end());
    }

    // A control transfer to the device, answered as a whole completion (hex).
    std::string ControlIn(BusHost& host, std::uint8_t devNO, const std::string& setupHex,
                          std::uint16_t length) {
        protocol::UrbControlIn m{devNO, Setup(setupHex), length};
        EXPECT_TRUE(Send(host, m));
        return NextCompletion(host);
    }
    std::string ControlOut(BusHost& host, std::uint8_t devNO, const std::string& setupHex,
                           const std::vector<std::uint8_t>& data = {}) {
        protocol::UrbControlOut m{devNO, Setup(setupHex), data};
        EXPECT_TRUE(Send(host, m));
        return NextCompletion(host);
    }

    // Proof that nothing else was sent: the server answers in order, so a GET_CONFIGURATION sent now must be
    // answered next.
    void NothingBefore(BusHost& host, std::uint8_t devNO) {
        const std::string answer = ControlIn(host, devNO, "80 08 00 00 00 00 01 00", 1);
        EXPECT_EQ(answer.substr(0, 5),
                  test_support::Hex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 | devNO), 0x90}))
            << "another message came first: " << answer;
    }

    // The server's armed switches, as busfault prints them.
    void Arm(const std::string& fault) {
        auto faults = Bus().Faults("alpha");
        ASSERT_TRUE(faults);
        std::string error;
        ASSERT_TRUE(sim::ApplyBusFault(fault, *faults, error)) << error;
        ASSERT_TRUE(Bus().SetFaults("alpha", *faults, error)) << error;
    }

    sim::UsbFunctionState State(const std::string& device) {
        const auto s = Bus().UsbState("alpha", device);
        EXPECT_TRUE(s) << device;
        return s.value_or(sim::UsbFunctionState{});
    }

    static protocol::SetupPacket Setup(const std::string& hex) {
        const auto bytes = test_support::FromHex(hex);
        protocol::SetupPacket p{};
        EXPECT_EQ(bytes.size(), p.size()) << hex;
        std::copy_n(bytes.begin(), std::min(bytes.size(), p.size()), p.begin());
        return p;
    }

    // A completion's 8-byte header as hex: the device, the flags, the status and the length word.
    static std::string Header(std::uint8_t devNO, std::uint8_t flags, std::int16_t status,
                              std::uint32_t length) {
        const auto s = static_cast<std::uint16_t>(status);
        return test_support::Hex(std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(0x80 | devNO), flags, static_cast<std::uint8_t>(s),
            static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 24)});
    }
};

// Hex as test_support::Hex prints it, from hex written any way.
inline std::string H(const std::string& hex) {
    return test_support::Hex(test_support::FromHex(hex));
}

// A pattern that shows a lost, doubled or misplaced byte.
inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace sim_test
