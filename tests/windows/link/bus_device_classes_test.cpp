// The class text the bus driver stand-in gives each device of a server's list, derived from the interfaces
// the server's attach message describes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_driver_fixture.h"

namespace {

using link_test::BusDriverWithServers;

// One device of the simulated server per case: its number, its interface lines and the class text
// it must get.
struct ClassCase {
    int devNo;
    const char* config;  // the device's interface lines in the simulator's configuration
    const char* expected;
};

// The class comes from all of a device's interfaces, not only the first. Class 7 alone is PRINTER,
// but with another interface it is MFP. Class 3 with an extra class 1 interface is AUDIO. Class
// 0xff or 9 alone is UNKNOWN.
const std::vector<ClassCase> kCases{
    {1, "class = 7\nsubclass = 1\nprotocol = 2", "PRINTER"},
    {2, "class = 7\nextra_interface = 0xff 0 0", "MFP"},
    {3, "class = 0xff\nextra_interface = 7 1 2\nextra_interface = 6 1 1", "MFP"},
    {4, "class = 6\nsubclass = 1\nprotocol = 1", "SCANNER"},
    {5, "class = 8\nsubclass = 6\nprotocol = 0x50", "MASS STORAGE"},
    {6, "class = 1\nsubclass = 1\nextra_interface = 1 2 0", "AUDIO"},
    {7, "class = 3\nsubclass = 1\nprotocol = 1", "HID"},
    {8, "class = 3\nextra_interface = 1 1 0", "AUDIO"},
    {9, "class = 0xff", "UNKNOWN"},
    {10, "class = 9", "UNKNOWN"},
};

class BusDeviceClasses : public BusDriverWithServers {
  protected:
    // The configuration is one server, alpha, followed by one device section per case. Every
    // device belongs to alpha and uses the case's number.
    std::string ServersConfig() const override {
        std::string config = R"(
[server alpha]
address = 10.77.0.10
mac = 02:5a:00:77:00:10
name = SIM-ALPHA
bus_key_file = @KEY@
)";
        for (const auto& c : kCases) {
            const std::string n = std::to_string(c.devNo);
            // The pid is "01" followed by the device number in two digits: device 3 gets "0103"
            // and device 10 gets "0110".
            config += "\n[device d" + n + "]\nserver = alpha\nnumber = " + n + "\nvid = 7a11\npid = 01" +
                      (c.devNo < 10 ? "0" : "") + n + "\nproduct = Device " + n + "\n" + c.config + "\n";
        }
        return config;
    }
};

// Devices are listed in case order. Each must keep its number, its pid, its product text and the
// class its interfaces give.
TEST_F(BusDeviceClasses, ClassTextFollowsTheInterfaces) {
    const auto alpha = OpenBus("10.77.0.10");
    const auto list = Devices(alpha, kCases.size());
    ASSERT_EQ(list.size(), kCases.size());
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto& c = kCases[i];
        EXPECT_EQ(list[i].devNo, c.devNo);
        // The pid text is read as hexadecimal: device 10's "0110" is 0x0100 + 1 * 16 + 0 = 0x0110.
        EXPECT_EQ(list[i].productId, 0x0100 + (c.devNo / 10) * 16 + c.devNo % 10) << c.devNo;
        EXPECT_EQ(list[i].deviceClass, c.expected) << "device " << c.devNo << ":\n" << c.config;
        EXPECT_EQ(list[i].product, "Device " + std::to_string(c.devNo));
    }
}

}  // namespace
