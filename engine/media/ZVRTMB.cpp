/*
 * Queues bytes in a ring that grows when a write does not fit. Write adds at m_write and the reads
 * take from m_read, both wrapping at m_capacity; m_queued tells a full ring from an empty one,
 * since the two positions are equal in both cases. The ring starts in its built-in m_initial and,
 * once grown, stays on the heap. Without a mutex the owner must keep calls from overlapping.
 */
#include "ZVRTMB.h"

#include <cstring>
#include <new>

#include "zvmediapath.h"

ZV_RTMB_Manager::ZV_RTMB_Manager(bool withMutex)
    : m_buffer(m_initial), m_capacity(kInitialCapacity), m_mutex(withMutex ? &m_ownMutex : nullptr)
{
}

ZV_RTMB_Manager::~ZV_RTMB_Manager()
{
    if (m_buffer != m_initial)
        delete[] m_buffer;
}

// Called with the lock held; on false the ring is unchanged. The sum is 64 bits wide so that it
// cannot wrap.
ZV_MEDIA_PATH bool ZV_RTMB_Manager::Reserve(uint32_t n)
{
    const uint32_t queued = m_queued.load(std::memory_order_relaxed);
    const uint64_t need = (uint64_t)queued + n;
    if (need <= m_capacity)
        return true;
    if (need > kMaxCapacity)
        return false;
    // From a capacity of 1024 with 1000 queued and 1200 to come, need is 2200 and doubling gives
    // 4096. The clamp below still leaves room, as need is within kMaxCapacity.
    uint64_t cap = m_capacity > 0 ? m_capacity : kInitialCapacity;
    while (cap < need)
        cap *= 2;
    if (cap > kMaxCapacity)
        cap = kMaxCapacity;
    BYTE* grown = new (std::nothrow) BYTE[cap];
    if (!grown)
        return false;
    if (queued > 0) {
        // Growing also unwraps the data: capacity 8, m_read 6 and 5 queued copies 2 bytes from the
        // end, then 3 from the start.
        const uint32_t first = m_capacity - m_read < queued ? m_capacity - m_read : queued;
        memcpy(grown, m_buffer + m_read, first);
        memcpy(grown + first, m_buffer, queued - first);
    }
    if (m_buffer != m_initial)
        delete[] m_buffer;
    m_buffer = grown;
    m_capacity = (uint32_t)cap;
    m_read = 0;
    m_write = queued == m_capacity ? 0 : queued;
    return true;
}

ZV_MEDIA_PATH uint32_t ZV_RTMB_Manager::Write(const void* data, uint32_t n)
{
    if (!data || n == 0)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    if (!Reserve(n))
        return 0;
    const auto* src = static_cast<const BYTE*>(data);
    const uint32_t first = m_capacity - m_write < n ? m_capacity - m_write : n;
    memcpy(m_buffer + m_write, src, first);
    memcpy(m_buffer, src + first, n - first);
    m_write = (uint32_t)(((uint64_t)m_write + n) % m_capacity);
    m_queued.store(m_queued.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    return n;
}

ZV_MEDIA_PATH uint32_t ZV_RTMB_Manager::ReadUnlocked(void* out, uint32_t n)
{
    const uint32_t queued = m_queued.load(std::memory_order_relaxed);
    if (n == 0 || queued < n)
        return 0;
    if (out) {
        auto* dst = static_cast<BYTE*>(out);
        const uint32_t first = m_capacity - m_read < n ? m_capacity - m_read : n;
        memcpy(dst, m_buffer + m_read, first);
        memcpy(dst + first, m_buffer, n - first);
    }
    m_read = (uint32_t)(((uint64_t)m_read + n) % m_capacity);
    m_queued.store(queued - n, std::memory_order_relaxed);
    // An emptied ring goes back to the start, so the next write that fits lies in one piece.
    if (queued == n)
        m_read = m_write = 0;
    return n;
}

ZV_MEDIA_PATH uint32_t ZV_RTMB_Manager::Read(void* out, uint32_t n)
{
    if (!out)
        return 0;
    ZVAPI::CMutexLock lock(m_mutex);
    return ReadUnlocked(out, n);
}

ZV_MEDIA_PATH uint32_t ZV_RTMB_Manager::Skip(uint32_t n)
{
    ZVAPI::CMutexLock lock(m_mutex);
    const uint32_t queued = m_queued.load(std::memory_order_relaxed);
    // Unlike Read, asking for more than is queued takes what there is.
    return ReadUnlocked(nullptr, n < queued ? n : queued);
}

void ZV_RTMB_Manager::Reset()
{
    ZVAPI::CMutexLock lock(m_mutex);
    m_queued.store(0, std::memory_order_relaxed);
    m_read = m_write = 0;
}

ZV_RTMB_Manager* ZV_RTMB_Create(bool withMutex)
{
    auto* ring = new (std::nothrow) ZV_RTMB_Manager(withMutex);
    if (ring && ring->GetCapacity() == 0) {
        delete ring;
        return nullptr;
    }
    return ring;
}

ZV_MEDIA_PATH int ZV_RTMB_Write(ZV_RTMB_Manager* ring, const void* data, int n)
{
    // n is tested before the cast: a negative one would become a huge unsigned count.
    return ring && n > 0 ? (int)ring->Write(data, (uint32_t)n) : 0;
}

ZV_MEDIA_PATH int ZV_RTMB_Read(ZV_RTMB_Manager* ring, void* out, int n)
{
    return ring && n > 0 ? (int)ring->Read(out, (uint32_t)n) : 0;
}

int ZV_RTMB_Reset(ZV_RTMB_Manager* ring)
{
    if (!ring)
        return 0;
    ring->Reset();
    return 1;
}

int ZV_RTMB_GetDataLen(ZV_RTMB_Manager* ring) { return ring ? (int)ring->GetDataLen() : 0; }
