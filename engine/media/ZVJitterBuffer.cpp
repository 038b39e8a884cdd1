/*
 * Queues incoming frames in playout order and hands them out once they have waited long enough to
 * absorb jitter. Put filters recent duplicates, and PutLocked gives each frame a due tick from its
 * sequence distance to the head and inserts it by that tick. GetFrame drops what is too late, asks
 * HeadDue whether the head may go, and copies it out. Frame records move between a circular queue
 * at m_head and a free list at m_free, so a steady stream allocates little. Put, GetFrame,
 * Reconfigure and GetStatistics take m_mutex; the helpers they call rely on it being held.
 */
#include "ZVJitterBuffer.h"

#include <cstring>
#include <new>

#include "ZVLog.h"
#include "zvmediapath.h"
#include "zvtick.h"

namespace {
// b - a as a signed distance modulo 65536 (65535 to 0 is +1).
inline int SeqDistance(WORD a, WORD b) { return (int)(int16_t)(WORD)(b - a); }
}  // namespace

CZVJitterBuffer::CZVJitterBuffer() = default;

CZVJitterBuffer::~CZVJitterBuffer()
{
    while (ZV_JB_Frame* f = Unlink())
        Recycle(f);
    FreeFreeList();
}

// Four times the configured maximum, clamped to kMinHardCap..kMaxHardCap; PutLocked applies it
// even when m_wait is off and the m_maxFrames limit is not enforced.
ZV_MEDIA_PATH int CZVJitterBuffer::GetHardCap() const
{
    int cap = m_maxFrames > 0 ? m_maxFrames * 4 : kMinHardCap;
    return cap < kMinHardCap ? kMinHardCap : cap > kMaxHardCap ? kMaxHardCap : cap;
}

// Sequence 0 marks an empty slot, so zeroing the arrays makes Put match nothing.
void CZVJitterBuffer::ClearHistory()
{
    memset(m_historySeq, 0, sizeof(m_historySeq));
    memset(m_historyTimestamp, 0, sizeof(m_historyTimestamp));
}

// Takes the head off the ring, or returns null when it is empty. m_stats.queued is left alone: the
// caller must pass the frame to Deliver or Discard to keep the count equal to the ring's length.
ZV_MEDIA_PATH ZV_JB_Frame* CZVJitterBuffer::Unlink()
{
    ZV_JB_Frame* f = m_head;
    if (!f)
        return nullptr;
    if (f->next == f) {
        m_head = nullptr;
    } else {
        f->prev->next = f->next;
        f->next->prev = f->prev;
        m_head = f->next;
    }
    f->prev = f->next = nullptr;
    return f;
}

ZV_MEDIA_PATH void CZVJitterBuffer::Recycle(ZV_JB_Frame* f)
{
    f->next = m_free;
    f->prev = nullptr;
    m_free = f;
}

void CZVJitterBuffer::FreeFreeList()
{
    while (m_free) {
        ZV_JB_Frame* f = m_free;
        m_free = f->next;
        delete f;
    }
}

// Needs the queue flushed first, as Reconfigure does, so that the old call's records are on the
// free list and can be reused. A failed allocation is tolerated: a missing record or one with
// capacity 0 is made good in PutLocked.
void CZVJitterBuffer::PrepareFrames()
{
    // A call's buffer holds its delay and a few frames of jitter: records and their data made now
    // keep the media tick from allocating when a burst first takes the queue deeper. Frames too
    // big for the prepared data, and queues deeper than this, still grow as needed.
    const int count = m_minFrames + kSpareFrames < m_maxFrames ? m_minFrames + kSpareFrames : m_maxFrames;
    const int bytes = (int)(m_maxFrameBytes < kPreparedBytes ? m_maxFrameBytes : kPreparedBytes);
    // Free frames of the last configuration (a channel's previous call) serve again when their
    // data is big enough; the others, and any beyond the count, go.
    ZV_JB_Frame* kept = nullptr;
    int keptCount = 0;
    while (ZV_JB_Frame* f = m_free) {
        m_free = f->next;
        if (keptCount < count && f->capacity >= bytes) {
            f->next = kept;
            kept = f;
            keptCount++;
        } else {
            delete f;
        }
    }
    m_free = kept;
    for (int i = keptCount; i < count; i++) {
        ZV_JB_Frame* f = new (std::nothrow) ZV_JB_Frame();
        if (!f)
            return;
        f->data = bytes > 0 ? new (std::nothrow) BYTE[(size_t)bytes] : nullptr;
        f->capacity = f->data ? bytes : 0;
        Recycle(f);
    }
}

