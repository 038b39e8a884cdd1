/*
 * Turns a routing answer into overrides for a call, and edits the Route, Record-Route and
 * Request-URI of a request on its way through the proxy. Order matters: our own Route comes off
 * first, because ZVProxyApplyRoute takes whatever Route then leads as the next hop. List edits
 * copy the values out, empty the header and add them again from index 0. The loop mark describes
 * the request as received, so it is taken before the Request-URI changes.
 */
#include "ZVSIPProxyRoute.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "ZVSIPDestination.h"
#include "ZVSIPAddress.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPIdent.h"
#include "ZVSIPMessage.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// A routing answer is at most a few addresses and credentials; more items than this is no
// answer of a sane environment.
constexpr int kMaxItems = 32;

// Copies length characters and adds the terminator, or refuses and leaves the field as it was.
// Equal length is refused too: user has 128 bytes, so 127 characters fit and 128 do not.
bool Store(char* field, size_t size, const char* text, size_t length, const char* name)
{
    if (length >= size) {
        CZVLogInterface::Log(1, "Proxy routing answer refused: the %s item has %d characters (at most %d)", name,
                             (int)length, (int)size - 1);
        return false;
    }
    memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

// The value of an item "Name<value>": from after the '<' up to the first '>' (or the end).
bool StoreInner(char* field, size_t size, const std::string& item, size_t lt, const char* name)
{
    size_t start = lt + 1;
    size_t end = item.find('>', start);
    if (end == std::string::npos)
        end = item.size();
    return Store(field, size, item.data() + start, end - start, name);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// The SIP URI inside a Route or Contact value: the text from "sip:" (or "sips:") up to '>' or
// the end, without the angle brackets.
std::string RouteURI(const char* route)
{
    std::string s = route ? route : "";
    size_t lt = s.find('<');
    if (lt != std::string::npos) {
        size_t gt = s.find('>', lt);
        return s.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    }
    // Without brackets the rest of the value is the URI, parameters included. "sips:" needs its
    // own search because it does not contain "sip:".
    size_t p = s.find("sip:");
    if (p == std::string::npos)
        p = s.find("sips:");
    if (p == std::string::npos)
        return "";
    return s.substr(p);
}

// The parameters of a Route's URI: what follows its host part, up to '>'.
bool HasLooseRouteParameter(const char* route)
{
    std::string uri = RouteURI(route);
    size_t semi = uri.find(';');
    while (semi != std::string::npos) {
        size_t next = uri.find(';', semi + 1);
        std::string piece = uri.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        size_t blank = piece.find_first_not_of(' ');
        if (blank != std::string::npos && piece.compare(blank, 2, "lr") == 0 &&
            (piece.size() == blank + 2 || piece[blank + 2] == '=' || piece[blank + 2] == ' '))
            return true;
        semi = next;
    }
    return false;
}

int RouteCount(const sip_msg* m)
{
    int n = 0;
    while (n < ZV_SIP_IE_MAX_VALUES && m->HasIEValue(ZV_IE_SIP_ROUTE, n))
        n++;
    return n;
}

void RemoveFirstRoute(sip_msg* m)
{
    // Copied first, because the truncation removes the values from the message. Routes A, B, C
    // leave B and C here, added again at 0 and 1; a single Route leaves the header empty.
    std::string values[ZV_SIP_IE_MAX_VALUES];
    const int n = RouteCount(m);
    for (int i = 1; i < n; i++)
        values[i - 1] = m->GetIEValue(ZV_IE_SIP_ROUTE, i);
    m->TruncateIE(ZV_IE_SIP_ROUTE, 0);
    for (int i = 0; i + 1 < n; i++)
        m->AddIE(ZV_IE_SIP_ROUTE, i, values[i].c_str());
}

}  // namespace

// A null or empty answer is accepted and overrides nothing. When an item is refused, those before
// it are already stored, so the fields count only after true. A name given twice keeps its last
// value.
bool CZVSIPProxyRoute::ParseItems(const char* answer)
{
    if (!answer)
        return true;
    const char* p = answer;
    int items = 0;
    while (*p) {
        const char* bar = strchr(p, '|');
        const size_t length = bar ? (size_t)(bar - p) : strlen(p);
        std::string item(p, length);
        // p moves on before the item is judged, so a blank one can be skipped without stalling the
        // loop.
        p += length + (bar ? 1 : 0);
        if (item.find_first_not_of(' ') == std::string::npos)
            continue;
        if (++items > kMaxItems) {
            CZVLogInterface::Log(1, "Proxy routing answer refused: more than %d items", kMaxItems);
            return false;
        }
        const size_t lt = item.find('<');
        bool ok = true;
        // The named items first: a password or address that happens to hold "To<" is still one.
        if (StartsWith(item, "User<")) {
            ok = StoreInner(user, sizeof user, item, lt, "User");
        } else if (StartsWith(item, "Password<")) {
            ok = StoreInner(password, sizeof password, item, lt, "Password");
        } else if (StartsWith(item, "RequestURI<")) {
            ok = StoreInner(requestUri, sizeof requestUri, item, lt, "RequestURI");
        } else if (StartsWith(item, "DestIP<")) {
            ok = StoreInner(destAddress, sizeof destAddress, item, lt, "DestIP");
        } else if (StartsWith(item, "DestPort<")) {
            char text[16];
            ok = StoreInner(text, sizeof text, item, lt, "DestPort");
            char* end = nullptr;
            const long port = ok ? strtol(text, &end, 10) : 0;
            // The whole text has to be a number from 1 to 65535: "5060" passes, "5060x" and
            // "70000" refuse the answer. ok is tested first because end is still null when the
            // text did not fit.
            if (ok && (end == text || *end != '\0' || port <= 0 || port > 65535)) {
                CZVLogInterface::Log(1, "Proxy routing answer refused: DestPort '%s' is no port", text);
                ok = false;
            }
            destPort = ok ? (int)port : 0;
        } else if (item == "NewSession") {
            newSession = 1;
        } else if (item.find("To<") != std::string::npos) {
            ok = Store(to, sizeof to, item.data() + lt, item.size() - lt, "To");
        } else if (item.find("From<") != std::string::npos) {
            ok = Store(from, sizeof from, item.data() + lt, item.size() - lt, "From");
        } else {
            // An item without a known name is the target as a whole. It shares the field with
            // "To<", so the later of the two wins.
            ok = Store(to, sizeof to, item.data(), item.size(), "target");
        }
        if (!ok)
            return false;
    }
    return true;
}

// Address and port come from the same source, so a configured address is never paired with the
// public port. The result is empty when neither address is set.
const char* ZVProxyOwnAddress(const ZVProxyRouteSettings& settings, int* port)
{
    if (settings.localAddress && *settings.localAddress) {
        *port = settings.localPort;
        return settings.localAddress;
    }
    *port = settings.publicPort;
    return settings.publicAddress ? settings.publicAddress : "";
}

bool ZVProxyRouteIsOurs(const char* route, const ZVProxyRouteSettings& settings)
{
    std::string host;
    uint16_t port = 0;
    if (sip_SplitTarget(RouteURI(route).c_str(), &host, &port) != 0)
        return false;
    const char* local = settings.localAddress ? settings.localAddress : "";
    const char* pub = settings.publicAddress ? settings.publicAddress : "";
    if (*local && host == local && port == settings.localPort)
        return true;
    if (*pub && host == pub && port == settings.publicPort)
        return true;
    // Other addresses of this machine count only with the local port. With localPort 5060 and
    // publicPort 5080, one of them at 5080 is not ours unless it is the public address, matched
    // above.
    return port == settings.localPort && ZVIsLocalAddress(host.c_str());
}

namespace {

bool OneContactIsOurs(const std::string& contact, const ZVProxyRouteSettings& settings);

}  // namespace

bool ZVProxyContactIsOurs(const char* contact, const ZVProxyRouteSettings& settings)
{
    // A Contact value may list several addresses: each is looked at.
    const std::string text = contact ? contact : "";
    // A comma inside quotes or brackets belongs to the address, as in the display name "Smith,
    // Bob", and does not split the list.
    bool quoted = false, bracketed = false;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        // A comma is supplied after the last character, so the last address goes through the same
        // branch as the others.
        const char c = i < text.size() ? text[i] : ',';
        if (c == '"' && !bracketed)
            quoted = !quoted;
        else if (c == '<' && !quoted)
            bracketed = true;
        else if (c == '>' && !quoted)
            bracketed = false;
        else if (c == ',' && !quoted && !bracketed) {
            if (OneContactIsOurs(text.substr(start, i - start), settings))
                return true;
            start = i + 1;
        }
    }
    return false;
}

