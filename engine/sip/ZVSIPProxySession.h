// The calls a proxy site has in flight: one session per proxied call (its caller and callee legs
// with the messages kept for ACK, CANCEL and BYE), and the manager that owns them, finds them by
// connection id, caps their number and runs their once-a-second time-outs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZVMutex.h"

class sip_msg;

namespace ZVSIPAPI {

class CZVSIPGroup;
class CZVSIPServer;
class CZVSIPProxyRoute;
class CZVSIPProxySessionManager;
class CZVSIPProxySite;

// States of a session (the event handler sets further ones while it relays).
enum : int {
    ZV_PROXY_SESSION_CREATED = 1,
    ZV_PROXY_SESSION_TRYING_SENT = 2,
    ZV_PROXY_SESSION_FORWARDED = 3,
    ZV_PROXY_SESSION_LAST_UNANSWERED = 7,
    ZV_PROXY_SESSION_CHALLENGE_RELAYED = 8,
    ZV_PROXY_SESSION_CHALLENGE_RELAYED_401 = 9,
    ZV_PROXY_SESSION_ACK_RELAYED = 11,
    ZV_PROXY_SESSION_ESTABLISHED = 12,
    ZV_PROXY_SESSION_REINVITE_SENT = 14,
    ZV_PROXY_SESSION_REINVITE_ANSWERED = 16,
    ZV_PROXY_SESSION_REQUEST_SENT = 20,
    ZV_PROXY_SESSION_BYE_SENT = 24,
    ZV_PROXY_SESSION_LATER_CHALLENGE = 15,
    ZV_PROXY_SESSION_LATER_CHALLENGE_401 = 16,
    ZV_PROXY_SESSION_BYE_FIRST = 23,
    ZV_PROXY_SESSION_BYE_LAST = 26,
    ZV_PROXY_SESSION_CANCEL_SENT = 32,
    ZV_PROXY_SESSION_CANCEL_CHALLENGE_ACKED = 33,
    ZV_PROXY_SESSION_CANCEL_CHALLENGE_ACKED_401 = 34,
    ZV_PROXY_SESSION_WAIT_ROUTING = 35,
    ZV_PROXY_SESSION_BUILT_INVITE = 36,
    ZV_SIP_PROXY_CONNECTION_DONE = 37,
};

// A further message a session keeps, with the connection id it went or came under.
struct ZVProxyKeptMessage {
    std::unique_ptr<sip_msg> message;
    uint32_t connId = 0;
};

class CZVSIPProxySession {
public:
    // The longest routing answer kept; a longer one is refused, not cut.
    static constexpr size_t kMaxAnswer = 2048;

    explicit CZVSIPProxySession(CZVSIPProxySessionManager* manager = nullptr);
    virtual ~CZVSIPProxySession();
    CZVSIPProxySession(const CZVSIPProxySession&) = delete;
    CZVSIPProxySession& operator=(const CZVSIPProxySession&) = delete;

    // Every change of state also files the connection ids the session holds by then, so that
    // the manager finds it by any of them.
    void SetState(int state, int64_t now);
    int GetState() const { return m_state; }
    int64_t GetStateTime() const { return m_stateTime; }
    // True when the connection id is one of this session's: either leg or a kept message.
    bool HoldsConnection(uint32_t connId) const;

    // The environment's late routing answer (from another thread): false when too long. The
    // server pass takes it once.
    bool SetRoutingAnswer(const char* text);
    bool TakeRoutingAnswer(std::string* text);
    bool HasRoutingAnswer() const;

