#include "zvheap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {
// The break up to which the heap was faulted in (or found) last; 0 before the first call.
std::atomic<uintptr_t> g_faultedTo{0};
}  // namespace

void ZVPrefaultHeapGrowth()
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t top = reinterpret_cast<uintptr_t>(sbrk(0));
    if (top == (uintptr_t)-1)
        return;
    // The first call only notes the break; a heap that shrank is followed down.
    const uintptr_t done = g_faultedTo.exchange(top, std::memory_order_relaxed);
    if (done == 0 || top <= done)
        return;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t from = done & ~(page - 1);
    const uintptr_t to = (top + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}
