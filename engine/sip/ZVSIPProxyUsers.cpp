// The site's work for its registered users: watchers of their dialog state and the dialog-info
// NOTIFY they receive, the message summary, and the keep-alive that expires a silent user.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPElements.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// The parts of a URI or name-addr text.
struct Parts {
    char text[512] = "";
    char* user = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // The parse works on a copy in text, because sip_ParseURI takes a writable buffer and the
    // caller's string is const. A Parts object has to stay alive as long as its user, host and
    // port are in use.
    bool Parse(const char* value)
    {
        // Too long a value is refused, not cut: 511 characters is the most that passes, so a
        // shortened host can never be taken for the real one.
        if (!value || strlen(value) >= sizeof(text))
            return false;
        ZVStrCopyN(text, sizeof(text), value);
        // After true the host is present and not empty, but user and port may still be null or
        // empty, so callers test both before use.
        return text[0] && sip_ParseURI(text, &user, &host, &port) == 1 && host && *host;
    }
};

// The SIP URI a contact text names: what stands between "<sip:" and ">" (with the scheme), else
// one rebuilt from user, host and port; "" when it names no host.
std::string ContactUri(const char* contact)
{
    if (const char* open = strstr(contact, "<sip:")) {
        const char* close = strchr(open, '>');
        // "<sip:" is five characters, so a ">" at open + 5 means empty brackets, which fall
        // through to the parse. From "Bob <sip:bob@host:5062;x=1>;expires=60" this returns
        // "sip:bob@host:5062;x=1": parameters inside the brackets stay, those after them go.
        if (close && close > open + 5)
            return std::string(open + 1, (size_t)(close - open - 1));
    }
    Parts p;
    if (!p.Parse(contact))
        return std::string();
    // The rebuilt form carries only user, host and port; other parameters of the contact are not
    // carried over.
    std::string uri = "sip:";
    if (p.user && *p.user)
        uri += std::string(p.user) + "@";
    uri += p.host;
    if (p.port && *p.port)
        uri += std::string(":") + p.port;
    return uri;
}

// XML attribute and text content: the five characters XML reserves become references.
std::string XmlEscape(const char* text)
{
    std::string out;
    // A null text counts as empty. Each input character is looked at once and the output is never
    // scanned again, so the "&" of a reference just written is not escaped a second time: "a<b&c"
    // gives "a&lt;b&amp;c".
    for (const char* p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += *p;
        }
    }
    return out;
}

}  // namespace

// Builds a document with a single dialog whose id is the user's name, so successive states of one
// user refer to the same dialog id. The direction attribute is left out when it is null or empty,
// and the values passed in go through XmlEscape.
std::string CZVSIPProxySite::DialogInfoBody(const char* userUri, const char* user, const char* direction,
                                            const char* state)
{
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body += "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" entity=\"" +
            XmlEscape(userUri) + "\">\r\n";
    body += "<dialog id=\"" + XmlEscape(user) + "\" ";
    if (direction && *direction)
        body += "direction=\"" + XmlEscape(direction) + "\"";
    body += ">\r\n";
    body += "<state>" + XmlEscape(state) + "</state>\r\n";
    body += "</dialog>\r\n";
    body += "</dialog-info>\r\n";
    return body;
}

