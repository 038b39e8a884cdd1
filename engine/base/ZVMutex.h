// The engine's mutex (re-entrant for its owner), its scoped lock, and a one-shot event.
#pragma once
#include "zvsync.h"

namespace ZVAPI {

class CMutex {
public:
    CMutex() = default;
    virtual ~CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Waits without limit; true when acquired.
    bool Lock() { return m_mutex.Lock(ZV_INFINITE); }
    // Waits up to ms (-1 without limit).
    bool Lock(int32_t ms) { return m_mutex.Lock(ms); }
    void Unlock() { m_mutex.Unlock(); }

private:
    ZVPlatformMutex m_mutex;
};

class CMutexLock {
public:
    explicit CMutexLock(CMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->Lock();
    }
    explicit CMutexLock(CMutex& mutex) : CMutexLock(&mutex) {}
    virtual ~CMutexLock()
    {
        if (m_mutex)
            m_mutex->Unlock();
    }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    CMutex* m_mutex;
};

// Automatic-reset event, not signalled when created. Its owner sets it and polls it with Wait(0).
class CEvent {
public:
    CEvent() : m_event(false, false) {}
    virtual ~CEvent() = default;
    void SetEvent() { m_event.Set(); }
    void ResetEvent() { m_event.Reset(); }
    bool Wait(int32_t ms) { return m_event.Wait(ms); }

private:
    ZVPlatformEvent m_event;
};

}  // namespace ZVAPI
