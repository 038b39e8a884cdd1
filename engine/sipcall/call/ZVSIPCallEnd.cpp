// How a SIP call ends: the call timer and its expiry, the disconnect by sub-state (BYE, CANCEL,
// a final reply, or nothing), release and reset after the peer or the stack ended it, and the two
// requests a hang-up sends. Hung-up outgoing calls whose INVITE is still unanswered are kept in a
// small list, so that a late answer is ended instead of leaving a call open at the peer.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPOtherCall.h"
#include "ZVSIPServer.h"
#include "ZVServer.h"
#include "zvtick.h"

namespace {

struct AbandonedCall {
    uint32_t connId;
    sip_msg* invite;
};

std::mutex g_abandonedMutex;
AbandonedCall g_abandoned[CZVSIPAPICC::kMaxAbandoned] = {};
int g_abandonedNext = 0;

void AddAbandoned(uint32_t connId, const sip_msg* invite)
{
    if (!connId || !invite)
        return;
    auto* copy = new sip_msg();
    if (copy->Copy(*invite) != 0) {
        delete copy;
        return;
    }
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    // The oldest entry gives way: its peer has had the longest to answer.
    AbandonedCall& slot = g_abandoned[g_abandonedNext];
    delete slot.invite;
    slot = {connId, copy};
    g_abandonedNext = (g_abandonedNext + 1) % CZVSIPAPICC::kMaxAbandoned;
}

// Guard of the sub-states that wait for the peer's answer to our ending request or reply: the
// stack's transactions give up after about 32 s, and a call must not stay busy beyond that.
constexpr int kEndingGuardMs = 32000;

}  // namespace

bool CZVSIPAPICC::TakeAbandoned(uint32_t connId, sip_msg** invite)
{
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    for (AbandonedCall& slot : g_abandoned) {
        if (slot.invite && slot.connId == connId) {
            if (invite)
                *invite = slot.invite;
            else
                delete slot.invite;
            slot = {0, nullptr};
            return true;
        }
    }
    return false;
}

void CZVSIPAPICC::ClearAbandoned()
{
    std::lock_guard<std::mutex> lock(g_abandonedMutex);
    for (AbandonedCall& slot : g_abandoned) {
        delete slot.invite;
        slot = {0, nullptr};
    }
    g_abandonedNext = 0;
}

// --- the call timer ---

void CZVSIPAPICC::StartCallTimer(int ms)
{
    m_timerSubState = m_subState;
    m_timerDue = GetTickCount() + (DWORD)ms;
    if (!StartTimer(ms))
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "Call timer of %d ms not started (no timer on the media clock)", ms);
}

void CZVSIPAPICC::StopCallTimer()
{
    m_timerSubState = -1;
    StopTimer();
}

void CZVSIPAPICC::OnTimer() { OnTimeout(); }

