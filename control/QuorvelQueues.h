// The control's two hand-overs: configuration pairs the host gives until the panel applies them
// at the next start, and engine events carried from the command client thread to the host's
// thread, where the control's timer fires them. Both hold fixed-size records in a TCQueue with a
// mutex and no semaphore, capped in records so that a host whose loop stalls does not let them
// grow toward the ring's byte limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "TCQueue.h"

// One configuration pair; both texts zero-filled before the copy, so always terminated.
struct CFG_Cmd {
    char key[128];
    char value[2048];
};

// One control event: the type (QUORVEL_EVT_*), the channel (the account for registration status,
// the phone status for phone ready, 0 for the message summary) and up to six texts.
struct ZVEvent_Cmd {
    int type;
    int channel;
    char s1[256];
    char s2[256];
    char s3[256];
    char s4[256];
    char s5[256];
    char s6[256];
};

enum QuorvelEventType : int {
    QUORVEL_EVT_CONNECTED = 1,
    QUORVEL_EVT_OFFERED = 2,
    QUORVEL_EVT_DIALING = 3,
    QUORVEL_EVT_IDLE = 4,
    QUORVEL_EVT_RINGING = 5,
    QUORVEL_EVT_REGSTATUS = 6,
    QUORVEL_EVT_HOLDING = 7,
    QUORVEL_EVT_TRANSFERING = 8,
    QUORVEL_EVT_PHONEREADY = 9,
    QUORVEL_EVT_MSGSUMMARY = 10,
    QUORVEL_EVT_SESSIONPROGRESS = 11,
};

// Copies at most size - 1 bytes of text (length bytes; null text is empty) into dest, which is
// zero-filled first. A text cut short is cut before a UTF-8 sequence rather than inside one, so
// that the window that shows it does not drop it as broken. Returns the bytes copied.
size_t QuorvelCopyText(char* dest, size_t size, const char* text, size_t length);
size_t QuorvelCopyText(char* dest, size_t size, const char* text);

// The decimal number that text starts with (blanks and a sign allowed, trailing text ignored);
// 0 for a text that starts with no number or whose number does not fit an int.
int QuorvelParseInt(const char* text);

// A TCQueue of records that refuses a push once `limit` records wait. Refused records are
// counted and reported in the log at most once a second, under the queue's name.
template <class T>
class CQuorvelQueue {
public:
    CQuorvelQueue(const char* name, int32_t capacity, int32_t limit)
        : m_queue(capacity, false, true), m_name(name), m_limit(limit)
    {
    }

    bool Push(const T& record)
    {
        m_queue.Lock();
        bool ok = m_queue.GetCount() < m_limit && m_queue.Push(&record);
        if (!ok)
            NoteDropped();
        m_queue.Unlock();
        return ok;
    }
    bool Pop(T* record) { return m_queue.Pop(record); }
    void Clear() { m_queue.Clear(); }
    int32_t Count()
    {
        m_queue.Lock();
        int32_t n = m_queue.GetCount();
        m_queue.Unlock();
        return n;
    }
    int32_t Capacity() const { return m_queue.GetCapacity(); }
    int32_t Limit() const { return m_limit; }
    uint64_t Dropped()
    {
        m_queue.Lock();
        uint64_t n = m_dropped;
        m_queue.Unlock();
        return n;
    }

private:
    // Under the queue's lock.
    void NoteDropped();

    TCQueue<T> m_queue;
    const char* m_name;
    int32_t m_limit;
    uint64_t m_dropped = 0;
    uint64_t m_droppedLogged = 0;
    bool m_everLogged = false;
    uint32_t m_lastLogTick = 0;
};

// Room of each queue at creation, and the most records each holds.
constexpr int32_t QUORVEL_CFG_QUEUE_CAPACITY = 120;
constexpr int32_t QUORVEL_EVENT_QUEUE_CAPACITY = 40;
constexpr int32_t QUORVEL_CFG_QUEUE_LIMIT = 1000;
constexpr int32_t QUORVEL_EVENT_QUEUE_LIMIT = 10000;

// Writes the log line of a queue that refused records.
void QuorvelLogDropped(const char* name, uint64_t dropped, uint64_t total);

template <class T>
void CQuorvelQueue<T>::NoteDropped()
{
    m_dropped++;
    uint32_t now = GetTickCount();
    if (!m_everLogged || (int32_t)(now - m_lastLogTick) >= 1000) {
        QuorvelLogDropped(m_name, m_dropped - m_droppedLogged, m_dropped);
        m_droppedLogged = m_dropped;
        m_lastLogTick = now;
        m_everLogged = true;
    }
}
