// The site's relay inside a proxied call: the caller's ACK of the answer, BYE from either side,
// re-INVITE and the other in-dialog requests between the legs with their answers, and the stack's
// errors on a leg. Each leg is a dialog of the stack (the caller's a server dialog, the callee's a
// client one): a relayed message is a copy that the leg's dialog numbers and addresses, with our
// Via on top so that its answer comes back here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ZVLog.h"
#include "ZVSIPDestination.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

namespace {

// Carries messages and stack errors between the two legs of a proxied call, with the session's
// state deciding what each one means. OnSessionRequest, OnSessionResponse and OnSessionError are
// the entries, and the connection id tells them which leg a message came from. A request goes out
// through RelayRequest while a copy of it stays in the session; RelayResponse and the error path
// later use that copy to find the sender and answer it. States are also compared as numeric ranges
// with both ends included, so their order matters. Once a handler has released a session it
// returns without touching it again.
bool InRange(int s, int low, int high) { return s >= low && s <= high; }

// The copy is built aside and moved in only when complete. If copying fails the slot is emptied,
// so that later tests of kept->message cannot match an older request left there.
void KeepCopy(ZVProxyKeptMessage* kept, const sip_msg& message, uint32_t connId)
{
    auto copy = std::make_unique<sip_msg>();
    if (copy->Copy(message) != 0) {
        kept->message.reset();
        kept->connId = 0;
        return;
    }
    kept->message = std::move(copy);
    kept->connId = connId;
}

}  // namespace

// Builds a BYE of our own for one leg: 0 is the caller, any other value the callee. It only sends;
// the session's state and release stay with the code that calls it, and false means that no BYE
// went out.
bool ZVProxySendLegBye(CZVSIPGroup* group, CZVSIPProxySession* session, int leg)
{
    sip_msg* first = leg == 0 ? session->callerRequest.get() : session->calleeRequest.get();
    const uint32_t connId = leg == 0 ? session->callerConnId : session->calleeConnId;
    // The leg's first request supplies the names and the URI, and a connection id of 0 counts as
    // no leg, so without either there is nothing to build from.
    if (!group || !first || connId == 0)
        return false;
    sip_msg bye;
    bye.PutIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye.PutIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    bye.PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    // The leg's dialog writes Call-ID, tags, CSeq, target and route set; the names are those of
    // the leg's first request, seen from our side.
    if (leg == 0) {
        // The BYE aims at the caller's own Contact. The request URI of its INVITE is the fallback
        // when no URI comes out of that header.
        const std::string contact = sip_ContactURI(first->FindIEValue(ZV_IE_SIP_CONTACT));
        bye.PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0,
                  contact.empty() ? first->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI) : contact.c_str());
        // The caller opened this leg, so the names are swapped: an INVITE from A to B gives a BYE
        // from B to A.
        bye.PutIE(ZV_IE_SIP_FROM, 0, first->GetIEValue(ZV_IE_SIP_TO));
        bye.PutIE(ZV_IE_SIP_TO, 0, first->GetIEValue(ZV_IE_SIP_FROM));
    } else {
        // We opened the callee's leg ourselves, so its names and URI go out in the same direction
        // as in our INVITE.
        bye.PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, first->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
        bye.PutIE(ZV_IE_SIP_FROM, 0, first->GetIEValue(ZV_IE_SIP_FROM));
        bye.PutIE(ZV_IE_SIP_TO, 0, first->GetIEValue(ZV_IE_SIP_TO));
    }
    char via[300];
    snprintf(via, sizeof(via), "%s:%d", group->GetPublicAddress(), (int)group->GetPublicPort());
    if (group->PushVia(&bye, via) != 0)
        return false;
    // The caller is reached where its INVITE came from, as every request relayed to it.
    const bool toCaller = leg == 0 && !session->callerAddress.empty() && session->callerPort > 0;
    // An explicit address is given only for the caller's leg, and only when both address and port
    // are known; otherwise null and 0 go with the connection id.
    return group->SendMessage(&bye, toCaller ? session->callerAddress.c_str() : nullptr,
                              (uint16_t)(toCaller ? session->callerPort : 0), connId) == 0;
}

