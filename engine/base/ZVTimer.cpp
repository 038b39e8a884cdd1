/*
 * Keeps lists of timers and calls their callbacks from whichever thread runs ProcessTimers. A pass
 * collects the due firings under m_mutex and calls them after releasing it, so a callback may
 * itself start, stop or delete timers. Between the two halves a record's generation cancels
 * outdated firings, its reference count keeps its memory, and its running and deleted fields let
 * DeleteTimer wait for callbacks on other threads. CTimerThread and CZVBaseThread repeat such
 * passes and sleep on their wake-up line until the next due time; StartTimer rings that line. The
 * functions at the end forward to one process-wide timer thread.
 */
#include "ZVTimer.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "ZVDueWait.h"
#include "ZVGlobals.h"
#include "ZVLog.h"
#include "zvmediapath.h"
#include "zvtick.h"

namespace {

std::atomic<CTimerThread*> g_timerThread{nullptr};

// Callbacks running on this thread, innermost first: a callback that deletes its own timer must
// not wait for itself.
struct RunningCallback {
    const ZVTimerRecord* timer;
    RunningCallback* outer;
};
// The nodes are locals of ProcessTimers, each unlinked before its scope ends.
thread_local RunningCallback* t_running = nullptr;

int32_t RunningOnThisThread(const ZVTimerRecord* timer)
{
    // The count can exceed one when a callback runs a pass itself and the same timer fires inside
    // it.
    int32_t n = 0;
    for (RunningCallback* r = t_running; r; r = r->outer)
        n += r->timer == timer ? 1 : 0;
    return n;
}

// Past the millisecond boundary, so that the tick count has turned when the pass reads it.
constexpr uint64_t kBoundarySlackUs = 20;

}  // namespace

// --- CZVFiredTimers ---

ZV_MEDIA_PATH bool CZVFiredTimers::Add(const ZVTimerFiring& f)
{
    if (m_count < kInline) {
        m_inline[m_count++] = f;
        return true;
    }
    // A failed allocation loses this one firing. The count rises only after the push, so it does
    // not cover an entry that was not stored.
    try {
        m_more.push_back(f);
    } catch (...) {
        return false;
    }
    m_count++;
    return true;
}

// --- CTimer ---

ZV_MEDIA_PATH void CTimer::Release(ZVTimerRecord* timer)
{
    // fetch_sub gives the old value, so 1 means this was the last reference. The embedded record
    // is part of the CTimer and must not be deleted.
    if (timer->refs.fetch_sub(1) == 1 && !timer->embedded)
        delete timer;
}

CTimer::CTimer() : m_timers(16, false), m_lastTick(GetTickCount()) {}

CTimer::~CTimer()
{
    // Takes no lock and ignores reference counts, so no pass may be running any more. The thread
    // classes ensure this by joining in their own destructors, which run before this one.
    for (int32_t i = 0; i < m_timers.GetCount(); i++) {
        auto* timer = static_cast<ZVTimerRecord*>(m_timers.ItemAt(i));
        if (!timer->embedded)
            delete timer;
    }
    m_timers.SetCountUnlocked(0);
}

ZV_MEDIA_PATH void CTimer::NoteArmed(int32_t repeatBefore, int32_t repeatAfter)
{
    // Only a change between idle and armed counts: 0 to 5 adds one, 5 to -1 adds nothing, 3 to 0
    // takes one away. The separate load and store rely on the caller holding m_mutex.
    const int32_t delta = (repeatAfter != 0 ? 1 : 0) - (repeatBefore != 0 ? 1 : 0);
    if (delta != 0)
        m_armed.store(m_armed.load(std::memory_order_relaxed) + delta, std::memory_order_release);
}

bool CTimer::InList(const ZVTimerRecord* timer)
{
    // Needs m_mutex held. Callers look the handle up here before they touch its fields.
    int32_t index;
    return timer && m_timers.Find(timer, &index);
}

ZVTimerRecord* CTimer::CreateTimer(void* context, int32_t id, ZVTimerCallback callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first timer lives inside the object and needs no allocation. DeleteTimer leaves
    // m_embeddedUsed set, so that a record which collected firings may still refer to is not
    // handed out again.
    const bool embedded = !m_embeddedUsed;
    auto* timer = embedded ? &m_embedded : new (std::nothrow) ZVTimerRecord{};
    if (!timer)
        return nullptr;
    timer->context = context;
    timer->id = id;
    timer->callback = callback;
    timer->refs.store(1);
    timer->embedded = embedded;
    if (m_timers.Add(timer) < 0) {
        if (!embedded)
            delete timer;
        return nullptr;
    }
    // Marked only after the list took the record, so a failed Add leaves the embedded one
    // available.
    m_embeddedUsed = m_embeddedUsed || embedded;
    return timer;
}

