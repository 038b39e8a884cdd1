// Requests of calls: INVITE (a new call on a free channel, or a repeated or in-dialog INVITE of a
// call), BYE, ACK, CANCEL, REFER and INFO, and the two answered without a call (OPTIONS and
// methods we do not implement). Every request but ACK gets one final answer: from the call
// control's slot where one answers it, else from here.
#include <cstdio>
#include <cstdlib>

#include "ZVCallState.h"
#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPBoard.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventCommon.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

constexpr const char* kNoDialog = "Call/Transaction Does Not Exist";

bool IsReInviteSubState(int s)
{
    return s == ZV_SIPSUB_CONNECTED || s == ZV_SIPSUB_REINVITE_ANSWERED || s == ZV_SIPSUB_HOLD_ANSWERED ||
           s == ZV_SIPSUB_HELD_BY_US || s == ZV_SIPSUB_HELD_BY_PEER || s == ZV_SIPSUB_RESUME_ANSWERED ||
           // A transfer in progress keeps its sub-state; the session is renegotiated beside it.
           (s >= ZV_SIPSUB_REFER_SENT && s <= ZV_SIPSUB_NOTIFY_OK);
}

// An INVITE the call cannot take now: 491 while our own re-INVITE waits for its answer, else 500
// with a Retry-After of 0 to 10 s. A repeated first INVITE (no To tag) has its answer already.
void RefuseInvite(CZVSIPGroup* group, sip_msg* invite, uint32_t connId, int subState)
{
    if (!invite->HasIEValue(ZV_IE_SIP_TO_TAG, 0))
        return;
    if (subState == ZV_SIPSUB_HOLD_SENT || subState == ZV_SIPSUB_RESUME_SENT) {
        group->SIP_SendResponse(invite, connId, "491", "Request Pending");
        return;
    }
    char retry[32];
    snprintf(retry, sizeof(retry), "Retry-After: %d", rand() % 11);
    group->SIP_SendResponse(invite, connId, "500", "Server Internal Error", retry);
}

// The ACK in sub-states other than our 200's: the end of a final reply, a waiting BYE, and the
// re-INVITE answers.
void AckInDialog(CZVSIPAPICC* cc)
{
    switch (cc->GetSubState()) {
    case ZV_SIPSUB_FINAL_SENT:
        cc->OnFinalReplyAcked();
        break;
    case ZV_SIPSUB_BYE_SENT:
        // Our hang-up came before the peer had confirmed the call: its BYE goes now.
        cc->SendByeAfterAck();
        break;
    case ZV_SIPSUB_REINVITE_ANSWERED:
        cc->ApplyAckSDP();
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        break;
    case ZV_SIPSUB_HOLD_ANSWERED:
        cc->SetSubState(ZV_SIPSUB_HELD_BY_PEER);
        cc->ReportHolding(1);
        break;
    case ZV_SIPSUB_RESUME_ANSWERED:
        cc->ApplyAckSDP();
        cc->SetSubState(ZV_SIPSUB_CONNECTED);
        cc->ReportHolding(0);
        break;
    case ZV_SIPSUB_REFER_SENT:
    case ZV_SIPSUB_REFER_ACCEPTED:
    case ZV_SIPSUB_NOTIFY_SENT:
    case ZV_SIPSUB_NOTIFY_OK:
        // A re-INVITE without an offer answered during a transfer: the ACK carries the answer.
        cc->ApplyAckSDP();
        break;
    default:
        break;
    }
}

// The end of every new INVITE that no call holds: an idle SIP channel takes it as an offered call
// (bind attaches the request to its call control under the channel's mutex), else 486, or 500
// when the channel has no SIP call control. 1 when a channel took it, 0 when answered here, -1
// without a call control.
template <class Bind>
int OfferToIdleChannel(CZVSIPServer* server, CZVSIPGroup* group, sip_msg* invite, uint32_t id, bool proxyOffered,
                       Bind bind)
{
    CZVChannel* ch = server ? server->AllocateChannel(ZVAPI::ZV_BOARD_TYPE_SIP, 1) : nullptr;
    if (!ch) {
        group->SIP_SendResponse(invite, id, "486", "Busy Here");
        return 0;
    }
    auto* cc = dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl());
    if (!cc) {
        CZVLogInterface::Log(1, "<< ------ SIP_REQUEST_INVITE, Cannot find call control for Connection ID:%d", (int)id);
        group->SIP_SendResponse(invite, id, "500", "Internal Server Error - Cannot find call control");
        return -1;
    }
    ZVAPI::CMutexLock lock(ch->GetChannelMutex());
    bind(cc);
    cc->SetCallID((int)id);
    cc->SetProxyOffered(proxyOffered);
    cc->OnOffered(nullptr, nullptr);
    cc->AutoAnswer();
    return 1;
}

