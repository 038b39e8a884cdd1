// The site's call path: a new INVITE through the site (credentials, the environment's routing
// answer, the forward to the callee), the waiting calls the environment answers later, the
// once-a-second session pass and the end of a session.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <memory>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPDestination.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPIdent.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRelay.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// A new INVITE enters at OnProxyNewCallSession, which refuses loops, checks credentials and asks
// the environment where to send it. RouteRequest validates the Request-URI, and OnInviteLocalUser
// finds the callee, creates the session and either forwards it through SendToCallee or parks it. A
// parked session gets its answer from SetNewCallSessionAddr, and ProcessProxySessions later moves
// it on through ContinueToTransfer. Responses and CANCELs drive the state numbers kept in the
// session, which a release ends. The hand-off pointer below is shared by the sites and atomic, so
// it can be replaced while a pass runs.
std::atomic<CZVSIPProxySite::ChannelHandOff> g_handOff{nullptr};

// The Digest fields of one credentials header, by the element number of its username.
void ReadCredentials(sip_msg* m, uint32_t userType, ZVSIPDigestCredentials* c)
{
    // Element offsets from the username: realm 1, nonce 2, uri 3, algorithm 4, opaque 5, type 6,
    // response 8, cnonce 10, nc 11, qop 12.
    c->user = m->GetIEValue(userType);
    c->realm = m->GetIEValue(userType + 1);
    c->nonce = m->GetIEValue(userType + 2);
    c->uri = m->GetIEValue(userType + 3);
    // An absent algorithm means MD5 in HTTP Digest, so the default keeps older clients verifiable.
    c->algorithm = m->HasIEValue(userType + 4, 0) ? m->GetIEValue(userType + 4) : "MD5";
    c->opaque = m->GetIEValue(userType + 5);
    c->type = m->GetIEValue(userType + 6);
    c->response = m->GetIEValue(userType + 8);
    c->cnonce = m->GetIEValue(userType + 10);
    // Credentials without a nonce count are read as count 1, a first use of the nonce.
    c->nc = m->HasIEValue(userType + 11, 0) ? m->GetIEValue(userType + 11) : "00000001";
    c->qop = m->GetIEValue(userType + 12);
}

void RemoveCredentials(sip_msg* m, uint32_t userType)
{
    // The range runs from the username to qop, 13 consecutive elements, and includes offsets 7 and
    // 9 that ReadCredentials skips, so no part of the header is left behind.
    for (uint32_t t = userType; t <= userType + 12; t++)
        m->RemoveIE(t, 0);
}

// Reads the hop budget of a request. A missing header is logged with the caller's own line and
// counts as 70, the usual starting value in SIP.
int MaxForwardsOf(sip_msg* m, const char* missingLine)
{
    const char* text = m->FindIEValue(ZV_IE_SIP_MAX_FORWARDS);
    if (!text) {
        CZVLogInterface::Log(2, "%s", missingLine);
        return 70;
    }
    // Clamped to 0..255, the range of the header: "-3" gives 0, "300" gives 255, and text that is
    // no number gives 0 through atoi.
    const int value = atoi(text);
    return value < 0 ? 0 : (value > 255 ? 255 : value);
}

// "<sip:user@host:port>" and "sip:user@host:port" without the missing parts.
void BuildTarget(const char* user, const char* host, const char* port, std::string* target, std::string* uri)
{
    // User 100, host pbx and port 5070 give the URI sip:100@pbx:5070 and the same text in angle
    // brackets as target. An empty user also drops the "@", an empty port the ":". host must not
    // be null.
    std::string u = "sip:";
    if (user && *user)
        u += std::string(user) + "@";
    u += host;
    if (port && *port)
        u += std::string(":") + port;
    *uri = u;
    *target = "<" + u + ">";
}

// A BYE of our own for the dialog that a 2xx to invite opened. Its ACK ended the stack's record
// of the leg (a CANCEL was its last request), so the BYE carries the dialog's identity itself
// and goes to the answer's Contact as a request of its own.
bool SendByeForAnswer(CZVSIPGroup* group, sip_msg* invite, sip_msg* answer)
{
    // The dialog's identity comes from the INVITE as it went to the callee, whose Call-ID and From
    // may differ from the caller's.
    sip_msg bye;
    for (uint32_t type : {ZV_IE_SIP_FROM, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO, ZV_IE_SIP_CALLID,
                          ZV_IE_SIP_REQUEST_LINE_PROTVERSION})
        bye.CopyIEFrom(*invite, type, 0);
    // The To tag is taken from the answer itself, since it is the answering party's tag that names
    // the dialog its 2xx opened.
    bye.CopyIEFrom(*answer, ZV_IE_SIP_TO_TAG, 0);
    // The answer's Contact is where requests inside the dialog belong. Without a readable one the
    // BYE goes to the URI the INVITE was sent to.
    const std::string target = sip_ContactURI(answer->FindIEValue(ZV_IE_SIP_CONTACT));
    bye.PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0,
              target.empty() ? invite->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI) : target.c_str());
    bye.PutIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE");
    bye.PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, "BYE");
    char number[16];
    // The ACK reuses the INVITE's number, so the next request in the dialog takes one more: an
    // INVITE with CSeq 1 is ended by a BYE with CSeq 2.
    snprintf(number, sizeof(number), "%lu", strtoul(invite->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10) + 1);
    bye.PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, number);
    bye.PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    char via[300];
    snprintf(via, sizeof(via), "%s:%d", group->GetPublicAddress(), (int)group->GetPublicPort());
    uint32_t id = 0;
    // The steps stop at the first failure, so nothing is sent without our Via or a connection id.
    // SendMessage gets no destination and has to find it from the message.
    return group->PushVia(&bye, via) == 0 && group->NextConnectionId(&id) == 0 &&
           group->SendMessage(&bye, nullptr, 0, id) == 0;
}

}  // namespace

// Null uninstalls the hand-off; waiting calls sent to "channel" are then answered 486 by
// ProcessProxySessions.
void CZVSIPProxySite::SetChannelHandOff(ChannelHandOff handOff) { g_handOff.store(handOff); }