bool CTimer::StartTimer(ZVTimerRecord* timer, int32_t interval, int32_t repeat)
{
    // Repeat -1 runs without end; with interval 0 its due tick would never move on, so that pair
    // is refused. Repeat 0 is accepted and leaves the timer idle.
    if (interval < 0 || repeat < -1 || (repeat == -1 && interval < 1)) {
        CZVLogInterface::Log(2, "CTimer::StartTimer refused: interval %d, repeat %d", (int)interval, (int)repeat);
        return false;
    }
    // Kept outside the block so that the ring below happens without the lock.
    DWORD due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!InList(timer))
            return false;
        timer->interval = interval;
        NoteArmed(timer->repeat, repeat);
        timer->repeat = repeat;
        due = GetTickCount() + (DWORD)interval;
        timer->due = due;
        // Firings of the earlier setting that were collected but not yet called now carry an old
        // generation, and ProcessTimers skips them.
        timer->generation.fetch_add(1);
    }
    // A thread already planning to wake by the due tick needs no ring.
    if (ZVWaker* w = m_waker.load(std::memory_order_acquire))
        w->WakeForDue(due);
    return true;
}

// Does not wait: a callback that has already passed its generation check may still be running when
// this returns. DeleteTimer is the call that waits.
bool CTimer::StopTimer(ZVTimerRecord* timer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!InList(timer))
        return false;
    NoteArmed(timer->repeat, 0);
    timer->repeat = 0;
    timer->generation.fetch_add(1);
    return true;
}

bool CTimer::SetCallback(ZVTimerRecord* timer, ZVTimerCallback callback, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!InList(timer))
        return false;
    // Firings already collected keep the callback and context copied into them, since the
    // generation does not change here.
    timer->callback = callback;
    timer->context = context;
    return true;
}

bool CTimer::DeleteTimer(ZVTimerRecord* timer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    int32_t index;
    if (!timer || !m_timers.Find(timer, &index))
        return false;
    // Taken out of the list first, so that no later pass can collect this timer.
    m_timers.RemoveAt(index);
    NoteArmed(timer->repeat, 0);
    timer->deleted.store(true);
    const int32_t mine = RunningOnThisThread(timer);
    // Waits until only this thread's own calls of the callback remain, which is zero unless the
    // timer is deleted from inside it. The wait releases m_mutex, so callbacks on other threads
    // can still use the list and finish.
    m_callbackDone.wait(lock, [&] { return timer->running.load() <= mine; });
    lock.unlock();
    // Gives up the list's reference; firings not yet handled hold their own, and the last one
    // frees the record.
    Release(timer);
    return true;
}

ZV_MEDIA_PATH void CTimer::OnTimerExpired(ZVTimerRecord* timer, DWORD, CZVFiredTimers& fired)
{
    if (!timer->callback)
        return;
    const ZVTimerFiring f{timer, timer->context, timer->id, timer->callback, timer->generation.load()};
    // Taken under m_mutex, so the record stays valid after the pass unlocks, even if the timer is
    // deleted before its firing is reached.
    timer->refs.fetch_add(1);
    if (!fired.Add(f))
        timer->refs.fetch_sub(1);  // the list still holds it: never the last reference
}

