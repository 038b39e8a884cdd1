// Hold and resume by re-INVITE, ours and the peer's: our sendonly or sendrecv offer, the answer
// in the 200 to it, and the peer's re-INVITE (with or without an offer) answered in kind.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "ZVChannel.h"
#include "ZVLog.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPGroup.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVSDPLines.h"

namespace {

// Moves an established call between talking and held by renegotiating its SDP. Hold sends our
// offer and marks the sub-state as waiting; ApplyAnswerSDP later takes the reply's SDP from
// m_pending, and OnReInvite answers a peer's INVITE found in the same field. The three work under
// the channel mutex and share m_subState, m_direction, m_audioCodec and the RTP session. SDP is
// parsed into locals first, so an unusable one leaves the current codec, direction and remote
// address in place.
bool HasSDP(const sip_msg* m) { return m && m->FindIE(ZV_IE_SDP_VERSION) != nullptr; }

// A missing message or header gives an empty string, so the result can be handed on without a null
// test.
const char* ValueOf(const sip_msg* m, uint32_t type)
{
    const char* v = m ? m->FindIEValue(type, 0) : nullptr;
    return v ? v : "";
}

// With any other method the call keeps its present DTMF payload, whatever the peer's SDP lists.
bool UsesDTMFLines(const ZVSIPAPI::CZVSIPServer* server)
{
    const int method = ZVSdp_Settings(server).dtmfMethod;
    return method == 2 || method == 3;
}

// The payload type counts too: the same codec number moving from payload 97 to 98 is a change, and
// an open, unlinked RTP session is then closed and opened again.
bool SameCodec(const ZVCodecInfo& a, const ZVCodecInfo& b)
{
    return ZVCodec_GetCodecNumber(a) == ZVCodec_GetCodecNumber(b) && a.payloadType == b.payloadType;
}

// A direction of ours that holds the call: the peer stopped sending to us, or both ways.
bool IsHeld(int direction)
{
    return direction == ZV_DIR_SENDONLY || direction == ZV_DIR_RECVONLY || direction == ZV_DIR_INACTIVE;
}

}  // namespace

// One entry point for both directions: the sub-state decides whether this call holds or resumes.
// Returns 1 once the re-INVITE is sent and 0 otherwise; the sub-state moves only after a
// successful send, so a failed one can be tried again.
int CZVSIPAPICC::Hold()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    char uri[kTextLen] = "";
    GetInDialogURI(uri, sizeof(uri));
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::Hold szURIStr:%s", uri);
    const int s = m_subState;
    // With m_authKind set, a request still waiting in HOLD_SENT may be sent again. It repeats the
    // sendonly offer instead of toggling to a resume; RESUME_SENT works the same way with
    // sendrecv.
    const bool holding = s == ZV_SIPSUB_CONNECTED || (s == ZV_SIPSUB_HOLD_SENT && m_authKind != 0);
    const bool resuming = s == ZV_SIPSUB_HELD_BY_US || (s == ZV_SIPSUB_RESUME_SENT && m_authKind != 0);
    if (!holding && !resuming) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Cannot hold a call at this status.  ID:%d", GetCallID());
        return 0;
    }
    const int direction = holding ? ZV_DIR_SENDONLY : ZV_DIR_SENDRECV;
    // The empty URI is tested first, so nothing is sent without a target. SendSIPRequest reports
    // success as 0.
    if (!uri[0] ||
        SendSIPRequest("INVITE", OurPartyText(), PeerPartyText(), uri, m_ownContact, 1, direction, nullptr, 0) != 0) {
        if (holding)
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to send re-invite to hold a call, connection ID is %d",
                  GetCallID());
        else
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1,
                  "Error: Failed to send re-invite to release a holded call, connection ID is %d", GetCallID());
        return 0;
    }
    if (holding) {
        m_subState = ZV_SIPSUB_HOLD_SENT;
        LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Sent re-invite to hold call.  ID:%d ...", GetCallID());
    } else {
        m_subState = ZV_SIPSUB_RESUME_SENT;
        LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Sent re-invite to release a holded call.  ID:%d ...", GetCallID());
    }
    return 1;
}

// Leaves m_subState alone. A result of 0 can also mean that RTP did not open, and by then the new
// address, codec and direction are already stored.
int CZVSIPAPICC::ApplyAnswerSDP()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* r = m_pending;
    char address[kHostLen] = "";
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    int direction = ZV_DIR_SENDRECV;
    if (!r || !HasSDP(r) ||
        !ParseAnswerAudioSDP(r, address, sizeof(address), &port, &codec, &direction, &m_audioCodec)) {
        // A response cannot be refused: the 200 is acknowledged and the media stays as it was.
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d, the answer to our re-INVITE carries no usable SDP; media kept",
              GetCallID());
        return 0;
    }
    if (UsesDTMFLines(GetSIPServer()))
        SetDTMFPayload(GetTelephoneEventPayload(r));
    SetRemoteVAD(ReadRemoteVAD(r));
    // A call joined to another channel, or paired with one, only has its records updated here; its
    // RTP session is neither closed, retargeted nor opened.
    const bool linked = (m_ownerChannel && m_ownerChannel->m_peerChannel) || m_pairedChannel >= 0;
    if (!linked && IsRTPSessionOpen()) {
        // This comparison must come before the members are overwritten below, or old and new would
        // always match. A changed codec closes the session, and the open further down starts it
        // with the new one. If only the port moves, say 4000 to 4002, the session stays open and
        // is pointed at the new peer.
        if (!SameCodec(codec, m_audioCodec)) {
            CloseRTPSession();
        } else if (strcmp(address, m_remoteRTPAddress) != 0 || port != m_remoteRTPPort) {
            SetRemoteRTP(address, port);
            ResetRTPPeer();
        }
    }
    SetRemoteRTP(address, port);
    m_audioCodec = codec;
    m_direction = direction;
    if (!linked && !IsRTPSessionOpen() && !OpenRTPSession()) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to open RTP socket!");
        return 0;
    }
    return 1;
}