// Keeps the ring sorted by due, with m_head the earliest and m_head->prev the latest. Equal due
// ticks keep their order of arrival, since only a strictly earlier frame goes ahead of the head.
ZV_MEDIA_PATH void CZVJitterBuffer::Insert(ZV_JB_Frame* f)
{
    if (!m_head) {
        f->prev = f->next = f;
        m_head = f;
        return;
    }
    if (ZVTickDiff(f->due, m_head->due) < 0) {
        ZV_JB_Frame* tail = m_head->prev;
        f->next = m_head;
        f->prev = tail;
        tail->next = f;
        m_head->prev = f;
        m_head = f;
        return;
    }
    // After every frame due no later than this one; most frames come in order, so from the tail.
    ZV_JB_Frame* after = m_head->prev;
    // The walk ends at the head at the latest, because the head is already known to be due no
    // later than f.
    while (after != m_head && ZVTickDiff(after->due, f->due) > 0)
        after = after->prev;
    f->prev = after;
    f->next = after->next;
    after->next->prev = f;
    after->next = f;
}

// Expects a frame already unlinked. m_lastDelivered does not move, so the sequence number still
// counts as not delivered.
void CZVJitterBuffer::Discard(ZV_JB_Frame* f, const char* why)
{
    CZVLogInterface::Log(1, "A frame is discarded because %s! Seq:%d, TimeStamp:%d, Length:%d", why, (int)f->seq,
                         (int)f->timestamp, f->length);
    m_stats.discarded++;
    m_stats.queued--;
    Recycle(f);
}

// A frame expires m_maxFrames frame times after its due tick: with 10 frames of 20 ms, one due at
// 1000 is still kept at 1200 and dropped at 1201.
ZV_MEDIA_PATH void CZVJitterBuffer::DropLate(DWORD now)
{
    const DWORD window = (DWORD)m_maxFrames * m_frameTime;
    while (m_head && ZVTickDiff(now, m_head->due + window) > 0)
        Discard(Unlink(), "it is too late");
}

// Both sequence marks move here, but they serve different checks. m_lastOut changes only on
// delivery and lets PutLocked refuse frames that come too late; m_lastDelivered is also rebased
// when the queue restarts and tells HeadDue and Take which number comes next.
ZV_MEDIA_PATH void CZVJitterBuffer::Deliver(ZV_JB_Frame* f)
{
    m_stats.queued--;
    m_stats.delivered++;
    m_lastDelivered = f->seq;
    m_lastOut = f->seq;
    m_haveOut = true;
}

// With m_minFrames 2, m_maxFrames 10 and 20 ms frames, an in-order head goes after 40 ms. With
// m_wait set, a head that follows a gap is held until 170 ms (20 + 170 reaches 200 - 10), which
// leaves time to deliver it before DropLate expires it after 200 ms. force skips the minimum wait
// but not the hold for a gap.
ZV_MEDIA_PATH bool CZVJitterBuffer::HeadDue(DWORD now, bool force) const
{
    if (!m_head)
        return false;
    const int32_t waited = ZVTickDiff(now, m_head->due);
    const int64_t ft = m_frameTime;
    if (force || (int64_t)waited >= (int64_t)m_minFrames * ft) {
        // Hold an out-of-order head back while the missing frame may still come.
        return !(m_wait && m_head->seq != (WORD)(m_lastDelivered + 1) &&
                 ft + waited < (int64_t)m_maxFrames * ft - ft / 2);
    }
    // A head that has not waited long enough still goes when the queue is deep, which works off a
    // burst: with limits 2 and 10, from 6 queued frames on.
    return (int)m_stats.queued >= (m_maxFrames + m_minFrames) / 2;
}

