#include "ZVSIPBufferPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>

#include "ZVMemory.h"

namespace {

class CBufferPool {
public:
    char* Alloc(size_t size)
    {
        if (size <= ZV_SIP_POOL_BLOCK) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_slab)
                Make();
            if (m_freeCount > 0) {
                m_takenSinceRelease = true;
                return m_slab + (size_t)m_free[--m_freeCount] * ZV_SIP_POOL_BLOCK;
            }
        }
        return static_cast<char*>(ZVMalloc(size));
    }

    void Free(void* buffer)
    {
        if (!buffer)
            return;
        char* p = static_cast<char*>(buffer);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_slab && p >= m_slab && p < m_slab + kSlabBytes) {
                m_free[m_freeCount++] = (uint16_t)((size_t)(p - m_slab) / ZV_SIP_POOL_BLOCK);
                return;
            }
        }
        ZVFree(buffer);
    }

    size_t InUse()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slab ? ZV_SIP_POOL_BLOCKS - m_freeCount : 0;
    }

    size_t Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_slab || !m_takenSinceRelease)
            return 0;
        m_takenSinceRelease = false;
        // Taken from the end: the lowest blocks go out first, and the pages of the high ones stay
        // away while the load is light.
        std::sort(m_free, m_free + m_freeCount, std::greater<uint16_t>());
        bool isFree[ZV_SIP_POOL_BLOCKS] = {};
        for (size_t i = 0; i < m_freeCount; i++)
            isFree[m_free[i]] = true;
        const long sysPage = sysconf(_SC_PAGESIZE);
        const size_t page = sysPage > 0 ? (size_t)sysPage : 4096;
        const size_t bytes = kSlabBytes;
        size_t released = 0;
        size_t runStart = 0, runBytes = 0;
        auto flush = [&] {
            if (runBytes > 0 && madvise(m_slab + runStart, runBytes, MADV_DONTNEED) == 0)
                released += runBytes;
            runBytes = 0;
        };
        for (size_t at = 0; at < bytes; at += page) {
            // Every block that shares the page must be free.
            const size_t end = std::min(at + page, bytes);
            bool idle = true;
            for (size_t b = at / ZV_SIP_POOL_BLOCK; b * ZV_SIP_POOL_BLOCK < end && idle; b++)
                idle = isFree[b];
            if (!idle) {
                flush();
                continue;
            }
            if (runBytes == 0)
                runStart = at;
            runBytes = end - runStart;
        }
        flush();
        return released;
    }

private:
    static constexpr size_t kSlabBytes = ZV_SIP_POOL_BLOCK * ZV_SIP_POOL_BLOCKS;

    // The slab lives as long as the process: buffers may still be freed into it by threads that
    // end late. It is mapped on its own, apart from the heap, so that its idle pages can be given
    // back whatever the heap holds around them.
    void Make()
    {
        void* slab = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (slab == MAP_FAILED)
            return;
        m_slab = static_cast<char*>(slab);
        for (size_t i = 0; i < ZV_SIP_POOL_BLOCKS; i++)
            m_free[i] = (uint16_t)(ZV_SIP_POOL_BLOCKS - 1 - i);
        m_freeCount = ZV_SIP_POOL_BLOCKS;
    }

    std::mutex m_mutex;
    char* m_slab = nullptr;
    uint16_t m_free[ZV_SIP_POOL_BLOCKS];
    size_t m_freeCount = 0;
    bool m_takenSinceRelease = false;
};

CBufferPool& Pool()
{
    // Never destroyed: frees may come after static destruction began.
    static CBufferPool* pool = new CBufferPool();
    return *pool;
}

}  // namespace

char* ZVSIPBufferAlloc(size_t size) { return Pool().Alloc(size); }

void ZVSIPBufferFree(void* buffer) { Pool().Free(buffer); }

size_t ZVSIPBufferPoolInUse() { return Pool().InUse(); }

size_t ZVSIPBufferPoolRelease() { return Pool().Release(); }
