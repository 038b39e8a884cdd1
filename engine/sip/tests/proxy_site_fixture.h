// A running server with one proxy site, and what the proxy tests ask of it: the site, the first
// session's state, and a call's INVITE from one hand-written agent.
#pragma once
#include <string>

#include "ZVMutex.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "proxy_dialog_side.h"
#include "sipserver_fixture.h"

namespace sipserver_test {

class ProxySiteFixture : public ServerFixture {
protected:
    uint16_t Port() { return server->GetSIPPort(); }
    // The state of the site's first session; 0 when it has none.
    int SessionState()
    {
        ZVAPI::CMutexLock lock(server->GetServerMutex());
        auto* m = site->GetSessionManager();
        return m && m->GetCount() > 0 ? m->At(0)->GetState() : 0;
    }
    bool WaitState(int state, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms) {
            if (SessionState() == state)
                return true;
            ZVSleep(5);
        }
        return false;
    }
    // caller's INVITE to uri with body as its SDP (none when empty).
    static std::string InviteFrom(const Side& caller, const std::string& uri,
                                  const std::string& callId, const std::string& body, int maxForwards = 70)
    {
        std::string t = "INVITE " + uri + " SIP/2.0\r\n";
        t += "Via: SIP/2.0/UDP " + caller.ua.Addr() + ";branch=z9hG4bK" + callId + ";rport\r\n";
        t += "Max-Forwards: " + std::to_string(maxForwards) + "\r\n";
        t += "From: <sip:" + caller.user + "@127.0.0.1>;tag=a-" + callId + "\r\nTo: <" + uri + ">\r\n";
        t += "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: " + caller.Contact() + "\r\n";
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    ZVSIPAPI::CZVSIPProxySite* site = nullptr;
};

}  // namespace sipserver_test
