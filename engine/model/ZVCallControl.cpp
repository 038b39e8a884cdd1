/*
 * Drives the call of a channel through its states. SetCallStatus stores a new status, logs it and
 * runs the handler of that state, which may send an event line. CZVCallControl turns signalling
 * steps such as an offer, an answer or a remote hang-up into status changes, and lets hooks such
 * as OnConnected or AcceptCall decide which status follows. Names and end reason must be set
 * before the status changes, as the handlers report them as they stand. The channel's mutex must
 * be re-entrant, since several methods call SetCallStatus while holding it.
 */
#include "ZVCallControl.h"

#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "ZVSpan.h"
#include "ZVString.h"
#include "zvtick.h"

// ---- CZVCall ----

void CZVCall::ResetCallInfo()
{
    // An empty first character is enough to clear a text. The end code and description are not
    // touched here; ClearEndReason resets those.
    m_caller[0] = m_callee[0] = m_destAddr[0] = m_viaAddr[0] = m_remoteIP[0] = '\0';
    m_destinationHost[0] = m_sipCallId[0] = m_fromTag[0] = m_toTag[0] = m_text4[0] = '\0';
    m_remotePort = 0;
    m_answered = 0;
    // Goes through the setter so that the span's count of the old id is taken back.
    SetCallID(0);
    m_word1 = 0;
    m_word2 = 0;
    m_word3 = 0;
}

void CZVCall::SetCallID(int id)
{
    // Counted before the id shows and uncounted after the old one is gone: a search never passes
    // over a span that holds the id it looks for.
    CZVSpan* span = id != 0 && m_ownerChannel ? m_ownerChannel->GetSpan() : nullptr;
    if (span)
        span->CountCallID(id, 1);
    // Changing 7 to 9 counts 9, swaps the id, then uncounts 7. Setting 7 again raises its count to
    // 2 and back to 1, so it does not touch 0 on the way.
    const int old = m_callId.exchange(id);
    // The span that did the counting is remembered, so the count is taken back from that same span
    // even if the owner channel has changed since.
    CZVSpan* const counted = m_callIdCountedIn.exchange(span);
    if (counted && old != 0)
        counted->CountCallID(old, -1);
}

void CZVCall::SetCaller(const char* s) { ZVStrCopyN(m_caller, sizeof(m_caller), s ? s : ""); }
void CZVCall::SetCallee(const char* s) { ZVStrCopyN(m_callee, sizeof(m_callee), s ? s : ""); }
void CZVCall::SetDestAddr(const char* s) { ZVStrCopyN(m_destAddr, sizeof(m_destAddr), s ? s : ""); }
void CZVCall::SetViaAddr(const char* s) { ZVStrCopyN(m_viaAddr, sizeof(m_viaAddr), s ? s : ""); }
void CZVCall::SetRemoteIP(const char* s) { ZVStrCopyN(m_remoteIP, sizeof(m_remoteIP), s ? s : ""); }
void CZVCall::SetDestinationHost(const char* s) { ZVStrCopyN(m_destinationHost, sizeof(m_destinationHost), s ? s : ""); }
void CZVCall::SetSIPCallID(const char* s) { ZVStrCopyN(m_sipCallId, sizeof(m_sipCallId), s ? s : ""); }
void CZVCall::SetFromTag(const char* s) { ZVStrCopyN(m_fromTag, sizeof(m_fromTag), s ? s : ""); }
void CZVCall::SetToTag(const char* s) { ZVStrCopyN(m_toTag, sizeof(m_toTag), s ? s : ""); }
void CZVCall::SetEndDescription(const char* s) { ZVStrCopyN(m_endDescription, sizeof(m_endDescription), s ? s : ""); }

void CZVCall::ClearEndReason()
{
    m_endCode = 0;
    m_endDescription[0] = '\0';
}

int CZVCall::GetChannelIndex() const { return m_ownerChannel ? m_ownerChannel->GetGlobalIndex() : -1; }

// True implies an owner channel, so the reports behind this check do not send the -1 of
// GetChannelIndex.
bool CZVCall::ShouldReport() const { return m_reporting && ZVIsEventReportingOn() && m_ownerChannel; }

void CZVCall::SetCallStatus(int status)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const int old = m_status;
    if (!m_available) {
        // While the call is unavailable, this is the one status let through. It is not compared
        // with the old one, so its handler runs even when the status was the same already.
        if (status == ZV_CALL_NOT_AVAILABLE) {
            m_status = status;
            OnCallStatusChanged(old, status);
        } else {
            const char* name = ZVCallStatusName(status);
            Log(3, "Trying set call status to %s when it is not available!", name ? name : "(unknown)");
        }
        return;
    }
    if (status == old)
        return;
    // Stored before the handlers run, so code they call already sees the new status; the old one
    // is passed along separately.
    m_status = status;
    if (status == ZV_CALL_IDLE) {
        m_idleSince = GetTickCount();
        m_idleWord = 0;
    }
    OnCallStatusChanged(old, status);
}

