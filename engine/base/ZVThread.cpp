/*
 * Runs an object's work on a thread of its own, from creation through a loop of passes to a stop
 * and a join. Create clears what an earlier run left behind and starts ThreadProc, which waits on
 * m_resume and then calls OnThreadEnter, ThreadMain and OnThreadLeave. A stop raises m_stop first
 * and then signals m_stopEvent, m_resume and m_waker, so a wait on one of them wakes and finds the
 * flag. CZVLateness counts and logs late wake-ups, and CBaseThreadEx replaces the pass with one
 * that takes events from a queue.
 */
#include "ZVThread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "ZVLog.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace ZVAPI {

namespace {
std::atomic<bool> g_realtimeAllowed{false};

// Longest single wait of SleepWhileRunning: time moved by the tick offset is noticed this soon.
constexpr DWORD kSleepSliceMs = 100;
}  // namespace

void CBaseThread::SetRealtimeAllowed(bool allowed) { g_realtimeAllowed.store(allowed); }
bool CBaseThread::IsRealtimeAllowed() { return g_realtimeAllowed.load(); }

CBaseThread::CBaseThread() = default;

CBaseThread::~CBaseThread()
{
    if (!m_thread.Exists() || IsCurrentThread())
        return;  // an object deleted by its own thread leaves the thread to end by itself
    if (!m_thread.Finished()) {
        CZVLogInterface::Log(1, "CBaseThread::~CBaseThread thread %u still runs; waiting for it to end", (unsigned)GetThreadId());
        // In a destructor a virtual call no longer reaches a subclass's override, so the stop is
        // spelled out here, flag before signals.
        m_stop.store(true, std::memory_order_release);
        m_stopEvent.Set();
        m_resume.Set();
        m_waker.Wake();
    }
    m_thread.Join(ZV_INFINITE);
}

bool CBaseThread::Start(bool run) { return Create(run); }

bool CBaseThread::Create(bool run)
{
    if (m_thread.Exists()) {
        if (IsCurrentThread()) {
            CZVLogInterface::Log(1, "CBaseThread::Create refused: called by the object's own thread %u", (unsigned)GetThreadId());
            return false;
        }
        Stop(200);
        // Stop also returns false for a thread that ended by itself and was joined, so the thread
        // is asked here rather than that result.
        if (m_thread.Exists() && !m_thread.Join(0)) {
            CZVLogInterface::Log(1, "CBaseThread::Create refused: thread %u of this object still runs", (unsigned)GetThreadId());
            return false;
        }
    }
    // Kept so that a failed start can put the state back.
    const int32_t oldState = GetState();
    // The flag and the event stay set after a stop; a new thread would leave its loop at once if
    // they were not cleared before it starts.
    m_stop.store(false, std::memory_order_release);
    m_endedByItself.store(false);
    m_stopEvent.Reset();
    if (run)
        m_resume.Set();
    else
        m_resume.Reset();
    // State 1 before the thread can set 2.
    SetState(ZV_THREAD_STATE_CREATED);
    // The copy is made under the lock so that a concurrent SetThreadName cannot leave a
    // half-changed name for the new thread.
    char name[sizeof m_name];
    m_mutex.Lock();
    memcpy(name, m_name, sizeof name);
    m_mutex.Unlock();
    // The thread holds a bare pointer to this object, so the object must outlive it; that is why
    // the destructor joins.
    if (!m_thread.Start([this] { ThreadProc(); }, name)) {
        SetState(oldState);
        CZVLogInterface::Log(1, "CBaseThread::Create failed: the system made no thread");
        return false;
    }
    return true;
}

void CBaseThread::Resume() { m_resume.Set(); }

void CBaseThread::SetThreadName(const char* name)
{
    if (!name || !*name)
        return;
    m_mutex.Lock();
    snprintf(m_name, sizeof m_name, "%s", name);
    m_thread.SetName(m_name);
    m_mutex.Unlock();
}

void CBaseThread::FormatThreadName(const char* format, ...)
{
    char name[sizeof m_name];
    va_list args;
    va_start(args, format);
    vsnprintf(name, sizeof name, format, args);
    va_end(args);
    SetThreadName(name);
}