void CZVSIPAPICC::OnTimeout()
{
    int otherChannel = -1;
    uint32_t otherConnId = 0;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        // A timer stopped or restarted while this expiry waited for the mutex is not this one.
        if (m_timerSubState < 0 || m_timerSubState != m_subState ||
            (int32_t)(GetTickCount() - m_timerDue) < 0)
            return;
        m_timerSubState = -1;
        switch (m_subState) {
        case ZV_SIPSUB_OK_SENT:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Disconnect call because of no ACK response!");
            SetReason(504, "No ACK response, Time-out");
            // No ACK will come to release a BYE held back for it.
            if (!SendByeUnacknowledged())
                DisconnectSIPCall();
            break;
        case ZV_SIPSUB_TRYING_RECEIVED:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Disconnect call because of RECEIVED_TRYING timeout!");
            SetReason(504, "Trying Time-out");
            DisconnectSIPCall();
            break;
        case ZV_SIPSUB_RINGING_RECEIVED:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Disconnect call because of RECEIVED_RINGING timeout!");
            SetReason(504, "Ringing Time-out");
            DisconnectSIPCall();
            break;
        case ZV_SIPSUB_PROGRESS_RECEIVED:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Disconnect call because of RECEIVED_SESSION_PROGRESS timeout!");
            SetReason(504, "Session Progress Time-out");
            DisconnectSIPCall();
            break;
        case ZV_SIPSUB_REFER_SENT:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1,
                  "Attended transfer -> sent REFER, but trying expired. So disconnect the dest channel, and keep this "
                  "call");
            otherChannel = m_destTransferChannel;
            otherConnId = m_destTransferConnId;
            m_destTransferChannel = -1;
            m_destTransferConnId = 0;
            m_subState = ZV_SIPSUB_CONNECTED;
            break;
        case ZV_SIPSUB_NOTIFY_OK:
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Received Notify OK, but remote didn't disconnect in 3 seconds!");
            SetReason(504, "Notify OK no disconnect Time-out");
            DisconnectSIPCall();
            break;
        case ZV_SIPSUB_FINAL_SENT:
        case ZV_SIPSUB_BYE_SENT:
        case ZV_SIPSUB_CANCEL_SENT:
            // The peer never answered our ending request or reply: the call is over all the same.
            LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "No answer in sub-state %d within %d ms; call released", m_subState,
                  kEndingGuardMs);
            ReleaseCall();
            break;
        default:
            break;
        }
    }
    // The other call is acted on with only its own mutex held, and only while it is still the call
    // that was named.
    if (otherChannel < 0)
        return;
    CZVServer* server = ZVGetServer();
    CZVChannel* ch = server ? server->GetChannelByIndex(otherChannel) : nullptr;
    auto* other = ch ? dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()) : nullptr;
    if (!other)
        return;
    ZVAPI::CMutexLock lock(other->GetChannelMutex());
    if ((uint32_t)other->GetCallID() != otherConnId)
        return;
    other->SetSubState(ZV_SIPSUB_CONNECTED);
    other->Disconnect();
}

// --- requests of a hang-up ---

bool CZVSIPAPICC::GetInDialogURI(char* out, size_t size)
{
    out[0] = '\0';
    if (!m_remoteContact[0]) {
        if (!m_remoteSIPHost[0])
            return false;
        snprintf(out, size, "sip:%s:%d", m_remoteSIPHost, (int)m_remoteSIPPort);
        return true;
    }
    if (const char* open = strstr(m_remoteContact, "<sip:")) {
        const char* close = strchr(open, '>');
        if (!close)
            return false;
        const size_t n = (size_t)(close - open - 1);
        if (n + 1 > size)
            return false;
        memcpy(out, open + 1, n);
        out[n] = '\0';
        return true;
    }
    char split[kTextLen];
    ZVStrCopyN(split, sizeof(split), m_remoteContact);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    if (!sip_ParseURI(split, &user, &host, &port) || !host || !*host)
        return false;
    if (user && *user && port && *port)
        snprintf(out, size, "sip:%s@%s:%s", user, host, port);
    else if (port && *port)
        snprintf(out, size, "sip:%s:%s", host, port);
    else if (user && *user)
        snprintf(out, size, "sip:%s@%s", user, host);
    else
        snprintf(out, size, "sip:%s", host);
    return true;
}

int CZVSIPAPICC::AddRequestElements(ZVSIPAPI::CZVSIPGroup* group, sip_msg* m, const char* method, const char* from,
                                    const char* to, const char* uri, const char* contact, bool dialogIdentity,
                                    const InDialogElement* extra, int count)
{
    int r = 0;
    auto add = [&](uint32_t type, const char* value) {
        if (r == 0 && value && *value)
            r = group->AddIE(m, type, 0, value);
    };
    add(ZV_IE_SIP_FROM, from);
    add(ZV_IE_SIP_TO, to);
    add(ZV_IE_SIP_REQUEST_LINE_URI, uri);
    add(ZV_IE_SIP_REQUEST_LINE_METHOD, method);
    add(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, "SIP/2.0");
    add(ZV_IE_SIP_USER_AGENT, group->GetUserAgent());
    add(ZV_IE_SIP_MAX_FORWARDS, "70");
    add(ZV_IE_SIP_VIA_PROTOCOL, "SIP/2.0/UDP");
    char via[kHostLen + 16];
    snprintf(via, sizeof(via), "%s:%d", m_localSIPAddress, (int)m_localSIPPort);
    add(ZV_IE_SIP_VIA_ADDRESS, via);
    add(ZV_IE_SIP_CONTACT, contact);
    if (dialogIdentity) {
        add(ZV_IE_SIP_CALLID, m_sipCallId);
        add(ZV_IE_SIP_FROM_TAG, m_outgoing ? m_fromTag : m_toTag);
        add(ZV_IE_SIP_TO_TAG, m_outgoing ? m_toTag : m_fromTag);
    }
    for (int i = 0; i < count; i++)
        add(extra[i].type, extra[i].value);
    for (int i = 0; r == 0 && i < m_routes.GetCount() && i < 20; i++)
        r = group->AddIE(m, ZV_IE_SIP_ROUTE, i, GetRoute(i));
    return r;
}