// On true the 482 is sent and the failure reported, so the caller of this method must return
// without answering again. On false the request is untouched by this method.
bool CZVSIPProxySite::RefuseLoop(CZVSIPGroup* group, sip_msg* request, uint32_t connId, int64_t now)
{
    if (!ZVProxyLooped(request))
        return false;
    CZVLogInterface::Log(2, "Proxy site %d: the %s of connection %u to %s came back here unchanged: a loop", m_index,
                         request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), connId,
                         request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    group->SIP_SendResponse(request, connId, "482", "Loop Detected");
    ZVProxyReportSessionFailure(m_index, connId, request, 482, "Loop Detected", now);
    return true;
}

// Collects the addresses by which this proxy recognises itself in Route headers and names itself
// in Record-Route. A null group leaves the public address and port at their defaults.
ZVProxyRouteSettings CZVSIPProxySite::RouteSettings(CZVSIPGroup* group) const
{
    ZVProxyRouteSettings s;
    s.recordRoute = m_recordRoute;
    if (group) {
        s.publicAddress = group->GetPublicAddress();
        s.publicPort = group->GetPublicPort();
    }
    // The public port is the fallback and must be set before the server's setting is looked at:
    // with setting 0 and public port 5062 the local port is 5062, with setting 5060 it is 5060.
    s.localPort = s.publicPort;
    if (m_server) {
        s.localAddress = m_server->GetSipAddressSetting();
        // Port 0 asks for any free port: the one bound is the configured one.
        if (m_server->GetSipPortSetting() > 0)
            s.localPort = m_server->GetSipPortSetting();
    }
    return s;
}

CZVSIPProxySession* CZVSIPProxySite::FindProxySession(uint32_t connId)
{
    return m_sessions ? m_sessions->Find(connId) : nullptr;
}

void CZVSIPProxySite::DestroySessions()
{
    if (!m_sessions)
        return;
    // The loop takes the first session again each time, so it ends only because Release removes
    // the session from the manager. An index that moves on would skip sessions as the list
    // shrinks.
    while (m_sessions->GetCount() > 0)
        m_sessions->Release(m_sessions->At(0), 503, "Service Unavailable", m_server ? m_server->Now() : 0, m_server);
    delete m_sessions;
    m_sessions = nullptr;
}

int CZVSIPProxySite::OnProxyCallSessionStatus(CZVSIPProxySession* session)
{
    if (!session)
        return -1;
    // The time is stamped before the report goes out, so the environment receives the moment of
    // this report and not that of the previous one.
    session->reported = m_server ? m_server->Now() : (int64_t)time(nullptr);
    ZVProxyReportSessionStatus(m_index, *session);
    return 0;
}

void CZVSIPProxySite::ReleaseProxySession(CZVSIPProxySession* session, int code, const char* reason)
{
    if (!session)
        return;
    // The manager the session was made with comes first, the site's own is the fallback. Callers
    // must treat the session as gone after this call and send what they need from its stored
    // requests beforehand.
    CZVSIPProxySessionManager* manager = session->manager ? session->manager : m_sessions;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    if (manager) {
        manager->Release(session, code, reason, now, m_server);
        return;
    }
    // A session that belongs to no manager still ends through Release, by way of a temporary one,
    // so that its end takes the same course as any other.
    CZVSIPProxySessionManager scratch(m_index);
    scratch.Release(session, code, reason, now, m_server);
}

bool CZVSIPProxySite::SetNewCallSessionAddr(uint32_t connId, const char* answer)
{
    CZVSIPProxySession* s = FindProxySession(connId);
    // A session can also be found by a connection id other than its caller's, but the environment
    // knows a waiting call by the caller's id, so a match on another leg counts as not found.
    if (!s || s->callerConnId != connId) {
        CZVLogInterface::Log(1, "CZVSIPServer::ProxySetNewCallSessionAddr couldn't find proxy:session %d:%d", m_index,
                             (int)connId);
        return false;
    }
    // The answer is only stored here. ProcessProxySessions takes it on a later pass and acts on it
    // there, so true does not mean that the call was routed.
    return s->SetRoutingAnswer(answer);
}

