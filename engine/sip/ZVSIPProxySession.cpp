/*
 * Keeps the calls in flight through a proxy site: a session holds the requests and state of one
 * call, and the manager owns the sessions, finds them by connection id and ends those that stall.
 * After Add, SetState stamps the time and files the ids, Process checks that stamp against the
 * timeouts, and Release reports, unlinks and destroys. Routing answers have a mutex of their own;
 * the rest takes no lock here, so calls into the manager must not overlap.
 */
#include "ZVSIPProxySession.h"

#include <algorithm>
#include <cstdio>

#include "ZVLog.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

namespace {

const char* Value(sip_msg* m, uint32_t type) { return m ? m->GetIEValue(type) : ""; }

bool InRange(int s, int low, int high) { return s >= low && s <= high; }

}  // namespace

CZVSIPProxySession::CZVSIPProxySession(CZVSIPProxySessionManager* owner) : manager(owner) {}

CZVSIPProxySession::~CZVSIPProxySession() = default;

// Restarts the timeout clock even when the state stays the same. New connection ids are filed
// here, so set them before the call, or Find misses them until the next Track. Before Add nothing
// is filed.
void CZVSIPProxySession::SetState(int state, int64_t now)
{
    m_state = state;
    m_stateTime = now;
    if (managed && manager)
        manager->Track(this);
}

// Zero stands for no connection. The ids of the challenge, ACK, CANCEL, BYE and built INVITE count
// only while their message is kept, so a leftover number matches nothing.
bool CZVSIPProxySession::HoldsConnection(uint32_t connId) const
{
    if (connId == 0)
        return false;
    return connId == callerConnId || connId == calleeConnId || (challenge.message && connId == challenge.connId) ||
           (ackRequest.message && connId == ackRequest.connId) ||
           (cancelRequest.message && connId == cancelRequest.connId) ||
           (byeRequest.message && connId == byeRequest.connId) ||
           (builtInvite.message && connId == builtInvite.connId);
}

// Null or empty text still counts as an answer. A later answer replaces one not yet taken; one
// that is too long leaves the earlier one in place.
bool CZVSIPProxySession::SetRoutingAnswer(const char* text)
{
    const std::string answer = text ? text : "";
    if (answer.size() > kMaxAnswer) {
        CZVLogInterface::Log(1, "Proxy session %u: routing answer of %d characters refused (at most %d)",
                             callerConnId, (int)answer.size(), (int)kMaxAnswer);
        return false;
    }
    ZVAPI::CMutexLock lock(&m_answerMutex);
    m_answer = answer;
    m_answerRaised = true;
    return true;
}

// Hands an answer out once: the flag drops under the same lock that guards the text, so an answer
// set meanwhile is not lost. A null text discards it.
bool CZVSIPProxySession::TakeRoutingAnswer(std::string* text)
{
    ZVAPI::CMutexLock lock(&m_answerMutex);
    if (!m_answerRaised)
        return false;
    m_answerRaised = false;
    if (text)
        *text = m_answer;
    return true;
}

bool CZVSIPProxySession::HasRoutingAnswer() const
{
    ZVAPI::CMutexLock lock(&m_answerMutex);
    return m_answerRaised;
}

// A limit of zero or less becomes one session, not an unlimited number.
CZVSIPProxySessionManager::CZVSIPProxySessionManager(int siteIndex, int maxSessions)
    : m_siteIndex(siteIndex), m_maxSessions(maxSessions > 0 ? maxSessions : 1)
{
}

CZVSIPProxySessionManager::~CZVSIPProxySessionManager() = default;

// True passes ownership to the manager; after false the session is still the caller's to free.
bool CZVSIPProxySessionManager::Add(CZVSIPProxySession* session)
{
    if (!session)
        return false;
    if (IsFull()) {
        CZVLogInterface::Log(1, "Proxy site %d: %d sessions in flight, connection %u refused", m_siteIndex,
                             GetCount(), session->callerConnId);
        return false;
    }
    session->manager = this;
    m_sessions.emplace_back(session);
    session->managed = true;
    Track(session);
    return true;
}

