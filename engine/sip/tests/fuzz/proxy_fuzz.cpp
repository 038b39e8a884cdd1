// libFuzzer target of a proxy site: any bytes, read as a SIP request. A Digest challenge of the
// site is answered rightly for the request and must pass, answered for a realm the site never
// named and must not; the credentials the request carries are checked; and the request is routed
// by the site as a new call (loop mark, Route handling, the strict next hop, the forward to a
// user's contact). A strict next hop must give a request line that our parser reads back, and a
// request carrying the Via the site made for it must be seen as a loop. The group is never opened,
// so that nothing is sent, and the resolver knows no names, so that no DNS query leaves either.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ZVAddress.h"
#include "ZVDigest.h"
#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySite.h"
#include "ZVString.h"

namespace {

using ZVSIPAPI::CZVSIPProxySite;
using ZVSIPAPI::ZVSIPDigestCredentials;

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool KnowsNoNames(const char*, uint32_t*) { return false; }

constexpr const char* kRealm = "example.org";
constexpr const char* kPassword = "alice-secret";

struct Proxy {
    ZVSIPAPI::CZVSIPGroup group{1};
    CZVSIPProxySite site{nullptr, 0};
    uint32_t nonceCount = 0;
    Proxy()
    {
        ZVSetHostResolver(KnowsNoNames);
        ZVLogSetConsoleEcho(false);
        site.SetDomains("example.org;127.0.0.1");
        const int64_t now = (int64_t)time(nullptr);
        // Registered for longer than any run: calls to them go on to their contacts.
        site.SetProxyUser("alice", kPassword, now, 86400, "<sip:alice@192.0.2.7:5062>", "", "", -1, "192.0.2.7", 5062);
        site.SetProxyUser("bob", "bob-secret", now, 86400, "<sip:bob@127.0.0.1:5060>", "", "", -1, "127.0.0.1", 5060);
    }
};

Proxy& TheProxy()
{
    static Proxy proxy;
    return proxy;
}

// The credentials a request carries (Authorization first, then Proxy-Authorization).
ZVSIPDigestCredentials CredentialsOf(const sip_msg& m)
{
    ZVSIPDigestCredentials c;
    uint32_t base = ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    if (!m.HasIEValue(base, 0)) {
        base = ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME;
        c.proxy = true;
    }
    c.user = m.GetIEValue(base);
    c.realm = m.GetIEValue(base + 1);
    c.nonce = m.GetIEValue(base + 2);
    c.uri = m.GetIEValue(base + 3);
    c.algorithm = m.HasIEValue(base + 4, 0) ? m.GetIEValue(base + 4) : "MD5";
    c.opaque = m.GetIEValue(base + 5);
    c.type = m.GetIEValue(base + 6);
    c.response = m.GetIEValue(base + 8);
    c.cnonce = m.GetIEValue(base + 10);
    c.nc = m.HasIEValue(base + 11, 0) ? m.GetIEValue(base + 11) : "00000001";
    c.qop = m.GetIEValue(base + 12);
    return c;
}

// alice's answer to a challenge of ours for this request, its digest made for realm. False when
// the digest cannot be made of the request's texts.
bool Answer(Proxy& p, sip_msg& request, const char* realm, ZVSIPDigestCredentials* c)
{
    c->user = "alice";
    c->realm = realm;
    c->nonce = CZVSIPProxySite::MakeNonce((int64_t)time(nullptr));
    c->uri = request.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI);
    c->algorithm = "MD5";
    char nc[16];
    snprintf(nc, sizeof(nc), "%08x", ++p.nonceCount);
    c->nc = nc;
    char ha1[ZV_MD5_HEX_SIZE], response[ZV_MD5_HEX_SIZE];
    if (c->nonce.empty() ||
        !ZVDigestHA1("MD5", "alice", realm, kPassword, c->nonce.c_str(), "", ha1, sizeof(ha1)) ||
        !ZVDigestResponse(ha1, c->nonce.c_str(), "", "", "", request.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD),
                          c->uri.c_str(), "", response, sizeof(response)))
        return false;
    c->response = response;
    return true;
}

