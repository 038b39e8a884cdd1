// The registrar's side of the event handler: the credentials a REGISTER or SUBSCRIBE carries, the
// user's authentication mode, and the answer the site's verdict calls for.
#include "ZVSIPEventRegistrar.h"

#include <cstring>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPElements.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxySite.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// Authorization when the request has one, else Proxy-Authorization, else none (all empty).
ZVSIPDigestCredentials ReadCredentials(const sip_msg* m)
{
    ZVSIPDigestCredentials c;
    uint32_t base = 0;
    // Either the type or the user name is enough to select a header, and Authorization wins when
    // both headers are present. The two sets are never mixed: one base picks the element ids of
    // all the fields.
    if (m->HasIEValue(ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0) || m->HasIEValue(ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0)) {
        base = ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    } else if (m->HasIEValue(ZV_IE_SIP_PROXY_AUTH_RESP_TYPE, 0) ||
               m->HasIEValue(ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0)) {
        base = ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME;
        // The callers read this flag to answer with the matching challenge: 407 for credentials
        // that came in Proxy-Authorization, 401 otherwise.
        c.proxy = true;
    } else {
        return c;
    }
    // Offsets from the user name: realm 1, nonce 2, uri 3, algorithm 4, opaque 5, type 6,
    // response 8, cnonce 10, nc 11, qop 12.
    c.user = m->GetIEValue(base + 0);
    c.realm = m->GetIEValue(base + 1);
    c.nonce = m->GetIEValue(base + 2);
    c.uri = m->GetIEValue(base + 3);
    // Digest takes a missing algorithm parameter as MD5, so the check gets an explicit name rather
    // than an empty string.
    c.algorithm = m->HasIEValue(base + 4, 0) ? m->GetIEValue(base + 4) : "MD5";
    c.opaque = m->GetIEValue(base + 5);
    c.type = m->GetIEValue(base + 6);
    c.response = m->GetIEValue(base + 8);
    c.cnonce = m->GetIEValue(base + 10);
    // Without a count the credentials are treated as the first use of their nonce.
    c.nc = m->HasIEValue(base + 11, 0) ? m->GetIEValue(base + 11) : "00000001";
    c.qop = m->GetIEValue(base + 12);
    return c;
}

// Both callers log only complete credentials, after the Complete() test.
void LogCredentials(const ZVSIPDigestCredentials& c)
{
    CZVLogInterface::Log(4,
                         "type:%s, username:%s, realm:%s, nonce:%s, uri:%s, algorithm:%s, opaque:%s, response:%s, "
                         "cnonce:%s, nc:%s, qop:%s",
                         c.type.c_str(), c.user.c_str(), c.realm.c_str(), c.nonce.c_str(), c.uri.c_str(),
                         c.algorithm.c_str(), c.opaque.c_str(), c.response.c_str(), c.cnonce.c_str(), c.nc.c_str(),
                         c.qop.c_str());
}

// The authentication mode of a user of the site: its status, -1 when the site does not hold it.
int ModeOf(CZVSIPProxySite* site, const char* user)
{
    CZVSIPProxyUser copy;
    // The -1 matches neither mode 1 nor mode 2, so an unknown user without complete credentials is
    // challenged with 407 and is not let through as mode 2 is.
    return site->FindProxyUser(user, &copy) ? copy.status : -1;
}

// A challenge by mode (401 for mode 1, else 407), or after credentials by their header.
void Challenge(CZVSIPGroup* group, CZVSIPProxySite* site, sip_msg* m, uint32_t id, const char* realm, int status,
               bool stale, const char* source)
{
    site->SendChallenge(group, m, id, status, realm, stale, source);
}

}  // namespace