CZVSIPProxySession* CZVSIPProxySessionManager::Find(uint32_t connId) const
{
    const auto it = m_index.find(connId);
    // The index may still list an id the session has given up, since Track only adds. Once a
    // timeout has put the CANCEL's id into calleeConnId, the INVITE's old id is found here but no
    // longer accepted, unless another kept request uses it.
    if (it == m_index.end() || !it->second->HoldsConnection(connId))
        return nullptr;
    return it->second;
}

void CZVSIPProxySessionManager::Track(CZVSIPProxySession* session)
{
    if (!session || !session->managed || session->manager != this)
        return;
    auto file = [&](uint32_t connId, bool present) {
        if (!present || connId == 0)
            return;
        // emplace leaves an existing entry alone, so an id already filed for this session is not
        // listed twice in indexedConnIds, which Release walks to clear the index.
        auto [it, added] = m_index.emplace(connId, session);
        if (!added) {
            if (it->second == session)
                return;
            // Connection ids are never reused while a session holds one; a stale owner gives way.
            it->second = session;
        }
        session->indexedConnIds.push_back(connId);
    };
    file(session->callerConnId, true);
    file(session->calleeConnId, true);
    file(session->challenge.connId, session->challenge.message != nullptr);
    file(session->ackRequest.connId, session->ackRequest.message != nullptr);
    file(session->cancelRequest.connId, session->cancelRequest.message != nullptr);
    file(session->byeRequest.connId, session->byeRequest.message != nullptr);
    file(session->builtInvite.connId, session->builtInvite.message != nullptr);
}

// Decides without changing anything. A routing answer is looked at before the clock, so one that
// arrives late still wins if the session is there.
ZVProxySessionDue CZVSIPProxySessionManager::DueAction(const CZVSIPProxySession& session, int64_t now)
{
    const int s = session.GetState();
    if (s == ZV_PROXY_SESSION_WAIT_ROUTING && session.HasRoutingAnswer())
        return ZVProxySessionDue::kRoutingReady;
    // The limit itself is still in time: a state set at 1000 is due only when now exceeds 1000 +
    // kSessionTimeout.
    if (now - session.GetStateTime() <= kSessionTimeout)
        return ZVProxySessionDue::kNothing;
    if (InRange(s, ZV_PROXY_SESSION_CREATED, ZV_PROXY_SESSION_LAST_UNANSWERED))
        return ZVProxySessionDue::kUnansweredTimeout;
    if (InRange(s, ZV_PROXY_SESSION_BYE_FIRST, ZV_PROXY_SESSION_BYE_LAST))
        return ZVProxySessionDue::kByeTimeout;
    if (s == ZV_PROXY_SESSION_WAIT_ROUTING)
        return ZVProxySessionDue::kRoutingTimeout;
    // A challenge relayed to the caller that is never answered again, and a CANCEL exchange that
    // never ends, would otherwise hold the session (and its relay pair) for good.
    if (InRange(s, 8, 11) || InRange(s, 27, 34) || s == ZV_PROXY_SESSION_BUILT_INVITE)
        return ZVProxySessionDue::kStuckTimeout;
    // A call whose BYE got lost would otherwise hold its place (and relay pair) until the site's
    // cap refuses every new call.
    if ((InRange(s, ZV_PROXY_SESSION_ESTABLISHED, 22) || s == ZV_SIP_PROXY_CONNECTION_DONE) &&
        now - session.GetStateTime() > kEstablishedTimeout)
        return ZVProxySessionDue::kIdleTimeout;
    return ZVProxySessionDue::kNothing;
}

