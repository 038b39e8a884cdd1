// The call control of one SIP channel. It carries one INVITE dialog at a time: the generic call
// status of its base, and beside it the SIP sub-state that says which transaction is in progress;
// one call timer (the DSP application's one-shot timer) that ends calls stuck in a sub-state; the
// call's identity, route set and remote target; the codec records and the SDP it writes and reads.
// Stack events reach it through the SIP event handler, which makes the event's message the call's
// pending incoming message and calls one slot under the channel mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZVCallControl.h"
#include "ZVCodecInfo.h"
#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVSIPDSPApp.h"
#include "zvtypes.h"

class sip_msg;
struct UDPItem_t;
struct ZVSIPEvent;
class CZVJitterBuffer;
class CZVSIPAPIChan;
class ZV_RTMB_Manager;
template <class T>
class TCQueue;
namespace ZVAUDIO {
class CZVCodecState;
}
namespace ZVRTP {
class ZVRTPPacket;
class ZVRTPSIPCCSession;
}  // namespace ZVRTP
namespace ZVSIPAPI {
struct ZVSIPServerSettings;
class zv_sip_user_reg_profile;
class CZVSIPServer;
class CZVSIPGroup;
}  // namespace ZVSIPAPI

// The SIP sub-states.
enum ZVSIPSubState {
    ZV_SIPSUB_IDLE = 0,
    ZV_SIPSUB_INVITE_TRYING_SENT = 1,    // incoming INVITE, 100 sent
    ZV_SIPSUB_INVITE_RINGING_SENT = 2,   // 180 or 183 sent
    ZV_SIPSUB_OK_SENT = 3,               // 200 sent, waiting for the ACK
    ZV_SIPSUB_FINAL_SENT = 4,            // final non-2xx reply sent, waiting for the ACK
    ZV_SIPSUB_INVITE_SENT = 9,
    ZV_SIPSUB_BYE_SENT = 10,
    ZV_SIPSUB_CANCEL_SENT = 11,
    ZV_SIPSUB_TRYING_RECEIVED = 12,
    ZV_SIPSUB_RINGING_RECEIVED = 13,
    ZV_SIPSUB_PROGRESS_RECEIVED = 14,
    ZV_SIPSUB_CANCEL_RECEIVED = 15,      // unanswered incoming call cancelled, 487 sent
    ZV_SIPSUB_TERMINATED = 16,           // CANCEL or BYE received in any other sub-state
    ZV_SIPSUB_CONNECTED = 17,
    ZV_SIPSUB_REINVITE_ANSWERED = 19,
    ZV_SIPSUB_HOLD_SENT = 20,
    ZV_SIPSUB_HOLD_ANSWERED = 21,
    ZV_SIPSUB_HELD_BY_US = 22,
    ZV_SIPSUB_HELD_BY_PEER = 23,
    ZV_SIPSUB_RESUME_SENT = 24,
    ZV_SIPSUB_RESUME_ANSWERED = 25,
    ZV_SIPSUB_REFER_SENT = 26,
    ZV_SIPSUB_REFER_ACCEPTED = 27,
    ZV_SIPSUB_NOTIFY_SENT = 28,
    ZV_SIPSUB_NOTIFY_OK = 29,
    ZV_SIPSUB_TRANSFER_DONE = 30,
};

// Call timer durations of the sub-states that start one.
constexpr int ZV_SIP_TIMER_ACK_MS = 5000;
constexpr int ZV_SIP_TIMER_TRYING_MS = 30000;
constexpr int ZV_SIP_TIMER_RINGING_MS = 120000;
constexpr int ZV_SIP_TIMER_NOTIFY_OK_MS = 3000;

// Category of the call control's log lines.
constexpr DWORD ZV_LOG_CAT_CALLCONTROL = 2048;

// Media directions: ours, as the peer's SDP makes them.
constexpr int ZV_DIR_NONE = -1;
constexpr int ZV_DIR_SENDRECV = 0;
constexpr int ZV_DIR_SENDONLY = 1;
constexpr int ZV_DIR_RECVONLY = 2;
// "inactive": we neither send nor receive (a hold from the peer's side that we answer in kind).
constexpr int ZV_DIR_INACTIVE = 3;
// The direction argument of SendCallResponse that writes an offer instead of an answer.
constexpr int ZV_SDP_OFFER = -1;

// SIP and RTP address given for one call instead of the automatic choice.
struct ZVSIPManualAddress {
    char sipHost[256];
    WORD sipPort = 5060;
    char rtpHost[256];
    WORD rtpPort = 12000;
};

// One RFC 2833 packet queued by the DTMF control, sent by the media tick in place of one audio
// frame and then deleted. A record with length 0 is a pause: that tick's audio frame goes out.
struct RTPDTMFPacket {
    BYTE payload[16];
    int length;
    BYTE payloadType;
    bool marker;
    DWORD timestampIncrement;
    int repeat;
};

// Where the call sends its RTP and what it learnt of the peer's sender (symmetric RTP). The poll
// thread's receive hook writes it and the tick reads it, both under the session mutex.
struct ZVSIPRTPPeer {
    WORD expectedPort;
    // Written under the session mutex; the tick reads it first without, and takes the mutex only
    // when a switch waits.
    std::atomic<bool> switchPending;
    bool senderConfirmed;
    bool haveSSRC;
    uint32_t remoteSSRC;
    // The payload types that may latch the sender: the call's codec and telephone events (-1).
    int codecPayload;
    int dtmfPayload;
    // Last: the tick reads the flag above, the address only when a switch waits.
    char expectedAddress[256];
};

// The DSP application first, as in every SIP control (see ZVSIPDSPApp.h): the tick and the frame
// slots need no thunk; the call-control slots, which events call, take them.
class CZVSIPAPICC : public CZVSIPDSPApp, public CZVCallControl {
public:
    static constexpr int kTextLen = 512;
    static constexpr int kHostLen = 256;
    // From and To of the dialog, kept whole (the base's caller and callee texts are cut to 128).
    static constexpr int kPartyTextLen = 1024;
    // Hung-up outgoing calls whose INVITE got no answer yet: a late 18x is cancelled, a late 2xx
    // acknowledged and ended.
    static constexpr int kMaxAbandoned = 16;

