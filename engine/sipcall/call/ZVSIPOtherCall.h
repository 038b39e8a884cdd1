// Another channel's call, for the calls of a transfer that act on each other.
#pragma once

#include "ZVChannel.h"
#include "ZVSIPAPICC.h"
#include "ZVServer.h"

// How long one call waits for another call's lock. Two calls may each hold their own lock and
// want the other's (a consultation call ending while its transfer completes): a bounded wait turns
// that into a call left alone, logged by the caller, instead of two threads stuck for good.
constexpr int kOtherLockMs = 200;

// The call control of another channel, locked for the time it is used; empty when the channel
// does not exist or its lock does not come in time.
class COtherCall {
public:
    explicit COtherCall(int channel)
    {
        CZVServer* server = channel >= 0 ? ZVGetServer() : nullptr;
        CZVChannel* ch = server ? server->GetChannelByIndex(channel) : nullptr;
        auto* cc = ch ? dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()) : nullptr;
        if (cc && cc->GetChannelMutex() && cc->GetChannelMutex()->Lock(kOtherLockMs))
            m_cc = cc;
    }
    ~COtherCall()
    {
        if (m_cc)
            m_cc->GetChannelMutex()->Unlock();
    }
    COtherCall(const COtherCall&) = delete;
    COtherCall& operator=(const COtherCall&) = delete;
    CZVSIPAPICC* operator->() const { return m_cc; }
    explicit operator bool() const { return m_cc != nullptr; }

private:
    CZVSIPAPICC* m_cc = nullptr;
};