int CZVSIPAPICC::SendSIPRequest(const char* method, const char* from, const char* to, const char* uri,
                                const char* contact, int withSDP, int direction, const char* nextHost, WORD nextPort)
{
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!group)
        return -1;
    sip_msg* m = nullptr;
    int r = group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    if (withSDP)
        r = AddSDPElements(m, direction, true);
    // Requests inside the dialog carry its identity from the call, whatever message is pending.
    if (r == 0)
        r = AddRequestElements(group, m, method, from, to, uri, contact,
                               strcmp(method, "INVITE") != 0 || m_subState != ZV_SIPSUB_IDLE, nullptr, 0);
    if (r == 0)
        r = AddOutgoingHeaders(m, method, strcmp(method, "INVITE") == 0 && m_subState == ZV_SIPSUB_IDLE);
    if (r == 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "RURIVIDOZIZ::UdovOZIVeradozIvu %s:%d",
              nextHost && *nextHost ? nextHost : "null", (int)nextPort);
        r = group->SendMessage(m, nextHost && *nextHost ? nextHost : nullptr, nextHost && *nextHost ? nextPort : 0,
                               (uint32_t)GetCallID());
        // The INVITE as the stack completed it (Call-ID, tags, CSeq, branch) is the one CANCEL
        // and a late answer refer to.
        if (r == 0 && strcmp(method, "INVITE") == 0 && m_subState == ZV_SIPSUB_IDLE)
            RememberInvite(m);
    } else {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "%s of the call not built (element refused: %d)", method, r);
    }
    group->FreeMessage(m);
    return r;
}