// Decides what becomes of a new INVITE. The order is loop check, caller lookup, digest check, the
// environment's answer, then that answer read from the most special form to the plainest. On -1
// nothing has been sent to the caller, so the local channel can still answer the INVITE.
int CZVSIPProxySite::OnProxyNewCallSession(CZVSIPGroup* group, uint32_t connId, sip_msg* request,
                                           const char* callerAddress, int n1, int n2, int n3,
                                           const char* sourceAddress, int sourcePort, const char* realm,
                                           int* authenticated)
{
    // Cleared before the first return, so the caller never reads an old value when the request is
    // refused early.
    if (authenticated)
        *authenticated = 0;
    if (!group || !request)
        return 0;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    // A request that passed here unchanged before costs one short answer, not a session a hop.
    if (RefuseLoop(group, request, connId, now))
        return 0;
    // The caller's record serves to choose the kind of challenge for "unauthorized". It stays
    // empty, with valid 0, when the address is missing, too long, unparsable or unknown.
    CZVSIPProxyUser caller;
    {
        char copy[512];
        if (callerAddress && strlen(callerAddress) < sizeof(copy)) {
            ZVStrCopyN(copy, sizeof(copy), callerAddress);
            char *user = nullptr, *host = nullptr, *port = nullptr;
            if (sip_ParseURI(copy, &user, &host, &port) == 1 && user && host)
                FindProxyUser(user, &caller);
        }
    }
    ZVSIPDigestCredentials c;
    uint32_t used = 0;
    // Authorization wins when a request carries both headers. A username or a response alone is
    // enough to select a header; whether the set is usable is left to Complete() below.
    if (request->HasIEValue(ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0) ||
        request->HasIEValue(ZV_IE_SIP_WWW_AUTH_RESP_RESPONSE, 0)) {
        used = ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    } else if (request->HasIEValue(ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0) ||
               request->HasIEValue(ZV_IE_SIP_PROXY_AUTH_RESP_RESPONSE, 0)) {
        used = ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME;
        c.proxy = true;
    }
    int auth = 0;
    if (used) {
        ReadCredentials(request, used, &c);
        // Age is tested before the digest is computed. A nonce that is too old leaves auth at 0
        // and the call still goes to the environment, which may answer "unauthorized" to have the
        // caller challenged anew.
        if (NonceFresh(c.nonce.c_str(), now)) {
            CZVLogInterface::Log(4,
                                 "type:%s, username:%s, realm:%s, nonce:%s, uri:%s, algorithm:%s, opaque:%s, "
                                 "response:%s, cnonce:%s, nc:%s, qop:%s",
                                 c.type.c_str(), c.user.c_str(), c.realm.c_str(), c.nonce.c_str(), c.uri.c_str(),
                                 c.algorithm.c_str(), c.opaque.c_str(), c.response.c_str(), c.cnonce.c_str(),
                                 c.nc.c_str(), c.qop.c_str());
            // Completeness is tested first, so VerifyDigest sees no set with a missing field. The
            // header is removed only after the check and only when it was accepted; the copies in
            // c stay for the hook below.
            if (c.Complete() && VerifyDigest(c, request, realm) == ZV_VERDICT_ACCEPTED) {
                // Our own credentials go no further than us.
                RemoveCredentials(request, used);
                auth = 1;
            }
        }
    }
    if (authenticated)
        *authenticated = auth;

    std::string answer;
    bool hasAnswer = false;
    // The hook is foreign code: an exception from it must not leave the SIP stack's call path, and
    // the call then goes to a local channel (-1). The user name passed is the one the request
    // claims; only auth 1 says that it was proven.
    try {
        const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks();
        if (hooks && hooks->newCallSession) {
            hooks->newCallSession(m_index, connId, request, c.user.c_str(), callerAddress ? callerAddress : "", n1, n2,
                                  n3, sourceAddress ? sourceAddress : "", sourcePort, auth, &answer);
            // An empty text is kept apart from "channel": it means that the environment has no
            // opinion, and the call is routed to the registered contact.
            hasAnswer = !answer.empty();
        } else {
            answer = "channel";
            hasAnswer = true;
        }
    } catch (...) {
        CZVLogInterface::Log(
            1, "*******CZVSIPProxySite::OnProxyNewCallSession pEnv->On_ProxyNewCallSession has an exception*******");
        return -1;
    }
    CZVLogInterface::Log(4, "pEnv->On_ProxyNewCallSession returns %s", hasAnswer ? answer.c_str() : "(null)");
    // The same bound that the session sets for routing answers. It is tested before the text is
    // compared or parsed.
    if (answer.size() > CZVSIPProxySession::kMaxAnswer) {
        CZVLogInterface::Log(1, "Proxy site %d: routing answer of %d characters refused", m_index, (int)answer.size());
        group->SIP_SendResponse(request, connId, "500", "Server Internal Error");
        ZVProxyReportSessionFailure(m_index, connId, request, 500, "Server Internal Error - routing answer too long",
                                    now);
        return 0;
    }
    // Without a target, OnInviteLocalUser looks up the registered contact of the user in the
    // Request-URI.
    if (!hasAnswer)
        return RouteRequest(group, connId, request, nullptr, sourceAddress, sourcePort, nullptr, auth);
    if (strcasecmp(answer.c_str(), "channel") == 0)
        return -1;
    if (strcasecmp(answer.c_str(), "rejected") == 0) {
        group->SIP_SendResponse(request, connId, "403", "Forbidden");
        return 0;
    }
    // An unknown caller is challenged like one with status 0, by 407, while status 1 asks for 401.
    // No session exists yet, so there is nothing to release.
    if (strcasecmp(answer.c_str(), "unauthorized") == 0) {
        if (!caller.valid || caller.status == 0)
            SendChallenge(group, request, connId, 407, realm);
        else if (caller.status == 1)
            SendChallenge(group, request, connId, 401, realm);
        return 0;
    }
    // The bar marks route items. It must be looked for before "sip:", because an item can hold a
    // URI and the whole text would then be taken for a plain target.
    if (answer.find('|') != std::string::npos) {
        auto route = std::make_unique<CZVSIPProxyRoute>();
        if (!route->ParseItems(answer.c_str())) {
            group->SIP_SendResponse(request, connId, "500", "Server Internal Error");
            ZVProxyReportSessionFailure(m_index, connId, request, 500,
                                        "Server Internal Error - routing answer refused", now);
            return 0;
        }
        // The target is copied out because release() gives the route away: RouteRequest may free
        // it on a refusal while the target pointer is still in use.
        const std::string target = route->to;
        return RouteRequest(group, connId, request, target.empty() ? nullptr : target.c_str(), sourceAddress,
                            sourcePort, route.release(), auth);
    }
    // "sip:" may stand anywhere, so a target in angle brackets is accepted, but only in lower
    // case. Any other text, such as a bare number, is handled like an empty answer.
    const bool isTarget = answer.find("sip:") != std::string::npos;
    return RouteRequest(group, connId, request, isTarget ? answer.c_str() : nullptr, sourceAddress, sourcePort,
                        nullptr, auth);
}

