// A board: up to 256 spans, created through the factory. Boards run no thread of their own.
#pragma once
#include "ZVString.h"
#include "ZVThread.h"
#include "zvtypes.h"

class CZVServer;
class CZVSpan;
class CZVChannel;

class CZVBoard : public ZVAPI::CBaseThread {
public:
    static constexpr int kMaxSpans = 256;

    CZVBoard() { SetThreadName("zv-board"); }
    ~CZVBoard() override = default;

    virtual int Init();
    virtual int StartAll();
    virtual int StopAll();
    virtual int DestroyAll();
    virtual int GetBoardType() { return 0; }
    // A free channel, reserved; with takeFailing false, none whose media failed lately.
    virtual CZVChannel* AllocateChannel(int directionMask, bool takeFailing = true);
    virtual CZVSpan* CreateSpan(int index);
    virtual void DestroySpan(CZVSpan* span);
    virtual void* CreateOwnObject() { return nullptr; }
    // How many spans Init creates; 0 in the base.
    virtual int GetSpanCountToCreate() { return 0; }

    int GetChannelCount() const;
    CZVSpan* GetSpan(int n) const { return (n >= 0 && n < m_spanCount) ? m_spans[n] : nullptr; }
    int GetSpanCount() const { return m_spanCount; }
    CZVChannel* GetChannelByIndex(int n) const;
    CZVChannel* FindChannel(int callId) const;
    int GetKind() const { return m_kind; }
    int GetBoardIndex() const { return m_boardIndex; }
    void SetBoardIndex(int i) { m_boardIndex = i; }
    CZVServer* GetServer() const { return m_server; }
    void SetServer(CZVServer* s) { m_server = s; }

protected:
    int m_kind = 0;
    CZVSpan* m_spans[kMaxSpans] = {};
    int m_spanCount = 0;
    int m_boardIndex = 0;
    void* m_ownObject = nullptr;
    int m_boardType = 0;
    ZVAPI::ZVRange m_spanNumbers;
    ZVAPI::ZVRange m_range2;
    CZVServer* m_server = nullptr;
};
