// The SIP event handler: the one object through which every event of the SIP stack (a received
// request or response, a time-out or send error the stack detected) reaches its owner. The SIP
// server thread calls its pump once a pass, holding the server's mutex; the pump hands each event
// to ProcessSIPEvent, which logs it and calls the handler of its method, response class or error.
// A handler asks the proxy first, then the call control of the channel that holds the event's
// connection id (under that channel's mutex), and last the server's own requests (REGISTER,
// SUBSCRIBE, MESSAGE).
#pragma once
#include <cstdint>

#include "ZVEventHandler.h"
#include "zvtypes.h"

struct ZVSIPEvent;
class sip_msg;
class CZVChannel;
class CZVSIPAPICC;

namespace ZVSIPAPI {

class CLockedCall;
class CZVSIPGroup;
class CZVSIPServer;

// What the environment receives of requests outside calls. The environment installs a record
// (null removes it); without one, or with a null entry, nothing is passed on.
struct ZVSIPRecvHooks {
    // A NOTIFY of presence or dialog state: the account index (-1 when none matches the To URI).
    void (*notifyPresence)(int account, const char* subscriptionState, const char* contentType, const char* body);
    // A MESSAGE: the channel whose call holds its connection id, else -1.
    void (*messageText)(int channel, const char* from, const char* to, const char* uri, const char* via,
                        const char* body);
    // A SUBSCRIBE a proxy site accepted.
    void (*subscribe)(int channel, const char* from, const char* to, const char* uri, const char* via,
                      const char* callId, const char* peerAddress, int peerPort);
};
// The record must outlive its installation.
void ZVSIPSetRecvHooks(const ZVSIPRecvHooks* hooks);
const ZVSIPRecvHooks* ZVSIPGetRecvHooks();

class CZVSIPEventHandler : public ZVAPI::CZVEventHandler {
public:
    static constexpr int kMaxEventsPerPoll = 1001;

    CZVSIPEventHandler() = default;
    ~CZVSIPEventHandler() override;

    // Takes events from the stack (the first wait 50 ms) and processes them, at most 1001 in one
    // call; the result of the last stack call or handler.
    virtual int PollSIPEvents(CZVSIPGroup* group);
    // Event lines of steady traffic leave at most once every kLinesLingerUs: the lines of a pass
    // that comes sooner after the last send wait, queued, until then. 0 when none wait, else when
    // the pump must send them (SendDueLines) at the latest. 20 ms is nothing to a client that
    // shows or acts on calls; at 1000 calls/s a send carries about twenty calls' lines, and the
    // reader wakes once in twenty calls.
    static constexpr uint64_t kLinesLingerUs = 20000;
    uint64_t LinesDueUs() const { return m_linesDueUs; }
    void SetLinesLingerUs(uint64_t us) { m_linesLingerUs = us; }
    // Sends the waiting lines when they are due by nowUs, or at once with force.
    void SendDueLines(uint64_t nowUs, bool force);
    // One event; the handler's result, or 0. Nothing thrown inside leaves it.
    virtual int ProcessSIPEvent(CZVSIPGroup* group, const ZVSIPEvent& event);

    virtual int ProcessSIPEvent_REQUEST_INVITE(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_BYE(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_ACK(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_REGISTER(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_CANCEL(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_OPTIONS(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_SUBSCRIBE(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_NOTIFY(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_REFER(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_MESSAGE(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_INFO(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_REQUEST_OTHER(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_TRYING(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_RINGING(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_SESSIONPROGRESS(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_OK(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_UNAUTHORIZED(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_ProxyAuthenicationRequired(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_Non2xxFinalResponse(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_RESPONSE_3xxFinalResponse(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_NO_RESPONSE_FROM_APP(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessSIPEvent_SIP_ERROR(CZVSIPGroup* group, const ZVSIPEvent& event);

    // The proxy session of the event's connection id relays the request or response: 0 when no
    // session holds it (the handler goes on), 1 when the session took it.
    virtual int ProcessProxySIP_Request(CZVSIPGroup* group, const ZVSIPEvent& event);
    virtual int ProcessProxySIP_Response(CZVSIPGroup* group, const ZVSIPEvent& event);

protected:
    // The late answer of a call hung up before its INVITE was answered: an 18x is cancelled, a
    // 2xx acknowledged and ended by BYE, any other final answer acknowledged. true when the
    // connection id was such a call's.
    bool EndAbandonedCall(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* response);
    // A 401 or 407 bound to a call, under its lock: answered and the request sent again, unless
    // it challenges the request that carried our answer (stackEnded: the stack found the nonce
    // repeated and acknowledged the INVITE's answer itself); then the request has failed.
    void OnCallChallenged(CZVSIPGroup* group, CZVSIPAPICC* cc, int status, bool stackEnded);
    int OnChallenge(CZVSIPGroup* group, const ZVSIPEvent& event, int status);
    // Request outside any call: the Max-Forwards check (400, 483); true when it was refused.
    bool RefusedOutsideCall(sip_msg* request, uint32_t connId);
    // Whether a call holds the in-dialog request's connection id; when none does, the request is
    // logged as found nowhere and answered 481, unless the Max-Forwards check refused it already.
    bool HoldsDialog(CZVSIPGroup* group, const CLockedCall& call, sip_msg* request, const char* what,
                     uint32_t connId);
    // An 18x: the call takes it (logged) in the early sub-states before it, after our INVITE, its
    // 100 or the other 18x; a hung-up call's is cancelled.
    int OnEarlyAnswer(CZVSIPGroup* group, const ZVSIPEvent& event, const char* what, int otherEarlySubState,
                      const char* note, void (CZVSIPAPICC::*take)());
    // A final answer whose connection id no call holds: a hung-up call's late answer, else the
    // answer to a request of the server's own; else logged.
    void OnFinalWithoutCall(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* response, const CLockedCall& call,
                            const char* what);
    // Our public address as a peer saw it (the top Via's received and rport), taken when it
    // differs; publicOnly skips a private received address.
    void CheckPublicAddress(CZVSIPGroup* group, sip_msg* response, bool publicOnly);

private:
    // INVITEs of hung-up calls whose late 18x we cancelled, by the CANCEL's connection id, so that
    // the INVITE's final answer (the 487) is acknowledged. Touched by the SIP server thread only.
    static constexpr int kCancelledCalls = 16;
    struct CancelledCall {
        uint32_t connId;
        sip_msg* invite;
    };
    CancelledCall m_cancelled[kCancelledCalls] = {};
    int m_cancelledNext = 0;
    sip_msg* TakeCancelled(uint32_t connId);
    // The pump thread's: when its event lines were last sent, and when the waiting ones are due.
    uint64_t m_linesSentUs = 0;
    uint64_t m_linesDueUs = 0;
    uint64_t m_linesLingerUs = kLinesLingerUs;
};

}  // namespace ZVSIPAPI
