#include "ZVSIPBoard.h"

#include <sys/prctl.h>

#include <cerrno>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVObjectFactory.h"
#include "ZVSIPChannel.h"
#include "ZVTimer.h"
#include "zvthread.h"
#include "zvtick.h"

namespace ZVAPI {

CZVSpan* CZVSIPBoard::CreateSpan(int index)
{
    auto* span = static_cast<CZVSpan*>(ZVFactoryCreate(ZV_OBJ_SIP_SPAN));
    if (!span)
        return nullptr;
    span->SetBoard(this);
    span->SetIndexInBoard(index);
    return span;
}

void CZVSIPBoard::DestroySpan(CZVSpan* span) { ZVFactoryDestroy(ZV_OBJ_SIP_SPAN, span); }

int CZVSIPBoard::GetSpanCountToCreate() { return CZVCfgInterface::GetInt("zvsrv.sip.spannum.per.board", 1); }

CZVChannel* CZVSIPSpan::CreateChannel(int index)
{
    auto* ch = static_cast<CZVChannel*>(ZVFactoryCreate(ZV_OBJ_SIP_CHANNEL));
    if (!ch)
        return nullptr;
    ch->SetSpan(this);
    ch->SetIndexInSpan(index);
    return ch;
}

void CZVSIPSpan::DestroyChannel(CZVChannel* channel) { ZVFactoryDestroy(ZV_OBJ_SIP_CHANNEL, channel); }

}  // namespace ZVAPI

namespace ZVSIPAPI {

CZVSIPAPISpan::~CZVSIPAPISpan()
{
    StopAndJoin(200);
    // The channels may outlive the line (the base destroys them).
    SetChannelWakers(nullptr);
}

void CZVSIPAPISpan::SetChannelWakers(ZVWaker* waker)
{
    const int count = GetChannelCount();
    for (int i = 0; i < count; i++)
        if (auto* sip = dynamic_cast<CZVSIPAPIChan*>(GetChannel(i)))
            sip->SetTimerWaker(waker);
}

void CZVSIPAPISpan::SignalStop()
{
    CZVSIPSpan::SignalStop();
    m_spanLine.Wake();
}

int CZVSIPAPISpan::GetChannelCountToCreate() { return CZVCfgInterface::GetInt("zvsrv.sip.channum.per.span", 2); }

int CZVSIPAPISpan::StartAll()
{
    // Before the channels start: the DSPs they make ring the span's line when a timer starts.
    SetChannelWakers(&m_spanLine);
    const int result = CZVSpan::StartAll();
    FormatThreadName("zv-span%d", GetSpanNumber());
    if (!Start(true))
        CZVLogInterface::Log(1, "CZVSIPAPISpan: cannot start the span's thread");
    else if (!SetPriority(ZV_THREAD_PRIORITY_TIME_CRITICAL))
        CZVLogInterface::Log(1, "Cannot set CZVSIPAPISpan thread to priority THREAD_PRIORITY_TIME_CRITICAL. error %d",
                             errno);
    return result;
}

int CZVSIPAPISpan::StopAll()
{
    // A bounded wait could run out while a pass still works on a channel's DSP, which the
    // channels' stop then takes away.
    StopAndJoin(200);
    CZVSpan::StopAll();
    return 1;
}

void CZVSIPAPISpan::OnStart()
{
    // The default 50 us of timer slack would be added to every 1 ms sleep.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool CZVSIPAPISpan::RunOnce()
{
    // The channels are made before the first pass and stay until the span goes: their SIP
    // side is looked up once.
    if (!m_sipChannelsFound) {
        m_sipChannelCount = 0;
        const int count = GetChannelCount();
        for (int i = 0; i < count; i++)
            if (auto* sip = dynamic_cast<CZVSIPAPIChan*>(GetChannel(i)))
                m_sipChannels[m_sipChannelCount++] = sip;
        m_sipChannelsFound = true;
    }
    // Cleared, and the plan opened, before the lists are read: a timer started from here on rings
    // the line again until the pass publishes the tick it will wake at.
    m_spanLine.ClearIfRung();
    m_spanLine.OpenPlan();
    // Read before the due times: a millisecond that turns meanwhile ends the wait early, never late.
    const uint64_t nowUs = ZVMonotonicUs();
    DWORD wait = m_idleWaitMs;
    // One visit a channel: its due timers, then its next due time; a channel without an armed
    // timer (an idle line) costs a look at one count.
    for (int i = 0; i < m_sipChannelCount; i++) {
        CZVSIPAPIChan* sip = m_sipChannels[i];
        if (!sip->GetCallControl())
            continue;
        DWORD ms = 0;
        if (sip->RunDueDSPTimers(&ms) && ms < wait)
            wait = ms;
    }
    if (IsStopRequested() || wait == 0)
        return true;
    const uint64_t deadline = ZVDueDeadlineUs(nowUs, wait);
    // The tick read after nowUs: the wait ends within this tick, never after it. A timer started
    // due at or after it needs no ring; an earlier one rings.
    m_spanLine.SetPlan(GetTickCount() + wait);
    m_spanLine.WaitUntilUs(deadline);
    m_late.Check(deadline, ZVMonotonicUs());
    return true;
}

}  // namespace ZVSIPAPI