// The state changes in these handlers take their time from here, so they share one clock: the
// server's when there is one, otherwise the system time in seconds.
int64_t CZVSIPProxySite::SessionNow() const { return m_server ? m_server->Now() : (int64_t)time(nullptr); }

// Returns 0 when the request was sent, 1 when it was refused here with 483 and so already
// answered, and -1 when it could not be relayed and the sender has heard nothing. Callers must
// tell 1 from -1, or the sender would get two final answers. The work is done on a copy, and the
// session's state is left to the caller.
int CZVSIPProxySite::RelayRequest(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request, uint32_t connId,
                                  const char* missingLine)
{
    sip_msg relay;
    if (relay.Copy(*request) != 0)
        return -1;
    // Any id other than the caller's is taken for the callee's, so the sender must be known to be
    // one of the two legs before this is called. OnSessionRequest checks that in each of its
    // branches.
    const bool fromCaller = connId == session->callerConnId;
    const uint32_t to = fromCaller ? session->calleeConnId : session->callerConnId;
    int hops = 70;
    if (const char* text = request->FindIEValue(ZV_IE_SIP_MAX_FORWARDS)) {
        hops = atoi(text);
        // Out-of-range values are clamped: -3 becomes 0 and is refused below, 300 becomes 255 and
        // leaves as 254. A missing header counts as 70 and leaves as 69.
        hops = hops < 0 ? 0 : (hops > 255 ? 255 : hops);
    } else {
        CZVLogInterface::Log(2, "%s", missingLine);
    }
    // ACK is exempt because SIP never answers an ACK; one that arrives with 0 hops goes on with 0.
    if (hops <= 0 && !request->IsAck()) {
        group->SIP_SendResponse(request, connId, "483", "Too Many Hops");
        return 1;
    }
    char text[16];
    snprintf(text, sizeof(text), "%d", hops > 0 ? hops - 1 : 0);
    relay.PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, text);
    const ZVProxyRouteSettings settings = RouteSettings(group);
    ZVProxyProcessRoute(&relay, settings);
    // The leg's dialog writes the tags; the names are those of the leg's own first request.
    if (session->route && session->calleeRequest && session->callerRequest) {
        sip_msg* callee = session->calleeRequest.get();
        sip_msg* caller = session->callerRequest.get();
        // Towards the callee the names are those of our INVITE to it. Towards the caller they are
        // its own INVITE's, swapped: if that went from A to B, a request of the callee reaches the
        // caller as from B to A. Without a route the names pass as received.
        relay.PutIE(ZV_IE_SIP_FROM, 0, fromCaller ? callee->GetIEValue(ZV_IE_SIP_FROM) : caller->GetIEValue(ZV_IE_SIP_TO));
        relay.PutIE(ZV_IE_SIP_TO, 0, fromCaller ? callee->GetIEValue(ZV_IE_SIP_TO) : caller->GetIEValue(ZV_IE_SIP_FROM));
    }
    int ownPort = 0;
    const char* own = ZVProxyOwnAddress(settings, &ownPort);
    char via[300];
    snprintf(via, sizeof(via), "%s:%d", own, ownPort);
    if (group->PushVia(&relay, via) != 0)
        return -1;
    // A new offer, or the answer of a late one, keeps the media on the session's pair.
    if (RelaySDPToLeg(group, session, &relay, fromCaller) < 0)
        CZVLogInterface::Log(2, "Proxy session %u: the SDP of the relayed %s names no relay port",
                             session->callerConnId, request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD));
    // The caller is reached where its INVITE came from: through its NAT, or through the proxy
    // in front of us that record-routed it.
    const bool toCaller = !fromCaller && !session->callerAddress.empty() && session->callerPort > 0;
    return group->SendMessage(&relay, toCaller ? session->callerAddress.c_str() : nullptr,
                              (uint16_t)(toCaller ? session->callerPort : 0), to) == 0
               ? 0
               : -1;
}

