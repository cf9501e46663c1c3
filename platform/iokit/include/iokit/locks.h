#pragma once
// IOLock: a mutex that is not recursive. Taking it again on the thread that holds it, unlocking it from
// another thread, or freeing it while held stops the program with a message (those are faults that would
// otherwise hang or corrupt).

#include <memory>

struct IOLock;

IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
// Never waits; true when taken.
bool IOLockTryLock(IOLock* lock);

namespace iokit {

struct IOLockDeleter {
    void operator()(IOLock* lock) const { IOLockFree(lock); }
};
// Owns an IOLock.
using IOLockPtr = std::unique_ptr<IOLock, IOLockDeleter>;

// Holds an IOLock for its scope.
class IOLockHolder {
  public:
    explicit IOLockHolder(IOLock* lock) : lock_(lock) { IOLockLock(lock_); }
    ~IOLockHolder() { IOLockUnlock(lock_); }
    IOLockHolder(const IOLockHolder&) = delete;
    IOLockHolder& operator=(const IOLockHolder&) = delete;

  private:
    IOLock* lock_;
};

}  // namespace iokit