    // caller leg
    uint32_t callerConnId = 0;
    std::unique_ptr<sip_msg> callerRequest;
    std::string callerAddress;
    int callerPort = 0;
    std::string callerUser;
    // callee leg
    uint32_t calleeConnId = 0;
    std::unique_ptr<sip_msg> calleeRequest;
    std::string calleeUser;
    std::string target;
    std::unique_ptr<CZVSIPProxyRoute> route;
    // relay
    std::string relayAddress;
    int relayPort = 0;
    int relayHeld = 0;
    int relayIndex = -1;
    // the caller's request URI host (the realm of challenges) and port, Call-ID
    std::string requestHost;
    std::string requestPort;
    std::string callId;
    ZVProxyKeptMessage challenge;
    ZVProxyKeptMessage ackRequest;
    ZVProxyKeptMessage cancelRequest;
    ZVProxyKeptMessage byeRequest;
    // an engine-built INVITE joining this session to a peer session
    ZVProxyKeptMessage builtInvite;
    // The joined leg (0 caller, 1 callee, -1 none): once both ends took the INVITE it talks to the
    // peer's joined leg, the session's other leg is ended, and its BYE ends both sessions.
    int builtLeg = -1;
    CZVSIPProxySession* peer = nullptr;
    int authenticated = 0;
    int64_t created = 0;
    int64_t reported = 0;
    std::string sdpSessionId;
    std::string sdpVersion;
    CZVSIPProxySessionManager* manager = nullptr;
    CZVSIPProxySite* site = nullptr;  // the site that routed the call
    // The in-dialog relay: the callee's final answer to the INVITE (its status decides what the
    // caller's ACK leads to), and the request in flight between the legs (a re-INVITE or another
    // in-dialog request) as it came, with the leg that sent it.
    ZVProxyKeptMessage calleeFinal;
    ZVProxyKeptMessage relayedRequest;
    // The environment heard of the end already (a time-out whose CANCEL still runs).
    bool endReported = false;
    // The connection ids the manager's index holds for this session; set while it is managed.
    std::vector<uint32_t> indexedConnIds;
    bool managed = false;

private:
    int m_state = ZV_PROXY_SESSION_CREATED;
    int64_t m_stateTime = 0;
    mutable ZVAPI::CMutex m_answerMutex;
    std::string m_answer;
    bool m_answerRaised = false;
};

// What the once-a-second pass does with a session.
enum class ZVProxySessionDue {
    kNothing,
    kUnansweredTimeout,  // 408 to the caller, a CANCEL to the callee past state 3, release
    kByeTimeout,         // release, the BYE never answered
    kRoutingReady,       // the environment answered: continue the call
    kRoutingTimeout,     // 408 to the caller, release
    kStuckTimeout,       // a challenge or CANCEL exchange that never finished: release
    kIdleTimeout,        // an established call without any in-dialog traffic for long: BYE both legs, release
};

class CZVSIPProxySessionManager {
public:
    // Calls in flight a site takes at most. A session holds the caller's INVITE, the one sent on
    // and the stack's records of both legs: about 28 KB of resident memory (bench_proxy measures
    // it), so the bound keeps a flood within about 30 MB a site. Beyond it a new call is
    // answered 503 with a Retry-After of this many seconds.
    static constexpr int kDefaultMaxSessions = 1000;
    static constexpr int kBusyRetryAfter = 10;
    static constexpr int64_t kSessionTimeout = 120;
    // An established call lives as long as either end says so; only a call whose legs exchanged
    // nothing through us for this long (a lost BYE, an end gone) is ended by us. Each relayed
    // request and answer starts it again.
    static constexpr int64_t kEstablishedTimeout = 4 * 3600;

    explicit CZVSIPProxySessionManager(int siteIndex = 0, int maxSessions = kDefaultMaxSessions);
    ~CZVSIPProxySessionManager();
    CZVSIPProxySessionManager(const CZVSIPProxySessionManager&) = delete;
    CZVSIPProxySessionManager& operator=(const CZVSIPProxySessionManager&) = delete;

    // Takes the session over; false when the site holds its most (the caller answers 503 and
    // keeps the session to free).
    bool Add(CZVSIPProxySession* session);
    bool IsFull() const { return (int)m_sessions.size() >= m_maxSessions; }
    int GetCount() const { return (int)m_sessions.size(); }
    // By the index of connection ids (either leg or a kept message).
    CZVSIPProxySession* Find(uint32_t connId) const;
    // Files the session's current connection ids in the index (a managed session only).
    void Track(CZVSIPProxySession* session);
    CZVSIPProxySession* At(int index) const
    {
        return index >= 0 && index < GetCount() ? m_sessions[index].get() : nullptr;
    }
    int GetSiteIndex() const { return m_siteIndex; }

    static ZVProxySessionDue DueAction(const CZVSIPProxySession& session, int64_t now);

    // Gives the relay pair back (server may be null), tells the environment of the end with the
    // code and reason, and deletes the session (managed or not).
    void Release(CZVSIPProxySession* session, int code, const char* reason, int64_t now, CZVSIPServer* server);
    // Tells the environment of the session's end (On_ProxyCallOffered).
    void Report(CZVSIPProxySession* session, int code, const char* reason, int64_t now);
    // The once-a-second pass over the time-outs; sessions whose routing answer came are left in
    // ready for the site to continue.
    void Process(int64_t now, CZVSIPGroup* group, CZVSIPServer* server, std::vector<CZVSIPProxySession*>* ready);
    // One line a session: connection ids, state, age in the state, target.
    std::string Describe(int64_t now) const;

private:
    int m_siteIndex;
    int m_maxSessions;
    std::vector<std::unique_ptr<CZVSIPProxySession>> m_sessions;
    // Connection id -> session; an id a session no longer holds is found stale and ignored.
    std::unordered_map<uint32_t, CZVSIPProxySession*> m_index;
};

// A BYE of ours inside an established leg (0 caller, 1 callee) of the session, written by the
// leg's dialog: true when sent.
bool ZVProxySendLegBye(CZVSIPGroup* group, CZVSIPProxySession* session, int leg);

// The environment hears of a call refused before any session holds it: state 1, no target.
void ZVProxyReportSessionFailure(int siteIndex, uint32_t connId, sip_msg* request, int code, const char* reason,
                                 int64_t now);
// The environment hears of a new session.
void ZVProxyReportSessionStatus(int siteIndex, const CZVSIPProxySession& session);

}  // namespace ZVSIPAPI