ZV_MEDIA_PATH ZV_JB_Frame* CZVJitterBuffer::Take(DWORD now, bool force)
{
    DropLate(now);
    if (!HeadDue(now, force))
        return nullptr;
    const WORD expected = (WORD)(m_lastDelivered + 1);
    const bool waitedEnough =
        force || (int64_t)ZVTickDiff(now, m_head->due) >= (int64_t)m_minFrames * (int64_t)m_frameTime;
    if (waitedEnough && m_wait && m_head->seq != expected) {
        // Expected 101 and head 104 give a gap of 3: frames 101 to 103 are counted as missing.
        const int gap = SeqDistance(expected, m_head->seq);
        if (gap > 0)
            m_stats.missing += (DWORD)gap;
        else
            CZVLogInterface::Log(1, "***Counting missing frames error! Impossible!");
    }
    ZV_JB_Frame* f = Unlink();
    Deliver(f);
    return f;
}

// Samples the queue depth at each get; queueSum / gets is the average delay in frames that
// Reconfigure logs.
ZV_MEDIA_PATH void CZVJitterBuffer::CountGet()
{
    m_stats.queueSum += m_stats.queued;
    m_stats.gets++;
}

// Empties the queue without handing data to a caller; the frames count as delivered and move
// m_lastOut.
void CZVJitterBuffer::TakeAll()
{
    while (ZV_JB_Frame* f = Unlink()) {
        Deliver(f);
        Recycle(f);
    }
}

// Returns length once the frame has been queued, 0 when it is refused. The caller holds m_mutex.
ZV_MEDIA_PATH int CZVJitterBuffer::PutLocked(WORD seq, DWORD timestamp, const void* data, int length, DWORD now)
{
    if (!data || length <= 0 || (DWORD)length > m_maxFrameBytes) {
        CZVLogInterface::Log(1, "Failed to put a frame(%d bytes) into a jitbuf which is limited on max %d bytes!", length,
                             (int)m_maxFrameBytes);
        return 0;
    }
    // A frame behind one already handed out can no longer be played in order.
    if (m_haveOut) {
        const int d = SeqDistance(m_lastOut, seq);
        // A frame further back than kJumpLimit is not taken as late but as a sender that restarted
        // its numbering, and goes on to the jump test below.
        if (d <= 0 && d >= -kJumpLimit) {
            CZVLogInterface::Log(1, "A frame is discarded because it is older than the last delivered one! Seq:%d, TimeStamp:%d, Length:%d",
                                 (int)seq, (int)timestamp, length);
            m_stats.received++;
            m_stats.discarded++;
            return 0;
        }
    }
    DWORD due = now;
    if (m_head) {
        const int d = SeqDistance(m_head->seq, seq);
        if (d <= kJumpLimit && d >= -kJumpLimit) {
            // Due follows the sequence number, not the arrival, which removes the jitter: with the
            // head 100 due at 1000 and 20 ms frames, frame 103 is due at 1060 whenever it arrives.
            due = m_head->due + (DWORD)((int64_t)d * (int64_t)m_frameTime);
        } else {
            // The numbering jumped, so the old frames cannot be ordered against the new one; the
            // queue restarts with this frame due now.
            TakeAll();
            ClearHistory();
        }
    }
    ZV_JB_Frame* f = m_free;
    if (f) {
        m_free = f->next;
    } else {
        f = new (std::nothrow) ZV_JB_Frame();
        if (!f) {
            CZVLogInterface::Log(1, "cannot allocate frame");
            return 0;
        }
    }
    if (f->capacity < length) {
        // The new block is obtained before the old one is freed, so on failure the record returns
        // to the free list with its data and capacity still matching.
        BYTE* buffer = new (std::nothrow) BYTE[(size_t)length];
        if (!buffer) {
            Recycle(f);
            CZVLogInterface::Log(1, "cannot allocate frame");
            return 0;
        }
        delete[] f->data;
        f->data = buffer;
        f->capacity = length;
    }
    memcpy(f->data, data, (size_t)length);
    f->length = length;
    f->seq = seq;
    f->timestamp = timestamp;
    f->arrival = now;
    f->due = due;
    const bool wasEmpty = m_head == nullptr;
    Insert(f);
    // The first frame in an empty queue becomes the expected one, so a gap that spans an empty
    // queue is neither waited for nor counted as missing.
    if (wasEmpty)
        m_lastDelivered = (WORD)(seq - 1);
    m_stats.received++;
    m_stats.queued++;

    // Whatever the settings, a buffer nobody reads from stays bounded: the oldest go.
    const int cap = GetHardCap();
    while ((int)m_stats.queued > cap && m_head)
        Discard(Unlink(), "the queue reached its hard limit");
    if (!m_wait)
        return length;

    DropLate(now);
    if ((int)m_stats.queued > m_maxFrames) {
        // Overflow drops m_maxFrames frames from the head at once: with a limit of 10, the
        // eleventh frame leaves a single one queued.
        for (int i = 0; i < m_maxFrames && m_head; i++)
            Discard(Unlink(), "the length of queue reached max number of delay packets");
        if (m_head) {
            // What remains is rescheduled one frame time apart, with the head already past its
            // minimum wait: with m_minFrames 2 and 20 ms it becomes due at now - 60 and can go at
            // the next get.
            DWORD next = now - (DWORD)(m_minFrames + 1) * m_frameTime;
            ZV_JB_Frame* g = m_head;
            do {
                g->due = next;
                next += m_frameTime;
                g = g->next;
            } while (g != m_head);
            // Without this the discarded numbers would look like a gap and HeadDue would hold the
            // new head back.
            m_lastDelivered = (WORD)(m_head->seq - 1);
        }
    }
    return length;
}

