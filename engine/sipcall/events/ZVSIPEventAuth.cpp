// Digest challenges (401, 407) of calls and of the server's own requests, the public address a
// registrar reports in our Via, and the stack's error events (time-outs, unreachable hosts, bad
// messages), which end the call they concern.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventCommon.h"
#include "ZVSIPEventHandler.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

bool IsStale(const sip_msg* challenge, int status)
{
    const char* stale =
        challenge->GetIEValue(status == 407 ? ZV_IE_SIP_PROXY_AUTH_REQ_STALE : ZV_IE_SIP_WWW_AUTH_REQ_STALE);
    // The comparison ignores case; an empty value or anything other than "true" counts as not
    // stale.
    return strcasecmp(stale, "true") == 0;
}

// The value after "name=" of a Via parameter as the parser keeps it; null when there is none.
const char* ParamValue(const char* param)
{
    // "rport=5060" gives "5060", while "rport" and "rport=" both give null. The result points into
    // the parameter, so it lives no longer than the message.
    const char* eq = param ? strchr(param, '=') : nullptr;
    return eq && eq[1] ? eq + 1 : nullptr;
}

}  // namespace

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_UNAUTHORIZED(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    return OnChallenge(group, event, 401);
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_ProxyAuthenicationRequired(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    return OnChallenge(group, event, 407);
}

// Offers the challenge to each possible owner in turn: a proxy session, a site's keep-alive, a
// call, a call already hung up, and last the server's own requests. The first that takes it ends
// the handling, so the order decides who answers.
int CZVSIPEventHandler::OnChallenge(CZVSIPGroup* group, const ZVSIPEvent& event, int status)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    // A user challenging a site's keep-alive OPTIONS is alive all the same.
    if (CZVSIPServer* sites = ZVSIPEventServer(); sites && sites->ProcessProxySites(event.conn_id))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (call.found == CLockedCall::kNoCallControl) {
        ZVLogNotFound(call, status == 401 ? "RESPONSE_UNAUTHORIZED" : "RESPONSE_ProxyAuthenicationRequired", id);
        return 0;
    }
    if (call.found == CLockedCall::kNoChannel) {
        if (EndAbandonedCall(group, event, message.Get()))
            return 0;
        CZVSIPServer* server = ZVSIPEventServer();
        // A result of 0 means the server recognised its own request. Only then is the Via of this
        // response used to learn our public address, and private addresses are ignored.
        if (server && server->OnAuthChallenge(id, message.Get()) == 0)
            CheckPublicAddress(group, message.Get(), true);
        else
            CZVLogInterface::Log(2, "%d on connection %d answers no request of ours; dropped", status, (int)id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    // Release gives the message to the call, so it must not be read through message afterwards;
    // OnCallChallenged gets it from the call as the pending message.
    cc->AttachResponse(event, message.Release(), 0);
    OnCallChallenged(group, cc, status, false);
    return 0;
}

// Decides whether the challenge can be answered, then resends or gives up the request that the
// call's sub-state says is outstanding. The caller holds the call's lock. stackEnded means that
// the stack has already closed the transaction: no ACK is sent and the credentials count as
// refused.
void CZVSIPEventHandler::OnCallChallenged(CZVSIPGroup* group, CZVSIPAPICC* cc, int status, bool stackEnded)
{
    const sip_msg* r = cc->GetPendingMessage();
    // A reference into the call, so what answer() records is still there when the next challenge
    // arrives.
    CZVSIPAPICC::ChallengeMark& mark = cc->GetChallengeMark();
    const char* callId = r ? r->GetIEValue(ZV_IE_SIP_CALLID) : "";
    const int method = r ? (int)(sip_MethodCode(r->GetIEValue(ZV_IE_SIP_CSEQ_METHOD)) >> 24) : 0;
    const uint32_t cseq = r ? (uint32_t)strtoul(r->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10) : 0;
    // An empty Call-ID in the mark means no challenge has been answered yet. Without a pending
    // message callId is empty too, and the test is false.
    const bool sameRequest = mark.callId[0] && strcmp(mark.callId, callId) == 0 && mark.method == method;
    // A challenge to a request sent after our answer challenges the credentials it carried; a
    // stale nonce excuses that once.
    bool repeated = stackEnded || (sameRequest && cseq > mark.cseq);
    bool staleNow = false;
    // Suppose the mark holds CSeq 1. Another 401 to CSeq 1 is no repeat, but one to CSeq 2 is. If
    // that one says stale, it is answered once more and the mark becomes CSeq 2 with staleAnswered
    // set, so a challenge to CSeq 3 fails even if it is stale again.
    if (repeated && !stackEnded && r && IsStale(r, status) && !mark.staleAnswered) {
        repeated = false;
        staleNow = true;
    }
    // The mark changes only after the credentials were accepted for sending, so a failed attempt
    // leaves the earlier record as it was.
    auto answer = [&]() -> bool {
        if (repeated || !cc->AnswerDigestChallenge(group))
            return false;
        // The excuse stays used up for the same Call-ID and method; a different request starts
        // again with 0.
        const int stale = sameRequest && (mark.staleAnswered || staleNow) ? 1 : 0;
        ZVStrCopyN(mark.callId, sizeof(mark.callId), callId);
        mark.method = method;
        mark.cseq = cseq;
        mark.staleAnswered = stale;
        return true;
    };
    auto fail = [&](const char* what) {
        CZVLogInterface::Log(2, "%d to the %s of connection %d %s; the request has failed", status, what,
                             cc->GetCallID(), repeated ? "challenges our credentials again" : "cannot be answered");
    };
    switch (cc->GetSubState()) {
    case ZV_SIPSUB_INVITE_SENT:
    case ZV_SIPSUB_TRYING_RECEIVED:
    case ZV_SIPSUB_RINGING_RECEIVED:
    case ZV_SIPSUB_PROGRESS_RECEIVED:
        cc->StopCallTimer();
        // A 401 or 407 is a final answer to the INVITE and needs its ACK before a new INVITE goes
        // out.
        if (!stackEnded)
            ZVAckInviteAnswer(cc);
        if (answer()) {
            cc->RemakeCall();
        } else {
            fail("INVITE");
            // The reason comes from the bound response, so it is taken before the call is
            // released.
            ZVTakeReasonOf(cc);
            cc->ReleaseCall();
        }
        break;
    // No ACK here: that belongs to INVITE answers, and this one answers a BYE.
    case ZV_SIPSUB_BYE_SENT:
        if (answer()) {
            cc->ResentByeWithCredit(group);
        } else {
            fail("BYE");
            ZVTakeReasonOf(cc);
            cc->ReleaseCall();
        }
        break;
    case ZV_SIPSUB_HOLD_SENT:
    case ZV_SIPSUB_RESUME_SENT: {
        // Hold and resume are both re-INVITEs and share the resend; the sub-state is kept to
        // choose the right way back on failure.
        const int s = cc->GetSubState();
        if (!stackEnded)
            ZVAckInviteAnswer(cc);
        if (answer()) {
            cc->Hold();
        } else {
            fail("re-INVITE");
            // A failed request returns the call to where it stood before: a refused hold to
            // connected, with the holding report withdrawn, a refused resume to held by us.
            if (s == ZV_SIPSUB_HOLD_SENT) {
                cc->SetSubState(ZV_SIPSUB_CONNECTED);
                cc->SetCallStatus(ZV_CALL_CONNECTED);
                cc->ReportHolding(0);
            } else {
                cc->SetSubState(ZV_SIPSUB_HELD_BY_US);
            }
        }
        break;
    }
    case ZV_SIPSUB_REFER_SENT:
        if (answer()) {
            cc->SendSIPRefer(group, nullptr, 0);
        } else {
            fail("REFER");
            cc->SetSubState(ZV_SIPSUB_CONNECTED);
        }
        break;
    case ZV_SIPSUB_NOTIFY_SENT:
        if (answer()) {
            cc->SendSIPNotify(group, "refer", "active;expires=60", "SIP/2.0", "100", "Trying");
        } else {
            fail("NOTIFY");
            cc->SetSubState(ZV_SIPSUB_CONNECTED);
            // An automatic transfer ends the call when its NOTIFY fails; otherwise the call stays
            // connected.
            if (cc->IsAutoTransfer() == 1)
                cc->Disconnect();
        }
        break;
    case ZV_SIPSUB_TRANSFER_DONE:
        if (answer()) {
            cc->SendSIPNotify(group, "refer", "terminated;reason=noresource", "SIP/2.0", "200", "OK");
        } else {
            fail("NOTIFY");
            cc->SetSubState(ZV_SIPSUB_CONNECTED);
        }
        break;
    // In other sub-states nothing is resent or ended, and the mark stays unchanged.
    default:
        break;
    }
}

// Adopts the address and port the peer saw us under, if both are valid and differ from the current
// ones. With publicOnly set, a private address is ignored.
void CZVSIPEventHandler::CheckPublicAddress(CZVSIPGroup* group, sip_msg* response, bool publicOnly)
{
    const char* received = ParamValue(response->FindIEValue(ZV_IE_SIP_VIA_RECEIVED, 0));
    const char* rport = ParamValue(response->FindIEValue(ZV_IE_SIP_VIA_PARAM, 0));
    if (!received || !rport)
        return;
    // A literal address only: a name would be looked up on the SIP server thread.
    char address[64];
    in_addr parsed{};
    // The length is tested first so that the copy below cannot be cut short.
    if (strlen(received) >= sizeof(address) || inet_pton(AF_INET, received, &parsed) != 1) {
        CZVLogInterface::Log(2, "Via received=%s is no IPv4 address; our public address stays", received);
        return;
    }
    ZVStrCopyN(address, sizeof(address), received);
    // Five digits at most keep strtol from overflowing. Anything else becomes 0 and fails the
    // range check, as does "70000", which passes the digit test.
    const long port = sip_IsAllDigits(rport) && strlen(rport) <= 5 ? strtol(rport, nullptr, 10) : 0;
    if (port < 1 || port > 65535) {
        CZVLogInterface::Log(2, "Via rport=%s is no port; our public address stays", rport);
        return;
    }
    if (publicOnly && ZVIsPrivateAddress(address))
        return;
    char old[256];
    ZVStrCopyN(old, sizeof(old), group->GetPublicAddress());
    const int oldPort = group->GetPublicPort();
    // Without a change the server is left alone, so repeated responses do not set the same address
    // again.
    if (strcmp(old, address) == 0 && oldPort == (int)port)
        return;
    CZVLogInterface::Log(2, "Detected original SIP piblic ip is %s:%d, switching to %s:%d !", old, oldPort, address,
                         (int)port);
    if (CZVSIPServer* server = ZVSIPEventServer())
        server->SetSIPAddress(group, address, (int)port);
}

// --- the stack's error events ---

int CZVSIPEventHandler::ProcessSIPEvent_NO_RESPONSE_FROM_APP(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CEventMessage message(group);
    // The result is not tested, because the call has to be ended even when the event carries no
    // message.
    message.Fetch();
    CLockedCall call(event.conn_id);
    if (call.found != CLockedCall::kCall) {
        ZVLogNotFound(call, "SIP_NO_RESPONSE_FROM_APP", event.conn_id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    cc->AttachResponse(event, message.Release(), 0);
    const int s = cc->GetSubState();
    // Calls from connected up to the last flow sub-state are disconnected before their data is
    // reset; earlier ones are just reset.
    if (s >= ZV_SIPSUB_CONNECTED && s <= ZV_SIPSUB_FLOW_31)
        cc->Disconnect();
    cc->ResetCallInfo();
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_SIP_ERROR(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CEventMessage message(group);
    message.Fetch();
    const uint32_t id = event.conn_id;
    sip_msg* m = message.Get();
    // The stack's error for a challenge that repeats the nonce our credentials answered carries
    // the challenge itself (the INVITE's answer acknowledged already).
    const int status = m && m->IsResponse() ? m->GetStatusCode() : 0;
    // Both the event kind and the status must match; an ordinary error that carries some other
    // response takes the time-out path below.
    const bool challenge = event.kind == ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE &&
                           (status == 401 || status == 407);
    CLockedCall call(id);
    if (call.found == CLockedCall::kNoCallControl) {
        ZVLogNotFound(call, "SIP_ERROR", id);
        return 0;
    }
    if (call.found == CLockedCall::kNoChannel) {
        // A hung-up call's INVITE that timed out or failed: nothing is left to end.
        CZVSIPAPICC::TakeAbandoned(id, nullptr);
        // TakeCancelled hands over ownership, so the object is freed here; deleting null does
        // nothing.
        delete TakeCancelled(id);
        CZVSIPServer* server = ZVSIPEventServer();
        // The message still belongs to this handler here, as no call took it, so the server may
        // read m.
        if (!server || server->OnRequestError(id, m, event.kind) != 0)
            ZVLogNotFound(call, "SIP_ERROR", id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    cc->AttachResponse(event, message.Release(), 0);
    // Must follow AttachResponse, since the challenge is read from the call. It returns early
    // because OnCallChallenged chooses the call's outcome itself.
    if (challenge) {
        OnCallChallenged(group, cc, status, true);
        return 0;
    }
    const int s = cc->GetSubState();
    if (s >= ZV_SIPSUB_CONNECTED && s <= ZV_SIPSUB_FLOW_31) {
        cc->Disconnect();
    } else {
        // A call not yet connected ends with 504, and the sub-state tells how far it got. Both are
        // set before ResetCallInfo runs.
        cc->SetEndCode(504);
        if (s == ZV_SIPSUB_INVITE_SENT)
            cc->SetEndDescription("Server/Gateway No Response, Time-out");
        else if (s == ZV_SIPSUB_TRYING_RECEIVED)
            cc->SetEndDescription("Server/Gateway No Response, Trying Time-out");
        else if (s == ZV_SIPSUB_RINGING_RECEIVED)
            cc->SetEndDescription("Server/Gateway No Response, Ringing Time-out");
        else
            cc->SetEndDescription("Server/Gateway No Response, Request Time-out");
    }
    cc->ResetCallInfo();
    return 0;
}

}  // namespace ZVSIPAPI
