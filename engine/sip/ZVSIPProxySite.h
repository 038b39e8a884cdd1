// A proxy site: the registrar and proxy of one set of domains. It holds the users the environment
// provisions, authenticates their REGISTER and SUBSCRIBE with HTTP Digest against a nonce that
// carries its own time, records their contacts, keeps them alive with OPTIONS, sends their
// message summaries and tells watchers about their dialog state. Calls through the site are in
// its session manager.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ZVMutex.h"
#include "ZVSIPProxyRoute.h"

class sip_msg;

namespace ZVSIPAPI {

class CZVSIPServer;
class CZVSIPGroup;
class CZVSIPProxySession;
class CZVSIPProxySessionManager;
class CZVSIPProxyRoute;

// What the environment hears of the proxy. The environment installs a record (null removes it);
// without one, or with a null entry, nothing is reported and a new call goes to a local channel.
struct ZVSIPProxyHooks {
    // After every accepted REGISTER and when a user stops answering keep-alives (expiry 0).
    void (*userRegistered)(int site, const char* user, int64_t time, int expiry, const char* contact,
                           const char* mappedContact, const char* userAgent, int natType, const char* from,
                           const char* to, const char* sourceAddress, int sourcePort);
    // A proxy session ended or a proxied call was refused.
    void (*callOffered)(int site, uint32_t connId, const char* from, const char* to, const char* uri,
                        const char* via, const char* target, int64_t created, int64_t reported, int state, int code,
                        const char* reason);
    // The routing of a new call: "channel", "rejected", "unauthorized", a "sip:" URI or route
    // items; written into answer (empty: no text).
    void (*newCallSession)(int site, uint32_t connId, sip_msg* request, const char* credentialUser,
                           const char* callerAddress, int n1, int n2, int n3, const char* sourceAddress, int sourcePort,
                           int authenticated, std::string* answer);
    // A proxy session was created.
    void (*callSessionStatus)(int site, uint32_t connId, int64_t created, int64_t reported, int state,
                              const char* from, const char* to, const char* uri, const char* via, const char* target);
};
// The record must outlive its installation.
void ZVSIPSetProxyHooks(const ZVSIPProxyHooks* hooks);
const ZVSIPProxyHooks* ZVSIPGetProxyHooks();

// One subscription to a user's dialog state.
class CZVSIPProxyWatcher {
public:
    char user[512] = "";
    char callId[512] = "";
    char fromTag[512] = "";
    char toTag[512] = "";
    int64_t time = 0;
    int seconds = 0;
};

// One provisioned user (texts zero-terminated, sizes with the terminator).
class CZVSIPProxyUser {
public:
    ~CZVSIPProxyUser();
    uint8_t valid = 0;
    char name[128] = "";
    char password[64] = "";
    int64_t regTime = 0;
    int expiry = 0;
    char from[512] = "";
    char to[512] = "";
    char contact[512] = "";
    char mappedContact[512] = "";
    char userAgent[512] = "";
    int natType = -1;
    char sourceAddress[512] = "";
    int sourcePort = 0;
    // 0: challenge with 407, 1: with 401, 2: REGISTER accepted without credentials.
    int status = 0;
    uint8_t summaryPending = 0;
    uint8_t messagesWaiting = 0;
    char messageAccount[512] = "";
    int newCount = 0, oldCount = 0, urgentNew = 0, urgentOld = 0;
    int64_t keepAliveTime = 0;
    uint32_t outstandingId = 0;
    // Nonces answered rightly of late, each with its highest nonce count: an answer that does not
    // move the count on is a replay. A nonce lives a few seconds, so a few entries are enough.
    struct UsedNonce {
        std::string nonce;
        uint32_t nc;
    };
    static constexpr size_t kUsedNonces = 8;
    static constexpr size_t kMaxNonce = 128;
    std::vector<UsedNonce> usedNonces;
    std::vector<CZVSIPProxyWatcher*> watchers;  // owned
};

// Digest credentials as a request carries them (Authorization or Proxy-Authorization).
struct ZVSIPDigestCredentials {
    std::string type;  // "Digest"
    std::string user, realm, nonce, uri, algorithm, opaque, response, cnonce, nc, qop;
    // Set when they came in Proxy-Authorization.
    bool proxy = false;
    // username, realm, nonce, uri and response all present.
    bool Complete() const;
};

// What a digest check or a REGISTER comes to.
enum ZVSIPVerdict {
    ZV_VERDICT_ACCEPTED = 1,
    ZV_VERDICT_CHALLENGE = 0,   // wrong or missing credentials: challenge again
    ZV_VERDICT_STALE = -1,      // the right answer on an old or already used nonce: stale=true
    ZV_VERDICT_FORBIDDEN = -2,  // credentials of another user than the To user: 403
    ZV_VERDICT_BAD = -3,        // a malformed request (a bad expiry, an over-long text): 400
};

class CZVSIPProxySite {
public:
    static constexpr const char* kNonceKey1 = "ru8N$3%c*7mq5y602";
    static constexpr const char* kNonceKey2 = "pk41zm#Qtx9c2&Hw8";
    // How old a nonce may be, in seconds.
    static constexpr int kNonceLife = 5;
    // Watchers a user may have; the oldest run-out ones make room, else a new one is refused.
    static constexpr size_t kMaxWatchers = 32;
    // Users a site may hold.
    static constexpr size_t kMaxUsers = 100000;
    // The grace beyond a granted expiry during which a user still counts as registered.
    static constexpr int kGraceSeconds = 60;
    static constexpr int kKeepAliveInterval = 30;
    static constexpr int kKeepAliveTimeout = 6;

