// The engine's heap blocks handed across module boundaries (a fetched page, a raw message
// buffer): allocated with ZVMalloc, freed by their receiver with ZVFree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void* ZVMalloc(size_t size) { return malloc(size); }
// Ignores null.
inline void ZVFree(void* p) { free(p); }

// Gives the pages of freed memory back to the system once a table that held many records has
// shrunk. The C library keeps what is freed in its arenas (one per thread that allocated) for
// later use, so after a flood of requests the engine would stay at its peak size for good: the
// table's sweep reports what it freed, and when many records went and the table fell to half of
// what it held at its peak, or it emptied after it held many, the free pages of every arena go
// back. A steady load, whose table neither grows nor shrinks, and a light one never pay for it.
class CZVHeapTrim {
public:
    // Fewer records freed since the last trim than this are not worth a walk of the heap.
    static constexpr size_t kMinFreed = 512;

    // A sweep freed `freed` records and left `live`: true when free pages should go back now
    // (then call Release, preferably outside the table's lock).
    bool Due(size_t freed, size_t live)
    {
        if (live + freed > m_peak)
            m_peak = live + freed;
        m_freed += freed;
        // Shrunk to half after many went, or emptied after it held many: the last records of a
        // flood go in small sweeps.
        const bool shrunk = m_freed >= kMinFreed && live * 2 <= m_peak;
        const bool emptied = m_freed > 0 && live == 0 && m_peak >= kMinFreed;
        if (!shrunk && !emptied)
            return false;
        m_peak = live;
        m_freed = 0;
        return true;
    }
    // Returns the free pages of every arena to the system.
    void Release();
    uint64_t GetReleaseCount() const { return m_releases; }

private:
    size_t m_peak = 0;
    size_t m_freed = 0;
    uint64_t m_releases = 0;
};