// A proxied call the environment sent to "channel" after it waited: the caller's INVITE goes to
// an idle channel as a new incoming call would, and the call takes over its connection id.
int HandProxyCallToChannel(CZVSIPServer* server, CZVSIPGroup* group, CZVSIPProxySession* session)
{
    const uint32_t id = session->callerConnId;
    return OfferToIdleChannel(server, group, session->callerRequest.get(), id, session->authenticated,
                              [&](CZVSIPAPICC* cc) {
                                  ZVSIPEvent event;
                                  event.kind = ZV_EVENT_SIP_MESSAGE_REQUEST;
                                  event.code = ZV_SIP_METHOD_INVITE;
                                  event.conn_id = id;
                                  cc->AttachRequest(event, session->callerRequest.release(),
                                                    session->callerAddress.c_str(), (WORD)session->callerPort, 1);
                              });
}

const bool kHandOffInstalled = (CZVSIPProxySite::SetChannelHandOff(HandProxyCallToChannel), true);

}  // namespace

bool CZVSIPEventHandler::HoldsDialog(CZVSIPGroup* group, const CLockedCall& call, sip_msg* request, const char* what,
                                     uint32_t connId)
{
    if (call.found == CLockedCall::kCall)
        return true;
    ZVLogNotFound(call, what, connId);
    if (!RefusedOutsideCall(request, connId))
        group->SIP_SendResponse(request, connId, "481", kNoDialog);
    return false;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_INVITE(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CEventMessage message(group);
    if (!message.Fetch(true))
        return 0;
    const uint32_t id = event.conn_id;
    {
        CLockedCall call(id);
        if (call.found == CLockedCall::kCall) {
            CZVSIPAPICC* cc = call.cc;
            const int s = cc->GetSubState();
            if (s == ZV_SIPSUB_INVITE_TRYING_SENT || s == ZV_SIPSUB_INVITE_RINGING_SENT) {
                CZVLogInterface::Log(4,
                                     "<< ------ SIP_REQUEST_RE_INVITE, Dialog %d already exists. May not get trying or "
                                     "ring. Send trying again",
                                     (int)id);
                group->SIP_Send1xx(message.Get(), id, "100", "Trying");
            } else if (IsReInviteSubState(s)) {
                CZVLogInterface::Log(4, "<< ------ SIP_REQUEST_RE_INVITE, Dialog %d already exists.", (int)id);
                message.BindRequestTo(cc, event, 0);
                cc->OnReInvite();
            } else {
                CZVLogInterface::Log(4,
                                     "<< ------ SIP_REQUEST_INVITE, Dialog %d already exists, but not in connected status.",
                                     (int)id);
                RefuseInvite(group, message.Get(), id, s);
            }
            return 0;
        }
    }
    // The message is fetched already: the session relay takes it from here.
    if (ZVRelayProxyRequest(group, id, message.Get()))
        return 0;
    sip_msg* invite = message.Get();
    if (RefusedOutsideCall(invite, id))
        return 0;
    if (invite->HasIEValue(ZV_IE_SIP_TO_TAG, 0)) {
        // A request inside a dialog that no call holds.
        group->SIP_SendResponse(invite, id, "481", kNoDialog);
        return 0;
    }
    CZVSIPServer* server = ZVSIPEventServer();
    if (!server)
        return 0;
    int proxyOffered = 0;
    if (server->GetProxySiteCount() > 0) {
        char uri[512];
        ZVStrCopyN(uri, sizeof(uri), invite->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
        char *user = nullptr, *host = nullptr, *port = nullptr;
        if (!invite->HasIEValue(ZV_IE_SIP_FROM, 0) || !invite->HasIEValue(ZV_IE_SIP_TO, 0) ||
            !invite->HasIEValue(ZV_IE_SIP_VIA_ADDRESS, 0) || !sip_ParseURI(uri, &user, &host, &port) || !host ||
            !*host) {
            group->SIP_SendResponse(invite, id, "400", "Bad Request");
            return 0;
        }
        if (CZVSIPProxySite* site = server->FindProxySite(host, nullptr)) {
            try {
                const int taken = site->OnProxyNewCallSession(
                    group, id, invite, invite->GetIEValue(ZV_IE_SIP_FROM), 0, 0, 0, message.Address(),
                    message.Port(), host, &proxyOffered);
                if (taken >= 0)
                    return 0;
            } catch (...) {
                CZVLogInterface::Log(1, "************pSite->OnProxyNewCallSession Catched Exception**************");
            }
        }
    }
    OfferToIdleChannel(server, group, invite, id, proxyOffered,
                       [&](CZVSIPAPICC* cc) { message.BindRequestTo(cc, event, 1); });
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_BYE(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch(true))
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (!HoldsDialog(group, call, message.Get(), "SIP_REQUEST_BYE", id))
        return 0;
    CZVSIPAPICC* cc = call.cc;
    const int s = cc->GetSubState();
    message.BindRequestTo(cc, event, 0);
    cc->OnRemoteDisconnected();
    const bool established = s == ZV_SIPSUB_CONNECTED || s == ZV_SIPSUB_HELD_BY_US || s == ZV_SIPSUB_HELD_BY_PEER ||
                             s == ZV_SIPSUB_REFER_SENT || s == ZV_SIPSUB_NOTIFY_SENT || s == ZV_SIPSUB_NOTIFY_OK ||
                             s == ZV_SIPSUB_TRANSFER_DONE;
    if (!established)
        cc->ReleaseCall();
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_ACK(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch(true))
        return 0;
    CZVSIPAPICC* confirmed = nullptr;
    {
        CLockedCall call(event.conn_id);
        if (call.found == CLockedCall::kNoCallControl)
            ZVLogNotFound(call, "SIP_REQUEST_ACK", event.conn_id);
        if (call.found != CLockedCall::kCall)
            return 0;
        CZVSIPAPICC* cc = call.cc;
        message.BindRequestTo(cc, event, 0);
        if (cc->GetSubState() == ZV_SIPSUB_OK_SENT) {
            cc->StopCallTimer();
            cc->ApplyAckSDP();
            cc->OnConnAck();
            confirmed = cc;
        } else {
            AckInDialog(cc);
        }
    }
    // A call that replaces another ends it with only the other channel's mutex held.
    if (confirmed)
        confirmed->EndReplacedCall();
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_CANCEL(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (!HoldsDialog(group, call, message.Get(), "SIP_RESPONSE_CANCEL", id))
        return 0;
    CZVSIPAPICC* cc = call.cc;
    message.BindRequestTo(cc, event, 1);
    const int s = cc->GetSubState();
    const int status = cc->GetCallStatus();
    // An offered call ends on CANCEL whatever its sub-state: the stack answers a CANCEL that comes
    // after the final response itself, so one that reaches us finds the INVITE unanswered.
    if (s == ZV_SIPSUB_INVITE_TRYING_SENT || s == ZV_SIPSUB_INVITE_RINGING_SENT ||
        (s == ZV_SIPSUB_OK_SENT && status == ZV_CALL_CONNECTING) || status == ZV_CALL_OFFERED) {
        cc->OnRemoteDisconnected();
        return 0;
    }
    CZVLogInterface::Log(1, "<< ------ SIP_RESPONSE_CANCEL, not in right status.");
    group->SIP_SendResponse(cc->GetPendingMessage(), id, "200", "OK");
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_OPTIONS(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CEventMessage message(group);
    if (!message.Fetch())
        return -1;
    if (RefusedOutsideCall(message.Get(), event.conn_id))
        return 0;
    group->SIP_Send200OK(message.Get(), event.conn_id, 1, nullptr, -1);
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_OTHER(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    if (RefusedOutsideCall(message.Get(), event.conn_id))
        return 0;
    group->SIP_SendResponse(message.Get(), event.conn_id, "501", "Not Implemented");
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_REFER(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (!HoldsDialog(group, call, message.Get(), "SIP_REQUEST_REFER", id))
        return 0;
    CZVSIPAPICC* cc = call.cc;
    message.BindRequestTo(cc, event, 0);
    const int s = cc->GetSubState();
    if (s == ZV_SIPSUB_CONNECTED || s == ZV_SIPSUB_HELD_BY_PEER)
        cc->OnRefer();
    else
        group->SIP_SendResponse(cc->GetPendingMessage(), id, "403", "Forbidden");
    return 0;
}

int CZVSIPEventHandler::ProcessSIPEvent_REQUEST_INFO(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    if (ProcessProxySIP_Request(group, event))
        return 0;
    CEventMessage message(group);
    if (!message.Fetch())
        return 0;
    const uint32_t id = event.conn_id;
    CLockedCall call(id);
    if (call.found != CLockedCall::kCall) {
        ZVLogNotFound(call, "SIP_REQUEST_INFO", id);
        if (!RefusedOutsideCall(message.Get(), id))
            group->SIP_Send200OK(message.Get(), id, 0, nullptr, -1);
        return 0;
    }
    CZVSIPAPICC* cc = call.cc;
    message.BindRequestTo(cc, event, 0);
    const int s = cc->GetSubState();
    if (s == ZV_SIPSUB_CONNECTED || s == ZV_SIPSUB_HELD_BY_US || s == ZV_SIPSUB_HELD_BY_PEER)
        cc->OnInfoDTMF();
    group->SIP_Send200OK(cc->GetPendingMessage(), id, 0, nullptr, -1);
    return 0;
}

}  // namespace ZVSIPAPI