// Adds a watcher or renews the one of the same name, so a name stands in a user's list at most
// once. Returns false for unusable arguments, an unknown user or a full list; a renewal succeeds
// even when the list is full.
bool CZVSIPProxySite::AddProxyUserSubscribedList(const char* user, const char* watcher, const char* callId,
                                                 const char* fromTag, const char* toTag, int seconds)
{
    // The Call-ID and the tags may be empty but not null; NotifyProxyUserState leaves an empty tag
    // out of its message. Zero seconds is accepted and lasts through the current second.
    if (!watcher || !*watcher || strlen(watcher) >= 512 || !callId || strlen(callId) >= 512 || !fromTag ||
        strlen(fromTag) >= 512 || !toTag || strlen(toTag) >= 512 || seconds < 0)
        return false;
    // Held to the end, because u and w are bare pointers into lists that other threads may change.
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u)
        return false;
    // The same clock as in NotifyWatchers, so the start time stored here and the time it is
    // compared with there agree, even after the server's clock was moved.
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    CZVSIPProxyWatcher* w = nullptr;
    for (CZVSIPProxyWatcher* each : u->watchers)
        if (strcmp(each->user, watcher) == 0)
            w = each;
    if (!w) {
        // Run-out subscriptions make room; a user whose list is still full takes no new watcher.
        for (size_t i = u->watchers.size(); i-- > 0;)
            if (now > u->watchers[i]->time + u->watchers[i]->seconds) {
                // The list owns its watchers, so the object is deleted before its pointer is
                // erased. Going from the back, an erase shifts only entries already looked at. A
                // watcher taken at 1000 for 60 seconds still counts at 1060 and goes at 1061.
                delete u->watchers[i];
                u->watchers.erase(u->watchers.begin() + (long)i);
            }
        if (u->watchers.size() >= kMaxWatchers) {
            CZVLogInterface::Log(2, "CZVSIPProxySite::AddProxyUserSubscribedList %s has too many watchers; %s refused",
                                 user, watcher);
            return false;
        }
        w = new CZVSIPProxyWatcher();
        ZVStrCopyN(w->user, sizeof(w->user), watcher);
        u->watchers.push_back(w);
    }
    // A renewal overwrites the dialog's identifiers too, so later NOTIFYs go out in the watcher's
    // latest subscription.
    ZVStrCopyN(w->callId, sizeof(w->callId), callId);
    ZVStrCopyN(w->fromTag, sizeof(w->fromTag), fromTag);
    ZVStrCopyN(w->toTag, sizeof(w->toTag), toTag);
    w->time = now;
    w->seconds = seconds;
    CZVLogInterface::Log(
        4, "CZVSIPProxySite::AddProxyUserSubscribedList %s has a new notify target user %s for %d seconds.", user,
        watcher, seconds);
    return true;
}

// Our own address towards a peer host: the local interface nearest to it with the SIP port, else
// the public SIP address and port.
static void OwnVia(CZVSIPServer* server, CZVSIPGroup* group, const char* peerHost, char* via, size_t size)
{
    // Only the address depends on the peer; both branches use the group's public port.
    const char* near = peerHost && *peerHost ? ZVFindLocalAddressFor(peerHost) : nullptr;
    if (near && server)
        snprintf(via, size, "%s:%d", near, (int)group->GetPublicPort());
    else
        snprintf(via, size, "%s:%d", group->GetPublicAddress(), (int)group->GetPublicPort());
}

// Returns how many NOTIFYs were sent. A watcher gets one only if it is itself a user of this site,
// since its address comes from its own user record; others are skipped and stay in the list.
int CZVSIPProxySite::NotifyWatchers(const char* user, const char* direction, const char* state)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u)
        return 0;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    int sent = 0;
    for (CZVSIPProxyWatcher* w : u->watchers) {
        CZVSIPProxyUser* watcherUser = FindUserLocked(w->user);
        if (watcherUser && NotifyProxyUserState(u, w, watcherUser, direction, state, now))
            sent++;
    }
    return sent;
}

// The caller holds m_usersMutex, as u, w and wu point into the guarded lists. The numbers 1 to 6
// in the log mark the steps reached; 3 to 6 are written even after a step failed, so only the
// return value tells success.
bool CZVSIPProxySite::NotifyProxyUserState(CZVSIPProxyUser* u, CZVSIPProxyWatcher* w, CZVSIPProxyUser* wu,
                                           const char* direction, const char* state, int64_t now)
{
    CZVSIPGroup* group = m_server ? m_server->GetGroup() : nullptr;
    // ProcessUsers empties the contact of a user it expires, so this test also stops NOTIFYs about
    // or to such a user. The time limit is the one used when run-out watchers are removed.
    if (!group || !u->from[0] || !u->contact[0] || !wu->from[0] || !wu->contact[0] || now > w->time + w->seconds)
        return false;
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 1", u->name, w->user);
    // A mapped contact is preferred because SendMessage below gets no separate destination: the
    // request URI alone has to lead to the watcher.
    const std::string uri = ContactUri(wu->mappedContact[0] ? wu->mappedContact : wu->contact);
    const std::string entity = ContactUri(u->from);
    Parts target;
    if (uri.empty() || !target.Parse(uri.c_str()))
        return false;
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 2", u->name, w->user);
    sip_msg* m = nullptr;
    if (group->AllocMessage(&m) != 0 || !m)
        return false;
    char via[300];
    OwnVia(m_server, group, target.host, via, sizeof(via));
    const std::string body = DialogInfoBody(entity.c_str(), u->name, direction, state);
    // The NOTIFY runs against the direction of the subscription, so the tags change sides: with a
    // stored from tag "a" and to tag "b", From carries "b" and To carries "a". The chain stops at
    // the first element that fails, and ok then blocks the send.
    bool ok = group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "NOTIFY") == 0 &&
              group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, uri.c_str()) == 0 &&
              group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0") == 0 &&
              group->AddIE(m, ZV_IE_SIP_FROM, 0, u->from) == 0 &&
              (!w->toTag[0] || group->AddIE(m, ZV_IE_SIP_FROM_TAG, 0, w->toTag) == 0) &&
              group->AddIE(m, ZV_IE_SIP_TO, 0, wu->from) == 0 &&
              (!w->fromTag[0] || group->AddIE(m, ZV_IE_SIP_TO_TAG, 0, w->fromTag) == 0) &&
              group->AddIE(m, ZV_IE_SIP_CALLID, 0, w->callId) == 0 &&
              group->AddIE(m, ZV_IE_SIP_USER_AGENT, 0, group->GetUserAgent()) == 0 &&
              group->AddIE(m, ZV_IE_SIP_MAX_FORWARDS, 0, "70") == 0 &&
              group->AddIE(m, ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP") == 0 &&
              group->AddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, via) == 0 &&
              group->AddIE(m, ZV_IE_SIP_CONTACT, 0, u->from) == 0 &&
              group->AddIE(m, ZV_IE_SIP_EVENT, 0, "dialog") == 0 &&
              group->AddIE(m, ZV_IE_SIP_SUBSCRIPTION_STATE, 0, "active") == 0 &&
              group->AddIE(m, ZV_IE_SIP_CONTENT_TYPE, 0, "application/dialog-info+xml") == 0 &&
              group->AddIE(m, ZV_IE_SIP_XML_BODY, 0, body.c_str()) == 0;
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 3", u->name, w->user);
    uint32_t id = 0;
    ok = ok && group->NextConnectionId(&id) == 0;
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 4", u->name, w->user);
    ok = ok && group->SendMessage(m, nullptr, 0, id) == 0;
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 5", u->name, w->user);
    // Reached on success and failure alike; a return placed between AllocMessage and here would
    // leak the message.
    group->FreeMessage(m);
    CZVLogInterface::Log(4, "CZVSIPProxySite::NotifyProxyUserState %s => %s 6", u->name, w->user);
    return ok;
}

