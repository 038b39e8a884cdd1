/*
 * Creates, starts, stops and destroys the spans of a board, and searches them for channels. Init
 * fills the span array from the front, and the other methods walk it up to m_spanCount, so they do
 * nothing useful before Init or after DestroyAll. StartAll takes a missing span as a failure,
 * while the stopping, destroying and searching methods skip it.
 */
#include "ZVBoard.h"

#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVObjectFactory.h"
#include "ZVSpan.h"

int CZVBoard::Init()
{
    m_boardType = GetBoardType();
    m_kind = (m_boardType == 2 || m_boardType == 3 || m_boardType == 10) ? 1 : 0;
    m_ownObject = CreateOwnObject();
    int count = GetSpanCountToCreate();
    if (count < 0)
        CZVLogInterface::Log(1, "CZVBoard::Init: span count %d is negative, no span created", count);
    if (count <= 0)
        return 1;
    // Keeps the loop inside the fixed span array: 300 asked gives 256 created, and Init can still
    // succeed.
    if (count > kMaxSpans) {
        CZVLogInterface::Log(1, "CZVBoard::Init: %d spans asked, a board holds at most %d", count, kMaxSpans);
        count = kMaxSpans;
    }
    for (int i = 0; i < count; i++) {
        CZVSpan* span = CreateSpan(i);
        if (!span)
            return 0;
        m_spans[i] = span;
        // Counted before the span's own Init, so that DestroyAll also reaches a span whose Init
        // failed.
        m_spanCount = i + 1;
        // Numbers run on from the start of the board's range: with first at 5, the third span gets
        // 7.
        span->SetSpanNumber(m_spanNumbers.first + i);
        if (!span->Init())
            return 0;
    }
    return 1;
}

int CZVBoard::StartAll()
{
    // Stops at the first failure and leaves the spans before it started; StopAll is there to undo
    // that.
    for (int i = 0; i < m_spanCount; i++)
        if (!m_spans[i] || !m_spans[i]->StartAll())
            return 0;
    return 1;
}

int CZVBoard::StopAll()
{
    for (int i = 0; i < m_spanCount; i++)
        if (m_spans[i])
            m_spans[i]->StopAll();
    return 1;
}

int CZVBoard::DestroyAll()
{
    for (int i = 0; i < m_spanCount; i++) {
        if (m_spans[i]) {
            m_spans[i]->DestroyAll();
            DestroySpan(m_spans[i]);
            m_spans[i] = nullptr;
        }
    }
    m_spanCount = 0;
    m_ownObject = nullptr;
    return 1;
}

CZVChannel* CZVBoard::AllocateChannel(int directionMask, bool takeFailing)
{
    // Spans are asked in order, so later ones are used only when the earlier ones have no suitable
    // channel.
    for (int i = 0; i < m_spanCount; i++)
        if (m_spans[i])
            if (CZVChannel* ch = m_spans[i]->AllocateChannel(directionMask, takeFailing))
                return ch;
    return nullptr;
}

CZVSpan* CZVBoard::CreateSpan(int index)
{
    auto* span = static_cast<CZVSpan*>(ZVFactoryCreate(ZV_OBJ_SPAN));
    if (!span)
        return nullptr;
    // Owner and index are set here because Init calls the span's Init right after this method
    // returns.
    span->SetBoard(this);
    span->SetIndexInBoard(index);
    return span;
}

void CZVBoard::DestroySpan(CZVSpan* span) { ZVFactoryDestroy(ZV_OBJ_SPAN, span); }

int CZVBoard::GetChannelCount() const
{
    int n = 0;
    for (int i = 0; i < m_spanCount; i++)
        if (m_spans[i])
            n += m_spans[i]->GetChannelCount();
    return n;
}

CZVChannel* CZVBoard::GetChannelByIndex(int n) const
{
    if (n < 0)
        return nullptr;
    for (int i = 0; i < m_spanCount; i++) {
        if (!m_spans[i])
            continue;
        int c = m_spans[i]->GetChannelCount();
        if (n < c)
            return m_spans[i]->GetChannel(n);
        // Turns the board-wide index into one within the next span. With two spans of 30 channels,
        // index 35 becomes 5, which is channel 5 of the second span.
        n -= c;
    }
    return nullptr;
}

CZVChannel* CZVBoard::FindChannel(int callId) const
{
    for (int i = 0; i < m_spanCount; i++)
        if (m_spans[i])
            if (CZVChannel* ch = m_spans[i]->FindChannel(callId))
                return ch;
    return nullptr;
}