// Checks the request itself before a callee is looked for. It owns route from the call on,
// whatever it returns, so callers pass a pointer that they have let go of.
int CZVSIPProxySite::RouteRequest(CZVSIPGroup* group, uint32_t connId, sip_msg* request, const char* target,
                                  const char* sourceAddress, int sourcePort, CZVSIPProxyRoute* route,
                                  int authenticated)
{
    std::unique_ptr<CZVSIPProxyRoute> owned(route);
    if (!group || !request)
        return 0;
    // Nonzero means that the check has already dealt with the request, hence 1 and no further
    // answer here.
    if (m_server && m_server->CheckMaxForwards(request, connId) != 0)
        return 1;
    // Repeated here because this method can be entered without OnProxyNewCallSession, which makes
    // the same check before it asks the environment.
    if (RefuseLoop(group, request, connId, m_server ? m_server->Now() : (int64_t)time(nullptr)))
        return 0;
    char uri[512];
    char *user = nullptr, *host = nullptr, *port = nullptr;
    // The length is tested first so that the URI is never cut: 511 characters fit with the
    // terminator, 512 are answered 414. A shortened URI could name another user.
    if (strlen(request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI)) >= sizeof(uri)) {
        group->SIP_SendResponse(request, connId, "414", "Request-URI Too Long");
        return 0;
    }
    ZVStrCopyN(uri, sizeof(uri), request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    if (sip_ParseURI(uri, &user, &host, &port) != 1 || !host || !*host) {
        group->SIP_SendResponse(request, connId, "400", "Bad Request");
        return 0;
    }
    // user, host and port were parsed from the local copy, so the changes the next steps make to
    // the request do not disturb them.
    const ZVProxyRouteSettings settings = RouteSettings(group);
    ZVProxyProcessRoute(request, settings);
    // Whoever preloads a route set does not choose where we send a new call.
    ZVProxyDropForeignRoutes(request, connId);
    if (!user || !*user) {
        group->SIP_SendResponse(request, connId, "485", "Ambiguous");
        return 0;
    }
    // The text pointers lead into this method's stack buffer, so the callee has to copy what it
    // keeps. It returns nothing: a call that it refused itself also ends in the 1 below.
    OnInviteLocalUser(group, request, connId, user, host, port, target, sourceAddress, sourcePort, owned.release(),
                      authenticated);
    return 1;
}

// Finds the callee, creates the session and forwards the INVITE or keeps it waiting. Until Add the
// session is held by a local pointer, so each early return frees it together with its route; only
// a forwarded or a waiting session reaches the manager.
void CZVSIPProxySite::OnInviteLocalUser(CZVSIPGroup* group, sip_msg* request, uint32_t connId, const char* user,
                                        const char* host, const char* port, const char* target,
                                        const char* sourceAddress, int sourcePort, CZVSIPProxyRoute* route,
                                        int authenticated)
{
    std::unique_ptr<CZVSIPProxyRoute> owned(route);
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    // The caller gets the short standard reason, the environment a longer text with the cause, as
    // in "Temporarily not available" against the same words followed by "User no available now".
    auto refuse = [&](const char* code, const char* reason, int status, const char* reported) {
        group->SIP_SendResponse(request, connId, code, reason);
        ZVProxyReportSessionFailure(m_index, connId, request, status, reported, now);
    };
    // The caller counts as one of our users only when the From host is a domain of this site; the
    // same user name at a foreign domain must not pick up a local record. ContinueToTransfer later
    // uses the name to choose the challenge.
    CZVSIPProxyUser callerUser;
    {
        char from[512];
        if (strlen(request->GetIEValue(ZV_IE_SIP_FROM)) < sizeof(from)) {
            ZVStrCopyN(from, sizeof(from), request->GetIEValue(ZV_IE_SIP_FROM));
            char *fu = nullptr, *fh = nullptr, *fp = nullptr;
            if (sip_ParseURI(from, &fu, &fh, &fp) == 1 && fu && fh && ServesDomain(fh))
                FindProxyUser(fu, &callerUser);
        }
    }
    const int maxForwards = MaxForwardsOf(
        request, "CZVSIPProxySite::OnInviteLocalUser - There is no Max-Forwards header in SIP request message.");
    char contact[512] = "";
    CZVSIPProxyUser calleeUser;
    // A given target replaces the user table altogether: the callee need not be registered or
    // known, and the session's calleeUser stays empty.
    if (target && *target) {
        if (strlen(target) >= sizeof(contact)) {
            refuse("500", "Server Internal Error", 500, "Server Internal Error - target too long");
            return;
        }
        ZVStrCopyN(contact, sizeof(contact), target);
    } else {
        // 0 is an unknown user and gives 404. Any other result than 1, such as -10 for a user not
        // registered now, gives 480, which tells the caller that a later try may succeed.
        const int found = GetToUserContactInfo(user, contact, sizeof(contact), &calleeUser);
        if (found == 0) {
            group->SIP_SendResponse(request, connId, "404", "Not Found");
            return;
        }
        if (found != 1) {
            refuse("480", "Temporarily not available", 480, "Temporarily not available - User no available now");
            return;
        }
    }
    // "sip:undefined" in the contact means that the environment will name the target later. The
    // contact is then not parsed, and the call is parked further down instead of being forwarded.
    const bool waiting = strstr(contact, "sip:undefined") != nullptr;
    std::string targetText, requestUri;
    if (!waiting) {
        char parsed[512];
        ZVStrCopyN(parsed, sizeof(parsed), contact);
        char *cu = nullptr, *ch = nullptr, *cp = nullptr;
        if (sip_ParseURI(parsed, &cu, &ch, &cp) != 1 || !ch || !*ch) {
            refuse("480", "Temporarily not available", 480,
                   "Temporarily not available - No ip address or domain in contact info");
            return;
        }
        BuildTarget(cu, ch, cp, &targetText, &requestUri);
    }
    // The manager is made by the first call that comes this far, with the bound that m_maxSessions
    // holds at that moment.
    if (!m_sessions)
        m_sessions = new CZVSIPProxySessionManager(m_index, m_maxSessions);
    if (m_sessions->IsFull()) {
        // The bound keeps what the sessions hold in memory within reach; the caller may try again.
        char retry[32];
        snprintf(retry, sizeof(retry), "Retry-After: %d", CZVSIPProxySessionManager::kBusyRetryAfter);
        group->SIP_SendResponse(request, connId, "503", "Service Unavailable", retry);
        ZVProxyReportSessionFailure(m_index, connId, request, 503, "Service Unavailable - too many calls in progress",
                                    now);
        return;
    }
    auto session = std::make_unique<CZVSIPProxySession>(m_sessions);
    session->site = this;
    session->callerAddress = sourceAddress ? sourceAddress : "";
    session->callerPort = sourcePort;
    session->authenticated = authenticated;
    session->callId = request->GetIEValue(ZV_IE_SIP_CALLID);
    session->callerConnId = connId;
    session->callerUser = callerUser.valid ? callerUser.name : "";
    session->calleeUser = calleeUser.valid ? calleeUser.name : "";
    session->created = session->reported = now;
    // The session needs a copy of its own because the request does not outlive this exchange: the
    // INVITE to the callee and late answers to the caller, such as 487 or 502, are built on it.
    session->callerRequest = std::make_unique<sip_msg>();
    if (session->callerRequest->Copy(*request) != 0) {
        refuse("500", "Server Internal Error", 500,
               "Server Internal Error - CZVSIPGroup::AllocMessage(&psession->orig_msg)");
        return;
    }
    session->SetState(ZV_PROXY_SESSION_CREATED, now);
    OnProxyCallSessionStatus(session.get());
    // SIP_Send1xx reports success as true, unlike SendMessage, where 0 is success. The 100 stops
    // the caller's retransmissions while the callee is tried or the environment is still deciding.
    if (!group->SIP_Send1xx(request, connId, "100", "Trying")) {
        refuse("500", "Server Internal Error", 500, "Server Internal Error - CZVSIPGroup::SIP_Send1xx Trying");
        return;
    }
    session->SetState(ZV_PROXY_SESSION_TRYING_SENT, now);
    session->requestHost = host ? host : "";
    session->requestPort = port ? port : "";
    // No callee leg exists yet. The session goes to the manager with the caller's source address
    // and its route, and waits for SetNewCallSessionAddr or for its end.
    if (waiting) {
        session->SetState(ZV_PROXY_SESSION_WAIT_ROUTING, now);
        session->relayAddress = session->callerAddress;
        session->relayPort = sourcePort;
        session->route = std::move(owned);
        m_sessions->Add(session.release());
        return;
    }
    session->route = std::move(owned);
    session->target = targetText;
    // On failure the caller has its answer and the report is out, so returning is enough: the
    // local pointer frees the session.
    if (SendToCallee(group, session.get(), maxForwards, requestUri) != 0)
        return;
    m_sessions->Add(session.release());
}