// The mode is looked up for the user in To, not for the one in the credentials. Without complete
// credentials only mode 2 goes on to Verify_Register; the other modes are challenged at once.
// After that the verdict alone picks the answer.
void ZVRegistrarRegister(CZVSIPGroup* group, CZVSIPProxySite* site, sip_msg* m, uint32_t id, const char* domain,
                         const char* source, int sourcePort)
{
    const ZVSIPDigestCredentials c = ReadCredentials(m);
    char to[512];
    ZVStrCopyN(to, sizeof(to), m->GetIEValue(ZV_IE_SIP_TO));
    char *toUser = nullptr, *host = nullptr, *port = nullptr;
    sip_ParseURI(to, &toUser, &host, &port);
    // A To that yields no user is looked up as an empty name, so the lookup never gets a null
    // pointer.
    const int mode = ModeOf(site, toUser ? toUser : "");
    int expiry = 0;
    ZVSIPVerdict verdict;
    if (!c.Complete()) {
        if (mode != 2) {
            Challenge(group, site, m, id, domain, mode == 1 ? 401 : 407, false, source);
            return;
        }
        verdict = site->Verify_Register(c, m, source, sourcePort, 2, &expiry, domain);
    } else {
        LogCredentials(c);
        // The mode can be -1 here: a user the site does not hold still goes to Verify_Register
        // when the credentials are complete, and the verdict decides.
        verdict = site->Verify_Register(c, m, source, sourcePort, mode, &expiry, domain);
    }
    switch (verdict) {
    case ZV_VERDICT_ACCEPTED:
        if (!group->SIP_SendRegisterOK(m, id, expiry, 0, source))
            group->SIP_SendResponse(m, id, "200", "OK");
        break;
    case ZV_VERDICT_FORBIDDEN:
        // Both names are logged because the To user and the credentials' user are read separately
        // and can differ.
        CZVLogInterface::Log(2, "REGISTER of %s with the credentials of %s refused", toUser ? toUser : "",
                             c.user.c_str());
        group->SIP_SendResponse(m, id, "403", "Forbidden");
        break;
    case ZV_VERDICT_BAD:
        group->SIP_SendResponse(m, id, "400", "Bad Request");
        break;
    default:
        // Incomplete credentials get this far only in mode 2, so their challenge is a 407.
        // Complete ones are challenged in the kind of header they used: proxy set gives 407, clear
        // gives 401. The stale flag is set only for the stale verdict, which tells the client to
        // retry with the new nonce without asking for the password again.
        Challenge(group, site, m, id, domain, c.Complete() ? (c.proxy ? 407 : 401) : (mode == 1 ? 401 : 407),
                  verdict == ZV_VERDICT_STALE, source);
        break;
    }
}

// The digest check, the subscription list and the answer follow in this order, and each failure
// ends the request with its own answer. Unlike REGISTER, a verdict other than accepted leads to a
// challenge here, never to a 403 or 400.
void ZVRegistrarSubscribe(CZVSIPGroup* group, CZVSIPProxySite* site, sip_msg* m, uint32_t id,
                          const char* watchedUser, const char* domain, const char* toTag, int expiry,
                          const char* source, int sourcePort)
{
    const ZVSIPDigestCredentials c = ReadCredentials(m);
    std::string watcher = c.user;
    // Without a user name in the credentials the watcher is the From user. If From cannot be
    // parsed either, the name stays empty and the mode lookup decides.
    if (watcher.empty()) {
        char from[512];
        ZVStrCopyN(from, sizeof(from), m->GetIEValue(ZV_IE_SIP_FROM));
        char *user = nullptr, *host = nullptr, *port = nullptr;
        if (sip_ParseURI(from, &user, &host, &port) == 1 && user)
            watcher = user;
    }
    const int mode = ModeOf(site, watcher.c_str());
    if (!c.Complete()) {
        // Mode 2 goes on without a digest check, and the watcher's name is then whatever the
        // request gave.
        if (mode != 2) {
            Challenge(group, site, m, id, domain, mode == 1 ? 401 : 407, false, source);
            return;
        }
    } else {
        LogCredentials(c);
        const ZVSIPVerdict verdict = site->VerifyDigest(c, m, domain);
        if (verdict != ZV_VERDICT_ACCEPTED) {
            Challenge(group, site, m, id, domain, c.proxy ? 407 : 401, verdict == ZV_VERDICT_STALE, source);
            return;
        }
    }
    CZVSIPProxyUser watched;
    // The watcher is listed before the 200 goes out, so a failure can still be answered with 503.
    // A watched user the site does not hold skips the list, and the request is still answered 200.
    if (site->FindProxyUser(watchedUser, &watched) &&
        !site->AddProxyUserSubscribedList(watchedUser, watcher.c_str(), m->GetIEValue(ZV_IE_SIP_CALLID),
                                          m->GetIEValue(ZV_IE_SIP_FROM_TAG), toTag, expiry)) {
        group->SIP_SendResponse(m, id, "503", "Service Unavailable");
        return;
    }
    // The same toTag goes into the list and into the answer, so the stored subscription and the
    // watcher's dialog carry one tag.
    group->SIP_Send200OK(m, id, 0, toTag, expiry);
    const ZVSIPRecvHooks* hooks = ZVSIPGetRecvHooks();
    if (hooks && hooks->subscribe)
        hooks->subscribe(0, m->GetIEValue(ZV_IE_SIP_FROM), m->GetIEValue(ZV_IE_SIP_TO),
                         m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), m->GetIEValue(ZV_IE_SIP_VIA_ADDRESS),
                         m->GetIEValue(ZV_IE_SIP_CALLID), source, sourcePort);
}

}  // namespace ZVSIPAPI