// Sends an answer back to whoever sent the kept relayedRequest, over that leg's connection and not
// the one it arrived on. Without a kept request there is no one to send it to, hence -1. The kept
// request is not cleared here, because a re-INVITE still needs it for the ACK.
int CZVSIPProxySite::RelayResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response)
{
    const ZVProxyKeptMessage& sent = session->relayedRequest;
    if (!sent.message)
        return -1;
    sip_msg relay;
    if (relay.Copy(*response) != 0)
        return -1;
    // The sender's dialog writes Via, Call-ID, tags and CSeq; the names are those it sent.
    relay.PutIE(ZV_IE_SIP_FROM, 0, sent.message->GetIEValue(ZV_IE_SIP_FROM));
    relay.PutIE(ZV_IE_SIP_TO, 0, sent.message->GetIEValue(ZV_IE_SIP_TO));
    // Below 300 also takes in provisional answers, whose early media needs the relay port as much
    // as a 200 does. The flag is true when the callee sent the request, since the answer then goes
    // to the callee.
    if (relay.GetStatusCode() < 300 && RelaySDPToLeg(group, session, &relay, sent.connId != session->callerConnId) < 0)
        CZVLogInterface::Log(2, "Proxy session %u: the SDP of the relayed answer names no relay port",
                             session->callerConnId);
    return group->SendMessage(&relay, nullptr, 0, sent.connId) == 0 ? 0 : -1;
}

