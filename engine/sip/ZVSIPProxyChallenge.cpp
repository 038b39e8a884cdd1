// A 401 or 407 from the callee side of a proxied call. A call the environment routed with its
// own credentials (the User and Password items) answers the first challenge itself; any other
// challenge, and a second one, goes to the caller, whose own credentials may answer it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ZVLog.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPIdent.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

// Returns 1 when the challenge was dealt with here, even if that ended the call with 500, 0 for a
// null argument, and otherwise what OnCalleeResponse returns.
int CZVSIPProxySite::OnProxyAuthenicationRequired(CZVSIPGroup* group, CZVSIPProxySession* session,
                                                  sip_msg* response, uint32_t connId)
{
    if (!group || !session || !response)
        return 0;
    const int state = session->GetState();
    const int status = response->GetStatusCode();
    const bool proxy = status == 407;
    CZVSIPProxyRoute* route = session->route.get();
    sip_msg* sent = session->calleeRequest.get();
    // 407 and 401 use separate credential elements. A sent request that already has the one asked
    // for was answered before, so a second challenge of that kind goes to the caller.
    const uint32_t credentials = proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    // The connection must be the current one: an answer to an attempt already replaced must not
    // start another.
    const bool ours = route && route->user[0] && sent && !sent->HasIEValue(credentials, 0) && m_server &&
                      state >= ZV_PROXY_SESSION_FORWARDED && state <= ZV_PROXY_SESSION_LAST_UNANSWERED &&
                      connId == session->calleeConnId;
    if (!ours)
        return OnCalleeResponse(group, session, response, connId);
    const char* failure = proxy ? "Server Internal Error - OnProxyAuthenicationRequired#1"
                                : "Server Internal Error - VOZAREVudazIdor::OvIvavevozirod#1";
    // The response goes out before the release, because it reads the caller's request and
    // connection from the session.
    auto fail = [&](const char* reason) {
        group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "500", "Server Internal Error");
        ReleaseProxySession(session, 500, reason);
        return 1;
    };
    // Acknowledges the request that was challenged, so it uses the old message and connection. A
    // failure is logged and does not stop the new attempt.
    if (!group->SIP_SendACK(sent, connId))
        CZVLogInterface::Log(1, "Send ack error!");
    auto again = std::make_unique<sip_msg>();
    if (again->Copy(*sent) != 0)
        return fail(failure);
    // A new transaction of the same call: same Call-ID and From tag, the next CSeq, a new branch.
    char number[16];
    // CSeq 1 becomes 2; a missing or unreadable number would count as 0 and become 1.
    snprintf(number, sizeof(number), "%lu", strtoul(sent->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10) + 1);
    again->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, number);
    again->RemoveIE(ZV_IE_SIP_TO_TAG, 0);
    if (session->callerRequest)
        again->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, ZVProxyBranchFor(session->callerRequest.get()).c_str());
    else
        sip_NewBranch(again.get());
    // Success is also checked by looking for the user name element, so a request is not repeated
    // without credentials.
    if (m_server->AddCredentials(again.get(), response, route->user, route->password,
                                 again->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)) != 0 ||
        !again->HasIEValue(credentials, 0))
        return fail(proxy ? "Server Internal Error - OnProxyAuthenicationRequired#2"
                          : "Server Internal Error - VOZAREVudazIdor::OvIvavevozirod#2");
    if (++route->attempts > 1) {
        char nc[16];
        snprintf(nc, sizeof(nc), "%08d", route->attempts);
        again->PutIE(credentials + 11, 0, nc);
    }
    uint32_t id = 0;
    // A route with its own destination gets that address, with port 5060 when none is set;
    // otherwise null and 0 are passed on.
    const bool direct = route->HasDestination();
    if (group->NextConnectionId(&id) != 0 ||
        group->SendMessage(again.get(), direct ? route->destAddress : nullptr,
                           (uint16_t)(direct ? (route->destPort > 0 ? route->destPort : 5060) : 0), id) != 0)
        return fail(proxy ? "Server Internal Error - OnProxyAuthenicationRequired#3"
                          : "Server Internal Error - VOZAREVudazIdor::OvIvavevozirod#3");
    // The session changes only after the send succeeded. Storing the new request destroys the old
    // one, so sent must not be used from here on. The new connection id makes late answers to the
    // first attempt fail the test above.
    session->calleeConnId = id;
    session->calleeRequest = std::move(again);
    session->SetState(ZV_PROXY_SESSION_FORWARDED, m_server->Now());
    return 1;
}

}  // namespace ZVSIPAPI
