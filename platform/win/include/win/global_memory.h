#pragma once
// Movable global memory blocks: the handles a TWAIN source hands over with a native transfer and that the
// receiver frees. A lock gives the block as a bounded span, so nothing can read past its end.

#include <cstddef>
#include <cstdint>
#include <span>

#include "win/types.h"

namespace win {

using HGLOBAL = std::uintptr_t;  // 0 = none

inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A new block of `bytes` (zeroed); 0 when it cannot be had.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// The block; empty for an unknown or freed handle. Each lock wants its unlock.
std::span<BYTE> GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
// 0 when freed; the handle back when it is unknown.
HGLOBAL GlobalFree(HGLOBAL memory);
std::size_t GlobalSize(HGLOBAL memory);
// Blocks not freed yet (tests look for leaks).
std::size_t GlobalBlocksInUse();
// Frees of a handle that was no block (or no longer): against a real allocator each is a double free or
// worse, so tests look for them.
std::size_t GlobalFreesOfUnknownHandles();

}  // namespace win
