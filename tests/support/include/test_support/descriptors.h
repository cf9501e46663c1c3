#pragma once
// Runs part of a test out of descriptors: for the life of the object the process's limit is lowered (to at
// most 512) and every descriptor under it is taken but `spare`; all are given back after. Threads that the
// code under test needs should be started before, where a sanitizer's runtime wants descriptors for them.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace test_support {

// The entries of a folder of /proc: "/proc/self/fd" counts the descriptors open, "/proc/self/task" the
// threads.
inline int EntriesIn(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
    }
    return n;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define PORTAVO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(PORTAVO_TEST_SANITIZED)
#define PORTAVO_TEST_SANITIZED 1
#endif

class DescriptorFamine {
  public:
    // The sanitizers' runtime opens descriptors of its own (to check an object's type or a thread's start);
    // without any it reports good objects as bad. Tests that take every descriptor run in the optimised
    // build.
    static constexpr bool kSanitized =
#ifdef PORTAVO_TEST_SANITIZED
        true;
#else
        false;
#endif

    explicit DescriptorFamine(int spare = 0) {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) {
            return;
        }
        rlimit low = before_;
        low.rlim_cur = std::min<rlim_t>(before_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &low);
        const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (seed < 0) {
            return;
        }
        taken_.push_back(seed);
        for (int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0); fd >= 0; fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0)) {
            taken_.push_back(fd);
        }
        for (int i = 0; i < spare && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorFamine() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    DescriptorFamine(const DescriptorFamine&) = delete;
    DescriptorFamine& operator=(const DescriptorFamine&) = delete;

    // False when the descriptors could not be taken (nothing is being tested then).
    bool Holds() const {
        return !taken_.empty();
    }

  private:
    rlimit before_{};
    std::vector<int> taken_;
};

}  // namespace test_support
