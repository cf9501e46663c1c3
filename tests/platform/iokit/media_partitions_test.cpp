// The partitions the media layer finds in a disk's first block: the used entries of a partition table, and
// none for a block without one (zeros, a boot sector whose signature area holds code, a short block).

#include <gtest/gtest.h>

#include <vector>

#include "iokit/media.h"

namespace {

// A 512-byte first block with the signature and the given type and status bytes in entries 1 to 4.
std::vector<std::uint8_t> Block(std::vector<std::pair<std::uint8_t, std::uint8_t>> entries,
                                bool signature = true) {
    std::vector<std::uint8_t> b(512, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        b[446 + i * 16] = entries[i].first;
        b[446 + i * 16 + 4] = entries[i].second;
    }
    if (signature) {
        b[510] = 0x55;
        b[511] = 0xAA;
    }
    return b;
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> b, std::size_t size) {
    b.resize(size);
    return b;
}

TEST(MediaPartitionsTest, UsedEntriesOfTheTableArePartitions) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        std::vector<int> partitions;
    };
    const Case cases[] = {
        {"all zeros", std::vector<std::uint8_t>(512, 0), {}},
        {"a table without used entries", Block({}), {}},
        {"one FAT partition", Block({{0x80, 0x0C}}), {1}},
        {"first and third used", Block({{0x00, 0x07}, {0x00, 0x00}, {0x00, 0x83}}), {1, 3}},
        {"all four", Block({{0x00, 1}, {0x00, 2}, {0x00, 3}, {0x80, 4}}), {1, 2, 3, 4}},
        {"entries without the signature", Block({{0x00, 0x0C}}, false), {}},
        {"code where the table would be", Block({{0x33, 0xC0}}), {}},
        {"a block cut short", Cut(Block({{0x00, 0x0C}}), 511), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iokit::PartitionsOfFirstBlock(c.block), c.partitions) << c.name;
    }
}

}  // namespace
