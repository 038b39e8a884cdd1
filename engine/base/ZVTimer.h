// Millisecond timers. A CTimer holds a list of timer records; whoever processes the list (one
// thread or several) fires the records that are due and calls their callbacks outside the list's
// lock. CTimerThread is the process-wide timer thread behind the ZVTimer* functions; CZVBaseThread
// is a thread with a timer list of its own. Both sleep on their wake-up line until the earliest
// armed timer's millisecond (a started timer, a stop and a moved tick offset ring the line), so a
// list without due timers costs nothing, and a timer still fires in its due millisecond.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ZVPtArray.h"
#include "ZVString.h"
#include "ZVThread.h"
#include "zvtypes.h"
#include "zvwaker.h"

// Called for each firing with the record's context and id and the tick of the pass.
typedef void (*ZVTimerCallback)(void* context, int32_t id, DWORD tick);

// A timer. Owned by the CTimer that created it; handed out as a handle. The first six fields are
// the timer's settings (read them only on the thread that sets them, or under the list's lock);
// the rest is the list's bookkeeping.
struct ZVTimerRecord {
    void* context;
    int32_t id;
    DWORD due;         // tick at which the next firing is due
    int32_t interval;  // ms between firings
    int32_t repeat;    // -1 for ever, 0 stopped, n > 0 n more firings
    ZVTimerCallback callback;

    // Bumped by every start and stop: firings of an earlier arming that have not yet been called
    // are dropped.
    std::atomic<uint32_t> generation;
    // Callbacks of this record running now, on any thread.
    std::atomic<int32_t> running;
    // One for the list, one for each firing not yet called; the last to let go frees the record.
    std::atomic<int32_t> refs;
    std::atomic<bool> deleted;
    // Lives inside its CTimer (the list's first record) instead of on the heap: never freed alone.
    bool embedded;
};

// One firing taken in a pass, called after the list's lock is released.
struct ZVTimerFiring {
    ZVTimerRecord* timer;
    void* context;
    int32_t id;
    ZVTimerCallback callback;
    uint32_t generation;
};

// The firings of one pass. Private to the pass, since a list may be processed by several threads
// at once. Holds a few without allocating.
class CZVFiredTimers {
public:
    // false when the firing could not be kept (memory short): it is not queued.
    bool Add(const ZVTimerFiring& f);
    int32_t Count() const { return m_count; }
    ZVTimerFiring& At(int32_t i) { return i < kInline ? m_inline[i] : m_more[(size_t)(i - kInline)]; }

private:
    static constexpr int32_t kInline = 16;
    ZVTimerFiring m_inline[kInline];
    std::vector<ZVTimerFiring> m_more;
    int32_t m_count = 0;
};

class CTimer {
public:
    // A record that is behind by more periods than this fires this many times in one pass and
    // skips the rest, so that a long stall (or a jump of the clock) does not flood the callbacks.
    static constexpr int32_t kMaxCatchUp = 1000;

    CTimer();
    // Frees every record. Nothing may process the list any more (owners stop their threads first).
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // A new stopped timer at the end of the list; null when memory is short.
    ZVTimerRecord* CreateTimer(void* context, int32_t id, ZVTimerCallback callback);
    // Arms the timer: first firing interval ms from now, then every interval ms, repeat times (-1
    // for ever). Refused (false, logged) for a timer not in the list, a negative interval, repeat
    // below -1, or an endless timer with an interval below 1 ms.
    bool StartTimer(ZVTimerRecord* timer, int32_t interval, int32_t repeat);
    // Disarms the timer (it stays in the list). Firings taken but not yet called are dropped.
    bool StopTimer(ZVTimerRecord* timer);
    bool SetCallback(ZVTimerRecord* timer, ZVTimerCallback callback, void* context);
    // Removes and frees the timer. A callback of it running on another thread is waited for, so
    // that its context may be freed once this returns; from inside its own callback it returns at
    // once (the record is freed when the callback returns). false for a timer not in this list.
    bool DeleteTimer(ZVTimerRecord* timer);
    // One pass: fires the due records (each once for every period that fell due, in list order),
    // then calls their callbacks outside the lock with the pass's tick.
    void ProcessTimers();
    // Takes one firing of a due record into the pass. Runs under the list's lock: it must not call
    // the timer operations.
    virtual void OnTimerExpired(ZVTimerRecord* timer, DWORD tick, CZVFiredTimers& fired);

