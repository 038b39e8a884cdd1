#include "ZVSIPAccount.h"

#include <cstring>

#include "ZVSIPMessage.h"

namespace ZVSIPAPI {

int ZVRegRefreshAfter(int expiry)
{
    if (expiry <= 1)
        return 1;
    int half = expiry / 2;
    int early = expiry - 32;
    int after = early > 0 && early < half ? early : half;
    return after < 1 ? 1 : after;
}

int ZVRegRetryDelay(int retryInterval, int failures)
{
    const int base = retryInterval > 0 ? retryInterval : 10;
    const int cap = base > 600 ? base : 600;
    int delay = base;
    for (int i = 1; i < failures && delay < cap; i++)
        delay *= 2;
    return delay > cap ? cap : delay;
}

zv_sip_subscription::~zv_sip_subscription() { delete stored; }

zv_sip_user_reg_profile::zv_sip_user_reg_profile(int64_t now) : lastTime(now), keepAliveTime(now) {}

zv_sip_user_reg_profile::~zv_sip_user_reg_profile()
{
    delete stored;
    ClearSubscriptions();
}

void zv_sip_user_reg_profile::ClearSubscriptions()
{
    while (subscriptions.GetCount() > 0)
        delete static_cast<zv_sip_subscription*>(subscriptions.RemoveAt(subscriptions.GetCount() - 1));
}

void zv_sip_user_reg_profile::Reset(int64_t now)
{
    key = 0;
    state = ZV_REG_IDLE;
    lastTime = now;
    keepAliveTime = now;
    displayName[0] = userName[0] = domain[0] = proxy[0] = authName[0] = password[0] = '\0';
    expiry = configuredExpiry = 3600;
    registerFlag = 1;
    maxCalls = 0;
    cseq = 0;
    subscribeFlag = 0;
    retryInterval = 10;
    enabled = 1;
    failures = 0;
    lastNonce[0] = '\0';
    staleAnswered = false;
}

bool zv_sip_user_reg_profile::IsEmpty() const { return !userName[0] && !domain[0] && !proxy[0] && !authName[0]; }

void zv_sip_user_reg_profile::CopyAccount(const zv_sip_user_reg_profile& o)
{
    memcpy(displayName, o.displayName, sizeof(displayName));
    memcpy(userName, o.userName, sizeof(userName));
    memcpy(domain, o.domain, sizeof(domain));
    memcpy(proxy, o.proxy, sizeof(proxy));
    memcpy(authName, o.authName, sizeof(authName));
    memcpy(password, o.password, sizeof(password));
    spare = o.spare;
    cseq = o.cseq;
}

}  // namespace ZVSIPAPI
