// A span: up to 128 channels, created through the factory and numbered within the span.
#pragma once
#include <atomic>
#include "ZVThread.h"
#include "zvtypes.h"

class CZVBoard;
class CZVChannel;

class CZVSpan : public ZVAPI::CBaseThread {
public:
    static constexpr int kMaxChannels = 128;

    CZVSpan() { SetThreadName("zv-span"); }
    ~CZVSpan() override = default;

    virtual int Init();
    virtual int StartAll();
    virtual int StopAll();
    virtual int DestroyAll();
    virtual int GetBoardType();
    virtual void SetAllInService();
    virtual void SetAllOutOfService();
    // A free channel, reserved; with takeFailing false, none whose media failed lately.
    virtual CZVChannel* AllocateChannel(int directionMask, bool takeFailing = true);
    virtual CZVChannel* CreateChannel(int index);
    virtual void DestroyChannel(CZVChannel* channel);
    virtual void* CreateOwnObject() { return nullptr; }
    // How many channels Init creates; 0 in the base.
    virtual int GetChannelCountToCreate() { return 0; }

    CZVChannel* GetChannel(int i) const { return (i >= 0 && i < m_channelCount) ? m_channels[i] : nullptr; }
    int GetChannelCount() const { return m_channelCount; }
    CZVChannel* FindChannel(int callId) const;
    // Adds delta to the count of this span's calls holding ids of callId's slot (a call changing
    // its id, under its channel mutex).
    void CountCallID(int callId, int delta)
    {
        m_idSlotCalls[SlotOf(callId)].fetch_add(delta, std::memory_order_seq_cst);
    }
    CZVBoard* GetBoard() const { return m_board; }
    void SetBoard(CZVBoard* board) { m_board = board; }
    int GetIndexInBoard() const { return m_indexInBoard; }
    void SetIndexInBoard(int i) { m_indexInBoard = i; }
    int GetSpanNumber() const { return m_spanNumber; }
    void SetSpanNumber(int n) { m_spanNumber = n; }

protected:
    CZVBoard* m_board = nullptr;
    CZVChannel* m_channels[kMaxChannels] = {};
    int m_channelCount = 0;
    // FindChannel's hints: per slot of call ids, the index of the channel last found for an id of
    // that slot (-1: none). A hint is checked as the scan would check the channel, so a stale one
    // costs only the scan.
    static constexpr int kFindHints = 64;
    static unsigned SlotOf(int callId) { return (unsigned)callId % kFindHints; }
    mutable std::atomic<int> m_findHints[kFindHints];
    // Per slot of ids, how many of the span's calls hold a non-zero id of it: a search for an id
    // of an empty slot (a new call's id, before any channel holds it) walks no channel.
    std::atomic<int> m_idSlotCalls[kFindHints];
    void* m_ownObject = nullptr;
    int m_indexInBoard = 0;
    int m_spanNumber = 0;
};