    CZVSIPAPICC();
    ~CZVSIPAPICC() override;

    // The media tick's working set, the first of the call's own fields and side by side: each
    // system call of a frame (the read of the peer's packet, the send of ours) leaves the next
    // touch of every page to a page-table walk, so a frame that finds what it reads of the call
    // in the bases' first lines and this block costs less than one spread over the call's 20 KB.
    // What only call setup, the SDP and the dialog use comes after.
protected:
    // m_pendingEventCount as the tick may read it without the lock: a tick with none waiting
    // takes no lock.
    std::atomic<int> m_pendingEventsWaiting{0};
    int m_subState = ZV_SIPSUB_IDLE;
    int m_direction = ZV_DIR_SENDRECV;
    int m_packetTime = 20;
    int m_dtmfPayload = -1;
    int m_rtpOpen = 0;
    ZVRTP::ZVRTPSIPCCSession* m_rtpSession = nullptr;
    BYTE* m_encodeBuffer = nullptr;
    int m_encodeSize = 0;
    BYTE* m_decodeBuffer = nullptr;
    int m_decodeSize = 0;
    ZVAUDIO::CZVCodecState* m_encoderState = nullptr;
    ZVAUDIO::CZVCodecState* m_decoderState = nullptr;  // the encoder's where one state serves both
    CZVJitterBuffer* m_rxJB = nullptr;
    ZV_RTMB_Manager* m_sendRing = nullptr;
    ZV_RTMB_Manager* m_receiveRing = nullptr;
    TCQueue<RTPDTMFPacket*>* m_dtmfQueue = nullptr;
    // Packets in m_dtmfQueue, counted after each push and pop: a tick with none queued takes no
    // lock (one pushed meanwhile goes with the next tick's frame).
    std::atomic<int> m_dtmfQueued{0};
    int m_mediaFrameMs = 20;
    int m_g729PayloadBytes = 0;  // the G.729 payload length the jitter buffer is set for
    int m_rxIlbcMode = 0;        // the iLBC frame time (ms) the jitter buffer is set for, 0 for others
    int m_receivedCount = 0;
    bool m_haveReceived = false;  // a packet arrived since open
    DWORD m_lastReceive = 0;
    // The tick's one reading of the clock, for what runs inside it on the tick's thread (the
    // arrival of packets its incoming pass delivers).
    bool m_inTick = false;
    DWORD m_tickNow = 0;
    // The RTP library clock's reading of the tick's receive pass (0 with a poll thread): the time
    // the tick's packets are sent at, a few codec steps later, without a reading of their own.
    uint64_t m_tickPassUs = 0;
    // The owner channel as the SIP channel it is, cast again only when the owner changes.
    CZVChannel* m_tickOwner = nullptr;
    CZVSIPAPIChan* m_tickChannel = nullptr;
    int m_extraPolls = 0;
    int m_noAudioSuppressed = 0;
    ZVSIPRTPPeer m_rtpPeer{};
    // The SSRC of the stream the jitter buffer holds (tick side).
    bool m_haveRxSSRC = false;
    uint32_t m_rxSSRC = 0;
    int m_keepAliveTicks = 0;
    // Per-packet refusals, logged the first time and then at each power of two.
    uint64_t m_rxRefused = 0;
    uint64_t m_rxWrongType = 0;
    uint64_t m_rxLooseDTMF = 0;
    uint64_t m_rxBadG729 = 0;
    ZVCodecInfo m_audioCodec{};

private:
    struct VADDirection;
    struct AudioHookState;
    std::atomic<const ZVSIPAPI::ZVSIPServerSettings*> m_mediaSettings{nullptr};
    ZVAPI::CMutex m_vadLock;
    VADDirection* m_vadIn = nullptr;
    VADDirection* m_vadOut = nullptr;
    // Directions a closed session left, for the channel's next call. Under m_vadLock.
    VADDirection* m_vadSpare[2] = {};
    AudioHookState* m_audioHooks = nullptr;
    bool m_audioHookRefusalLogged = false;

protected:
    // The tick's frame buffer, last of the working set (a frame uses its start only). The payload
    // the jitter buffer hands out is decoded before the frame to send is read into the buffer, both
    // in the same tick under the channel mutex, so the two share it.
    union {
        BYTE m_sendFrame[2048] = {};
        BYTE m_rxPayload[2048];
    };

public:

    using CZVCallControl::Log;
    using CZVCallControl::LogEx;

