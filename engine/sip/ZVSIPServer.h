// The root object of the SIP engine: the server made by the object factory on top of CZVServer.
// It owns the stack group, reads the SIP-wide settings once, opens and closes the stack, runs the
// SIP server thread's pass (stack events through the event handler, then the once-a-second
// registration, subscription and MESSAGE work), owns the registration accounts and the pool of
// relay port pairs of the UDP switch.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "ZVDueWait.h"
#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVSIPAccount.h"
#include "ZVSIPTransport.h"
#include "ZVServer.h"

class sip_group;
class sip_msg;
struct ZVSwitchGroup;

class CZVDxDSP;
class CZVSoundPlayer;
class CZVDXSoundApp;

namespace ZVSIPAPI {

class CZVSIPGroup;
class CZVSIPEventHandler;
// The proxy and registrar's sites and their call sessions (the proxy's own issue); the event
// handler asks for them first and finds none until they exist.
class CZVSIPProxySite;
class CZVSIPProxySession;

// Settings read once by Init (flags as 0/1).
struct ZVSIPServerSettings {
    int outboundViaType = 0;
    char outboundViaProxy[256] = "";
    int amrMode = 0;
    int amrDtx = 0;
    int vadEnabled = 0;
    int echoMode = 3;
    int denoiseEnabled = 1;
    int agcEnabled = 0;
    int dxSessionProgress = 0;
    int serverModel = 1;
    int jbMinDelay = 2;
    int jbMaxDelay = 25;
    int jbAdaptive = 0;
    int jbGetAllData = 0;
    int onRtpPacket = 0;  // the coding the audio hooks hand over, kept as read (not a flag)
    int onDxAudio = 0;
    int onInVad = 0;
    int onOutVad = 0;
    int dtmfMethod = 3;
    int noAudioDuration = 2000;
    int humanDetectMaxDb = 20;
    int humanDetectMaxSound = 100;
    int speexComplexity = 3;
    int speexQuality = 8;
    int dynMapRtp = 1;
    int dynCheckRemoteRtp = 1;
    int usePreferCodecInOk = 0;
    int defaultDtmfPayload = 101;
    int rtpPoll = 1;
    int proxyMaxUserRegExpire = 3600;
    int keepAliveMsg = 1;
    int remoteContactFromRing = 0;
    int toTagFromRingForCancel = 1;
};

class CZVSIPServer : public CZVServer {
public:
    static constexpr int kMaxCodecs = 50;
    static constexpr int kMaxStunServers = 6;

    CZVSIPServer();
    ~CZVSIPServer() override;

    void OnStop() override;
    void OnStart() override;
    bool RunOnce() override;
    bool Init() override;
    bool StartAll() override;
    bool StopAll() override;
    int DestroyAll() override;

    int GetNATType() override;
    const char* GetSIPAddress() override;
    WORD GetSIPPort() override;
    void GetRegStatus(int index, int* status, int* regTime) override;
    int GetAccountCount() override;
    int IndexOfAccount(const void* profile) override;
    void* GetAccount(int index) override;
    const char* GetAccountText(int index, int kind) override;
    void SetAccountText(int index, int kind, const char* text) override;
    void SetAccountEnabled(void* profile, int on) override;
    void RemoveAccount(void* profile) override;
    int GetBoardsPerServer();
    // The SIP boards Init makes: one per "zvsrv.sip.boardnum.per.server".
    int GetSIPBoardCount() override { return GetBoardsPerServer(); }

    // Sends a page-mode MESSAGE; its outcome comes later as a MessageTextDelivered line. 0 sent,
    // -1 nothing sent (no user or host in `to`, or the stack refused it).
    int SendMessageText(int id, const char* from, const char* to, const char* body) override;

    int OpenSIP();
    void CloseSIP();