    int32_t GetTimerCount();
    // Whether a timer of the list is armed, read without the list's lock: a thread that finds
    // none skips the list. A timer started after the read rings the list's waker.
    bool HasArmedTimers() const { return m_armed.load(std::memory_order_acquire) != 0; }
    // Milliseconds from now until the earliest armed timer falls due (0 when one is due already);
    // false when none is armed.
    bool MsUntilNextDue(DWORD* ms);
    DWORD GetLastTick() const { return m_lastTick.load(); }
    // One line per timer: id, state, interval, repeat and ms to the next firing.
    void Describe(ZVAPI::CString& out);
    // The line of the thread that waits for this list's next due time: a started timer rings it, so
    // that a timer due before the thread's planned wake-up is not delayed to it. Null: none.
    void SetWaker(ZVWaker* waker) { m_waker.store(waker, std::memory_order_release); }

private:
    bool InList(const ZVTimerRecord* timer);
    // Counts a record's change of repeat into m_armed. Under m_mutex.
    void NoteArmed(int32_t repeatBefore, int32_t repeatAfter);

    // Frees a record whose last reference went.
    static void Release(ZVTimerRecord* timer);

    // What a pass touches comes first, together: a media clock's pass runs between system calls,
    // after each of which every memory page touched again costs a page walk.
    std::mutex m_mutex;
    CPtArray m_timers;  // no lock of its own: m_mutex guards it and every record in it
    // Records of the list with repeat != 0; written under m_mutex.
    std::atomic<int32_t> m_armed{0};
    std::atomic<DWORD> m_lastTick;
    std::atomic<ZVWaker*> m_waker{nullptr};
    // The first record created (a clock's tick timer) lives here, beside the list it is fired
    // from, rather than on a page of the heap of its own; used once.
    bool m_embeddedUsed = false;
    ZVTimerRecord m_embedded{};
    std::condition_variable m_callbackDone;
};

// Longest wait of a timer list's thread with no timer armed (a started timer rings it sooner).
constexpr DWORD ZV_TIMER_IDLE_WAIT_MS = (DWORD)ZVAPI::ZV_IDLE_WAIT_MS;

// Waits on line until the earliest armed timer of list falls due (an absolute deadline just past
// its millisecond) or, with none armed, at most ZV_TIMER_IDLE_WAIT_MS; returns at once when one is
// due already. A wake-up later than the due time by more than 1 ms is noted in late. The caller
// clears the line before it processes the list, so that a timer started since is not missed.
void ZVWaitForDueTimer(CTimer& list, ZVWaker& line, ZVAPI::CZVLateness& late);

// The process-wide timer thread. Its pass processes the list and waits for the next due timer.
class CTimerThread : public ZVAPI::CBaseThread, public CTimer {
public:
    // registerAsGlobal: becomes the thread of the ZVTimer* functions unless one is registered.
    explicit CTimerThread(bool registerAsGlobal = false);
    ~CTimerThread() override;
    void OnStart() override;
    bool RunOnce() override;

private:
    ZVAPI::CZVLateness m_late{"the timer thread"};
};

// A thread with its own timer list; its pass processes the list and waits for the next due
// timer. Subclasses replace the pass.
class CZVBaseThread : public ZVAPI::CBaseThread, public CTimer {
public:
    CZVBaseThread();
    ~CZVBaseThread() override;
    void OnStart() override;
    bool RunOnce() override;

private:
    ZVAPI::CZVLateness m_late{"a timer list thread"};
};

// Sleeps to just past the next whole millisecond of the monotonic clock (an absolute deadline), so
// that a 1 ms pass neither drifts nor wakes just before the tick count turns.
void ZVSleepToNextMillisecond();
// Sleeps to just past the whole millisecond ms from the current one (an absolute deadline); ms 0
// sleeps to the next one.
void ZVSleepToMillisecondAhead(DWORD ms);

// The registered global timer thread (built with the module's globals on first use); null when
// none exists.
CTimerThread* ZVGetTimerThread();

// Timers of the global timer thread; each does nothing and gives null, 0 or false without one.
ZVTimerRecord* ZVTimerCreate(int32_t id, ZVTimerCallback callback, void* context);
int ZVTimerStart(ZVTimerRecord* timer, int32_t interval, int32_t repeat);
int ZVTimerStop(ZVTimerRecord* timer);
int ZVTimerDelete(ZVTimerRecord* timer);
bool ZVTimerSetCallback(ZVTimerRecord* timer, ZVTimerCallback callback, void* context);
// Starts the global thread and raises it to time-critical priority (best effort).
bool ZVTimerThreadStart();
// Stops it (1 s); its timers stay and fire again after a new start.
bool ZVTimerThreadStop();