int CZVSIPAPICC::SendSIPCancel()
{
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    char uri[kTextLen] = "";
    if (m_invite)
        ZVStrCopyN(uri, sizeof(uri), m_invite->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::SendSIPCancel szURIStr:%s", uri);
    sip_msg* m = nullptr;
    if (!group || !m_invite || group->AllocMessage(&m) != 0 || !m) {
        ResetCallInfo();
        return 0;
    }
    int r = 0;
    auto add = [&](uint32_t type, const char* value) {
        if (r == 0 && value && *value)
            r = group->AddIE(m, type, 0, value);
    };
    add(ZV_IE_SIP_REQUEST_LINE_METHOD, "CANCEL");
    add(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, "SIP/2.0");
    add(ZV_IE_SIP_TO, m_invite->GetIEValue(ZV_IE_SIP_TO));
    add(ZV_IE_SIP_FROM, m_invite->GetIEValue(ZV_IE_SIP_FROM));
    add(ZV_IE_SIP_FROM_TAG, m_invite->GetIEValue(ZV_IE_SIP_FROM_TAG));
    if (CZVCfgInterface::GetInt("zvsrv.sip.get.totag.from.ring.for.cancel", 1))
        add(ZV_IE_SIP_TO_TAG, m_toTag);
    add(ZV_IE_SIP_CONTACT, m_invite->GetIEValue(ZV_IE_SIP_CONTACT));
    add(ZV_IE_SIP_VIA_PROTOCOL, "SIP/2.0/UDP");
    char text[300];
    snprintf(text, sizeof(text), "%s:%d", m_localSIPAddress, (int)m_localSIPPort);
    add(ZV_IE_SIP_VIA_ADDRESS, text);
    add(ZV_IE_SIP_VIA_PARAM, "rport");
    add(ZV_IE_SIP_REQUEST_LINE_URI, uri);
    add(ZV_IE_SIP_MAX_FORWARDS, "70");
    for (int i = 0; r == 0 && i < m_routes.GetCount() && i < 20; i++)
        r = group->AddIE(m, ZV_IE_SIP_ROUTE, i, GetRoute(i));
    uint32_t newConnId = 0;
    if (r == 0)
        r = group->NextConnectionId(&newConnId);
    if (r == 0)
        r = group->SendInDialog(m, nullptr, 0, newConnId, (uint32_t)GetCallID());
    group->FreeMessage(m);
    if (r != 0) {
        ResetCallInfo();
        return 0;
    }
    // The stack keys the INVITE's transaction by the CANCEL's connection id from now on.
    SetCallID((int)newConnId);
    return 1;
}

int CZVSIPAPICC::SendPendingBye()
{
    if (!m_byeAfterAck)
        return 0;
    m_byeAfterAck = 0;
    char uri[kTextLen];
    if (!GetInDialogURI(uri, sizeof(uri)) ||
        SendSIPRequest("BYE", OurPartyText(), PeerPartyText(), uri, m_ownContact, 0, 0, nullptr, 0) != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to disconnect a call, connection ID is %d", GetCallID());
        ResetCallInfo();
        return 0;
    }
    return 1;
}

// --- disconnect ---

void CZVSIPAPICC::DetachEarlyMedia()
{
    if (m_subState != ZV_SIPSUB_RINGING_RECEIVED && m_subState != ZV_SIPSUB_PROGRESS_RECEIVED)
        return;
    if (!IsJoinedToSoundDevice())
        return;
    if (CZVServer* server = ZVGetServer())
        server->StopDXAudio(GetChannelIndex());
}

int CZVSIPAPICC::DisconnectSIPCall()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    char uri[kTextLen] = "";
    GetInDialogURI(uri, sizeof(uri));
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::DisconnectSIPCall szURIStr:%s", uri);
    StopCallTimer();
    DetachEarlyMedia();
    CloseRTPSession();

    auto sendBye = [&]() -> bool {
        if (uri[0] && SendSIPRequest("BYE", OurPartyText(), PeerPartyText(), uri, m_ownContact, 0, 0, nullptr, 0) == 0)
            return true;
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to disconnect a call, connection ID is %d", GetCallID());
        return false;
    };
    auto disconnecting = [&](int subState) {
        m_subState = subState;
        SetCallStatus(ZV_CALL_DISCONNECTING);
        LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Disconnecting from %s   ID:%d ...", m_remoteSIPHost, GetCallID());
        StartCallTimer(kEndingGuardMs);
    };

    const int s = m_subState;
    if (s == ZV_SIPSUB_OK_SENT && !m_outgoing) {
        // The stack refuses a callee's BYE until the peer's ACK has confirmed the dialog: it goes
        // out when the ACK comes (or the guard ends the call).
        m_byeAfterAck = 1;
        disconnecting(ZV_SIPSUB_BYE_SENT);
        return 1;
    }
    // A transfer under way (REFER sent or accepted) leaves a confirmed dialog: it ends by BYE too.
    if ((s >= ZV_SIPSUB_REINVITE_ANSWERED && s <= ZV_SIPSUB_NOTIFY_OK) || s == ZV_SIPSUB_TRANSFER_DONE ||
        s == ZV_SIPSUB_CONNECTED) {
        if (!sendBye()) {
            ResetCallInfo();
            return 0;
        }
        disconnecting(ZV_SIPSUB_BYE_SENT);
        return 1;
    }
    if (s == ZV_SIPSUB_TRYING_RECEIVED || s == ZV_SIPSUB_RINGING_RECEIVED || s == ZV_SIPSUB_PROGRESS_RECEIVED) {
        if (!SendSIPCancel()) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to cancel a call, connection ID is %d", GetCallID());
            return 0;
        }
        disconnecting(ZV_SIPSUB_CANCEL_SENT);
        return 1;
    }
    if (s == ZV_SIPSUB_INVITE_TRYING_SENT || s == ZV_SIPSUB_INVITE_RINGING_SENT || GetCallStatus() == ZV_CALL_OFFERED) {
        ZVSIPAPI::CZVSIPGroup* group = GetGroup();
        char code[16] = "486";
        const char* reason = "Busy Here";
        if (GetEndCode() > 0 && GetEndDescription()[0]) {
            snprintf(code, sizeof(code), "%d", GetEndCode());
            reason = GetEndDescription();
        }
        sip_msg* invite = m_invite ? m_invite : m_pending;
        if (!group || !invite || !group->SIP_SendResponse(invite, (uint32_t)GetCallID(), code, reason)) {
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to reject a call, connection ID is %d", GetCallID());
            ResetCallInfo();
            return 0;
        }
        m_subState = ZV_SIPSUB_FINAL_SENT;
        StartCallTimer(kEndingGuardMs);
        return 1;
    }
    if (s == ZV_SIPSUB_IDLE && m_calleeLookup != 0) {
        // Still looking the callee's host up: nothing went out yet.
        ResetCallInfo();
        return 0;
    }
    if (s == ZV_SIPSUB_INVITE_SENT) {
        // Nothing came back yet, so nothing can be cancelled and no dialog exists for a BYE; a late
        // answer is ended when it comes.
        AddAbandoned((uint32_t)GetCallID(), m_invite);
        ResetCallInfo();
        return 0;
    }
    return 0;
}