// Steps common to a new call and a waiting one: the callee's copy of the caller's INVITE, sent
// on under a connection id of its own. 0 sent (state 3); else the caller was answered (500, or
// 482 and -2 for a request that would come back unchanged) and the failure reported, and the
// session is the caller's to free.
int CZVSIPProxySite::SendToCallee(CZVSIPGroup* group, CZVSIPProxySession* session, int maxForwards,
                                  const std::string& requestUri)
{
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    sip_msg* caller = session->callerRequest.get();
    // The answer goes to the caller's stored INVITE, which this method leaves unchanged, so it
    // still carries the caller's own Via set. The -1 lets each failing step return in one line.
    auto fail = [&](const char* reported) {
        group->SIP_SendResponse(caller, session->callerConnId, "500", "Server Internal Error");
        ZVProxyReportSessionFailure(m_index, session->callerConnId, caller, 500, reported, now);
        return -1;
    };
    auto callee = std::make_unique<sip_msg>();
    if (callee->Copy(*caller) != 0)
        return fail("Server Internal Error- CZVSIPGroup::AllocMessage(&psession->term_msg)");
    CZVSIPProxyRoute* route = session->route.get();
    // A Request-URI in the route items wins over the one made from the target. It is set first
    // because the relay, loop and destination steps below read it back from the message.
    callee->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0,
                  route && route->requestUri[0] ? route->requestUri : requestUri.c_str());
    char hops[16];
    // One hop is used up here: 70 becomes 69. A spent budget stays at 0 and does not turn
    // negative.
    snprintf(hops, sizeof(hops), "%d", maxForwards > 0 ? maxForwards - 1 : 0);
    callee->PutIE(ZV_IE_SIP_MAX_FORWARDS, 0, hops);
    ZVProxyRouteSettings settings = RouteSettings(group);
    std::string calleeHost;
    uint16_t calleePort = 0;
    sip_SplitTarget(callee->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), &calleeHost, &calleePort);
    // The pair is skipped when a local address is found for both the caller and the callee; one
    // party without such an address is enough to need the relay.
    if (m_udpRelay && (!ZVFindLocalAddressFor(session->callerAddress.c_str()) ||
                       !ZVFindLocalAddressFor(calleeHost.c_str()))) {
        // An INVITE without SDP gets the offer in the answer, one that holds or refuses the
        // audio may resume it later: the pair waits for the offer that names an address.
        if (ZVProxyHasSDP(callee.get()) && !ZVProxyMediaOff(callee.get()))
            AllocRelayPort(group, session, callee.get(), calleeHost.c_str(), session->callerAddress.c_str());
        else
            HoldRelayPair(session);
    }
    // This has to follow the relay step: a session that got a pair is record-routed even when the
    // site's setting is off, and RecordRoutes can tell only once the pair is held.
    settings.recordRoute = RecordRoutes(session) ? 1 : 0;
    ZVProxyAddRecordRouteTo(callee.get(), calleeHost.c_str(), settings);
    ZVProxyApplyRoute(callee.get());
    int ownPort = 0;
    const char* own = ZVProxyOwnAddress(settings, &ownPort);
    char via[300];
    snprintf(via, sizeof(via), "%s:%d", own, ownPort);
    uint32_t calleeId = 0;
    // The Via is pushed before the branch is written, so that the branch lands on ours and not on
    // the caller's. It is derived from the caller's request, which is what lets a request that
    // returns unchanged be recognised.
    if (group->PushVia(callee.get(), via) != 0 ||
        callee->PutIE(ZV_IE_SIP_VIA_BRANCH, 0, ZVProxyBranchFor(caller).c_str()) != 0 ||
        group->NextConnectionId(&calleeId) != 0)
        return fail("Server Internal Error - CZVSIPGroup::SendMessage term_msg");
    // A record-routed call is two dialogs: the callee leg gets a Call-ID of its own, kept with
    // its request for the ACK, CANCEL and BYE that we may have to build on it.
    if (settings.recordRoute)
        callee->PutIE(ZV_IE_SIP_CALLID, 0, sip_MakeCallId().c_str());
    // The callee sees the From and To of the route items. OnCalleeResponse puts the caller's own
    // back into the answers, as the caller would not match them otherwise.
    if (route) {
        if (route->from[0])
            callee->PutIE(ZV_IE_SIP_FROM, 0, route->from);
        if (route->to[0])
            callee->PutIE(ZV_IE_SIP_TO, 0, route->to);
    }
    const bool direct = route && route->HasDestination();
    // Sent unchanged to ourselves, the request would come back carrying the mark it has now: it
    // loops, and is answered so before it costs another pass.
    if (ZVProxyLooped(callee.get())) {
        // The destination is worked out the way the send below will do it: the route's address
        // with 5060 for a missing port, else the one the request itself leads to. If none can be
        // found, the check is skipped and the send decides.
        std::string host;
        uint16_t port = 0;
        if (direct) {
            host = route->destAddress;
            port = (uint16_t)(route->destPort > 0 ? route->destPort : 5060);
        } else if (sip_RequestDestination(callee.get(), &host, &port) != 0) {
            host.clear();
        }
        if (!host.empty() && ZVProxyContactIsOurs(("<sip:" + host + ":" + std::to_string(port) + ">").c_str(), settings)) {
            CZVLogInterface::Log(2, "Proxy site %d: the INVITE of connection %u would come back to us unchanged: a loop",
                                 m_index, session->callerConnId);
            group->SIP_SendResponse(caller, session->callerConnId, "482", "Loop Detected");
            ZVProxyReportSessionFailure(m_index, session->callerConnId, caller, 482, "Loop Detected", now);
            // A value of its own, so that ContinueToTransfer can release a waiting session with
            // 482 and not with 500.
            return -2;
        }
    }
    const int sent = group->SendMessage(callee.get(), direct ? route->destAddress : nullptr,
                                        (uint16_t)(direct ? (route->destPort > 0 ? route->destPort : 5060) : 0),
                                        calleeId);
    if (sent != 0) {
        CZVLogInterface::Log(1, "ERROR *** SendMessage New Message *** !");
        return fail("Server Internal Error - CZVSIPGroup::SendMessage term_msg");
    }
    // The callee leg is recorded only after the send succeeded. A session without calleeRequest
    // therefore has no INVITE under way, and the cancel paths rely on that.
    session->calleeConnId = calleeId;
    session->calleeRequest = std::move(callee);
    session->SetState(ZV_PROXY_SESSION_FORWARDED, now);
    return 0;
}

