/*
 * Creates a span's channels through the factory, drives them as a group, and finds one for a new
 * call or for a call id. Init fills m_channels from index 0 and the other methods walk its first
 * m_channelCount entries, so StartAll has nothing to start before Init, and DestroyAll leaves the
 * span empty. AllocateChannel reserves a channel through its call control, while FindChannel
 * relies on CountCallID having counted the ids that calls take and give up.
 */
#include "ZVSpan.h"

#include "ZVBoard.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVObjectFactory.h"
#include "ZVServer.h"

int CZVSpan::Init()
{
    m_ownObject = CreateOwnObject();
    int count = GetChannelCountToCreate();
    if (count < 0)
        CZVLogInterface::Log(1, "CZVSpan::Init: channel count %d is negative, no channel created", count);
    if (count <= 0)
        return 1;
    if (count > kMaxChannels) {
        CZVLogInterface::Log(1, "CZVSpan::Init: %d channels asked, a span holds at most %d", count, kMaxChannels);
        count = kMaxChannels;
    }
    for (int i = 0; i < count; i++) {
        CZVChannel* ch = CreateChannel(i);
        if (!ch)
            return 0;
        // The channel is stored and counted before its Init runs, so that when Init fails
        // DestroyAll still closes and destroys it.
        m_channels[i] = ch;
        m_channelCount = i + 1;
        if (!ch->Init())
            return 0;
    }
    return 1;
}

int CZVSpan::StartAll()
{
    for (int i = 0; i < m_channelCount; i++)
        if (!m_channels[i] || !m_channels[i]->Start())
            return 0;
    return 1;
}

int CZVSpan::StopAll()
{
    for (int i = 0; i < m_channelCount; i++)
        if (m_channels[i])
            m_channels[i]->Stop();
    return 1;
}

int CZVSpan::DestroyAll()
{
    for (int i = 0; i < m_channelCount; i++) {
        if (m_channels[i]) {
            m_channels[i]->Close();
            DestroyChannel(m_channels[i]);
            m_channels[i] = nullptr;
        }
    }
    m_channelCount = 0;
    m_ownObject = nullptr;
    return 1;
}

int CZVSpan::GetBoardType() { return m_board ? m_board->GetBoardType() : 0; }

void CZVSpan::SetAllInService()
{
    for (int i = 0; i < m_channelCount; i++)
        if (m_channels[i] && m_channels[i]->GetCallControl())
            m_channels[i]->GetCallControl()->SetInService();
}

void CZVSpan::SetAllOutOfService()
{
    for (int i = 0; i < m_channelCount; i++)
        if (m_channels[i] && m_channels[i]->GetCallControl())
            m_channels[i]->GetCallControl()->SetOutOfService();
}

// Takes the lowest-numbered match. One common direction bit is enough: mask 3 accepts a channel
// whose mask is 1 or 2, and mask 0 accepts none.
CZVChannel* CZVSpan::AllocateChannel(int directionMask, bool takeFailing)
{
    CZVServer* server = (m_board && m_board->GetServer()) ? m_board->GetServer() : ZVGetServer();
    const int wanted = (server && server->m_waitForCallMode) ? ZV_CALL_WAIT : ZV_CALL_IDLE;
    for (int i = 0; i < m_channelCount; i++) {
        CZVChannel* ch = m_channels[i];
        CZVCallControl* cc = ch ? ch->GetCallControl() : nullptr;
        // The unlocked test skips busy channels without waiting for their mutex; TryReserve
        // tests again under it.
        if (!cc || cc->GetCallStatus() != wanted || !(ch->GetDirectionMask() & directionMask) || cc->IsBlocked() ||
            (!takeFailing && cc->IsMediaFailing()))
            continue;
        // The status may have changed since the unlocked test; a refusal moves the search on to
        // the next channel instead of ending it.
        if (cc->TryReserve(wanted))
            return ch;
    }
    return nullptr;
}

// The span and index are set before CZVSpan::Init calls the channel's own Init. An override must
// hand out objects that DestroyChannel can take back.
CZVChannel* CZVSpan::CreateChannel(int index)
{
    auto* ch = static_cast<CZVChannel*>(ZVFactoryCreate(ZV_OBJ_CHANNEL));
    if (!ch)
        return nullptr;
    ch->SetSpan(this);
    ch->SetIndexInSpan(index);
    return ch;
}

void CZVSpan::DestroyChannel(CZVChannel* channel) { ZVFactoryDestroy(ZV_OBJ_CHANNEL, channel); }

CZVChannel* CZVSpan::FindChannel(int callId) const
{
    auto holds = [callId](const CZVChannel* ch) {
        return ch && ch->GetCallControl() && ch->GetCallControl()->GetCallID() == callId;
    };
    // Every event of a call looks its channel up: the channel found for the call's last event is
    // tried first, before a walk over the span's channels (0, no call, is held by many channels).
    std::atomic<int>* hint = callId != 0 ? &m_findHints[SlotOf(callId)] : nullptr;
    if (hint) {
        // Ids share slots by their remainder modulo 64, so 5 and 69 both count in slot 5: a
        // positive count only allows the search, while zero means that no counted call holds the
        // id.
        if (m_idSlotCalls[SlotOf(callId)].load(std::memory_order_seq_cst) <= 0)
            return nullptr;
        const int h = hint->load(std::memory_order_relaxed);
        if (h >= 0 && h < m_channelCount && holds(m_channels[h]))
            return m_channels[h];
    }
    for (int i = 0; i < m_channelCount; i++) {
        if (holds(m_channels[i])) {
            if (hint)
                hint->store(i, std::memory_order_relaxed);
            return m_channels[i];
        }
    }
    return nullptr;
}