// Sorts by method first, then by state. The last part relies on CANCEL, INVITE, ACK and BYE having
// returned before it. Null arguments give 0; every other path gives 1.
int CZVSIPProxySite::OnSessionRequest(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request,
                                      uint32_t connId)
{
    if (!group || !session || !request)
        return 0;
    const int state = session->GetState();
    const bool fromCaller = connId == session->callerConnId;
    const bool fromCallee = connId == session->calleeConnId;
    const int64_t now = SessionNow();
    if (request->IsCancel()) {
        // A CANCEL that OnCallerCancel does not take has no pending INVITE to match here and gets
        // 481.
        if (OnCallerCancel(group, session, request, connId))
            return 1;
        group->SIP_SendResponse(request, connId, "481", "Call/Transaction Does Not Exist");
        return 1;
    }
    if (request->IsInvite()) {
        CZVLogInterface::Log(4, "<< ------ SIP_REQUEST_INVITE, Session %d already exists in status %d", (int)connId,
                             state);
        // A repeated INVITE in these states is answered with Trying and goes no further, so the
        // callee does not get it twice.
        if (InRange(state, ZV_PROXY_SESSION_CREATED, ZV_PROXY_SESSION_FORWARDED)) {
            CZVLogInterface::Log(4, "Resend trying to originating side because of duplicated INVITE message!");
            group->SIP_Send1xx(request, connId, "100", "Trying");
            return 1;
        }
        if (state != ZV_PROXY_SESSION_ESTABLISHED || !(fromCaller || fromCallee)) {
            // One offer at a time between the legs.
            group->SIP_SendResponse(request, connId, "491", "Request Pending");
            return 1;
        }
        // Leaving ESTABLISHED keeps a second request from being relayed until this exchange ends.
        // The copy is stored before sending because the answer is matched and returned through it.
        session->SetState(13, now);
        KeepCopy(&session->relayedRequest, *request, connId);
        const int sent =
            RelayRequest(group, session, request, connId, "There is no Max-Forwards head in SIP INVITE message!");
        // The sender already has its 483, so the call simply goes back to where it was.
        if (sent == 1) {
            session->SetState(ZV_PROXY_SESSION_ESTABLISHED, now);
            return 1;
        }
        // A re-INVITE that cannot be sent on ends the whole call, after the sender has been told.
        if (sent != 0) {
            group->SIP_SendResponse(request, connId, "500", "Server Internal Error");
            ReleaseProxySession(session, 500,
                                "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_REQUEST_INVITE#3");
            return 1;
        }
        session->SetState(ZV_PROXY_SESSION_REINVITE_SENT, now);
        return 1;
    }
    if (request->IsAck()) {
        // The caller's ACK of the first INVITE's final answer. It is passed to the callee before
        // the session is settled, whether that answer was a success or a refusal.
        if (state == 9 && fromCaller) {
            session->SetState(10, now);
            KeepCopy(&session->ackRequest, *request, connId);
            if (RelayRequest(group, session, request, connId, "There is no Max-Forwards header in SIP ACK message.") !=
                0) {
                ReleaseProxySession(session, 500,
                                    "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_REQUEST_ACK#6");
                return 1;
            }
            session->SetState(ZV_PROXY_SESSION_ACK_RELAYED, now);
            // The callee's kept answer decides the outcome: 200 establishes the call, while 486
            // releases the session with 486 and its reason text. With no kept answer the status is
            // 0, which also releases.
            const int status = session->calleeFinal.message ? session->calleeFinal.message->GetStatusCode() : 0;
            if (status >= 200 && status < 300) {
                session->SetState(ZV_PROXY_SESSION_ESTABLISHED, now);
                OnProxyCallSessionStatus(session);
            } else {
                ReleaseProxySession(session, status,
                                    session->calleeFinal.message
                                        ? session->calleeFinal.message->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING)
                                        : "");
            }
            return 1;
        }
        // Only the leg that sent the re-INVITE may close it with its ACK, which is why
        // relayedRequest is kept after the answer has gone back and cleared only here.
        if (state == ZV_PROXY_SESSION_REINVITE_ANSWERED && session->relayedRequest.message &&
            connId == session->relayedRequest.connId) {
            session->SetState(17, now);
            if (RelayRequest(group, session, request, connId, "There is no Max-Forwards header in SIP ACK message.") !=
                0) {
                ReleaseProxySession(session, 500,
                                    "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_REQUEST_ACK#10");
                return 1;
            }
            session->SetState(18, now);
            session->SetState(ZV_PROXY_SESSION_ESTABLISHED, now);
            session->relayedRequest = {};
            OnProxyCallSessionStatus(session);
            return 1;
        }
        // An ACK gets no response, so one that fits no exchange is logged and dropped.
        CZVLogInterface::Log(4, "Proxy session %u: ACK in state %d not relayed", session->callerConnId, state);
        return 1;
    }
    if (request->IsBye()) {
        if (state == ZV_SIP_PROXY_CONNECTION_DONE) {
            group->SIP_SendResponse(request, connId, "200", "OK");
            const int leg = fromCaller ? 0 : (fromCallee ? 1 : -1);
            // The leg we ended may still say goodbye itself; only the joined leg ends the join.
            if (leg < 0 || leg != session->builtLeg)
                return 1;
            session->SetState(ZV_PROXY_SESSION_BYE_FIRST, now);
            if (CZVSIPProxySession* peer = session->peer) {
                // The peer's joined leg has lost its far end and must be told. The BYE goes out
                // before the peer is released because it is built from the requests that session
                // keeps, and the release goes through the peer's own site if it has one.
                if (peer->builtLeg >= 0 && !ZVProxySendLegBye(group, peer, peer->builtLeg))
                    CZVLogInterface::Log(1, "Proxy session %u: no BYE for the joined leg of session %u",
                                         session->callerConnId, peer->callerConnId);
                (peer->site ? peer->site : this)->ReleaseProxySession(peer, 0, "Succeed");
            }
            ReleaseProxySession(session, 0, "Succeed");
            return 1;
        }
        // The other side's BYE arrived while ours to it was still unanswered. It shows that side
        // is gone too, so the session ends without waiting for the answer.
        if (state == ZV_PROXY_SESSION_BYE_SENT && session->byeRequest.message && connId != session->byeRequest.connId) {
            // Both sides hung up at once.
            group->SIP_SendResponse(request, connId, "200", "OK");
            session->SetState(ZV_PROXY_SESSION_BYE_LAST, now);
            ReleaseProxySession(session, 0, "Success");
            return 1;
        }
        // States 9 to 22 inclusive accept a BYE. Outside them, or on a connection that is neither
        // leg, it gets 481.
        if (!InRange(state, 9, 22) || !(fromCaller || fromCallee)) {
            group->SIP_SendResponse(request, connId, "481", "Call/Transaction Does Not Exist");
            return 1;
        }
        session->SetState(ZV_PROXY_SESSION_BYE_FIRST, now);
        // The stored connection id records which side hung up; crossing BYEs and the answer to the
        // relayed one are recognised by it.
        KeepCopy(&session->byeRequest, *request, connId);
        // The sender gets its 200 at once and does not wait for the other leg. The other leg's
        // answer is therefore not relayed and serves only to end the session.
        group->SIP_SendResponse(request, connId, "200", "OK");
        if (RelayRequest(group, session, request, connId, "There is no Max-Forwards header in SIP BYE message.") != 0) {
            ReleaseProxySession(session, 500, "Server Internal Error - ProcessSIPEvent_REQUEST_BYE#4");
            return 1;
        }
        session->SetState(ZV_PROXY_SESSION_BYE_SENT, now);
        return 1;
    }
    // NOTIFY, REFER, MESSAGE, INFO and the rest inside the call.
    if (state != ZV_PROXY_SESSION_ESTABLISHED || !(fromCaller || fromCallee)) {
        CZVLogInterface::Log(2, "Proxy session %u: %s in state %d not relayed", session->callerConnId,
                             request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), state);
        group->SIP_SendResponse(request, connId, "491", "Request Pending");
        return 1;
    }
    session->SetState(19, now);
    KeepCopy(&session->relayedRequest, *request, connId);
    const int sent =
        RelayRequest(group, session, request, connId, "There is no Max-Forwards header in SIP Request message.");
    if (sent == 1) {
        session->SetState(ZV_PROXY_SESSION_ESTABLISHED, now);
        return 1;
    }
    // As with a re-INVITE, a request that was refused with 483 keeps the call, and one that could
    // not be sent ends it.
    if (sent != 0) {
        group->SIP_SendResponse(request, connId, "500", "Server Internal Error");
        ReleaseProxySession(session, 500, "Server Internal Error - CZVSIPEventHandler::ProcessProxySIP_Request#3");
        return 1;
    }
    session->SetState(ZV_PROXY_SESSION_REQUEST_SENT, now);
    return 1;
}