std::string CBaseThread::GetThreadName()
{
    m_mutex.Lock();
    std::string name = m_name;
    m_mutex.Unlock();
    return name;
}

void CBaseThread::ThreadProc()
{
    m_resume.Wait(ZV_INFINITE);
    // An exception leaving a thread's procedure would end the process. When one is caught
    // OnThreadLeave has not completed, so the handlers set the ended state themselves; OnStop is
    // skipped if OnStart or RunOnce threw.
    try {
        OnThreadEnter();
        m_exitCode.store(ThreadMain());
        // A false pass that coincides with a stop request counts as stopped, not as ended by
        // itself. WaitUntillStop turns this flag into its result.
        m_endedByItself.store(!IsStopRequested());
        OnThreadLeave();
    } catch (const std::exception& e) {
        CZVLogInterface::Log(1, "CBaseThread thread %u ended by an exception: %s", (unsigned)GetThreadId(), e.what());
        m_endedByItself.store(true);
        SetState(ZV_THREAD_STATE_ENDED);
    } catch (...) {
        CZVLogInterface::Log(1, "CBaseThread thread %u ended by an exception", (unsigned)GetThreadId());
        m_endedByItself.store(true);
        SetState(ZV_THREAD_STATE_ENDED);
    }
}

void CBaseThread::OnThreadEnter()
{
    // The address is mixed in so that objects whose threads enter within the same second usually
    // get different seeds.
    srand((unsigned)((uintptr_t)this + (uintptr_t)time(nullptr)));
    SetState(ZV_THREAD_STATE_RUNNING);
}

// OnStop runs whether the loop ended by the flag or by a false pass. The result is whatever
// SetExitCode stored during the run, 0 by default.
int32_t CBaseThread::ThreadMain()
{
    OnStart();
    while (!IsStopRequested()) {
        if (!RunOnce())
            break;
    }
    OnStop();
    return GetExitCode();
}

void CBaseThread::OnThreadLeave() { SetState(ZV_THREAD_STATE_ENDED); }

void CBaseThread::OnStop() {}
void CBaseThread::OnStart() {}

bool CBaseThread::RunOnce()
{
    SleepWhileRunning(1000);
    return true;
}

void CBaseThread::SignalStop()
{
    m_mutex.Lock();
    // An ended thread keeps its state; a late stop request must not make it look as if it were
    // still stopping.
    if (m_state != ZV_THREAD_STATE_ENDED)
        m_state = ZV_THREAD_STATE_STOPPING;
    m_mutex.Unlock();
    // Pairs with the acquire in IsStopRequested: a thread that sees the flag also sees what was
    // written before it.
    m_stop.store(true, std::memory_order_release);
    m_stopEvent.Set();
    // A thread still waiting to begin begins, sees the flag and ends.
    m_resume.Set();
    // A pass waiting on its line ends its wait.
    m_waker.Wake();
}

bool CBaseThread::Stop(int32_t ms)
{
    SignalStop();
    return Join(ms);
}

void CBaseThread::StopAndJoin(int32_t ms)
{
    // A false from Stop has several causes; only a thread that still exists and is not the caller
    // is left to wait for.
    if (Stop(ms) || !m_thread.Exists() || IsCurrentThread())
        return;
    CZVLogInterface::Log(2, "CBaseThread::StopAndJoin waiting for thread %u without limit", (unsigned)GetThreadId());
    m_thread.Join(ZV_INFINITE);
}

bool CBaseThread::Join(int32_t ms)
{
    if (IsCurrentThread())
        return true;
    return WaitUntillStop(ms);
}

bool CBaseThread::WaitUntillStop(int32_t ms)
{
    if (!m_thread.Exists())
        return false;
    if (!m_thread.Join(ms)) {
        CZVLogInterface::Log(2, "CBaseThread::WaitUntillStop thread %u did not end within %d ms; it is joined later",
                             (unsigned)GetThreadId(), (int)ms);
        return false;
    }
    // The thread is joined at this point either way; false only tells that it was not a stop that
    // ended it.
    return !m_endedByItself.load();
}

int CBaseThread::PollOrSleep(ZVPollItem* items, size_t count, int waitMs)
{
    if (count > 0)
        return ZVSockPoll(items, count, waitMs);
    if (waitMs > 0)
        SleepWhileRunning((DWORD)waitMs);
    return 0;
}