void CZVCall::OnCallStatusChanged(int oldStatus, int newStatus)
{
    const char* o = ZVCallStatusName(oldStatus);
    const char* n = ZVCallStatusName(newStatus);
    Log(3, "Call status changed! %s ---> %s", o ? o : "(unknown)", n ? n : "(unknown)");
    switch (newStatus) {
    case ZV_CALL_IDLE:
        // A reservation given back without a call has nothing to stop, and clients get no Idle
        // event for it.
        if (oldStatus != ZV_CALL_RESERVED)
            OnStateIdle();
        break;
    case ZV_CALL_DIALING: OnStateDialing(); break;
    case ZV_CALL_RINGING: OnStateRinging(); break;
    case ZV_CALL_OFFERED: OnStateOffered(); break;
    case ZV_CALL_CONNECTING: OnStateConnecting(); break;
    case ZV_CALL_CONNECTED: OnStateConnected(); break;
    case ZV_CALL_DISCONNECTING: OnStateDisconnecting(); break;
    case ZV_CALL_RELEASING: OnStateReleasing(); break;
    case ZV_CALL_NOT_AVAILABLE: OnStateNotAvailable(); break;
    case ZV_CALL_OFF_LINE: OnStateOffLine(); break;
    case ZV_CALL_MARKED_BUSY: OnStateMarkedBusy(); break;
    default: break;
    }
}

// Stops what may still run on the channel, then takes it out of its conference, switch, listen and
// join, and reports last, so that a client reading the Idle event finds that work done.
// SetCallStatus calls it with the channel's mutex held.
void CZVCall::OnStateIdle()
{
    CZVChannel* ch = m_ownerChannel;
    if (!ch)
        return;
    const int index = ch->GetGlobalIndex();
    CZVServer* server = ZVGetServer();
    if (server)
        server->StopDXAudio(index);
    if (CZVAudioControl* audio = ch->GetAudioControl()) {
        // Any of the three states is enough to stop both directions, since which of them is in use
        // depends on the duplex mode.
        if (audio->GetRecordState() || audio->GetPlayState() || audio->GetAuxState())
            audio->StopAll(nullptr);
    }
    if (CZVFaxControl* fax = ch->GetFaxControl()) {
        if (fax->GetState())
            fax->Stop();
    }
    if (CZVDTMFControl* dtmf = ch->GetDTMFControl())
        dtmf->StopCollect();
    if (CZVToneControl* tone = ch->GetToneControl())
        tone->DisableDetect();
    if (ch->m_conferenceRoom && server)
        server->SetChanInConference(ch->m_conferenceRoom, index, 0);
    ch->StopSwitch();
    ch->StopListen();
    ch->LeaveJoin();
    if (ShouldReport())
        ZV_EVT_Idle(index, m_endCode, m_endDescription);
}

void CZVCall::OnStateDialing()
{
    if (ShouldReport())
        ZV_EVT_Dialing(GetChannelIndex(), m_caller, m_callee);
}

void CZVCall::OnStateRinging()
{
    if (ShouldReport())
        ZV_EVT_Ringing(GetChannelIndex());
}

void CZVCall::OnStateOffered()
{
    // Empty optional fields are passed as null, which lets the event tell a missing value from a
    // given one.
    if (ShouldReport())
        ZV_EVT_Offered(GetChannelIndex(), m_caller, m_callee, m_destAddr[0] ? m_destAddr : nullptr,
                       m_viaAddr[0] ? m_viaAddr : nullptr, m_remoteIP[0] ? m_remoteIP : nullptr, m_remotePort);
}

void CZVCall::OnStateConnected()
{
    if (ShouldReport())
        ZV_EVT_Connected(GetChannelIndex());
}

void CZVCall::ReportSessionProgress()
{
    // Only reports: the call status stays as it is, as with the holding and transfer reports
    // below.
    if (ShouldReport())
        ZV_EVT_SessionProgress(GetChannelIndex());
}

void CZVCall::ReportHolding(int status)
{
    if (ShouldReport())
        ZV_EVT_Holding(GetChannelIndex(), status);
}

void CZVCall::ReportTransfering(const char* callee, const char* callId, const char* from, const char* to)
{
    if (ShouldReport())
        ZV_EVT_Transfering(GetChannelIndex(), callee, callId, from, to);
}

void CZVCall::SetAvailable(int on)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    on = on ? 1 : 0;
    if (m_available == on)
        return;
    // Must be set before the status: SetCallStatus would refuse ZV_CALL_IDLE while the call still
    // counts as unavailable.
    m_available = on;
    SetCallStatus(on ? ZV_CALL_IDLE : ZV_CALL_NOT_AVAILABLE);
}

