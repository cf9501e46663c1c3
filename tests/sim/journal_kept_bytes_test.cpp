// How much of a message the journal keeps: its first kMaxKeptBytes bytes and its full length, and none of
// the memory of a longer message. A kept entry that held on to a whole bulk completion would pin gigabytes
// over a long transfer and make every new message run on freshly mapped memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/journal.h"
#include "test_support/hex.h"

namespace {

using sim::Journal;
using sim::JournalEntry;
using test_support::Hex;

std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return v;
}

struct KeptCase {
    const char* what;
    std::size_t size;
};

void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.what << " (" << c.size << " bytes)";
}

class JournalKeptBytes : public ::testing::TestWithParam<KeptCase> {};

TEST_P(JournalKeptBytes, KeepsTheHeadAndTheLengthButNotTheRest) {
    const KeptCase& tc = GetParam();
    const std::vector<std::uint8_t> message = Pattern(tc.size);
    const std::size_t kept = std::min(tc.size, Journal::kMaxKeptBytes);

    Journal journal;
    std::size_t storedCapacity = 0;
    // The listener sees the entry as the journal stores it, memory and all.
    journal.SetListener(
        [&storedCapacity](const JournalEntry& stored) { storedCapacity = stored.bytes.capacity(); });
    JournalEntry entry;
    entry.kind = sim::EntryKind::BusSent;
    entry.length = message.size();
    entry.bytes = message;
    journal.Add(std::move(entry));

    const std::vector<JournalEntry> entries = journal.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].length, tc.size);
    const std::vector<std::uint8_t> head(message.begin(),
                                         message.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(Hex(entries[0].bytes), Hex(head));
    EXPECT_LE(storedCapacity, Journal::kMaxKeptBytes) << "the entry holds more memory than it keeps";
}

INSTANTIATE_TEST_SUITE_P(Sizes, JournalKeptBytes,
                         ::testing::Values(KeptCase{"short", 26},
                                           KeptCase{"exactly_the_limit", Journal::kMaxKeptBytes},
                                           KeptCase{"one_over", Journal::kMaxKeptBytes + 1},
                                           KeptCase{"bulk_completion", 131080}),
                         [](const ::testing::TestParamInfo<KeptCase>& param) { return param.param.what; });

}  // namespace