// The state picks which exchange a response can belong to, and the connection id then confirms
// that it came from the leg that owes the answer. What fits neither is logged and dropped.
int CZVSIPProxySite::OnSessionResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response,
                                       uint32_t connId)
{
    if (!group || !session || !response)
        return 0;
    const int state = session->GetState();
    const int status = response->GetStatusCode();
    const int64_t now = SessionNow();
    // Answers to the first INVITE do not go through RelayResponse: challenges and other answers
    // each have their own handler. States 29 and 32 are treated alike here, though the range tests
    // in OnSessionError do not name them.
    if (InRange(state, ZV_PROXY_SESSION_FORWARDED, ZV_PROXY_SESSION_LAST_UNANSWERED) || state == 29 || state == 32)
        return status == 401 || status == 407 ? OnProxyAuthenicationRequired(group, session, response, connId)
                                              : OnCalleeResponse(group, session, response, connId);
    // This INVITE was built by us to join two calls and neither leg sent it, so its answer must
    // not be relayed.
    if (state == ZV_PROXY_SESSION_BUILT_INVITE && session->builtInvite.message && connId == session->builtInvite.connId)
        return OnBuiltInviteAnswer(group, session, response, connId);
    // The answer has to come from the leg that did not send the request. If the caller on
    // connection 5 sent it and the callee is on 7, a response on 7 matches and one on 5 does not.
    const bool answersRelayed = session->relayedRequest.message && connId != session->relayedRequest.connId &&
                                (connId == session->callerConnId || connId == session->calleeConnId);
    if ((state == ZV_PROXY_SESSION_REINVITE_SENT || state == ZV_PROXY_SESSION_REQUEST_SENT) && answersRelayed) {
        // Provisional answers leave the state alone, since the final one is still to come, and a
        // failure to pass one on does not end the call.
        if (status < 200) {
            // A hop's own Trying stays with the hop; ringing and early media go on.
            if (status != 100)
                RelayResponse(group, session, response);
            return 1;
        }
        const bool reinvite = state == ZV_PROXY_SESSION_REINVITE_SENT;
        session->SetState(reinvite ? 15 : 21, now);
        // The sender is still waiting for a final answer, so it gets a 500 built from the kept
        // request before the session that holds that request is released.
        if (RelayResponse(group, session, response) != 0) {
            group->SIP_SendResponse(session->relayedRequest.message.get(), session->relayedRequest.connId, "500",
                                    "Server Internal Error");
            ReleaseProxySession(session, 500,
                                reinvite ? "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_RESPONSE_OK#4"
                                         : "Server Internal Error - CZVSIPEventHandler::ProcessProxySIP_Response#2");
            return 1;
        }
        if (reinvite) {
            // A challenge is kept with the leg it went to: that leg's ACK, then its INVITE again
            // with credentials, follow it.
            if (status == 401 || status == 407)
                KeepCopy(&session->challenge, *response, session->relayedRequest.connId);
            // The sender's ACK ends the exchange.
            session->SetState(ZV_PROXY_SESSION_REINVITE_ANSWERED, now);
        } else {
            // Other requests have no ACK, so the exchange is over and the slot is freed for the
            // next one.
            session->SetState(22, now);
            session->SetState(ZV_PROXY_SESSION_ESTABLISHED, now);
            session->relayedRequest = {};
        }
        return 1;
    }
    if (state == ZV_PROXY_SESSION_BYE_SENT && session->byeRequest.message && connId != session->byeRequest.connId) {
        // Any final status ends the call, a 481 as much as a 200, because the side that hung up
        // has already had its 200.
        if (status < 200)
            return 1;
        session->SetState(25, now);
        session->SetState(ZV_PROXY_SESSION_BYE_LAST, now);
        ReleaseProxySession(session, 0, "Success");
        return 1;
    }
    CZVLogInterface::Log(2, "Proxy session %u: response %d in state %d not relayed", session->callerConnId, status,
                         state);
    return 1;
}

