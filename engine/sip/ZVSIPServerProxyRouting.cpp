// What reaches the proxy sites from outside the SIP thread: the environment's late routing answer
// for a waiting call, a channel's offered call forwarded through a site, and the relay pool's
// ports for the SDP the sites rewrite.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPElements.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRoute.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// A channel that forwards its offered call holds its own mutex, and the server thread takes the
// server mutex before a channel's: the server mutex is only waited for this long from there.
constexpr int32_t kForwardLockMs = 1000;

// The host of a From, To or Request-URI text; false when it names none.
bool HostOf(const char* text, std::string* host)
{
    char copy[512];
    if (!text || strlen(text) >= sizeof(copy))
        return false;
    ZVStrCopyN(copy, sizeof(copy), text);
    char *user = nullptr, *h = nullptr, *port = nullptr;
    if (sip_ParseURI(copy, &user, &h, &port) != 1 || !h || !*h)
        return false;
    *host = h;
    return true;
}

}  // namespace

bool CZVSIPServer::GetRelayPorts(int index, uint16_t* first, uint16_t* second)
{
    ZVAPI::CMutexLock lock(m_relayMutex);
    if (index < 0 || index >= m_relayCount)
        return false;
    if (first)
        *first = m_relayPorts[(size_t)index * 2];
    if (second)
        *second = m_relayPorts[(size_t)index * 2 + 1];
    return true;
}

int CZVSIPServer::ProxySetNewCallSessionAddr(int index, uint32_t session, const char* text)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    if (!site) {
        CZVLogInterface::Log(1, "CZVSIPServer::ProxySetNewCallSessionAddr couldn't find proxy:session %d:%d", index,
                             (int)session);
        return 0;
    }
    return site->SetNewCallSessionAddr(session, text ? text : "") ? 1 : 0;
}

int CZVSIPServer::ParseNewSession(CZVSIPGroup* group, uint32_t connId, sip_msg* request, const char* text,
                                  const char* sourceAddress, int sourcePort, int authenticated)
{
    if (!group || !request || !text)
        return 0;
    ZVAPI::CMutex& mutex = GetServerMutex();
    if (!mutex.Lock(kForwardLockMs)) {
        CZVLogInterface::Log(1, "Proxy forwarding of connection %d given up: the SIP server is busy", (int)connId);
        return 0;
    }
    struct Unlock {
        ZVAPI::CMutex& m;
        ~Unlock() { m.Unlock(); }
    } unlock{mutex};

    const char* from = request->FindIEValue(ZV_IE_SIP_FROM);
    const char* to = request->FindIEValue(ZV_IE_SIP_TO);
    const char* uri = request->FindIEValue(ZV_IE_SIP_REQUEST_LINE_URI);
    if (!from || !*from || !to || !*to || !uri || !*uri)
        return 0;
    std::string toHost, uriHost;
    HostOf(to, &toHost);
    HostOf(uri, &uriHost);
    CZVSIPProxySite* site = FindProxySite(toHost.c_str(), uriHost.c_str());
    if (!site) {
        CZVLogInterface::Log(2, "Proxy forwarding of connection %d: no site serves %s or %s", (int)connId,
                             toHost.c_str(), uriHost.c_str());
        return 0;
    }
    if (!strchr(text, '|'))
        return site->RouteRequest(group, connId, request, text, sourceAddress, sourcePort, nullptr, authenticated);
    auto route = std::make_unique<CZVSIPProxyRoute>();
    if (!route->ParseItems(text))
        return 0;
    const std::string target = route->to;
    return site->RouteRequest(group, connId, request, target.empty() ? nullptr : target.c_str(), sourceAddress,
                              sourcePort, route.release(), authenticated);
}

}  // namespace ZVSIPAPI