// ---- CZVCallControl ----

int CZVCallControl::SetInService()
{
    SetAvailable(1);
    return 1;
}

int CZVCallControl::SetOutOfService()
{
    SetAvailable(0);
    return 1;
}

// Checks that the channel is idle and stores the two names in one locked step. It neither dials
// nor changes the status, and a reserved channel is refused as well.
int CZVCallControl::MakeCall(const char* caller, const char* callee)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_status != ZV_CALL_IDLE)
        return 0;
    SetCaller(caller);
    SetCallee(callee);
    return 1;
}

int CZVCallControl::MakeCallEx(const char* caller, const char* callee, const char*, const char*, const char*,
                               const char*, const char*, int)
{
    return MakeCall(caller, callee);
}

void CZVCallControl::OnSessionProgress() { ReportSessionProgress(); }

// A nonzero result of Disconnect means that the end of the call is still to come; with zero there
// is nothing to wait for, and the channel goes idle at once.
void CZVCallControl::DisconnectNow() { SetCallStatus(Disconnect() ? ZV_CALL_DISCONNECTING : ZV_CALL_IDLE); }

void CZVCallControl::OnAnswered()
{
    if (OnConnected()) {
        SetCallStatus(ZV_CALL_CONNECTED);
        // Set after the status, so the handler of the connected state still sees the previous
        // value.
        m_answered = 1;
    } else {
        DisconnectNow();
    }
}

int CZVCallControl::OnOffered(const char* caller, const char* callee)
{
    // Both names come before the status change because the Offered event sends them.
    SetCaller(caller);
    SetCallee(callee);
    SetCallStatus(ZV_CALL_OFFERED);
    if (IsAutoAccept())
        SendTrying();
    if (!IsAutoRing())
        return 0;
    // Returns the do-not-disturb value itself instead of ringing. The caller thus gets 0 without
    // automatic ringing, a nonzero value here, or else the result of SendRinging.
    if (int dnd = IsDoNotDisturb())
        return dnd;
    return SendRinging();
}

void CZVCallControl::AutoAnswer()
{
    // Tested before the auto-answer setting, so do-not-disturb ends the call even when auto-answer
    // is off.
    if (IsDoNotDisturb()) {
        DisconnectNow();
        return;
    }
    if (!IsAutoAnswer())
        return;
    if (AcceptCall()) {
        SetCallStatus(ZV_CALL_CONNECTING);
        return;
    }
    // A call already in release is left to finish; DisconnectNow would replace that status with
    // another.
    if (m_status == ZV_CALL_RELEASING)
        return;
    DisconnectNow();
}

void CZVCallControl::OnConnAck()
{
    SetCallStatus(ZV_CALL_CONNECTED);
    // Cleared here, while OnAnswered sets it, so the flag tells which of the two ways led to the
    // connection.
    m_answered = 0;
}

int CZVCallControl::WaitForCall()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_status == ZV_CALL_WAIT)
        return 1;
    if (m_status == ZV_CALL_IDLE || m_status == ZV_CALL_RESERVED) {
        // Bit 0 of the mask must be set for the channel to wait: masks 1 and 3 pass, 2 does not.
        if (m_ownerChannel && (m_ownerChannel->GetDirectionMask() & 1)) {
            SetCallStatus(ZV_CALL_WAIT);
            return 1;
        }
    }
    return 0;
}

void CZVCallControl::ReleaseCall()
{
    // Media goes first, because once the status is idle another thread may reserve the channel for
    // a new call.
    ReleaseMedia();
    SetCallStatus(ZV_CALL_IDLE);
}

void CZVCallControl::OnRemoteDisconnected() { SetCallStatus(OnRequestTerminated() ? ZV_CALL_RELEASING : ZV_CALL_IDLE); }

void CZVCallControl::SetIdle() { SetCallStatus(ZV_CALL_IDLE); }

bool CZVCallControl::TryReserve(int wanted)
{
    // Allocation holds the server's mutex while it reserves; a thread that holds this channel's
    // mutex and then wants the server's (a call placed under its channel's lock reads the
    // accounts) must not wait on it for good, so a channel busy that long is passed over.
    ZVAPI::CMutex* mutex = GetChannelMutex();
    if (mutex && !mutex->Lock(kReserveLockMs))
        return false;
    bool reserved = false;
    // Status test and reservation happen under one lock, so two threads cannot both take the
    // channel.
    if (m_status == wanted && !IsBlocked()) {
        SetCallStatus(ZV_CALL_RESERVED);
        // Read back because SetCallStatus returns nothing and refuses the change when the call is
        // unavailable.
        reserved = m_status == ZV_CALL_RESERVED;
    }
    if (mutex)
        mutex->Unlock();
    return reserved;
}
