// The thread base of every long-running activity of the engine: a stop flag, a state word, a
// loop that calls one overridable pass until the pass returns false or a stop is requested, and a
// timed stop. Threads are always joined, never killed: a stop whose wait runs out is logged and
// the thread is joined later (by the next Stop, Create or the destructor). CBaseThreadEx adds a
// queue of events that its pass hands to OnEvent.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "TCQueue.h"
#include "ZVEventInterface.h"
#include "ZVMutex.h"
#include "zvsync.h"
#include "zvthread.h"
#include "zvtypes.h"
#include "zvwaker.h"

struct ZVPollItem;

namespace ZVAPI {

// Longest wait of a thread that has nothing due. Whatever hands a thread work rings its line (a
// timer started, a socket opened or given output, an event posted, a stop, a moved tick offset),
// so this only bounds the wait; an idle engine then hardly wakes at all.
constexpr int32_t ZV_IDLE_WAIT_MS = 60000;

enum ZVThreadState : int32_t {
    ZV_THREAD_STATE_NONE = 0,      // constructed, no thread yet
    ZV_THREAD_STATE_CREATED = 1,   // thread made, not yet in its procedure
    ZV_THREAD_STATE_RUNNING = 2,
    ZV_THREAD_STATE_STOPPING = 4,  // stop requested
    ZV_THREAD_STATE_ENDED = 5,
};

class CBaseThread {
public:
    CBaseThread();
    // Owners stop the thread first. A thread still running here is asked to stop and joined
    // without limit (and that is logged), since the object's code must not outlive it.
    virtual ~CBaseThread();
    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    // true when Create made a thread.
    virtual bool Start(bool run = true);
    // Requests a stop and waits up to ms (-1 without limit) for the thread to end. true when it
    // ended and was joined, or when called by the thread itself (which cannot wait for itself).
    // false when there is no thread, when it ended by itself (a false pass) rather than for a stop
    // request (it is joined all the same), or when the wait ran out (logged; the thread is joined
    // later).
    virtual bool Stop(int32_t ms);
    // Sleeps ms of tick time, returning early only for a stop request. On the thread itself the
    // sleep waits on its line (rung by a stop and by a moved tick offset) and may take a ring
    // meant for its pass: a pass that waits on its line clears it and checks its work first.
    virtual void SleepWhileRunning(DWORD ms);
    // Makes the thread; with run false it waits for Resume (or a stop) before it begins. A
    // previous thread of this object is stopped first (200 ms); when it still runs after that,
    // the call is refused and false returned.
    virtual bool Create(bool run);
    // State 4 (unless the thread already ended), then the stop flag.
    virtual void SignalStop();
    // Best effort (see ZVThread::SetPriority); false without a thread or when refused.
    virtual bool SetPriority(int priority);
    // The name the thread shows in top -H, ps -L and a debugger: what it serves, at most 15
    // characters (a longer one is cut). Taken by the next thread Create makes, and by the
    // running thread at once. "zv-thread" until a name is given.
    void SetThreadName(const char* name);
    // Same, made from a printf format ("zv-udp:%u", port).
    void FormatThreadName(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::string GetThreadName();
    virtual void OnStop();
    virtual void OnStart();
    // One pass of the loop; false ends the thread. The base sleeps a second.
    virtual bool RunOnce();
    // Seeds the C random generator for this thread's object, state 2.
    virtual void OnThreadEnter();
    // OnStart, passes until the stop flag or a false pass, OnStop; the exit code.
    virtual int32_t ThreadMain();
    // State 5.
    virtual void OnThreadLeave();

    void SetState(int32_t state);
    int32_t GetState();
    // true at once on the thread itself; otherwise WaitUntillStop.
    bool Join(int32_t ms);
    // Waits up to ms for the thread to end and joins it; see Stop for the result.
    bool WaitUntillStop(int32_t ms);
    // Lets a thread made with Create(false) begin.
    void Resume();
    // For destructors of subclasses, whose code the thread runs: Stop(ms), and when the thread
    // outlives that, a logged wait without limit. Afterwards no thread of this object runs.
    void StopAndJoin(int32_t ms);

    bool IsStopRequested() const { return m_stop.load(std::memory_order_acquire); }
    // A thread of this object exists and has not returned from its procedure.
    bool IsThreadAlive() const { return m_thread.Exists() && !m_thread.Finished(); }
    bool IsCurrentThread() const
    {
        const DWORD id = m_thread.Id();
        return id != 0 && id == ZVCurrentThreadId();
    }
    DWORD GetThreadId() const { return m_thread.Id(); }
    int32_t GetExitCode() const { return m_exitCode.load(); }
    void SetExitCode(int32_t code) { m_exitCode.store(code); }

    // Real-time scheduling for TIME_CRITICAL and HIGHEST is asked only when a setting allows it;
    // otherwise priorities map to nice values. Process-wide, off at start.
    static void SetRealtimeAllowed(bool allowed);
    static bool IsRealtimeAllowed();

    // The thread's wake-up line, for a pass that waits for its work on it (alone, or beside its
    // sockets in poll) rather than passing on a short period. A stop request rings it.
    ZVWaker& GetWaker() { return m_waker; }
    // How long a socket thread's pass may wait in poll: nothing when work is at hand or a stop is
    // asked, else what the thread wants, but at most 1 ms where nothing can ring the wait (no line,
    // or a pass driven by hand from another thread, as tests do).
    int PassWaitMs(bool workAtHand, int wantedMs)
    {
        int wait = workAtHand || IsStopRequested() ? 0 : wantedMs;
        if (wait < 0)
            wait = 0;
        if (wait > 1 && (!m_waker.IsValid() || !IsCurrentThread()))
            wait = 1;
        return wait;
    }
    // A socket thread's wait for its pass: in poll over the items (its line among them) when there
    // are any, else asleep while running. Poll's result; below 0 when the poll failed.
    int PollOrSleep(ZVPollItem* items, size_t count, int waitMs);

private:
    void ThreadProc();

    ZVWaker m_waker;

    ZVThread m_thread;
    CMutex m_mutex;  // guards m_state and m_name
    int32_t m_state = ZV_THREAD_STATE_NONE;
    char m_name[ZV_THREAD_NAME_MAX + 1] = "zv-thread";
    std::atomic<int32_t> m_exitCode{0};
    std::atomic<bool> m_stop{false};
    // The thread left its loop without a stop request (a false pass, an exception).
    std::atomic<bool> m_endedByItself{false};
    // Set with the stop flag, so that SleepWhileRunning wakes at once.
    ZVPlatformEvent m_stopEvent{true, false};
    // Opened by Resume or a stop request for a thread made with Create(false).
    ZVPlatformEvent m_resume{true, false};
};

// Notes how late a waiting thread woke for its due time: a miss of more than a millisecond is
// logged (level 2) at most once a second, with the count and the worst miss since the last line.
class CZVLateness {
public:
    static constexpr uint64_t kToleranceUs = 1000;
    static constexpr uint64_t kLogIntervalUs = 1000000;