int CZVSIPAPICC::OnReInvite()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* invite = m_pending;
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    if (!invite || !group)
        return 0;
    const uint32_t connId = (uint32_t)GetCallID();
    // Stays ZV_DIR_NONE when the INVITE has no SDP; the steps below test it to tell that case from
    // an offer.
    int d = ZV_DIR_NONE;
    char address[kHostLen] = "";
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    if (HasSDP(invite)) {
        char events[kDTMFEventsLen];
        snprintf(events, sizeof(events), "%s", m_dtmfEvents);
        const int dtmf =
            UsesDTMFLines(GetSIPServer()) ? GetTelephoneEventPayload(invite, events, sizeof(events)) : m_dtmfPayload;
        const int vad = ReadRemoteVAD(invite);
        int direction = ZV_DIR_SENDRECV;
        if (!ParseOfferAudioSDP(invite, address, sizeof(address), &port, &codec, &direction, &m_audioCodec)) {
            group->SIP_SendResponse(invite, connId, "488", "Not Acceptable Here");
            return 0;
        }
        // Taken only from an offer we answer: a refused one leaves the call as it was.
        if (UsesDTMFLines(GetSIPServer()))
            SetDTMFPayload(dtmf, events);
        SetRemoteVAD(vad);
        d = direction;
    }

    const bool linked = (m_ownerChannel && m_ownerChannel->m_peerChannel) || m_pairedChannel >= 0;
    if (!linked && IsRTPSessionOpen()) {
        // Without an offer there is no codec or address to compare yet, so the session closes and
        // waits for ApplyAckSDP to open it from the answer in the ACK.
        if (d == ZV_DIR_NONE || !SameCodec(codec, m_audioCodec)) {
            CloseRTPSession();
        } else if (strcmp(address, m_remoteRTPAddress) != 0 || port != m_remoteRTPPort) {
            SetRemoteRTP(address, port);
            ResetRTPPeer();
        }
    }
    // ApplyAckSDP reads the ACK's SDP only while m_direction is ZV_SDP_OFFER; with another value
    // it returns at once and the answer would be ignored.
    if (d == ZV_DIR_NONE) {
        // Our 200 carries the offer; the ACK brings the answer.
        m_direction = ZV_SDP_OFFER;
    } else {
        SetRemoteRTP(address, port);
        m_audioCodec = codec;
        m_direction = d;
        if (!linked && !IsRTPSessionOpen() && !OpenRTPSession())
            LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "Error: Failed to open RTP socket!");
    }
    // Placed after the 488 return, so a refused offer does not change the remote contact either.
    UpdateRemoteContact(ValueOf(invite, ZV_IE_SIP_CONTACT));

    const int answer = d == ZV_DIR_NONE ? ZV_SDP_OFFER : d;
    if (SendCallResponse(invite, 200, "OK", ValueOf(invite, ZV_IE_SIP_VIA_ADDRESS), ValueOf(invite, ZV_IE_SIP_CALLID),
                         ValueOf(invite, ZV_IE_SIP_TO), ValueOf(invite, ZV_IE_SIP_FROM), m_ownContact, 1,
                         answer) != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1,
              "Error: Failed to send SIP 'Ok' message when received a re-invite message for holding!");
        return 0;
    }
    // ZV_DIR_NONE does not count as held. An INVITE without SDP therefore moves CONNECTED to
    // REINVITE_ANSWERED, and HELD_BY_PEER to RESUME_ANSWERED.
    const bool held = IsHeld(d);
    switch (m_subState) {
    case ZV_SIPSUB_CONNECTED:
    case ZV_SIPSUB_HELD_BY_US:
        if (held) {
            // m_subState can name one holder at a time: HOLD_ANSWERED replaces HELD_BY_US, so our
            // own hold is reported as over first.
            if (m_subState == ZV_SIPSUB_HELD_BY_US)
                ReportHolding(0);
            m_subState = ZV_SIPSUB_HOLD_ANSWERED;
            LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Call holding ok!");
        } else {
            ReportHolding(0);
            LogEx(ZV_LOG_CAT_CALLCONTROL, 3, "Call reinviting ok!");
            m_subState = ZV_SIPSUB_REINVITE_ANSWERED;
        }
        break;
    case ZV_SIPSUB_HELD_BY_PEER:
        m_subState = held ? ZV_SIPSUB_HOLD_ANSWERED : ZV_SIPSUB_RESUME_ANSWERED;
        break;
    default:
        break;
    }
    return 1;
}
