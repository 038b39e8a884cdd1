// Contiguous array of fixed-size records with its own mutex. A pointer from GetAt stays valid
// only until the block is next reallocated by Grow.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "zvsync.h"

template <class T>
class TCArray {
    static_assert(std::is_trivially_copyable_v<T>, "array records are copied as bytes");

public:
    static constexpr int64_t kByteLimit = 209715200;

    explicit TCArray(int32_t capacity = -1)
    {
        if (capacity <= 0)
            capacity = 1024;
        m_items = static_cast<T*>(calloc((size_t)capacity, sizeof(T)));
        m_capacity = m_items ? capacity : 0;
    }
    virtual ~TCArray() { free(m_items); }
    TCArray(const TCArray&) = delete;
    TCArray& operator=(const TCArray&) = delete;

    // Index of the copied record; -1 when the lock or the growth failed.
    int32_t Add(const T* record)
    {
        if (!record || !Lock(ZV_INFINITE))
            return -1;
        int32_t index = -1;
        if (m_count < INT32_MAX && Grow(m_count + 1)) {
            memcpy(&m_items[m_count], record, sizeof(T));
            index = m_count++;
        }
        Unlock();
        return index;
    }

    T* GetAt(int32_t i)
    {
        Lock(ZV_INFINITE);
        T* p = (i < 0 || i >= m_count) ? nullptr : &m_items[i];
        Unlock();
        return p;
    }

    // Removes record i, later records move down; false when i is out of range.
    bool RemoveAt(int32_t i)
    {
        Lock(ZV_INFINITE);
        bool ok = i >= 0 && i < m_count;
        if (ok) {
            memmove(&m_items[i], &m_items[i + 1], (size_t)(m_count - i - 1) * sizeof(T));
            m_count--;
        }
        Unlock();
        return ok;
    }

    bool Lock(int32_t ms) { return m_mutex.Lock(ms); }
    void Unlock() { m_mutex.Unlock(); }

    bool Grow(int32_t n)
    {
        if (n <= m_capacity)
            return true;
        int64_t cap = m_capacity > 0 ? m_capacity : 1;
        while (cap < n)
            cap *= 2;
        if (cap * (int64_t)sizeof(T) >= m_byteLimit)
            return false;
        T* items = static_cast<T*>(calloc((size_t)cap, sizeof(T)));
        if (!items)
            return false;
        if (m_count > 0)
            memcpy(items, m_items, (size_t)m_count * sizeof(T));
        free(m_items);
        m_items = items;
        m_capacity = (int32_t)cap;
        return true;
    }

    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }

    int64_t m_byteLimit = kByteLimit;

private:
    T* m_items = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    ZVPlatformMutex m_mutex;
};