void CheckDigest(Proxy& p, sip_msg& request)
{
    ZVSIPDigestCredentials right, foreign;
    if (Answer(p, request, kRealm, &right))
        Require(p.site.VerifyDigest(right, &request, kRealm) == ZVSIPAPI::ZV_VERDICT_ACCEPTED);
    if (Answer(p, request, "evil.example", &foreign))
        Require(p.site.VerifyDigest(foreign, &request, kRealm) != ZVSIPAPI::ZV_VERDICT_ACCEPTED);
    const ZVSIPDigestCredentials carried = CredentialsOf(request);
    const ZVSIPAPI::ZVSIPVerdict verdict = p.site.VerifyDigest(carried, &request, kRealm);
    if (strcasecmp(carried.realm.c_str(), kRealm) != 0)
        Require(verdict != ZVSIPAPI::ZV_VERDICT_ACCEPTED);
}

// A strict next hop is a Request-URI our own parser reads back.
void CheckNextHop(const sip_msg& request)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@example.org");
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && request.HasIEValue(ZV_IE_SIP_ROUTE, i); i++)
        m.AddIE(ZV_IE_SIP_ROUTE, i, request.GetIEValue(ZV_IE_SIP_ROUTE, i));
    const int result = ZVSIPAPI::ZVProxyApplyRoute(&m);
    Require(result >= -1 && result <= 2);
    if (result != 2)
        return;
    const std::string uri = m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI);
    const std::string line = "INVITE " + uri + " SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    sip_msg back;
    ZVSIPEvent event;
    back.Parse(line.c_str(), &event);
    Require(event.kind == ZV_EVENT_SIP_MESSAGE_REQUEST);
    Require(uri == back.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
}

// The request with the Via the site puts on it when it forwards it: it has passed here.
void CheckLoopMark(const sip_msg& request)
{
    sip_msg m;
    if (m.Copy(request) != 0)
        return;
    const std::string branch = ZVSIPAPI::ZVProxyBranchFor(&m);
    ZVSIPAPI::CZVSIPGroup group(1);
    if (group.PushVia(&m, "127.0.0.1:5060") != 0 || m.PutIE(ZV_IE_SIP_VIA_BRANCH, 0, branch.c_str()) != 0)
        return;
    Require(ZVSIPAPI::ZVProxyLooped(&m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Proxy& p = TheProxy();
    const std::string text(reinterpret_cast<const char*>(data), size);
    sip_msg request;
    ZVSIPEvent event;
    request.Parse(text.c_str(), &event);
    if (event.kind != ZV_EVENT_SIP_MESSAGE_REQUEST)
        return 0;
    CheckDigest(p, request);
    CheckNextHop(request);
    CheckLoopMark(request);
    const ZVSIPAPI::ZVProxyRouteSettings settings = p.site.RouteSettings(&p.group);
    ZVSIPAPI::ZVProxyContactIsOurs(request.GetIEValue(ZV_IE_SIP_CONTACT), settings);
    // The new call as the site takes it: its credentials, then the routing (without an
    // environment the call is left to a channel, so the routing is asked for directly).
    sip_msg call;
    if (call.Copy(request) != 0)
        return 0;
    char uri[512];
    ZVStrCopyN(uri, sizeof(uri), call.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    char *user = nullptr, *host = nullptr, *port = nullptr;
    sip_ParseURI(uri, &user, &host, &port);
    int authenticated = 0;
    p.site.OnProxyNewCallSession(&p.group, 1, &call, call.GetIEValue(ZV_IE_SIP_FROM), 0, 0, 0, "192.0.2.1", 5060,
                                 host ? host : "", &authenticated);
    p.site.RouteRequest(&p.group, 1, &call, nullptr, "192.0.2.1", 5060, nullptr, authenticated);
    return 0;
}