namespace {

// Tries the address as it stands, then by name. The checks in between save a lookup: resolving
// cannot make a foreign port ours, nor change a numeric address that has already failed.
bool OneContactIsOurs(const std::string& contact, const ZVProxyRouteSettings& settings)
{
    const std::string uri = sip_ContactURI(contact.c_str());
    if (uri.empty())
        return false;
    if (ZVProxyRouteIsOurs(("<" + uri + ">").c_str(), settings))
        return true;
    std::string host;
    uint16_t port = 0;
    if (sip_SplitTarget(uri.c_str(), &host, &port) != 0)
        return false;
    if (port != settings.localPort && port != settings.publicPort)
        return false;
    if (ZVParseIPv4(host.c_str(), nullptr))
        return false;
    // A name of ours: the address it stands for, with the port it came with.
    const uint32_t address = sip_ResolveHost(host.c_str());
    if (!address)
        return false;
    const std::string resolved = std::string("<sip:") + ZVInetNtoa(address) + ":" + std::to_string(port) + ">";
    return ZVProxyRouteIsOurs(resolved.c_str(), settings);
}

}  // namespace

// Takes one Route at most; those behind it are for the hops after us.
int ZVProxyProcessRoute(sip_msg* request, const ZVProxyRouteSettings& settings)
{
    if (!request || !request->HasIEValue(ZV_IE_SIP_ROUTE, 0))
        return 0;
    if (!ZVProxyRouteIsOurs(request->GetIEValue(ZV_IE_SIP_ROUTE, 0), settings))
        return 0;
    RemoveFirstRoute(request);
    return 1;
}

