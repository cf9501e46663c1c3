#pragma once
// The disk syncs of a test program under the test's hand: a sync held in the middle, as on a busy disk, or a
// sync that fails, as on a failing one. The program links tests/support/sync_faults.cpp (the target
// test_sync_faults), whose fsync takes the place of the C library's for the whole program; with no rule set
// it syncs as the library's does. A sync is told by the path of its descriptor (/proc/self/fd).

#include <chrono>
#include <functional>
#include <string>

#include "test_support/wait.h"

namespace test_support {

using SyncMatch = std::function<bool(const std::string& path)>;

// While it lives, the first sync of a descriptor whose path `match`es waits until Release (or the end of the
// object); other syncs go on.
class HeldSync {
  public:
    explicit HeldSync(SyncMatch match);
    ~HeldSync();
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;
    // True once a sync is held (bounded).
    bool WaitHeld(std::chrono::milliseconds bound = kWaitBound);
    void Release();
};

// While it lives, every sync of a descriptor whose path `match`es fails with `error`, the disk untouched.
class FailedSync {
  public:
    FailedSync(SyncMatch match, int error);
    ~FailedSync();
    FailedSync(const FailedSync&) = delete;
    FailedSync& operator=(const FailedSync&) = delete;
    // How many syncs failed so far.
    int Failed() const;
};

}  // namespace test_support
