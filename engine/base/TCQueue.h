// Queue of fixed-size records in a ring that doubles when full, never reaching 200 MiB. An
// optional mutex makes it safe to share; an optional counting semaphore lets a consumer sleep
// until a record arrives (PushAndSignal / WaitAndPop).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "zvsync.h"
#include "zvtick.h"

template <class T>
class TCQueue {
    static_assert(std::is_trivially_copyable_v<T>, "queue records are copied as bytes");

public:
    static constexpr int64_t kByteLimit = 209715200;

    TCQueue(int32_t capacity, bool withSemaphore, bool withMutex)
    {
        if (capacity < 1)
            capacity = 1;
        if (withSemaphore)
            m_semaphore = std::make_unique<ZVSemaphore>(0);
        if (withMutex)
            m_mutex = std::make_unique<ZVPlatformMutex>();
        m_ring = static_cast<T*>(calloc((size_t)capacity, sizeof(T)));
        m_capacity = m_ring ? capacity : 0;
    }
    virtual ~TCQueue() { free(m_ring); }
    TCQueue(const TCQueue&) = delete;
    TCQueue& operator=(const TCQueue&) = delete;

    bool Lock(int32_t ms = ZV_INFINITE) { return m_mutex ? m_mutex->Lock(ms) : true; }
    bool Unlock()
    {
        if (m_mutex)
            m_mutex->Unlock();
        return true;
    }
    bool Signal() { return m_semaphore ? m_semaphore->Release(1) : false; }
    bool Wait(int32_t ms) { return m_semaphore ? m_semaphore->Wait(ms) : false; }
    bool HasSemaphore() const { return m_semaphore != nullptr; }

    // Copies the record in; false when it is null, the lock was not had within ms, or the ring
    // could not grow (the record is not queued and the caller drops it).
    bool Push(const T* record, int32_t ms = ZV_INFINITE)
    {
        if (!record || !Lock(ms))
            return false;
        bool ok = true;
        if (m_count >= m_capacity)
            ok = m_capacity < INT32_MAX / 2 && Resize(m_capacity * 2);
        if (ok) {
            memcpy(&m_ring[m_write], record, sizeof(T));
            m_write = (m_write + 1) % m_capacity;
            m_count++;
        }
        Unlock();
        return ok;
    }

    bool PushAndSignal(const T* record, int32_t ms = ZV_INFINITE)
    {
        if (!Push(record, ms))
            return false;
        return m_semaphore ? Signal() : true;
    }

    // Copies the oldest record out (drops it when dest is null); false when empty or not locked.
    bool Pop(T* dest, int32_t ms = ZV_INFINITE)
    {
        if (!Lock(ms))
            return false;
        bool ok = PopLocked(dest);
        Unlock();
        return ok;
    }

    // Waits up to ms for a record and pops it. A release whose record another consumer already
    // took (by a plain Pop) is used up and the wait goes on for the rest of the time; a record
    // that could not be popped for want of the lock gives its release back.
    bool WaitAndPop(T* dest, int32_t ms = ZV_INFINITE)
    {
        if (!m_semaphore)
            return false;
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            int32_t left = ms;
            if (ms >= 0) {
                uint64_t spent = ZVMonotonicMs() - start;
                left = spent >= (uint64_t)ms ? 0 : (int32_t)(ms - spent);
            }
            if (!m_semaphore->Wait(left))
                return false;
            if (!Lock(left)) {
                m_semaphore->Release(1);
                return false;
            }
            bool ok = PopLocked(dest);
            Unlock();
            if (ok)
                return true;
            if (ms >= 0 && ZVMonotonicMs() - start >= (uint64_t)ms)
                return false;
        }
    }

    // Grows the ring to the first doubling of the capacity that holds n records, keeping the
    // records oldest first from slot 0. false (and no change) when the ring would reach the byte
    // limit or memory is short.
    bool Resize(int32_t n)
    {
        int64_t cap = m_capacity > 0 ? m_capacity : 1;
        while (cap < n)
            cap *= 2;
        if (cap == m_capacity)
            return true;
        if (cap * (int64_t)sizeof(T) >= m_byteLimit)
            return false;
        // realloc can move a large ring by remapping its pages instead of copying them.
        T* ring = static_cast<T*>(realloc(m_ring, (size_t)cap * sizeof(T)));
        if (!ring)
            return false;
        const int32_t oldCap = m_capacity;
        if (m_count > 0 && m_read + m_count > oldCap) {
            // Wrapped: park the head (slots 0..write-1) behind the old end, bring the tail to the
            // front, then set the head behind it.
            const int32_t tail = oldCap - m_read, head = m_count - tail;
            memcpy(&ring[oldCap], &ring[0], (size_t)head * sizeof(T));
            memmove(&ring[0], &ring[m_read], (size_t)tail * sizeof(T));
            memmove(&ring[tail], &ring[oldCap], (size_t)head * sizeof(T));
        } else if (m_count > 0 && m_read > 0) {
            memmove(&ring[0], &ring[m_read], (size_t)m_count * sizeof(T));
        }
        m_ring = ring;
        m_capacity = (int32_t)cap;
        m_read = 0;
        m_write = m_count % m_capacity;
        return true;
    }

    // Drops every record (under the lock).
    void Clear()
    {
        Lock();
        m_count = m_read = m_write = 0;
        Unlock();
    }

    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }
    int32_t GetReadIndex() const { return m_read; }
    int32_t GetWriteIndex() const { return m_write; }

    // The largest ring in bytes (tests lower it to reach the limit cheaply).
    int64_t m_byteLimit = kByteLimit;

private:
    bool PopLocked(T* dest)
    {
        if (m_count <= 0)
            return false;
        if (dest)
            memcpy(dest, &m_ring[m_read], sizeof(T));
        m_read = (m_read + 1) % m_capacity;
        m_count--;
        return true;
    }

    std::unique_ptr<ZVSemaphore> m_semaphore;
    std::unique_ptr<ZVPlatformMutex> m_mutex;
    T* m_ring = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    int32_t m_write = 0;
    int32_t m_read = 0;
};
