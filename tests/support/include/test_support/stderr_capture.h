#pragma once
// Standard error of this process caught in a file while the object lives, for tests of what a program tells
// its user there. Header only.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
        if (saved_ >= 0 && file_ >= 0) {
            ::dup2(file_, STDERR_FILENO);
        }
    }
    ~StderrCapture() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (file_ >= 0) {
            ::close(file_);
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error so far.
    std::string Text() const {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }
    // How many lines of the text hold `fragment`.
    int LinesWith(const std::string& fragment) const {
        const std::string text = Text();
        int count = 0;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (text.substr(start, end - start).find(fragment) != std::string::npos) {
                ++count;
            }
            start = end + 1;
        }
        return count;
    }

  private:
    int saved_ = -1;
    int file_ = -1;
};

}  // namespace test_support