// The pointer is dead afterwards, whether the session was in the list or not. The report comes
// before the unlinking and the destruction because it reads the session and its request.
void CZVSIPProxySessionManager::Release(CZVSIPProxySession* session, int code, const char* reason, int64_t now,
                                        CZVSIPServer* server)
{
    if (!session)
        return;
    if (session->relayIndex >= 0 && server)
        server->FreeRelayPorts(session->relayIndex);
    session->relayIndex = -1;
    session->relayHeld = 0;
    // A timed-out call that waited for the end of its CANCEL has been reported already and is not
    // reported twice.
    if (!session->endReported)
        Report(session, code, reason, now);
    // A peer session joined to this one by an engine-built INVITE no longer points here (it may
    // belong to another site).
    if (session->peer && session->peer->peer == session)
        session->peer->peer = nullptr;
    // A peer link need not be mutual, so this manager's other sessions are searched for one-sided
    // links that would dangle.
    for (const auto& s : m_sessions)
        if (s->peer == session)
            s->peer = nullptr;
    for (uint32_t connId : session->indexedConnIds) {
        const auto it = m_index.find(connId);
        // An id that another session took over in Track stays filed for that one.
        if (it != m_index.end() && it->second == session)
            m_index.erase(it);
    }
    session->indexedConnIds.clear();
    session->managed = false;
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const auto& p) { return p.get() == session; });
    // Erasing the owning pointer destroys the session; one that was never added has no owner here
    // and is deleted directly.
    if (it != m_sessions.end())
        m_sessions.erase(it);
    else
        delete session;
}

void CZVSIPProxySessionManager::Report(CZVSIPProxySession* session, int code, const char* reason, int64_t now)
{
    sip_msg* r = session->callerRequest.get();
    if (const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks(); hooks && hooks->callOffered) {
        // An exception from the hook must not get out, or Release would stop before it unlinks and
        // frees the session.
        try {
            hooks->callOffered(m_siteIndex, session->callerConnId, Value(r, ZV_IE_SIP_FROM), Value(r, ZV_IE_SIP_TO),
                               Value(r, ZV_IE_SIP_REQUEST_LINE_URI), Value(r, ZV_IE_SIP_VIA_ADDRESS),
                               session->target.c_str(), session->created, now, session->GetState(), code,
                               reason ? reason : "");
        } catch (...) {
            CZVLogInterface::Log(1, "Proxy session %u: On_ProxyCallOffered has an exception", session->callerConnId);
        }
    }
}

void CZVSIPProxySessionManager::Process(int64_t now, CZVSIPGroup* group, CZVSIPServer* server,
                                        std::vector<CZVSIPProxySession*>* ready)
{
    // Due sessions are collected first because Release erases from m_sessions, which would
    // invalidate a loop over it. The raw pointers stay good, since releasing one session destroys
    // no other.
    std::vector<std::pair<CZVSIPProxySession*, ZVProxySessionDue>> due;
    for (const auto& s : m_sessions) {
        const ZVProxySessionDue d = DueAction(*s, now);
        if (d != ZVProxySessionDue::kNothing)
            due.emplace_back(s.get(), d);
    }
    for (auto& [session, what] : due) {
        switch (what) {
        case ZVProxySessionDue::kUnansweredTimeout:
            if (group && session->callerRequest)
                group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "408", "Request Timeout");
            // The CANCEL is built from calleeRequest. Without one, or in a state up to FORWARDED,
            // the session is released at once, as it is when the CANCEL cannot be sent.
            if (group && session->GetState() > ZV_PROXY_SESSION_FORWARDED && session->calleeRequest) {
                uint32_t cancelId = 0;
                if (group->NextConnectionId(&cancelId) == 0 &&
                    group->SIP_SendCANCEL(session->calleeRequest.get(), session->calleeConnId, cancelId)) {
                    // The environment hears of the end now; the session stays until the callee's
                    // final answer to the INVITE, which is acknowledged (and a crossing 2xx ended).
                    Report(session, 408, "Request Timeout", now);
                    session->endReported = true;
                    // The new id goes in before SetState, which files it and restarts the clock
                    // for the wait on the callee.
                    session->calleeConnId = cancelId;
                    session->SetState(ZV_PROXY_SESSION_CANCEL_SENT, now);
                    break;
                }
            }
            Release(session, 408, "Request Timeout", now, server);
            break;
        case ZVProxySessionDue::kByeTimeout:
            Release(session, 408, "Request Timeout - Bye response timeout", now, server);
            break;
        case ZVProxySessionDue::kRoutingTimeout:
            if (group && session->callerRequest)
                group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "408", "Request Timeout");
            Release(session, 408, "Request Timeout", now, server);
            break;
        case ZVProxySessionDue::kStuckTimeout:
            // Neither side is sent anything here; the session is released, and reported if that
            // has not happened yet.
            Release(session, 408, "Request Timeout", now, server);
            break;
        case ZVProxySessionDue::kIdleTimeout:
            // Whichever end still thinks the call up hears that it is over.
            CZVLogInterface::Log(2, "Proxy session %u: no traffic for %llds in state %d, ended",
                                 session->callerConnId, (long long)(now - session->GetStateTime()),
                                 session->GetState());
            if (group) {
                // Both legs get a BYE, except in ZV_SIP_PROXY_CONNECTION_DONE, where only builtLeg
                // does. A failed BYE is logged and does not keep the session alive.
                for (int leg : {0, 1}) {
                    if (session->GetState() == ZV_SIP_PROXY_CONNECTION_DONE && leg != session->builtLeg)
                        continue;
                    if (!ZVProxySendLegBye(group, session, leg))
                        CZVLogInterface::Log(2, "Proxy session %u: no BYE for leg %d", session->callerConnId, leg);
                }
            }
            Release(session, 408, "Request Timeout - Session idle timeout", now, server);
            break;
        case ZVProxySessionDue::kRoutingReady:
            // The session is handed over unchanged: until its answer is taken or its state
            // changes, the next Process finds it ready again.
            if (ready)
                ready->push_back(session);
            break;
        case ZVProxySessionDue::kNothing:
            break;
        }
    }
}

