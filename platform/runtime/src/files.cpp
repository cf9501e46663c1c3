#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runtime {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileRead ReadRegularFile(const std::string& path, std::uintmax_t maxBytes, std::string& bytes, int& error) {
    error = 0;
    bytes.clear();
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
        error = errno;
        return FileRead::kCannotOpen;
    }
    struct stat st {};
    FileRead result = FileRead::kOk;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        result = FileRead::kCannotOpen;
    } else if (!S_ISREG(st.st_mode)) {
        result = FileRead::kNotRegular;
    } else if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        result = FileRead::kTooLarge;
    } else {
        // One byte more than the size taken: a file that grew past its bound meanwhile is seen, never cut.
        bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = errno;
                result = FileRead::kReadFailed;
                break;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        if (result == FileRead::kOk && done > maxBytes) {
            result = FileRead::kTooLarge;
        }
        if (result != FileRead::kOk) {
            bytes.clear();
        }
    }
    return result;
}

std::string FileReadProblem(FileRead result, int error, std::uintmax_t maxBytes) {
    switch (result) {
        case FileRead::kOk:
            return "was read";
        case FileRead::kCannotOpen:
            return std::string("cannot be opened: ") + std::strerror(error);
        case FileRead::kNotRegular:
            return "is not a regular file";
        case FileRead::kTooLarge:
            return "is larger than " + std::to_string(maxBytes) + " bytes";
        case FileRead::kReadFailed:
            return std::string("cannot be read: ") + std::strerror(error);
    }
    return "cannot be read";
}

}  // namespace runtime
