// Responses to our requests: provisional answers, 2xx, redirections and the other final answers.
// A response belongs to a proxy site or session, else to the call that holds its connection id
// (whose sub-state says which request it answers), else to a call hung up before its INVITE was
// answered, else to the server's own requests.
#include "ZVCallState.h"
#include "ZVLog.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventCommon.h"
#include "ZVSIPEventHandler.h"

namespace ZVSIPAPI {

namespace {

// A final answer bound to its call: it ends the call's chain of challenges and, answering an
// INVITE, is acknowledged.
void BindFinalAnswer(CZVSIPAPICC* cc, const ZVSIPEvent& event, CEventMessage& message)
{
    // Release gives the message up to the call, so the caller must not use it afterwards. The two
    // steps below get only the call, which is why the answer has to be attached first.
    cc->AttachResponse(event, message.Release(), 0);
    ZVForgetChallenge(cc);
    ZVAckInviteAnswer(cc);
}

}  // namespace

// Only a connection id without a channel is offered to the other owners, first to the abandoned
// calls and then to the server's own requests. A channel without a call control goes straight to
// the log.
void CZVSIPEventHandler::OnFinalWithoutCall(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* response,
                                            const CLockedCall& call, const char* what)
{
    const uint32_t id = event.conn_id;
    if (call.found == CLockedCall::kNoChannel) {
        if (EndAbandonedCall(group, event, response))
            return;
        // Our REGISTER, SUBSCRIBE or MESSAGE refused: the account or the sender learns of it.
        CZVSIPServer* server = ZVSIPEventServer();
        // A return of 0 means that the server took the answer as one to its own request; other
        // values fall through to the log.
        if (server && server->OnRequestError(id, response, event.kind) == 0)
            return;
    }
    ZVLogNotFound(call, what, id);
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_TRYING(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    // The lock on the call lasts until the function returns, so the sub-state cannot change under
    // the channel's mutex between the test and the step it selects.
    CLockedCall call(event.conn_id);
    if (call.found != CLockedCall::kCall) {
        ZVLogNotFound(call, "SIP_RESPONSE_TRYING", event.conn_id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    cc->AttachResponse(event, message.Release(), 0);
    // A 100 that comes late, for example after a 180, is attached but does not run OnTrying, so
    // the call's progress is not set back.
    if (cc->GetSubState() == ZV_SIPSUB_INVITE_SENT) {
        cc->Log(4, "Trying ...");
        cc->OnTrying();
    }
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_RINGING(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    // The other early sub-state is the one of a 183, so a 180 after a 183 is still reported. A
    // repeated 180 that finds the call in RINGING_RECEIVED is attached without running OnRinging
    // again.
    return OnEarlyAnswer(group, event, "SIP_RESPONSE_RINGING", ZV_SIPSUB_PROGRESS_RECEIVED, "Ringing ...",
                         &CZVSIPAPICC::OnRinging);
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_SESSIONPROGRESS(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    return OnEarlyAnswer(group, event, "SIP_RESPONSE_SESSIONPROGRESS", ZV_SIPSUB_RINGING_RECEIVED,
                         "Session Progress ...", &CZVSIPAPICC::OnSessionProgress);
}

// Shared body of the 180 and 183 handlers. They differ in the log texts, in the member function
// called through take, and in otherEarlySubState, the one early sub-state from which the call may
// still move to this answer.
int CZVSIPEventHandler::OnEarlyAnswer(CZVSIPGroup* group, const ZVSIPEvent& event, const char* what,
                                      int otherEarlySubState, const char* note, void (CZVSIPAPICC::*take)())
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    CLockedCall call(event.conn_id);
    if (call.found != CLockedCall::kCall) {
        // The INVITE may belong to a call that was hung up before it was answered, so the
        // abandoned calls are asked before the response is logged as lost.
        if (call.found == CLockedCall::kNoChannel && EndAbandonedCall(group, event, message.Get()))
            return 0;
        ZVLogNotFound(call, what, event.conn_id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    cc->AttachResponse(event, message.Release(), 0);
    const int s = cc->GetSubState();
    if (s == ZV_SIPSUB_INVITE_SENT || s == ZV_SIPSUB_TRYING_RECEIVED || s == otherEarlySubState) {
        cc->Log(4, "%s", note);
        (cc->*take)();
    }
    return 0;
}

// The 200 is offered in turn to the proxy session, the proxy sites, the call on this connection
// id, the abandoned calls and the server's registrations. For a call, the sub-state tells which
// request is answered, so each case below stands for one kind of request.
int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_OK(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    // The proxy side is asked before Fetch, so a response it takes is not fetched here.
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CZVSIPServer* server = ZVSIPEventServer();
    if (server && server->ProcessProxySites(event.conn_id))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (call.found == CLockedCall::kNoCallControl) {
        ZVLogNotFound(call, "SIP_RESPONSE_OK", id);
        return 0;
    }
    if (call.found == CLockedCall::kNoChannel) {
        if (EndAbandonedCall(group, event, message.Get()))
            return 0;
        // As with OnRequestError, 0 means taken. Only then is the response used to check our
        // public address.
        if (server && server->OnRegisterResponse(id, message.Get()) == 0) {
            CheckPublicAddress(group, message.Get(), false);
            return 0;
        }
        ZVLogNotFound(call, "SIP_RESPONSE_OK", id);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    // From here on the call owns the response, and the cases below read it through
    // GetPendingMessage.
    cc->AttachResponse(event, message.Release(), 0);
    ZVForgetChallenge(cc);
    // Set inside the switch but acted on after it, because CompleteTransfer must run without the
    // channel's mutex.
    bool placeTransfer = false;
    switch (cc->GetSubState()) {
    // A 200 may come with no provisional answer before it, so INVITE_SENT counts as well as the
    // three early sub-states.
    case ZV_SIPSUB_INVITE_SENT:
    case ZV_SIPSUB_TRYING_RECEIVED:
    case ZV_SIPSUB_RINGING_RECEIVED:
    case ZV_SIPSUB_PROGRESS_RECEIVED:
        cc->OnAnswered();
        break;
    case ZV_SIPSUB_BYE_SENT:
        cc->ReleaseCall();
        break;
    case ZV_SIPSUB_CANCEL_SENT:
        if (cc->IsPendingInviteCancelled()) {
            // The CANCEL's own 200: the call ends on the INVITE's answer (487), which still comes.
            cc->Log(4, "CANCEL answered; waiting for the INVITE's final answer");
        } else {
            // The INVITE was answered before our CANCEL reached the peer: the call is up there, and
            // ends by BYE.
            const sip_msg* r = cc->GetPendingMessage();
            // The contact and the To tag of this 200 are stored first, because the ACK and the BYE
            // that follow must be addressed to the dialog it created.
            cc->UpdateRemoteContact(r->GetIEValue(ZV_IE_SIP_CONTACT));
            if (const char* tag = r->FindIEValue(ZV_IE_SIP_TO_TAG))
                cc->SetToTag(tag);
            cc->SendSIPAck();
            cc->SetSubState(ZV_SIPSUB_CONNECTED);
            // When the hang-up cannot be started the call is released here, or nothing would end
            // it.
            if (!cc->Disconnect())
                cc->ReleaseCall();
        }
        break;
    case ZV_SIPSUB_CONNECTED:
        CZVLogInterface::Log(1, "Get SIP_RESPONSE_OK when call is already connected.");
        break;
    case ZV_SIPSUB_HOLD_SENT:
        cc->ApplyAnswerSDP();
        cc->SendSIPAck();
        cc->SetSubState(ZV_SIPSUB_HELD_BY_US);
        // Set after the answer's SDP is applied, so send-only stands whatever direction the answer
        // brought.
        cc->SetNegotiatedDirection(ZV_DIR_SENDONLY);
        cc->ReportHolding(1);
        break;
    case ZV_SIPSUB_RESUME_SENT:
        cc->ApplyAnswerSDP();
        cc->SendSIPAck();
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        // The end of the hold is reported only when media flows both ways again. After a one-way
        // answer the call is CONNECTED but no report is made.
        if (cc->GetNegotiatedDirection() == ZV_DIR_SENDRECV)
            cc->ReportHolding(0);
        break;
    case ZV_SIPSUB_NOTIFY_SENT: {
        cc->SetSubState(ZV_SIPSUB_NOTIFY_OK);
        // Mode 1 starts the NOTIFY_OK timer, mode 2 completes the transfer at once, and in other
        // modes the call just stays in NOTIFY_OK.
        const int mode = cc->IsAutoTransfer();
        if (mode == 1)
            cc->StartCallTimer(ZV_SIP_TIMER_NOTIFY_OK_MS);
        else if (mode == 2)
            placeTransfer = true;
        break;
    }
    case ZV_SIPSUB_TRANSFER_DONE:
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        break;
    default:
        break;
    }
    if (placeTransfer) {
        // The new channel is allocated under the server's mutex, which comes before a channel's.
        call.Unlock();
        cc->CompleteTransfer();
    }
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_3xxFinalResponse(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (call.found != CLockedCall::kCall) {
        OnFinalWithoutCall(group, event, message.Get(), call, "3xxFinalResponse");
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    const int s = cc->GetSubState();
    // Taken before the answer is bound, so the test sees the sub-state in which the 3xx arrived.
    const bool inviting = s == ZV_SIPSUB_INVITE_SENT || s == ZV_SIPSUB_TRYING_RECEIVED ||
                          s == ZV_SIPSUB_RINGING_RECEIVED || s == ZV_SIPSUB_PROGRESS_RECEIVED || s == ZV_SIPSUB_FLOW_18;
    if (inviting)
        cc->StopCallTimer();
    // The 3xx is acknowledged before On3xxResponse looks at it, so the old INVITE transaction is
    // finished first.
    BindFinalAnswer(cc, event, message);
    // A redirection not followed ends the call with the 3xx as its end code.
    if (inviting && !cc->On3xxResponse(group, event))
        ZVTakeReasonOf(cc);
    cc->ReleaseCall();
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_Non2xxFinalResponse(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Response(group, event))
        return 0;
    CZVSIPServer* server = ZVSIPEventServer();
    // The sites send requests of their own, so a refusal is offered to them before a call is
    // looked up.
    if (server && server->ProcessProxySites(event.conn_id))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (call.found != CLockedCall::kCall) {
        OnFinalWithoutCall(group, event, message.Get(), call, "SIP_RESPONSE_TransactionTerminated");
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    // The sub-state again tells which request was refused: a refused hold, resume or transfer
    // leaves the call up, while a refused INVITE ends it in the default case.
    switch (const int s = cc->GetSubState()) {
    case ZV_SIPSUB_CONNECTED:
    case ZV_SIPSUB_REINVITE_ANSWERED:
    case ZV_SIPSUB_HOLD_ANSWERED:
    case ZV_SIPSUB_HELD_BY_US:
    case ZV_SIPSUB_HELD_BY_PEER:
    case ZV_SIPSUB_RESUME_ANSWERED:
    case ZV_SIPSUB_REFER_ACCEPTED:
    case ZV_SIPSUB_NOTIFY_OK:
    case ZV_SIPSUB_FLOW_31:
        // The refusal changes nothing in these sub-states: it is neither attached nor
        // acknowledged, and the message stays with the local holder.
        break;
    case ZV_SIPSUB_RESUME_SENT:
        // Our resume refused: acknowledged, and the call stays held as it was.
        BindFinalAnswer(cc, event, message);
        // No holding report is needed, since the hold reported earlier still applies.
        cc->SetSubState(ZV_SIPSUB_HELD_BY_US);
        break;
    case ZV_SIPSUB_FLOW_18:
    case ZV_SIPSUB_HOLD_SENT:
        BindFinalAnswer(cc, event, message);
        // The peer did not accept the hold, so the call goes back to CONNECTED and the holding
        // report is cleared.
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        cc->SetCallStatus(ZV_CALL_CONNECTED);
        cc->ReportHolding(0);
        break;
    case ZV_SIPSUB_REFER_SENT:
        // Only the transfer failed, so the call goes on. There is no acknowledgement, because ACK
        // belongs to INVITE alone.
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        break;
    case ZV_SIPSUB_NOTIFY_SENT:
    case ZV_SIPSUB_TRANSFER_DONE:
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        // In mode 1 our side hangs up even though the NOTIFY was refused; in other modes the call
        // stays connected. The sub-state is set first, so Disconnect starts from a connected call.
        if (cc->IsAutoTransfer() == 1)
            cc->Disconnect();
        break;
    default: {
        // The INVITE's 487 after a CANCEL that a time-out sent: the time-out is the call's end.
        const bool timedOut = s == ZV_SIPSUB_CANCEL_SENT && cc->GetEndCode() > 0;
        cc->AttachResponse(event, message.Release(), 1);
        ZVForgetChallenge(cc);
        // The reason comes from the answer unless a time-out already set one. With CANCEL_SENT and
        // an end code above 0 the 487 does not replace that code; with an end code of 0 it
        // supplies the reason.
        if (!timedOut)
            ZVTakeReasonOf(cc);
        // The acknowledgement has to go out before ReleaseCall gives up the call whose answer it
        // confirms.
        ZVAckInviteAnswer(cc);
        cc->ReleaseCall();
        break;
    }
    }
    return 0;
}

}  // namespace ZVSIPAPI