    // --- call-control slots, in slot order ---
    void ResetCallInfo() override;                                   // 3
    void OnStateIdle() override;                                     // 6
    int MakeCall(const char* caller, const char* callee) override;   // 22
    int MakeCallEx(const char* caller, const char* callee, const char* uri, const char* contact,
                   const char* authName, const char* authPassword, const char* destIP, int destPort) override;  // 23
    void OnTrying() override;                                        // 24
    void OnRinging() override;                                       // 25
    void OnSessionProgress() override;                               // 26
    void OnAnswered() override;                                      // 27
    int OnConnected() override;                                      // 28
    int OnOffered(const char* caller, const char* callee) override;  // 29
    int SendSessionProgress(const char* text) override;              // 30
    void AutoAnswer() override;                                      // 31
    int SendTrying() override;                                       // 32
    int SendRinging() override;                                      // 33
    int AcceptCall() override;                                       // 34
    void OnConnAck() override;                                       // 35
    int Hold() override;                                             // 37
    int TransferTo(const char* target, int mode) override;           // 38
    int RedirectTo(const char* target, const char* code, const char* reason) override;  // 39
    int Disconnect() override;                                       // 40
    void ReleaseCall() override;                                     // 41
    void OnRemoteDisconnected() override;                            // 43
    int OnRequestTerminated() override;                              // 44
    void SetIdle() override;                                         // 45
    int SetLocalAddress() override;                                  // 46
    int ReleaseResources() override;                                 // 47
    int GetVideoCodec() override;                                    // 48
    void SetAudioCodecNumber(int codec);                             // 49
    virtual int GetLastCode();                                       // 50
    virtual const char* GetLastText();                               // 51
    const char* GetRemoteSIPAddress() override;                      // 52
    WORD GetRemoteSIPPort() override;                                // 53
    const char* GetRemoteRTPAddress() override;                      // 54
    WORD GetRemoteRTPPort() override;                                // 55
    const char* GetRemoteContact() override;                         // 56
    int IsAutoAnswer() override;                                     // 57
    int IsAutoAccept() override;                                     // 59
    int IsAutoRing() override;                                       // 60
    int IsDoNotDisturb() override;                                   // 62
    virtual int SetSIPRTPAddress(const char* sipAddress, const char* rtpAddress);  // 67
    virtual int BuildSDPAnswer(sip_msg* message);                    // 68
    virtual int GetAudioCodec();                                     // 69
    virtual const char* GetRemoteVideoAddress();                     // 71
    virtual WORD GetRemoteVideoPort();                               // 72
    virtual int ApplyAnswerSDP();                                    // 73
    virtual int ApplyAckSDP();                                       // 74
    virtual int OnRefer();                                           // 75
    virtual int OnReInvite();                                        // 76
    virtual int OnInfoDTMF();                                        // 77
    virtual int OnReferNotify();                                     // 78
    virtual int CompleteTransfer();                                  // 79
    virtual void OnReferFailed(int outcome);                         // 80
    virtual int OpenRTPSession();                                    // 81
    virtual int CloseRTPSession();                                   // 82
    virtual int IsRTPSessionOpen();                                  // 83
    // Its RTP port could not be opened within the last kMediaFailMs: see CZVCallControl.
    bool IsMediaFailing() override;
    static constexpr DWORD kMediaFailMs = 30000;
    // One DTMF character by a SIP INFO dtmf-relay request with its duration; 1 when sent.
    virtual int SendSIPInfo(char digit, int durationMs);

    // --- in-call DTMF: INFO and telephone events (ZVSIPCallDTMF.cpp) ---
    // A datagram the UDP switch raised for the channel as a telephone event: checked as RTP, then
    // handed to the DTMF control like one of the call's own session. Takes the channel mutex.
    void OnSwitchTelephoneEvent(const BYTE* packet, int length);
    // Events taken by the receive hook and handed to the DTMF control on the tick, under the
    // channel mutex (the hook runs with the session mutex held, which the tick takes inside it).
    void DeliverTelephoneEvents();
    int GetPendingTelephoneEvents();
    // Telephone events handed to the DTMF control, and the tick of the last one.
    int GetTelephoneEventCount() const { return m_telephoneEvents; }
    DWORD GetLastTelephoneEventTick() const { return m_lastTelephoneEvent; }
    // The peer's SDP asks for silence suppression: an a= line with "silenceSupp:on" before any
    // with "silenceSupp:off".
    static int ReadRemoteVAD(const sip_msg* m);
    void SetRemoteVAD(int on);

protected:
    // The channel mutex held: the direction and payload type rules, then the DTMF control.
    void HandTelephoneEvent(const BYTE* payload, int length, WORD seq, DWORD timestamp, bool marker, int payloadType);
    struct PendingTelephoneEvent {
        BYTE payload[4];
        int length;
        WORD seq;
        DWORD timestamp;
        bool marker;
        int payloadType;
    };
    // A tick's worth of events many times over: a burst beyond it is dropped (logged).
    static constexpr int kMaxPendingEvents = 64;
    std::mutex m_pendingEventLock;
    PendingTelephoneEvent m_pendingEvents[kMaxPendingEvents] = {};
    int m_pendingEventCount = 0;
    uint64_t m_pendingEventsDropped = 0;
    uint64_t m_telephoneEventsRefused = 0;
    int m_telephoneEvents = 0;
    DWORD m_lastTelephoneEvent = 0;

public:

    // --- slots the event handler calls (ZVSIPAPICCEventSlots.cpp) ---
    // After the ACK of our final error reply: the call goes idle.
    virtual void OnFinalReplyAcked();
    // A 3xx to our INVITE; nonzero when the call follows it.
    virtual int On3xxResponse(ZVSIPAPI::CZVSIPGroup* group, const ZVSIPEvent& event);
    // For the 2xx bound in sub-state 11: true when it answers our CANCEL, not the INVITE.
    virtual bool IsPendingInviteCancelled();
    // Credentials from the bound challenge (401 or 407); nonzero when they are ready for the
    // request to go out again.
    virtual int AnswerDigestChallenge(ZVSIPAPI::CZVSIPGroup* group);
    virtual int RemakeCall();
    virtual int ResentByeWithCredit(ZVSIPAPI::CZVSIPGroup* group);
    // ACK for the final answer to our INVITE; nonzero when it went out.
    virtual int SendSIPAck();
    virtual int SendSIPRefer(ZVSIPAPI::CZVSIPGroup* group, const char* target, int flag);
    // An offered call (server model) handed to the proxy site of its domain with the target, the
    // channel let go: 1 forwarded, 0 the call stays offered.
    int ForwardOfferedCall(const char* target);
    virtual int SendSIPNotify(ZVSIPAPI::CZVSIPGroup* group, const char* event, const char* state,
                              const char* version, const char* code, const char* reason);
    // The ACK of our 200 came while a hang-up waited for it: the BYE goes now.
    virtual int SendByeAfterAck();
    // The challenge answered last in this call (Call-ID, CSeq method and number), so that the
    // event handler knows a challenge to the request that carried our credentials.
    struct ChallengeMark {
        char callId[kTextLen];
        int method;
        uint32_t cseq;
        int staleAnswered;
    };
    ChallengeMark& GetChallengeMark() { return m_challengeMark; }
    // Set for a call that a proxy site offered.
    int GetProxyOffered() const { return m_proxyOffered; }
    void SetProxyOffered(int on) { m_proxyOffered = on; }