ZV_MEDIA_PATH void CTimer::ProcessTimers()
{
    // Its records are read only as far as they were added: the release build's clearing of
    // locals would write them all on every pass.
    [[gnu::uninitialized]] CZVFiredTimers fired;
    DWORD now;
    int32_t laggingId = 0;
    DWORD laggingMs = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int32_t count = m_timers.GetCount();
        if (count == 0)
            return;
        now = GetTickCount();
        for (int32_t i = 0; i < count; i++) {
            auto* t = static_cast<ZVTimerRecord*>(m_timers.ItemAt(i));
            const int32_t armedBefore = t->repeat;
            int32_t fires = 0;
            // Due by the signed distance, so that timers keep firing across the wrap of the count.
            while (t->repeat != 0 && ZVTickReached(now, t->due)) {
                // A timer far behind fires at most kMaxCatchUp times in one pass; the remaining
                // missed periods are skipped by arithmetic so that one late timer cannot hold up
                // the others.
                if (fires == kMaxCatchUp) {
                    const DWORD behind = now - t->due;
                    // The + 1 moves the due tick past now: interval 10 and 35 ms behind give 4
                    // periods, so the next due tick is 5 ms ahead.
                    uint64_t periods = t->interval > 0 ? (uint64_t)behind / (uint64_t)t->interval + 1 : (uint64_t)INT32_MAX;
                    // A limited timer cannot drop more firings than it has left; dropping them all
                    // ends it.
                    if (t->repeat > 0 && periods > (uint64_t)t->repeat)
                        periods = (uint64_t)t->repeat;
                    t->due += (DWORD)(periods * (uint64_t)(uint32_t)t->interval);
                    if (t->repeat > 0)
                        t->repeat -= (int32_t)periods;
                    if (t->interval <= 0)
                        t->repeat = 0;
                    laggingId = t->id;
                    laggingMs = behind;
                    dropped += periods;
                    break;
                }
                OnTimerExpired(t, now, fired);
                // Counted from the old due tick, not from now, so lateness does not add up: due at
                // 100 with interval 20 and seen at 103, the next is 120.
                t->due += (DWORD)t->interval;
                if (t->repeat > 0)
                    t->repeat--;
                fires++;
            }
            NoteArmed(armedBefore, t->repeat);
        }
    }

    // Calls follow list order, with one timer's caught-up firings in a row; they are not sorted by
    // due time across timers.
    for (int32_t i = 0; i < fired.Count(); i++) {
        ZVTimerFiring& f = fired.At(i);
        ZVTimerRecord* t = f.timer;
        // Raised before deleted is read, while DeleteTimer sets deleted before it reads running.
        // So at least one side sees the other: the callback is skipped or the deletion waits for
        // it.
        t->running.fetch_add(1);
        if (!t->deleted.load() && t->generation.load() == f.generation) {
            RunningCallback frame{t, t_running};
            t_running = &frame;
            // An exception must not leave this loop, or the running count, the reference and the
            // remaining firings would not be settled.
            try {
                f.callback(f.context, f.id, now);
            } catch (...) {
                CZVLogInterface::Log(1, "CTimer::ProcessTimers: callback of timer %d threw", (int)f.id);
            }
            t_running = frame.outer;
        }
        t->running.fetch_sub(1);
        if (t->deleted.load()) {
            // The lock keeps the notification from falling between DeleteTimer's check of running
            // and its going to sleep, where it would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_callbackDone.notify_all();
        }
        // The record may be freed here, so t must not be used afterwards.
        Release(t);
    }
    m_lastTick.store(now, std::memory_order_release);

    // One line for the whole pass: the count sums over all lagging timers, while the id and delay
    // belong to the last of them.
    if (dropped)
        CZVLogInterface::Log(2, "CTimer::ProcessTimers: timer %d was %u ms behind; %llu periods dropped", (int)laggingId,
                             (unsigned)laggingMs, (unsigned long long)dropped);
}

bool CTimer::MsUntilNextDue(DWORD* ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const DWORD now = GetTickCount();
    bool found = false;
    int32_t best = 0;
    for (int32_t i = 0; i < m_timers.GetCount(); i++) {
        auto* t = static_cast<ZVTimerRecord*>(m_timers.ItemAt(i));
        if (t->repeat == 0)
            continue;
        // The signed difference works across the wrap: due 5 with now at 0xFFFFFFFB leaves 10 ms.
        // An overdue timer comes out negative and is reported as 0.
        int32_t left = (int32_t)(t->due - now);
        if (left < 0)
            left = 0;
        if (!found || left < best)
            best = left;
        found = true;
    }
    if (found && ms)
        *ms = (DWORD)best;
    return found;
}

int32_t CTimer::GetTimerCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.GetCount();
}

void CTimer::Describe(ZVAPI::CString& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const DWORD now = GetTickCount();
    for (int32_t i = 0; i < m_timers.GetCount(); i++) {
        auto* t = static_cast<ZVTimerRecord*>(m_timers.ItemAt(i));
        out.AppendFormat(160, "timer %d %s interval %d repeat %d due in %d ms\n", (int)t->id,
                         t->repeat != 0 ? "running" : "stopped", (int)t->interval, (int)t->repeat,
                         t->repeat != 0 ? (int)ZVTickDiff(t->due, now) : 0);
    }
}

// --- threads ---

void ZVSleepToNextMillisecond() { ZVSleepToMillisecondAhead(0); }

