// The server's proxy sites: made from the configuration, found by domain, passed the responses to
// their keep-alive requests, and reached by the environment by index. The site list is guarded by
// the server mutex.
#include <cstdio>

#include "ZVConfig.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

// Rebuilds the whole list from the configuration and returns its new size. A negative or missing
// count gives no sites. Pointers to sites taken before the call are dangling after it.
int CZVSIPServer::LoadProxySites()
{
    // Without this a second load would append to the old sites, and a site's place in m_sites
    // would no longer match the index it was constructed with.
    DestroyProxySites();
    ZVAPI::CMutexLock lock(GetServerMutex());
    const int count = CZVCfgInterface::GetInt("zvsrv.sip.proxy.sites.num", 0);
    // The keys count from 1 and the indexes from 0: with a count of 2, the keys of site1 and site2
    // fill indexes 0 and 1. A count of 300 stops at 256 sites.
    for (int i = 1; i <= count && i <= 256; i++) {
        auto* site = new CZVSIPProxySite(this, i - 1);
        char key[96];
        // Builds its key in the same buffer as the domain lookup, so each key is used up before
        // the next one is written. An absent flag reads as 0.
        auto flag = [&](const char* name) {
            snprintf(key, sizeof(key), "zvsrv.sip.proxy.site%d.%s", i, name);
            return CZVCfgInterface::GetInt(key, 0);
        };
        snprintf(key, sizeof(key), "zvsrv.sip.proxy.site%d.domain", i);
        site->SetDomains(CZVCfgInterface::GetString(key, ""));
        site->m_registerQop = flag("register.qop");
        site->m_registerOpaque = flag("register.opaque");
        site->m_recordRoute = flag("recordroute");
        site->m_udpRelay = flag("udp.relay");
        site->m_mapRegSource = flag("map.reg.source");
        site->m_checkUserStatus = flag("check.user.status");
        m_sites.push_back(site);
    }
    return (int)m_sites.size();
}

// Deletes under the server mutex, so a pass over the sites that holds it never sees one vanish.
int CZVSIPServer::DestroyProxySites()
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (CZVSIPProxySite* site : m_sites)
        delete site;
    m_sites.clear();
    return 0;
}

int CZVSIPServer::GetProxySiteCount()
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    return (int)m_sites.size();
}

// The lock covers only the lookup. To use the site, a caller has to hold the server mutex around
// both steps, as the Proxy... methods below do; they take it twice in one thread, so it must be
// recursive.
CZVSIPProxySite* CZVSIPServer::GetProxySite(int index)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    return index >= 0 && index < (int)m_sites.size() ? m_sites[(size_t)index] : nullptr;
}

// The first domain is tried on every site before the second is looked at. If site 0 serves only b
// and site 1 only a, asking for a and b gives site 1.
CZVSIPProxySite* CZVSIPServer::FindProxySite(const char* domain, const char* otherDomain)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (CZVSIPProxySite* site : m_sites)
        if (site->ServesDomain(domain))
            return site;
    if (otherDomain && *otherDomain)
        for (CZVSIPProxySite* site : m_sites)
            if (site->ServesDomain(otherDomain))
                return site;
    return nullptr;
}

// Stops at the first site that claims the connection and returns 1; 0 tells the caller that the
// response belongs to no site.
int CZVSIPServer::ProcessProxySites(uint32_t connId)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    const int64_t now = Now();
    for (CZVSIPProxySite* site : m_sites)
        if (site->OnKeepAliveAnswered(connId, now))
            return 1;
    return 0;
}

CZVSIPProxySession* CZVSIPServer::FindProxySession(uint32_t connId)
{
    // Zero stands for no connection here and is answered without taking the mutex.
    if (connId == 0)
        return nullptr;
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (CZVSIPProxySite* site : m_sites)
        if (CZVSIPProxySession* session = site->FindProxySession(connId))
            return session;
    return nullptr;
}

void CZVSIPServer::ProxySessionsPass(int64_t now)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (CZVSIPProxySite* site : m_sites)
        site->ProcessProxySessions(now, m_group);
}

void CZVSIPServer::ProxyUsersPass(int64_t now)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (CZVSIPProxySite* site : m_sites)
        site->ProcessUsers(now);
}

// Holds the mutex from the lookup to the end of the update, so a reload cannot delete the site in
// between. An unknown index and a refusal by the site both give 0.
int CZVSIPServer::ProxySetUser(int index, const char* user, const char* password, int64_t regTime, int expiry,
                               const char* contact, const char* mappedContact, const char* userAgent, int natType,
                               const char* sourceAddress, int sourcePort)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    return site && site->SetProxyUser(user, password, regTime, expiry, contact, mappedContact, userAgent, natType,
                                      sourceAddress, sourcePort)
               ? 1
               : 0;
}

int CZVSIPServer::ProxySetUserStatus(int index, const char* user, int status)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    return site && site->SetProxyUserStatus(user, status) ? 1 : 0;
}

int CZVSIPServer::ProxySetMessageSummary(int index, const char* user, int waiting, const char* account,
                                         int newCount, int oldCount, int urgentNew, int urgentOld)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    return site && site->SetMessageSummary(user, waiting, account, newCount, oldCount, urgentNew, urgentOld) ? 1 : 0;
}

// Passes on the site's own result; an unknown index gives 0.
int CZVSIPServer::ProxyNotifyWatchers(int index, const char* user, const char* direction, const char* state)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    return site ? site->NotifyWatchers(user, direction, state) : 0;
}

// Returns 1 whenever the site exists, even if it had no users to clear.
int CZVSIPServer::ProxyClearUsers(int index)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    CZVSIPProxySite* site = GetProxySite(index);
    if (!site)
        return 0;
    site->ClearProxyUsers();
    return 1;
}

}  // namespace ZVSIPAPI