    // The base's SetAudioCodec slot takes no argument; the forced codec is set here.
    void SetAudioCodec() override {}

    // --- DSP side ---
    // Expiry of the call timer: ends the call stuck in the sub-state the timer was started in.
    void OnTimer() override;
    virtual void OnTimeout();

    // --- the call timer ---
    // Starts (or restarts) the call timer for ms, remembering the sub-state it guards. Called
    // with the channel mutex held.
    void StartCallTimer(int ms);
    void StopCallTimer();

    // --- disconnect and requests ---
    // Ends the call by its sub-state (BYE, CANCEL, final reply or nothing); 1 when a request or
    // reply went out and the call waits for its answer, 0 otherwise. Channel mutex held.
    int DisconnectSIPCall();
    // Builds and sends one request of the call (INVITE, re-INVITE, ACK, BYE): 0 or the stack's
    // error.
    int SendSIPRequest(const char* method, const char* from, const char* to, const char* uri, const char* contact,
                       int withSDP, int direction, const char* nextHost, WORD nextPort);
    // One more element of an in-dialog request beyond the dialog's own.
    struct InDialogElement {
        uint32_t type;
        const char* value;
    };
    // The elements every request of the call carries, on m: parties, request line, agent, Via,
    // Contact, the dialog's identity (dialogIdentity), the extra elements and the route set. 0 or
    // the first element's error.
    int AddRequestElements(ZVSIPAPI::CZVSIPGroup* group, sip_msg* m, const char* method, const char* from,
                           const char* to, const char* uri, const char* contact, bool dialogIdentity,
                           const InDialogElement* extra, int count);
    // CANCEL of our INVITE; 1 sent (the new connection id kept), 0 refused (the call reset).
    int SendSIPCancel();
    // The request URI of in-dialog requests; false (empty) when no host can be found.
    bool GetInDialogURI(char* out, size_t size);
    // From and To of in-dialog requests: our party first.
    const char* OurPartyText() const;
    const char* PeerPartyText() const;

    // --- own Contact and local addresses (ZVSIPCallContact.cpp) ---
    // Our Contact for the call: the account's user, else the user part of fromText, else the
    // channel's own name; at the call's manual SIP address, else the stack's address (the
    // interface facing the remote host when the stack binds to every interface).
    void BuildContact(const char* fromText);
    // The local SIP and RTP addresses and ports of a call towards remoteHost: the manual record
    // when set, else the local interface that shares a private destination's prefix, else the
    // stack's address; RTP from the channel's port range, with the public mapping when
    // "zvsrv.sip.dyn.map.rtp" allows it.
    void ChooseLocalAddresses(const char* remoteHost);
    // The local address that faces remoteHost: a local interface sharing a private destination's
    // prefix, else the stack's own address (any interface of ours when it has none).
    void FacingLocalAddress(const char* remoteHost, char* host, size_t hostSize, WORD* port);
    // The RTP half of the local addresses, from the channel's port range and the local SIP
    // address already chosen (ZVSIPCallAddress.cpp); dynMap allows the STUN mapping.
    void AssignRTPAddresses(bool dynMap);

    // --- transfer and redirection (ZVSIPCallTransfer.cpp) ---
    // REFER or NOTIFY inside the dialog with the extra elements: 0 or the stack's error.
    int SendInDialogRequest(const char* method, const char* uri, const InDialogElement* extra, int count);
    // The Refer-To target, identity, Replaces texts and REFER Contact forgotten.
    void ClearTransferData();
    // This call is placed for `from`: paired (a REFER's transfer on a new channel) it takes the
    // Replaces texts and REFER Contact and reports its outcome to `from`; a redirection only
    // carries its bound on. Takes this call's mutex only.
    void CopyTransferData(CZVSIPAPICC* from, bool paired);
    // The final status of a transfer call that failed, for the NOTIFY that reports it.
    void SetTransferFailure(int code, const char* reason);
    // Whether a 3xx to target is followed: at most 5 per user call, never to a target tried.
    bool AcceptRedirect(const char* target);
    int GetRedirectCount() const { return m_redirectCount; }

protected:
    // What the call leaves to place once it ends: nothing, a REFER's target, a redirection.
    static constexpr int kPlaceNone = 0;
    static constexpr int kPlaceRefer = 1;
    static constexpr int kPlaceRedirect = 2;
    // Being placed on a new channel by one thread: a second caller (the call's end racing the
    // NOTIFY's answer) must not place it again.
    static constexpr int kPlaceClaimed = 3;
    // NOTIFY of a failed transfer with its final status (503 when none), back to sub-state 17.
    void ReportTransferFailure();
    std::string m_referReplaces;  // our REFER's Replaces, unescaped
    int m_placeTarget = kPlaceNone;
    int m_redirectCount = 0;
    std::vector<std::string> m_triedTargets;
    int m_transferFailCode = 0;
    char m_transferFailReason[kTextLen] = {};

public:
    // --- the outgoing call (ZVSIPCallOutgoing.cpp, ZVSIPCallDigest.cpp) ---
    // MakeCall's and MakeCallEx's work, under the channel mutex: 1 when the INVITE went out.
    int MakeSIPCall(const char* fromUser, const char* fromHost, WORD fromPort, const char* toUser,
                    const char* toHost, WORD toPort);
    int MakeSIPCallEx(const char* from, const char* to, const char* uri, const char* contact, const char* authName,
                      const char* authPassword, const char* destIP, int destPort);
    // Sends the call's first INVITE to hop (or the request URI's host): at once to an address or
    // a name whose answer is known; otherwise the call shows Dialing, the name is looked up, and
    // OnCalleeLookedUp goes on. 1, or 0 when the INVITE could not be sent (the call reset).
    int PlaceInvite(const char* uri, const char* hop, WORD hopPort, const std::string& calling);
    int SendFirstInvite();
    // The answer to the name PlaceInvite looked up: the INVITE goes out, or the call ends Idle
    // with the reason. An answer for a call that ended or was placed anew since is left alone.
    void OnCalleeLookedUp(uint64_t lookup, bool found);
    // A new call's connection id from the stack and its local addresses toward the remote host;
    // false (logged) when the stack gives no id.
    bool TakeConnectionId(ZVSIPAPI::CZVSIPGroup* group);
    // The next hop of our INVITE: the given destination, else by "zvsrv.sip.outbound.via.type"
    // (the account's proxy only when withProfile). Host empty: the stack routes by the URI.
    void ResolveInviteHop(bool withProfile, char* host, size_t hostSize, WORD* port);
    // The headers an outgoing request carries beyond the common ones: the replaced dialog of a
    // transfer call, pending credentials, P-Asserted-Identity and extra header text. 0 or the
    // element's error.
    int AddOutgoingHeaders(sip_msg* m, const char* method, bool initial);
    // Credentials of the challenge answered last, for this one request (the kind returns to 0).
    int AddCredentials(sip_msg* m, const char* method);
    // P-Asserted-Identity and extra header lines of the next INVITE; false (logged, nothing
    // kept) for a text the message cannot carry whole.
    bool SetAssertedIdentity(const char* text);
    bool SetExtraHeaders(const char* text);
    const char* GetAssertedIdentity() const { return m_assertedIdentity; }
    const char* GetExtraHeaders() const { return m_extraHeaders.c_str(); }
    // The identity and target a followed redirection leaves for the transfer completion.
    const char* GetRedirectFrom() const { return m_referFrom; }
    const char* GetRedirectTarget() const { return m_referTo; }
    // Per-call texts of the outgoing call forgotten when the call is reset.
    void ForgetOutgoingCall();

protected:
    // The account profile of the call (a copy of the server's account), null when none.
    std::unique_ptr<ZVSIPAPI::zv_sip_user_reg_profile> m_profile;
    // The credentials of the last challenge answered (response elements of one family, with the
    // challenged Call-ID, From tag and CSeq) and how often they were sent.
    std::unique_ptr<sip_msg> m_credentials;
    int m_credentialUses = 0;
    char m_assertedIdentity[kTextLen] = {};
    std::string m_extraHeaders;

public:

