// The SIP share of the telephony model: the SIP board (board type 10, which the server's channel
// search and allocation look for), the SIP span base that makes SIP channels, and the span the
// SIP server really uses, whose own thread runs the call timers of its channels.
#pragma once
#include "ZVBoard.h"
#include "ZVDueWait.h"
#include "ZVSpan.h"
#include "zvwaker.h"

class CZVSIPAPIChan;

namespace ZVAPI {

// Board type of SIP boards.
constexpr int ZV_BOARD_TYPE_SIP = 10;

class CZVSIPBoard : public CZVBoard {
public:
    CZVSIPBoard() = default;
    ~CZVSIPBoard() override = default;

    int GetBoardType() override { return ZV_BOARD_TYPE_SIP; }
    // Spans come from the object factory (the SIP API span); null without a factory.
    CZVSpan* CreateSpan(int index) override;
    void DestroySpan(CZVSpan* span) override;
    // "zvsrv.sip.spannum.per.board", 1.
    int GetSpanCountToCreate() override;
};

class CZVSIPSpan : public CZVSpan {
public:
    static constexpr int kChannelsPerSpan = 24;

    CZVSIPSpan() = default;
    ~CZVSIPSpan() override = default;

    // SIP channels from the object factory; null without a factory.
    CZVChannel* CreateChannel(int index) override;
    void DestroyChannel(CZVChannel* channel) override;
    int GetChannelCountToCreate() override { return kChannelsPerSpan; }
};

}  // namespace ZVAPI

namespace ZVSIPAPI {

class CZVSIPAPISpan : public ZVAPI::CZVSIPSpan {
public:
    CZVSIPAPISpan() = default;
    // The thread runs this object's pass: it ends before the object does.
    ~CZVSIPAPISpan() override;

    // "zvsrv.sip.channum.per.span", 2.
    int GetChannelCountToCreate() override;
    // The channels, then the span's thread (time-critical where the system allows it). The result
    // is the channels'.
    int StartAll() override;
    // The thread is joined before any channel stops: its pass runs the channels' DSP timers.
    int StopAll() override;

    // Longest wait of the pass with no timer armed (a started timer rings the line sooner).
    static constexpr DWORD kIdleWaitMs = (DWORD)ZVAPI::ZV_IDLE_WAIT_MS;
    // Before the thread starts: a longer idle wait lets a test tell a pass that a ring began from
    // one that the wait's end began.
    void SetIdleWaitMs(DWORD ms) { m_idleWaitMs = ms; }

    void OnStart() override;
    // Due timers of every channel's DSP, then a wait on the span's line until the earliest armed
    // timer's millisecond (a started timer, a channel's new DSP, a stop and a moved tick offset
    // ring it sooner).
    bool RunOnce() override;
    void SignalStop() override;
    ZVWaker& GetSpanLine() { return m_spanLine; }

private:
    // Hands the span's line (or null) to every SIP channel of the span.
    void SetChannelWakers(ZVWaker* waker);

    ZVWaker m_spanLine;
    CZVLateWake m_late{"a span thread"};
    DWORD m_idleWaitMs = kIdleWaitMs;
    // The span's SIP channels, found by the first pass (only passes read them).
    bool m_sipChannelsFound = false;
    int m_sipChannelCount = 0;
    CZVSIPAPIChan* m_sipChannels[kMaxChannels] = {};
};

}  // namespace ZVSIPAPI
