// The receive jitter buffer of a call. Received payloads go in with their RTP sequence number and
// timestamp; the call's media tick takes them out when due. Frames are kept in order of a due
// time derived from their sequence numbers and arrival; duplicates, frames older than the last
// one delivered and frames too late to matter are dropped; in wait mode an out-of-order head is
// held back while the missing frame may still come. Times are 32-bit millisecond ticks, compared
// only as signed differences.
#pragma once
#include <cstdint>

#include "ZVMutex.h"
#include "zvtypes.h"

struct ZV_JB_Frame {
    virtual ~ZV_JB_Frame() { delete[] data; }
    WORD seq = 0;
    DWORD timestamp = 0;
    BYTE* data = nullptr;
    int length = 0;
    int capacity = 0;
    DWORD arrival = 0;
    DWORD due = 0;
    ZV_JB_Frame* prev = nullptr;
    ZV_JB_Frame* next = nullptr;
};

struct ZV_JB_Statistics {
    DWORD received = 0;
    DWORD delivered = 0;
    DWORD discarded = 0;  // late, older than delivered, or overflow
    DWORD missing = 0;
    DWORD queued = 0;
    DWORD queueSum = 0;
    DWORD gets = 0;
};

class CZVJitterBuffer {
public:
    static constexpr int kHistory = 25;
    // Sequence distances beyond this restart the buffer (the sender jumped).
    static constexpr int kJumpLimit = 100;
    // Gets at one tick deliver at most this many frames, so that a burst reaches the decoder spread
    // over several ticks.
    static constexpr int kMaxFramesPerPass = 5;
    static constexpr int kMinHardCap = 16;
    static constexpr int kMaxHardCap = 1000;
    static constexpr int kSpareFrames = 6;
    static constexpr DWORD kPreparedBytes = 2048;

    CZVJitterBuffer();
    virtual ~CZVJitterBuffer();
    CZVJitterBuffer(const CZVJitterBuffer&) = delete;
    CZVJitterBuffer& operator=(const CZVJitterBuffer&) = delete;

    // length when queued; 0 for a duplicate or a refused frame. now: the arrival tick.
    int Put(WORD seq, DWORD timestamp, const void* data, int length, DWORD now);
    // The same, arriving now.
    int PutFrame(WORD seq, DWORD timestamp, const void* data, int length);
    // The next frame due at now into data: its length, 0 when none is due, -1 when capacity is
    // below the max frame bytes (nothing else happens then).
    int GetFrame(WORD* seq, DWORD* timestamp, void* data, int capacity, bool force, DWORD now);
    // The same for a caller that gets frames until none is due at now: after a frame, *more says
    // whether another is due. When none is, the get that would have found nothing is done and
    // counted here, under the same lock, and the caller stops.
    int GetFrame(WORD* seq, DWORD* timestamp, void* data, int capacity, bool force, DWORD now, bool* more);
    // Logs the past period's statistics, empties the buffer and applies the settings.
    void Reconfigure(int minFrames, int maxFrames, DWORD maxFrameBytes, DWORD frameTime, bool wait);

    ZV_JB_Statistics GetStatistics();
    // Most frames held at once, whatever the settings: older ones are dropped beyond it.
    int GetHardCap() const;
    int GetMinFrames() const { return m_minFrames; }
    int GetMaxFrames() const { return m_maxFrames; }
    DWORD GetMaxFrameBytes() const { return m_maxFrameBytes; }
    DWORD GetFrameTime() const { return m_frameTime; }
    bool GetWait() const { return m_wait; }

private:
    // All below run under m_mutex.
    int PutLocked(WORD seq, DWORD timestamp, const void* data, int length, DWORD now);
    void Insert(ZV_JB_Frame* f);
    ZV_JB_Frame* Unlink();  // the head, out of the queue
    void Recycle(ZV_JB_Frame* f);
    void Discard(ZV_JB_Frame* f, const char* why);
    void DropLate(DWORD now);
    // The frame to deliver at now (out of the queue, not yet recycled), or null.
    ZV_JB_Frame* Take(DWORD now, bool force);
    // Whether Take would deliver the head now (late frames already dropped).
    bool HeadDue(DWORD now, bool force) const;
    // A get that found nothing, for the delay statistics.
    void CountGet();
    void Deliver(ZV_JB_Frame* f);
    void TakeAll();
    void FreeFreeList();
    // Fills the free list for the settings: the delay and kSpareFrames records, with data.
    void PrepareFrames();
    void ClearHistory();

    int m_maxFrames = 25;
    int m_minFrames = 5;
    DWORD m_maxFrameBytes = 320;
    DWORD m_frameTime = 20;
    bool m_wait = false;
    ZVAPI::CMutex m_mutex;
    ZV_JB_Frame* m_head = nullptr;
    ZV_JB_Frame* m_free = nullptr;
    WORD m_lastDelivered = 0;
    // The sequence number of the last frame really handed out, once there is one.
    WORD m_lastOut = 0;
    bool m_haveOut = false;
    ZV_JB_Statistics m_stats;
    WORD m_historySeq[kHistory] = {};
    DWORD m_historyTimestamp[kHistory] = {};
    DWORD m_passTick = 0;
    int m_passCount = 0;
};

// C-style front; each does nothing and gives 0 for a null buffer. The put and get take the
// current tick count as now.
CZVJitterBuffer* ZV_JB_Create();
void ZV_JB_Destroy(CZVJitterBuffer* jb);
int ZV_JB_Put(CZVJitterBuffer* jb, WORD seq, DWORD timestamp, const void* data, int length);
int ZV_JB_GetFrame(CZVJitterBuffer* jb, WORD* seq, DWORD* timestamp, void* data, int capacity, int force);
int ZV_JB_Reconfigure(CZVJitterBuffer* jb, int minFrames, int maxFrames, DWORD maxFrameBytes, DWORD frameTime, int wait);