int ZVProxyDropForeignRoutes(sip_msg* request, uint32_t connId)
{
    if (!request)
        return 0;
    const int n = RouteCount(request);
    for (int i = 0; i < n; i++)
        CZVLogInterface::Log(2, "Proxy: Route '%s' of the new request of connection %u dropped",
                             request->GetIEValue(ZV_IE_SIP_ROUTE, i), connId);
    if (n > 0)
        request->TruncateIE(ZV_IE_SIP_ROUTE, 0);
    return n;
}

int ZVProxyAddRecordRouteTo(sip_msg* request, const char* host, const ZVProxyRouteSettings& settings)
{
    if (!request || !settings.recordRoute)
        return 0;
    int port = 0;
    const char* address = ZVProxyOwnAddress(settings, &port);
    if (const char* near = host ? ZVFindLocalAddressFor(host) : nullptr) {
        address = near;
        port = settings.localPort;
    }
    char text[128];
    snprintf(text, sizeof text, "<sip:%s:%d;lr>", address, port);
    std::string values[ZV_SIP_IE_MAX_VALUES];
    // The existing values move down one place and leave index 0 for ours, since the newest proxy
    // stands first in Record-Route. The copy stops one short so that the shifted list fits the
    // array.
    for (int i = 0; i + 1 < ZV_SIP_IE_MAX_VALUES; i++)
        values[i + 1] = request->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, i);
    values[0] = text;
    request->TruncateIE(ZV_IE_SIP_RECORD_ROUTE, 0);
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && !values[i].empty(); i++)
        request->AddIE(ZV_IE_SIP_RECORD_ROUTE, i, values[i].c_str());
    return 1;
}

// settings.recordRoute is not consulted, so that choice is the caller's. Record-Route takes a URI
// in brackets, the Via a bare "host:port".
int ZVProxyPushRecordRoute(CZVSIPGroup* group, sip_msg* message, const char* host,
                           const ZVProxyRouteSettings& settings)
{
    if (!group || !message)
        return 0;
    char text[128];
    if (const char* near = host ? ZVFindLocalAddressFor(host) : nullptr) {
        snprintf(text, sizeof text, "<sip:%s:%d;lr>", near, settings.localPort);
        return group->PushRecordRoute(message, text) == 0 ? 1 : 0;
    }
    int port = 0;
    const char* address = ZVProxyOwnAddress(settings, &port);
    snprintf(text, sizeof text, "%s:%d", address, port);
    return group->PushVia(message, text) == 0 ? 2 : 0;
}

// Overwrites the value at index 0 instead of pushing one, so the rest of the list keeps its
// places. Without a local address near host nothing changes; the configured address is no fallback
// here.
int ZVProxyAddRecordRoute(sip_msg* message, const char* host, const ZVProxyRouteSettings& settings)
{
    if (!message || !settings.recordRoute || !host)
        return 0;
    const char* near = ZVFindLocalAddressFor(host);
    if (!near)
        return 0;
    char text[128];
    snprintf(text, sizeof text, "<sip:%s:%d;lr>", near, settings.localPort);
    return message->PutIE(ZV_IE_SIP_RECORD_ROUTE, 0, text) == 0 ? 1 : 0;
}

