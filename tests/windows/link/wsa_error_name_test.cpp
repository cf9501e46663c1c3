// Socket error names for traces.

#include <gtest/gtest.h>

#include "link/network.h"

namespace {

// WsaErrorName names exactly twelve Winsock codes; every other code, including near neighbours,
// zero and -1, gives an empty string.
TEST(WsaErrorName, NamesTheTwelveNumbersAndNothingElse) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {10014, "WSAEFAULT"},
        {10022, "WSAEINVAL"},
        {10035, "WSAEWOULDBLOCK"},
        {10036, "WSAEINPROGRESS"},
        {10038, "WSAENOTSOCK"},
        {10042, "WSAENOPROTOOPT"},
        {10050, "WSAENETDOWN"},
        {10052, "WSAENETRESET"},
        {10054, "WSAECONNRESET"},
        {10057, "WSAENOTCONN"},
        {10060, "WSAETIMEDOUT"},
        {10093, "WSANOTINITIALISED"},
        {10061, ""},
        {10048, ""},
        {10013, ""},
        {0, ""},
        {-1, ""},
        {10092, ""},
    };
    for (const auto& c : cases) {
        // Streaming the code labels a failing case with its number.
        EXPECT_EQ(WsaErrorName(c.code), c.name) << c.code;
    }
}

}  // namespace