    // A request without Request-URI, To or From is answered 400, one whose Max-Forwards is 0 or
    // less 483 (a missing Max-Forwards is logged and accepted): 0 when the request may go on.
    int CheckMaxForwards(sip_msg* request, uint32_t connId);
    // Sound-device settings read at each call: play and record buffer lengths, AGC levels.
    void GetDxBufferLengths(int* play, int* record);
    const char* GetPlayAGCLevel();
    const char* GetCaptureAGCLevel();
    int GetEchoMode() const { return m_settings.echoMode; }
    // The sound device (ZVSIPServerSound.cpp). GetDxDSP: the sound-device DSP, made with its
    // sound application when create is set and none exists (share is kept for the callers' shape:
    // there is one device per server); it becomes the main DSP.
    CZVDSP* GetDxDSP(bool create, bool share);
    void DestroyDxDSP() override;
    // channel -1: the server's own client (a conference room joined to the main DSP), with no
    // channel and no recording.
    int StartDXAudio(int channel) override;
    int StopDXAudio(int channel) override;
    int RestartDxSound() override;
    // The capture mute of the sound device; set before the device exists, it holds for it.
    void SetDxCaptureMute(int on) override;
    int GetDxCaptureMute() override;
    CZVDXSoundApp* GetDxSoundApp();
    void SetEchoMode(int mode) { m_settings.echoMode = mode; }

    // Accounts (ZVSIPServerAccounts.cpp).
    int LoadRegClients();
    zv_sip_user_reg_profile* AddAccount(const char* displayName, const char* user, const char* domain,
                                        const char* proxy, const char* authName, const char* password, int expiry,
                                        int registerFlag, int maxCalls, int retryInterval, int enabled);
    int SendRegister(int64_t now, int index);
    int SendRegisterWithAuth(int64_t now, int index, sip_msg* challenge);
    int SendSubscribe(zv_sip_subscription* sub, int64_t now, int index);
    int SendSubscribeWithAuth(zv_sip_subscription* sub, int64_t now, int index, sip_msg* challenge);
    // The Digest credentials answering challenge (401 or 407) written into m: user, realm, nonce,
    // uri, algorithm, opaque, password and qop "auth". 0 written (or nothing to write for another
    // scheme); -1 for a qop without "auth", logged.
    int AddCredentials(sip_msg* m, sip_msg* challenge, const char* authName, const char* password,
                       const char* uri);
    // What a second challenge means: true when it may be answered (a stale nonce, once).
    bool MayAnswerAgain(sip_msg* challenge, const char* lastNonce, bool* staleAnswered);
    int SendMessageRequest(int id, const char* from, const char* to, const char* body);
    int SendMessageWithAuth(zv_sip_pending_message* record, sip_msg* challenge);
    // Handlers the event handler calls for answers to our REGISTER, SUBSCRIBE and MESSAGE; -1
    // when the connection id is none of ours.
    int OnRegisterResponse(uint32_t key, sip_msg* response);
    int OnAuthChallenge(uint32_t key, sip_msg* response);
    int OnRequestError(uint32_t key, sip_msg* response, uint32_t error);
    zv_sip_user_reg_profile* FindUserRegProfileByDomain(const char* domain, const char* user, int kind);
    // Unregisters a registered account (expiry 0); true when a REGISTER went out.
    bool UnregisterAccount(int index);
    // The once-a-second passes.
    void RegistrationPass(int64_t now);
    void SubscriptionPass(int64_t now);

    // The relay pool of the UDP switch: the first free pair (its index, -1 when none is free)
    // and freeing it again by index (ignored when out of range). Taking or freeing a pair stops
    // its switch group's switching, so that the next call learns its peers afresh.
    int TakeRelayPorts(uint16_t* first, uint16_t* second);
    void FreeRelayPorts(int index);
    // The two ports of a pair as the pool hands them out; false when out of range.
    bool GetRelayPorts(int index, uint16_t* first, uint16_t* second);
    int GetRelayPairCount() const { return m_relayCount; }
    const char* GetRelayPortText() const { return m_relayPortText; }
    ZVSwitchGroup* GetRelayGroup(int index) const;