// Tests run from the particular to the general: the three cases tied to one kind of error must
// come before the branch for an unanswered callee, which matches the same states and leg and would
// turn them into a plain 408 or 500. The message may be null, so each use of it is guarded.
int CZVSIPProxySite::OnSessionError(CZVSIPGroup* group, CZVSIPProxySession* session, uint32_t kind,
                                    uint32_t connId, sip_msg* message)
{
    if (!group || !session)
        return 0;
    const int state = session->GetState();
    if (state == ZV_SIP_PROXY_CONNECTION_DONE) {
        // The joined leg still talks to the peer's: an error on the leg we ended changes nothing.
        CZVLogInterface::Log(1, "**********SHOULD NEVER REACH THIS...");
        CZVLogInterface::Log(1, "**********COULDN'T REMOVE THE SESSION BECAUSE IT IS IN ZV_SIP_PROXY_CONNECTION_DONE Status");
        return 1;
    }
    // A challenge repeating the nonce our credentials answered: the stack acknowledged it and
    // hands it over as an error; it goes to the caller like any refusal.
    if (kind == ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE && message && message->IsResponse() &&
        (message->GetStatusCode() == 401 || message->GetStatusCode() == 407) &&
        InRange(state, ZV_PROXY_SESSION_FORWARDED, ZV_PROXY_SESSION_LAST_UNANSWERED) &&
        connId == session->calleeConnId)
        return OnCalleeResponse(group, session, message, connId, true);
    // The same repeated challenge, but to our joining INVITE. Passing true makes
    // OnBuiltInviteAnswer skip both its own ACK and another try with credentials, so the 401 or
    // 407 counts as a refusal and the call returns to ESTABLISHED, unjoined.
    if (kind == ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE && message && message->IsResponse() &&
        (message->GetStatusCode() == 401 || message->GetStatusCode() == 407) &&
        state == ZV_PROXY_SESSION_BUILT_INVITE && session->builtInvite.message && connId == session->builtInvite.connId)
        return OnBuiltInviteAnswer(group, session, message, connId, true);
    // An answer of the callee that the stack could not read whole: nothing of it can go on.
    if (kind == ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE && message && message->IsResponse() &&
        InRange(state, ZV_PROXY_SESSION_FORWARDED, ZV_PROXY_SESSION_LAST_UNANSWERED) &&
        connId == session->calleeConnId)
        return EndUnrelayable(group, session, message, connId, false, "Bad Gateway - unreadable answer of the callee");
    // These two kinds mean that the far end stayed silent and are reported as 408; other kinds
    // become 500 in the branches that use this flag.
    const bool timeout =
        kind == ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE || kind == ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE;
    if (InRange(state, ZV_PROXY_SESSION_FORWARDED, ZV_PROXY_SESSION_LAST_UNANSWERED) &&
        connId == session->calleeConnId) {
        // The caller always gets a final answer.
        if (session->callerRequest)
            group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, timeout ? "408" : "500",
                                    timeout ? "Request Timeout" : "Server Internal Error");
        ReleaseProxySession(session, timeout ? 408 : 500,
                            timeout ? "Request Timeout"
                                    : "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_SIP_ERROR#1");
        return 1;
    }
    // Whatever the error and whichever leg it is on, no more is expected once the BYE has been
    // relayed, so the session ends.
    if (state == ZV_PROXY_SESSION_BYE_SENT) {
        ReleaseProxySession(session, 408, "Request Timeout - Bye response timeout");
        return 1;
    }
    if ((state == ZV_PROXY_SESSION_REINVITE_SENT || state == ZV_PROXY_SESSION_REQUEST_SENT) &&
        session->relayedRequest.message && connId != session->relayedRequest.connId) {
        // The other leg never answered the relayed request: its sender hears so, the call stays.
        group->SIP_SendResponse(session->relayedRequest.message.get(), session->relayedRequest.connId,
                                timeout ? "408" : "500", timeout ? "Request Timeout" : "Server Internal Error");
        // Silence on one request, say an INFO, costs its sender a 408 but not the call, unlike a
        // request that could not be sent at all. The slot is cleared last because the answer above
        // reads from it.
        session->SetState(ZV_PROXY_SESSION_ESTABLISHED, SessionNow());
        session->relayedRequest = {};
        return 1;
    }
    CZVLogInterface::Log(1, "**********SHOULD NEVER REACH THIS...");
    // Errors that no branch claims end the session, for example one on the leg that itself sent
    // the pending re-INVITE.
    ReleaseProxySession(session, 500, "Server Internal Error - CZVSIPEventHandler::ProcessSIPEvent_SIP_ERROR#1");
    return 1;
}

}  // namespace ZVSIPAPI
