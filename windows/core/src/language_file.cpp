/*
 * Reads the language table into memory once and hands out its cells. The constructor takes the
 * whole file through ReadWholeFile, checks the FF FE mark and turns the bytes into 16-bit units.
 * IndexRowsAndHeader then records where each row and each header cell begins, and the English and
 * target columns are found among the header names. A lookup starts at a recorded row start, steps
 * across TABs with nextCell and turns the cell into UTF-8 with cellToAnsi; nothing changes after
 * the constructor, so lookups only read.
 */
#include "core/language_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/trace.h"

namespace {

constexpr char16_t kTab = 0x0009;
constexpr char16_t kCr = 0x000D;
constexpr int kNoError = 0;

// The system error numbers the traces carry, as the program's other traces do.
int WindowsError(int err) {
    // Each listed POSIX error folds into one number; any other gives 31.
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return 2;  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
        case EISDIR:
            return 5;  // ERROR_ACCESS_DENIED
        case ENOMEM:
            return 8;  // ERROR_NOT_ENOUGH_MEMORY
        case EMFILE:
        case ENFILE:
            return 4;  // ERROR_TOO_MANY_OPEN_FILES
        default:
            return 31;  // ERROR_GEN_FAILURE
    }
}

// Closes the descriptor on every return path of ReadWholeFile; the negative number of a failed
// open is not closed.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

enum class ReadResult { kOk, kOpenFailed, kTooLarge, kReadFailed };

// The whole file, or why not; `error` gets the system error of a failed open or read.
ReadResult ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes, int& error) {
    // Not blocking: a FIFO put in the file's place must not hang the user-interface thread.
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        error = WindowsError(errno);
        return ReadResult::kOpenFailed;
    }
    // Type and size come from the open descriptor, not the path, so they describe the file that is
    // then read.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        error = WindowsError(errno);
        return ReadResult::kOpenFailed;
    }
    // A directory, FIFO or device is refused as access denied before any read could wait on it.
    if (!S_ISREG(st.st_mode)) {
        error = WindowsError(EACCES);
        return ReadResult::kOpenFailed;
    }
    // The size is checked before the buffer is sized, so a 20 MB file returns kTooLarge without
    // allocating.
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxLanguageFileBytes) {
        return ReadResult::kTooLarge;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Short reads loop until the size taken by fstat is filled; a read cut by a signal is retried.
    while (done < bytes.size()) {
        const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A read error, or a file that shrank while it was read: either way not the file whose size we
            // took.
            error = n < 0 ? WindowsError(errno) : 38;  // ERROR_HANDLE_EOF
            return ReadResult::kReadFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    return ReadResult::kOk;
}

// One code point as 1 to 4 UTF-8 bytes: U+00E9 gives C3 A9, U+4E2D gives E4 B8 AD.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

MvLangParser::MvLangParser(const std::string& path, const std::string& language) {
    std::vector<unsigned char> bytes;
    int error = kNoError;
    switch (ReadWholeFile(path, bytes, error)) {
        case ReadResult::kOpenFailed:
            DebugPrint("%s %d: Open language database failed err:%d\n", "MvLangParser::MvLangParser", 15,
                       error);
            return;
        case ReadResult::kTooLarge:
            DebugPrint("%s %d malloc failed\n", "MvLangParser::MvLangParser", 22);
            return;
        case ReadResult::kReadFailed:
            DebugPrint("%s %d readfile failed %d\n", "MvLangParser::MvLangParser", 28, error);
            return;
        case ReadResult::kOk:
            break;
    }
    // Without its byte-order mark the file is not the UTF-16LE table (a file saved as UTF-8 would be read as
    // nonsense and blank every text); the program then keeps the texts it has.
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) {
        DebugPrint("%s %d: language database has no byte-order mark\n", "MvLangParser::MvLangParser", 30);
        return;
    }
    // An odd last byte is no whole unit and is left out.
    const std::size_t units = (bytes.size() - 2) / 2;
    text_.resize(units);
    for (std::size_t i = 0; i < units; ++i) {
        text_[i] = static_cast<char16_t>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    }
    IndexRowsAndHeader();
    // When a name appears twice, the later column wins; with language "English" both columns are
    // the same.
    for (int column = 1; column <= columnCount_; ++column) {
        const std::string name = cellToAnsi(headerCells_[static_cast<std::size_t>(column - 1)]);
        if (name == "English") {
            englishColumn_ = column;
            DebugPrint("%s English on column %d\n", "MvLangParser::MvLangParser", column);
        }
        if (name == language) {
            targetColumn_ = column;
            DebugPrint("%s target:%s on column %d\n", "MvLangParser::MvLangParser", language.c_str(), column);
        }
    }
    // A file holding only the mark still loads, as one empty row with one cell, and every lookup
    // then gives an empty text.
    loaded_ = true;
}

void MvLangParser::IndexRowsAndHeader() {
    // A header "English\tFrench\r\n" gives 2 columns with cells at units 0 and 8; cells past
    // kMaxLanguageColumns are not kept.
    const int columns = getColumnNum();
    const int wanted = columns < kMaxLanguageColumns ? columns : kMaxLanguageColumns;
    std::optional<std::size_t> cell = 0;
    for (int column = 0; column < wanted && cell; ++column) {
        headerCells_.push_back(*cell);
        cell = nextCell(*cell);
    }
    columnCount_ = static_cast<int>(headerCells_.size());
    // Row 1 starts at unit 0, each later row two units behind a CR; the walk ends at the last row
    // or after kMaxLanguageRows starts.
    std::optional<std::size_t> row = 0;
    while (row && rowStarts_.size() < static_cast<std::size_t>(kMaxLanguageRows)) {
        rowStarts_.push_back(*row);
        row = nextRow(*row);
    }
}

