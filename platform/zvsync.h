// Synchronisation objects with the behaviour the engine expects of its system's: a recursive
// mutex with a timed lock, a counting semaphore with a timed wait, and an event with manual or
// automatic reset. Every wait takes milliseconds, ZV_INFINITE (-1) for no limit.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "zvtypes.h"

class ZVPlatformMutex {
public:
    ZVPlatformMutex() = default;
    ZVPlatformMutex(const ZVPlatformMutex&) = delete;
    ZVPlatformMutex& operator=(const ZVPlatformMutex&) = delete;

    // true when acquired within ms; the owning thread may lock again and must unlock as often.
    // Inline: the media path takes a dozen of these a frame.
    bool Lock(int32_t ms = ZV_INFINITE)
    {
        if (ms < 0) {
            m_mutex.lock();
            return true;
        }
        return LockWithin(ms);
    }
    void Unlock() { m_mutex.unlock(); }

private:
    bool LockWithin(int32_t ms);
    std::recursive_mutex m_mutex;
};

class ZVSemaphore {
public:
    static constexpr int32_t kMaxCount = 2147483647;
    explicit ZVSemaphore(int32_t initial = 0) : m_count(initial < 0 ? 0 : initial) {}
    ZVSemaphore(const ZVSemaphore&) = delete;
    ZVSemaphore& operator=(const ZVSemaphore&) = delete;

    // Adds n to the count; false (and no change) when that would pass kMaxCount.
    bool Release(int32_t n = 1);
    // Takes one from the count, waiting up to ms for it to become positive.
    bool Wait(int32_t ms = ZV_INFINITE);
    int32_t Count() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_count;
    std::atomic<int32_t> m_waiters{0};
};

class ZVPlatformEvent {
public:
    explicit ZVPlatformEvent(bool manualReset = false, bool initialState = false)
        : m_manual(manualReset), m_set(initialState)
    {
    }
    ZVPlatformEvent(const ZVPlatformEvent&) = delete;
    ZVPlatformEvent& operator=(const ZVPlatformEvent&) = delete;

    void Set();
    void Reset();
    // true when signalled within ms; an automatic-reset event is cleared by the wait it satisfies.
    bool Wait(int32_t ms = ZV_INFINITE);

private:
    const bool m_manual;
    bool m_set;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};