    // --- responses and SDP (offer and answer) ---
    int SendCallResponse(sip_msg* request, int code, const char* reason, const char* viaAddress, const char* callId,
                         const char* to, const char* from, const char* contact, int withSDP, int direction);
    // Adds the SDP elements of an offer (direction ZV_SDP_OFFER) or an answer to m.
    int AddSDPElements(sip_msg* m, int direction, bool offer);
    // The rtpmap and fmtp attribute lines of a codec: by codec number (offers) or by record
    // (answers). Lines are appended to m's audio attribute element; false when the table has no
    // row for it.
    bool AddCodecLines(sip_msg* m, int codecNumber, int payloadNumber, bool answer, uint32_t bitRate);
    // The telephone-event payload of a peer's SDP: its line at the audio's clock rate (8000 Hz for
    // every codec here) with a dynamic number of its own. The events its fmtp names, narrowed to
    // those the engine sends and reads (0-16), go to events when given. A peer naming telephone
    // events only at other rates gets none (-1, logged): digits go in-band, whatever the method.
    static constexpr size_t kDTMFEventsLen = 40;
    int GetTelephoneEventPayload(sip_msg* message, char* events = nullptr, size_t eventsSize = 0);
    // The payload and, for answers, the events written in its fmtp line (null: all of ours, 0-16).
    void SetDTMFPayload(int payload, const char* events = nullptr);
    int GetDTMFPayload() const { return m_dtmfPayload; }
    const char* GetDTMFEvents() const { return m_dtmfEvents; }
    // The last SDP read named telephone events, but none the call can use (only other clock
    // rates, or none of the events 0-16): RFC 2833 digits have nowhere to go.
    bool TelephoneEventsUnusable() const { return m_dtmfUnusable != 0; }
    // The next hop of a request of this call: host empty when the stack routes by the URI.
    void SendRequestToNextHop(char* host, size_t hostSize, WORD* port);

    // --- the incoming call (ZVSIPCallIncoming.cpp) ---
    // The remote audio and video addresses and ports of an offer's m= and c= lines, in line
    // order: 1, or 0 (logged) at the first line whose port or address cannot be used.
    int ParseSDPMedia(sip_msg* m);
    // After the ACK of our 200 to a call that replaces another: the other call is ended. Called
    // with no channel mutex held (the event handler calls it once it released ours): the other
    // call's mutex is taken alone.
    void EndReplacedCall();
    // Our 200 was never acknowledged: BYE on a connection id of its own (the stack keeps the
    // unconfirmed dialog from sending it). 1 when it went out.
    int SendByeUnacknowledged();
    // The dialog a Replaces of the INVITE named, kept only when it is a live call of ours.
    const char* GetReplacesCallId() const { return m_replacesCallId; }
    int GetReplacedChannel() const { return m_replacedChannel; }
    // The P-Asserted-Identity of the INVITE, written into INVITEs that continue this call.
    const char* GetPAssertedIdentity() const { return m_pAssertedIdentity; }

protected:
    // Stores the Replaces texts and the call they name when the INVITE's Replaces names a live
    // call of ours (whole Call-ID, its to-tag our tag, its from-tag the peer's); otherwise the
    // call is an ordinary one and rings.
    void TakeReplaces(const sip_msg& invite);
    // The INVITE's answer with a 1xx or 200: From, To, Call-ID and Via must all be there.
    bool ReadInviteParties(sip_msg* invite, const char** from, const char** to, const char** callId,
                           const char** via) const;
    // A 1xx without SDP to the INVITE with our Contact; the sub-state moves on when it went out.
    int SendProvisional(int code, const char* reason, int subState);
    // Hands the early-media sound to the channel's audio control: stop, then play.
    void PlayEarlyMedia(const char* file);
    void StopEarlyMedia();

