/*
 * Wraps std::mutex in an IOLock that records its holder. Freeing a held lock, relocking it from
 * the holder, or unlocking it from another thread is then reported through Fatal.
 */
#include "iokit/locks.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "internal.h"

struct IOLock {
    std::mutex mu;
    std::atomic<std::thread::id> owner{};
};

IOLock* IOLockAlloc() {
    return new IOLock;
}

void IOLockFree(IOLock* lock) {
    if (lock == nullptr) {
        return;
    }
    if (lock->owner.load() != std::thread::id{}) {
        iokit::detail::Fatal("IOLockFree on a lock that is held");
    }
    delete lock;
}

void IOLockLock(IOLock* lock) {
    const std::thread::id me = std::this_thread::get_id();
    if (lock->owner.load() == me) {
        iokit::detail::Fatal("IOLockLock on a lock the calling thread already holds");
    }
    lock->mu.lock();
    // owner is set only after mu.lock returns and is cleared before mu.unlock, so it names a
    // thread only while that thread holds the mutex.
    lock->owner = me;
}

bool IOLockTryLock(IOLock* lock) {
    if (!lock->mu.try_lock()) {
        return false;
    }
    lock->owner = std::this_thread::get_id();
    return true;
}

void IOLockUnlock(IOLock* lock) {
    if (lock->owner.load() != std::this_thread::get_id()) {
        iokit::detail::Fatal("IOLockUnlock by a thread that does not hold the lock");
    }
    lock->owner = std::thread::id{};
    lock->mu.unlock();
}