std::string CZVSIPProxySessionManager::Describe(int64_t now) const
{
    std::string out;
    char line[512];
    for (const auto& s : m_sessions) {
        // The age runs from the last SetState, not from the start of the call.
        snprintf(line, sizeof line, "caller %u callee %u state %d for %llds target %s\n", s->callerConnId,
                 s->calleeConnId, s->GetState(), (long long)(now - s->GetStateTime()), s->target.c_str());
        out += line;
    }
    return out;
}

// Reports a request without a session object: start and end are both now, the target is empty and
// the state is the initial one. A null request gives empty texts.
void ZVProxyReportSessionFailure(int siteIndex, uint32_t connId, sip_msg* request, int code, const char* reason,
                                 int64_t now)
{
    const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks();
    if (!hooks || !hooks->callOffered)
        return;
    try {
        hooks->callOffered(siteIndex, connId, Value(request, ZV_IE_SIP_FROM), Value(request, ZV_IE_SIP_TO),
                           Value(request, ZV_IE_SIP_REQUEST_LINE_URI), Value(request, ZV_IE_SIP_VIA_ADDRESS), "", now,
                           now, ZV_PROXY_SESSION_CREATED, code, reason ? reason : "");
    } catch (...) {
        CZVLogInterface::Log(1, "Proxy connection %u: On_ProxyCallOffered has an exception", connId);
    }
}

// Passes the current state and texts to the hook and leaves the session as it is. Without a hook
// nothing happens, and an exception from it is logged and goes no further.
void ZVProxyReportSessionStatus(int siteIndex, const CZVSIPProxySession& session)
{
    const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks();
    if (!hooks || !hooks->callSessionStatus)
        return;
    sip_msg* r = session.callerRequest.get();
    try {
        hooks->callSessionStatus(siteIndex, session.callerConnId, session.created, session.reported,
                                 session.GetState(), Value(r, ZV_IE_SIP_FROM), Value(r, ZV_IE_SIP_TO),
                                 Value(r, ZV_IE_SIP_REQUEST_LINE_URI), Value(r, ZV_IE_SIP_VIA_ADDRESS),
                                 session.target.c_str());
    } catch (...) {
        CZVLogInterface::Log(1, "**********OnProxyCallSessionStatus Exception Reached *6*******");
    }
}

}  // namespace ZVSIPAPI