// Ends both legs when the callee's answer cannot be passed on. The caller is answered first, so
// that it does not wait for the callee's side, and the callee's leg is closed according to how far
// its answer had come.
int CZVSIPProxySite::EndUnrelayable(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response,
                                    uint32_t connId, bool acked, const char* reason)
{
    // Without a response the status is 0, which leads to the CANCEL branch; the branch for 200 and
    // above can therefore use response without a test.
    const int status = response ? response->GetStatusCode() : 0;
    CZVLogInterface::Log(1, "Proxy session %u: the callee's %d cannot be relayed; the caller gets 502", session->callerConnId,
                         status);
    if (session->callerRequest)
        group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "502", "Bad Gateway");
    if (sip_msg* invite = session->calleeRequest.get()) {
        if (status >= 200) {
            // The callee's leg ends as any other does: its refusal acknowledged, its 2xx
            // acknowledged and ended by BYE.
            if (const char* tag = response->FindIEValue(ZV_IE_SIP_TO_TAG))
                invite->PutIE(ZV_IE_SIP_TO_TAG, 0, tag);
            // The ACK must carry the callee's To tag, which the line above puts on the stored
            // INVITE. For a 2xx it also has to go out before the BYE that ends the dialog.
            if (!acked && !group->SIP_SendACK(invite, connId))
                CZVLogInterface::Log(1, "Send ack error!");
            if (status < 300 && !SendByeForAnswer(group, invite, response))
                CZVLogInterface::Log(1, "Proxy session %u: no BYE for the answer that could not be relayed",
                                     session->callerConnId);
        } else {
            // The INVITE is still pending, so it is cancelled, under a connection id of its own.
            uint32_t cancelId = 0;
            if (group->NextConnectionId(&cancelId) != 0 ||
                !group->SIP_SendCANCEL(invite, session->calleeConnId, cancelId))
                CZVLogInterface::Log(1, "Proxy session %u: the CANCEL to the callee could not be sent",
                                     session->callerConnId);
        }
    }
    // Released last: invite points into the session, and the log lines above read from it.
    ReleaseProxySession(session, 502, reason);
    return 1;
}

