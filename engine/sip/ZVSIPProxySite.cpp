// The site's user table, its Digest challenges and checks and the REGISTER it takes.
#include "ZVSIPProxySite.h"

#include <atomic>

namespace ZVSIPAPI {

namespace {
std::atomic<const ZVSIPProxyHooks*> g_proxyHooks{nullptr};
}  // namespace

void ZVSIPSetProxyHooks(const ZVSIPProxyHooks* hooks) { g_proxyHooks.store(hooks); }
const ZVSIPProxyHooks* ZVSIPGetProxyHooks() { return g_proxyHooks.load(); }

CZVSIPProxyUser::~CZVSIPProxyUser()
{
    for (CZVSIPProxyWatcher* w : watchers)
        delete w;
}

bool ZVSIPDigestCredentials::Complete() const
{
    return !user.empty() && !realm.empty() && !nonce.empty() && !uri.empty() && !response.empty();
}

CZVSIPProxySite::CZVSIPProxySite(CZVSIPServer* server, int index) : m_server(server), m_index(index) {}

CZVSIPProxySite::~CZVSIPProxySite()
{
    DestroySessions();
    for (CZVSIPProxyUser* u : m_users)
        delete u;
}

std::string CZVSIPProxySite::GetUserPassword(const char*) { return std::string(); }
void CZVSIPProxySite::OnProxyUserRegistered(const char*, int64_t, int, const char*, const char*, const char*, int,
                                            const char*, const char*, const char*, int)
{
}
void CZVSIPProxySite::SetDomains(const char*) {}
bool CZVSIPProxySite::ServesDomain(const char*) const { return false; }
bool CZVSIPProxySite::FindProxyUser(const char*, CZVSIPProxyUser*) { return false; }
int CZVSIPProxySite::GetToUserContactInfo(const char*, char*, size_t, CZVSIPProxyUser*) { return 0; }
bool CZVSIPProxySite::SetProxyUser(const char*, const char*, int64_t, int, const char*, const char*, const char*, int,
                                   const char*, int)
{
    return false;
}
bool CZVSIPProxySite::SetProxyUserStatus(const char*, int) { return false; }
bool CZVSIPProxySite::SetMessageSummary(const char*, int, const char*, int, int, int, int) { return false; }
void CZVSIPProxySite::ClearProxyUsers() {}
size_t CZVSIPProxySite::GetUserCount() { return 0; }
size_t CZVSIPProxySite::GetWatcherCount(const char*) { return 0; }
std::string CZVSIPProxySite::MakeNonce(int64_t) { return std::string(); }
bool CZVSIPProxySite::NonceFresh(const char*, int64_t) { return false; }
bool CZVSIPProxySite::SendChallenge(CZVSIPGroup*, sip_msg*, uint32_t, int, const char*, bool) { return false; }
ZVSIPVerdict CZVSIPProxySite::VerifyDigest(const ZVSIPDigestCredentials&, sip_msg*) { return ZV_VERDICT_CHALLENGE; }
ZVSIPVerdict CZVSIPProxySite::Verify_Register(const ZVSIPDigestCredentials&, sip_msg*, const char*, int, int, int*)
{
    return ZV_VERDICT_CHALLENGE;
}
bool CZVSIPProxySite::AddProxyUserSubscribedList(const char*, const char*, const char*, const char*, const char*, int)
{
    return false;
}
int CZVSIPProxySite::NotifyWatchers(const char*, const char*, const char*) { return 0; }
void CZVSIPProxySite::ProcessUsers(int64_t) {}
bool CZVSIPProxySite::OnKeepAliveAnswered(uint32_t, int64_t) { return false; }
std::string CZVSIPProxySite::DialogInfoBody(const char*, const char*, const char*, const char*) { return std::string(); }

}  // namespace ZVSIPAPI
