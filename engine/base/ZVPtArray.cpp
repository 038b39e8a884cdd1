/*
 * Keeps untyped pointers in one block of slots that doubles when it is full. Adding, searching and
 * removing hold the optional mutex for the whole call and close or open gaps by moving slots, so
 * the order of items is kept. Grow takes no lock itself; Add and InsertAt call it with the lock
 * held.
 */
#include "ZVPtArray.h"

#include <cstdlib>
#include <cstring>

namespace {
// Accepts a null mutex, so the same methods serve arrays with and without a lock.
struct OptionalLock {
    explicit OptionalLock(ZVAPI::CMutex* m) : mutex(m)
    {
        if (mutex)
            mutex->Lock();
    }
    ~OptionalLock()
    {
        if (mutex)
            mutex->Unlock();
    }
    ZVAPI::CMutex* mutex;
};
}  // namespace

CPtArray::CPtArray(bool withLock) : CPtArray(1024, withLock) {}

CPtArray::CPtArray(int32_t capacity, bool withLock)
{
    if (capacity <= 0)
        capacity = 1024;
    m_items = static_cast<void**>(calloc((size_t)capacity, sizeof(void*)));
    // A failed allocation leaves capacity 0; a later Grow tries again, starting from one slot.
    m_capacity = m_items ? capacity : 0;
    if (withLock)
        m_mutex = new ZVAPI::CMutex();
}

CPtArray::~CPtArray()
{
    free(m_items);
    delete m_mutex;
}

// The mutex is re-entrant, so a caller may hold it across several calls, such as Find and then
// RemoveAt.
bool CPtArray::Lock() { return m_mutex ? m_mutex->Lock() : true; }

bool CPtArray::Unlock()
{
    if (m_mutex)
        m_mutex->Unlock();
    return true;
}

bool CPtArray::Grow(int32_t n)
{
    if (n <= m_capacity)
        return true;
    int64_t cap = m_capacity > 0 ? m_capacity : 1;
    while (cap < n)
        cap *= 2;
    // With 8-byte pointers and the default limit, 16777216 slots (128 MiB) pass and 33554432 (256
    // MiB) are refused.
    if (cap * (int64_t)sizeof(void*) >= m_byteLimit)
        return false;
    void** items = static_cast<void**>(calloc((size_t)cap, sizeof(void*)));
    // The old slots are untouched up to here, so a failed growth loses no items.
    if (!items)
        return false;
    if (m_count > 0)
        memcpy(items, m_items, (size_t)m_count * sizeof(void*));
    free(m_items);
    m_items = items;
    m_capacity = (int32_t)cap;
    return true;
}

int32_t CPtArray::Add(void* p)
{
    OptionalLock lock(m_mutex);
    // The count is tested first because m_count + 1 would overflow at INT32_MAX.
    if (m_count == INT32_MAX || !Grow(m_count + 1))
        return -1;
    m_items[m_count] = p;
    return m_count++;
}

int32_t CPtArray::InsertAt(void* p, int32_t index)
{
    OptionalLock lock(m_mutex);
    if (index < 0)
        index = 0;
    if (index > m_count)
        index = m_count;
    if (m_count == INT32_MAX || !Grow(m_count + 1))
        return -1;
    memmove(&m_items[index + 1], &m_items[index], (size_t)(m_count - index) * sizeof(void*));
    m_items[index] = p;
    m_count++;
    return index;
}

bool CPtArray::Find(const void* p, int32_t* index)
{
    OptionalLock lock(m_mutex);
    for (int32_t i = 0; i < m_count; i++) {
        if (m_items[i] == p) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

void* CPtArray::GetAt(int32_t i)
{
    OptionalLock lock(m_mutex);
    // Null means an index out of range or a stored null pointer; the caller cannot tell which.
    return (i < 0 || i >= m_count) ? nullptr : m_items[i];
}

void* CPtArray::RemoveAt(int32_t i)
{
    OptionalLock lock(m_mutex);
    if (i < 0 || i >= m_count)
        return nullptr;
    void* p = m_items[i];
    memmove(&m_items[i], &m_items[i + 1], (size_t)(m_count - i - 1) * sizeof(void*));
    m_count--;
    return p;
}

// Removes the first match; further copies of the same pointer stay.
bool CPtArray::Remove(const void* p)
{
    OptionalLock lock(m_mutex);
    for (int32_t i = 0; i < m_count; i++) {
        if (m_items[i] == p) {
            memmove(&m_items[i], &m_items[i + 1], (size_t)(m_count - i - 1) * sizeof(void*));
            m_count--;
            return true;
        }
    }
    return false;
}