// Applies the environment's late answer to a parked call. On -1 the session is left alive and
// unanswered for the caller of this method to hand over; on 0 past the argument checks it has been
// released and must not be touched.
int CZVSIPProxySite::ContinueToTransfer(CZVSIPGroup* group, CZVSIPProxySession* session, const std::string& answer)
{
    if (!group || !session || !session->callerRequest)
        return 0;
    // This pointer belongs to the session, so each refusal below sends its response before it
    // releases the session.
    sip_msg* request = session->callerRequest.get();
    const int maxForwards = MaxForwardsOf(request, "There is no Max-Forwards header in SIP request message.");
    if (strcasecmp(answer.c_str(), "channel") == 0)
        return -1;
    if (strcasecmp(answer.c_str(), "rejected") == 0) {
        group->SIP_SendResponse(request, session->callerConnId, "403", "Forbidden");
        ReleaseProxySession(session, 403, "Forbidden");
        return 0;
    }
    if (strcasecmp(answer.c_str(), "unauthorized") == 0) {
        // The session keeps only the caller's name, so the record is looked up afresh and its
        // present status decides. The realm is the host of the caller's Request-URI. The session
        // ends here, since a retry with credentials arrives as a new INVITE.
        CZVSIPProxyUser caller;
        if (!session->callerUser.empty())
            FindProxyUser(session->callerUser.c_str(), &caller);
        if (!caller.valid || caller.status == 0)
            SendChallenge(group, request, session->callerConnId, 407, session->requestHost.c_str());
        else if (caller.status == 1)
            SendChallenge(group, request, session->callerConnId, 401, session->requestHost.c_str());
        ReleaseProxySession(session, 407, "Proxy Authentication Required");
        return 0;
    }
    std::string contact = answer;
    if (answer.find('|') != std::string::npos) {
        auto route = std::make_unique<CZVSIPProxyRoute>();
        if (!route->ParseItems(answer.c_str())) {
            group->SIP_SendResponse(request, session->callerConnId, "500", "Server Internal Error");
            ReleaseProxySession(session, 500, "Server Internal Error - routing answer refused");
            return 0;
        }
        // The target is copied out before the route moves into the session. A route without a "to"
        // item leaves the contact empty, which is answered 480 below.
        contact = route->to;
        session->route = std::move(route);
    }
    CZVLogInterface::Log(4, "CZVSIPProxySite::ContinueToTransfer pSession->term_sip_addr is %s", contact.c_str());
    char parsed[512];
    char *cu = nullptr, *ch = nullptr, *cp = nullptr;
    // The order of the terms matters: the length is tested before the copy, and ch is read only
    // after a successful parse. "sip:undefined" is refused here, so a call cannot be sent back to
    // waiting by its own answer.
    if (contact.size() >= sizeof(parsed) || contact.find("sip:undefined") != std::string::npos ||
        (ZVStrCopyN(parsed, sizeof(parsed), contact.c_str()), sip_ParseURI(parsed, &cu, &ch, &cp) != 1) || !ch ||
        !*ch) {
        group->SIP_SendResponse(request, session->callerConnId, "480", "Temporarily not available");
        ReleaseProxySession(session, 480, "Temporarily not available - No ip address or domain in contact info");
        return 0;
    }
    std::string target, uri;
    BuildTarget(cu, ch, cp, &target, &uri);
    session->target = target;
    const int sent = SendToCallee(group, session, maxForwards, uri);
    if (sent != 0) {
        // The caller has its answer and the environment its report already.
        session->target.clear();
        CZVSIPProxySessionManager* manager = session->manager ? session->manager : m_sessions;
        if (manager)
            manager->Release(session, sent == -2 ? 482 : 500,
                             sent == -2 ? "Loop Detected" : "Server Internal Error - CZVSIPGroup::SendMessage term_msg",
                             m_server ? m_server->Now() : 0, m_server);
        return 0;
    }
    return 1;
}

// Runs the manager's timed work, then acts on the parked calls whose answer has come. Until the
// first call has created the manager there is nothing to do.
void CZVSIPProxySite::ProcessProxySessions(int64_t now, CZVSIPGroup* group)
{
    if (!m_sessions)
        return;
    // The sessions are collected first and handled afterwards, because handling may release them
    // and change the manager's list while it is being walked.
    std::vector<CZVSIPProxySession*> ready;
    m_sessions->Process(now, group, m_server, &ready);
    for (CZVSIPProxySession* session : ready) {
        std::string answer;
        if (!session->TakeRoutingAnswer(&answer))
            continue;
        // Any result but -1 means that the session was forwarded or already released, so this loop
        // must not use the pointer again.
        if (ContinueToTransfer(group, session, answer) != -1)
            continue;
        ChannelHandOff handOff = g_handOff.load();
        if (!handOff) {
            group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "486", "Busy Here");
            ReleaseProxySession(session, 486, "Busy Here");
            continue;
        }
        // The hand-off answers the caller itself in its failure cases, with 486 or 500, so only
        // the session's end is recorded here. Without a hand-off the 486 had to be sent above.
        const int taken = handOff(m_server, group, session);
        if (taken == 1)
            ReleaseProxySession(session, 0, "Success - Call to channel.");
        else if (taken == 0)
            ReleaseProxySession(session, 486, "Busy Here");
        else
            ReleaseProxySession(session, 500, "Internal Server Error - Cannot find call control");
    }
}

// Answers the caller at once and then clears the callee's leg. Returning 0 leaves the CANCEL
// unanswered, for a call whose state is past cancelling or a connection id that is not the
// caller's.
int CZVSIPProxySite::OnCallerCancel(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* cancel,
                                    uint32_t connId)
{
    if (!group || !session || !cancel || connId != session->callerConnId)
        return 0;
    // The state is read before it is overwritten with 27 and 28, because the choice between the
    // two endings below depends on how far the callee had come.
    const int state = session->GetState();
    if (!(state < ZV_PROXY_SESSION_CHALLENGE_RELAYED || state == ZV_PROXY_SESSION_WAIT_ROUTING))
        return 0;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    session->SetState(27, now);
    if (session->callerRequest)
        group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "487", "Request Terminated");
    group->SIP_SendResponse(cancel, connId, "200", "OK");
    session->SetState(28, now);
    // Below 4 the callee has not even sent a 100, and a parked call has no callee leg. The session
    // is released without waiting for a final answer, after a CANCEL if an INVITE went out.
    if (state < 4 || state == ZV_PROXY_SESSION_WAIT_ROUTING || !session->calleeRequest) {
        // A callee that has sent nothing yet may still answer: its INVITE is cancelled too.
        if (session->calleeRequest) {
            uint32_t cancelId = 0;
            if (group->NextConnectionId(&cancelId) == 0)
                group->SIP_SendCANCEL(session->calleeRequest.get(), session->calleeConnId, cancelId);
        }
        ReleaseProxySession(session, 0, "Call cancelled");
        return 1;
    }
    // The callee has shown signs of life, so the session stays until the INVITE's final answer has
    // been acknowledged. Only when no CANCEL can be sent is it released at once.
    uint32_t cancelId = 0;
    if (group->NextConnectionId(&cancelId) != 0 ||
        !group->SIP_SendCANCEL(session->calleeRequest.get(), session->calleeConnId, cancelId)) {
        CZVLogInterface::Log(1, "Proxy session %u: the CANCEL to the callee could not be sent", session->callerConnId);
        ReleaseProxySession(session, 0, "Call cancelled");
        return 1;
    }
    // The INVITE's final answer comes under the CANCEL's connection id.
    session->calleeConnId = cancelId;
    // State 29 makes OnCalleeResponse swallow what still comes from the callee instead of relaying
    // it: the caller already has its 487.
    session->SetState(29, now);
    return 1;
}