int CZVSIPAPICC::Disconnect()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!DisconnectSIPCall())
        return 0;
    SetCallStatus(ZV_CALL_DISCONNECTING);
    return 1;
}

void CZVSIPAPICC::ReleaseCall() { EndCall(true); }

void CZVSIPAPICC::OnRemoteDisconnected()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    CZVCallControl::OnRemoteDisconnected();
    SetIdle();
}

int CZVSIPAPICC::OnRequestTerminated()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    StopCallTimer();
    DetachEarlyMedia();
    CloseRTPSession();
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    const int s = m_subState;
    const bool unanswered = s == ZV_SIPSUB_INVITE_TRYING_SENT || s == ZV_SIPSUB_INVITE_RINGING_SENT ||
                            s == ZV_SIPSUB_OK_SENT || GetCallStatus() == ZV_CALL_CONNECTING ||
                            GetCallStatus() == ZV_CALL_OFFERED;
    if (unanswered) {
        m_subState = ZV_SIPSUB_CANCEL_RECEIVED;
        if (group && m_invite)
            group->SIP_SendResponse(m_invite, (uint32_t)GetCallID(), "487", "Request Terminated");
    } else {
        m_subState = ZV_SIPSUB_TERMINATED;
    }
    if (group && m_pending && m_pending->IsRequest())
        group->SIP_SendResponse(m_pending, (uint32_t)GetCallID(), "200", "OK");
    LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Call terminated!");
    return 1;
}

void CZVSIPAPICC::SetIdle() { EndCall(false); }

void CZVSIPAPICC::EndCall(bool release)
{
    int pairedChannel = -1;
    uint32_t pairedConnId = 0;
    int finalCode = 0;
    std::string finalText;
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        // The final answer that ended a transfer call is what its transferor is told.
        if (m_lastCode >= 300 && m_lastCode <= 699) {
            finalCode = m_lastCode;
            finalText = m_lastText;
        }
        StopCallTimer();
        if (release)
            DetachEarlyMedia();
        CloseRTPSession();
        ResetCallInfo();
        if (release)
            CZVCallControl::ReleaseCall();
        else
            CZVCallControl::SetIdle();
        pairedChannel = m_pairedTransferChannel;
        pairedConnId = m_pairedTransferConnId;
        m_pairedTransferChannel = -1;
        m_pairedTransferConnId = 0;
    }
    // The other call of an attended transfer learns that it failed, under its own mutex, and only
    // while it is still the call that was paired.
    if (pairedChannel >= 0) {
        COtherCall other(pairedChannel);
        if (!other)
            Log(1, "Transfer outcome not passed to channel %d: its call is busy", pairedChannel);
        else if ((uint32_t)other->GetCallID() == pairedConnId) {
            other->SetTransferFailure(finalCode, finalText.c_str());
            other->OnReferFailed(0);
        }
    }
    // The call left to place takes its own locks (a new channel's allocation among them).
    CompleteTransfer();
}
