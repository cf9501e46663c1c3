// Where the print system's back end writes: the first bulk OUT endpoint of a printer interface (class 7) in a
// device's configuration, never an endpoint of another interface, and nothing from a configuration whose
// descriptors are cut short.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "iokit/printer_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Interface(std::uint8_t number, std::uint8_t cls) {
    return {9, 4, number, 0, 2, cls, 1, 2, 0};
}
Bytes Endpoint(std::uint8_t address, std::uint8_t attributes = 2) {
    return {7, 5, address, attributes, 0x00, 0x02, 0};
}
Bytes Configuration(std::initializer_list<Bytes> parts) {
    Bytes c = {9, 2, 0, 0, 1, 1, 0, 0xC0, 50};
    for (const Bytes& p : parts) {
        c.insert(c.end(), p.begin(), p.end());
    }
    c[2] = static_cast<std::uint8_t>(c.size());
    c[3] = static_cast<std::uint8_t>(c.size() >> 8);
    return c;
}

TEST(PrinterEndpointTest, TheFirstBulkOutOfAPrinterInterface) {
    struct Case {
        const char* name;
        Bytes configuration;
        std::optional<std::uint8_t> endpoint;
    };
    const Case cases[] = {
        {"a printer", Configuration({Interface(0, 7), Endpoint(0x01), Endpoint(0x81)}), 1},
        {"the IN endpoint listed first", Configuration({Interface(0, 7), Endpoint(0x82), Endpoint(0x03)}), 3},
        {"a printer behind a disk",
         Configuration({Interface(0, 8), Endpoint(0x01), Endpoint(0x81), Interface(1, 7), Endpoint(0x02),
                        Endpoint(0x82)}),
         2},
        {"a disk before a printer interface without OUT",
         Configuration({Interface(0, 8), Endpoint(0x01), Interface(1, 7), Endpoint(0x82)}), std::nullopt},
        {"an interrupt OUT of a printer", Configuration({Interface(0, 7), Endpoint(0x01, 3)}), std::nullopt},
        {"no printer interface", Configuration({Interface(0, 0xff), Endpoint(0x01), Endpoint(0x81)}),
         std::nullopt},
        {"only the configuration", Configuration({}), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iokit::PrinterOutEndpoint(c.configuration), c.endpoint) << c.name;
    }
}

TEST(PrinterEndpointTest, DescriptorsCutShortGiveNothing) {
    const Bytes whole = Configuration({Interface(0, 7), Endpoint(0x01)});
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(iokit::PrinterOutEndpoint(cut), std::nullopt) << "cut at " << n;
    }
    // An endpoint descriptor whose length says 3 is not read as one, though a whole one's bytes follow.
    const Bytes odd = Configuration({Interface(0, 7), {3, 5, 0x01, 0x02, 0x00, 0x02, 0x00}});
    EXPECT_EQ(iokit::PrinterOutEndpoint(odd), std::nullopt);
}

}  // namespace