    CZVSIPProxySite(CZVSIPServer* server, int index);
    virtual ~CZVSIPProxySite();
    CZVSIPProxySite(const CZVSIPProxySite&) = delete;
    CZVSIPProxySite& operator=(const CZVSIPProxySite&) = delete;

    // The password of a valid user; "" otherwise.
    virtual std::string GetUserPassword(const char* user);
    virtual void OnProxyUserRegistered(const char* user, int64_t time, int expiry, const char* contact,
                                       const char* mappedContact, const char* userAgent, int natType, const char* from,
                                       const char* to, const char* sourceAddress, int sourcePort);
    // The session's report to the environment (the call path's).
    virtual int OnProxyCallSessionStatus(CZVSIPProxySession* session);
    // A new INVITE: 1 routed, 0 answered here, -1 to a local channel (the call path's).
    virtual int OnProxyNewCallSession(CZVSIPGroup* group, uint32_t connId, sip_msg* request, const char* callerAddress,
                                      int n1, int n2, int n3, const char* sourceAddress, int sourcePort,
                                      const char* realm, int* authenticated);

    // The call path (ZVSIPProxySiteCalls.cpp). RouteRequest: 1 routed or answered by the
    // Max-Forwards check, 0 refused. OnInviteLocalUser forwards the call to target (else the
    // user's registered contact) or keeps it waiting for the environment.
    int RouteRequest(CZVSIPGroup* group, uint32_t connId, sip_msg* request, const char* target,
                     const char* sourceAddress, int sourcePort, CZVSIPProxyRoute* route, int authenticated);
    void OnInviteLocalUser(CZVSIPGroup* group, sip_msg* request, uint32_t connId, const char* user, const char* host,
                           const char* port, const char* target, const char* sourceAddress, int sourcePort,
                           CZVSIPProxyRoute* route, int authenticated);
    // A waiting session with the environment's answer: -1 "channel", 1 forwarded, 0 answered.
    int ContinueToTransfer(CZVSIPGroup* group, CZVSIPProxySession* session, const std::string& answer);
    // The once-a-second pass over the sessions; those the environment sent to "channel" are
    // handed to a local channel through the hand-off (486 "Busy Here" without one) and released.
    void ProcessProxySessions(int64_t now, CZVSIPGroup* group);
    void ReleaseProxySession(CZVSIPProxySession* session, int code, const char* reason);
    // The caller's CANCEL of a call not yet answered: 487 to its INVITE, 200 to the CANCEL, and
    // a CANCEL to the callee once the INVITE went on. 1 handled, 0 not in such a state.
    int OnCallerCancel(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* cancel, uint32_t connId);
    // A response of the callee leg of a call not yet established: relayed to the caller, and a
    // 2xx that crosses the caller's CANCEL is acknowledged and ended by BYE. 1 handled.
    // acked: the stack acknowledged a refusal already.
    int OnCalleeResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response, uint32_t connId,
                         bool acked = false);
    // A callee's answer to the INVITE that cannot go on to the caller (unreadable, or refused by
    // our writer or transport): 502 "Bad Gateway" to the caller at once, the callee's leg ended
    // (a refusal acknowledged unless acked, a 2xx acknowledged and ended by BYE, a provisional
    // answer cancelled), the session released with reason. response may hold only the status
    // line and the identity headers. 1.
    int EndUnrelayable(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response, uint32_t connId,
                       bool acked, const char* reason);
    // The relay inside a call (ZVSIPProxyDialog.cpp): a request or a response under one of a
    // session's connection ids, and a stack error on one of its legs. 1 handled.
    int OnSessionRequest(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request, uint32_t connId);
    int OnSessionResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response, uint32_t connId);
    int OnSessionError(CZVSIPGroup* group, CZVSIPProxySession* session, uint32_t kind, uint32_t connId,
                       sip_msg* message = nullptr);
    // A 401 or 407 from the callee side: answered once with the routing answer's User and
    // Password, else relayed to the caller like any refusal. 1 handled.
    int OnProxyAuthenicationRequired(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response,
                                     uint32_t connId);
    // Joins two established sessions (ZVSIPProxyJoin.cpp): each chosen leg (0 caller, 1 callee)
    // gets an INVITE of ours offering the other leg's media. 0 both sent, -1 not.
    int BuildInviteWithSDP(CZVSIPGroup* group, CZVSIPProxySession* a, int legA, CZVSIPProxySession* b, int legB);
    // The final answer to such an INVITE: acknowledged (unless the stack did), a first challenge
    // answered with the leg's credentials, else the join taken or refused. 1 handled.
    int OnBuiltInviteAnswer(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response, uint32_t connId,
                            bool acked = false);
    bool AnswerBuiltInviteChallenge(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response);
    CZVSIPProxySession* FindProxySession(uint32_t connId);
    // The environment's late routing answer for the session of a caller connection id: false
    // when no session waits under it (logged) or the text is too long.
    bool SetNewCallSessionAddr(uint32_t connId, const char* answer);
    // Where this site stands for Route and Record-Route: the server's configured address and
    // port, and the public address and port of the group that sends.
    ZVProxyRouteSettings RouteSettings(CZVSIPGroup* group) const;
    // Hands a waiting caller's INVITE to an idle local channel: 1 taken, 0 no idle channel (486
    // sent), -1 no call control (500 sent). Installed by the layer that owns the channels.
    using ChannelHandOff = int (*)(CZVSIPServer* server, CZVSIPGroup* group, CZVSIPProxySession* session);
    static void SetChannelHandOff(ChannelHandOff handOff);
    // The media relay (ZVSIPProxyRelay.cpp). AllocRelayPort takes a pair of the server's pool
    // for the session (once) and points the offer in request at its first port; the answer is
    // pointed at its second by RewriteSDPForRelay. address is the reader's host, address2 the
    // other leg's. The pair's index, or -1 (no free pair, no pool, no SDP: media go directly).
    int AllocRelayPort(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request, const char* address,
                       const char* address2);
    int RewriteSDPForRelay(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* message, const char* address,
                           const char* address2);
    // Takes a pair for the session without an offer to point at it yet (a late offer comes in the
    // answer): its index, or -1 when none is free.
    int HoldRelayPair(CZVSIPProxySession* session);
    // An SDP crossing a relayed call (re-INVITE, its answer, the ACK of a late offer) pointed at
    // the session's pair: 1 rewritten, 0 nothing to rewrite (no pair, no SDP, media off), -1 not
    // rewritten.
    int RelaySDPToLeg(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* message, bool towardCallee);
    // A relayed call is record-routed whatever the site's setting: its pair must go back when the
    // call ends, and each offer inside it must name the pair, so both have to pass through here.
    bool RecordRoutes(const CZVSIPProxySession* session) const;
    // Calls in flight the site takes at most; more are answered 503.
    void SetMaxSessions(int count) { m_maxSessions = count; }
    int GetMaxSessions() const { return m_maxSessions; }

    // Configuration.
    void SetDomains(const char* list);
    bool ServesDomain(const char* domain) const;
    int GetIndex() const { return m_index; }
    CZVSIPServer* GetServer() const { return m_server; }
    CZVSIPProxySessionManager* GetSessionManager() const { return m_sessions; }
    void SetSessionManager(CZVSIPProxySessionManager* manager) { m_sessions = manager; }
    int m_registerQop = 0;
    int m_registerOpaque = 0;
    int m_recordRoute = 0;
    int m_udpRelay = 0;
    int m_mapRegSource = 0;
    int m_checkUserStatus = 0;

    // The user table. FindProxyUser copies a valid user (copy->valid 1); else the copy is empty.
    bool FindProxyUser(const char* user, CZVSIPProxyUser* copy);
    // 1 registered with a contact (copied out), -10 not registered now, 0 unknown user.
    int GetToUserContactInfo(const char* user, char* contact, size_t capacity, CZVSIPProxyUser* copy);
    // A non-empty password creates or updates the user, an empty one removes it. false when a
    // text does not fit (nothing changed) or the table is full.
    bool SetProxyUser(const char* user, const char* password, int64_t regTime, int expiry, const char* contact,
                      const char* mappedContact, const char* userAgent, int natType, const char* sourceAddress,
                      int sourcePort);
    bool SetProxyUserStatus(const char* user, int status);
    bool SetMessageSummary(const char* user, int waiting, const char* account, int newCount, int oldCount,
                           int urgentNew, int urgentOld);
    void ClearProxyUsers();
    size_t GetUserCount();
    size_t GetWatcherCount(const char* user);

    // The nonce of a challenge sent at `now`, and whether a nonce is fresh at `now`.
    static std::string MakeNonce(int64_t now);
    static bool NonceFresh(const char* nonce, int64_t now);
    // Sends a 401 (server) or 407 (proxy) challenge for realm; stale adds stale=true. A desk phone
    // that wants answers at its Contact gets it there only when the Contact's host is the source.
    bool SendChallenge(CZVSIPGroup* group, sip_msg* request, uint32_t connId, int status, const char* realm,
                       bool stale = false, const char* sourceAddress = nullptr);
    // The digest check of credentials against the request (method and Request-URI) and the realm
    // the challenge named: credentials for another realm are challenged again.
    ZVSIPVerdict VerifyDigest(const ZVSIPDigestCredentials& credentials, sip_msg* request, const char* realm);
    // A REGISTER: mode 2 takes it without credentials. Accepted: the granted expiry in *expiry.
    // A Contact that names this server itself is refused (FORBIDDEN): calls to it would loop.
    ZVSIPVerdict Verify_Register(const ZVSIPDigestCredentials& credentials, sip_msg* request,
                                 const char* sourceAddress, int sourcePort, int mode, int* expiry, const char* realm);
    bool AddProxyUserSubscribedList(const char* user, const char* watcher, const char* callId, const char* fromTag,
                                    const char* toTag, int seconds);
    int NotifyWatchers(const char* user, const char* direction, const char* state);
    void ProcessUsers(int64_t now);
    bool OnKeepAliveAnswered(uint32_t connId, int64_t now);
    // The dialog-info body of a user's state.
    static std::string DialogInfoBody(const char* userUri, const char* user, const char* direction,
                                      const char* state);