// Request-URI U with Routes A, B and no "lr" on A becomes Request-URI A with Routes B, U, so the
// original target travels at the end of the list. With "lr" on A the request stays untouched.
int ZVProxyApplyRoute(sip_msg* request)
{
    if (!request || !request->HasIEValue(ZV_IE_SIP_ROUTE, 0))
        return 0;
    const char* first = request->GetIEValue(ZV_IE_SIP_ROUTE, 0);
    if (HasLooseRouteParameter(first))
        return 1;
    // Both refusals come before the first change, so a request answered with -1 is unmodified.
    const std::string next = ZVProxyStrictRouteURI(first);
    if (next.empty()) {
        CZVLogInterface::Log(2, "Proxy: the strict Route '%s' names no SIP URI; not followed", first);
        return -1;
    }
    const int n = RouteCount(request);
    // U is added before the first Route goes, so a free place is needed even though the final
    // count is the same.
    if (n >= ZV_SIP_IE_MAX_VALUES) {
        CZVLogInterface::Log(1, "Proxy: no room for the Request-URI behind %d Routes", n);
        return -1;
    }
    const std::string uri = std::string("<") + request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI) + ">";
    request->AddIE(ZV_IE_SIP_ROUTE, n, uri.c_str());
    request->PutIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, next.c_str());
    RemoveFirstRoute(request);
    return 2;
}

std::string ZVProxyStrictRouteURI(const char* route)
{
    const std::string uri = RouteURI(route);
    if (strncasecmp(uri.c_str(), "sip:", 4) != 0 && strncasecmp(uri.c_str(), "sips:", 5) != 0)
        return "";
    // The URI goes into our request line: it must come back from our own parser as it went in,
    // and name a host.
    const std::string line = "OPTIONS " + uri + " SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    sip_msg back;
    ZVSIPEvent event;
    back.Parse(line.c_str(), &event);
    if (event.kind != ZV_EVENT_SIP_MESSAGE_REQUEST || uri != back.GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI))
        return "";
    // The host: after the scheme and any user part, before a port, parameter or header.
    const size_t start = uri.find(':') + 1;
    const size_t stop = uri.find_first_of(";?", start);
    const std::string hostport = uri.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    const size_t at = hostport.rfind('@');
    const std::string host = hostport.substr(at == std::string::npos ? 0 : at + 1);
    if (host.empty() || host[0] == ':')
        return "";
    return uri;
}

namespace {

// A secret of this process, so that nobody else can make our mark.
uint64_t LoopSecret()
{
    // Drawn on first use and then constant, since a mark made earlier has to match later. After a
    // restart older marks no longer match.
    static const uint64_t secret = ((uint64_t)sip_Random() << 32) ^ sip_Random();
    return secret;
}

void Mix(uint64_t* h, const char* text)
{
    for (const char* p = text; *p; p++) {
        *h ^= (unsigned char)*p;
        *h *= 1099511628211ull;
    }
    // A separator, so that moving text from one field to the next changes the mark.
    *h ^= 0xff;
    *h *= 1099511628211ull;
}

constexpr const char* kLoopMarker = "-zl";

// Making and checking a mark both go through here, so both see the same fields in the same order.
// Via is left out because it grows at each hop, and a returning request would then get another
// mark.
std::string LoopMark(const sip_msg* m)
{
    uint64_t h = 14695981039346656037ull ^ LoopSecret();
    for (uint32_t type : {ZV_IE_SIP_REQUEST_LINE_URI, ZV_IE_SIP_FROM, ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO,
                          ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD})
        Mix(&h, m->GetIEValue(type));
    char text[24];
    snprintf(text, sizeof(text), "%016llx", (unsigned long long)h);
    return std::string(kLoopMarker) + text;
}

}  // namespace

// The mark goes at the end, where ZVProxyLooped looks for it. Pass the request before its
// Request-URI is rewritten, or the mark will not match when it returns. Null gives a branch
// without a mark.
std::string ZVProxyBranchFor(const sip_msg* received)
{
    if (!received)
        return sip_MakeBranch();
    return sip_MakeBranch() + LoopMark(received);
}

bool ZVProxyLooped(const sip_msg* request)
{
    if (!request)
        return false;
    const int vias = request->CountIEValues(ZV_IE_SIP_VIA_ADDRESS);
    if (vias <= 0)
        return false;
    const std::string mark = LoopMark(request);
    // Our Via need not be on top, since the hops in between put theirs above it.
    for (int i = 0; i < vias && i < ZV_SIP_IE_MAX_VALUES; i++) {
        const char* branch = request->GetIEValue(ZV_IE_SIP_VIA_BRANCH, i);
        const size_t n = strlen(branch);
        // The length test keeps the offset inside the string: the mark has 19 characters, so in a
        // branch of 30 the comparison starts at 11.
        if (n > mark.size() && strcmp(branch + n - mark.size(), mark.c_str()) == 0)
            return true;
    }
    return false;
}

}  // namespace ZVSIPAPI