int MvLangParser::getColumnNum() const {
    int count = 1;
    // With no CR the TABs are counted to the end; an empty text still gives 1.
    for (const char16_t u : text_) {
        if (u == kCr) {
            break;
        }
        if (u == kTab) {
            ++count;
        }
    }
    DebugPrint("%s %d\n", "MvLangParser::getColumnNum", count);
    return count;
}

// A CR before any TAB means pos was in its row's last cell.
std::optional<std::size_t> MvLangParser::nextCell(std::size_t pos) const {
    for (std::size_t i = pos; i < text_.size(); ++i) {
        if (text_[i] == kCr) {
            return std::nullopt;
        }
        if (text_[i] == kTab) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> MvLangParser::nextRow(std::size_t pos) const {
    for (std::size_t i = pos; i < text_.size(); ++i) {
        if (text_[i] == kCr) {
            // The unit after CR is skipped unchecked as its LF; a CR as the last or second-to-last
            // unit ends the walk.
            const std::size_t next = i + 2;
            if (next >= text_.size()) {
                return std::nullopt;
            }
            return next;
        }
    }
    return std::nullopt;
}

std::string MvLangParser::cellToAnsi(std::size_t pos) const {
    std::string out;
    std::size_t i = pos;
    while (i < text_.size()) {
        const char16_t u = text_[i];
        // A NUL unit ends the cell too, so text after a zero inside a cell is never returned.
        if (u == kCr || u == kTab || u == 0) {
            break;
        }
        char32_t c = u;
        std::size_t used = 1;
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives U+1F600.
        if (IsHighSurrogate(u) && i + 1 < text_.size() && IsLowSurrogate(text_[i + 1])) {
            c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text_[i + 1] - 0xDC00);
            used = 2;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            c = 0xFFFD;  // half of a pair: no character of its own
        }
        std::string one;
        AppendUtf8(one, c);
        // With 10238 bytes out, a 3-byte character would make 10241, so the cell ends at 10238
        // instead of splitting it.
        if (out.size() + one.size() > kMaxCellBytes) {
            break;  // cut before the character that would not fit whole
        }
        out += one;
        i += used;
    }
    // A line break is written in the file as backslash and n. UTF-8 never has 0x5C inside a character.
    for (std::size_t k = 0; k + 1 < out.size(); ++k) {
        // The pair is rewritten in place, so the length stays the same: a backslash-n between two
        // words becomes CR LF.
        if (out[k] == '\\' && out[k + 1] == 'n') {
            out[k] = '\r';
            out[k + 1] = '\n';
            ++k;
        }
    }
    return out;
}

std::string MvLangParser::getStringColumnRow(int column, int row) const {
    if (!loaded_) {
        return {};
    }
    // Numbers below 1 count as 1, so row 0 and row -5 both give the header row.
    const std::size_t rowIndex = row > 1 ? static_cast<std::size_t>(row - 1) : 0;
    if (rowIndex >= rowStarts_.size()) {
        DebugPrint("%s %d goto target rows error i:%d\n", "MvLangParser::getStringColumnRow", 160,
                   static_cast<int>(rowStarts_.size()) - 1);
        return {};
    }
    const std::size_t columnIndex = column > 1 ? static_cast<std::size_t>(column - 1) : 0;
    // Later rows are checked against kMaxLanguageColumns, not the header's count, as their cells
    // are walked rather than recorded.
    if (columnIndex >= static_cast<std::size_t>(kMaxLanguageColumns)) {
        DebugPrint("%s %d goto target column error i:%d\n", "MvLangParser::getStringColumnRow", 170,
                   kMaxLanguageColumns - 1);
        return {};
    }
    if (rowIndex == 0) {
        if (columnIndex >= headerCells_.size()) {
            DebugPrint("%s %d goto target column error i:%d\n", "MvLangParser::getStringColumnRow", 170,
                       static_cast<int>(headerCells_.size()) - 1);
            return {};
        }
        return cellToAnsi(headerCells_[columnIndex]);
    }
    std::size_t pos = rowStarts_[rowIndex];
    // Column 3 takes two TAB steps from the row's start; a row that ends sooner gives an empty
    // text.
    for (std::size_t i = 0; i < columnIndex; ++i) {
        const std::optional<std::size_t> next = nextCell(pos);
        if (!next) {
            DebugPrint("%s %d goto target column error i:%d\n", "MvLangParser::getStringColumnRow", 170,
                       static_cast<int>(i));
            return {};
        }
        pos = *next;
    }
    return cellToAnsi(pos);
}

std::string MvLangParser::getString(int row) const {
    if (!loaded_) {
        return {};
    }
    // An empty target cell falls back to English as a missing one does; with no English column the
    // result is empty.
    if (targetColumn_ != 0) {
        std::string text = getStringColumnRow(targetColumn_, row);
        if (!text.empty()) {
            return text;
        }
    }
    return englishColumn_ != 0 ? getStringColumnRow(englishColumn_, row) : std::string();
}