// Returns 0 for a repeat of one of the last kHistory frames, matched by sequence and timestamp
// together, without touching the statistics. The result of PutLocked does not matter to the
// history: a refused frame is remembered too.
ZV_MEDIA_PATH int CZVJitterBuffer::Put(WORD seq, DWORD timestamp, const void* data, int length, DWORD now)
{
    ZVAPI::CMutexLock lock(m_mutex);
    for (int i = 0; i < kHistory; i++)
        if (m_historySeq[i] != 0 && m_historySeq[i] == seq && m_historyTimestamp[i] == timestamp)
            return 0;
    const int result = PutLocked(seq, timestamp, data, length, now);
    memmove(&m_historySeq[1], &m_historySeq[0], sizeof(m_historySeq[0]) * (kHistory - 1));
    memmove(&m_historyTimestamp[1], &m_historyTimestamp[0], sizeof(m_historyTimestamp[0]) * (kHistory - 1));
    m_historySeq[0] = seq;
    m_historyTimestamp[0] = timestamp;
    return result;
}

int CZVJitterBuffer::PutFrame(WORD seq, DWORD timestamp, const void* data, int length)
{
    return Put(seq, timestamp, data, length, GetTickCount());
}

ZV_MEDIA_PATH int CZVJitterBuffer::GetFrame(WORD* seq, DWORD* timestamp, void* data, int capacity, bool force, DWORD now)
{
    return GetFrame(seq, timestamp, data, capacity, force, now, nullptr);
}

