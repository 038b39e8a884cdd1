// Growable byte ring: producers append bytes, a consumer takes whole frames out. The capacity
// doubles when a write needs more room, keeping the queued bytes in order. A ring made with a
// mutex takes it for each write, read and reset; a ring without one relies on its owner's lock.
// The ring's first buffer and its mutex are part of the object: a ring that is emptied starts
// again at the front of its buffer, so a frame written and read once a tick touches the same
// memory page as the ring's own fields, which matters where every page touched after a system
// call costs a page walk.
#pragma once
#include <atomic>
#include <cstdint>

#include "ZVMutex.h"
#include "zvtypes.h"

class ZV_RTMB_Manager {
public:
    static constexpr uint32_t kInitialCapacity = 16000;
    // A ring never grows past this: a write that would need more is refused whole.
    static constexpr uint32_t kMaxCapacity = 64u * 1024u * 1024u;

    explicit ZV_RTMB_Manager(bool withMutex);
    virtual ~ZV_RTMB_Manager();
    ZV_RTMB_Manager(const ZV_RTMB_Manager&) = delete;
    ZV_RTMB_Manager& operator=(const ZV_RTMB_Manager&) = delete;

    // Bytes written: n, or 0 for null data, n = 0, or room that could not be had.
    uint32_t Write(const void* data, uint32_t n);
    // Exactly n bytes or nothing: n, or 0 when fewer are queued.
    uint32_t Read(void* out, uint32_t n);
    // Drops n queued bytes (all when fewer are queued); the bytes dropped.
    uint32_t Skip(uint32_t n);
    void Reset();
    // Read without the lock: a snapshot for the owner's decisions.
    uint32_t GetDataLen() const { return m_queued.load(std::memory_order_relaxed); }
    uint32_t GetCapacity() const { return m_capacity; }

private:
    // Makes room for n more bytes; false when the ring cannot hold them.
    bool Reserve(uint32_t n);
    uint32_t ReadUnlocked(void* out, uint32_t n);

    BYTE* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    std::atomic<uint32_t> m_queued{0};
    uint32_t m_read = 0;
    uint32_t m_write = 0;
    // m_ownMutex for a ring made with a mutex, null without one.
    ZVAPI::CMutex* m_mutex = nullptr;
    ZVAPI::CMutex m_ownMutex;
    // The buffer until the ring first grows.
    BYTE m_initial[kInitialCapacity];
};

// C-style front; each does nothing and gives 0 (or null) for a null ring.
ZV_RTMB_Manager* ZV_RTMB_Create(bool withMutex);
int ZV_RTMB_Write(ZV_RTMB_Manager* ring, const void* data, int n);
int ZV_RTMB_Read(ZV_RTMB_Manager* ring, void* out, int n);
int ZV_RTMB_Reset(ZV_RTMB_Manager* ring);
int ZV_RTMB_GetDataLen(ZV_RTMB_Manager* ring);