    char m_pAssertedIdentity[kTextLen] = {};
    // The channel and connection id of the call a Replaces names (-1 and 0 without one), and of
    // the call to end once our 200 is acknowledged.
    int m_replacedChannel = -1;
    uint32_t m_replacedConnId = 0;
    int m_endReplacedChannel = -1;
    uint32_t m_endReplacedConnId = 0;
    // A late offer whose ACK carried no usable answer: the call is ended once it is confirmed.
    int m_ackAnswerRefused = 0;

public:
    // --- received messages ---
    int AttachRequest(const ZVSIPEvent& event, sip_msg* request, const char* address, WORD port, int withTexts);
    int AttachResponse(const ZVSIPEvent& event, sip_msg* response, int withTexts);
    sip_msg* GetPendingMessage() const { return m_pending; }
    void FreeIncomingMessage();
    // A copy of the INVITE of the call (ours as sent, or the peer's), kept for CANCEL, for the
    // final reply of a hang-up and for the late answer of an abandoned call. Null forgets it.
    void RememberInvite(sip_msg* invite);
    sip_msg* GetInvite() const { return m_invite; }
    // Takes the peer's Contact as the remote target (private contact behind a public source
    // rewritten to the source).
    void UpdateRemoteContact(const char* contact);

    // --- route set ---
    void AddRoute(const char* text, int where);
    void ResetRoutes();
    int GetRouteCount() const { return m_routes.GetCount(); }
    const char* GetRoute(int i);

    // --- remote SDP (reading and the codec choice) ---
    int ParseOfferAudioSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                           int* direction, const ZVCodecInfo* current);
    int ParseAnswerAudioSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                            int* direction, const ZVCodecInfo* current);
    int ParseOfferVideoSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                           int* direction);
    int ParseAnswerVideoSDP(sip_msg* m, char* address, size_t addressSize, WORD* port, ZVCodecInfo* codec,
                            int* direction);
    bool AcceptsCodec(int codec, ZVCodecInfo* record);
    void SetDefaultCodecParams();

    // --- accessors ---
    int GetSubState() const { return m_subState; }
    void SetSubState(int s) { m_subState = s; }
    int GetOutgoing() const { return m_outgoing; }
    void SetOutgoing(int v) { m_outgoing = v; }
    int GetForcedCodec() const { return m_forcedCodec; }
    const ZVCodecInfo& GetAudioInfo() const { return m_audioCodec; }
    ZVCodecInfo& AudioInfo() { return m_audioCodec; }
    const ZVCodecInfo& GetVideoInfo() const { return m_videoCodec; }
    int GetNegotiatedDirection() const { return m_direction; }
    void SetNegotiatedDirection(int d) { m_direction = d; }
    int GetPacketTime() const { return m_packetTime; }
    int GetRemoteVAD() const { return m_remoteVAD; }
    int GetAuthKind() const { return m_authKind; }
    const char* GetOwnContact() const { return m_ownContact; }
    const char* GetLocalSIPAddress() const { return m_localSIPAddress; }
    WORD GetLocalSIPPort() const { return m_localSIPPort; }
    const char* GetLocalRTPAddress() const { return m_localRTPAddress; }
    WORD GetLocalRTPPort() const { return m_localRTPPort; }
    void SetLocalRTP(const char* address, WORD port);
    void SetLocalSIP(const char* address, WORD port);
    void SetRemoteSIP(const char* host, WORD port);
    void SetRemoteRTP(const char* address, WORD port);
    const char* GetFromText() const { return m_fromText; }
    const char* GetToText() const { return m_toText; }
    void SetDialogParties(const char* from, const char* to);
    int GetPeerChannelNumber() const { return m_pairedChannel; }
    void SetPeerChannelNumber(int ch) { m_pairedChannel = ch; }
    uint32_t GetSSRC() const { return m_ssrc; }
    void SetSSRC(uint32_t ssrc) { m_ssrc = ssrc; }
    const char* GetSDPSessionId() const { return m_sdpSessionId; }
    const char* GetSDPSessionVersion() const { return m_sdpSessionVersion; }
    int GetTimerSubState() const { return m_timerSubState; }
    int IsJoinedToSoundDevice() const;

    // The SIP server and its stack group, null when the engine has none.
    ZVSIPAPI::CZVSIPServer* GetSIPServer() const;
    ZVSIPAPI::CZVSIPGroup* GetGroup() const;
    // The UDP switch item of the call's channel while its audio is relayed through the switch;
    // null otherwise.
    UDPItem_t* GetSwitchItem() const;

    // Hung-up calls whose INVITE is still unanswered: a late answer is ended by the event
    // handler (CANCEL for an 18x, ACK and BYE for a 2xx). True when the connection id was one.
    static bool TakeAbandoned(uint32_t connId, sip_msg** invite);
    static void ClearAbandoned();

    // One line for the call table: sub-state, status, connection id, timer.
    void Describe(char* out, size_t size);

    // --- media: addresses (ZVSIPCallAddress.cpp) ---
    // The calls' side of the server's public address change: address becomes the real RTP
    // address the SDP announces, on the local RTP port.
    void SetRealRTPAddress(const char* address);
    const char* GetRealRTPAddress() const { return m_publicRTPAddress; }
    WORD GetRealRTPPort() const { return m_publicRTPPort; }
    WORD GetLocalVideoPort() const { return m_localVideoPort; }
    WORD GetRealVideoPort() const { return m_realVideoPort; }
    const char* GetSDPConnectionAddress() const { return m_sdpConnectionAddress; }
    const char* GetSDPOriginAddress() const { return m_sdpOriginAddress; }
    WORD GetSDPMediaPort() const { return m_sdpMediaPort; }
    // Host and port for the in-call keep-alive: the first route entry (port 5060 when it has
    // none), else the remote SIP host and port. False when neither is known.
    bool GetNextHop(char* host, size_t hostSize, WORD* port);

    // --- media: session, receive hook and tick (ZVSIPCallMedia.cpp, ZVSIPCallTick.cpp) ---
    void OnTick(DWORD period, const BYTE* frame, int length) override;
    void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;
    void OnOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;
    // One received frame of the call's payload type into the receive jitter buffer; its length,
    // 0 when refused.
    int PutRxFrame(WORD seq, DWORD timestamp, const BYTE* payload, int length);
    // The receive hook's work for one packet (inside the tick's incoming pass, session mutex held).
    void OnRTPPacketReceived(ZVRTP::ZVRTPPacket* packet);
    // length bytes of the line coding's silence; false (nothing written) for another coding.
    bool FillSilence(BYTE* frame, int length) const;
    // The same for the line coding given.
    static bool FillSilence(BYTE* frame, int length, int coding);
    // The line coding of the media clock's frames (the server's, 7 without one).
    int GetLineCoding() const;
    ZVRTP::ZVRTPSIPCCSession* GetRTPSession() const { return m_rtpSession; }
    int IsMediaOn() const { return m_rtpOpen; }
    int GetMediaFrameMs() const { return m_mediaFrameMs; }
    ZVSIPRTPPeer& RTPPeer() { return m_rtpPeer; }
    CZVJitterBuffer* GetRxJitterBuffer() const { return m_rxJB; }
    ZV_RTMB_Manager* GetSendRing() const { return m_sendRing; }
    ZV_RTMB_Manager* GetReceiveRing() const { return m_receiveRing; }
    int GetReceivedCount() const { return m_receivedCount; }
    void SetExtraPolls(int n) { m_extraPolls = n; }
    void SetNoAudioSuppressed(int on) { m_noAudioSuppressed = on; }
    // The RTP DTMF queue: the DTMF control queues packets it made with new; the queue owns them.
    // False (the packet deleted) when it cannot be queued.
    bool QueueRTPDTMFPacket(RTPDTMFPacket* packet);
    int GetRTPDTMFQueueCount();
    void ClearRTPDTMFQueue();

    // --- media seams of the in-call services (their defaults pass everything on) ---
    // A received telephone-event packet: payload after the RTP header, with the header's values.
    virtual void OnRTPTelephoneEvent(const BYTE* payload, int payloadLength, WORD seq, DWORD timestamp, bool marker,
                                     int payloadType);
    // Outgoing voice activity: the length of frame to send, 0 to hold it back.
    virtual int OnOutgoingVAD(const BYTE* frame, int length);
    virtual void OnIncomingVAD();
    virtual void OnIncomingAudioData(const BYTE* frame, int length);
    // May change the frame before it is encoded.
    virtual void OnOutgoingAudioData(BYTE* frame, int length);
    virtual void OpenVADIn(int frameSamples);
    virtual void OpenVADOut(int frameSamples);
    virtual void CloseVADIn();
    virtual void CloseVADOut();

    // --- voice activity and audio hooks (ZVSIPCallVAD.cpp, ZVSIPCallAudioHooks.cpp) ---
    // Voice activity runs on the media tick; the analysers are made, used and freed under their
    // own lock, so that a session closed on another thread never frees one in use.
    static constexpr int kVADHangover = 5;
    static constexpr int kAudioHookBytes = 2048;
    // The hang-over count of a direction (0 outgoing, 1 incoming); -1 without its analyser.
    int GetVADHangover(int direction);
    // Milliseconds of received audio the incoming analyser has read since it was opened.
    uint32_t GetIncomingVADMs();
    // The bytes of one packet of received audio in the line coding: what the incoming analyser
    // reads at a time.
    int IncomingVADPacketBytes() const;