void ZVSleepToMillisecondAhead(DWORD ms)
{
    const uint64_t now = ZVMonotonicUs();
    // With the clock at 5300 us, 0 and 1 both give 6020 and 3 gives 8020: the boundary that many
    // milliseconds ahead, plus the slack.
    const uint64_t next = (now / 1000 + 1 + (uint64_t)(ms ? ms - 1 : 0)) * 1000 + kBoundarySlackUs;
    struct timespec ts;
    ts.tv_sec = (time_t)(next / 1000000);
    ts.tv_nsec = (long)(next % 1000000) * 1000L;
    // The target is absolute, so resuming after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void ZVWaitForDueTimer(CTimer& list, ZVWaker& line, ZVAPI::CZVLateness& late)
{
    // The clock first: a due time read after it is at most a millisecond early against it, which
    // costs one more pass, never a late one.
    const uint64_t nowUs = ZVMonotonicUs();
    DWORD ms = 0;
    uint64_t deadlineUs;
    if (list.MsUntilNextDue(&ms)) {
        // Something is due already; returning lets the next pass handle it at once.
        if (ms == 0)
            return;
        deadlineUs = ZVDueDeadlineUs(nowUs, ms);
    } else {
        deadlineUs = nowUs + (uint64_t)ZV_TIMER_IDLE_WAIT_MS * 1000;
    }
    // ms is still 0 after an idle wait, which had no due time to miss, so only waits for a timer
    // are judged.
    if (!line.WaitUntilUs(deadlineUs) && ms != 0)
        late.Check(deadlineUs, ZVMonotonicUs());
}

CTimerThread::CTimerThread(bool registerAsGlobal)
{
    SetThreadName("zv-timer");
    SetWaker(&GetWaker());
    if (registerAsGlobal) {
        CTimerThread* none = nullptr;
        // Succeeds only while no thread is registered; a later object leaves the first in place.
        g_timerThread.compare_exchange_strong(none, this);
    }
}

CTimerThread::~CTimerThread()
{
    // Must come first: the thread runs this class's RunOnce and uses m_late, which go away with
    // the object.
    StopAndJoin(1000);
    CTimerThread* self = this;
    g_timerThread.compare_exchange_strong(self, nullptr);
}

void CTimerThread::OnStart()
{
    // The default 50 us of timer slack would be added to every 1 ms sleep.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool CTimerThread::RunOnce()
{
    // Cleared before the timers are looked at: a ring during the pass then stays and ends the wait
    // below, whereas clearing afterwards could lose a timer just started.
    GetWaker().Clear();
    ProcessTimers();
    if (!IsCurrentThread())
        ZVSleepToNextMillisecond();  // a pass driven by another thread keeps the 1 ms pace
    else if (!IsStopRequested())
        ZVWaitForDueTimer(*this, GetWaker(), m_late);
    return true;
}

CZVBaseThread::CZVBaseThread() { SetWaker(&GetWaker()); }

CZVBaseThread::~CZVBaseThread() { StopAndJoin(1000); }

// The slack, 1 ns here, applies to the calling thread alone, so it is set in OnStart, which
// ThreadMain runs on the new thread.
void CZVBaseThread::OnStart() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

bool CZVBaseThread::RunOnce()
{
    // Clear, process, wait must stay in this order so that a ring arriving during the pass is not
    // lost.
    GetWaker().Clear();
    ProcessTimers();
    if (!IsCurrentThread())
        ZVSleepToNextMillisecond();  // a pass driven by another thread keeps the 1 ms pace
    else if (!IsStopRequested())
        ZVWaitForDueTimer(*this, GetWaker(), m_late);
    return true;
}

// --- the global timer thread ---

CTimerThread* ZVGetTimerThread()
{
    CTimerThread* t = g_timerThread.load();
    if (t)
        return t;
    ZVModuleGlobalsInit();
    // Can still be null after the initialisation, which is why the functions below test it.
    return g_timerThread.load();
}

ZVTimerRecord* ZVTimerCreate(int32_t id, ZVTimerCallback callback, void* context)
{
    CTimerThread* t = ZVGetTimerThread();
    return t ? t->CreateTimer(context, id, callback) : nullptr;
}

int ZVTimerStart(ZVTimerRecord* timer, int32_t interval, int32_t repeat)
{
    CTimerThread* t = ZVGetTimerThread();
    return t && t->StartTimer(timer, interval, repeat) ? 1 : 0;
}

int ZVTimerStop(ZVTimerRecord* timer)
{
    CTimerThread* t = ZVGetTimerThread();
    return t && t->StopTimer(timer) ? 1 : 0;
}

int ZVTimerDelete(ZVTimerRecord* timer)
{
    CTimerThread* t = ZVGetTimerThread();
    return t && t->DeleteTimer(timer) ? 1 : 0;
}

bool ZVTimerSetCallback(ZVTimerRecord* timer, ZVTimerCallback callback, void* context)
{
    CTimerThread* t = ZVGetTimerThread();
    return t && t->SetCallback(timer, callback, context);
}

bool ZVTimerThreadStart()
{
    CTimerThread* t = ZVGetTimerThread();
    if (!t || !t->Start(true))
        return false;
    // Comes after Start because CBaseThread::SetPriority needs an existing thread. Its result is
    // ignored: a refused priority still counts as a successful start.
    t->SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL);
    return true;
}

bool ZVTimerThreadStop()
{
    CTimerThread* t = ZVGetTimerThread();
    return t && t->Stop(1000);
}
