// Registration accounts of the SIP server: one identity that registers at its registrar, keeps
// the registration fresh, may hold presence or dialog subscriptions, and the pending page-mode
// MESSAGE records. The server runs their timing once a second under its mutex.
#pragma once
#include <cstdint>

#include "ZVPtArray.h"

class sip_msg;

namespace ZVSIPAPI {

// Shared by accounts and subscriptions: 0 idle, 1 request sent without credentials, 2 request
// sent with credentials, 3 registered (subscribed).
enum : int {
    ZV_REG_IDLE = 0,
    ZV_REG_SENT = 1,
    ZV_REG_SENT_AUTH = 2,
    ZV_REG_DONE = 3,
};

constexpr int ZV_ACCOUNT_TEXT = 512;
constexpr int ZV_ACCOUNT_USERID = 80;

// Seconds after the grant at which a registration (or subscription) of `expiry` seconds is
// renewed: half of it, or 32 s before it lapses when that is sooner; always at least 1 s and
// before the lapse.
int ZVRegRefreshAfter(int expiry);
// Seconds to wait before retrying after `failures` failed attempts in a row: the retry interval,
// doubled for every further failure, at most ten minutes (or the interval when that is longer).
int ZVRegRetryDelay(int retryInterval, int failures);

class zv_sip_subscription {
public:
    zv_sip_subscription() = default;
    ~zv_sip_subscription();
    zv_sip_subscription(const zv_sip_subscription&) = delete;
    zv_sip_subscription& operator=(const zv_sip_subscription&) = delete;

    char address[ZV_ACCOUNT_TEXT] = "";
    int expiry = 600;
    int acceptKind = 0;  // 1 dialog, else presence
    int state = ZV_REG_IDLE;
    int64_t lastTime = 0;
    int64_t grantedExpiry = 0;
    sip_msg* stored = nullptr;
    uint32_t key = 0;
    int failures = 0;
    char lastNonce[256] = "";
    bool staleAnswered = false;
};

class zv_sip_user_reg_profile {
public:
    explicit zv_sip_user_reg_profile(int64_t now = 0);
    virtual ~zv_sip_user_reg_profile();
    zv_sip_user_reg_profile(const zv_sip_user_reg_profile&) = delete;
    zv_sip_user_reg_profile& operator=(const zv_sip_user_reg_profile&) = delete;

    void Reset(int64_t now);
    bool IsEmpty() const;
    void CopyAccount(const zv_sip_user_reg_profile& other);
    // Drops every subscription.
    void ClearSubscriptions();
    zv_sip_subscription* GetSubscription(int i) const
    {
        return static_cast<zv_sip_subscription*>(subscriptions.ItemAt(i));
    }
    int GetSubscriptionCount() const { return subscriptions.GetCount(); }

    uint32_t key = 0;
    int state = ZV_REG_IDLE;
    int64_t lastTime = 0;
    char displayName[ZV_ACCOUNT_TEXT] = "";
    char userName[ZV_ACCOUNT_TEXT] = "";
    char domain[ZV_ACCOUNT_TEXT] = "";
    char proxy[ZV_ACCOUNT_TEXT] = "";
    char authName[ZV_ACCOUNT_TEXT] = "";
    char password[ZV_ACCOUNT_TEXT] = "";
    char userId[ZV_ACCOUNT_USERID] = "";
    int expiry = 3600;            // sent in Expires, then what the registrar granted; 0 unregisters
    int configuredExpiry = 3600;
    sip_msg* stored = nullptr;    // the last REGISTER sent
    int spare = 0;
    int64_t keepAliveTime = 0;
    int registerFlag = 1;
    int maxCalls = 0;
    int cseq = 0;
    int subscribeFlag = 0;
    CPtArray subscriptions{4, false};  // zv_sip_subscription*, owned
    int retryInterval = 10;
    int enabled = 1;

    // Failed attempts in a row (the back-off grows with them), the nonce our last credentials
    // answered, and whether a stale challenge was answered already in this attempt.
    int failures = 0;
    char lastNonce[256] = "";
    bool staleAnswered = false;
};

struct zv_sip_pending_message {
    int id = 0;
    int attempt = 1;
    sip_msg* stored = nullptr;
    uint32_t key = 0;
    zv_sip_user_reg_profile* account = nullptr;
    int cseq = 0;
    int64_t sentTime = 0;
};

}  // namespace ZVSIPAPI