// Sends a request outside any call, with the user's own address as both From and To. "NOTIFY" adds
// the message summary; other methods go without a body. The caller holds m_usersMutex, and
// outstandingId links the request to OnKeepAliveAnswered.
bool CZVSIPProxySite::SendUserRequest(CZVSIPProxyUser* u, const char* method)
{
    CZVSIPGroup* group = m_server ? m_server->GetGroup() : nullptr;
    if (!group)
        return false;
    Parts from;
    if (!from.Parse(u->from))
        return false;
    // The request goes to the registered contact (the user's source when it registered from
    // behind a mapping), never to the user's domain, which may well be ourselves.
    const std::string uri = ContactUri(u->contact);
    Parts target;
    if (uri.empty() || !target.Parse(uri.c_str()))
        return false;
    char contact[600];
    const bool hasUser = from.user && *from.user, hasPort = from.port && *from.port;
    if (hasUser && hasPort)
        snprintf(contact, sizeof(contact), "<sip:%s@%s:%s>", from.user, from.host, from.port);
    else if (hasUser)
        snprintf(contact, sizeof(contact), "<sip:%s@%s>", from.user, from.host);
    else if (hasPort)
        snprintf(contact, sizeof(contact), "<sip:%s:%s>", from.host, from.port);
    else
        snprintf(contact, sizeof(contact), "<sip:%s>", from.host);
    // The port is checked before it is narrowed to 16 bits below, where 65536 would become 0. When
    // mapped, the packet goes to the source address while the request URI still names the
    // registered contact.
    const bool mapped = u->mappedContact[0] && u->sourceAddress[0] && u->sourcePort > 0 && u->sourcePort <= 65535;
    char via[300];
    // The Via address is chosen for the host the packet really goes to, which for a mapped user is
    // not the host in its contact.
    OwnVia(m_server, group, mapped ? u->sourceAddress : target.host, via, sizeof(via));
    sip_msg* m = nullptr;
    if (group->AllocMessage(&m) != 0 || !m)
        return false;
    const bool summary = strcmp(method, "NOTIFY") == 0;
    bool ok = group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method) == 0 &&
              group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, uri.c_str()) == 0 &&
              group->AddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0") == 0 &&
              group->AddIE(m, ZV_IE_SIP_CONTACT, 0, contact) == 0 && group->AddIE(m, ZV_IE_SIP_FROM, 0, u->from) == 0 &&
              group->AddIE(m, ZV_IE_SIP_TO, 0, u->from) == 0 &&
              group->AddIE(m, ZV_IE_SIP_USER_AGENT, 0, group->GetUserAgent()) == 0 &&
              group->AddIE(m, ZV_IE_SIP_MAX_FORWARDS, 0, "70") == 0 &&
              group->AddIE(m, ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP") == 0 &&
              group->AddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, via) == 0;
    if (ok && summary) {
        ok = group->AddIE(m, ZV_IE_SIP_EVENT, 0, "message-summary") == 0 &&
             group->AddIE(m, ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING, 0, u->messagesWaiting ? "yes" : "no") == 0;
        if (ok && u->messagesWaiting) {
            char counts[64];
            // New/old, then urgent new/old in brackets: 3 new, 5 old, 1 urgent new and 0 urgent
            // old give "3/5 (1/0)". Four ints at full width need 50 bytes with the terminator.
            snprintf(counts, sizeof(counts), "%d/%d (%d/%d)", u->newCount, u->oldCount, u->urgentNew, u->urgentOld);
            ok = (!u->messageAccount[0] ||
                  group->AddIE(m, ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT, 0, u->messageAccount) == 0) &&
                 group->AddIE(m, ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0, counts) == 0;
        }
    }
    uint32_t id = 0;
    ok = ok && group->NextConnectionId(&id) == 0;
    ok = ok && group->SendMessage(m, mapped ? u->sourceAddress : nullptr, mapped ? (uint16_t)u->sourcePort : 0,
                                  id) == 0;
    group->FreeMessage(m);
    // Zero means no answer is awaited, so after a failed send ProcessUsers waits for the next
    // interval instead of running the timeout.
    u->outstandingId = ok ? id : 0;
    return ok;
}