private:
    // The verdict of the direction's analyser for one frame of the line coding (0, 1 or 2).
    int AnalyseFrame(VADDirection* vad, const BYTE* frame, int length, int coding);
    void ReportVADOff(VADDirection* vad, int direction);
    VADDirection* OpenVAD(int frameSamples);
    // Frees the record with its analyser (null is ignored).
    static void DeleteVAD(VADDirection* vad);
    // Keeps a closed direction for the next call, or frees it when two are kept. Under m_vadLock.
    void KeepVAD(VADDirection* vad);
    // Hands one frame to the environment's hook of a direction (0 received, 1 sent) in the mode's
    // coding; writeBack (the sent frame) then takes back what the hook left.
    void HandAudioToHook(int direction, const BYTE* frame, int length, BYTE* writeBack);
    // Analysers and hook state, when the call itself goes.
    void FreeAudioServices();
    void FreeAudioHooks();

    // The server's settings as the session that opened the analysers found them: the per-frame
    // paths need no lookup of the server. Null while closed (they then look it up).
    const ZVSIPAPI::ZVSIPServerSettings& MediaSettings() const
    {
        const ZVSIPAPI::ZVSIPServerSettings* cached = m_mediaSettings.load(std::memory_order_acquire);
        return cached ? *cached : LookUpMediaSettings();
    }
    const ZVSIPAPI::ZVSIPServerSettings& LookUpMediaSettings() const;

public:

