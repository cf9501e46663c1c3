#pragma once
// Reading a small file a user may have put anywhere: only a regular file is read, it is opened without
// blocking (a FIFO or a device put in its place never holds the reader up) and no more than a bound is read,
// so a hostile file costs one bounded read and no more.

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// An open file descriptor, closed when the object goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

enum class FileRead { kOk, kCannotOpen, kNotRegular, kTooLarge, kReadFailed };

// The whole file at `path` into `bytes` when it is a regular file of at most `maxBytes`; `error` gets the
// system error number of a failed open or read (0 otherwise).
FileRead ReadRegularFile(const std::string& path, std::uintmax_t maxBytes, std::string& bytes, int& error);

// Why a read failed, in words for a notice ("is not a regular file", "is larger than 1048576 bytes" ...).
std::string FileReadProblem(FileRead result, int error, std::uintmax_t maxBytes);

// The lines of `text` (LF or CR LF), handed to `line` one at a time without copying; a last line without its
// LF counts.
template <class Line>
void ForEachLine(std::string_view text, Line&& line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view one = text.substr(0, end);
        if (!one.empty() && one.back() == '\r') {
            one.remove_suffix(1);
        }
        line(one);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

}  // namespace runtime
