// The Linux layer of the runtime: room in the C library's heap for the runtime's threads.

#include "base/async.hpp"
#include "base/sanitized.hpp"

#include <cstdlib>
#include <vector>

namespace korvo::async::platform {

// The C library (glibc) gives each thread an arena of its own until there are eight per
// processor; later threads share them. An arena other than the main one grows its heap a page at
// a time, each time with an mprotect, which takes the process's address-space lock for writing;
// the heap keeps that protection when it shrinks again (only the pages go back). A burst of
// commands keeps that lock busy for a long time (children that exec while they still share our
// address space, pool threads mapping stacks), and a runtime thread whose allocation crossed the
// top of its heap waited behind them for up to several hundred milliseconds, with every socket
// of the program waiting too. Allocating a heap's worth of blocks once and freeing them leaves
// the heap that room: later allocations up to it change no mapping. (With the kernel's strict
// overcommit a shrinking heap is remapped instead and the room goes; nothing breaks then.)
void make_heap_room(std::size_t bytes) {
    // The sanitizers bring allocators of their own.
    if constexpr (kSanitized) return;
    // Below the C library's mmap threshold (128 KiB unless it has grown), so that the blocks come
    // from the heap and not from mappings of their own.
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(bytes / kBlock + 1);
    for (std::size_t n = 0; n < bytes; n += kBlock) {
        void* block = std::malloc(kBlock);
        // The compiler may not drop the allocation as unused.
        asm volatile("" : : "r"(block) : "memory");
        blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);
}

}  // namespace korvo::async::platform