    // Proxy sites and sessions: the session of a connection id, the site serving a domain (or
    // the other domain), and a response offered to every site (1 when one claims it).
    CZVSIPProxySession* FindProxySession(uint32_t connId);
    CZVSIPProxySite* FindProxySite(const char* domain, const char* otherDomain);
    int ProcessProxySites(uint32_t connId);
    // Sites (ZVSIPServerProxy.cpp): made from the configuration by Init when the server model is
    // not 0; the environment reaches a site by its index.
    int LoadProxySites() override;
    int DestroyProxySites() override;
    int GetProxySiteCount();
    CZVSIPProxySite* GetProxySite(int index);
    int ProxySetUser(int site, const char* user, const char* password, int64_t regTime, int expiry,
                     const char* contact, const char* mappedContact, const char* userAgent, int natType,
                     const char* sourceAddress, int sourcePort);
    int ProxySetUserStatus(int site, const char* user, int status);
    int ProxySetMessageSummary(int site, const char* user, int waiting, const char* account, int newCount,
                               int oldCount, int urgentNew, int urgentOld);
    int ProxyNotifyWatchers(int site, const char* user, const char* direction, const char* state);
    int ProxyClearUsers(int site);
    // The environment's late routing answer for the waiting call of a caller connection id at a
    // site (ZVSIPServerProxyRouting.cpp): 1 stored, 0 no such site or session (logged) or the
    // text refused. Taken under the server mutex, as the pass that reads the sessions is.
    int ProxySetNewCallSessionAddr(int site, uint32_t session, const char* text);
    // Hands a request already answered by nobody (a channel's offered INVITE being transferred)
    // to the proxy site of its To or Request-URI host, with a routing text: a target, or '|'
    // route items. The site's result (1 routed), 0 when no site serves it or a header is missing.
    int ParseNewSession(CZVSIPGroup* group, uint32_t connId, sip_msg* request, const char* text,
                        const char* sourceAddress, int sourcePort, int authenticated);
    // The sites' once-a-second passes over their users and their calls in flight.
    void ProxyUsersPass(int64_t now);
    void ProxySessionsPass(int64_t now);

    // The channel whose call is the live dialog a Replaces names: the whole Call-ID, toTag our
    // tag in it and fromTag the peer's. `except` (the replacing call's channel) is never the one.
    // The caller may hold its own channel's mutex, so each other channel's mutex is only tried
    // for a short while: a channel that stays busy counts as no match (logged). The match's
    // connection id goes to connId. Null when no call matches.
    CZVChannel* FindChannelByReplaces(const char* callId, const char* toTag, const char* fromTag,
                                      const CZVChannel* except, uint32_t* connId);

    // Switches the group's public SIP address and port (what Via and Contact carry from now on). A
    // local interface address means no NAT in front of us: the group uses its own address.
    void SetSIPAddress(CZVSIPGroup* group, const char* address, int port);

    // Seconds of the server's clock: wall time plus an offset that tests move.
    int64_t Now() const;
    void AdvanceClock(int64_t seconds);
    // Waits of the pass that a ring of its line or input on its socket ended, rather than their
    // deadline (the next second, a due check): for tests, which cannot tell them apart by time on a
    // loaded machine.
    uint64_t GetWakesByWork() const { return m_wakesByWork.load(std::memory_order_relaxed); }