void CBaseThread::SleepWhileRunning(DWORD ms)
{
    // The thread itself sleeps on its line, which a stop and every move of the tick offset ring:
    // it wakes only when there is something to look at. (A ring meant for its pass is taken too;
    // a pass checks its work after it clears its line, so nothing is lost.) Another thread, or a
    // thread without a line, looks at the clock every slice.
    const bool onLine = m_waker.IsValid() && IsCurrentThread();
    // The unsigned difference from this start holds across the wrap of the tick count: from
    // 0xFFFFFFF0 to 0x10 is 32 ms.
    const DWORD start = GetTickCount();
    while (!IsStopRequested()) {
        // Unsigned: a tick offset moved backwards ends the wait rather than stretching it.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms)
            return;
        const DWORD left = ms - elapsed;
        if (onLine)
            m_waker.WaitMs(left);
        else
            m_stopEvent.Wait((int32_t)(left < kSleepSliceMs ? left : kSleepSliceMs));
    }
}

bool CBaseThread::SetPriority(int priority)
{
    if (!m_thread.Exists())
        return false;
    return m_thread.SetPriority(priority, IsRealtimeAllowed());
}

void CBaseThread::SetState(int32_t state)
{
    m_mutex.Lock();
    m_state = state;
    m_mutex.Unlock();
}

int32_t CBaseThread::GetState()
{
    m_mutex.Lock();
    const int32_t state = m_state;
    m_mutex.Unlock();
    return state;
}

// --- CZVLateness ---

bool CZVLateness::Check(uint64_t dueUs, uint64_t nowUs)
{
    // The tolerance is added to the due time because subtracting would wrap for an early wake-up.
    // Due at 5000, a wake at 6000 is on time and one at 6001 is a miss of 1001 us.
    if (nowUs <= dueUs + kToleranceUs)
        return false;
    const uint64_t late = nowUs - dueUs;
    m_total++;
    m_missed++;
    if (late > m_worstUs)
        m_worstUs = late;
    // The first miss is logged at once. Misses within the next second only add to m_missed and
    // m_worstUs, and the first miss after that second reports them.
    if (m_lastLogUs != 0 && nowUs - m_lastLogUs < kLogIntervalUs)
        return true;
    CZVLogInterface::Log(2, "%s missed its due time %llu times by up to %llu us", m_who ? m_who : "a thread",
                         (unsigned long long)m_missed, (unsigned long long)m_worstUs);
    m_lastLogUs = nowUs;
    m_lines++;
    m_missed = 0;
    m_worstUs = 0;
    return true;
}

// --- CBaseThreadEx ---

CBaseThreadEx::CBaseThreadEx(int32_t capacity, int32_t wait) : m_queue(capacity, true, true), m_wait(wait) {}

CBaseThreadEx::~CBaseThreadEx() = default;

bool CBaseThreadEx::RunOnce()
{
    TZVEvent event;
    uint64_t waitStart = ZVMonotonicMs();
    while (!IsStopRequested()) {
        // A stop request does not signal the queue, so the wait is cut into slices and the flag
        // looked at between them. A wait of 250 ms becomes about 100, 100 and 50.
        int32_t slice = (int32_t)kSleepSliceMs;
        if (m_wait >= 0) {
            const uint64_t spent = ZVMonotonicMs() - waitStart;
            const int32_t left = spent >= (uint64_t)m_wait ? 0 : (int32_t)((uint64_t)m_wait - spent);
            slice = left < slice ? left : slice;
        }
        if (!m_queue.WaitAndPop(&event, slice)) {
            if (m_wait >= 0 && ZVMonotonicMs() - waitStart >= (uint64_t)m_wait)
                return true;
            continue;
        }
        // A stop that arrived during the wait takes precedence: the event just taken is not handed
        // on.
        if (IsStopRequested())
            break;
        OnEvent(event);
        // Restarting the clock makes m_wait bound the gap between events rather than the length of
        // the pass.
        waitStart = ZVMonotonicMs();
    }
    return true;
}

bool CBaseThreadEx::PostEvent(const TZVEvent& event) { return m_queue.PushAndSignal(&event, m_wait); }

}  // namespace ZVAPI
