// The site's call operations: a new INVITE through the site and the report of a session.
#include "ZVSIPProxySite.h"

namespace ZVSIPAPI {

int CZVSIPProxySite::OnProxyCallSessionStatus(CZVSIPProxySession* session)
{
    (void)session;
    return 0;
}

int CZVSIPProxySite::OnProxyNewCallSession(CZVSIPGroup* group, uint32_t connId, sip_msg* request,
                                           const char* callerAddress, int n1, int n2, int n3,
                                           const char* sourceAddress, int sourcePort, const char* realm,
                                           int* authenticated)
{
    (void)group, (void)connId, (void)request, (void)callerAddress, (void)n1, (void)n2, (void)n3;
    (void)sourceAddress, (void)sourcePort, (void)realm;
    if (authenticated)
        *authenticated = 0;
    return -1;
}

void CZVSIPProxySite::DestroySessions() { m_sessions = nullptr; }

}  // namespace ZVSIPAPI
