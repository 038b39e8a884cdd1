// A system thread that is always joined and never killed. A timed join waits for the thread's
// function to return; a thread that outlives the wait keeps running and is joined later (at the
// latest by the destructor).
#pragma once
#include <functional>
#include <memory>
#include <thread>

#include "zvsync.h"
#include "zvtypes.h"

// Priorities as the engine names them (the values of its original system).
enum ZVThreadPriority {
    ZV_THREAD_PRIORITY_IDLE = -15,
    ZV_THREAD_PRIORITY_LOWEST = -2,
    ZV_THREAD_PRIORITY_BELOW_NORMAL = -1,
    ZV_THREAD_PRIORITY_NORMAL = 0,
    ZV_THREAD_PRIORITY_ABOVE_NORMAL = 1,
    ZV_THREAD_PRIORITY_HIGHEST = 2,
    ZV_THREAD_PRIORITY_TIME_CRITICAL = 15,
};

class ZVThread {
public:
    ZVThread() = default;
    ~ZVThread();
    ZVThread(const ZVThread&) = delete;
    ZVThread& operator=(const ZVThread&) = delete;

    // Starts fn on a new thread, named name (see ZVSetThreadName) before fn runs; false when a
    // thread of this object still exists (joined or not) or the system refused to create one.
    bool Start(std::function<void()> fn, const char* name = nullptr);
    // Renames the running thread (see ZVSetThreadName); false without a thread.
    bool SetName(const char* name);
    // Waits up to ms for the function to return, then joins. true when joined (or nothing to join).
    bool Join(int32_t ms = ZV_INFINITE);
    // A thread exists that has not been joined yet.
    bool Exists() const { return m_thread.joinable(); }
    // The function has returned (the thread may still need joining).
    bool Finished() const;
    bool IsCurrent() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }
    DWORD Id() const { return m_tid; }

    // Best effort: TIME_CRITICAL and HIGHEST ask for real-time scheduling only when realtime is
    // allowed (a setting asks for it); other levels map to the thread's nice value. A refusal is
    // logged and false is returned; the thread runs on at its old priority.
    bool SetPriority(int priority, bool realtime = false);

private:
    std::thread m_thread;
    std::shared_ptr<ZVPlatformEvent> m_done;
    std::atomic<DWORD> m_tid{0};
};

// The calling thread's system id.
DWORD ZVCurrentThreadId();

// The longest thread name the system keeps (top -H, ps -L, gdb), without its terminating zero.
constexpr size_t ZV_THREAD_NAME_MAX = 15;
// Names the calling thread; a longer name is cut to ZV_THREAD_NAME_MAX characters. Null or empty
// leaves the name as it is.
void ZVSetThreadName(const char* name);
