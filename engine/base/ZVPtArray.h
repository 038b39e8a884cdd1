// Growable array of untyped pointers with an optional lock. It does not own its items.
#pragma once
#include <cstdint>
#include <utility>

#include "ZVMutex.h"

class CPtArray {
public:
    static constexpr int64_t kByteLimit = 209715200;  // the slot array never reaches 200 MiB

    explicit CPtArray(bool withLock = false);
    CPtArray(int32_t capacity, bool withLock);
    virtual ~CPtArray();
    CPtArray(const CPtArray&) = delete;
    CPtArray& operator=(const CPtArray&) = delete;

    bool Lock();
    bool Unlock();

    // Index of the new last item; -1 when the array could not grow.
    int32_t Add(void* p);
    // Inserts at index clamped to 0..count; the clamped index, or -1 when the array could not grow.
    int32_t InsertAt(void* p, int32_t index);
    bool Find(const void* p, int32_t* index);
    void* GetAt(int32_t i);
    void* RemoveAt(int32_t i);
    bool Remove(const void* p);
    // Not locked: called under the lock, or by an owner that serialises access itself.
    bool Grow(int32_t n);

    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }
    // Unlocked access for owners that hold the lock.
    void* ItemAt(int32_t i) const { return m_items[i]; }
    void SetCountUnlocked(int32_t n) { m_count = n; }
    // InsertAt without the lock and inline, for owners that serialise access and insert often
    // (a message's elements): false, with nothing changed, when the slots are full or index is
    // outside 0..count; InsertAt then grows them.
    bool InsertUnlocked(void* p, int32_t index)
    {
        if (m_count >= m_capacity || index < 0 || index > m_count)
            return false;
        for (int32_t i = m_count; i > index; i--)
            m_items[i] = m_items[i - 1];
        m_items[index] = p;
        m_count++;
        return true;
    }

    // Exchanges the items and their slots with other's, without the lock: for owners that
    // serialise access to both.
    void SwapUnlocked(CPtArray& other)
    {
        std::swap(m_items, other.m_items);
        std::swap(m_count, other.m_count);
        std::swap(m_capacity, other.m_capacity);
    }

    // Largest capacity the byte limit allows (tests lower it to reach the limit cheaply).
    int64_t m_byteLimit = kByteLimit;

private:
    void** m_items = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
    ZVAPI::CMutex* m_mutex = nullptr;
};

template <class T>
void ZVPtArrayDeleteAllAs(CPtArray& array)
{
    for (int32_t i = 0; i < array.GetCount(); i++)
        delete static_cast<T*>(array.ItemAt(i));
    array.SetCountUnlocked(0);
}