private:
    int64_t SessionNow() const;
    // A request that carries our own Via for it once more is answered 482: true when refused.
    bool RefuseLoop(CZVSIPGroup* group, sip_msg* request, uint32_t connId, int64_t now);
    int SendBuiltInvite(CZVSIPGroup* group, CZVSIPProxySession* a, int legA, CZVSIPProxySession* b, int legB);
    // The request to the session's other leg: 0 sent, 1 answered here (Max-Forwards spent), -1 not sent.
    int RelayRequest(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request, uint32_t connId,
                     const char* missingLine);
    // The answer to the relayed request, back to the leg that sent it: 0 sent.
    int RelayResponse(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* response);
    int SendToCallee(CZVSIPGroup* group, CZVSIPProxySession* session, int maxForwards, const std::string& requestUri);
    // Ends and deletes every session of the manager, then the manager (the call path's).
    void DestroySessions();
    CZVSIPProxyUser* FindUserLocked(const char* user);
    bool RegisteredLocked(const CZVSIPProxyUser* user, int64_t now) const;
    bool NotifyProxyUserState(CZVSIPProxyUser* user, CZVSIPProxyWatcher* watcher, CZVSIPProxyUser* watcherUser,
                              const char* direction, const char* state, int64_t now);
    bool SendUserRequest(CZVSIPProxyUser* user, const char* method);

    CZVSIPServer* m_server;
    int m_index;
    CZVSIPProxySessionManager* m_sessions = nullptr;  // owned
    int m_maxSessions = 1000;
    std::vector<std::string> m_domains;
    ZVAPI::CMutex m_usersMutex;
    std::vector<CZVSIPProxyUser*> m_users;  // owned
};

}  // namespace ZVSIPAPI
