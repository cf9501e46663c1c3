// The language file: whatever bytes sit in "Language.txt". The parser reads it from a file, so each input is
// handed over as an anonymous file in memory. It stops the run when a lookup hands out a cell longer than the
// cap, or a position walk does not move forward.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/language_file.h"
#include "fuzz_check.h"

namespace {

class MemoryFile {
  public:
    MemoryFile(const std::uint8_t* data, std::size_t size)
        : fd_(::memfd_create("Language.txt", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0, "no memory file");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            FUZZ_CHECK(n > 0, "the memory file took no bytes");
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    const MvLangParser parser(file.path(), "Japanese");
    if (!parser.loaded()) {
        return 0;
    }
    const int columns = parser.getColumnNum();
    FUZZ_CHECK(columns >= 1, "a header row without a cell");
    FUZZ_CHECK(parser.englishColumn() >= 0 && parser.englishColumn() <= columns,
               "English beyond the columns");
    FUZZ_CHECK(parser.targetColumn() >= 0 && parser.targetColumn() <= columns,
               "the language beyond the columns");

    // Walk rows and cells by position as the lookups do; each step moves forward.
    std::size_t row = 0;
    for (int r = 0; r < 64; ++r) {
        std::size_t cell = row;
        for (int c = 0; c < 64; ++c) {
            FUZZ_CHECK(parser.cellToAnsi(cell).size() <= kMaxCellBytes, "a cell beyond the cap");
            const auto next = parser.nextCell(cell);
            if (!next) {
                break;
            }
            FUZZ_CHECK(*next > cell, "a cell walk that does not move");
            cell = *next;
        }
        const auto next = parser.nextRow(row);
        if (!next) {
            break;
        }
        FUZZ_CHECK(*next > row, "a row walk that does not move");
        row = *next;
    }
    for (int r = 1; r <= 8; ++r) {
        FUZZ_CHECK(parser.getString(r).size() <= kMaxCellBytes, "a text beyond the cap");
        for (int c = 1; c <= 4; ++c) {
            FUZZ_CHECK(parser.getStringColumnRow(c, r).size() <= kMaxCellBytes, "a cell beyond the cap");
        }
    }
    return 0;
}