// Takes a response by the state of the call: after a CANCEL it only closes the callee's leg,
// before an answer it relays to the caller. 0 means that the response is not for this method;
// after 1 the session may have been released.
int CZVSIPProxySite::OnCalleeResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response,
                                      uint32_t connId, bool acked)
{
    if (!group || !session || !response || connId != session->calleeConnId)
        return 0;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    const int state = session->GetState();
    const int status = response->GetStatusCode();
    if (state == 29 || state == 32) {
        // The CANCEL's own answer changes nothing: the INVITE's final answer ends the leg.
        if (status < 200 || strcasecmp(response->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), "INVITE") != 0)
            return 1;
        // States 29 and 32 share the acknowledgement below and differ in the end they report: 29
        // is a cancelled call with code 0, while 32 passes through 33 and 34 and ends as 408
        // "Request Timeout".
        if (state == 32)
            session->SetState(33, now);
        if (session->calleeRequest) {
            sip_msg* invite = session->calleeRequest.get();
            // The INVITE was sent without a To tag. The callee's tag has to be added before the
            // ACK is built on it, or the callee could not match the ACK.
            if (const char* tag = response->FindIEValue(ZV_IE_SIP_TO_TAG))
                invite->PutIE(ZV_IE_SIP_TO_TAG, 0, tag);
            if (!group->SIP_SendACK(invite, connId))
                CZVLogInterface::Log(1, "Send ack error!");
            // The callee answered while our CANCEL was on its way: the call is ended, not left up.
            if (status < 300 && !SendByeForAnswer(group, invite, response))
                CZVLogInterface::Log(1, "Proxy session %u: no BYE for the answer that crossed the CANCEL",
                                     session->callerConnId);
        }
        if (state == 29) {
            const char* reason = status == 407   ? "Call cancelled - OnProxyAuthenicationRequired#7"
                                 : status == 401 ? "Call cancelled - VOZAREVudazIdor::OvIvavevozirod#7"
                                                 : "Call cancelled";
            ReleaseProxySession(session, 0, reason);
        } else {
            session->SetState(34, now);
            ReleaseProxySession(session, 408, "Request Timeout");
        }
        return 1;
    }
    if (state < ZV_PROXY_SESSION_FORWARDED || state > ZV_PROXY_SESSION_LAST_UNANSWERED)
        return 0;
    // A 100 concerns one hop only and is not relayed; the caller got ours when the session was
    // made. The first one moves the state to 4 and is reported, later ones change nothing.
    if (status == 100) {
        if (state == ZV_PROXY_SESSION_FORWARDED) {
            session->SetState(4, now);
            OnProxyCallSessionStatus(session);
        }
        return 1;
    }
    // A challenge whose challenge we could not read (a value beyond what we hold) would reach
    // the caller as a refusal nobody can answer.
    if ((status == 401 && !response->HasIEValue(ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0)) ||
        (status == 407 && !response->HasIEValue(ZV_IE_SIP_PROXY_AUTH_REQ_NONCE, 0)))
        return EndUnrelayable(group, session, response, connId, acked, "Bad Gateway - unreadable challenge");
    // Our own Via goes; the rest is the caller's Via set, which leads the answer back.
    sip_msg relay;
    if (relay.Copy(*response) != 0)
        return EndUnrelayable(group, session, response, connId, acked, "Bad Gateway - relay copy");
    relay.CopyViaSet(*session->callerRequest);
    // The answer, or the offer when the INVITE had none, names the pair's caller side.
    if (status < 300)
        RelaySDPToLeg(group, session, &relay, false);
    // With route items the callee may have been shown another From and To. The caller's own are
    // restored, and the callee's tag is set again because the caller needs it for the dialog.
    if (session->route) {
        relay.PutIE(ZV_IE_SIP_FROM, 0, session->callerRequest->GetIEValue(ZV_IE_SIP_FROM));
        relay.PutIE(ZV_IE_SIP_TO, 0, session->callerRequest->GetIEValue(ZV_IE_SIP_TO));
        if (const char* tag = response->FindIEValue(ZV_IE_SIP_TO_TAG))
            relay.PutIE(ZV_IE_SIP_TO_TAG, 0, tag);
    }
    const bool sent = group->SendMessage(&relay, nullptr, 0, session->callerConnId) == 0;
    if (!sent)
        return EndUnrelayable(group, session, response, connId, acked, "Bad Gateway - relay of the callee's answer");
    // Ringing and other provisional answers may come repeatedly; each is relayed, sets state 7 and
    // is reported.
    if (status < 200) {
        session->SetState(7, now);
        OnProxyCallSessionStatus(session);
        return 1;
    }
    if (status < 300) {
        session->SetState(8, now);
        session->SetState(9, now);
        // The 2xx is kept with its connection id for use after this call. If the copy fails the
        // message is dropped as a whole, so a reader finds a null and not half a message.
        session->calleeFinal.message = std::make_unique<sip_msg>();
        if (session->calleeFinal.message->Copy(*response) != 0)
            session->calleeFinal.message.reset();
        session->calleeFinal.connId = connId;
        OnProxyCallSessionStatus(session);
        // When we are not in the recorded route, the ACK and BYE pass between the parties without
        // us, so nothing would ever end the session later. With it the session lives on for the
        // relay inside the call.
        if (!RecordRoutes(session))
            ReleaseProxySession(session, 0, "Succeed");
        return 1;
    }
    // A refusal is acknowledged hop by hop: the caller's ACK ends its own leg, ours the callee's.
    if (!acked && session->calleeRequest && !group->SIP_SendACK(session->calleeRequest.get(), connId))
        CZVLogInterface::Log(1, "Send ack error!");
    // The session ends with the callee's own code and text, a busy callee for instance with 486.
    // It comes after the ACK, which is built on the session's stored INVITE.
    ReleaseProxySession(session, status, response->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING));
    return 1;
}

}  // namespace ZVSIPAPI
