/*
 * Keeps zero-filled byte blocks in one process-wide map keyed by handle values, with a single
 * mutex guarding the map, the handle counter and the unknown-free count. GlobalAlloc makes a block
 * and gives out a new handle. GlobalLock returns a span over the block's bytes and counts the
 * lock, and GlobalUnlock counts it down. GlobalFree drops the block whatever its lock count. The
 * last two functions report leaked blocks and frees of handles that were never given out.
 */
#include "win/global_memory.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace win {

namespace {

struct Block {
    std::vector<BYTE> bytes;
    int locks = 0;
};

std::mutex g_mutex;
std::map<HGLOBAL, std::unique_ptr<Block>>& Blocks() {
    // A function-local static is built on first use, so an allocation made while another file's
    // statics are still being constructed still finds the map.
    static std::map<HGLOBAL, std::unique_ptr<Block>> blocks;
    return blocks;
}
// Handles start at 0x1000 and step by 0x10 (0x1000, 0x1010, …), so 0 never names a block and can
// serve as the failure value.
HGLOBAL g_next = 0x1000;
std::size_t g_unknownFrees = 0;

}  // namespace

HGLOBAL GlobalAlloc(UINT, std::size_t bytes) {
    auto block = std::make_unique<Block>();
    try {
        // The allocation happens before the lock is taken and before a handle is taken, so a
        // failed allocation spends no handle and leaves the map as it was.
        block->bytes.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::lock_guard lock(g_mutex);
    const HGLOBAL handle = g_next;
    g_next += 0x10;
    Blocks().emplace(handle, std::move(block));
    return handle;
}

std::span<BYTE> GlobalLock(HGLOBAL memory) {
    std::lock_guard lock(g_mutex);
    const auto it = Blocks().find(memory);
    if (it == Blocks().end()) {
        return {};
    }
    ++it->second->locks;
    // The span points into the block's vector, which nothing resizes, so it stays usable until
    // GlobalFree erases the block. A held lock does not stop that erase.
    return it->second->bytes;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    std::lock_guard lock(g_mutex);
    const auto it = Blocks().find(memory);
    if (it == Blocks().end() || it->second->locks == 0) {
        return 0;
    }
    // Gives 1 while locks remain and 0 when the last is undone. For example, two locks and then
    // two unlocks give 1 and then 0. Unlocking a block that holds no lock also gives 0 and changes
    // nothing.
    return --it->second->locks > 0 ? 1 : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    std::lock_guard lock(g_mutex);
    // 0 means the block was freed. An unknown handle is counted and returned unchanged, which lets
    // callers tell the two cases apart.
    if (Blocks().erase(memory) != 0) {
        return 0;
    }
    ++g_unknownFrees;
    return memory;
}

std::size_t GlobalSize(HGLOBAL memory) {
    std::lock_guard lock(g_mutex);
    const auto it = Blocks().find(memory);
    return it == Blocks().end() ? 0 : it->second->bytes.size();
}

std::size_t GlobalFreesOfUnknownHandles() {
    std::lock_guard lock(g_mutex);
    return g_unknownFrees;
}

std::size_t GlobalBlocksInUse() {
    std::lock_guard lock(g_mutex);
    return Blocks().size();
}

}  // namespace win