// With status checking on, a registered user is in one of two states: nothing outstanding, where
// an OPTIONS follows after kKeepAliveInterval, or a request outstanding, where kKeepAliveTimeout
// without an answer expires the user.
void CZVSIPProxySite::ProcessUsers(int64_t now)
{
    struct Expired {
        std::string name, from, to, source, agent;
        int port;
    };
    // Copies, not pointers, because the hooks run after the lock is released, when the user
    // records may change.
    std::vector<Expired> expired;
    {
        ZVAPI::CMutexLock lock(m_usersMutex);
        for (CZVSIPProxyUser* u : m_users) {
            if (!u->valid)
                continue;
            // The summary goes out even with status checking off. Its id is awaited like that of
            // an OPTIONS, and setting keepAliveTime starts the timeout from this send.
            if (u->summaryPending && RegisteredLocked(u, now)) {
                SendUserRequest(u, "NOTIFY");
                u->keepAliveTime = now;
                u->summaryPending = 0;
            }
            if (!m_checkUserStatus || !RegisteredLocked(u, now))
                continue;
            if (u->outstandingId == 0) {
                if (now - u->keepAliveTime >= kKeepAliveInterval) {
                    SendUserRequest(u, "OPTIONS");
                    u->keepAliveTime = now;
                }
            } else if (u->keepAliveTime != 0 && now - u->keepAliveTime >= kKeepAliveTimeout) {
                // Logged before the fields are cleared, since it prints the expiry and contact the
                // user had.
                CZVLogInterface::Log(
                    4, "CZVSIPProxySite::ProcessProxyUserStatus user status turns to expired(%s,%d,%s,%s)", u->name,
                    u->expiry, u->contact, u->userAgent);
                // With the id gone, a late answer matches no user and cannot undo the expiry.
                u->outstandingId = 0;
                u->regTime = now;
                u->expiry = 0;
                u->contact[0] = '\0';
                u->mappedContact[0] = '\0';
                // The values follow the member order of Expired; five of them are strings, so a
                // swapped pair would still compile.
                expired.push_back({u->name, u->from, u->to, u->sourceAddress, u->userAgent, u->sourcePort});
            }
        }
    }
    // Called without m_usersMutex, so a slow hook does not hold up other users of the list.
    const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks();
    for (const Expired& e : expired)
        if (hooks && hooks->userRegistered)
            hooks->userRegistered(m_index, e.name.c_str(), now, 0, "", "", e.agent.c_str(), -1, e.from.c_str(),
                                  e.to.c_str(), e.source.c_str(), e.port);
}

bool CZVSIPProxySite::OnKeepAliveAnswered(uint32_t connId, int64_t now)
{
    // Zero marks a user with nothing outstanding, so without this test it would match the first
    // idle user.
    if (connId == 0)
        return false;
    ZVAPI::CMutexLock lock(m_usersMutex);
    for (CZVSIPProxyUser* u : m_users)
        if (u->outstandingId == connId) {
            u->outstandingId = 0;
            // The next interval counts from the answer, not from the request.
            u->keepAliveTime = now;
            return true;
        }
    return false;
}

}  // namespace ZVSIPAPI