// Returns the bytes copied, 0 when no frame may go yet, or -1 when the buffer could not hold the
// largest configured frame. At most kMaxFramesPerPass frames go out for the same now, so one tick
// cannot drain the queue without limit.
ZV_MEDIA_PATH int CZVJitterBuffer::GetFrame(WORD* seq, DWORD* timestamp, void* data, int capacity, bool force, DWORD now,
                              bool* more)
{
    if (more)
        *more = false;
    ZVAPI::CMutexLock lock(m_mutex);
    if (!data || capacity < 0 || (DWORD)capacity < m_maxFrameBytes)
        return -1;
    if (now != m_passTick) {
        m_passTick = now;
        m_passCount = 0;
    }
    int result = 0;
    if (m_passCount < kMaxFramesPerPass) {
        if (ZV_JB_Frame* f = Take(now, force)) {
            Recycle(f);
            // The record is on the free list already; its data stays until the next put.
            const int n = f->length <= capacity ? f->length : capacity;
            memcpy(data, f->data, (size_t)n);
            if (seq)
                *seq = f->seq;
            if (timestamp)
                *timestamp = f->timestamp;
            result = n;
            m_passCount++;
        }
    }
    CountGet();
    if (more && result > 0) {
        // The caller's next get at this tick: left to it when it finds a frame, done here when
        // it would find none.
        if (m_passCount < kMaxFramesPerPass) {
            // Late frames go first, as in Take, so that the answer matches what the next get at
            // this tick would find.
            DropLate(now);
            *more = HeadDue(now, force);
        }
        if (!*more)
            CountGet();
    }
    return result;
}

// Starts a new configuration with an empty queue and fresh statistics, then logs the totals of the
// old one after the lock is released, so puts and gets do not wait for the log.
void CZVJitterBuffer::Reconfigure(int minFrames, int maxFrames, DWORD maxFrameBytes, DWORD frameTime, bool wait)
{
    if (minFrames < 0)
        minFrames = 0;
    if (maxFrames < 1)
        maxFrames = 1;
    if (frameTime < 1)
        frameTime = 1;
    ZV_JB_Statistics past;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        // Copied before TakeAll, which would otherwise count the flushed frames as delivered in
        // the log line.
        past = m_stats;
        TakeAll();
        m_minFrames = minFrames;
        m_maxFrames = maxFrames;
        m_maxFrameBytes = maxFrameBytes;
        m_frameTime = frameTime;
        m_wait = wait;
        PrepareFrames();
        m_lastDelivered = 0;
        m_lastOut = 0;
        // With this false PutLocked ignores m_lastOut, so the new stream may start at any sequence
        // number.
        m_haveOut = false;
        m_stats = ZV_JB_Statistics();
        ClearHistory();
        m_passCount = 0;
    }
    if (past.received != 0 && past.delivered != 0) {
        const float received = (float)past.received;
        CZVLogInterface::Log(3, "JB Statistic: Delivered %5.2f, Late %5.2f, Missing %5.2f, Delay %5.2f",
                             (double)((float)past.delivered / received * 100.0f),
                             (double)((float)past.discarded / received * 100.0f),
                             (double)((float)past.missing / received * 100.0f),
                             (double)(past.gets ? (float)past.queueSum / (float)past.gets : 0.0f));
    }
}

ZV_JB_Statistics CZVJitterBuffer::GetStatistics()
{
    ZVAPI::CMutexLock lock(m_mutex);
    return m_stats;
}

CZVJitterBuffer* ZV_JB_Create() { return new (std::nothrow) CZVJitterBuffer(); }

void ZV_JB_Destroy(CZVJitterBuffer* jb) { delete jb; }

int ZV_JB_Put(CZVJitterBuffer* jb, WORD seq, DWORD timestamp, const void* data, int length)
{
    return jb ? jb->Put(seq, timestamp, data, length, GetTickCount()) : 0;
}

// A null buffer object gives 0, the same as no frame being ready.
int ZV_JB_GetFrame(CZVJitterBuffer* jb, WORD* seq, DWORD* timestamp, void* data, int capacity, int force)
{
    return jb ? jb->GetFrame(seq, timestamp, data, capacity, force != 0, GetTickCount()) : 0;
}

int ZV_JB_Reconfigure(CZVJitterBuffer* jb, int minFrames, int maxFrames, DWORD maxFrameBytes, DWORD frameTime, int wait)
{
    if (!jb)
        return 0;
    jb->Reconfigure(minFrames, maxFrames, maxFrameBytes, frameTime, wait != 0);
    return 1;
}