    explicit CZVLateness(const char* who) : m_who(who) {}
    // dueUs and nowUs: ZVMonotonicUs times. true when the wake-up was a miss.
    bool Check(uint64_t dueUs, uint64_t nowUs);
    uint64_t GetMissCount() const { return m_total; }
    uint64_t GetLineCount() const { return m_lines; }

private:
    const char* m_who;
    uint64_t m_lastLogUs = 0;
    uint64_t m_missed = 0;  // since the last line
    uint64_t m_worstUs = 0;
    uint64_t m_total = 0;
    uint64_t m_lines = 0;
};

// A thread whose pass waits for queued events and hands each to OnEvent, oldest first.
class CBaseThreadEx : public CBaseThread {
public:
    // capacity: first size of the event queue (it grows when full); wait: ms the pass waits for
    // an event and PostEvent waits for the queue's lock (-1 without limit).
    CBaseThreadEx(int32_t capacity, int32_t wait);
    ~CBaseThreadEx() override;

    // Hands events to OnEvent while they come; true when the wait runs out or a stop is
    // requested. A stop request is noticed within 100 ms however long the wait.
    bool RunOnce() override;
    virtual void OnEvent(const TZVEvent& event) = 0;

    // true when the event was queued.
    bool PostEvent(const TZVEvent& event);
    TCQueue<TZVEvent>& GetEventQueue() { return m_queue; }

private:
    TCQueue<TZVEvent> m_queue;
    const int32_t m_wait;
};

}  // namespace ZVAPI