    CZVSIPGroup* GetGroup() const { return m_group; }
    CZVSIPEventHandler* GetEventHandler() const { return m_eventHandler; }
    const ZVSIPServerSettings& Settings() const { return m_settings; }
    int GetRtpStartPort() const { return m_rtpStart; }
    int GetRtpEndPort() const { return m_rtpEnd; }
    const int* GetPreferredCodecs() const { return m_preferredAudio; }
    const int* GetPreferredVideoCodecs() const { return m_preferredVideo; }
    int GetSipPortSetting() const { return m_sipPortSetting; }
    const char* GetSipAddressSetting() const { return m_sipAddressSetting; }
    bool IsStarted() const { return m_started.load(); }
    int GetPendingMessageCount() const { return m_messages.GetCount(); }

private:
    // Monotonic microseconds until the server's clock (Now) turns to the second after the last
    // once-a-second pass.
    uint64_t MicrosUntilNextSecond() const;
    void ReadSettings();
    void ReadStunServers();
    void BuildRelayPairs();
    void ReleaseRelayPairs();
    zv_sip_user_reg_profile* AccountAt(int index) const;
    zv_sip_user_reg_profile* NewAccount(int64_t now, const char* displayName, const char* user, const char* domain,
                                        const char* proxy, const char* authName, const char* password, int expiry,
                                        int registerFlag, int maxCalls, int retryInterval, int enabled);
    // The host written into Via and Contact of our own requests towards `peer`, and our port.
    void OwnAddress(const char* peer, char* host, size_t hostSize, int* port);
    int FillRegister(sip_msg* m, zv_sip_user_reg_profile* account, bool withCallId);
    int FillSubscribe(sip_msg* m, zv_sip_user_reg_profile* account, zv_sip_subscription* sub);
    int SendNewRequest(sip_msg* m, const char* host, uint16_t port, uint32_t* key);
    // Sends m, filled as the challenged request of the account, again with credentials: the
    // challenge's Call-ID, From tag and next CSeq, the digest over uri (the request URI when null),
    // to host:port (the request's own destination when host is null). The record (registration or
    // subscription) remembers the nonce and the request, or falls back to idle. Frees m.
    template <typename Record>
    int AnswerChallenge(sip_msg* m, zv_sip_user_reg_profile* account, Record* record, sip_msg* challenge,
                        const char* uri, const char* host, uint16_t port, int64_t now);
    void RegisterFailed(int index, zv_sip_user_reg_profile* account, int64_t now, int reportedExpiry);
    void SubscribeFailed(int index, zv_sip_subscription* sub, int64_t now);
    void DropMessage(int position, int code, const char* reason);

    CZVSIPEventHandler* m_eventHandler = nullptr;
    CZVSIPGroup* m_group = nullptr;
    std::vector<CZVSIPProxySite*> m_sites;  // owned, under the server mutex
    std::atomic<bool> m_started{false};
    int m_relayCount = 0;
    std::vector<uint16_t> m_relayPorts;
    std::vector<uint8_t> m_relayUsed;
    std::vector<ZVSwitchGroup*> m_relayGroups;
    ZVAPI::CMutex m_relayMutex;
    int m_rtpStart = 28400;
    int m_rtpEnd = 30000;
    CPtArray m_accounts{8, false};  // zv_sip_user_reg_profile*, owned
    CPtArray m_messages{8, false};  // zv_sip_pending_message*, owned
    int64_t m_lastSecond = 0;
    int m_preferredAudio[kMaxCodecs];
    int m_preferredVideo[kMaxCodecs];
    char m_relayPortText[512] = "";
    ZVSIPServerSettings m_settings;
    char m_sipAddressSetting[256] = "";
    int m_sipPortSetting = 5060;
    bool m_switchStarted = false;
    std::atomic<int64_t> m_clockOffset{0};
    CZVLateWake m_late{"the SIP server thread"};
    std::atomic<uint64_t> m_wakesByWork{0};
    char m_accountText[ZV_ACCOUNT_TEXT] = "";
    // The sound device and its clock, under m_dxMutex (taken after any channel mutex).
    ZVAPI::CMutex m_dxMutex;
    CZVDxDSP* m_dxDSP = nullptr;
    CZVDXSoundApp* m_dxApp = nullptr;
    std::atomic<int> m_dxCaptureMute{0};
    // The layer's play-sound player, handed to the engine while the sound device exists.
    CZVSoundPlayer* m_soundPlayer = nullptr;
};

}  // namespace ZVSIPAPI