protected:
    // Writes the reason fields that the Idle line carries.
    void SetReason(int code, const char* text);
    // Detaches the channel from the sound device in sub-states 13 and 14 (early media).
    void DetachEarlyMedia();
    // The next SDP origin version ("%03hu", one more each time); the session id made once.
    void NextSDPVersion();
    // Release (slot 41) or idle (slot 45): reset, the base's step, then the pending transfer.
    void EndCall(bool release);
    // A callee's BYE refused by the stack before the peer's ACK: sent once the ACK comes.
    int SendPendingBye();

    int m_timerSubState = -1;
    int m_timerCreated = 0;
    DWORD m_timerDue = 0;
    ZVSIPManualAddress* m_manualAddress = nullptr;
    char m_localSIPAddress[kHostLen] = {};
    WORD m_localSIPPort = 0;
    char m_localRTPAddress[kHostLen] = {};
    WORD m_localRTPPort = 0;
    char m_publicSIPAddress[kHostLen] = {};
    WORD m_publicSIPPort = 0;
    char m_publicRTPAddress[kHostLen] = {};
    WORD m_publicRTPPort = 0;
    char m_remoteSIPHost[kHostLen] = {};
    WORD m_remoteSIPPort = 5060;
    CPtArray m_routes{4, false};  // char* texts, owned
    char m_ownContact[kTextLen] = {};
    char m_remoteContact[kTextLen] = {};
    char m_remoteRTPAddress[kHostLen] = {};
    WORD m_remoteRTPPort = 0;
    char m_remoteVideoAddress[kHostLen] = {};
    WORD m_remoteVideoPort = 0;
    char m_referTo[kTextLen] = {};
    char m_referFrom[kTextLen] = {};
    char m_replacesCallId[kTextLen] = {};
    char m_replacesToTag[kTextLen] = {};
    char m_replacesFromTag[kTextLen] = {};
    char m_referContact[kTextLen] = {};
    int m_transferMode = 0;
    int m_pairedTransferChannel = -1;
    uint32_t m_pairedTransferConnId = 0;
    int m_destTransferChannel = -1;
    uint32_t m_destTransferConnId = 0;
    sip_msg* m_pending = nullptr;
    int m_forcedCodec = -1;
    ZVCodecInfo m_videoCodec{};
    int m_simpleCall = 1;
    // The lookup of the INVITE's destination a call waits for (0: none) and the INVITE's parts
    // for then; the sink brings the answer while this call control lives.
    struct CLookupSink {
        std::mutex mutex;
        CZVSIPAPICC* cc = nullptr;
    };
    std::shared_ptr<CLookupSink> m_lookupSink = std::make_shared<CLookupSink>();
    uint64_t m_calleeLookup = 0;
    uint64_t m_lookupSerial = 0;
    std::string m_lookupHost, m_inviteURI, m_inviteHop, m_callingText;
    WORD m_inviteHopPort = 0;
    char m_exURI[kTextLen] = {};
    char m_exContact[kTextLen] = {};
    char m_exAuthName[kTextLen] = {};
    char m_exAuthPassword[kTextLen] = {};
    int m_videoDirection = ZV_DIR_SENDRECV;
    int m_authKind = 0;
    ZVSIPAPI::zv_sip_user_reg_profile* m_account = nullptr;
    int m_sendWithoutProxy = 0;
    char m_nextHopHost[kHostLen] = {};
    WORD m_nextHopPort = 0;
    int m_remoteVAD = 0;
    int m_vadState[4] = {};
    char m_sdpSessionId[40] = {};
    char m_sdpSessionVersion[40] = {};
    // The events of our answer's telephone-event fmtp line.
    char m_dtmfEvents[kDTMFEventsLen] = "0-16";
    int m_dtmfUnusable = 0;
    // The iLBC payload our last offer marked "mode=20", -1 when none: an answer's mode=20 for any
    // other iLBC payload still means 30 ms frames both ways (RFC 3952 section 5).
    int m_ilbc20OfferedPayload = -1;
    unsigned short m_sdpVersion = 0;
    int m_outgoing = 0;
    int m_lastCode = 0;
    char m_lastText[kTextLen] = {};
    char m_fromText[kPartyTextLen] = {};
    char m_toText[kPartyTextLen] = {};
    sip_msg* m_invite = nullptr;       // our INVITE as sent (outgoing calls)
    int m_byeAfterAck = 0;             // hang-up in sub-state 3 refused by the stack: BYE on ACK
    int m_pairedChannel = -1;          // channel paired for proxying (JoinChannel of an offered call)
    uint32_t m_ssrc = 0;
    // When the RTP port last failed to open (0: it opened since); read by channel choice unlocked.
    std::atomic<DWORD> m_rtpPortFailedAt{0};
    ChallengeMark m_challengeMark{};
    int m_proxyOffered = 0;

    // --- media (ZVSIPCallAddress.cpp, ZVSIPCallMedia.cpp, ZVSIPCallTick.cpp) ---
    void CreateMediaResources();
    void FreeMediaResources();
    // Pipes, jitter buffer, rings and the DSP's tick for the codec (start) or none (stop).
    void SetupMedia(bool start);
    // Milliseconds of audio per tick and per packet for the call's codec.
    int MediaFrameMs() const;
    // The encode and decode buffers the call's codec needs: its largest packet either way.
    void CodecBufferSizes(int* encode, int* decode) const;
    void CreateCodecStates();
    void FreeCodecStates();
    // Symmetric-RTP state back to "send where the SDP says".
    void ResetRTPPeer();
    // What one tick reads of the settings, the line coding and its channel, read together at its
    // start (the loads go out at once, not one by one between the socket calls).
    struct TickInputs {
        const ZVSIPAPI::ZVSIPServerSettings* settings;
        const void* receiveGain;
        const void* sendGain;
        int coding;
        bool soundDevice;
        bool linked;
        bool keepAlive;
    };
    void ApplySenderSwitch();
    void CheckNoAudio(DWORD now, const ZVSIPAPI::ZVSIPServerSettings& settings);
    void DecodeReceived(DWORD now, const TickInputs& tick);
    void SendFrames(const TickInputs& tick);
    void EncodeAndSend(int length, int coding);
    void ApplyGain(const void* gain, BYTE* frame, int length, int coding);
    void SendKeepAlive();

    WORD m_localVideoPort = 0;
    WORD m_realVideoPort = 0;
    char m_sdpConnectionAddress[kHostLen] = {};
    char m_sdpOriginAddress[kHostLen] = {};
    WORD m_sdpMediaPort = 0;
    int16_t m_gainScratch[1024] = {};
};
